#include "host/files/file_names.h"

#include <algorithm>

namespace velloro {
namespace {

constexpr const char* kFallbackBase = "File";
constexpr int kMaxNumber = 1'000'000;
// Enough to tell series apart for any one sender; past it the memory starts again (the scan
// from 1 is still correct, only slower once).
constexpr std::size_t kRememberedSeries = 4096;

std::string lastComponent(std::string name) {
  // A NUL would cut the path short where the system reads it.
  if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == "/") return {};
  auto slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, two bytes in UTF-8).
std::string withoutControls(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += '_';
    } else if (byte == 0xC2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += '_';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

// The longest prefix of `text` of at most `bytes` bytes that ends on a whole UTF-8 character.
std::string prefixOnCharacter(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string receivedFileName(const std::string& sent) {
  auto name = withoutControls(lastComponent(sent));
  if (name.find_first_not_of(". ") == std::string::npos) return kFallbackBase;
  if (name.front() == '.') return kFallbackBase + name;
  return name;
}

FileNameParts splitExtension(const std::string& name, std::size_t maxBytes) {
  auto dot = name.rfind('.');
  bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
  if (!hasExtension || name.size() - dot > maxBytes / 4) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numberedName(const FileNameParts& parts, int n, std::size_t maxBytes) {
  const std::string number = n == 1 ? std::string() : " " + std::to_string(n);
  const std::size_t tail = number.size() + parts.extension.size();
  const std::size_t room = maxBytes > tail ? maxBytes - tail : 1;
  auto base = prefixOnCharacter(parts.base, room);
  if (base.empty()) base = kFallbackBase;
  return base + number + parts.extension;
}

std::optional<std::string> NameSeries::claim(
    const FileNameParts& parts, std::size_t maxBytes,
    const std::function<Attempt(const std::string&)>& tryName) {
  // '/' never occurs in a name, so it keeps base and extension apart in the key.
  const std::string key = parts.base + '/' + parts.extension;
  auto found = next_.find(key);
  int n = found == next_.end() ? 1 : found->second;
  for (; n <= kMaxNumber; ++n) {
    auto candidate = numberedName(parts, n, maxBytes);
    switch (tryName(candidate)) {
      case Attempt::claimed:
        if (found == next_.end() && next_.size() >= kRememberedSeries) next_.clear();
        next_[key] = n + 1;
        return candidate;
      case Attempt::taken:
        continue;
      case Attempt::failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace velloro
