#pragma once

// A full-screen window of a test Wayland compositor, in one solid colour that the test
// chooses, that writes down the pointer and key events it receives and the text its keys
// type (through the keymap the compositor sends, as a Wayland client does), Control+V pasting
// the clipboard's text. It runs on a thread of its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velloro::test {

// A part of a window, in its pixels.
struct PaintArea {
  int x = 0, y = 0, width = 0, height = 0;
};

class WaylandRecorder {
 public:
  // `socket`: the compositor's socket path. Check ready() before use.
  WaylandRecorder(const std::string& socket, std::uint32_t rgb);
  ~WaylandRecorder();
  WaylandRecorder(const WaylandRecorder&) = delete;
  WaylandRecorder& operator=(const WaylandRecorder&) = delete;

  // Connected, with its picture on screen, full screen.
  bool shown() const { return shown_; }
  bool connected() const { return connected_; }
  bool keyboardFocus() const { return keyboardFocus_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Draws the whole window in another colour.
  void fill(std::uint32_t rgb);

  // Paints the whole window (XRGB pixels, `stride` bytes a row) into a buffer that the
  // compositor does not hold, damages `area` (the whole window when empty) and commits;
  // returns once the compositor has answered a request sent after the commit. False when the
  // window is not shown full screen or the connection is gone.
  using Painter =
      std::function<void(std::uint32_t* pixels, std::size_t stride, int width, int height)>;
  using Area = PaintArea;
  bool paint(const Painter& painter, Area area = {});

  // "motion X Y" (window pixels, also where the pointer entered), "button 272 down", "axis 0 10"
  // (vertical, smooth value), "discrete 0 1", "key down a" / "key up Shift_L" (the keysym at the
  // key's level), in order.
  std::vector<std::string> events() const;
  std::string text() const;
  // Keys and buttons down now, as the compositor last told.
  std::vector<std::string> held() const;
  void clear();

  // Waits up to ten seconds for `done`.
  bool until(const std::function<bool()>& done) const;

  struct State;

 private:
  void run();

  std::unique_ptr<State> state_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> connected_{false};
  std::atomic<bool> shown_{false};
  std::atomic<bool> keyboardFocus_{false};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
};

}  // namespace velloro::test
