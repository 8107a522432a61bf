/*
 * Exercises the lock that lets one host run per folder, and the choice of that folder. A claim
 * returns either a lock or the reason for refusal: another holder with its pid, or an error text.
 * The lock lives as long as its owner object, so the tests claim, drop and claim again within one
 * process.
 */
#include "host/app/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velloro {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velloro-lock-test-XXXXXX";
    // mkdtemp writes the final name into pattern, which must therefore be a writable array, and
    // creates the folder with mode 0700. The claims need that privacy, since a folder with mode
    // 0755 is refused.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

TEST_F(InstanceLockTest, SecondClaimLearnsTheHolderAndTheLockFreesWithItsOwner) {
  auto first = claimInstance(folder);
  ASSERT_TRUE(first.lock) << first.error;
  EXPECT_FALSE(first.running);

  // flock belongs to the open file, so a second claim in this process is refused like one
  // from another process.
  const auto second = claimInstance(folder);
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.running);
  ASSERT_TRUE(second.holder);
  EXPECT_EQ(*second.holder, ::getpid());
  EXPECT_EQ(alreadyRunningText(second.holder),
            "Velloro Host is already running (pid " + std::to_string(::getpid()) + ").");

  // Destroying the owner is what frees the lock; the process itself lives on.
  first.lock.reset();
  const auto third = claimInstance(folder);
  EXPECT_TRUE(third.lock);
  EXPECT_FALSE(third.running);
}

TEST_F(InstanceLockTest, StaleContentOfAFreeLockIsReplaced) {
  std::ofstream(folder / "velloro-host.lock") << "999999\nleft over by a crash\n";
  const auto claim = claimInstance(folder);
  ASSERT_TRUE(claim.lock);
  std::ifstream in(folder / "velloro-host.lock");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The old text is longer than a pid line, so this exact match also shows that the file was cut,
  // not just overwritten at its start.
  EXPECT_EQ(content, std::to_string(::getpid()) + "\n");
}

TEST_F(InstanceLockTest, AFolderOthersCanReadIsNotTrusted) {
  ::chmod(folder.c_str(), 0755);
  const auto claim = claimInstance(folder);
  EXPECT_FALSE(claim.lock);
  // running stays false, which tells this refusal apart from a lock held elsewhere.
  EXPECT_FALSE(claim.running);
  EXPECT_FALSE(claim.error.empty());
}

TEST(InstanceFolder, RuntimeFolderOrAPrivateOneUnderTmp) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(instanceFolder(), fs::path("/run/user/4242"));
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(instanceFolder(), fs::path("/tmp/velloro-" + std::to_string(::getuid())));
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace velloro
