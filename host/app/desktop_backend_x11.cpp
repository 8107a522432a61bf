#include <cstdlib>

#include "host/app/desktop_backend.h"
#include "host/input/event_tap_xtest.h"

namespace velloro {
namespace {

// Owned by the main thread.
class X11Backend final : public DesktopBackend {
 public:
  explicit X11Backend(asio::io_context& main) : main_(main) {
    const char* display = std::getenv("DISPLAY");
    display_ = display && *display ? display : "no display";
  }

  std::string description() const override { return "X11 backend on " + display_; }

  std::unique_ptr<CaptureSource> makeCaptureSource(asio::io_context& queue) override {
    return CaptureSource::create(queue);
  }
  std::unique_ptr<DisplayList> makeDisplayList() override { return DisplayList::create(main_); }
  std::unique_ptr<VirtualDisplay> makeVirtualDisplay() override {
    return VirtualDisplay::make(main_);
  }
  std::unique_ptr<EventTap> makeEventTap() override { return makeXTestEventTap(main_); }
  std::unique_ptr<Pasteboard> makePasteboard() override { return Pasteboard::create(main_); }
  std::unique_ptr<AppTracker> makeAppTracker() override { return AppTracker::create(main_); }
  std::unique_ptr<LockState> makeLockState() override { return LockState::create(main_); }
  std::unique_ptr<GammaControl> makeGammaControl() override { return GammaControl::create(); }
  std::unique_ptr<DisplayPower> makeDisplayPower() override { return DisplayPower::create(); }
  std::unique_ptr<DesktopControl> makeDesktopControl() override { return DesktopControl::create(); }

  // Darkening works on RandR CRTCs, and the virtual display knows the one driving it.
  std::optional<std::uint32_t> gammaOf(const VirtualDisplayIdentity& identity) const override {
    if (identity.crtc == 0) return std::nullopt;
    return identity.crtc;
  }

 private:
  asio::io_context& main_;
  std::string display_;
};

}  // namespace

std::unique_ptr<DesktopBackend> makeX11Backend(asio::io_context& main) {
  return std::make_unique<X11Backend>(main);
}

}  // namespace velloro
