// The real velloro-host on a GNOME Wayland session (headless Mutter with PipeWire, no X
// display): it says which backend serves, a phone gets the greeting and frames that FFmpeg
// decodes to the window of a Wayland client, the phone's input reaches that client (text the
// layout lacks pasted), the
// clipboard crosses both ways, and nothing stays pressed once the phone is gone.

#include <gtest/gtest.h>

#include "tests/support/gnome_session.h"
#include "tests/support/host.h"
#include "tests/support/phone.h"
#include "tests/support/wayland_client.h"
#include "tests/unit/kit/video/hevc_check.h"

namespace velloro::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRed = 0xd02020;
constexpr std::uint32_t kBlue = 0x2040e0;

// Matrix-independent: red has Cr high and Cb low; blue the other way.
bool looksRed(const DecodedPicture& p, int x, int y) {
  return p.crAt(x, y) > 190 && p.cbAt(x, y) < 128;
}
bool looksBlue(const DecodedPicture& p, int x, int y) {
  return p.cbAt(x, y) > 190 && p.crAt(x, y) < 140;
}

class GnomeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    gnome_ = std::make_unique<PrivateGnome>(root_.path() / "gnome");
    ASSERT_TRUE(gnome_->problem().empty()) << gnome_->problem();
    window_ = std::make_unique<WaylandRecorder>(gnome_->waylandSocket(), kRed);
    ASSERT_TRUE(window_->until([&] { return window_->shown(); }));
    // The session's runtime folder, bus and Wayland display; no X display at all.
    const std::string problem = host_.start(
        root_.path() / "host", "",
        {"XDG_RUNTIME_DIR=" + gnome_->folder().string(),
         "DBUS_SESSION_BUS_ADDRESS=" + gnome_->busAddress(), "WAYLAND_DISPLAY=wayland-0",
         "XDG_SESSION_TYPE=wayland", "GSETTINGS_BACKEND=memory"});
    ASSERT_TRUE(problem.empty()) << problem;
    phone_ = std::make_unique<Phone>();
    auto pairing = phone_->pair(host_.pairingPort, host_.code);
    ASSERT_TRUE(pairing) << "enrollment failed\n" << host_.log();
    ASSERT_TRUE(phone_->open(*pairing)) << host_.log();
  }
  void TearDown() override {
    phone_.reset();
    host_.stop();
    if (HasFailure())
      std::cerr << "host log:\n" << host_.log() << "\nhost output:\n" << host_.output();
    window_.reset();
    gnome_.reset();
  }

  void input(const InputEvent& event) { phone_->send(MessageType::input, encodeJSON(event)); }

  // Decodes the phone's frames in order until one shows `colour` at both points.
  bool frameShowing(bool (*looks)(const DecodedPicture&, int, int)) {
    return waitFor(
        [&] {
          for (const auto& video : videoOf(phone_->arrivals())) {
            if (video.index < next_) continue;
            next_ = video.index + 1;
            auto picture = decoder_.decode(video.encoded);
            if (picture && looks(*picture, 100, 100) && looks(*picture, 1800, 1000)) return true;
          }
          return false;
        },
        20s);
  }

  TempFolder root_{"gnome-e2e"};
  std::unique_ptr<PrivateGnome> gnome_;
  std::unique_ptr<WaylandRecorder> window_;
  Host host_;
  std::unique_ptr<Phone> phone_;
  HevcDecoder decoder_;
  std::size_t next_ = 0;
};

TEST_F(GnomeHost, ThePhoneSeesAndControlsTheGnomeSession) {
  EXPECT_NE(host_.output().find("GNOME"), std::string::npos) << host_.output();
  EXPECT_EQ(host_.output().find("private desktop"), std::string::npos) << host_.output();
  EXPECT_TRUE(host_.logHas("desktop: GNOME backend on Wayland (wayland-0)")) << host_.log();

  ASSERT_TRUE(phone_->waitUntil(
      0,
      [](std::span<const Arrival> in) {
        for (const Arrival& a : in) {
          if (a.message.type == MessageType::hello) return true;
        }
        return false;
      },
      30s))
      << "no hello";
  ASSERT_TRUE(frameShowing(looksRed)) << "the window never showed";
  window_->fill(kBlue);
  ASSERT_TRUE(frameShowing(looksBlue)) << "the change never showed";

  // The main display is streamed: the phone points at the window's pixels.
  ASSERT_TRUE(waitFor([&] { return window_->keyboardFocus(); }, 20s));
  input(input::PointerMove{0.25, 0.5});
  EXPECT_TRUE(waitFor([&] {
    const auto events = window_->events();
    return !events.empty() && events.back() == "motion 480 540";
  })) << testing::PrintToString(window_->events());
  input(input::Button{0, true, 1});
  input(input::Button{0, false, 1});
  input(input::Text{"Hello, world\n"});
  EXPECT_TRUE(waitFor([&] { return window_->text() == "Hello, world\n"; })) << window_->text();
  // Mutter drops keysyms its layout lacks: such text is pasted, and the clipboard put back.
  input(input::Text{"Grüße ✓ 😀."});
  EXPECT_TRUE(waitFor([&] { return window_->text() == "Hello, world\nGrüße ✓ 😀."; }))
      << window_->text();

  // Copied on the phone, pasted on the computer.
  phone_->command(cmd::SetClipboard{"from the phone", false});
  Child paster;
  EXPECT_TRUE(waitFor(
      [&] {
        paster.run({"/usr/bin/wl-paste", "--no-newline"}, gnome_->environment(),
                   root_.path() / "pasted", 5s);
        return readFile(root_.path() / "pasted") == "from the phone";
      },
      20s))
      << readFile(root_.path() / "pasted");

  // Mutter takes no gamma from other programs: the phone is told so.
  const std::size_t before = phone_->count();
  phone_->command(cmd::Darken{true});
  EXPECT_TRUE(phone_->waitUntil(
      before,
      [](std::span<const Arrival> in) {
        for (const Arrival& a : in) {
          if (a.message.type != MessageType::reply) continue;
          auto reply = decodeHostReply(a.message.payload);
          if (!reply || !std::holds_alternative<reply::Notice>(*reply)) continue;
          if (std::get<reply::Notice>(*reply).text == "These displays cannot be darkened.") {
            return true;
          }
        }
        return false;
      },
      10s))
      << host_.log();

  // The phone goes away with a key and a button down.
  input(input::Key{56, true, {}});
  input(input::Key{0, true, {}});
  input(input::Button{0, true, 1});
  ASSERT_TRUE(waitFor([&] { return window_->held().size() == 3; }))
      << testing::PrintToString(window_->held());
  phone_.reset();
  EXPECT_TRUE(waitFor([&] { return host_.logHas("session: ended"); })) << host_.log();
  EXPECT_TRUE(waitFor([&] { return window_->held().empty(); }))
      << testing::PrintToString(window_->held());
  // Ends cleanly, its Mutter session with it.
  EXPECT_EQ(host_.stop(), 0);
}

// A Wayland session without Mutter's services: plain guidance and an exit, never a private
// X desktop in its place.
TEST(UnservedWayland, TheHostSaysWhyAndStartsNoPrivateDesktop) {
  TempFolder root("wayland-unserved-e2e");
  Host host;
  const std::string problem = host.start(root.path() / "host", "",
                                         {"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-9"});
  EXPECT_FALSE(problem.empty());
  EXPECT_TRUE(waitFor([&] { return !host.running(); }));
  EXPECT_EQ(host.stop(), -1);
  const std::string out = host.output();
  EXPECT_NE(out.find("Wayland (wayland-9)"), std::string::npos) << out;
  EXPECT_NE(out.find("on Wayland, the host sees and controls GNOME sessions only"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("private desktop"), std::string::npos) << out;
  EXPECT_TRUE(host.logHas("desktop: not served (Wayland (wayland-9)")) << host.log();
}

}  // namespace
}  // namespace velloro::test
