// Runs every JSON decoder over the input; whatever decodes must encode and decode back to
// the same value.

#include <cstdint>
#include <cstdlib>

#include "kit/wire/control.h"
#include "kit/wire/session.h"

using namespace velloro;

namespace {

template <class Decode>
void roundTrip(BytesView input, Decode decode) {
  auto value = decode(input);
  if (!value) {
    if (value.error().empty()) std::abort();
    return;
  }
  const Bytes encoded = encodeJSON(*value);
  auto back = decode(encoded);
  if (!back || !(*back == *value)) std::abort();
  if (encodeJSON(*back) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView input(data, size);
  roundTrip(input, decodeInputEvent);
  roundTrip(input, decodeHostCommand);
  roundTrip(input, decodeHostReply);
  roundTrip(input, decodeHostInfo);
  roundTrip(input, decodeEnrollRequest);
  roundTrip(input, decodeEnrollReply);
  roundTrip(input, decodeFileHeader);
  return 0;
}
