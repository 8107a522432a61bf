// Desktops through EWMH root messages, layouts through the XKB group of the core keyboard.

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "host/input/desktop_control.h"
#include "host/input/desktop_control_x11.h"
#include "host/input/xcb_xkb.h"
#include "host/platform/owner_thread.h"
#include "host/platform/x11/connection.h"

namespace velloro {
namespace {

// Talks to the window manager through root window properties and messages, and to the X server for
// layouts. A request follows a fixed path: dropEvents() starts watching the root, the message is
// sent and flushed, and waitForChange() waits for the property and stops watching.
class X11DesktopControl final : public DesktopControl {
 public:
  explicit X11DesktopControl(std::shared_ptr<x11::Connection> connection)
      : shared_(std::move(connection)) {
    // Fills `ewmh_` with the atoms and the screen list, so it has to come before the root window
    // is read below and before any call of supports().
    xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(connection_, &ewmh_), nullptr);
    xkb_ = xkb_x11_setup_xkb_extension(
               connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
               XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) == 1;
    // Without XKB the context stays null, and layouts() and selectLayout() refuse.
    if (xkb_) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    root_ = ewmh_.screens[0]->root;
  }
  ~X11DesktopControl() override {
    if (context_) xkb_context_unref(context_);
    // Frees what the EWMH library allocated; the connection itself belongs to `shared_`, which is
    // released after this body.
    xcb_ewmh_connection_wipe(&ewmh_);
  }

  std::optional<Desktops> desktops() override {
    owner_.check("X11DesktopControl::desktops");
    if (!supports(ewmh_._NET_CURRENT_DESKTOP) || !supports(ewmh_._NET_NUMBER_OF_DESKTOPS)) {
      return std::nullopt;
    }
    Desktops out;
    // Both values are needed: if either property cannot be read, the half-filled result is
    // discarded.
    if (!xcb_ewmh_get_number_of_desktops_reply(&ewmh_, xcb_ewmh_get_number_of_desktops(&ewmh_, 0),
                                               &out.count, nullptr) ||
        !xcb_ewmh_get_current_desktop_reply(&ewmh_, xcb_ewmh_get_current_desktop(&ewmh_, 0),
                                            &out.current, nullptr)) {
      return std::nullopt;
    }
    return out;
  }

  bool switchDesktop(std::uint32_t index) override {
    owner_.check("X11DesktopControl::switchDesktop");
    // Watching starts before the request, so a fast answer is not missed, and older events are
    // dropped, so they are not taken for it.
    dropEvents();
    xcb_ewmh_request_change_current_desktop(&ewmh_, 0, index, XCB_CURRENT_TIME);
    // False also when the window manager does not write the property within the wait, whatever the
    // reason.
    return xcb_flush(connection_) > 0 && waitForChange(ewmh_._NET_CURRENT_DESKTOP);
  }

  std::optional<bool> showingDesktop() override {
    owner_.check("X11DesktopControl::showingDesktop");
    if (!supports(ewmh_._NET_SHOWING_DESKTOP)) return std::nullopt;
    std::uint32_t showing = 0;
    // A window manager that has not shown the desktop yet may not have set the property.
    if (!xcb_ewmh_get_showing_desktop_reply(&ewmh_, xcb_ewmh_get_showing_desktop(&ewmh_, 0),
                                            &showing, nullptr)) {
      return false;
    }
    return showing != 0;
  }

  bool setShowingDesktop(bool showing) override {
    owner_.check("X11DesktopControl::setShowingDesktop");
    // Window managers take this message only about the root window (the library's own
    // request names none).
    dropEvents();
    const std::uint32_t value = showing ? 1 : 0;
    // The first root is the window the message is about, the second is where it is sent.
    xcb_ewmh_send_client_message(connection_, root_, root_, ewmh_._NET_SHOWING_DESKTOP,
                                 sizeof(value), &value);
    return xcb_flush(connection_) > 0 && waitForChange(ewmh_._NET_SHOWING_DESKTOP);
  }

  std::optional<Layouts> layouts() override {
    owner_.check("X11DesktopControl::layouts");
    if (!xkb_ || !context_) return std::nullopt;
    const auto device = xkb_x11_get_core_keyboard_device_id(connection_);
    if (device < 0) return std::nullopt;
    // Read from the server on each call, so a keymap changed since the last one shows up.
    auto* keymap =
        xkb_x11_keymap_new_from_device(context_, connection_, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return std::nullopt;
    Layouts out;
    const auto count = xkb_keymap_num_layouts(keymap);
    for (xkb_layout_index_t i = 0; i < count; ++i) {
      const char* name = xkb_keymap_layout_get_name(keymap, i);
      // An unnamed group keeps an empty entry, so that an index in `names` remains the group
      // number.
      out.names.emplace_back(name ? name : "");
    }
    xkb_keymap_unref(keymap);
    auto* state = xcb_xkb_get_state_reply(
        connection_, xcb_xkb_get_state(connection_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (!state) return std::nullopt;
    // The effective group, with latched and locked groups already combined.
    out.current = state->group;
    std::free(state);
    return out;
  }

  bool selectLayout(std::uint32_t group) override {
    owner_.check("X11DesktopControl::selectLayout");
    // XKB has four groups, 0 to 3.
    if (!xkb_ || group > 3) return false;
    // Locks the group and leaves modifiers alone: the zero masks touch no modifier locks or
    // latches, and the 1 says that the group is to be locked.
    auto cookie = xcb_xkb_latch_lock_state_checked(connection_, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1,
                                                   static_cast<xcb_xkb_group_t>(group), 0, 0, 0);
    // Waits for the server's verdict, so true means it accepted the request; nothing here compares
    // the group with the number of layouts.
    if (auto* error = xcb_request_check(connection_, cookie)) {
      std::free(error);
      return false;
    }
    return true;
  }

 private:
  // Root property changes are watched only around a request: this connection is not read
  // otherwise, and the window manager changes root properties all the time.
  void dropEvents() {
    // Only queued here. The server handles requests in order, so the mask is in force before the
    // message that follows it.
    watchRoot(true);
    while (auto* event = xcb_poll_for_event(connection_)) std::free(event);
  }
  void watchRoot(bool on) {
    const std::uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : XCB_EVENT_MASK_NO_EVENT;
    // The server keeps one event mask per client and window and this replaces it whole, so other
    // users of the shared connection cannot rely on root events of their own.
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
  }

  // The window manager answers a request by changing the root property. Waiting for that
  // (briefly) lets the next request start from the new state: two quick presses move two
  // workspaces, not one.
  bool waitForChange(xcb_atom_t atom) {
    const bool changed = waitForProperty(atom);
    // Events that were sent before the server took the new mask are freed below; any that arrive
    // later wait for the next dropEvents().
    watchRoot(false);
    xcb_flush(connection_);
    while (auto* event = xcb_poll_for_event(connection_)) std::free(event);
    return changed;
  }
  bool waitForProperty(xcb_atom_t atom) {
    using Clock = std::chrono::steady_clock;
    // A fixed deadline, so that unrelated root changes do not prolong the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(250);
    pollfd wait{xcb_get_file_descriptor(connection_), POLLIN, 0};
    for (;;) {
      // The queue is emptied before polling, because xcb may already have read the event from the
      // socket, where poll would no longer see it.
      while (auto* event = xcb_poll_for_event(connection_)) {
        // The top bit only marks events sent by another client, so it is masked off before the
        // type is compared.
        bool changed = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                       reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == atom;
        std::free(event);
        if (changed) return true;
      }
      // What remains of the 250 ms: after an unrelated event at 180 ms, the next poll lasts at
      // most 70.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A broken connection must end the loop, since poll would then return at once, again and
      // again.
      if (left.count() <= 0 || xcb_connection_has_error(connection_)) return false;
      ::poll(&wait, 1, static_cast<int>(left.count()));
    }
  }

  bool supports(xcb_atom_t atom) {
    xcb_ewmh_get_atoms_reply_t supported;
    if (!xcb_ewmh_get_supported_reply(&ewmh_, xcb_ewmh_get_supported(&ewmh_, 0), &supported,
                                      nullptr)) {
      return false;
    }
    bool found = std::find(supported.atoms, supported.atoms + supported.atoms_len, atom) !=
                 supported.atoms + supported.atoms_len;
    // The atoms lie in the reply's memory, so the search has to be finished before it is wiped.
    xcb_ewmh_get_atoms_reply_wipe(&supported);
    return found;
  }

  std::shared_ptr<x11::Connection> shared_;  // maybe with other main-thread ports
  // Bound to what `shared_` points to, so it must stay declared after it: members are initialized
  // in the order of declaration.
  x11::Connection& connection_ = *shared_;
  xcb_ewmh_connection_t ewmh_{};
  xcb_window_t root_ = XCB_NONE;
  bool xkb_ = false;
  xkb_context* context_ = nullptr;
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<DesktopControl> DesktopControl::create() {
  return makeX11DesktopControl(std::make_shared<x11::Connection>(x11::Connection::open()));
}

std::unique_ptr<DesktopControl> makeX11DesktopControl(std::shared_ptr<x11::Connection> connection) {
  // The constructor sends requests and reads the first screen at once, so an unusable connection
  // is turned away before it.
  if (!connection || !connection->usable()) return nullptr;
  return std::make_unique<X11DesktopControl>(std::move(connection));
}

}  // namespace velloro
