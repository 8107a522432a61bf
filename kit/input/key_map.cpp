#include "kit/input/key_map.h"

#include <linux/input-event-codes.h>

namespace velloro::KeyMap {
namespace {

constexpr std::uint16_t none = 0;  // KEY_RESERVED: no such key on a PC keyboard

// Indexed by Mac virtual key code. By position, not by label: the X server's layout gives
// each key its character, as the Mac's layout does for the Mac codes.
constexpr std::array<std::uint16_t, 128> kEvdevKeys{
    KEY_A,          KEY_S,          KEY_D,          KEY_F,           // 0-3
    KEY_H,          KEY_G,          KEY_Z,          KEY_X,           // 4-7
    KEY_C,          KEY_V,          KEY_102ND,      KEY_B,           // 8-11: 10 is the ISO key
    KEY_Q,          KEY_W,          KEY_E,          KEY_R,           // 12-15
    KEY_Y,          KEY_T,          KEY_1,          KEY_2,           // 16-19
    KEY_3,          KEY_4,          KEY_6,          KEY_5,           // 20-23
    KEY_EQUAL,      KEY_9,          KEY_7,          KEY_MINUS,       // 24-27
    KEY_8,          KEY_0,          KEY_RIGHTBRACE, KEY_O,           // 28-31
    KEY_U,          KEY_LEFTBRACE,  KEY_I,          KEY_P,           // 32-35
    KEY_ENTER,      KEY_L,          KEY_J,          KEY_APOSTROPHE,  // 36-39
    KEY_K,          KEY_SEMICOLON,  KEY_BACKSLASH,  KEY_COMMA,       // 40-43
    KEY_SLASH,      KEY_N,          KEY_M,          KEY_DOT,         // 44-47
    KEY_TAB,        KEY_SPACE,      KEY_GRAVE,      KEY_BACKSPACE,   // 48-51
    none,           KEY_ESC,        KEY_RIGHTMETA,  KEY_LEFTMETA,    // 52-55
    KEY_LEFTSHIFT,  KEY_CAPSLOCK,   KEY_LEFTALT,    KEY_LEFTCTRL,    // 56-59
    KEY_RIGHTSHIFT, KEY_RIGHTALT,   KEY_RIGHTCTRL,  none,            // 60-63: 63 is fn
    KEY_F17,        KEY_KPDOT,      none,           KEY_KPASTERISK,  // 64-67
    none,           KEY_KPPLUS,     none,           KEY_NUMLOCK,     // 68-71: keypad Clear
    KEY_VOLUMEUP,   KEY_VOLUMEDOWN, KEY_MUTE,       KEY_KPSLASH,     // 72-75
    KEY_KPENTER,    none,           KEY_KPMINUS,    KEY_F18,         // 76-79
    KEY_F19,        KEY_KPEQUAL,    KEY_KP0,        KEY_KP1,         // 80-83
    KEY_KP2,        KEY_KP3,        KEY_KP4,        KEY_KP5,         // 84-87
    KEY_KP6,        KEY_KP7,        KEY_F20,        KEY_KP8,         // 88-91
    KEY_KP9,        KEY_YEN,        KEY_RO,         KEY_KPJPCOMMA,   // 92-95: JIS keys
    KEY_F5,         KEY_F6,         KEY_F7,         KEY_F3,          // 96-99
    KEY_F8,         KEY_F9,         KEY_MUHENKAN,   KEY_F11,         // 100-103: 102 is Eisu
    KEY_HENKAN,     KEY_F13,        KEY_F16,        KEY_F14,         // 104-107: 104 is Kana
    none,           KEY_F10,        KEY_COMPOSE,    KEY_F12,         // 108-111: 110 is the menu key
    none,           KEY_F15,        KEY_INSERT,     KEY_HOME,        // 112-115: 114 is Help
    KEY_PAGEUP,     KEY_DELETE,     KEY_F4,         KEY_END,         // 116-119
    KEY_F2,         KEY_PAGEDOWN,   KEY_F1,         KEY_LEFT,        // 120-123
    KEY_RIGHT,      KEY_DOWN,       KEY_UP,         none,            // 124-127
};

}  // namespace

std::optional<std::uint8_t> modifierForKeyCode(std::uint16_t code) {
  switch (code) {
    case 54:
    case 55:
      return Modifiers::command;
    case 56:
    case 60:
      return Modifiers::shift;
    case 58:
    case 61:
      return Modifiers::option;
    case 59:
    case 62:
      return Modifiers::control;
    default:
      return std::nullopt;
  }
}

std::optional<std::uint16_t> evdevKey(std::uint16_t code) {
  if (code >= kEvdevKeys.size() || kEvdevKeys[code] == none) return std::nullopt;
  return kEvdevKeys[code];
}

}  // namespace velloro::KeyMap
