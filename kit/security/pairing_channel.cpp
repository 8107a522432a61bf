/*
 * Picks the identity a pairing connects under: its device, otherwise legacyDeviceID.
 */
#include "kit/security/pairing.h"

namespace velloro::SecureChannel {

Parameters connectionParameters(const Pairing& pairing) {
  return connectionParameters(pairing.device.value_or(std::string(legacyDeviceID)), pairing.key);
}

}  // namespace velloro::SecureChannel
