// The push sender against a real HTTPS relay on loopback, trusted through "pushRelayCAFile".

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/app/defaults.h"
#include "host/away/relay_push_sender.h"
#include "host/platform/log.h"
#include "host/platform/log_testing.h"
#include "kit/security/push_envelope.h"
#include "tests/integration/away/relay.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two different keys show whom a message was sealed for: what opens with kKey1 must stay closed to
// kKey2.
const Bytes kKey1(32, 0x11);
const Bytes kKey2(32, 0x22);
const std::string kToken1(64, 'a');
const std::string kToken2(64, 'b');

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// expectation.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after the start of each hit, so overlapping hits count: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each test starts its relay first, then creates its sender as a local on `io`; the sender is thus
// gone before TearDown ends the relay.
class PushRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("velloro-push-relay-" + std::to_string(::getpid()));
    // A crashed run with the same process id may have left its folder behind.
    fs::remove_all(dir);
    fs::create_directories(dir / "state");
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    for (const char* proxy :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(proxy);
    }
    // Comes after XDG_STATE_HOME is set, because log() reads the file below that folder.
    resetLogPathForTesting();
    ASSERT_TRUE(test::makeRelayCertificates(dir / "trusted"));
    ASSERT_TRUE(test::makeRelayCertificates(dir / "stranger"));
  }
  void TearDown() override {
    // The relay keeps its requests in `dir`, so it has to end before the folder is removed.
    relay.reset();
    flushLog();
    fs::remove_all(dir);
  }

  // Starts the relay with the certificate of `name`, answering `answer`; the sender trusts
  // the "trusted" CA only.
  void startRelay(const std::string& answer, const std::string& name = "trusted") {
    // The relay comes before the defaults because its URL contains the port it reports on
    // starting.
    relay = std::make_unique<test::Relay>(dir / name, requests(), answer);
    port = relay->port();
    ASSERT_FALSE(port.empty()) << "the relay did not start";
    defaults = std::make_unique<Defaults>(dir / "defaults.json");
    defaults->set("pushRelayURL", relay->url());
    defaults->set("pushRelayCAFile", (dir / "trusted" / "ca.pem").string());
  }

  fs::path requests() const { return dir / "requests.jsonl"; }
  std::string log() {
    flushLog();
    return readFile(dir / "state" / "velloro" / "VelloroHost.log");
  }

  // Sends one alert and runs the loop until its completion (or 20 s).
  std::optional<bool> send(RelayPushSender& sender, const std::string& title,
                           const std::string& text, std::function<void()> meanwhile = {}) {
    std::optional<bool> result;
    // Counted apart from `result`, which could not show that the completion ran twice.
    int calls = 0;
    sender.sendAlert(title, text, [&](bool sent) {
      ++calls;
      result = sent;
    });
    // Runs after the alert is handed over but before the loop turns here, so it can change the
    // sender while requests are under way.
    if (meanwhile) meanwhile();
    // The timer gives the loop work, so run_one() waits for the answer, and it stops the loop if
    // none comes.
    asio::steady_timer guard(io);
    guard.expires_after(20s);
    guard.async_wait([&](const std::error_code& error) {
      if (!error) io.stop();
    });
    while (!result && !io.stopped()) io.run_one();
    guard.cancel();
    // A stopped context runs nothing until restarted. The poll then runs the cancelled timer's
    // handler, which must not linger into the next send(), and any second completion that is
    // ready.
    io.restart();
    io.poll();
    EXPECT_EQ(calls, 1);
    return result;
  }

  fs::path dir;
  asio::io_context io;
  std::unique_ptr<test::Relay> relay;
  std::unique_ptr<Defaults> defaults;
  std::string port;
};

// Two phones registered, one of them removed since: one request, sealed for the other.
TEST_F(PushRelayTest, AlertIsSealedForTheRegisteredPhoneAndAnsweredSent) {
  startRelay("200");
  auto sender =
      RelayPushSender::create(io, storedValues(*defaults), {{"D1", kKey1}, {"D2", kKey2}});
  sender->registerTarget("D1", kToken1, true);
  sender->registerTarget("D2", kToken2, false);
  // D2 keeps its token but loses its key, which is what unpairing looks like here.
  sender->setKeys({{"D1", kKey1}});
  ASSERT_TRUE(sender->hasTarget());

  EXPECT_EQ(send(*sender, "Backup done", "All 3 folders were saved."), true);
  const auto seen = relay->requests();
  ASSERT_EQ(seen.size(), 1u) << readFile(requests());
  EXPECT_EQ(seen[0]["path"], "/v1/push");
  EXPECT_EQ(seen[0]["contentType"], "application/json");
  const auto body = nlohmann::json::parse(seen[0]["body"].get<std::string>());
  // Exactly token, sandbox and data: the title and text must not travel in the clear beside the
  // sealed copy.
  ASSERT_EQ(body.size(), 3u) << body.dump();
  EXPECT_EQ(body["token"], kToken1);
  EXPECT_EQ(body["sandbox"], true);
  const auto opened = PushEnvelope::open(body["data"].get<std::string>(), kKey1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->title, "Backup done");
  EXPECT_EQ(opened->text, "All 3 folders were saved.");
  EXPECT_FALSE(PushEnvelope::open(body["data"].get<std::string>(), kKey2));
  EXPECT_EQ(count(log(), "push: sent"), 1u) << log();
}

// 410: the token is gone, unless the phone registered a new one while the request ran.
TEST_F(PushRelayTest, GoneRemovesTheTargetThatWasUsed) {
  startRelay("410");
  // By name: looked up by the loop's resolver before curl connects.
  defaults->set("pushRelayURL", "https://localhost:" + port + "/");
  auto sender =
      RelayPushSender::create(io, storedValues(*defaults), {{"D1", kKey1}, {"D2", kKey2}});
  sender->registerTarget("D1", kToken1, false);
  sender->registerTarget("D2", kToken2, false);
  const std::string renewed(64, 'c');
  // D2 gets its new token while the request with kToken2 is pending, so that request's 410 must
  // not remove the new one.
  EXPECT_EQ(send(*sender, "T", "x", [&] { sender->registerTarget("D2", renewed, false); }), false);
  EXPECT_EQ(relay->requests().size(), 2u);
  EXPECT_EQ(count(log(), "push: failed (410)"), 2u) << log();

  // A second Defaults object reads the file again, so this checks what was saved and not the
  // sender's memory.
  const auto stored = Defaults(dir / "defaults.json").value("pushTargets");
  EXPECT_FALSE(stored.contains("D1")) << stored.dump();
  ASSERT_TRUE(stored.contains("D2")) << stored.dump();
  EXPECT_EQ(stored["D2"]["token"], renewed);
}

TEST_F(PushRelayTest, UntrustedCertificateFailsWithStatusZeroAndNothingArrives) {
  startRelay("200", "stranger");
  auto sender = RelayPushSender::create(io, storedValues(*defaults), {{"D1", kKey1}});
  sender->registerTarget("D1", kToken1, false);
  EXPECT_EQ(send(*sender, "T", "x"), false);
  EXPECT_TRUE(relay->requests().empty());
  // Status 0 stands for no HTTP answer at all, since the TLS handshake fails before a request is
  // sent.
  EXPECT_NE(log().find("push: failed (0)"), std::string::npos) << log();
  EXPECT_EQ(log().find("push: sent"), std::string::npos);
  // The target stays: only the relay's 410 removes one.
  EXPECT_TRUE(sender->hasTarget());
}

}  // namespace
}  // namespace velloro
