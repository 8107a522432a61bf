/*
 * Reads where the desktop's windows sit through XCB and asks for them to be moved, through the
 * window manager when one runs and directly when none does. Positions are those of the client area
 * in root coordinates, so both ways of asking first allow for what surrounds it, the decoration or
 * the border. Requests to move only ask: putBackFrames reads the frames again until they hold,
 * while bringOnto asks once and does not wait. A window that has disappeared reads as no frame and
 * is passed over. The saved frames at the end are one list shared by the whole process, without a
 * lock.
 */
#include "host/display/window_frames.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "host/platform/x11/connection.h"

namespace velloro {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using x11::take;

xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
  return x11::internAtom(connection, name);
}

// A missing window, an absent property, another type or a format other than 32 bits all give an
// empty list, so callers need only check the size.
std::vector<std::uint32_t> cardinals(xcb_connection_t* connection, xcb_window_t window,
                                     xcb_atom_t property, xcb_atom_t type) {
  // The length is counted in 32-bit units, so at most 4096 values come back; the leading 0 leaves
  // the property in place.
  auto reply = take(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, type, 0, 4096), nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32) return {};
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  // The value length is in bytes here: four extents take 16 bytes and give 4 values.
  return {data, data + xcb_get_property_value_length(reply.get()) / 4};
}

bool contains(const std::vector<std::uint32_t>& list, xcb_atom_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool windowManagerRuns(xcb_connection_t* connection, xcb_window_t root) {
  const xcb_atom_t check = atom(connection, "_NET_SUPPORTING_WM_CHECK");
  auto child = cardinals(connection, root, check, XCB_ATOM_WINDOW);
  if (child.empty() || child[0] == XCB_NONE) return false;
  // The root's property can outlive the manager that set it. Asking the named window for the same
  // property tells a running manager from a leftover one.
  auto self = cardinals(connection, child[0], check, XCB_ATOM_WINDOW);
  return !self.empty() && self[0] == child[0];
}

FrameExtents frameExtents(xcb_connection_t* connection, xcb_window_t window) {
  auto extents =
      cardinals(connection, window, atom(connection, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
  if (extents.size() < 4) return {};
  // The property's order is left, right, top, bottom, the same as the struct's fields.
  return FrameExtents{extents[0], extents[1], extents[2], extents[3]};
}

std::optional<WindowFrame> readWindowFrame(xcb_connection_t* connection, const xcb_screen_t* screen,
                                           xcb_window_t window) {
  auto size =
      take(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
  if (!size) return std::nullopt;
  // Geometry gives a position relative to the parent, which may be a decoration window, so only
  // the size is taken from it. Translating the window's own 0,0 gives its place on the root.
  auto origin = take(xcb_translate_coordinates_reply(
      connection, xcb_translate_coordinates(connection, window, screen->root, 0, 0), nullptr));
  if (!origin) return std::nullopt;
  return WindowFrame{window, origin->dst_x, origin->dst_y, size->width, size->height};
}

std::vector<WindowFrame> readDesktopWindows(xcb_connection_t* connection,
                                            const xcb_screen_t* screen) {
  std::vector<xcb_window_t> windows;
  const bool managed = windowManagerRuns(connection, screen->root);
  if (managed) {
    const auto atoms =
        x11::internAtoms(connection, {"_NET_CLIENT_LIST", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                      "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_DESKTOP",
                                      "_NET_WM_STATE_MAXIMIZED_VERT",
                                      "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_FULLSCREEN"});
    // The indices follow the order of the names above; a name added in the middle shifts them.
    const xcb_atom_t typeAtom = atoms[1];
    const xcb_atom_t stateAtom = atoms[2];
    const std::array<xcb_atom_t, 2> fixedTypes{atoms[3], atoms[4]};
    const std::array<xcb_atom_t, 3> fixedStates{atoms[5], atoms[6], atoms[7]};
    for (auto window : cardinals(connection, screen->root, atoms[0], XCB_ATOM_WINDOW)) {
      auto types = cardinals(connection, window, typeAtom, XCB_ATOM_ATOM);
      auto states = cardinals(connection, window, stateAtom, XCB_ATOM_ATOM);
      // One match is enough: a window maximized in a single direction is left out too.
      if (std::any_of(fixedTypes.begin(), fixedTypes.end(),
                      [&](xcb_atom_t t) { return contains(types, t); }) ||
          std::any_of(fixedStates.begin(), fixedStates.end(),
                      [&](xcb_atom_t s) { return contains(states, s); })) {
        continue;
      }
      windows.push_back(window);
    }
  } else if (auto tree = take(xcb_query_tree_reply(
                 connection, xcb_query_tree(connection, screen->root), nullptr))) {
    const auto* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      auto attributes = take(xcb_get_window_attributes_reply(
          connection, xcb_get_window_attributes(connection, children[i]), nullptr));
      // Override-redirect windows, such as menus and tooltips, place themselves, and input-only
      // windows show nothing.
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
          !attributes->override_redirect && attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        windows.push_back(children[i]);
      }
    }
  }
  std::vector<WindowFrame> frames;
  for (auto window : windows) {
    // A window can close between the listing and this read; it is then dropped.
    if (auto frame = readWindowFrame(connection, screen, window)) frames.push_back(*frame);
  }
  return frames;
}

void requestFrame(xcb_connection_t* connection, const xcb_screen_t* screen,
                  const WindowFrame& frame) {
  // The X server refuses a width or height of zero.
  const auto width = std::max<std::uint32_t>(frame.width, 1);
  const auto height = std::max<std::uint32_t>(frame.height, 1);
  if (windowManagerRuns(connection, screen->root)) {
    // North-west gravity places the decoration's corner; the client sits inside it.
    const FrameExtents extents = frameExtents(connection, frame.window);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = frame.window;
    message.type = atom(connection, "_NET_MOVERESIZE_WINDOW");
    // Gravity 1 (north-west), x, y, width and height given, from a pager (source 2).
    message.data.data32[0] = 1 | (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11) | (2u << 12);
    // With x 100 and a left extent of 4 this sends 96, and the client lands at 100 again. A
    // negative result keeps its bits through the cast.
    message.data.data32[1] = static_cast<std::uint32_t>(frame.x - extents.left);
    message.data.data32[2] = static_cast<std::uint32_t>(frame.y - extents.top);
    message.data.data32[3] = width;
    message.data.data32[4] = height;
    // Sent to the root with these masks, the event reaches the window manager, which listens there
    // for substructure redirection.
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
  } else {
    // A top-level window is placed by the outer corner of its border.
    auto geometry = take(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, frame.window), nullptr));
    // The frame's origin lies inside the border: for x 100 and a border of 2, the window is
    // configured at 98.
    const std::int32_t border = geometry ? geometry->border_width : 0;
    const std::array<std::uint32_t, 4> values{static_cast<std::uint32_t>(frame.x - border),
                                              static_cast<std::uint32_t>(frame.y - border), width,
                                              height};
    xcb_configure_window(connection, frame.window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values.data());
  }
  // XCB queues requests, and nothing here waits for a reply that would push them out.
  xcb_flush(connection);
}

// Blocks the calling thread while it polls. Frames are checked before the deadline, so a zero
// limit still reports whether they hold but asks for nothing.
bool putBackFrames(xcb_connection_t* connection, const xcb_screen_t* screen,
                   const std::vector<WindowFrame>& frames, std::chrono::milliseconds limit) {
  if (frames.empty()) return true;
  const auto deadline = Clock::now() + limit;
  // The clock's epoch lies far enough back that the first pass asks at once.
  auto lastAsked = Clock::time_point{};
  // Without a window manager nothing moves a window that holds.
  const bool managed = windowManagerRuns(connection, screen->root);
  bool heldOnce = false;
  for (;;) {
    std::vector<const WindowFrame*> off;
    for (const auto& frame : frames) {
      auto now = readWindowFrame(connection, screen, frame.window);
      if (now && *now != frame) off.push_back(&frame);
    }
    // Must come before the empty check: on a broken connection every read gives nothing, which
    // would look like every window being in place.
    if (xcb_connection_has_error(connection)) return false;
    if (off.empty()) {
      // Once more a moment later: a window manager may still be working through the
      // screen's change.
      if (heldOnce || !managed) return true;
      heldOnce = true;
      ::usleep(100'000);
      continue;
    }
    // The two good passes must follow each other; one window out of place starts the count again.
    heldOnce = false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Frames are read about every 20 ms but asked for at most every 250 ms, which gives the
    // manager time to act on one request before the next.
    if (now - lastAsked >= 250ms) {
      for (const auto* frame : off) requestFrame(connection, screen, *frame);
      lastAsked = now;
    }
    ::usleep(20'000);
  }
}

int bringOnto(xcb_connection_t* connection, const xcb_screen_t* screen,
              const std::vector<WindowFrame>& windows, const ScreenArea& area) {
  int moved = 0;
  for (const auto& before : windows) {
    // Only the window's id is used from the list; its place is read afresh, as it may have moved
    // since.
    auto now = readWindowFrame(connection, screen, before.window);
    if (!now) continue;
    const std::int64_t right = now->x + static_cast<std::int64_t>(now->width);
    const std::int64_t bottom = now->y + static_cast<std::int64_t>(now->height);
    // Touching edges count as outside: for an area from 0 to 1920, a window at x 1920 is moved,
    // while one at 1919 still shows a column and stays.
    const bool outside = now->x >= area.x + area.width || right <= area.x ||
                         now->y >= area.y + area.height || bottom <= area.y;
    if (!outside) continue;
    const FrameExtents extents = frameExtents(connection, now->window);
    // As far in as its place allows, the decoration's corner never before the area's.
    auto into = [](std::int64_t at, std::int64_t size, std::int64_t start, std::int64_t length,
                   std::int64_t before, std::int64_t after) {
      // For start 0, length 1080, size 400 and extents of 4, a window at 1500 goes to 676. With
      // size 1200 the inner result is -124 and the outer bound wins, giving 4, so an oversized
      // window runs over the far edge.
      return std::max(start + before, std::min(at, start + length - size - after));
    };
    WindowFrame target = *now;
    target.x = static_cast<std::int32_t>(
        into(now->x, now->width, area.x, area.width, extents.left, extents.right));
    target.y = static_cast<std::int32_t>(
        into(now->y, now->height, area.y, area.height, extents.top, extents.bottom));
    requestFrame(connection, screen, target);
    ++moved;
  }
  return moved;
}

namespace framesbefore {
namespace {
// Built on first use and kept until the process ends.
std::vector<WindowFrame>& saved() {
  static std::vector<WindowFrame> frames;
  return frames;
}
}  // namespace

// Replaces the whole earlier list rather than adding to it.
void set(std::vector<WindowFrame> frames) {
  saved() = std::move(frames);
}

// Gives a copy, which stays valid after a later set or clear.
std::optional<WindowFrame> find(std::uint32_t window) {
  for (const auto& frame : saved()) {
    if (frame.window == window) return frame;
  }
  return std::nullopt;
}

void clear() {
  saved().clear();
}

}  // namespace framesbefore

}  // namespace velloro
