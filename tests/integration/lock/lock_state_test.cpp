// The lock state read from real D-Bus daemons: one standing in for the system bus with a
// login1 session object, one session bus with a screen saver.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "host/lock/lock_state.h"
#include "tests/support/bus.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;
// Checks how the lock state is worked out from logind and from screen savers, using private bus
// daemons with small fake services on them. A test registers services, runs the bus, points the
// two address variables at it and then creates a `LockState`, which has to come last because it
// finds the buses through the environment. The fake services answer from two shared flags, so a
// test can flip one and ask the same object again. The original variables are saved before and
// restored after each test.
class LockStateOverBus : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velloro-lock-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root = pattern;
    for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
      // The value is copied because later `setenv` calls may invalidate the pointer. An unset
      // variable is kept as no value, which differs from an empty string.
      const char* value = std::getenv(name);
      kept.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : kept) {
      // A variable that was unset before is removed again, since setting it to an empty string
      // would leave it present.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // With an error code the removal does not throw, so a failed cleanup cannot fail the test.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void serveLogind(test::PrivateBus& bus) {
    // On logind the path ending in "auto" stands for the caller's own session, so no session id is
    // needed.
    auto& session = bus.serve("org.freedesktop.login1", "/org/freedesktop/login1/session/auto");
    session.registerProperty("LockedHint")
        .onInterface("org.freedesktop.login1.Session")
        .withGetter([this] { return lockedHint.load(); });
    session.finishRegistration();
  }
  void serveScreenSaver(test::PrivateBus& bus, const std::string& name = "org.freedesktop") {
    // The path follows from the name: "org.mate" gives the service org.mate.ScreenSaver at
    // /org/mate/ScreenSaver.
    auto& saver = bus.serve(name + ".ScreenSaver", "/" + slashes(name) + "/ScreenSaver");
    saver.registerMethod("GetActive").onInterface(name + ".ScreenSaver").implementedAs([this] {
      return saverActive.load();
    });
    saver.finishRegistration();
  }

  static std::string slashes(std::string name) {
    std::replace(name.begin(), name.end(), '.', '/');
    return name;
  }

  fs::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
  // Atomic, as a test changes the flags while the bus callbacks may be reading them.
  std::atomic<bool> lockedHint{false};
  std::atomic<bool> saverActive{false};
  asio::io_context io;
};

TEST_F(LockStateOverBus, LogindAnswersFirstAndTheScreenSaverOnlyWithoutIt) {
  test::PrivateBus system(root, "system");
  test::PrivateBus session(root, "session");
  ASSERT_FALSE(system.address.empty());
  ASSERT_FALSE(session.address.empty());
  serveLogind(system);
  system.run();
  serveScreenSaver(session);
  session.run();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system.address.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address.c_str(), 1);
  auto state = LockState::create(io);

  EXPECT_FALSE(state->isScreenLocked());
  // The object is not created again, so it has to notice the new value on the next question.
  lockedHint = true;
  EXPECT_TRUE(state->isScreenLocked());
  // An active screen saver without a lock is not a locked screen while logind answers.
  lockedHint = false;
  saverActive = true;
  EXPECT_FALSE(state->isScreenLocked());
}

TEST_F(LockStateOverBus, WithoutLogindTheScreenSaverDecidesAndWithoutBusesItIsUnlocked) {
  test::PrivateBus system(root, "system");  // a system bus on which nobody provides login1
  test::PrivateBus session(root, "session");
  serveScreenSaver(session);
  session.run();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system.address.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address.c_str(), 1);
  auto state = LockState::create(io);
  EXPECT_FALSE(state->isScreenLocked());
  saverActive = true;
  EXPECT_TRUE(state->isScreenLocked());

  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root / "none").string()).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "none").string()).c_str(), 1);
  // Neither socket exists, so both connections fail, and a failed connection must count as
  // unlocked.
  EXPECT_FALSE(LockState::create(io)->isScreenLocked());
}

// MATE and XFCE without logind: their lockers answer only on their own names.
TEST_F(LockStateOverBus, TheDesktopsOwnScreenSaverAnswersWhereTheCommonOneIsMissing) {
  for (const char* desktop : {"org.mate", "org.xfce"}) {
    // The names include the desktop so that the two rounds do not share files below the same root.
    test::PrivateBus system(root, std::string("system-") + desktop);
    test::PrivateBus session(root, std::string("session-") + desktop);
    serveScreenSaver(session, desktop);
    session.run();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system.address.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address.c_str(), 1);
    auto state = LockState::create(io);
    // The round before left the flag set.
    saverActive = false;
    EXPECT_FALSE(state->isScreenLocked()) << desktop;
    saverActive = true;
    EXPECT_TRUE(state->isScreenLocked()) << desktop;
  }
}

}  // namespace
}  // namespace velloro
