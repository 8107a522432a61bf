#include "host/platform/private_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "host/platform/log.h"
#include "host/platform/x11/connection.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kXorgConf = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
  Option "AllowMouseOpenFail" "true"
EndSection

Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam @VIDEORAM@
EndSection

Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "@SIZE@" @MODELINE@
EndSection

Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "@SIZE@"
    Virtual @WIDTH@ @HEIGHT@
  EndSubSection
EndSection

Section "ServerLayout"
  Identifier "layout"
  Screen "screen"
EndSection
)";

bool executable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto end = list.find(':', start);
    const auto folder =
        list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!folder.empty() && executable(folder + "/" + name)) return folder + "/" + name;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Starts `argv` as a child that is sent SIGTERM when the host dies; output goes to `logFile`.
// `keepFd` stays open in the child (the display pipe).
pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile, int keepFd = -1) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(1);
  ::setpgid(0, 0);  // keep terminal signals away from the children
  const int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, STDIN_FILENO);
  const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
  }
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keepFd) ::close(fd);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A 60 Hz timing for the dummy driver with ordinary (not reduced) blanking, which its default
// monitor accepts; the driver checks nothing else.
std::string modeline(int width, int height) {
  const int hBlank = ((width / 4) + 7) / 8 * 8, vBlank = height / 24 + 8;
  const int hTotal = width + hBlank, vTotal = height + vBlank;
  char line[160];
  std::snprintf(line, sizeof line, "%.2f %d %d %d %d %d %d %d %d -hsync +vsync",
                hTotal * static_cast<double>(vTotal) * 60 / 1e6, width, width + hBlank / 4,
                width + hBlank / 2, hTotal, height, height + 3, height + 8, vTotal);
  return line;
}

std::string replaced(std::string text, std::string_view what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// A display number nobody holds: no lock file and no socket.
bool displayFree(int number) {
  const auto n = std::to_string(number);
  return !fs::exists("/tmp/.X" + n + "-lock") && !fs::exists("/tmp/.X11-unix/X" + n);
}

// Runs an X server that writes its display number to the pipe once it takes clients; the
// number, or nothing.
std::string startServer(std::vector<std::string> argv, const std::string& logFile, pid_t& pid) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  argv.push_back("-displayfd");
  argv.push_back(std::to_string(fds[1]));
  pid = spawn(argv, logFile, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fds[0], POLLIN, 0};
    if (::poll(&wait, 1, 200) > 0) {
      char c = 0;
      const auto n = ::read(fds[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') break;
      number += c;
      continue;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
  }
  ::close(fds[0]);
  if (number.empty() && pid > 0) {
    stop(pid);
    pid = -1;
  }
  return number;
}

// True once a window manager announces itself on the root window. A client that maps
// its window while the manager is still taking over the screen can be left unmapped.
bool waitForWindowManager(const std::string& display, std::chrono::milliseconds limit) {
  x11::Connection connection(display);
  if (!connection.usable()) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const xcb_atom_t atom = x11::internAtom(connection, "_NET_SUPPORTING_WM_CHECK");
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (atom != XCB_ATOM_NONE && !ready && std::chrono::steady_clock::now() < deadline) {
    auto reply = x11::take(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    ready = reply && xcb_get_property_value_length(reply.get()) > 0;
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  return ready;
}

// Starts one X server on `options`' display, or on the first free one from :20; each try that
// loses a race for a number moves on to the next.
std::string startOnFreeDisplay(std::vector<std::string> argv,
                               const PrivateDesktop::Options& options, const std::string& logFile,
                               pid_t& pid) {
  const int first = options.display.value_or(20);
  const int tries = options.display ? 1 : 40;
  for (int number = first, tried = 0; tried < tries && number <= 32767; ++number) {
    if (!displayFree(number)) {
      if (options.display) break;
      continue;
    }
    ++tried;
    auto withDisplay = argv;
    withDisplay.insert(withDisplay.begin() + 1, ":" + std::to_string(number));
    auto started = startServer(withDisplay, logFile, pid);
    if (!started.empty()) return started;
  }
  return {};
}

// True when `pactl info` reaches a sound server within two seconds.
bool soundServerReachable(const std::string& logFile) {
  const auto pactl = findProgram("pactl");
  if (pactl.empty()) return false;
  const pid_t child = spawn({pactl, "info"}, logFile);
  if (child < 0) return false;
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(20ms);
  }
  stop(child);
  return false;
}

// Paints the root window one plain colour, so the desktop does not look like a dead screen.
void paintBackground(const std::string& display) {
  x11::Connection connection(display);
  if (!connection.usable()) return;
  const xcb_screen_t* screen = x11::firstScreen(connection);
  const std::uint32_t slateGrey = 0x3b4252;
  xcb_change_window_attributes(connection, screen->root, XCB_CW_BACK_PIXEL, &slateGrey);
  xcb_clear_area(connection, 0, screen->root, 0, 0, 0, 0);
  xcb_flush(connection);
}

bool haveBrowser() {
  for (const char* name : {"x-www-browser", "sensible-browser", "firefox", "firefox-esr",
                           "chromium", "google-chrome", "epiphany-browser", "konqueror"}) {
    if (!findProgram(name).empty()) return true;
  }
  return false;
}

}  // namespace

bool displayUsable(const std::string& display) {
  std::string name = display;
  if (name.empty()) {
    const char* variable = std::getenv("DISPLAY");
    if (!variable || !*variable) return false;
    name = variable;
  }
  // The first usable display keeps its connection for the process's life: a server with no
  // other client (a bare Xvfb) resets whenever its last client leaves, and a connection that
  // arrives during a reset is never answered, which would hang whatever connects next.
  static std::mutex lock;
  static std::string heldName;
  // Never destroyed: it may be asked for until the process ends.
  static auto* held = new x11::Connection();
  std::lock_guard guard(lock);
  if (held->usable() && heldName == name) return true;
  x11::Connection connection(name);
  const bool usable = connection.usable();
  if (usable && !held->usable()) {
    *held = std::move(connection);
    heldName = name;
  }
  return usable;
}

// Room for the largest layout a virtual display makes: the largest phone display
// (3008 x 2400) over the desktop's corner, the screen grown to hold both. The dummy
// driver's sixteen outputs leave plenty spare.
static long videoRamKiB(long width, long height) {
  const long wide = std::max(3008L, width);
  const long high = std::max(2400L, height);
  return std::max(256000L, wide * high * 4 / 1024 * 5 / 4);
}

std::unique_ptr<PrivateDesktop> PrivateDesktop::start(const Options& options, std::string& error) {
  std::unique_ptr<PrivateDesktop> desktop(new PrivateDesktop());
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string pattern = (runtime && *runtime && fs::is_directory(runtime) ? std::string(runtime)
                                                                          : std::string("/tmp")) +
                        "/velloro-desktop-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    error = "cannot make a private folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  desktop->folder_ = pattern;
  const std::string logFile = desktop->folder_ + "/desktop.log";
  const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);

  std::string number;
  pid_t server = -1;
  const std::string xorg =
      executable("/usr/lib/xorg/Xorg") ? "/usr/lib/xorg/Xorg" : findProgram("Xorg");
  if (!xorg.empty() && fs::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
    const auto config = desktop->folder_ + "/xorg.conf";
    std::string text = replaced(kXorgConf, "@SIZE@", size);
    text = replaced(text, "@MODELINE@", modeline(options.width, options.height));
    text = replaced(text, "@WIDTH@", std::to_string(options.width));
    text = replaced(text, "@VIDEORAM@", std::to_string(videoRamKiB(options.width, options.height)));
    std::ofstream(config) << replaced(text, "@HEIGHT@", std::to_string(options.height));
    fs::create_directories(desktop->folder_ + "/xorg.conf.d");
    number = startOnFreeDisplay(
        {xorg, "-noreset", "-nolisten", "tcp", "-novtswitch", "-config", config, "-configdir",
         desktop->folder_ + "/xorg.conf.d", "-logfile", desktop->folder_ + "/Xorg.log"},
        options, logFile, server);
    if (!number.empty()) desktop->server_ = "Xorg (dummy)";
  }
  if (number.empty()) {
    const auto xvfb = findProgram("Xvfb");
    if (!xvfb.empty()) {
      number =
          startOnFreeDisplay({xvfb, "-screen", "0", size + "x24", "-noreset", "-nolisten", "tcp"},
                             options, logFile, server);
      if (!number.empty()) desktop->server_ = "Xvfb";
    }
  }
  if (number.empty()) {
    error = options.display ? "display :" + std::to_string(*options.display) +
                                  " is taken or no X server started there (see " + logFile + ")"
                            : "neither Xorg with the dummy driver nor Xvfb could be started (see " +
                                  logFile + ")";
    return nullptr;
  }
  desktop->children_.push_back(server);
  desktop->display_ = ":" + number;
  ::setenv("DISPLAY", desktop->display_.c_str(), 1);
  hostLog("desktop: started " + desktop->server_ + " at " + size + " on display " +
          desktop->display_);

  // Sound: the user's server when one answers, else one of the desktop's own with a null sink
  // as the default, so the phone hears what plays here.
  if (soundServerReachable(logFile)) {
    desktop->sound_ = "the running one";
  } else if (const auto pulseaudio = findProgram("pulseaudio"); !pulseaudio.empty()) {
    const auto socket = desktop->folder_ + "/pulse-native";
    const auto script = desktop->folder_ + "/pulse.pa";
    std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                          << socket
                          << "\nload-module module-null-sink sink_name=velloro_desktop "
                             "sink_properties=device.description=Desktop\n"
                             "set-default-sink velloro_desktop\n";
    const pid_t sound =
        spawn({pulseaudio, "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
               "--use-pid-file=no", "--system=no", "-n", "-F", script},
              logFile);
    for (int i = 0; i < 150 && sound > 0 && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(20ms);
    if (sound > 0 && fs::exists(socket)) {
      desktop->children_.push_back(sound);
      ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
      desktop->sound_ = "its own (null sink)";
      hostLog("desktop: started a sound server with a null sink");
    } else {
      if (sound > 0) stop(sound);
      hostLog("desktop: the sound server did not start (see " + logFile + ")");
    }
  } else {
    hostLog("desktop: no sound server is reachable and pulseaudio is not installed");
  }

  // Without a browser xdg-open finds nothing; this handler says so in the desktop's log.
  if (!haveBrowser()) {
    const auto handler = desktop->folder_ + "/no-browser";
    std::ofstream(handler)
        << "#!/bin/sh\necho \"desktop: no web browser is installed to open $1\" >&2\nexit 3\n";
    fs::permissions(handler, fs::perms::owner_all);
    ::setenv("BROWSER", handler.c_str(), 1);
  }

  const std::vector<std::vector<std::string>> clients = {{"openbox"},
                                                         {"xterm", "-geometry", "120x36"}};
  for (const auto& client : clients) {
    const std::string& program = client[0];
    const auto path = findProgram(program);
    if (path.empty()) {
      hostLog("desktop: " + program + " is not installed");
      continue;
    }
    auto argv = client;
    argv[0] = path;
    const pid_t child = spawn(argv, logFile);
    if (child > 0) {
      desktop->children_.push_back(child);
      hostLog("desktop: started " + program);
      if (program == "openbox") {
        if (!waitForWindowManager(desktop->display_, 5s)) {
          hostLog("desktop: the window manager did not announce itself");
        }
        paintBackground(desktop->display_);
      }
    }
  }
  return desktop;
}

PrivateDesktop::~PrivateDesktop() {
  // Clients first, the server last.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop(*it);
  std::error_code error;
  fs::remove_all(folder_, error);
}

}  // namespace velloro
