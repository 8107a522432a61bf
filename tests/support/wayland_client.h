#pragma once

// A full-screen window of a test Wayland compositor, in one solid colour that the test
// chooses, that writes down the pointer and key events it receives and the text its keys
// type (through the keymap the compositor sends, as a Wayland client does), Control+V pasting
// the clipboard's text. It runs on a thread of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velloro::test {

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
