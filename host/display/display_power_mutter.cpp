// Mutter switches every monitor to a power-save mode set on DisplayConfig (0 on, 3 off, as
// DPMS), and GNOME's shell takes user activity from org.gnome.ScreenSaver.

#include "host/display/display_power_mutter.h"

#include "host/platform/mutter_session.h"

namespace velloro {
namespace {

constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr std::int32_t kPowerOn = 0;
constexpr std::int32_t kPowerOff = 3;

// Owned by the main thread.
class MutterDisplayPower final : public DisplayPower {
 public:
  explicit MutterDisplayPower(BusConnection& bus) : bus_(bus) {}

  bool hasDpms() override { return mode().has_value(); }

  bool forceDpms(bool on) override {
    const std::int32_t wanted = on ? kPowerOn : kPowerOff;
    try {
      auto proxy = sdbus::createProxy(bus_.connection(), kMutterDisplayConfig, kDisplayConfigPath);
      proxy->setProperty("PowerSaveMode").onInterface(kMutterDisplayConfig).toValue(wanted);
    } catch (const sdbus::Error&) {
      return false;
    }
    return mode() == wanted;
  }

  void resetScreenSaver() override {
    try {
      auto proxy =
          sdbus::createProxy(bus_.connection(), "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver");
      proxy->callMethod("SimulateUserActivity").onInterface("org.gnome.ScreenSaver");
    } catch (const sdbus::Error&) {
      // No GNOME shell on this session: Mutter alone has no screen saver to end.
    }
  }

 private:
  std::optional<std::int32_t> mode() {
    try {
      auto proxy = sdbus::createProxy(bus_.connection(), kMutterDisplayConfig, kDisplayConfigPath);
      return proxy->getProperty("PowerSaveMode")
          .onInterface(kMutterDisplayConfig)
          .get<std::int32_t>();
    } catch (const sdbus::Error&) {
      return std::nullopt;
    }
  }

  BusConnection& bus_;
};

}  // namespace

std::unique_ptr<DisplayPower> makeMutterDisplayPower(BusConnection& bus) {
  return std::make_unique<MutterDisplayPower>(bus);
}

}  // namespace velloro
