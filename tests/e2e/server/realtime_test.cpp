// The server's timers at their real lengths, all running side by side so that the
// whole wait is that of the longest one (the heartbeat, 20 to 25 seconds).

#include "tests/unit/host/server/server_fixture.h"

namespace velloro::testing {
namespace {

using Clock = std::chrono::steady_clock;

class RealTime : public ServerFixture {};

TEST_F(RealTime, EveryTimerAtItsSpecifiedLength) {
  makeServer(ServerTimings{});
  Bytes code = SecureChannel::newKey();
  server->setOnEnroll([](const EnrollRequest&) -> std::optional<EnrollReply> {
    return EnrollReply{"mac", "Desk", {}, "phoneC", Bytes(32, 1), 47811};
  });
  server->updateKeys(keys, code);

  auto start = Clock::now();
  // A session that pings once, then stays silent.
  auto& silentSession = session("phoneA");
  silentSession.send(frame(MessageType::ping));
  auto lastData = Clock::now();
  // A connection that never sends anything.
  auto& idle = connect("phoneB");
  // An enrollment connection that never sends anything, and one that enrolls.
  Phone idleEnrollment(io);
  ASSERT_TRUE(idleEnrollment.connect(*server->pairingListenerPort(),
                                     std::string(pairingDeviceLabel), code));
  Phone enrolling(io);
  ASSERT_TRUE(
      enrolling.connect(*server->pairingListenerPort(), std::string(pairingDeviceLabel), code));
  enrolling.send(frame(MessageType::enroll,
                       encodeJSON(EnrollRequest{
                           "Cleo", DeviceProof::make(DeviceProof::Purpose::enroll, code, "Cleo"),
                           std::nullopt, std::nullopt})));
  ASSERT_TRUE(enrolling.next());
  auto replied = Clock::now();
  // A phone from away that is refused.
  Phone refused(io);
  home = false;
  ASSERT_TRUE(refused.connect(port(), "phoneB", keys.at("phoneB")));
  refused.send(identifyFrame("phoneB", keys.at("phoneB")));
  ASSERT_TRUE(refused.nextReply());
  auto refusedAt = Clock::now();
  home = true;

  std::optional<Clock::time_point> refusedClosed, enrolledClosed, idleClosed, idleEnrollClosed,
      sessionClosed, streamStarted;
  runUntil(
      io,
      [&] {
        auto now = Clock::now();
        if (!refusedClosed && refused.closed) refusedClosed = now;
        if (!enrolledClosed && enrolling.closed) enrolledClosed = now;
        if (!idleClosed && idle.closed) idleClosed = now;
        if (!idleEnrollClosed && idleEnrollment.closed) idleEnrollClosed = now;
        if (!sessionClosed && silentSession.closed) sessionClosed = now;
        if (!streamStarted && journal.has("streamer: start main")) streamStarted = now;
        return refusedClosed && enrolledClosed && idleClosed && idleEnrollClosed && sessionClosed;
      },
      30000ms);
  ASSERT_TRUE(refusedClosed && enrolledClosed && idleClosed && idleEnrollClosed && sessionClosed &&
              streamStarted);
  auto between = [](Clock::time_point from, Clock::time_point to, auto low, auto high) {
    auto span = to - from;
    return span >= low && span <= high;
  };
  EXPECT_TRUE(between(refusedAt, *refusedClosed, 400ms, 2000ms));
  EXPECT_TRUE(between(replied, *enrolledClosed, 900ms, 3000ms));
  EXPECT_TRUE(between(start, *idleClosed, 14000ms, 17000ms));
  EXPECT_TRUE(between(start, *idleEnrollClosed, 14000ms, 17000ms));
  EXPECT_TRUE(between(start, *streamStarted, 900ms, 3000ms));
  EXPECT_TRUE(between(lastData, *sessionClosed, 20000ms, 26000ms));
  EXPECT_EQ(statuses.back(), "listening");
}

}  // namespace
}  // namespace velloro::testing

namespace velloro::testing {
namespace {

// When each journal line first appeared, measured from `start`.
class Stopwatch {
 public:
  Stopwatch(Journal& journal) : journal(journal), start(Clock::now()) {}
  void look() {
    for (const auto& line : journal.all()) {
      if (!seen.contains(line)) seen[line] = Clock::now() - start;
    }
  }
  std::optional<Clock::duration> at(const std::string& line) {
    auto found = seen.find(line);
    if (found == seen.end()) return std::nullopt;
    return found->second;
  }
  Journal& journal;
  Clock::time_point start;
  std::map<std::string, Clock::duration> seen;
};

TEST_F(RealTime, SessionDelaysAtTheirSpecifiedLengths) {
  makeServer(ServerTimings{});
  auto& phone = session();
  fakes.lockState->locked = true;
  journal.clear();
  Stopwatch watch(journal);
  phone.send(join({commandFrame(cmd::Darken{true}), commandFrame(cmd::Display{1170, 2532}),
                   commandFrame(cmd::Unlock{"pw"}), commandFrame(cmd::ClipboardSync{true}),
                   commandFrame(cmd::ShowDisplay{2})}));
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("system: darken"); }));
  // A copy on the desktop, seen by the next clipboard poll.
  fakes.pasteboard->content = "copied";
  ++fakes.pasteboard->count;
  auto copied = Clock::now() - watch.start;
  std::vector<Clock::duration> darkenings;
  std::optional<Clock::duration> synced;
  runUntil(
      io,
      [&] {
        watch.look();
        auto count = journal.with("system: darken").size();
        while (darkenings.size() < count) darkenings.push_back(Clock::now() - watch.start);
        while (!phone.inbox.empty()) {
          auto message = phone.inbox.front();
          phone.inbox.pop_front();
          if (message.type != MessageType::reply) continue;
          auto reply = decodeHostReply(message.payload);
          if (reply && std::holds_alternative<reply::ClipboardSync>(*reply) && !synced) {
            synced = Clock::now() - watch.start;
          }
        }
        return darkenings.size() >= 3 && synced && watch.at("injector: type pw\n");
      },
      6000ms);
  // The command, the stream's start, and once more a second after it.
  ASSERT_EQ(darkenings.size(), 3u);
  EXPECT_GE(darkenings[2] - darkenings[1], 950ms);  // observed by polling
  ASSERT_TRUE(synced);
  EXPECT_LT(*synced - copied, 1500ms);
  auto typed = watch.at("injector: type pw\n");
  ASSERT_TRUE(typed);
  EXPECT_GE(*typed, 750ms);
  EXPECT_LT(*typed, 2000ms);
  // The physical display follows 0.6 s after the virtual one was removed.
  auto removed = watch.at("virtual: remove");
  auto physical = watch.at("streamer: start 2");
  ASSERT_TRUE(removed && physical);
  EXPECT_GE(*physical - *removed, 550ms);
  EXPECT_TRUE(journal.with("virtual: create").empty());

  // Display off: the windows the phone moved come back 0.7 s after the stop, the display
  // sleeps 1.5 s later.
  fakes.apps->moved = true;
  journal.clear();
  Stopwatch off(journal);
  phone.send(commandFrame(cmd::SleepDisplay{}));
  ASSERT_TRUE(runUntil(
      io,
      [&] {
        off.look();
        return off.at("system: displaySleep").has_value();
      },
      6000ms));
  auto stop = off.at("virtual: remove");
  auto restored = off.at("apps: restoreWindows");
  auto asleep = off.at("system: displaySleep");
  ASSERT_TRUE(stop && restored && asleep);
  EXPECT_GE(*restored - *stop, 650ms);
  EXPECT_GE(*asleep - *restored, 1450ms);
  EXPECT_LT(*asleep - *restored, 3000ms);
}

}  // namespace
}  // namespace velloro::testing
