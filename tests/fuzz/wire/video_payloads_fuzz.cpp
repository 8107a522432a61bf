// Decodes the input as both binary video payloads; a decoded value must re-encode to the
// bytes it came from (flags normalised, trailing bytes of a format ignored) and decode back.

#include <cstdint>
#include <cstdlib>

#include "kit/wire/session.h"

using namespace velloro;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView input(data, size);

  if (auto format = decodeVideoFormat(input)) {
    const Bytes encoded = encode(*format);
    check(encoded.size() <= size);
    check(std::equal(encoded.begin(), encoded.end(), input.begin()));
    check(decodeVideoFormat(encoded).value() == *format);
  } else {
    check(format.error() ==
          (size > 0 && data[0] != 1 ? WireError::unsupportedCodec : WireError::truncated));
  }

  if (auto frame = decodeVideoFrame(input)) {
    const Bytes encoded = encode(*frame);
    check(encoded.size() == size);
    check(encoded[0] == (data[0] & 1));
    check(std::equal(encoded.begin() + 1, encoded.end(), input.begin() + 1));
    check(decodeVideoFrame(encoded).value() == *frame);
  } else {
    check(size < 9 && frame.error() == WireError::truncated);
  }
  return 0;
}
