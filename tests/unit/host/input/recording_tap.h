/*
 * Turns motions, buttons, keys and remaps into lines of text, so a test can compare an injector's
 * output as a list of strings. The Record belongs to the test, which sets the answers the tap
 * gives and reads the lines while the injector holds the tap.
 */
#pragma once

// An EventTap that writes down what the injector posts, one short line per event, on a
// keymap compiled from XKB names.

#include <cstdio>
#include <string>
#include <vector>

#include "host/input/event_tap.h"

namespace velloro::test {

class RecordingTap final : public EventTap {
 public:
  struct Record {
    std::vector<std::string> events;
    std::optional<TapPoint> pointer = TapPoint{5, 6};
    std::shared_ptr<const KeyboardLayout> layout = KeyboardLayout::fromNames("us");
    // The braces make a list with the single keycode 8, not eight zeros.
    std::vector<std::uint8_t> spares{8};
    int rereads = 0;
    std::string focusedClass;
  };

  // Only a reference is kept, so the Record has to outlive the tap.
  explicit RecordingTap(Record& record) : record_(record) {}

  TapPoint screenSize() override { return {1440, 900}; }
  std::optional<TapPoint> pointerLocation() override { return record_.pointer; }
  void motion(TapPoint to) override {
    // Later location queries see the moved pointer, as they would on a real screen.
    record_.pointer = to;
    add("move " + std::to_string(to.x) + " " + std::to_string(to.y));
  }
  void button(std::uint8_t button, bool down) override {
    add("button " + std::to_string(button) + (down ? " down" : " up"));
  }
  void key(std::uint8_t keycode, bool down) override {
    add("key " + std::to_string(keycode) + (down ? " down" : " up"));
  }
  void flush() override {}
  std::shared_ptr<const KeyboardLayout> layout(bool reread) override {
    record_.rereads += reread ? 1 : 0;
    return record_.layout;
  }
  std::vector<std::uint8_t> spareKeycodes() override { return record_.spares; }
  // "remap 8 fc dc": keycode, then the lower and upper keysyms in hexadecimal.
  void remap(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) override {
    // Two 32-bit values take at most 8 digits each, so 18 bytes with the space and the terminator.
    char hex[32];
    std::snprintf(hex, sizeof hex, "%x %x", lower, upper);
    add("remap " + std::to_string(keycode) + " " + hex);
  }
  std::string focusedClass() override { return record_.focusedClass; }
  void setOnLayoutChange(std::function<void(bool)>) override {}

 private:
  void add(std::string event) { record_.events.push_back(std::move(event)); }
  Record& record_;
};

}  // namespace velloro::test
