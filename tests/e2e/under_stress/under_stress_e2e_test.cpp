// The real host on 127.0.0.1 when the network is hostile or unlucky: idle sockets filling every
// place, a storm of short sessions, a phone that asks and never reads.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <thread>

#include "kit/client/quick_link.h"
#include "tests/support/host.h"
#include "tests/support/phone.h"
#include "tests/support/x_server.h"

namespace velloro::test {
namespace {

using namespace std::chrono_literals;

// Plain TCP sockets that never speak TLS: `count` of them stay open on `port`, and each that
// the host closes is opened again at once.
class IdleFlood {
 public:
  IdleFlood(std::uint16_t port, int count) : thread_([this, port, count] { run(port, count); }) {}
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  static int open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void run(std::uint16_t port, int count) {
    std::vector<pollfd> fds;
    while (!stop_) {
      while (static_cast<int>(fds.size()) < count) {
        const int fd = open(port);
        if (fd < 0) break;
        fds.push_back({fd, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      for (auto& entry : fds) {
        if (entry.revents == 0) continue;
        char byte;
        if (::recv(entry.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        ::close(entry.fd);
        entry.fd = -1;
        ++reopened_;
      }
      std::erase_if(fds, [](const pollfd& entry) { return entry.fd < 0; });
    }
    for (auto& entry : fds) ::close(entry.fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

class UnderStress : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = temp.path();
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    const auto problem = host.start(folder, x.name());
    ASSERT_TRUE(problem.empty()) << problem;
  }
  void TearDown() override { host.stop(); }

  std::optional<Pairing> pair() {
    Phone phone;
    return phone.pair(host.pairingPort, host.code);
  }

  static bool hasHello(std::span<const Arrival> arrivals) {
    for (const auto& arrival : arrivals) {
      if (arrival.message.type == MessageType::hello) return true;
    }
    return false;
  }

  TempFolder temp{"stress"};
  fs::path folder;
  PrivateX x{"640x480x24"};
  Host host;
};

// Idle sockets on both ports fill all 24 and 8 places; a phone still pairs and starts a
// session, because the longest-waiting socket that never completed a handshake makes room.
TEST_F(UnderStress, AFloodOfIdleSocketsLocksNoPhoneOut) {
  IdleFlood sessionFlood(host.sessionPort, 24);
  IdleFlood pairingFlood(host.pairingPort, 8);
  std::this_thread::sleep_for(500ms);  // every place is taken now

  auto pairing = pair();
  ASSERT_TRUE(pairing) << host.log();
  Phone phone;
  ASSERT_TRUE(phone.open(*pairing)) << host.log();
  EXPECT_TRUE(phone.waitUntil(0, hasHello, 10s)) << host.log();
  EXPECT_TRUE(host.logHas("session: started"));
}

// Short sessions that end one after the other leave no queue of display work behind them: the
// next phone's hello comes as soon as for the first phone of the day.
TEST_F(UnderStress, AStormOfShortSessionsDoesNotDelayTheNextOne) {
  auto pairing = pair();
  ASSERT_TRUE(pairing) << host.log();
  // Each of them cost 0.7 s of display work that nothing merged.
  constexpr int storm = 40;
  for (int i = 0; i < storm; ++i) {
    Phone phone;
    ASSERT_TRUE(phone.open(*pairing)) << i;
    ASSERT_TRUE(phone.waitUntil(
        0,
        [](std::span<const Arrival> arrivals) {
          return !arrivals.empty();  // the access reply: the session has begun
        },
        10s))
        << i;
  }
  Phone next;
  ASSERT_TRUE(next.open(*pairing));
  // Far less than the storm's 28 s of queued pauses, with room for a busy machine.
  EXPECT_TRUE(next.waitUntil(0, hasHello, 10s)) << host.log();
}

// One phone opens side channels without end: it keeps four, and they take no place from
// sessions, its own included.
TEST_F(UnderStress, ASideChannelFloodLeavesRoomForTheSession) {
  auto pairing = pair();
  ASSERT_TRUE(pairing) << host.log();
  asio::io_context io;
  std::vector<std::shared_ptr<TlsConnection>> sides;
  int ready = 0;
  // Reading until the host closes it: only then does a connection know that it is closed.
  std::function<void(std::shared_ptr<TlsConnection>)> read =
      [&](std::shared_ptr<TlsConnection> link) {
        link->receive([&, link](std::error_code error, Bytes) {
          if (error) {
            link->cancel();
          } else {
            read(link);
          }
        });
      };
  // Right after pairing the host reopens its session port with the new key: a connection
  // turned away then tries again, as a phone does. The guard keeps the loop from stopping
  // for want of work while it waits.
  auto guard = asio::make_work_guard(io);
  std::function<void(int, int)> open = [&](int i, int attempt) {
    sides[i] = TlsConnection::connect(
        io, "127.0.0.1", pairing->port, SecureChannel::connectionParameters(*pairing),
        [&, i, attempt](std::error_code error) {
          if (!error) {
            ++ready;
            sides[i]->send(QuickLink::openingBytes(*pairing, false, true));
            read(sides[i]);
          } else if (error == asio::error::connection_refused && attempt < 20) {
            auto wait = std::make_shared<asio::steady_timer>(io, 50ms);
            wait->async_wait([&, i, attempt, wait](std::error_code) { open(i, attempt + 1); });
          }
        });
  };
  sides.resize(24);
  for (int i = 0; i < 24; ++i) {
    open(i, 0);
    io.run_for(100ms);
  }
  io.run_for(500ms);
  EXPECT_EQ(ready, 24) << host.log();
  EXPECT_TRUE(waitFor(
      [&] {
        io.run_for(50ms);
        return std::count_if(sides.begin(), sides.end(), [](auto& s) { return s->isOpen(); }) == 4;
      },
      10s));

  Phone phone;
  ASSERT_TRUE(phone.open(*pairing)) << host.log();
  EXPECT_TRUE(phone.waitUntil(0, hasHello, 10s)) << host.log();
  for (auto& side : sides) side->cancel();
  io.run_for(100ms);
}

// A phone that asks for a large clipboard again and again without reading: the host's memory
// stays bounded, it stops reading the phone instead, and every answer arrives in the end.
TEST_F(UnderStress, UnreadRepliesHoldThePhoneBackAndLoseNothing) {
  auto pairing = pair();
  ASSERT_TRUE(pairing) << host.log();
  Phone phone;
  ASSERT_TRUE(phone.open(*pairing));
  ASSERT_TRUE(phone.waitUntil(0, hasHello, 15s)) << host.log();

  const std::string text(1'000'000, 'x');  // the most a text answer carries
  phone.command(cmd::SetClipboard{text, false});
  // Counted by size: decoding a hundred megabytes of answers on every look would be slow.
  auto clipboardReplies = [&](std::size_t from) {
    std::size_t count = 0;
    for (const auto& arrival : phone.arrivals(from)) {
      if (arrival.message.type == MessageType::reply &&
          arrival.message.payload.size() > text.size()) {
        ++count;
      }
    }
    return count;
  };
  phone.command(cmd::RequestText{});
  ASSERT_TRUE(waitFor([&] { return clipboardReplies(0) == 1; }, 15s)) << host.log();

  const auto countRequests = [&] {
    const auto log = host.log();
    std::size_t count = 0;
    for (auto at = log.find("clipboard: requested, text only"); at != std::string::npos;
         at = log.find("clipboard: requested, text only", at + 1)) {
      ++count;
    }
    return count;
  };
  const auto handledBefore = countRequests();
  const auto from = phone.count();
  phone.pauseReading();
  const long before = host.residentKiB();
  constexpr int requests = 120;
  for (int i = 0; i < requests; ++i) phone.command(cmd::RequestText{});
  // Long enough for the host to carry out all of them if nothing held it back.
  std::this_thread::sleep_for(3s);
  const long grown = host.residentKiB() - before;
  const auto handled = countRequests() - handledBefore;
  EXPECT_LT(handled, static_cast<std::size_t>(requests)) << "nothing held the phone back";
  // 32 MiB of queued answers and the memory to make them; unbounded it would be over 120 MB.
  EXPECT_LT(grown, 64 * 1024) << "resident size grew by " << grown << " KiB";

  phone.resumeReading();
  EXPECT_TRUE(waitFor([&] { return clipboardReplies(from) == requests; }, 60s))
      << clipboardReplies(from) << " of " << requests;
  EXPECT_TRUE(host.running());
}

// A name made to set the terminal's title, clear the screen, colour it and forge a status line
// reaches the terminal as plain text on one line.
TEST_F(UnderStress, APhoneNameCannotTakeOverTheTerminal) {
  const std::string name = "\x1b]0;owned\x07\x1b[2J\x1b[31mEve\nStatus: Ready";
  auto invitation = Pairing::manual("Mac", {"127.0.0.1"}, host.pairingPort, host.code);
  ASSERT_TRUE(invitation);
  asio::io_context io;
  std::optional<Pairing> pairing;
  QuickLink::enroll(io, *invitation, name, std::nullopt, QuickLink::Timeout(10),
                    [&](std::optional<Pairing> made) { pairing = std::move(made); });
  io.run_for(15s);
  ASSERT_TRUE(pairing) << host.log();
  Phone phone;
  ASSERT_TRUE(phone.open(*pairing));
  EXPECT_TRUE(waitFor(
      [&] {
        return host.output().find("Status: Connected to ]0;owned[2J[31mEveStatus: Ready\n") !=
               std::string::npos;
      },
      10s))
      << host.output();
  const auto out = host.output();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace velloro::test
