/*
 * Seals each alert separately for every paired phone with a registered target and posts it to the
 * relay. Targets live in the store and keys in `keys_`; only devices found in both receive
 * anything. The outcomes of one alert meet in a shared group, which calls the caller's completion
 * after the last answer. A timer removes expired targets, as does each query or alert before it
 * uses them.
 */
#include "host/away/relay_push_sender.h"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "host/platform/log.h"
#include "kit/security/push_envelope.h"

namespace velloro {

std::shared_ptr<RelayPushSender> RelayPushSender::create(asio::io_context& io, StoredValues values,
                                                         const DeviceKeys& keys,
                                                         std::function<Clock::time_point()> now) {
  std::shared_ptr<RelayPushSender> sender(
      new RelayPushSender(io, std::move(values), keys, std::move(now)));
  sender->values_.remove(std::string(kObsoletePushKey));
  sender->store_.sweep();
  // Started here, not in the constructor, because weak_from_this() works only once a shared_ptr
  // owns the sender.
  sender->scheduleSweep();
  return sender;
}

// `values_` copies the parameter before `store_` takes it over; the members' declaration order
// ensures this.
RelayPushSender::RelayPushSender(asio::io_context& io, StoredValues values, const DeviceKeys& keys,
                                 std::function<Clock::time_point()> now)
    : io_(io),
      values_(values),
      keys_(keys),
      store_(std::move(values), std::move(now)),
      poster_(io),
      sweep_(io) {}

void RelayPushSender::scheduleSweep() {
  sweep_.expires_after(kPushSweepInterval);
  // The weak pointer lets the sender be destroyed while a sweep is pending. Each run sets the
  // next.
  sweep_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto sender = weak.lock()) {
      sender->store_.sweep();
      sender->scheduleSweep();
    }
  });
}

bool RelayPushSender::registerTarget(const std::string& device, const std::string& token,
                                     bool sandbox) {
  owner_.check("RelayPushSender::registerTarget");
  return store_.registerTarget(device, token, sandbox);
}

void RelayPushSender::withdrawTarget(const std::string& device) {
  owner_.check("RelayPushSender::withdrawTarget");
  store_.withdraw(device);
}

bool RelayPushSender::hasTarget() {
  owner_.check("RelayPushSender::hasTarget");
  const auto targets = store_.sweep();
  for (const auto& [device, target] : targets) {
    // A target whose phone has no key does not count, since sendAlert would skip it.
    if (keys_.count(device)) return true;
  }
  return false;
}

// Read from the settings for each alert, so a change applies without a restart. Trailing slashes
// are removed to avoid a double one before the path.
std::string RelayPushSender::endpoint() const {
  const auto setting = values_.value("pushRelayURL");
  std::string base =
      setting.is_string() ? setting.get<std::string>() : std::string(kDefaultPushRelayURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/push";
}

void RelayPushSender::sendAlert(const std::string& title, const std::string& text,
                                SentCompletion done) {
  owner_.check("RelayPushSender::sendAlert");
  // `pending` counts requests without an answer, and `sent` turns true with the first 200. For
  // three phones answering 200, 410 and 0, `pending` falls 3, 2, 1, 0 and `done` receives true.
  struct Group {
    int pending = 0;
    bool sent = false;
    SentCompletion done;
  };
  auto group = std::make_shared<Group>();
  group->done = std::move(done);

  const auto caSetting = values_.value("pushRelayCAFile");
  std::optional<std::string> caFile;
  if (caSetting.is_string() && !caSetting.get<std::string>().empty()) {
    caFile = caSetting.get<std::string>();
  }
  const auto url = endpoint();

  for (const auto& [device, target] : store_.sweep()) {
    const auto key = keys_.find(device);
    if (key == keys_.end()) continue;
    const auto sealed = PushEnvelope::seal(title, text, key->second);
    // An alert that cannot be sealed for one phone is skipped for it alone.
    if (!sealed) continue;
    // Completions run later on the loop, never inside post(), so the count cannot reach 0 while
    // this loop is still adding requests.
    ++group->pending;
    HttpsRequest request;
    request.url = url;
    request.contentType = "application/json";
    request.body =
        nlohmann::json{{"token", target.token}, {"sandbox", target.sandbox}, {"data", *sealed}}
            .dump();
    request.timeout = kPushRequestTimeout;
    request.extraCAFile = caFile;
    poster_.post(std::move(request),
                 [weak = weak_from_this(), group, device = device, used = target](long status) {
                   hostLog(status == 200 ? std::string("push: sent")
                                         : "push: failed (" + std::to_string(status) + ")");
                   // 410 is HTTP's "Gone", taken as the end of this target. The store is read anew
                   // because it may have changed since the request was sent.
                   if (status == 410) {
                     if (auto sender = weak.lock()) {
                       auto targets = sender->store_.read();
                       const auto stored = targets.find(device);
                       // A token registered anew while the request ran stays.
                       if (stored != targets.end() && stored->second == used) {
                         targets.erase(stored);
                         sender->store_.write(targets);
                       }
                     }
                   }
                   if (status == 200) group->sent = true;
                   if (--group->pending == 0 && group->done) group->done(group->sent);
                 });
  }
  // Without any request no completion would come, so failure is reported here, through the loop
  // like other results.
  if (group->pending == 0) {
    asio::post(io_, [group] {
      if (group->done) group->done(false);
    });
  }
}

}  // namespace velloro
