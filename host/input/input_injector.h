#pragma once

// Synthetic pointer, scroll, key, chord and text input for the phone's events.

#include <memory>
#include <string>
#include <vector>

#include "host/capture/screen_streamer.h"
#include "kit/wire/control.h"

namespace asio {
class io_context;
}

namespace velloro {

// Owned by the main thread; every method is called there.
class InputInjector {
 public:
  static std::unique_ptr<InputInjector> create(asio::io_context& main);

  InputInjector() = default;
  virtual ~InputInjector() = default;
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // pointerMove, button, scroll, text, key and chord events of the phone.
  virtual void handle(const InputEvent& event) = 0;
  // Types the text; a line feed is typed as the Return key.
  virtual void typeText(const std::string& text) = 0;
  // Lets go of every button and modifier still held.
  virtual void releaseAll() = 0;
  // Where pointer positions (0..1 of the streamed picture) land on the desktop.
  virtual void setDisplayBounds(const DisplayBounds& bounds) = 0;
  // Reads the current keyboard layout again (after a layout change).
  virtual void buildLayout() = 0;
  // The labels of the current layout's keys for the phone's keyboard.
  virtual std::vector<KeyLabel> keyLabels() = 0;
};

}  // namespace velloro
