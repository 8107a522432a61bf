#include "kit/security/graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>

namespace velloro {
namespace {

// Walks the boundaries of `text`; returns the number of characters seen and, through `end`, the
// UTF-16 offset after the first `limit` of them.
std::size_t walk(const icu::UnicodeString& text, std::size_t limit, int32_t& end) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  end = text.length();
  if (U_FAILURE(status) || !it) {
    // Without break data fall back to code points, which never splits one.
    std::size_t count = 0;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
      if (count == limit) {
        end = i;
        return count;
      }
      ++count;
    }
    return count;
  }
  it->setText(text);
  std::size_t count = 0;
  for (int32_t boundary = it->next(); boundary != icu::BreakIterator::DONE; boundary = it->next()) {
    ++count;
    if (count == limit) end = boundary;
  }
  if (limit == 0) end = 0;
  return count;
}

}  // namespace

std::size_t graphemeCount(std::string_view utf8) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
  int32_t end = 0;
  return walk(text, SIZE_MAX, end);
}

std::string graphemePrefix(std::string_view utf8, std::size_t count) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
  int32_t end = 0;
  walk(text, count, end);
  std::string out;
  text.tempSubString(0, end).toUTF8String(out);
  return out;
}

}  // namespace velloro
