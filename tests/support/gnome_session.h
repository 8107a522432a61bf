#pragma once

// A private GNOME Wayland session for tests: a session bus, PipeWire with WirePlumber and a
// headless Mutter with one virtual monitor, all in one private runtime folder and all ended
// with the object.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace velloro::test {

class PrivateGnome {
 public:
  // `folder` becomes XDG_RUNTIME_DIR (and HOME below it); `monitor` is WIDTHxHEIGHT.
  explicit PrivateGnome(const fs::path& folder, const std::string& monitor = "1920x1080");
  ~PrivateGnome();
  PrivateGnome(const PrivateGnome&) = delete;
  PrivateGnome& operator=(const PrivateGnome&) = delete;

  // Empty when all of it runs, else what went wrong (with the servers' logs).
  const std::string& problem() const { return problem_; }

  // For clients of the session: runtime folder, bus, Wayland display, no X display.
  std::vector<std::string> environment() const;
  // Makes this process a client of the session (environment variables).
  void select() const;
  std::string busAddress() const { return "unix:path=" + (folder_ / "bus").string(); }
  // The Wayland socket's full path, for wl_display_connect.
  fs::path waylandSocket() const { return folder_ / "wayland-0"; }
  const fs::path& folder() const { return folder_; }

  // Mutter alone, for the tests of a compositor that goes away and comes back. Without GNOME
  // Shell, Mutter's keymap is the system's keyboard layout (org.freedesktop.locale1
  // X11Layout, read once at start on the system bus); with `layout`, this bus stands in for
  // the system bus and names that layout.
  void stopMutter();
  bool startMutter(const std::string& layout = "");
  bool mutterRunning() { return mutter_.running(); }

 private:
  bool hasName(const std::string& name) const;
  std::vector<std::string> serverEnvironment() const;

  fs::path folder_;
  std::string monitor_;
  Child bus_;
  Child pipewire_;
  Child wireplumber_;
  Child mutter_;
  struct Locale;
  std::unique_ptr<Locale> locale_;
  std::string problem_;
};

}  // namespace velloro::test
