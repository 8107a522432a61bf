// velloro-host: the display probe, the alert sender, or the host itself.

#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/app/command_line.h"
#include "host/app/defaults.h"
#include "host/app/desktop_backend.h"
#include "host/app/host_model.h"
#include "host/app/host_services.h"
#include "host/app/host_system.h"
#include "host/app/instance_lock.h"
#include "host/app/session_choice.h"
#include "host/app/terminal_view.h"
#include "host/away/relay_push_sender.h"
#include "host/platform/dbus.h"
#include "host/platform/log.h"
#include "host/platform/private_desktop.h"
#include "host/platform/process_runner.h"
#include "host/server/host_server.h"
#if VELLORO_DESKTOP_UI
#include <sys/prctl.h>

#include "host/ui/desktop.h"
#endif

namespace velloro {
namespace {

using namespace std::chrono_literals;

int probeMode(std::int64_t width, std::int64_t height) {
  asio::io_context io;
  auto backend = DesktopBackend::forSession(io);
  auto display = backend->makeVirtualDisplay();
  int status = 1;
  asio::steady_timer pause(io);
  // Interrupted, the probe still takes its display away before it goes.
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](const std::error_code& error, int) {
    if (error) return;
    display->remove([] {});
    io.stop();
  });
  display->create(width, height, false, [&](std::optional<std::uint32_t> id) {
    // The terminal gets the how or the why, which the log line leaves out.
    std::cerr << "velloro-host: " << display->lastOutcome() << "\n";
    if (id) {
      hostLog("probe: display " + std::to_string(*id));
      status = 0;
    } else {
      hostLog("probe: failed");
    }
    pause.expires_after(1s);
    pause.async_wait([&](const std::error_code&) {
      // A desktop's bus connection keeps the loop busy: it ends once the display is gone.
      display->remove([&] {
        signals.cancel();
        io.stop();
      });
    });
  });
  io.run();
  display.reset();
  backend.reset();
  flushLog();
  return status;
}

// Handed to the running host itself, so that the sender learns whether anybody took it.
int notifyMode(const std::string& title, const std::string& text) {
  switch (deliverAlertToHost(title, text)) {
    case AlertDelivery::taken:
      std::cerr << "velloro-host: alert delivered to the running host\n";
      return 0;
    case AlertDelivery::notReady:
      std::cerr << "velloro-host: the running host has no pairing data yet (see its window or "
                   "terminal); the alert was not sent\n";
      return 1;
    case AlertDelivery::noHost:
      std::cerr << "velloro-host: no host is running on this session bus; the alert was not "
                   "sent\n";
      return 1;
    case AlertDelivery::noBus:
      std::cerr << "velloro-host: no session bus to reach the host on; the alert was not sent\n";
      return 1;
  }
  return 1;
}

// Where the window and the tray can be shown: an X display, or on a Wayland session its
// compositor (the window is its client there, not Xwayland's).
bool desktopUsable() {
  return displayUsable() || (isWaylandSession() && waylandDisplayUsable());
}

#if !VELLORO_DESKTOP_UI
// A desktop session is served by velloro-host-desktop, beside this program or in its
// libexec folder, in this process's place: a host without a window never maps the window
// toolkit. Returns only when it cannot be started.
void becomeDesktopHost(char** argv) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  for (const auto& candidate :
       {self.parent_path() / "velloro-host-desktop",
        self.parent_path().parent_path() / "libexec" / "velloro-host-desktop"}) {
    if (::access(candidate.c_str(), X_OK) == 0) ::execv(candidate.c_str(), argv);
  }
}
#endif

int applicationMode(int& argc, char** argv, const AppOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
#if VELLORO_DESKTOP_UI
  // Known by the name it was started as.
  ::prctl(PR_SET_NAME, "velloro-host");
#else
  (void)argc;
  if (!options.headless && desktopUsable()) {
    becomeDesktopHost(argv);
    std::cerr << "velloro-host: the window and tray program (velloro-host-desktop) cannot be "
                 "started; serving from the terminal\n";
  }
#endif

  // Before anything is started: a second host would keep its pairing port open while its
  // session port fails, and a phone paired with it would be locked out of the first.
  auto claim = claimInstance(instanceFolder());
  if (claim.running) {
    // At login, a host that already runs (the login item and the unit both start one) stays
    // as it is, its window too.
    if (options.login) return 0;
    if (!options.headless && desktopUsable() && requestOpenWindow()) return 0;
    std::cerr << alreadyRunningText(claim.holder) << "\n";
    return 1;
  }
  if (!claim.lock) hostLog("instance: no lock (" + claim.error + ")");

  // On a desktop: the tray and the window. Without one, the terminal, on a private desktop
  // when there is no display at all.
  [[maybe_unused]] const bool onDesktop = !options.headless && desktopUsable();
  std::unique_ptr<PrivateDesktop> desktop;
  // A Wayland session is served through its compositor, or not at all: a private desktop
  // would show an empty screen, Xwayland only X applications.
  const SessionChoice session = chooseSession();
  if (session.kind == SessionChoice::Kind::unserved) {
    hostLog("desktop: not served (" + session.why + ")");
    std::cerr << "velloro-host: " << session.why << ".\n" << unservedGuidance() << "\n";
    flushLog();
    return 1;
  }
  const bool gnome = session.kind == SessionChoice::Kind::gnome;
  if (gnome) {
    std::cout << "Serving this computer's desktop: " << session.why << "\n";
  } else if (options.login && !displayUsable()) {
    // Started with a session whose display is not known (yet): a private desktop would serve
    // an empty screen instead of the user's.
    const char* variable = std::getenv("DISPLAY");
    std::cerr << "velloro-host: no desktop session to serve ("
              << (variable && *variable ? std::string("cannot open display ") + variable
                                        : std::string("DISPLAY is not set"))
              << ")\n";
    return 1;
  }
  if (!gnome && !displayUsable()) {
    const char* variable = std::getenv("DISPLAY");
    const std::string asked = variable ? variable : "";
    PrivateDesktop::Options desktopOptions;
    desktopOptions.display = options.privateDisplay;
    if (options.desktopWidth) desktopOptions.width = *options.desktopWidth;
    if (options.desktopHeight) desktopOptions.height = *options.desktopHeight;
    std::string error;
    desktop = PrivateDesktop::start(desktopOptions, error);
    const std::string why =
        asked.empty() ? "no X display (DISPLAY is not set)" : "cannot open display " + asked;
    if (desktop) {
      std::cout << why << ": started a private desktop (" << desktop->server() << ") on "
                << desktop->display();
      if (!desktop->sound().empty()) std::cout << ", sound server: " << desktop->sound();
      std::cout << "\n";
    } else {
      hostLog("desktop: no private desktop (" + error + ")");
      std::cerr << "velloro-host: " << why << ", and no private desktop: " << error << "\n";
    }
  } else if (!gnome && (options.privateDisplay || options.desktopWidth)) {
    std::cout
        << "The X display " << std::getenv("DISPLAY")
        << " is usable: serving it (--display and --desktop-size are for a private desktop).\n";
  }

  asio::io_context io;
  // Made on the core's thread just before the model, and destroyed after the model and the
  // server, whose ports it makes.
  std::unique_ptr<DesktopBackend> backend;
  auto chooseBackend = [&io, &backend] {
    backend = DesktopBackend::forSession(io);
    hostLog("desktop: " + backend->description());
  };
  Defaults defaults(Defaults::standardFile());
  const std::uint16_t pairing = options.pairingPort.value_or(pairingPort);

  ModelParts parts;
  // The keyring's own prompts only where a person sees this desktop.
  const bool keyringPrompts = !options.headless && !desktop && desktopUsable();
  parts.sessionPort = options.sessionPort.value_or(sessionPort);
  parts.pairingPort = pairing;
  ProcessRunner tools(io);
  parts.openURL = [&tools](const std::string& url) { tools.runTool("xdg-open", {url}); };
  parts.makePush = [&io, &defaults](const DeviceKeys& keys) -> std::shared_ptr<PushSender> {
    return RelayPushSender::create(io, storedValues(defaults), keys);
  };
  // The terminal view, once there is one, tells what happens.
  TerminalView* terminal = nullptr;
  parts.makeServer = [&io, &backend, &defaults, pairing, &terminal](
                         const DeviceKeys& keys, std::uint16_t port,
                         const std::string& name) -> std::shared_ptr<HostServerPort> {
    ServerEnvironment environment;
    environment.pairingPort = pairing;
    environment.hostAddresses = [] { return hostAddresses(); };
    environment.allowsSleep = [&defaults] {
      return defaults.boolValue("allowsSleep").value_or(false);
    };
    environment.usesVirtualDisplay = [&defaults] {
      return defaults.boolValue("virtualDisplay").value_or(true);
    };
    environment.textSetting = [&defaults](const std::string& key) -> std::optional<std::string> {
      auto value = defaults.value(key);
      if (!value.is_string()) return std::nullopt;
      return value.get<std::string>();
    };
    environment.input.commandIsSuper = defaults.value("commandKey") == "super";
    if (const auto perClick = defaults.value("scrollPixelsPerClick"); perClick.is_number()) {
      environment.input.scrollPixelsPerClick = perClick.get<double>();
    }
    environment.pairingRefused = [&terminal] {
      if (terminal) terminal->pairingRefused();
    };
    environment.fileReceived = [&terminal](const std::string& path) {
      if (terminal) terminal->fileReceived(path);
    };
    return makeHostServer(io, *backend, keys, port, name, std::move(environment));
  };

#if VELLORO_DESKTOP_UI
  if (onDesktop) {
    DesktopStart start;
    start.makeModel = [&io, &defaults, &parts, keyringPrompts, &chooseBackend] {
      chooseBackend();
      parts.secrets = SecretStore::create(keyringPrompts);
      parts.system = HostSystem::create(io);
      return HostModel::create(io, defaults, std::move(parts));
    };
    start.started = [&options](HostModel& model) {
      if (options.showCode) model.showPairingCode();
    };
    start.showWindow = options.showCode;
    const int status = runDesktop(argc, argv, io, std::move(start));
    flushLog();
    return status;
  }
#endif

  parts.secrets = SecretStore::create(keyringPrompts);
  parts.system = HostSystem::create(io);
  chooseBackend();
  auto model = HostModel::create(io, defaults, std::move(parts));
  const char* term = std::getenv("TERM");
  const bool colours = ::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR") && term &&
                       std::string_view(term) != "dumb";
  TerminalView view(
      io, *model, std::cout, [&io] { io.stop(); }, colours);
  terminal = &view;
  model->setOnChange([&view] { view.update(); });
  view.update();
  if (options.showCode) model->showPairingCode();
  view.readCommands();
  // Alerts from --notify, and a second launch's request for a window this host does not have.
  auto bus = BusConnection::open(io, BusConnection::Bus::session);
  std::unique_ptr<WindowRequests> requests;
  if (bus) {
    requests = WindowRequests::serve(*bus, nullptr,
                                     [&model](const std::string& title, const std::string& text) {
                                       return model->relayAlert(title, text);
                                     });
  }

  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&io](const std::error_code&, int) { io.stop(); });
  io.run();

  requests.reset();
  bus.reset();
  model->setOnChange(nullptr);
  model.reset();
  terminal = nullptr;
  flushLog();
  return 0;
}

}  // namespace
}  // namespace velloro

int main(int argc, char** argv) {
  using namespace velloro;
#if defined(__GLIBC__)
  // Left to itself, glibc raises both thresholds once a large block is freed, and the top of
  // a thread's arena is then never given back (malloc_trim does not touch it): an idle host
  // would keep the buffers of its last stream. Fixed thresholds return them when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // Each thread that ever ran a session would keep an arena of its own, partly used for
  // good; two arenas leave an idle host about 2 MB less, at no cost seen in streaming.
  mallopt(M_ARENA_MAX, 2);
#endif
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto mode = chooseMode(arguments);
  if (mode.kind == Mode::Kind::probe) return probeMode(mode.width, mode.height);
  if (mode.kind == Mode::Kind::notify) return notifyMode(mode.title, mode.text);
  if (mode.kind == Mode::Kind::usage) {
    std::cerr << mode.text;
    return 2;
  }

  std::string error;
  const auto options = parseAppOptions(
      std::vector<std::string>(arguments.begin() + (argc > 0 ? 1 : 0), arguments.end()), error);
  // Messages and help name the program as a user types it, not the path it was started by.
  const std::string program =
      argc > 0 && *argv[0] ? std::filesystem::path(argv[0]).filename().string() : "velloro-host";
  if (!options) {
    std::cerr << program << ": " << error << "\nTry '" << program << " --help'.\n";
    return 2;
  }
  if (options->help) {
    std::cout << usageText(program);
    return 0;
  }
  if (options->version) {
    std::cout << "velloro-host " << VELLORO_VERSION << "\n";
    return 0;
  }
  return applicationMode(argc, argv, *options);
}
