/*
 * Pins down how the host's command line is read, at three levels: parseInteger for a number's
 * text, chooseMode for what the process is to do, and parseAppOptions for the application's own
 * options. chooseMode gets the whole argument list with the executable path in front, while
 * parseAppOptions gets the options alone and reports mistakes through its error text. Most checks
 * are tables whose loop prints the failing row, so a new rule usually means a new row.
 */
#include "host/app/command_line.h"

#include <gtest/gtest.h>

namespace velloro {
namespace {

// Both ends of the 64-bit range pass, and one step beyond either gives nullopt, not a wrapped or
// clamped value. One sign may stand directly before the digits, leading zeros do not change the
// base ("007" is 7), and the whole text has to be the number, so a blank or a tail refuses it.
TEST(CommandLineTest, IntegersAreSignedDecimalsWithinSixtyFourBits) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1280", 1280},
      {"+800", 800},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1.5", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseInteger(text), expected) << text;
}

TEST(CommandLineTest, ModeTable) {
  using K = Mode::Kind;
  const std::string probeUsage =
      "velloro-host: --probe-display needs a width and a height from 1 to 32767\n"
      "Usage: velloro-host --probe-display WIDTH HEIGHT\n";
  const std::string notifyUsage =
      "velloro-host: --notify needs a title\nUsage: velloro-host --notify TITLE [TEXT]\n";
  // In a usage result the sizes stay 0 and the title empty; the last value carries the complete
  // message with its usage line.
  const Mode badProbe{K::usage, 0, 0, {}, probeUsage};
  const Mode badNotify{K::usage, 0, 0, {}, notifyUsage};
  // Options that chooseMode does not act on, such as --headless, are skipped on the way to the one
  // that decides. With both modes present the probe wins, and a probe whose height is missing does
  // not fall through to the --notify behind it. Words after the notification's text are ignored.
  const std::vector<std::pair<std::vector<std::string>, Mode>> cases = {
      {{"velloro-host"}, Mode{}},
      {{"velloro-host", "--probe-display", "1280", "800"}, Mode{K::probe, 1280, 800, {}, {}}},
      {{"/usr/bin/velloro-host", "--headless", "--probe-display", "+1", "32767"},
       Mode{K::probe, 1, 32767, {}, {}}},
      // A script's empty or wrong variable is a mistake, never a whole host.
      {{"velloro-host", "--probe-display", "1280"}, badProbe},
      {{"velloro-host", "--probe-display", "abc"}, badProbe},
      {{"velloro-host", "--probe-display", "x", "800"}, badProbe},
      {{"velloro-host", "--probe-display", "0", "800"}, badProbe},
      {{"velloro-host", "--probe-display", "1280", "32768"}, badProbe},
      {{"velloro-host", "--probe-display", "-1", "800"}, badProbe},
      {{"velloro-host", "--probe-display", "1280", "--notify", "T"}, badProbe},
      {{"velloro-host", "--notify"}, badNotify},
      {{"velloro-host", "--headless", "--notify"}, badNotify},
      {{"velloro-host", "--notify", "Done"}, Mode{K::notify, 0, 0, "Done", ""}},
      {{"velloro-host", "--notify", "Done", "Build passed", "extra"},
       Mode{K::notify, 0, 0, "Done", "Build passed"}},
      {{"velloro-host", "--probe-display", "1280", "800", "--notify", "T"},
       Mode{K::probe, 1280, 800, {}, {}}},
      // The executable path itself is compared too.
      {{"--notify", "T"}, Mode{K::notify, 0, 0, "T", ""}},
  };
  for (const auto& [arguments, expected] : cases) {
    std::string joined;
    for (const auto& a : arguments) joined += a + " ";
    const auto mode = chooseMode(arguments);
    EXPECT_EQ(mode, expected) << joined << "\n" << mode.text;
  }
}

TEST(CommandLineTest, ApplicationOptions) {
  std::string error;
  auto options = parseAppOptions(
      {"--headless", "--show-code", "--session-port", "0", "--pairing-port", "40001"}, error);
  ASSERT_TRUE(options.has_value()) << error;
  // Comparing against a default object with four fields changed also shows that parsing touched no
  // other field.
  AppOptions expected;
  expected.headless = expected.showCode = true;
  expected.sessionPort = 0;
  expected.pairingPort = 40001;
  EXPECT_EQ(*options, expected);

  options = parseAppOptions({"--display", ":25", "--desktop-size", "1280x800", "--version"}, error);
  ASSERT_TRUE(options.has_value()) << error;
  EXPECT_EQ(options->privateDisplay, 25);
  EXPECT_EQ(options->desktopWidth, 1280);
  EXPECT_EQ(options->desktopHeight, 800);
  EXPECT_TRUE(options->version);

  options = parseAppOptions({"--login"}, error);
  ASSERT_TRUE(options.has_value()) << error;
  EXPECT_TRUE(options->login);

  // The rows cover an unknown option, missing values, ports on either side of 0 to 65535 and a
  // stray word. "100x100" is well formed and refused for its size alone, and "1280x+800" is
  // refused although parseInteger by itself takes "+800".
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--bogus"},
                                              {"--session-port"},
                                              {"--session-port", "65536"},
                                              {"--pairing-port", "-1"},
                                              {"stray"},
                                              {"--display"},
                                              {"--display", "x"},
                                              {"--display", "-3"},
                                              {"--desktop-size", "1280"},
                                              {"--desktop-size", "100x100"},
                                              {"--desktop-size", "1280x+800"}}) {
    // Emptied for each row, so that a message left by the row before cannot satisfy the last
    // check.
    error.clear();
    EXPECT_FALSE(parseAppOptions(bad, error).has_value()) << bad[0];
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace velloro
