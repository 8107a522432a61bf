/*
 * Keeps the log of sessions from away as a plain list, newest first. The functions return new
 * lists and leave their input alone, so the caller stores the result. Encoder and decoder must
 * agree on the field names.
 */
#include "kit/away/away_sessions.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace velloro {

std::optional<std::vector<AwaySession>> addAwaySession(const std::vector<AwaySession>& log,
                                                       const AwaySession& entry) {
  // Only the newest entry is compared. Phone A at 0 s and again at 59 s makes one entry, at 60 s
  // two; with B logged in between, A is added again.
  if (!log.empty() && log.front().name == entry.name &&
      entry.date - log.front().date < std::chrono::seconds(60)) {
    return std::nullopt;
  }
  std::vector<AwaySession> result;
  result.reserve(kAwaySessionsKept);
  result.push_back(entry);
  for (const auto& old : log) {
    // The new entry already takes one place, so a full log of ten keeps nine old ones and drops
    // the last.
    if (result.size() >= kAwaySessionsKept) break;
    result.push_back(old);
  }
  return result;
}

std::vector<AwaySession> removeSessionsOf(const std::vector<AwaySession>& log,
                                          std::string_view deviceID, std::string_view name) {
  std::vector<AwaySession> kept;
  for (const auto& entry : log) {
    // An entry with an id is judged by the id alone, so another phone with the same name keeps its
    // entries.
    const bool belongs = entry.device ? *entry.device == deviceID : entry.name == name;
    if (!belongs) kept.push_back(entry);
  }
  return kept;
}

std::string notificationPrefix(const std::optional<std::string>& device) {
  return "away." + device.value_or("-") + ".";
}

std::string encodeAwaySessions(const std::vector<AwaySession>& log) {
  auto array = nlohmann::json::array();
  for (const auto& entry : log) {
    nlohmann::json object = {{"date", toReferenceSeconds(entry.date)}, {"name", entry.name}};
    if (entry.device) object["device"] = *entry.device;
    array.push_back(std::move(object));
  }
  return array.dump();
}

std::optional<std::vector<AwaySession>> decodeAwaySessions(std::string_view json) {
  // Parsing without exceptions gives a discarded value on bad text, which is not an array and so
  // ends in the same empty result.
  const auto array = nlohmann::json::parse(json, nullptr, false);
  if (!array.is_array()) return std::nullopt;
  std::vector<AwaySession> log;
  for (const auto& object : array) {
    if (!object.is_object()) return std::nullopt;
    const auto date = object.find("date");
    const auto name = object.find("name");
    if (date == object.end() || !date->is_number() || name == object.end() || !name->is_string()) {
      return std::nullopt;
    }
    AwaySession entry{fromReferenceSeconds(date->get<double>()), name->get<std::string>(), {}};
    if (const auto device = object.find("device"); device != object.end()) {
      if (device->is_string()) {
        entry.device = device->get<std::string>();
      } else if (!device->is_null()) {
        return std::nullopt;
      }
    }
    log.push_back(std::move(entry));
  }
  return log;
}

}  // namespace velloro
