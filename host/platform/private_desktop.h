#pragma once

// A desktop of the host's own for machines without one: a private X server (Xorg with the
// dummy video driver when installed, else Xvfb), a window manager, a terminal and, when no
// sound server is reachable, a PulseAudio server with a null sink.
// Every child ends with the host. Owned by the main thread.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velloro {

// Whether an X display can be opened (the DISPLAY variable when `display` is empty).
bool displayUsable(const std::string& display = {});

class PrivateDesktop {
 public:
  struct Options {
    std::optional<int> display;  // else the first free one from :20, clear of a user's own
    int width = 1920;
    int height = 1080;
  };

  // Starts the server and sets DISPLAY for this process (and PULSE_SERVER when it starts a
  // sound server of its own); nothing (with `error` saying why) when no X server could be
  // started.
  static std::unique_ptr<PrivateDesktop> start(const Options& options, std::string& error);
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  const std::string& display() const { return display_; }
  const std::string& server() const { return server_; }  // "Xorg (dummy)" or "Xvfb"
  // "its own (null sink)" when it started a sound server, "the running one" when one was
  // reachable, empty when there is none.
  const std::string& sound() const { return sound_; }

 private:
  PrivateDesktop() = default;

  std::string folder_;
  std::string display_;
  std::string server_;
  std::string sound_;
  std::vector<pid_t> children_;  // the X server first
};

}  // namespace velloro
