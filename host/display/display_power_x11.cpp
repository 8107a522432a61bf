// DPMS and the core screen-saver reset on the X server $DISPLAY names.

#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "host/display/display_power.h"
#include "host/display/display_power_x11.h"
#include "host/platform/owner_thread.h"
#include "host/platform/x11/connection.h"

namespace velloro {
namespace {

template <typename T>
x11::Reply<T> reply(T* raw) {
  return x11::take(raw);
}

class X11DisplayPower final : public DisplayPower {
 public:
  explicit X11DisplayPower(std::shared_ptr<x11::Connection> connection)
      : shared_(std::move(connection)) {
    // Presence is checked first because xcb shuts down the whole connection when a request goes to
    // an extension the server lacks, and that would hit everyone sharing it.
    const auto* extension = xcb_get_extension_data(connection_, &xcb_dpms_id);
    if (extension && extension->present) {
      auto capable =
          reply(xcb_dpms_capable_reply(connection_, xcb_dpms_capable(connection_), nullptr));
      dpms_ = capable && capable->capable;
    }
  }
  bool hasDpms() override {
    owner_.check("X11DisplayPower::hasDpms");
    return dpms_;
  }

  bool forceDpms(bool on) override {
    owner_.check("X11DisplayPower::forceDpms");
    if (!dpms_) return false;
    auto info = reply(xcb_dpms_info_reply(connection_, xcb_dpms_info(connection_), nullptr));
    if (!info) return false;
    if (!info->state) {
      // With DPMS switched off the screens cannot be asleep, and forcing needs it enabled.
      if (on) return true;
      // DPMS stays enabled after this, so a later forceDpms(true) finds the state set and goes on
      // to force the level.
      if (auto* error = xcb_request_check(connection_, xcb_dpms_enable_checked(connection_))) {
        std::free(error);
        return false;
      }
    }
    auto cookie = xcb_dpms_force_level_checked(connection_,
                                               on ? XCB_DPMS_DPMS_MODE_ON : XCB_DPMS_DPMS_MODE_OFF);
    // Waits for the server's answer; an error is a heap block that the caller must free.
    if (auto* error = xcb_request_check(connection_, cookie)) {
      std::free(error);
      return false;
    }
    return true;
  }

  void resetScreenSaver() override {
    owner_.check("X11DisplayPower::resetScreenSaver");
    // Sent unchecked, so nothing waits for an answer and the flush is what pushes it out.
    xcb_force_screen_saver(connection_, XCB_SCREEN_SAVER_RESET);
    xcb_flush(connection_);
  }

 private:
  std::shared_ptr<x11::Connection> shared_;  // maybe with other main-thread ports
  // Bound from shared_, which must therefore stay declared before it and must not be null.
  x11::Connection& connection_ = *shared_;
  bool dpms_ = false;
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<DisplayPower> DisplayPower::create() {
  return makeX11DisplayPower(std::make_shared<x11::Connection>(x11::Connection::open()));
}

std::unique_ptr<DisplayPower> makeX11DisplayPower(std::shared_ptr<x11::Connection> connection) {
  // A server without DPMS still gets an object, since resetting the screen saver does not need it.
  if (!connection || !connection->usable()) return nullptr;
  return std::make_unique<X11DisplayPower>(std::move(connection));
}

}  // namespace velloro
