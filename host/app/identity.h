#pragma once

// The host identity kept in the secret store, and the phones paired with this host.
// Value types; pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/bytes.h"
#include "kit/wire/date.h"

namespace velloro {

struct PairedDevice {
  std::string id;
  std::string name;
  Bytes key;
  Clock::time_point added;
  std::optional<bool> remote;  // never set counts as false
  bool operator==(const PairedDevice&) const = default;
};

struct Identity {
  std::string id;
  std::optional<Bytes> key;  // older single shared key: only read, for migration
  std::optional<std::vector<PairedDevice>> devices;
  bool operator==(const Identity&) const = default;
};

inline constexpr const char* kIdentityService = "app.velloro.host.identity";
inline constexpr const char* kEarlierPhoneName = "iPhone paired earlier";

// A phone chooses its own name, so a name can carry terminal escapes or text-direction
// overrides. What is stored keeps the text without its control characters (C0, DEL, C1);
// wherever a name is shown (terminal, window, notifications, log) those and the bidirectional
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069) become U+FFFD, as do bytes that
// are not UTF-8.
std::string withoutControls(std::string_view name);
std::string shownName(std::string_view name);

Bytes encodeJSON(const Identity& identity);
// Nothing when the bytes are not an identity record.
std::optional<Identity> decodeIdentity(BytesView json);

// An identity of the older single-key form gets its one phone (`legacyDeviceID`, added `now`)
// and loses the key; any other comes back unchanged.
Identity migrated(Identity identity, Clock::time_point now);

}  // namespace velloro
