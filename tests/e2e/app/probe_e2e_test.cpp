// `velloro-host --probe-display W H` on Xorg with the dummy driver and on Xvfb: its exit
// status, its log lines and terminal line, and the layout put back also after it was killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/display_server.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TestXServer;

// Runs the probe mode against real X servers and compares the display layout before and after,
// including after a kill in the middle. The fixture points XDG_STATE_HOME at a folder of its own
// in the test process, and the probe inherits it, so log and saved layout copies land where the
// tests look for them. start() has to come first, since it selects the server that layoutText and
// the probe then work with. ResetGuard serves the one test whose server resets when its last
// client leaves.
fs::path hostBinary() {
  const char* dir = std::getenv("VELLORO_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "bin" / "velloro-host";
}

// A client that keeps a resetting X server from resetting while it is held. A connection that
// arrives while the server resets is refused or never answered, so each attempt gets two
// seconds and is tried again.
class ResetGuard {
 public:
  ~ResetGuard() { release(); }
  bool hold(const std::string& display) {
    // Makes up to 50 attempts of at most two seconds plus a pause, so a server that never answers
    // costs about 105 seconds. A guard that already holds a connection returns true at once.
    for (int attempt = 0; attempt < 50 && !connection_; ++attempt) {
      // Shared between one attempt and its thread. `lock` guards the other fields, and `finished`
      // and `abandoned` settle which side has to close the connection.
      struct Attempt {
        std::mutex lock;
        std::condition_variable done;
        xcb_connection_t* connection = nullptr;
        bool finished = false, abandoned = false;
      };
      // Shared ownership, because the detached thread may still be stuck in xcb_connect after
      // hold() has given up on it and returned.
      auto state = std::make_shared<Attempt>();
      // xcb_connect has no time limit of its own, so it runs in a thread that the caller can stop
      // waiting for.
      std::thread([state, display] {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        std::lock_guard guard(state->lock);
        // The caller has gone on to another attempt, so a connection that comes this late is
        // closed here; left open, it would keep the server from resetting.
        if (state->abandoned) {
          xcb_disconnect(c);
          return;
        }
        state->connection = c;
        state->finished = true;
        state->done.notify_all();
      }).detach();
      std::unique_lock guard(state->lock);
      // xcb_connect returns an object even on failure, so the error check is needed to tell a
      // usable connection. The predicate also covers a thread that finished before the wait began.
      if (state->done.wait_for(guard, 2s, [&] { return state->finished; }) &&
          !xcb_connection_has_error(state->connection)) {
        connection_ = state->connection;
        break;
      }
      // The lock is held from the wait up to here, so `finished` cannot change in between: a
      // failed connection is closed on this side, and a pending one is left to the thread.
      if (state->finished) xcb_disconnect(state->connection);
      state->abandoned = true;
      // Released before the pause, so that a late thread can take the lock and see that it was
      // abandoned.
      guard.unlock();
      std::this_thread::sleep_for(100ms);
    }
    return connection_ != nullptr;
  }
  void release() {
    if (connection_) xcb_disconnect(connection_);
    // Cleared so that a second release does nothing and hold() can connect again.
    connection_ = nullptr;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velloro-probe-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    // Changes the environment of the test process itself; spawnProbe passes it on through environ.
    setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::unique_ptr<TestXServer> start(TestXServer::Kind kind, bool resets = false) {
    auto server =
        std::make_unique<TestXServer>(kind, folder / ("x" + std::to_string(++servers)), resets);
    // A server that did not start is returned all the same, and each test decides whether that
    // means skip or fail.
    if (server->running()) server->select();
    return server;
  }

  // Sizes are taken by value because argv needs writable characters that live until the spawn.
  // Only stderr goes to the file. Returns -1 when the program could not be started.
  pid_t spawnProbe(const std::string& errorFile, std::string w = "390", std::string h = "844") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string program = hostBinary().string();
    std::string flag = "--probe-display";
    char* argv[] = {program.data(), flag.data(), w.data(), h.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  struct Run {
    // Stays -1 when the probe did not start or was ended by a signal, which no real exit status
    // can equal.
    int status = -1;
    std::string terminal;
  };
  Run probe(const std::string& w = "390", const std::string& h = "844") {
    const std::string errors = (folder / "stderr.txt").string();
    const pid_t pid = spawnProbe(errors, w, h);
    Run run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      run.status = WEXITSTATUS(status);
    run.terminal = read(errors);
    return run;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string log() { return read(folder / "state" / "velloro" / "VelloroHost.log"); }
  std::string lastLine() {
    std::string text = log();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // For "a\nb" the last newline is at 1, so the text from 2 on is "b". With no newline, npos + 1
    // wraps to 0 and the whole text is returned.
    return text.substr(text.rfind('\n') + 1);
  }
  // A missing state folder counts as no copies, since the error code keeps the iterator from
  // throwing.
  bool savedCopies() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder / "state" / "velloro", error)) {
      if (entry.path().filename().string().rfind("display-layout-", 0) == 0) return true;
    }
    return false;
  }

  // Starts a probe and kills it while its display exists.
  void probeKilledWhileItsDisplayExists() {
    const pid_t pid = spawnProbe((folder / "killed.txt").string());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        test::waitUntil([&] { return log().find("probe: display ") != std::string::npos; }, 10s))
        << log();
    kill(pid, SIGKILL);
    // Waiting for the end makes sure that the probe is gone before the caller looks at the layout.
    waitpid(pid, nullptr, 0);
  }

  fs::path folder;
  int servers = 0;
};

TEST_F(ProbeTest, OnXorgDummyItMakesTheDisplayRemovesItAndSaysHow) {
  auto server = start(TestXServer::Kind::xorgDummy);
  if (!server->running()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
  const std::string before = test::layoutText();
  const auto run = probe();
  EXPECT_EQ(run.status, 0) << run.terminal;
  EXPECT_NE(run.terminal.find("virtual display 390x844 on the spare output DUMMY"),
            std::string::npos)
      << run.terminal;
  const std::string lines = log();
  EXPECT_NE(lines.find("probe: display "), std::string::npos) << lines;
  EXPECT_NE(lines.find("virtual display: removed"), std::string::npos) << lines;
  // Both lines exist by the checks above, so comparing their positions proves that the display was
  // removed after it was reported.
  EXPECT_LT(lines.find("probe: display "), lines.find("virtual display: removed"));
  EXPECT_EQ(test::layoutText(), before);
  EXPECT_FALSE(savedCopies());
}

TEST_F(ProbeTest, OnXvfbAPhonesSizeFailsAndSaysWhy) {
  auto server = start(TestXServer::Kind::xvfb);
  ASSERT_TRUE(server->running());
  const std::string before = test::layoutText();
  // Taller than Xvfb's screen, which cannot grow.
  const auto run = probe("1170", "2400");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.terminal.find("no virtual display: no spare output; the screen cannot grow"),
            std::string::npos)
      << run.terminal;
  EXPECT_NE(lastLine().find(" probe: failed"), std::string::npos) << log();
  EXPECT_EQ(test::layoutText(), before);
}

TEST_F(ProbeTest, AfterSigkillTheNextStartPutsTheLayoutBack) {
  auto server = start(TestXServer::Kind::xorgDummy);
  if (!server->running()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
  const std::string before = test::layoutText();
  probeKilledWhileItsDisplayExists();
  // Shows that the kill really left a changed layout behind; otherwise the restoring below would
  // have nothing to do.
  EXPECT_NE(test::layoutText(), before);
  EXPECT_TRUE(savedCopies());

  // This run has two jobs: it puts back the layout left by the killed one, then makes and removes
  // a display of its own.
  EXPECT_EQ(probe().status, 0);
  EXPECT_EQ(test::layoutText(), before);
  EXPECT_FALSE(savedCopies());
  EXPECT_NE(log().find("virtual display: restored the display layout left by an earlier run"),
            std::string::npos);
}

TEST_F(ProbeTest, AfterTheServersOwnResetTheSavedCopyIsDroppedUntouched) {
  auto server = start(TestXServer::Kind::xorgDummy, true);
  if (!server->running()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
  ResetGuard guard;
  // Held before the first look at the layout, because without another client the end of any short
  // connection would itself set off a reset.
  ASSERT_TRUE(guard.hold(server->name()));
  const std::string before = test::layoutText();
  const pid_t pid = spawnProbe((folder / "killed.txt").string());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(
      test::waitUntil([&] { return log().find("probe: display ") != std::string::npos; }, 10s))
      << log();
  // With the probe killed and the guard gone no client is left: the server resets by itself.
  guard.release();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::string after;
  // The reset takes a moment, and holding the guard prevents it. Each round therefore connects,
  // compares and lets go again if the layout is still the changed one. On a match the loop ends
  // with the guard held, so the server cannot reset during the probe below.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(guard.hold(server->name()));
    if ((after = test::layoutText()) == before) break;
    guard.release();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after, before);
  EXPECT_TRUE(savedCopies());

  EXPECT_EQ(probe().status, 0);
  EXPECT_EQ(test::layoutText(), before);
  EXPECT_FALSE(savedCopies());
  // The copy is gone, but not because it was applied: the server had already returned to the old
  // layout by itself.
  EXPECT_EQ(log().find("restored the display layout"), std::string::npos);
}

}  // namespace
}  // namespace velloro
