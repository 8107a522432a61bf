#pragma once

// TLS 1.2 with pre-shared keys, single cipher suite PSK-AES128-GCM-SHA256, no certificates.
// Parameter sets are immutable once built; listeners and connections keep their own copy.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kit/wire/bytes.h"

namespace asio::ssl {
class context;
}

namespace velloro {

// identity (compared byte for byte) -> 32-byte key
using DeviceKeys = std::map<std::string, Bytes>;

inline constexpr std::uint16_t sessionPort = 47811;
inline constexpr std::uint16_t pairingPort = 47812;
inline constexpr std::string_view legacyDeviceID = "Velloro";
inline constexpr std::string_view pairingDeviceLabel = "Velloro-pair";

namespace SecureChannel {

// 32 bytes from the system's cryptographic random source.
Bytes newKey();

struct Parameters {
  std::shared_ptr<asio::ssl::context> tls;
  bool isListener = false;  // listeners also allow local address reuse
};

// Client side: offers exactly one identity (the map's first entry).
Parameters connectionParameters(const DeviceKeys& keys);
Parameters connectionParameters(const std::string& identity, const Bytes& key);
// Server side: an empty map is replaced by "none" -> newKey().
Parameters listenerParameters(const DeviceKeys& keys);

}  // namespace SecureChannel
}  // namespace velloro
