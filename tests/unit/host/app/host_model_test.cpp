/*
 * Drives HostModel against recording fakes and a real settings file in a temporary folder. start()
 * builds the model from the fixture's fields, so a test sets those first, then acts through the
 * model or through the handlers it gave the fake server, and reads what the fakes recorded. Status
 * and session callbacks are posted to the fixture's io_context and take effect only when the test
 * polls it. restart() carries the stored items and settings over to a new model. The last test
 * checks hostAddresses alone.
 */
#include "host/app/host_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kit/security/device_proof.h"
#include "kit/wire/base64.h"
#include "tests/unit/host/app/fakes.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;

// The model logs; keep its lines out of the user's own log file.
const bool kLogAside = [] {
  ::setenv("XDG_STATE_HOME", (std::filesystem::temp_directory_path() / "velloro-unit-log").c_str(),
           1);
  // The value only gives the lambda a variable to initialise, which makes it run before the tests
  // and so before a model logs.
  return true;
}();

using testing::FakeSecrets;
using testing::FakeServer;
using testing::FakeSystem;
using testing::FakeSystemState;
namespace fs = std::filesystem;

class HostModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir = fs::temp_directory_path() /
          ("velloro-model-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    defaults = std::make_unique<Defaults>(dir / "defaults.json");
  }
  void TearDown() override {
    // The model goes first, while the settings file it works with still has its folder.
    model.reset();
    fs::remove_all(dir);
  }

  // Copies the fixture's flags and items into a new store. Changing those fields later does not
  // reach the running model; a test does that through `secrets`.
  std::shared_ptr<HostModel> start() {
    auto store = std::make_unique<FakeSecrets>();
    store->items = items;
    store->unreadable = unreadable;
    store->locked = locked;
    store->failSaves = failSaves;
    // Ownership moves on with the parts, so this pointer is good only as long as the model lives.
    secrets = store.get();
    ModelParts parts;
    parts.secrets = std::move(store);
    parts.system = std::make_unique<FakeSystem>(system);
    // `server` is the newest one, while `created` keeps the arguments of every call and stays
    // empty when the model never asks for a server.
    parts.makeServer = [this](const DeviceKeys& keys, std::uint16_t port, const std::string& name) {
      created.push_back({keys, port, name});
      server = std::make_shared<FakeServer>();
      return server;
    };
    // This and the next callbacks read the fixture's fields at each call, so a test can change
    // addresses, installation or time under a running model.
    parts.hostAddresses = [this] { return addresses; };
    parts.tailscaleInstalled = [this] { return tailscaleInstalled; };
    parts.openURL = [this](const std::string& url) { opened.push_back(url); };
    parts.now = [this] { return clock; };
    parts.timings = timings;
    model = HostModel::create(io, *defaults, std::move(parts));
    return model;
  }

  // Keeps the stored items and restarts the model with the same defaults file.
  std::shared_ptr<HostModel> restart() {
    // Copied before the reset, because the store behind `secrets` goes with the model.
    items = secrets->items;
    model.reset();
    server.reset();
    // Reads the file afresh, so only settings that reached the disk survive.
    defaults = std::make_unique<Defaults>(dir / "defaults.json");
    return start();
  }

  // Throws when nothing was stored, which fails the test at that point.
  nlohmann::json storedIdentity() const {
    const auto& bytes = secrets->items.at(kIdentityService);
    return nlohmann::json::parse(bytes.begin(), bytes.end());
  }

  // Shows a new code each time, since a code admits one phone. After a failed enrollment the test
  // goes on with an empty reply.
  EnrollReply enrollOne(const std::string& name = "Anna") {
    model->showPairingCode();
    auto reply = model->enroll(EnrollRequest{name, {}, std::nullopt, std::nullopt});
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(EnrollReply{});
  }

  struct Created {
    DeviceKeys keys;
    std::uint16_t port;
    std::string name;
  };

  asio::io_context io;
  fs::path dir;
  std::unique_ptr<Defaults> defaults;
  std::map<std::string, Bytes> items;
  bool unreadable = false;
  bool locked = false;
  bool failSaves = false;
  FakeSecrets* secrets = nullptr;
  std::shared_ptr<FakeSystemState> system = std::make_shared<FakeSystemState>();
  std::shared_ptr<FakeServer> server;
  std::vector<Created> created;
  // The model's wall clock moves only when a test adds to it. Timers on `io`, such as the code's
  // lifetime, run in real time regardless.
  Clock::time_point clock = fromReferenceSeconds(800'000'000.0);
  ModelTimings timings;
  std::vector<std::string> addresses = {"192.168.1.20", "100.101.1.2"};
  bool tailscaleInstalled = false;
  std::vector<std::string> opened;
  // Declared last and so destroyed first, before the settings and the io_context it was built
  // with.
  std::shared_ptr<HostModel> model;
};

TEST_F(HostModelTest, FreshStartMakesAndStoresAnIdentityThenStartsTheServer) {
  start();
  ASSERT_TRUE(model->hasServer());
  const auto stored = storedIdentity();
  const std::string id = stored.at("id");
  EXPECT_EQ(id.size(), 36u);
  // The id has the length of a UUID in text form, and its hex digits are upper case.
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(stored.at("devices"), nlohmann::json::array());
  EXPECT_FALSE(stored.contains("key"));

  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].keys.empty());
  EXPECT_EQ(created[0].port, sessionPort);
  EXPECT_EQ(created[0].name, "desk");
  EXPECT_EQ(server->listens, std::vector<int>{5});
  ASSERT_EQ(server->keyUpdates.size(), 1u);
  // The first key update carries no code, so enrollment starts out closed.
  EXPECT_FALSE(server->keyUpdates[0].second.has_value());
  EXPECT_EQ(server->accessUpdates.size(), 1u);
  EXPECT_EQ(system->observations, 1);
  // The fake server never reports that it listens, so the status is still the initial one.
  EXPECT_EQ(model->getStatus(), Status::stopped());
  EXPECT_EQ(model->statusLine(), "Stopped");

  // The same identity comes back at the next start.
  restart();
  EXPECT_EQ(storedIdentity().at("id"), id);
}

TEST_F(HostModelTest, NameFallsBackToMac) {
  system->hostName.reset();
  start();
  EXPECT_EQ(model->getName(), "Mac");
}

// A stored record with one "key" and no "devices" becomes a list of one phone with a fixed id and
// is written back in the new form at once. The key bytes reach the server unchanged.
TEST_F(HostModelTest, OlderSingleKeyIdentityBecomesOnePhonePairedEarlier) {
  const Bytes oldKey(32, 0x5a);
  items[kIdentityService] =
      toBytes(nlohmann::json{{"id", "HOST-1"}, {"key", base64Encode(oldKey)}}.dump());
  start();
  ASSERT_EQ(model->getDevices().size(), 1u);
  const auto& device = model->getDevices()[0];
  EXPECT_EQ(device.id, "Velloro");
  EXPECT_EQ(device.name, "iPhone paired earlier");
  EXPECT_EQ(device.key, oldKey);
  EXPECT_EQ(device.added, clock);
  // `remote` has three states: absent until someone decides, then true or false. An absent one is
  // left out of the stored record as well.
  EXPECT_FALSE(device.remote.has_value());

  const auto stored = storedIdentity();
  EXPECT_EQ(stored.at("id"), "HOST-1");
  EXPECT_FALSE(stored.contains("key"));
  ASSERT_EQ(stored.at("devices").size(), 1u);
  EXPECT_EQ(stored.at("devices")[0].at("id"), "Velloro");
  EXPECT_FALSE(stored.at("devices")[0].contains("remote"));
  EXPECT_EQ(created.at(0).keys, (DeviceKeys{{"Velloro", oldKey}}));
}

// A record with just an id counts as readable and gets an empty list written back, unlike the
// undecodable one in the next test.
TEST_F(HostModelTest, IdentityWithNeitherKeyNorDevicesLoadsEmpty) {
  items[kIdentityService] = toBytes(R"({"id":"HOST-2"})");
  start();
  EXPECT_TRUE(model->getDevices().empty());
  EXPECT_TRUE(model->hasServer());
  EXPECT_EQ(storedIdentity().at("devices"), nlohmann::json::array());
}

TEST_F(HostModelTest, UnreadableStoreOrRecordLeavesTheStoredIdentityAlone) {
  const std::string keyringText = "The keyring could not be read.";
  for (const bool storeFails : {true, false}) {
    SCOPED_TRACE(storeFails ? "store unreadable" : "record undecodable");
    items = {{kIdentityService, toBytes(storeFails ? R"({"id":"KEEP"})" : "{not json")}};
    unreadable = storeFails;
    created.clear();
    start();
    EXPECT_EQ(model->getStatus(), Status::error(keyringText));
    EXPECT_EQ(model->statusLine(), keyringText);
    EXPECT_EQ(model->getKeyringTrouble(), KeyringTrouble::unreadable);
    EXPECT_FALSE(model->hasServer());
    EXPECT_TRUE(created.empty());
    // Not even an attempt to save: a new identity written here would replace one that may be
    // readable again later.
    EXPECT_EQ(secrets->saves, 0);
    EXPECT_EQ(system->observations, 0);
    // Without an identity there is nothing to invite a phone to, so asking for a code has no
    // effect.
    model->showPairingCode();
    EXPECT_FALSE(model->getInvitation().has_value());
    model.reset();
  }
}

// The keyring's refusal ends with a working host whichever way the user chooses; what the
// keyring holds is never overwritten.
TEST_F(HostModelTest, AKeyringThatRefusesLeavesTheUserAChoice) {
  struct Case {
    const char* name;
    bool locked, failSaves, stored;
    KeyringTrouble trouble;
    std::string status;
  };
  // The id KEEP marks the keyring's own identity, so that the checks below can tell it from a new
  // one.
  const Bytes keyringItem = toBytes(R"({"id":"KEEP","devices":[]})");
  for (const auto& c : {
           Case{"new identity not stored", false, true, false, KeyringTrouble::notStored,
                "Could not store the pairing data in the keyring."},
           Case{"locked keyring", true, false, true, KeyringTrouble::locked,
                "Your keyring is locked."},
       }) {
    SCOPED_TRACE(c.name);
    items.clear();
    if (c.stored) items[kIdentityService] = keyringItem;
    locked = c.locked;
    failSaves = c.failSaves;
    // Set so that the check after keepInFile can see it fall back to false.
    defaults->set("hasBeenConnected", true);
    created.clear();
    start();
    EXPECT_EQ(model->getStatus(), Status::error(c.status));
    EXPECT_EQ(model->getKeyringTrouble(), c.trouble);
    EXPECT_EQ(model->guidance(), keyringAdvice(c.trouble));
    EXPECT_FALSE(model->hasServer());
    model->showPairingCode();
    EXPECT_FALSE(model->getInvitation().has_value());

    // Trying again while the keyring still refuses changes nothing.
    model->retryKeyring();
    // The attempt is posted to the loop, so between retryKeyring and the poll the model shows that
    // it is waiting.
    EXPECT_TRUE(model->getKeyringBusy());
    EXPECT_EQ(model->statusLine(), "Waiting for the keyring\u2026");
    // poll does nothing on a context that has run out of work before, so restart comes first.
    io.restart();
    io.poll();
    EXPECT_FALSE(model->getKeyringBusy());
    EXPECT_EQ(model->getKeyringTrouble(), c.trouble);
    EXPECT_FALSE(model->hasServer());

    // The way out without the keyring: an identity goes to the file store and the server starts
    // although the keyring still refuses.
    model->keepInFile();
    EXPECT_EQ(model->getKeyringTrouble(), KeyringTrouble::none);
    ASSERT_TRUE(model->hasServer());
    EXPECT_EQ(model->getStatus(), Status::stopped());
    const auto& file = secrets->files.at(kIdentityService);
    // The file holds a new identity, because the locked keyring's one could not be read to copy
    // it.
    EXPECT_NE(nlohmann::json::parse(file.begin(), file.end()).at("id"), "KEEP");
    if (c.stored) {
      // The keyring's item is byte for byte what it was, so nothing is lost if it is unlocked
      // later.
      EXPECT_EQ(secrets->items.at(kIdentityService), keyringItem);
      // Phones paired with the keyring's identity pair again: the guidance says how.
      EXPECT_FALSE(model->getHasBeenConnected());
    }
    model->showPairingCode();
    EXPECT_TRUE(model->getInvitation().has_value());
    model.reset();
  }
}

TEST_F(HostModelTest, TryingTheKeyringAgainStoresTheIdentityOnceItTakesIt) {
  failSaves = true;
  start();
  ASSERT_EQ(model->getKeyringTrouble(), KeyringTrouble::notStored);
  // Changed in the live store; the fixture's own failSaves is read only by start().
  secrets->failSaves = false;
  model->retryKeyring();
  io.poll();
  EXPECT_EQ(model->getKeyringTrouble(), KeyringTrouble::none);
  EXPECT_TRUE(model->hasServer());
  EXPECT_EQ(model->getStatus(), Status::stopped());
  EXPECT_TRUE(secrets->items.contains(kIdentityService));
  // Success through the keyring leaves no second copy in a file, which load would prefer from then
  // on.
  EXPECT_TRUE(secrets->files.empty());
}

// A phone paired with an identity that was not stored would be unknown after the next start, so
// neither a server nor a code is offered.
TEST_F(HostModelTest, NewIdentityThatCannotBeStoredStartsNoServerAndShowsNoCode) {
  failSaves = true;
  start();
  EXPECT_EQ(model->getStatus(), Status::error("Could not store the pairing data in the keyring."));
  EXPECT_FALSE(model->hasServer());
  model->showPairingCode();
  EXPECT_FALSE(model->getInvitation().has_value());
}

// A plain sign of a session on this computer, and a way to end it.
TEST_F(HostModelTest, ASessionAtHomeIsAnnouncedOnceAndCanBeEndedHere) {
  start();
  server->onStatus(Status::listening());
  io.poll();
  model->endSession();  // no session: nothing to end
  EXPECT_EQ(server->sessionsEnded, 0);

  server->onStatus(Status::connected("Anna"));
  server->onSession(std::string("Anna"), std::string("D1"), false);
  io.poll();
  ASSERT_EQ(system->posted.size(), 1u);
  EXPECT_EQ(system->posted[0].second, "Anna is connected.");
  // The identifier begins with the phone's prefix, and removing a phone clears its notices by that
  // prefix.
  EXPECT_EQ(system->posted[0].first.rfind(notificationPrefix(std::string("D1")), 0), 0u);
  model->endSession();
  EXPECT_EQ(server->sessionsEnded, 1);

  // Over: the notice goes. A session from away has its own notice instead.
  server->onStatus(Status::listening());
  io.poll();
  // The end of the session removes the notice by its full identifier, not by the phone's prefix,
  // so other notices of the same phone would stay.
  EXPECT_EQ(system->removedPrefixes, std::vector<std::string>{system->posted[0].first});
  server->onStatus(Status::connected("Ben, away from home"));
  server->onSession(std::string("Ben"), std::string("D2"), true);
  io.poll();
  // Two notices for two sessions: the one from away does not get the at-home text as well.
  ASSERT_EQ(system->posted.size(), 2u);
  EXPECT_EQ(system->posted[1].second, "Ben is using this computer from away from home.");
}

TEST_F(HostModelTest, PairingCodeOpensEnrollmentOnceAndForOnePhone) {
  start();
  // No code has been shown yet, so the request is refused whatever it contains.
  EXPECT_FALSE(model->enroll(EnrollRequest{"Anna", {}, {}, {}}).has_value());

  // Set after the start, as a real listener learns its port late; the invitation and the reply
  // have to ask for the ports when they are made.
  server->pairingPort = 40000;
  server->sessionPort = 40001;
  model->showPairingCode();
  const auto invitation = model->getInvitation();
  ASSERT_TRUE(invitation.has_value());
  EXPECT_EQ(invitation->id, storedIdentity().at("id"));
  EXPECT_EQ(invitation->name, "desk");
  EXPECT_EQ(invitation->hosts, (std::vector<std::string>{"192.168.1.20", "100.101.1.2"}));
  EXPECT_EQ(invitation->port, 40000);  // the port actually opened
  EXPECT_EQ(invitation->key.size(), 32u);
  EXPECT_EQ(invitation->device, std::optional<std::string>("Velloro-pair"));
  // The key in the invitation is the one the server was told to accept, otherwise a phone that
  // scans the code could not connect.
  EXPECT_EQ(server->keyUpdates.back().second, std::optional<Bytes>(invitation->key));

  const auto reply = model->enroll(EnrollRequest{"Anna", {}, {}, {}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->mac, invitation->id);
  EXPECT_EQ(reply->name, "desk");
  EXPECT_EQ(reply->port, std::optional<std::uint16_t>(40001));
  EXPECT_EQ(reply->key.size(), 32u);
  ASSERT_EQ(model->getDevices().size(), 1u);
  EXPECT_EQ(model->getDevices()[0].id, reply->device);
  EXPECT_EQ(model->getDevices()[0].key, reply->key);
  EXPECT_FALSE(model->getInvitation().has_value());
  // One update brings the new phone's key in and takes the code out, so there is no moment at
  // which both or neither count.
  EXPECT_EQ(server->keyUpdates.back(), (std::pair<DeviceKeys, std::optional<Bytes>>{
                                           {{reply->device, reply->key}}, std::nullopt}));

  // A second phone with the same code is refused.
  EXPECT_FALSE(model->enroll(EnrollRequest{"Ben", {}, {}, {}}).has_value());
  EXPECT_EQ(model->getDevices().size(), 1u);

  // Stored, and the keys reach the next server.
  restart();
  EXPECT_EQ(created.back().keys, (DeviceKeys{{reply->device, reply->key}}));
}

TEST_F(HostModelTest, FiftyPhonesAtMost) {
  start();
  for (int i = 0; i < 50; ++i) enrollOne("Phone " + std::to_string(i));
  model->showPairingCode();
  EXPECT_FALSE(model->enroll(EnrollRequest{"One more", {}, {}, {}}).has_value());
  EXPECT_EQ(model->getDevices().size(), 50u);
  // The refusal does not use up the code: it stays on show, unlike after a successful enrollment.
  EXPECT_TRUE(model->getInvitation().has_value());
}

TEST_F(HostModelTest, NamesAreTrimmedAndCut) {
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += static_cast<char>('a' + i % 26);
  // Each unit is 11 bytes and three code points but one visible character. The limit of 40 counts
  // visible characters, so 41 units (451 bytes) become 40 (440 bytes); a cut by bytes or code
  // points would leave far fewer units or split one.
  std::string families;
  for (int i = 0; i < 41; ++i)
    families += "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
  std::string fortyFamilies;
  for (int i = 0; i < 40; ++i) fortyFamilies += "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";
  // Trimming comes before cutting: the last row still yields the full 40 letters, where the other
  // order would leave 38. A name with nothing left after trimming becomes "iPhone".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "iPhone"},
      {"", "iPhone"},
      {"\n\t Anna's phone \r\n", "Anna's phone"},
      {"\xE3\x80\x80Kenji\xE2\x80\xA8", "Kenji"},  // ideographic space, line separator
      {sixty, sixty.substr(0, 40)},
      {families, fortyFamilies},
      {"  " + sixty, sixty.substr(0, 40)},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(deviceName(input), expected) << input;
  }
  start();
  EXPECT_EQ(model->getDevices().size(), 0u);
  enrollOne("   ");
  EXPECT_EQ(model->getDevices().back().name, "iPhone");
}

// A name that would set the terminal's title, clear it and forge a status line.
TEST_F(HostModelTest, ANameIsStoredWithoutControlsAndShownWithoutOverrides) {
  // Control characters are dropped one by one and the printable rest of each sequence stays as
  // harmless-looking text: without its ESC, "[2J" is three ordinary characters. The line feed goes
  // too, so the forged status cannot start a line of its own.
  EXPECT_EQ(deviceName("\x1b]0;owned\x07\x1b[2J\x1b[31mEve\nStatus: Ready"),
            "]0;owned[2J[31mEveStatus: Ready");
  start();
  // The literal is split because the "e" that follows is a hex digit and would be read as part of
  // the escape before it.
  enrollOne(
      "\x1b[2JEve\xE2\x80\xAE"
      "enoh\xC2\x9B");  // ESC, right-to-left override, C1 CSI
  const auto stored = model->getDevices().back().name;
  // The stored name loses ESC and the C1 control but keeps the override. The copy for the server,
  // checked below, has U+FFFD in the override's place.
  EXPECT_EQ(stored,
            "[2JEve\xE2\x80\xAE"
            "enoh");
  EXPECT_EQ(storedIdentity()["devices"][0]["name"], stored);
  ASSERT_FALSE(server->accessUpdates.empty());
  EXPECT_EQ(server->accessUpdates.back().second.begin()->second,
            "[2JEve\xEF\xBF\xBD"
            "enoh");
}

TEST_F(HostModelTest, ReplacementNeedsTheOldPhonesProof) {
  start();
  const auto first = enrollOne("Old");
  model->showPairingCode();
  // This proof is made with a key that is not the old phone's. The enrollment still succeeds, but
  // as an additional phone, so a wrong proof can never remove somebody else's entry.
  auto reply = model->enroll(
      EnrollRequest{"New",
                    {},
                    first.device,
                    DeviceProof::make(DeviceProof::Purpose::replace, Bytes(32, 1), first.device)});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(model->getDevices().size(), 2u);  // wrong proof: the old entry stays

  model->showPairingCode();
  // Now the proof uses the key the first phone received. Its entry goes and the new one comes, so
  // the count stays at two: "New" and "Newer".
  reply = model->enroll(
      EnrollRequest{"Newer",
                    {},
                    first.device,
                    DeviceProof::make(DeviceProof::Purpose::replace, first.key, first.device)});
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(model->getDevices().size(), 2u);
  for (const auto& device : model->getDevices()) EXPECT_NE(device.id, first.device);
  EXPECT_EQ(model->getDevices().back().name, "Newer");
}

TEST_F(HostModelTest, EnrollmentThatCannotBeStoredChangesNothing) {
  start();
  const auto first = enrollOne("Old");
  model->showPairingCode();
  // Switched on after the first enrollment, so that only the save of the replacement fails.
  secrets->failSaves = true;
  const auto devicesBefore = model->getDevices();
  EXPECT_FALSE(model
                   ->enroll(EnrollRequest{
                       "New",
                       {},
                       first.device,
                       DeviceProof::make(DeviceProof::Purpose::replace, first.key, first.device)})
                   .has_value());
  // Neither is the new phone added nor the old one removed, so the list in memory still matches
  // the stored one.
  EXPECT_EQ(model->getDevices(), devicesBefore);
}

// In real time: the second code is shown at 120 ms. At 240 ms the first one's 200 ms are over, yet
// the second is 120 ms old and must still be there, so the old timer may not end it. At 440 ms it
// is gone.
TEST_F(HostModelTest, CodeExpiresAndShowingAgainRestartsTheTime) {
  timings.codeLifetime = 200ms;
  start();
  model->showPairingCode();
  io.run_for(120ms);
  model->showPairingCode();  // a new key and a fresh lifetime
  const auto key = model->getInvitation()->key;
  io.run_for(120ms);
  ASSERT_TRUE(model->getInvitation().has_value());
  EXPECT_EQ(model->getInvitation()->key, key);
  io.run_for(200ms);
  EXPECT_FALSE(model->getInvitation().has_value());
  // Expiry also withdraws the code's key from the server, not just the picture from the window.
  EXPECT_FALSE(server->keyUpdates.back().second.has_value());

  model->showPairingCode();
  model->hideCode();
  EXPECT_FALSE(model->getInvitation().has_value());
  const auto updates = server->keyUpdates.size();
  model->hideCode();  // nothing shown: nothing to tell the server
  EXPECT_EQ(server->keyUpdates.size(), updates);
}

TEST_F(HostModelTest, ServerCallbacksReachTheModelOnTheMainLoop) {
  start();
  const auto phone = enrollOne("Anna");
  server->onStatus(Status::listening());
  EXPECT_EQ(model->getStatus(), Status::stopped());  // posted, not yet run
  io.poll();
  // Makes the context ready for the next poll in case the last one ran it out of work.
  io.restart();
  EXPECT_EQ(model->statusLine(), "Ready for your iPhone");
  EXPECT_EQ(model->guidance().rfind("Step 2:", 0), 0u);

  server->onStatus(Status::connected("Anna"));
  io.poll();
  io.restart();
  EXPECT_EQ(model->statusLine(), "Connected to Anna");
  EXPECT_TRUE(model->getHasBeenConnected());
  EXPECT_EQ(defaults->boolValue("hasBeenConnected"), true);
  EXPECT_EQ(model->guidance(),
            "Your iPhone controls this computer now. You can close this window, the app stays "
            "in the tray.");
  server->onStatus(Status::listening());
  io.poll();
  io.restart();
  EXPECT_EQ(model->guidance().rfind("Nothing to do here.", 0), 0u);

  // onEnroll and onForget act at once.
  model->showPairingCode();
  EXPECT_TRUE(server->onEnroll(EnrollRequest{"Ben", {}, {}, {}}).has_value());
  // An id that no phone has is ignored, and both entries stay.
  server->onForget("no such phone");
  EXPECT_EQ(model->getDevices().size(), 2u);
  server->onForget(phone.device);
  EXPECT_EQ(model->getDevices().size(), 1u);

  // Anna's entry is gone, so the first device is Ben.
  server->onSession(std::string("Ben"), model->getDevices()[0].id, true);
  io.poll();
  EXPECT_EQ(model->getAwaySessions().size(), 1u);

  // Callbacks outliving the model do nothing.
  auto kept = server;
  // The server and its handlers live on in `kept`, while the model ends here.
  model.reset();
  kept->onStatus(Status::listening());
  EXPECT_FALSE(kept->onEnroll(EnrollRequest{"Late", {}, {}, {}}).has_value());
  // Runs whatever the late status may have posted, so that work reaching for the ended model would
  // show up.
  io.restart();
  io.poll();
}

TEST_F(HostModelTest, RemovingTheLastPhoneForgetsItWasConnected) {
  start();
  const auto reply = enrollOne("Anna");
  server->onStatus(Status::connected("Anna"));
  io.poll();
  // A copy, because the list entry it comes from disappears during removeDevice.
  const auto device = model->getDevices()[0];
  model->removeDevice(device);
  EXPECT_TRUE(model->getDevices().empty());
  EXPECT_FALSE(model->getHasBeenConnected());
  EXPECT_EQ(defaults->boolValue("hasBeenConnected"), false);
  EXPECT_EQ(server->disconnects, 1);
  EXPECT_TRUE(server->keyUpdates.back().first.empty());
  EXPECT_EQ(storedIdentity().at("devices"), nlohmann::json::array());
  // The closing dot belongs to the prefix: without it, removing phone D1 would also match the
  // notices of a phone D10.
  EXPECT_EQ(system->removedPrefixes, std::vector<std::string>{"away." + reply.device + "."});
}

// A missing permission outranks the server's status: the server listens, but the line asks for
// setup until refreshSystemState sees both permissions.
TEST_F(HostModelTest, StatusAndGuidanceFollowPermissions) {
  system->input = false;
  start();
  server->onStatus(Status::listening());
  io.poll();
  EXPECT_EQ(model->statusLine(), "Setup needed");
  EXPECT_EQ(model->guidance(),
            "Step 1: allow the two permissions below. Without them the iPhone cannot see or "
            "control this computer.");
  system->input = true;
  model->refreshSystemState();
  EXPECT_TRUE(model->getInputAccess());
  EXPECT_EQ(model->statusLine(), "Ready for your iPhone");
  EXPECT_EQ(model->guidance(),
            "Step 2: click Show pairing code and scan it with Velloro on your iPhone. Then tap "
            "this computer on the iPhone.");
}

TEST_F(HostModelTest, RefreshTimerPicksUpPermissionChanges) {
  timings.refreshPeriod = 20ms;
  system->screen = false;
  start();
  EXPECT_FALSE(model->getScreenAccess());
  system->screen = true;
  // Five periods of 20 ms, so a late tick does not matter. No call to refreshSystemState is made:
  // the timer has to notice the change.
  io.run_for(100ms);
  EXPECT_TRUE(model->getScreenAccess());
}

TEST_F(HostModelTest, TailscaleStateIsAssignedOnlyOnChangeAndOpensTheRightPage) {
  start();
  EXPECT_EQ(model->getTailscale(), Tailscale::on("100.101.1.2"));
  int changes = 0;
  model->setOnChange([&] { ++changes; });
  model->refreshSystemState();
  // A refresh that finds the same state must not report a change, or observers would be called at
  // each tick of the timer.
  EXPECT_EQ(changes, 0);

  addresses = {"192.168.1.20", "100.128.0.1"};
  tailscaleInstalled = true;
  model->refreshSystemState();
  EXPECT_EQ(model->getTailscale(), Tailscale::off());
  EXPECT_EQ(changes, 1);
  model->openTailscale();

  tailscaleInstalled = false;
  model->refreshSystemState();
  EXPECT_EQ(model->getTailscale(), Tailscale::missing());
  model->openTailscale();
  // The setting replaces the built-in download page and is read at the click, with no restart in
  // between.
  defaults->set("tailscaleDownloadURL", "https://example.org/get");
  model->openTailscale();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://login.tailscale.com/admin",
                                              "https://tailscale.com/download/linux",
                                              "https://example.org/get"}));
}

TEST_F(HostModelTest, AllowingFromAwayKeepsTheMachineAwake) {
  start();
  const auto phone = enrollOne("Anna");
  EXPECT_EQ(system->activeAwake, 0);
  model->setRemote("unknown", true);
  // An unknown id changes nothing, so keeping awake does not switch on for a phone that is not
  // there.
  EXPECT_FALSE(model->getKeepsAwake());

  model->setRemote(phone.device, true);
  EXPECT_TRUE(model->anyRemote());
  EXPECT_TRUE(model->getKeepsAwake());
  EXPECT_EQ(defaults->boolValue("keepsAwake"), true);
  EXPECT_EQ(system->activeAwake, 1);
  EXPECT_EQ(system->awakeReasons, std::vector<std::string>{"Reachable from away"});
  EXPECT_EQ(system->authorizationRequests, 1);
  EXPECT_EQ(server->accessUpdates.back().first, std::set<std::string>{phone.device});
  EXPECT_EQ(server->accessUpdates.back().second.at(phone.device), "Anna");
  EXPECT_EQ(storedIdentity().at("devices")[0].at("remote"), true);

  model->setRemote(phone.device, false);
  EXPECT_EQ(storedIdentity().at("devices")[0].at("remote"), false);
  // Allowing a phone turns this setting on, but taking the permission back does not turn it off;
  // the user has to do that.
  EXPECT_TRUE(model->getKeepsAwake());  // stays on

  model->setKeepsAwake(false);
  EXPECT_EQ(system->activeAwake, 0);
  model->setKeepsAwake(false);
  EXPECT_EQ(system->activeAwake, 0);
  // Repeating the same value neither releases twice nor begins a new activity.
  EXPECT_EQ(system->awakeReasons.size(), 1u);

  // Kept across a restart.
  model->setKeepsAwake(true);
  restart();
  // The old model released its activity when it ended and the new one began its own from the saved
  // setting, so the count is 1 and not 2.
  EXPECT_EQ(system->activeAwake, 1);
}

// The desktop answers "denied" from the start, yet the flag stays false until a phone may connect
// from away. The polls let the answer arrive through the loop.
TEST_F(HostModelTest, NotificationsOffIsOnlyLookedAtWithAPhoneAllowedFromAway) {
  system->denied = true;
  start();
  const auto phone = enrollOne();
  model->refreshSystemState();
  io.poll();
  io.restart();
  EXPECT_FALSE(model->getNotificationsOff());
  model->setRemote(phone.device, true);
  model->refreshSystemState();
  io.poll();
  EXPECT_TRUE(model->getNotificationsOff());
}

TEST_F(HostModelTest, SessionsFromAwayAreLoggedNotifiedAndKept) {
  start();
  model->recordAwaySession(std::string("Anna"), std::string("D1"), false);
  // The last argument tells whether the session is from away; one from home leaves no trace in
  // this log.
  EXPECT_TRUE(model->getAwaySessions().empty());

  model->recordAwaySession(std::string("Anna"), std::string("D1"), true);
  clock += 30s;
  model->recordAwaySession(std::string("Anna"), std::string("D1"), true);
  // A reconnect of the same phone after 30 s belongs to the same session: no second entry and no
  // second notice.
  EXPECT_EQ(model->getAwaySessions().size(), 1u);
  ASSERT_EQ(system->posted.size(), 1u);
  EXPECT_EQ(system->posted[0].first.rfind("away.D1.", 0), 0u);
  // The prefix with the phone's id is followed by 36 characters, the length of a UUID, which makes
  // each notice's identifier its own.
  EXPECT_EQ(system->posted[0].first.size(), std::string("away.D1.").size() + 36);
  EXPECT_EQ(system->posted[0].second, "Anna is using this computer from away from home.");

  clock += 60s;  // 90 s after the first
  model->recordAwaySession(std::string("Anna"), std::string("D1"), true);
  EXPECT_EQ(model->getAwaySessions().size(), 2u);

  clock += 1s;
  model->recordAwaySession(std::nullopt, std::nullopt, true);
  // A session without a name or id is still logged, newest first, under a general name, and its
  // notice has "-" in the id's place.
  EXPECT_EQ(model->getAwaySessions().front(), (AwaySession{clock, "An iPhone", std::nullopt}));
  EXPECT_EQ(system->posted.back().first.rfind("away.-.", 0), 0u);
  EXPECT_EQ(system->posted.back().second, "An iPhone is using this computer from away from home.");

  // Ten more sessions on top of the three already logged. The log keeps the ten newest, so the
  // earlier ones drop out and Phone 0 is the last left.
  for (int i = 0; i < 10; ++i) {
    clock += 61s;
    model->recordAwaySession("Phone " + std::to_string(i), std::nullopt, true);
  }
  ASSERT_EQ(model->getAwaySessions().size(), 10u);
  EXPECT_EQ(model->getAwaySessions().front().name, "Phone 9");
  EXPECT_EQ(model->getAwaySessions().back().name, "Phone 0");

  const auto log = model->getAwaySessions();
  restart();
  EXPECT_EQ(model->getAwaySessions(), log);
}

TEST_F(HostModelTest, RemovingAPhoneRemovesItsSessionsByIdOrByName) {
  start();
  const auto anna = enrollOne("Anna");
  enrollOne("Ben");
  model->recordAwaySession(std::string("Anna"), std::nullopt, true);  // older entry without id
  clock += 61s;
  model->recordAwaySession(std::string("Ben"), std::nullopt, true);
  clock += 61s;
  model->recordAwaySession(std::string("Renamed"), anna.device, true);
  // Same name as the phone to be removed, but another id.
  clock += 61s;
  model->recordAwaySession(std::string("Anna"), std::string("OTHER"), true);
  model->removeDevice(model->getDevices()[0]);
  std::vector<std::string> left;
  for (const auto& entry : model->getAwaySessions()) left.push_back(entry.name);
  // An entry with an id is judged by the id alone, so "Renamed" goes and the Anna with the id
  // OTHER stays. The name decides only for an entry without an id, which removes the oldest one.
  // The remaining two are in order from newest to oldest.
  EXPECT_EQ(left, (std::vector<std::string>{"Anna", "Ben"}));
  EXPECT_EQ(model->getAwaySessions().front().device, std::optional<std::string>("OTHER"));
  restart();
  EXPECT_EQ(model->getAwaySessions().size(), 2u);
}

TEST_F(HostModelTest, AlertsAreCutAndNeedAServer) {
  start();
  ASSERT_TRUE(system->alertHandler);
  system->alertHandler(std::nullopt, std::string(500, 'x'));
  ASSERT_EQ(server->alerts.size(), 1u);
  // A missing title becomes "Mac" and the text is cut from 500 to 300 characters. The next alert
  // shows the title's limit of 80 and that a missing text becomes empty.
  EXPECT_EQ(server->alerts[0], (std::pair<std::string, std::string>{"Mac", std::string(300, 'x')}));
  system->alertHandler(std::string(100, 't'), std::nullopt);
  EXPECT_EQ(server->alerts[1], (std::pair<std::string, std::string>{std::string(80, 't'), ""}));

  model.reset();
  unreadable = true;
  start();
  // Called directly, because the handler kept in `system` still belongs to the earlier model: one
  // without a server observes no alerts.
  model->relayAlert(std::string("T"), std::string("x"));  // no server: dropped
  EXPECT_FALSE(model->hasServer());
}

TEST_F(HostModelTest, LoginItemFailureTurnsTheToggleBack) {
  start();
  model->setOpensAtLogin(true);
  EXPECT_TRUE(model->getOpensAtLogin());
  EXPECT_TRUE(system->loginItem);
  // From here on the desktop refuses each change, and the toggle has to show what the desktop
  // really has.
  system->loginError = "not allowed";
  model->setOpensAtLogin(false);
  EXPECT_TRUE(model->getOpensAtLogin());
  // Changed behind the model's back, so the next refusal has to leave the toggle off.
  system->loginItem = false;
  model->setOpensAtLogin(true);
  EXPECT_FALSE(model->getOpensAtLogin());
}

TEST_F(HostModelTest, FreshSettingsAndWrongTypes) {
  start();
  EXPECT_TRUE(model->getUsesVirtualDisplay());
  EXPECT_FALSE(model->getAllowsSleep());
  EXPECT_FALSE(model->getKeepsAwake());
  EXPECT_FALSE(model->getHasBeenConnected());
  model->setUsesVirtualDisplay(false);
  model->setAllowsSleep(true);
  restart();
  EXPECT_FALSE(model->getUsesVirtualDisplay());
  EXPECT_TRUE(model->getAllowsSleep());

  // A text where a bool belongs counts as not set, so the default, true, comes back in place of
  // the false saved before.
  defaults->set("virtualDisplay", "no");
  restart();
  EXPECT_TRUE(model->getUsesVirtualDisplay());
}

TEST_F(HostModelTest, UndecodableSessionLogStartsEmpty) {
  // The date is a text where a number is expected. The log is then dropped, and the start goes on.
  defaults->set("awaySessions", nlohmann::json::array({{{"date", "yesterday"}}}));
  start();
  EXPECT_TRUE(model->getAwaySessions().empty());
}

TEST(HostAddressesTest, HomeInterfacesFirstThenTailnet) {
  const std::vector<InterfaceAddress> interfaces = {
      {"tailscale0", "100.64.0.7", true, true, false}, {"lo", "127.0.0.1", true, true, true},
      {"eth0", "192.168.1.4", true, true, false},      {"wlp2s0", "169.254.3.3", true, true, false},
      {"wlp2s0", "10.0.0.9", true, true, false},       {"docker0", "172.17.0.1", true, true, false},
      {"wg0", "10.8.0.2", true, true, false},          {"en0", "192.168.5.5", true, false, false},
      {"eth1", "100.127.255.1", true, true, false},    {"br0", "fd00::1", false, true, false},
      {"enp3s0", "100.128.0.1", true, true, false},
  };
  EXPECT_EQ(hostAddresses(interfaces),
            (std::vector<std::string>{"192.168.1.4", "10.0.0.9", "100.128.0.1", "100.64.0.7",
                                      "100.127.255.1"}));
}

}  // namespace
}  // namespace velloro
