// Darkening through a recording gamma port: what goes black, what is spared, and that the
// saved ramps always come back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "host/display/darkening.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;

GammaRamp ramp(std::uint16_t step, std::size_t size = 4) {
  GammaRamp out;
  for (std::size_t i = 0; i < size; ++i) {
    out.red.push_back(static_cast<std::uint16_t>(i * step));
    out.green.push_back(static_cast<std::uint16_t>(i * step + 1));
    out.blue.push_back(static_cast<std::uint16_t>(i * step + 2));
  }
  return out;
}

bool black(const GammaRamp& r) {
  for (auto* channel : {&r.red, &r.green, &r.blue}) {
    for (auto v : *channel) {
      if (v) return false;
    }
  }
  return !r.red.empty();
}

class FakeGamma final : public GammaControl {
 public:
  std::string displayName() override { return display; }
  std::vector<std::uint32_t> activeCrtcs() override { return active; }
  std::optional<GammaRamp> gamma(std::uint32_t crtc) override {
    auto found = ramps.find(crtc);
    if (found == ramps.end() || found->second.red.empty()) return std::nullopt;
    return found->second;
  }
  bool setGamma(std::uint32_t crtc, const GammaRamp& value) override {
    if (!reachable || !ramps.count(crtc)) return false;
    ramps[crtc] = value;
    return true;
  }
  std::string display = ":7";
  std::vector<std::uint32_t> active{10, 11, 12};
  std::map<std::uint32_t, GammaRamp> ramps{{10, ramp(100)}, {11, ramp(200)}, {12, ramp(300)}};
  bool reachable = true;
};

class DarkeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("velloro-dark-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    copy = folder / "velloro" / "gamma.json";
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder, copy;
  FakeGamma gamma;
  std::optional<std::uint32_t> spared;
  std::function<std::optional<std::uint32_t>()> sparedCrtc = [this] { return spared; };
};

TEST_F(DarkeningTest, EveryScreenButTheVirtualOneGoesBlackAndComesBack) {
  const auto original = gamma.ramps;
  spared = 11;
  Darkening darkening(gamma, copy, sparedCrtc);
  EXPECT_EQ(darkening.darken(), (Darkening::Result{2, 0}));
  EXPECT_TRUE(black(gamma.ramps[10]));
  EXPECT_EQ(gamma.ramps[11], original.at(11));
  EXPECT_TRUE(black(gamma.ramps[12]));
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Darkening again (a stream restart) keeps the first ramps, not the black ones.
  darkening.darken();
  darkening.restore();
  EXPECT_EQ(gamma.ramps, original);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(darkening.dark());
}

TEST_F(DarkeningTest, ACrtcThatBecomesTheVirtualDisplayGetsItsRampBack) {
  const auto original = gamma.ramps;
  Darkening darkening(gamma, copy, sparedCrtc);
  darkening.darken();
  spared = 12;
  EXPECT_EQ(darkening.darken(), (Darkening::Result{2, 0}));
  EXPECT_EQ(gamma.ramps[12], original.at(12));
  EXPECT_TRUE(black(gamma.ramps[10]));
}

TEST_F(DarkeningTest, ScreensWithoutGammaAreCounted) {
  gamma.ramps[10] = GammaRamp{};
  gamma.ramps[11] = GammaRamp{};
  gamma.ramps[12] = GammaRamp{};
  Darkening darkening(gamma, copy, sparedCrtc);
  EXPECT_EQ(darkening.darken(), (Darkening::Result{0, 3}));
  EXPECT_FALSE(darkening.dark());
}

TEST_F(DarkeningTest, DestroyingRestores) {
  const auto original = gamma.ramps;
  {
    Darkening darkening(gamma, copy, sparedCrtc);
    darkening.darken();
  }
  EXPECT_EQ(gamma.ramps, original);
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(DarkeningTest, TheNextRunRestoresWhatACrashLeftDark) {
  const auto original = gamma.ramps;
  fs::path kept = folder / "kept.json";
  {
    Darkening darkening(gamma, copy, sparedCrtc);
    darkening.darken();
    fs::copy_file(copy, kept);
    // The X server stays dark: what a killed host leaves behind.
    gamma.reachable = false;
  }
  gamma.reachable = true;
  EXPECT_TRUE(fs::exists(copy));  // not put back, so not forgotten
  fs::remove(copy);
  fs::rename(kept, copy);

  // A copy from another X server waits for that server.
  gamma.display = ":8";
  Darkening elsewhere(gamma, copy, sparedCrtc);
  EXPECT_FALSE(elsewhere.recover());
  EXPECT_TRUE(fs::exists(copy));

  gamma.display = ":7";
  Darkening next(gamma, copy, sparedCrtc);
  EXPECT_TRUE(next.recover());
  EXPECT_EQ(gamma.ramps, original);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(next.recover());
}

TEST_F(DarkeningTest, ABlackRampFoundAtTheStartIsNeverTheOneToReturnTo) {
  gamma.active = {10};
  gamma.ramps[10] = GammaRamp{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  Darkening darkening(gamma, copy, sparedCrtc);
  darkening.darken();
  darkening.restore();
  EXPECT_EQ(gamma.ramps[10], (GammaRamp{{0, 32767, 65535}, {0, 32767, 65535}, {0, 32767, 65535}}));
}

TEST_F(DarkeningTest, AnUnreadableCopyIsDropped) {
  fs::create_directories(copy.parent_path());
  std::ofstream(copy) << "{not json";
  Darkening darkening(gamma, copy, sparedCrtc);
  EXPECT_FALSE(darkening.recover());
  EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
}  // namespace velloro
