/*
 * Checks the settings store against real files: what one Defaults object sets or removes, a second
 * one on the same path must see. A file that does not hold a JSON object has to survive under
 * another name while the store goes on working, and the standard path has to follow the
 * environment. The fixture gives each test an empty folder, plants damaged files with write and
 * finds the renamed ones with asides.
 */
#include "host/app/defaults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace velloro {
namespace {

namespace fs = std::filesystem;

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("velloro-defaults-" + std::to_string(::getpid()));
    // A run that ended early under the same process id may have left files here.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before a Defaults reads it.
  void write(const std::string& text) { std::ofstream(dir / "defaults.json") << text; }
  std::vector<fs::path> asides() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0)
        found.push_back(entry.path());
    }
    return found;
  }
  fs::path dir;
};

TEST_F(DefaultsTest, ValuesSurviveAndTheFileIsOneObject) {
  {
    // The folder "sub" does not exist yet, so the first set succeeds only if the store creates it.
    Defaults defaults(dir / "sub" / "defaults.json");
    EXPECT_FALSE(defaults.boolValue("keepsAwake").has_value());
    EXPECT_TRUE(defaults.set("keepsAwake", true));
    EXPECT_TRUE(
        defaults.set("awaySessions", nlohmann::json::array({{{"date", 1.5}, {"name", "A"}}})));
    EXPECT_TRUE(defaults.set("virtualDisplay", "text"));
  }
  Defaults again(dir / "sub" / "defaults.json");
  EXPECT_EQ(again.boolValue("keepsAwake"), true);
  EXPECT_FALSE(again.boolValue("virtualDisplay").has_value());  // not a bool
  EXPECT_EQ(again.value("awaySessions")[0]["name"], "A");
  EXPECT_TRUE(again.value("missing").is_null());
  EXPECT_TRUE(again.remove("keepsAwake"));
  // Another object reads the file here, which shows that remove reached the disk and not just
  // memory.
  EXPECT_FALSE(Defaults(dir / "sub" / "defaults.json").boolValue("keepsAwake").has_value());
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);
}

TEST_F(DefaultsTest, CorruptFileIsMovedAsideNotLost) {
  // One text is cut off, the other two are valid JSON but not an object; all three count as
  // corrupt.
  for (const std::string text : {"{\"keepsAwake\": tru", "[1, 2]", "\"x\""}) {
    write(text);
    Defaults defaults(dir / "defaults.json");
    EXPECT_FALSE(defaults.boolValue("keepsAwake").has_value());
    const auto moved = asides();
    ASSERT_EQ(moved.size(), 1u) << text;
    std::ifstream in(moved[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    EXPECT_FALSE(fs::exists(dir / "defaults.json"));
    // The same object stays usable after the move and writes a new file in the old place.
    EXPECT_TRUE(defaults.set("allowsSleep", true));
    EXPECT_EQ(Defaults(dir / "defaults.json").boolValue("allowsSleep"), true);
    fs::remove(moved[0]);
    fs::remove(dir / "defaults.json");
  }
}

TEST_F(DefaultsTest, StandardFileFollowsXdgConfigHome) {
  // Copies the value, because a later setenv may invalidate getenv's pointer. nullopt keeps an
  // unset variable apart from an empty one, so the loop at the end can restore either.
  const auto keep = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto home = keep("HOME");
  const auto config = keep("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", "/tmp/velloro-xdg", 1);
  EXPECT_EQ(Defaults::standardFile(), fs::path("/tmp/velloro-xdg/velloro/defaults.json"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(Defaults::standardFile(), fs::path("/home/someone/.config/velloro/defaults.json"));
  for (const auto& [name, value] :
       {std::pair{"HOME", home}, std::pair{"XDG_CONFIG_HOME", config}}) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

}  // namespace
}  // namespace velloro
