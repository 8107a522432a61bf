#include "host/platform/log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "host/platform/host_threads.h"
#include "host/platform/log_testing.h"

namespace velloro {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kRotateAbove = 1'000'000;

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

fs::path determineLogPath() {
  fs::path state;
  // A relative XDG path is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    state = xdg;
  } else {
    const fs::path home = homeFolder();
    if (home.empty()) return {};
    state = home / ".local" / "state";
  }
  return state / "velloro" / "VelloroHost.log";
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The ".log" queue: the one thread that touches the log files, in submission order.
// Everything below the queue runs only on that thread.
class LogWriter {
 public:
  static LogWriter* shared() {
    // Never destroyed: lines logged while other statics are torn down must still be safe.
    static LogWriter* writer = []() -> LogWriter* {
      try {
        return new LogWriter;
      } catch (...) {
        return nullptr;
      }
    }();
    return writer;
  }

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void submit(std::string line) {
    asio::post(queue_, [this, line = std::move(line)] { write(line); });
  }

  template <class F>
  auto run(F task) {
    std::packaged_task<decltype(task())()> packaged(std::move(task));
    auto done = packaged.get_future();
    asio::post(queue_, [&packaged] { packaged(); });
    return done.get();
  }

  void forgetPath() {
    path_.reset();
    tightened_ = false;
  }

  const fs::path& path() {
    if (!path_) path_ = determineLogPath();
    return *path_;
  }

 private:
  LogWriter() = default;

  void write(const std::string& line) {
    try {
      const fs::path& file = path();
      if (file.empty()) return;
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(file, ec);
      if (!ec && size > kRotateAbove) {
        fs::path backup = file;
        backup += ".1";
        fs::remove(backup, ec);
        fs::rename(file, backup, ec);
      }
      // The log holds phone names and addresses: only the user reads it.
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 && errno == ENOENT) {
        fs::create_directories(file.parent_path(), ec);
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      }
      if (fd < 0) return;
      if (!tightened_) {
        // Also what an earlier version left readable by others.
        tightened_ = true;
        ::chmod(file.parent_path().c_str(), 0700);
        ::fchmod(fd, 0600);
        fs::path backup = file;
        backup += ".1";
        ::chmod(backup.c_str(), 0600);
      }
      writeAll(fd, line);
      ::close(fd);
    } catch (...) {
      // Logging never fails visibly.
    }
  }

  SerialQueue queue_{threads::log};
  std::optional<fs::path> path_;
  bool tightened_ = false;  // queue only
};

std::string timeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

}  // namespace

void hostLog(std::string message) {
  try {
    LogWriter* writer = LogWriter::shared();
    if (!writer) return;
    std::string line = timeStamp();
    line.reserve(line.size() + message.size() + 2);
    line += ' ';
    line += message;
    line += '\n';
    writer->submit(std::move(line));
  } catch (...) {
  }
}

void flushLog() {
  try {
    if (LogWriter* writer = LogWriter::shared()) writer->run([] {});
  } catch (...) {
  }
}

void resetLogPathForTesting() {
  if (LogWriter* writer = LogWriter::shared()) writer->run([writer] { writer->forgetPath(); });
}

fs::path logFilePathForTesting() {
  LogWriter* writer = LogWriter::shared();
  return writer ? writer->run([writer] { return writer->path(); }) : fs::path();
}

}  // namespace velloro
