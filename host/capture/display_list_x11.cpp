// The screens of the X server, read through RandR with a short-lived connection
// (the list is read once per session and at each stream start).

#include <xcb/xcb.h>

#include "host/capture/screen_streamer.h"
#include "host/capture/x11_monitors.h"
#include "host/display/virtual_display.h"

namespace velloro {
namespace {

// Owned by the main thread.
class X11DisplayList final : public DisplayList {
 public:
  std::vector<DisplayInfo> listMonitors() override {
    std::vector<DisplayInfo> list;
    for (const CaptureDisplay& d : read()) {
      // The phone's own display is not one it can choose.
      if (d.name == virtualDisplayName) continue;
      list.push_back(DisplayInfo{d.id, d.name, d.width, d.height});
    }
    return list;
  }

  std::optional<DisplayBounds> bounds(std::uint32_t displayID) override {
    for (const CaptureDisplay& d : read()) {
      if (d.id == displayID) return DisplayBounds{d.x, d.y, d.width, d.height};
    }
    return std::nullopt;
  }

 private:
  static std::vector<CaptureDisplay> read() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    std::vector<CaptureDisplay> displays;
    if (!xcb_connection_has_error(connection)) {
      if (const xcb_screen_t* screen = firstScreen(connection))
        displays = readMonitors(connection, screen);
    }
    xcb_disconnect(connection);
    return displays;
  }
};

}  // namespace

std::unique_ptr<DisplayList> DisplayList::create(asio::io_context&) {
  return std::make_unique<X11DisplayList>();
}

}  // namespace velloro
