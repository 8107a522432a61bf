#include "host/app/session_choice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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

// The window goes to the compositor only when its socket takes a connection: a name left over
// from a compositor that is gone is no desktop.
TEST(SessionChoice, AWaylandDisplayIsUsableWhenItsSocketListens) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("velloro-wayland-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string live = (folder / "wayland-5").string();
  std::strcpy(address.sun_path, live.c_str());
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  // A socket file nobody listens on any more.
  const int gone = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const std::string stale = (folder / "wayland-6").string();
  std::strcpy(address.sun_path, stale.c_str());
  ASSERT_EQ(::bind(gone, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(gone);

  const char* runtimeBefore = std::getenv("XDG_RUNTIME_DIR");
  const std::string keptRuntime = runtimeBefore ? runtimeBefore : "";
  const struct {
    const char* runtime;
    std::string display;
    bool usable;
  } cases[] = {
      {folder.c_str(), "wayland-5", true},
      {"/nonexistent", live, true},  // a full path needs no runtime folder
      {folder.c_str(), "wayland-6", false},
      {folder.c_str(), "wayland-7", false},
      {nullptr, "wayland-5", false},
      {folder.c_str(), "", false},
  };
  for (const auto& c : cases) {
    if (c.runtime) {
      ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    ::setenv("WAYLAND_DISPLAY", c.display.c_str(), 1);
    EXPECT_EQ(waylandDisplayUsable(), c.usable)
        << (c.runtime ? c.runtime : "-") << " " << c.display;
  }
  ::unsetenv("WAYLAND_DISPLAY");
  if (runtimeBefore) {
    ::setenv("XDG_RUNTIME_DIR", keptRuntime.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ::close(listening);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace velloro
