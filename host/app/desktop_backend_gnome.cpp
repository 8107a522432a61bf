// GNOME on Wayland: every desktop port through Mutter's own D-Bus services on one session-bus
// connection of the main loop, which also owns the remote-desktop session the capture and the
// input share.

#include <cstdlib>

#include "host/app/desktop_backend.h"
#include "host/capture/mutter_capture.h"
#include "host/clipboard/pasteboard_mutter.h"
#include "host/display/display_power_mutter.h"
#include "host/input/event_tap_mutter.h"
#include "host/platform/log.h"
#include "host/platform/mutter_session.h"

namespace velloro {
namespace {

// Mutter 43 makes a virtual monitor only for a screen cast (RecordVirtual) that its consumer
// keeps, and places it beside the user's monitor, away from the windows: not made here, so
// the phone is shown the main display, as on X servers that cannot add one.
class MutterVirtualDisplay final : public VirtualDisplay {
 public:
  void create(std::int64_t width, std::int64_t height, bool, CreateCompletion done) override {
    hostLog("virtual display: creation failed");
    outcome_ = "GNOME on Wayland: no display of " + std::to_string(width) + "x" +
               std::to_string(height) + " is made; the phone sees the main display";
    done(std::nullopt);
  }
  void remove(std::function<void()> done) override { done(); }
  std::optional<std::uint32_t> displayID() const override { return std::nullopt; }
  std::optional<VirtualDisplayIdentity> identity() const override { return std::nullopt; }
  std::string lastOutcome() const override { return outcome_; }

 private:
  std::string outcome_ = "GNOME on Wayland: no display of the phone's size is made";
};

// Owned by the main thread; its ports hold the session weakly and go before it.
class GnomeBackend final : public DesktopBackend {
 public:
  GnomeBackend(asio::io_context& main, std::unique_ptr<BusConnection> bus)
      : main_(main),
        bus_(std::move(bus)),
        session_(std::make_shared<MutterRemoteDesktop>(main, *bus_)),
        recorder_(std::make_shared<MutterRecorder>(main, session_)) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    display_ = display && *display ? display : "wayland-0";
  }

  std::string description() const override {
    return "GNOME backend on Wayland (" + display_ + "): Mutter's screen cast and remote desktop";
  }

  std::unique_ptr<CaptureSource> makeCaptureSource(asio::io_context& queue) override {
    return makePipeWireCaptureSource(queue, recorder_);
  }
  std::unique_ptr<DisplayList> makeDisplayList() override { return makeMutterDisplayList(*bus_); }
  std::unique_ptr<VirtualDisplay> makeVirtualDisplay() override {
    return std::make_unique<MutterVirtualDisplay>();
  }
  std::unique_ptr<EventTap> makeEventTap() override { return makeMutterEventTap(*bus_, session_); }
  std::unique_ptr<Pasteboard> makePasteboard() override {
    return makeMutterPasteboard(main_, session_);
  }
  // GNOME lists its windows only to its own shell (or in its unsafe mode): what Xwayland
  // shows of X applications, nothing of Wayland ones.
  std::unique_ptr<AppTracker> makeAppTracker() override { return AppTracker::create(main_); }
  std::unique_ptr<LockState> makeLockState() override { return LockState::create(main_); }
  // Mutter takes no gamma from other programs for its virtual monitors, nor desktop
  // switching: these stay with GNOME's own settings.
  std::unique_ptr<GammaControl> makeGammaControl() override { return nullptr; }
  std::unique_ptr<DisplayPower> makeDisplayPower() override {
    return makeMutterDisplayPower(*bus_);
  }
  std::unique_ptr<DesktopControl> makeDesktopControl() override { return nullptr; }
  std::optional<std::uint32_t> gammaOf(const VirtualDisplayIdentity&) const override {
    return std::nullopt;
  }

 private:
  asio::io_context& main_;
  std::unique_ptr<BusConnection> bus_;
  std::shared_ptr<MutterRemoteDesktop> session_;
  std::shared_ptr<MutterRecorder> recorder_;
  std::string display_;
};

}  // namespace

std::unique_ptr<DesktopBackend> makeGnomeBackend(asio::io_context& main) {
  auto bus = BusConnection::open(main, BusConnection::Bus::session);
  if (!bus || !mutterServesRemoteDesktop(*bus)) return nullptr;
  return std::make_unique<GnomeBackend>(main, std::move(bus));
}

}  // namespace velloro
