#include "host/input/keyboard_layout.h"

#include <linux/input-event-codes.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <xkbcommon/xkbcommon.h>

#include <array>

#include "kit/input/key_map.h"

namespace velloro {
namespace {

constexpr std::uint32_t kEvdevOffset = 8;  // X keycode of an evdev key

// The spacing form a dead key shows on its key cap (it waits for the next key when typed).
std::string spacingAccent(xkb_keysym_t sym) {
  switch (sym) {
    case XKB_KEY_dead_grave:
      return "`";
    case XKB_KEY_dead_acute:
      return "´";
    case XKB_KEY_dead_circumflex:
      return "^";
    case XKB_KEY_dead_tilde:
      return "~";
    case XKB_KEY_dead_macron:
      return "¯";
    case XKB_KEY_dead_breve:
      return "˘";
    case XKB_KEY_dead_abovedot:
      return "˙";
    case XKB_KEY_dead_diaeresis:
      return "¨";
    case XKB_KEY_dead_abovering:
      return "˚";
    case XKB_KEY_dead_doubleacute:
      return "˝";
    case XKB_KEY_dead_caron:
      return "ˇ";
    case XKB_KEY_dead_cedilla:
      return "¸";
    case XKB_KEY_dead_ogonek:
      return "˛";
    case XKB_KEY_dead_iota:
      return "ͺ";
    case XKB_KEY_dead_voiced_sound:
      return "゛";
    case XKB_KEY_dead_semivoiced_sound:
      return "゜";
    case XKB_KEY_dead_stroke:
      return "/";
    case XKB_KEY_dead_currency:
      return "¤";
    case XKB_KEY_dead_lowline:
      return "_";
    case XKB_KEY_dead_greek:
      return "µ";
    case XKB_KEY_dead_a:
      return "a";
    case XKB_KEY_dead_A:
      return "A";
    case XKB_KEY_dead_e:
      return "e";
    case XKB_KEY_dead_E:
      return "E";
    case XKB_KEY_dead_i:
      return "i";
    case XKB_KEY_dead_I:
      return "I";
    case XKB_KEY_dead_o:
      return "o";
    case XKB_KEY_dead_O:
      return "O";
    case XKB_KEY_dead_u:
      return "u";
    case XKB_KEY_dead_U:
      return "U";
    case XKB_KEY_dead_small_schwa:
      return "ə";
    case XKB_KEY_dead_capital_schwa:
      return "Ə";
    default:
      break;
  }
  // Accents without a spacing form: the combining mark on a no-break space.
  char32_t mark = 0;
  switch (sym) {
    case XKB_KEY_dead_belowdot:
      mark = 0x0323;
      break;
    case XKB_KEY_dead_hook:
      mark = 0x0309;
      break;
    case XKB_KEY_dead_horn:
      mark = 0x031B;
      break;
    case XKB_KEY_dead_abovecomma:
      mark = 0x0313;
      break;
    case XKB_KEY_dead_abovereversedcomma:
      mark = 0x0314;
      break;
    case XKB_KEY_dead_doublegrave:
      mark = 0x030F;
      break;
    case XKB_KEY_dead_belowring:
      mark = 0x0325;
      break;
    case XKB_KEY_dead_belowmacron:
      mark = 0x0331;
      break;
    case XKB_KEY_dead_belowcircumflex:
      mark = 0x032D;
      break;
    case XKB_KEY_dead_belowtilde:
      mark = 0x0330;
      break;
    case XKB_KEY_dead_belowbreve:
      mark = 0x032E;
      break;
    case XKB_KEY_dead_belowdiaeresis:
      mark = 0x0324;
      break;
    case XKB_KEY_dead_invertedbreve:
      mark = 0x0311;
      break;
    case XKB_KEY_dead_belowcomma:
      mark = 0x0326;
      break;
    case XKB_KEY_dead_aboveverticalline:
      mark = 0x030D;
      break;
    case XKB_KEY_dead_belowverticalline:
      mark = 0x0329;
      break;
    case XKB_KEY_dead_longsolidusoverlay:
      mark = 0x0338;
      break;
    default:
      return "\u25CC";  // a dotted circle: an accent key of some kind
  }
  std::string out = "\u00A0";
  icu::UnicodeString(static_cast<UChar32>(mark)).toUTF8String(out);
  return out;
}

bool isDeadKey(xkb_keysym_t sym) {
  return (sym >= XKB_KEY_dead_grave && sym <= XKB_KEY_dead_greek) ||
         (sym >= XKB_KEY_dead_lowline && sym <= XKB_KEY_dead_longsolidusoverlay);
}

// Keypad keys type digits and signs too, but terminals in keypad mode turn them into escape
// sequences, so text never goes through them.
bool isKeypad(xkb_keysym_t sym) {
  return sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_9;
}

}  // namespace

std::string KeyboardLayout::lowercase(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

KeyboardLayout::KeyboardLayout(xkb_keymap* keymap, std::uint32_t group, std::uint32_t locked,
                               std::set<std::uint8_t> excluded)
    : keymap_(xkb_keymap_ref(keymap)),
      state_(xkb_state_new(keymap_)),
      group_(group),
      locked_(locked),
      excluded_(std::move(excluded)) {
  const auto first = xkb_keymap_min_keycode(keymap_);
  const auto last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_), 255);
  // The modifier each of these keys sets, found by pressing it in a scratch state.
  auto pressedMask = [this](xkb_keycode_t key) {
    xkb_state* scratch = xkb_state_new(keymap_);
    xkb_state_update_mask(scratch, 0, 0, 0, 0, 0, group_);
    xkb_state_update_key(scratch, key, XKB_KEY_DOWN);
    const auto mask = xkb_state_serialize_mods(scratch, XKB_STATE_MODS_DEPRESSED);
    xkb_state_unref(scratch);
    return mask;
  };
  const auto caps = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_CAPS);
  capsLocked_ = caps != XKB_MOD_INVALID && (locked_ & (1u << caps)) != 0;
  xkb_state_update_mask(state_, 0, 0, 0, 0, 0, group_);
  for (auto key = first; key <= last; ++key) {
    const xkb_keysym_t* syms = nullptr;
    const auto layout = xkb_state_key_get_layout(state_, key);
    if (layout == XKB_LAYOUT_INVALID) continue;
    if (xkb_keymap_key_get_syms_by_level(keymap_, key, layout, 0, &syms) != 1) continue;
    if (syms[0] == XKB_KEY_Shift_L && !shiftKeycode_) {
      shiftMask_ = pressedMask(key);
      if (shiftMask_) shiftKeycode_ = static_cast<std::uint8_t>(key);
    } else if (syms[0] == XKB_KEY_ISO_Level3_Shift && !level3Keycode_) {
      level3Mask_ = pressedMask(key);
      if (level3Mask_) level3Keycode_ = static_cast<std::uint8_t>(key);
    }
  }
  buildChordTable();
  buildTextTable();
}

KeyboardLayout::~KeyboardLayout() {
  xkb_state_unref(state_);
  xkb_keymap_unref(keymap_);
}

std::unique_ptr<KeyboardLayout> KeyboardLayout::fromNames(const std::string& layouts,
                                                          const std::string& variants,
                                                          std::uint32_t group,
                                                          const std::string& options) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!context) return nullptr;
  const xkb_rule_names names{"evdev", "pc105", layouts.c_str(), variants.c_str(), options.c_str()};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_context_unref(context);
  if (!keymap) return nullptr;
  auto layout = std::make_unique<KeyboardLayout>(keymap, group, 0);
  xkb_keymap_unref(keymap);
  return layout;
}

std::uint32_t KeyboardLayout::mask(std::uint8_t level) const {
  return ((level & shifted) ? shiftMask_ : 0) | ((level & third) ? level3Mask_ : 0);
}

std::optional<std::string> KeyboardLayout::translate(std::uint32_t keycode, std::uint32_t group,
                                                     std::uint32_t mods) const {
  xkb_state_update_mask(state_, mods, 0, 0, 0, 0, group);
  const xkb_keysym_t* syms = nullptr;
  if (xkb_state_key_get_syms(state_, keycode, &syms) == 1 && isDeadKey(syms[0])) {
    return spacingAccent(syms[0]);
  }
  char text[64];
  if (xkb_state_key_get_utf8(state_, keycode, text, sizeof text) <= 0) return std::nullopt;
  return std::string(text);
}

void KeyboardLayout::buildChordTable() {
  std::vector<std::uint32_t> groups{group_};
  const auto layouts = xkb_keymap_num_layouts(keymap_);
  for (std::uint32_t g = 0; g < layouts; ++g) {
    if (g == group_) continue;
    const auto a = translate(KEY_A + kEvdevOffset, g, 0);
    if (a && a->size() == 1 && (*a)[0] >= 'a' && (*a)[0] <= 'z') {
      groups.push_back(g);
      break;
    }
  }
  for (const auto g : groups) {
    for (const std::uint8_t level : {std::uint8_t{plain}, std::uint8_t{shifted}}) {
      for (std::uint16_t code = 0; code < 128; ++code) {
        const auto evdev = KeyMap::evdevKey(code);
        if (!evdev) continue;
        const auto keycode = static_cast<std::uint8_t>(*evdev + kEvdevOffset);
        const auto typed = translate(keycode, g, mask(level));
        if (!typed || typed->empty()) continue;
        // First wins: unshifted before shifted, lower codes before higher, the current
        // group before the Latin one.
        chords_.emplace(lowercase(*typed), ChordKey{keycode, level == shifted, g == group_});
      }
    }
  }
}

void KeyboardLayout::buildTextTable() {
  std::vector<std::uint8_t> levels{plain, shifted};
  if (level3Keycode_) levels.insert(levels.end(), {third, thirdShifted});
  const auto first = xkb_keymap_min_keycode(keymap_);
  const auto last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_), 255);
  for (const auto level : levels) {
    xkb_state_update_mask(state_, mask(level), 0, locked_, 0, 0, group_);
    for (auto key = first; key <= last; ++key) {
      const auto keycode = static_cast<std::uint8_t>(key);
      if (excluded_.contains(keycode)) continue;
      const auto sym = xkb_state_key_get_one_sym(state_, key);
      if (sym == XKB_KEY_NoSymbol || isKeypad(sym)) continue;
      const char32_t character = xkb_state_key_get_utf32(state_, key);
      if (character == 0 || (character < 0x20 && character != '\t') || character == 0x7F) continue;
      text_.emplace(character, TextKey{keycode, (level & shifted) != 0, (level & third) != 0});
    }
  }
}

std::optional<KeyboardLayout::ChordKey> KeyboardLayout::chordKey(
    const std::string& lowercased) const {
  const auto found = chords_.find(lowercased);
  if (found == chords_.end()) return std::nullopt;
  return found->second;
}

std::optional<KeyboardLayout::TextKey> KeyboardLayout::textKey(char32_t character) const {
  const auto found = text_.find(character);
  if (found == text_.end()) return std::nullopt;
  return found->second;
}

std::string KeyboardLayout::translateKey(std::uint16_t code, std::uint32_t modifiers) const {
  const auto evdev = KeyMap::evdevKey(code);
  if (!evdev) return {};
  const std::uint32_t keycode = *evdev + kEvdevOffset;
  const bool shift = (modifiers & 0x200) != 0;
  const bool option = (modifiers & 0x800) != 0;
  const std::uint32_t base = shift ? shiftMask_ : 0;
  if (option) {
    if (!level3Mask_) return {};
    // A key whose type ignores AltGr types its plain character: no label of its own.
    xkb_state_update_mask(state_, base, 0, 0, 0, 0, group_);
    const auto layout = xkb_state_key_get_layout(state_, keycode);
    const auto without = xkb_state_key_get_level(state_, keycode, layout);
    xkb_state_update_mask(state_, base | level3Mask_, 0, 0, 0, 0, group_);
    if (xkb_state_key_get_level(state_, keycode, layout) == without) return {};
  }
  return translate(keycode, group_, base | (option ? level3Mask_ : 0)).value_or("");
}

std::vector<KeyLabel> KeyboardLayout::keyLabels() const {
  std::vector<KeyLabel> labels;
  labels.reserve(KeyMap::labelKeyCodes.size());
  for (const auto code : KeyMap::labelKeyCodes) {
    labels.push_back(KeyLabel{code, translateKey(code, 0), translateKey(code, 0x200),
                              translateKey(code, 0x800), translateKey(code, 0xA00)});
  }
  return labels;
}

std::string KeyboardLayout::groupName() const {
  const char* name = xkb_keymap_layout_get_name(keymap_, group_);
  return name ? name : "";
}

}  // namespace velloro
