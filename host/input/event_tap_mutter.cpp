// The event tap on a Mutter remote-desktop session. Mutter takes evdev codes: keys by their
// evdev number, the primary and secondary buttons as BTN_LEFT and BTN_RIGHT, and the wheel
// as discrete axis steps (Mutter sends clients the smooth value beside each step). Absolute
// motion is relative to the recorded monitor. Mutter has no keymap of ours to change, so no
// keycode is spare: text the layout cannot type is skipped by the injector.

#include "host/input/event_tap_mutter.h"

#include <gio/gio.h>
#include <linux/input-event-codes.h>

#include <algorithm>

#include "host/input/event_tap_injector.h"
#include "host/platform/log.h"

namespace velloro {
namespace {

constexpr std::uint8_t kEvdevOffset = 8;
constexpr std::size_t kMostGroups = 4;  // what an XKB keymap holds

class MutterEventTap final : public EventTap {
 public:
  MutterEventTap(BusConnection& bus, std::weak_ptr<MutterRemoteDesktop> session)
      : bus_(bus), session_(std::move(session)) {}

  TapPoint screenSize() override {
    auto monitors = readMutterMonitors(bus_.connection());
    if (!monitors) return {};
    TapPoint size;
    for (const auto& monitor : *monitors) {
      size.x = std::max<std::int32_t>(size.x, static_cast<std::int32_t>(monitor.x + monitor.width));
      size.y =
          std::max<std::int32_t>(size.y, static_cast<std::int32_t>(monitor.y + monitor.height));
    }
    return size;
  }

  // Wayland tells no client where the pointer is.
  std::optional<TapPoint> pointerLocation() override { return std::nullopt; }

  void motion(TapPoint to) override {
    auto session = session_.lock();
    if (!session) return;
    const auto stream = session->current();
    if (!stream) {
      dropped("no screen cast runs");
      return;
    }
    double x = to.x - static_cast<double>(stream->x);
    double y = to.y - static_cast<double>(stream->y);
    if (stream->width > 0 && stream->height > 0) {
      x = std::clamp(x, 0.0, static_cast<double>(stream->width - 1));
      y = std::clamp(y, 0.0, static_cast<double>(stream->height - 1));
    }
    session->pointerMotion(x, y);
  }

  void button(std::uint8_t button, bool down) override {
    auto session = session_.lock();
    if (!session) return;
    switch (button) {
      case 1:
        session->pointerButton(BTN_LEFT, down);
        break;
      case 2:
        session->pointerButton(BTN_MIDDLE, down);
        break;
      case 3:
        session->pointerButton(BTN_RIGHT, down);
        break;
      case 4:
      case 5:
      case 6:
      case 7:
        // An X wheel click is a press and a release: one step.
        if (down) {
          session->pointerAxisDiscrete(button <= 5 ? 0 : 1, button % 2 == 0 ? -1 : 1);
        }
        break;
      default:
        break;
    }
  }

  void key(std::uint8_t keycode, bool down) override {
    if (keycode < kEvdevOffset) return;
    if (auto session = session_.lock()) session->keyboardKeycode(keycode - kEvdevOffset, down);
  }

  void flush() override {}

  std::shared_ptr<const KeyboardLayout> layout(bool reread) override {
    if (layout_ && !reread) return layout_;
    const auto sources = gnomeInputSources();
    std::shared_ptr<const KeyboardLayout> layout;
    if (sources) {
      layout = KeyboardLayout::fromNames(sources->layouts, sources->variants, sources->group,
                                         sources->options);
    }
    // Mutter without GNOME's shell keeps its own default: the US layout.
    if (!layout) layout = KeyboardLayout::fromNames("us");
    const bool changed = layout_ && layout_->groupName() != layout->groupName();
    layout_ = std::move(layout);
    if (changed && onChange_) onChange_(true);
    return layout_;
  }

  std::vector<std::uint8_t> spareKeycodes() override { return {}; }
  void remap(std::uint8_t, std::uint32_t, std::uint32_t) override {}
  // Mutter does not say which client has the focus.
  std::string focusedClass() override { return {}; }

  void setOnLayoutChange(std::function<void(bool)> handler) override {
    onChange_ = std::move(handler);
  }

 private:
  void dropped(const char* why) {
    if (droppedLogged_) return;
    droppedLogged_ = true;
    hostLog(std::string("input: ") + why + ", the phone's pointer waits for one");
  }

  BusConnection& bus_;
  std::weak_ptr<MutterRemoteDesktop> session_;
  std::shared_ptr<const KeyboardLayout> layout_;
  std::function<void(bool)> onChange_;
  bool droppedLogged_ = false;
};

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

}  // namespace

std::optional<InputSources> gnomeInputSources() {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  if (!schemas) return std::nullopt;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(schemas, "org.gnome.desktop.input-sources", TRUE);
  if (!schema) return std::nullopt;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  const Variant sourceList(g_settings_get_value(settings, "sources"));
  const Variant mruList(g_settings_get_value(settings, "mru-sources"));
  gchar** options = g_settings_get_strv(settings, "xkb-options");
  g_object_unref(settings);

  InputSources out;
  for (gchar** option = options; option && *option; ++option) {
    out.options += (out.options.empty() ? "" : ",") + std::string(*option);
  }
  g_strfreev(options);
  std::vector<std::string> xkb;
  for (const auto& [type, id] : pairs(sourceList.get())) {
    if (type == "xkb" && xkb.size() < kMostGroups) xkb.push_back(id);
  }
  if (xkb.empty()) return std::nullopt;
  // The source used last is the current one.
  for (const auto& [type, id] : pairs(mruList.get())) {
    if (type != "xkb") continue;
    const auto found = std::find(xkb.begin(), xkb.end(), id);
    if (found == xkb.end()) continue;
    out.group = static_cast<std::uint32_t>(found - xkb.begin());
    break;
  }
  for (std::size_t i = 0; i < xkb.size(); ++i) {
    const auto plus = xkb[i].find('+');
    out.layouts += (i ? "," : "") + xkb[i].substr(0, plus);
    out.variants += (i ? "," : "") + (plus == std::string::npos ? "" : xkb[i].substr(plus + 1));
  }
  return out;
}

std::unique_ptr<EventTap> makeMutterEventTap(BusConnection& bus,
                                             std::weak_ptr<MutterRemoteDesktop> session) {
  return std::make_unique<MutterEventTap>(bus, std::move(session));
}

std::unique_ptr<InputInjector> makeMutterInputInjector(asio::io_context& main, BusConnection& bus,
                                                       std::weak_ptr<MutterRemoteDesktop> session,
                                                       const InputSettings& settings) {
  return std::make_unique<EventTapInjector>(main, makeMutterEventTap(bus, std::move(session)),
                                            settings);
}

}  // namespace velloro
