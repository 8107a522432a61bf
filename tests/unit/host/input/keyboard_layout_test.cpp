/*
 * Compiles real XKB layouts by name and checks three lookups on them: the labels drawn on keys,
 * the key that types a character, and the key to press for a shortcut. Label codes come from
 * KeyMap::labelKeyCodes, while the text and chord lookups answer with X keycodes, which are the
 * kernel's key codes plus 8. A text lookup stays in the active group, and a chord lookup may fall
 * back to another one.
 */
#include "host/input/keyboard_layout.h"

#include <gtest/gtest.h>

#include "kit/input/key_map.h"

namespace velloro {

// GoogleTest finds this through the namespace of KeyLabel, so it has to stay outside the unnamed
// namespace below; there it would not be found and failures would print raw bytes.
void PrintTo(const KeyLabel& label, std::ostream* out) {
  *out << label.code << " [" << label.plain << "] [" << label.shift << "] [" << label.option
       << "] [" << label.optionShift << "]";
}

namespace {

// A missing code gives an empty label, which then fails the comparison with a readable message.
KeyLabel labelOf(const std::vector<KeyLabel>& labels, std::uint16_t code) {
  for (const auto& label : labels) {
    if (label.code == code) return label;
  }
  return {};
}

TEST(KeyboardLayout, LabelsFollowTheLayout) {
  struct Case {
    const char* layout;
    KeyLabel label;
  };
  const Case cases[] = {
      {"us", {0, "a", "A", "", ""}},    {"us", {18, "1", "!", "", ""}},
      {"us", {50, "`", "~", "", ""}},   {"de", {12, "q", "Q", "@", "Ω"}},
      {"de", {16, "z", "Z", "←", "¥"}},  // the key right of T types z
      {"de", {24, "´", "`", "¸", "˛"}},  // dead keys give their spacing accents
      {"de", {50, "^", "°", "′", "″"}}, {"de", {33, "ü", "Ü", "¨", "˚"}},
      {"fr", {12, "a", "A", "æ", "Æ"}}, {"fr", {18, "&", "1", "¹", "¡"}},
      {"fr", {33, "^", "¨", "¨", "˚"}},
  };
  for (const auto& c : cases) {
    const auto layout = KeyboardLayout::fromNames(c.layout);
    ASSERT_TRUE(layout) << c.layout;
    const auto labels = layout->keyLabels();
    // The size has to match before the loop, which indexes both lists with the same i.
    ASSERT_EQ(labels.size(), KeyMap::labelKeyCodes.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_EQ(labels[i].code, KeyMap::labelKeyCodes[i]);
    }
    EXPECT_EQ(labelOf(labels, c.label.code), c.label) << c.layout << " " << c.label.code;
  }
}

TEST(KeyboardLayout, TextKeysWithTheirLevels) {
  using TextKey = KeyboardLayout::TextKey;
  const auto de = KeyboardLayout::fromNames("de");
  ASSERT_TRUE(de);
  // The fields are keycode, Shift and the level 3 modifier. On the German layout @ is AltGr with
  // the Q key, so it gives 24, no Shift, level 3.
  EXPECT_EQ(de->textKey(U'ü'), (TextKey{34, false, false}));
  EXPECT_EQ(de->textKey(U'Ü'), (TextKey{34, true, false}));
  EXPECT_EQ(de->textKey(U'@'), (TextKey{24, false, true}));
  EXPECT_EQ(de->textKey(U'z'), (TextKey{29, false, false}));
  EXPECT_FALSE(de->textKey(U'´'));  // a dead key types nothing by itself
  EXPECT_FALSE(de->textKey(U'✓'));
  EXPECT_TRUE(de->level3Keycode());

  const auto us = KeyboardLayout::fromNames("us");
  EXPECT_EQ(us->textKey(U'1'), (TextKey{10, false, false}));  // not the keypad's 1
  EXPECT_EQ(us->textKey(U'*'), (TextKey{17, true, false}));
  EXPECT_EQ(us->textKey(U'\t'), (TextKey{23, false, false}));
  EXPECT_FALSE(us->textKey(U'ü'));
}

TEST(KeyboardLayout, ChordsFindLatinKeysUnderACyrillicLayout) {
  using ChordKey = KeyboardLayout::ChordKey;
  const auto ru = KeyboardLayout::fromNames("us,ru", "", 1);
  ASSERT_TRUE(ru);
  // The last field tells whether the key was found in the active group. Cyrillic es is, while
  // Latin c comes from the us group on the same keycode 54 and gives false.
  EXPECT_EQ(ru->chordKey("с"), (ChordKey{54, false, true}));  // Cyrillic es, on the C key
  EXPECT_EQ(ru->chordKey("c"), (ChordKey{54, false, false}));
  EXPECT_EQ(ru->chordKey("!"), (ChordKey{10, true, true}));
  // Typing c here would produce the Cyrillic letter, so the text lookup has no answer where the
  // chord lookup has one.
  EXPECT_FALSE(ru->textKey(U'c'));
  EXPECT_EQ(ru->textKey(U'Ж'), (KeyboardLayout::TextKey{47, true, false}));

  const auto us = KeyboardLayout::fromNames("us");
  EXPECT_EQ(us->chordKey("v"), (ChordKey{55, false, true}));
  EXPECT_EQ(us->chordKey("\""), (ChordKey{48, true, true}));
  EXPECT_FALSE(us->chordKey("é"));
}

}  // namespace
}  // namespace velloro
