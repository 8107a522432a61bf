#include "host/app/session_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velloro {
namespace {

struct Case {
  const char* type;
  const char* wayland;
  const char* display;
  SessionChoice::Kind kind;
  const char* why;
};

// Without Mutter on a bus (there is none here) a Wayland session is never taken for X11,
// whatever DISPLAY says: Xwayland shows only X applications.
TEST(SessionChoice, WaylandIsNeverServedAsX11) {
  const Case cases[] = {
      {"x11", nullptr, ":0", SessionChoice::Kind::x11, "an X11 session on :0"},
      {nullptr, nullptr, nullptr, SessionChoice::Kind::x11,
       "no desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set)"},
      {"wayland", "wayland-0", ":0", SessionChoice::Kind::unserved,
       "Wayland (wayland-0) without a session bus"},
      {"wayland", nullptr, nullptr, SessionChoice::Kind::unserved,
       "a Wayland session without a session bus"},
      {"tty", "wayland-1", nullptr, SessionChoice::Kind::unserved,
       "Wayland (wayland-1) without a session bus"},
  };
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velloro-bus", 1);
  for (const Case& c : cases) {
    auto set = [](const char* name, const char* value) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("XDG_SESSION_TYPE", c.type);
    set("WAYLAND_DISPLAY", c.wayland);
    set("DISPLAY", c.display);
    EXPECT_EQ(chooseSession(), (SessionChoice{c.kind, c.why}))
        << (c.type ? c.type : "-") << " " << (c.wayland ? c.wayland : "-");
  }
}

}  // namespace
}  // namespace velloro
