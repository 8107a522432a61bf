// The real host killed (SIGKILL) in the middle of its work, then started again in the same
// folders: nothing it was writing is left looking complete.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "tests/support/host.h"
#include "tests/support/phone.h"
#include "tests/support/x_server.h"

namespace velloro::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = temp.path();
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    const auto problem = host.start(folder, x.name());
    ASSERT_TRUE(problem.empty()) << problem;
  }
  void TearDown() override { host.stop(); }

  void killHost() {
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    host.stop();  // collects it
  }
  // The same folders again; true once the second start is through.
  bool restartHost() {
    host.start(folder, x.name());
    return waitFor([&] { return count(host.log(), "start: screen recording") == 2; }, 20s);
  }

  TempFolder temp{"crash"};
  fs::path folder;
  PrivateX x{"640x480x24"};
  Host host;
};

TEST_F(Crash, AFileCutOffByACrashNeverHasItsNameAndIsGoneAtTheNextStart) {
  Phone phone;
  auto pairing = phone.pair(host.pairingPort, host.code);
  ASSERT_TRUE(pairing) << host.log();
  ASSERT_TRUE(phone.open(*pairing));
  ASSERT_TRUE(phone.waitUntil(
      0,
      [](std::span<const Arrival> arrivals) {
        return std::any_of(arrivals.begin(), arrivals.end(),
                           [](const Arrival& a) { return a.message.type == MessageType::hello; });
      },
      15s))
      << host.log();

  phone.send(MessageType::fileStart, encodeJSON(FileHeader{"holiday.mov", 50 << 20}));
  for (int i = 0; i < 20; ++i) phone.send(MessageType::fileData, Bytes(1 << 20, 7));
  const auto downloads = folder / "home" / "Downloads" / "Velloro";
  // Killed while the file is being written: 20 of its 50 MiB are there.
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& name : listing(downloads)) {
          std::error_code error;
          if (fs::file_size(downloads / name, error) >= (20u << 20)) return true;
        }
        return false;
      },
      20s))
      << host.log();
  killHost();

  const auto left = listing(downloads);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".")) << "a partial file under a visible name: " << left[0];
  ASSERT_TRUE(restartHost()) << host.log();
  EXPECT_TRUE(listing(downloads).empty()) << listing(downloads).front();
}

// A crash between writing the identity's temporary file and renaming it leaves that file (with
// every device key) beside the real one. The window is too short to hit with a signal, so the
// file is put there while the host is down, as the crash would have left it.
TEST_F(Crash, AStrayIdentityFileIsRemovedAtTheNextStart) {
  Phone phone;
  ASSERT_TRUE(phone.pair(host.pairingPort, host.code)) << host.log();
  killHost();
  const auto secrets = folder / "data" / "velloro" / "secrets";
  std::ofstream(secrets / ".app.velloro.host.identity.Qx81Lm") << R"({"id":"stray","devices":[]})";
  ASSERT_TRUE(restartHost()) << host.log();
  EXPECT_EQ(count(host.log(), "identity: loaded"), 1u) << host.log();
  EXPECT_EQ(listing(secrets), std::vector<std::string>{"app.velloro.host.identity"});
}

}  // namespace
}  // namespace velloro::test
