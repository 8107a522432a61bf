/*
 * Lists the monitors of an X11 screen over XCB. readMonitors asks RandR 1.5 for them and, if any
 * step of that gives nothing, describes the whole screen as one display, so its result is never
 * empty. It reads through `screen` unchecked, while firstScreen may return null, so callers must
 * test that first.
 */
#include "host/capture/x11_monitors.h"

#include <xcb/randr.h>

#include <cstdlib>
#include <memory>

namespace velloro {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// XCB replies are allocated with malloc and belong to the caller. A null reply is fine here, as
// unique_ptr does not call its deleter for null.
template <class T>
Reply<T> take(T* reply) {
  return Reply<T>(reply, &std::free);
}

std::string atomName(xcb_connection_t* connection, xcb_atom_t atom) {
  auto reply =
      take(xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
  if (!reply) return {};
  // The name in the reply has no terminating zero, so its length must be given.
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace

const xcb_screen_t* firstScreen(xcb_connection_t* connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  if (!setup) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  return it.rem > 0 ? it.data : nullptr;
}

std::vector<CaptureDisplay> readMonitors(xcb_connection_t* connection, const xcb_screen_t* screen) {
  std::vector<CaptureDisplay> result;
  // This reply belongs to the connection's cache and must not be freed, so it does not go through
  // take.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  if (randr && randr->present) {
    auto version = take(xcb_randr_query_version_reply(
        connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    // Monitors came with RandR 1.5: a server answering 1.4 goes to the fallback, 1.5 and 1.6 pass.
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      auto monitors = take(xcb_randr_get_monitors_reply(
          connection, xcb_randr_get_monitors(connection, screen->root, 1), nullptr));
      if (monitors) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t* info = it.data;
          CaptureDisplay display;
          const int outputs = xcb_randr_monitor_info_outputs_length(info);
          // A monitor with outputs 66 and 67 gets id 66; one without outputs gets the number of
          // its name atom.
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

}  // namespace velloro
