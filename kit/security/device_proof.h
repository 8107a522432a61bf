#pragma once

// Proof that a request's sender holds a key, bound to the request's purpose and subject.
// Pure functions; any thread.

#include <optional>
#include <string_view>

#include "kit/wire/bytes.h"

namespace velloro {

inline constexpr std::string_view proofLabel = "Velloro proof ";

namespace DeviceProof {

enum class Purpose { enroll, replace, push, forget, session };

std::string_view text(Purpose purpose);
std::optional<Purpose> purposeNamed(std::string_view text);

// The proof message: proofLabel, purpose text, " v1\n", subject (bytes as given).
std::string message(Purpose purpose, std::string_view subject);

// 32-byte HMAC-SHA256 of the message under `key`.
Bytes make(Purpose purpose, BytesView key, std::string_view subject);

// False when `proof` is absent or differs (any length); compared in constant time.
bool verify(const std::optional<Bytes>& proof, Purpose purpose, BytesView key,
            std::string_view subject);

}  // namespace DeviceProof
}  // namespace velloro
