// A phone asking for a display of its own size from the real velloro-host on a desktop of
// openbox and two xterms (one where the phone's display will be, one wholly off it) on Xorg
// with the dummy driver: the hello and the frames (sized by ffprobe) are the phone's size
// and show the user's windows as a screenshot does, typing shows, the display list leaves
// it out, and the layout and every window come back exactly when the session ends, when
// the host is stopped and after it was killed. On Xvfb the main display is streamed and
// nothing moves.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "tests/support/display_server.h"
#include "tests/support/host.h"
#include "tests/support/phone.h"
#include "tests/support/process.h"
#include "tests/support/x_server.h"
#include "tests/unit/kit/video/hevc_check.h"

namespace velloro::test {
namespace {

using namespace std::chrono_literals;

std::optional<HostInfo> helloIn(std::span<const Arrival> arrivals) {
  for (const Arrival& a : arrivals) {
    if (a.message.type != MessageType::hello) continue;
    if (auto info = decodeHostInfo(a.message.payload)) return *info;
  }
  return std::nullopt;
}

std::optional<reply::Displays> displaysIn(std::span<const Arrival> arrivals) {
  for (const Arrival& a : arrivals) {
    if (a.message.type != MessageType::reply) continue;
    auto reply = decodeHostReply(a.message.payload);
    if (reply && std::holds_alternative<reply::Displays>(*reply))
      return std::get<reply::Displays>(*reply);
  }
  return std::nullopt;
}

// The phone's video as an Annex-B stream, the form ffprobe reads.
void writeAnnexB(const std::vector<VideoArrival>& video, const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  const char start[] = {0, 0, 0, 1};
  for (const VideoArrival& v : video) {
    if (v.encoded.format) {
      for (const Bytes& set : v.encoded.format->parameterSets) {
        out.write(start, 4);
        out.write(reinterpret_cast<const char*>(set.data()),
                  static_cast<std::streamsize>(set.size()));
      }
    }
    const Bytes& data = v.encoded.frame.data;
    for (std::size_t at = 0; at + 4 <= data.size();) {
      const std::size_t length = (std::size_t{data[at]} << 24) | (std::size_t{data[at + 1]} << 16) |
                                 (std::size_t{data[at + 2]} << 8) | data[at + 3];
      at += 4;
      if (at + length > data.size()) break;
      out.write(start, 4);
      out.write(reinterpret_cast<const char*>(data.data() + at),
                static_cast<std::streamsize>(length));
      at += length;
    }
  }
}

class VirtualDisplaySession : public ::testing::Test {
 protected:
  void TearDown() override {
    phone_.reset();
    host_.stop();
    if (HasFailure()) std::cerr << "host log:\n" << host_.log();
    desktop_.reset();
    x_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The X server with openbox, the xterm "left" at 599,331 and the xterm "right" at
  // 1500,100; false (and skipped) without Xorg's dummy driver.
  bool startDesktop(TestXServer::Kind kind = TestXServer::Kind::xorgDummy) {
    char pattern[] = "/tmp/velloro-vdisplay-e2e-XXXXXX";
    if (!::mkdtemp(pattern)) return false;
    root_ = pattern;
    x_ = std::make_unique<TestXServer>(kind, root_ / "x");
    if (!x_->running()) {
      if (kind == TestXServer::Kind::xorgDummy) {
        skipped_ = true;
        return false;
      }
      ADD_FAILURE() << "Xvfb did not start";
      return false;
    }
    x_->select();
    desktop_ = std::make_unique<TestDesktop>(x_->name(), root_ / "desktop");
    if (!desktop_->running()) {
      ADD_FAILURE() << "openbox did not start";
      return false;
    }
    left_ = desktop_->xterm("left", 599, 331);
    right_ = desktop_->xterm("right", 1500, 100);
    if (left_.empty() || right_.empty()) {
      ADD_FAILURE() << "the xterms did not show";
      return false;
    }
    layoutBefore_ = layoutText();
    leftBefore_ = desktop_->geometry(left_);
    rightBefore_ = desktop_->geometry(right_);
    return true;
  }
  void startHost() {
    const std::string problem = host_.start(root_ / "host", x_->name());
    ASSERT_TRUE(problem.empty()) << problem;
    if (pairing_) pairing_->port = host_.sessionPort;  // a new start listens on a new port
  }
  void openSession() {
    phone_ = std::make_unique<Phone>();
    if (!pairing_) pairing_ = phone_->pair(host_.pairingPort, host_.code);
    ASSERT_TRUE(pairing_) << "enrollment failed";
    ASSERT_TRUE(phone_->open(*pairing_));
  }
  // Asks for the display of a phone of 1170 x 2532 and waits for the hello and the displays
  // list; the height is brought down to 2400.
  HostInfo askForPhoneSize() {
    phone_->command(cmd::Display{1170, 2532});
    EXPECT_TRUE(phone_->waitUntil(
        0, [](std::span<const Arrival> in) { return helloIn(in) && displaysIn(in); }, 30s))
        << "no hello and displays";
    return helloIn(phone_->arrivals()).value_or(HostInfo{});
  }
  // The layout and both windows exactly as before the session.
  void expectAllBack() {
    std::string now;
    EXPECT_TRUE(waitFor([&] { return (now = layoutText()) == layoutBefore_; }, 10s))
        << now << "\nnot\n"
        << layoutBefore_;
    EXPECT_TRUE(waitFor([&] { return (now = desktop_->geometry(left_)) == leftBefore_; }, 10s))
        << now << "\nnot\n"
        << leftBefore_;
    EXPECT_TRUE(waitFor([&] { return (now = desktop_->geometry(right_)) == rightBefore_; }, 10s))
        << now << "\nnot\n"
        << rightBefore_;
  }
  // The newest picture the phone can decode, from frames after `next`.
  const std::optional<DecodedPicture>& latest() {
    for (const VideoArrival& v : videoOf(phone_->arrivals())) {
      if (v.index < next_) continue;
      next_ = v.index + 1;
      if (auto picture = decoder_.decode(v.encoded)) last_ = std::move(*picture);
    }
    return last_;
  }

  fs::path root_;
  bool skipped_ = false;
  std::unique_ptr<TestXServer> x_;
  std::unique_ptr<TestDesktop> desktop_;
  std::string left_, right_;
  std::string layoutBefore_, leftBefore_, rightBefore_;
  Host host_;
  std::optional<Pairing> pairing_;
  std::unique_ptr<Phone> phone_;
  HevcDecoder decoder_;
  std::size_t next_ = 0;
  std::optional<DecodedPicture> last_;
};

// BT.601 studio-range luma, as the capture converts the screen.
int lumaOf(const std::vector<std::uint8_t>& shot, int screenWidth, int x, int y) {
  const std::uint8_t* p = &shot[(static_cast<std::size_t>(y) * screenWidth + x) * 4];
  return (66 * p[2] + 129 * p[1] + 25 * p[0] + 128) / 256 + 16;
}

// How far the picture is from the screen's top-left area of its size: the mean luma
// difference on a grid of points.
double distance(const DecodedPicture& picture, const std::vector<std::uint8_t>& shot,
                int screenWidth) {
  double sum = 0;
  int points = 0;
  for (int y = 4; y < picture.height; y += 16) {
    for (int x = 4; x < picture.width; x += 16) {
      sum += std::abs(picture.lumaAt(x, y) - lumaOf(shot, screenWidth, x, y));
      ++points;
    }
  }
  return points ? sum / points : 255;
}

TEST_F(VirtualDisplaySession, ThePhoneSeesTheUsersWindowsAndEverythingComesBack) {
  if (!startDesktop()) {
    if (skipped_) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
    return;
  }
  startHost();
  openSession();
  if (HasFatalFailure()) return;
  const HostInfo hello = askForPhoneSize();
  EXPECT_EQ(hello.width, 1170);
  EXPECT_EQ(hello.height, 2400);
  // Over the main display's corner, which keeps its mode and place (no transforms here).
  const std::string during = layoutText();
  EXPECT_NE(during.find("Velloro 1170/270x2400/554+0+0"), std::string::npos) << during;
  EXPECT_NE(during.find("DUMMY0 primary 1920x1080+0+0"), std::string::npos) << during;
  EXPECT_TRUE(std::regex_search(
      host_.log(),
      std::regex("configured ok, bounds 1170x2400 at 0,0, mirroring 0 display\\(s\\)")));
  EXPECT_EQ(desktop_->geometry(left_), leftBefore_);

  auto displays = displaysIn(phone_->arrivals());
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->list.size(), 1u) << "only the physical display is listed";
  EXPECT_EQ(displays->list[0].width, 1920);
  EXPECT_FALSE(displays->current);

  // The phone's picture is the screen's top-left 1170 x 2400, both xterms on it (the right
  // one brought over): bright xterms on the dark background.
  Painter painter(x_->name());
  ASSERT_TRUE(painter.connected());
  double away = 255;
  EXPECT_TRUE(waitFor(
      [&] {
        const auto& picture = latest();
        if (!picture || picture->width != 1170 || picture->height != 2400) return false;
        away = distance(*picture, painter.screenshot(), painter.width());
        return away < 6;
      },
      15s))
      << "the picture is " << away << " away from the screen";
  ASSERT_TRUE(last_);
  EXPECT_GT(last_->lumaAt(599 + 240, 331 + 200), 180) << "no xterm where it is";
  EXPECT_LT(last_->lumaAt(300, 2000), 60) << "no background where nothing is";

  // Typing into the left xterm reaches the phone.
  const DecodedPicture beforeTyping = *last_;
  desktop_->run("xdotool windowactivate --sync " + left_);
  desktop_->run("xdotool type --delay 20 'echo velloro velloro velloro'");
  auto textChanged = [&](const DecodedPicture& now) {
    int changed = 0;
    for (int y = 331; y < 331 + 316; y += 2) {
      for (int x = 599; x < 599 + 484; x += 2) {
        changed += std::abs(now.lumaAt(x, y) - beforeTyping.lumaAt(x, y)) > 60;
      }
    }
    return changed > 50;
  };
  EXPECT_TRUE(waitFor([&] { return latest() && textChanged(*last_); }, 15s))
      << "the typing never showed on the phone";

  const fs::path stream = root_ / "phone.hevc";
  writeAnnexB(videoOf(phone_->arrivals()), stream);
  const std::string probe = output(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=width,height,nb_read_frames -of csv=p=0 " +
      stream.string());
  std::smatch match;
  ASSERT_TRUE(std::regex_search(probe, match, std::regex("^1170,2400,([0-9]+)"))) << probe;
  EXPECT_GT(std::stoi(match[1]), 1);

  // Switching to the xterm fits its window to the phone's display.
  phone_->command(cmd::ActivateApp{"XTerm"});
  std::string fitted;
  EXPECT_TRUE(waitFor(
      [&] {
        fitted = desktop_->geometry(left_) + desktop_->geometry(right_);
        return std::regex_search(fitted, std::regex("Geometry: 11[0-9][0-9]x2[0-9]{3}"));
      },
      10s))
      << fitted;

  phone_.reset();
  EXPECT_TRUE(waitFor([&] { return host_.logHas("virtual display: removed"); }, 10s));
  expectAllBack();
}

TEST_F(VirtualDisplaySession, WithTheSettingOffTheMainDisplayIsStreamed) {
  if (!startDesktop()) {
    if (skipped_) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
    return;
  }
  fs::create_directories(root_ / "host" / "config" / "velloro");
  std::ofstream(root_ / "host" / "config" / "velloro" / "defaults.json")
      << R"({"virtualDisplay": false})";
  startHost();
  openSession();
  if (HasFatalFailure()) return;
  const HostInfo hello = askForPhoneSize();
  EXPECT_EQ(hello.width, 1920);
  EXPECT_EQ(hello.height, 1080);
  EXPECT_EQ(layoutText(), layoutBefore_);
}

TEST_F(VirtualDisplaySession, OnXvfbTheMainDisplayIsStreamedAndNothingMoves) {
  if (!startDesktop(TestXServer::Kind::xvfb)) return;
  startHost();
  openSession();
  if (HasFatalFailure()) return;
  const HostInfo hello = askForPhoneSize();
  EXPECT_EQ(hello.width, 1920);
  EXPECT_EQ(hello.height, 1080);
  Painter painter(x_->name());
  double away = 255;
  EXPECT_TRUE(waitFor(
      [&] {
        const auto& picture = latest();
        if (!picture || picture->width != 1920) return false;
        away = distance(*picture, painter.screenshot(), painter.width());
        return away < 6;
      },
      15s))
      << "the picture is " << away << " away from the screen";
  EXPECT_EQ(layoutText(), layoutBefore_);
  EXPECT_EQ(desktop_->geometry(left_), leftBefore_);
  EXPECT_EQ(desktop_->geometry(right_), rightBefore_);
  phone_.reset();
  EXPECT_TRUE(waitFor([&] { return host_.logHas("session: ended"); }, 10s));
  EXPECT_EQ(layoutText(), layoutBefore_);
  EXPECT_EQ(desktop_->geometry(right_), rightBefore_);
}

TEST_F(VirtualDisplaySession, StoppingOrKillingTheHostNeverLeavesAnythingMoved) {
  if (!startDesktop()) {
    if (skipped_) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
    return;
  }
  startHost();
  openSession();
  if (HasFatalFailure()) return;
  askForPhoneSize();
  EXPECT_NE(layoutText(), layoutBefore_);
  ::kill(host_.pid(), SIGTERM);
  EXPECT_TRUE(waitFor([&] { return !host_.running(); }, 10s));
  EXPECT_TRUE(host_.logHas("virtual display: removed"));
  expectAllBack();

  startHost();
  openSession();
  if (HasFatalFailure()) return;
  askForPhoneSize();
  EXPECT_NE(layoutText(), layoutBefore_);
  EXPECT_TRUE(waitFor([&] { return desktop_->geometry(right_) != rightBefore_; }, 10s))
      << "the right xterm was not brought onto the phone's display";
  ::kill(host_.pid(), SIGKILL);
  EXPECT_TRUE(waitFor([&] { return !host_.running(); }, 10s));
  EXPECT_NE(layoutText(), layoutBefore_) << "a killed host cannot clean up";

  // The next start puts it all back before any phone connects.
  startHost();
  expectAllBack();
  EXPECT_TRUE(waitFor(
      [&] {
        return host_.logHas("virtual display: restored the display layout left by an earlier run");
      },
      10s));
}

}  // namespace
}  // namespace velloro::test
