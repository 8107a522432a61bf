// The screens of a GNOME Wayland session, read from Mutter's DisplayConfig each time they are
// asked for (once per session and at each stream start).

#include "host/capture/mutter_capture.h"

namespace velloro {
namespace {

// Owned by the main thread.
class MutterDisplayList final : public DisplayList {
 public:
  explicit MutterDisplayList(BusConnection& bus) : bus_(bus) {}

  std::vector<DisplayInfo> listMonitors() override {
    std::vector<DisplayInfo> list;
    for (const auto& monitor : read()) {
      // The phone's own display is not one it can choose.
      if (monitor.isVirtual) continue;
      list.push_back(DisplayInfo{monitor.id(), monitor.displayName, monitor.width, monitor.height});
    }
    return list;
  }

  std::optional<DisplayBounds> bounds(std::uint32_t displayID) override {
    for (const auto& monitor : read()) {
      if (monitor.id() == displayID) {
        return DisplayBounds{monitor.x, monitor.y, monitor.width, monitor.height};
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<MutterMonitor> read() {
    auto monitors = readMutterMonitors(bus_.connection());
    return monitors ? *monitors : std::vector<MutterMonitor>{};
  }

  BusConnection& bus_;
};

}  // namespace

std::unique_ptr<DisplayList> makeMutterDisplayList(BusConnection& bus) {
  return std::make_unique<MutterDisplayList>(bus);
}

}  // namespace velloro
