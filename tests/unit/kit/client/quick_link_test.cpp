// QuickLink against a small host on loopback: a real TLS listener that reads frames with the
// wire parser and answers like the host would.

#include "kit/client/quick_link.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "kit/security/device_proof.h"
#include "kit/wire/control.h"
#include "kit/wire/session.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The identity under which the host files its key and which the pairing presents; the two must
// match for a handshake to succeed.
constexpr const char* kDevice = "5E0C7A52-6C1B-4F2A-9D41-3B7E2F8A1C90";

// Runs the event loop in short slices until the condition holds, and returns false once the limit
// has passed. Everything here runs on the test's own thread, so no callback fires except while a
// test is pumping.
bool pump(asio::io_context& io, const std::function<bool()>& done,
          std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // An io_context that ran out of work stays stopped, and without a restart the next run_for
    // would return without doing anything.
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

// Port 0 lets the system pick a free port. The acceptor closes on return, so a later connection to
// that number is refused.
std::uint16_t closedPort(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::tcp::v4(), 0});
  return probe.local_endpoint().port();
}

// One connection as the host saw it.
struct Seen {
  // Shared ownership keeps the connection usable for replies and for checks after the exchange is
  // over.
  std::shared_ptr<TlsConnection> connection;
  std::vector<Message> firstChunk;  // what admission would look at
  std::vector<Message> messages;
  // Set when a receive ends in an error, which includes the other side closing normally.
  bool closed = false;
};

// Plays the host: it accepts TLS connections, records what each one sends and lets a test answer
// through onMessage. Each connection goes from accept to read, which queues itself again after
// every chunk until an error ends it. Tests set the hook and the delay before they start pumping.
class FakeHost {
 public:
  FakeHost(asio::io_context& io, DeviceKeys keys) : io_(io) {
    // Port 0 again, so tests do not collide with each other or with a real host; port() tells
    // which one was given.
    auto opened = TlsListener::open(
        io, 0, SecureChannel::listenerParameters(keys),
        [this](std::shared_ptr<TlsConnection> connection) { accept(std::move(connection)); }, {});
    // A constructor cannot use the ASSERT macros, so a failure is recorded here and the listener
    // stays null.
    EXPECT_TRUE(opened);
    if (opened) listener_ = *opened;
  }

  std::uint16_t port() const { return listener_->port(); }

  // Called with each complete message; may answer on the connection.
  std::function<void(Seen&, const Message&)> onMessage;
  // Connections from this address have their handshake held back by `delay`.
  std::string slowAddress;
  // Only the handshake waits. The TCP connection is already up by then, so the client sees a path
  // that is reachable but not ready.
  std::chrono::milliseconds delay{0};

  std::vector<std::shared_ptr<Seen>> seen;

 private:
  void accept(std::shared_ptr<TlsConnection> connection) {
    auto record = std::make_shared<Seen>();
    record->connection = connection;
    seen.push_back(record);
    std::string local = connection->localEndpoint().address().to_string();
    bool slow = !slowAddress.empty() && local.find(slowAddress) != std::string::npos;
    auto begin = [this, record] {
      record->connection->start([this, record](std::error_code ec) {
        if (!ec) read(record, std::make_shared<MessageParser>(), true);
      });
    };
    if (slow) {
      auto timer = std::make_shared<asio::steady_timer>(io_, delay);
      // The handler holds the timer itself. Otherwise the timer would be destroyed at the end of
      // this block, which cancels the wait and runs the handler at once.
      timer->async_wait([timer, begin](std::error_code) { begin(); });
    } else {
      begin();
    }
  }

  // The same parser goes along from chunk to chunk because a message may be split between two of
  // them. Only the first call passes true, so firstChunk keeps what arrived in one piece at the
  // start.
  void read(std::shared_ptr<Seen> record, std::shared_ptr<MessageParser> parser, bool first) {
    record->connection->receive([=, this](std::error_code ec, Bytes chunk) {
      if (ec) {
        record->closed = true;
        return;
      }
      auto messages = parser->feed(chunk);
      // On a parse error this leaves the lambda, and no further receive is queued for the
      // connection.
      ASSERT_TRUE(messages);
      if (first) record->firstChunk = *messages;
      for (const Message& m : *messages) {
        record->messages.push_back(m);
        // The message is recorded before the hook runs, so the hook already finds it in the
        // record.
        if (onMessage) onMessage(*record, m);
      }
      read(record, parser, false);
    });
  }

  asio::io_context& io_;
  std::shared_ptr<TlsListener> listener_;
};

// A pairing as it stands after enrolment, with the device identity the fake host knows. The host
// list defaults to loopback alone.
Pairing paired(std::uint16_t port, const Bytes& key,
               std::vector<std::string> hosts = {"127.0.0.1"}) {
  return Pairing{"HOST-ID", "Desk", std::move(hosts), port, key, std::string(kDevice)};
}

// Replaces the real network checks with fixed answers: the first says whether a given connection
// runs over the home network, the second whether the phone is on one.
QuickLink::Network network(bool home, bool phoneAtHome = false) {
  return {[home](const TlsConnection&) { return home; }, [phoneAtHome] { return phoneAtHome; }};
}

HostCommand commandOf(const Message& m) {
  EXPECT_EQ(m.type, MessageType::command);
  auto decoded = decodeHostCommand(m.payload);
  EXPECT_TRUE(decoded) << toString(m.payload);
  // The function returns a value, so it cannot use ASSERT. A payload that fails to decode is
  // recorded above and Wake stands in for it, letting the caller carry on.
  return decoded ? *decoded : HostCommand{cmd::Wake{}};
}

// Each session opens with an empty side message and then an identify command, and what a test
// sends begins at index 2.
void expectOpening(const std::vector<Message>& messages, const Pairing& pairing, bool away) {
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], (Message{MessageType::side, {}}));
  HostCommand second = commandOf(messages[1]);
  // The pointer reaches into the local variant, which has to outlive the checks below.
  auto* identify = std::get_if<cmd::Identify>(&second);
  ASSERT_NE(identify, nullptr);
  EXPECT_EQ(identify->device, *pairing.device);
  // The proof is tied to its purpose, the pairing key and the device, so one made for enrolling
  // would not pass here.
  EXPECT_TRUE(DeviceProof::verify(identify->proof, DeviceProof::Purpose::session, pairing.key,
                                  *pairing.device));
  EXPECT_EQ(identify->away, away);
}

void sendReply(Seen& seen, const HostReply& reply) {
  seen.connection->send(encode(MessageType::reply, encodeJSON(reply)));
}

class QuickLinkTest : public ::testing::Test {
 protected:
  // Declared in the fixture so that it outlives the hosts and callbacks that a test creates on it.
  asio::io_context io_;
  Bytes key_ = SecureChannel::newKey();
};

TEST_F(QuickLinkTest, SendCommandsAtHomePutsEverythingInTheFirstWrite) {
  FakeHost host(io_, {{kDevice, key_}});
  Pairing pairing = paired(host.port(), key_);
  std::optional<bool> result;
  // No network is passed, so the real check judges the loopback connection.
  QuickLink::sendCommands(io_, pairing, {cmd::Wake{}, cmd::OpenURL{"https://example.org/"}}, false,
                          5s, [&](bool ok) { result = ok; });
  ASSERT_TRUE(pump(io_, [&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  ASSERT_EQ(host.seen.size(), 1u);
  const auto& first = host.seen[0]->firstChunk;
  expectOpening(first, pairing, false);  // loopback is the home network
  // Side, identify and the two commands make four. All of them in the first chunk means the client
  // did not wait for a reply in between.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(commandOf(first[2]), HostCommand{cmd::Wake{}});
  EXPECT_EQ(commandOf(first[3]), HostCommand{cmd::OpenURL{"https://example.org/"}});
  // The client closes the connection by itself once everything is sent.
  EXPECT_TRUE(pump(io_, [&] { return host.seen[0]->closed; }));
}

TEST_F(QuickLinkTest, SendCommandsFromAwayFollowsTheAccessReply) {
  struct Case {
    std::optional<reply::Access> answer;
    bool expected;
  };
  // Only an explicit refusal makes the result false. A host that never answers still counts as
  // success, because the commands were sent.
  for (const Case& c :
       {Case{reply::Access{false, true, {}}, false},
        Case{reply::Access{true, false, std::vector<std::string>{"10.0.0.2"}}, true},
        Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.answer ? (c.answer->refused ? "refused" : "admitted") : "no answer");
    FakeHost host(io_, {{kDevice, key_}});
    host.onMessage = [&](Seen& seen, const Message& m) {
      if (m.type == MessageType::command && c.answer &&
          std::holds_alternative<cmd::Identify>(commandOf(m))) {
        sendReply(seen, *c.answer);
      }
    };
    Pairing pairing = paired(host.port(), key_);
    std::optional<bool> result;
    QuickLink::sendCommands(
        io_, pairing, {cmd::Wake{}}, false, 5s, [&](bool ok) { result = ok; }, network(false));
    ASSERT_TRUE(pump(io_, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, c.expected);
    ASSERT_EQ(host.seen.size(), 1u);
    expectOpening(host.seen[0]->firstChunk, pairing, true);
  }
}

TEST_F(QuickLinkTest, HomeOnlyRefusesATunnelPath) {
  FakeHost host(io_, {{kDevice, key_}});
  std::optional<bool> result;
  // Ends as soon as both candidates were turned down, long before the time-out.
  QuickLink::sendCommands(
      io_, paired(host.port(), key_, {"127.0.0.1", "127.0.0.2"}), {cmd::Wake{}}, true, 60s,
      [&](bool ok) { result = ok; }, network(false));
  ASSERT_TRUE(pump(io_, [&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  // A connection may have been made before its path was judged, but not even the opening may go
  // over it.
  for (const auto& seen : host.seen) EXPECT_TRUE(seen->messages.empty());
}

TEST_F(QuickLinkTest, RacePrefersAHomePathThatIsReadyWithinHalfASecond) {
  FakeHost host(io_, {{kDevice, key_}});
  host.slowAddress = "127.0.0.2";
  // Well inside the half second a home path is given, but long enough for the other path to be
  // ready first.
  host.delay = 150ms;
  // 127.0.0.2 plays the home path (ready later), 127.0.0.1 the tunnel (ready first).
  QuickLink::Network net{[](const TlsConnection& c) {
                           return c.remoteEndpoint().address().to_string() == "127.0.0.2";
                         },
                         [] { return true; }};
  Pairing pairing = paired(host.port(), key_, {"127.0.0.1", "127.0.0.2"});
  for (bool phoneAtHome : {true, false}) {
    SCOPED_TRACE(phoneAtHome ? "phone on a home network" : "phone elsewhere");
    net.onHomeNetwork = [phoneAtHome] { return phoneAtHome; };
    std::optional<QuickLink::RaceResult> result;
    QuickLink::race(
        io_, pairing, 5s, {}, [&](QuickLink::RaceResult r) { result = r; }, net);
    ASSERT_TRUE(pump(io_, [&] { return result.has_value(); }));
    ASSERT_TRUE(result->winner);
    EXPECT_EQ(result->winner->remoteEndpoint().address().to_string(),
              phoneAtHome ? "127.0.0.2" : "127.0.0.1");
    // The winner belongs to the caller; closing it here keeps it from staying open during the next
    // round.
    result->winner->cancel();
  }
}

TEST_F(QuickLinkTest, TunnelPathWinsWhenNoHomePathComes) {
  FakeHost host(io_, {{kDevice, key_}});
  host.slowAddress = "127.0.0.2";
  // Longer than both the half-second wait and the 2 second pump limit below, so the result must
  // come while the slow path is still pending.
  host.delay = 3000ms;
  // No path counts as home although the phone is on a home network, so the race waits for a home
  // path in vain and has to fall back.
  QuickLink::Network net{[](const TlsConnection&) { return false; }, [] { return true; }};
  std::optional<QuickLink::RaceResult> result;
  QuickLink::race(
      io_, paired(host.port(), key_, {"127.0.0.1", "127.0.0.2"}), 5s, {},
      [&](QuickLink::RaceResult r) { result = r; }, net);
  ASSERT_TRUE(pump(
      io_, [&] { return result.has_value(); }, 2000ms));
  ASSERT_TRUE(result->winner);
  EXPECT_EQ(result->winner->remoteEndpoint().address().to_string(), "127.0.0.1");
}

TEST_F(QuickLinkTest, ReachReportsAccessAndHosts) {
  FakeHost host(io_, {{kDevice, key_}});
  host.onMessage = [&](Seen& seen, const Message& m) {
    if (m.type == MessageType::command) {
      sendReply(seen,
                reply::Access{true, true, std::vector<std::string>{"192.168.1.4", "100.64.0.9"}});
    }
  };
  std::optional<ReachAnswer> answer;
  // The pairing lists another address, yet the host given as an argument is the one to be
  // contacted.
  QuickLink::reach(io_, "127.0.0.1", paired(host.port(), key_, {"192.0.2.1"}), 5s,
                   [&](ReachAnswer a) { answer = a; });
  ASSERT_TRUE(pump(io_, [&] { return answer.has_value(); }));
  EXPECT_EQ(answer->reach, (Reach{Reach::Case::reached, true}));  // `refused` is not looked at
  EXPECT_EQ(answer->hosts, (std::vector<std::string>{"192.168.1.4", "100.64.0.9"}));
  EXPECT_TRUE(answer->home);
  EXPECT_FALSE(answer->tunnel);
  // The loopback interface is called lo on Linux.
  EXPECT_EQ(answer->route, "lo");
  ASSERT_EQ(host.seen.size(), 1u);  // only the one host asked about
}

TEST_F(QuickLinkTest, ReachWithoutAnAccessReplyStillReaches) {
  FakeHost host(io_, {{kDevice, key_}});
  host.onMessage = [&](Seen& seen, const Message& m) {
    // A notice is a valid reply but says nothing about access, so the host counts as reached with
    // the access part left empty.
    if (m.type == MessageType::command) sendReply(seen, reply::Notice{"Hello."});
  };
  std::optional<ReachAnswer> answer;
  QuickLink::reach(io_, "127.0.0.1", paired(host.port(), key_), 5s,
                   [&](ReachAnswer a) { answer = a; });
  ASSERT_TRUE(pump(io_, [&] { return answer.has_value(); }));
  EXPECT_EQ(answer->reach, (Reach{Reach::Case::reached, std::nullopt}));
  EXPECT_FALSE(answer->hosts);
}

TEST_F(QuickLinkTest, ReachTellsRefusedFromNoAnswer) {
  std::optional<ReachAnswer> refused;
  // The refusal has to end the attempt at once, as the time-out is longer than pump waits.
  QuickLink::reach(io_, "127.0.0.1", paired(closedPort(io_), key_), 60s,
                   [&](ReachAnswer a) { refused = a; });
  ASSERT_TRUE(pump(io_, [&] { return refused.has_value(); }));
  EXPECT_EQ(refused->reach.kind, Reach::Case::refused);
  EXPECT_FALSE(refused->home);

  // A host that does not hold our key: the handshake fails, which is no refusal.
  FakeHost stranger(io_, {{kDevice, SecureChannel::newKey()}});
  std::optional<ReachAnswer> silent;
  QuickLink::reach(io_, "127.0.0.1", paired(stranger.port(), key_), 60s,
                   [&](ReachAnswer a) { silent = a; });
  ASSERT_TRUE(pump(io_, [&] { return silent.has_value(); }));
  EXPECT_EQ(silent->reach.kind, Reach::Case::noAnswer);
}

TEST_F(QuickLinkTest, EnrollBuildsThePairingFromTheReply) {
  Bytes code = SecureChannel::newKey();
  Bytes deviceKey = SecureChannel::newKey();
  Bytes oldKey = SecureChannel::newKey();
  // While enrolling, the one-time code is the TLS key and the pairing label is the identity; the
  // device has no key of its own yet.
  FakeHost host(io_, {{std::string(pairingDeviceLabel), code}});
  std::optional<EnrollRequest> request;
  // The hook captures this by reference, so the second round can change what the host answers.
  Bytes replyKey = deviceKey;
  host.onMessage = [&](Seen& seen, const Message& m) {
    ASSERT_EQ(m.type, MessageType::enroll);
    auto decoded = decodeEnrollRequest(m.payload);
    ASSERT_TRUE(decoded);
    request = *decoded;
    EnrollReply reply{"HOST-ID", "Workstation", {"10.1.1.1"}, "NEW-DEVICE", replyKey, std::nullopt};
    seen.connection->send(encode(MessageType::enrolled, encodeJSON(reply)));
  };
  Pairing invitation{"manual-1234", "Mac", {"127.0.0.1"},
                     host.port(),   code,  std::string(pairingDeviceLabel)};
  Pairing earlier = paired(47811, oldKey);

  // The outer optional tells whether the callback has run, the inner one whether it brought a
  // pairing.
  std::optional<std::optional<Pairing>> result;
  QuickLink::enroll(io_, invitation, "Pixel", earlier, 5s,
                    [&](std::optional<Pairing> p) { result = p; });
  ASSERT_TRUE(pump(io_, [&] { return result.has_value(); }));
  ASSERT_TRUE(*result);
  // Id, key and device come from the reply, but the address stays the one that just worked and not
  // the reply's 10.1.1.1. The reply names no port, so the session port 47811 is used instead of
  // the one used for enrolling.
  EXPECT_EQ(
      **result,
      (Pairing{
          "HOST-ID", "Workstation", {"127.0.0.1"}, 47811, deviceKey, std::string("NEW-DEVICE")}));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "Pixel");
  EXPECT_TRUE(DeviceProof::verify(request->proof, DeviceProof::Purpose::enroll, code, "Pixel"));
  // The earlier pairing is named for replacement, and a proof made with its old key shows that
  // this phone really held it.
  EXPECT_EQ(request->replaces, std::string(kDevice));
  EXPECT_TRUE(
      DeviceProof::verify(request->replacesProof, DeviceProof::Purpose::replace, oldKey, kDevice));
  ASSERT_EQ(host.seen.size(), 1u);
  EXPECT_EQ(host.seen[0]->connection->pskIdentity(), pairingDeviceLabel);

  // A reply whose key is not 32 bytes gives nothing.
  replyKey = Bytes(16, 7);
  // Without the reset the next pump would see the old result and return before the new callback
  // has run.
  result.reset();
  QuickLink::enroll(io_, invitation, "Pixel", std::nullopt, 5s,
                    [&](std::optional<Pairing> p) { result = p; });
  ASSERT_TRUE(pump(io_, [&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  // The request from the second round has overwritten the first, and without an earlier pairing it
  // must not name one.
  EXPECT_FALSE(request->replaces);

  // An enrolled pairing is no invitation: nothing is even tried.
  result.reset();
  // Counted beforehand so that the check below shows that not even a connection was opened.
  std::size_t before = host.seen.size();
  QuickLink::enroll(io_, earlier, "Pixel", std::nullopt, 5s,
                    [&](std::optional<Pairing> p) { result = p; });
  ASSERT_TRUE(pump(io_, [&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  EXPECT_EQ(host.seen.size(), before);
}

TEST(QuickLinkPairing, NameComesFromTheReplyOnlyForATypedInInvitationStillNamedMac) {
  EnrollReply reply{"ID", "Workstation", {}, "DEV", Bytes(32, 1), std::uint16_t{50000}};
  struct Case {
    std::string id, name, expected;
  };
  // Only an id starting with manual- together with the name Mac takes the reply's name. A name
  // that was changed to Office stays, and so does Mac when the id is of another kind.
  for (const Case& c : {Case{"manual-X", "Mac", "Workstation"},
                        Case{"manual-X", "Office", "Office"}, Case{"HOSTID", "Mac", "Mac"}}) {
    Pairing invitation{c.id, c.name, {"h"}, 47812, Bytes(32, 2), std::string(pairingDeviceLabel)};
    auto p = QuickLink::pairingFromReply(invitation, reply);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, c.expected) << c.id << " " << c.name;
    // A port in the reply wins over both the invitation's 47812 and the default.
    EXPECT_EQ(p->port, 50000);
  }
}

TEST_F(QuickLinkTest, SendFilesFramesEachFileInChunks) {
  // The process id keeps test runs that happen at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("velloro-quicklink-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Bytes big(600'000);
  // The pattern repeats every 253 bytes, an odd length that does not line up with power-of-two
  // offsets, so a chunk moved by such an offset would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 253);
  // The temporary stream is destroyed at the end of the statement, which writes the file out
  // before it is sent.
  std::ofstream(dir / "big.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  std::ofstream(dir / "empty.txt").close();

  FakeHost host(io_, {{kDevice, key_}});
  Pairing pairing = paired(host.port(), key_);
  std::optional<FilesOutcome> outcome;
  QuickLink::sendFiles(io_, pairing, {dir / "big.bin", dir / "empty.txt"}, 5s,
                       [&](FilesOutcome o) { outcome = o; });
  ASSERT_TRUE(pump(io_, [&] { return outcome.has_value(); }));
  EXPECT_TRUE(outcome->sent) << outcome->problem;
  ASSERT_EQ(host.seen.size(), 1u);
  // The sender can be done before the host has read everything. Only after the close is the list
  // of messages complete.
  ASSERT_TRUE(pump(io_, [&] { return host.seen[0]->closed; }));
  const auto& m = host.seen[0]->messages;
  expectOpening(m, pairing, false);
  ASSERT_GE(host.seen[0]->firstChunk.size(), 3u);
  // The first file's start travels with the opening instead of waiting for a round trip.
  EXPECT_EQ(host.seen[0]->firstChunk[2].type, MessageType::fileStart);

  std::vector<std::pair<FileHeader, Bytes>> files;
  // Starts behind the two opening messages. Data is added to the file started last, so the check
  // relies on files coming one after the other and never mixed.
  for (std::size_t i = 2; i < m.size(); ++i) {
    switch (m[i].type) {
      case MessageType::fileStart: {
        auto header = decodeFileHeader(m[i].payload);
        ASSERT_TRUE(header);
        files.push_back({*header, {}});
        break;
      }
      case MessageType::fileData:
        // Fatal, because back() on an empty list is undefined.
        ASSERT_FALSE(files.empty());
        EXPECT_LE(m[i].payload.size(), QuickLink::fileChunkSize);
        files.back().second.insert(files.back().second.end(), m[i].payload.begin(),
                                   m[i].payload.end());
        break;
      case MessageType::fileEnd:
        EXPECT_TRUE(m[i].payload.empty());
        break;
      default:
        ADD_FAILURE() << "unexpected message " << int(m[i].type);
    }
  }
  ASSERT_EQ(files.size(), 2u);
  // The header carries the bare file name, without the directory, and the size in bytes.
  EXPECT_EQ(files[0].first, (FileHeader{"big.bin", 600'000}));
  EXPECT_EQ(files[0].second, big);
  // An empty file still gets its start and end, so the host can create it.
  EXPECT_EQ(files[1].first, (FileHeader{"empty.txt", 0}));
  EXPECT_EQ(m.back().type, MessageType::fileEnd);

  // A missing file fails before anything is sent.
  outcome.reset();
  QuickLink::sendFiles(io_, pairing, {dir / "missing"}, 5s, [&](FilesOutcome o) { outcome = o; });
  ASSERT_TRUE(pump(io_, [&] { return outcome.has_value(); }));
  EXPECT_FALSE(outcome->sent);
  EXPECT_EQ(outcome->failure, FilesOutcome::Failure::unreadableFile);
  EXPECT_NE(outcome->problem.find("missing"), std::string::npos);
  // The count is unchanged, so the file was checked before any connection was made.
  EXPECT_EQ(host.seen.size(), 1u);
  fs::remove_all(dir);
}

TEST_F(QuickLinkTest, ConnectTimeOnlyWhenReady) {
  FakeHost host(io_, {{kDevice, key_}});
  // As with enrolling, the outer optional means the callback ran and the inner one holds the
  // seconds, if there are any.
  std::optional<std::optional<double>> ready, refused;
  QuickLink::connectTime(io_, "127.0.0.1", paired(host.port(), key_), 5s,
                         [&](std::optional<double> s) { ready = s; });
  QuickLink::connectTime(io_, "127.0.0.1", paired(closedPort(io_), key_), 5s,
                         [&](std::optional<double> s) { refused = s; });
  // Both attempts run side by side on the one loop, and a failure must call back as well.
  ASSERT_TRUE(pump(io_, [&] { return ready && refused; }));
  ASSERT_TRUE(*ready);
  EXPECT_GT(**ready, 0.0);
  EXPECT_FALSE(*refused);
}

TEST_F(QuickLinkTest, RaceTimesOut) {
  // A listener that never finishes a handshake.
  FakeHost host(io_, {{kDevice, key_}});
  host.slowAddress = "127.0.0.1";
  // Far beyond the 300 ms limit. TCP connects but the handshake never begins, so the outcome is a
  // time-out and not a refusal.
  host.delay = 10'000ms;
  std::optional<QuickLink::RaceResult> result;
  QuickLink::race(
      io_, paired(host.port(), key_), 300ms, {}, [&](QuickLink::RaceResult r) { result = r; },
      network(true));
  ASSERT_TRUE(pump(io_, [&] { return result.has_value(); }));
  EXPECT_FALSE(result->winner);
  EXPECT_FALSE(result->refused);
  EXPECT_TRUE(result->timedOut);
}

}  // namespace
}  // namespace velloro
