#pragma once

// The user's choices and small records of the host: one JSON object in
// $XDG_CONFIG_HOME/velloro/defaults.json (default ~/.config), rewritten whole and atomically
// after every change. Owned by the main thread.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/away/stored_values.h"

namespace velloro {

class Defaults {
 public:
  // Reads the file; one that cannot be read or is not a JSON object is moved aside
  // (a ".corrupt-<time>" suffix), logged, and the defaults start empty.
  explicit Defaults(std::filesystem::path file);
  Defaults(const Defaults&) = delete;
  Defaults& operator=(const Defaults&) = delete;

  static std::filesystem::path standardFile();

  // Nothing when absent or not a bool.
  std::optional<bool> boolValue(const std::string& key) const;
  // Null when absent.
  nlohmann::json value(const std::string& key) const;

  // Each change is written at once; false when the file could not be written (the value
  // stays in effect for this run).
  bool set(const std::string& key, nlohmann::json value);
  bool remove(const std::string& key);

  const std::filesystem::path& file() const { return file_; }

 private:
  bool write();

  std::filesystem::path file_;
  nlohmann::json values_ = nlohmann::json::object();
};

// The defaults as the rooms that keep records in them use them; `defaults` outlives the result.
StoredValues storedValues(Defaults& defaults);

}  // namespace velloro
