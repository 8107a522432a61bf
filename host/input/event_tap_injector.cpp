/*
 * Carries out input events as key, button and motion calls on an EventTap. Events and text enter
 * one queue, and pump works through it from the front; typeSome handles text in slices and tells
 * pump when to stop for a timer or a paste. While scheduled_ is set, a later pump is due, so new
 * events wait in line unless restoring_ says the timer only gives spare keycodes back. pressed_
 * holds the modifiers that events ask for and modifierKeysDown_ the keys really down; typing
 * changes only the latter, so restoreModifierKeys can bring it back in line afterwards.
 */
#include "host/input/event_tap_injector.h"

#include <linux/input-event-codes.h>
#include <strings.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <asio/post.hpp>
#include <climits>
#include <cmath>

#include "host/clipboard/pasteboard.h"
#include "host/platform/log.h"
#include "kit/input/key_map.h"
#include "kit/security/graphemes.h"

namespace velloro {
namespace {

// X keycodes on an evdev keyboard are the kernel's key codes plus 8: KEY_ENTER is 28, so Return
// goes out as keycode 36.
constexpr std::uint8_t kEvdevOffset = 8;
constexpr std::uint8_t kControlKey = KEY_LEFTCTRL + kEvdevOffset;
constexpr std::uint8_t kShiftKey = KEY_LEFTSHIFT + kEvdevOffset;
constexpr std::uint8_t kAltKey = KEY_LEFTALT + kEvdevOffset;
constexpr std::uint8_t kSuperKey = KEY_LEFTMETA + kEvdevOffset;
constexpr std::uint8_t kReturnKey = KEY_ENTER + kEvdevOffset;

constexpr std::uint8_t kPrimaryButton = 1;
constexpr std::uint8_t kSecondaryButton = 3;
// Wheel buttons. A positive phone distance is the Mac's positive wheel delta: up (content
// towards the top) for dy, left for dx.
constexpr std::uint8_t kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// Keeps the main loop responsive while a long text goes out.
constexpr int kStepsPerTurn = 200;
// A text needing more than this many different symbol pairs must reuse spares, and typeSome then
// waits remapSettle before a used one changes.
constexpr std::size_t kMostSpares = 16;
// One scroll event turns into at most this many wheel clicks; a larger flick is cut short.
constexpr double kMostWheelClicks = 100;
// A press this long after the phone's last move starts from where the pointer really is, not from
// the remembered position.
constexpr auto kPressWithoutMove = std::chrono::seconds(1);
// The user's clipboard text is put back after a paste only up to this size; larger, the
// characters go as keys.
constexpr std::size_t kLargestRestore = 64 * 1024 * 1024;
// How often waitForPaste looks whether the pasted text was taken.
constexpr auto kPasteCheck = std::chrono::milliseconds(10);

// Limits a fraction to 0..1. NaN fails the first comparison and comes out as 0.
double unit(double value) {
  return value > 0 ? (value > 1 ? 1 : value) : 0;
}

// Clamped before rounding, so that the result fits the signed 16-bit coordinates of the X
// protocol.
std::int32_t coordinate(double value) {
  return static_cast<std::int32_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
}

bool isLineBreak(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Terminals send Control-V on to the program in them. Those of the first list take characters
// beyond U+FFFF from key events; the Qt 5 ones of the second drop them but paste with
// Control-Shift-V.
bool classIn(const std::string& windowClass, std::initializer_list<const char*> names) {
  // The whole name must match, in any case: "xterm" matches "XTerm", a longer name that merely
  // begins with it does not.
  for (const char* name : names) {
    if (strcasecmp(windowClass.c_str(), name) == 0) return true;
  }
  return false;
}

// Tab is left out, so it is looked up in the layout like a printable character. U+0085 lies in
// this range too, which is why callers test isLineBreak first or along with this.
bool isControl(UChar32 c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c < 0xA0);
}

}  // namespace

EventTapInjector::EventTapInjector(asio::io_context& io, std::unique_ptr<EventTap> tap,
                                   InputSettings settings, std::function<Clock::time_point()> now)
    : io_(io),
      tap_(std::move(tap)),
      settings_(settings),
      now_(std::move(now)),
      timer_(io),
      pasteTimer_(io) {
  // run(Scroll) divides by this value, so zero, a negative number, NaN or infinity gives way to
  // the default.
  if (!std::isfinite(settings_.scrollPixelsPerClick) || settings_.scrollPixelsPerClick <= 0) {
    settings_.scrollPixelsPerClick = InputSettings{}.scrollPixelsPerClick;
  }
  // Until setDisplayBounds is called, moves cover the whole root window from its origin at 0,0.
  const auto size = tap_->screenSize();
  boundsWidth_ = size.x;
  boundsHeight_ = size.y;
  tap_->setOnLayoutChange([this, life = std::weak_ptr<int>(life_)](bool keymapChanged) {
    // A change of group or locks alone leaves the spare mappings in place, so the list stays.
    if (life.expired() || !keymapChanged) return;
    // A new keymap replaced our temporary mappings along with everything else.
    spares_.clear();
    // The next loadSpares asks the tap again, as the new keymap may leave other keycodes free.
    sparesLoaded_ = false;
  });
}

// The order matters: the clipboard is put back first, the queue is wiped, and releaseAll lifts
// what is down. releaseAll may only arm a timer for the spares, and that timer would never act
// once life_ is gone, so they are then given back by force without waiting.
EventTapInjector::~EventTapInjector() {
  if (paste_) finishPaste();
  for (auto& pending : queue_) {
    if (auto* text = std::get_if<TextRun>(&pending)) wipe(*text);
  }
  queue_.clear();
  releaseAll();
  restoreSpares(true);
  tap_->setOnLayoutChange(nullptr);
}

// Text becomes a TextRun, which remembers how far it got and can thus go out over several turns of
// the loop; other events are queued as they are.
void EventTapInjector::handle(const InputEvent& event) {
  owner_.check("EventTapInjector::handle");
  if (const auto* text = std::get_if<input::Text>(&event)) {
    if (!text->value.empty()) enqueue(TextRun{text->value});
    return;
  }
  enqueue(event);
}

// The server types the user's password this way: none of it may go on the clipboard.
void EventTapInjector::typeText(const std::string& text) {
  owner_.check("EventTapInjector::typeText");
  // The last flag is noPaste: typeSome then uses only layout keys and spare keycodes for this run.
  if (!text.empty()) enqueue(TextRun{text, 0, false, true});
}

void EventTapInjector::enqueue(Pending pending) {
  queue_.push_back(std::move(pending));
  // This covers a posted pump, a wait for a spare to settle and a paste under way. Pumping now
  // would let this event overtake the text before it.
  if (scheduled_ && !restoring_) return;  // the queue is on its way
  if (scheduled_) {
    // The timer was only going to give the spares back, so new input need not wait for it. The new
    // token also stops a handler that had already expired when cancel was called.
    ++timerToken_;
    timer_.cancel();
  }
  pump();
}

void EventTapInjector::arm(Clock::time_point when) {
  scheduled_ = true;
  const auto token = ++timerToken_;
  // The delay is worked out on the injected clock, then handed to the timer as a duration; a time
  // already past gives zero. Only the latest token may pump, so arming again replaces the earlier
  // wait.
  timer_.expires_after(std::max(when - now_(), Clock::duration::zero()));
  timer_.async_wait([this, life = std::weak_ptr<int>(life_), token](const std::error_code& error) {
    if (error || life.expired() || token != timerToken_) return;
    pump();
  });
}

void EventTapInjector::pump() {
  scheduled_ = false;
  restoring_ = false;
  int budget = kStepsPerTurn;
  while (!queue_.empty()) {
    // Out of steps: the rest goes on in a posted turn, so other handlers get to run. A text of 450
    // plain characters goes out as 200, 200 and 50. The posted call checks scheduled_ again,
    // because releaseAll may have cleared it meanwhile.
    if (budget <= 0) {
      tap_->flush();
      scheduled_ = true;
      asio::post(io_, [this, life = std::weak_ptr<int>(life_)] {
        if (!life.expired() && scheduled_ && !restoring_) pump();
      });
      return;
    }
    if (auto* text = std::get_if<TextRun>(&queue_.front())) {
      // typeSome ends in one of three ways: a time to wait for, pasteUntil_ set for a paste, or
      // neither, when the run is finished or the budget is spent.
      if (const auto wait = typeSome(*text, budget)) {
        tap_->flush();
        arm(*wait);
        return;
      }
      if (pasteUntil_) {
        tap_->flush();
        startPaste();
        return;
      }
      if (text->offset >= text->text.size()) {
        wipe(*text);
        queue_.pop_front();
      }
      continue;
    }
    // Taken off the queue before it runs, because a chord may push its own follow-up work to the
    // front.
    auto pending = std::move(queue_.front());
    queue_.pop_front();
    --budget;
    // Text typed before may have left other modifier keys down than the phone holds.
    restoreModifierKeys();
    if (const auto* event = std::get_if<InputEvent>(&pending)) {
      run(*event);
    } else {
      // Only SyncHeld comes here: the character of a chord has been typed, so the modifiers the
      // chord added are released.
      syncModifiers(held_);
    }
  }
  restoreModifierKeys();
  tap_->flush();
  restoreSpares(false);
}

// For each character the choice is a layout key first, then a paste, then a spare keycode.
// run.offset moves only once a character is dealt with, so a return in between resumes at that
// same character.
std::optional<EventTapInjector::Clock::time_point> EventTapInjector::typeSome(TextRun& run,
                                                                              int& budget) {
  const auto layout = tap_->layout(false);
  // Plain text starts from no modifiers, so a Control held on the phone does not turn letters into
  // shortcuts. A chord's character keeps what is pressed.
  const auto base = run.keepModifiers ? modifierKeycodes(pressed_) : std::vector<std::uint8_t>{};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(run.text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(run.text.size(), INT32_MAX));
  while (budget > 0 && run.offset < static_cast<std::size_t>(length)) {
    auto next = static_cast<std::int32_t>(run.offset);
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    --budget;
    if (c < 0) {  // not UTF-8: skipped
      run.offset = static_cast<std::size_t>(next);
      continue;
    }
    if (isLineBreak(c)) {
      // CR LF is one line break: "a\r\nb" sends a single Return.
      if (c == '\r' && next < length && bytes[next] == '\n') ++next;
      stroke(kReturnKey, base);
      run.offset = static_cast<std::size_t>(next);
      continue;
    }
    if (isControl(c)) {
      run.offset = static_cast<std::size_t>(next);
      continue;
    }
    const auto key = layout ? layout->textKey(static_cast<char32_t>(c)) : std::nullopt;
    // canRemap comes last because it may have to ask the tap for its keycodes; characters beyond
    // U+FFFF are pasted even where spares exist.
    if (!key && pasteboard_ && !run.noPaste && (c > 0xFFFF || !canRemap())) {
      const auto focused = tap_->focusedClass();
      if (classIn(focused,
                  {"XTerm", "UXTerm", "URxvt", "Rxvt", "Gnome-terminal", "Xfce4-terminal",
                   "Mate-terminal", "Tilix", "Terminator", "Lxterminal", "Sakura", "terminology",
                   "Alacritty", "kitty", "st-256color", "Guake", "Tilda", "Roxterm"})) {
        // Holds for the rest of the run, so the focused window is not asked about again; this
        // character falls through to the spare keycodes below.
        run.noPaste = true;
      } else {
        pasteChord_ = classIn(focused, {"konsole", "qterminal", "yakuake"})
                          ? PasteChord::controlShift
                          : PasteChord::control;
        // The offset stays where it is: finishPaste moves it past the pasted text, while
        // refusePaste leaves it so that the same character is tried as a key.
        pasteUntil_ = pasteEnd(run, layout.get());
        return std::nullopt;
      }
    }
    if (key) {
      auto modifiers = base;
      if (key->shift && layout->shiftKeycode()) modifiers.push_back(*layout->shiftKeycode());
      if (key->level3 && layout->level3Keycode()) modifiers.push_back(*layout->level3Keycode());
      stroke(key->keycode, modifiers);
      run.offset = static_cast<std::size_t>(next);
      continue;
    }
    // A letter goes on a spare keycode with its other case, as a lower and upper pair: the
    // server then treats it as a letter, and Shift picks the case whatever Caps Lock says.
    auto keysym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
    // Without a case pair both levels get the same symbol, so Shift makes no difference.
    auto upper = keysym;
    bool shift = false;
    const UChar32 lowerCase = u_tolower(c), upperCase = u_toupper(c);
    // The character must itself be one of the pair. U+01C5 is a titlecase letter that differs from
    // both its lower and its upper case, so it keeps its single symbol.
    if (lowerCase != upperCase && (c == lowerCase || c == upperCase)) {
      const auto lowerSym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(lowerCase));
      const auto upperSym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(upperCase));
      if (lowerSym != XKB_KEY_NoSymbol && upperSym != XKB_KEY_NoSymbol) {
        keysym = lowerSym;
        upper = upperSym;
        // Shift is pressed when the wanted case differs from what Caps Lock gives. For "É" without
        // Caps Lock that is true != false, so Shift; with it, true != true, so none. For "é" with
        // Caps Lock, Shift turns the capital back.
        shift = (c == upperCase) != (layout && layout->capsLocked());
      }
    }
    loadSpares();
    // The character is passed over, and the run goes on with the next. The log line appears once
    // per injector, and only for characters that do have a keysym.
    if (keysym == XKB_KEY_NoSymbol || spares_.empty()) {
      if (keysym != XKB_KEY_NoSymbol && !noSpareLogged_) {
        noSpareLogged_ = true;
        hostLog("input: no free keycode, characters outside the keyboard layout are skipped");
      }
      run.offset = static_cast<std::size_t>(next);
      continue;
    }
    // Both cases of a letter share one mapping, so "é" followed by "É" needs no second remap and
    // no wait.
    auto index = spareFor(keysym, upper);
    if (!index) {
      // A free spare, else the longest unused one; that one must rest a moment after its
      // last key, so that every client has looked the key up before its symbol changes.
      auto oldest = std::find_if(spares_.begin(), spares_.end(),
                                 [](const Spare& spare) { return spare.keysym == 0; });
      if (oldest == spares_.end()) {
        oldest = std::min_element(
            spares_.begin(), spares_.end(),
            [](const Spare& a, const Spare& b) { return a.useOrder < b.useOrder; });
      }
      // A free spare has no symbol that a client could still be looking up, so only a used one
      // waits. The step is handed back because nothing was typed, and typeSome starts again at
      // this character when the timer fires.
      const auto ready = oldest->lastUse + settings_.remapSettle;
      if (oldest->keysym != 0 && now_() < ready) {
        ++budget;
        return ready;
      }
      index = static_cast<std::size_t>(oldest - spares_.begin());
      tap_->remap(oldest->keycode, keysym, upper);
      oldest->keysym = keysym;
      oldest->upper = upper;
    }
    auto modifiers = base;
    if (shift)
      modifiers.push_back(layout && layout->shiftKeycode() ? *layout->shiftKeycode() : kShiftKey);
    stroke(spares_[*index].keycode, modifiers);
    spares_[*index].lastUse = now_();
    // A counter of its own keeps the order of use clear even when several strokes read the same
    // clock time.
    spares_[*index].useOrder = ++uses_;
    run.offset = static_cast<std::size_t>(next);
  }
  return std::nullopt;
}

bool EventTapInjector::canRemap() {
  loadSpares();
  return !spares_.empty();
}

// Finds the end of one paste, as a byte offset beyond run.offset. Neighbouring clusters are joined
// so that they need one clipboard round trip: for two four-byte emoji followed by "a", where the
// layout has only the "a", the end goes from 4 to 8 and stops there.
std::size_t EventTapInjector::pasteEnd(const TextRun& run, const KeyboardLayout* layout) const {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(run.text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(run.text.size(), INT32_MAX));
  auto needsPaste = [&](std::int32_t from, std::int32_t to) {
    while (from < to) {
      UChar32 c = 0;
      U8_NEXT(bytes, from, to, c);
      // Malformed bytes stop the paste as well: U8_NEXT gives a negative value for them, which
      // isControl counts as below 0x20. typeSome then handles breaks, controls and bad bytes
      // itself.
      if (isLineBreak(c) || isControl(c)) return false;
      // Where no keycode can be remapped (a Wayland compositor's keymap is its own), every
      // character the layout lacks is pasted.
      const bool pasted = c > 0xFFFF || (sparesLoaded_ && spares_.empty());
      if (pasted && !(layout && layout->textKey(static_cast<char32_t>(c)))) return true;
    }
    return false;
  };
  auto start = static_cast<std::int32_t>(run.offset);
  auto next = start;
  UChar32 first = 0;
  U8_NEXT(bytes, next, length, first);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* text = utext_openUTF8(nullptr, run.text.data(), length, &status);
  if (U_FAILURE(status) || !characters) {
    utext_close(text);
    return static_cast<std::size_t>(next);  // just this scalar
  }
  characters->setText(text, status);
  std::int32_t end = U_SUCCESS(status) ? characters->following(start) : next;
  // At least the first scalar is covered, so each finished paste moves the run forward.
  if (end == icu::BreakIterator::DONE || end <= start) end = next;
  while (U_SUCCESS(status) && end < length) {
    const auto after = characters->following(end);
    if (after == icu::BreakIterator::DONE || !needsPaste(end, after)) break;
    end = after;
  }
  utext_close(text);
  return static_cast<std::size_t>(end);
}

// First the user's clipboard is read, so that it can be put back: a secret (which its owner
// would clear later), something other than text, or text too large to hold are left alone,
// and the characters then go as keys.
void EventTapInjector::startPaste() {
  // No timer runs yet, but the flag keeps enqueue from pumping while the clipboard's answers are
  // awaited. New events are only added at the back, so the run stays at the front of the queue.
  scheduled_ = true;
  restoring_ = false;
  // finishPaste and releaseAll raise the token too, so an answer that comes after either is
  // dropped. The life check goes first, since the injector itself may be gone by then.
  const auto token = ++pasteToken_;
  auto current = [this, life = std::weak_ptr<int>(life_), token] {
    return !life.expired() && token == pasteToken_;
  };
  pasteboard_->readConcealed([this, current](bool concealed) {
    if (!current()) return;
    if (concealed) return refusePaste("the clipboard holds a secret");
    pasteboard_->readText(kLargestRestore, [this, current](std::optional<Pasteboard::Text> text) {
      if (!current()) return;
      std::optional<std::string> saved;
      if (text && !text->whole) return refusePaste("the clipboard's text is too large to keep");
      if (text) {
        // With no text and no other content, saved stays empty, which tells finishPaste there is
        // nothing to put back.
        saved = std::move(text->text);
      } else if (pasteboard_->hasContent()) {
        return refusePaste("the clipboard holds something other than text");
      }
      const auto& run = std::get<TextRun>(queue_.front());
      paste(run.text.substr(run.offset, *pasteUntil_ - run.offset), std::move(saved));
    });
  });
}

// Gives up pasting for this run only. The offset has not moved, so pump meets the same character
// again and sends it through a spare keycode if it can; a later run may try the clipboard anew.
void EventTapInjector::refusePaste(const std::string& why) {
  if (!noPasteLogged_) {
    noPasteLogged_ = true;
    hostLog("input: characters beyond U+FFFF typed as keys, " + why);
  }
  pasteUntil_.reset();
  std::get<TextRun>(queue_.front()).noPaste = true;
  pump();
}

void EventTapInjector::paste(const std::string& text, std::optional<std::string> saved) {
  const auto layout = tap_->layout(false);
  const auto key = layout ? layout->chordKey("v") : std::nullopt;
  // Checked before setText, so a refusal here leaves the user's clipboard untouched.
  if (!key) return refusePaste("no key types V");
  pasteboard_->setText(text);
  // The count is read after setText and before the chord, as the mark against which waitForPaste
  // sees that the text was fetched.
  paste_ = Paste{std::move(saved), pasteboard_->servedCount(), now_() + settings_.pasteLimit};
  if (pasteChord_ == PasteChord::controlShift) {
    stroke(key->keycode, {kControlKey, layout->shiftKeycode().value_or(kShiftKey)});
  } else {
    // stroke lifts every other modifier key first, so a Shift held on the phone does not alter the
    // paste chord; restoreModifierKeys presses it again.
    stroke(key->keycode, {kControlKey});
  }
  restoreModifierKeys();
  tap_->flush();
  waitForPaste();
}

// Polls until the served count rises or the time limit passes. Both end in finishPaste, so an
// application that ignores the chord holds up the queue no longer than pasteLimit, and its text is
// not tried again.
void EventTapInjector::waitForPaste() {
  if (pasteboard_->servedCount() > paste_->served || now_() >= paste_->until) {
    if (pasteboard_->servedCount() == paste_->served) {
      hostLog("input: no application took the pasted text");
    }
    return finishPaste();
  }
  pasteTimer_.expires_after(kPasteCheck);
  pasteTimer_.async_wait(
      [this, life = std::weak_ptr<int>(life_), token = pasteToken_](const std::error_code& error) {
        if (error || life.expired() || token != pasteToken_) return;
        waitForPaste();
      });
}

// Ends a paste that was taken, timed out or was cut off. The raised token silences a poll still
// pending. When releaseAll has already cleared pasteUntil_, only the clipboard is put back and no
// pump is posted.
void EventTapInjector::finishPaste() {
  auto done = std::move(*paste_);
  paste_.reset();
  ++pasteToken_;
  // An empty clipboard keeps the pasted text: the port cannot empty it, and nothing is lost.
  if (done.saved) {
    pasteboard_->setText(*done.saved);
    std::fill(done.saved->begin(), done.saved->end(), '\0');
  }
  if (!pasteUntil_) return;
  const auto until = *std::exchange(pasteUntil_, std::nullopt);
  if (queue_.empty()) return;
  if (auto* run = std::get_if<TextRun>(&queue_.front())) run->offset = until;
  scheduled_ = true;
  asio::post(io_, [this, life = std::weak_ptr<int>(life_)] {
    if (!life.expired() && scheduled_ && !restoring_) pump();
  });
}

// Typed text may be a password: it does not stay behind in freed memory.
void EventTapInjector::wipe(TextRun& run) {
  std::fill(run.text.begin(), run.text.end(), '\0');
  run.text.clear();
}

void EventTapInjector::run(const InputEvent& event) {
  std::visit([this](const auto& value) { run(value); }, event);
}

void EventTapInjector::run(const input::PointerMove& move) {
  // The last pixel is the width less one: on a 1920 wide display at 0, a fraction of 1 lands on
  // 1919. A width of zero stays at the origin.
  positionX_ = boundsX_ + std::max(boundsWidth_ - 1, 0.0) * unit(move.x);
  positionY_ = boundsY_ + std::max(boundsHeight_ - 1, 0.0) * unit(move.y);
  lastMove_ = now_();
  postPosition();
}

void EventTapInjector::run(const input::Button& button) {
  // Phone button 1 is the secondary one and any other number the primary, so several phone buttons
  // can share one X button.
  const std::uint8_t x = button.button == 1 ? kSecondaryButton : kPrimaryButton;
  const auto real = tap_->pointerLocation();
  if (button.down) {
    // The computer's own mouse may have moved since the phone's last move.
    if (real && buttonsDown_.empty() && (!lastMove_ || now_() - *lastMove_ > kPressWithoutMove)) {
      // Only with no button down, so that a drag in progress keeps its place.
      positionX_ = real->x;
      positionY_ = real->y;
    }
    const bool added = buttonsDown_.insert(button.button).second;
    moveTo(real);
    // Counts the phone buttons behind one X button. If 0 and 2 are both pressed, the first press
    // sends the button down, and only the release of the last one sends it up. A repeated press of
    // the same button is not counted again.
    if (added && xButtonsDown_[x]++ == 0) tap_->button(x, true);
    return;
  }
  // X counts clicks by time itself; a release of a button not held has nothing to undo.
  if (!buttonsDown_.erase(button.button)) return;
  moveTo(real);
  if (--xButtonsDown_[x] == 0) {
    xButtonsDown_.erase(x);
    tap_->button(x, false);
  }
}

void EventTapInjector::run(const input::Scroll& scroll) {
  if (!std::isfinite(scroll.dx) || !std::isfinite(scroll.dy)) return;
  const double perClick = settings_.scrollPixelsPerClick;
  remainderX_ += scroll.dx;
  remainderY_ += scroll.dy;
  // Whole clicks are split off and the rest is carried over. With 10 pixels a click, a dy of 25
  // gives two clicks up and leaves 5; a following -12 makes that -7, which sends nothing yet.
  double clicksX = std::trunc(remainderX_ / perClick);
  double clicksY = std::trunc(remainderY_ / perClick);
  if (clicksX == 0 && clicksY == 0) return;
  // The fractions stay, with their signs.
  remainderX_ = std::fmod(remainderX_, perClick);
  remainderY_ = std::fmod(remainderY_, perClick);
  // The remainder was reduced before this cut, so clicks over the limit are dropped and do not
  // turn up with the next event.
  clicksX = std::clamp(clicksX, -kMostWheelClicks, kMostWheelClicks);
  clicksY = std::clamp(clicksY, -kMostWheelClicks, kMostWheelClicks);
  auto wheel = [this](std::uint8_t button, double clicks) {
    for (int i = 0; i < static_cast<int>(clicks); ++i) {
      tap_->button(button, true);
      tap_->button(button, false);
    }
  };
  // Zero clicks choose the "down" button here, but the loop then sends nothing.
  wheel(clicksY > 0 ? kWheelUp : kWheelDown, std::abs(clicksY));
  wheel(clicksX > 0 ? kWheelLeft : kWheelRight, std::abs(clicksX));
}

void EventTapInjector::run(const input::Text& text) {
  if (!text.value.empty()) enqueue(TextRun{text.value});
}

void EventTapInjector::run(const input::Key& key) {
  if (const auto member = KeyMap::modifierForKeyCode(key.code)) {
    // A right-side modifier comes out as the left-side key.
    held_.rawValue = key.down ? (held_.rawValue | *member) : (held_.rawValue & ~*member);
    syncModifiers(held_);
    return;
  }
  const auto evdev = KeyMap::evdevKey(key.code);
  if (!evdev) return;
  const auto keycode = static_cast<std::uint8_t>(*evdev + kEvdevOffset);
  if (key.down) {
    // The modifiers go down before the key and, on its release, come up after it, so the
    // application sees the key inside them both times.
    syncModifiers(held_ | key.modifiers);
    tap_->key(keycode, true);
    keysDown_.insert(keycode);
  } else {
    tap_->key(keycode, false);
    keysDown_.erase(keycode);
    syncModifiers(held_);
  }
}

void EventTapInjector::run(const input::Chord& chord) {
  // Anything but exactly one whole character is ignored.
  if (graphemeCount(chord.character) != 1) return;
  const auto lower = KeyboardLayout::lowercase(chord.character);
  const auto layout = tap_->layout(false);
  const auto key = layout ? layout->chordKey(lower) : std::nullopt;
  const bool shortcut = (chord.modifiers.rawValue &
                         (Modifiers::command | Modifiers::option | Modifiers::control)) != 0;
  // A key of another group types that group's character: only shortcuts go there.
  if (key && (key->currentGroup || shortcut)) {
    Modifiers target = held_ | chord.modifiers;
    // The key is looked up by its lower-case character, so a chord on "C" finds the key of "c" and
    // gets its Shift back here.
    if (key->shift || lower != chord.character) target = target | Modifiers{Modifiers::shift};
    syncModifiers(target);
    tap_->key(key->keycode, true);
    tap_->key(key->keycode, false);
    syncModifiers(held_);
    return;
  }
  // Not on the keyboard: typed like text, with the chord's modifiers held around it.
  syncModifiers(held_ | chord.modifiers);
  // Pushed in reverse: the character ends up in front, followed by the step that releases the
  // chord's modifiers, and both run before events queued earlier. The character is marked to keep
  // the modifiers and never to be pasted.
  queue_.push_front(SyncHeld{});
  queue_.push_front(TextRun{chord.character, 0, true, true});
}

std::uint8_t EventTapInjector::modifierKeycode(std::uint8_t member) const {
  switch (member) {
    case Modifiers::command:
      return settings_.commandIsSuper ? kSuperKey : kControlKey;
    case Modifiers::shift:
      return kShiftKey;
    case Modifiers::option:
      return kAltKey;
    default:
      return kControlKey;
  }
}

std::vector<std::uint8_t> EventTapInjector::modifierKeycodes(Modifiers modifiers) const {
  std::vector<std::uint8_t> keycodes;
  for (const auto& row : KeyMap::modifierKeys) {
    if (!modifiers.contains(row.member)) continue;
    const auto keycode = modifierKeycode(row.member);
    // Command and Control may give the same keycode, which is listed once.
    if (std::find(keycodes.begin(), keycodes.end(), keycode) == keycodes.end()) {
      keycodes.push_back(keycode);
    }
  }
  return keycodes;
}

void EventTapInjector::syncModifiers(Modifiers target) {
  for (const auto& row : KeyMap::modifierKeys) {
    const bool want = target.contains(row.member);
    if (want == pressed_.contains(row.member)) continue;
    // pressed_ changes first, because applyModifierKey reads it to decide whether the key is still
    // needed.
    pressed_.rawValue = want ? (pressed_.rawValue | row.member) : (pressed_.rawValue & ~row.member);
    applyModifierKey(modifierKeycode(row.member));
  }
}

void EventTapInjector::applyModifierKey(std::uint8_t keycode) {
  // With Command mapped to Control and both held, letting go of Command still finds Control in
  // need of the key, so no release is sent until Control goes as well.
  bool needed = false;
  for (const auto& row : KeyMap::modifierKeys) {
    needed = needed || (pressed_.contains(row.member) && modifierKeycode(row.member) == keycode);
  }
  if (needed == modifierKeysDown_.contains(keycode)) return;
  tap_->key(keycode, needed);
  if (needed) {
    modifierKeysDown_.insert(keycode);
  } else {
    modifierKeysDown_.erase(keycode);
  }
}

// Works on modifierKeysDown_ alone and leaves pressed_ as it was. Keys no longer wanted come up
// before new ones go down, and a key already in the right state gets no event.
void EventTapInjector::setModifierKeys(const std::vector<std::uint8_t>& keycodes) {
  for (auto it = modifierKeysDown_.begin(); it != modifierKeysDown_.end();) {
    if (std::find(keycodes.begin(), keycodes.end(), *it) != keycodes.end()) {
      ++it;
      continue;
    }
    tap_->key(*it, false);
    it = modifierKeysDown_.erase(it);
  }
  for (const auto keycode : keycodes) {
    if (modifierKeysDown_.insert(keycode).second) tap_->key(keycode, true);
  }
}

void EventTapInjector::restoreModifierKeys() {
  setModifierKeys(modifierKeycodes(pressed_));
}

// The modifier keys stay down afterwards, so a run of capitals does not press Shift anew for each
// letter; pump restores them when the text is through.
void EventTapInjector::stroke(std::uint8_t keycode, std::vector<std::uint8_t> modifierKeys) {
  setModifierKeys(modifierKeys);
  tap_->key(keycode, true);
  tap_->key(keycode, false);
}

void EventTapInjector::postPosition() {
  tap_->motion(TapPoint{coordinate(positionX_), coordinate(positionY_)});
}

void EventTapInjector::moveTo(const std::optional<TapPoint>& real) {
  // A move to where the pointer already is would still reach clients as motion.
  const TapPoint at{coordinate(positionX_), coordinate(positionY_)};
  // An unreadable position counts as a different one, so the move is sent.
  if (!real || *real != at) tap_->motion(at);
}

void EventTapInjector::releaseAll() {
  owner_.check("EventTapInjector::releaseAll");
  // The user's clipboard comes back at once; the text not pasted yet goes with the rest.
  pasteUntil_.reset();
  if (paste_) {
    finishPaste();
  } else {
    // No paste has begun, but startPaste may still be waiting for the clipboard; its answers must
    // not touch the emptied queue.
    ++pasteToken_;
  }
  bool untyped = false;
  for (auto& pending : queue_) {
    if (auto* text = std::get_if<TextRun>(&pending)) {
      untyped = true;
      wipe(*text);
    }
  }
  queue_.clear();
  if (scheduled_) {
    // A posted pump cannot be cancelled like the timer; it finds scheduled_ cleared and does
    // nothing.
    ++timerToken_;
    timer_.cancel();
    scheduled_ = false;
    restoring_ = false;
  }
  for (const auto& [button, holders] : xButtonsDown_) tap_->button(button, false);
  buttonsDown_.clear();
  xButtonsDown_.clear();
  held_ = {};
  for (const auto& row : KeyMap::modifierKeys) {
    if (!pressed_.contains(row.member)) continue;
    pressed_.rawValue &= ~row.member;
    applyModifierKey(modifierKeycode(row.member));
  }
  // Lifts what the loop above does not know of, such as a Shift or third-level key left down by
  // text that stopped to wait for a spare.
  setModifierKeys({});
  // Unlike a Mac, an X server repeats a key that stays down: nothing the phone left down
  // outlives its session.
  for (const auto keycode : keysDown_) tap_->key(keycode, false);
  keysDown_.clear();
  remainderX_ = remainderY_ = 0;
  lastMove_.reset();
  tap_->flush();
  // Comes after the timer was reset, since it may arm it again to give the spares back once they
  // have settled.
  restoreSpares(false);
  if (untyped) hostLog("input: text not typed yet was dropped, the session ended");
}

void EventTapInjector::setDisplayBounds(const DisplayBounds& bounds) {
  owner_.check("EventTapInjector::setDisplayBounds");
  boundsX_ = static_cast<double>(bounds.x);
  boundsY_ = static_cast<double>(bounds.y);
  boundsWidth_ = static_cast<double>(bounds.width);
  boundsHeight_ = static_cast<double>(bounds.height);
}

void EventTapInjector::buildLayout() {
  owner_.check("EventTapInjector::buildLayout");
  // The result is not needed: the call makes the tap read the keymap anew.
  tap_->layout(true);
}

std::vector<KeyLabel> EventTapInjector::keyLabels() {
  owner_.check("EventTapInjector::keyLabels");
  const auto layout = tap_->layout(false);
  return layout ? layout->keyLabels() : std::vector<KeyLabel>{};
}

// Both levels must match, as the same lower symbol may stand alone or be paired with its capital.
std::optional<std::size_t> EventTapInjector::spareFor(std::uint32_t keysym, std::uint32_t upper) {
  for (std::size_t i = 0; i < spares_.size(); ++i) {
    if (spares_[i].keysym == keysym && spares_[i].upper == upper) return i;
  }
  return std::nullopt;
}

std::size_t EventTapInjector::mappedSpares() const {
  return static_cast<std::size_t>(
      std::count_if(spares_.begin(), spares_.end(), [](const Spare& s) { return s.keysym != 0; }));
}

void EventTapInjector::loadSpares() {
  if (sparesLoaded_) return;
  // Set even when the tap offers no keycode: pasteEnd takes a loaded but empty list to mean that
  // nothing can be remapped.
  sparesLoaded_ = true;
  spares_.clear();
  for (const auto keycode : tap_->spareKeycodes()) {
    if (spares_.size() == kMostSpares) break;
    spares_.push_back(Spare{keycode});
  }
}

// Takes the symbols off the spares once the last stroke on any of them has settled, as clients may
// still be looking that key up. With force it does not wait.
void EventTapInjector::restoreSpares(bool force) {
  Clock::time_point last{};
  for (const auto& spare : spares_) {
    if (spare.keysym != 0) last = std::max(last, spare.lastUse);
  }
  if (mappedSpares() == 0) return;
  const auto due = last + settings_.remapSettle;
  if (!force && now_() < due) {
    arm(due);
    // Marks the wait as one that enqueue may cut short. When the timer does fire, pump finds the
    // queue empty and comes back here.
    restoring_ = true;
    return;
  }
  for (auto& spare : spares_) {
    if (spare.keysym == 0) continue;
    tap_->remap(spare.keycode, 0, 0);
    spare.keysym = spare.upper = 0;
  }
  tap_->flush();
}

}  // namespace velloro
