#pragma once

// GNOME on Wayland through Mutter's own D-Bus services: the monitors (DisplayConfig), and a
// remote-desktop session with a screen cast bound to it, whose PipeWire stream carries the
// frames and whose Notify calls carry the phone's input.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/platform/dbus.h"
#include "kit/wire/expected.h"

namespace velloro {

inline constexpr const char* kMutterScreenCast = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kMutterRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kMutterDisplayConfig = "org.gnome.Mutter.DisplayConfig";

// One monitor as Mutter's DisplayConfig describes it, in the order Mutter lists them.
struct MutterMonitor {
  std::string connector;  // "Meta-0", "DP-1"
  std::string displayName;
  std::int64_t x = 0, y = 0;                   // logical position
  std::int64_t width = 0, height = 0;          // logical size
  std::int64_t modeWidth = 0, modeHeight = 0;  // pixels of the current mode
  std::string modeId;                          // of the current mode, for ApplyMonitorsConfig
  std::vector<std::pair<std::int64_t, std::int64_t>> modes;  // pixels of every mode offered
  bool primary = false;
  bool isVirtual = false;  // one that a screen cast made
  // The id the display list and the capture give it: stable for a connector, never 0.
  std::uint32_t id() const;
  bool operator==(const MutterMonitor&) const = default;
};

// GetCurrentState on `connection` (any thread's own connection); a reason when Mutter does
// not answer. `serial`, when given, gets the configuration's serial.
Expected<std::vector<MutterMonitor>, std::string> readMutterMonitors(
    sdbus::IConnection& connection, std::uint32_t* serial = nullptr);

// Makes `monitor` the only, primary logical monitor at 0,0 until the monitors change or our
// connection closes (a temporary configuration: Mutter asks nobody and stores nothing);
// Mutter moves every window onto it. The D-Bus error's name when Mutter refuses.
std::optional<std::string> applyOnlyMonitor(sdbus::IConnection& connection, std::uint32_t serial,
                                            const MutterMonitor& monitor);

// Both services a session needs are on the bus now.
bool mutterServesRemoteDesktop(BusConnection& bus);

// A recording that runs: what its consumer and the input need.
struct MutterStream {
  std::uint64_t serial = 0;  // ours, to tell recordings apart
  std::string path;          // the stream object, for absolute pointer motion
  std::uint32_t node = 0;    // the PipeWire node carrying its frames
  std::int64_t x = 0, y = 0, width = 0, height = 0;  // where it lies in the desktop, when told
};

// What the clipboard learns from the running session.
struct MutterClipboardEvents {
  std::function<void()> started;  // a session runs: its clipboard can be used
  std::function<void(std::vector<std::string> mimeTypes, bool ours)> ownerChanged;
  std::function<void(std::string mimeType, std::uint32_t serial)> transfer;  // paste from us
};

// Owned by the main thread: every method is called there and every completion runs there.
// One recording at a time; input and the clipboard go to the running one, and are dropped
// without one.
class MutterRemoteDesktop {
 public:
  using Done = std::function<void(Expected<MutterStream, std::string>)>;

  MutterRemoteDesktop(asio::io_context& io, BusConnection& bus);
  ~MutterRemoteDesktop();
  MutterRemoteDesktop(const MutterRemoteDesktop&) = delete;
  MutterRemoteDesktop& operator=(const MutterRemoteDesktop&) = delete;

  // Records the monitor on `connector` with the pointer drawn into the frames; a running
  // recording is stopped first. `done` runs once the stream's PipeWire node exists.
  void recordMonitor(const std::string& connector, Done done);
  // Likewise a new virtual monitor, which Mutter makes in the size the stream's consumer
  // takes, and removes when the stream ends.
  void recordVirtual(Done done);
  // Where the running recording `serial` lies in the desktop now, for pointer positions.
  void place(std::uint64_t serial, std::int64_t x, std::int64_t y, std::int64_t width,
             std::int64_t height);
  // Stops the running recording if its serial is `serial` (0: whichever runs).
  void stop(std::uint64_t serial = 0);
  std::optional<MutterStream> current() const { return current_; }
  // Told once, with the reason, when Mutter ends a recording that was not stopped here.
  void setOnClosed(std::function<void(std::uint64_t serial, std::string reason)> handler) {
    onClosed_ = std::move(handler);
  }

  // Pointer position in the stream's own coordinates.
  void pointerMotion(double x, double y);
  // evdev button code (BTN_LEFT 272, BTN_RIGHT 273).
  void pointerButton(std::int32_t button, bool down);
  // axis 0 vertical, 1 horizontal; positive steps go down or right.
  void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps);
  // evdev key code.
  void keyboardKeycode(std::uint32_t keycode, bool down);

  void setClipboardEvents(MutterClipboardEvents events) { clipboard_ = std::move(events); }
  // The reading end of a pipe that Mutter fills with the clipboard's content.
  std::optional<sdbus::UnixFd> selectionRead(const std::string& mimeType);
  // We own the clipboard with these types; pastes come as `transfer` events.
  bool setSelection(const std::vector<std::string>& mimeTypes);
  // Where the content asked for by `serial` is written, then told done.
  std::optional<sdbus::UnixFd> selectionWrite(std::uint32_t serial);
  void selectionWriteDone(std::uint32_t serial, bool success);

 private:
  struct Recording;
  void record(const std::optional<std::string>& connector, Done done);
  void finish(Recording& recording, Expected<MutterStream, std::string> result);
  void end(std::unique_ptr<Recording> recording);
  void closed(std::uint64_t serial, const std::string& reason);
  template <class... Args>
  void notify(const char* method, Args... args);

  asio::io_context& io_;
  BusConnection& bus_;
  std::unique_ptr<Recording> recording_;
  std::vector<std::unique_ptr<Recording>> graveyard_;  // ended inside their own handlers
  std::optional<MutterStream> current_;
  std::uint64_t serials_ = 0;
  std::function<void(std::uint64_t, std::string)> onClosed_;
  MutterClipboardEvents clipboard_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// For the capture queue: starts a recording on the main thread's session and waits for it.
// Safe from any thread but the main one, which must be free to run the request.
class MutterRecorder {
 public:
  MutterRecorder(asio::io_context& main, std::weak_ptr<MutterRemoteDesktop> session)
      : main_(main), session_(std::move(session)) {}
  virtual ~MutterRecorder() = default;

  // Virtual for tests that hand the capture a PipeWire node of their own.
  virtual Expected<MutterStream, std::string> recordMonitor(const std::string& connector,
                                                            std::chrono::milliseconds limit);
  // Returns at once.
  virtual void stop(std::uint64_t serial);
  asio::io_context& mainContext() const { return main_; }

 private:
  asio::io_context& main_;
  std::weak_ptr<MutterRemoteDesktop> session_;
};

}  // namespace velloro
