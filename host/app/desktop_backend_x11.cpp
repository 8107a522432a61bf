/*
 * Builds the desktop ports for an X11 session. Gamma, display power and desktop control are handed
 * one X connection, opened when the first of them is asked for; capture runs on the queue its
 * caller passes, and the remaining ports are created on the main loop. Making a backend opens no
 * connection, so the factory gives one back even where no X server answers.
 */
#include <cstdlib>

#include "host/app/desktop_backend.h"
#include "host/display/display_power_x11.h"
#include "host/display/gamma_randr.h"
#include "host/input/desktop_control_x11.h"
#include "host/input/event_tap_xtest.h"
#include "host/platform/owner_thread.h"

namespace velloro {
namespace {

// Owned by the main thread.
class X11Backend final : public DesktopBackend {
 public:
  explicit X11Backend(asio::io_context& main) : main_(main) {
    // An unset and an empty DISPLAY are treated alike. The text serves the description only; it is
    // not passed on when a connection is opened.
    const char* display = std::getenv("DISPLAY");
    display_ = display && *display ? display : "no display";
  }

  std::string description() const override {
    owner_.check("X11Backend::description");
    return "X11 backend on " + display_;
  }

  // Makes no thread check, unlike its neighbours, and uses the caller's queue instead of the main
  // loop.
  std::unique_ptr<CaptureSource> makeCaptureSource(asio::io_context& queue) override {
    return CaptureSource::create(queue);
  }
  std::unique_ptr<DisplayList> makeDisplayList() override {
    owner_.check("X11Backend::makeDisplayList");
    return DisplayList::create(main_);
  }
  std::unique_ptr<VirtualDisplay> makeVirtualDisplay() override {
    owner_.check("X11Backend::makeVirtualDisplay");
    return VirtualDisplay::make(main_);
  }
  std::unique_ptr<EventTap> makeEventTap() override {
    owner_.check("X11Backend::makeEventTap");
    return makeXTestEventTap(main_);
  }
  std::unique_ptr<Pasteboard> makePasteboard() override {
    owner_.check("X11Backend::makePasteboard");
    return Pasteboard::create(main_);
  }
  std::unique_ptr<AppTracker> makeAppTracker() override {
    owner_.check("X11Backend::makeAppTracker");
    return AppTracker::create(main_);
  }
  std::unique_ptr<LockState> makeLockState() override {
    owner_.check("X11Backend::makeLockState");
    return LockState::create(main_);
  }
  std::unique_ptr<GammaControl> makeGammaControl() override {
    owner_.check("X11Backend::makeGammaControl");
    return makeRandrGamma(shared());
  }
  std::unique_ptr<DisplayPower> makeDisplayPower() override {
    owner_.check("X11Backend::makeDisplayPower");
    return makeX11DisplayPower(shared());
  }
  std::unique_ptr<DesktopControl> makeDesktopControl() override {
    owner_.check("X11Backend::makeDesktopControl");
    return makeX11DesktopControl(shared());
  }

  // Darkening works on RandR CRTCs, and the virtual display knows the one driving it.
  std::optional<std::uint32_t> gammaOf(const VirtualDisplayIdentity& identity) const override {
    owner_.check("X11Backend::gammaOf");
    // Zero is X's None, meaning no CRTC drives the display: 0 gives nullopt, while 63 gives 63.
    if (identity.crtc == 0) return std::nullopt;
    return identity.crtc;
  }

 private:
  // Gamma, display power and desktop control run on this thread, and only desktop control
  // reads events (those it asked for): one connection serves them, made again once it failed.
  std::shared_ptr<x11::Connection> shared() {
    // Tested on each request, so a port made after a failure gets a new connection. Replacing the
    // pointer does not reach ports made earlier: whoever still holds the old one keeps it alive.
    if (!shared_ || !shared_->usable()) {
      shared_ = std::make_shared<x11::Connection>(x11::Connection::open());
    }
    return shared_;
  }

  asio::io_context& main_;
  std::shared_ptr<x11::Connection> shared_;
  std::string display_;
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<DesktopBackend> makeX11Backend(asio::io_context& main) {
  return std::make_unique<X11Backend>(main);
}

}  // namespace velloro
