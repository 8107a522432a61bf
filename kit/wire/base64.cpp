/*
 * Converts bytes to base64 text and back through OpenSSL's block functions, in chunks whose
 * results are joined in one preallocated buffer. Decoding checks the text itself before OpenSSL
 * sees it.
 */
#include "kit/wire/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace velloro {

namespace {

// Keeps each OpenSSL call well inside its int lengths.
constexpr std::size_t kChunkBytes = 3 * (1 << 20);
// The text form of kChunkBytes. As multiples of 3 and 4, the two sizes let only the last chunk
// carry padding.
constexpr std::size_t kChunkChars = 4 * (1 << 20);

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string base64Encode(BytesView bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
    const std::size_t n = std::min(kChunkBytes, bytes.size() - at);
    // Each call also writes a NUL, which the next chunk overwrites; the last one lands on the
    // string's own terminator.
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), bytes.data() + at,
                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // OpenSSL's block decoder tolerates whitespace and stray padding; check the strict form first.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!inAlphabet(text[i])) return std::nullopt;
  }
  Bytes out(text.size() / 4 * 3);
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += kChunkChars) {
    const std::size_t n = std::min(kChunkChars, text.size() - at);
    const int got = EVP_DecodeBlock(out.data() + written,
                                    reinterpret_cast<const unsigned char*>(text.data() + at),
                                    static_cast<int>(n));
    if (got < 0) return std::nullopt;
    written += static_cast<std::size_t>(got);
  }
  // OpenSSL counts padding as zero bytes: "QQ==" yields 3 bytes, and dropping 2 leaves the single
  // byte 0x41.
  out.resize(written - padding);
  return out;
}

}  // namespace velloro
