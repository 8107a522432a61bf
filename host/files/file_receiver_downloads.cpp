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

#include "host/files/file_names.h"
#include "host/files/file_receiver.h"
#include "host/platform/log.h"
#include "host/platform/owner_thread.h"

namespace velloro {
namespace {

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

// The longest name the folder's file system takes.
std::size_t nameLimit(const std::string& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 && limit < 4096 ? static_cast<std::size_t>(limit) : 255;
}

class DownloadsFileReceiver final : public FileReceiver {
 public:
  // Made on the main thread for the ".files" queue.
  explicit DownloadsFileReceiver(std::string folder) : folder_(std::move(folder)) {
    owner_.release();
  }
  ~DownloadsFileReceiver() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void start(const std::string& name) override {
    owner_.check("DownloadsFileReceiver::start");
    abandon();
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    nameLimit_ = nameLimit(folder_);
    parts_ = splitExtension(receivedFileName(name), nameLimit_);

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
    owner_.check("DownloadsFileReceiver::write");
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
    owner_.check("DownloadsFileReceiver::finish");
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
    auto saved = series_.claim(parts_, nameLimit_, [this](const std::string& name) {
      if (renameExclusive(*url_, folder_ + "/" + name)) return NameSeries::Attempt::claimed;
      return errno == EEXIST ? NameSeries::Attempt::taken : NameSeries::Attempt::failed;
    });
    if (saved) {
      url_.reset();
      return folder_ + "/" + *saved;
    }
    hostLog("file: cannot create in Downloads");
    abandon();
    return std::nullopt;
  }

  void abandon() override {
    owner_.check("DownloadsFileReceiver::abandon");
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (url_) ::unlink(url_->c_str());
    url_.reset();
  }

 private:
  std::string folder_;
  int fd_ = -1;
  std::optional<std::string> url_;  // the hidden file being written
  FileNameParts parts_;
  std::size_t nameLimit_ = 255;
  NameSeries series_;
  bool failed_ = false;
  OwnerThread owner_;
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
