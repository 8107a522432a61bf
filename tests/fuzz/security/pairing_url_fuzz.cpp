// Invitation URLs come from any QR code the phone's camera sees.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/security/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto pairing = velloro::Pairing::fromURL(url);
  if (pairing) {
    // What was read must survive its own URL form unchanged.
    if (pairing->key.size() != 32 || pairing->hosts.empty() || pairing->id.empty()) std::abort();
    auto again = velloro::Pairing::fromURL(velloro::invitationURL(*pairing));
    if (!again || *again != *pairing) std::abort();
  }
  return 0;
}
