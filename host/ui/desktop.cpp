#include "host/ui/desktop.h"

#include <signal.h>

#include <QApplication>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/app/host_model.h"
#include "host/app/instance_lock.h"
#include "host/app/session_choice.h"
#include "host/platform/dbus.h"
#include "host/platform/host_threads.h"
#include "host/platform/log.h"
#include "host/ui/desktop_ui.h"
#include "host/ui/symbols.h"

namespace velloro {

namespace {

// On a Wayland session the window and the tray are the compositor's own clients: through
// Xwayland they would miss the session's scaling and focus rules, and there may be no X server
// at all. Given as an argument, so that programs started from here keep their own choice.
std::vector<char*> qtArguments(int argc, char** argv, std::vector<std::string>& storage) {
  std::vector<char*> arguments(argv, argv + argc);
  if (isWaylandSession() && waylandDisplayUsable()) {
    storage = {"-platform", "wayland"};
    arguments.insert(arguments.begin() + (argc > 0 ? 1 : 0),
                     {storage[0].data(), storage[1].data()});
  }
  arguments.push_back(nullptr);
  return arguments;
}

}  // namespace

int runDesktop(int& argc, char** argv, asio::io_context& io, DesktopStart start) {
  std::vector<std::string> storage;
  std::vector<char*> arguments = qtArguments(argc, argv, storage);
  int qtArgc = static_cast<int>(arguments.size()) - 1;
  QApplication app(qtArgc, arguments.data());
  hostLog("desktop: window and tray on Qt's " + QGuiApplication::platformName().toStdString() +
          " platform");
  // The class of our windows (WM_CLASS) and the desktop file's name agree, so that task bars
  // and docks find the entry and its icon.
  QApplication::setApplicationName("app.velloro.host");
  QApplication::setDesktopFileName("app.velloro.host");
  QApplication::setApplicationDisplayName("Velloro Host");
  QApplication::setWindowIcon(symbols::appIcon());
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
      if (bus) {
        requests = WindowRequests::serve(
            *bus, [&ui] { ui.openWindowLater(); },
            [&link](const std::string& title, const std::string& text) {
              return link.model() && link.model()->relayAlert(title, text);
            });
      }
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
