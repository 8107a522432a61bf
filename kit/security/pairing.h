#pragma once

// A pairing invitation (shown by the host, read by the phone) and the phone's stored pairing.
// Value type; pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/security/secure_channel.h"
#include "kit/wire/bytes.h"
#include "kit/wire/expected.h"

namespace velloro {

inline constexpr std::string_view pairingURLScheme = "velloro";
inline constexpr std::string_view pairingURLHost = "pair";
inline constexpr std::string_view defaultHostName = "Mac";

struct Pairing {
  std::string id;
  std::string name;
  std::vector<std::string> hosts;
  std::uint16_t port = 0;
  Bytes key;
  std::optional<std::string> device;

  bool operator==(const Pairing&) const = default;

  // Reads an invitation URL; nothing when any field is unusable.
  static std::optional<Pairing> fromURL(std::string_view url);
  // An invitation from typed-in fields; nothing when the code or every host is unusable.
  static std::optional<Pairing> manual(std::string_view manualName,
                                       const std::vector<std::string>& hosts, std::uint16_t port,
                                       std::string_view codeText);
};

// velloro://pair?id=…&n=…&h=a,b&p=…&k=…[&d=pair], values percent-encoded.
std::string invitationURL(const Pairing& pairing);
// URL-safe Base64 without padding; 43 characters for a 32-byte code.
std::string codeText(BytesView key);
// Also accepts padding and the standard alphabet; nothing unless exactly 32 bytes.
std::optional<Bytes> readCodeText(std::string_view text);
bool isInvitation(const Pairing& pairing);
// What makes `url` unusable as an invitation, for people; empty when Pairing::fromURL would
// read it as one.
std::string invitationProblem(std::string_view url);
// What makes a typed-in code unusable; empty when readCodeText accepts it (after trimming).
std::string codeProblem(std::string_view text);

// JSON record: "id", "name", "hosts", "port", "key" (Base64), "device" (left out when absent).
Bytes encodeJSON(const Pairing& pairing);
Expected<Pairing, std::string> decodePairing(BytesView json);

namespace SecureChannel {
// Identity `device` (legacyDeviceID without one), key `key`.
Parameters connectionParameters(const Pairing& pairing);
}  // namespace SecureChannel

}  // namespace velloro
