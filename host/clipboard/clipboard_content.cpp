/*
 * Cuts text to a byte limit and turns a URI list into local paths.
 */
#include "host/clipboard/clipboard_content.h"

#include <uriparser/Uri.h>

#include <cstring>
#include <sstream>

namespace velloro {

// Steps back over continuation bytes: "aé" (61 C3 A9) cut to 2 bytes would split the é, so only
// "a" stays.
void cutOnCharacter(std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

std::vector<std::string> filePaths(const std::string& uriList) {
  std::vector<std::string> paths;
  std::istringstream lines(uriList);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("file://localhost/", 0) == 0) line = "file:///" + line.substr(17);
    if (line.rfind("file:///", 0) != 0) continue;
    std::string path(line.size() + 1, '\0');
    if (uriUriStringToUnixFilenameA(line.c_str(), path.data()) != URI_SUCCESS) continue;
    // The buffer was sized for the whole URI; this drops the unused rest.
    path.resize(std::strlen(path.c_str()));
    if (!path.empty() && path.front() == '/') paths.push_back(path);
  }
  return paths;
}

}  // namespace velloro
