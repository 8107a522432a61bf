// A paired phone controls the real velloro-host's desktop over TLS: the pointer goes where
// the phone points, typed text reaches a focused window, a paste types the paste chord, the
// keyboard labels arrive, and nothing stays pressed once the phone is gone.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/host.h"
#include "tests/support/phone.h"
#include "tests/support/process.h"
#include "tests/support/recorder.h"
#include "tests/support/x_server.h"

namespace velloro::test {
namespace {

using namespace std::chrono_literals;

std::optional<reply::Keyboard> keyboardIn(std::span<const Arrival> arrivals) {
  for (const Arrival& a : arrivals) {
    if (a.message.type != MessageType::reply) continue;
    auto reply = decodeHostReply(a.message.payload);
    if (reply && std::holds_alternative<reply::Keyboard>(*reply)) {
      return std::get<reply::Keyboard>(*reply);
    }
  }
  return std::nullopt;
}

class InputSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velloro-input-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_TRUE(x_.running());
    // An application as Qt 5 makes them: the emoji of the text reach it only as a paste.
    recorder_ = std::make_unique<Recorder>(x_.name(), true);
    // The physical screen is streamed, so the phone points at the recorder's window.
    fs::create_directories(root_ / "host/config/velloro");
    std::ofstream(root_ / "host/config/velloro/defaults.json") << R"({"virtualDisplay": false})";
    const std::string problem = host_.start(root_ / "host", x_.name());
    ASSERT_TRUE(problem.empty()) << problem;
    phone_ = std::make_unique<Phone>();
    auto pairing = phone_->pair(host_.pairingPort, host_.code);
    ASSERT_TRUE(pairing) << "enrollment failed\n" << host_.log();
    ASSERT_TRUE(phone_->open(*pairing)) << host_.log();
    ASSERT_TRUE(phone_->waitUntil(
        0, [](auto in) { return keyboardIn(in).has_value(); }, 20s))
        << "no keyboard labels\n"
        << host_.log();
  }
  void TearDown() override {
    phone_.reset();
    host_.stop();
    if (HasFailure()) std::cerr << "host log:\n" << host_.log();
    recorder_.reset();
    fs::remove_all(root_);
  }

  void input(const InputEvent& event) { phone_->send(MessageType::input, encodeJSON(event)); }
  std::pair<int, int> pointer() {
    auto* reply = xcb_query_pointer_reply(
        recorder_->connection(), xcb_query_pointer(recorder_->connection(), recorder_->root()),
        nullptr);
    std::pair<int, int> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }
  bool nothingHeld() {
    auto* keys = xcb_query_keymap_reply(recorder_->connection(),
                                        xcb_query_keymap(recorder_->connection()), nullptr);
    bool none = true;
    for (const auto byte : keys->keys) none = none && byte == 0;
    std::free(keys);
    return none;
  }

  fs::path root_;
  PrivateX x_{"1024x768x24"};
  std::unique_ptr<Recorder> recorder_;
  Host host_;
  std::unique_ptr<Phone> phone_;
};

TEST_F(InputSession, ThePhonePointsTypesAndPastesAndLeavesNothingPressed) {
  const auto labels = keyboardIn(phone_->arrivals())->labels;
  ASSERT_EQ(labels.size(), 48u);
  EXPECT_EQ(labels[26], (KeyLabel{0, "a", "A", "", ""}));  // the home row's first key

  input(input::PointerMove{0.5, 0.25});
  EXPECT_TRUE(waitFor([&] { return pointer() == std::pair{512, 192}; })) << pointer().first;

  const std::string text = "Hello, Wörld ✓ 😀\nzwei Zeilen";
  input(input::Text{text});
  EXPECT_TRUE(waitFor([&] { return recorder_->text() == text; })) << recorder_->text();

  phone_->command(cmd::SetClipboard{"pasted", true});
  EXPECT_TRUE(waitFor([&] {
    const auto seen = recorder_->events();
    return std::find(seen.begin(), seen.end(), "down v 4") != seen.end();
  })) << "no Control+V";
  EXPECT_TRUE(waitFor([&] { return host_.logHas("clipboard: set from iPhone, pasted"); }));

  // The phone goes away with a key and a button down and a long text still being typed.
  input(input::Key{0, true, {}});
  input(input::Key{56, true, {}});
  input(input::Button{0, true, 1});
  input(input::Text{std::string(1 << 20, 'x')});
  ASSERT_TRUE(waitFor([&] { return recorder_->text().find("xxxx") != std::string::npos; }));
  phone_.reset();
  EXPECT_TRUE(waitFor([&] { return host_.logHas("session: ended"); })) << host_.log();
  EXPECT_TRUE(waitFor([&] { return nothingHeld(); }));
}

}  // namespace
}  // namespace velloro::test
