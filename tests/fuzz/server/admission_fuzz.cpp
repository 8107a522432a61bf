// First bytes of a connection, as anyone holding a key may send them.

#include <cstddef>
#include <cstdint>

#include "kit/away/admission.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velloro::DeviceKeys keys{{"d1", velloro::Bytes(32, 7)},
                                        {"Velloro", velloro::Bytes(32, 9)}};
  static const std::set<std::string> allowed{"d1"};
  auto admission = velloro::evaluateAdmission({data, size}, keys, allowed, size % 2 == 0);
  // Nobody is identified without the device's proof.
  if (admission.device && !keys.contains(*admission.device)) __builtin_trap();
  if (admission.remote && !admission.device) __builtin_trap();
  return 0;
}
