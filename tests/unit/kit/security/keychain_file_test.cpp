// The file store that stands in when no Secret Service is on the session bus: here the bus
// address points at nothing, so every call must fall back to the files.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kit/security/keychain_blob.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;
using KeychainBlob::ReadStatus;

class KeychainFileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velloro-keychain-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root_ = pattern;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    folder_ = root_ / "data" / "velloro" / "secrets";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> folderListing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(KeychainFileStore, MissingUntilSavedThenFoundWithPrivateModes) {
  const std::string service = "app.velloro.host.identity";
  EXPECT_EQ(KeychainBlob::load(service).status, ReadStatus::missing);
  ASSERT_TRUE(KeychainBlob::save(toBytes("{\"id\":1}"), service));
  EXPECT_EQ(KeychainBlob::load(service),
            (KeychainBlob::ReadResult{ReadStatus::found, toBytes("{\"id\":1}")}));
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(folder_ / service), 0600u);
  EXPECT_EQ(contents(folder_ / service), "{\"id\":1}");
  EXPECT_EQ(KeychainBlob::load("app.velloro.other").status, ReadStatus::missing);

  ASSERT_TRUE(KeychainBlob::save(Bytes{}, "empty"));
  EXPECT_EQ(KeychainBlob::load("empty"), (KeychainBlob::ReadResult{ReadStatus::found, {}}));
}

TEST_F(KeychainFileStore, ReplacesByRenameAndLeavesNoTemporaryFile) {
  const std::string service = "svc";
  ASSERT_TRUE(KeychainBlob::save(toBytes("old bytes, rather long"), service));
  // A second name for the old file keeps the old bytes only if the new ones went to a new file.
  ASSERT_EQ(link((folder_ / service).c_str(), (root_ / "old").c_str()), 0);
  ASSERT_TRUE(KeychainBlob::save(toBytes("new"), service));
  EXPECT_EQ(contents(root_ / "old"), "old bytes, rather long");
  EXPECT_EQ(KeychainBlob::load(service).bytes, toBytes("new"));
  EXPECT_EQ(folderListing(), std::vector<std::string>{service});
}

TEST_F(KeychainFileStore, AFolderLoosenedByHandIsTightenedAgain) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::all);
  ASSERT_TRUE(KeychainBlob::save(toBytes("x"), "svc"));
  EXPECT_EQ(modeOf(folder_), 0700u);
}

TEST_F(KeychainFileStore, SomethingThatCannotBeReadIsUnreadableNotMissing) {
  // Root reads any file regardless of its mode, so unreadable is made from other shapes.
  fs::create_directories(folder_ / "adir");
  EXPECT_EQ(KeychainBlob::load("adir").status, ReadStatus::unreadable);
  EXPECT_FALSE(KeychainBlob::save(toBytes("x"), "adir"));

  ASSERT_TRUE(KeychainBlob::save(toBytes("x"), "target"));
  fs::create_symlink(folder_ / "target", folder_ / "link");
  EXPECT_EQ(KeychainBlob::load("link").status, ReadStatus::unreadable);

  fs::remove_all(root_ / "data" / "velloro");
  std::ofstream(root_ / "data" / "velloro") << "not a folder";
  EXPECT_EQ(KeychainBlob::load("target").status, ReadStatus::unreadable);
  EXPECT_FALSE(KeychainBlob::save(toBytes("x"), "target"));
}

TEST_F(KeychainFileStore, ServiceNamesStayInsideTheFolder) {
  const std::string names[] = {"../escape", "a/b", "..", ".", ".hidden", "x\ny", "über"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(KeychainBlob::save(toBytes("secret " + name), name));
    EXPECT_EQ(KeychainBlob::load(name).bytes, toBytes("secret " + name));
  }
  for (const auto& file : folderListing()) {
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_NE(file.front(), '.') << file;
  }
  EXPECT_EQ(folderListing().size(), std::size(names));
  EXPECT_FALSE(fs::exists(root_ / "data" / "velloro" / "escape"));
  EXPECT_EQ(KeychainBlob::load("escape").status, ReadStatus::missing);

  EXPECT_FALSE(KeychainBlob::save(toBytes("x"), ""));
  EXPECT_EQ(KeychainBlob::load("").status, ReadStatus::unreadable);
}

}  // namespace
}  // namespace velloro

namespace velloro {
namespace {

// What an interrupted write (a crash between creating and renaming) leaves is gone at the next
// load; other files in the folder stay.
TEST(KeychainFileLeftovers, TemporaryFilesOfACrashAreRemovedByTheNextLoad) {
  char pattern[] = "/tmp/velloro-keychain-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const fs::path root = pattern;
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const auto folder = root / "data" / "velloro" / "secrets";
  const std::string service = "app.velloro.host.identity";
  ASSERT_TRUE(KeychainBlob::save(toBytes("kept"), service));
  for (const char* name : {".app.velloro.host.identity.Ab3xYz", ".app.velloro.host.identity.000000",
                           ".other.service.Ab3xYz", "app.velloro.host.identity.bak"}) {
    std::ofstream(folder / name) << "all device keys";
  }
  EXPECT_EQ(KeychainBlob::load(service).bytes, toBytes("kept"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".other.service.Ab3xYz", "app.velloro.host.identity",
                                             "app.velloro.host.identity.bak"}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace velloro
