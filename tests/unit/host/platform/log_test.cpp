/*
 * Drives the host log through its public call and reads the resulting files back. Lines are
 * written by a separate thread, so each test calls flushLog() between hostLog() and reading;
 * without it the file could still be missing or short. The location comes from the environment,
 * and the log has to be told to work it out again whenever a test changes that.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/host_threads.h"
#include "host/platform/log.h"
#include "host/platform/log_testing.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each test points the log at its own fresh state folder.
class LogTest : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart, and the removal clears leftovers from a
  // crashed run with the same id.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("velloro-log-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    pointAt(root_ / "state");
  }
  // The flush comes first so that the log thread cannot write into the folder while it is being
  // removed.
  void TearDown() override {
    flushLog();
    fs::remove_all(root_);
  }
  // The variable alone is not enough: the reset makes the log look at it again.
  void pointAt(const fs::path& state) {
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    resetLogPathForTesting();
  }
  fs::path logFile() const { return root_ / "state" / "velloro" / "VelloroHost.log"; }
  fs::path backupFile() const { return root_ / "state" / "velloro" / "VelloroHost.log.1"; }

  fs::path root_;
};

TEST_F(LogTest, FirstLineCreatesTheFolderAndFile) {
  ASSERT_FALSE(fs::exists(logFile().parent_path()));
  hostLog("identity: loaded");
  flushLog();
  const auto content = readFile(logFile());
  ASSERT_EQ(lines(content).size(), 1u);
  EXPECT_TRUE(content.ends_with(" identity: loaded\n"));
}

// It holds phone names and addresses; a log an earlier version left open to others is closed.
TEST_F(LogTest, OnlyTheUserMayReadTheLogAndItsFolder) {
  auto mode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the setuid, setgid and sticky bits with the permissions, so none of them may
    // be set either.
    return st.st_mode & 07777;
  };
  hostLog("pairing: iPhone added");
  flushLog();
  EXPECT_EQ(mode(logFile()), 0600u);
  EXPECT_EQ(mode(logFile().parent_path()), 0700u);

  fs::permissions(logFile().parent_path(), fs::perms(0755));
  fs::permissions(logFile(), fs::perms(0644));
  writeFile(backupFile(), "older lines\n");
  fs::permissions(backupFile(), fs::perms(0644));
  pointAt(root_ / "state");  // as at the next start
  hostLog("session: started");
  flushLog();
  EXPECT_EQ(mode(logFile()), 0600u);
  EXPECT_EQ(mode(backupFile()), 0600u);
  EXPECT_EQ(mode(logFile().parent_path()), 0700u);
}

TEST_F(LogTest, LineIsUtcTimeSpaceMessageNewline) {
  const std::time_t before = std::time(nullptr);
  hostLog("pairing: iPhone added: with colons");
  flushLog();
  const std::time_t after = std::time(nullptr);
  const auto content = readFile(logFile());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      content, match,
      std::regex(
          R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z pairing: iPhone added: with colons\n)")))
      << content;
  std::tm utc{};
  // std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the check
  // does not depend on the machine's time zone.
  utc.tm_year = std::stoi(match[1]) - 1900;
  utc.tm_mon = std::stoi(match[2]) - 1;
  utc.tm_mday = std::stoi(match[3]);
  utc.tm_hour = std::stoi(match[4]);
  utc.tm_min = std::stoi(match[5]);
  utc.tm_sec = std::stoi(match[6]);
  const std::time_t stamped = ::timegm(&utc);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(LogTest, MessagesAreWrittenUnescaped) {
  hostLog("file: two\nlines");
  hostLog("");
  flushLog();
  const auto got = lines(readFile(logFile()));
  // Two messages give three lines, because the newline inside the first is written as it is. The
  // rest of that message has no timestamp, and an empty message still gets one, followed by the
  // space.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].ends_with("Z file: two"));
  EXPECT_EQ(got[1], "lines");
  EXPECT_TRUE(got[2].ends_with("Z "));
}

TEST_F(LogTest, RotatesOnlyWhenLargerThanTheLimitAndReplacesTheBackup) {
  fs::create_directories(logFile().parent_path());
  // The size is checked before a line is written. At exactly 1,000,000 bytes the first line is
  // still appended, and its 36 bytes bring the file to 1,000,036. The second line finds it over
  // the limit, so the file becomes the backup, replacing the older one, and a fresh file starts.
  const std::string full(1'000'000, 'x');
  writeFile(logFile(), full);
  writeFile(backupFile(), "older backup\n");

  hostLog("session: first");
  flushLog();
  const auto afterFirst = readFile(logFile());
  EXPECT_EQ(afterFirst.substr(0, full.size()), full) << "exactly the limit is appended to";
  EXPECT_TRUE(afterFirst.ends_with(" session: first\n"));
  EXPECT_EQ(readFile(backupFile()), "older backup\n");

  hostLog("session: second");
  flushLog();
  EXPECT_EQ(readFile(backupFile()), afterFirst);
  const auto fresh = lines(readFile(logFile()));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh[0].ends_with(" session: second"));
}

TEST_F(LogTest, LinesFromTwoThreadsKeepTheirSubmissionOrder) {
  constexpr int kPerThread = 200;
  // The flag is set after hostLog has returned in thread a, and b waits for it, so "first" is
  // surely submitted before "second". The two bursts may interleave freely.
  std::atomic<bool> handedOver{false};
  auto burst = [](const std::string& tag) {
    for (int i = 0; i < kPerThread; ++i) hostLog(tag + ": " + std::to_string(i));
  };
  std::thread a([&] {
    burst("a");
    hostLog("order: first");
    handedOver = true;
  });
  std::thread b([&] {
    burst("b");
    while (!handedOver) std::this_thread::yield();
    hostLog("order: second");
  });
  a.join();
  b.join();
  flushLog();

  int nextA = 0, nextB = 0, first = -1, second = -1;
  const auto got = lines(readFile(logFile()));
  // 200 lines from each thread and the two order lines make 402, so none may be lost or split.
  ASSERT_EQ(got.size(), 2u * kPerThread + 2);
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z (a|b|order): (\w+))");
  for (int i = 0; i < static_cast<int>(got.size()); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, form)) << got[i];
    if (m[1] == "a") {
      // The counter expects each number in turn, so a line out of order within its own thread
      // fails here.
      EXPECT_EQ(m[2], std::to_string(nextA++));
    } else if (m[1] == "b") {
      EXPECT_EQ(m[2], std::to_string(nextB++));
    }
    if (m[2] == "first") first = i;
    if (m[2] == "second") second = i;
  }
  EXPECT_LT(first, second);
}

TEST_F(LogTest, PathComesFromTheStateFolder) {
  struct Case {
    const char* xdg;  // nullptr: unset
    fs::path expected;
  };
  // Only an absolute path in the variable is used. Unset, relative and empty values all fall back
  // to .local/state under HOME.
  const Case cases[] = {
      {"/srv/state", "/srv/state/velloro/VelloroHost.log"},
      {nullptr, root_ / "home/.local/state/velloro/VelloroHost.log"},
      {"relative/state", root_ / "home/.local/state/velloro/VelloroHost.log"},
      {"", root_ / "home/.local/state/velloro/VelloroHost.log"},
  };
  // HOME belongs to the whole process, so it is saved here and put back after the loop.
  const std::string savedHome = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  for (const auto& c : cases) {
    if (c.xdg) {
      ::setenv("XDG_STATE_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    resetLogPathForTesting();
    EXPECT_EQ(logFilePathForTesting(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  ::setenv("HOME", savedHome.c_str(), 1);
  // The last case left the log pointing elsewhere; TearDown's flush should find it back in the
  // test's own folder.
  pointAt(root_ / "state");
}

TEST_F(LogTest, WritesOnItsOwnNamedThread) {
  hostLog("start: named");
  // The flush makes sure the log thread is up and has named itself before the search.
  flushLog();
  bool found = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // The kernel ends the comm file with a newline, which has to be part of the comparison.
    if (readFile(task.path() / "comm") == std::string(threads::log.threadName()) + "\n") {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(LogTest, UnwritableFolderIsSilent) {
  // A regular file stands where the state folder should be, so no subfolder can be created in it,
  // whatever rights the user has.
  writeFile(root_ / "blocker", "a file where the folder should be");
  pointAt(root_ / "blocker");
  hostLog("session: started");
  flushLog();
  EXPECT_TRUE(fs::is_regular_file(root_ / "blocker"));
  pointAt(root_ / "state");
  hostLog("session: after");
  flushLog();
  // One line only: the message that could not be written is dropped and not kept for a later file,
  // and logging works again once the path is good.
  EXPECT_EQ(lines(readFile(logFile())).size(), 1u);
}

}  // namespace
}  // namespace velloro
