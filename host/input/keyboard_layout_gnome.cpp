#include "host/input/keyboard_layout_gnome.h"

#include <gio/gio.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cctype>

#include "host/platform/log.h"
#include "host/platform/owner_thread.h"

namespace velloro {
namespace {

constexpr std::size_t kMostGroups = 4;  // what an XKB keymap holds
constexpr std::uint32_t kEvdevOffset = 8;

struct GVariantDeleter {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, GVariantDeleter>;

std::vector<std::pair<std::string, std::string>> pairs(GVariant* list) {
  std::vector<std::pair<std::string, std::string>> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* type = nullptr;
  const gchar* id = nullptr;
  while (g_variant_iter_next(&iter, "(&s&s)", &type, &id)) out.emplace_back(type, id);
  return out;
}

// A schema that is not installed makes g_settings_new abort the process: looked up first.
// The objects stay for the process: each new one would subscribe to dconf's changes anew, and
// a live one reads the current values also without a GLib main loop.
GSettings* openSettings(const char* id) {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  if (!schemas) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, id, TRUE);
  if (!schema) return nullptr;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  return settings;
}

GSettings* inputSourceSettings() {
  static GSettings* const settings = openSettings("org.gnome.desktop.input-sources");
  return settings;
}

GSettings* keybindingSettings() {
  static GSettings* const settings = openSettings("org.gnome.desktop.wm.keybindings");
  return settings;
}

bool hasKey(GSettings* settings, const char* key) {
  GSettingsSchema* schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  const bool has = schema && g_settings_schema_has_key(schema, key);
  if (schema) g_settings_schema_unref(schema);
  return has;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct KeymapDeleter {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
using Keymap = std::unique_ptr<xkb_keymap, KeymapDeleter>;

class WaylandKeyboard final : public GnomeKeyboard {
 public:
  explicit WaylandKeyboard(asio::io_context& main)
      : context_(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES)), fd_(main) {
    connect();
  }

  ~WaylandKeyboard() override {
    if (fd_.is_open()) fd_.release();  // libwayland's own descriptor
    if (keyboard_) wl_keyboard_destroy(keyboard_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    xkb_context_unref(context_);
  }

  std::shared_ptr<const KeyboardLayout> layout(bool reread) override {
    owner_.check("GnomeKeyboard::layout");
    // A Mutter that came back may have another keymap: asked again on the next reread.
    if (reread && !display_) connect();
    if (reread && display_ && wl_display_roundtrip(display_) < 0) lost();
    refresh(false);
    return layout_;
  }

  std::vector<std::string> layoutNames() override {
    owner_.check("GnomeKeyboard::layoutNames");
    refresh(false);
    std::vector<std::string> names;
    if (!keymap_) return names;
    for (xkb_layout_index_t i = 0; i < xkb_keymap_num_layouts(keymap_.get()); ++i) {
      const char* name = xkb_keymap_layout_get_name(keymap_.get(), i);
      names.emplace_back(name ? name : "");
    }
    return names;
  }

  std::optional<std::uint32_t> keycodeFor(std::uint32_t keysym) override {
    owner_.check("GnomeKeyboard::keycodeFor");
    refresh(false);
    if (!keymap_) return std::nullopt;
    std::optional<std::uint32_t> plain, other;
    const auto groups = xkb_keymap_num_layouts(keymap_.get());
    const auto first = xkb_keymap_min_keycode(keymap_.get());
    const auto last = xkb_keymap_max_keycode(keymap_.get());
    for (xkb_keycode_t code = first; code <= last && !plain; ++code) {
      if (code < kEvdevOffset) continue;
      for (xkb_layout_index_t group = 0; group < groups; ++group) {
        const auto levels = xkb_keymap_num_levels_for_key(keymap_.get(), code, group);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
          const xkb_keysym_t* syms = nullptr;
          const int count =
              xkb_keymap_key_get_syms_by_level(keymap_.get(), code, group, level, &syms);
          if (count != 1 || syms[0] != keysym) continue;
          if (group == group_ && level == 0) plain = code - kEvdevOffset;
          if (!other) other = code - kEvdevOffset;
        }
      }
    }
    return plain ? plain : other;
  }

  void setOnChange(std::function<void(bool)> handler) override {
    owner_.check("GnomeKeyboard::setOnChange");
    onChange_ = std::move(handler);
  }

 private:
  void connect() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return;
    display_ = wl_display_connect(nullptr);
    if (!display_) {
      if (!absenceLogged_) {
        hostLog(std::string("keyboard: no Wayland compositor on ") + name +
                ", the layout stays as it is");
      }
      absenceLogged_ = true;
      return;
    }
    absenceLogged_ = false;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    // The seat, its capabilities, then its keyboard's keymap.
    for (int i = 0; i < 3; ++i) {
      if (wl_display_roundtrip(display_) < 0) return lost();
    }
    const int fd = wl_display_get_fd(display_);
    fd_.assign(fd);
    wait();
  }

  void wait() {
    if (!display_ || !fd_.is_open()) return;
    wl_display_flush(display_);
    fd_.async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code error) {
      if (error) return;
      // A roundtrip may have read the events already: wl_display_dispatch would then wait
      // for the next ones on the main thread. Reading does not wait.
      if (wl_display_prepare_read(display_) == 0 && wl_display_read_events(display_) < 0) {
        return lost();
      }
      if (wl_display_dispatch_pending(display_) < 0) return lost();
      wait();
    });
  }

  void lost() {
    if (!display_) return;
    hostLog("keyboard: the Wayland connection ended, the layout stays as it was");
    if (fd_.is_open()) {
      fd_.cancel();
      fd_.release();
    }
    if (keyboard_) wl_keyboard_destroy(keyboard_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
    keyboard_ = nullptr;
    seat_ = nullptr;
    registry_ = nullptr;
    display_ = nullptr;
  }

  // Makes layout_ match the newest keymap and GNOME's current source; tells when it changed.
  void refresh(bool keymapArrived) {
    const auto sources = gnomeInputSources();
    bool keymapChanged = keymapArrived;
    if (!waylandKeymap_ && !keymapArrived) {
      // Nothing from Mutter yet: the keymap GNOME's settings describe.
      const std::string names =
          sources ? sources->layouts + ";" + sources->variants + ";" + sources->options
                  : std::string();
      if (!keymap_ || names != settingsNames_) {
        settingsNames_ = names;
        const xkb_rule_names rules{"evdev", "pc105", sources ? sources->layouts.c_str() : "us",
                                   sources ? sources->variants.c_str() : "",
                                   sources ? sources->options.c_str() : ""};
        Keymap keymap(xkb_keymap_new_from_names(context_, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!keymap) {
          const xkb_rule_names us{"evdev", "pc105", "us", "", ""};
          keymap.reset(xkb_keymap_new_from_names(context_, &us, XKB_KEYMAP_COMPILE_NO_FLAGS));
        }
        if (keymap) {
          keymap_ = std::move(keymap);
          keymapChanged = true;
        }
      }
    }
    if (!keymap_) return;
    const auto groups = xkb_keymap_num_layouts(keymap_.get());
    std::uint32_t group = sources ? sources->group : 0;
    if (group >= groups) group = 0;
    if (!keymapChanged && layout_ && group == group_) return;
    const bool first = !layout_;
    group_ = group;
    layout_ = std::make_shared<KeyboardLayout>(keymap_.get(), group_, 0);
    if (!first && onChange_) onChange_(keymapChanged);
  }

  void keymapEvent(std::uint32_t format, int fd, std::uint32_t size) {
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
      ::close(fd);
      return;
    }
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) return;
    std::string text(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
    ::munmap(data, size);
    // Mutter sends the keymap again on every change of it, also when it stayed the same.
    if (waylandKeymap_ && text == keymapText_) return;
    Keymap keymap(xkb_keymap_new_from_string(context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) {
      hostLog("keyboard: Mutter's keymap does not compile, the layout stays as it was");
      return;
    }
    const bool first = !waylandKeymap_;
    keymapText_ = std::move(text);
    keymap_ = std::move(keymap);
    waylandKeymap_ = true;
    if (first) hostLog("keyboard: the layout follows Mutter's keymap");
    refresh(true);
  }

  void capabilities(std::uint32_t caps) {
    const bool has = caps & WL_SEAT_CAPABILITY_KEYBOARD;
    if (has && !keyboard_) {
      keyboard_ = wl_seat_get_keyboard(seat_);
      wl_keyboard_add_listener(keyboard_, &kKeyboard, this);
    } else if (!has && keyboard_) {
      // The keymap stays what it was until the seat has a keyboard again.
      wl_keyboard_destroy(keyboard_);
      keyboard_ = nullptr;
    }
  }

  static void global(void* data, wl_registry* registry, std::uint32_t id, const char* interface,
                     std::uint32_t version) {
    auto* self = static_cast<WaylandKeyboard*>(data);
    if (self->seat_ || std::string(interface) != wl_seat_interface.name) return;
    self->seat_ = static_cast<wl_seat*>(
        wl_registry_bind(registry, id, &wl_seat_interface, std::min<std::uint32_t>(version, 5)));
    wl_seat_add_listener(self->seat_, &kSeat, self);
  }
  static void globalRemove(void*, wl_registry*, std::uint32_t) {}
  static void seatCapabilities(void* data, wl_seat*, std::uint32_t caps) {
    static_cast<WaylandKeyboard*>(data)->capabilities(caps);
  }
  static void seatName(void*, wl_seat*, const char*) {}
  static void keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    static_cast<WaylandKeyboard*>(data)->keymapEvent(format, fd, size);
  }
  static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
  static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
  static void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  }
  static void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t, std::uint32_t) {}
  static void repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

  static constexpr wl_registry_listener kRegistry{global, globalRemove};
  static constexpr wl_seat_listener kSeat{seatCapabilities, seatName};
  static constexpr wl_keyboard_listener kKeyboard{keymap, enter, leave, key, modifiers, repeat};

  xkb_context* context_;
  asio::posix::stream_descriptor fd_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  Keymap keymap_;
  bool waylandKeymap_ = false;
  bool absenceLogged_ = false;
  std::string keymapText_;
  std::string settingsNames_;
  std::uint32_t group_ = 0;
  std::shared_ptr<const KeyboardLayout> layout_;
  std::function<void(bool)> onChange_;
  OwnerThread owner_;
};

}  // namespace

std::optional<InputSources> gnomeInputSources() {
  GSettings* settings = inputSourceSettings();
  if (!settings) return std::nullopt;
  const Variant sourceList(g_settings_get_value(settings, "sources"));
  const Variant mruList(g_settings_get_value(settings, "mru-sources"));
  gchar** options = g_settings_get_strv(settings, "xkb-options");

  InputSources out;
  for (gchar** option = options; option && *option; ++option) {
    out.options += (out.options.empty() ? "" : ",") + std::string(*option);
  }
  g_strfreev(options);
  for (const auto& [type, id] : pairs(sourceList.get())) {
    if (type == "xkb") out.ids.push_back(id);
  }
  if (out.ids.empty()) return std::nullopt;
  for (const auto& [type, id] : pairs(mruList.get())) {
    if (type == "xkb" && std::find(out.ids.begin(), out.ids.end(), id) != out.ids.end() &&
        std::find(out.recent.begin(), out.recent.end(), id) == out.recent.end()) {
      out.recent.push_back(id);
    }
  }
  // GNOME Shell appends the sources it has not used yet in their own order.
  for (const auto& id : out.ids) {
    if (std::find(out.recent.begin(), out.recent.end(), id) == out.recent.end()) {
      out.recent.push_back(id);
    }
  }
  // GNOME Shell puts up to four sources into one keymap, one per group, and switches among
  // them by group.
  const auto current = static_cast<std::size_t>(
      std::find(out.ids.begin(), out.ids.end(), out.recent.front()) - out.ids.begin());
  const std::size_t start = current / kMostGroups * kMostGroups;
  out.group = static_cast<std::uint32_t>(current - start);
  for (std::size_t i = start; i < out.ids.size() && i < start + kMostGroups; ++i) {
    const auto& id = out.ids[i];
    const auto plus = id.find('+');
    out.layouts += (i > start ? "," : "") + id.substr(0, plus);
    out.variants += (i > start ? "," : "") + (plus == std::string::npos ? "" : id.substr(plus + 1));
  }
  return out;
}

std::vector<std::string> gnomeKeybinding(const std::string& name) {
  std::vector<std::string> out;
  GSettings* settings = keybindingSettings();
  if (!settings || !hasKey(settings, name.c_str())) return out;
  gchar** values = g_settings_get_strv(settings, name.c_str());
  for (gchar** value = values; value && *value; ++value) out.emplace_back(*value);
  g_strfreev(values);
  return out;
}

std::optional<Accelerator> parseAccelerator(const std::string& text) {
  static const std::vector<std::pair<std::string, std::uint32_t>> kModifiers = {
      {"shift", KEY_LEFTSHIFT},  {"control", KEY_LEFTCTRL}, {"ctrl", KEY_LEFTCTRL},
      {"primary", KEY_LEFTCTRL}, {"alt", KEY_LEFTALT},      {"mod1", KEY_LEFTALT},
      {"super", KEY_LEFTMETA},   {"mod4", KEY_LEFTMETA},    {"meta", KEY_LEFTMETA},
      {"hyper", KEY_LEFTMETA}};
  Accelerator out;
  std::size_t at = 0;
  while (at < text.size() && text[at] == '<') {
    const auto end = text.find('>', at);
    if (end == std::string::npos) return std::nullopt;
    const auto name = lower(text.substr(at + 1, end - at - 1));
    const auto found = std::find_if(kModifiers.begin(), kModifiers.end(),
                                    [&](const auto& entry) { return entry.first == name; });
    if (found == kModifiers.end()) return std::nullopt;
    if (std::find(out.modifiers.begin(), out.modifiers.end(), found->second) ==
        out.modifiers.end()) {
      out.modifiers.push_back(found->second);
    }
    at = end + 1;
  }
  const auto key = text.substr(at);
  if (key.empty() || key == "disabled") return std::nullopt;
  out.keysym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_NO_FLAGS);
  if (out.keysym == XKB_KEY_NoSymbol) {
    out.keysym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
  }
  if (out.keysym == XKB_KEY_NoSymbol) return std::nullopt;
  return out;
}

std::shared_ptr<GnomeKeyboard> GnomeKeyboard::create(asio::io_context& main) {
  return std::make_shared<WaylandKeyboard>(main);
}

}  // namespace velloro
