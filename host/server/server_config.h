#pragma once

// What the server is made of: its delays, the desktop services a session drives and what it
// reads from the rest of the host.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/apps/app_tracker.h"
#include "host/capture/screen_streamer.h"
#include "host/clipboard/pasteboard.h"
#include "host/display/virtual_display.h"
#include "host/files/file_receiver.h"
#include "host/input/input_injector.h"
#include "host/input/system_actions.h"
#include "host/lock/lock_state.h"
#include "host/platform/process_runner.h"
#include "kit/security/tls_connection.h"
#include "kit/wire/session.h"

namespace velloro {

// Every delay and period of the server; tests shorten them.
struct ServerTimings {
  using Duration = std::chrono::steady_clock::duration;
  Duration pendingLimit = std::chrono::seconds(15);
  Duration enrollLimit = std::chrono::seconds(15);
  Duration enrollCloseDelay = std::chrono::seconds(1);
  Duration refusalCloseDelay = std::chrono::milliseconds(500);
  Duration listenerRetryDelay = std::chrono::milliseconds(400);
  Duration failureWindow = std::chrono::seconds(60);
  Duration heartbeatPeriod = std::chrono::seconds(5);
  Duration silenceLimit = std::chrono::seconds(20);
  Duration defaultStreamDelay = std::chrono::seconds(1);
  Duration windowRestorePause = std::chrono::milliseconds(700);
  Duration physicalDisplayPause = std::chrono::milliseconds(600);
  Duration secondDarkenDelay = std::chrono::seconds(1);
  Duration lockPollPeriod = std::chrono::seconds(2);
  Duration clipboardPollPeriod = std::chrono::seconds(1);
  Duration unlockDelay = std::chrono::milliseconds(800);
  Duration displayOffDelay = std::chrono::milliseconds(1500);
  Duration sleepDelay = std::chrono::seconds(1);
  Duration fitWindowDelay = std::chrono::milliseconds(400);
  Duration inputSourceDelay = std::chrono::milliseconds(200);
};

// The services a session drives; the server owns them for its whole life.
struct ServerServices {
  std::unique_ptr<ToolRunner> tools;  // first: the system actions may use it
  std::unique_ptr<ScreenStreamer> streamer;
  std::unique_ptr<DisplayList> displays;
  std::unique_ptr<Pasteboard> pasteboard;  // before the injector, which pastes through it
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<VirtualDisplay> virtualDisplay;
  std::unique_ptr<AppTracker> apps;
  std::unique_ptr<LockState> lockState;
  std::unique_ptr<SystemActions> system;
  // One receiver per session and one per side channel; used on the ".files" queue.
  std::function<std::unique_ptr<FileReceiver>()> makeFileReceiver;
  // Shows a received file selected in the file manager; main thread. May be empty.
  std::function<void(const std::string& path)> revealInFinder;
};

// What the server reads from the rest of the host.
struct ServerEnvironment {
  std::uint16_t pairingPort = velloro::pairingPort;
  std::function<std::vector<std::string>()> hostAddresses;
  std::function<bool()> allowsSleep;         // "allowsSleep", absent = false
  std::function<bool()> usesVirtualDisplay;  // "virtualDisplay", absent = true
  // A text setting ("missionControlCommand", "videoEncoder", ...); nothing when absent or
  // not text.
  std::function<std::optional<std::string>(const std::string& key)> textSetting;
  // Absent: the classification of the connection's own and peer addresses.
  std::function<bool(const TlsConnection&)> isHomeConnection;
  InputSettings input;  // "commandKey", "scrollPixelsPerClick"
  // For a person watching, on the main thread; may be empty: a phone's pairing was refused, a
  // file from a phone was saved (its path).
  std::function<void()> pairingRefused;
  std::function<void(const std::string& path)> fileReceived;
};

inline std::vector<std::string> hostAddresses(const ServerEnvironment& environment) {
  return environment.hostAddresses ? environment.hostAddresses() : std::vector<std::string>{};
}

}  // namespace velloro
