// From away: the Tailscale state on the terminal and in the addresses offered to phones, the
// notification and log of a session from away, and alerts pushed through a relay while no
// phone is connected. Everything runs in a network namespace made here, so the interfaces are
// the test's own and every connection stays inside it.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "kit/security/device_proof.h"
#include "kit/security/keychain_blob.h"
#include "kit/security/pairing.h"
#include "kit/security/push_envelope.h"
#include "kit/wire/control.h"
#include "tests/integration/away/relay.h"
#include "tests/support/bus.h"
#include "tests/support/host.h"
#include "tests/support/process.h"
#include "tests/support/x_server.h"

namespace {

using namespace velloro::test;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The value after the last `label` that starts a complete output line ("Code ...").
std::string lastLineValue(const std::string& text, const std::string& label) {
  const auto at = text.rfind("\n" + label);
  if (at == std::string::npos) return {};
  const auto start = at + 1 + label.size();
  const auto end = text.find('\n', start);
  return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

void type(int input, const std::string& text) {
  ASSERT_EQ(::write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

int sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

class AwayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(binary("velloro"))) GTEST_SKIP() << "the velloro phone tool is not built";
    // A fresh namespace for each test: its interfaces are only what the test makes.
    if (::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no network namespace can be made here (needs root or CAP_SYS_ADMIN)";
    }
    ASSERT_EQ(sh("ip link set lo up"), 0);
    // A tun device named as Tailscale names its own.
    if (sh("ip tuntap add dev tailscale0 mode tun") != 0 || sh("ip link set tailscale0 up") != 0) {
      GTEST_SKIP() << "no tun device can be made in the namespace";
    }
    folder = std::make_unique<TempFolder>("away-e2e");
    root = folder->path();
    ASSERT_FALSE(root.empty());
    for (const char* sub : {"config/velloro", "phone", "bin"}) fs::create_directories(root / sub);
    x = std::make_unique<PrivateX>("640x480x24");
    ASSERT_TRUE(x->running()) << "Xvfb did not start";
    bus = std::make_unique<PrivateBus>(root, "bus");
    ASSERT_FALSE(bus->address.empty()) << "no bus daemon";
  }
  void TearDown() override {
    ::close(hostInput);
    host.stop();
    bus.reset();
    x.reset();
    folder.reset();
  }

  // A home network beside the tunnel.
  void addEthernet(const std::string& address) {
    ASSERT_EQ(sh("ip link add eth0 type veth peer name eth0peer"), 0);
    ASSERT_EQ(sh("ip link set eth0 up"), 0);
    ASSERT_EQ(sh("ip addr add " + address + " dev eth0"), 0);
  }
  void addTunnelAddress(const std::string& address) {
    ASSERT_EQ(sh("ip addr add " + address + "/32 dev tailscale0"), 0);
  }

  std::vector<std::string> environment() const {
    auto env = hostEnvironment(root, x->name(), bus->address);
    for (auto& entry : env) {
      if (entry.rfind("PATH=", 0) == 0)
        entry = "PATH=" + (root / "bin").string() + ":/usr/bin:/bin";
    }
    return env;
  }
  // The phone keeps its pairings apart from the host's secrets.
  std::vector<std::string> phoneEnvironment() const {
    auto env = environment();
    for (auto& entry : env) {
      if (entry.rfind("XDG_DATA_HOME=", 0) == 0)
        entry = "XDG_DATA_HOME=" + (root / "phone").string();
    }
    return env;
  }

  // The standard ports: the namespace is ours. Typed commands go to `hostInput`.
  void startHost(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {binary("velloro-host").string(), "--headless"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host = spawn(argv, environment(), root / "host.out", Child::Options::inputPipe(&hostInput));
  }

  // Pairs the phone tool with the code on the host's terminal, through `address`.
  void pairPhone(const std::string& address) {
    ASSERT_TRUE(waitFor([&] { return !lastLineValue(output(), "Code ").empty(); })) << output();
    Child pair = spawn({binary("velloro").string(), "pair", "--host", address, "--port",
                        lastLineValue(output(), "Port "), "--code",
                        lastLineValue(output(), "Code "), "--phone-name", "Test phone"},
                       phoneEnvironment(), root / "pair.out");
    ASSERT_EQ(pair.wait(20s), 0) << readFile(root / "pair.out") << output();
  }

  // The phone's own pairing, as the tool stored it.
  velloro::Pairing phonePairing() const {
    ::setenv("XDG_DATA_HOME", (root / "phone").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
    const auto read = velloro::KeychainBlob::load("app.velloro.phone.pairings");
    EXPECT_EQ(read.status, velloro::KeychainBlob::ReadStatus::found);
    const auto list = nlohmann::json::parse(read.bytes.begin(), read.bytes.end(), nullptr, false);
    EXPECT_TRUE(list.is_array() && list.size() == 1) << list.dump();
    auto pairing = velloro::decodePairing(velloro::toBytes(list.at(0).dump()));
    EXPECT_TRUE(pairing);
    return *pairing;
  }

  // A notification server on the private bus that keeps what it is asked to show.
  void serveNotifications() {
    auto& object = bus->serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    object.registerMethod("Notify")
        .onInterface("org.freedesktop.Notifications")
        .implementedAs([this](const std::string&, std::uint32_t, const std::string&,
                              const std::string& summary, const std::string& body,
                              const std::vector<std::string>&,
                              const std::map<std::string, sdbus::Variant>&, std::int32_t) {
          std::lock_guard lock(mutex);
          shown.emplace_back(summary, body);
          return static_cast<std::uint32_t>(shown.size());
        });
    object.registerMethod("CloseNotification")
        .onInterface("org.freedesktop.Notifications")
        .implementedAs([](std::uint32_t) {});
    object.finishRegistration();
    bus->run();
  }

  fs::path logFile() const { return root / "state" / "velloro" / "VelloroHost.log"; }
  std::string log() const { return readFile(logFile()); }
  std::string output() const { return readFile(root / "host.out"); }

  std::unique_ptr<TempFolder> folder;
  fs::path root;
  std::unique_ptr<PrivateX> x;
  std::unique_ptr<PrivateBus> bus;
  Child host;
  int hostInput = -1;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;  // summary, body
};

TEST_F(AwayE2ETest, TailscaleAddressIsShownAndOfferedAfterTheHomeAddress) {
  addEthernet("192.168.1.5/24");
  addTunnelAddress("100.128.0.1");  // outside 100.64.0.0/10
  std::ofstream(root / "bin" / "tailscale") << "#!/bin/sh\nexit 0\n";
  fs::permissions(root / "bin" / "tailscale", fs::perms::owner_all);

  startHost({"--show-code"});
  ASSERT_TRUE(waitFor([&] { return !lastLineValue(output(), "Code ").empty(); })) << output();
  EXPECT_TRUE(has(output(), "\nTailscale is installed but not connected\n")) << output();
  EXPECT_TRUE(has(output(), "\n192.168.1.5\n")) << output();  // the only address offered

  addTunnelAddress("100.101.102.103");
  // Picked up by the two-second refresh; the bound leaves room for a busy machine.
  ASSERT_TRUE(waitFor([&] { return has(output(), "\nTailscale is on (100.101.102.103)\n"); }, 6s))
      << output();
  EXPECT_FALSE(has(log(), "ailscale")) << log();

  type(hostInput, "s\ns\n");  // a new code, made with the addresses of now
  ASSERT_TRUE(waitFor([&] { return has(output(), "192.168.1.5  \u00b7  100.101.102.103\n"); }))
      << output();
  // Paired through the invitation URL, the phone keeps the invitation's addresses.
  const auto at = output().rfind("\nvelloro://pair?");
  ASSERT_NE(at, std::string::npos);
  const auto url = output().substr(at + 1, output().find('\n', at + 1) - at - 1);
  Child pair = spawn({binary("velloro").string(), "pair", url, "--phone-name", "Test phone"},
                     phoneEnvironment(), root / "pair.out");
  ASSERT_EQ(pair.wait(20s), 0) << readFile(root / "pair.out") << output();
  const auto both = nlohmann::json::array({"192.168.1.5", "100.101.102.103"});
  Child list =
      spawn({binary("velloro").string(), "pairings"}, phoneEnvironment(), root / "pairings.out");
  ASSERT_EQ(list.wait(10s), 0);
  const auto pairing = nlohmann::json::parse(readFile(root / "pairings.out"), nullptr, false);
  ASSERT_TRUE(pairing.is_object()) << readFile(root / "pairings.out");
  EXPECT_EQ(pairing["hosts"], both);
  // The access reply offers the same list.
  Child reach = spawn({binary("velloro").string(), "reach", "192.168.1.5"}, phoneEnvironment(),
                      root / "reach.out");
  ASSERT_EQ(reach.wait(15s), 0) << readFile(root / "reach.out");
  const auto reached = nlohmann::json::parse(readFile(root / "reach.out"), nullptr, false);
  EXPECT_EQ(reached.value("hosts", nlohmann::json()), both) << readFile(root / "reach.out");
}

TEST_F(AwayE2ETest, SessionFromAwayIsNotifiedAndLogged) {
  addTunnelAddress("100.101.102.103");  // the only way in
  serveNotifications();
  startHost({"--show-code"});
  pairPhone("100.101.102.103");
  type(hostInput, "a 1\n");
  ASSERT_TRUE(waitFor([&] { return has(output(), "Test phone may now connect from away."); }))
      << output();

  Child session = spawn({binary("velloro").string(), "session", "--timeout", "10", "--linger", "3"},
                        phoneEnvironment(), root / "session.out");
  EXPECT_EQ(session.wait(30s), 0) << readFile(root / "session.out") << output();
  EXPECT_TRUE(has(readFile(root / "session.out"), "\"remote\":true"))
      << readFile(root / "session.out");
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lock(mutex);
    return !shown.empty();
  })) << log();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Velloro");
    EXPECT_EQ(shown[0].second, "Test phone is using this computer from away from home.");
  }
  EXPECT_TRUE(has(log(), "session: started, from away")) << log();
  EXPECT_TRUE(has(output(), "Connected to Test phone, away from home")) << output();
  const auto defaults = nlohmann::json::parse(
      readFile(root / "config" / "velloro" / "defaults.json"), nullptr, false);
  ASSERT_TRUE(defaults.contains("awaySessions")) << defaults.dump();
  const auto& sessions = defaults["awaySessions"];
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["name"], "Test phone");
  EXPECT_EQ(sessions[0]["device"], phonePairing().device.value_or(""));
}

// A registered phone that is not connected gets the alert through the relay, sealed for its
// key; when the relay does not answer within 10 seconds, the alert waits for the next session.
TEST_F(AwayE2ETest, AlertsWithoutASessionArePushedOrHeld) {
  addEthernet("192.168.1.5/24");
  ASSERT_TRUE(velloro::test::makeRelayCertificates(root / "relay"));
  const auto answer = root / "relay" / "answer";
  std::ofstream(answer) << "200";
  velloro::test::Relay relay(root / "relay", root / "relay" / "requests.jsonl", answer.string());
  ASSERT_FALSE(relay.port().empty()) << "the relay did not start";
  std::ofstream(root / "config" / "velloro" / "defaults.json") << nlohmann::json{
      {"pushRelayURL", relay.url()},
      {"pushRelayCAFile", (root / "relay" / "ca.pem").string()}}.dump();

  startHost({"--show-code"});
  pairPhone("192.168.1.5");
  const auto pairing = phonePairing();
  ASSERT_TRUE(pairing.device);
  const std::string token(64, 'e');
  const velloro::HostCommand registration = velloro::cmd::PushToken{
      token, true, pairing.device,
      velloro::DeviceProof::make(velloro::DeviceProof::Purpose::push, pairing.key, token)};
  const auto command = nlohmann::json::parse(velloro::toString(velloro::encodeJSON(registration)));
  // A malformed token (upper case) with a valid proof: stored nowhere, and not logged as stored.
  const std::string malformed(64, 'E');
  const velloro::HostCommand badRegistration = velloro::cmd::PushToken{
      malformed, true, pairing.device,
      velloro::DeviceProof::make(velloro::DeviceProof::Purpose::push, pairing.key, malformed)};
  const auto badCommand =
      nlohmann::json::parse(velloro::toString(velloro::encodeJSON(badRegistration)));

  // First session: the phone registers its token, then leaves.
  int sessionInput = -1;
  Child session =
      spawn({binary("velloro").string(), "session", "--timeout", "10", "--linger", "1"},
            phoneEnvironment(), root / "session1.out", Child::Options::inputPipe(&sessionInput));
  type(sessionInput, nlohmann::json{{"command", badCommand}}.dump() + "\n" +
                         nlohmann::json{{"command", command}}.dump() + "\n");
  ASSERT_TRUE(waitFor([&] { return has(log(), "push: device registered"); })) << log();
  EXPECT_EQ(log().find("push: device registered"), log().rfind("push: device registered"));
  EXPECT_FALSE(has(readFile(root / "config" / "velloro" / "defaults.json"), malformed));
  ::close(sessionInput);
  EXPECT_EQ(session.wait(15s), 0) << readFile(root / "session1.out");
  ASSERT_TRUE(waitFor([&] { return has(log(), "session: ended"); })) << log();

  auto notify = [&](const std::string& title, const std::string& text) {
    Child sender = spawn({binary("velloro-host").string(), "--notify", title, text}, environment(),
                         root / "notify.out");
    EXPECT_EQ(sender.wait(10s), 0) << readFile(root / "notify.out");
  };
  notify("Backup done", "All 3 folders were saved.");
  ASSERT_TRUE(waitFor([&] { return has(log(), "push: sent"); })) << log();
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["token"], token);
  EXPECT_EQ(body["sandbox"], true);
  const auto opened = velloro::PushEnvelope::open(body["data"].get<std::string>(), pairing.key);
  ASSERT_TRUE(opened) << body.dump();
  EXPECT_EQ(opened->title, "Backup done");
  EXPECT_EQ(opened->text, "All 3 folders were saved.");

  // The one slow case: the relay takes the request and never answers.
  std::ofstream(answer) << "never";
  notify("Printer", "Out of paper.");
  ASSERT_TRUE(waitFor([&] { return relay.requests().size() == 2; })) << log();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return has(log(), "push: failed (0)"); }, 15s)) << log();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 9s);

  Child next = spawn({binary("velloro").string(), "session", "--timeout", "10", "--linger", "4"},
                     phoneEnvironment(), root / "session2.out");
  EXPECT_EQ(next.wait(30s), 0) << readFile(root / "session2.out");
  const auto seen = readFile(root / "session2.out");
  EXPECT_TRUE(has(seen, "\"alert\"") && has(seen, "Out of paper.")) << seen;
  EXPECT_FALSE(has(seen, "Backup done")) << seen;  // delivered by push, not held
}

}  // namespace
