/*
 * Seals a title and text for one device key and opens them again. seal calls sealOnce with ever
 * shorter strings until the Base64 text fits; open undoes the steps in reverse and gives nothing
 * at the first that fails.
 */
#include "kit/security/push_envelope.h"

#include "kit/security/crypto.h"
#include "kit/security/graphemes.h"
#include "kit/wire/base64.h"
#include "kit/wire/json.h"

namespace velloro::PushEnvelope {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::optional<std::string> sealOnce(const std::string& title, const std::string& text,
                                    BytesView key) {
  Bytes json = jsonconv::dump(jsonconv::Value{{"title", title}, {"text", text}});
  // Fresh for every attempt, the retries in seal included, because ChaCha20-Poly1305 must not use
  // a nonce twice under one key.
  auto nonce = Crypto::randomBytes(kNonceSize);
  if (!nonce) return std::nullopt;
  auto sealed = Crypto::chachaPolySeal(key, *nonce, json);
  if (!sealed) return std::nullopt;
  Bytes box = std::move(*nonce);
  box.insert(box.end(), sealed->begin(), sealed->end());
  return base64Encode(box);
}

}  // namespace

Bytes pushKey(BytesView deviceKey) {
  auto info = toBytes(pushKeyLabel);
  // HKDF over a non-empty info and a 32-byte output has no failing input.
  return Crypto::hkdfSHA256(deviceKey, {}, info, 32).value_or(Bytes{});
}

std::optional<std::string> seal(std::string_view title, std::string_view text,
                                BytesView deviceKey) {
  Bytes key = pushKey(deviceKey);
  std::string t = graphemePrefix(title, maxTitleCharacters);
  std::string x = graphemePrefix(text, maxTextCharacters);
  for (;;) {
    auto envelope = sealOnce(t, x, key);
    if (!envelope) return std::nullopt;
    if (envelope->size() <= maxEnvelopeLength) return envelope;
    if (!x.empty()) {
      // Rounds down, so each pass removes something: 300 gives 225, then 168, and 1 gives 0.
      x = graphemePrefix(x, graphemeCount(x) * 3 / 4);
    } else if (!t.empty()) {
      t = graphemePrefix(t, graphemeCount(t) / 2);
    } else {
      // Nothing is left to cut, so the envelope goes out whatever its length.
      return envelope;
    }
  }
}

std::optional<Content> open(std::string_view envelope, BytesView deviceKey) {
  auto box = base64Decode(envelope);
  // At least 12 + 16 = 28 bytes; this also keeps the split at the nonce below within the box.
  if (!box || box->size() < kNonceSize + kTagSize) return std::nullopt;
  BytesView all(*box);
  auto plain =
      Crypto::chachaPolyOpen(pushKey(deviceKey), all.first(kNonceSize), all.subspan(kNonceSize));
  if (!plain) return std::nullopt;
  auto content = jsonconv::decode(*plain, [](const jsonconv::Value& value) {
    const auto& o = jsonconv::object(value);
    return Content{jsonconv::required(o, "title", jsonconv::readString),
                   jsonconv::required(o, "text", jsonconv::readString)};
  });
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace velloro::PushEnvelope
