#pragma once

// What the window and the tray show, copied out of the model after each observable change,
// and what their controls ask of it. The snapshot is immutable once made, so the UI thread
// can read it while the core goes on; an action is applied on the core's thread. No Qt here.

#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/app/host_model.h"
#include "host/away/tailscale.h"
#include "host/server/server_port.h"
#include "kit/wire/date.h"

namespace velloro {

class HostModel;

struct HostSnapshot {
  struct Device {
    std::string id;
    std::string name;
    Clock::time_point added;
    bool remote = false;
    bool operator==(const Device&) const = default;
  };
  struct AwayLine {
    std::string name;
    Clock::time_point date;
    bool operator==(const AwayLine&) const = default;
  };
  struct Invitation {
    std::string url;
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::string code;
    bool operator==(const Invitation&) const = default;
  };

  Status status;
  std::string statusLine;
  std::string guidance;
  bool screenAccess = false;
  bool inputAccess = false;
  bool usesVirtualDisplay = true;
  bool opensAtLogin = false;
  bool allowsSleep = false;
  bool keepsAwake = false;
  Tailscale tailscale;
  bool anyRemote = false;
  bool notificationsOff = false;
  bool hasBeenConnected = false;
  std::vector<AwayLine> awaySessions;  // newest first, as many as the model keeps
  std::optional<Invitation> invitation;
  std::vector<Device> devices;
  KeyringTrouble keyringTrouble = KeyringTrouble::none;
  bool keyringBusy = false;
  bool canPair = false;  // a server runs, so a pairing code would be answered

  bool connected() const { return status.kind == Status::Kind::connected; }
  // Permissions missing, or the host could not start: the user has something to do.
  bool setupNeeded() const {
    return !screenAccess || !inputAccess || status.kind == Status::Kind::error;
  }
  bool operator==(const HostSnapshot&) const = default;
};

using Snapshot = std::shared_ptr<const HostSnapshot>;

// Owner thread of the model only.
Snapshot takeSnapshot(const HostModel& model);

namespace action {
struct ShowPairingCode {};
struct HideCode {};
struct SetRemote {
  std::string device;
  bool allowed = false;
};
struct RemoveDevice {
  std::string device;
};
enum class Option { usesVirtualDisplay, opensAtLogin, allowsSleep, keepsAwake };
struct SetOption {
  Option option;
  bool on = false;
};
struct OpenTailscale {};
struct RetryKeyring {};
struct KeepInFile {};
struct EndSession {};
}  // namespace action

using HostAction = std::variant<action::ShowPairingCode, action::HideCode, action::SetRemote,
                                action::RemoveDevice, action::SetOption, action::OpenTailscale,
                                action::RetryKeyring, action::KeepInFile, action::EndSession>;

// Owner thread of the model only. An action about a phone that is gone meanwhile does nothing.
void apply(HostModel& model, const HostAction& action);

// The core's end of the boundary. `post` may be called from any thread; everything else, and
// every action, runs on the thread that runs `io`, which owns the model.
class CoreLink {
 public:
  using Publish = std::function<void(Snapshot)>;
  explicit CoreLink(asio::io_context& io) : io_(io) {}
  CoreLink(const CoreLink&) = delete;
  CoreLink& operator=(const CoreLink&) = delete;

  // Publishes a snapshot now and after every observable change of `model`.
  void attach(std::shared_ptr<HostModel> model, Publish publish);
  // Stops publishing and lets go of the model.
  void detach();
  HostModel* model() const { return model_.get(); }

  void post(const HostAction& action);

 private:
  asio::io_context& io_;
  std::shared_ptr<HostModel> model_;
};

// The window's guidance: the model's text, less the promise that the app stays in the tray
// when there is no tray to stay in.
std::string windowGuidance(const HostSnapshot& snapshot, bool trayShown);

}  // namespace velloro
