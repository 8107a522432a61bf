/*
 * Wraps OpenSSL's random generator, HKDF and ChaCha20-Poly1305 so that a failure comes back as an
 * empty optional. The functions share no mutable state: contexts are made per call and freed by
 * their unique_ptr on each return path. Sealing and opening mirror each other in the order OpenSSL
 * needs: key and nonce, additional data, text, tag. Opening accepts what sealing returned, given
 * the same key, nonce and additional data.
 */
#include "kit/security/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace velloro::Crypto {
namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kKeySize = 32;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL takes int lengths.
bool fitsInt(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

// OpenSSL reads a null pointer with a zero length as "no data", but some calls reject it.
const unsigned char* dataOf(BytesView v) {
  static const unsigned char kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

}  // namespace

std::optional<Bytes> randomBytes(std::size_t count) {
  Bytes out(count);
  // RAND_bytes answers 1 only on success; otherwise the zero-filled buffer is dropped, so it
  // cannot pass for random bytes.
  if (!fitsInt(count) || RAND_bytes(out.data(), static_cast<int>(count)) != 1) return std::nullopt;
  return out;
}

std::optional<Bytes> hkdfSHA256(BytesView inputKey, BytesView salt, BytesView info,
                                std::size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. Salt and info take a slot only when
  // present, so with neither the end marker lands at index 2, where OpenSSL stops reading.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(dataOf(inputKey)), inputKey.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  // HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; a longer request fails in the derive
  // call.
  if (length == 0 || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return std::nullopt;
  return out;
}

std::optional<Bytes> chachaPolySeal(BytesView key, BytesView nonce, BytesView plaintext,
                                    BytesView aad) {
  // OpenSSL takes key and nonce as bare pointers without lengths, so a short one would be read
  // past its end.
  if (key.size() != kKeySize || nonce.size() != kNonceSize || !fitsInt(plaintext.size()) ||
      !fitsInt(aad.size()))
    return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                 nonce.data()) != 1)
    return std::nullopt;
  int length = 0;
  // A null output pointer marks the input as additional data: authenticated, but not part of the
  // result.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  Bytes out(plaintext.size() + kTagSize);
  int written = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) return std::nullopt;
  written += length;
  // A stream cipher neither pads nor holds bytes back: 5 bytes of text give written == 5, and the
  // tag fills offsets 5 to 20 of the 21-byte result.
  if (static_cast<std::size_t>(written) != plaintext.size()) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + written) != 1)
    return std::nullopt;
  return out;
}

std::optional<Bytes> chachaPolyOpen(BytesView key, BytesView nonce, BytesView sealed,
                                    BytesView aad) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize || sealed.size() < kTagSize ||
      !fitsInt(sealed.size()) || !fitsInt(aad.size()))
    return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                 nonce.data()) != 1)
    return std::nullopt;
  int length = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  // 21 sealed bytes split into 5 of ciphertext and 16 of tag; exactly 16 is the sealed form of an
  // empty text.
  std::size_t cipherSize = sealed.size() - kTagSize;
  Bytes out(cipherSize);
  int written = 0;
  if (cipherSize > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(),
                                          static_cast<int>(cipherSize)) != 1)
    return std::nullopt;
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1)
    return std::nullopt;
  // The tag is checked here, after the text was already decrypted into out, so a failure must
  // leave without returning out.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) return std::nullopt;
  return out;
}

}  // namespace velloro::Crypto
