/*
 * Builds and checks HMAC-SHA256 proofs over a message that names a purpose and a subject. Making
 * and verifying go through the same message builder and the same keyed hash, so a proof made for
 * one purpose or subject does not match another. Verifying recomputes the proof; nothing is
 * decoded from the given one.
 */
#include "kit/security/device_proof.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>

namespace velloro::DeviceProof {
namespace {

// Indexed by the enumerator's value, so the order must follow Purpose: push is 2 and finds the
// third text. The texts are part of the hashed message, so changing one stops earlier proofs for
// it from matching.
constexpr std::array<std::string_view, 5> kPurposeTexts = {"enroll", "replace", "push", "forget",
                                                           "session"};

std::optional<Bytes> hmacSHA256(BytesView key, std::string_view data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        &EVP_MAC_free);
  if (!mac) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                &EVP_MAC_CTX_free);
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A null key pointer means "keep the old key" to OpenSSL, so an empty key still needs an address.
  static const unsigned char kNoKey = 0;
  const unsigned char* keyData = key.empty() ? &kNoKey : key.data();
  if (EVP_MAC_init(ctx.get(), keyData, key.size(), params) != 1) return std::nullopt;
  if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
      1)
    return std::nullopt;
  Bytes out(32);
  size_t length = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size())
    return std::nullopt;
  return out;
}

}  // namespace

std::string_view text(Purpose purpose) {
  return kPurposeTexts[static_cast<size_t>(purpose)];
}

std::optional<Purpose> purposeNamed(std::string_view name) {
  for (size_t i = 0; i < kPurposeTexts.size(); ++i)
    if (kPurposeTexts[i] == name) return static_cast<Purpose>(i);
  return std::nullopt;
}

// Purpose push with subject "abc" gives "Velloro proof push v1", a newline, then "abc". No purpose
// text holds a newline, so the first one marks where the subject starts, whatever bytes the
// subject has.
std::string message(Purpose purpose, std::string_view subject) {
  std::string m(proofLabel);
  m += text(purpose);
  m += " v1\n";
  m += subject;
  return m;
}

Bytes make(Purpose purpose, BytesView key, std::string_view subject) {
  // HMAC-SHA256 cannot fail short of a broken crypto library; an empty result then verifies
  // nothing.
  return hmacSHA256(key, message(purpose, subject)).value_or(Bytes{});
}

bool verify(const std::optional<Bytes>& proof, Purpose purpose, BytesView key,
            std::string_view subject) {
  if (!proof) return false;
  auto expected = hmacSHA256(key, message(purpose, subject));
  // The comparison reads 32 bytes from both sides, so the sizes must agree first. The empty result
  // of a failed make ends here too.
  if (!expected || proof->size() != expected->size()) return false;
  return CRYPTO_memcmp(proof->data(), expected->data(), expected->size()) == 0;
}

}  // namespace velloro::DeviceProof
