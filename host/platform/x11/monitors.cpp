/*
 * Asks the server for its RandR monitors and turns them into CaptureDisplay entries. The
 * extension, version 1.5 and the monitor list are checked in that order; if one is missing, or no
 * monitor with a non-zero size is left, the root window stands in as one primary display, so the
 * list is never empty.
 */
#include "host/platform/x11/monitors.h"

#include <xcb/randr.h>

#include "host/platform/x11/connection.h"

namespace velloro::x11 {

std::vector<CaptureDisplay> readMonitors(xcb_connection_t* connection, const xcb_screen_t* screen) {
  std::vector<CaptureDisplay> result;
  // XCB keeps this reply itself, so it must not go into take().
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  if (randr && randr->present) {
    auto version = take(xcb_randr_query_version_reply(
        connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    // GetMonitors came with RandR 1.5: 1.4 fails this test, 1.5 and 2.0 pass.
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      // The last argument asks for active monitors only.
      auto monitors = take(xcb_randr_get_monitors_reply(
          connection, xcb_randr_get_monitors(connection, screen->root, 1), nullptr));
      if (monitors) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t* info = it.data;
          CaptureDisplay display;
          const int outputs = xcb_randr_monitor_info_outputs_length(info);
          display.id = outputs > 0 ? xcb_randr_monitor_info_outputs(info)[0] : info->name;
          display.name = atomName(connection, info->name);
          display.x = info->x;
          display.y = info->y;
          display.width = info->width;
          display.height = info->height;
          display.primary = info->primary != 0;
          if (display.width > 0 && display.height > 0) result.push_back(std::move(display));
        }
      }
    }
  }
  if (result.empty()) {
    CaptureDisplay whole;
    whole.id = screen->root;
    whole.name = "screen";
    whole.width = screen->width_in_pixels;
    whole.height = screen->height_in_pixels;
    whole.primary = true;
    result.push_back(std::move(whole));
  }
  return result;
}

}  // namespace velloro::x11
