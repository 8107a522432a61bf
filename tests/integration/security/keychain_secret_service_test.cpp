// KeychainBlob against a real Secret Service: a private session bus with gnome-keyring on it,
// and secret-tool as the independent client that reads and writes the same items.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "kit/security/keychain_blob.h"
#include "tests/support/child_process.h"
#include "tests/unit/kit/security/command.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;
using KeychainBlob::ReadStatus;
using namespace std::chrono_literals;

// Checks where secrets are stored and how failures are reported, with a session bus, home folder
// and keyring made for each test. `SetUp` starts the bus and points the environment at it; a test
// then starts the keyring if it wants one, and `KeychainBlob` finds it through that environment.
// What was stored is checked from outside as well, with `secret-tool`, by looking for files in the
// file store and through a marker that names the store used for a service. Saving and loading must
// keep to the marked store even when it is out of reach.
class PrivateSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velloro-secrets-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root_ = pattern;
    fs::create_directories(root_ / "run");
    // A runtime directory is expected to be open to its owner alone.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(root_ / "home");
    // Only our own service folder, empty at first: nothing here can be started on demand.
    fs::create_directories(root_ / "services");
    std::ofstream(root_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (root_ / "bus").string() << "</listen><auth>EXTERNAL</auth><servicedir>"
        << (root_ / "services").string()
        << "</servicedir><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    // Without forking the daemon stays our child, so resetting the pointer ends it. It prints its
    // address on standard output, which is read below.
    bus_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(),
                                 "--nofork", "--print-address=1"},
        std::map<std::string, std::string>{});
    // Waiting for the address also means waiting until the bus can be reached.
    auto address = bus_->firstLine(5s);
    ASSERT_TRUE(address) << "dbus-daemon did not start";
    address_ = *address;
    env_ = {{"DBUS_SESSION_BUS_ADDRESS", address_},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "home" / "data").string()}};
    // Set in this process for `KeychainBlob`; the keyring gets the same values through `env_`.
    for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
    fileFolder_ = root_ / "home" / "data" / "velloro" / "secrets";
  }

  void TearDown() override {
    // The keyring is a client of the bus, so it is stopped first.
    keyring_.reset();
    bus_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // With a password the login collection is made (or opened) and unlocked; without one the
  // keyring has no collection at all, as at a first start that would need a prompt.
  void startKeyring(bool unlocked = true) {
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground",
                                     "--components=secrets"};
    // Goes in behind "--foreground". With this option the daemon reads the password from its
    // standard input, and a later start in the same home with the same password opens the same
    // collection again.
    if (unlocked) argv.insert(argv.begin() + 2, "--unlock");
    keyring_ = std::make_unique<test::ChildProcess>(argv, env_, unlocked ? "test password" : "");
    auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Up to 500 tries 10 ms apart, about 5 seconds. `NameHasOwner` just asks and does not itself
    // start a service, so the answer is about the daemon launched above.
    for (int i = 0; i < 500; ++i) {
      bool owned = false;
      bus->callMethod("NameHasOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(std::string("org.freedesktop.secrets"))
          .storeResultsTo(owned);
      if (owned) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "gnome-keyring-daemon did not take org.freedesktop.secrets";
  }

  // Gives the text that names the store holding this service, or an empty string if there is no
  // marker file.
  std::string marker(const std::string& service) const {
    std::ifstream in(root_ / "home" / "data" / "velloro" / "secret-stores" / service);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The quotes keep the shell from interpreting characters inside the address.
  std::string prefix() const { return "env DBUS_SESSION_BUS_ADDRESS='" + address_ + "' "; }
  test::CommandResult lookup(const std::string& service) const {
    // Finds an item by the two attributes `service` and `account`, so it also checks that
    // `KeychainBlob` writes them under these names.
    return test::run(prefix() + "secret-tool lookup service " + service + " account default");
  }
  size_t itemCount(const std::string& service) const {
    auto listing = test::run(prefix() + "secret-tool search --all service " + service +
                             " account default 2>&1");
    size_t count = 0;
    // Each item in the listing starts with a line that opens with a bracket. The search finds
    // those after a line break, and the very first one is added below: two items give 1 + 1 = 2.
    for (size_t at = 0; (at = listing.out.find("\n[", at)) != std::string::npos; ++at) ++count;
    return count + (listing.out.starts_with("[") ? 1 : 0);
  }

  fs::path root_;
  fs::path fileFolder_;
  std::string address_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<test::ChildProcess> bus_;
  std::unique_ptr<test::ChildProcess> keyring_;
};

// No keyring runs and the service folder is empty, so nobody can provide the Secret Service and
// the file store takes over.
TEST_F(PrivateSessionBus, WithoutASecretServiceTheFilesAreUsed) {
  ASSERT_TRUE(KeychainBlob::save(toBytes("kept in a file"), "app.velloro.host.identity"));
  EXPECT_TRUE(fs::exists(fileFolder_ / "app.velloro.host.identity"));
  EXPECT_EQ(KeychainBlob::load("app.velloro.host.identity").bytes, toBytes("kept in a file"));
}

TEST_F(PrivateSessionBus, SecretServiceAddsReplacesAndReads) {
  startKeyring();
  const std::string service = "app.velloro.test.identity";
  // A keyring that answers but has no such item means missing, which is different from unreadable.
  EXPECT_EQ(KeychainBlob::load(service).status, ReadStatus::missing);

  ASSERT_TRUE(KeychainBlob::save(toBytes("first secret"), service));
  EXPECT_EQ(lookup(service).out, "first secret");
  EXPECT_EQ(KeychainBlob::load(service),
            (KeychainBlob::ReadResult{ReadStatus::found, toBytes("first secret")}));

  // A zero byte, a line break and bytes that are not valid UTF-8 must come back unchanged, so the
  // secret cannot be handled as plain text.
  Bytes binary = {0, 1, 2, 0xFF, '\n', 0x80};
  ASSERT_TRUE(KeychainBlob::save(binary, service));
  EXPECT_EQ(KeychainBlob::load(service).bytes, binary);
  // Two saves leave one item, so the second replaced the first.
  EXPECT_EQ(itemCount(service), 1u);
  EXPECT_EQ(KeychainBlob::load("app.velloro.test.other").status, ReadStatus::missing);

  EXPECT_FALSE(fs::exists(fileFolder_))
      << "the file store must not be used beside a Secret Service";
}

// The item has a label of its own choosing but the same attributes, and these are what identify
// it; otherwise the save would add a second item.
TEST_F(PrivateSessionBus, AnItemMadeElsewhereIsReadAndOverwritten) {
  startKeyring();
  const std::string service = "app.velloro.test.foreign";
  ASSERT_EQ(test::run(prefix() + "secret-tool store --label=elsewhere service " + service +
                          " account default",
                      "from secret-tool")
                .status,
            0);
  EXPECT_EQ(KeychainBlob::load(service).bytes, toBytes("from secret-tool"));
  ASSERT_TRUE(KeychainBlob::save(toBytes("ours now"), service));
  EXPECT_EQ(lookup(service).out, "ours now");
  EXPECT_EQ(itemCount(service), 1u);
}

TEST_F(PrivateSessionBus, ALockedKeyringIsUnreadableNotMissing) {
  startKeyring();
  const std::string service = "app.velloro.test.locked";
  // Saved while the keyring is open, so this service is already known to be kept there when the
  // lock comes.
  ASSERT_TRUE(KeychainBlob::save(toBytes("secret"), service));
  auto locked = test::run(prefix() +
                          "dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login");
  ASSERT_EQ(locked.status, 0) << locked.out;
  // Unlocking now needs the user at a prompt, which the store does not raise here.
  auto read = KeychainBlob::load(service);
  EXPECT_EQ(read.status, ReadStatus::unreadable);
  EXPECT_TRUE(read.locked);
  // The save is refused instead of going to a file, which would leave two different secrets for
  // one service.
  EXPECT_FALSE(KeychainBlob::save(toBytes("other"), service));
  EXPECT_FALSE(fs::exists(fileFolder_ / service));
  // A service stored for the first time counts the locked keyring as absent.
  ASSERT_TRUE(KeychainBlob::save(toBytes("new"), "app.velloro.test.new"));
  EXPECT_TRUE(fs::exists(fileFolder_ / "app.velloro.test.new"));
  EXPECT_EQ(marker("app.velloro.test.new"), "file\n");
}

// A keyring that started without any collection (creating one needs the user at a prompt):
// headless, the first identity goes to the file store, and later starts read it from there
// while the keyring is still around.
TEST_F(PrivateSessionBus, AKeyringWithoutACollectionLeavesTheFirstItemToTheFileStore) {
  startKeyring(false);
  const std::string service = "app.velloro.test.fresh";
  // No collection at all counts as missing and not as unreadable, so a first identity may be made.
  EXPECT_EQ(KeychainBlob::load(service).status, ReadStatus::missing);
  ASSERT_TRUE(KeychainBlob::save(toBytes("first identity"), service));
  EXPECT_TRUE(fs::exists(fileFolder_ / service));
  EXPECT_EQ(marker(service), "file\n");
  EXPECT_EQ(KeychainBlob::load(service).bytes, toBytes("first identity"));
  ASSERT_TRUE(KeychainBlob::save(toBytes("second"), service));
  EXPECT_EQ(KeychainBlob::load(service).bytes, toBytes("second"));
  // The second save followed the marker to the file as well and left nothing in the keyring.
  EXPECT_EQ(itemCount(service), 0u);
}

// An item kept by the Secret Service is waited for when the keyring is not up yet, and never
// replaced by an empty file store.
TEST_F(PrivateSessionBus, AMarkedKeyringThatIsNotUpYetIsWaitedForNotReplaced) {
  startKeyring();
  const std::string service = "app.velloro.test.waited";
  ASSERT_TRUE(KeychainBlob::save(toBytes("in the keyring"), service));
  EXPECT_EQ(marker(service), "secret service\n");
  // Stops the keyring alone; the bus, the marker and the keyring's files stay.
  keyring_.reset();

  int waited = 0;
  KeychainBlob::Options soon;
  soon.wait = 1500ms;
  soon.waiting = [&] { ++waited; };
  // The marker says the item exists, so after 1.5 seconds without a keyring the answer is
  // unreadable. Missing would invite the caller to make a new secret.
  EXPECT_EQ(KeychainBlob::load(service, soon).status, ReadStatus::unreadable);
  EXPECT_FALSE(KeychainBlob::save(toBytes("lost"), service, soon));
  // The counter covers both the load and the save above, so this asks for at least one call
  // between them.
  EXPECT_GE(waited, 1);
  EXPECT_FALSE(fs::exists(fileFolder_ / service));

  // The load below is already waiting when the keyring comes up one second later, with the same
  // home folder and so the same stored item.
  std::thread late([&] {
    std::this_thread::sleep_for(1s);
    startKeyring();
  });
  KeychainBlob::Options patient;
  // Well above the one second of delay plus the 5 seconds or so that `startKeyring` may take.
  patient.wait = 20s;
  const auto read = KeychainBlob::load(service, patient);
  // Joined before the check, so the thread is finished with `keyring_` whatever the result.
  late.join();
  EXPECT_EQ(read, (KeychainBlob::ReadResult{ReadStatus::found, toBytes("in the keyring")}));
}

TEST_F(PrivateSessionBus, ASecretServiceThatFailsToStartIsUnreadableNotMissing) {
  // The bus now knows a program for the name, but that program exits at once with a failure, so
  // each attempt to start the service fails.
  std::ofstream(root_ / "services" / "org.freedesktop.secrets.service")
      << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n";
  // Makes the running bus read its service folder again, which was empty when it started.
  ASSERT_EQ(test::run(prefix() + "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                                 "/org/freedesktop/DBus org.freedesktop.DBus.ReloadConfig")
                .status,
            0);
  // Unlike with an empty service folder, a Secret Service is installed here and may hold the item,
  // so its failure must not pass for a missing item or lead to the file store.
  EXPECT_EQ(KeychainBlob::load("app.velloro.test.broken").status, ReadStatus::unreadable);
  EXPECT_FALSE(KeychainBlob::save(toBytes("x"), "app.velloro.test.broken"));
  EXPECT_FALSE(fs::exists(fileFolder_));
}

}  // namespace
}  // namespace velloro
