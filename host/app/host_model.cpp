/*
 * Keeps the host's state (pairing identity, paired phones, settings, status) and joins the
 * keyring, the server, push and the desktop's services around it. Starting loads the settings and
 * then the identity, which leads either to a running server or to a keyring trouble that the user
 * resolves by retrying or by choosing a file. Pairing shows an invitation, and a phone that
 * enrolls uses it up. The device list is the working copy: after a change it must be saved and
 * then synced, or the server and push go on with old keys. Server callbacks hold the model weakly,
 * and status and session news is posted to the loop, whereas enrolling runs inside the callback
 * because it must return a reply.
 */
#include "host/app/host_model.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

#include "host/away/push_sender.h"
#include "host/platform/log.h"
#include "kit/security/addresses.h"
#include "kit/security/device_proof.h"
#include "kit/security/graphemes.h"
#include "kit/security/secure_channel.h"
#include "kit/security/uuid.h"

namespace velloro {
namespace {

const char* boolText(bool value) {
  return value ? "true" : "false";
}

class KeychainSecretStore final : public SecretStore {
 public:
  explicit KeychainSecretStore(bool mayPrompt) {
    options.mayPrompt = mayPrompt;
    options.waiting = [] { hostLog("identity: waiting for the keyring"); };
  }
  KeychainBlob::ReadResult load(std::string_view service) override {
    return KeychainBlob::load(service, options);
  }
  bool save(BytesView bytes, std::string_view service) override {
    return KeychainBlob::save(bytes, service, options);
  }
  // Passes no options on, so neither the prompt setting nor the waiting message applies to the
  // file.
  bool saveInFile(BytesView bytes, std::string_view service) override {
    return KeychainBlob::saveInFile(bytes, service);
  }

 private:
  KeychainBlob::Options options;
};

}  // namespace

std::unique_ptr<SecretStore> SecretStore::create(bool mayPrompt) {
  return std::make_unique<KeychainSecretStore>(mayPrompt);
}

// Construction and start are separate steps because start hands out weak_from_this(), which is
// empty until a shared_ptr owns the object.
std::shared_ptr<HostModel> HostModel::create(asio::io_context& io, Defaults& defaults,
                                             ModelParts parts) {
  std::shared_ptr<HostModel> model(new HostModel(io, defaults, std::move(parts)));
  model->start();
  return model;
}

HostModel::HostModel(asio::io_context& io, Defaults& defaults, ModelParts parts)
    : io(io), defaults(defaults), parts(std::move(parts)) {}

HostModel::~HostModel() = default;

// A clock supplied in the parts replaces the real one; pairing times and the times of sessions
// from away come from here.
Clock::time_point HostModel::now() const {
  return parts.now ? parts.now() : Clock::now();
}

std::vector<std::string> HostModel::addresses() const {
  return parts.hostAddresses ? parts.hostAddresses() : hostAddresses();
}

// Looks everything up afresh on each call, since the periodic refresh compares the result with the
// last one to notice a change.
Tailscale HostModel::currentTailscale() const {
  const bool installed =
      parts.tailscaleInstalled ? parts.tailscaleInstalled() : tailscaleInstalled();
  return detectTailscale(addresses(), installed);
}

// Calls the listener synchronously, and one operation may do so more than once: removing a device
// reports after its away sessions are gone and again at the end. State must therefore be
// presentable at each call.
void HostModel::changed() {
  if (onChange) onChange();
}

void HostModel::start() {
  name = parts.system->hostName().value_or(std::string(defaultHostName));
  screenAccess = parts.system->screenAccess();
  inputAccess = parts.system->inputAccess();
  usesVirtualDisplay = defaults.boolValue("virtualDisplay").value_or(true);
  allowsSleep = defaults.boolValue("allowsSleep").value_or(false);
  keepsAwake = defaults.boolValue("keepsAwake").value_or(false);
  opensAtLogin = parts.system->loginItemEnabled();
  hasBeenConnected = defaults.boolValue("hasBeenConnected").value_or(false);

  const auto stored = defaults.value("awaySessions");
  if (!stored.is_null()) {
    // The log may be stored as a JSON value, as storeAwaySessions writes it, or as a string
    // holding JSON; dump() turns the first into text so that one decoder reads both. A log that
    // cannot be decoded becomes an empty list.
    const auto log =
        decodeAwaySessions(stored.is_string() ? stored.get<std::string>() : stored.dump());
    awaySessions = log.value_or(std::vector<AwaySession>{});
  }

  tailscale = currentTailscale();
  // The setting was assigned directly above, without its setter, so the activity that keeps the
  // computer awake has to be started here.
  applyKeepAwake();

  openIdentity();

  hostLog(std::string("start: screen recording ") + boolText(screenAccess) + ", accessibility " +
          boolText(inputAccess));
  timer = std::make_unique<asio::steady_timer>(io);
  scheduleRefresh();
  changed();
}

// Ends in one of three ways: an identity that decodes starts the server, a missing one is created
// and stored, and anything else is reported as trouble. Data that was found but does not decode
// takes the last way, so it is not replaced by a new identity.
void HostModel::openIdentity() {
  keyringTrouble = KeyringTrouble::none;
  const auto read = parts.secrets->load(kIdentityService);
  std::optional<Identity> decoded;
  if (read.status == KeychainBlob::ReadStatus::found) decoded = decodeIdentity(read.bytes);
  if (decoded) {
    hostLog("identity: loaded");
    identity = migrated(std::move(*decoded), now());
    // Must be filled before the save that follows: saveIdentity copies this list over the
    // identity's own, so an empty one would erase the pairings.
    devices = identity->devices.value_or(std::vector<PairedDevice>{});
    (void)saveIdentity();
    startServer();
  } else if (read.status == KeychainBlob::ReadStatus::missing) {
    hostLog("identity: none found, new one");
    identity = Identity{newUUID(), std::nullopt, std::vector<PairedDevice>{}};
    // The server starts only once the new identity is stored; otherwise phones could pair with an
    // identity that is gone after a restart.
    if (saveIdentity()) {
      startServer();
    } else {
      // Kept in memory until the user chooses where it goes.
      hostLog("identity: the keyring did not store it");
      keyringTrouble = KeyringTrouble::notStored;
      setStatus(Status::error("Could not store the pairing data in the keyring."));
    }
  } else {
    hostLog(read.locked ? "identity: keyring locked" : "identity: keyring not readable");
    keyringTrouble = read.locked ? KeyringTrouble::locked : KeyringTrouble::unreadable;
    setStatus(
        Status::error(read.locked ? "Your keyring is locked." : "The keyring could not be read."));
  }
}

void HostModel::retryKeyring() {
  owner.check("HostModel::retryKeyring");
  // While an attempt is queued the busy flag turns further requests into no-ops, so two attempts
  // cannot overlap.
  if (keyringTrouble == KeyringTrouble::none || keyringBusy) return;
  hostLog("identity: trying the keyring again");
  // Shown before the keyring's own prompt holds this thread.
  keyringBusy = true;
  changed();
  // Posting returns to the loop first, which gives the listener's update a chance to appear. The
  // model may be gone by the time the handler runs, hence the weak pointer.
  asio::post(io, [weak = weak_from_this()] {
    auto model = weak.lock();
    if (!model) return;
    model->keyringBusy = false;
    // With notStored the identity in memory is the good one and only the save is repeated. For a
    // locked or unreadable keyring there is nothing to keep, so the whole load runs again.
    if (model->keyringTrouble == KeyringTrouble::notStored && model->identity) {
      if (model->saveIdentity()) {
        hostLog("identity: stored in the keyring");
        model->keyringTrouble = KeyringTrouble::none;
        model->startServer();
      } else {
        hostLog("identity: the keyring did not store it");
      }
    } else {
      model->identity.reset();
      model->openIdentity();
    }
    // Clears the error text left by the earlier failure. If the trouble persists, the error stays,
    // as it still explains why no server runs.
    if (model->keyringTrouble == KeyringTrouble::none &&
        model->status.kind == Status::Kind::error) {
      model->status = Status::stopped();
    }
    model->changed();
  });
}

void HostModel::keepInFile() {
  owner.check("HostModel::keepInFile");
  if (keyringTrouble == KeyringTrouble::none || keyringBusy) return;
  // An identity the keyring holds but will not give is left there, never overwritten.
  const bool fresh = keyringTrouble != KeyringTrouble::notStored || !identity;
  // Fresh means starting over, without the old phones. With notStored and an identity in memory,
  // that identity and its devices are written to the file unchanged.
  if (fresh) {
    identity = Identity{newUUID(), std::nullopt, std::vector<PairedDevice>{}};
    devices.clear();
  }
  identity->devices = devices;
  // On failure the trouble stays set, so the user can still try this again or retry the keyring,
  // which discards a fresh identity before loading.
  if (!parts.secrets->saveInFile(encodeJSON(*identity), kIdentityService)) {
    hostLog("identity: could not store it in a file either");
    setStatus(Status::error("Could not store the pairing data in a file either."));
    return;
  }
  hostLog(fresh ? "identity: new one kept in a file, the keyring's stays where it is"
                : "identity: kept in a file instead of the keyring");
  keyringTrouble = KeyringTrouble::none;
  // A new identity has no paired phones, so the guidance must go back to the step that shows a
  // pairing code.
  if (fresh && hasBeenConnected) {
    hasBeenConnected = false;
    defaults.set("hasBeenConnected", false);
  }
  status = Status::stopped();
  startServer();
  changed();
}

void HostModel::endSession() {
  owner.check("HostModel::endSession");
  // Does not touch the status itself; that follows from what the server reports through its status
  // callback.
  if (!server || status.kind != Status::Kind::connected) return;
  hostLog("session: ended from this computer");
  server->endActiveSession();
}

// A one-shot timer armed again after each refresh, so refreshes cannot pile up and the period
// counts from the end of the last one. A cancelled wait arrives with an error and ends the chain.
void HostModel::scheduleRefresh() {
  timer->expires_after(parts.timings.refreshPeriod);
  timer->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto model = weak.lock()) {
      model->refreshSystemState();
      model->scheduleRefresh();
    }
  });
}

// Copies the device list into the identity before encoding, so callers change `devices` and then
// save. Returns false without an identity or when the store refuses; a caller that cannot live
// with an unsaved change must undo it, as enroll does.
bool HostModel::saveIdentity() {
  owner.check("HostModel::saveIdentity");
  if (!identity) return false;
  identity->devices = devices;
  return parts.secrets->save(encodeJSON(*identity), kIdentityService);
}

DeviceKeys HostModel::deviceKeys() const {
  owner.check("HostModel::deviceKeys");
  DeviceKeys keys;
  for (const auto& device : devices) keys.emplace(device.id, device.key);
  return keys;
}

void HostModel::startServer() {
  owner.check("HostModel::startServer");
  // Returning here or below leaves `server` unset, and showPairingCode then offers no code.
  if (!identity || !parts.makeServer) return;
  auto made = parts.makeServer(deviceKeys(), parts.sessionPort, name);
  if (!made) return;
  if (parts.makePush) push = parts.makePush(deviceKeys());
  if (push) made->setPush(push);

  // The model owns the server and the server keeps these callbacks; a shared pointer in them would
  // form a cycle that keeps both alive.
  const std::weak_ptr<HostModel> weak = weak_from_this();
  made->setOnEnroll([weak](const EnrollRequest& request) -> std::optional<EnrollReply> {
    auto model = weak.lock();
    if (!model) return std::nullopt;
    return model->enroll(request);
  });
  made->setOnForget([weak](const std::string& id) {
    if (auto model = weak.lock()) model->forgetDevice(id);
  });
  // Posted, so the model changes in a later turn of the loop and not in the middle of the server's
  // own work. The loop is captured by reference and must outlive the server.
  made->setOnStatus([weak, &io = io](const Status& next) {
    asio::post(io, [weak, next] {
      auto model = weak.lock();
      if (!model) return;
      if (next.kind != Status::Kind::connected && model->connectedNotice) {
        // It said "is connected": not true any more.
        model->parts.system->removeNotifications(*std::exchange(model->connectedNotice, {}));
      }
      model->setStatus(next);
      // The first connection ever is remembered across restarts; it moves the guidance from the
      // pairing step to the everyday one.
      if (next.kind == Status::Kind::connected && !model->hasBeenConnected) {
        model->hasBeenConnected = true;
        model->defaults.set("hasBeenConnected", true);
        model->changed();
      }
    });
  });
  made->setOnSession([weak, &io = io](const std::optional<std::string>& sessionName,
                                      const std::optional<std::string>& device, bool away) {
    asio::post(io, [weak, sessionName, device, away] {
      if (auto model = weak.lock()) model->noteSession(sessionName, device, away);
    });
  });
  // The callbacks and push are set before listening starts, so an early connection finds them in
  // place.
  made->startListening(5);
  // Has to precede the sync, which returns at once while no server is set.
  server = std::move(made);
  syncServer();

  // Registered once and kept. The callback looks up the current server through relayAlert, so it
  // needs no renewal when the server is replaced.
  if (!alertObserver) {
    alertObserver = parts.system->observeAlerts(
        [weak](const std::optional<std::string>& title, const std::optional<std::string>& text) {
          if (auto model = weak.lock()) model->relayAlert(title, text);
        });
  }
}

// Hands over the complete state each time instead of a difference, so repeating it is harmless and
// a caller need not say what changed. Without a server it does nothing; startServer calls it once
// there is one.
void HostModel::syncServer() {
  owner.check("HostModel::syncServer");
  if (!server) return;
  server->updateKeys(deviceKeys(),
                     invitation ? std::optional<Bytes>(invitation->key) : std::nullopt);
  if (push) push->setKeys(deviceKeys());
  std::set<std::string> remoteAllowed;
  std::map<std::string, std::string> names;
  for (const auto& device : devices) {
    // An unset flag counts as not allowed: a phone gains access from away only after it is
    // switched on.
    if (device.remote.value_or(false)) remoteAllowed.insert(device.id);
    names[device.id] = shownName(device.name);
  }
  server->updateAccess(remoteAllowed, names);
}

void HostModel::showPairingCode() {
  owner.check("HostModel::showPairingCode");
  // Without a server the pairing data could not be stored (the status says so): a code would
  // name a port that nobody listens on.
  if (!identity || !server) return;
  // The previous code's timer must not hide the new code. Each call makes a new key, so showing a
  // code again replaces the earlier invitation.
  if (codeTimer) codeTimer->cancel();
  invitation = Pairing{identity->id,
                       name,
                       addresses(),
                       parts.pairingPort,
                       SecureChannel::newKey(),
                       std::string(pairingDeviceLabel)};
  codeTimer = std::make_unique<asio::steady_timer>(io);
  codeTimer->expires_after(parts.timings.codeLifetime);
  // Cancelling cannot recall a completion that is already queued as successful. Comparing the
  // pointer rejects one from a replaced timer: the old timer still exists while the new one is
  // built, so their addresses differ.
  codeTimer->async_wait(
      [weak = weak_from_this(), armed = codeTimer.get()](const std::error_code& error) {
        if (error) return;
        auto model = weak.lock();
        if (model && model->codeTimer.get() == armed) model->hideCode();
      });
  // Comes before the port is read below, because this is where the server learns of the
  // invitation.
  syncServer();
  // A pairing port of 0 in tests: the invitation names the port actually opened.
  if (server) {
    if (const auto opened = server->pairingListenerPort()) invitation->port = *opened;
  }
  changed();
}

// May be called at any time: without an invitation it neither syncs nor reports a change.
void HostModel::hideCode() {
  owner.check("HostModel::hideCode");
  if (codeTimer) {
    codeTimer->cancel();
    codeTimer.reset();
  }
  if (invitation) {
    invitation.reset();
    syncServer();
    changed();
  }
}

// Pairs one phone against the invitation on show. It works on a copy of the device list, saves it,
// and only then uses up the invitation and tells the server, so a failed save leaves the pairing
// state as it was and the code still usable. A nullopt refuses the request.
std::optional<EnrollReply> HostModel::enroll(const EnrollRequest& request) {
  owner.check("HostModel::enroll");
  // The list may grow to kMaxDevices: if that were 5, four paired phones would let a fifth in, and
  // five would refuse the next.
  if (!identity || !invitation || devices.size() > kMaxDevices - 1) return std::nullopt;
  const auto before = devices;
  auto working = devices;
  std::optional<std::string> replaced;
  if (request.replaces) {
    const auto old = std::find_if(working.begin(), working.end(), [&](const auto& device) {
      return device.id == *request.replaces;
    });
    // The old entry goes only if the phone proves it holds that entry's key; knowing the id is not
    // enough. Without a valid proof the request still succeeds, but as an additional device.
    if (old != working.end() &&
        DeviceProof::verify(request.replacesProof, DeviceProof::Purpose::replace, old->key,
                            old->id)) {
      replaced = old->id;
      working.erase(old);
    }
  }
  // Each pairing gets its own id and key. The remote flag starts unset even when an older entry is
  // replaced, so access from away has to be switched on again.
  PairedDevice device{newUUID(), deviceName(request.name), SecureChannel::newKey(), now(),
                      std::nullopt};
  working.push_back(device);
  // Assigned before the save, since saveIdentity writes this member.
  devices = std::move(working);
  if (!saveIdentity()) {
    // The identity still contains the rejected list, which does no harm: the next save copies
    // `devices` over it.
    devices = before;
    return std::nullopt;
  }
  // Waits for the save to succeed; after a rollback the old phone is still paired and keeps its
  // push target.
  if (replaced && push) push->withdrawTarget(*replaced);
  if (codeTimer) {
    codeTimer->cancel();
    codeTimer.reset();
  }
  // One code pairs one phone. Cleared before the sync, so that the server is told there is no
  // invitation key any more.
  invitation.reset();
  syncServer();
  changed();

  std::uint16_t port = parts.sessionPort;
  if (server) {
    // The port actually opened wins over the configured one, which matters when the configured
    // port is 0 and the system picks one.
    if (const auto opened = server->sessionListenerPort()) port = *opened;
  }
  return EnrollReply{identity->id, name, addresses(), device.id, device.key, port};
}

void HostModel::forgetDevice(const std::string& id) {
  owner.check("HostModel::forgetDevice");
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const auto& device) { return device.id == id; });
  if (found == devices.end()) return;
  const PairedDevice device = *found;
  removeDevice(device);
}

// Works on after a failed save: the device is gone from memory and from the server either way, and
// the next successful save records it.
void HostModel::removeDevice(const PairedDevice& removed) {
  owner.check("HostModel::removeDevice");
  // A copy: the caller may pass an element of `devices` itself.
  const PairedDevice device = removed;
  std::erase_if(devices, [&](const auto& entry) { return entry.id == device.id; });
  (void)saveIdentity();
  removeAwaySessions(device);
  if (push) push->withdrawTarget(device.id);
  syncServer();
  // Follows the sync, so the removed phone's key is already withdrawn when the connections drop.
  // It ends the sessions of other phones too; their keys remain valid.
  if (server) server->disconnectAll();
  hostLog("pairing: iPhone removed");
  // With the last phone gone, the guidance starts again at pairing.
  if (devices.empty()) {
    hasBeenConnected = false;
    defaults.set("hasBeenConnected", false);
  }
  changed();
}

void HostModel::setRemote(const std::string& id, bool allowed) {
  owner.check("HostModel::setRemote");
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const auto& device) { return device.id == id; });
  if (found == devices.end()) return;
  found->remote = allowed;
  (void)saveIdentity();
  syncServer();
  hostLog(std::string("pairing: access from away ") + (allowed ? "on" : "off") + " for one iPhone");
  if (allowed) {
    // A sleeping computer cannot be reached from away, so allowing access also keeps it awake.
    // Taking access back does not undo this, as the user may want the setting for its own sake.
    if (!keepsAwake) {
      setKeepsAwake(true);
      hostLog("awake: switched on with access from away");
    }
    parts.system->requestNotificationAuthorization();
  }
  changed();
}

// Chooses between the two notifications. A session at home shows one that is withdrawn when the
// connection ends; one from away is logged and announced by recordAwaySession.
void HostModel::noteSession(const std::optional<std::string>& sessionName,
                            const std::optional<std::string>& device, bool away) {
  // One notification a session: a session from away has its own.
  if (away) {
    recordAwaySession(sessionName, device, away);
    return;
  }
  // The previous notice is withdrawn first, so at most one "is connected" message is tracked.
  // Exchange empties the member before the system is called.
  if (connectedNotice) parts.system->removeNotifications(*std::exchange(connectedNotice, {}));
  // The id begins with the device's prefix, and the random part keeps two notices for the same
  // phone distinct.
  connectedNotice = notificationPrefix(device) + newUUID();
  parts.system->postNotification(
      *connectedNotice, "Velloro Host",
      shownName(sessionName.value_or(std::string(kUnknownPhoneName))) + " is connected.");
}

void HostModel::recordAwaySession(const std::optional<std::string>& sessionName,
                                  const std::optional<std::string>& device, bool away) {
  owner.check("HostModel::recordAwaySession");
  if (!away) return;
  const AwaySession entry{now(), sessionName.value_or(std::string(kUnknownPhoneName)), device};
  auto log = addAwaySession(awaySessions, entry);
  // No list back means the entry was not added, so nothing is stored, shown or announced.
  if (!log) return;
  awaySessions = std::move(*log);
  storeAwaySessions();
  changed();
  parts.system->requestNotificationAuthorization();
  parts.system->postNotification(
      notificationPrefix(device) + newUUID(), "Velloro",
      shownName(entry.name) + " is using this computer from away from home.");
}

// Matches by id and also hands over the name, since an entry's device id is optional.
void HostModel::removeAwaySessions(const PairedDevice& device) {
  owner.check("HostModel::removeAwaySessions");
  awaySessions = removeSessionsOf(awaySessions, device.id, device.name);
  storeAwaySessions();
  parts.system->removeNotifications(notificationPrefix(device.id));
  hostLog("pairing: removed the sessions from away of one iPhone");
  changed();
}

void HostModel::storeAwaySessions() {
  // The final false makes the parser return a discarded value instead of throwing. In that case
  // the log stored earlier stays.
  auto value = nlohmann::json::parse(encodeAwaySessions(awaySessions), nullptr, false);
  if (!value.is_discarded()) defaults.set("awaySessions", std::move(value));
}

// Brings the activity in line with the setting and may be called repeatedly: it starts one only if
// none is held. Dropping the handle ends it.
void HostModel::applyKeepAwake() {
  owner.check("HostModel::applyKeepAwake");
  if (keepsAwake && !awakeActivity) {
    awakeActivity = parts.system->beginAwakeActivity("Reachable from away");
  } else if (!keepsAwake && awakeActivity) {
    awakeActivity.reset();
  }
}

// Polls what can change outside this program. It reports only differences, so an idle host does
// not redraw at every period.
void HostModel::refreshSystemState() {
  owner.check("HostModel::refreshSystemState");
  const bool screen = parts.system->screenAccess();
  const bool input = parts.system->inputAccess();
  if (screen != screenAccess || input != inputAccess) {
    hostLog(std::string("permissions: screen recording ") + boolText(screen) + ", accessibility " +
            boolText(input));
    screenAccess = screen;
    inputAccess = input;
    changed();
  }
  if (auto next = currentTailscale(); next != tailscale) {
    tailscale = std::move(next);
    changed();
  }
  // Notifications matter here for sessions from away, so the question is skipped while no phone
  // has that access. The answer is posted to the loop, whichever thread delivers it.
  if (anyRemote()) {
    parts.system->notificationsDenied([weak = weak_from_this(), &io = io](bool denied) {
      asio::post(io, [weak, denied] {
        auto model = weak.lock();
        if (!model || model->notificationsOff == denied) return;
        model->notificationsOff = denied;
        model->changed();
      });
    });
  }
}

void HostModel::openTailscale() {
  owner.check("HostModel::openTailscale");
  const bool installed =
      parts.tailscaleInstalled ? parts.tailscaleInstalled() : tailscaleInstalled();
  const auto key = installed ? "tailscaleAdminURL" : "tailscaleDownloadURL";
  const auto setting = defaults.value(key);
  // A string in the settings overrides the built-in page; an absent value or one of another type
  // falls back to it. Installed selects the admin page, otherwise the download page.
  const std::string url = setting.is_string() ? setting.get<std::string>()
                          : installed         ? std::string(kTailscaleAdminURL)
                                              : std::string(kTailscaleDownloadURL);
  if (parts.openURL) parts.openURL(url);
}

bool HostModel::relayAlert(const std::optional<std::string>& title,
                           const std::optional<std::string>& text) {
  owner.check("HostModel::relayAlert");
  if (!server) return false;
  // Cut by graphemes and not by bytes, so an emoji made of several code points is kept or dropped
  // whole.
  server->deliverAlert(graphemePrefix(title.value_or("Mac"), kAlertTitleLength),
                       graphemePrefix(text.value_or(""), kAlertTextLength));
  return true;
}

void HostModel::setStatus(const Status& next) {
  // Repeated statuses are dropped here, so the server may report the same one again without
  // causing updates.
  if (status == next) return;
  status = next;
  changed();
}

void HostModel::setUsesVirtualDisplay(bool on) {
  owner.check("HostModel::setUsesVirtualDisplay");
  usesVirtualDisplay = on;
  defaults.set("virtualDisplay", on);
  changed();
}

void HostModel::setAllowsSleep(bool on) {
  owner.check("HostModel::setAllowsSleep");
  allowsSleep = on;
  defaults.set("allowsSleep", on);
  changed();
}

void HostModel::setKeepsAwake(bool on) {
  owner.check("HostModel::setKeepsAwake");
  keepsAwake = on;
  defaults.set("keepsAwake", on);
  // Applied before the change is reported, so a listener finds the activity already matching the
  // setting.
  applyKeepAwake();
  changed();
}

void HostModel::setOpensAtLogin(bool on) {
  owner.check("HostModel::setOpensAtLogin");
  // Already as wanted, so the system is left alone, but the change is still reported to bring the
  // model's copy up to date.
  if (on == parts.system->loginItemEnabled()) {
    opensAtLogin = on;
    changed();
    return;
  }
  if (const auto error = parts.system->setLoginItem(on)) {
    hostLog("login item: " + *error);
    // After an error the real state is read back, so the switch shows what the system has and not
    // what was asked for.
    opensAtLogin = parts.system->loginItemEnabled();
  } else {
    opensAtLogin = on;
  }
  changed();
}

bool HostModel::anyRemote() const {
  owner.check("HostModel::anyRemote");
  return std::any_of(devices.begin(), devices.end(),
                     [](const auto& device) { return device.remote.value_or(false); });
}

std::string HostModel::statusLine() const {
  owner.check("HostModel::statusLine");
  // Comes before the status, which still holds the old error while a retry is waiting.
  if (keyringBusy) return "Waiting for the keyring\u2026";
  switch (status.kind) {
    case Status::Kind::connected:
      return "Connected to " + status.text;
    case Status::Kind::error:
      return status.text;
    case Status::Kind::stopped:
      return "Stopped";
    case Status::Kind::listening:
      // Listening alone is not enough: with either permission missing the line asks for setup,
      // matching the first step in guidance().
      return screenAccess && inputAccess ? "Ready for your iPhone" : "Setup needed";
  }
  return "Stopped";
}

// Has no default case, so a compiler can warn when a trouble is added without its text. For none
// the result is empty.
std::string keyringAdvice(KeyringTrouble trouble) {
  switch (trouble) {
    case KeyringTrouble::none:
      break;
    case KeyringTrouble::notStored:
      return "The keyring did not take the pairing data: its prompt was cancelled, or it is "
             "locked. Unlock the keyring and try again, or keep the pairing data in a file in "
             "your home folder that only you can read.";
    case KeyringTrouble::locked:
      return "The pairing data is in your keyring, which stays locked. Unlock it (for example "
             "by logging in on the desktop) and try again, or start over with the pairing data "
             "in a file in your home folder: phones paired before then pair again.";
    case KeyringTrouble::unreadable:
      return "The keyring did not answer. Try again once it runs, or start over with the "
             "pairing data in a file in your home folder: phones paired before then pair again.";
  }
  return {};
}

// The order is the priority. A keyring trouble comes first because no server runs until it is
// resolved, then the permissions, then the session, and last whether a phone has ever connected.
std::string HostModel::guidance() const {
  owner.check("HostModel::guidance");
  if (keyringTrouble != KeyringTrouble::none) return keyringAdvice(keyringTrouble);
  if (!screenAccess || !inputAccess) {
    return "Step 1: allow the two permissions below. Without them the iPhone cannot see or "
           "control this computer.";
  }
  if (status.kind == Status::Kind::connected) {
    return "Your iPhone controls this computer now. You can close this window, the app stays in "
           "the tray.";
  }
  if (hasBeenConnected) {
    return "Nothing to do here. Open Velloro on your iPhone and tap this computer. You can close "
           "this window, the app stays in the tray.";
  }
  return "Step 2: click Show pairing code and scan it with Velloro on your iPhone. Then tap this "
         "computer on the iPhone.";
}

// Puts home addresses before tailnet ones and keeps the interface order within each group. With a
// tailnet address listed first and a Wi-Fi one second, the Wi-Fi one comes out first.
std::vector<std::string> hostAddresses(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> home;
  std::vector<std::string> tailnet;
  for (const auto& entry : interfaces) {
    if (!entry.up || entry.loopback || !entry.ipv4) continue;
    // Tested before the interface name, so a tailnet address counts whatever its interface is
    // called. In the other branch link-local addresses are dropped: a computer assigns them to
    // itself when it got no regular one.
    if (HostKind::isTailscaleAddress(entry.address)) {
      tailnet.push_back(entry.address);
    } else if (HostKind::isHomeInterface(entry.name) && !entry.address.starts_with("169.254.")) {
      home.push_back(entry.address);
    }
  }
  home.insert(home.end(), tailnet.begin(), tailnet.end());
  return home;
}

std::vector<std::string> hostAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> interfaces;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    // An interface may have no address at all, so the pointer is checked before the family is
    // read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    interfaces.push_back({entry->ifa_name ? entry->ifa_name : "", text, true,
                          (entry->ifa_flags & IFF_UP) != 0,
                          (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  // The list belongs to this function and is released only after the loop, which reads names and
  // addresses directly from it.
  freeifaddrs(list);
  return hostAddresses(interfaces);
}

// Turns the name a phone asks for into one fit to store: control characters go first, then white
// space at both ends, then the length is limited. Trimming comes before the cut so that leading
// blanks do not use up the limit. For "  My phone " the 11 bytes give begin 2 and end 10, leaving
// the 8 bytes of "My phone".
std::string deviceName(std::string_view asked) {
  const auto cleaned = withoutControls(asked);
  const std::string_view requested = cleaned;
  const auto* text = reinterpret_cast<const std::uint8_t*>(requested.data());
  const auto length = static_cast<std::int32_t>(requested.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(text, next, length, c);
    // A negative value marks malformed UTF-8. Trimming stops there and leaves the bytes to the
    // later steps.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Stops at `begin`, so a name of nothing but white space ends up empty instead of running past
  // its start; the fallback name then applies.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(text, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  auto name = graphemePrefix(
      requested.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)),
      kDeviceNameLength);
  return name.empty() ? std::string("iPhone") : name;
}

}  // namespace velloro
