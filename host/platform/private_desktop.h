#pragma once

// A desktop of the host's own for machines without one: a private X server (Xorg with the
// dummy video driver when installed, else Xvfb) at 1920x1080, a window manager and a terminal.
// Every child ends with the host. Owned by the main thread.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace velloro {

// Whether an X display can be opened (the DISPLAY variable when `display` is empty).
bool displayUsable(const std::string& display = {});

class PrivateDesktop {
 public:
  // Starts the server and sets DISPLAY for this process; nothing (with `error` saying why)
  // when no X server could be started.
  static std::unique_ptr<PrivateDesktop> start(std::string& error);
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  const std::string& display() const { return display_; }
  const std::string& server() const { return server_; }  // "Xorg (dummy)" or "Xvfb"

 private:
  PrivateDesktop() = default;

  std::string folder_;
  std::string display_;
  std::string server_;
  std::vector<pid_t> children_;  // the X server first
};

}  // namespace velloro
