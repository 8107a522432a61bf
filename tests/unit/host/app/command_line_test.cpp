#include "host/app/command_line.h"

#include <gtest/gtest.h>

namespace velloro {
namespace {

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
  const std::vector<std::pair<std::vector<std::string>, Mode>> cases = {
      {{"velloro-host"}, Mode{}},
      {{"velloro-host", "--probe-display", "1280", "800"}, Mode{K::probe, 1280, 800, {}, {}}},
      {{"velloro-host", "--headless", "--probe-display", "-1", "+2"},
       Mode{K::probe, -1, 2, {}, {}}},
      {{"velloro-host", "--probe-display", "1280"}, Mode{}},
      {{"velloro-host", "--probe-display", "x", "800"}, Mode{}},
      // The first probe decides; a later one is not looked at.
      {{"velloro-host", "--probe-display", "x", "800", "--probe-display", "1", "2"}, Mode{}},
      {{"velloro-host", "--notify"}, Mode{}},
      {{"velloro-host", "--notify", "Done"}, Mode{K::notify, 0, 0, "Done", ""}},
      {{"velloro-host", "--notify", "Done", "Build passed", "extra"},
       Mode{K::notify, 0, 0, "Done", "Build passed"}},
      {{"velloro-host", "--probe-display", "1280", "800", "--notify", "T"},
       Mode{K::probe, 1280, 800, {}, {}}},
      {{"velloro-host", "--probe-display", "1280", "--notify", "T"},
       Mode{K::notify, 0, 0, "T", ""}},
      // The executable path itself is compared too.
      {{"--notify", "T"}, Mode{K::notify, 0, 0, "T", ""}},
  };
  for (const auto& [arguments, expected] : cases) {
    std::string joined;
    for (const auto& a : arguments) joined += a + " ";
    EXPECT_EQ(chooseMode(arguments), expected) << joined;
  }
}

TEST(CommandLineTest, ApplicationOptions) {
  std::string error;
  auto options = parseAppOptions(
      {"--headless", "--show-code", "--session-port", "0", "--pairing-port", "40001"}, error);
  ASSERT_TRUE(options.has_value()) << error;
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

  // Leftovers of an abandoned probe or notify start the application.
  EXPECT_TRUE(parseAppOptions({"--probe-display", "1280"}, error).has_value());
  EXPECT_TRUE(parseAppOptions({"--probe-display", "x", "800", "--headless"}, error).has_value());
  EXPECT_TRUE(parseAppOptions({"--headless", "--notify"}, error).has_value());
  options = parseAppOptions({"--probe-display", "1280", "--show-code"}, error);
  ASSERT_TRUE(options.has_value()) << error;
  EXPECT_TRUE(options->showCode);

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
    error.clear();
    EXPECT_FALSE(parseAppOptions(bad, error).has_value()) << bad[0];
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace velloro
