/*
 * Acts as an X client of its own: the constructor opens a connection, loads the keymap, creates
 * and focuses the window, then starts a thread that handles the events. That thread turns each
 * key, button or drag event into a line of events_ and typed characters into text_. These two are
 * shared with the test's thread under mutex_, while keymap and paste state belong to the reading
 * thread once it runs. A paste takes two steps: key() asks for the clipboard, and pasted() adds
 * the answer and then replays the keys held back meanwhile.
 */
#pragma once

// A focused window covering the screen of a test X server that writes down every key, button
// and drag event it receives, with the event's modifier state, and the text those keys type
// (looked up in the keymap as it is when the event is read, as an X client does). Made
// `likeQt5`, it drops typed characters beyond U+FFFF, as Qt 5 applications do, and pastes the
// CLIPBOARD's text on Control-V, taking no keys until the text has come.

#include "host/input/xcb_xkb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velloro::test {

class Recorder {
 public:
  explicit Recorder(const std::string& display, bool likeQt5 = false) : likeQt5_(likeQt5) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    pasted_ = atom("RECORDER_PASTE");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    // Has to come before any other XKB request on this connection. It also yields the number that
    // XKB events carry here, which read() compares against.
    xkb_x11_setup_xkb_extension(connection_, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr,
                                nullptr, &xkbEvent_, nullptr);
    device_ = xkb_x11_get_core_keyboard_device_id(connection_);
    // Both events mean the keymap may have changed, and read() answers them by loading it anew.
    const std::uint16_t events =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    xcb_xkb_select_events(connection_, static_cast<xcb_xkb_device_spec_t>(device_), events, 0,
                          events, 0xff, 0xff, nullptr);
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    loadKeymap();

    window_ = xcb_generate_id(connection_);
    // The values follow the order of their mask bits: 1 for override-redirect, which keeps a
    // window manager from placing the window, then the event mask. Motion is asked for only while
    // a button is held.
    const std::uint32_t values[] = {
        1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
               XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_BUTTON_MOTION};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0,
                      screen_->width_in_pixels, screen_->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection_, window_);
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    // The reply itself is not needed. Waiting for it means the server has processed the requests
    // before it, so window and focus are in place when the constructor returns.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    // Last, because the thread uses the keymap, the window and the atoms without a lock.
    thread_ = std::thread([this] { read(); });
  }

  ~Recorder() {
    // A message to ourselves ends the reading thread.
    xcb_client_message_event_t stop{};
    stop.response_type = XCB_CLIENT_MESSAGE;
    stop.format = 32;
    stop.window = window_;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which is this connection.
    xcb_send_event(connection_, 0, window_, 0, reinterpret_cast<const char*>(&stop));
    xcb_flush(connection_);
    thread_.join();
    // Keys whose paste was never answered are dropped unrecorded.
    for (auto* waiting : deferred_) std::free(waiting);
    if (keymap_) xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
    xcb_disconnect(connection_);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // "down Shift_L 0", "up a 1", "button 1 down 0", "drag 100 0x100": keysym at the event's
  // level, core state in hexadecimal.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    text_.clear();
  }

  // Waits (running `spin` meanwhile) until `done` holds or ten seconds have passed.
  bool until(const std::function<bool()>& done, const std::function<void()>& spin) const {
    // `done` is called without the lock, so it can use events() and text(). Nothing pauses between
    // checks except `spin`, which therefore sets the pace.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      spin();
    }
    return true;
  }

  xcb_connection_t* connection() const { return connection_; }
  xcb_window_t root() const { return screen_->root; }

 private:
  // Creates the atom when the server does not know it yet; a failed request gives XCB_ATOM_NONE.
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const auto value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  // Called by the constructor before the thread exists and by the reading thread afterwards, so
  // the keymap needs no lock.
  void loadKeymap() {
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ =
        xkb_x11_keymap_new_from_device(context_, connection_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }

  // Without a 0x prefix: 256 becomes "100".
  static std::string hex(unsigned value) {
    char out[16];
    std::snprintf(out, sizeof out, "%x", value);
    return out;
  }

  void key(const xcb_key_press_event_t& event, bool down) {
    xkb_state* state = xkb_state_new(keymap_);
    // The state is built from the event alone, so nothing carries over between keys. The low eight
    // bits are the modifiers, bits 13 and 14 the layout: 0x2001 is Shift in the second layout.
    xkb_state_update_mask(state, event.state & 0xff, 0, 0, 0, 0, (event.state >> 13) & 3);
    const auto sym = xkb_state_key_get_one_sym(state, event.detail);
    char name[64] = "none";
    if (sym != XKB_KEY_NoSymbol) xkb_keysym_get_name(sym, name, sizeof name);
    std::string typed;
    // Keys type on the press only, and nothing while Control is held. Return is set by hand
    // because the lookup would give a carriage return.
    if (down && !(event.state & XCB_MOD_MASK_CONTROL)) {
      if (sym == XKB_KEY_Return) {
        typed = "\n";
      } else {
        char utf8[64];
        if (xkb_state_key_get_utf8(state, event.detail, utf8, sizeof utf8) > 0) typed = utf8;
      }
    }
    xkb_state_unref(state);
    // A UTF-8 sequence starts with a byte of 0xF0 or more exactly when its character lies beyond
    // U+FFFF: U+1F600 is F0 9F 98 80, while the euro sign is E2 82 AC and passes.
    const bool astral = std::any_of(typed.begin(), typed.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
    if (likeQt5_ && astral) typed.clear();
    if (likeQt5_ && down && sym == XKB_KEY_v && (event.state & XCB_MOD_MASK_CONTROL)) {
      pasting_ = true;
      // This only sends the request. The selection's owner puts the text in the window's property,
      // and the notify event that follows leads to pasted(). The key press itself is still
      // recorded below, as "down v 4" with just Control held.
      xcb_convert_selection(connection_, window_, clipboard_, utf8_, pasted_, XCB_CURRENT_TIME);
      xcb_flush(connection_);
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(down ? "down " : "up ") + name + " " + hex(event.state));
    text_ += typed;
  }

  void pasted(const xcb_selection_notify_event_t& notify) {
    std::string text;
    // No property means nobody could supply the text; the paste then adds nothing, but the waiting
    // keys are still released.
    if (notify.property != XCB_NONE) {
      // Reading also deletes the property, ready for the next paste. The length counts units of
      // four bytes, so up to 4 MiB are taken.
      auto* reply = xcb_get_property_reply(
          connection_,
          xcb_get_property(connection_, 1, window_, pasted_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
          nullptr);
      if (reply) {
        const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
        text.assign(data, data + xcb_get_property_value_length(reply));
      }
      std::free(reply);
    }
    {
      // In a scope of its own because key() below takes the same mutex, which cannot be locked
      // twice by one thread. The pasted text goes in first, so it stands ahead of what was typed
      // while waiting.
      std::lock_guard lock(mutex_);
      text_ += text;
    }
    pasting_ = false;
    // The keys are looked up now, in their order of arrival, so a keymap loaded during the wait
    // applies to them.
    for (auto* waiting : std::exchange(deferred_, {})) {
      const auto type = waiting->response_type & 0x7f;
      key(*reinterpret_cast<xcb_key_press_event_t*>(waiting), type == XCB_KEY_PRESS);
      std::free(waiting);
    }
  }

  void read() {
    // A null event means the connection failed, which ends the thread as the stop message does.
    while (auto* event = xcb_wait_for_event(connection_)) {
      // The top bit marks events sent by a client, such as the destructor's message, and is masked
      // off to compare types.
      const auto type = event->response_type & 0x7f;
      if (type == XCB_CLIENT_MESSAGE) {
        std::free(event);
        return;
      }
      if (type == xkbEvent_) {
        loadKeymap();
      } else if ((type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) && pasting_) {
        // Tested before the plain key branch, or keys would overtake the paste. The event now
        // belongs to deferred_, and `continue` skips the free below.
        deferred_.push_back(event);
        continue;
      } else if (type == XCB_SELECTION_NOTIFY) {
        pasted(*reinterpret_cast<xcb_selection_notify_event_t*>(event));
      } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        key(*reinterpret_cast<xcb_key_press_event_t*>(event), type == XCB_KEY_PRESS);
      } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        const auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
        std::lock_guard lock(mutex_);
        events_.push_back("button " + std::to_string(button->detail) +
                          (type == XCB_BUTTON_PRESS ? " down " : " up ") + hex(button->state));
      } else if (type == XCB_MOTION_NOTIFY) {
        const auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
        std::lock_guard lock(mutex_);
        // Only the horizontal position is kept, in root coordinates.
        events_.push_back("drag " + std::to_string(motion->root_x) + " " + hex(motion->state));
      }
      std::free(event);
    }
  }

  bool likeQt5_ = false;
  bool pasting_ = false;  // asked for the clipboard, keys wait
  // Owns its events, which are freed after the replay or by the destructor.
  std::vector<xcb_generic_event_t*> deferred_;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, pasted_ = 0;
  xcb_connection_t* connection_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  std::uint8_t xkbEvent_ = 0;
  std::int32_t device_ = -1;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  std::thread thread_;
  // Guards events_ and text_; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::string text_;
};

}  // namespace velloro::test
