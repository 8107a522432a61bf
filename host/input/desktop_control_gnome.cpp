/*
 * Turns requests for a workspace, the desktop or a layout into key presses: press() takes the
 * first shortcut of a binding that the keymap can produce and plays it through the remote-desktop
 * session. Layouts are listed from GNOME's input sources while GNOME Shell is on the bus, and from
 * the keyboard object's keymap otherwise. Selecting a layout counts how far it stands from the
 * front of the recently used order and presses the switcher's key that many times. Session,
 * sources and shortcuts are asked for again on each call, so nothing here has to be refreshed when
 * they change.
 */
#include "host/input/desktop_control_gnome.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>

#include "host/platform/log.h"
#include "host/platform/owner_thread.h"

namespace velloro {
namespace {

constexpr std::size_t kMostGroups = 4;  // what an XKB keymap holds
constexpr const char* kNoWorkspaceShortcut =
    "No shortcut for switching workspaces is set on this computer.";
constexpr const char* kNoDesktopShortcut =
    "No shortcut for showing the desktop is set on this computer.";
constexpr const char* kNoInput = "The computer takes keys only while its screen is shared.";

// The names GNOME's layouts have in the XKB data, in the order of `ids`.
std::vector<std::string> layoutNames(const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!context) return names;
  // Compiled in batches of four: six ids become one keymap for ids 0 to 3 and another for 4 and 5,
  // where id 5 is group 1 (i - start).
  for (std::size_t start = 0; start < ids.size(); start += kMostGroups) {
    std::string layouts, variants;
    const std::size_t end = std::min(ids.size(), start + kMostGroups);
    for (std::size_t i = start; i < end; ++i) {
      // "de+nodeadkeys" is layout "de" with variant "nodeadkeys"; without a plus the whole id is
      // the layout.
      const auto plus = ids[i].find('+');
      layouts += (i > start ? "," : "") + ids[i].substr(0, plus);
      // The comma is added even for an empty variant, because XKB pairs the two lists by position:
      // "us" and "de+nodeadkeys" give "us,de" and ",nodeadkeys".
      variants += (i > start ? "," : "") +
                  (plus == std::string::npos ? std::string() : ids[i].substr(plus + 1));
    }
    const xkb_rule_names rules{"evdev", "pc105", layouts.c_str(), variants.c_str(), ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
    for (std::size_t i = start; i < end; ++i) {
      const char* name =
          keymap ? xkb_keymap_layout_get_name(keymap, static_cast<xkb_layout_index_t>(i - start))
                 : nullptr;
      // A keymap that did not compile or a group without a name still adds an empty entry, so
      // positions keep matching `ids`.
      names.emplace_back(name ? name : "");
    }
    if (keymap) xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return names;
}

class GnomeDesktopControl final : public DesktopControl {
 public:
  // `bus` is kept as a reference and must outlive this object; the session is held weakly, so it
  // can end while this object lives on.
  GnomeDesktopControl(BusConnection& bus, std::weak_ptr<MutterRemoteDesktop> session,
                      std::shared_ptr<GnomeKeyboard> keyboard)
      : bus_(bus), session_(std::move(session)), keyboard_(std::move(keyboard)) {}

  // These four report nothing or false, which leaves callers the two shortcut methods below.
  std::optional<Desktops> desktops() override { return std::nullopt; }
  bool switchDesktop(std::uint32_t) override { return false; }
  std::optional<bool> showingDesktop() override { return std::nullopt; }
  bool setShowingDesktop(bool) override { return false; }

  std::optional<ShortcutOutcome> stepDesktopByShortcut(int step) override {
    owner_.check("GnomeDesktopControl::stepDesktopByShortcut");
    // Only the sign of `step` counts: -3 still moves one workspace left, and 0 goes right.
    return press(step < 0 ? "switch-to-workspace-left" : "switch-to-workspace-right", 1,
                 kNoWorkspaceShortcut);
  }

  std::optional<ShortcutOutcome> showDesktopByShortcut() override {
    owner_.check("GnomeDesktopControl::showDesktopByShortcut");
    return press("show-desktop", 1, kNoDesktopShortcut);
  }

  std::optional<Layouts> layouts() override {
    owner_.check("GnomeDesktopControl::layouts");
    const auto sources = shellRuns() ? gnomeInputSources() : std::nullopt;
    if (sources) {
      Layouts out{layoutNames(sources->ids), 0};
      // The most recently used source is the current one: with ids us, de, fr and de at the front
      // of `recent`, `current` is 1.
      const auto current =
          std::find(sources->ids.begin(), sources->ids.end(), sources->recent.front());
      out.current = static_cast<std::uint32_t>(current - sources->ids.begin());
      return out;
    }
    // Mutter's own keymap: no switcher changes its layout.
    const auto layout = keyboard_->layout(false);
    if (!layout) return std::nullopt;
    return Layouts{keyboard_->layoutNames(), layout->group()};
  }

  // `index` is a position in the list layouts() returned. True means the keys were sent, not that
  // the switch was seen to happen.
  bool selectLayout(std::uint32_t index) override {
    owner_.check("GnomeDesktopControl::selectLayout");
    const auto sources = shellRuns() ? gnomeInputSources() : std::nullopt;
    if (!sources) {
      hostLog("system: without GNOME Shell nothing switches the keyboard layout");
      return false;
    }
    if (index >= sources->ids.size()) return false;
    // GNOME Shell's switcher steps through the sources most recently used first, one step
    // per press of the key while the modifiers are held.
    const auto target =
        std::find(sources->recent.begin(), sources->recent.end(), sources->ids[index]);
    // With us, de, fr in recent order, choosing fr takes two steps.
    const auto steps = static_cast<std::size_t>(target - sources->recent.begin());
    // Already current. Going on would tap the modifiers alone, with no key between them.
    if (steps == 0) return true;
    const auto outcome = press("switch-input-source", steps, "");
    if (!outcome->sent) {
      hostLog("system: the keyboard layout cannot be switched: " +
              (outcome->why.empty() ? std::string("GNOME has no shortcut for it") : outcome->why));
    }
    return outcome->sent;
  }

 private:
  // Asked on each call, so layouts() and selectLayout() follow a shell that starts or stops later.
  bool shellRuns() { return bus_.hasService("org.gnome.Shell"); }

  // The first of the binding's shortcuts that the keymap can press, with its key pressed
  // `times` while the modifiers stay down.
  std::optional<ShortcutOutcome> press(const std::string& binding, std::size_t times,
                                       const char* unset) {
    // The lock keeps the session alive until the last key is released.
    auto session = session_.lock();
    if (!session || !session->current()) return ShortcutOutcome{false, kNoInput};
    for (const auto& text : gnomeKeybinding(binding)) {
      const auto accelerator = parseAccelerator(text);
      if (!accelerator) continue;
      const auto key = keyboard_->keycodeFor(accelerator->keysym);
      if (!key) continue;
      hostLog("system: " + binding + " by its shortcut " + text);
      for (const auto modifier : accelerator->modifiers) session->keyboardKeycode(modifier, true);
      // The modifiers must stay down between presses. Released after each one, the first switch
      // would reorder the recent list and the second would lead back to where it began.
      for (std::size_t i = 0; i < times; ++i) {
        session->keyboardKeycode(*key, true);
        session->keyboardKeycode(*key, false);
      }
      // Released in reverse order, so that no modifier stays held on the computer.
      for (auto modifier = accelerator->modifiers.rbegin();
           modifier != accelerator->modifiers.rend(); ++modifier) {
        session->keyboardKeycode(*modifier, false);
      }
      return ShortcutOutcome{true, {}};
    }
    // Reached when the binding has no shortcuts, and also when none of them could be parsed or
    // found in the keymap.
    return ShortcutOutcome{false, unset};
  }

  BusConnection& bus_;
  std::weak_ptr<MutterRemoteDesktop> session_;
  std::shared_ptr<GnomeKeyboard> keyboard_;
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<DesktopControl> makeGnomeDesktopControl(BusConnection& bus,
                                                        std::weak_ptr<MutterRemoteDesktop> session,
                                                        std::shared_ptr<GnomeKeyboard> keyboard) {
  return std::make_unique<GnomeDesktopControl>(bus, std::move(session), std::move(keyboard));
}

}  // namespace velloro
