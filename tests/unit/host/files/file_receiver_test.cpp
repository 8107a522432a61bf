#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "host/files/file_names.h"
#include "host/files/file_receiver.h"
#include "tests/unit/host/server/phone.h"

namespace velloro::testing {
namespace {

namespace fs = std::filesystem;

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    logFolder();
    std::string path = "/tmp/velloro-receiver-XXXXXX";
    ASSERT_TRUE(::mkdtemp(path.data()));
    root = path;
    folder = root / "Downloads" / "Velloro";
  }
  void TearDown() override { fs::remove_all(root); }

  std::optional<std::string> receive(FileReceiver& receiver, const std::string& name,
                                     const std::string& content) {
    receiver.start(name);
    receiver.write(
        BytesView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return receiver.finish();
  }

  static std::string read(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream all;
    all << file.rdbuf();
    return all.str();
  }

  fs::path root;
  fs::path folder;
};

TEST_F(Receiver, NamesAreTheLastComponentNumberedWhenTaken) {
  auto receiver = makeFileReceiver(folder.string());
  struct Case {
    std::string sent;
    std::string saved;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"report.pdf", "report 2.pdf"},
      {"report.pdf", "report 3.pdf"},
      {".env", "File.env"},
      {"", "File"},
      {"a/b/c.txt", "c.txt"},
      {"../../escape", "escape"},
      {"..", "File 2"},  // only dots: the default name
      {"notes", "notes"},
      {"notes", "notes 2"},
  };
  for (const auto& c : cases) {
    auto saved = receive(*receiver, c.sent, "data of " + c.saved);
    ASSERT_TRUE(saved) << c.sent;
    EXPECT_EQ(*saved, (folder / c.saved).string()) << c.sent;
    EXPECT_EQ(read(*saved), "data of " + c.saved);
  }
  EXPECT_FALSE(fs::exists(root / "escape"));
}

// Names as phones send them: limited by characters, not by this file system's 255 bytes.
TEST_F(Receiver, NamesAreMadeToFitAndSafe) {
  auto receiver = makeFileReceiver(folder.string());
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\u20AC";
  std::string acutes;
  for (int i = 0; i < 127; ++i) acutes += "\u00E9";
  struct Case {
    std::string sent;
    std::string saved;
  } cases[] = {
      {std::string(256, 'a'), std::string(255, 'a')},
      {euros, euros.substr(0, 255)},  // 85 whole characters
      {acutes + ".txt", acutes.substr(0, 250) + ".txt"},
      {acutes + ".txt", acutes.substr(0, 248) + " 2.txt"},
      {"line1\nStatus: fake.txt", "line1_Status: fake.txt"},
      {"tab\there\x7f\u0085.txt", "tab_here__.txt"},
      {"   ", "File"},
      {"..", "File 2"},
      {". .", "File 3"},
      {"a." + std::string(200, 'x'), "a." + std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    auto saved = receive(*receiver, c.sent, "data");
    ASSERT_TRUE(saved) << c.sent;
    EXPECT_EQ(*saved, (folder / c.saved).string()) << c.sent;
    EXPECT_LE(fs::path(*saved).filename().string().size(), 255u);
    EXPECT_EQ(read(*saved), "data");
  }
}

// The series remembers where it stopped: each new file of the same name costs one try, not one
// per file already saved.
TEST(NameSeries, TenThousandFilesOfOneNameTakeATryEach) {
  std::set<std::string> saved;
  std::size_t tries = 0;
  NameSeries series;
  const FileNameParts parts{"photo", ".jpg"};
  for (int i = 0; i < 10'000; ++i) {
    auto name = series.claim(parts, 255, [&](const std::string& candidate) {
      ++tries;
      return saved.insert(candidate).second ? NameSeries::Attempt::claimed
                                            : NameSeries::Attempt::taken;
    });
    ASSERT_TRUE(name);
  }
  EXPECT_EQ(saved.size(), 10'000u);
  EXPECT_TRUE(saved.count("photo 10000.jpg"));
  EXPECT_EQ(tries, 10'000u);
  // A name another receiver took meanwhile is skipped; another failure ends the search.
  saved.insert("photo 10001.jpg");
  EXPECT_EQ(series.claim(parts, 255,
                         [&](const std::string& candidate) {
                           return saved.insert(candidate).second ? NameSeries::Attempt::claimed
                                                                 : NameSeries::Attempt::taken;
                         }),
            "photo 10002.jpg");
  EXPECT_EQ(
      series.claim(parts, 255, [](const std::string&) { return NameSeries::Attempt::failed; }),
      std::nullopt);
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool isUnfinished(const std::string& name) {
  return name.starts_with(".velloro-unfinished-");
}

TEST_F(Receiver, AFileHasItsNameOnlyOnceCompleteAndAnAbandonedOneIsDeleted) {
  auto receiver = makeFileReceiver(folder.string());
  receiver->start("cut.bin");
  receiver->write(Bytes(10, 1));
  auto writing = listing(folder);
  ASSERT_EQ(writing.size(), 1u);
  EXPECT_TRUE(isUnfinished(writing[0])) << writing[0];
  receiver->abandon();
  EXPECT_TRUE(listing(folder).empty());

  receiver->start("first.bin");
  receiver->start("second.bin");  // a new start gives up the unfinished file
  EXPECT_EQ(listing(folder).size(), 1u);
  EXPECT_EQ(receiver->finish(), (folder / "second.bin").string());
  EXPECT_EQ(listing(folder), std::vector<std::string>{"second.bin"});
  EXPECT_EQ(receiver->finish(), std::nullopt);  // nothing open any more
}

// Two phones sending the same name at once: the one that completes first gets the plain name.
TEST_F(Receiver, TheNumberIsTakenWhenAFileCompletes) {
  auto slow = makeFileReceiver(folder.string());
  auto quick = makeFileReceiver(folder.string());
  slow->start("same.txt");
  slow->write(toBytes("slow"));
  quick->start("same.txt");
  quick->write(toBytes("quick"));
  EXPECT_EQ(quick->finish(), (folder / "same.txt").string());
  EXPECT_EQ(slow->finish(), (folder / "same 2.txt").string());
  EXPECT_EQ(read(folder / "same.txt"), "quick");
  EXPECT_EQ(read(folder / "same 2.txt"), "slow");
}

TEST_F(Receiver, UnfinishedFilesOfAnEndedProcessAreRemovedAndOthersKept) {
  fs::create_directories(folder);
  for (const char* name : {".velloro-unfinished-a1B2c3", "report.pdf", ".hidden-by-the-user"}) {
    std::ofstream(folder / name) << "x";
  }
  removeUnfinishedFiles(folder.string());
  EXPECT_EQ(listing(folder), (std::vector<std::string>{".hidden-by-the-user", "report.pdf"}));
}

TEST_F(Receiver, ALinkPlantedUnderTheNameIsNotFollowed) {
  fs::create_directories(folder);
  auto target = root / "target";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, folder / "report.pdf");
  auto receiver = makeFileReceiver(folder.string());
  auto saved = receive(*receiver, "report.pdf", "new");
  EXPECT_EQ(saved, (folder / "report 2.pdf").string());
  EXPECT_EQ(read(target), "keep");
}

TEST_F(Receiver, AFolderThatCannotBeMadeSavesNothingAndSaysSo) {
  { std::ofstream(root / "Downloads") << "a file where the folder should be"; }
  auto before = countLines("file: cannot create in Downloads");
  auto receiver = makeFileReceiver(folder.string());
  EXPECT_EQ(receive(*receiver, "x.txt", "lost"), std::nullopt);
  EXPECT_EQ(countLines("file: cannot create in Downloads"), before + 1);
}

TEST_F(Receiver, TheDownloadFolderComesFromTheUserDirectories) {
  auto config = root / "config";
  fs::create_directories(config);
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> kept =
      oldConfig ? std::optional<std::string>(oldConfig) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
  EXPECT_EQ(downloadsFolder(), home + "/Downloads/Velloro");
  { std::ofstream(config / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"; }
  EXPECT_EQ(downloadsFolder(), home + "/Fetched/Velloro");
  { std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/data/in\"\n"; }
  EXPECT_EQ(downloadsFolder(), "/data/in/Velloro");
  if (kept) {
    ::setenv("XDG_CONFIG_HOME", kept->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace velloro::testing
