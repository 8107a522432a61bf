// The event tap on a Mutter remote-desktop session. Mutter takes evdev codes: keys by their
// evdev number, the primary and secondary buttons as BTN_LEFT and BTN_RIGHT, and the wheel
// as discrete axis steps (Mutter sends clients the smooth value beside each step). Absolute
// motion is relative to the recorded monitor. Mutter has no keymap of ours to change, so no
// keycode is spare: text the layout cannot type is skipped by the injector.

#include "host/input/event_tap_mutter.h"

#include <linux/input-event-codes.h>

#include <algorithm>

#include "host/input/event_tap_injector.h"
#include "host/platform/log.h"

namespace velloro {
namespace {

constexpr std::uint8_t kEvdevOffset = 8;

class MutterEventTap final : public EventTap {
 public:
  MutterEventTap(BusConnection& bus, std::weak_ptr<MutterRemoteDesktop> session,
                 std::shared_ptr<GnomeKeyboard> keyboard)
      : bus_(bus), session_(std::move(session)), keyboard_(std::move(keyboard)) {}
  ~MutterEventTap() override { keyboard_->setOnChange(nullptr); }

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
    return keyboard_->layout(reread);
  }

  std::vector<std::uint8_t> spareKeycodes() override { return {}; }
  void remap(std::uint8_t, std::uint32_t, std::uint32_t) override {}
  // Mutter does not say which client has the focus.
  std::string focusedClass() override { return {}; }

  void setOnLayoutChange(std::function<void(bool)> handler) override {
    keyboard_->setOnChange(std::move(handler));
  }

 private:
  void dropped(const char* why) {
    if (droppedLogged_) return;
    droppedLogged_ = true;
    hostLog(std::string("input: ") + why + ", the phone's pointer waits for one");
  }

  BusConnection& bus_;
  std::weak_ptr<MutterRemoteDesktop> session_;
  std::shared_ptr<GnomeKeyboard> keyboard_;
  bool droppedLogged_ = false;
};

}  // namespace

std::unique_ptr<EventTap> makeMutterEventTap(BusConnection& bus,
                                             std::weak_ptr<MutterRemoteDesktop> session,
                                             std::shared_ptr<GnomeKeyboard> keyboard) {
  return std::make_unique<MutterEventTap>(bus, std::move(session), std::move(keyboard));
}

std::unique_ptr<InputInjector> makeMutterInputInjector(asio::io_context& main, BusConnection& bus,
                                                       std::weak_ptr<MutterRemoteDesktop> session,
                                                       const InputSettings& settings) {
  return std::make_unique<EventTapInjector>(
      main, makeMutterEventTap(bus, std::move(session), GnomeKeyboard::create(main)), settings);
}

}  // namespace velloro
