/*
 * Tests the terminal front end at two levels. The text drawn by qrText is turned back into
 * modules, painted as an image and read by an external decoder. The view itself runs against a
 * real HostModel built on fake secrets, system and server: the tests push a status into the fake
 * server, poll the io_context, and then read what the view wrote to a string stream. The model's
 * change callback calls the view, so it is cleared before the view goes away.
 */
#include "host/app/terminal_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/app/host_model.h"
#include "tests/unit/host/app/fakes.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;

// The drawn code back as modules (true = dark), from the block characters: drawn blocks are
// dark modules with colours, light ones without.
std::vector<std::vector<bool>> modules(const std::string& drawn, bool colours) {
  std::vector<std::vector<bool>> rows;
  std::istringstream lines(drawn);
  for (std::string line; std::getline(lines, line);) {
    if (colours) {
      // Each line sets its own black on white and resets at its end.
      const std::string start = "\x1b[38;5;16;48;5;231m", end = "\x1b[0m";
      EXPECT_EQ(line.rfind(start, 0), 0u);
      EXPECT_TRUE(line.ends_with(end));
      line = line.substr(start.size(), line.size() - start.size() - end.size());
    }
    // One line of text carries two rows of modules, an upper and a lower half for each character.
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      bool upper = false, lower = false;
      // Each block character takes three bytes in UTF-8, so i moves by three for a block and by
      // one for a space.
      if (line.compare(i, 3, "\u2588") == 0) {
        upper = lower = true;
        i += 3;
      } else if (line.compare(i, 3, "\u2580") == 0) {
        upper = true;
        i += 3;
      } else if (line.compare(i, 3, "\u2584") == 0) {
        lower = true;
        i += 3;
      } else {
        EXPECT_EQ(line[i], ' ');
        i += 1;
      }
      // With colours a drawn half is dark, without them it is light. For an upper half block,
      // colours give top dark and bottom light; plain gives top light and bottom dark.
      top.push_back(upper == colours);
      bottom.push_back(lower == colours);
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// A real decoder reads the drawn code, in both forms.
TEST(TerminalViewTest, DrawnCodeDecodesToTheInvitation) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg is not installed";
  const std::string url =
      "velloro://pair?id=C3A4B7BE-BD9B-4EA1-92A6-99DC029D9BEC&n=desk&h=192.168.1.20,100.101.1.2"
      "&p=47812&k=yZGPlsow2o8VfNdr95AiplaSEpBD4MqzPwRCMFqanFU&d=pair";
  for (const bool colours : {false, true}) {
    SCOPED_TRACE(colours ? "colours" : "plain");
    const auto rows = modules(qrText(url, colours), colours);
    ASSERT_FALSE(rows.empty());
    // The quiet zone around it is light: four modules with colours.
    for (std::size_t row = 0; row < (colours ? 4u : 2u); ++row) {
      for (const bool dark : rows[row]) EXPECT_FALSE(dark);
    }

    constexpr int kScale = 6;
    const auto file =
        fs::temp_directory_path() / ("velloro-qr-" + std::to_string(::getpid()) + ".pbm");
    {
      std::ofstream out(file);
      // Four modules of white on each side, 24 pixels at this scale. A row of 41 modules thus
      // becomes 41 * 6 + 48 = 294 pixels wide.
      const int border = 4 * kScale;
      const int width = static_cast<int>(rows.front().size()) * kScale + 2 * border;
      const int height = static_cast<int>(rows.size()) * kScale + 2 * border;
      // P1 is the text form of a PBM bitmap, where 1 is black and 0 is white.
      out << "P1\n" << width << " " << height << "\n";
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const int row = (y - border) / kScale;
          const int column = (x - border) / kScale;
          // The tests against border cannot be left to row and column: division rounds toward
          // zero, so y = 23 gives row 0, not -1. They also come before rows[row], which keeps a
          // negative index from being used.
          const bool inside = y >= border && x >= border && row < static_cast<int>(rows.size()) &&
                              column < static_cast<int>(rows[row].size());
          out << (inside && rows[row][column] ? '1' : '0');
        }
        out << "\n";
      }
    }
    const std::string command = "/usr/bin/zbarimg --quiet --raw " + file.string() + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decoded;
    char buffer[512];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) decoded.append(buffer, n);
    ::pclose(pipe);
    // pclose has waited for the decoder to end, so the image is no longer needed.
    fs::remove(file);
    while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, url);
  }
}

TEST(TerminalViewTest, PrintsTheCodeAndHidesItOnceAPhoneIsIn) {
  const auto dir = fs::temp_directory_path() / ("velloro-view-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  asio::io_context io;
  Defaults defaults(dir / "defaults.json");
  auto system = std::make_shared<testing::FakeSystemState>();
  // Filled in by makeServer while the model is built, so that the test can send statuses through
  // the same server object the model uses.
  std::shared_ptr<testing::FakeServer> server;
  ModelParts parts;
  parts.secrets = std::make_unique<testing::FakeSecrets>();
  parts.system = std::make_unique<testing::FakeSystem>(system);
  parts.makeServer = [&](const DeviceKeys&, std::uint16_t, const std::string&) {
    server = std::make_shared<testing::FakeServer>();
    server->pairingPort = 40123;
    return server;
  };
  // An empty list brings out the "No network address found." line checked below.
  parts.hostAddresses = [] { return std::vector<std::string>{}; };
  auto model = HostModel::create(io, defaults, std::move(parts));

  std::ostringstream out;
  TerminalView view(io, *model, out, nullptr);
  model->setOnChange([&] { view.update(); });
  view.update();
  // The server reports in a moment: no "Stopped" before it.
  model->showPairingCode();
  // Asking for a code before the first status prints nothing; the text appears once the server is
  // listening.
  EXPECT_EQ(out.str(), "");
  server->onStatus(Status::listening());
  // poll runs the handlers that are ready and returns without waiting, so the output can be read
  // right after it.
  io.poll();
  const auto text = out.str();
  // A match at position 0 means that nothing was printed ahead of the status.
  EXPECT_EQ(text.rfind("Status: Ready for your iPhone\nStep 2: scan the pairing code below", 0), 0u)
      << text;
  EXPECT_NE(text.find("\nvelloro://pair?"), std::string::npos) << text;
  EXPECT_NE(text.find("\nNo network address found.\n"), std::string::npos);
  EXPECT_NE(text.find("\nPort 40123\n"), std::string::npos);
  EXPECT_NE(text.find("\nCode " + codeText(model->getInvitation()->key) + "\n"), std::string::npos);

  server->onStatus(Status::connected("Anna"));
  io.poll();
  // The step from listening to connected drops the invitation in the model itself, not just its
  // text on the screen.
  EXPECT_FALSE(model->getInvitation().has_value());
  EXPECT_NE(out.str().find("Status: Connected to Anna\n"), std::string::npos);
  EXPECT_NE(out.str().find("Pairing code hidden.\n"), std::string::npos);

  // Only the step into a session hides it: a code shown during one stays for another phone.
  model->showPairingCode();
  EXPECT_TRUE(model->getInvitation().has_value());
  // Going from Anna to Ben counts as a new session although the status was connected all along, so
  // the code shown in between is dropped as well.
  server->onStatus(Status::connected("Ben"));  // another phone takes over
  io.poll();
  EXPECT_FALSE(model->getInvitation().has_value());
  // The callback holds a reference to view, which is destroyed before model because it was
  // declared later. Clearing it keeps the model from calling a view that is gone.
  model->setOnChange(nullptr);
  fs::remove_all(dir);
}

// Texts for a terminal: what to type, this computer, and a removal only after a yes.
TEST(TerminalViewTest, AsksBeforeRemovingAPhoneAndSpeaksOfKeys) {
  const auto dir = fs::temp_directory_path() / ("velloro-view-r-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  asio::io_context io;
  Defaults defaults(dir / "defaults.json");
  auto system = std::make_shared<testing::FakeSystemState>();
  std::shared_ptr<testing::FakeServer> server;
  ModelParts parts;
  parts.secrets = std::make_unique<testing::FakeSecrets>();
  parts.system = std::make_unique<testing::FakeSystem>(system);
  parts.makeServer = [&](const DeviceKeys&, std::uint16_t, const std::string&) {
    server = std::make_shared<testing::FakeServer>();
    return server;
  };
  auto model = HostModel::create(io, defaults, std::move(parts));
  // The server is listening before the view exists, so the first update already has a status to
  // print.
  server->onStatus(Status::listening());
  io.poll();

  std::ostringstream out;
  TerminalView view(io, *model, out, nullptr);
  model->setOnChange([&] { view.update(); });
  view.update();
  EXPECT_NE(out.str().find("Step 2: type s to show the pairing code and scan it with Velloro on "
                           "your iPhone. Then tap this computer on the iPhone.\n"),
            std::string::npos)
      << out.str();

  model->showPairingCode();
  // Anna becomes the only device, which the r command below addresses as number 1.
  ASSERT_TRUE(model->enroll(EnrollRequest{"Anna", {}, std::nullopt, {}}));
  // This only asks. The view remembers the question, and the next command is taken as its answer.
  view.command("r 1");
  EXPECT_NE(out.str().find("Remove Anna? It can no longer reach this computer until it scans a "
                           "new code."),
            std::string::npos);
  view.command("n");
  EXPECT_EQ(model->getDevices().size(), 1u);
  EXPECT_NE(out.str().find("Kept Anna.\n"), std::string::npos);
  // The earlier no ended that question, so the removal has to be asked for again before y counts.
  view.command("r 1");
  view.command("y");
  EXPECT_TRUE(model->getDevices().empty());
  EXPECT_NE(out.str().find("Removed Anna.\n"), std::string::npos);

  view.command("h");
  // Holds everything printed so far, so the search for foreign words below covers the earlier
  // prompts as well as the help.
  const auto text = out.str();
  for (const char* key :
       {"  s  ", "  l  ", "  r N", "  a N", "  o  ", "  k  ", "  d  ", "  z  ", "  h  ", "  q  "}) {
    // The spaces around each key tie the match to the help's key column; a bare letter would be
    // found inside almost any word.
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
  for (const char* foreign : {"Mac", "window", "menu bar", "click"}) {
    EXPECT_EQ(text.find(foreign), std::string::npos) << foreign << " in:\n" << text;
  }
  model->setOnChange(nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velloro
