// Feeds the stream in chunk sizes drawn from the input's first bytes and checks that the
// parser delivers exactly the known-type frames of the stream, however it is cut, and fails
// in the very call that brings the fifth byte of a frame with a bad length.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "kit/wire/message.h"

using namespace velloro;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t lengthAt(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         at[3];
}

Bytes slice(BytesView stream, std::size_t from, std::size_t to) {
  return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
               stream.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: how many chunk-size bytes follow (0: one call); they repeat over the stream.
  const std::size_t sizesCount = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::uint8_t* sizes = data + 1;
  const bool anyProgress =
      std::any_of(sizes, sizes + sizesCount, [](std::uint8_t s) { return s > 0; });
  const BytesView stream(data + 1 + sizesCount, size - 1 - sizesCount);

  // The frames of the stream, walked independently.
  std::vector<Bytes> frames;  // known types only, encoded
  std::size_t pos = 0;
  std::optional<std::size_t> badAt;
  while (stream.size() - pos >= 5) {
    const std::uint32_t length = lengthAt(stream.data() + pos);
    if (length == 0 || length > maxFrameLength) {
      badAt = pos;
      break;
    }
    if (stream.size() - pos - 4 < length) break;
    if (messageType(stream[pos + 4])) frames.push_back(slice(stream, pos, pos + 4 + length));
    pos += std::size_t{length} + 4;
  }

  MessageParser parser;
  std::vector<Message> got;
  std::size_t fed = 0;
  bool failed = false;
  for (std::size_t i = 0; !failed && (fed < stream.size() || i == 0); ++i) {
    std::size_t n = stream.size() - fed;
    if (sizesCount > 0 && anyProgress) n = std::min<std::size_t>(sizes[i % sizesCount], n);
    auto out = parser.feed(stream.subspan(fed, n));
    const std::size_t before = fed;
    fed += n;
    if (!out) {
      check(out.error() == WireError::badLength);
      check(badAt && before < *badAt + 5 && fed >= *badAt + 5);
      failed = true;
    } else {
      check(!badAt || fed < *badAt + 5);
      got.insert(got.end(), out->begin(), out->end());
    }
  }

  check(failed == badAt.has_value());
  check(got.size() <= frames.size());
  for (std::size_t k = 0; k < got.size(); ++k) check(encode(got[k]) == frames[k]);
  if (failed) {
    check(parser.buffered() >= fed - pos);
    check(!parser.feed(BytesView()).has_value());
  } else {
    check(got.size() == frames.size());
    check(parser.buffered() == stream.size() - pos);
  }
  return 0;
}
