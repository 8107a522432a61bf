#include "host/platform/private_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "host/platform/log.h"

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
  VideoRam 256000
EndSection

Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
EndSection

Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080"
  EndSubSection
EndSection

Section "ServerLayout"
  Identifier "layout"
  Screen "screen"
EndSection
)";

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto end = list.find(':', start);
    const auto folder = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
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

// Runs an X server that writes its display number to the pipe; the number, or nothing.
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
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (!connection || xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  constexpr std::string_view name = "_NET_SUPPORTING_WM_CHECK";
  xcb_atom_t atom = XCB_ATOM_NONE;
  if (auto* reply = xcb_intern_atom_reply(
          connection, xcb_intern_atom(connection, 0, name.size(), name.data()), nullptr)) {
    atom = reply->atom;
    std::free(reply);
  }
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (atom != XCB_ATOM_NONE && !ready && std::chrono::steady_clock::now() < deadline) {
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    ready = reply && xcb_get_property_value_length(reply) > 0;
    std::free(reply);
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  xcb_disconnect(connection);
  return ready;
}

}  // namespace

bool displayUsable(const std::string& display) {
  if (display.empty()) {
    const char* variable = std::getenv("DISPLAY");
    if (!variable || !*variable) return false;
  }
  xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  const bool usable = connection && !xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  return usable;
}

std::unique_ptr<PrivateDesktop> PrivateDesktop::start(std::string& error) {
  std::unique_ptr<PrivateDesktop> desktop(new PrivateDesktop());
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string pattern =
      (runtime && *runtime && fs::is_directory(runtime) ? std::string(runtime) : std::string("/tmp")) +
      "/velloro-desktop-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    error = "cannot make a private folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  desktop->folder_ = pattern;
  const std::string logFile = desktop->folder_ + "/desktop.log";

  std::string number;
  pid_t server = -1;
  const std::string xorg = executable("/usr/lib/xorg/Xorg") ? "/usr/lib/xorg/Xorg" : findProgram("Xorg");
  if (!xorg.empty() && fs::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
    const auto config = desktop->folder_ + "/xorg.conf";
    std::ofstream(config) << kXorgConf;
    fs::create_directories(desktop->folder_ + "/xorg.conf.d");
    number = startServer({xorg, "-noreset", "-nolisten", "tcp", "-novtswitch", "-config", config,
                          "-configdir", desktop->folder_ + "/xorg.conf.d", "-logfile",
                          desktop->folder_ + "/Xorg.log"},
                         logFile, server);
    if (!number.empty()) desktop->server_ = "Xorg (dummy)";
  }
  if (number.empty()) {
    const auto xvfb = findProgram("Xvfb");
    if (!xvfb.empty()) {
      number = startServer({xvfb, "-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"},
                           logFile, server);
      if (!number.empty()) desktop->server_ = "Xvfb";
    }
  }
  if (number.empty()) {
    error = "neither Xorg with the dummy driver nor Xvfb could be started (see " + logFile + ")";
    return nullptr;
  }
  desktop->children_.push_back(server);
  desktop->display_ = ":" + number;
  ::setenv("DISPLAY", desktop->display_.c_str(), 1);
  hostLog("desktop: started " + desktop->server_ + " on display " + desktop->display_);

  for (const char* program : {"openbox", "xterm"}) {
    const auto path = findProgram(program);
    if (path.empty()) {
      hostLog(std::string("desktop: ") + program + " is not installed");
      continue;
    }
    const pid_t child = spawn({path}, logFile);
    if (child > 0) {
      desktop->children_.push_back(child);
      hostLog(std::string("desktop: started ") + program);
      if (std::string_view(program) == "openbox" && !waitForWindowManager(desktop->display_, 5s)) {
        hostLog("desktop: the window manager did not announce itself");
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
