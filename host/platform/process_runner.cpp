/*
 * Starts helper programs with posix_spawn and collects their exit status without blocking the main
 * loop. runToolThen builds the argument list, spawns the child and hands its pid to Impl::watch;
 * runTool takes the same path with an empty callback. watch waits on a pidfd in the asio loop, or
 * on a detached thread when no pidfd can be opened. Wait handlers hold the Impl weakly, so a
 * callback still pending when the runner goes is dropped.
 */
#include "host/platform/process_runner.h"
#include "host/platform/host_threads.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <map>
#include <thread>

extern char** environ;

namespace velloro {

// Owned by the main thread: children are reaped from the main loop through their pidfd.
struct ProcessRunner::Impl : std::enable_shared_from_this<Impl> {
  using Exited = ToolRunner::Exited;

  explicit Impl(asio::io_context& io) : io(io) {}

  // Children still running are not killed. Closing a descriptor cancels its wait, so a thread
  // takes over the waitpid; without it the child would stay a zombie after it ends.
  ~Impl() {
    for (auto& [pid, descriptor] : waiting) {
      descriptor->close();
      reapOnThread(pid);
    }
  }

  static void reapOnThread(pid_t pid) {
    std::thread([pid] {
      nameThisThread(threads::reaper);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  void watch(pid_t pid, Exited exited) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      if (!exited) {
        reapOnThread(pid);
        return;
      }
      // Without a pidfd (an old kernel) the status is waited for on a thread of its own.
      std::thread([pid, exited = std::move(exited), weak = weak_from_this()]() mutable {
        nameThisThread(threads::reaper);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        auto self = weak.lock();
        if (!self) return;
        // Posted so that the callback runs on the main loop and not on this thread. The runner can
        // go between the post and the call, hence the second look at weak.
        asio::post(self->io, [weak, exited = std::move(exited), status] {
          if (!weak.expired()) exited(exitStatus(status));
        });
      }).detach();
      return;
    }
    auto descriptor = std::make_unique<asio::posix::stream_descriptor>(io, fd);
    auto* raw = descriptor.get();
    waiting.emplace(pid, std::move(descriptor));
    raw->async_wait(
        asio::posix::stream_descriptor::wait_read,
        [weak = weak_from_this(), pid, exited = std::move(exited)](std::error_code error) {
          auto self = weak.lock();
          if (!self || error == asio::error::operation_aborted) return;
          int status = 0;
          // A readable pidfd means the child has ended, so WNOHANG finds it without blocking the
          // loop. Should waitpid fail, the callback gets nothing instead of a status.
          const bool reaped = ::waitpid(pid, &status, WNOHANG) == pid;
          // Erased before the callback: once reaped, the pid may be given to a program the
          // callback starts, and emplace would drop the new descriptor if the old entry were still
          // there.
          self->waiting.erase(pid);
          if (exited) exited(reaped ? exitStatus(status) : std::nullopt);
        });
  }

  static std::optional<int> exitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
  }

  asio::io_context& io;
  std::map<pid_t, std::unique_ptr<asio::posix::stream_descriptor>> waiting;
};

// The entry makes one before the core's thread runs; that thread owns it.
ProcessRunner::ProcessRunner(asio::io_context& main) : impl_(std::make_shared<Impl>(main)) {
  owner_.release();
}

ProcessRunner::~ProcessRunner() = default;

bool ProcessRunner::runTool(const std::string& path, const std::vector<std::string>& arguments) {
  owner_.check("ProcessRunner::runTool");
  return runToolThen(path, arguments, nullptr);
}

bool ProcessRunner::runToolThen(const std::string& path, const std::vector<std::string>& arguments,
                                Exited exited) {
  owner_.check("ProcessRunner::runToolThen");
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // The child must not keep our sockets open (a phone would never see its
  // connection close) nor read our terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A spawned program inherits blocked and ignored signals, so the mask is emptied and SIGPIPE and
  // SIGCHLD go back to their defaults.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int result = path.find('/') == std::string::npos
                   ? posix_spawnp(&pid, path.c_str(), &actions, &attributes, argv.data(), environ)
                   : posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // No child to watch here; `exited` is dropped without being called.
  if (result != 0) return false;
  impl_->watch(pid, std::move(exited));
  return true;
}

}  // namespace velloro
