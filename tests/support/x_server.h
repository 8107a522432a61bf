#pragma once

// A private X server for tests and benchmarks, and connections that draw on it.

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace velloro::test {

// Xvfb on a display number it picks itself (-displayfd), ended with the object. Without
// -noreset the server resets each time its last client leaves, and a connection that arrives
// during such a reset is never answered.
class PrivateX {
 public:
  explicit PrivateX(const std::string& screen = "1280x720x24",
                    const std::vector<std::string>& options = {});
  bool running() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  // Makes this server the one DISPLAY names.
  void select() const;
  void stop();

 private:
  Child server_;
  std::string name_;
};

// Draws on the root window; one per thread.
class Painter {
 public:
  explicit Painter(const std::string& display);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  bool connected() const { return screen_ != nullptr; }
  int width() const;
  int height() const;
  void fill(std::uint32_t rgb, int x, int y, int width, int height);
  void fillScreen(std::uint32_t rgb) { fill(rgb, 0, 0, width(), height()); }
  // A screen of blocks in fresh colours, different every call: costly for any encoder.
  void noise(std::uint32_t seed);
  void movePointer(int x, int y);
  // Returns once the X server has carried out everything sent.
  void sync();
  // The root window's pixels, 4 bytes each (blue, green, red, unused); empty on failure.
  std::vector<std::uint8_t> screenshot();
  xcb_connection_t* connection() const { return connection_; }
  const xcb_screen_t* screen() const { return screen_; }

 private:
  xcb_connection_t* connection_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

// Keeps the whole screen changing from its own thread until stopped.
class Animator {
 public:
  explicit Animator(const std::string& display);
  ~Animator();
  Animator(const Animator&) = delete;
  Animator& operator=(const Animator&) = delete;
  std::uint32_t steps() const { return steps_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> steps_{0};
  std::thread thread_;
};

}  // namespace velloro::test
