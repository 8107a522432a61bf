#pragma once

// Synthetic pointer, scroll, key, chord and text input for the phone's events.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/platform/displays.h"
#include "kit/wire/control.h"

namespace asio {
class io_context;
}

namespace velloro {

class Pasteboard;

// The user's input settings ("commandKey", "scrollPixelsPerClick").
struct InputSettings {
  // The phone's Command key presses Super instead of Control.
  bool commandIsSuper = false;
  // Phone scroll distance of one wheel click.
  double scrollPixelsPerClick = 20;
  // How long a keycode keeps a temporary mapping after it was typed, so that clients have
  // looked the key up before it changes again.
  std::chrono::milliseconds remapSettle{50};
  // How long a paste waits for the application to take the text before the user's clipboard
  // is put back.
  std::chrono::milliseconds pasteLimit{2000};
};

// Owned by the main thread; every method is called there.
class InputInjector {
 public:
  // Posts through XTEST on the X server DISPLAY names; without one, input is dropped and
  // the reason logged once. Characters beyond U+FFFF that the layout lacks are pasted through
  // `pasteboard` (when given; it must outlive the injector), since some toolkits (Qt 5) drop
  // them from key events.
  static std::unique_ptr<InputInjector> create(asio::io_context& main,
                                               const InputSettings& settings = {},
                                               Pasteboard* pasteboard = nullptr);

  InputInjector() = default;
  virtual ~InputInjector() = default;
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // pointerMove, button, scroll, text, key and chord events of the phone.
  virtual void handle(const InputEvent& event) = 0;
  // Types the text after the events before it; a line feed is typed as the Return key. Only
  // keys: the text (a password) never goes through the clipboard.
  virtual void typeText(const std::string& text) = 0;
  // Lets go of every button, modifier and key still held; text not typed yet is dropped.
  virtual void releaseAll() = 0;
  // Where pointer positions (0..1 of the streamed picture) land on the desktop.
  virtual void setDisplayBounds(const DisplayBounds& bounds) = 0;
  // Reads the current keyboard layout again (after a layout change).
  virtual void buildLayout() = 0;
  // The labels of the current layout's keys for the phone's keyboard.
  virtual std::vector<KeyLabel> keyLabels() = 0;
};

}  // namespace velloro
