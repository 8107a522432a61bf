// The injector against a real X server: what a focused client receives, where the pointer
// goes, what the keyboard layout makes of keys, text and labels.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <cstdlib>

#include "host/clipboard/pasteboard.h"
#include "host/input/input_injector.h"
#include "tests/support/recorder.h"
#include "tests/support/x_server.h"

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

// Sends phone input events through an injector into a private X server and checks the result
// through a second client, the recorder. An event enters at `handle()`, `until()` runs the io
// context in short slices while waiting, and the recorder's event lines, its collected text or the
// server's own pointer and key state are compared with what is expected. The injector is created
// without a display name, so the server has to be selected first. Tests that change the layout
// either rebuild the injector's tables at once or wait for the server's notification.
constexpr Modifiers kCommand{Modifiers::command};
constexpr Modifiers kCommandControl{Modifiers::command | Modifiers::control};

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.running());
    xvfb.select();
    recorder = std::make_unique<test::Recorder>(xvfb.name());
    injector = InputInjector::create(io);
    // The bounds equal the screen of the private server, so pointer fractions from 0 to 1 span the
    // whole 1024x768 screen.
    injector->setDisplayBounds({0, 0, 1024, 768});
  }

  void spin() { io.run_for(5ms); }
  // Runs the injector's io context between two looks at the condition, because waiting alone would
  // give its queued work no time. The result tells whether the condition came true before the
  // recorder gave up.
  bool until(const std::function<bool()>& done) {
    return recorder->until(done, [this] { spin(); });
  }
  // What the recorder receives for these events; a moment more is given for events that
  // should not come.
  Events received(const std::vector<InputEvent>& events, std::size_t expected) {
    // Lines left from an earlier step would otherwise count towards `expected`.
    recorder->clear();
    for (const auto& event : events) injector->handle(event);
    until([&] { return recorder->events().size() >= expected; });
    // Ten more slices of about 5 ms let surplus events arrive, so comparing with the exact list
    // also catches an event too many.
    for (int i = 0; i < 10; ++i) spin();
    return recorder->events();
  }
  // Changes the map on the server, not in the injector. A test that types straight afterwards
  // calls `buildLayout()` itself; the label test waits for the change to be noticed.
  void setLayout(const std::string& layout) {
    const auto command = "setxkbmap -display " + xvfb.name() + " -layout " + layout;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::pair<int, int> pointer() {
    // xcb hands out replies from malloc, so each one is freed here by the caller.
    auto* reply = xcb_query_pointer_reply(
        recorder->connection(), xcb_query_pointer(recorder->connection(), recorder->root()),
        nullptr);
    std::pair<int, int> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }
  // No key and no pointer button is down on the server.
  bool nothingHeld() {
    auto* keys = xcb_query_keymap_reply(recorder->connection(),
                                        xcb_query_keymap(recorder->connection()), nullptr);
    bool none = true;
    // The keymap holds one bit per keycode, so a single non-zero byte means that some key is down.
    for (const auto byte : keys->keys) none = none && byte == 0;
    std::free(keys);
    auto* at = xcb_query_pointer_reply(recorder->connection(),
                                       xcb_query_pointer(recorder->connection(), recorder->root()),
                                       nullptr);
    // Bits 8 to 12 of the mask are buttons 1 to 5. The modifier bits below them are left out, so
    // an active Caps Lock does not count as something held.
    none = none && (at->mask & 0x1f00) == 0;
    std::free(at);
    return none;
  }

  // Members go away in reverse order: the injector and recorder first, then the io context, and
  // the server last, so neither outlives what it was built on.
  test::PrivateX xvfb{"1024x768x24"};
  asio::io_context io;
  std::unique_ptr<test::Recorder> recorder;
  std::unique_ptr<InputInjector> injector;
};

// The number after each key is the state just before the event, as X reports it: Shift_L goes down
// with 0 and comes up with 1. Command arrives as Control_L, and a chord adds a modifier press only
// where that modifier is not already held.
TEST_F(InputTest, KeysAndChordsAsAClientSeesThem) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    Events seen;
  };
  // State bits: Shift 1, Lock 2, Control 4, Button1 0x100.
  const Case cases[] = {
      {"shift held across a key",
       {Key{56, true, {}}, Key{0, true, {}}, Key{0, false, {}}, Key{56, false, {}}},
       {"down Shift_L 0", "down A 1", "up A 1", "up Shift_L 1"}},
      {"right shift as the left one",
       {Key{60, true, {}}, Key{60, false, {}}},
       {"down Shift_L 0", "up Shift_L 1"}},
      {"caps lock is an ordinary key",
       {Key{57, true, {}}, Key{57, false, {}}, Key{0, true, {}}, Key{0, false, {}},
        Key{57, true, {}}, Key{57, false, {}}},
       {"down Caps_Lock 0", "up Caps_Lock 2", "down A 2", "up A 2", "down Caps_Lock 2",
        "up Caps_Lock 2"}},
      {"arrow with command",
       {Key{123, true, kCommand}, Key{123, false, kCommand}},
       {"down Control_L 0", "down Left 4", "up Left 4", "up Control_L 4"}},
      {"chord A", {Chord{"A", {}}}, {"down Shift_L 0", "down A 1", "up A 1", "up Shift_L 1"}},
      {"chord q with command and control",
       {Chord{"q", kCommandControl}},
       {"down Control_L 0", "down q 4", "up q 4", "up Control_L 4"}},
      {"no extra press for a held command",
       {Key{55, true, {}}, Chord{"v", kCommand}, Key{55, false, {}}},
       {"down Control_L 0", "down v 4", "up v 4", "up Control_L 4"}},
  };
  // All cases share one injector and one server, so each has to leave the state as it found it.
  // That is why Caps Lock is pressed twice in its case; a lock left on would add 2 to the numbers
  // of the next ones.
  for (const auto& c : cases) {
    EXPECT_EQ(received(c.events, c.seen.size()), c.seen) << c.name;
  }
  EXPECT_TRUE(nothingHeld());
}

TEST_F(InputTest, PointerButtonsDragsAndWheel) {
  // Half of 1024 by 768 is 512, 384.
  injector->handle(PointerMove{0.5, 0.5});
  until([&] { return pointer() == std::pair{512, 384}; });
  EXPECT_EQ(pointer(), (std::pair{512, 384}));
  // The far edge maps to the last pixel, 1023, 767, not to 1024, 768, which lies outside the
  // screen.
  injector->handle(PointerMove{1, 1});
  EXPECT_TRUE(until([&] { return pointer() == std::pair{1023, 767}; }));
  // Fractions outside 0 to 1 are clamped on each axis by itself: -0.2 gives 0 and 1.7 gives 767.
  injector->handle(PointerMove{-0.2, 1.7});
  EXPECT_TRUE(until([&] { return pointer() == std::pair{0, 767}; }));
  // A display that does not start at the origin shifts the result: x is 100 + 200 - 1 = 299 and y
  // is 50.
  injector->setDisplayBounds({100, 50, 200, 100});
  injector->handle(PointerMove{1, 0});
  EXPECT_TRUE(until([&] { return pointer() == std::pair{299, 50}; }));

  injector->setDisplayBounds({0, 0, 1024, 768});
  // The first move happens with no button down and yields no line, hence three lines for four
  // events. The drag ends at 0.2 * 1024 = 204.8, rounded to 205, and the 100 after it is the
  // Button1 state bit in hexadecimal.
  EXPECT_EQ(received({PointerMove{0.1, 0.1}, Button{0, true, 1}, PointerMove{0.2, 0.1},
                      Button{0, false, 1}},
                     3),
            (Events{"button 1 down 0", "drag 205 100", "button 1 up 100"}));
  // Button 1 of the phone is button 3 in X, whose state bit is 0x400. The last field, 1 to 3 here,
  // leaves no trace in the X events.
  EXPECT_EQ(received({Button{0, true, 1}, Button{0, false, 1}, Button{0, true, 2},
                      Button{0, false, 2}, Button{1, true, 3}, Button{1, false, 3}},
                     6),
            (Events{"button 1 down 0", "button 1 up 100", "button 1 down 0", "button 1 up 100",
                    "button 3 down 0", "button 3 up 400"}));
  // Wheel steps are button clicks in X: 45 gives two of button 4, -25 one of button 5 and 30 one
  // of button 6, while -10 is too little for a click. X has no state bit for button 6, so its
  // release shows 0.
  EXPECT_EQ(received({Scroll{0, 45}, Scroll{0, -25}, Scroll{30, 0}, Scroll{-10, 0}}, 8),
            (Events{"button 4 down 0", "button 4 up 800", "button 4 down 0", "button 4 up 800",
                    "button 5 down 0", "button 5 up 1000", "button 6 down 0", "button 6 up 0"}));
  injector->releaseAll();
  EXPECT_TRUE(until([&] { return nothingHeld(); }));
}

// The states add up while things are pressed: button 0x100, Shift 1 and Control 4 make 105 for the
// A. On release the button goes first and the plain key last; Shift is up by then, so the same key
// is reported as a small a.
TEST_F(InputTest, ReleaseAllLetsGoOfButtonsThenModifiers) {
  EXPECT_EQ(received({PointerMove{0.5, 0.5}, Button{0, true, 1}, Key{56, true, {}},
                      Key{59, true, {}}, Key{0, true, {}}},
                     4),
            (Events{"button 1 down 0", "down Shift_L 100", "down Control_L 101", "down A 105"}));
  recorder->clear();
  injector->releaseAll();
  until([&] { return recorder->events().size() >= 4; });
  EXPECT_EQ(recorder->events(),
            (Events{"button 1 up 105", "up Shift_L 5", "up Control_L 4", "up a 0"}));
  EXPECT_TRUE(until([&] { return nothingHeld(); }));
}

TEST_F(InputTest, TypesAnyTextUnderEveryLayout) {
  // The carriage return and line feed pair must come out as a single line break, as `typed` shows.
  const std::string text = "Grüße, Ünïcödé ✓ 😀\nline two\r\n\tend";
  const std::string typed = "Grüße, Ünïcödé ✓ 😀\nline two\n\tend";
  // The plain Russian layout has no Latin letters, and the check mark and emoji need more than the
  // ordinary keys of these layouts, so characters without a key are covered too.
  for (const auto* layout : {"us", "de", "ru", "ru,us"}) {
    setLayout(layout);
    // Rebuilds the tables now instead of waiting for the notification, so that typing does not
    // start from the previous layout.
    injector->buildLayout();
    recorder->clear();
    // A modifier the phone holds does not change the text.
    injector->handle(Key{56, true, {}});
    injector->typeText(text);
    injector->handle(Key{56, false, {}});
    EXPECT_TRUE(until([&] { return recorder->text() == typed; }))
        << layout << ": " << recorder->text();
  }
  // Every spare keycode gets its empty mapping back.
  recorder->clear();
  for (int i = 0; i < 40; ++i) spin();
  setLayout("us");
}

// The recorder drops characters beyond U+FFFF from key events as Qt 5 does and pastes on
// Control-V; the user's clipboard (another application's text) is there again afterwards.
TEST_F(InputTest, CharactersBeyondTheBasicPlaneArePastedAndTheClipboardPutBack) {
  recorder = std::make_unique<test::Recorder>(xvfb.name(), true);
  auto user = Pasteboard::create(io);  // the application the user copied from
  user->setText("the user's words");
  auto pasteboard = Pasteboard::create(io);
  // A second injector that is given a pasteboard, which the fixture's own one is not.
  auto keys = InputInjector::create(io, {}, pasteboard.get());
  const std::string text = "a\U0001F44D\U0001F3FDb \U0001F600c\U0001D11E";
  keys->handle(Text{text});
  EXPECT_TRUE(until([&] { return recorder->text() == text; })) << recorder->text();
  // Put back once the last paste has been taken.
  std::string back;
  // Reading is asynchronous, so the inner wait runs the io context until the answer is in. The
  // outer one repeats the whole read, since an early read may still find the pasted text.
  EXPECT_TRUE(until([&] {
    std::optional<Pasteboard::Text> read;
    bool answered = false;
    user->readText(1024, [&](std::optional<Pasteboard::Text> value) {
      read = std::move(value);
      answered = true;
    });
    until([&] { return answered; });
    back = read ? read->text : "(nothing)";
    return back == "the user's words";
  })) << back;
}

// With the lock on, plain key presses would turn "aB" into "Ab", so the injector has to make up
// for it.
TEST_F(InputTest, CapsLockDoesNotChangeTypedText) {
  injector->handle(Key{57, true, {}});
  injector->handle(Key{57, false, {}});
  recorder->clear();
  injector->typeText("aB üÜ ж");
  EXPECT_TRUE(until([&] { return recorder->text() == "aB üÜ ж"; })) << recorder->text();
  injector->handle(Key{57, true, {}});
  injector->handle(Key{57, false, {}});
}

TEST_F(InputTest, ChordsUnderACyrillicLayoutStillFindLatinShortcuts) {
  // Russian is the current group, the Latin one second: Command-C presses the key that is C
  // in the Latin group, which applications match their shortcuts with.
  setLayout("ru,us");
  injector->buildLayout();
  // The recorder names the key by the first group, so the C key shows as Cyrillic_es; what counts
  // is which key is pressed while Control is down.
  EXPECT_EQ(received({Chord{"c", kCommand}}, 4), (Events{"down Control_L 0", "down Cyrillic_es 4",
                                                         "up Cyrillic_es 4", "up Control_L 4"}));
  // Without a shortcut modifier the phone wants the letter itself.
  recorder->clear();
  injector->handle(Chord{"c", {}});
  EXPECT_TRUE(until([&] { return recorder->text() == "c"; })) << recorder->text();
  setLayout("us");
}

TEST_F(InputTest, LabelsFollowTheLayout) {
  // A code without a label gives an empty `KeyLabel`, so a missing key fails the comparison
  // instead of ending the lookup badly.
  auto label = [&](std::uint16_t code) {
    for (const auto& l : injector->keyLabels()) {
      if (l.code == code) return l;
    }
    return KeyLabel{};
  };
  EXPECT_EQ(label(0), (KeyLabel{0, "a", "A", "", ""}));
  EXPECT_EQ(label(18), (KeyLabel{18, "1", "!", "", ""}));
  setLayout("de");
  // The keymap change arrives as an XKB notification.
  EXPECT_TRUE(until([&] { return label(12).option == "@"; }));
  // On this key the German layout has dead accents, which are expected as visible characters.
  EXPECT_EQ(label(24), (KeyLabel{24, "´", "`", "¸", "˛"}));
  setLayout("fr");
  EXPECT_TRUE(until([&] { return label(12).plain == "a"; }));
  EXPECT_EQ(label(18).plain, "&");
  EXPECT_EQ(injector->keyLabels().size(), 48u);
  setLayout("us");
}

TEST_F(InputTest, BadInputLeavesNothingPressed) {
  // About a million characters, far more than can be typed in the short time before
  // `releaseAll()`.
  const std::string huge(1 << 20, 'x');
  const std::vector<InputEvent> events{
      Key{200, true, kCommand},
      Key{65535, true, {}},
      Key{128, true, {}},
      PointerMove{NAN, INFINITY},
      PointerMove{-1e308, 1e308},
      Button{0, true, -7},
      Button{0, true, std::int64_t{1} << 62},
      Button{7, true, 1},
      Scroll{NAN, 1e300},
      Scroll{1e300, -1e300},
      Chord{"", kCommand},
      Chord{"abc", kCommandControl},
      Chord{"\xff\xfe", {}},
      Text{huge},
  };
  // Some of these events may press something with no release to follow, such as the button events
  // with odd counts, so `releaseAll()` has to cover whatever they left down.
  for (const auto& event : events) injector->handle(event);
  for (int i = 0; i < 20; ++i) spin();
  injector->releaseAll();  // the session ends while the text is still being typed
  EXPECT_TRUE(until([&] { return nothingHeld(); }));
  // Nothing more comes once the session has ended.
  for (int i = 0; i < 20; ++i) spin();
  // After this clear a single further event fails the test, so the remaining text has to be
  // dropped and not merely delayed.
  recorder->clear();
  for (int i = 0; i < 20; ++i) spin();
  EXPECT_TRUE(recorder->events().empty());
}

}  // namespace
}  // namespace velloro
