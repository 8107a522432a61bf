#pragma once

// A private X server for the display tests: Xorg with the dummy driver (sixteen outputs,
// one of them on) or Xvfb (one output, a screen that cannot grow), on a free display
// number chosen by the server itself. Killed with this object.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

extern char** environ;

namespace velloro::test {

class TestXServer {
 public:
  enum class Kind { xorgDummy, xvfb };

  TestXServer(Kind kind, const std::filesystem::path& folder, bool resets = false) {
    std::vector<std::string> args;
    if (kind == Kind::xorgDummy) {
      if (!std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) return;
      std::filesystem::create_directories(folder / "xorg.conf.d");
      std::ofstream(folder / "xorg.conf") << R"(Section "ServerFlags"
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
)";
      args = {"/usr/lib/xorg/Xorg",
              "-nolisten",
              "tcp",
              "-novtswitch",
              "-config",
              (folder / "xorg.conf").string(),
              "-configdir",
              (folder / "xorg.conf.d").string(),
              "-logfile",
              (folder / "Xorg.log").string()};
    } else {
      args = {"Xvfb", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    }
    if (!resets) args.push_back("-noreset");
    int fds[2];
    if (pipe(fds) != 0) return;
    args.push_back("-displayfd");
    args.push_back(std::to_string(fds[1]));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~TestXServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Xorg can hang on its way out (seen after its own reset); it gets five seconds.
    for (int i = 0; i < 250; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(20'000);
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  TestXServer(const TestXServer&) = delete;
  TestXServer& operator=(const TestXServer&) = delete;

  bool running() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  void select() const { setenv("DISPLAY", name_.c_str(), 1); }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Polls `condition` every 20 ms until it holds or `limit` passes.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(20'000);
  }
  return true;
}

// What a program prints, run by the shell with DISPLAY as it is.
inline std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

// The layout as xrandr reads it back: the screen's size, each output's place (or off), the
// monitors, and whether any mode of ours is left. The dummy driver keeps an output it has
// driven once "connected" with its monitor's modes; that is the driver's, not the layout.
inline std::string layoutText() {
  std::string text;
  const std::string query = output("xrandr --query 2>&1");
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('\n', start);
    if (end == std::string::npos) end = query.size();
    std::string line = query.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == ' ') continue;
    for (const char* state : {" disconnected", " connected"}) {
      if (auto at = line.find(state); at != std::string::npos)
        line.replace(at, std::string(state).size(), "");
    }
    if (auto mm = line.find(" ("); mm != std::string::npos) line.erase(mm);
    if (auto mm = line.find(" 0mm"); mm != std::string::npos) line.erase(mm);
    text += line + "\n";
  }
  text += output("xrandr --listmonitors 2>&1");
  if (output("xrandr --verbose 2>&1").find("velloro-") != std::string::npos)
    text += "modes of ours left\n";
  return text;
}

// A person's desktop on a test X server: openbox and xterms at places the test chooses.
// Needs the test support library.
class TestDesktop {
 public:
  TestDesktop(const std::string& display, const fs::path& folder)
      : display_(display), folder_(folder) {
    fs::create_directories(folder_);
    children_.push_back(spawn({"/usr/bin/openbox"}, environment(), folder_ / "desktop.log",
                              ChildOptions::appending()));
    running_ = waitFor(
        [&] {
          return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
        },
        10s);
  }
  bool running() const { return running_; }
  // An 80x24 xterm titled `title` at x,y; its window id, empty when it never showed.
  std::string xterm(const std::string& title, int x, int y) {
    children_.push_back(spawn({"/usr/bin/xterm", "-T", title, "-geometry",
                               "80x24+" + std::to_string(x) + "+" + std::to_string(y)},
                              environment(), folder_ / "desktop.log", ChildOptions::appending()));
    std::string id;
    waitFor(
        [&] {
          id = run("xdotool search --onlyvisible --name '^" + title + "$'");
          return !id.empty();
        },
        10s);
    if (auto end = id.find('\n'); end != std::string::npos) id.resize(end);
    return id;
  }
  // What `xdotool getwindowgeometry` says of the window.
  std::string geometry(const std::string& window) {
    return run("xdotool getwindowgeometry " + window);
  }
  std::string run(const std::string& command) {
    return output("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
  }

 private:
  std::vector<std::string> environment() const {
    return {"DISPLAY=" + display_, "PATH=/usr/bin:/bin", "HOME=" + folder_.string()};
  }

  std::string display_;
  fs::path folder_;
  std::vector<Child> children_;
  bool running_ = false;
};

}  // namespace velloro::test
