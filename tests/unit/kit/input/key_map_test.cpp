#include "kit/input/key_map.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <set>

namespace velloro {
namespace {

TEST(KeyMap, ModifierForKeyCode) {
  const std::pair<std::uint16_t, std::optional<std::uint8_t>> cases[] = {
      {54, Modifiers::command}, {55, Modifiers::command}, {56, Modifiers::shift},
      {60, Modifiers::shift},   {58, Modifiers::option},  {61, Modifiers::option},
      {59, Modifiers::control}, {62, Modifiers::control}, {57, std::nullopt},
      {0, std::nullopt},        {63, std::nullopt},       {300, std::nullopt},
  };
  for (const auto& [code, member] : cases) {
    EXPECT_EQ(KeyMap::modifierForKeyCode(code), member) << code;
  }
  // Every modifier key of the table stands for its own member.
  for (const auto& row : KeyMap::modifierKeys) {
    EXPECT_EQ(KeyMap::modifierForKeyCode(row.code), row.member);
  }
}

TEST(KeyMap, MacKeysSitWhereTheyDoOnAPcKeyboard) {
  const std::pair<std::uint16_t, std::optional<std::uint16_t>> cases[] = {
      {0, KEY_A},
      {12, KEY_Q},
      {10, KEY_102ND},
      {50, KEY_GRAVE},
      {36, KEY_ENTER},
      {48, KEY_TAB},
      {51, KEY_BACKSPACE},
      {53, KEY_ESC},
      {117, KEY_DELETE},
      {57, KEY_CAPSLOCK},
      {55, KEY_LEFTMETA},
      {59, KEY_LEFTCTRL},
      {123, KEY_LEFT},
      {124, KEY_RIGHT},
      {125, KEY_DOWN},
      {126, KEY_UP},
      {122, KEY_F1},
      {111, KEY_F12},
      {82, KEY_KP0},
      {76, KEY_KPENTER},
      {63, std::nullopt},
      {52, std::nullopt},
      {127, std::nullopt},
      {128, std::nullopt},
      {65535, std::nullopt},
  };
  for (const auto& [code, evdev] : cases) EXPECT_EQ(KeyMap::evdevKey(code), evdev) << code;

  // No two Mac keys share a PC key, and every X keycode fits the core protocol.
  std::set<std::uint16_t> seen;
  for (std::uint16_t code = 0; code < 128; ++code) {
    if (const auto evdev = KeyMap::evdevKey(code)) {
      EXPECT_TRUE(seen.insert(*evdev).second) << code;
      EXPECT_LE(*evdev + 8, 255) << code;
    }
  }
}

TEST(KeyMap, LabelKeysAreFortyEightDistinctCharacterKeys) {
  const std::set<std::uint16_t> distinct(KeyMap::labelKeyCodes.begin(),
                                         KeyMap::labelKeyCodes.end());
  EXPECT_EQ(distinct.size(), 48u);
  EXPECT_EQ(KeyMap::labelKeyCodes.front(), 10);
  EXPECT_EQ(KeyMap::labelKeyCodes.back(), 44);
  for (const auto code : KeyMap::labelKeyCodes) EXPECT_TRUE(KeyMap::evdevKey(code)) << code;
}

}  // namespace
}  // namespace velloro
