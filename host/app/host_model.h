#pragma once

// The host's central state: identity and paired phones, the pairing code, settings, the
// log of sessions from away, and the server built once an identity exists.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/app/defaults.h"
#include "host/app/host_system.h"
#include "host/app/identity.h"
#include "host/away/tailscale.h"
#include "host/platform/owner_thread.h"
#include "host/server/server_port.h"
#include "kit/away/away_sessions.h"
#include "kit/security/keychain_blob.h"
#include "kit/security/pairing.h"
#include "kit/wire/session.h"

namespace velloro {

class PushSender;

// The secret store as the model uses it; the real one is KeychainBlob.
class SecretStore {
 public:
  SecretStore() = default;
  virtual ~SecretStore() = default;
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // The keyring may show its own prompt (unlock, first collection) only with `mayPrompt`:
  // with a person at this desktop.
  static std::unique_ptr<SecretStore> create(bool mayPrompt);

  virtual KeychainBlob::ReadResult load(std::string_view service) = 0;
  virtual bool save(BytesView bytes, std::string_view service) = 0;
  // In the file store from now on, whatever the keyring could do.
  virtual bool saveInFile(BytesView bytes, std::string_view service) = 0;
};

// Why there is no identity to serve with: the keyring refused to store a new one, is locked,
// or could not be read. The user chooses between trying again and a file of our own.
enum class KeyringTrouble { none, notStored, locked, unreadable };

struct ModelTimings {
  std::chrono::steady_clock::duration codeLifetime = std::chrono::seconds(600);
  std::chrono::steady_clock::duration refreshPeriod = std::chrono::seconds(2);
};

struct ModelParts {
  std::unique_ptr<SecretStore> secrets;
  std::unique_ptr<HostSystem> system;
  HostServerFactory makeServer;
  // Optional: the push sender given to the server, made with the device keys.
  std::function<std::shared_ptr<PushSender>(const DeviceKeys&)> makePush;
  std::function<std::vector<std::string>()> hostAddresses;  // default: velloro::hostAddresses
  std::function<bool()> tailscaleInstalled;                 // default: velloro::tailscaleInstalled
  // Opens a web address in the user's browser; without it nothing is opened.
  std::function<void(const std::string& url)> openURL;
  std::function<Clock::time_point()> now;  // default: the system clock
  std::uint16_t sessionPort = velloro::sessionPort;
  std::uint16_t pairingPort = velloro::pairingPort;
  ModelTimings timings;
};

inline constexpr int kMaxDevices = 50;
inline constexpr std::size_t kDeviceNameLength = 40;
inline constexpr std::size_t kAlertTitleLength = 80;
inline constexpr std::size_t kAlertTextLength = 300;

// Owned by the main thread (the io_context it is made with): every method is called there,
// and every server callback and timer is brought there before it touches the model.
class HostModel : public std::enable_shared_from_this<HostModel> {
 public:
  // Runs the start-up sequence.
  static std::shared_ptr<HostModel> create(asio::io_context& io, Defaults& defaults,
                                           ModelParts parts);
  ~HostModel();
  HostModel(const HostModel&) = delete;
  HostModel& operator=(const HostModel&) = delete;

  // Runs after every observable change.
  void setOnChange(std::function<void()> handler) {
    owner.check("HostModel::setOnChange");
    onChange = std::move(handler);
  }

  bool saveIdentity();
  void startServer();
  void syncServer();
  DeviceKeys deviceKeys() const;
  void showPairingCode();
  void hideCode();
  std::optional<EnrollReply> enroll(const EnrollRequest& request);
  void forgetDevice(const std::string& id);
  void removeDevice(const PairedDevice& device);
  void setRemote(const std::string& id, bool allowed);
  void recordAwaySession(const std::optional<std::string>& name,
                         const std::optional<std::string>& device, bool away);
  void removeAwaySessions(const PairedDevice& device);
  void refreshSystemState();
  void applyKeepAwake();
  // The Tailscale admin console when Tailscale is installed, else its download page.
  void openTailscale();
  // An alert from another process, as it arrived. False when there is no server to take it.
  bool relayAlert(const std::optional<std::string>& title, const std::optional<std::string>& text);
  // The keyring's refusal: try it again (its prompt may show), or keep the pairing data in the
  // file store. A new identity when the keyring holds one that cannot be read: phones paired
  // with it pair again.
  void retryKeyring();
  void keepInFile();
  // Ends the running phone session as another phone taking over would; it may connect again.
  void endSession();

  void setUsesVirtualDisplay(bool on);
  void setAllowsSleep(bool on);
  void setKeepsAwake(bool on);
  void setOpensAtLogin(bool on);

  bool anyRemote() const;
  std::string statusLine() const;
  std::string guidance() const;

  const std::string& getName() const { return name; }
  const std::vector<PairedDevice>& getDevices() const { return devices; }
  const std::optional<Pairing>& getInvitation() const { return invitation; }
  const Status& getStatus() const { return status; }
  bool getScreenAccess() const { return screenAccess; }
  bool getInputAccess() const { return inputAccess; }
  bool getUsesVirtualDisplay() const { return usesVirtualDisplay; }
  bool getAllowsSleep() const { return allowsSleep; }
  bool getOpensAtLogin() const { return opensAtLogin; }
  bool getKeepsAwake() const { return keepsAwake; }
  const Tailscale& getTailscale() const { return tailscale; }
  const std::vector<AwaySession>& getAwaySessions() const { return awaySessions; }
  bool getNotificationsOff() const { return notificationsOff; }
  bool getHasBeenConnected() const { return hasBeenConnected; }
  KeyringTrouble getKeyringTrouble() const { return keyringTrouble; }
  bool getKeyringBusy() const { return keyringBusy; }
  bool hasServer() const { return server != nullptr; }

 private:
  HostModel(asio::io_context& io, Defaults& defaults, ModelParts parts);
  void start();
  void openIdentity();
  void noteSession(const std::optional<std::string>& sessionName,
                   const std::optional<std::string>& device, bool away);
  void changed();
  void setStatus(const Status& next);
  void storeAwaySessions();
  void scheduleRefresh();
  Clock::time_point now() const;
  std::vector<std::string> addresses() const;
  Tailscale currentTailscale() const;

  asio::io_context& io;
  Defaults& defaults;
  ModelParts parts;
  std::function<void()> onChange;

  std::unique_ptr<AlertObservation> alertObserver;
  std::optional<Identity> identity;
  std::unique_ptr<asio::steady_timer> codeTimer;
  std::string name;
  std::vector<PairedDevice> devices;
  std::optional<Pairing> invitation;
  Status status = Status::stopped();
  bool screenAccess = false;
  bool inputAccess = false;
  bool usesVirtualDisplay = true;
  bool allowsSleep = false;
  bool opensAtLogin = false;
  bool keepsAwake = false;
  Tailscale tailscale;
  std::vector<AwaySession> awaySessions;
  bool notificationsOff = false;
  std::unique_ptr<AwakeActivity> awakeActivity;
  std::shared_ptr<HostServerPort> server;
  std::shared_ptr<PushSender> push;
  std::unique_ptr<asio::steady_timer> timer;
  bool hasBeenConnected = false;
  KeyringTrouble keyringTrouble = KeyringTrouble::none;
  bool keyringBusy = false;
  std::optional<std::string> connectedNotice;  // the notification of the running session
  OwnerThread owner;
};

// What the user can do about the keyring's refusal, for the window and the terminal alike.
std::string keyringAdvice(KeyringTrouble trouble);

// One up, non-loopback interface address as the system lists it.
struct InterfaceAddress {
  std::string name;
  std::string address;  // numeric text
  bool ipv4 = false;
  bool up = false;
  bool loopback = false;
  bool operator==(const InterfaceAddress&) const = default;
};

// Home-network addresses first, then 100.64.0.0/10 addresses, each in listing order.
std::vector<std::string> hostAddresses(const std::vector<InterfaceAddress>& interfaces);
std::vector<std::string> hostAddresses();

// Without control characters, trimmed of white space and line breaks, cut to 40 characters;
// "iPhone" when empty.
std::string deviceName(std::string_view requested);

}  // namespace velloro
