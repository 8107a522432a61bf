// The virtual display on real X servers: Xorg with the dummy driver (spare outputs) and
// Xvfb (none, and a screen that cannot grow), read back with xrandr.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/apps/app_tracker.h"
#include "host/display/virtual_display_randr.h"
#include "host/display/window_frames.h"
#include "host/platform/log.h"
#include "host/platform/log_testing.h"
#include "host/platform/x11/monitors.h"
#include "tests/support/display_server.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;
using test::TestXServer;

// Creates a phone-sized display on throwaway X servers and checks it from three sides: the layout
// that xrandr reports, the monitors a fresh connection reads, and the lines in the log. Each test
// takes the layout or the window positions before creating the display and compares them after it
// is gone. The fixture gives every test its own folder for logs and saved layouts, and drives the
// asio loop by hand until a creation has answered. A server has to be started and selected before
// a display is made, and outlives it except where its loss is the point.
class VirtualDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into the array, so this cannot be a pointer to a literal.
    char pattern[] = "/tmp/velloro-vdisplay-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    // The log and the saved layouts are looked for below this folder. The log path is reset
    // afterwards so that it is worked out again from the new value.
    setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    resetLogPathForTesting();
  }
  void TearDown() override {
    // Lines still waiting are written before their folder is removed.
    flushLog();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // The counter gives each server its own folder (x1, x2, ...), since one test may start several.
  // A server that did not come up is returned all the same, and the caller decides whether to skip
  // or fail.
  std::unique_ptr<TestXServer> start(TestXServer::Kind kind, bool resets = false) {
    auto server =
        std::make_unique<TestXServer>(kind, folder / ("x" + std::to_string(++servers)), resets);
    if (server->running()) server->select();
    return server;
  }

  std::optional<std::uint32_t> create(VirtualDisplay& display, std::int64_t w, std::int64_t h,
                                      bool mirror) {
    std::optional<std::uint32_t> id;
    bool done = false;
    display.create(w, h, mirror, [&](std::optional<std::uint32_t> made) {
      id = made;
      done = true;
    });
    // A context that ran out of work stays stopped, so it is restarted before each use. The loop
    // below ends when the callback has run, when no work is left or when 10 s pass without a
    // handler; in the last two cases the check of `done` fails.
    io.restart();
    while (!done && io.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    EXPECT_TRUE(done);
    return id;
  }
  void remove(VirtualDisplay& display) {
    display.remove([] {});
    io.restart();
    // Runs only what is ready and does not wait, so the effects of a removal are expected by the
    // time this returns.
    io.poll();
  }

  std::string log() {
    flushLog();
    std::ifstream in(folder / "state" / "velloro" / "VelloroHost.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The search goes on one character after each hit, so overlapping matches count too.
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  bool savedCopies() {
    std::error_code error;
    // With an error code, a folder that does not exist gives an empty range instead of an
    // exception, and so counts as no saved copies.
    for (const auto& entry : fs::directory_iterator(folder / "state" / "velloro", error)) {
      if (entry.path().filename().string().rfind("display-layout-", 0) == 0) return true;
    }
    return false;
  }
  // Opens a new connection for every look, so the answer is what another client sees at that
  // moment and not state held by the display under test.
  static std::optional<CaptureDisplay> captured(std::uint32_t id) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    std::optional<CaptureDisplay> found;
    for (const auto& d : x11::readMonitors(connection, x11::firstScreen(connection))) {
      if (d.id == id) found = d;
    }
    xcb_disconnect(connection);
    return found;
  }

  asio::io_context io;
  fs::path folder;
  int servers = 0;
};

TEST_F(VirtualDisplayTest, OnXorgDummyEachWayMakesThePhonesDisplayAndPutsTheLayoutBack) {
  struct Case {
    bool spareOutput;
    bool mirror;
  };
  // Both ways of making the display, each without and with mirroring. Every case has a server of
  // its own, so none starts from a layout another one left.
  for (const Case c :
       {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
    SCOPED_TRACE(std::string(c.spareOutput ? "spare output" : "monitor") +
                 (c.mirror ? ", mirrored" : ""));
    auto server = start(TestXServer::Kind::xorgDummy);
    if (!server->running()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
    const std::string before = test::layoutText();
    const std::string logBefore = log();

    // The first flag permits a spare output. With it off, creation has to take the other way, even
    // though this server has outputs to spare.
    auto display = makeRandrVirtualDisplay(io, RandrDisplayWays{c.spareOutput, true});
    auto id = create(*display, 390, 844, c.mirror);
    ASSERT_TRUE(id) << display->lastOutcome();
    auto identity = display->identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->displayID, *id);
    EXPECT_EQ(identity->monitor, "Velloro");
    // A display on a spare output has an output and a CRTC to name; one made only as a monitor has
    // neither, and both ids stay 0.
    EXPECT_EQ(identity->output != 0, c.spareOutput);
    EXPECT_EQ(identity->crtc != 0, c.spareOutput);

    // Over the main display's corner; the dummy driver refuses transforms, so the main
    // display keeps its mode and place, and shows all of so small a display.
    const std::string during = test::layoutText();
    // xrandr lists a monitor as pixels/millimetres for each side. 390 pixels on 90 mm and 844 on
    // 195 mm both come to about 110 dots per inch.
    EXPECT_NE(during.find("Velloro 390/90x844/195+0+0"), std::string::npos) << during;
    EXPECT_NE(during.find("DUMMY0 primary 1920x1080+0+0"), std::string::npos) << during;
    if (c.spareOutput) {
      EXPECT_NE(during.find("390x844+0+0"), std::string::npos) << during;
    }
    auto shown = captured(*id);
    ASSERT_TRUE(shown) << "the capture cannot find display " << *id;
    EXPECT_EQ((CaptureDisplay{*id, "Velloro", 0, 0, 390, 844, false}), *shown);
    EXPECT_TRUE(savedCopies());

    // The log file is shared by all four cases, so only what this one added is searched.
    const std::string lines = log().substr(logBefore.size());
    const std::string prefix = "virtual display " + std::to_string(*id) + ": ";
    EXPECT_NE(lines.find(prefix + "modes "), std::string::npos) << lines;
    EXPECT_NE(lines.find("390x844@390px"), std::string::npos) << lines;
    EXPECT_NE(lines.find(prefix + "configured ok, bounds 390x844 at 0,0, mirroring " +
                         (c.mirror ? "1" : "0") + " display(s)"),
              std::string::npos)
        << lines;

    remove(*display);
    // The second removal must do nothing; the count of 1 below would otherwise be 2.
    remove(*display);
    EXPECT_FALSE(display->identity());
    EXPECT_EQ(test::layoutText(), before);
    EXPECT_EQ(count(log().substr(logBefore.size()), "virtual display: removed"), 1);
    EXPECT_FALSE(savedCopies());
  }
}

TEST_F(VirtualDisplayTest, ASecondCreateReplacesTheFirstAndTheDestructorPutsTheLayoutBack) {
  auto server = start(TestXServer::Kind::xorgDummy);
  if (!server->running()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
  const std::string before = test::layoutText();
  {
    auto display = VirtualDisplay::make(io);
    ASSERT_TRUE(create(*display, 390, 844, true));
    auto id = create(*display, 1170, 2400, true);
    ASSERT_TRUE(id);
    auto shown = captured(*id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, 1170);
    EXPECT_EQ(shown->height, 2400);
    // The first display was removed as part of the second creation. The count of 2 after the scope
    // adds the removal by the destructor.
    EXPECT_EQ(count(log(), "virtual display: removed"), 1);
  }
  EXPECT_EQ(test::layoutText(), before);
  EXPECT_EQ(count(log(), "virtual display: removed"), 2);
}

TEST_F(VirtualDisplayTest, AnXServerThatWentAwayTakesTheDisplayWithIt) {
  auto server = start(TestXServer::Kind::xorgDummy);
  if (!server->running()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
  auto display = VirtualDisplay::make(io);
  ASSERT_TRUE(create(*display, 390, 844, true));
  // The server goes while the display still exists, so the removal below has no layout to restore
  // and must still finish and forget the display.
  server.reset();
  remove(*display);
  EXPECT_FALSE(display->identity());
  const std::string lines = log();
  EXPECT_NE(lines.find("virtual display: gone with the X server"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("virtual display: removed"), std::string::npos) << lines;
  EXPECT_FALSE(savedCopies());
}

TEST_F(VirtualDisplayTest, OnXvfbAPhonesSizeCannotBeMadeAndNothingChanges) {
  auto server = start(TestXServer::Kind::xvfb);
  ASSERT_TRUE(server->running());
  const std::string before = test::layoutText();
  auto display = VirtualDisplay::make(io);
  // Run twice because the log differs from the outcome: both failures are recorded, but the
  // missing spare output is logged once.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(create(*display, 1170, 2400, true));
  EXPECT_FALSE(display->identity());
  EXPECT_NE(display->lastOutcome().find("no spare output"), std::string::npos)
      << display->lastOutcome();
  EXPECT_NE(display->lastOutcome().find("the screen cannot grow"), std::string::npos)
      << display->lastOutcome();
  const std::string lines = log();
  EXPECT_EQ(count(lines, "virtual display: creation failed"), 2);
  EXPECT_EQ(count(lines, "virtual display: no spare output"), 1) << lines;
  EXPECT_EQ(test::layoutText(), before);
  EXPECT_FALSE(savedCopies());
}

// The desktop of a person: openbox, one xterm on the main display's left (inside the
// phone's display to come) and one on its right (wholly outside it).
TEST_F(VirtualDisplayTest, TheWindowsStayOnThePhonesDisplayAndGoBackExactlyWhereTheyWere) {
  auto server = start(TestXServer::Kind::xorgDummy);
  if (!server->running()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
  test::TestDesktop desktop(server->name(), folder / "desktop");
  ASSERT_TRUE(desktop.running());
  // The phone's display will cover x from 0 to 1169. The left window starts at 599, inside it; the
  // right one starts at 1500, outside it but still on the main display, which is 1920 wide.
  const std::string left = desktop.xterm("left", 599, 331);
  const std::string right = desktop.xterm("right", 1500, 100);
  ASSERT_FALSE(left.empty());
  ASSERT_FALSE(right.empty());
  const std::string leftBefore = desktop.geometry(left), rightBefore = desktop.geometry(right);
  const std::string before = test::layoutText();
  const std::string logBefore = log();

  auto display = VirtualDisplay::make(io);
  auto id = create(*display, 1170, 2400, true);
  ASSERT_TRUE(id) << display->lastOutcome();
  auto shown = captured(*id);
  ASSERT_TRUE(shown);
  EXPECT_EQ((CaptureDisplay{*id, "Velloro", 0, 0, 1170, 2400, false}), *shown);
  const std::string lines = log().substr(logBefore.size());
  // The main display shows the top part of it only.
  EXPECT_NE(lines.find("configured ok, bounds 1170x2400 at 0,0, mirroring 0 display(s)"),
            std::string::npos)
      << lines;
  // Only the right window had to move; the next check holds the left one to its exact former
  // geometry.
  EXPECT_NE(lines.find("virtual display: 1 window(s) brought onto it"), std::string::npos) << lines;
  EXPECT_EQ(desktop.geometry(left), leftBefore);
  auto frameOf = [&](const std::string& window) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    auto frame = readWindowFrame(connection, x11::firstScreen(connection),
                                 static_cast<xcb_window_t>(std::stoul(window)));
    xcb_disconnect(connection);
    // A window that cannot be read gives an empty frame, which `within` rejects for its zero
    // width, so the waits go on.
    return frame.value_or(WindowFrame{});
  };
  auto within = [](const WindowFrame& f) {
    // The right edge counts, not just the corner: a window at x 1000 that is 400 wide would reach
    // 1400 and fail.
    return f.width > 0 && f.x >= 0 && f.x + static_cast<std::int64_t>(f.width) <= 1170;
  };
  // Polled, because the window manager carries out moves in its own time.
  EXPECT_TRUE(test::waitUntil([&] { return within(frameOf(right)); }, std::chrono::seconds(10)))
      << desktop.geometry(right);

  // Fitted while the display is up, the right one is put back where it was before the
  // display came, not where it was brought.
  auto tracker = AppTracker::create(io);
  const auto pid = std::stoll(desktop.run("xdotool getwindowpid " + right));
  tracker->fitWindow(pid, *id);
  EXPECT_TRUE(test::waitUntil(
      [&] {
        const WindowFrame f = frameOf(right);
        // Lower bounds rather than the full 1170x2400, since a terminal sizes itself in whole
        // character cells.
        return within(f) && f.width > 1000 && f.height > 2000;
      },
      std::chrono::seconds(10)))
      << desktop.geometry(right);
  tracker->restoreWindows();
  EXPECT_TRUE(test::waitUntil([&] { return desktop.geometry(right) == rightBefore; },
                              std::chrono::seconds(10)))
      << desktop.geometry(right) << "\nnot\n"
      << rightBefore;

  // Fitted once more so that the removal has to undo the fitting as well as the first move, with
  // no restoreWindows in between.
  tracker->fitWindow(pid, *id);
  EXPECT_TRUE(
      test::waitUntil([&] { return frameOf(right).width > 1000; }, std::chrono::seconds(10)));
  remove(*display);
  EXPECT_EQ(test::layoutText(), before);
  EXPECT_EQ(desktop.geometry(left), leftBefore);
  // Compared without waiting: the removal has to have put the windows back by the time it returns.
  EXPECT_EQ(desktop.geometry(right), rightBefore);
}

}  // namespace
}  // namespace velloro
