#pragma once

// Push notifications sealed for one phone: JSON {"title","text"} under ChaCha20-Poly1305 with a
// key derived from the phone's device key, as standard Base64 of nonce | ciphertext | tag.
// Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kit/wire/bytes.h"

namespace velloro {

inline constexpr std::string_view pushKeyLabel = "Velloro push key v1";

namespace PushEnvelope {

inline constexpr std::size_t maxTitleCharacters = 80;
inline constexpr std::size_t maxTextCharacters = 300;
inline constexpr std::size_t maxEnvelopeLength = 2900;

struct Content {
  std::string title;
  std::string text;
  bool operator==(const Content&) const = default;
};

// Cuts title and text (user-perceived characters), then shortens the text (else the title) until
// the envelope is at most maxEnvelopeLength characters. Nothing only if sealing itself fails.
std::optional<std::string> seal(std::string_view title, std::string_view text, BytesView deviceKey);
// Nothing for anything but an envelope sealed under this device key.
std::optional<Content> open(std::string_view envelope, BytesView deviceKey);
// HKDF-SHA256(deviceKey, no salt, pushKeyLabel), 32 bytes.
Bytes pushKey(BytesView deviceKey);

}  // namespace PushEnvelope
}  // namespace velloro
