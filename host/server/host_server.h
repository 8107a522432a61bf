#pragma once

// The host's network side: both listeners, every phone connection, the one session
// and the desktop services the session drives.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/apps/app_tracker.h"
#include "host/capture/screen_streamer.h"
#include "host/clipboard/pasteboard.h"
#include "host/display/virtual_display.h"
#include "host/files/file_receiver.h"
#include "host/input/input_injector.h"
#include "host/input/system_actions.h"
#include "host/lock/lock_state.h"
#include "host/platform/host_threads.h"
#include "host/platform/process_runner.h"
#include "host/server/route.h"
#include "host/server/server_port.h"
#include "host/server/side_channels.h"
#include "host/server/waiting_connections.h"
#include "kit/away/admission.h"
#include "kit/media/encoded_frame.h"
#include "kit/security/tls_connection.h"
#include "kit/wire/control.h"
#include "kit/wire/message.h"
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

// Owned by the main thread (the io_context it is made with): every method is called
// there and every handler runs there, except sendVideoFrame (encoder thread) and
// sendAudioPacket (audio queue), which touch only `lock`, the fields it guards and
// the identity of the active connection.
class HostServer final : public HostServerPort, public std::enable_shared_from_this<HostServer> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<HostServer> create(asio::io_context& io, DeviceKeys keys,
                                            std::uint16_t port, std::string name,
                                            ServerServices services, ServerEnvironment environment,
                                            ServerTimings timings = {});
  ~HostServer() override;

  void setOnStatus(StatusHandler handler) override { onStatus = std::move(handler); }
  void setOnEnroll(EnrollHandler handler) override { onEnroll = std::move(handler); }
  void setOnForget(ForgetHandler handler) override { onForget = std::move(handler); }
  void setOnSession(SessionHandler handler) override { onSession = std::move(handler); }
  void setPush(std::shared_ptr<PushSender> sender) override { push = std::move(sender); }

  void startListening(int retries) override;
  void updateKeys(const DeviceKeys& keys, const std::optional<Bytes>& pairingCode) override;
  void updateAccess(const std::set<std::string>& remoteAllowed,
                    const std::map<std::string, std::string>& deviceNames) override;
  void disconnectAll() override;
  void endActiveSession() override;
  void deliverAlert(const std::string& title, const std::string& text) override;
  std::optional<std::uint16_t> sessionListenerPort() const override;
  std::optional<std::uint16_t> pairingListenerPort() const override;

  // One command of the session or of a side channel.
  void dispatchCommand(const HostCommand& command);
  // One message of the active session.
  void handleSessionMessage(const Message& message);

  // Encoder thread and audio queue.
  void sendVideoFrame(EncodedFrame frame);
  void sendAudioPacket(Bytes packet);

  bool hasSession() const { return active != nullptr; }
  // Reads the keyboard layout again and sends the phone its key labels (after a layout
  // switch).
  void sendKeyboard();

 private:
  using Connection = std::shared_ptr<TlsConnection>;
  using Size = std::pair<std::int64_t, std::int64_t>;
  struct DisplayTask;
  HostServer(asio::io_context& io, DeviceKeys keys, std::uint16_t port, std::string name,
             ServerServices services, ServerEnvironment environment, ServerTimings timings);
  void wireServices();

  // Intake.
  void openSessionListener(int retries);
  void openPairingListener(int retries);
  void acceptConnection(Connection connection);
  void acceptEnrollment(Connection connection);
  void receiveNext(const Connection& connection);
  Route routeData(const Connection& connection, const Bytes& chunk);
  bool repliesBackedUp() const;
  Route runSessionBacklog(const Connection& connection);
  void resumeWhenDrained(const Connection& connection);
  void cancelConnection(const Connection& connection);
  void cleanUp(const Connection& connection);
  void cancelEnrollment(const Connection& connection);
  void handleEnrollment(const Connection& connection, const Bytes& data);
  bool noteFailure();
  void sendMessage(const Connection& connection, MessageType type, BytesView payload);
  void sendReply(const HostReply& reply);

  // Admission and sessions.
  bool admitConnection(const Connection& connection, const Bytes& data);
  void beginSession(const Connection& connection);
  void endSession(std::optional<std::string> error = std::nullopt);
  void checkHeartbeat();
  void sendExtras();
  void pollLock();
  void pollClipboard();
  void holdAlert(const std::string& title, const std::string& text);
  void revealInFinder(const std::string& path);

  // Commands, one per row of the table.
  void run(const cmd::Display& command);
  void run(const cmd::SleepDisplay& command);
  void run(const cmd::SetClipboard& command);
  void run(const cmd::RequestClipboard& command);
  void run(const cmd::Wake& command);
  void run(const cmd::Quality& command);
  void run(const cmd::ActivateApp& command);
  void run(const cmd::Unlock& command);
  void run(const cmd::RequestFiles& command);
  void run(const cmd::System& command);
  void run(const cmd::ShowDisplay& command);
  void run(const cmd::Darken& command);
  void run(const cmd::Audio& command);
  void run(const cmd::ClipboardSync& command);
  void run(const cmd::OpenURL& command);
  void run(const cmd::RequestText& command);
  void run(const cmd::PushToken& command);
  void run(const cmd::Forget& command);
  void run(const cmd::Identify& command);
  void performSystemAction(SystemAction action);
  void sendText();
  void withRegularFiles(std::vector<std::string> paths,
                        std::function<void(std::vector<std::string>)> next);
  void sendFiles(std::vector<std::string> paths);
  void sendFileAt(Connection connection, std::shared_ptr<std::vector<std::string>> paths,
                  std::size_t index);

  // Streaming.
  void startStream(std::optional<Size> size);
  static asio::awaitable<void> streamTask(std::weak_ptr<HostServer> weak, std::uint64_t generation,
                                          TlsConnection* connection, bool audio,
                                          std::optional<std::uint32_t> selected,
                                          std::optional<Size> size,
                                          std::shared_ptr<DisplayTask> previous);
  static asio::awaitable<void> stopTask(std::weak_ptr<HostServer> weak, std::uint64_t generation,
                                        std::shared_ptr<DisplayTask> previous);
  void streamReady(TlsConnection* connection, std::optional<std::uint32_t> selected,
                   std::optional<std::uint32_t> virtualID, const StreamInfo& info);
  void streamFailed(TlsConnection* connection, const StreamError& error);
  void afterDisplayWork(ServerTimings::Duration delay, std::function<void(HostServer&)> then);
  std::shared_ptr<DisplayTask> newDisplayTask();

  void after(ServerTimings::Duration delay, std::function<void(HostServer&)> action);
  void repeat(std::unique_ptr<asio::steady_timer>& slot, ServerTimings::Duration period,
              void (HostServer::*action)());
  void armRepeating(asio::steady_timer* timer, std::unique_ptr<asio::steady_timer>* slot,
                    ServerTimings::Duration period, void (HostServer::*action)());
  std::vector<std::string> hostAddresses() const;
  static std::string endpointText(const TlsConnection& connection);

  // Shared with the encoder thread and the audio queue; declared first so that it
  // outlives the services that call into it.
  std::mutex lock;
  int inFlight = 0;       // guarded by lock
  bool skipping = false;  // guarded by lock
  // After skipping: frames are dropped until the requested keyframe leaves the encoder.
  bool awaitingKeyframe = false;    // guarded by lock
  int droppedAwaitingKeyframe = 0;  // guarded by lock
  // A keyframe request that brought nothing after this many frames is made again.
  static constexpr int kKeyframeRetryFrames = 60;
  std::atomic<TlsConnection*> activeLink{nullptr};
  std::weak_ptr<HostServer> self;

  asio::io_context& io;
  ServerTimings timings;
  ServerEnvironment environment;

  StatusHandler onStatus;
  DeviceKeys keys;
  std::optional<Bytes> pairingCode;
  EnrollHandler onEnroll;
  ForgetHandler onForget;
  std::uint16_t port;
  std::string name;
  std::shared_ptr<TlsListener> listener;
  std::shared_ptr<TlsListener> pairingListener;
  WaitingConnections enrolling;
  WaitingConnections pending;
  SideChannels side;
  Connection active;
  MessageParser parser;
  std::deque<Message> backlog;  // of the active session: parsed, not yet carried out
  std::shared_ptr<DisplayTask> displayWork;
  std::uint64_t displayGeneration = 0;
  std::uint64_t stopGeneration = 0;  // generation of the newest stop work
  bool streamStarted = false;
  std::shared_ptr<FileReceiver> files;
  bool extrasSent = false;
  bool virtualActive = false;
  std::unique_ptr<asio::steady_timer> lockTimer;
  std::optional<bool> lastLocked;
  std::deque<std::pair<std::string, std::string>> pendingAlerts;
  std::vector<DisplayInfo> monitors;
  std::optional<std::uint32_t> selectedDisplay;
  std::optional<Size> wanted;
  bool darkens = false;
  bool audioOn = false;
  std::unique_ptr<asio::steady_timer> clipboardTimer;
  std::int64_t clipboardCount = 0;
  Clock::time_point lastHeard = Clock::now();
  bool heartbeatSeen = false;
  std::unique_ptr<asio::steady_timer> heartbeatTimer;
  std::deque<Clock::time_point> failureLog;
  bool monitorsStale = false;
  std::set<std::string> remoteAllowed;
  std::map<std::string, std::string> deviceNames;
  std::map<TlsConnection*, Admission> admissions;
  std::optional<Admission> activeAdmission;
  SessionHandler onSession;
  std::shared_ptr<PushSender> push;
  bool stopped = false;
  bool reopening = false;  // the session listener was closed for new keys and reopens next
  bool activityHeld = false;

  ServerServices services;
  // Last, so that it is joined first: queued file work still sees the receivers.
  SerialQueue fileQueue{threads::files};
};

// The server with the platform's services.
std::shared_ptr<HostServer> makeHostServer(asio::io_context& io, const DeviceKeys& keys,
                                           std::uint16_t port, const std::string& name,
                                           ServerEnvironment environment);

}  // namespace velloro
