#pragma once

// The keyboard facts the phone and the host agree on: Mac virtual key codes by name, the
// modifier keys, the character keys whose labels the host reports, and where each Mac key
// sits on a PC keyboard.

#include <array>
#include <cstdint>
#include <optional>

#include "kit/wire/control.h"

namespace velloro::KeyMap {

inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tabKey = 48;
inline constexpr std::uint16_t deleteKey = 51;
inline constexpr std::uint16_t escapeKey = 53;
inline constexpr std::uint16_t leftArrowKey = 123;
inline constexpr std::uint16_t rightArrowKey = 124;
inline constexpr std::uint16_t downArrowKey = 125;
inline constexpr std::uint16_t upArrowKey = 126;

struct ModifierKey {
  std::uint8_t member;  // a Modifiers member
  std::uint16_t code;
};

// The keys the injector presses for a modifier set, in the order it presses and releases them.
inline constexpr std::array<ModifierKey, 4> modifierKeys{{
    {Modifiers::command, 55},
    {Modifiers::shift, 56},
    {Modifiers::option, 58},
    {Modifiers::control, 59},
}};

// The Modifiers member a key code stands for (left or right key); Caps Lock is none.
std::optional<std::uint8_t> modifierForKeyCode(std::uint16_t code);

// The 48 character keys whose labels are reported, in reply order: number row, top row,
// home row, bottom row.
inline constexpr std::array<std::uint16_t, 48> labelKeyCodes{
    10, 50, 18, 19, 20, 21, 23, 22, 26, 28, 25, 29, 27, 24,  //
    12, 13, 14, 15, 17, 16, 32, 34, 31, 35, 33, 30,          //
    0,  1,  2,  3,  5,  4,  38, 40, 37, 41, 39, 42,          //
    6,  7,  8,  9,  11, 45, 46, 43, 47, 44,
};

// The Linux input-event key (KEY_* of linux/input-event-codes.h) at the position of a Mac
// key; nothing for codes above 127 and for keys a PC keyboard does not have (fn, the unused
// codes). An X server's keycode for it is this value + 8.
std::optional<std::uint16_t> evdevKey(std::uint16_t code);

}  // namespace velloro::KeyMap
