#pragma once

// The host's defaults as this room uses them, handed in by the application: values are read
// afresh at every call, and every change is written at once.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace velloro {

struct StoredValues {
  std::function<nlohmann::json(const std::string& key)> value;  // null when absent
  std::function<void(const std::string& key, nlohmann::json value)> set;
  std::function<void(const std::string& key)> remove;
};

}  // namespace velloro
