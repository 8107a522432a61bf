// Clipboards of any size both ways between a phone and the real velloro-host, with xclip as
// the other application on the host's desktop.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/host.h"
#include "tests/support/phone.h"
#include "tests/support/process.h"
#include "tests/support/x_server.h"

namespace velloro::test {
namespace {

using namespace std::chrono_literals;

// Gives the first clipboard reply in arrival order. Messages of other types, replies that do not
// decode and replies of other kinds are passed over, so they may come in between.
std::optional<std::string> clipboardReply(std::span<const Arrival> arrivals) {
  for (const Arrival& a : arrivals) {
    if (a.message.type != MessageType::reply) continue;
    auto reply = decodeHostReply(a.message.payload);
    if (reply && std::holds_alternative<reply::Clipboard>(*reply)) {
      return std::get<reply::Clipboard>(*reply).value;
    }
  }
  return std::nullopt;
}

class ClipboardSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.running());
    // The setting has to be on disk before the host starts below.
    fs::create_directories(root_.path() / "host/config/velloro");
    std::ofstream(root_.path() / "host/config/velloro/defaults.json")
        << R"({"virtualDisplay": false})";
    const std::string problem = host_.start(root_.path() / "host", x_.name());
    ASSERT_TRUE(problem.empty()) << problem;
    auto pairing = phone_.pair(host_.pairingPort, host_.code);
    ASSERT_TRUE(pairing) << "enrollment failed\n" << host_.log();
    ASSERT_TRUE(phone_.open(*pairing)) << host_.log();
    // Waits for the host's own word that the session runs, so no test sends a command before that.
    ASSERT_TRUE(waitFor([&] { return host_.logHas("session: started"); }, 20s)) << host_.log();
  }
  void TearDown() override {
    host_.stop();
    if (HasFailure()) std::cerr << "host log:\n" << host_.log();
  }

  std::vector<std::string> environment() const {
    return {"DISPLAY=" + x_.name(), "PATH=/usr/bin:/bin"};
  }
  // Copies `text` on the desktop as another application would (xclip keeps serving it).
  void copyHere(const std::string& text) {
    // Each copy gets its own file (copied1, copied2), and the temporary stream closes it before
    // xclip starts reading.
    const auto file = root_.path() / ("copied" + std::to_string(++copies_));
    std::ofstream(file) << text;
    copier_.stop();
    ASSERT_TRUE(copier_.start({"/usr/bin/xclip", "-i", "-selection", "clipboard", file.string()},
                              environment(), root_.path() / "xclip-in.log"));
  }
  // What the phone gets for requestText, once the copy is seen.
  std::optional<std::string> requestText() {
    // Counted before the command goes out, so a reply to an earlier request is not taken for this
    // one. No reply within 30 seconds gives nullopt.
    const auto from = phone_.count();
    phone_.command(cmd::RequestText{});
    if (!phone_.waitUntil(
            from, [](auto in) { return clipboardReply(in).has_value(); }, 30s)) {
      return std::nullopt;
    }
    return clipboardReply(phone_.arrivals(from));
  }

  // Members are destroyed in reverse order, so the folder and the X server outlive the host, the
  // phone and xclip, which use them.
  TempFolder root_{"clipboard-e2e"};
  PrivateX x_{"640x480x24"};
  Host host_;
  Phone phone_;
  Child copier_;
  int copies_ = 0;
};

TEST_F(ClipboardSession, ATwentyMebibyteTextFromThePhonePastesWholeAndTheClipboardLivesOn) {
  std::string huge;
  // Numbered lines differ from each other, so a lost or swapped piece shows in the comparison. The
  // last line may run a few bytes past 20,971,520.
  for (int i = 0; huge.size() < 20 * 1024 * 1024; ++i) huge += "line " + std::to_string(i) + "\n";
  phone_.command(cmd::SetClipboard{huge, false});
  ASSERT_TRUE(waitFor([&] { return host_.logHas("clipboard: set from iPhone"); }, 30s));
  // The log line comes just before the host takes the clipboard.
  const auto targets = root_.path() / "targets";
  // Asks again until text is offered; the shell empties the file on each try, so an old answer is
  // never read.
  ASSERT_TRUE(waitFor(
      [&] {
        Child probe;
        probe.run({"/bin/sh", "-c",
                   "xclip -o -selection clipboard -t TARGETS > '" + targets.string() + "'"},
                  environment(), root_.path() / "xclip-targets.log", 10s);
        return readFile(targets).find("UTF8_STRING") != std::string::npos;
      },
      30s));
  const auto pasted = root_.path() / "pasted";
  Child xclip;
  ASSERT_EQ(
      xclip.run({"/bin/sh", "-c", "xclip -o -selection clipboard > '" + pasted.string() + "'"},
                environment(), root_.path() / "xclip-out.log", 60s),
      0)
      << readFile(root_.path() / "xclip-out.log");
  const auto got = readFile(pasted);
  EXPECT_EQ(got.size(), huge.size());
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both huge texts on failure.
  EXPECT_TRUE(got == huge);

  const std::string copied(100'000, 'x');
  copyHere(copied);
  std::optional<std::string> text;
  // Until the host sees the new copy a request may still bring the old text, so it is repeated;
  // nullopt counts as unequal.
  ASSERT_TRUE(waitFor([&] { return (text = requestText()) == copied; }, 30s))
      << (text ? text->size() : 0) << " characters";
}

TEST_F(ClipboardSession, AHugeCopyGivesThePhoneItsFirstMillionCharacters) {
  std::string huge;
  // One byte per character, 67,108,864 in all. The last million would begin with 4, not 0, so the
  // comparison below tells the start from the end.
  for (int i = 0; huge.size() < 64 * 1024 * 1024; ++i) huge += std::to_string(i % 10);
  copyHere(huge);
  std::optional<std::string> text;
  ASSERT_TRUE(waitFor([&] { return (text = requestText()) && !text->empty(); }, 30s));
  EXPECT_EQ(text->size(), 1'000'000u);
  EXPECT_TRUE(*text == huge.substr(0, 1'000'000));
}

}  // namespace
}  // namespace velloro::test
