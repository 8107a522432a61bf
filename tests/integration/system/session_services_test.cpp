// logind and the screen saver as seen by the system actions: a recording stand-in for both on
// private dbus-daemons, one as the system bus and one as the session bus.

#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "host/input/input_injector.h"
#include "host/input/system_actions_desktop.h"
#include "host/platform/log.h"
#include "host/platform/process_runner.h"
#include "tests/support/bus.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;

class NoTools final : public ToolRunner {
 public:
  bool runTool(const std::string& path, const std::vector<std::string>&) override {
    ran.push_back(path);
    return false;
  }
  bool runToolThen(const std::string& path, const std::vector<std::string>& arguments,
                   Exited) override {
    return runTool(path, arguments);
  }
  std::vector<std::string> ran;
};

class NoInjector final : public InputInjector {
 public:
  void handle(const InputEvent&) override {}
  void typeText(const std::string&) override {}
  void releaseAll() override {}
  void setDisplayBounds(const DisplayBounds&) override {}
  void buildLayout() override {}
  std::vector<KeyLabel> keyLabels() override { return {}; }
};

// What the stand-in services were asked, in order; inhibitor read ends to see them released.
struct Record {
  // Held by add(), by take() and by the Inhibit handler while it stores a descriptor.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Pipe read ends in the order of the Inhibit calls. The record owns them until TearDown closes
  // them.
  std::vector<int> locks;
  void add(std::string call) {
    std::lock_guard guard(mutex);
    calls.push_back(std::move(call));
  }
  // Empties the list as it returns it, so each check sees only the calls since the one before.
  std::vector<std::string> take() {
    std::lock_guard guard(mutex);
    return std::exchange(calls, {});
  }
};

// Nothing is ever written to these pipes. While the lock is held, poll runs into its timeout and
// the answer is false; when the last write end is closed, poll wakes up and read returns 0 for end
// of file.
bool released(int readEnd, int waitMs) {
  pollfd wait{readEnd, POLLIN, 0};
  if (::poll(&wait, 1, waitMs) != 1) return false;
  char byte = 0;
  return ::read(readEnd, &byte, 1) == 0;
}

// Each test gets fresh buses and an empty record, while the log directory is shared by the whole
// suite.
class SessionServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static local is made once and lives until the process ends, so the environment names one
    // log directory throughout.
    static std::string state = [] {
      std::string path = "/tmp/velloro-session-log-XXXXXX";
      if (!::mkdtemp(path.data())) std::abort();
      return path;
    }();
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  }
  void SetUp() override {
    char pattern[] = "/tmp/velloro-session-services-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    root = pattern;
    for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      // A variable that was not set is kept as nullopt, so TearDown can unset it instead of
      // leaving it empty.
      kept.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    system = std::make_unique<test::PrivateBus>(root, "system");
    session = std::make_unique<test::PrivateBus>(root, "session");
    ASSERT_FALSE(system->address.empty());
    ASSERT_FALSE(session->address.empty());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system->address.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address.c_str(), 1);
  }
  void TearDown() override {
    // The actions go first, while the buses they talk to are still there to take their last calls.
    actions.reset();
    system.reset();
    session.reset();
    for (int fd : record.locks) ::close(fd);
    for (const auto& [name, value] : kept) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Serves the manager and one session object on the same connection. With refuseSuspend, Suspend
  // is still recorded but answered with an error.
  void serveLogind(bool refuseSuspend = false) {
    auto& manager = system->serve("org.freedesktop.login1", "/org/freedesktop/login1");
    manager.registerMethod("Inhibit")
        .onInterface("org.freedesktop.login1.Manager")
        .implementedAs([this](const std::string& what, const std::string& who,
                              const std::string& why, const std::string& mode) {
          int fds[2];
          EXPECT_EQ(::pipe(fds), 0);
          record.add("Inhibit " + what + "|" + who + "|" + why + "|" + mode);
          // Taken only after add() has returned, since add() locks the same mutex and a std::mutex
          // cannot be locked twice by one thread.
          std::lock_guard guard(record.mutex);
          record.locks.push_back(fds[0]);
          // adopt_fd hands the write end over without duplicating it, so no copy stays open here
          // once the reply is gone. The pipe then ends exactly when the caller drops its lock,
          // which is what released() looks for.
          return sdbus::UnixFd(fds[1], sdbus::adopt_fd);
        });
    manager.registerMethod("Suspend")
        .onInterface("org.freedesktop.login1.Manager")
        .implementedAs([this, refuseSuspend](bool interactive) {
          record.add(std::string("Suspend ") + (interactive ? "true" : "false"));
          if (refuseSuspend) {
            // sdbus turns the exception into an error reply with this name, and the name is what
            // the log check looks for.
            throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "not allowed");
          }
        });
    manager.finishRegistration();
    // The object has to outlive this function, so the bus keeps it next to the manager.
    system->objects.push_back(
        sdbus::createObject(*system->service, "/org/freedesktop/login1/session/auto"));
    auto& user = *system->objects.back();
    user.registerMethod("Lock").onInterface("org.freedesktop.login1.Session").implementedAs([this] {
      record.add("Lock");
    });
    user.finishRegistration();
    system->run();
  }

  void serveScreenSaver() {
    auto& saver = session->serve("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver");
    saver.registerMethod("Inhibit")
        .onInterface("org.freedesktop.ScreenSaver")
        .implementedAs([this](const std::string& who, const std::string& why) {
          record.add("ScreenSaver.Inhibit " + who + "|" + why);
          // A fixed cookie, so the test can see the same number come back in UnInhibit.
          return std::uint32_t{7};
        });
    saver.registerMethod("UnInhibit")
        .onInterface("org.freedesktop.ScreenSaver")
        .implementedAs([this](std::uint32_t cookie) {
          record.add("ScreenSaver.UnInhibit " + std::to_string(cookie));
        });
    saver.registerMethod("Lock").onInterface("org.freedesktop.ScreenSaver").implementedAs([this] {
      record.add("ScreenSaver.Lock");
    });
    saver.registerMethod("SimulateUserActivity")
        .onInterface("org.freedesktop.ScreenSaver")
        .implementedAs([this] { record.add("ScreenSaver.SimulateUserActivity"); });
    saver.finishRegistration();
    session->run();
  }

  // Fills only the session port, so nothing here touches a display, a desktop or a gamma ramp.
  void make() {
    SystemActionPorts ports;
    ports.session = DesktopSession::create(io);
    actions = std::make_unique<DesktopSystemActions>(io, tools, injector, SystemActionsSetup{},
                                                     std::move(ports));
  }

  fs::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
  std::unique_ptr<test::PrivateBus> system, session;
  Record record;
  asio::io_context io;
  NoTools tools;
  NoInjector injector;
  // Declared after the context, the tools and the injector it refers to, so it is destroyed before
  // them.
  std::unique_ptr<DesktopSystemActions> actions;
};

TEST_F(SessionServices, TheSessionActivityHoldsTheIdleLockAndTheScreenSaverUntilItEnds) {
  serveLogind();
  serveScreenSaver();
  make();
  actions->beginActivity("Velloro session");
  // Beginning twice must not take a second lock: the record below holds one call to each service.
  actions->beginActivity("Velloro session");
  EXPECT_EQ(record.take(),
            (std::vector<std::string>{"Inhibit idle|Velloro Host|Velloro session|block",
                                      "ScreenSaver.Inhibit Velloro Host|Velloro session"}));
  ASSERT_EQ(record.locks.size(), 1u);
  // Still held after 100 ms; a lock dropped right after the call would show up here.
  EXPECT_FALSE(released(record.locks[0], 100));
  actions->endActivity();
  // The release may take a moment to reach the pipe, so up to 2 seconds are allowed.
  EXPECT_TRUE(released(record.locks[0], 2000));
  EXPECT_EQ(record.take(), std::vector<std::string>{"ScreenSaver.UnInhibit 7"});

  // Ending the host ends a running activity as well.
  actions->beginActivity("Velloro session");
  // The first read end is still in the list, so the new lock is at index 1.
  ASSERT_EQ(record.locks.size(), 2u);
  actions.reset();
  EXPECT_TRUE(released(record.locks[1], 2000));
}

TEST_F(SessionServices, LockSleepAndWakeReachLogindAndTheScreenSaver) {
  serveLogind();
  serveScreenSaver();
  make();
  actions->lockScreen(nullptr);
  actions->sleepNow();
  actions->declareUserActivity();
  // logind's Lock is enough: no ScreenSaver.Lock follows it. Suspend is asked for without
  // interaction, hence "false".
  EXPECT_EQ(record.take(), (std::vector<std::string>{"Lock", "Suspend false",
                                                     "ScreenSaver.SimulateUserActivity"}));
  EXPECT_TRUE(tools.ran.empty());
}

TEST_F(SessionServices, WithoutLogindTheScreenSaverLocksAndNothingIsHeld) {
  serveScreenSaver();
  make();
  actions->lockScreen(nullptr);
  // The screen saver took the lock request, so no locker program was tried.
  EXPECT_TRUE(tools.ran.empty());
  actions->beginActivity("Velloro session");
  EXPECT_EQ(record.take(),
            (std::vector<std::string>{"ScreenSaver.Lock",
                                      "ScreenSaver.Inhibit Velloro Host|Velloro session"}));
  // Only logind hands out a descriptor; the screen saver's inhibition is just a cookie.
  EXPECT_TRUE(record.locks.empty());
}

TEST_F(SessionServices, ARefusedSuspendIsAnswered) {
  serveLogind(true);
  make();
  actions->sleepNow();
  // The call did arrive, so the refusal comes from the service and not from a missing one.
  EXPECT_EQ(record.take(), std::vector<std::string>{"Suspend false"});
  // The message has to be in the file before it is read.
  flushLog();
  std::ifstream log(std::string(std::getenv("XDG_STATE_HOME")) + "/velloro/VelloroHost.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("system: suspend refused (org.freedesktop.DBus.Error.AccessDenied)"),
            std::string::npos);
}

}  // namespace
}  // namespace velloro
