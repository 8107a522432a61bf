#include "kit/security/push_envelope.h"

#include <nlohmann/json.hpp>

#include "kit/security/crypto.h"
#include "kit/security/graphemes.h"

namespace velloro::PushEnvelope {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::optional<std::string> sealOnce(const std::string& title, const std::string& text,
                                    BytesView key) {
  std::string json;
  try {
    nlohmann::ordered_json object = {{"title", title}, {"text", text}};
    json = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto nonce = Crypto::randomBytes(kNonceSize);
  if (!nonce) return std::nullopt;
  auto sealed = Crypto::chachaPolySeal(key, *nonce, toBytes(json));
  if (!sealed) return std::nullopt;
  Bytes box = std::move(*nonce);
  box.insert(box.end(), sealed->begin(), sealed->end());
  return Crypto::toBase64(box);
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
      x = graphemePrefix(x, graphemeCount(x) * 3 / 4);
    } else if (!t.empty()) {
      t = graphemePrefix(t, graphemeCount(t) / 2);
    } else {
      return envelope;
    }
  }
}

std::optional<Content> open(std::string_view envelope, BytesView deviceKey) {
  auto box = Crypto::fromBase64(envelope);
  if (!box || box->size() < kNonceSize + kTagSize) return std::nullopt;
  BytesView all(*box);
  auto plain = Crypto::chachaPolyOpen(pushKey(deviceKey), all.first(kNonceSize),
                                      all.subspan(kNonceSize));
  if (!plain) return std::nullopt;
  auto json = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto title = json.find("title");
  auto text = json.find("text");
  if (title == json.end() || text == json.end() || !title->is_string() || !text->is_string())
    return std::nullopt;
  return Content{title->get<std::string>(), text->get<std::string>()};
}

}  // namespace velloro::PushEnvelope
