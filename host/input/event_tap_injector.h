#pragma once

// The phone's input carried out through an EventTap: pointer, buttons, wheel, keys by
// position, chords through the keyboard layout, and any Unicode text (through the layout where
// it has the character, else through a spare keycode mapped to it for a moment, or, for
// characters beyond U+FFFF and where no keycode can be remapped, pasted through the clipboard).

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "host/input/event_tap.h"
#include "host/input/input_injector.h"
#include "host/platform/owner_thread.h"

namespace velloro {

// Owned by the main thread, like its tap; timers and the tap's handler run there too.
// Events are carried out in the order they arrive: while text is still being typed (it waits
// between remappings of its spare keycodes), later events wait behind it.
class EventTapInjector final : public InputInjector {
 public:
  using Clock = std::chrono::steady_clock;

  EventTapInjector(asio::io_context& io, std::unique_ptr<EventTap> tap, InputSettings settings,
                   std::function<Clock::time_point()> now = Clock::now);
  ~EventTapInjector() override;

  // Characters beyond U+FFFF that the layout lacks, and every character it lacks where the tap
  // has no spare keycode, go through this clipboard with the paste chord, and the user's
  // clipboard is put back afterwards. Not owned; outlives the injector.
  void pasteThrough(Pasteboard* pasteboard) {
    owner_.check("EventTapInjector::pasteThrough");
    pasteboard_ = pasteboard;
  }

  void handle(const InputEvent& event) override;
  void typeText(const std::string& text) override;
  void releaseAll() override;
  void setDisplayBounds(const DisplayBounds& bounds) override;
  void buildLayout() override;
  std::vector<KeyLabel> keyLabels() override;

  // Nothing waits to be typed and no spare keycode holds a temporary mapping.
  bool idle() const { return queue_.empty() && mappedSpares() == 0; }
  Modifiers heldModifiers() const { return held_; }
  Modifiers pressedModifiers() const { return pressed_; }
  const std::set<std::int64_t>& buttonsDown() const { return buttonsDown_; }
  double scrollRemainderX() const { return remainderX_; }
  double scrollRemainderY() const { return remainderY_; }
  bool hasLastMove() const { return lastMove_.has_value(); }

 private:
  struct TextRun {
    std::string text;
    std::size_t offset = 0;
    bool keepModifiers = false;  // a chord's character: its modifiers stay pressed
    bool noPaste = false;        // the clipboard could not be put back: keys only
  };
  // How the focused application pastes: terminals take these characters as keys, or paste
  // with Control-Shift-V.
  enum class PasteChord { none, control, controlShift };
  // A paste under way: the user's text to put back, and how to tell the text was taken.
  struct Paste {
    std::optional<std::string> saved;
    std::int64_t served = 0;
    Clock::time_point until{};
  };
  struct SyncHeld {};
  using Pending = std::variant<InputEvent, TextRun, SyncHeld>;

  struct Spare {
    std::uint8_t keycode = 0;
    std::uint32_t keysym = 0;  // 0: no symbol
    std::uint32_t upper = 0;   // the upper-case level
    Clock::time_point lastUse{};
    std::uint64_t useOrder = 0;
  };

  void enqueue(Pending pending);
  static void wipe(TextRun& run);
  void pump();
  // Types from the run until it ends, the budget is spent, or a spare keycode must settle
  // (then the time it may be used again).
  std::optional<Clock::time_point> typeSome(TextRun& run, int& budget);
  // Where the paste that starts at the run's offset ends: the whole characters (grapheme
  // clusters) from there on that hold a scalar the layout lacks and keys cannot bring.
  std::size_t pasteEnd(const TextRun& run, const KeyboardLayout* layout) const;
  // Some keycode can take a character for a moment.
  bool canRemap();
  void startPaste();
  void refusePaste(const std::string& why);
  void paste(const std::string& text, std::optional<std::string> saved);
  void waitForPaste();
  void finishPaste();
  void run(const InputEvent& event);
  void run(const input::PointerMove& move);
  void run(const input::Button& button);
  void run(const input::Scroll& scroll);
  void run(const input::Text& text);
  void run(const input::Key& key);
  void run(const input::Chord& chord);

  std::uint8_t modifierKeycode(std::uint8_t member) const;
  std::vector<std::uint8_t> modifierKeycodes(Modifiers modifiers) const;
  void syncModifiers(Modifiers target);
  // Presses or releases one modifier key so that it is down exactly while a pressed
  // modifier needs it (Command and Control share the Control key).
  void applyModifierKey(std::uint8_t keycode);
  // Exactly these modifier keys down, whatever the phone holds (typing text).
  void setModifierKeys(const std::vector<std::uint8_t>& keycodes);
  void restoreModifierKeys();
  void stroke(std::uint8_t keycode, std::vector<std::uint8_t> modifierKeys);
  void postPosition();
  // The button events' position: the pointer goes there first unless it is there (`real`).
  void moveTo(const std::optional<TapPoint>& real);

  std::optional<std::size_t> spareFor(std::uint32_t keysym, std::uint32_t upper);
  std::size_t mappedSpares() const;
  void loadSpares();
  void restoreSpares(bool force);
  void arm(Clock::time_point when);

  asio::io_context& io_;
  std::unique_ptr<EventTap> tap_;
  InputSettings settings_;
  std::function<Clock::time_point()> now_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  double boundsX_ = 0, boundsY_ = 0, boundsWidth_ = 0, boundsHeight_ = 0;
  double positionX_ = 0, positionY_ = 0;
  std::optional<Clock::time_point> lastMove_;
  std::set<std::int64_t> buttonsDown_;
  std::map<std::uint8_t, int> xButtonsDown_;  // X button -> phone buttons holding it
  Modifiers held_;
  Modifiers pressed_;
  std::set<std::uint8_t> modifierKeysDown_;  // X keycodes
  std::set<std::uint8_t> keysDown_;          // ordinary keys the phone holds
  double remainderX_ = 0, remainderY_ = 0;

  std::deque<Pending> queue_;
  bool scheduled_ = false;  // pump runs later (posted, or a timer for a spare to settle)
  bool restoring_ = false;  // the timer waits to give the spares back
  asio::steady_timer timer_;
  std::uint64_t timerToken_ = 0;
  std::vector<Spare> spares_;
  std::uint64_t uses_ = 0;
  bool sparesLoaded_ = false;
  bool noSpareLogged_ = false;

  Pasteboard* pasteboard_ = nullptr;
  std::optional<std::size_t> pasteUntil_;  // typeSome found text to paste, up to here
  PasteChord pasteChord_ = PasteChord::control;
  std::optional<Paste> paste_;
  std::uint64_t pasteToken_ = 0;  // answers for an earlier paste are ignored
  asio::steady_timer pasteTimer_;
  bool noPasteLogged_ = false;
  OwnerThread owner_;
};

}  // namespace velloro
