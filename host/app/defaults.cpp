/*
 * Keeps the settings as one JSON object in memory and mirrors it to a file. The constructor loads
 * the file once; from then on reads are answered from memory, and set and remove change memory
 * first, then pass through write, which replaces the whole file.
 */
#include "host/app/defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "host/platform/log.h"

namespace velloro {
namespace {

std::string timeSuffix() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// write may take only part of the text or be interrupted by a signal, so it goes on from where it
// stopped.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path Defaults::standardFile() {
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored, so the file does not depend on the working directory.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / "velloro" / "defaults.json";
}

Defaults::Defaults(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code error;
  if (!std::filesystem::exists(file_, error)) return;
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream text;
  bool readable = false;
  if (in) {
    text << in.rdbuf();
    readable = !in.bad();
  }
  // Parsing without exceptions: broken JSON gives a discarded value, which is not an object and so
  // goes the same way as an unreadable file.
  auto parsed = readable ? nlohmann::json::parse(text.str(), nullptr, false) : nlohmann::json();
  if (readable && parsed.is_object()) {
    values_ = std::move(parsed);
    return;
  }
  auto aside = file_;
  aside += ".corrupt-" + timeSuffix();
  std::filesystem::rename(file_, aside, error);
  if (error) {
    hostLog("settings: defaults not readable, starting fresh (could not move it aside: " +
            error.message() + ")");
  } else {
    hostLog("settings: defaults not readable, moved to " + aside.filename().string());
  }
}

std::optional<bool> Defaults::boolValue(const std::string& key) const {
  const auto found = values_.find(key);
  if (found == values_.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// A stored null and an absent key look the same to the caller.
nlohmann::json Defaults::value(const std::string& key) const {
  const auto found = values_.find(key);
  return found == values_.end() ? nlohmann::json() : *found;
}

bool Defaults::set(const std::string& key, nlohmann::json value) {
  values_[key] = std::move(value);
  return write();
}

bool Defaults::remove(const std::string& key) {
  // An absent key leaves the file as it is and counts as success.
  if (values_.erase(key) == 0) return true;
  return write();
}

bool Defaults::write() {
  std::error_code error;
  std::filesystem::create_directories(file_.parent_path(), error);
  // The temporary file sits beside the real one because rename is atomic only within one file
  // system.
  auto temp = file_;
  temp += ".XXXXXX";
  std::string pattern = temp.string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  // The data is synced before the rename, so a crash does not leave the real name on a
  // half-written file. Until the rename succeeds the old file stays as it was.
  const bool written = writeAll(fd, values_.dump(2) + "\n") && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(pattern.c_str(), file_.c_str()) != 0) {
    ::unlink(pattern.c_str());
    return false;
  }
  return true;
}

StoredValues storedValues(Defaults& defaults) {
  // The results of set and remove are dropped, so users of these functions do not learn of a
  // failed write.
  return {[&defaults](const std::string& key) { return defaults.value(key); },
          [&defaults](const std::string& key, nlohmann::json value) {
            defaults.set(key, std::move(value));
          },
          [&defaults](const std::string& key) { defaults.remove(key); }};
}

}  // namespace velloro
