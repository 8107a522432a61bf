#pragma once

// The host's network side: both listeners, every phone connection, the one session
// and the desktop services the session drives.

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/platform/host_threads.h"
#include "host/platform/owner_thread.h"
#include "host/server/route.h"
#include "host/server/server_config.h"
#include "host/server/server_port.h"
#include "host/server/session.h"
#include "host/server/side_channels.h"
#include "host/server/waiting_connections.h"
#include "kit/away/admission.h"
#include "kit/media/encoded_frame.h"
#include "kit/security/tls_connection.h"
#include "kit/wire/control.h"
#include "kit/wire/message.h"

namespace velloro {

// Owned by the main thread (the io_context it is made with): every method is called
// there and every handler runs there, except sendVideoFrame (encoder thread) and
// sendAudioPacket (audio queue), which go straight to the session's media path.
//
// The listeners and the intake live here: each connection waits in `pending` (or, for
// pairing, in `enrolling`) until its opening is read, admission decides on it, and it goes on
// to the side channels or becomes the session.
class HostServer final : public HostServerPort, public std::enable_shared_from_this<HostServer> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<HostServer> create(asio::io_context& io, DeviceKeys keys,
                                            std::uint16_t port, std::string name,
                                            ServerServices services, ServerEnvironment environment,
                                            ServerTimings timings = {});
  ~HostServer() override;

  void setOnStatus(StatusHandler handler) override;
  void setOnEnroll(EnrollHandler handler) override;
  void setOnForget(ForgetHandler handler) override;
  void setOnSession(SessionHandler handler) override;
  void setPush(std::shared_ptr<PushSender> sender) override;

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

  bool hasSession() const;
  // Reads the keyboard layout again and sends the phone its key labels (after a layout
  // switch).
  void sendKeyboard();

 private:
  using Connection = std::shared_ptr<TlsConnection>;
  HostServer(asio::io_context& io, DeviceKeys keys, std::uint16_t port, std::string name,
             ServerServices services, ServerEnvironment environment, ServerTimings timings);

  // Listeners.
  void openSessionListener(int retries);
  void openPairingListener(int retries);

  // Intake.
  void acceptConnection(Connection connection);
  void receiveNext(const Connection& connection);
  Route routeData(const Connection& connection, const Bytes& chunk);
  void resumeWhenDrained(const Connection& connection);
  void cancelConnection(const Connection& connection);
  // As cancelConnection, once what is queued for the connection has been written.
  void finishConnection(const Connection& connection);
  void cleanUpLater(const Connection& connection);
  void cleanUp(const Connection& connection);
  bool noteFailure();
  bool admitConnection(const Connection& connection, const Bytes& data);

  // Enrollment.
  void acceptEnrollment(Connection connection);
  void receiveEnrollment(const Connection& connection);
  void closeEnrollment(const Connection& connection);
  void refuseEnrollment(const Connection& connection);
  void cancelEnrollment(const Connection& connection);
  void handleEnrollment(const Connection& connection, const Bytes& data);

  void after(ServerTimings::Duration delay, std::function<void(HostServer&)> action);

  std::weak_ptr<HostServer> self;
  OwnerThread owner;
  asio::io_context& io;
  ServerTimings timings;
  ServerEnvironment environment;

  StatusHandler onStatus;
  DeviceKeys keys;
  std::optional<Bytes> pairingCode;
  EnrollHandler onEnroll;
  ForgetHandler onForget;
  SessionHandler onSession;
  std::shared_ptr<PushSender> push;
  std::uint16_t port;
  std::string name;
  std::shared_ptr<TlsListener> listener;
  std::shared_ptr<TlsListener> pairingListener;
  WaitingConnections enrolling;
  WaitingConnections pending;
  SideChannels side;
  std::deque<Clock::time_point> failureLog;
  std::set<std::string> remoteAllowed;
  std::map<std::string, std::string> deviceNames;
  std::map<TlsConnection*, Admission> admissions;
  bool stopped = false;
  bool reopening = false;  // the session listener was closed for new keys and reopens next

  ServerServices services;
  // Made once the server has a weak self; reset before the services go, as it refers to them.
  std::shared_ptr<Session> session;
  // Last, so that it is joined first: queued file work still sees the receivers.
  SerialQueue fileQueue{threads::files};
};

}  // namespace velloro
