/*
 * Stores and fetches secrets through the freedesktop Secret Service on the session bus. The two
 * functions at the end follow one path: connect, set whether prompts may be shown, open a session,
 * search by attributes, unlock if needed, then read, replace or create the item. The session must
 * be open before a secret is moved, because its path travels with each one. Bus errors surface as
 * sdbus::Error and are turned into a failed or unreadable result there, while a service that
 * cannot be reached gives no result at all, so the caller can wait or use the file store.
 */
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/security/keychain_store.h"

namespace velloro::KeychainBlob::detail {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr const char* kAccount = "default";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
// Bounds each single bus call; running out of time is an sdbus::Error like any other.
constexpr auto kTimeout = std::chrono::seconds(5);
// A person types a password at the prompt.
constexpr auto kPromptLimit = std::chrono::minutes(5);

// (session, parameters, value, content type)
using Secret = sdbus::Struct<sdbus::ObjectPath, std::vector<std::uint8_t>,
                             std::vector<std::uint8_t>, std::string>;

// The Secret Service answers "/" where there is no object or no prompt; the empty path covers one
// that was never filled in, such as the session before it is opened.
bool isNoObject(const sdbus::ObjectPath& path) {
  return path.empty() || path == "/";
}

// One bus connection with an open plain session; closes the session when done.
class SecretService {
 public:
  // Throws sdbus::Error when there is no session bus.
  SecretService() : connection_(sdbus::createSessionBusConnection()) {}
  ~SecretService() {
    if (isNoObject(session_)) return;
    // A destructor must not throw, and a service that has gone away has no session left to close.
    try {
      auto proxy = sdbus::createProxy(*connection_, kBusName, session_);
      proxy->callMethod("Close").onInterface(kSessionInterface).withTimeout(kTimeout);
    } catch (const sdbus::Error&) {
    }
  }
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // Owned now, or startable by the bus.
  bool reachable() {
    auto bus = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(kTimeout)
        .withArguments(std::string(kBusName))
        .storeResultsTo(owned);
    // A service that is not running but activatable also counts, since the bus starts it on the
    // first call addressed to it.
    if (owned) return true;
    std::vector<std::string> activatable;
    bus->callMethod("ListActivatableNames")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(kTimeout)
        .storeResultsTo(activatable);
    for (const auto& name : activatable)
      if (name == kBusName) return true;
    return false;
  }

  // Must run before secrets are read or written. The plain algorithm has no key exchange, so its
  // output goes unused and only the session path is kept.
  void openSession() {
    sdbus::Variant output;
    service()
        .callMethod("OpenSession")
        .onInterface(kServiceInterface)
        .withTimeout(kTimeout)
        .withArguments(std::string("plain"), sdbus::Variant(std::string()))
        .storeResultsTo(output, session_);
  }

  // Unlocked matches first, then locked ones.
  std::vector<sdbus::ObjectPath> search(const std::string& serviceName, bool& anyLocked) {
    std::map<std::string, std::string> attributes = {{"service", serviceName},
                                                     {"account", kAccount}};
    std::vector<sdbus::ObjectPath> unlocked, locked;
    service()
        .callMethod("SearchItems")
        .onInterface(kServiceInterface)
        .withTimeout(kTimeout)
        .withArguments(attributes)
        .storeResultsTo(unlocked, locked);
    // Callers use the first match, so this is true only when that one is locked. With one unlocked
    // and two locked matches it stays false and the unlocked one leads the list.
    anyLocked = unlocked.empty() && !locked.empty();
    unlocked.insert(unlocked.end(), locked.begin(), locked.end());
    return unlocked;
  }

  // False when unlocking would need the user to answer a prompt and none may be shown, or
  // the user dismissed it.
  bool unlock(const sdbus::ObjectPath& object) {
    std::vector<sdbus::ObjectPath> objects = {object}, done;
    sdbus::ObjectPath prompt;
    service()
        .callMethod("Unlock")
        .onInterface(kServiceInterface)
        .withTimeout(kTimeout)
        .withArguments(objects)
        .storeResultsTo(done, prompt);
    // Without a prompt the service has settled the request at once, and done tells whether the
    // object was unlocked. Otherwise the prompt has to run, and completing it without dismissal
    // counts as success.
    if (isNoObject(prompt)) return !done.empty();
    return mayPrompt_ && runPrompt(prompt).has_value();
  }

  Bytes secretOf(const sdbus::ObjectPath& item) {
    Secret secret;
    auto proxy = sdbus::createProxy(*connection_, kBusName, item);
    proxy->callMethod("GetSecret")
        .onInterface(kItemInterface)
        .withTimeout(kTimeout)
        .withArguments(session_)
        .storeResultsTo(secret);
    // Index 2 is the value; the parameters before it belong to encrypted sessions.
    return std::get<2>(secret);
  }

  // Replaces the value only. The attributes stay, so the next search still finds the item.
  void setSecret(const sdbus::ObjectPath& item, BytesView bytes) {
    auto proxy = sdbus::createProxy(*connection_, kBusName, item);
    proxy->callMethod("SetSecret")
        .onInterface(kItemInterface)
        .withTimeout(kTimeout)
        .withArguments(secretFor(bytes));
  }

  // Adds the item to the default collection. Without one, or with a locked one, it needs the
  // user at a prompt: made or unlocked there when prompts may be shown.
  SaveOutcome create(const std::string& serviceName, BytesView bytes) {
    sdbus::ObjectPath collection;
    service()
        .callMethod("ReadAlias")
        .onInterface(kServiceInterface)
        .withTimeout(kTimeout)
        .withArguments(std::string("default"))
        .storeResultsTo(collection);
    // No collection carries the default alias, as on a fresh keyring. Making one here involves the
    // user, so it is not even tried when prompts are off.
    if (isNoObject(collection)) {
      if (!mayPrompt_) return SaveOutcome::needsPrompt;
      auto made = createDefaultCollection();
      if (!made) return SaveOutcome::refused;
      collection = *made;
    }
    if (!unlock(collection)) return mayPrompt_ ? SaveOutcome::refused : SaveOutcome::needsPrompt;
    // These attributes must equal the pair that search asks for, or the item would be stored and
    // never found again.
    std::map<std::string, sdbus::Variant> properties = {
        {"org.freedesktop.Secret.Item.Label", sdbus::Variant(serviceName)},
        {"org.freedesktop.Secret.Item.Attributes",
         sdbus::Variant(
             std::map<std::string, std::string>{{"service", serviceName}, {"account", kAccount}})}};
    sdbus::ObjectPath item, prompt;
    auto proxy = sdbus::createProxy(*connection_, kBusName, collection);
    proxy->callMethod("CreateItem")
        .onInterface(kCollectionInterface)
        .withTimeout(kTimeout)
        .withArguments(properties, secretFor(bytes), true)
        .storeResultsTo(item, prompt);
    if (!isNoObject(prompt)) {
      if (!mayPrompt_) return SaveOutcome::needsPrompt;
      auto made = runPrompt(prompt);
      if (!made) return SaveOutcome::refused;
      // After a prompt the item's path comes in the prompt's result, not in the reply to the call.
      // A result of another type throws and ends as failed.
      item = made->get<sdbus::ObjectPath>();
    }
    return isNoObject(item) ? SaveOutcome::failed : SaveOutcome::stored;
  }

  // Set before the first call that may need the user; without it no prompt is ever started.
  void allowPrompts(bool allowed) { mayPrompt_ = allowed; }

 private:
  // The keyring's own prompt for the user; its result, or nothing when dismissed or unanswered.
  std::optional<sdbus::Variant> runPrompt(const sdbus::ObjectPath& prompt) {
    auto proxy = sdbus::createProxy(*connection_, kBusName, prompt);
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::pair<bool, sdbus::Variant>> completion;
    // Subscribed before the prompt is started, as an answer arriving earlier would be lost and the
    // wait would run its full length.
    proxy->uponSignal("Completed")
        .onInterface(kPromptInterface)
        .call([&](bool dismissed, sdbus::Variant result) {
          // The handler runs on the event loop's thread while the caller waits, so completion is
          // shared under the mutex.
          std::lock_guard guard(mutex);
          completion.emplace(dismissed, std::move(result));
          answered.notify_all();
        });
    proxy->finishRegistration();
    connection_->enterEventLoopAsync();
    bool finished = false;
    try {
      proxy->callMethod("Prompt")
          .onInterface(kPromptInterface)
          .withTimeout(kTimeout)
          .withArguments(std::string());
      std::unique_lock hold(mutex);
      // The predicate catches an answer that came before the wait began, and ignores spurious
      // wakeups.
      finished = answered.wait_for(hold, kPromptLimit, [&] { return completion.has_value(); });
    } catch (const sdbus::Error&) {
    }
    // Stops the loop's thread on success, timeout and error alike, before the locals captured by
    // the handler go away. After this completion can be read without the mutex.
    connection_->leaveEventLoop();
    if (!finished || completion->first) return std::nullopt;
    return completion->second;
  }

  std::optional<sdbus::ObjectPath> createDefaultCollection() {
    std::map<std::string, sdbus::Variant> properties = {
        {"org.freedesktop.Secret.Collection.Label", sdbus::Variant(std::string("Login"))}};
    sdbus::ObjectPath collection, prompt;
    service()
        .callMethod("CreateCollection")
        .onInterface(kServiceInterface)
        .withTimeout(kTimeout)
        .withArguments(properties, std::string("default"))
        .storeResultsTo(collection, prompt);
    // No prompt means the collection, if any, is in the reply itself; otherwise its path comes
    // with the prompt's result.
    if (isNoObject(prompt)) {
      if (isNoObject(collection)) return std::nullopt;
      return collection;
    }
    auto made = runPrompt(prompt);
    if (!made) return std::nullopt;
    auto path = made->get<sdbus::ObjectPath>();
    if (isNoObject(path)) return std::nullopt;
    return path;
  }

  sdbus::IProxy& service() {
    // Made on first use and kept, as several steps of one save talk to the same service object.
    // Items, collections and prompts get a proxy per call.
    if (!service_) service_ = sdbus::createProxy(*connection_, kBusName, kServicePath);
    return *service_;
  }

  Secret secretFor(BytesView bytes) const {
    // Tied to the open session; the empty second field holds the parameters, which a plain session
    // does not use.
    return Secret(session_, std::vector<std::uint8_t>{},
                  std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                  std::string("application/octet-stream"));
  }

  // Declared before the proxy that uses it, so it is destroyed after it.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> service_;
  sdbus::ObjectPath session_;
  bool mayPrompt_ = false;
};

// Nothing when there is no session bus or no Secret Service on it.
std::unique_ptr<SecretService> connect() {
  try {
    auto service = std::make_unique<SecretService>();
    if (!service->reachable()) return nullptr;
    return service;
  } catch (const sdbus::Error&) {
    return nullptr;
  }
}

}  // namespace

std::optional<SaveOutcome> secretServiceSave(BytesView bytes, std::string_view service,
                                             bool mayPrompt) {
  auto secrets = connect();
  if (!secrets) return std::nullopt;
  secrets->allowPrompts(mayPrompt);
  try {
    std::string name(service);
    secrets->openSession();
    bool locked = false;
    auto items = secrets->search(name, locked);
    // The search went through and found nothing, so a new item is needed; otherwise the existing
    // one is updated and no duplicate appears.
    if (items.empty()) return secrets->create(name, bytes);
    if (locked && !secrets->unlock(items.front())) {
      // The difference matters to the caller: with no marker yet, needsPrompt from a call that may
      // not ask leads to the file store, while refused ends the save.
      return mayPrompt ? SaveOutcome::refused : SaveOutcome::needsPrompt;
    }
    secrets->setSecret(items.front(), bytes);
    return SaveOutcome::stored;
  } catch (const sdbus::Error&) {
    return SaveOutcome::failed;
  }
}

std::optional<ReadResult> secretServiceLoad(std::string_view service, bool mayPrompt) {
  auto secrets = connect();
  if (!secrets) return std::nullopt;
  secrets->allowPrompts(mayPrompt);
  try {
    secrets->openSession();
    bool locked = false;
    auto items = secrets->search(std::string(service), locked);
    // Missing is answered only after a search that succeeded. An error at any step gives
    // unreadable, so an absent item and a failing service stay distinct.
    if (items.empty()) return ReadResult{ReadStatus::missing, {}};
    if (locked && !secrets->unlock(items.front())) {
      // The locked flag makes the caller stop at once; unreadable without it is retried for a
      // marked item, as the service may still be starting.
      return ReadResult{ReadStatus::unreadable, {}, true};
    }
    return ReadResult{ReadStatus::found, secrets->secretOf(items.front())};
  } catch (const sdbus::Error&) {
    return ReadResult{ReadStatus::unreadable, {}};
  }
}

}  // namespace velloro::KeychainBlob::detail
