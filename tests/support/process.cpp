/*
 * Runs children by fork and execve, collects them with waitpid, and provides the ports, folders
 * and polling that tests need around them. A Child's state is its pid, set by start() and back at
 * -1 once the child was reaped, plus the raw wait status. running() does the reaping, and stop()
 * and wait() call it through waitFor() until the child has ended or time is up. Each child leads
 * its own process group, so that what it started can be ended with it.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

namespace velloro::test {

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The condition is checked once more after the deadline, so it gets at least one try even with a
// limit of zero.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

namespace {

// Binds a loopback socket to `port` (0: one the kernel picks) and lets it go; the port it
// had, or 0 when the bind failed.
std::uint16_t probe(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  // getsockname tells which port the kernel picked when 0 was asked for.
  const bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(socket);
  return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace

std::uint16_t freePort() {
  // Below the kernel's range for outgoing connections: a port from that range, free when
  // probed, can be taken by any connection of a test running beside this one before the
  // host binds it.
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  if (low > 12000) {
    // The process id goes into the seed, so that tests running side by side try different ports.
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    // With a range starting at 32768 this picks from 10000 to 32767. A start of 12000 or lower
    // leaves too little room, and the kernel picks instead.
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (const std::uint16_t port = probe(static_cast<std::uint16_t>(pick(random)))) return port;
    }
  }
  return probe(0);
}

fs::path binary(const std::string& name) {
  const char* dir = std::getenv("VELLORO_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "bin" / name;
}

TempFolder::TempFolder(const std::string& label) {
  std::string pattern = "/tmp/velloro-" + label + "-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern then holds the real path.
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempFolder::~TempFolder() {
  // With an error code a failed removal does not throw out of the destructor.
  std::error_code error;
  if (!path_.empty()) fs::remove_all(path_, error);
}

// The source is left with pid -1, so its destructor does not stop the child that moved here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), ended_(other.ended_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended before its pid is overwritten.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    ended_ = other.ended_;
  }
  return *this;
}

// A failed start shows only in the result, whose pid() is then not positive.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& output, Child::Options options) {
  Child child;
  child.start(argv, environment, output, std::move(options));
  return child;
}

bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const fs::path& output, Options options) {
  stop();
  ended_ = false;
  int pipeEnds[2] = {-1, -1};
  if (options.input && ::pipe(pipeEnds) != 0) return false;
  // The pointer arrays are built before the fork, as allocating in the child could hang on a lock
  // another thread held. They point into argv and environment and end with the null that execve
  // expects.
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int in =
        options.input
            ? pipeEnds[0]
            : ::open(options.inputFile.empty() ? "/dev/null" : options.inputFile.c_str(), O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    const int out =
        ::open(output.c_str(), O_WRONLY | O_CREAT | (options.append ? O_APPEND : O_TRUNC), 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // Nothing of the test (a phone's sockets above all) may live on in the child.
    for (int fd = 3; fd < 1024; ++fd) {
      // This also closes the child's copy of the pipe's writing end; with it open, the child would
      // never see the end of its own input.
      if (fd != options.keep) ::close(fd);
    }
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  // The reading end belongs to the child alone. The writing end is the caller's to close, which is
  // how the child's input ends.
  if (options.input) {
    ::close(pipeEnds[0]);
    *options.input = pipeEnds[1];
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);  // also from here, so a kill right away finds the group
  return pid_ > 0;
}

int Child::run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const fs::path& output, std::chrono::milliseconds limit, Options options) {
  // A program that cannot be executed still counts as started and gives 127 here.
  if (!start(argv, environment, output, std::move(options))) return -1;
  return wait(limit);
}

// Reaps the child when it has ended and forgets the pid, since the kernel may give that number to
// another process.
bool Child::running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
    pid_ = -1;
    ended_ = true;
    return false;
  }
  return true;
}

int Child::exitStatus() const {
  // A child that exits with 3 gives 3; one ended by SIGTERM (15) gives 143.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

namespace {

// What the child left running in its group (a wrapper's own child, say) ends with it.
void endGroup(pid_t group) {
  // A failing kill means the group has no process left to signal. Otherwise its members get two
  // seconds to end before SIGKILL.
  if (::kill(-group, SIGTERM) != 0) return;
  waitFor([&] { return ::kill(-group, 0) != 0; }, 2s);
  ::kill(-group, SIGKILL);
}

}  // namespace

int Child::stop(int signal) {
  if (!running()) return -1;
  // Kept aside because running() resets pid_ on reaping, while the group may still have members.
  const pid_t group = pid_;
  ::kill(pid_, signal);
  if (waitFor([&] { return !running(); }, 10s)) {
    endGroup(group);
    return exitStatus();
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status_, 0);
  pid_ = -1;
  return -1;
}

int Child::wait(std::chrono::milliseconds limit) {
  // A child that running() already reaped still has its status to report; one that never started
  // gives -1.
  if (pid_ <= 0) return ended_ ? exitStatus() : -1;
  if (waitFor([&] { return !running(); }, limit)) return exitStatus();
  stop(SIGKILL);
  return -1;
}

}  // namespace velloro::test
