#pragma once

// The icon of the older convention: the WM_HINTS icon pixmap and its mask (XTerm has only that).

#include <xcb/xcb.h>

#include <optional>

#include "host/apps/icon_image.h"

namespace velloro {

// Nothing when the window names no icon pixmap or it cannot be read.
std::optional<IconImage> hintsIcon(xcb_connection_t* connection, const xcb_screen_t* screen,
                                   xcb_window_t window);

}  // namespace velloro
