/*
 * Keeps push targets as one JSON record in the stored values. Every change reads the whole record,
 * alters the map and writes the whole record back, so nothing has to be kept in step between
 * calls. Reading is strict: a record with any malformed entry counts as empty, and the next write
 * replaces it.
 */
#include "host/away/push_targets.h"

#include <nlohmann/json.hpp>

namespace velloro {
namespace {

// Token and sandbox are required. A missing or null date is accepted and left unset, which makes
// sweep() drop the target; a date of another type rejects the entry.
std::optional<PushTarget> decodeTarget(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto token = value.find("token");
  const auto sandbox = value.find("sandbox");
  if (token == value.end() || !token->is_string()) return std::nullopt;
  if (sandbox == value.end() || !sandbox->is_boolean()) return std::nullopt;
  PushTarget target{token->get<std::string>(), sandbox->get<bool>(), std::nullopt};
  if (const auto date = value.find("registered"); date != value.end() && !date->is_null()) {
    if (!date->is_number()) return std::nullopt;
    target.registered = fromReferenceSeconds(date->get<double>());
  }
  return target;
}

}  // namespace

// Both limits are included: 64 and 200 characters pass, 63 and 201 do not, nor does a capital A.
bool isPushToken(std::string_view token) {
  if (token.size() < 64 || token.size() > 200) return false;
  for (const char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

PushTargetStore::PushTargetStore(StoredValues values, std::function<Clock::time_point()> now)
    : values_(std::move(values)), now_(std::move(now)) {}

PushTargetMap PushTargetStore::read() const {
  owner_.check("PushTargetStore::read");
  auto stored = values_.value(std::string(kPushTargetsKey));
  // Older writers kept the encoded JSON as text.
  if (stored.is_string()) stored = nlohmann::json::parse(stored.get<std::string>(), nullptr, false);
  // Also catches text that failed to parse: with exceptions off, parse() returns a discarded
  // value, which is not an object.
  if (!stored.is_object()) return {};
  PushTargetMap targets;
  for (const auto& [device, value] : stored.items()) {
    auto target = decodeTarget(value);
    if (!target) return {};  // one bad entry spoils the whole record, as any reader would see it
    targets.emplace(device, std::move(*target));
  }
  return targets;
}

void PushTargetStore::write(const PushTargetMap& targets) {
  owner_.check("PushTargetStore::write");
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [device, target] : targets) {
    nlohmann::json entry{{"token", target.token}, {"sandbox", target.sandbox}};
    if (target.registered) entry["registered"] = toReferenceSeconds(*target.registered);
    value[device] = std::move(entry);
  }
  // dump() is called only for its check, as it throws on invalid UTF-8. One such string costs the
  // whole record, not just its entry.
  try {
    (void)value.dump();  // a device id or token that is not UTF-8 cannot be stored
  } catch (const nlohmann::json::exception&) {
    values_.remove(std::string(kPushTargetsKey));
    return;
  }
  values_.set(std::string(kPushTargetsKey), std::move(value));
}

PushTargetMap PushTargetStore::sweep() {
  owner_.check("PushTargetStore::sweep");
  auto targets = read();
  const auto before = targets.size();
  const auto at = now();
  std::erase_if(targets, [&](const auto& entry) {
    const auto& registered = entry.second.registered;
    // The lifetime of 2,592,000 seconds is 30 days, and a target exactly that old already goes.
    return !registered || at - *registered >= kPushTargetLifetime;
  });
  // Entries are only ever removed above, so an equal size means an unchanged map.
  if (targets.size() != before) write(targets);
  return targets;
}

bool PushTargetStore::registerTarget(const std::string& device, const std::string& token,
                                     bool sandbox) {
  owner_.check("PushTargetStore::registerTarget");
  if (!isPushToken(token)) return false;
  auto targets = read();
  // Replaces any earlier token of the device and starts its lifetime afresh.
  targets[device] = PushTarget{token, sandbox, now()};
  write(targets);
  return true;
}

void PushTargetStore::withdraw(const std::string& device) {
  owner_.check("PushTargetStore::withdraw");
  auto targets = read();
  targets.erase(device);
  write(targets);
}

}  // namespace velloro
