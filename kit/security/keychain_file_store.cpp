#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "kit/security/keychain_store.h"

namespace velloro::KeychainBlob::detail {
namespace {

std::optional<std::string> dataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  std::string base;
  if (home && home[0] == '/') {
    base = home;
  } else if (const passwd* user = getpwuid(getuid()); user && user->pw_dir) {
    base = user->pw_dir;
  } else {
    return std::nullopt;
  }
  return base + "/.local/share";
}

// Service names become one file name each: bytes outside [A-Za-z0-9._-] and a leading dot are
// percent-encoded, so no name can climb out of the folder or hide as a dot file.
std::optional<std::string> fileName(std::string_view service) {
  if (service.empty()) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < service.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(service[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      name += escaped;
    }
  }
  return name;
}

bool makeFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder chain as needed; the secrets folder itself is kept at 0700.
std::optional<std::string> secretsFolder(bool create) {
  auto home = dataHome();
  if (!home) return std::nullopt;
  std::string folder = *home + "/velloro/secrets";
  if (!create) return folder;
  for (std::size_t slash = 1; slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    std::string prefix = folder.substr(0, slash);
    if (!prefix.empty() && prefix != "/" && !makeFolder(prefix, prefix.size() > home->size() ? 0700 : 0755))
      return std::nullopt;
  }
  if (!makeFolder(folder, 0700) || chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

bool writeAll(int fd, BytesView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool fileSave(BytesView bytes, std::string_view service) {
  auto name = fileName(service);
  auto folder = secretsFolder(true);
  if (!name || !folder) return false;
  std::string path = *folder + "/" + *name;
  std::string temp = *folder + "/." + *name + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  int dir = open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

ReadResult fileLoad(std::string_view service) {
  auto name = fileName(service);
  auto folder = secretsFolder(false);
  if (!name || !folder) return {ReadStatus::unreadable, {}};
  std::string path = *folder + "/" + *name;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno == ENOENT ? ReadStatus::missing : ReadStatus::unreadable, {}};
  ReadResult result{ReadStatus::unreadable, {}};
  struct stat st{};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Bytes bytes;
    std::uint8_t buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        result = {ReadStatus::found, std::move(bytes)};
        break;
      }
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
  }
  close(fd);
  return result;
}

}  // namespace velloro::KeychainBlob::detail
