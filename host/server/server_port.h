#pragma once

// What the host model sees of the server.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kit/security/secure_channel.h"
#include "kit/wire/bytes.h"
#include "kit/wire/session.h"

namespace velloro {

class PushSender;

struct Status {
  enum class Kind { stopped, listening, connected, error };
  Kind kind = Kind::stopped;
  std::string text;  // connected: the session's name; error: the description

  static Status stopped() { return {Kind::stopped, {}}; }
  static Status listening() { return {Kind::listening, {}}; }
  static Status connected(std::string name) { return {Kind::connected, std::move(name)}; }
  static Status error(std::string text) { return {Kind::error, std::move(text)}; }
  bool operator==(const Status&) const = default;
};

// Owned by the main thread: every method is called there and every callback runs there.
class HostServerPort {
 public:
  using StatusHandler = std::function<void(const Status&)>;
  using EnrollHandler = std::function<std::optional<EnrollReply>(const EnrollRequest&)>;
  using ForgetHandler = std::function<void(const std::string& device)>;
  using SessionHandler = std::function<void(const std::optional<std::string>& name,
                                            const std::optional<std::string>& device, bool away)>;

  HostServerPort() = default;
  virtual ~HostServerPort() = default;
  HostServerPort(const HostServerPort&) = delete;
  HostServerPort& operator=(const HostServerPort&) = delete;

  virtual void setOnStatus(StatusHandler handler) = 0;
  virtual void setOnEnroll(EnrollHandler handler) = 0;
  virtual void setOnForget(ForgetHandler handler) = 0;
  virtual void setOnSession(SessionHandler handler) = 0;
  virtual void setPush(std::shared_ptr<PushSender> push) = 0;

  // Opens the session listener; `retries` more reopenings after failures.
  virtual void startListening(int retries) = 0;
  // After every change of the paired devices or of the shown pairing code.
  virtual void updateKeys(const DeviceKeys& keys, const std::optional<Bytes>& pairingCode) = 0;
  virtual void updateAccess(const std::set<std::string>& remoteAllowed,
                            const std::map<std::string, std::string>& deviceNames) = 0;
  virtual void disconnectAll() = 0;
  // The user on this computer ends the running session: the phone is told it was replaced,
  // as at a takeover, and may connect again.
  virtual void endActiveSession() = 0;
  virtual void deliverAlert(const std::string& title, const std::string& text) = 0;

  // The ports actually listened on (a configured 0 picks a free one); nothing while closed,
  // except that the session port stays known while it reopens for new keys.
  virtual std::optional<std::uint16_t> sessionListenerPort() const = 0;
  virtual std::optional<std::uint16_t> pairingListenerPort() const = 0;
};

// How the model makes its one server once the identity exists.
using HostServerFactory = std::function<std::shared_ptr<HostServerPort>(
    const DeviceKeys& keys, std::uint16_t port, const std::string& name)>;

}  // namespace velloro
