// Incoming files land in the user's download folder, under "Velloro".

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "host/files/file_receiver.h"
#include "host/platform/log.h"

namespace velloro {
namespace {

constexpr const char* kFallbackBase = "File";
constexpr const char* kAgentName = "Velloro Host";
// A file is written under a hidden name of this form and gets its own name only once complete,
// so a file cut off by a crash never looks like a whole one. Received files never begin with a
// dot (they get the fallback base), so the hidden ones in the folder are all ours.
constexpr std::string_view kUnfinishedPrefix = ".velloro-unfinished-";

// Like rename, but never replaces an existing file.
bool renameExclusive(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without it: a second link claims the name only if it is free.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: "$HOME/..." or an absolute path in double quotes.
std::optional<std::string> configuredDownloads(const std::string& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string folder = config && *config == '/' ? config : home + "/.config";
  std::ifstream file(folder + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(file, line)) {
    if (line.rfind(key, 0) != 0) continue;
    auto end = line.rfind('"');
    if (end < key.size()) continue;
    auto value = line.substr(key.size(), end - key.size());
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (value.empty() || value.front() != '/' || value == home || value == home + "/") {
      return std::nullopt;  // a folder equal to home means the folder is turned off
    }
    return value;
  }
  return std::nullopt;
}

std::string lastComponent(std::string name) {
  // A NUL would cut the path short where the system reads it.
  if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == "/") return name;
  auto slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

class DownloadsFileReceiver final : public FileReceiver {
 public:
  explicit DownloadsFileReceiver(std::string folder) : folder_(std::move(folder)) {}
  ~DownloadsFileReceiver() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void start(const std::string& name) override {
    abandon();
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    auto fileName = lastComponent(name);
    if (fileName.empty() || fileName.front() == '.' || fileName == "/") {
      fileName = kFallbackBase + (fileName == "/" ? std::string() : fileName);
    }
    auto dot = fileName.rfind('.');
    bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < fileName.size();
    base_ = hasExtension ? fileName.substr(0, dot) : fileName;
    extension_ = hasExtension ? "." + fileName.substr(dot + 1) : std::string();

    std::string temporary = folder_ + "/" + std::string(kUnfinishedPrefix) + "XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
      hostLog("file: cannot create in Downloads");
      return;
    }
    ::fchmod(fd, 0644);
    fd_ = fd;
    url_ = temporary;
    failed_ = false;
    // Marks the file as downloaded, for file managers that show where a file came from.
    // Errors are ignored: not every file system keeps user attributes.
    (void)::fsetxattr(fd_, "user.xdg.publisher", kAgentName,
                      std::char_traits<char>::length(kAgentName), 0);
    (void)::fsetxattr(fd_, "user.xdg.origin.url", "velloro:", 8, 0);
  }

  void write(BytesView bytes) override {
    if (fd_ < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto written = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        failed_ = true;
        return;
      }
      done += static_cast<std::size_t>(written);
    }
  }

  std::optional<std::string> finish() override {
    if (failed_) {
      abandon();
      failed_ = false;
      return std::nullopt;
    }
    if (fd_ < 0) {
      url_.reset();
      return std::nullopt;
    }
    bool written = ::fsync(fd_) == 0;
    written = ::close(fd_) == 0 && written;
    fd_ = -1;
    if (!written) {
      abandon();
      return std::nullopt;
    }
    // The first free name of the numbered series, claimed by the rename itself.
    for (int n = 1; n <= 100'000; ++n) {
      auto candidate =
          folder_ + "/" + base_ + (n == 1 ? std::string() : " " + std::to_string(n)) + extension_;
      if (renameExclusive(*url_, candidate)) {
        url_.reset();
        return candidate;
      }
      if (errno != EEXIST) break;
    }
    hostLog("file: cannot create in Downloads");
    abandon();
    return std::nullopt;
  }

  void abandon() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (url_) ::unlink(url_->c_str());
    url_.reset();
  }

 private:
  std::string folder_;
  int fd_ = -1;
  std::optional<std::string> url_;  // the hidden file being written
  std::string base_;
  std::string extension_;  // with its dot, or empty
  bool failed_ = false;
};

}  // namespace

std::string downloadsFolder() {
  auto home = homeFolder();
  return configuredDownloads(home).value_or(home + "/Downloads") + "/Velloro";
}

void removeUnfinishedFiles(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(kUnfinishedPrefix) && entry.is_regular_file(error)) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

std::unique_ptr<FileReceiver> makeFileReceiver(const std::string& folder) {
  return std::make_unique<DownloadsFileReceiver>(folder);
}

std::unique_ptr<FileReceiver> FileReceiver::create() {
  return makeFileReceiver(downloadsFolder());
}

}  // namespace velloro
