// A phone asking for a display of its own size from the real velloro-host on Xorg with the
// dummy driver: the hello and the frames (sized by ffprobe) are the phone's size and show
// the new display's content, the display list leaves it out, and the user's layout comes
// back when the session ends, when the host is stopped and after it was killed.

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
  void SetUp() override {
    char pattern[] = "/tmp/velloro-vdisplay-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    x_ = std::make_unique<TestXServer>(TestXServer::Kind::xorgDummy, root_ / "x");
    if (!x_->running()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
    x_->select();
    before_ = layoutText();
  }
  void TearDown() override {
    phone_.reset();
    host_.stop();
    if (HasFailure()) std::cerr << "host log:\n" << host_.log();
    x_.reset();
    fs::remove_all(root_);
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
  // Asks for a 390 x 844 display and waits for the hello and the displays list. The width
  // is brought up to the smallest the host makes, 640.
  HostInfo askForPhoneSize() {
    phone_->command(cmd::Display{390, 844});
    EXPECT_TRUE(phone_->waitUntil(
        0, [](std::span<const Arrival> in) { return helloIn(in) && displaysIn(in); }, 20s))
        << "no hello and displays";
    return helloIn(phone_->arrivals()).value_or(HostInfo{});
  }
  void expectLayoutBack() {
    std::string now;
    EXPECT_TRUE(waitFor([&] { return (now = layoutText()) == before_; }, 10s)) << now << "\nnot\n"
                                                                               << before_;
  }

  fs::path root_;
  std::unique_ptr<TestXServer> x_;
  std::string before_;
  Host host_;
  std::optional<Pairing> pairing_;
  std::unique_ptr<Phone> phone_;
};

TEST_F(VirtualDisplaySession, ThePhoneGetsADesktopOfItsOwnSizeAndTheLayoutComesBack) {
  startHost();
  openSession();
  if (HasFatalFailure()) return;
  const HostInfo hello = askForPhoneSize();
  EXPECT_EQ(hello.width, 640);
  EXPECT_EQ(hello.height, 844);
  const std::string during = layoutText();
  EXPECT_NE(during.find("Velloro 640/148x844/195+1920+0"), std::string::npos) << during;
  EXPECT_NE(during.find("DUMMY0 primary 1920x1080+1920+0"), std::string::npos) << "mirrored:\n"
                                                                               << during;
  EXPECT_TRUE(std::regex_search(
      host_.log(),
      std::regex("configured ok, bounds 640x844 at 1920,0, mirroring 1 display\\(s\\)")));

  auto displays = displaysIn(phone_->arrivals());
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->list.size(), 1u) << "only the physical display is listed";
  EXPECT_EQ(displays->list[0].width, 1920);
  EXPECT_FALSE(displays->current);

  // What is drawn on the phone's display reaches the phone.
  Painter painter(x_->name());
  ASSERT_TRUE(painter.connected());
  painter.fill(0x0000ff, 1920, 0, 640, 844);
  HevcDecoder decoder;
  std::optional<DecodedPicture> last;
  std::size_t next = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        for (const VideoArrival& v : videoOf(phone_->arrivals())) {
          if (v.index < next) continue;
          next = v.index + 1;
          if (auto picture = decoder.decode(v.encoded)) last = std::move(*picture);
        }
        return last && last->cbAt(300, 700) > 200 && last->crAt(300, 700) < 140;
      },
      10s))
      << "the blue display never arrived";

  const fs::path stream = root_ / "phone.hevc";
  writeAnnexB(videoOf(phone_->arrivals()), stream);
  const std::string probe = output(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=width,height,nb_read_frames -of csv=p=0 " +
      stream.string());
  std::smatch match;
  ASSERT_TRUE(std::regex_search(probe, match, std::regex("^640,844,([0-9]+)"))) << probe;
  EXPECT_GT(std::stoi(match[1]), 0);

  phone_.reset();
  EXPECT_TRUE(waitFor([&] { return host_.logHas("virtual display: removed"); }, 10s));
  expectLayoutBack();
}

TEST_F(VirtualDisplaySession, WithTheSettingOffTheMainDisplayIsStreamed) {
  fs::create_directories(root_ / "host" / "config" / "velloro");
  std::ofstream(root_ / "host" / "config" / "velloro" / "defaults.json")
      << R"({"virtualDisplay": false})";
  startHost();
  openSession();
  if (HasFatalFailure()) return;
  const HostInfo hello = askForPhoneSize();
  EXPECT_EQ(hello.width, 1920);
  EXPECT_EQ(hello.height, 1080);
  EXPECT_EQ(layoutText(), before_);
}

TEST_F(VirtualDisplaySession, StoppingOrKillingTheHostNeverLeavesTheLayoutChanged) {
  startHost();
  openSession();
  if (HasFatalFailure()) return;
  askForPhoneSize();
  EXPECT_NE(layoutText(), before_);
  ::kill(host_.pid(), SIGTERM);
  EXPECT_TRUE(waitFor([&] { return !host_.running(); }, 10s));
  EXPECT_TRUE(host_.logHas("virtual display: removed"));
  expectLayoutBack();

  startHost();
  openSession();
  if (HasFatalFailure()) return;
  askForPhoneSize();
  EXPECT_NE(layoutText(), before_);
  ::kill(host_.pid(), SIGKILL);
  EXPECT_TRUE(waitFor([&] { return !host_.running(); }, 10s));
  EXPECT_NE(layoutText(), before_) << "a killed host cannot clean up";

  // The next start puts it back before any phone connects.
  startHost();
  expectLayoutBack();
  EXPECT_TRUE(host_.logHas("virtual display: restored the display layout left by an earlier run"));
}

}  // namespace
}  // namespace velloro::test
