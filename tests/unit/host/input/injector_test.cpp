#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cmath>

#include "host/clipboard/pasteboard.h"
#include "host/input/event_tap_injector.h"
#include "recording_tap.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;
using input::Button;
using input::Chord;
using input::Key;
using input::PointerMove;
using input::Scroll;
using input::Text;

constexpr Modifiers kCommand{Modifiers::command};
constexpr Modifiers kCommandControl{Modifiers::command | Modifiers::control};

struct Injector {
  explicit Injector(InputSettings settings = {.remapSettle = 0ms}) {
    injector = std::make_unique<EventTapInjector>(io, std::make_unique<test::RecordingTap>(record),
                                                  settings, [this] { return now; });
  }
  // What the events posted, after everything waiting has gone out.
  Events run(const std::vector<InputEvent>& events) {
    for (const auto& event : events) injector->handle(event);
    io.run();
    io.restart();
    return std::exchange(record.events, {});
  }

  asio::io_context io;
  test::RecordingTap::Record record;
  EventTapInjector::Clock::time_point now = EventTapInjector::Clock::now();
  std::unique_ptr<EventTapInjector> injector;
};

// X keycodes (evdev + 8) on the us layout.
constexpr const char* kShiftDown = "key 50 down";
constexpr const char* kShiftUp = "key 50 up";
constexpr const char* kControlDown = "key 37 down";
constexpr const char* kControlUp = "key 37 up";

TEST(EventTapInjector, KeysAndChords) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    Events posted;
  };
  const Case cases[] = {
      {"shift held across a key",
       {Key{56, true, {}}, Key{0, true, {}}, Key{0, false, {}}, Key{56, false, {}}},
       {kShiftDown, "key 38 down", "key 38 up", kShiftUp}},
      {"right shift comes out as the left one", {Key{60, true, {}}}, {kShiftDown}},
      {"caps lock is an ordinary key",
       {Key{57, true, {}}, Key{57, false, {}}},
       {"key 66 down", "key 66 up"}},
      {"arrow with command held until its release",
       {Key{123, true, kCommand}, Key{123, false, kCommand}},
       {kControlDown, "key 113 down", "key 113 up", kControlUp}},
      {"chord A needs shift", {Chord{"A", {}}}, {kShiftDown, "key 38 down", "key 38 up", kShiftUp}},
      {"command and control are one Control key",
       {Chord{"q", kCommandControl}},
       {kControlDown, "key 24 down", "key 24 up", kControlUp}},
      {"no extra press while the phone holds command",
       {Key{55, true, {}}, Chord{"v", kCommand}, Key{55, false, {}}},
       {kControlDown, "key 55 down", "key 55 up", kControlUp}},
      {"Control stays down until command and control are both up",
       {Key{55, true, {}}, Key{62, true, {}}, Key{54, false, {}}, Key{0, true, {}},
        Key{0, false, {}}, Key{59, false, {}}},
       {kControlDown, "key 38 down", "key 38 up", kControlUp}},
      {"option is Alt", {Key{58, true, {}}, Key{61, false, {}}}, {"key 64 down", "key 64 up"}},
      {"keys a PC keyboard lacks are dropped",
       {Key{63, true, kCommand}, Key{52, true, {}}, Key{200, true, {}}, Key{65535, false, {}}},
       {}},
      {"chords that are not one character are dropped",
       {Chord{"", kCommand}, Chord{"ab", kCommand}},
       {}},
      {"a chord with a character of no key is typed through a spare keycode",
       {Chord{"é", {}}},
       {"remap 8 e9 c9", "key 8 down", "key 8 up", "remap 8 0 0"}},
      {"a shortcut on a spare keycode keeps its modifiers",
       {Chord{"€", kCommand}},
       {kControlDown, "remap 8 20ac 20ac", "key 8 down", "key 8 up", kControlUp, "remap 8 0 0"}},
  };
  for (const auto& c : cases) {
    Injector injector;
    EXPECT_EQ(injector.run(c.events), c.posted) << c.name;
    EXPECT_EQ(injector.injector->pressedModifiers(), injector.injector->heldModifiers()) << c.name;
  }
}

TEST(EventTapInjector, CommandCanBeSuper) {
  Injector injector({.commandIsSuper = true, .remapSettle = 0ms});
  EXPECT_EQ(
      injector.run({Chord{"c", kCommandControl}}),
      (Events{"key 133 down", kControlDown, "key 54 down", "key 54 up", "key 133 up", kControlUp}));
}

TEST(EventTapInjector, PointerLandsInsideTheCapturedDisplay) {
  Injector injector;
  injector.injector->setDisplayBounds({0, 0, 1440, 900});
  EXPECT_EQ(injector.run({PointerMove{0.5, 0.5}, PointerMove{1, 1}, PointerMove{-0.2, 1.7},
                          PointerMove{NAN, INFINITY}, PointerMove{-1e308, 1e308}}),
            (Events{"move 720 450", "move 1439 899", "move 0 899", "move 0 899", "move 0 899"}));
  injector.injector->setDisplayBounds({1440, 0, 1180, 820});
  EXPECT_EQ(injector.run({PointerMove{0, 0}}), Events{"move 1440 0"});
}

TEST(EventTapInjector, PressWithoutARecentMoveStartsAtTheRealPointer) {
  Injector injector;
  // Never moved: where the pointer is (5, 6).
  EXPECT_EQ(injector.run({Button{0, true, 1}, Button{0, false, 1}}),
            (Events{"button 1 down", "button 1 up"}));
  injector.run({PointerMove{0, 0}});
  // The computer's own mouse moves; half a second after the phone's move the press is
  // still the phone's.
  injector.record.pointer = TapPoint{9, 9};
  injector.now += 500ms;
  EXPECT_EQ(injector.run({Button{0, true, 1}, Button{0, false, 1}}),
            (Events{"move 0 0", "button 1 down", "button 1 up"}));
  injector.record.pointer = TapPoint{9, 9};
  injector.now += 2s;
  EXPECT_EQ(injector.run({Button{0, true, 1}, PointerMove{0, 0}}),
            (Events{"button 1 down", "move 0 0"}));
}

TEST(EventTapInjector, ButtonsAndDrags) {
  Injector injector;
  injector.run({PointerMove{0, 0}});
  // Secondary is X button 3; any other number is the primary button, stored as given; clicks
  // of any count are a press and a release (X clients count clicks themselves).
  EXPECT_EQ(injector.run({Button{1, true, 1}, PointerMove{0.5, 0}, Button{1, false, 1}}),
            (Events{"button 3 down", "move 720 0", "button 3 up"}));
  EXPECT_EQ(injector.run({Button{2, true, -5}}), (Events{"button 1 down"}));
  EXPECT_EQ(injector.injector->buttonsDown(), (std::set<std::int64_t>{2}));
  // Button 0 shares X button 1 with 2: held until both are up.
  EXPECT_EQ(injector.run({Button{0, true, 1 << 30}, Button{2, false, 3}}), Events{});
  EXPECT_EQ(injector.run({Button{0, false, 3}, Button{0, false, 3}}), (Events{"button 1 up"}));
}

TEST(EventTapInjector, ScrollKeepsTheFractionWithItsSign) {
  Injector injector({.scrollPixelsPerClick = 1, .remapSettle = 0ms});
  EXPECT_EQ(injector.run({Scroll{0, 0.4}}), Events{});
  EXPECT_EQ(injector.run({Scroll{0, 0.4}}), Events{});
  EXPECT_EQ(injector.run({Scroll{0, 0.4}}), (Events{"button 4 down", "button 4 up"}));
  EXPECT_NEAR(injector.injector->scrollRemainderY(), 0.2, 1e-9);
  injector.run({Scroll{0, -0.2}});
  EXPECT_EQ(injector.run({Scroll{0, -2.7}}),
            (Events{"button 5 down", "button 5 up", "button 5 down", "button 5 up"}));
  EXPECT_NEAR(injector.injector->scrollRemainderY(), -0.7, 1e-9);

  Injector clicks;  // 20 pixels a click
  EXPECT_EQ(clicks.run({Scroll{-45, 20}}), (Events{"button 4 down", "button 4 up", "button 7 down",
                                                   "button 7 up", "button 7 down", "button 7 up"}));
  EXPECT_NEAR(clicks.injector->scrollRemainderX(), -5, 1e-9);
  EXPECT_EQ(clicks.run({Scroll{NAN, 40}, Scroll{INFINITY, 0}}), Events{});
  EXPECT_EQ(clicks.run({Scroll{1e300, 0}}).size(), 200u);  // a flick is cut to 100 clicks
}

TEST(EventTapInjector, HeldModifiersApplyToPointerAndWheel) {
  Injector injector;
  EXPECT_EQ(injector.run({Key{55, true, {}}, Scroll{0, 20}, Key{55, false, {}}}),
            (Events{kControlDown, "button 4 down", "button 4 up", kControlUp}));
}

TEST(EventTapInjector, TextThroughTheLayoutAndSpareKeycodes) {
  Injector injector;
  // A line break is one Return, CR LF too; phone-held modifiers are let go around text.
  EXPECT_EQ(injector.run({Key{55, true, {}}, Text{"aB\r\n\tc"}}),
            (Events{kControlDown, kControlUp, "key 38 down", "key 38 up", kShiftDown, "key 56 down",
                    "key 56 up", kShiftUp, "key 36 down", "key 36 up", "key 23 down", "key 23 up",
                    "key 54 down", "key 54 up", kControlDown}));
  EXPECT_EQ(injector.injector->pressedModifiers(), kCommand);
  injector.run({Key{55, false, {}}});

  // Characters outside the layout, emoji of several scalars too, go out scalar by scalar on
  // the least recently used spare keycode.
  Injector spare;
  spare.record.spares = {8, 9};
  EXPECT_EQ(spare.run({Text{"ü👍🏽ü"}}),
            (Events{"remap 8 fc dc", "key 8 down", "key 8 up", "remap 9 101f44d 101f44d",
                    "key 9 down", "key 9 up", "remap 8 101f3fd 101f3fd", "key 8 down", "key 8 up",
                    "remap 9 fc dc", "key 9 down", "key 9 up", "remap 8 0 0", "remap 9 0 0"}));
  EXPECT_TRUE(spare.injector->idle());
}

TEST(EventTapInjector, ControlCharactersAndBrokenUtf8AreSkipped) {
  Injector injector;
  EXPECT_EQ(injector.run({Text{std::string("\x01\x7f\xff\xc3", 4) + "a"}}),
            (Events{"key 38 down", "key 38 up"}));
}

TEST(EventTapInjector, EventsAfterTextWaitForIt) {
  Injector injector({.remapSettle = 30ms});
  injector.now = {};  // the clock stands still: a spare never settles on its own
  injector.injector->handle(Text{"üö"});
  injector.injector->handle(Key{0, true, {}});
  injector.io.poll();
  EXPECT_EQ(injector.record.events, (Events{"remap 8 fc dc", "key 8 down", "key 8 up"}));
  injector.now += 30ms;
  injector.io.run_for(200ms);
  EXPECT_EQ(injector.record.events,
            (Events{"remap 8 fc dc", "key 8 down", "key 8 up", "remap 8 f6 d6", "key 8 down",
                    "key 8 up", "key 38 down"}));
}

TEST(EventTapInjector, ReleaseAllLetsGoOfEverything) {
  Injector injector;
  injector.run({PointerMove{0.5, 0.5}, Button{0, true, 1}, Key{56, true, {}}, Key{59, true, {}},
                Key{0, true, {}}, Scroll{0, 5}});
  injector.injector->releaseAll();
  EXPECT_EQ(injector.record.events, (Events{"button 1 up", kShiftUp, kControlUp, "key 38 up"}));
  EXPECT_TRUE(injector.injector->buttonsDown().empty());
  EXPECT_EQ(injector.injector->heldModifiers(), Modifiers{});
  EXPECT_EQ(injector.injector->pressedModifiers(), Modifiers{});
  EXPECT_EQ(injector.injector->scrollRemainderY(), 0);
  EXPECT_FALSE(injector.injector->hasLastMove());
}

TEST(EventTapInjector, ReleaseAllDropsTextNotTypedYet) {
  Injector injector({.remapSettle = 30ms});
  injector.now = {};
  injector.run({Key{56, true, {}}});
  injector.injector->handle(Text{"üö"});
  injector.injector->releaseAll();
  EXPECT_EQ(injector.record.events, (Events{"remap 8 fc dc", kShiftUp, "key 8 down", "key 8 up"}));
  // The spare keycode gets its symbol back once it has settled.
  injector.record.events.clear();
  injector.now += 30ms;
  injector.io.run_for(200ms);
  EXPECT_EQ(injector.record.events, Events{"remap 8 0 0"});
  EXPECT_TRUE(injector.injector->idle());
}

// A clipboard whose application takes the text at each paste chord (V, keycode 55, with
// Control) and answers every read at once.
class PastingClipboard final : public Pasteboard {
 public:
  explicit PastingClipboard(test::RecordingTap::Record& record) : record(record) {}
  std::int64_t changeCount() override { return 0; }
  void readConcealed(ConcealedDone done) override { done(concealed); }
  void readText(std::size_t, TextDone done) override {
    done(text ? std::optional<Text>(Text{*text}) : std::nullopt);
  }
  void setText(const std::string& value) override {
    text = value;
    record.events.push_back("clipboard " + value);
  }
  void readFiles(FilesDone done) override { done({}); }
  bool hasContent() override { return text || files; }
  std::int64_t servedCount() override {
    return takes ? std::count(record.events.begin(), record.events.end(), "key 55 down") : 0;
  }
  test::RecordingTap::Record& record;
  std::optional<std::string> text;
  bool concealed = false, files = false, takes = true;
};

TEST(EventTapInjector, CharactersBeyondTheBasicPlaneArePastedAndTheClipboardPutBack) {
  const Events pasted{"clipboard \U0001F44D\U0001F3FD\U0001F600", kControlDown, "key 55 down",
                      "key 55 up", kControlUp};
  const Events asKeys{"remap 8 101f44d 101f44d", "key 8 down", "key 8 up",
                      "remap 8 101f3fd 101f3fd", "key 8 down", "key 8 up",
                      "remap 8 101f600 101f600", "key 8 down", "key 8 up"};
  struct Case {
    std::string name;
    std::optional<std::string> text;
    bool concealed, files;
    Events middle;
  };
  auto with = [](Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  for (const auto& c : std::vector<Case>{
           {"text", "mine", false, false, with(pasted, {"clipboard mine"})},
           {"empty", std::nullopt, false, false, pasted},
           {"secret", "password", true, false, asKeys},
           {"files", std::nullopt, false, true, asKeys},
       }) {
    Injector injector;
    PastingClipboard clipboard(injector.record);
    clipboard.text = c.text;
    clipboard.concealed = c.concealed;
    clipboard.files = c.files;
    injector.injector->pasteThrough(&clipboard);
    // One paste for the run of such characters (a thumb with its skin tone, a face).
    auto events = injector.run({Text{"a\U0001F44D\U0001F3FD\U0001F600b"}});
    if (c.middle == asKeys) events.pop_back();  // the spare keycode's symbol given back
    auto expected = with({"key 38 down", "key 38 up"}, c.middle);
    expected.insert(expected.end(), {"key 56 down", "key 56 up"});
    EXPECT_EQ(events, expected) << c.name;
  }

  // A password typed into the lock screen never touches the clipboard.
  {
    Injector injector;
    PastingClipboard clipboard(injector.record);
    injector.injector->pasteThrough(&clipboard);
    injector.injector->typeText("\U0001F600");
    injector.io.run();
    EXPECT_EQ(injector.record.events,
              (Events{"remap 8 101f600 101f600", "key 8 down", "key 8 up", "remap 8 0 0"}));
  }

  // Terminals: most take the characters as keys, Konsole pastes with Control-Shift-V.
  for (const auto& [windowClass, expected] : std::vector<std::pair<std::string, Events>>{
           {"XTerm", {"remap 8 101f600 101f600", "key 8 down", "key 8 up"}},
           {"konsole",
            {"clipboard \U0001F600", kControlDown, kShiftDown, "key 55 down", "key 55 up",
             kControlUp, kShiftUp, "clipboard mine"}}}) {
    Injector injector;
    PastingClipboard clipboard(injector.record);
    clipboard.text = "mine";
    injector.record.focusedClass = windowClass;
    injector.injector->pasteThrough(&clipboard);
    auto events = injector.run({Text{"\U0001F600"}});
    if (windowClass == "XTerm") events.pop_back();
    EXPECT_EQ(events, expected) << windowClass;
  }

  // A session that ends while the application has not taken the text yet puts the user's
  // clipboard back at once.
  Injector injector;
  PastingClipboard clipboard(injector.record);
  clipboard.text = "mine";
  clipboard.takes = false;
  injector.injector->pasteThrough(&clipboard);
  injector.injector->handle(Text{"\U0001F600b"});
  injector.io.poll();
  EXPECT_EQ(clipboard.text, "\U0001F600");
  injector.injector->releaseAll();
  EXPECT_EQ(clipboard.text, "mine");
  injector.io.run_for(50ms);
  EXPECT_EQ(std::count(injector.record.events.begin(), injector.record.events.end(), "key 56 down"),
            0);
}

TEST(EventTapInjector, LabelsAndLayoutComeFromTheTap) {
  Injector injector;
  EXPECT_EQ(injector.injector->keyLabels().size(), 48u);
  injector.injector->buildLayout();
  EXPECT_EQ(injector.record.rereads, 1);
  injector.record.layout = nullptr;
  EXPECT_TRUE(injector.injector->keyLabels().empty());
}

}  // namespace
}  // namespace velloro
