#pragma once

// Thin wrappers over OpenSSL for the primitives this module builds on. Pure; any thread.
// Each answers nothing when the library refuses the input.

#include <cstddef>
#include <optional>

#include "kit/wire/bytes.h"

namespace velloro::Crypto {

std::optional<Bytes> randomBytes(std::size_t count);

// RFC 5869. An empty salt means the hash length of zero bytes.
std::optional<Bytes> hkdfSHA256(BytesView inputKey, BytesView salt, BytesView info,
                                std::size_t length);

// RFC 8439 AEAD: 32-byte key, 12-byte nonce; the result is ciphertext followed by the 16-byte tag.
std::optional<Bytes> chachaPolySeal(BytesView key, BytesView nonce, BytesView plaintext,
                                    BytesView aad = {});
// Nothing when the tag does not authenticate.
std::optional<Bytes> chachaPolyOpen(BytesView key, BytesView nonce, BytesView sealed,
                                    BytesView aad = {});

}  // namespace velloro::Crypto
