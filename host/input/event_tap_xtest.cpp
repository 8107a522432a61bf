// The event tap on the X server: XTEST fake input on a connection of its own, the keymap
// through xkbcommon-x11, and XKB notifications on the main loop so the layout follows the
// user's changes.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdlib>
#include <map>
#include <memory>

#include "host/input/event_tap.h"
#include "host/input/event_tap_injector.h"
#include "host/input/event_tap_xtest.h"
#include "host/input/xcb_xkb.h"
#include "host/platform/log.h"
#include "host/platform/owner_thread.h"
#include "host/platform/x11/connection.h"

namespace velloro {
namespace {

using x11::Reply;

class XTestEventTap final : public EventTap {
 public:
  explicit XTestEventTap(asio::io_context& io) : descriptor_(io) {
    connection_ = x11::Connection::open();
    if (!connection_.usable()) {
      hostLog("input: no X server, the phone's input cannot reach the desktop");
      close();
      return;
    }
    Reply<xcb_test_get_version_reply_t> version(
        xcb_test_get_version_reply(connection_, xcb_test_get_version(connection_, 2, 2), nullptr));
    if (!version) {
      hostLog(
          "input: the X server has no XTEST extension, the phone's input cannot reach the desktop");
      close();
      return;
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    setupKeyboard();
    xcb_flush(connection_);
    descriptor_.assign(xcb_get_file_descriptor(connection_));
    wait();
  }

  ~XTestEventTap() override {
    *alive_ = false;
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
    if (!connection_) return;
    descriptor_.release();  // the connection closes its own socket
    close();
  }

  bool usable() const { return connection_.get() != nullptr; }

  TapPoint screenSize() override {
    owner_.check("XTestEventTap::screenSize");
    if (!screen_) return {};
    return TapPoint{screen_->width_in_pixels, screen_->height_in_pixels};
  }

  std::optional<TapPoint> pointerLocation() override {
    owner_.check("XTestEventTap::pointerLocation");
    if (!connection_) return std::nullopt;
    Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(
        connection_, xcb_query_pointer(connection_, screen_->root), nullptr));
    drain();
    if (!reply) return std::nullopt;
    return TapPoint{reply->root_x, reply->root_y};
  }

  void motion(TapPoint to) override {
    owner_.check("XTestEventTap::motion");
    if (!connection_) return;
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root,
                        static_cast<std::int16_t>(to.x), static_cast<std::int16_t>(to.y), 0);
  }

  void button(std::uint8_t button, bool down) override {
    owner_.check("XTestEventTap::button");
    if (!connection_) return;
    xcb_test_fake_input(connection_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  void key(std::uint8_t keycode, bool down) override {
    owner_.check("XTestEventTap::key");
    if (!connection_) return;
    xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  void flush() override {
    owner_.check("XTestEventTap::flush");
    if (connection_) xcb_flush(connection_);
  }

  std::shared_ptr<const KeyboardLayout> layout(bool reread) override {
    owner_.check("XTestEventTap::layout");
    if (!connection_) return nullptr;
    drain();
    if (reread) keymapStale_ = true;
    if (keymapStale_) readKeymap();
    if (stateStale_ || !layout_) readState();
    return layout_;
  }

  std::vector<std::uint8_t> spareKeycodes() override {
    owner_.check("XTestEventTap::spareKeycodes");
    if (!connection_) return {};
    drain();
    if (keymapStale_) readKeymap();
    return spares_;
  }

  void remap(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) override {
    owner_.check("XTestEventTap::remap");
    if (!connection_) return;
    const xcb_keysym_t symbols[2] = {lower, upper};
    xcb_change_keyboard_mapping(connection_, 1, keycode, 2, symbols);
    if (lower) {
      ours_[keycode] = {lower, upper};
    } else {
      ours_.erase(keycode);
    }
    remapped_.insert(keycode);
  }

  std::string focusedClass() override {
    owner_.check("XTestEventTap::focusedClass");
    if (!connection_) return {};
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    xcb_window_t window = focus ? focus->focus : XCB_NONE;
    // The focus may be on a child of the application's window: up until one has a class.
    for (int depth = 0; depth < 8 && window != XCB_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT &&
                        window != screen_->root;
         ++depth) {
      Reply<xcb_get_property_reply_t> wmClass(xcb_get_property_reply(
          connection_,
          xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
          nullptr));
      if (wmClass && wmClass->format == 8 && xcb_get_property_value_length(wmClass.get()) > 0) {
        const auto* data = static_cast<const char*>(xcb_get_property_value(wmClass.get()));
        const std::string both(data, data + xcb_get_property_value_length(wmClass.get()));
        const auto nul = both.find('\0');
        if (nul == std::string::npos) return {};
        return std::string(both.c_str() + nul + 1);
      }
      Reply<xcb_query_tree_reply_t> tree(
          xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
      window = tree ? tree->parent : XCB_NONE;
    }
    drain();
    return {};
  }

  void setOnLayoutChange(std::function<void(bool)> handler) override {
    owner_.check("XTestEventTap::setOnLayoutChange");
    onChange_ = std::move(handler);
  }

 private:
  void close() {
    connection_.close();
    screen_ = nullptr;
  }

  void setupKeyboard() {
    std::uint16_t major = 0, minor = 0;
    if (!xkb_x11_setup_xkb_extension(
            connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &major, &minor, &xkbEvent_, nullptr)) {
      hostLog("input: the X server has no XKB extension, chords and key labels need it");
      return;
    }
    device_ = xkb_x11_get_core_keyboard_device_id(connection_);
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                 XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    const std::uint16_t mapParts =
        XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
        XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
        XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    const std::uint16_t stateParts = XCB_XKB_STATE_PART_GROUP_STATE |
                                     XCB_XKB_STATE_PART_GROUP_LOCK |
                                     XCB_XKB_STATE_PART_MODIFIER_LOCK;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.affectState = stateParts;
    details.stateDetails = stateParts;
    xcb_xkb_select_events_aux(connection_, static_cast<xcb_xkb_device_spec_t>(device_), events, 0,
                              0, mapParts, mapParts, &details);
  }

  void readKeymap() {
    keymapStale_ = false;
    stateStale_ = true;
    readSpares();
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = context_ ? xkb_x11_keymap_new_from_device(context_, connection_, device_,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS)
                       : nullptr;
    drain();
  }

  void readState() {
    stateStale_ = false;
    layout_.reset();
    if (!keymap_) return;
    xkb_state* state = xkb_x11_state_new_from_device(keymap_, connection_, device_);
    drain();
    if (!state) return;
    const auto group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
    const auto locked = xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED);
    xkb_state_unref(state);
    std::set<std::uint8_t> excluded(spares_.begin(), spares_.end());
    layout_ = std::make_shared<KeyboardLayout>(keymap_, group, locked, std::move(excluded));
  }

  // Keycodes without symbols; ours keep counting as spare while they hold what we put there.
  // Ours that something else has changed meanwhile are left to their new owner.
  void readSpares() {
    spares_.clear();
    const auto* setup = xcb_get_setup(connection_);
    const auto first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
    Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, first, count), nullptr));
    drain();
    if (!reply) return;
    const auto* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int width = reply->keysyms_per_keycode;
    std::set<std::uint8_t> stillOurs;
    for (int i = 0; i < count; ++i) {
      const auto keycode = static_cast<std::uint8_t>(first + i);
      bool empty = true;
      bool ours = ours_.contains(keycode);
      for (int level = 0; level < width; ++level) {
        const auto symbol = symbols[i * width + level];
        empty = empty && symbol == 0;
        if (!ours) continue;
        const auto& [lower, upper] = ours_[keycode];
        ours = symbol == (level == 0 ? lower : level == 1 ? upper : 0);
      }
      if (ours) stillOurs.insert(keycode);
      if (empty || ours) spares_.push_back(keycode);
    }
    // The injector forgets its mappings with a new keymap: give ours back now.
    for (const auto keycode : stillOurs) remap(keycode, 0, 0);
    xcb_flush(connection_);
  }

  void wait() {
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, alive = alive_](const std::error_code& error) {
                             if (!*alive || error || !connection_) return;
                             drain();
                             if (connection_) wait();
                           });
  }

  // Handles every event that has arrived, also those read along with a reply.
  void drain() {
    if (!connection_) return;
    bool keymapChanged = false;
    bool changed = false;
    while (auto* raw = xcb_poll_for_event(connection_)) {
      Reply<xcb_generic_event_t> event(raw);
      if (!xkbEvent_ || (event->response_type & 0x7f) != xkbEvent_) continue;
      const auto* any = reinterpret_cast<const xcb_xkb_map_notify_event_t*>(event.get());
      if (any->deviceID != device_) continue;
      switch (any->xkbType) {
        case XCB_XKB_NEW_KEYBOARD_NOTIFY:
          keymapChanged = true;
          break;
        case XCB_XKB_MAP_NOTIFY:
          if (!onlyRemapped(*any)) keymapChanged = true;
          break;
        case XCB_XKB_STATE_NOTIFY:
          stateStale_ = true;
          changed = true;
          break;
        default:
          break;
      }
    }
    if (xcb_connection_has_error(connection_)) {
      hostLog("input: lost the connection to the X server, the phone's input is dropped");
      descriptor_.release();
      close();
      return;
    }
    if (keymapChanged) keymapStale_ = true;
    if ((keymapChanged || changed) && onChange_) onChange_(keymapChanged);
  }

  // Our own temporary mappings change nothing the layout is made of.
  bool onlyRemapped(const xcb_xkb_map_notify_event_t& event) const {
    auto within = [this](std::uint8_t first, std::uint8_t count) {
      for (int i = 0; i < count; ++i) {
        if (!remapped_.contains(static_cast<std::uint8_t>(first + i))) return false;
      }
      return true;
    };
    return event.nTypes == 0 && within(event.firstKeySym, event.nKeySyms) &&
           within(event.firstKeyAct, event.nKeyActs) &&
           within(event.firstKeyBehavior, event.nKeyBehavior) &&
           within(event.firstKeyExplicit, event.nKeyExplicit) &&
           within(event.firstModMapKey, event.nModMapKeys) &&
           within(event.firstVModMapKey, event.nVModMapKeys);
  }

  x11::Connection connection_;
  const xcb_screen_t* screen_ = nullptr;
  asio::posix::stream_descriptor descriptor_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::uint8_t xkbEvent_ = 0;
  std::int32_t device_ = -1;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  bool keymapStale_ = true;
  bool stateStale_ = true;
  std::shared_ptr<const KeyboardLayout> layout_;
  std::vector<std::uint8_t> spares_;
  std::map<std::uint8_t, std::pair<std::uint32_t, std::uint32_t>> ours_;
  std::set<std::uint8_t> remapped_;  // every keycode we ever mapped
  std::function<void(bool)> onChange_;

 public:
  XTestEventTap(const XTestEventTap&) = delete;
  XTestEventTap& operator=(const XTestEventTap&) = delete;

 private:
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<EventTap> makeXTestEventTap(asio::io_context& main) {
  return std::make_unique<XTestEventTap>(main);
}

std::unique_ptr<InputInjector> InputInjector::create(asio::io_context& main,
                                                     const InputSettings& settings,
                                                     Pasteboard* pasteboard) {
  auto injector = std::make_unique<EventTapInjector>(main, makeXTestEventTap(main), settings);
  injector->pasteThrough(pasteboard);
  return injector;
}

}  // namespace velloro
