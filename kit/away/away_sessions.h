#pragma once

// The short log of sessions from away: entries, their stored JSON form and the rules that
// add and remove them. Value types and pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/bytes.h"
#include "kit/wire/date.h"

namespace velloro {

struct AwaySession {
  Clock::time_point date;  // start of the session; also the entry's identity in lists
  std::string name;
  std::optional<std::string> device;
  bool operator==(const AwaySession&) const = default;
};

inline constexpr std::size_t kAwaySessionsKept = 10;
inline constexpr std::string_view kUnknownPhoneName = "An iPhone";

// The log after a session from away began at `date`: the new entry first, at most ten
// entries. Nothing when it is a quick reconnect of the newest entry's phone (same name,
// less than 60 seconds later), which neither adds an entry nor notifies.
std::optional<std::vector<AwaySession>> addAwaySession(const std::vector<AwaySession>& log,
                                                       const AwaySession& entry);

// The log without the entries of one phone: its device id where an entry has one, its name
// where an entry has none.
std::vector<AwaySession> removeSessionsOf(const std::vector<AwaySession>& log,
                                          std::string_view deviceID, std::string_view name);

// "away." + device id (or "-") + "."
std::string notificationPrefix(const std::optional<std::string>& device);

// JSON array of {"date", "name", "device"?} in list order; dates as seconds since 2001.
std::string encodeAwaySessions(const std::vector<AwaySession>& log);
// Nothing when the text is not such an array.
std::optional<std::vector<AwaySession>> decodeAwaySessions(std::string_view json);

}  // namespace velloro
