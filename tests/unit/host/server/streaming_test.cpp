// Which display is streamed, what the phone hears at a start, and back-pressure.

#include <algorithm>
#include <thread>

#include "tests/unit/host/server/server_fixture.h"

namespace velloro::testing {
namespace {

// Adds one helper that the tests use to wait until a start is complete and to compare what the
// phone was told, in order.
class Streaming : public ServerFixture {
 protected:
  // The messages up to and including the `displays` reply of a start.
  std::vector<std::string> startMessages(Phone& phone) {
    // Reads until the `displays` reply or until a second passes without a message. A start that
    // never completes therefore gives a list without "displays" at its end instead of a hang.
    std::vector<std::string> kinds;
    while (auto message = phone.next(1000ms)) {
      if (message->type == MessageType::hello) {
        auto hello = decodeHostInfo(message->payload);
        // A hello becomes one comparable line, such as "hello Desk 1280x800 v3". One without a
        // version reads "v0", and one that can't be decoded stays in the list as "bad hello", so
        // that a comparison fails visibly.
        kinds.push_back(hello ? "hello " + hello->name + " " + std::to_string(hello->width) + "x" +
                                    std::to_string(hello->height) + " v" +
                                    std::to_string(hello->version.value_or(0))
                              : "bad hello");
        continue;
      }
      // Video and audio are passed over, so the lists don't depend on when the first frames
      // arrive.
      if (message->type != MessageType::reply) continue;
      auto reply = decodeHostReply(message->payload);
      if (!reply) continue;
      // Indexed by the position of the alternative in the reply variant, so the order here must
      // follow the variant's, and a new alternative needs its name at the same place.
      static const char* names[] = {"clipboard",     "apps",     "frontApp", "keyboard",
                                    "lock",          "notice",   "alert",    "displays",
                                    "clipboardSync", "replaced", "access"};
      kinds.push_back(names[reply->index()]);
      // Messages behind `displays` stay unread for the next caller. A second call after a restart
      // thus begins with the new start.
      if (std::holds_alternative<reply::Displays>(*reply)) break;
    }
    return kinds;
  }
};

TEST_F(Streaming, WithoutADisplayCommandTheMainDisplayStartsAfterTheDelay) {
  makeServer();
  auto& phone = session();
  runFor(io, 50ms);
  EXPECT_FALSE(journal.has("streamer: start main"));
  // Delivered before the stream has started, the alert must still come after the hello: the
  // expected list has it between "lock" and "displays".
  server->deliverAlert("Mac", "early");
  auto kinds = startMessages(phone);
  EXPECT_TRUE(journal.has("streamer: start main"));
  EXPECT_TRUE(journal.with("virtual: create").empty());
  EXPECT_EQ(kinds, (std::vector<std::string>{"hello Desk 1280x800 v3", "apps", "keyboard", "lock",
                                             "alert", "displays"}));
  // The order of the start: stop first, keyframe after the hello.
  auto lines = journal.all();
  // Each find gives the first such line, so the iterators compare as positions in the journal.
  auto stop = std::find(lines.begin(), lines.end(), "streamer: stop");
  auto start = std::find(lines.begin(), lines.end(), "streamer: start main");
  auto keyframe = std::find(lines.begin(), lines.end(), "streamer: keyframe");
  EXPECT_LT(stop, start);
  EXPECT_LT(start, keyframe);
  EXPECT_TRUE(journal.has("injector: bounds 10000"));
}

TEST_F(Streaming, TheVirtualDisplayIsStreamedAndRestartsSendNoSecondExtras) {
  makeServer();
  auto& phone = session();
  phone.send(commandFrame(cmd::Display{1170, 2532}));
  EXPECT_EQ(startMessages(phone).front(), "hello Desk 1280x800 v3");
  // The phone asked for 1170x2532: the width is kept and the height comes down to 2400. Smaller
  // sizes, such as 1000x700 below, are created as asked.
  EXPECT_TRUE(journal.has("virtual: create 1170x2400 mirrored"));
  EXPECT_TRUE(journal.has("streamer: start 77"));
  // Switching the sound on restarts the stream. The apps, keyboard and lock replies belong to the
  // first start of a session, so the second one brings just the hello and the displays.
  phone.send(commandFrame(cmd::Audio{true}));
  auto again = startMessages(phone);
  EXPECT_EQ(again, (std::vector<std::string>{"hello Desk 1280x800 v3", "displays"}));
  EXPECT_TRUE(journal.has("streamer: start 77 with sound"));
}

TEST_F(Streaming, TwoQuickDisplayCommandsStreamOnlyTheLastSize) {
  makeServer();
  auto& phone = session();
  // Both commands travel in one send, so the second size is there before a display has been
  // created for the first.
  phone.send(join({commandFrame(cmd::Display{800, 600}), commandFrame(cmd::Display{1000, 700})}));
  startMessages(phone);
  EXPECT_FALSE(journal.has("virtual: create 800x600 mirrored"));
  EXPECT_TRUE(journal.has("virtual: create 1000x700 mirrored"));
  EXPECT_EQ(journal.with("streamer: start").size(), 1u);
}

TEST_F(Streaming, ShowDisplayPicksAPhysicalDisplayAndBack) {
  makeServer();
  auto& phone = session();
  phone.send(commandFrame(cmd::Display{1170, 2532}));
  startMessages(phone);
  // The starts so far may have logged this line already, so the check below compares with the
  // count taken here.
  auto monitor = countLines("display: monitor");
  // Just the first of the three may switch: the repeated 2 and the 42 add no monitor line, and
  // display 2 is the one streamed.
  phone.send(join({commandFrame(cmd::ShowDisplay{2}), commandFrame(cmd::ShowDisplay{2}),
                   commandFrame(cmd::ShowDisplay{42})}));
  startMessages(phone);
  EXPECT_TRUE(journal.has("streamer: start 2"));
  EXPECT_EQ(countLines("display: monitor"), monitor + 1);
  // Only a size is remembered while a physical display is shown.
  journal.clear();
  // Without an id, ShowDisplay returns to the virtual display, now in the remembered 900x900. The
  // single start shows that the size alone restarted nothing.
  phone.send(join({commandFrame(cmd::Display{900, 900}), commandFrame(cmd::ShowDisplay{})}));
  startMessages(phone);
  EXPECT_TRUE(journal.has("virtual: create 900x900 mirrored"));
  EXPECT_EQ(journal.with("streamer: start").size(), 1u);
}

TEST_F(Streaming, AVirtualDisplayThatCannotBeCapturedFallsBackToTheMainDisplay) {
  makeServer();
  // An empty optional never equals 77, so the start of the main display succeeds while the virtual
  // one fails.
  fakes.streamer->fails = [](std::optional<std::uint32_t> display) { return display == 77u; };
  auto& phone = session();
  phone.send(commandFrame(cmd::Display{1170, 2532}));
  startMessages(phone);
  EXPECT_TRUE(journal.has("streamer: start main"));
  EXPECT_EQ(countLines("stream: display not capturable (No display to share.), using main display"),
            1u);
  EXPECT_TRUE(server->hasSession());
}

TEST_F(Streaming, AMainDisplayThatCannotBeCapturedEndsTheSessionWithTheError) {
  makeServer();
  // Every display fails here, the main one too, so there is nothing left to fall back to.
  fakes.streamer->fails = [](auto) { return true; };
  auto& phone = session();
  EXPECT_TRUE(phone.waitClosed());
  EXPECT_EQ(statuses.back(), "error Screen capture failed: No display to share.");
  EXPECT_GE(countLines("stream: start failed No display to share."), 1u);
}

TEST_F(Streaming, AStopOfTheCaptureEndsTheSessionWithItsDescription) {
  makeServer();
  auto& phone = session();
  startMessages(phone);
  // Calls the handler as a running capture would when it stops by itself. The description reaches
  // the status as it is, without the "Screen capture failed:" that a failed start puts in front.
  fakes.streamer->onStop(StreamError{StreamError::Code::service, "The display went away."});
  EXPECT_TRUE(phone.waitClosed());
  EXPECT_EQ(statuses.back(), "error The display went away.");
}

// Only a keyframe carries a format, which is why one keyframe arrives as two messages and other
// frames as one. The content is filler; the size matters to the back-pressure test.
EncodedFrame videoFrame(std::size_t size, bool keyframe) {
  EncodedFrame frame;
  frame.frame = VideoFrame{keyframe, 1, Bytes(size, 0x42)};
  if (keyframe) frame.format = VideoFormat{4, {Bytes{1}, Bytes{2}, Bytes{3}}};
  return frame;
}

// A picture still leaving the encoder for an ended session must not reach the next phone
// ahead of its own stream's hello.
TEST_F(Streaming, VideoBeforeASessionsHelloIsDropped) {
  makeServer();
  auto& phone = session();
  // Sent right after the session begins, while the start is still waiting out its delay.
  fakes.streamer->onFrame(videoFrame(100, true));
  std::vector<MessageType> beforeHello;
  for (;;) {
    auto message = phone.next(2000ms);
    ASSERT_TRUE(message);
    if (message->type == MessageType::hello) break;
    beforeHello.push_back(message->type);
  }
  // Both types are counted, because a keyframe that slipped through would bring its format along.
  EXPECT_EQ(std::count(beforeHello.begin(), beforeHello.end(), MessageType::videoFrame), 0);
  EXPECT_EQ(std::count(beforeHello.begin(), beforeHello.end(), MessageType::videoFormat), 0);
  // Takes the rest of the start off the phone, so that `after` holds only what the second picture
  // causes. The same picture now passes, which shows that the hello made the difference.
  startMessages(phone);
  fakes.streamer->onFrame(videoFrame(100, true));
  std::vector<MessageType> after;
  while (auto message = phone.next(300ms)) after.push_back(message->type);
  EXPECT_EQ(after, (std::vector<MessageType>{MessageType::videoFormat, MessageType::videoFrame}));
}

TEST_F(Streaming, AKeyframeTravelsAsFormatThenFrame) {
  makeServer();
  auto& phone = session();
  startMessages(phone);
  fakes.streamer->onFrame(videoFrame(100, true));
  fakes.streamer->onAudio(Bytes{9, 9});
  std::vector<MessageType> types;
  while (auto message = phone.next(300ms)) types.push_back(message->type);
  EXPECT_EQ(types, (std::vector<MessageType>{MessageType::videoFormat, MessageType::videoFrame,
                                             MessageType::audio}));
}

TEST_F(Streaming, AStalledNetworkDropsVideoThenResumesWithAKeyframe) {
  makeServer();
  auto& phone = session();
  startMessages(phone);
  // The phone stops reading, so what the server sends piles up on the host's side.
  phone.paused = true;
  runFor(io, 20ms);
  // The start asked for a keyframe itself; without the clear, the check during the stall would
  // find that line.
  journal.clear();
  // Frames come from the encoder's own thread, as in a real stream.
  std::thread encoder([&] {
    // Forty frames of 1 MiB each, far more than may wait for a phone that doesn't read. None is a
    // keyframe, so none could end the skipping.
    for (int i = 0; i < 40; ++i) fakes.streamer->onFrame(videoFrame(1 << 20, false));
  });
  encoder.join();
  runFor(io, 200ms);
  fakes.streamer->onAudio(Bytes{1, 2, 3});  // dropped while skipping
  // A keyframe asked for during the stall would be of no use, so the request has to wait until the
  // queue has drained.
  EXPECT_FALSE(journal.has("streamer: keyframe"));
  phone.resume();
  int frames = 0;
  int audio = 0;
  while (auto message = phone.next(500ms)) {
    frames += message->type == MessageType::videoFrame;
    audio += message->type == MessageType::audio;
  }
  // At least 7 MiB are queued before frames are dropped, and fewer than all 40 frames arriving
  // shows that some were.
  EXPECT_GE(frames, 7);
  EXPECT_LT(frames, 40);
  EXPECT_EQ(audio, 0);
  // The first frame after the drain asks for a keyframe instead of going out.
  fakes.streamer->onFrame(videoFrame(10, false));
  EXPECT_TRUE(runUntil(io, [&] { return journal.has("streamer: keyframe"); }));
  // Pictures still leaving the encoder refer to dropped ones: they must not reach the phone.
  fakes.streamer->onFrame(videoFrame(10, false));
  fakes.streamer->onFrame(videoFrame(10, false));
  EXPECT_FALSE(phone.next(200ms));
  // A keyframe needs no earlier picture, so it ends the skipping, and its format goes out first.
  fakes.streamer->onFrame(videoFrame(10, true));
  auto next = phone.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, MessageType::videoFormat);
}

}  // namespace
}  // namespace velloro::testing
