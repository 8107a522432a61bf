// The lock state read from real D-Bus daemons: one standing in for the system bus with a
// login1 session object, one session bus with a screen saver.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/server/lock_state.h"
#include "tests/integration/security/child_process.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private bus daemon and, on it, a service of our own on its own event loop thread.
class Bus {
 public:
  Bus(const fs::path& root, const std::string& label) {
    auto config = root / (label + ".conf");
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (root / label).string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    daemon = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                 "--print-address=1"},
        std::map<std::string, std::string>{});
    if (auto line = daemon->firstLine(5s)) address = *line;
  }
  ~Bus() {
    objects.clear();
    if (service) service->leaveEventLoop();
    service.reset();
    daemon.reset();
  }

  sdbus::IObject& serve(const std::string& name, const std::string& path) {
    if (!service) service = sdbus::createSessionBusConnectionWithAddress(address);
    service->requestName(name);
    objects.push_back(sdbus::createObject(*service, path));
    return *objects.back();
  }
  void run() { service->enterEventLoopAsync(); }

  std::string address;
  std::unique_ptr<test::ChildProcess> daemon;
  std::unique_ptr<sdbus::IConnection> service;
  std::vector<std::unique_ptr<sdbus::IObject>> objects;
};

class LockStateOverBus : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velloro-lock-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root = pattern;
    for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      kept.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : kept) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void serveLogind(Bus& bus) {
    auto& session = bus.serve("org.freedesktop.login1", "/org/freedesktop/login1/session/auto");
    session.registerProperty("LockedHint")
        .onInterface("org.freedesktop.login1.Session")
        .withGetter([this] { return lockedHint.load(); });
    session.finishRegistration();
  }
  void serveScreenSaver(Bus& bus) {
    auto& saver = bus.serve("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver");
    saver.registerMethod("GetActive")
        .onInterface("org.freedesktop.ScreenSaver")
        .implementedAs([this] { return saverActive.load(); });
    saver.finishRegistration();
  }

  fs::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
  std::atomic<bool> lockedHint{false};
  std::atomic<bool> saverActive{false};
  asio::io_context io;
};

TEST_F(LockStateOverBus, LogindAnswersFirstAndTheScreenSaverOnlyWithoutIt) {
  Bus system(root, "system");
  Bus session(root, "session");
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
  lockedHint = true;
  EXPECT_TRUE(state->isScreenLocked());
  // An active screen saver without a lock is not a locked screen while logind answers.
  lockedHint = false;
  saverActive = true;
  EXPECT_FALSE(state->isScreenLocked());
}

TEST_F(LockStateOverBus, WithoutLogindTheScreenSaverDecidesAndWithoutBusesItIsUnlocked) {
  Bus system(root, "system");  // a system bus on which nobody provides login1
  Bus session(root, "session");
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
  EXPECT_FALSE(LockState::create(io)->isScreenLocked());
}

}  // namespace
}  // namespace velloro
