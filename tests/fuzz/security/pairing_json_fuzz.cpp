// Stored pairing records are read back from disk and must never bring the reader down.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/security/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pairing = velloro::decodePairing(velloro::BytesView(data, size));
  if (pairing) {
    auto again = velloro::decodePairing(velloro::encodeJSON(*pairing));
    if (!again || *again != *pairing) std::abort();
  }
  return 0;
}
