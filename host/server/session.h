#pragma once

// The one session: the phone connection that sees the screen, its messages and commands, its
// timers (heartbeat, lock and clipboard polls), the extras and held alerts it receives, and
// the display work that starts and stops its stream.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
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

#include "host/platform/host_threads.h"
#include "host/platform/owner_thread.h"
#include "host/server/route.h"
#include "host/server/server_config.h"
#include "host/server/server_port.h"
#include "kit/away/admission.h"
#include "kit/media/encoded_frame.h"
#include "kit/security/tls_connection.h"
#include "kit/wire/control.h"
#include "kit/wire/message.h"

namespace velloro {

// What the session reads of the server that owns it; every reference outlives the session.
struct SessionLinks {
  const DeviceKeys& keys;
  const std::map<std::string, std::string>& deviceNames;
  const std::shared_ptr<PushSender>& push;
  const HostServerPort::StatusHandler& onStatus;
  const HostServerPort::SessionHandler& onSession;
  const HostServerPort::ForgetHandler& onForget;
  // The session listener is open: a session that ends without error then reports `listening`.
  std::function<bool()> listening;
  // How the server closes a connection, after what is queued for it (a last reply) has gone
  // out; its clean-up follows from there.
  std::function<void(const std::shared_ptr<TlsConnection>&)> close;
};

// Owned by the main thread (the io_context it is made with): every method is called there and
// every handler runs there, except sendVideoFrame (encoder thread) and sendAudioPacket (audio
// queue), which touch only `lock`, the fields it guards and the identity of the active
// connection.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;
  using Connection = std::shared_ptr<TlsConnection>;

  // Wires the streamer's and the app tracker's callbacks to the session.
  static std::shared_ptr<Session> create(asio::io_context& io, const ServerTimings& timings,
                                         const ServerEnvironment& environment,
                                         ServerServices& services, SerialQueue& fileQueue,
                                         const std::string& name, SessionLinks links);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The connection becomes the session; a running one hears `replaced` and ends first.
  void begin(const Connection& connection, std::optional<Admission> admission);
  void end(std::optional<std::string> error = std::nullopt);
  // Ends it as a takeover would: the phone hears `replaced` first.
  void endReplaced();
  bool isActive() const;
  bool isConnection(const Connection& connection) const;
  // Data of the session's connection. stop: a framing error (the connection is being closed)
  // or a command ended the session.
  Route receive(const Connection& connection, const Bytes& data);
  // Carries out what waited for the replies to drain.
  Route resume(const Connection& connection);
  // Past a limit of bytes waiting to go to the phone, nothing more is read or carried out.
  bool repliesBackedUp() const;

  // One command of the session or of a side channel.
  void dispatchCommand(const HostCommand& command);
  // One message of the active session.
  void handleSessionMessage(const Message& message);
  // To the active session; without one, nothing.
  void sendReply(const HostReply& reply);
  // Reads the keyboard layout again and sends the phone its key labels (after a layout
  // switch).
  void sendKeyboard();
  void deliverAlert(const std::string& title, const std::string& text);
  // A session from away ends when its phone may no longer be used from away.
  void checkAccess(const std::set<std::string>& remoteAllowed);
  // The server goes away: the media threads send nothing more, the connection closes.
  void shutdown();

  // Encoder thread and audio queue.
  void sendVideoFrame(EncodedFrame frame);
  void sendAudioPacket(Bytes packet);

 private:
  using Size = std::pair<std::int64_t, std::int64_t>;
  struct DisplayTask;

  Session(asio::io_context& io, const ServerTimings& timings, const ServerEnvironment& environment,
          ServerServices& services, SerialQueue& fileQueue, const std::string& name,
          SessionLinks links);
  void wireServices();

  void beginSession(const Connection& connection, std::optional<Admission> admission);
  void endSession(std::optional<std::string> error = std::nullopt);
  Route runSessionBacklog(const Connection& connection);
  void checkHeartbeat();
  void sendExtras();
  void pollLock();
  void pollClipboard();
  void holdAlert(const std::string& title, const std::string& text);
  void revealInFinder(const std::string& path);

  // Commands, one function each.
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
  static asio::awaitable<void> streamTask(std::weak_ptr<Session> weak, std::uint64_t generation,
                                          TlsConnection* connection, bool audio,
                                          std::optional<std::uint32_t> selected,
                                          std::optional<Size> size,
                                          std::shared_ptr<DisplayTask> previous);
  static asio::awaitable<void> stopTask(std::weak_ptr<Session> weak, std::uint64_t generation,
                                        std::shared_ptr<DisplayTask> previous);
  void streamReady(TlsConnection* connection, std::optional<std::uint32_t> selected,
                   std::optional<std::uint32_t> virtualID, const StreamInfo& info);
  void streamFailed(TlsConnection* connection, const StreamError& error);
  void afterDisplayWork(ServerTimings::Duration delay, std::function<void(Session&)> then);
  std::shared_ptr<DisplayTask> newDisplayTask();

  void after(ServerTimings::Duration delay, std::function<void(Session&)> action);
  void repeat(std::unique_ptr<asio::steady_timer>& slot, ServerTimings::Duration period,
              void (Session::*action)());
  void armRepeating(asio::steady_timer* timer, std::unique_ptr<asio::steady_timer>* slot,
                    ServerTimings::Duration period, void (Session::*action)());
  std::vector<std::string> hostAddresses() const;
  static std::string endpointText(const TlsConnection& connection);

  // Shared with the encoder thread and the audio queue.
  std::mutex lock;
  int inFlight = 0;       // guarded by lock
  bool skipping = false;  // guarded by lock
  // After skipping: frames are dropped until the requested keyframe leaves the encoder.
  bool awaitingKeyframe = false;    // guarded by lock
  int droppedAwaitingKeyframe = 0;  // guarded by lock
  // A keyframe request that brought nothing after this many frames is made again.
  static constexpr int kKeyframeRetryFrames = 60;
  std::atomic<TlsConnection*> activeLink{nullptr};
  // The session whose stream's hello went out: video before it is an older stream's (one
  // still leaving the encoder while its session ended and the next began).
  std::atomic<TlsConnection*> helloLink{nullptr};
  std::weak_ptr<Session> self;

  OwnerThread owner;
  asio::io_context& io;
  const ServerTimings& timings;
  const ServerEnvironment& environment;
  ServerServices& services;
  SerialQueue& fileQueue;
  const std::string& name;
  const DeviceKeys& keys;
  const std::map<std::string, std::string>& deviceNames;
  const std::shared_ptr<PushSender>& push;
  const HostServerPort::StatusHandler& onStatus;
  const HostServerPort::SessionHandler& onSession;
  const HostServerPort::ForgetHandler& onForget;
  SessionLinks links;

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
  bool monitorsStale = false;
  std::optional<Admission> activeAdmission;
  bool activityHeld = false;
};

}  // namespace velloro
