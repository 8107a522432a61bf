#pragma once

// The names received files are saved under: what a phone sends is a name typed or kept by a
// person on another system, so it is made safe for this file system before it is used.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace velloro {

// The last path component of `sent`, with control characters replaced by "_", and "File" in
// front of a hidden name; a name that is empty or only spaces and dots becomes "File".
std::string receivedFileName(const std::string& sent);

struct FileNameParts {
  std::string base;
  std::string extension;  // with its dot, or empty

  bool operator==(const FileNameParts&) const = default;
};

// An extension too long to leave room for the base is kept as part of the base.
FileNameParts splitExtension(const std::string& name, std::size_t maxBytes);

// base + " n" + extension (n = 1: no number), the base shortened on a whole UTF-8 character so
// that the name fits in `maxBytes`.
std::string numberedName(const FileNameParts& parts, int n, std::size_t maxBytes);

// Finds the first free name of a numbered series in constant time per file: it remembers, for
// each base and extension, the number after the last one it took.
class NameSeries {
 public:
  enum class Attempt { claimed, taken, failed };

  // Offers `tryName` numbered names from the remembered number on; the name it claimed, or
  // nothing once it fails for another reason than a taken name, or after too many taken ones.
  std::optional<std::string> claim(const FileNameParts& parts, std::size_t maxBytes,
                                   const std::function<Attempt(const std::string&)>& tryName);

 private:
  std::unordered_map<std::string, int> next_;
};

}  // namespace velloro
