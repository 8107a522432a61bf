#pragma once

// The part of the X server's RandR layout a virtual display changes, how to put it back,
// and the saved copy that lets the next run put it back after a crash.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/display/window_frames.h"

namespace velloro {

struct CrtcSetting {
  std::uint32_t crtc = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t mode = 0;  // 0: off
  std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
  std::vector<std::uint32_t> outputs;
  bool operator==(const CrtcSetting&) const = default;
};

struct ScreenSetting {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t mmWidth = 0;
  std::uint32_t mmHeight = 0;
  bool operator==(const ScreenSetting&) const = default;
};

// What one virtual display did to the layout: each change with the state before and the
// state it set, so that undoing touches only what still shows our change and never a
// change the user made since.
struct LayoutChange {
  struct Crtc {
    CrtcSetting before;
    CrtcSetting after;
    bool transformed = false;  // given a scaling transform (undone to the identity)
    bool operator==(const Crtc&) const = default;
  };
  std::string display;  // the X display name it was made on
  std::int64_t pid = 0;
  ScreenSetting screenBefore;
  ScreenSetting screenAfter;
  std::vector<Crtc> crtcs;
  std::uint32_t output = 0;          // the output our modes were added to, 0 for none
  std::string modePrefix;            // every mode we made is named with this prefix
  std::string monitor;               // the RandR monitor we set, empty for none
  std::vector<WindowFrame> windows;  // the desktop's windows before the change
  bool operator==(const LayoutChange&) const = default;
};

std::string encodeLayoutChange(const LayoutChange& change);
std::optional<LayoutChange> decodeLayoutChange(const std::string& text);

// RandR SetMonitor, sent by hand: this libxcb's own xcb_randr_set_monitor leaves one of its
// I/O vectors unset, which corrupts the request or closes the connection.
xcb_void_cookie_t setMonitorChecked(xcb_connection_t* connection, xcb_window_t root,
                                    const xcb_randr_monitor_info_t& info,
                                    const std::vector<xcb_randr_output_t>& outputs);

std::optional<CrtcSetting> readCrtc(xcb_connection_t* connection, xcb_randr_crtc_t crtc);
std::optional<ScreenSetting> readScreen(xcb_connection_t* connection, const xcb_screen_t* screen);

// Whether the server still shows something of `change` (our monitor or one of our modes);
// a server that was reset or restarted since shows nothing of it.
bool layoutChangePresent(xcb_connection_t* connection, const xcb_screen_t* screen,
                         const LayoutChange& change);

// Puts back the state before `change` wherever the server still shows the state it set,
// removes our monitor and our modes. False when a request failed. The windows are put back
// apart (`putBackFrames`), once the window manager has seen the screen change back.
bool undoLayoutChange(xcb_connection_t* connection, const xcb_screen_t* screen,
                      const LayoutChange& change);

// Saved copies of changes in force, one file per process in $XDG_STATE_HOME/velloro.
namespace savedlayout {

std::filesystem::path fileFor(std::int64_t pid);
bool save(const LayoutChange& change);
void discard(std::int64_t pid);
// Undoes what processes that are gone left in force (the host or a probe killed without
// cleaning up); files whose server has been reset or is gone are dropped. Returns how many
// layouts were put back.
int restoreLeftovers();

}  // namespace savedlayout

}  // namespace velloro
