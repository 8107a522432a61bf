#include <gtest/gtest.h>

#include "host/display/mode_timing.h"
#include "host/display/randr_layout.h"

namespace velloro {
namespace {

double refreshOf(const ModeTiming& t) {
  return static_cast<double>(t.dotClock) / (static_cast<double>(t.hTotal) * t.vTotal);
}

TEST(ModeTiming, MatchesTheCvtToolForWidthsOnItsGrid) {
  struct Case {
    int width, height;
    ModeTiming expected;
  };
  // From `cvt W H 60`.
  const Case cases[] = {
      {1920, 1080, {173'000'000, 1920, 2048, 2248, 2576, 1080, 1083, 1088, 1120}},
      {1280, 800, {83'500'000, 1280, 1352, 1480, 1680, 800, 803, 809, 831}},
      {1024, 768, {63'500'000, 1024, 1072, 1176, 1328, 768, 771, 775, 798}},
      {784, 1688, {112'250'000, 784, 848, 928, 1072, 1688, 1691, 1701, 1749}},
      {1176, 2400, {242'000'000, 1176, 1272, 1400, 1624, 2400, 2403, 2413, 2486}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cvtTiming(c.width, c.height), c.expected) << c.width << "x" << c.height;
  }
}

TEST(ModeTiming, OddWidthsKeepTheirExactWidthWithAConsistentTiming) {
  for (auto [w, h] : {std::pair{390, 844}, {1170, 2400}, {2340, 4800}, {300, 500}}) {
    const ModeTiming t = cvtTiming(w, h);
    EXPECT_EQ(t.width, w);
    EXPECT_EQ(t.height, h);
    EXPECT_LT(t.width, t.hSyncStart);
    EXPECT_LT(t.hSyncStart, t.hSyncEnd);
    EXPECT_LT(t.hSyncEnd, t.hTotal);
    EXPECT_LT(t.height, t.vSyncStart);
    EXPECT_LT(t.vSyncStart, t.vSyncEnd);
    EXPECT_LT(t.vSyncEnd, t.vTotal);
    EXPECT_NEAR(refreshOf(t), 60.0, 1.5) << w << "x" << h;
  }
}

TEST(ModeTiming, SizesOutOfRangeGiveNoClock) {
  EXPECT_EQ(cvtTiming(0, 844).dotClock, 0u);
  EXPECT_EQ(cvtTiming(100, 100).dotClock, 0u);
  EXPECT_EQ(cvtTiming(390, -1).dotClock, 0u);
  EXPECT_EQ(cvtTiming(9000, 844).dotClock, 0u);
}

TEST(LayoutChange, SurvivesItsSavedCopyAndRefusesDamagedOnes) {
  LayoutChange change;
  change.display = ":21";
  change.pid = 4321;
  change.screenBefore = {1920, 1080, 508, 286};
  change.screenAfter = {3840, 1080, 1016, 286};
  change.crtcs.push_back({{63, 0, 0, 0, 1, {}}, {63, 1920, 0, 1373, 1, {79}}, false});
  change.crtcs.push_back({{62, 0, 0, 70, 1, {78}}, {62, 1920, 0, 70, 1, {78}}, true});
  change.output = 79;
  change.modePrefix = "velloro-4321-";
  change.monitor = "Velloro";
  change.windows = {{0x400005, 599, 351, 484, 316}, {0x600007, -20, 1500, 1, 1}};
  EXPECT_EQ(decodeLayoutChange(encodeLayoutChange(change)), change);

  const std::string text = encodeLayoutChange(change);
  EXPECT_FALSE(decodeLayoutChange(text.substr(0, text.size() / 2)));
  EXPECT_FALSE(decodeLayoutChange("{\"display\": \":21\"}"));
  EXPECT_FALSE(decodeLayoutChange(""));
}

}  // namespace
}  // namespace velloro
