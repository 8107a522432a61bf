#pragma once

// Processes and folders of e2e and integration tests: children in their own process group,
// private temporary folders, free loopback ports. Only used from the test's thread.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velloro::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path);
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);
// A loopback port nobody uses right now, below the range the kernel gives outgoing
// connections.
std::uint16_t freePort();
// A program of this build ($VELLORO_BINARY_DIR/bin/<name>).
fs::path binary(const std::string& name);

// A fresh folder below /tmp, removed with everything in it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& label);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // Empty when no folder could be made.
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// How a child's descriptors are set up.
struct ChildOptions {
  int keep = -1;         // a descriptor the child inherits; all others above 2 are closed
  int* input = nullptr;  // stdin is a pipe whose writing end is returned here
  fs::path inputFile;    // else stdin reads this file (/dev/null without one)
  bool append = false;   // output is added to, for a log several children share

  static ChildOptions keeping(int fd) {
    ChildOptions options;
    options.keep = fd;
    return options;
  }
  static ChildOptions inputPipe(int* writingEnd) {
    ChildOptions options;
    options.input = writingEnd;
    return options;
  }
  static ChildOptions appending() {
    ChildOptions options;
    options.append = true;
    return options;
  }
  static ChildOptions reading(fs::path file) {
    ChildOptions options;
    options.inputFile = std::move(file);
    return options;
  }
};

// A child in its own process group, ended with the object.
class Child {
 public:
  using Options = ChildOptions;

  Child() = default;
  ~Child() { stop(); }
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  // `environment` replaces the whole environment; stdout and stderr go to `output`.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const fs::path& output, Options options);
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const fs::path& output) {
    return start(argv, environment, output, Options{});
  }
  // Runs to the end; the exit status, or -1 when it took longer than `limit`.
  int run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          const fs::path& output, std::chrono::milliseconds limit, Options options = {});
  bool running();
  // Sends `signal` to the child; its exit status (128 + signal when a signal ended it), or -1
  // when it was not running or had to be killed with its group after 10 s.
  int stop(int signal = SIGTERM);
  // The exit status once it ends (or has ended) by itself; -1 (and killed) when it takes longer
  // than `limit`.
  int wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  int exitStatus() const;

  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;  // status_ holds how the last child ended
};

// A child started as Child::start does, for `Child c = spawn(...)`.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& output, Child::Options options = {});

}  // namespace velloro::test
