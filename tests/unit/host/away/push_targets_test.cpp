// The push target store as the sender keeps it in the real defaults file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "host/app/defaults.h"
#include "host/away/relay_push_sender.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Days = std::chrono::duration<int, std::ratio<86400>>;

// 64 characters is the shortest length the cases below expect to be stored. The two tokens differ
// so that a replaced one shows in the comparison.
const std::string kToken(64, 'a');
const std::string kOtherToken(64, 'b');

// Gives each test an empty directory of its own process, named by the process id, so test
// processes running side by side do not share a defaults file.
class PushTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("velloro-push-targets-" + std::to_string(::getpid()));
    // A run that ended before TearDown may have left a directory under the same process id; its
    // files would otherwise count as stored targets.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path file() const { return dir / "defaults.json"; }
  void store(const nlohmann::json& stored) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a Defaults reads it. The pushDevices entry is there for the loop below to check that it
    // disappears.
    std::ofstream(file()) << nlohmann::json{
        {"pushTargets", stored},
        {"pushDevices", {1, 2}}}.dump();
  }
  // The file's whole object, as any later reader sees it.
  nlohmann::json onDisk() const {
    if (!fs::exists(file())) return nlohmann::json::object();  // nothing was ever written
    std::ifstream in(file());
    // With exceptions off, malformed text gives a discarded value that is not an object, so the
    // caller's assertion fails instead of the parse throwing.
    return nlohmann::json::parse(in, nullptr, false);
  }
  double seconds(Clock::time_point t) const { return toReferenceSeconds(t); }

  fs::path dir;
  asio::io_context io;
  // A fixed time in place of the system clock makes ages exact: 31 and 29 days fall on either side
  // of the limit on whatever day the tests run.
  Clock::time_point now = fromReferenceSeconds(800'000'000.0);
};

struct Case {
  const char* name;
  std::function<nlohmann::json(Clock::time_point now)> stored;  // null: nothing stored
  // The clock comes by reference, so an action can let time pass; expected is then given the moved
  // time. Re-registration adds 5 s and expects the later date.
  std::function<void(RelayPushSender&, Clock::time_point& now)> act;
  std::function<nlohmann::json(Clock::time_point now)> expected;  // "pushTargets" afterwards
};

// Stored records are compared whole with this object, so a field added to the stored form must be
// added here too.
nlohmann::json target(const std::string& token, double registered, bool sandbox = false) {
  return {{"token", token}, {"sandbox", sandbox}, {"registered", registered}};
}

TEST_F(PushTargetsTest, StoreFollowsRegistrationsExpiryAndBadRecords) {
  const auto at = [](Clock::time_point t) { return toReferenceSeconds(t); };
  const std::vector<Case> cases = {
      {"upper-case token stores nothing", nullptr,
       [](RelayPushSender& s, auto&) { s.registerTarget("D1", std::string(64, 'A'), false); },
       [](auto) { return nlohmann::json::object(); }},
      {"63 characters store nothing", nullptr,
       [](RelayPushSender& s, auto&) { s.registerTarget("D1", std::string(63, 'a'), false); },
       [](auto) { return nlohmann::json::object(); }},
      {"201 characters store nothing", nullptr,
       [](RelayPushSender& s, auto&) { s.registerTarget("D1", std::string(201, 'a'), false); },
       [](auto) { return nlohmann::json::object(); }},
      {"64 and 200 characters are stored", nullptr,
       [](RelayPushSender& s, auto&) {
         // Both ends of the accepted length are included. D2 has no key in this test and is stored
         // all the same: registering does not depend on the phone being paired.
         s.registerTarget("D1", std::string(64, 'f'), true);
         s.registerTarget("D2", std::string(200, '0'), false);
       },
       [at](auto t) {
         return nlohmann::json{{"D1", target(std::string(64, 'f'), at(t), true)},
                               {"D2", target(std::string(200, '0'), at(t))}};
       }},
      {"re-registration keeps one target with the newer token and date", nullptr,
       [](RelayPushSender& s, auto& t) {
         s.registerTarget("D1", kToken, false);
         t += 5s;
         s.registerTarget("D1", kOtherToken, true);
       },
       [at](auto t) {
         return nlohmann::json{{"D1", target(kOtherToken, at(t), true)}};
       }},
      {"31 days old is swept and the store rewritten, 29 days old stays",
       [at](auto t) {
         return nlohmann::json{{"old", target(kToken, at(t - Days(31)))},
                               {"young", target(kOtherToken, at(t - Days(29)))}};
       },
       [](RelayPushSender& s, auto&) { (void)s.hasTarget(); },
       [at](auto t) {
         return nlohmann::json{{"young", target(kOtherToken, at(t - Days(29)))}};
       }},
      {"a target without a date is swept",
       [at](auto t) {
         // The action below is empty, so the sender must drop D1 and rewrite the store without
         // being asked anything.
         return nlohmann::json{{"D1", {{"token", kToken}, {"sandbox", false}}},
                               {"D2", target(kOtherToken, at(t))}};
       },
       [](RelayPushSender&, auto&) {},
       [at](auto t) {
         return nlohmann::json{{"D2", target(kOtherToken, at(t))}};
       }},
      {"an undecodable store reads as empty and the next write replaces it",
       [at](auto t) {
         // One record with a number for a token spoils the whole store: D2 is well formed, yet it
         // must be gone once D3 is written.
         return nlohmann::json{{"D1", {{"token", 5}, {"sandbox", false}}},
                               {"D2", target(kOtherToken, at(t))}};
       },
       [](RelayPushSender& s, auto&) {
         EXPECT_FALSE(s.hasTarget());
         s.registerTarget("D3", kToken, false);
       },
       [at](auto t) {
         return nlohmann::json{{"D3", target(kToken, at(t))}};
       }},
      {"a store that is not an object reads as empty", [](auto) { return nlohmann::json("{x"); },
       [](RelayPushSender& s, auto&) { EXPECT_FALSE(s.hasTarget()); },
       [](auto) { return nlohmann::json("{x"); }},
      {"withdrawing removes only that phone",
       [at](auto t) {
         return nlohmann::json{{"D1", target(kToken, at(t))}, {"D2", target(kOtherToken, at(t))}};
       },
       [](RelayPushSender& s, auto&) { s.withdrawTarget("D1"); },
       [at](auto t) {
         return nlohmann::json{{"D2", target(kOtherToken, at(t))}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one directory, so the file of the case before has to go first.
    fs::remove(file());
    // A copy for each case, so time passed in one does not reach the next. The sender reads it by
    // reference and sees the steps an action makes.
    auto clock = now;
    if (c.stored) store(c.stored(clock));
    {
      // The inner block ends the sender and then the defaults before the file is read, so what is
      // compared is what they leave behind.
      Defaults defaults(file());
      auto sender = RelayPushSender::create(io, storedValues(defaults), {{"D1", Bytes(32, 1)}},
                                            [&clock] { return clock; });
      c.act(*sender, clock);
    }
    const auto disk = onDisk();
    ASSERT_TRUE(disk.is_object());
    EXPECT_FALSE(disk.contains("pushDevices"));  // the older store goes at creation
    const auto expected = c.expected(clock);
    // No targets may be stored as a missing key or as an empty one. The case with the text {x is
    // not an object, so it takes the other branch and must be found unchanged.
    if (expected.empty() && expected.is_object()) {
      EXPECT_TRUE(!disk.contains("pushTargets") || disk["pushTargets"].empty()) << disk.dump();
    } else {
      // The null default makes a missing key a plain mismatch.
      EXPECT_EQ(disk.value("pushTargets", nlohmann::json()), expected) << disk.dump();
    }
  }
}

TEST_F(PushTargetsTest, HasTargetOnlyForAPhoneThatIsStillPaired) {
  Defaults defaults(file());
  auto sender = RelayPushSender::create(io, storedValues(defaults), {{"D1", Bytes(32, 1)}},
                                        [this] { return now; });
  EXPECT_FALSE(sender->hasTarget());
  // D2 has no key yet, so its target is kept but not counted until setKeys brings one; it need not
  // register again.
  sender->registerTarget("D2", kToken, false);
  EXPECT_FALSE(sender->hasTarget());
  sender->setKeys({{"D1", Bytes(32, 1)}, {"D2", Bytes(32, 2)}});
  EXPECT_TRUE(sender->hasTarget());

  // Nothing to send to: the completion still comes once, on the loop, with false.
  int calls = 0;
  sender->setKeys({});
  sender->sendAlert("T", "x", [&](bool sent) {
    ++calls;
    EXPECT_FALSE(sent);
  });
  // The completion must not run inside sendAlert, so the caller never has to expect it before the
  // call returns. poll() below runs only what is ready, where run() would wait for the sweep's
  // timer.
  EXPECT_EQ(calls, 0);
  io.poll();  // the hourly sweep stays pending
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velloro
