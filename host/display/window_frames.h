#pragma once

// Where the desktop's windows are, and putting them there through the window manager. The
// phone's display changes the screen, and window managers move windows when the screen
// changes; these frames let every window go back exactly where it was.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velloro {

// A client window's own rectangle on the screen (inside its decoration).
struct WindowFrame {
  std::uint32_t window = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowFrame&) const = default;
};

struct ScreenArea {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// How far a window's decoration reaches beyond it on each side.
struct FrameExtents {
  std::int64_t left = 0;
  std::int64_t right = 0;
  std::int64_t top = 0;
  std::int64_t bottom = 0;
};

// A window manager that follows EWMH runs: its check window names itself.
bool windowManagerRuns(xcb_connection_t* connection, xcb_window_t root);

// The window manager's _NET_FRAME_EXTENTS; none without it.
FrameExtents frameExtents(xcb_connection_t* connection, xcb_window_t window);

// Nothing when the window is gone.
std::optional<WindowFrame> readWindowFrame(xcb_connection_t* connection, const xcb_screen_t* screen,
                                           xcb_window_t window);

// The windows a person arranges: the window manager's clients, without docks, desktops and
// maximized or full-screen windows (the manager sizes those itself); without a window
// manager, the mapped top-level windows.
std::vector<WindowFrame> readDesktopWindows(xcb_connection_t* connection,
                                            const xcb_screen_t* screen);

// Asks for the frame: from the window manager when one runs (it stays in charge), else
// by configuring the window itself.
void requestFrame(xcb_connection_t* connection, const xcb_screen_t* screen,
                  const WindowFrame& frame);

// Asks for every frame until all hold (or their windows are gone), again while the window
// manager still reacts to a screen change; false when some did not within `limit`.
bool putBackFrames(xcb_connection_t* connection, const xcb_screen_t* screen,
                   const std::vector<WindowFrame>& frames, std::chrono::milliseconds limit);

// Moves the windows that lie wholly outside `area` onto it, keeping their size; returns
// how many it asked to move.
int bringOnto(xcb_connection_t* connection, const xcb_screen_t* screen,
              const std::vector<WindowFrame>& windows, const ScreenArea& area);

// The frames the desktop's windows had before the phone's display changed the screen, for
// as long as it is up. Main thread only.
namespace framesbefore {

void set(std::vector<WindowFrame> frames);
std::optional<WindowFrame> find(std::uint32_t window);
void clear();

}  // namespace framesbefore

}  // namespace velloro
