// The desktop integration against real D-Bus daemons: the alert signal, desktop notifications
// and logind's inhibitor, each answered by a small peer that owns the service's name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/app/host_system.h"
#include "host/platform/dbus.h"
#include "tests/support/bus.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a session bus and a system bus of its own in a fresh folder, and points the
// process environment at them. A test therefore creates its HostSystem only after SetUp, and may
// change the addresses, since the next SetUp sets them again.
class DBusIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velloro-dbus-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    session = std::make_unique<test::PrivateBus>(folder, "session");
    system = std::make_unique<test::PrivateBus>(folder, "system");
    // An empty address means that the daemon did not start. Stopping here keeps it out of the
    // environment.
    ASSERT_FALSE(session->address.empty() || system->address.empty()) << "no bus daemon";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address.c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system->address.c_str(), 1);
    // One place for the log of every test here (its path is fixed at the first line).
    ::setenv("XDG_STATE_HOME", (fs::temp_directory_path() / "velloro-dbus-test-log").c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  // The buses go before the folder they were given. The error_code overload keeps a failed removal
  // from throwing.
  void TearDown() override {
    session.reset();
    system.reset();
    std::error_code error;
    fs::remove_all(folder, error);
  }

  // A peer on `bus` owning `name`, with one object at `path`.
  sdbus::IObject& serve(test::PrivateBus& bus, const std::string& name, const std::string& path) {
    // Remembered so that the test can call served->run() once its methods are registered. Serving
    // on another bus replaces it.
    served = &bus;
    return bus.serve(name, path);
  }

  // Runs the loop in slices of 10 ms, at most 200 of them, so about 2 s while there is work.
  // Without restart() a context that once ran out of work would return at once from every later
  // run. The condition is tested a last time after the final slice.
  template <class Condition>
  bool runUntil(asio::io_context& io, Condition condition) {
    for (int i = 0; i < 200 && !condition(); ++i) {
      io.restart();
      io.run_for(10ms);
    }
    return condition();
  }

  fs::path folder;
  std::unique_ptr<test::PrivateBus> session;
  std::unique_ptr<test::PrivateBus> system;
  // Not owned: points at one of the two buses above, and is null until serve() is called.
  test::PrivateBus* served = nullptr;
};

TEST_F(DBusIntegrationTest, AlertSignalsArriveOnTheMainLoop) {
  asio::io_context io;
  auto host = HostSystem::create(io);
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> seen;
  // The callback refers to `seen`, which is declared first and so outlives the observation.
  auto observation = host->observeAlerts(
      [&](const std::optional<std::string>& title, const std::optional<std::string>& text) {
        seen.emplace_back(title, text);
      });
  ASSERT_NE(observation, nullptr);

  ASSERT_TRUE(emitAlertSignal("Build done", "All green"));
  ASSERT_TRUE(runUntil(io, [&] { return seen.size() == 1; }));
  EXPECT_EQ(seen[0].first, std::optional<std::string>("Build done"));
  EXPECT_EQ(seen[0].second, std::optional<std::string>("All green"));

  // Other senders: arguments that are missing or not text count as absent.
  const std::string send =
      "dbus-send --bus=" + session->address + " --type=signal /x app.velloro.host.alert ";
  // A non-zero status means the shell or dbus-send failed, which would otherwise look like a
  // signal that never arrived.
  ASSERT_EQ(std::system((send + "string:OnlyTitle").c_str()), 0);
  ASSERT_TRUE(runUntil(io, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1].first, std::optional<std::string>("OnlyTitle"));
  EXPECT_FALSE(seen[1].second.has_value());
  ASSERT_EQ(std::system((send + "int32:5 string:text").c_str()), 0);
  ASSERT_TRUE(runUntil(io, [&] { return seen.size() == 3; }));
  EXPECT_FALSE(seen[2].first.has_value());

  // Without its observation the callback must stay silent. Nothing marks the absence of a call, so
  // the loop simply runs for 100 ms and the count has to remain 3.
  observation.reset();
  ASSERT_TRUE(emitAlertSignal("After", ""));
  io.restart();
  io.run_for(100ms);
  EXPECT_EQ(seen.size(), 3u);
}

// A signal that a synchronous call on the same connection reads while it waits for its
// reply sits in the connection's queue, and the socket shows nothing more to read.
TEST_F(DBusIntegrationTest, AnAlertReadDuringAnotherCallIsStillHandled) {
  asio::io_context io;
  auto host = HostSystem::create(io);
  int seen = 0;
  auto observation = host->observeAlerts(
      [&](const std::optional<std::string>&, const std::optional<std::string>&) { ++seen; });
  ASSERT_NE(observation, nullptr);
  io.run_for(50ms);

  ASSERT_TRUE(emitAlertSignal("During", "a call"));
  std::this_thread::sleep_for(100ms);  // in our socket now, not yet handled
  // The answer is ignored. The call is made because waiting for its reply also reads the alert off
  // the socket and into the queue.
  host->notificationsDenied([](bool) {});
  // A loop that woke only for a readable socket would leave the count at 0 until runUntil gives
  // up.
  EXPECT_TRUE(runUntil(io, [&] { return seen == 1; }));
}

TEST_F(DBusIntegrationTest, NotificationsArePostedAndClosedByPrefix) {
  asio::io_context io;
  auto host = HostSystem::create(io);
  bool denied = false;
  // `denied` starts as false and io is not run, so the check below also shows that the callback
  // was called before this returned.
  host->notificationsDenied([&](bool value) { denied = value; });
  EXPECT_TRUE(denied);  // no notification server on the bus

  // Taken by the peer's handlers and by the checks at the end, as the peer answers while this
  // thread waits in its calls.
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, std::string>> posted;  // app, summary, body
  std::vector<std::pair<std::string, std::string>> icons;  // app_icon, the desktop-entry hint
  std::vector<std::uint32_t> closed;
  // The three posts get 7, 8 and 9, so the host can close the right ones only by keeping the ids
  // it was given.
  std::uint32_t next = 7;
  auto& object = serve(*session, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
  object.registerMethod("Notify")
      .onInterface("org.freedesktop.Notifications")
      .implementedAs([&](const std::string& app, std::uint32_t, const std::string& icon,
                         const std::string& summary, const std::string& body,
                         const std::vector<std::string>&,
                         const std::map<std::string, sdbus::Variant>& hints, std::int32_t) {
        std::lock_guard lock(mutex);
        posted.emplace_back(app, summary, body);
        // A missing hint is recorded as "(none)" and shows up as a plain mismatch in the last
        // check.
        const auto entry = hints.find("desktop-entry");
        icons.emplace_back(
            icon, entry == hints.end() ? std::string("(none)") : entry->second.get<std::string>());
        return next++;
      });
  object.registerMethod("CloseNotification")
      .onInterface("org.freedesktop.Notifications")
      .implementedAs([&](std::uint32_t id) {
        std::lock_guard lock(mutex);
        closed.push_back(id);
      });
  // Both methods are registered before this publishes the object, and the peer is run only
  // afterwards, so the host never meets a half-built service.
  object.finishRegistration();
  served->run();

  host->notificationsDenied([&](bool value) { denied = value; });
  EXPECT_FALSE(denied);
  host->postNotification("away.D1.A", "Velloro",
                         "Anna is using this computer from away from home.");
  host->postNotification("away.D2.B", "Velloro", "Ben is using this computer from away from home.");
  host->postNotification("away.D1.C", "Velloro",
                         "Anna is using this computer from away from home.");
  // The prefix ends with a dot and matches the names ending in A and C, ids 7 and 9. Id 8 belongs
  // to D2 and must stay open.
  host->removeNotifications("away.D1.");
  // Locked only after the last call to the host: the handlers need the mutex to answer, so holding
  // it earlier would block their replies.
  std::lock_guard lock(mutex);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(std::get<1>(posted[0]), "Velloro");
  EXPECT_EQ(std::get<2>(posted[1]), "Ben is using this computer from away from home.");
  EXPECT_EQ(closed, (std::vector<std::uint32_t>{7, 9}));
  // The installed desktop file and icon are both app.velloro.host.
  EXPECT_EQ(icons[0],
            (std::pair<std::string, std::string>{"app.velloro.host", "app.velloro.host"}));
}

// The peer stands in for logind with a pipe: the host gets the write end as its lock and the test
// keeps the read end, which shows when the lock is closed.
TEST_F(DBusIntegrationTest, KeepAwakeHoldsALogindInhibitorWhileItRuns) {
  std::mutex mutex;
  std::vector<std::string> request;
  // Stays -1 if Inhibit is never called, which the check before poll catches.
  int lockRead = -1;
  auto& object = serve(*system, "org.freedesktop.login1", "/org/freedesktop/login1");
  object.registerMethod("Inhibit")
      .onInterface("org.freedesktop.login1.Manager")
      .implementedAs([&](const std::string& what, const std::string& who, const std::string& why,
                         const std::string& mode) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        std::lock_guard lock(mutex);
        request = {what, who, why, mode};
        lockRead = fds[0];
        // adopt_fd hands over the descriptor without duplicating it, so the peer's write end
        // closes with this object. A leftover copy here would keep the pipe open after the host
        // lets go.
        return sdbus::UnixFd(fds[1], sdbus::adopt_fd);
      });
  object.finishRegistration();
  served->run();

  asio::io_context io;
  auto host = HostSystem::create(io);
  auto activity = host->beginAwakeActivity("Reachable from away");
  ASSERT_NE(activity, nullptr);
  int readEnd = -1;
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(request,
              (std::vector<std::string>{"sleep", "Velloro Host", "Reachable from away", "block"}));
    readEnd = lockRead;
  }
  ASSERT_GE(readEnd, 0);
  pollfd wait{readEnd, POLLIN, 0};
  EXPECT_EQ(::poll(&wait, 1, 100), 0);  // held: the lock is still open
  activity.reset();
  // A closed write end is reported as POLLHUP, which poll returns even though only POLLIN was
  // asked for.
  EXPECT_EQ(::poll(&wait, 1, 2000), 1);  // released: the other end is closed
  char byte = 0;
  // Reading 0 bytes means end of file, which tells a closed lock from a byte written into the
  // pipe.
  EXPECT_EQ(::read(readEnd, &byte, 1), 0);
  ::close(readEnd);
}

// Covers two failures with the same result, null: a system bus on which the name has no owner, and
// an address with no bus behind it.
TEST_F(DBusIntegrationTest, WithoutLogindKeepAwakeGivesNothing) {
  asio::io_context io;
  auto host = HostSystem::create(io);
  EXPECT_EQ(host->beginAwakeActivity("Reachable from away"), nullptr);  // nobody owns login1
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder / "none").string()).c_str(), 1);
  // Created after the address was changed, so this host looks for the system bus at a path where
  // no socket exists.
  auto other = HostSystem::create(io);
  EXPECT_EQ(other->beginAwakeActivity("Reachable from away"), nullptr);  // no system bus
}

}  // namespace
}  // namespace velloro
