// The screens of the X server, read through RandR with a short-lived connection
// (the list is read once per session and at each stream start).

#include <xcb/xcb.h>

#include "host/capture/screen_streamer.h"
#include "host/platform/displays.h"
#include "host/platform/owner_thread.h"
#include "host/platform/x11/connection.h"
#include "host/platform/x11/monitors.h"

namespace velloro {
namespace {

// Owned by the main thread.
class X11DisplayList final : public DisplayList {
 public:
  std::vector<DisplayInfo> listMonitors() override {
    owner_.check("X11DisplayList::listMonitors");
    std::vector<DisplayInfo> list;
    for (const CaptureDisplay& d : read()) {
      // The phone's own display is not one it can choose.
      if (d.name == virtualDisplayName) continue;
      list.push_back(DisplayInfo{d.id, d.name, d.width, d.height});
    }
    return list;
  }

  std::optional<DisplayBounds> bounds(std::uint32_t displayID) override {
    owner_.check("X11DisplayList::bounds");
    for (const CaptureDisplay& d : read()) {
      if (d.id == displayID) return DisplayBounds{d.x, d.y, d.width, d.height};
    }
    return std::nullopt;
  }

 private:
  static std::vector<CaptureDisplay> read() {
    auto connection = x11::Connection::open();
    if (!connection.usable()) return {};
    const xcb_screen_t* screen = x11::firstScreen(connection);
    return screen ? x11::readMonitors(connection, screen) : std::vector<CaptureDisplay>{};
  }
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<DisplayList> DisplayList::create(asio::io_context&) {
  return std::make_unique<X11DisplayList>();
}

}  // namespace velloro
