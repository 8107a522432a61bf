// Intake, admission and session life over real loopback TLS with recording fakes.

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/unit/host/server/server_fixture.h"

namespace velloro::testing {
namespace {

class Session : public ServerFixture {};

// Folds "no reply" and "a reply of another kind" into nullopt, so one check on the result covers
// both.
template <class T>
std::optional<T> as(const std::optional<HostReply>& reply) {
  if (!reply || !std::holds_alternative<T>(*reply)) return std::nullopt;
  return std::get<T>(*reply);
}

TEST_F(Session, IdentifiedPhoneAtHomeIsAdmittedAndTheRestOfItsFirstDataIsCarriedOut) {
  makeServer();
  EXPECT_EQ(statuses, std::vector<std::string>{"listening"});
  auto& phone = connect();
  // Both frames leave in one send, so admission may receive the Display command along with the
  // identify and must pass it on.
  phone.send(
      join({identifyFrame("phoneA", keys.at("phoneA")), commandFrame(cmd::Display{100, 100})}));
  auto access = as<reply::Access>(phone.nextReply());
  ASSERT_TRUE(access);
  // phoneA is not in remoteAllowed, so remote is false, yet at home that is no ground for refusal:
  // the two flags are independent.
  EXPECT_FALSE(access->remote);
  EXPECT_FALSE(access->refused);
  EXPECT_EQ(access->hosts, std::vector<std::string>{"192.168.1.10"});
  // The 100x100 asked for is not used as it stands; the display is made at 640x400.
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("virtual: create 640x400 mirrored"); }));
  EXPECT_EQ(statuses.back(), "connected Ann's phone");
  EXPECT_EQ(sessions, std::vector<std::string>{"Ann's phone/phoneA/home"});
}

TEST_F(Session, PhoneAwayWithoutPermissionIsRefusedAndClosedAndNothingAfterIdentifyRuns) {
  home = false;
  makeServer();
  // The log file is shared by the tests of this process, so only the growth of the count says
  // something about this one.
  auto before = countLines("incoming: refused, this iPhone is not allowed from away");
  auto& phone = connect();
  phone.send(join({identifyFrame("phoneA", keys.at("phoneA")), commandFrame(cmd::Darken{true}),
                   commandFrame(cmd::Display{800, 600})}));
  auto access = as<reply::Access>(phone.nextReply());
  ASSERT_TRUE(access);
  EXPECT_FALSE(access->remote);
  EXPECT_TRUE(access->refused);
  EXPECT_TRUE(phone.waitClosed());
  // Leaves the loop running a little longer, so that a command kept back and run after the refusal
  // would show up in the journal.
  runFor(io, 50ms);
  EXPECT_FALSE(journal.has("system: darken"));
  EXPECT_TRUE(journal.with("virtual:").empty());
  EXPECT_FALSE(server->hasSession());
  // A refused phone must not appear in the status at all, not even for a moment.
  EXPECT_EQ(statuses, std::vector<std::string>{"listening"});
  EXPECT_EQ(countLines("incoming: refused, this iPhone is not allowed from away"), before + 1);
}

TEST_F(Session, ClaimedAwayCountsAsAwayAndAllowedPhoneIsNamedAway) {
  remoteAllowed = {"phoneA"};
  makeServer();
  auto& phone = connect();
  // home is still true here, so the connection counts as away only because the phone says so in
  // its identify.
  phone.send(identifyFrame("phoneA", keys.at("phoneA"), true));
  auto access = as<reply::Access>(phone.nextReply());
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->remote);
  EXPECT_FALSE(access->refused);
  ASSERT_TRUE(runUntil(io, [&] { return server->hasSession(); }));
  EXPECT_EQ(statuses.back(), "connected Ann's phone, away from home");
  EXPECT_EQ(sessions, std::vector<std::string>{"Ann's phone/phoneA/away"});

  // Withdrawing the permission ends that session at once.
  server->updateAccess({}, names);
  // Checked without turning the loop: updateAccess must end the session before it returns. Only
  // the phone needs the loop to notice.
  EXPECT_FALSE(server->hasSession());
  EXPECT_TRUE(phone.waitClosed());
  EXPECT_EQ(statuses.back(), "listening");
}

TEST_F(Session, WithdrawingAwayPermissionLeavesAHomeSessionAlone) {
  remoteAllowed = {"phoneA"};
  makeServer();
  // Identified at home, so the session does not rest on the permission that is taken away next.
  session();
  server->updateAccess({}, names);
  EXPECT_TRUE(server->hasSession());
}

TEST_F(Session, UnidentifiedPhoneAtHomeGetsNoAccessReplyAndIsNamedByEndpoint) {
  makeServer();
  auto& phone = connect();
  // The first message is a ping instead of an identify, so the host has no device name to show or
  // report.
  phone.send(frame(MessageType::ping));
  ASSERT_TRUE(runUntil(io, [&] { return server->hasSession(); }));
  // Only the beginning is compared, as the phone's own port differs from run to run.
  EXPECT_EQ(statuses.back().rfind("connected 127.0.0.1:", 0), 0u) << statuses.back();
  EXPECT_EQ(sessions, std::vector<std::string>{"-/-/home"});
  // No reply within 300 ms passes, and so does a reply of another kind; only an access reply fails
  // the test.
  auto reply = phone.nextReply(300ms);
  EXPECT_FALSE(as<reply::Access>(reply));
}

TEST_F(Session, WrongProofFromAwayIsRefused) {
  home = false;
  remoteAllowed = {"phoneA"};
  makeServer();
  auto& phone = connect();
  // The device may connect from away and its TLS key is right. Only the proof, made with phoneB's
  // key, is wrong, so the refusal must come from checking it.
  phone.send(identifyFrame("phoneA", keys.at("phoneB")));
  auto access = as<reply::Access>(phone.nextReply());
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->refused);
  EXPECT_TRUE(phone.waitClosed());
}

// A phone's writes may reach the host cut anywhere, its first one too.
TEST_F(Session, AnIdentifyCutAnywhereIsStillReadByAdmission) {
  home = false;
  remoteAllowed = {"phoneA"};
  makeServer();
  auto opening = identifyFrame("phoneA", keys.at("phoneA"));
  // The cuts fall after one byte, after five, in the middle and just before the last byte, so that
  // neither the start nor the end of the frame arrives whole.
  for (std::size_t cut : {std::size_t{1}, std::size_t{5}, opening.size() / 2, opening.size() - 1}) {
    auto& phone = connect("phoneA");
    phone.send(Bytes(opening.begin(), opening.begin() + static_cast<long>(cut)));
    // Lets the first piece reach the host alone. Without the pause both pieces could be read
    // together and nothing would be tested.
    runFor(io, 20ms);
    phone.send(Bytes(opening.begin() + static_cast<long>(cut), opening.end()));
    auto access = as<reply::Access>(phone.nextReply());
    ASSERT_TRUE(access) << cut;
    EXPECT_TRUE(access->remote) << cut;
    EXPECT_FALSE(access->refused) << cut;
    ASSERT_TRUE(runUntil(io, [&] { return server->hasSession(); })) << cut;
    EXPECT_EQ(statuses.back(), "connected Ann's phone, away from home") << cut;
    phone.close();
    // The next round needs a host without a session, or its own hasSession() check would be met by
    // this one.
    ASSERT_TRUE(runUntil(io, [&] { return !server->hasSession(); })) << cut;
  }
}

#ifndef NDEBUG
// Debug builds stop a call that comes from a thread other than the server's.
TEST_F(Session, ACallFromAnotherThreadStopsTheProcess) {
  makeServer();
  // EXPECT_DEATH runs the statement in a child process, so the thread and the stop happen there
  // and this process goes on. The text is matched against the child's error output.
  EXPECT_DEATH(std::thread([&] { server->disconnectAll(); }).join(),
               "HostServer::disconnectAll called from a thread that does not own it");
}
#endif

TEST_F(Session, ASecondPhoneTakesOverAndTheFirstHearsReplacedFirst) {
  makeServer();
  auto& first = session("phoneA");
  auto& second = connect("phoneB");
  second.send(identifyFrame("phoneB", keys.at("phoneB")));
  std::optional<HostReply> reply;
  // Other replies may still be queued ahead of Replaced, so they are skipped. The loop also ends
  // when no reply comes in time, and the check after it then fails.
  do {
    reply = first.nextReply();
  } while (reply && !as<reply::Replaced>(reply));
  EXPECT_TRUE(as<reply::Replaced>(reply));
  EXPECT_TRUE(first.waitClosed());
  ASSERT_TRUE(runUntil(io, [&] { return statuses.back() == "connected Ben's phone"; }));
  // The last three statuses show that a takeover passes through "listening": the old session ends
  // before the new one is announced.
  auto tail = std::vector<std::string>(statuses.end() - 3, statuses.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"connected Ann's phone", "listening",
                                            "connected Ben's phone"}));
  auto lines = logLines();
  auto ended = std::find(lines.rbegin(), lines.rend(), "session: ended");
  auto started = std::find(lines.rbegin(), lines.rend(), "session: started");
  // These iterators run backwards, so the smaller one is nearer to the end of the log: the newest
  // start was written after the newest end.
  EXPECT_TRUE(ended != lines.rend() && started < ended);
  EXPECT_FALSE(second.closed);
}

TEST_F(Session, TheTwentyFifthPendingConnectionIsClosedAtOnce) {
  // Longer than 24 handshakes take on a busy machine, so none is due before the check.
  auto timings = fastTimings();
  timings.pendingLimit = 3s;
  makeServer(timings);
  std::vector<std::unique_ptr<Phone>> waiting;
  for (int i = 0; i < 24; ++i) {
    waiting.push_back(std::make_unique<Phone>(io));
    ASSERT_TRUE(waiting.back()->connect(port(), "phoneA", keys.at("phoneA"))) << i;
  }
  // The 24 have completed their handshakes, so unlike the silent sockets further down none of them
  // makes way, and the newcomer is the one turned away.
  Phone extra(io);
  EXPECT_FALSE(extra.connect(port(), "phoneA", keys.at("phoneA")));
  // The 24 are kept until their time is up.
  runFor(io, 100ms);
  EXPECT_TRUE(std::none_of(waiting.begin(), waiting.end(), [](auto& p) { return p->closed; }));
  // The second half of the rule: they are closed once the 3 s pendingLimit has passed, within the
  // 5 s that runUntil waits by default.
  EXPECT_TRUE(runUntil(io, [&] {
    return std::all_of(waiting.begin(), waiting.end(), [](auto& p) { return p->closed; });
  }));
}

// Plain TCP sockets that never begin a handshake; true while the host keeps `fd` open.
int rawSocket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes this connect by itself. The host accepts the socket only when io runs,
  // which is why callers turn the loop after each one.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}
bool closedByPeer(int fd) {
  char byte;
  // recv gives 0 at the end of the stream; an open, silent socket gives -1 at once because of
  // MSG_DONTWAIT. A waiting byte would be taken out and lost, so this suits sockets whose data
  // nobody needs.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(Session, WhenFullTheLongestWaitingIdleSocketMakesRoomForAPhone) {
  makeServer();
  std::vector<int> idle;
  for (int i = 0; i < 24; ++i) {
    idle.push_back(rawSocket(port()));
    runFor(io, 5ms);  // accepted one by one, so the first has waited longest
  }
  // All 24 places are taken, so this handshake can succeed only if one silent socket is closed for
  // it.
  auto& phone = session("phoneA");
  EXPECT_FALSE(phone.closed);
  ASSERT_TRUE(runUntil(io, [&] { return closedByPeer(idle.front()); }));
  // Must be looked at before the 400 ms pendingLimit closes the others as well; opening 24 sockets
  // at 5 ms each uses about 120 ms of it.
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closedByPeer(idle[i])) << i;
  for (int fd : idle) ::close(fd);
}

// A socket that sends a real ClientHello (the phone's suite) and then stalls: the host
// answers and waits for the rest of the handshake.
int stalledHandshake(std::uint16_t port) {
  const int fd = rawSocket(port);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(context, "PSK-AES128-GCM-SHA256");
  // Without a key callback the suite is not offered; it is never called, as the handshake
  // stops at the hello.
  SSL_CTX_set_psk_client_callback(
      context, [](SSL*, const char*, char*, unsigned, unsigned char*, unsigned) { return 0u; });
  SSL* ssl = SSL_new(context);
  BIO* out = BIO_new(BIO_s_mem());
  // Memory buffers keep OpenSSL away from fd: the hello is collected in out and sent by hand
  // below. The SSL object takes over both buffers and frees them.
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
  SSL_set_connect_state(ssl);
  // Writes the hello and then stops, as there is no answer to read. The failure it returns is
  // expected, so the result is ignored.
  SSL_do_handshake(ssl);
  char* hello = nullptr;
  // hello points into the buffer's own memory and is valid only until SSL_free, so it is sent
  // first.
  const long size = BIO_get_mem_data(out, &hello);
  EXPECT_GT(size, 0);
  EXPECT_EQ(::send(fd, hello, static_cast<std::size_t>(size), 0), size);
  // Frees the TLS state only. The socket stays open and belongs to the caller, who must close it.
  SSL_free(ssl);
  SSL_CTX_free(context);
  return fd;
}

// A flood that reconnects as fast as it is closed must not push out a connection whose
// handshake is under way (a phone on a busy computer): the silent ones make room first.
TEST_F(Session, WhenFullSilentSocketsMakeRoomBeforeAHandshakeUnderWay) {
  auto timings = fastTimings();
  timings.pendingLimit = 30s;  // only making room closes anything here
  makeServer(timings);
  // Opened before the others, so it has waited longest. If age alone decided, it would be the
  // first to be closed.
  const int speaking = stalledHandshake(port());
  runFor(io, 20ms);
  std::vector<int> idle;
  // Of 24 places the stalled handshake holds one. The 24th silent socket is the first that needs
  // room, and in the end 48 - 23 = 25 have been closed, numbers 0 to 24.
  for (int i = 0; i < 48; ++i) {
    idle.push_back(rawSocket(port()));
    runFor(io, 5ms);
  }
  runFor(io, 50ms);
  // The host's answer is read first: only the end of the stream tells that it closed.
  char answer[4096];
  ssize_t got = 0;
  while ((got = ::recv(speaking, answer, sizeof answer, MSG_DONTWAIT)) > 0) {
  }
  // The loop above ends with 0 at the end of the stream or with -1 when there is nothing more to
  // read for now; only 0 means closed.
  EXPECT_NE(got, 0) << "the connection whose handshake was under way was closed";
  // 23 places are left for the silent ones: the newest 23 stay, the older ones made way.
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_EQ(closedByPeer(idle[i]), i < 25) << i;
  ::close(speaking);
  for (int fd : idle) ::close(fd);
}

TEST_F(Session, ASideChannelFloodNeitherFillsThePlacesNorKeepsMoreThanFourPerPhone) {
  makeServer();
  std::vector<Phone*> sides;
  for (int i = 0; i < 24; ++i) {
    auto& side = connect("phoneB");
    side.send(join({frame(MessageType::side), identifyFrame("phoneB", keys.at("phoneB"))}));
    // Waiting for each reply admits the channels one after another, so their index is also their
    // order of age.
    ASSERT_TRUE(side.nextReply()) << i;
    sides.push_back(&side);
  }
  // The oldest ones made way; the newest four stay open past the wait for first data.
  runFor(io, 500ms);
  // With four kept out of 24, numbers 0 to 19 must be closed and 20 to 23 open.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(sides[i]->closed) << i;
  for (int i = 20; i < 24; ++i) EXPECT_FALSE(sides[i]->closed) << i;
  // The four open side channels must not stand in the way of a session for another phone.
  auto& phone = session("phoneA");
  EXPECT_FALSE(phone.closed);
  EXPECT_EQ(statuses.back(), "connected Ann's phone");
}

// The pause before windows go back waits for the windows the phone moved; none moved, none.
TEST_F(Session, OnlyMovedWindowsWaitForTheRestorePause) {
  auto timings = fastTimings();
  // So long that a pause which is taken cannot end during the test: a restore that does appear was
  // not paused.
  timings.windowRestorePause = 1h;
  makeServer(timings);
  // First case: no window was moved, so the restore must come without the pause.
  session().close();
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("apps: restoreWindows"); }));
  journal.clear();
  auto& phone = session("phoneB");
  // Second case: set directly on the fake, as if the session had moved a window.
  fakes.apps->moved = true;
  phone.close();
  // Shows that the stop work is under way and has come to the step before the restore; the 200 ms
  // that follow must then bring no restore.
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("virtual: remove"); }));
  runFor(io, 200ms);
  EXPECT_FALSE(journal.has("apps: restoreWindows"));
}

// Every session that ends queues its stop work; one that a later end repeats is skipped.
TEST_F(Session, AStormOfShortSessionsLeavesOneStopPause) {
  auto timings = fastTimings();
  timings.windowRestorePause = 1s;
  makeServer(timings);
  // Windows the phone moved are what the pause is for.
  fakes.apps->moved = true;
  // Ends further apart than a pause are not repeats: on a slow machine some pauses are due.
  const auto stormStart = std::chrono::steady_clock::now();
  // Each round waits until its session is gone, so the host sees fifteen separate ends and not
  // takeovers.
  for (int i = 0; i < 15; ++i) {
    Phone phone(io);
    ASSERT_TRUE(phone.connect(port(), "phoneA", keys.at("phoneA")));
    phone.send(identifyFrame("phoneA", keys.at("phoneA")));
    ASSERT_TRUE(phone.nextReply()) << i;
    phone.close();
    ASSERT_TRUE(runUntil(io, [&] { return !server->hasSession(); })) << i;
  }
  const auto storm = std::chrono::steady_clock::now() - stormStart;
  // Whole pauses that fit into the storm, plus two: a storm of 2.4 s allows 2 + 2 = 4 restores.
  // The division of two durations drops the fraction.
  const auto duePauses = storm / timings.windowRestorePause + 2;
  auto& phone = session();
  phone.send(commandFrame(cmd::Display{1170, 2532}));
  // Unmerged, fifteen pauses of a second would come first.
  auto start = std::chrono::steady_clock::now();
  bool hello = false;
  while (!hello && std::chrono::steady_clock::now() - start < 6s) {
    // Uses next() because nextReply() skips hello messages, and hello is what tells that the new
    // session's stream got going.
    auto message = phone.next(100ms);
    hello = message && message->type == MessageType::hello;
  }
  EXPECT_TRUE(hello);
  auto lines = journal.all();
  // An upper bound and not an exact number, as the count depends on how fast the machine went
  // through the storm.
  EXPECT_LE(std::count(lines.begin(), lines.end(), "apps: restoreWindows"), duePauses);
}

TEST_F(Session, ASilentConnectionIsClosedWithoutStatusChange) {
  makeServer();
  auto& phone = connect();
  // Half of the 400 ms pendingLimit, so the connection must still be open here.
  runFor(io, 200ms);
  EXPECT_FALSE(phone.closed);
  EXPECT_TRUE(phone.waitClosed());
  // The connection never became a session, so its end must not show as another "listening".
  EXPECT_EQ(statuses, std::vector<std::string>{"listening"});
}

TEST_F(Session, APhoneThatPingedAndFellSilentIsDropped) {
  makeServer();
  auto& phone = session();
  // The ping is what puts this phone under the silence limit; the next test leaves it out and is
  // not dropped.
  phone.send(frame(MessageType::ping));
  auto before = countLines("session: no sign of life");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(phone.waitClosed());
  auto waited = std::chrono::steady_clock::now() - start;
  // The clock was started after the ping was sent, and the drop may not come before the 250 ms
  // silenceLimit.
  EXPECT_GE(waited, 250ms);
  EXPECT_EQ(countLines("session: no sign of life"), before + 1);
  EXPECT_EQ(statuses.back(), "listening");
}

TEST_F(Session, APhoneThatNeverPingsIsNotTimedOut) {
  makeServer();
  auto& phone = session();
  // More than twice the 250 ms silenceLimit, so a phone wrongly held to that limit would be gone
  // by now.
  runFor(io, 600ms);
  EXPECT_FALSE(phone.closed);
  EXPECT_TRUE(server->hasSession());
}

TEST_F(Session, AFrameSplitOverReceivesIsHandledAndABadLengthEndsTheSession) {
  makeServer();
  auto& phone = session();
  auto command = commandFrame(cmd::Darken{true});
  // Three bytes of the command arrive alone. They must neither run anything nor end the session,
  // but wait for the rest.
  phone.send(Bytes(command.begin(), command.begin() + 3));
  runFor(io, 50ms);
  EXPECT_FALSE(journal.has("system: darken"));
  phone.send(Bytes(command.begin() + 3, command.end()));
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("system: darken"); }));

  // Not a valid frame. The stream cannot be read on from here, so the session ends instead of
  // waiting for more bytes.
  phone.send(Bytes{0, 0, 0, 0, 0x14});
  EXPECT_TRUE(phone.waitClosed());
  EXPECT_FALSE(server->hasSession());
  EXPECT_EQ(statuses.back(), "listening");
  // The session's end undid the darkening.
  EXPECT_TRUE(journal.has("system: restore displays"));
}

TEST_F(Session, TwelveRefusalsWriteTenLines) {
  home = false;
  makeServer();
  auto line = "incoming: refused, this iPhone is not allowed from away";
  auto before = countLines(line);
  for (int i = 0; i < 12; ++i) {
    Phone phone(io);
    ASSERT_TRUE(phone.connect(port(), "phoneA", keys.at("phoneA")));
    phone.send(identifyFrame("phoneA", keys.at("phoneA")));
    // Refusals eleven and twelve must close the connection like the others; only their log lines
    // are left out.
    ASSERT_TRUE(phone.waitClosed());
  }
  EXPECT_EQ(countLines(line), before + 10);
}

TEST_F(Session, ANewKeyReopensTheListenerAndTheRunningSessionSurvives) {
  makeServer();
  auto& phone = session("phoneA");
  auto oldKey = keys.at("phoneB");
  // A copy is changed, so the fixture's own keys still hold the old one, and oldKey keeps it for
  // the stale phone below.
  auto newKeys = keys;
  newKeys["phoneB"] = SecureChannel::newKey();
  server->updateKeys(newKeys, std::nullopt);
  // There may be no port while the listener is reopened. port() would then give 0, so the test
  // waits before connecting.
  ASSERT_TRUE(runUntil(io, [&] { return server->sessionListenerPort().has_value(); }));
  runFor(io, 50ms);
  EXPECT_FALSE(phone.closed);
  EXPECT_TRUE(server->hasSession());

  Phone stale(io);
  // Same device name, but the replaced key: the handshake itself must fail. port() is asked again,
  // as the reopened listener may have another one.
  EXPECT_FALSE(stale.connect(port(), "phoneB", oldKey));
  Phone fresh(io);
  EXPECT_TRUE(fresh.connect(port(), "phoneB", newKeys.at("phoneB")));
}

TEST_F(Session, TwentyOneHeldAlertsArriveAsTheLastTwentyWithTheExtras) {
  makeServer();
  // No session and no push service is there to take them, so the alerts are held. With room for
  // twenty, the 21st pushes out "alert 1".
  for (int i = 1; i <= 21; ++i) server->deliverAlert("Mac", "alert " + std::to_string(i));
  auto& phone = session();
  phone.send(commandFrame(cmd::Display{1170, 2532}));
  std::vector<std::string> kinds;
  std::vector<std::string> alerts;
  // Ends at the first 500 ms without a reply, so it collects whatever the host sends in one run.
  while (auto reply = phone.nextReply(500ms)) {
    if (auto alert = as<reply::Alert>(reply)) alerts.push_back(alert->text);
    kinds.push_back(std::to_string(reply->index()));
  }
  ASSERT_EQ(alerts.size(), 20u);
  EXPECT_EQ(alerts.front(), "alert 2");
  EXPECT_EQ(alerts.back(), "alert 21");
}

TEST_F(Session, AnAlertIsPushedWhenNoSessionTakesItAndHeldWhenThePushFails) {
  makeServer();
  auto push = std::make_shared<FakePush>(journal);
  push->targets = true;
  push->sent = true;
  server->setPush(push);
  server->deliverAlert("Mac", "sent");
  // The push is shared with the server, so this changes the next answer. FakePush answers inside
  // the call, so the first alert is already settled.
  push->sent = false;
  server->deliverAlert("Mac", "kept");
  // A push was tried for both alerts. Only the failed one is held, which the single delivered text
  // below confirms.
  EXPECT_EQ(journal.with("push: alert").size(), 2u);
  auto& phone = session();
  phone.send(commandFrame(cmd::Display{1170, 2532}));
  std::vector<std::string> alerts;
  while (auto reply = phone.nextReply(500ms)) {
    if (auto alert = as<reply::Alert>(reply)) alerts.push_back(alert->text);
  }
  EXPECT_EQ(alerts, std::vector<std::string>{"kept"});
}

TEST_F(Session, DisconnectAllEndsTheSessionAndClosesWaitingConnections) {
  makeServer();
  // Has finished its handshake but said nothing, so it is waiting and not a session; disconnectAll
  // must reach both kinds.
  auto& waiting = connect("phoneB");
  auto& phone = session("phoneA");
  server->disconnectAll();
  EXPECT_TRUE(phone.waitClosed());
  EXPECT_TRUE(waiting.waitClosed());
  EXPECT_EQ(statuses.back(), "listening");
}

TEST_F(Session, EndingASessionPutsEverythingBack) {
  makeServer();
  auto& phone = session();
  // Each command changes something that the end of the session has to undo: display, darkening,
  // bitrate and sound.
  phone.send(join({commandFrame(cmd::Display{1170, 2532}), commandFrame(cmd::Darken{true}),
                   commandFrame(cmd::Quality{100}), commandFrame(cmd::Audio{true})}));
  // 77 is the id of the fake virtual display, so this line shows that display, stream and sound
  // are all in place.
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("streamer: start 77 with sound"); }));
  journal.clear();
  phone.close();
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("apps: restoreWindows"); }));
  auto order = journal.all();
  std::vector<std::string> expected{"injector: releaseAll",     "apps: stop",
                                    "system: restore displays", "streamer: bitrate 12000000",
                                    "system: end activity",     "streamer: stop",
                                    "virtual: remove",          "apps: restoreWindows"};
  std::vector<std::string> seen;
  // Keeps only the lines of interest, in journal order and with repeats. Other lines are allowed
  // in between, but a step that is missing, doubled or out of order fails.
  for (const auto& line : order) {
    if (std::find(expected.begin(), expected.end(), line) != expected.end()) seen.push_back(line);
  }
  EXPECT_EQ(seen, expected);
  // Waited for apart from the list, because its place among the other steps is not part of what is
  // checked.
  EXPECT_TRUE(runUntil(io, [&] { return journal.has("files: abandon"); }));
  journal.clear();

  // The next session starts clean: no sound, no darkening.
  auto& next = session("phoneB");
  next.send(commandFrame(cmd::Display{1170, 2532}));
  // has() compares whole lines, so this one is met only by a start without sound.
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("streamer: start 77"); }));
  EXPECT_TRUE(journal.with("streamer: start 77 with sound").empty());
  EXPECT_FALSE(journal.has("system: darken"));
}

}  // namespace
}  // namespace velloro::testing

namespace velloro::testing {
namespace {

class SideChannels : public ServerFixture {};

TEST_F(SideChannels, QuickCommandsRunWhileTheSessionGoesOnAndOthersAreIgnored) {
  makeServer();
  auto& phone = session("phoneA");
  auto& side = connect("phoneB");
  auto sideLines = countLines("side: command");
  // Everything is in one write: the side marker, the identify, three commands and a file of three
  // bytes.
  side.send(join({frame(MessageType::side), identifyFrame("phoneB", keys.at("phoneB")),
                  commandFrame(cmd::SetClipboard{"from the side", false}),
                  commandFrame(cmd::Darken{true}), commandFrame(cmd::Quality{100}),
                  frame(MessageType::fileStart, encodeJSON(FileHeader{"a/b/c.txt", 3})),
                  frame(MessageType::fileData, toBytes("abc")), frame(MessageType::fileEnd)}));
  auto access = side.nextReply();
  ASSERT_TRUE(access && std::holds_alternative<reply::Access>(*access));
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("pasteboard: set from the side"); }));
  EXPECT_TRUE(runUntil(io, [&] { return journal.has("files: finish"); }));
  // Of the three commands only the clipboard one is logged; Darken and Quality are passed over
  // without a line.
  EXPECT_EQ(countLines("side: command"), sideLines + 1);
  // The end of the file was sent after these commands and has been handled by now, so a missing
  // line means ignored and not late.
  EXPECT_FALSE(journal.has("system: darken"));
  EXPECT_FALSE(journal.has("streamer: bitrate 500000"));
  EXPECT_TRUE(journal.has("files: start a/b/c.txt"));
  EXPECT_EQ(statuses.back(), "connected Ann's phone");

  // A side channel outlives the wait for first data, and the session stays.
  runFor(io, 500ms);
  // 500 ms is more than the 400 ms pendingLimit that would have closed a connection still waiting.
  EXPECT_FALSE(side.closed);
  EXPECT_FALSE(phone.closed);

  // A framing error closes only the side channel and drops its unfinished file.
  journal.clear();
  side.send(Bytes{0, 0, 0, 0, 1});
  EXPECT_TRUE(side.waitClosed());
  EXPECT_TRUE(runUntil(io, [&] { return journal.has("files: abandon"); }));
  EXPECT_FALSE(phone.closed);
  EXPECT_TRUE(server->hasSession());
}

// The phone of a busy machine: a connection that never speaks, and side channels whose first
// write reaches the host in two pieces, cut anywhere.
TEST_F(SideChannels, AnOpeningCutAnywhereNeverMakesASession) {
  makeServer();
  // Stays silent to the end, so the side channels are opened while another connection is waiting
  // for its first data.
  auto& idle = connect("phoneB");
  auto started = countLines("session: started");
  auto opening = join({frame(MessageType::side), identifyFrame("phoneB", keys.at("phoneB"))});
  // The last cut, at the full size of the opening, falls between the identify and the clipboard
  // command.
  for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{6},
                          std::size_t{9}, opening.size() - 1, opening.size()}) {
    auto& side = connect("phoneB");
    // Differs in each round, so that the journal check cannot be met by the line of an earlier
    // round.
    auto text = "cut at " + std::to_string(cut);
    auto all = join({opening, commandFrame(cmd::SetClipboard{text, false})});
    side.send(Bytes(all.begin(), all.begin() + static_cast<long>(cut)));
    runFor(io, 20ms);
    side.send(Bytes(all.begin() + static_cast<long>(cut), all.end()));
    auto access = side.nextReply();
    EXPECT_TRUE(access && std::holds_alternative<reply::Access>(*access)) << cut;
    EXPECT_TRUE(runUntil(io, [&] { return journal.has("pasteboard: set " + text); })) << cut;
    EXPECT_FALSE(server->hasSession()) << cut;
  }
  EXPECT_TRUE(idle.waitClosed());
  EXPECT_FALSE(server->hasSession());
  EXPECT_EQ(countLines("session: started"), started);
  // The whole history is this one entry: neither the side channels nor the idle connection ever
  // counted as a session.
  EXPECT_EQ(statuses, std::vector<std::string>{"listening"});
}

class Listener : public ServerFixture {};

TEST_F(Listener, APortInUseIsRetriedThenReportedAndNoPhonesStillOpens) {
  keys.clear();
  makeServer();
  // Without paired phones the listener opens all the same.
  ASSERT_EQ(statuses, std::vector<std::string>{"listening"});
  // The first server goes on listening here, so the port stays taken for the second one.
  auto taken = port();

  ServerEnvironment environment;
  environment.pairingPort = 0;
  // The second server gets its own journal and fakes, while sharing io, so one loop drives both.
  Journal otherJournal;
  Fakes otherFakes;
  auto other =
      HostServer::create(io, {}, taken, "Other", makeFakeServices(io, otherJournal, otherFakes),
                         environment, fastTimings());
  std::vector<std::string> otherStatuses;
  other->setOnStatus([&](const Status& s) { otherStatuses.push_back(statusText(s)); });
  other->startListening(5);
  ASSERT_TRUE(runUntil(io, [&] { return !otherStatuses.empty(); }));
  // Only the final failure is reported; the tries before it leave no status.
  EXPECT_EQ(otherStatuses.size(), 1u);
  EXPECT_EQ(otherStatuses.front().rfind("error ", 0), 0u) << otherStatuses.front();
  EXPECT_FALSE(other->sessionListenerPort());
}

}  // namespace
}  // namespace velloro::testing

namespace velloro::testing {
namespace {

class Failures : public ServerFixture {};

TEST_F(Failures, ElevenFailedHandshakesWriteTenLines) {
  makeServer();
  auto countFailures = [] {
    std::size_t count = 0;
    // Matches the beginning only, as the reason in brackets may differ; countLines would need the
    // whole line.
    for (const auto& line : logLines())
      count += line.rfind("incoming: closed before use (", 0) == 0;
    return count;
  };
  auto before = countFailures();
  for (int i = 0; i < 11; ++i) {
    Phone phone(io);
    // A known name with a fresh random key, so the two sides do not share a key and the handshake
    // fails.
    EXPECT_FALSE(phone.connect(port(), "phoneA", SecureChannel::newKey()));
  }
  // The phone learns of the failure by itself; the host needs some more turns to notice and log
  // the last one.
  runFor(io, 100ms);
  EXPECT_EQ(countFailures(), before + 10);
  EXPECT_EQ(statuses, std::vector<std::string>{"listening"});
}

}  // namespace
}  // namespace velloro::testing

namespace velloro::testing {
namespace {

// Puts a real file receiver in place of FakeFiles, so these tests look at files on disk.
class ReceivedFiles : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    std::string path = "/tmp/velloro-received-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so path is copied to folder only
    // afterwards.
    ASSERT_TRUE(::mkdtemp(path.data()));
    folder = path;
    // makeServer calls this before it creates the server, so the replacements are in place for the
    // first connection.
    adjustServices = [this](ServerServices& services) {
      services.makeFileReceiver = [this] { return makeFileReceiver(folder); };
      services.revealInFinder = [this](const std::string& path) { journal.add("reveal " + path); };
    };
  }
  void TearDown() override {
    // The server has to go first, so that no receiver still has a file open in the folder when it
    // is removed.
    ServerFixture::TearDown();
    std::filesystem::remove_all(folder);
  }
  // The header states a size of 3 whatever the content, so content must be exactly three bytes,
  // such as "abc" or "def".
  static Bytes file(const std::string& name, const std::string& content) {
    return join({frame(MessageType::fileStart, encodeJSON(FileHeader{name, 3})),
                 frame(MessageType::fileData, toBytes(content)), frame(MessageType::fileEnd)});
  }
  std::string folder;
};

TEST_F(ReceivedFiles, ASessionFileIsSavedAnnouncedAndShownASideFileOnlyShown) {
  makeServer();
  auto& phone = session("phoneA");
  // The name carries folders, but the file is saved, announced and shown as plain c.txt.
  phone.send(file("a/b/c.txt", "abc"));
  std::optional<HostReply> notice;
  ASSERT_TRUE(runUntil(io, [&] {
    // This turns the loop itself, inside runUntil. Each try overwrites notice, so other replies
    // are dropped until a Notice arrives.
    notice = phone.nextReply(10ms);
    return notice && std::holds_alternative<reply::Notice>(*notice);
  }));
  EXPECT_EQ(std::get<reply::Notice>(*notice).text, "Saved \u201cc.txt\u201d to Downloads/Velloro.");
  EXPECT_TRUE(runUntil(io, [&] { return journal.has("reveal " + folder + "/c.txt"); }));

  auto& side = connect("phoneB");
  side.send(join({frame(MessageType::side), identifyFrame("phoneB", keys.at("phoneB")),
                  file("c.txt", "def")}));
  // c.txt already exists from the session's file, so the second one gets a number instead of
  // replacing it.
  EXPECT_TRUE(runUntil(io, [&] { return journal.has("reveal " + folder + "/c 2.txt"); }));
  runFor(io, 100ms);
  // Empties what the session phone has received after the extra 100 ms, in which a notice for the
  // side file would have arrived.
  while (auto more = phone.nextReply(10ms)) {
    EXPECT_FALSE(std::holds_alternative<reply::Notice>(*more)) << "a side file gets no notice";
  }
  std::ifstream saved(folder + "/c 2.txt");
  std::string content;
  saved >> content;
  EXPECT_EQ(content, "def");
}

}  // namespace
}  // namespace velloro::testing
