#include "host/ui/desktop.h"

#include <signal.h>

#include <QApplication>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <thread>

#include "host/app/host_model.h"
#include "host/app/instance_lock.h"
#include "host/platform/dbus.h"
#include "host/platform/host_threads.h"
#include "host/ui/desktop_ui.h"

namespace velloro {

int runDesktop(int& argc, char** argv, asio::io_context& io, DesktopStart start) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("velloro-host");
  QApplication::setApplicationDisplayName("Velloro Host");
  QApplication::setQuitOnLastWindowClosed(false);

  CoreLink link(io);
  DesktopUi ui([&link](const HostAction& action) { link.post(action); },
               DesktopUi::Options{start.showWindow, true});

  auto work = asio::make_work_guard(io);
  std::unique_ptr<BusConnection> bus;
  std::unique_ptr<WindowRequests> requests;
  asio::signal_set stopSignals(io, SIGINT, SIGTERM, SIGHUP);
  stopSignals.async_wait([](const std::error_code& error, int) {
    if (!error)
      QMetaObject::invokeMethod(
          qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });

  std::thread core([&] {
    nameThisThread(threads::main);
    asio::post(io, [&] {
      link.attach(start.makeModel(), [&ui](Snapshot snapshot) { ui.deliver(std::move(snapshot)); });
      bus = BusConnection::open(io, BusConnection::Bus::session);
      if (bus) requests = WindowRequests::serve(*bus, [&ui] { ui.openWindowLater(); });
      if (start.started) start.started(*link.model());
    });
    io.run();
  });

  const int status = QApplication::exec();

  // The core lets go of everything it owns on its own thread, then ends.
  asio::post(io, [&] {
    stopSignals.cancel();
    requests.reset();
    bus.reset();
    if (start.stopping) start.stopping();
    link.detach();
    work.reset();
    io.stop();
  });
  core.join();
  return status;
}

}  // namespace velloro
