/*
 * Keeps one file per service name in two sibling folders: one for the secrets, one for the markers
 * that tell which store holds a service's item. Both go through the same steps: the service name
 * is encoded into a file name, the folder is derived from the user's data directory, and the
 * content is read whole or replaced through a temporary file. Only writing creates folders;
 * reading and cleaning up leave a missing folder missing. State lives on disk alone, so each call
 * works out its paths again.
 */
#include <dirent.h>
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
  // A relative path is ignored here and for HOME below, since it would make the store depend on
  // the working directory.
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
    // The percent sign is not plain either, so two services cannot share a file: ".a/b" becomes
    // "%2Ea%2Fb", while a service really named "%2Ea" becomes "%252Ea".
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
  // An existing folder is fine and keeps its mode; stat follows links, so a link to a folder also
  // passes.
  if (errno != EEXIST) return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder chain as needed; the folder itself is kept at 0700.
std::optional<std::string> privateFolder(const char* leaf, bool create) {
  auto home = dataHome();
  if (!home) return std::nullopt;
  std::string folder = *home + "/velloro/" + leaf;
  if (!create) return folder;
  // Makes each parent in turn. With a data directory of /data the prefixes are "/" (skipped),
  // "/data" (0755) and "/data/velloro" (0700, being longer than the data directory). The leaf has
  // no slash after it, so it is made after the loop.
  for (std::size_t slash = 1; slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    std::string prefix = folder.substr(0, slash);
    if (!prefix.empty() && prefix != "/" &&
        !makeFolder(prefix, prefix.size() > home->size() ? 0700 : 0755))
      return std::nullopt;
  }
  // mkdir's mode is ignored for a folder that already exists, hence the chmod.
  if (!makeFolder(folder, 0700) || chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

constexpr const char* kSecrets = "secrets";
constexpr const char* kMarkers = "secret-stores";

bool writeAll(int fd, BytesView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, as retrying without progress could loop forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The name of the temporary file that a write of `name` goes through first.
std::string temporaryPrefix(const std::string& name) {
  return "." + name + ".";
}

// Written to a temporary file (0600) first and renamed, so a crash leaves the old content or
// the new one, and at worst a temporary file that the next load removes.
bool writeAtomically(const char* leaf, std::string_view service, BytesView bytes) {
  auto name = fileName(service);
  auto folder = privateFolder(leaf, true);
  if (!name || !folder) return false;
  std::string path = *folder + "/" + *name;
  std::string temp = *folder + "/" + temporaryPrefix(*name) + "XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return false;
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released even after an earlier
  // step failed.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  int dir = open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place under its name, so a failure here does not turn the save
  // into a failed one.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

ReadResult readFile(const char* leaf, std::string_view service) {
  auto name = fileName(service);
  auto folder = privateFolder(leaf, false);
  if (!name || !folder) return {ReadStatus::unreadable, {}};
  std::string path = *folder + "/" + *name;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only ENOENT, for the file or a folder above it, means there is no item. A link at the final
  // name is refused by O_NOFOLLOW and counts as unreadable.
  if (fd < 0) return {errno == ENOENT ? ReadStatus::missing : ReadStatus::unreadable, {}};
  ReadResult result{ReadStatus::unreadable, {}};
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Bytes bytes;
    std::uint8_t buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        // Found is set only at end of file, so a read error midway yields unreadable instead of a
        // truncated secret.
        result = {ReadStatus::found, std::move(bytes)};
        break;
      }
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
  }
  close(fd);
  return result;
}

void removeTemporaries(const char* leaf, const std::string& name) {
  auto folder = privateFolder(leaf, false);
  if (!folder) return;
  DIR* dir = opendir(folder->c_str());
  if (!dir) return;
  const auto prefix = temporaryPrefix(name);
  // mkostemp's six characters follow the prefix.
  while (const dirent* entry = readdir(dir)) {
    std::string_view found = entry->d_name;
    // For "app" the prefix ".app." has 5 characters, so only names of 11 match. A temporary of
    // "app.x" shares that prefix but has 13 characters and stays.
    if (found.size() == prefix.size() + 6 && found.starts_with(prefix)) {
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

constexpr std::string_view kSecretServiceMark = "secret service\n";
constexpr std::string_view kFileMark = "file\n";

}  // namespace

bool fileSave(BytesView bytes, std::string_view service) {
  return writeAtomically(kSecrets, service, bytes);
}

ReadResult fileLoad(std::string_view service) {
  return readFile(kSecrets, service);
}

void removeStaleTemporaries(std::string_view service) {
  auto name = fileName(service);
  if (!name) return;
  removeTemporaries(kSecrets, *name);
  removeTemporaries(kMarkers, *name);
}

std::optional<Place> markedPlace(std::string_view service) {
  auto read = readFile(kMarkers, service);
  if (read.status != ReadStatus::found) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
  // The whole text must match. Other content gives the same answer as no marker, and the caller
  // then looks in both stores.
  if (text == kSecretServiceMark) return Place::secretService;
  if (text == kFileMark) return Place::file;
  return std::nullopt;
}

bool markPlace(std::string_view service, Place place) {
  // Loads mark the place they found an item in, so an unchanged marker is left alone to spare a
  // write and its syncs.
  if (markedPlace(service) == place) return true;
  auto text = place == Place::secretService ? kSecretServiceMark : kFileMark;
  return writeAtomically(
      kMarkers, service,
      BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace velloro::KeychainBlob::detail
