// The GNOME Wayland backend against a real headless Mutter with PipeWire: the screen cast's
// frames, decoded by FFmpeg, show a Wayland client's window, and the phone's input reaches
// that client, also on a display of the phone's size that holds the windows while it lasts.
// Streams that end or cannot be read end the capture with a reason.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <spa/param/video/raw.h>

#include <asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "host/app/session_choice.h"
#include "host/capture/capture_streamer.h"
#include "host/capture/mutter_capture.h"
#include "host/capture/virtual_monitor_mutter.h"
#include "host/clipboard/pasteboard_mutter.h"
#include "host/display/display_power_mutter.h"
#include "host/input/desktop_control_gnome.h"
#include "host/input/event_tap_mutter.h"
#include "host/platform/mutter_session.h"
#include "tests/support/gnome_session.h"
#include "tests/support/pipewire_producer.h"
#include "tests/support/wayland_client.h"
#include "tests/unit/kit/video/hevc_check.h"
#include "tests/unit/kit/video/x265_leaks.h"

namespace velloro {

void PrintTo(const DesktopControl::Layouts& layouts, std::ostream* out) {
  *out << testing::PrintToString(layouts.names) << " current " << layouts.current;
}

namespace {

using namespace std::chrono_literals;
using test::DecodedPicture;
using test::HevcDecoder;
using test::PrivateGnome;
using test::WaylandRecorder;

struct Yuv {
  int y, cb, cr;
};
// BT.601 video range, as the capture converts.
Yuv expected(std::uint32_t rgb) {
  const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  return {16 + (66 * r + 129 * g + 25 * b + 128) / 256, 128 + (-38 * r - 74 * g + 112 * b) / 256,
          128 + (112 * r - 94 * g - 18 * b) / 256};
}

bool shows(const DecodedPicture& picture, int x, int y, std::uint32_t rgb) {
  const Yuv want = expected(rgb);
  return std::abs(picture.lumaAt(x, y) - want.y) <= 6 &&
         std::abs(picture.cbAt(x, y) - want.cb) <= 6 && std::abs(picture.crAt(x, y) - want.cr) <= 6;
}

class Frames {
 public:
  void add(EncodedFrame frame) {
    std::lock_guard guard(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }
  std::size_t count() {
    std::lock_guard guard(mutex_);
    return frames_.size();
  }
  std::optional<EncodedFrame> wait(std::size_t index, std::chrono::milliseconds limit = 10s) {
    std::unique_lock guard(mutex_);
    changed_.wait_for(guard, limit, [&] { return frames_.size() > index; });
    if (frames_.size() <= index) return std::nullopt;
    return frames_[index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EncodedFrame> frames_;
};

// Hands the capture a PipeWire node of the test's own where Mutter's recording would be.
class NodeRecorder final : public MutterRecorder {
 public:
  NodeRecorder(asio::io_context& main, std::uint32_t node)
      : MutterRecorder(main, {}), node_(node) {}
  Expected<MutterStream, std::string> recordMonitor(const std::string&,
                                                    std::chrono::milliseconds) override {
    MutterStream stream;
    stream.serial = 1;
    stream.node = node_;
    return stream;
  }
  void stop(std::uint64_t) override {}

 private:
  std::uint32_t node_;
};

class GnomeSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new test::TempFolder("gnome");
    gnome = new PrivateGnome(folder->path());
  }
  static void TearDownTestSuite() {
    delete gnome;
    delete folder;
  }

  void SetUp() override {
    ASSERT_TRUE(gnome->problem().empty()) << gnome->problem();
    gnome->select();
    bus = BusConnection::open(main, BusConnection::Bus::session);
    ASSERT_TRUE(bus);
    session = std::make_shared<MutterRemoteDesktop>(main, *bus);
    phone = std::make_shared<MutterVirtualMonitor>(main, *bus, session);
    makeStreamer(std::make_shared<MutterRecorder>(main, session));
  }

  void makeStreamer(std::shared_ptr<MutterRecorder> recorder) {
    CaptureStreamerOptions options;
    options.makeSource = [recorder, weak = std::weak_ptr(phone)](asio::io_context& queue) {
      return makePipeWireCaptureSource(queue, recorder, weak);
    };
    streamer = makeCaptureStreamer(main, options);
    streamer->setOnFrame([this](EncodedFrame frame) { frames.add(std::move(frame)); });
    streamer->setOnStop([this](std::optional<StreamError> error) {
      stopped = true;
      stopError = error;
    });
  }

  void stopStreamer() {
    bool done = false;
    streamer->stopStreaming([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
  }

  void TearDown() override {
    if (streamer) {
      bool done = false;
      streamer->stopStreaming([&] { done = true; });
      runUntil([&] { return done; });
      streamer.reset();
    }
    phone.reset();
    session.reset();
    runUntil([] { return false; }, 50ms);  // the stop calls leave
    bus.reset();
  }

  template <class Condition>
  bool runUntil(Condition condition, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < end) {
      main.restart();
      main.run_for(10ms);
    }
    return condition();
  }

  Expected<StreamInfo, StreamError> start(std::optional<std::uint32_t> display = std::nullopt) {
    std::optional<Expected<StreamInfo, StreamError>> result;
    streamer->startStreaming(display,
                             [&](Expected<StreamInfo, StreamError> r) { result = std::move(r); });
    runUntil([&] { return result.has_value(); }, 30s);
    if (!result) return unexpected(StreamError{StreamError::Code::service, "no answer"});
    return *result;
  }

  // Decodes frames from `next` on until one shows `rgb` at both points.
  bool frameShowing(HevcDecoder& decoder, std::size_t& next, std::uint32_t rgb) {
    for (;;) {
      std::optional<EncodedFrame> frame;
      runUntil([&] { return frames.count() > next; });
      frame = frames.wait(next, 1ms);
      if (!frame) return false;
      ++next;
      const auto picture = decoder.decode(*frame);
      if (!picture) return false;
      // The corners too: Mutter zooms a new window in, and while it does, the window is
      // neither where the picture shows it nor where input lands.
      const int w = picture->width, h = picture->height;
      if (shows(*picture, 8, 8, rgb) && shows(*picture, w - 10, h - 10, rgb) &&
          shows(*picture, w / 8, h / 8, rgb) && shows(*picture, w * 7 / 8, h * 7 / 8, rgb)) {
        shownSize = {w, h};
        return true;
      }
    }
  }

  static test::TempFolder* folder;
  static PrivateGnome* gnome;
  asio::io_context main;
  std::unique_ptr<BusConnection> bus;
  std::shared_ptr<MutterRemoteDesktop> session;
  std::shared_ptr<MutterVirtualMonitor> phone;
  std::unique_ptr<ScreenStreamer> streamer;
  Frames frames;
  std::pair<int, int> shownSize;  // of the picture frameShowing found
  bool stopped = false;
  std::optional<StreamError> stopError;
};

test::TempFolder* GnomeSessionTest::folder = nullptr;
PrivateGnome* GnomeSessionTest::gnome = nullptr;

TEST_F(GnomeSessionTest, SessionIsServedAsGnome) {
  const auto choice = chooseSession();
  EXPECT_EQ(choice.kind, SessionChoice::Kind::gnome) << choice.why;
  EXPECT_EQ(choice.why,
            "GNOME on Wayland (wayland-0): Mutter's screen cast and remote desktop are on the "
            "session bus");
}

TEST_F(GnomeSessionTest, MonitorsAreMuttersWithStableIds) {
  auto monitors = readMutterMonitors(bus->connection());
  ASSERT_TRUE(monitors.has_value()) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const auto& monitor = monitors->front();
  EXPECT_EQ(monitor.connector, "Meta-0");
  EXPECT_EQ(monitor.x, 0);
  EXPECT_EQ(monitor.y, 0);
  EXPECT_EQ(monitor.width, 1920);
  EXPECT_EQ(monitor.height, 1080);
  EXPECT_EQ(monitor.modeWidth, 1920);
  EXPECT_TRUE(monitor.primary);
  EXPECT_FALSE(monitor.isVirtual);
  EXPECT_NE(monitor.id(), 0u);
  MutterMonitor other;
  other.connector = "Meta-0";
  EXPECT_EQ(monitor.id(), other.id());
  other.connector = "Meta-1";
  EXPECT_NE(monitor.id(), other.id());

  auto list = makeMutterDisplayList(*bus);
  EXPECT_EQ(list->listMonitors(),
            (std::vector<DisplayInfo>{{monitor.id(), monitor.displayName, 1920, 1080}}));
  EXPECT_EQ(list->bounds(monitor.id()), (DisplayBounds{0, 0, 1920, 1080}));
  EXPECT_EQ(list->bounds(other.id()), std::nullopt);
}

TEST_F(GnomeSessionTest, ClientWindowIsStreamedAndChangesArrive) {
  WaylandRecorder window(gnome->waylandSocket(), 0xd02020);
  ASSERT_TRUE(window.connected());
  ASSERT_TRUE(window.until([&] { return window.shown(); }));

  const auto info = start();
  ASSERT_TRUE(info.has_value()) << info.error().description;
  EXPECT_EQ(info->width, 1920);
  EXPECT_EQ(info->height, 1080);

  HevcDecoder decoder;
  std::size_t next = 0;
  ASSERT_TRUE(frameShowing(decoder, next, 0xd02020)) << "the window never showed";
  for (const std::uint32_t colour : {0x20c040u, 0x3050e0u}) {
    window.fill(colour);
    EXPECT_TRUE(frameShowing(decoder, next, colour)) << std::hex << colour;
  }
  // A keyframe on a still screen codes the last picture again.
  runUntil([] { return false; }, 200ms);
  const std::size_t before = frames.count();
  streamer->sendKeyframe();
  ASSERT_TRUE(runUntil([&] { return frames.count() > before; }));
  const auto keyframe = frames.wait(before);
  ASSERT_TRUE(keyframe.has_value());
  EXPECT_TRUE(keyframe->frame.isKeyframe);
  const auto picture = decoder.decode(*keyframe);
  ASSERT_TRUE(picture.has_value());
  EXPECT_TRUE(shows(*picture, 200, 200, 0x3050e0));
  EXPECT_FALSE(stopped);
}

TEST_F(GnomeSessionTest, InputReachesTheClientInOrderAndNothingStaysPressed) {
  WaylandRecorder window(gnome->waylandSocket(), 0x808080);
  ASSERT_TRUE(window.connected());
  ASSERT_TRUE(window.until([&] { return window.shown(); }));
  ASSERT_TRUE(start().has_value());
  HevcDecoder decoder;
  std::size_t next = 0;
  ASSERT_TRUE(frameShowing(decoder, next, 0x808080));

  auto injector = makeMutterInputInjector(main, *bus, session);
  injector->setDisplayBounds(DisplayBounds{0, 0, 1920, 1080});
  // The window takes the keyboard once the seat has one (the session's first key).
  ASSERT_TRUE(runUntil([&] { return window.keyboardFocus(); })) << "no keyboard focus";

  injector->handle(input::PointerMove{0.25, 0.5});
  ASSERT_TRUE(runUntil([&] {
    const auto events = window.events();
    return !events.empty() && events.back() == "motion 480 540";
  })) << "pointer did not arrive: "
      << testing::PrintToString(window.events());
  window.clear();

  injector->handle(input::Button{0, true, 1});
  injector->handle(input::Button{0, false, 1});
  injector->handle(input::Button{1, true, 1});
  injector->handle(input::Button{1, false, 1});
  injector->handle(input::Scroll{0, -40});    // two clicks down
  injector->handle(input::Key{0, true, {}});  // a
  injector->handle(input::Key{0, false, {}});
  injector->typeText("Hi!\n");
  injector->handle(input::Chord{"z", Modifiers{Modifiers::command}});
  const std::vector<std::string> wanted = {
      "button 272 down",  "button 272 up",   "button 273 down",    "button 273 up",
      "discrete 0 1",     "axis 0 10",       "discrete 0 1",       "axis 0 10",
      "key down a",       "key up a",        "key down Shift_L",   "key down H",
      "key up H",         "key up Shift_L",  "key down i",         "key up i",
      "key down Shift_L", "key down exclam", "key up exclam",      "key up Shift_L",
      "key down Return",  "key up Return",   "key down Control_L", "key down z",
      "key up z",         "key up Control_L"};
  auto interesting = [&] {
    std::vector<std::string> out;
    for (const auto& event : window.events()) {
      if (event.rfind("motion", 0) != 0) out.push_back(event);
    }
    return out;
  };
  EXPECT_TRUE(runUntil([&] { return interesting().size() >= wanted.size(); }));
  EXPECT_EQ(interesting(), wanted);
  EXPECT_EQ(window.text(), "aHi!\n");

  // Held keys and buttons go up with the session.
  window.clear();
  injector->handle(input::Key{56, true, {}});  // Shift
  injector->handle(input::Key{1, true, {}});   // s
  injector->handle(input::Button{0, true, 1});
  ASSERT_TRUE(runUntil([&] { return window.held().size() == 3; }));
  injector->releaseAll();
  EXPECT_TRUE(runUntil([&] { return window.held().empty(); }));
}

// Where Mutter has each logical monitor, in its order.
std::string layoutOf(const Expected<std::vector<MutterMonitor>, std::string>& monitors) {
  if (!monitors) return monitors.error();
  std::string out;
  for (const auto& m : *monitors) {
    out += m.connector + " " + std::to_string(m.width) + "x" + std::to_string(m.height) + "+" +
           std::to_string(m.x) + "+" + std::to_string(m.y) + (m.primary ? " primary" : "") + ";";
  }
  return out;
}

TEST_F(GnomeSessionTest, ThePhonesDisplayHoldsTheWindowsWhileItLastsAndGivesThemBack) {
  const std::string before = layoutOf(readMutterMonitors(bus->connection()));
  ASSERT_EQ(before, "Meta-0 1920x1080+0+0 primary;");
  WaylandRecorder window(gnome->waylandSocket(), 0x20c040);
  ASSERT_TRUE(window.until([&] { return window.shown() && window.width() == 1920; }));

  // Asked without the windows (the probe): a monitor beside the user's, nothing moved.
  std::optional<std::optional<std::uint32_t>> made;
  phone->create(640, 480, false, [&](std::optional<std::uint32_t> id) { made = id; });
  ASSERT_TRUE(runUntil([&] { return made.has_value(); }, 30s));
  ASSERT_TRUE(made->has_value()) << phone->lastOutcome();
  const std::string beside = layoutOf(readMutterMonitors(bus->connection()));
  EXPECT_EQ(beside.rfind(before, 0), 0u) << beside;
  EXPECT_NE(beside.find("640x480+1920+0;"), std::string::npos) << beside;

  // Asked with them: a new monitor of the phone's size is the only one, and holds the window.
  made.reset();
  phone->create(720, 1280, true, [&](std::optional<std::uint32_t> id) { made = id; });
  ASSERT_TRUE(runUntil([&] { return made.has_value(); }, 30s));
  ASSERT_TRUE(made->has_value()) << phone->lastOutcome();
  const std::uint32_t id = **made;
  const std::string connector = phone->connector().value_or("");
  EXPECT_EQ(layoutOf(readMutterMonitors(bus->connection())), connector + " 720x1280+0+0 primary;");
  EXPECT_TRUE(window.until([&] { return window.width() == 720 && window.height() == 1280; }))
      << window.width() << "x" << window.height();
  // The user's list leaves it out; its bounds place the pointer.
  auto list = makeMutterDisplayList(*bus);
  EXPECT_TRUE(list->listMonitors().empty());
  const auto bounds = list->bounds(id);
  ASSERT_EQ(bounds, (DisplayBounds{0, 0, 720, 1280}));

  const auto info = start(id);
  ASSERT_TRUE(info.has_value()) << info.error().description;
  EXPECT_EQ(info->displayID, id);
  EXPECT_EQ(info->width, 720);
  EXPECT_EQ(info->height, 1280);
  HevcDecoder decoder;
  std::size_t next = 0;
  ASSERT_TRUE(frameShowing(decoder, next, 0x20c040)) << "the window is not on it";
  window.fill(0x3050e0);
  ASSERT_TRUE(frameShowing(decoder, next, 0x3050e0));
  EXPECT_EQ(shownSize, (std::pair{720, 1280}));

  auto injector = makeMutterInputInjector(main, *bus, session);
  injector->setDisplayBounds(*bounds);
  injector->handle(input::PointerMove{0.25, 0.5});
  EXPECT_TRUE(runUntil([&] {
    const auto events = window.events();
    return !events.empty() && events.back() == "motion 180 640";
  })) << testing::PrintToString(window.events());

  // A restart of the stream (the phone turned sound on) keeps the same monitor.
  bool stoppedNow = false;
  streamer->stopStreaming([&] { stoppedNow = true; });
  ASSERT_TRUE(runUntil([&] { return stoppedNow; }));
  EXPECT_EQ(phone->displayID(), id);
  const auto again = start(id);
  ASSERT_TRUE(again.has_value()) << again.error().description;
  EXPECT_EQ(again->width, 720);

  stoppedNow = false;
  streamer->stopStreaming([&] { stoppedNow = true; });
  ASSERT_TRUE(runUntil([&] { return stoppedNow; }));
  bool removed = false;
  phone->remove([&] { removed = true; });
  ASSERT_TRUE(runUntil([&] { return removed; }));
  EXPECT_EQ(phone->displayID(), std::nullopt);
  EXPECT_EQ(layoutOf(readMutterMonitors(bus->connection())), before);
  EXPECT_TRUE(window.until([&] { return window.width() == 1920 && window.height() == 1080; }))
      << window.width() << "x" << window.height();
  EXPECT_FALSE(stopped);
}

TEST_F(GnomeSessionTest, ClipboardCrossesBothWays) {
  auto pasteboard = makeMutterPasteboard(main, session);
  WaylandRecorder window(gnome->waylandSocket(), 0x808080);
  ASSERT_TRUE(window.until([&] { return window.shown(); }));
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(runUntil([&] { return window.keyboardFocus(); }));

  // Copied on the computer (wl-copy owns the clipboard while it runs).
  test::Child copier;
  ASSERT_TRUE(copier.start({"/usr/bin/wl-copy", "--foreground", "Grüße from the computer"},
                           gnome->environment(), folder->path() / "wl-copy.log"));
  std::optional<std::optional<Pasteboard::Text>> read;
  auto readText = [&](std::size_t enough) {
    read.reset();
    pasteboard->readText(enough, [&](std::optional<Pasteboard::Text> text) { read = text; });
    return runUntil([&] { return read.has_value(); }) && read->has_value();
  };
  std::int64_t count = 0;
  ASSERT_TRUE(runUntil([&] {
    count = pasteboard->changeCount();
    return readText(1000) && (*read)->text == "Grüße from the computer";
  })) << test::readFile(folder->path() / "wl-copy.log");
  EXPECT_TRUE((*read)->whole);
  EXPECT_GT(count, 0);
  // A read cut short ends on a whole character.
  ASSERT_TRUE(readText(3));
  EXPECT_EQ((*read)->text, "Gr");
  EXPECT_FALSE((*read)->whole);

  // Set from the phone: pasted on the computer. The paste is served from the main loop,
  // which runs while the paster waits.
  pasteboard->setText("ünïcode from the phone");
  EXPECT_EQ(pasteboard->changeCount(), count + 1);
  runUntil([&] { return !copier.running(); }, 5s);  // wl-copy ends when it loses the clipboard
  test::Child paster;
  ASSERT_TRUE(paster.start({"/usr/bin/wl-paste", "--no-newline"}, gnome->environment(),
                           folder->path() / "pasted"));
  ASSERT_TRUE(runUntil([&] { return !paster.running(); }));
  EXPECT_EQ(test::readFile(folder->path() / "pasted"), "ünïcode from the phone");
  EXPECT_GT(pasteboard->servedCount(), 0);
  EXPECT_TRUE(pasteboard->hasContent());
}

TEST_F(GnomeSessionTest, DisplaysGoOffAndOnThroughMutter) {
  auto power = makeMutterDisplayPower(*bus);
  ASSERT_TRUE(power->hasDpms());
  auto mode = [&] {
    auto proxy = sdbus::createProxy(bus->connection(), "org.gnome.Mutter.DisplayConfig",
                                    "/org/gnome/Mutter/DisplayConfig");
    return proxy->getProperty("PowerSaveMode")
        .onInterface("org.gnome.Mutter.DisplayConfig")
        .get<std::int32_t>();
  };
  EXPECT_TRUE(power->forceDpms(false));
  EXPECT_EQ(mode(), 3);
  EXPECT_TRUE(power->forceDpms(true));
  EXPECT_EQ(mode(), 0);
  power->resetScreenSaver();  // no shell here: nothing to end, and no failure
}

// The session's first key, a Shift tap, may reach a window after its focus did.
std::vector<std::string> withoutFirstShiftTap(std::vector<std::string> events) {
  if (events.size() >= 2 && events[0] == "key down Shift_L" && events[1] == "key up Shift_L") {
    events.erase(events.begin(), events.begin() + 2);
  }
  return events;
}

// GNOME's settings as the user has them; the test's own, in memory, put back by the destructor.
class WmKeybindings {
 public:
  WmKeybindings() : settings_(g_settings_new("org.gnome.desktop.wm.keybindings")) {}
  ~WmKeybindings() {
    for (const auto& key : changed_) g_settings_reset(settings_, key.c_str());
    g_object_unref(settings_);
  }
  void set(const std::string& key, std::vector<const char*> values) {
    values.push_back(nullptr);
    g_settings_set_strv(settings_, key.c_str(), values.data());
    changed_.push_back(key);
  }

 private:
  GSettings* settings_;
  std::vector<std::string> changed_;
};

TEST_F(GnomeSessionTest, WorkspacesMoveOnMuttersOwnShortcutsAndUnsetOnesAreRefused) {
  WaylandRecorder window(gnome->waylandSocket(), 0xd02020);
  ASSERT_TRUE(window.until([&] { return window.shown(); }));
  ASSERT_TRUE(start().has_value());
  HevcDecoder decoder;
  std::size_t next = 0;
  ASSERT_TRUE(frameShowing(decoder, next, 0xd02020));
  ASSERT_TRUE(runUntil([&] { return window.keyboardFocus(); }));
  auto control = makeGnomeDesktopControl(*bus, session, GnomeKeyboard::create(main));
  using Outcome = DesktopControl::ShortcutOutcome;

  window.clear();
  {
    // GNOME sets no shortcut for showing the desktop; unset and disabled ones send nothing.
    WmKeybindings keybindings;
    keybindings.set("switch-to-workspace-left", {});
    keybindings.set("switch-to-workspace-right", {"disabled", "<Super>NoSuchKey"});
    EXPECT_EQ(control->showDesktopByShortcut(),
              (Outcome{false, "No shortcut for showing the desktop is set on this computer."}));
    for (const int step : {-1, +1}) {
      EXPECT_EQ(control->stepDesktopByShortcut(step),
                (Outcome{false, "No shortcut for switching workspaces is set on this computer."}));
    }
  }
  // Without the shell Mutter's own keymap is the only layout, and nothing switches it.
  EXPECT_EQ(control->layouts(), (DesktopControl::Layouts{{"English (US)"}, 0}));
  EXPECT_FALSE(control->selectLayout(0));
  // Nothing reached the window before a key sent after them.
  session->keyboardKeycode(KEY_A, true);
  session->keyboardKeycode(KEY_A, false);
  EXPECT_TRUE(runUntil([&] { return withoutFirstShiftTap(window.events()).size() >= 2; }));
  EXPECT_EQ(withoutFirstShiftTap(window.events()),
            (std::vector<std::string>{"key down a", "key up a"}));

  // Mutter alone keeps four workspaces; the window stays on the first.
  EXPECT_EQ(control->stepDesktopByShortcut(+1), (Outcome{true, {}}));
  EXPECT_TRUE(runUntil([&] { return !window.keyboardFocus(); })) << "the window kept the focus";
  bool gone = false;
  EXPECT_TRUE(runUntil([&] {
    while (!gone && frames.count() > next) {
      const auto picture = decoder.decode(*frames.wait(next++, 1ms));
      gone = picture && !shows(*picture, 960, 540, 0xd02020);
    }
    return gone;
  })) << "the window is still on screen";
  EXPECT_EQ(control->stepDesktopByShortcut(-1), (Outcome{true, {}}));
  EXPECT_TRUE(frameShowing(decoder, next, 0xd02020)) << "the window did not come back";
}

// Restarts the suite's Mutter with a German keymap (the system's layout, as Mutter without GNOME
// Shell takes it), which the next test replaces.
TEST_F(GnomeSessionTest, LabelsAndTypingFollowMuttersKeymap) {
  const auto before = GnomeKeyboard::create(main);  // of the Mutter that goes
  gnome->stopMutter();
  ASSERT_TRUE(gnome->startMutter("de")) << gnome->problem();
  WaylandRecorder window(gnome->waylandSocket(), 0x808080);
  ASSERT_TRUE(window.until([&] { return window.shown(); }));
  auto injector = makeMutterInputInjector(main, *bus, session);
  injector->setDisplayBounds(DisplayBounds{0, 0, 1920, 1080});
  auto label = [&](std::uint16_t code) {
    for (const auto& entry : injector->keyLabels()) {
      if (entry.code == code) return entry;
    }
    return KeyLabel{};
  };
  // Until the session's first key the seat has no keyboard, and GNOME's settings, which name
  // no layout here, give the US one; then Mutter's keymap says German.
  EXPECT_EQ(label(16).plain, "y");
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(runUntil([&] { return window.keyboardFocus(); }));
  ASSERT_TRUE(runUntil([&] { return label(16).plain == "z"; }, 5s))
      << "the Y position shows " << label(16).plain;
  EXPECT_EQ(injector->keyLabels().size(), 48u);
  struct Case {
    std::uint16_t code;
    const char* plain;
    const char* shift;
  };
  for (const auto& c : std::vector<Case>{
           {16, "z", "Z"}, {6, "y", "Y"}, {41, "ö", "Ö"}, {27, "ß", "?"}, {18, "1", "!"}}) {
    EXPECT_EQ(label(c.code).plain, c.plain) << c.code;
    EXPECT_EQ(label(c.code).shift, c.shift) << c.code;
  }

  // By position, by character and as text, as the German layout types them.
  window.clear();
  injector->handle(input::Key{16, true, {}});
  injector->handle(input::Key{16, false, {}});
  injector->handle(input::Chord{"y", {}});
  injector->typeText("öZ@");
  const std::vector<std::string> wanted = {"key down z",
                                           "key up z",
                                           "key down y",
                                           "key up y",
                                           "key down odiaeresis",
                                           "key up odiaeresis",
                                           "key down Shift_L",
                                           "key down Z",
                                           "key up Z",
                                           "key up Shift_L",
                                           "key down ISO_Level3_Shift",
                                           "key down at",
                                           "key up at",
                                           "key up ISO_Level3_Shift"};
  auto typed = [&] { return withoutFirstShiftTap(window.events()); };
  EXPECT_TRUE(runUntil([&] { return typed().size() >= wanted.size(); }));
  EXPECT_EQ(typed(), wanted);
  EXPECT_EQ(window.text(), "zyöZ@");
  EXPECT_EQ(makeGnomeDesktopControl(*bus, session, GnomeKeyboard::create(main))->layouts(),
            (DesktopControl::Layouts{{"German"}, 0}));
  // A keyboard made before Mutter went finds the new one when the layout is read again.
  EXPECT_TRUE(runUntil([&] { return before->layout(true)->translateKey(16, 0) == "z"; }));
}

// A node that offers only a format the capture cannot convert, and one that goes away while
// it streams: the capture ends with a reason, and shows nothing it could not read.
TEST_F(GnomeSessionTest, StreamsThatCannotBeReadOrThatStopEndTheCapture) {
  struct Case {
    const char* name;
    std::uint32_t format;
    bool streams;  // delivers pictures until it stops
    const char* reason;
  };
  for (const Case& c : {
           Case{"BGRx, then gone", SPA_VIDEO_FORMAT_BGRx, true, "screen cast stream stopped"},
           Case{"NV12 only", SPA_VIDEO_FORMAT_NV12, false,
                "screen cast offers no picture format the host can take"},
       }) {
    SCOPED_TRACE(c.name);
    test::PipeWireProducer producer(c.format, 1920, 1080, 0x3050e0);
    const std::uint32_t node = producer.node();
    ASSERT_NE(node, 0u);
    makeStreamer(std::make_shared<NodeRecorder>(main, node));
    stopped = false;
    stopError.reset();
    std::size_t next = frames.count();
    const auto started = start();
    if (c.streams) {
      ASSERT_TRUE(started.has_value()) << started.error().description;
      HevcDecoder decoder;
      ASSERT_TRUE(frameShowing(decoder, next, 0x3050e0));
      producer.stop();
    }
    // Refused at the start, or ended after it (a link that failed inside PipeWire tells the
    // consumer nothing); never a stream that waits forever.
    if (started.has_value()) {
      ASSERT_TRUE(runUntil([&] { return stopped; }, 20s)) << "the capture outlived the stream";
      ASSERT_TRUE(stopError.has_value());
      EXPECT_NE(stopError->description.find(c.reason), std::string::npos) << stopError->description;
    } else {
      EXPECT_NE(started.error().description.find(c.reason), std::string::npos)
          << started.error().description;
    }
    if (!c.streams) {
      EXPECT_EQ(frames.count(), next) << "pictures of an unread format";
    }
    stopStreamer();
  }
}

// Mutter ends the remote-desktop session on its own (here its Stop, called on the session's
// object by someone else on the session's connection, as the shell's "stop sharing" does).
TEST_F(GnomeSessionTest, MutterEndingTheSessionEndsTheStreamAndANewOneServes) {
  WaylandRecorder window(gnome->waylandSocket(), 0x808080);
  ASSERT_TRUE(window.until([&] { return window.shown(); }));
  ASSERT_TRUE(start().has_value());
  HevcDecoder decoder;
  std::size_t next = 0;
  ASSERT_TRUE(frameShowing(decoder, next, 0x808080));
  auto injector = makeMutterInputInjector(main, *bus, session);
  injector->setDisplayBounds(DisplayBounds{0, 0, 1920, 1080});
  ASSERT_TRUE(runUntil([&] { return window.keyboardFocus(); }));
  injector->handle(input::PointerMove{0.5, 0.5});
  injector->handle(input::Key{56, true, {}});  // Shift
  injector->handle(input::Key{1, true, {}});   // s
  injector->handle(input::Button{0, true, 1});
  ASSERT_TRUE(runUntil([&] { return window.held().size() == 3; }))
      << testing::PrintToString(window.held());

  auto sessions = sdbus::createProxy(bus->connection(), kMutterRemoteDesktop,
                                     "/org/gnome/Mutter/RemoteDesktop/Session");
  std::string tree;
  sessions->callMethod("Introspect")
      .onInterface("org.freedesktop.DBus.Introspectable")
      .storeResultsTo(tree);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(tree, found, std::regex("<node name=\"([^\"]+)\""))) << tree;
  auto remote = sdbus::createProxy(bus->connection(), kMutterRemoteDesktop,
                                   "/org/gnome/Mutter/RemoteDesktop/Session/" + found[1].str());
  remote->callMethod("Stop").onInterface("org.gnome.Mutter.RemoteDesktop.Session");

  ASSERT_TRUE(runUntil([&] { return stopped; })) << "the stream outlived its session";
  ASSERT_TRUE(stopError.has_value());
  EXPECT_FALSE(stopError->description.empty());
  EXPECT_TRUE(runUntil([&] { return window.held().empty(); }))
      << testing::PrintToString(window.held());
  // Mutter's word and the stream's end come by different ways, in either order.
  EXPECT_TRUE(runUntil([&] { return !session->current().has_value(); }));
  // As the server does when the stream's end ends the phone's session.
  injector->releaseAll();
  stopStreamer();

  // A new session: pictures of the change and typing as on a fresh one.
  stopped = false;
  next = frames.count();
  window.clear();
  window.fill(0x20c040);
  const auto again = start();
  ASSERT_TRUE(again.has_value()) << again.error().description;
  HevcDecoder fresh;
  ASSERT_TRUE(frameShowing(fresh, next, 0x20c040));
  ASSERT_TRUE(runUntil([&] { return window.keyboardFocus(); }));
  injector->typeText("ok");
  EXPECT_TRUE(runUntil([&] { return window.text() == "ok"; })) << window.text();
  // The text is typed at the key's press; nothing stays down once the last release came.
  EXPECT_TRUE(runUntil([&] { return window.held().empty(); }))
      << testing::PrintToString(window.held());
  EXPECT_FALSE(stopped);
}

// Runs last: it restarts the suite's Mutter.
TEST_F(GnomeSessionTest, MutterGoingAwayEndsTheStreamAndANewOneServesAgain) {
  WaylandRecorder window(gnome->waylandSocket(), 0xd02020);
  ASSERT_TRUE(window.until([&] { return window.shown(); }));
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(runUntil([&] { return frames.count() > 0; }));

  gnome->stopMutter();
  ASSERT_TRUE(runUntil([&] { return stopped; })) << "the stream outlived Mutter";
  ASSERT_TRUE(stopError.has_value());
  EXPECT_FALSE(stopError->description.empty());
  // As the server does after a stop of the service's.
  bool done = false;
  streamer->stopStreaming([&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  // Without Mutter a start fails with a reason instead of hanging.
  const auto refused = start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().description.empty());

  ASSERT_TRUE(gnome->startMutter()) << gnome->problem();
  WaylandRecorder again(gnome->waylandSocket(), 0x20c040);
  ASSERT_TRUE(again.until([&] { return again.shown(); }));
  stopped = false;
  std::size_t next = frames.count();
  const auto info = start();
  ASSERT_TRUE(info.has_value()) << info.error().description;
  HevcDecoder decoder;
  EXPECT_TRUE(frameShowing(decoder, next, 0x20c040));
}

}  // namespace
}  // namespace velloro
