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
  ASSERT_TRUE(enrolling.connect(*server->pairingListenerPort(), std::string(pairingDeviceLabel), code));
  enrolling.send(frame(MessageType::enroll,
                       encodeJSON(EnrollRequest{"Cleo", DeviceProof::make(DeviceProof::Purpose::enroll, code, "Cleo"),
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
