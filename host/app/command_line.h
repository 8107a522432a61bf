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
  // usage: a short-lived mode with bad arguments; `text` says what is wrong, then the usage.
  enum class Kind { probe, notify, application, usage };
  Kind kind = Kind::application;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string title;
  std::string text;
  bool operator==(const Mode&) const = default;
};

// "--probe-display" without two sizes from 1 to 32767, or "--notify" without a title, is a
// mistake (a script's empty variable), never the application.
Mode chooseMode(const std::vector<std::string>& arguments);

// Options of the application run.
struct AppOptions {
  bool headless = false;
  bool showCode = false;
  bool help = false;
  bool version = false;
  // Started with the desktop session (the systemd user unit, the login item): serve that
  // session or none, and leave a running host alone.
  bool login = false;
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

// Arguments after the executable path.
std::optional<AppOptions> parseAppOptions(const std::vector<std::string>& arguments,
                                          std::string& error);

std::string usageText(std::string_view program);

// The keys of the terminal view, one a line, as --help and the view's own list show them.
extern const char* const kTerminalKeys;

}  // namespace velloro
