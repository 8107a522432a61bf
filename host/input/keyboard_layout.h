#pragma once

// One keyboard layout of an XKB keymap (a group) as the injector and the phone's key labels
// need it: which key types a character, and what each of the phone's character keys shows.
// A value object: made on the main thread, read only afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/wire/control.h"

struct xkb_keymap;
struct xkb_state;

namespace velloro {

class KeyboardLayout {
 public:
  // `group` is the keymap's current group; `locked` its locked modifiers (Caps Lock and
  // Num Lock change what a key types). Keys in `excluded` are never used for typing.
  KeyboardLayout(xkb_keymap* keymap, std::uint32_t group, std::uint32_t locked,
                 std::set<std::uint8_t> excluded = {});
  ~KeyboardLayout();
  KeyboardLayout(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(const KeyboardLayout&) = delete;

  // A keymap compiled from XKB rule names ("evdev", model "pc105"), e.g. layout "us,ru" with
  // group 1 for the Russian one; null when the names do not compile.
  static std::unique_ptr<KeyboardLayout> fromNames(const std::string& layouts,
                                                   const std::string& variants = "",
                                                   std::uint32_t group = 0,
                                                   const std::string& options = "");

  // The key for a chord: `lowercased` is one lowercase character. From the current group,
  // else from a Latin group of the keymap (shortcuts keep working under a Cyrillic layout).
  struct ChordKey {
    std::uint8_t keycode = 0;
    bool shift = false;
    bool currentGroup = true;
    bool operator==(const ChordKey&) const = default;
  };
  std::optional<ChordKey> chordKey(const std::string& lowercased) const;

  // The key and levels that type one character in the current group with its locks.
  struct TextKey {
    std::uint8_t keycode = 0;
    bool shift = false;
    bool level3 = false;  // AltGr
    bool operator==(const TextKey&) const = default;
  };
  std::optional<TextKey> textKey(char32_t character) const;

  // What a Mac key types with a Carbon-style modifier word (Shift 0x200, Option 0x800, Option
  // being the AltGr level); dead keys give their spacing accent. Empty when the key types
  // nothing in that state, or when Option does not change what it types.
  std::string translateKey(std::uint16_t code, std::uint32_t modifiers) const;
  // The labels of KeyMap::labelKeyCodes, in that order.
  std::vector<KeyLabel> keyLabels() const;

  // The lowercase form of a text (root locale).
  static std::string lowercase(const std::string& text);

  std::optional<std::uint8_t> shiftKeycode() const { return shiftKeycode_; }
  std::optional<std::uint8_t> level3Keycode() const { return level3Keycode_; }
  std::uint32_t group() const { return group_; }
  bool capsLocked() const { return capsLocked_; }
  std::string groupName() const;

 private:
  // Modifier masks of the levels typing can reach.
  enum Level : std::uint8_t { plain = 0, shifted = 1, third = 2, thirdShifted = 3 };

  std::uint32_t mask(std::uint8_t level) const;
  std::optional<std::string> translate(std::uint32_t keycode, std::uint32_t group,
                                       std::uint32_t mods) const;
  void buildChordTable();
  void buildTextTable();

  xkb_keymap* keymap_;
  xkb_state* state_;
  std::uint32_t group_;
  std::uint32_t locked_;
  std::set<std::uint8_t> excluded_;
  std::optional<std::uint8_t> shiftKeycode_;
  std::optional<std::uint8_t> level3Keycode_;
  std::uint32_t shiftMask_ = 0;
  std::uint32_t level3Mask_ = 0;
  bool capsLocked_ = false;
  std::map<std::string, ChordKey> chords_;
  std::map<char32_t, TextKey> text_;
};

}  // namespace velloro
