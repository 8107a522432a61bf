// Mutter lists only the CRTCs of real outputs: the monitors of screen casts and a headless
// session have none, so there is nothing to darken there and the phone is told so.

#include "host/display/gamma_mutter.h"

#include <cstdlib>
#include <map>
#include <tuple>

#include "host/platform/mutter_session.h"

namespace velloro {
namespace {

constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

using Properties = std::map<std::string, sdbus::Variant>;
// id, winsys id, x, y, width, height, current mode (-1: none), transform, transforms, more
using Crtc = sdbus::Struct<std::uint32_t, std::int64_t, std::int32_t, std::int32_t, std::int32_t,
                           std::int32_t, std::int32_t, std::uint32_t, std::vector<std::uint32_t>,
                           Properties>;
using Output =
    sdbus::Struct<std::uint32_t, std::int64_t, std::int32_t, std::vector<std::uint32_t>,
                  std::string, std::vector<std::uint32_t>, std::vector<std::uint32_t>, Properties>;
using Mode =
    sdbus::Struct<std::uint32_t, std::int64_t, std::uint32_t, std::uint32_t, double, std::uint32_t>;

struct Resources {
  std::uint32_t serial = 0;
  std::vector<Crtc> crtcs;
};

// Owned by the main thread.
class MutterGammaControl final : public GammaControl {
 public:
  explicit MutterGammaControl(BusConnection& bus) : bus_(bus) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    name_ = std::string("mutter:") + (display && *display ? display : "wayland-0");
  }

  std::string displayName() override { return name_; }

  std::vector<std::uint32_t> activeCrtcs() override {
    std::vector<std::uint32_t> active;
    if (auto resources = read()) {
      for (const Crtc& crtc : resources->crtcs) {
        if (crtc.get<6>() >= 0) active.push_back(crtc.get<0>());
      }
    }
    return active;
  }

  std::optional<GammaRamp> gamma(std::uint32_t crtc) override {
    auto resources = read();
    if (!resources) return std::nullopt;
    GammaRamp ramp;
    try {
      proxy()
          ->callMethod("GetCrtcGamma")
          .onInterface(kMutterDisplayConfig)
          .withArguments(resources->serial, crtc)
          .storeResultsTo(ramp.red, ramp.green, ramp.blue);
    } catch (const sdbus::Error&) {
      return std::nullopt;
    }
    if (ramp.red.empty() || ramp.red.size() != ramp.green.size() ||
        ramp.red.size() != ramp.blue.size()) {
      return std::nullopt;
    }
    return ramp;
  }

  bool setGamma(std::uint32_t crtc, const GammaRamp& ramp) override {
    auto resources = read();
    if (!resources) return false;
    try {
      proxy()
          ->callMethod("SetCrtcGamma")
          .onInterface(kMutterDisplayConfig)
          .withArguments(resources->serial, crtc, ramp.red, ramp.green, ramp.blue);
    } catch (const sdbus::Error&) {
      return false;
    }
    return true;
  }

 private:
  std::unique_ptr<sdbus::IProxy> proxy() {
    return sdbus::createProxy(bus_.connection(), kMutterDisplayConfig, kDisplayConfigPath);
  }

  // Mutter refuses gamma given against a layout older than its current one, so every call
  // reads the serial afresh.
  std::optional<Resources> read() {
    Resources resources;
    std::vector<Output> outputs;
    std::vector<Mode> modes;
    std::int32_t maxWidth = 0, maxHeight = 0;
    try {
      proxy()
          ->callMethod("GetResources")
          .onInterface(kMutterDisplayConfig)
          .storeResultsTo(resources.serial, resources.crtcs, outputs, modes, maxWidth, maxHeight);
    } catch (const sdbus::Error&) {
      return std::nullopt;
    }
    return resources;
  }

  BusConnection& bus_;
  std::string name_;
};

}  // namespace

std::unique_ptr<GammaControl> makeMutterGammaControl(BusConnection& bus) {
  return std::make_unique<MutterGammaControl>(bus);
}

}  // namespace velloro
