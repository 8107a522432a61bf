#pragma once

// How the executable runs, chosen from its whole command line (the executable path included).
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloro {

// A signed decimal: optional "+" or "-", then digits only, within the 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);

struct Mode {
  enum class Kind { probe, notify, application };
  Kind kind = Kind::application;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string title;
  std::string text;
  bool operator==(const Mode&) const = default;
};

Mode chooseMode(const std::vector<std::string>& arguments);

// Options of the application run.
struct AppOptions {
  bool headless = false;
  bool showCode = false;
  bool help = false;
  bool version = false;
  std::optional<std::uint16_t> sessionPort;
  std::optional<std::uint16_t> pairingPort;
  std::optional<int> privateDisplay;  // --display N: the private desktop's display number
  std::optional<int> desktopWidth;    // --desktop-size WxH: the private desktop's size
  std::optional<int> desktopHeight;
  bool operator==(const AppOptions&) const = default;
};

struct OptionsError {
  std::string message;
};

// Arguments after the executable path. Leftovers of an abandoned probe or notify ("--probe-display"
// with up to two arguments after it that are not options, "--notify" as the last argument) are
// accepted and ignored.
std::optional<AppOptions> parseAppOptions(const std::vector<std::string>& arguments,
                                          std::string& error);

std::string usageText(std::string_view program);

}  // namespace velloro
