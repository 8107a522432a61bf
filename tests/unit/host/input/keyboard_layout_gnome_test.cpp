// GNOME's settings read as GNOME Shell reads them (in GSettings' memory backend), and its
// shortcut syntax.

#include "host/input/keyboard_layout_gnome.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <stdlib.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace velloro {
namespace {

using Sources = std::vector<std::pair<const char*, const char*>>;

// The element type is fixed before the loop, so an empty list still ends as a valid empty a(ss)
// value. The result is a floating reference, which g_settings_set_value takes over; callers
// therefore have nothing to release.
GVariant* sourceList(const Sources& sources) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [type, id] : sources) g_variant_builder_add(&builder, "(ss)", type, id);
  return g_variant_builder_end(&builder);
}

// The backend variable has to be set before the first GSettings object exists, because GIO picks
// its default backend once per process. With the memory backend the writes below never reach the
// user's real desktop settings.
TEST(GnomeInputSources, CurrentSourceAndItsKeymapGroup) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  ASSERT_TRUE(schemas);
  // g_settings_new aborts the whole process on an unknown schema, so the lookup comes first and
  // turns a missing one into an ordinary test failure.
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(schemas, "org.gnome.desktop.input-sources", TRUE);
  ASSERT_TRUE(schema) << "GNOME's desktop schemas are not installed";
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new("org.gnome.desktop.input-sources");

  struct Case {
    Sources sources;
    Sources recent;
    std::optional<InputSources> expected;
  };
  // Recent entries that are not among the sources, like "gone", are passed over. In the six-layout
  // case gr is index 5, so the keymap holds the block from index 4, "it,gr", with gr as group 1.
  // The last list puts the recent layouts first, gr then us, and the others after them in source
  // order.
  const std::vector<Case> cases = {
      {{{"xkb", "us"}, {"xkb", "de"}},
       {},
       InputSources{"us,de", ",", "", 0, {"us", "de"}, {"us", "de"}}},
      // Input methods drop out; the most recent layout is the current one.
      {{{"xkb", "us"}, {"ibus", "anthy"}, {"xkb", "de+nodeadkeys"}},
       {{"ibus", "anthy"}, {"xkb", "de+nodeadkeys"}, {"xkb", "gone"}},
       InputSources{
           "us,de", ",nodeadkeys", "", 1, {"us", "de+nodeadkeys"}, {"de+nodeadkeys", "us"}}},
      // Beyond four layouts the keymap holds the four around the current one.
      {{{"xkb", "us"}, {"xkb", "de"}, {"xkb", "fr"}, {"xkb", "ru"}, {"xkb", "it"}, {"xkb", "gr"}},
       {{"xkb", "gr"}, {"xkb", "us"}},
       InputSources{"it,gr",
                    ",",
                    "",
                    1,
                    {"us", "de", "fr", "ru", "it", "gr"},
                    {"gr", "us", "de", "fr", "ru", "it"}}},
      {{{"ibus", "anthy"}}, {}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    g_settings_set_value(settings, "sources", sourceList(c.sources));
    g_settings_set_value(settings, "mru-sources", sourceList(c.recent));
    EXPECT_EQ(gnomeInputSources(), c.expected) << c.sources.size() << " sources";
  }
  // g_settings_set_strv needs the null at the end; the entries come back joined by commas.
  const char* options[] = {"grp:alt_shift_toggle", "compose:ralt", nullptr};
  g_settings_set_strv(settings, "xkb-options", options);
  g_settings_set_value(settings, "sources", sourceList({{"xkb", "us"}}));
  const auto withOptions = gnomeInputSources();
  ASSERT_TRUE(withOptions);
  EXPECT_EQ(withOptions->options, "grp:alt_shift_toggle,compose:ralt");
  // The memory backend is shared by the process, so the keys go back to their defaults for
  // whatever runs next.
  for (const char* key : {"sources", "mru-sources", "xkb-options"}) g_settings_reset(settings, key);
  g_object_unref(settings);
}

TEST(GnomeAccelerators, ModifiersAndKeyOrNothing) {
  struct Case {
    const char* text;
    std::optional<Accelerator> expected;
  };
  // Modifier names ignore case, Primary means Control, and Super with Mod4 gives one KEY_LEFTMETA,
  // not two. Key names match without regard to case too, yet "z" stays the lower-case keysym even
  // with Shift. An unknown modifier, an unclosed bracket or a missing key voids the whole text.
  const std::vector<Case> cases = {
      {"<Super>Page_Up", Accelerator{{KEY_LEFTMETA}, XKB_KEY_Page_Up}},
      {"<Control><Alt>Left", Accelerator{{KEY_LEFTCTRL, KEY_LEFTALT}, XKB_KEY_Left}},
      {"<Primary><Shift>z", Accelerator{{KEY_LEFTCTRL, KEY_LEFTSHIFT}, XKB_KEY_z}},
      {"<super><Mod4>space", Accelerator{{KEY_LEFTMETA}, XKB_KEY_space}},
      {"XF86Keyboard", Accelerator{{}, XKB_KEY_XF86Keyboard}},
      {"<Super>page_down", Accelerator{{KEY_LEFTMETA}, XKB_KEY_Page_Down}},
      {"", std::nullopt},
      {"disabled", std::nullopt},
      {"<Super>", std::nullopt},
      {"<Super", std::nullopt},
      {"<Bogus>a", std::nullopt},
      {"<Super>NoSuchKey", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAccelerator(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace velloro
