// GNOME on Wayland: every desktop port through Mutter's own D-Bus services on one session-bus
// connection of the main loop, which also owns the remote-desktop session the capture and the
// input share.

#include <cstdlib>

#include "host/app/desktop_backend.h"
#include "host/capture/mutter_capture.h"
#include "host/capture/virtual_monitor_mutter.h"
#include "host/clipboard/pasteboard_mutter.h"
#include "host/display/display_power_mutter.h"
#include "host/display/gamma_mutter.h"
#include "host/input/desktop_control_gnome.h"
#include "host/input/event_tap_mutter.h"
#include "host/platform/log.h"
#include "host/platform/mutter_session.h"

namespace velloro {
namespace {

// The phone's display as the server sees it; the monitor itself is the backend's, which the
// capture borrows it from.
class MutterVirtualDisplay final : public VirtualDisplay {
 public:
  explicit MutterVirtualDisplay(std::shared_ptr<MutterVirtualMonitor> monitor)
      : monitor_(std::move(monitor)) {}
  ~MutterVirtualDisplay() override {
    monitor_->remove([] {});
  }

  // The computer's own monitors cannot mirror one of another size: with `mirror` the
  // phone's display is the only one in use until it goes, the windows with it.
  void create(std::int64_t width, std::int64_t height, bool mirror,
              CreateCompletion done) override {
    monitor_->create(width, height, mirror, std::move(done));
  }
  void remove(std::function<void()> done) override { monitor_->remove(std::move(done)); }
  std::optional<std::uint32_t> displayID() const override { return monitor_->displayID(); }
  std::optional<VirtualDisplayIdentity> identity() const override {
    auto id = monitor_->displayID();
    if (!id) return std::nullopt;
    return VirtualDisplayIdentity{*id, 0, 0, monitor_->connector().value_or("")};
  }
  std::string lastOutcome() const override { return monitor_->lastOutcome(); }

 private:
  std::shared_ptr<MutterVirtualMonitor> monitor_;
};

// Owned by the main thread; its ports hold the session weakly and go before it.
class GnomeBackend final : public DesktopBackend {
 public:
  GnomeBackend(asio::io_context& main, std::unique_ptr<BusConnection> bus)
      : main_(main),
        bus_(std::move(bus)),
        session_(std::make_shared<MutterRemoteDesktop>(main, *bus_)),
        recorder_(std::make_shared<MutterRecorder>(main, session_)),
        phone_(std::make_shared<MutterVirtualMonitor>(main, *bus_, session_)),
        keyboard_(GnomeKeyboard::create(main)) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    display_ = display && *display ? display : "wayland-0";
  }

  std::string description() const override {
    return "GNOME backend on Wayland (" + display_ + "): Mutter's screen cast and remote desktop";
  }

  std::unique_ptr<CaptureSource> makeCaptureSource(asio::io_context& queue) override {
    return makePipeWireCaptureSource(queue, recorder_, phone_);
  }
  std::unique_ptr<DisplayList> makeDisplayList() override { return makeMutterDisplayList(*bus_); }
  std::unique_ptr<VirtualDisplay> makeVirtualDisplay() override {
    return std::make_unique<MutterVirtualDisplay>(phone_);
  }
  std::unique_ptr<EventTap> makeEventTap() override {
    return makeMutterEventTap(*bus_, session_, keyboard_);
  }
  std::unique_ptr<Pasteboard> makePasteboard() override {
    return makeMutterPasteboard(main_, session_);
  }
  // GNOME lists its windows only to its own shell (or in its unsafe mode): the applications
  // it runs in units of their own, and what Xwayland shows of X ones.
  std::unique_ptr<AppTracker> makeAppTracker() override {
    return makeGnomeAppTracker(main_, *bus_);
  }
  std::unique_ptr<LockState> makeLockState() override { return LockState::create(main_); }
  // The CRTCs of real outputs; screen casts' monitors have none, so the phone's own display
  // is never among them.
  std::unique_ptr<GammaControl> makeGammaControl() override {
    return makeMutterGammaControl(*bus_);
  }
  std::unique_ptr<DisplayPower> makeDisplayPower() override {
    return makeMutterDisplayPower(*bus_);
  }
  std::unique_ptr<DesktopControl> makeDesktopControl() override {
    return makeGnomeDesktopControl(*bus_, session_, keyboard_);
  }
  std::optional<std::uint32_t> gammaOf(const VirtualDisplayIdentity&) const override {
    return std::nullopt;
  }

 private:
  asio::io_context& main_;
  std::unique_ptr<BusConnection> bus_;
  std::shared_ptr<MutterRemoteDesktop> session_;
  std::shared_ptr<MutterRecorder> recorder_;
  std::shared_ptr<MutterVirtualMonitor> phone_;
  std::shared_ptr<GnomeKeyboard> keyboard_;  // the event tap's and the desktop control's
  std::string display_;
};

}  // namespace

std::unique_ptr<DesktopBackend> makeGnomeBackend(asio::io_context& main) {
  auto bus = BusConnection::open(main, BusConnection::Bus::session);
  if (!bus || !mutterServesRemoteDesktop(*bus)) return nullptr;
  return std::make_unique<GnomeBackend>(main, std::move(bus));
}

}  // namespace velloro
