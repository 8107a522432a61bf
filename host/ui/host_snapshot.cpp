/*
 * Copies the host model into an immutable value that the UI can keep, and carries the UI's
 * requests back to the model. While a model is attached, each change it reports produces a
 * complete new snapshot, handed on through the publish callback. The other way, post() queues an
 * action on the io_context, and the handler applies it to whatever model is attached by then.
 * attach() and detach() belong on the thread that runs the io_context, because they replace the
 * pointer those handlers read.
 */
#include "host/ui/host_snapshot.h"

#include <algorithm>
#include <asio/post.hpp>

#include "host/app/host_model.h"
#include "kit/security/pairing.h"

namespace velloro {
namespace {

// Joins the lambdas in apply() into one callable, so std::visit picks the one whose parameter
// matches the action held. An alternative added to HostAction without a lambda for it fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Must match the sentence in the model's guidance exactly, leading space included:
// windowGuidance() searches for this very text and leaves the guidance as it is when the wording
// differs.
constexpr std::string_view kStaysInTray = " You can close this window, the app stays in the tray.";

}  // namespace

Snapshot takeSnapshot(const HostModel& model) {
  auto snapshot = std::make_shared<HostSnapshot>();
  snapshot->status = model.getStatus();
  snapshot->statusLine = model.statusLine();
  snapshot->guidance = model.guidance();
  snapshot->screenAccess = model.getScreenAccess();
  snapshot->inputAccess = model.getInputAccess();
  snapshot->usesVirtualDisplay = model.getUsesVirtualDisplay();
  snapshot->opensAtLogin = model.getOpensAtLogin();
  snapshot->allowsSleep = model.getAllowsSleep();
  snapshot->keepsAwake = model.getKeepsAwake();
  snapshot->tailscale = model.getTailscale();
  snapshot->anyRemote = model.anyRemote();
  snapshot->notificationsOff = model.getNotificationsOff();
  snapshot->hasBeenConnected = model.getHasBeenConnected();
  for (const auto& session : model.getAwaySessions()) {
    snapshot->awaySessions.push_back({shownName(session.name), session.date});
  }
  if (const auto& invitation = model.getInvitation()) {
    snapshot->invitation = HostSnapshot::Invitation{invitationURL(*invitation), invitation->hosts,
                                                    invitation->port, codeText(invitation->key)};
  }
  for (const auto& device : model.getDevices()) {
    // A device without a recorded remote choice is shown as not allowed from away.
    snapshot->devices.push_back(
        {device.id, shownName(device.name), device.added, device.remote.value_or(false)});
  }
  snapshot->keyringTrouble = model.getKeyringTrouble();
  snapshot->keyringBusy = model.getKeyringBusy();
  snapshot->canPair = model.hasServer();
  return snapshot;
}

void apply(HostModel& model, const HostAction& action) {
  std::visit(Overloaded{
                 [&](const action::ShowPairingCode&) { model.showPairingCode(); },
                 [&](const action::HideCode&) { model.hideCode(); },
                 [&](const action::SetRemote& set) { model.setRemote(set.device, set.allowed); },
                 [&](const action::RemoveDevice& remove) {
                   // The action carries only an id, so the phone is looked up when the action
                   // runs, not when the user clicked.
                   const auto& devices = model.getDevices();
                   const auto found =
                       std::find_if(devices.begin(), devices.end(),
                                    [&](const auto& d) { return d.id == remove.device; });
                   if (found != devices.end()) model.removeDevice(*found);
                 },
                 [&](const action::SetOption& set) {
                   switch (set.option) {
                     case action::Option::usesVirtualDisplay:
                       model.setUsesVirtualDisplay(set.on);
                       break;
                     case action::Option::opensAtLogin:
                       model.setOpensAtLogin(set.on);
                       break;
                     case action::Option::allowsSleep:
                       model.setAllowsSleep(set.on);
                       break;
                     case action::Option::keepsAwake:
                       model.setKeepsAwake(set.on);
                       break;
                   }
                 },
                 [&](const action::OpenTailscale&) { model.openTailscale(); },
                 [&](const action::RetryKeyring&) { model.retryKeyring(); },
                 [&](const action::KeepInFile&) { model.keepInFile(); },
                 [&](const action::EndSession&) { model.endSession(); },
             },
             action);
}

void CoreLink::attach(std::shared_ptr<HostModel> model, Publish publish) {
  model_ = std::move(model);
  // The callback holds a plain pointer. A shared_ptr here would make the model own itself through
  // its own callback, and it would not be freed.
  model_->setOnChange([model = model_.get(), publish] { publish(takeSnapshot(*model)); });
  // The callback covers later changes only, so the UI gets its first state here.
  publish(takeSnapshot(*model_));
}

void CoreLink::detach() {
  // Others may share the model and keep it alive after the reset, so the callback is cleared
  // first; otherwise it would go on publishing.
  if (model_) model_->setOnChange(nullptr);
  model_.reset();
}

void CoreLink::post(const HostAction& action) {
  // Held by pointer: moving the variant itself into the handler trips GCC 12's
  // maybe-uninitialized warning.
  auto held = std::make_shared<const HostAction>(action);
  // model_ is tested when the handler runs: an action queued before detach() is dropped. The
  // handler also captures this, so the CoreLink must outlive it.
  asio::post(io_, [this, held] {
    if (model_) apply(*model_, *held);
  });
}

std::string windowGuidance(const HostSnapshot& snapshot, bool trayShown) {
  auto text = snapshot.guidance;
  if (!trayShown) {
    // With "Ready." before the sentence, find() gives 6 and the erase leaves "Ready." with no
    // trailing space.
    if (const auto at = text.find(kStaysInTray); at != std::string::npos) {
      text.erase(at, kStaysInTray.size());
    }
  }
  return text;
}

}  // namespace velloro
