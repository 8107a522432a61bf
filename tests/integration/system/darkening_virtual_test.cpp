// Darkening beside a real virtual display on Xorg with the dummy driver: the CRTC that shows
// the virtual display keeps its ramp, every other CRTC goes black, and all come back.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <map>

#include "host/display/virtual_display_randr.h"
#include "host/input/input_injector.h"
#include "host/input/system_actions_desktop.h"
#include "host/platform/log_testing.h"
#include "host/platform/process_runner.h"
#include "tests/support/display_server.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;

// Starts a private Xorg server, makes a RandR virtual display on it and darkens the displays
// through DesktopSystemActions with that display's CRTC spared. The red gamma ramps are read back
// over separate xcb connections before, during and after, so the checks see the server's state and
// not what the darkening code believes. The order counts: select the server, create the display,
// light every ramp, take the snapshot, darken, restore. The tool runner and the injector do
// nothing.
class NoTools final : public ToolRunner {
 public:
  bool runTool(const std::string&, const std::vector<std::string>&) override { return false; }
  bool runToolThen(const std::string&, const std::vector<std::string>&, Exited) override {
    return false;
  }
};

class NoInjector final : public InputInjector {
 public:
  void handle(const InputEvent&) override {}
  void typeText(const std::string&) override {}
  void releaseAll() override {}
  void setDisplayBounds(const DisplayBounds&) override {}
  void buildLayout() override {}
  std::vector<KeyLabel> keyLabels() override { return {}; }
};

// The red ramp of every CRTC that shows something, read with RandR.
std::map<std::uint32_t, std::vector<std::uint16_t>> activeRamps() {
  std::map<std::uint32_t, std::vector<std::uint16_t>> out;
  auto* c = xcb_connect(nullptr, nullptr);
  auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // The "current" request returns the configuration the server already holds and does not probe
  // the outputs again.
  auto* resources = xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, root), nullptr);
  const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources);
  for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources); ++i) {
    auto* info = xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), nullptr);
    // A CRTC without a mode drives no output, so it gets no entry in the map.
    if (info && info->mode != XCB_NONE) {
      auto* ramp =
          xcb_randr_get_crtc_gamma_reply(c, xcb_randr_get_crtc_gamma(c, crtcs[i]), nullptr);
      if (ramp) {
        const auto* red = xcb_randr_get_crtc_gamma_red(ramp);
        // Copied before the reply is freed. A ramp of length zero still makes an entry, with an
        // empty vector, which the test uses to notice a driver without gamma.
        out[crtcs[i]].assign(red, red + xcb_randr_get_crtc_gamma_red_length(ramp));
      }
      std::free(ramp);
    }
    std::free(info);
  }
  std::free(resources);
  xcb_disconnect(c);
  return out;
}

// A ramp that is not black on every active CRTC (new CRTCs may start with an empty one).
void lightEveryCrtc() {
  auto* c = xcb_connect(nullptr, nullptr);
  for (const auto& [crtc, ramp] : activeRamps()) {
    std::vector<std::uint16_t> lit(ramp.size());
    // The + 1 makes every entry odd, so none is zero even if the cast to 16 bits wraps: entry 0 is
    // 1 and entry 255 is 25501.
    for (std::size_t i = 0; i < lit.size(); ++i) lit[i] = static_cast<std::uint16_t>(i * 100 + 1);
    xcb_randr_set_crtc_gamma(c, crtc, static_cast<std::uint16_t>(lit.size()), lit.data(),
                             lit.data(), lit.data());
  }
  // Setting gamma has no reply. Waiting for the answer to a later request proves the server has
  // handled the ramps before this returns.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// all_of is true for an empty range, so the empty ramp is ruled out first.
bool black(const std::vector<std::uint16_t>& ramp) {
  return !ramp.empty() && std::all_of(ramp.begin(), ramp.end(), [](auto v) { return v == 0; });
}

TEST(DarkeningBesideTheVirtualDisplay, OnlyThePhysicalScreensGoBlack) {
  char pattern[] = "/tmp/velloro-dark-virtual-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  ::setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
  resetLogPathForTesting();
  {
    // The block ends the server and its clients before the folder is removed below.
    test::TestXServer server(test::TestXServer::Kind::xorgDummy, folder / "x");
    if (!server.running()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
    server.select();
    asio::io_context io;
    auto display = makeRandrVirtualDisplay(io, RandrDisplayWays{true, false});
    bool made = false;
    display->create(390, 844, false,
                    [&](std::optional<std::uint32_t> id) { made = id.has_value(); });
    // The answer arrives through the io context, on this thread. 100 rounds of at most 100 ms give
    // it about 10 seconds.
    for (int i = 0; i < 100 && !made; ++i) io.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(made) << display->lastOutcome();
    const auto identity = display->identity();
    ASSERT_TRUE(identity && identity->crtc);
    lightEveryCrtc();
    const auto before = activeRamps();
    // One CRTC to spare and at least one other to go black.
    ASSERT_GE(before.size(), 2u);
    ASSERT_TRUE(before.count(identity->crtc));
    if (before.at(identity->crtc).empty()) GTEST_SKIP() << "the dummy driver has no gamma";
    for (const auto& [crtc, ramp] : before) ASSERT_FALSE(black(ramp)) << crtc;

    NoTools tools;
    NoInjector injector;
    SystemActionPorts ports;
    ports.gamma = GammaControl::create();
    ports.gammaCopy = folder / "state" / "velloro" / "gamma.json";
    SystemActionsSetup setup;
    setup.sparedGamma = [&] { return std::optional<std::uint32_t>(identity->crtc); };
    DesktopSystemActions actions(io, tools, injector, std::move(setup), std::move(ports));
    EXPECT_EQ(actions.darkenDisplays(), std::nullopt);
    for (const auto& [crtc, ramp] : activeRamps()) {
      if (crtc == identity->crtc) {
        EXPECT_EQ(ramp, before.at(crtc)) << "the virtual display's CRTC " << crtc;
      } else {
        EXPECT_TRUE(black(ramp)) << "CRTC " << crtc;
      }
    }
    actions.restoreDisplays();
    // Comparing the maps covers the set of active CRTCs, the ramp sizes and every value.
    EXPECT_EQ(activeRamps(), before);
    display->remove([] {});
    // A context that ran out of work stays stopped, and poll() would run nothing without the
    // restart.
    io.restart();
    io.poll();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace velloro
