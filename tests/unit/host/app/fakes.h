/*
 * Lets a test play the outside world of a HostModel without a network, keyring or desktop. Calls
 * from the model end up in public fields, lists keeping their order, while the handlers the model
 * installs are kept for the test to call itself. Flags set by the test choose the answers, such as
 * a locked store or a refused login item. The desktop's data sits in a shared state object that
 * the test holds too, so it can be read after the model is gone.
 */
#pragma once

// Recording stand-ins for the model's ports: the server, the secret store and the desktop.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/app/host_model.h"
#include "host/app/host_system.h"
#include "host/server/server_port.h"

namespace velloro::testing {

// Nothing happens by itself here: startListening just notes its retry count, and the status stays
// what it was until a test calls onStatus.
struct FakeServer final : HostServerPort {
  StatusHandler onStatus;
  EnrollHandler onEnroll;
  ForgetHandler onForget;
  SessionHandler onSession;
  std::shared_ptr<PushSender> push;
  std::vector<int> listens;
  // Device keys with the pairing code's key at that moment; nullopt means that no code is open.
  std::vector<std::pair<DeviceKeys, std::optional<Bytes>>> keyUpdates;
  // The ids allowed from away, then the shown names by device id.
  std::vector<std::pair<std::set<std::string>, std::map<std::string, std::string>>> accessUpdates;
  int disconnects = 0;
  int sessionsEnded = 0;
  std::vector<std::pair<std::string, std::string>> alerts;
  std::optional<std::uint16_t> sessionPort;
  std::optional<std::uint16_t> pairingPort;

  void setOnStatus(StatusHandler h) override { onStatus = std::move(h); }
  void setOnEnroll(EnrollHandler h) override { onEnroll = std::move(h); }
  void setOnForget(ForgetHandler h) override { onForget = std::move(h); }
  void setOnSession(SessionHandler h) override { onSession = std::move(h); }
  void setPush(std::shared_ptr<PushSender> p) override { push = std::move(p); }
  void startListening(int retries) override { listens.push_back(retries); }
  void updateKeys(const DeviceKeys& keys, const std::optional<Bytes>& code) override {
    keyUpdates.emplace_back(keys, code);
  }
  void updateAccess(const std::set<std::string>& remote,
                    const std::map<std::string, std::string>& names) override {
    accessUpdates.emplace_back(remote, names);
  }
  void disconnectAll() override { ++disconnects; }
  void endActiveSession() override { ++sessionsEnded; }
  void deliverAlert(const std::string& title, const std::string& text) override {
    alerts.emplace_back(title, text);
  }
  std::optional<std::uint16_t> sessionListenerPort() const override { return sessionPort; }
  std::optional<std::uint16_t> pairingListenerPort() const override { return pairingPort; }
};

struct FakeSecrets final : SecretStore {
  std::map<std::string, Bytes> items;
  // load answers unreadable for this flag and for `locked`; only the result's third value tells
  // the two apart.
  bool unreadable = false;
  bool locked = false;
  bool failSaves = false;
  // Counts attempts, failed ones too, so 0 proves that the model never tried to write to the
  // keyring.
  int saves = 0;
  std::map<std::string, Bytes> files;  // what saveInFile stored

  KeychainBlob::ReadResult load(std::string_view service) override {
    // A copy in a file wins over the keyring and is found even while the keyring is locked or
    // unreadable.
    if (const auto file = files.find(std::string(service)); file != files.end()) {
      return {KeychainBlob::ReadStatus::found, file->second};
    }
    if (unreadable || locked) return {KeychainBlob::ReadStatus::unreadable, {}, locked};
    const auto found = items.find(std::string(service));
    if (found == items.end()) return {KeychainBlob::ReadStatus::missing, {}};
    return {KeychainBlob::ReadStatus::found, found->second};
  }
  bool save(BytesView bytes, std::string_view service) override {
    ++saves;
    if (failSaves) return false;
    items[std::string(service)] = Bytes(bytes.begin(), bytes.end());
    return true;
  }
  // Cannot fail and is not counted in `saves`, so a test sees the two ways of storing apart.
  bool saveInFile(BytesView bytes, std::string_view service) override {
    files[std::string(service)] = Bytes(bytes.begin(), bytes.end());
    return true;
  }
};

struct FakeSystemState {
  std::optional<std::string> hostName = std::string("desk");
  bool screen = true;
  bool input = true;
  bool loginItem = false;
  std::optional<std::string> loginError;
  // Activities alive now, whereas awakeReasons grows with each one begun and never shrinks.
  int activeAwake = 0;
  std::vector<std::string> awakeReasons;
  int authorizationRequests = 0;
  bool denied = false;
  std::vector<std::pair<std::string, std::string>> posted;  // identifier, body
  std::vector<std::string> removedPrefixes;
  HostSystem::AlertHandler alertHandler;
  int observations = 0;
};

struct FakeSystem final : HostSystem {
  explicit FakeSystem(std::shared_ptr<FakeSystemState> state) : state(std::move(state)) {}
  std::shared_ptr<FakeSystemState> state;

  // The object's lifetime is the activity: the count rises in the constructor and falls in the
  // destructor. Its own shared_ptr keeps the state alive for that last step.
  struct Activity final : AwakeActivity {
    explicit Activity(std::shared_ptr<FakeSystemState> s) : state(std::move(s)) {
      ++state->activeAwake;
    }
    ~Activity() override { --state->activeAwake; }
    std::shared_ptr<FakeSystemState> state;
  };
  struct Observation final : AlertObservation {};

  std::optional<std::string> hostName() override { return state->hostName; }
  bool screenAccess() override { return state->screen; }
  bool inputAccess() override { return state->input; }
  bool loginItemEnabled() override { return state->loginItem; }
  // With loginError set the call fails and loginItem keeps its value; nullopt means success.
  std::optional<std::string> setLoginItem(bool enabled) override {
    if (state->loginError) return state->loginError;
    state->loginItem = enabled;
    return std::nullopt;
  }
  std::unique_ptr<AwakeActivity> beginAwakeActivity(const std::string& reason) override {
    state->awakeReasons.push_back(reason);
    return std::make_unique<Activity>(state);
  }
  void requestNotificationAuthorization() override { ++state->authorizationRequests; }
  // Answers before it returns, on the caller's stack, without going through an event loop.
  void notificationsDenied(std::function<void(bool)> done) override { done(state->denied); }
  void postNotification(const std::string& identifier, const std::string&,
                        const std::string& body) override {
    state->posted.emplace_back(identifier, body);
  }
  void removeNotifications(const std::string& prefix) override {
    state->removedPrefixes.push_back(prefix);
  }
  // Keeps the latest handler only. It stays callable after the returned Observation is destroyed.
  std::unique_ptr<AlertObservation> observeAlerts(AlertHandler handler) override {
    state->alertHandler = std::move(handler);
    ++state->observations;
    return std::make_unique<Observation>();
  }
};

}  // namespace velloro::testing
