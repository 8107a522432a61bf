/*
 * Sorts a command line into a short-lived mode or the application run, and reads the options of
 * the latter. chooseMode looks through the whole list for the two short-lived modes and otherwise
 * answers with the application; parseAppOptions takes a list without the executable path and stops
 * at the first mistake. Both read numbers through parseInteger and add their own ranges. Nothing
 * here prints or exits: a mistake comes back as text, in the Mode or in the error string.
 */
#include "host/app/command_line.h"

#include <limits>

namespace velloro {

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as an empty text; the loop below would turn either into 0.
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum is reachable.
  std::int64_t value = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checked before multiplying, since signed overflow is undefined. The division rounds toward
    // zero, which makes the bound exact: at -922337203685477580 a further 8 passes and gives the
    // minimum, while for a 9 the bound is -922337203685477579 and the text is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart: 9223372036854775808 is refused here, but accepted
    // with a minus sign.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

namespace {

constexpr std::int64_t kLargestSize = 32767;  // X's own limit for a screen side

// The last part of the executable path: "/usr/bin/velloro-host" gives "velloro-host". A list that
// starts with an option has no path, and a path ending in a slash leaves no name; both get the
// fixed name.
std::string programName(const std::vector<std::string>& arguments) {
  if (!arguments.empty() && !arguments[0].empty() && !arguments[0].starts_with("--")) {
    const auto slash = arguments[0].rfind('/');
    const auto name = arguments[0].substr(slash == std::string::npos ? 0 : slash + 1);
    if (!name.empty()) return name;
  }
  return "velloro-host";
}

Mode usage(const std::vector<std::string>& arguments, const std::string& problem,
           const std::string& form) {
  const auto program = programName(arguments);
  return Mode{Mode::Kind::usage,
              0,
              0,
              {},
              program + ": " + problem + "\nUsage: " + program + " " + form + "\n"};
}

}  // namespace

// Each mode is searched for in the whole list, so --probe-display wins over --notify whichever
// comes first, and the other arguments are not checked.
Mode chooseMode(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--probe-display") continue;
    // Checks the index itself, so the calls below may reach past the end of the list.
    auto size = [&](std::size_t at) -> std::optional<std::int64_t> {
      if (at >= arguments.size()) return std::nullopt;
      const auto value = parseInteger(arguments[at]);
      if (!value || *value < 1 || *value > kLargestSize) return std::nullopt;
      return value;
    };
    const auto width = size(i + 1);
    const auto height = size(i + 2);
    if (width && height) return Mode{Mode::Kind::probe, *width, *height, {}, {}};
    return usage(arguments, "--probe-display needs a width and a height from 1 to 32767",
                 "--probe-display WIDTH HEIGHT");
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--notify") continue;
    if (i + 1 < arguments.size()) {
      // The title is taken as it stands, even when it looks like an option; a text left out is
      // empty.
      return Mode{Mode::Kind::notify, 0, 0, arguments[i + 1],
                  i + 2 < arguments.size() ? arguments[i + 2] : std::string()};
    }
    return usage(arguments, "--notify needs a title", "--notify TITLE [TEXT]");
  }
  return Mode{};
}

namespace {

std::optional<std::uint16_t> portValue(std::string_view text) {
  const auto value = parseInteger(text);
  // The range is checked before narrowing: 65536 would otherwise become 0, which is accepted as a
  // port.
  if (!value || *value < 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

// On failure the options read so far are dropped; on success `error` is left untouched. An option
// given twice keeps its last value, and --help does not end the reading, so a mistake after it is
// still reported.
std::optional<AppOptions> parseAppOptions(const std::vector<std::string>& arguments,
                                          std::string& error) {
  AppOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    if (argument == "--headless") {
      options.headless = true;
    } else if (argument == "--show-code") {
      options.showCode = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else if (argument == "--display") {
      if (i + 1 >= arguments.size()) {
        error = "--display needs a display number";
        return std::nullopt;
      }
      std::string_view text = arguments[++i];
      if (text.starts_with(':')) text.remove_prefix(1);
      // parseInteger accepts a sign, so it is refused here; the number then cannot be negative and
      // only its upper end needs a check. The emptiness test comes first because ":" leaves no
      // character to look at.
      const auto number =
          text.empty() || text[0] == '+' || text[0] == '-' ? std::nullopt : parseInteger(text);
      if (!number || *number > 32767) {
        error = "--display: not a display number: " + arguments[i];
        return std::nullopt;
      }
      options.privateDisplay = static_cast<int>(*number);
    } else if (argument == "--desktop-size") {
      if (i + 1 >= arguments.size()) {
        error = "--desktop-size needs WIDTHxHEIGHT";
        return std::nullopt;
      }
      const std::string& text = arguments[++i];
      // Splits at the first x: "1920x1080x2" leaves "1080x2" as the height, which does not parse.
      const auto x = text.find('x');
      const auto width = x == std::string::npos ? std::nullopt : parseInteger(text.substr(0, x));
      const auto height = x == std::string::npos ? std::nullopt : parseInteger(text.substr(x + 1));
      // The plus signs are looked for last, because only once both numbers have parsed is x a real
      // position with a character after it. A minus already fails the minimum.
      if (!width || !height || *width < 320 || *height < 240 || *width > 8192 || *height > 8192 ||
          text[0] == '+' || text[x + 1] == '+') {
        error = "--desktop-size: not WIDTHxHEIGHT from 320x240 to 8192x8192: " + text;
        return std::nullopt;
      }
      options.desktopWidth = static_cast<int>(*width);
      options.desktopHeight = static_cast<int>(*height);
    } else if (argument == "--session-port" || argument == "--pairing-port") {
      if (i + 1 >= arguments.size()) {
        error = argument + " needs a port number";
        return std::nullopt;
      }
      const auto port = portValue(arguments[++i]);
      if (!port) {
        error = argument + ": not a port number: " + arguments[i];
        return std::nullopt;
      }
      (argument == "--session-port" ? options.sessionPort : options.pairingPort) = port;
    } else if (argument == "--login") {
      options.login = true;
    } else {
      error = "unknown option: " + argument;
      return std::nullopt;
    }
  }
  return options;
}

// A const at namespace scope is local to its file unless declared extern first, as the header
// does.
const char* const kTerminalKeys =
    "  s    show or hide the pairing code\n"
    "  l    list the paired phones\n"
    "  r N  remove phone N (asks first; y removes it)\n"
    "  a N  allow phone N from away, or stop allowing it\n"
    "  o    open at login: on or off\n"
    "  k    keep this computer awake: on or off\n"
    "  d    desktop in iPhone size: on or off\n"
    "  z    allow the iPhone to put this computer to sleep: on or off\n"
    "  e    end the phone's session (it may connect again)\n"
    "  t    try the keyring again (after unlocking it)\n"
    "  f    keep the pairing data in a file instead of the keyring\n"
    "  h    list the keys (so does any line it does not know)\n"
    "  q    quit\n";

// The defaults named here are plain text: parseAppOptions leaves a port, display or size that was
// not given empty, so a changed default has to be changed here too.
std::string usageText(std::string_view program) {
  const std::string name(program);
  return "Usage: " + name +
         " [options]\n"
         "       " +
         name +
         " --notify TITLE [TEXT]\n"
         "       " +
         name +
         " --probe-display WIDTH HEIGHT\n"
         "\n"
         "Lets your paired phones see and control this computer.\n"
         "\n"
         "Options:\n"
         "  --headless           no tray or window: status and pairing code on the terminal\n"
         "  --show-code          show a pairing code at start\n"
         "  --login              as started with the desktop session: serve this session only\n"
         "                       (never a private desktop), and leave a running host alone\n"
         "  --session-port N     listen for phones on port N (default 47811; 0 picks a free one)\n"
         "  --pairing-port N     pair phones on port N (default 47812; 0 picks a free one)\n"
         "  --notify TITLE [TEXT]\n"
         "                       send an alert to the phone through the running host, then exit\n"
         "  --probe-display WIDTH HEIGHT\n"
         "                       try to make a virtual display of that size, then exit\n"
         "  --display N          with no usable X display: start the private desktop on :N\n"
         "                       (default: the first free display from :20)\n"
         "  --desktop-size WxH   the private desktop's size (default 1920x1080)\n"
         "  -h, --help           show this help\n"
         "  --version            show the version\n"
         "\n"
         "Without a usable X display the host starts a private desktop of its own.\n"
         "On the terminal, type a key and Enter:\n" +
         kTerminalKeys;
}

}  // namespace velloro
