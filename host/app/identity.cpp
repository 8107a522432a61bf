/*
 * Turns the host identity into JSON bytes for storage and back, lifts the older single-key form to
 * the device list, and cleans phone names for storing and for showing. Decoding is all or nothing:
 * one malformed device rejects the whole record, so a caller gets no silently shortened list. A
 * decoded record without a list goes through migrated(), after which encodeJSON writes the list
 * and no longer the single key.
 */
#include "host/app/identity.h"

#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "kit/security/secure_channel.h"
#include "kit/wire/base64.h"

namespace velloro {
namespace {

using nlohmann::json;

// Requires id, name, key and added with the right types. A missing or null "remote" stays unset,
// but one of another type rejects the device, and with it the whole identity.
std::optional<PairedDevice> decodeDevice(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto id = object.find("id");
  const auto name = object.find("name");
  const auto key = object.find("key");
  const auto added = object.find("added");
  if (id == object.end() || !id->is_string() || name == object.end() || !name->is_string() ||
      key == object.end() || !key->is_string() || added == object.end() || !added->is_number()) {
    return std::nullopt;
  }
  auto keyBytes = base64Decode(key->get<std::string>());
  if (!keyBytes) return std::nullopt;
  PairedDevice device{id->get<std::string>(), name->get<std::string>(), std::move(*keyBytes),
                      fromReferenceSeconds(added->get<double>()), std::nullopt};
  if (const auto remote = object.find("remote"); remote != object.end() && !remote->is_null()) {
    if (!remote->is_boolean()) return std::nullopt;
    device.remote = remote->get<bool>();
  }
  return device;
}

// A negative value also counts as a control here (-1 < 0x20), so callers must handle U8_NEXT's
// error result themselves.
bool isControl(UChar32 c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}
bool isDirectionOverride(UChar32 c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Three bytes in UTF-8, so a shown name can grow longer than the stored one.
constexpr std::string_view kReplacement = "\uFFFD";

}  // namespace

std::string shownName(std::string_view name) {
  const auto* text = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::string out;
  out.reserve(name.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c = 0;
    // Moves `at` past the character, or past the malformed bytes with `c` negative, so the loop
    // always advances. The name "a", ESC, "[2J" comes out as "a", U+FFFD, "[2J": the escape is
    // broken but its remains stay visible.
    U8_NEXT(text, at, length, c);
    if (c < 0 || isControl(c) || isDirectionOverride(c)) {
      out += kReplacement;
    } else {
      out.append(
          name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
  }
  return out;
}

std::string withoutControls(std::string_view name) {
  // Bytes that are not UTF-8 (names come from JSON, so there are none) are kept.
  const auto* text = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::string out;
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(text, at, length, c);
    // The sign test keeps malformed bytes, which isControl alone would take for controls and drop.
    if (c >= 0 && isControl(c)) continue;
    out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
  }
  return out;
}

// Unset optionals are left out, while an empty device list is written as []. The difference must
// survive a round trip, because migrated() takes a missing list for the older form.
Bytes encodeJSON(const Identity& identity) {
  json object = {{"id", identity.id}};
  if (identity.key) object["key"] = base64Encode(*identity.key);
  if (identity.devices) {
    auto devices = json::array();
    for (const auto& device : *identity.devices) {
      json entry = {{"id", device.id},
                    {"name", device.name},
                    {"key", base64Encode(device.key)},
                    {"added", toReferenceSeconds(device.added)}};
      if (device.remote) entry["remote"] = *device.remote;
      devices.push_back(std::move(entry));
    }
    object["devices"] = std::move(devices);
  }
  // dump() throws on strings that are not valid UTF-8, so ids and names must be valid by this
  // point.
  return toBytes(object.dump());
}

std::optional<Identity> decodeIdentity(BytesView bytes) {
  // With exceptions off, malformed input gives a discarded value, which is not an object and so
  // fails the next test.
  const auto object = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto id = object.find("id");
  if (id == object.end() || !id->is_string()) return std::nullopt;
  Identity identity{id->get<std::string>(), std::nullopt, std::nullopt};
  if (const auto key = object.find("key"); key != object.end() && !key->is_null()) {
    if (!key->is_string()) return std::nullopt;
    identity.key = base64Decode(key->get<std::string>());
    // An undecodable key must not pass for an absent one: migrated() would then produce an empty
    // list and the phone would be lost.
    if (!identity.key) return std::nullopt;
  }
  if (const auto devices = object.find("devices"); devices != object.end() && !devices->is_null()) {
    if (!devices->is_array()) return std::nullopt;
    std::vector<PairedDevice> list;
    for (const auto& entry : *devices) {
      auto device = decodeDevice(entry);
      if (!device) return std::nullopt;
      list.push_back(std::move(*device));
    }
    identity.devices = std::move(list);
  }
  return identity;
}

// Running it twice is harmless, since the first run sets the list and the second returns at once.
// With neither key nor list the result is an empty list.
Identity migrated(Identity identity, Clock::time_point now) {
  if (identity.devices) return identity;
  identity.devices.emplace();
  if (identity.key) {
    identity.devices->push_back(PairedDevice{std::string(legacyDeviceID), kEarlierPhoneName,
                                             *identity.key, now, std::nullopt});
  }
  identity.key.reset();
  return identity;
}

}  // namespace velloro
