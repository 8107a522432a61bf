#pragma once

// The registered push targets, one per paired phone, kept in the defaults under
// "pushTargets" as an object of device id -> {"token", "sandbox", "registered"}. Nothing is
// cached: every operation reads the defaults afresh and writes them back after a change, so
// the file is the one truth. Owned by the main thread.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/away/stored_values.h"
#include "host/platform/owner_thread.h"
#include "kit/wire/date.h"

namespace velloro {

struct PushTarget {
  std::string token;
  bool sandbox = false;
  std::optional<Clock::time_point> registered;
  bool operator==(const PushTarget&) const = default;
};

using PushTargetMap = std::map<std::string, PushTarget>;

inline constexpr std::string_view kPushTargetsKey = "pushTargets";
inline constexpr std::string_view kObsoletePushKey = "pushDevices";
inline constexpr std::chrono::seconds kPushTargetLifetime{2'592'000};

// Lower-case hexadecimal, 64 to 200 characters.
bool isPushToken(std::string_view token);

class PushTargetStore {
 public:
  explicit PushTargetStore(StoredValues values, std::function<Clock::time_point()> now = {});
  PushTargetStore(const PushTargetStore&) = delete;
  PushTargetStore& operator=(const PushTargetStore&) = delete;

  // Empty when missing or undecodable.
  PushTargetMap read() const;
  // Removes the key when the map cannot be encoded.
  void write(const PushTargetMap& targets);

  // Drops targets without a date or older than the lifetime; writes only when one went.
  PushTargetMap sweep();
  // False (and nothing stored) for a token that is not a push token.
  bool registerTarget(const std::string& device, const std::string& token, bool sandbox);
  void withdraw(const std::string& device);

  Clock::time_point now() const {
    owner_.check("PushTargetStore::now");
    return now_ ? now_() : Clock::now();
  }

 private:
  StoredValues values_;
  std::function<Clock::time_point()> now_;
  OwnerThread owner_;
};

}  // namespace velloro
