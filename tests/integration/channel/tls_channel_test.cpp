// Our TLS-PSK listener and client judged by the openssl command-line peers, and by each other.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/security/secure_channel.h"
#include "kit/security/tls_connection.h"

extern char** environ;

namespace velloro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two lowercase digits per byte, leading zero kept: {0x0a, 0xff} gives "0aff". This is the form
// openssl's -psk option takes. The buffer's third char is for snprintf's terminator.
std::string hex(const Bytes& bytes) {
  std::string out;
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

// An openssl peer with its stdin and merged stdout/stderr on pipes; killed when dropped.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The child drops the parent's ends of both pipes. If it kept the write end of its own stdin,
    // it could never see end of file there.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    // posix_spawnp wants char* but does not modify the strings; the pointers stay valid because
    // args outlives the call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // Non-blocking, so that output() can be polled from inside a pump() predicate without stalling
    // the event loop that the peer is waiting on.
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
  }
  // SIGKILL cannot be ignored, so the blocking waitpid that follows ends promptly even when the
  // peer is stuck in a handshake.
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool running() const { return pid_ > 0; }
  // Expects the whole text to go out in one write, so a short write fails the test. Meant for
  // short lines that fit in the pipe buffer.
  void write(const std::string& text) {
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Everything the peer printed so far.
  const std::string& output() {
    char buffer[4096];
    ssize_t n;
    // Stops at end of file (0) or when the pipe is empty for now (-1). The text accumulates in
    // output_, so a search also finds words that were split between two reads or came in an
    // earlier call.
    while ((n = read(stdout_, buffer, sizeof buffer)) > 0)
      output_.append(buffer, static_cast<size_t>(n));
    return output_;
  }
  // Polls without blocking. Once the child is reaped, pid_ becomes -1, so the destructor does not
  // signal a process id that the system may have given to someone else. Output already in the pipe
  // can still be read.
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// Runs the loop until `done` holds or five seconds pass.
bool pump(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + 5s;
  // The predicate is tested before the deadline and before running any handler, so a condition
  // that already holds returns true at once.
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // An io_context that ran out of work stays stopped, and run_for would then return without
    // running anything. Restarting lets it pick up handlers queued since. The 10 ms slices also
    // let predicates notice changes outside the loop, such as a peer's output or exit.
    io.restart();
    io.run_for(10ms);
  }
  return true;
}

// Binding to port 0 makes the kernel choose. The probe socket closes on return, leaving the number
// free for a server to bind, or with nobody listening on it.
std::uint16_t freePort(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::tcp::v4(), 0});
  return probe.local_endpoint().port();
}

// Deterministic bytes that expose lost or shifted data. The product alone would repeat every 256
// bytes; the i / 251 term breaks that up. Index 0 gives 0, index 1 gives 131, index 2 gives 262
// mod 256 = 6, and index 256 gives 1 rather than 0 again.
Bytes pattern(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
  return data;
}

// What one accepted connection went through.
struct Accepted {
  std::shared_ptr<TlsConnection> connection;
  // Empty while the handshake is still running, then the result, where a default error code means
  // success. Tests therefore check first that it is set and then what it holds.
  std::optional<std::error_code> handshake;
  std::string received;
  bool closed = false;
  std::error_code end;  // why the stream ended
};

// Tests drive both ends from one thread: handlers run only inside pump(), so the records can be
// read between pumps without locking. Each accepted connection appends one record, so accepted_[n]
// is the n-th connection since listen().
class ListenerFixture : public ::testing::Test {
 protected:
  // Opens a listener on a free port that records every connection and reads until it closes.
  void listen(const DeviceKeys& keys) {
    accepted_.clear();
    auto opened = TlsListener::open(
        io_, 0, SecureChannel::listenerParameters(keys),
        [this](std::shared_ptr<TlsConnection> connection) {
          // The record is shared between accepted_ and the pending callbacks, so it stays valid
          // for a callback even if accepted_ is cleared. It is added before the handshake starts,
          // which is why a larger accepted_ does not yet mean a finished handshake.
          auto record = std::make_shared<Accepted>();
          record->connection = connection;
          accepted_.push_back(record);
          connection->start([this, record](std::error_code ec) {
            record->handshake = ec;
            // Reading begins only after a successful handshake, so a refused connection keeps
            // received empty and closed false.
            if (!ec) readAll(record);
          });
        },
        [](std::error_code ec) { ADD_FAILURE() << "listener failed: " << ec.message(); });
    ASSERT_TRUE(opened) << opened.error().message();
    listener_ = *opened;
    ASSERT_NE(listener_->port(), 0);
  }

  // Each receive delivers one chunk or one error, so the handler arms the next receive itself. The
  // first error, a clean end of stream included, is stored and stops the chain.
  void readAll(const std::shared_ptr<Accepted>& record) {
    record->connection->receive([this, record](std::error_code ec, Bytes chunk) {
      if (ec) {
        record->closed = true;
        record->end = ec;
        return;
      }
      EXPECT_FALSE(chunk.empty());
      EXPECT_LE(chunk.size(), 65'536u);
      record->received += toString(chunk);
      readAll(record);
    });
  }

  // Needs a listener, since the port is read from it. -quiet keeps session details out of the
  // output but also makes s_client ignore end of input; -no_ign_eof after it turns that part back
  // off. The cipher is a TLS 1.2 suite, hence the pinned protocol version.
  std::vector<std::string> sClient(const std::string& identity, const Bytes& key) {
    return {"openssl",
            "s_client",
            "-tls1_2",
            "-cipher",
            "PSK-AES128-GCM-SHA256",
            "-psk_identity",
            identity,
            "-psk",
            hex(key),
            "-connect",
            "127.0.0.1:" + std::to_string(listener_->port()),
            "-quiet",
            "-no_ign_eof"};
  }

  // A handshake attempt that must fail on both sides.
  void expectRefused(const std::string& identity, const Bytes& key) {
    SCOPED_TRACE(identity);
    // Counting first makes accepted_.back() below refer to this attempt. Without it, a second call
    // in the same test could pass on the record of the previous refusal.
    std::size_t before = accepted_.size();
    Peer peer(sClient(identity, key));
    ASSERT_TRUE(peer.running());
    ASSERT_TRUE(
        pump(io_, [&] { return accepted_.size() > before && accepted_.back()->handshake; }));
    // An error code converts to true when it holds an error, so this expects the handshake to have
    // failed.
    EXPECT_TRUE(*accepted_.back()->handshake);
    EXPECT_TRUE(pump(io_, [&] { return peer.exited(); })) << peer.output();
    EXPECT_TRUE(accepted_.back()->received.empty());
    EXPECT_FALSE(accepted_.back()->connection->isOpen());
  }

  // Declared first and so destroyed last: the listener and the connections run on this context and
  // must go before it.
  asio::io_context io_;
  std::shared_ptr<TlsListener> listener_;
  std::vector<std::shared_ptr<Accepted>> accepted_;
};

TEST_F(ListenerFixture, OpensslClientWithTheRightKeyExchangesBytesBothWays) {
  Bytes key = SecureChannel::newKey();
  listen({{"3F2A7C10-0000-4000-8000-000000000001", key}, {"other", SecureChannel::newKey()}});
  Peer peer(sClient("3F2A7C10-0000-4000-8000-000000000001", key));
  ASSERT_TRUE(peer.running());
  // Written before any handshake has run; the text waits in the pipe until s_client reads its
  // input and sends it through the tunnel.
  peer.write("from the phone\n");
  ASSERT_TRUE(pump(io_, [&] {
    return !accepted_.empty() && accepted_[0]->received == "from the phone\n";
  })) << peer.output();
  EXPECT_EQ(*accepted_[0]->handshake, std::error_code());
  EXPECT_EQ(accepted_[0]->connection->pskIdentity(), "3F2A7C10-0000-4000-8000-000000000001");
  EXPECT_EQ(accepted_[0]->connection->remoteEndpoint().address().to_string(), "127.0.0.1");
  EXPECT_EQ(accepted_[0]->connection->localEndpoint().port(), listener_->port());

  bool sent = false;
  accepted_[0]->connection->send(toBytes("from the host\n"), [&](std::error_code ec) {
    EXPECT_FALSE(ec);
    sent = true;
  });
  // Waits for both the local completion and the text at the peer, because either may come first.
  EXPECT_TRUE(pump(io_, [&] {
    return sent && peer.output().find("from the host\n") != std::string::npos;
  })) << peer.output();
}

TEST_F(ListenerFixture, WrongKeyAndUnknownIdentityFailTheHandshake) {
  Bytes key = SecureChannel::newKey();
  listen({{"PHONE", key}});
  // The three refusals separate the causes: a known identity with a wrong key, the right key under
  // a differently cased name, and the right key under a name that is not listed.
  expectRefused("PHONE", SecureChannel::newKey());
  expectRefused("phone", key);  // identities are compared byte for byte
  expectRefused("UNKNOWN", key);
}

TEST_F(ListenerFixture, EmptyDeviceKeysRefuseEveryone) {
  listen({});
  expectRefused("none", SecureChannel::newKey());
  expectRefused("Velloro", SecureChannel::newKey());
}

TEST_F(ListenerFixture, SharedKeyBytesAreStillLookedUpByIdentity) {
  Bytes key = SecureChannel::newKey();
  // With identical keys, the key cannot tell the two clients apart. The identity reported below
  // can only be right if it comes from the handshake.
  listen({{"FIRST", key}, {"SECOND", key}});
  for (const std::string identity : {"FIRST", "SECOND"}) {
    std::size_t before = accepted_.size();
    bool ready = false;
    auto client = TlsConnection::connect(io_, "127.0.0.1", listener_->port(),
                                         SecureChannel::connectionParameters(identity, key),
                                         [&](std::error_code ec) {
                                           EXPECT_FALSE(ec) << ec.message();
                                           ready = true;
                                         });
    ASSERT_TRUE(pump(
        io_, [&] { return ready && accepted_.size() > before && accepted_.back()->handshake; }));
    EXPECT_EQ(*accepted_.back()->handshake, std::error_code());
    EXPECT_EQ(accepted_.back()->connection->pskIdentity(), identity);
    client->cancel();
  }
}

TEST_F(ListenerFixture, ListenerRebuiltWithNewKeysRefusesTheOldKey) {
  Bytes oldKey = SecureChannel::newKey();
  Bytes newKey = SecureChannel::newKey();
  listen({{"Velloro-pair", oldKey}});
  std::uint16_t port = listener_->port();
  // The old listener is cancelled and released before the port is bound again.
  listener_->cancel();
  listener_.reset();
  auto reopened = TlsListener::open(
      io_, port, SecureChannel::listenerParameters({{"Velloro-pair", newKey}}),
      [this](std::shared_ptr<TlsConnection> connection) {
        auto record = std::make_shared<Accepted>();
        record->connection = connection;
        accepted_.push_back(record);
        connection->start([record](std::error_code ec) { record->handshake = ec; });
      },
      {});
  ASSERT_TRUE(reopened) << reopened.error().message();  // same port at once: address reuse
  // Must be set before expectRefused, which takes the port to connect to from listener_.
  listener_ = *reopened;
  expectRefused("Velloro-pair", oldKey);

  bool ready = false;
  std::error_code result;
  // Uses a host name where the other tests give a numeric address, so name lookup is covered too.
  auto client = TlsConnection::connect(io_, "localhost", port,
                                       SecureChannel::connectionParameters("Velloro-pair", newKey),
                                       [&](std::error_code ec) {
                                         result = ec;
                                         ready = true;
                                       });
  ASSERT_TRUE(pump(io_, [&] { return ready; }));
  EXPECT_FALSE(result) << result.message();
}

TEST_F(ListenerFixture, OwnClientRoundTripsOneMebibyte) {
  Bytes key = SecureChannel::newKey();
  listen({{"PHONE", key}});
  // 1,048,576 bytes, sent as 1,000 and then 1,047,576. At 65,536 bytes per chunk at most, the
  // receiver needs at least 16 chunks to collect them.
  const Bytes payload = pattern(1 << 20);
  std::string echoed;
  bool ready = false;
  std::vector<int> doneOrder;
  std::shared_ptr<TlsConnection> client = TlsConnection::connect(
      io_, "127.0.0.1", listener_->port(), SecureChannel::connectionParameters("PHONE", key),
      [&](std::error_code ec) {
        ASSERT_FALSE(ec) << ec.message();
        ready = true;
        // Two writes queued back to back arrive whole and in order.
        client->send(Bytes(payload.begin(), payload.begin() + 1000), [&](std::error_code e) {
          EXPECT_FALSE(e);
          doneOrder.push_back(1);
        });
        client->send(Bytes(payload.begin() + 1000, payload.end()), [&](std::error_code e) {
          EXPECT_FALSE(e);
          doneOrder.push_back(2);
        });
      });
  ASSERT_TRUE(pump(
      io_, [&] { return !accepted_.empty() && accepted_[0]->received.size() == payload.size(); }));
  EXPECT_TRUE(ready);
  EXPECT_EQ(toBytes(accepted_[0]->received), payload);
  EXPECT_EQ(doneOrder, (std::vector<int>{1, 2}));

  // And back: every chunk the client sees is within 1 to 65,536 bytes.
  std::function<void()> readBack = [&] {
    client->receive([&](std::error_code ec, Bytes chunk) {
      if (ec) return;
      EXPECT_GE(chunk.size(), 1u);
      EXPECT_LE(chunk.size(), 65'536u);
      echoed += toString(chunk);
      readBack();
    });
  };
  // The first receive is armed before the host sends; after that the handler re-arms itself until
  // an error, here the cancel at the end of the test, stops it.
  readBack();
  accepted_[0]->connection->send(payload);
  ASSERT_TRUE(pump(io_, [&] { return echoed.size() == payload.size(); }));
  EXPECT_EQ(toBytes(echoed), payload);

  // Closing one end is seen by the other.
  client->cancel();
  EXPECT_FALSE(client->isOpen());
  EXPECT_TRUE(pump(io_, [&] { return accepted_[0]->closed; }));
}

TEST_F(ListenerFixture, CancelAbortsWhatIsPending) {
  Bytes key = SecureChannel::newKey();
  listen({{"PHONE", key}});
  std::optional<std::error_code> received, sent;
  // Declared ahead of connect because the callback uses it by reference. The assignment is done by
  // the time pump() runs the loop and the callback fires.
  std::shared_ptr<TlsConnection> client;
  client = TlsConnection::connect(
      io_, "127.0.0.1", listener_->port(), SecureChannel::connectionParameters("PHONE", key),
      [&](std::error_code ec) {
        ASSERT_FALSE(ec);
        // The order covers two cases: a receive already pending when cancel() comes, and a send
        // issued after it. Both must still call their handlers, with operation_aborted, rather
        // than drop them.
        client->receive([&](std::error_code e, Bytes) { received = e; });
        client->cancel();
        client->send(toBytes("late"), [&](std::error_code e) { sent = e; });
      });
  ASSERT_TRUE(pump(io_, [&] { return received && sent; }));
  EXPECT_EQ(*received, asio::error::operation_aborted);
  EXPECT_EQ(*sent, asio::error::operation_aborted);
}

// Closing an established connection ends the TLS stream properly (close_notify, then FIN), so
// the peer reads an end of stream instead of a truncated one, in both directions.
TEST_F(ListenerFixture, CancelEndsTheStreamWithCloseNotify) {
  Bytes key = SecureChannel::newKey();
  listen({{"PHONE", key}});
  {
    SCOPED_TRACE("host closes, openssl reads");
    // The inner scope ends this peer before the next part, but its record stays in accepted_, so
    // the connections that follow are numbers 2, 3 and 4.
    Peer peer(sClient("PHONE", key));
    ASSERT_TRUE(peer.running());
    peer.write("hello\n");
    ASSERT_TRUE(pump(io_, [&] {
      return !accepted_.empty() && accepted_[0]->received == "hello\n";
    })) << peer.output();
    accepted_[0]->connection->cancel();
    ASSERT_TRUE(pump(io_, [&] { return peer.exited(); })) << peer.output();
    // OpenSSL prints this phrase when the connection drops without a close_notify, so its absence
    // shows an orderly shutdown.
    EXPECT_EQ(peer.output().find("unexpected eof"), std::string::npos) << peer.output();
  }
  std::shared_ptr<TlsConnection> client;
  std::optional<std::error_code> clientEnd;
  client = TlsConnection::connect(
      io_, "127.0.0.1", listener_->port(), SecureChannel::connectionParameters("PHONE", key),
      [&](std::error_code ec) {
        ASSERT_FALSE(ec);
        client->receive([&](std::error_code e, Bytes) { clientEnd = e; });
      });
  ASSERT_TRUE(pump(io_, [&] { return accepted_.size() == 2 && accepted_[1]->handshake; }));
  accepted_[1]->connection->cancel();
  ASSERT_TRUE(pump(io_, [&] { return clientEnd.has_value(); }));
  // eof stands for the orderly end; a truncated stream would arrive as a different error and fail
  // here.
  EXPECT_EQ(*clientEnd, asio::error::eof) << clientEnd->message();

  // Closing right after a send: the bytes arrive whole, then the clean end.
  std::string got;
  std::optional<std::error_code> afterSend;
  // Reads through the client variable, so it follows the new connection assigned below. It is
  // first called from that connection's callback, after the assignment.
  std::function<void()> readOn = [&] {
    client->receive([&](std::error_code e, Bytes chunk) {
      if (e) {
        afterSend = e;
        return;
      }
      got += toString(chunk);
      readOn();
    });
  };
  client = TlsConnection::connect(io_, "127.0.0.1", listener_->port(),
                                  SecureChannel::connectionParameters("PHONE", key),
                                  [&](std::error_code ec) {
                                    ASSERT_FALSE(ec);
                                    readOn();
                                  });
  ASSERT_TRUE(pump(io_, [&] { return accepted_.size() == 3 && accepted_[2]->handshake; }));
  const Bytes last = pattern(300'000);
  // No pump() between send and cancel, so the close is requested while the 300,000 bytes are still
  // on their way. They need at least five chunks, and none may be lost.
  accepted_[2]->connection->send(last);
  accepted_[2]->connection->cancel();
  ASSERT_TRUE(pump(io_, [&] { return afterSend.has_value(); }));
  EXPECT_EQ(toBytes(got), last);
  EXPECT_EQ(*afterSend, asio::error::eof) << afterSend->message();

  // The other way round: the host's receive ends the same clean way when the phone closes.
  std::shared_ptr<TlsConnection> phone;
  phone = TlsConnection::connect(io_, "127.0.0.1", listener_->port(),
                                 SecureChannel::connectionParameters("PHONE", key),
                                 [](std::error_code ec) { ASSERT_FALSE(ec); });
  ASSERT_TRUE(pump(io_, [&] { return accepted_.size() == 4 && accepted_[3]->handshake; }));
  phone->cancel();
  ASSERT_TRUE(pump(io_, [&] { return accepted_[3]->closed; }));
  // The end is recorded by the receive that readAll keeps armed on the host side.
  EXPECT_EQ(accepted_[3]->end, asio::error::eof) << accepted_[3]->end.message();
}

// A peer that stops reading cannot hold a cancelled connection open: the write in flight is
// given up after a short linger and the socket closes.
TEST_F(ListenerFixture, CancelDoesNotWaitForeverOnAStalledWrite) {
  Bytes key = SecureChannel::newKey();
  listen({{"PHONE", key}});
  bool ready = false;
  auto client = TlsConnection::connect(io_, "127.0.0.1", listener_->port(),
                                       SecureChannel::connectionParameters("PHONE", key),
                                       [&](std::error_code ec) { ready = !ec; });
  ASSERT_TRUE(pump(io_, [&] { return ready && !accepted_.empty() && accepted_[0]->handshake; }));
  std::optional<std::error_code> sent;
  // 64 << 20 is 67,108,864 bytes, meant to be far more than the socket buffers absorb. The client
  // has not called receive yet, so the write stalls.
  accepted_[0]->connection->send(pattern(64 << 20), [&](std::error_code ec) { sent = ec; });
  accepted_[0]->connection->cancel();
  // pump() gives up after five seconds, so the linger has to be shorter than that for the test to
  // pass.
  ASSERT_TRUE(pump(io_, [&] { return sent.has_value(); }));
  EXPECT_EQ(*sent, asio::error::operation_aborted);
  std::optional<std::error_code> end;
  // Discards what had already been sent and waits for the stream to end. Any error will do, as an
  // abandoned write need not end cleanly.
  std::function<void()> drain = [&] {
    client->receive([&](std::error_code e, Bytes) {
      if (e) {
        end = e;
      } else {
        drain();
      }
    });
  };
  drain();
  EXPECT_TRUE(pump(io_, [&] { return end.has_value(); }));
}

// A last word queued behind large writes still reaches the peer before the clean end, however
// much is in flight; a peer that stops reading is given up on all the same.
TEST_F(ListenerFixture, FinishWritesWhatIsQueuedThenEnds) {
  Bytes key = SecureChannel::newKey();
  listen({{"PHONE", key}});
  std::shared_ptr<TlsConnection> client;
  std::string got;
  std::optional<std::error_code> end;
  std::function<void()> readOn = [&] {
    client->receive([&](std::error_code e, Bytes chunk) {
      if (e) {
        end = e;
        return;
      }
      got += toString(chunk);
      readOn();
    });
  };
  bool ready = false;
  client = TlsConnection::connect(io_, "127.0.0.1", listener_->port(),
                                  SecureChannel::connectionParameters("PHONE", key),
                                  [&](std::error_code ec) { ready = !ec; });
  ASSERT_TRUE(pump(io_, [&] { return ready && !accepted_.empty() && accepted_[0]->handshake; }));
  auto host = accepted_[0]->connection;
  Bytes expected;
  std::vector<std::error_code> sent;
  // Parts of 700,000 to 700,003 bytes, 2,800,006 in total; the nine bytes of the last word make
  // 2,800,015. Each part restarts the pattern at 0, so a swap or a gap between parts changes the
  // result.
  for (int i = 0; i < 4; ++i) {
    const Bytes part = pattern(700'000 + i);
    expected.insert(expected.end(), part.begin(), part.end());
    host->send(part, [&](std::error_code ec) { sent.push_back(ec); });
  }
  const std::string last = "last word";
  expected.insert(expected.end(), last.begin(), last.end());
  host->send(toBytes(last), [&](std::error_code ec) { sent.push_back(ec); });
  host->finish();
  // The connection counts as closed as soon as finish() is called, although the queued writes are
  // still going out. The send below must therefore be aborted and must not show up in got.
  EXPECT_FALSE(host->isOpen());
  std::optional<std::error_code> late;
  host->send(toBytes("late"), [&](std::error_code ec) { late = ec; });
  // What the phone says meanwhile is neither delivered nor in the way.
  client->send(pattern(200'000));
  readOn();
  ASSERT_TRUE(pump(io_, [&] { return end.has_value() && late.has_value(); }));
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(toBytes(got) == expected);
  EXPECT_EQ(*end, asio::error::eof) << end->message();
  EXPECT_EQ(*late, asio::error::operation_aborted);
  // Five default codes: the four parts and the last word each completed once without error. The
  // late send reports to its own variable.
  EXPECT_EQ(sent, std::vector<std::error_code>(5));
  EXPECT_TRUE(accepted_[0]->received.empty());

  SCOPED_TRACE("a phone that does not read");
  // Reset so that the wait below cannot pass on the first client's success.
  ready = false;
  auto stalled = TlsConnection::connect(io_, "127.0.0.1", listener_->port(),
                                        SecureChannel::connectionParameters("PHONE", key),
                                        [&](std::error_code ec) { ready = !ec; });
  ASSERT_TRUE(pump(io_, [&] { return ready && accepted_.size() == 2 && accepted_[1]->handshake; }));
  std::optional<std::error_code> stuck;
  accepted_[1]->connection->send(pattern(64 << 20), [&](std::error_code ec) { stuck = ec; });
  accepted_[1]->connection->finish();
  ASSERT_TRUE(pump(io_, [&] { return stuck.has_value(); }));
  // Only some error is required here, whereas the cancel test names operation_aborted.
  EXPECT_TRUE(*stuck);
}

TEST(TlsClient, AgainstOpensslServer) {
  asio::io_context io;
  Bytes key = SecureChannel::newKey();
  std::uint16_t port = freePort(io);
  // -nocert lets s_server run without a certificate, leaving the pre-shared key as the means of
  // authentication. The same process serves both attempts below, so it must survive the refused
  // one.
  Peer server({"openssl", "s_server", "-nocert", "-psk", hex(key), "-psk_identity", "DEVICE-ID",
               "-cipher", "PSK-AES128-GCM-SHA256", "-tls1_2", "-accept", std::to_string(port)});
  ASSERT_TRUE(server.running());
  // s_server prints ACCEPT once it is listening; connecting earlier could be refused for the wrong
  // reason.
  ASSERT_TRUE(pump(io, [&] { return server.output().find("ACCEPT") != std::string::npos; }))
      << server.output();

  SCOPED_TRACE("wrong key");
  std::optional<std::error_code> refused;
  auto wrong = TlsConnection::connect(
      io, "127.0.0.1", port,
      SecureChannel::connectionParameters("DEVICE-ID", SecureChannel::newKey()),
      [&](std::error_code ec) { refused = ec; });
  ASSERT_TRUE(pump(io, [&] { return refused.has_value(); }));
  EXPECT_TRUE(*refused);
  EXPECT_FALSE(wrong->isOpen());

  SCOPED_TRACE("right key");
  std::optional<std::error_code> ready;
  std::string received;
  std::shared_ptr<TlsConnection> client = TlsConnection::connect(
      io, "127.0.0.1", port, SecureChannel::connectionParameters("DEVICE-ID", key),
      [&](std::error_code ec) {
        ready = ec;
        if (ec) return;
        client->send(toBytes("hello host\n"));
        // A single receive that is not re-armed: the short reply is expected to arrive as one
        // chunk. It is pending before the server is told to write.
        client->receive([&](std::error_code e, Bytes chunk) {
          if (!e) received = toString(chunk);
        });
      });
  ASSERT_TRUE(pump(io, [&] { return ready.has_value(); })) << server.output();
  ASSERT_FALSE(*ready) << ready->message() << "\n" << server.output();
  ASSERT_TRUE(pump(io, [&] { return server.output().find("hello host") != std::string::npos; }))
      << server.output();
  // s_server only warns when the client's identity differs from -psk_identity and may carry on, so
  // a successful handshake alone would not prove that the identity was sent correctly.
  EXPECT_EQ(server.output().find("PSK warning"), std::string::npos) << server.output();
  server.write("hello phone\n");
  EXPECT_TRUE(pump(io, [&] { return received == "hello phone\n"; })) << received;
}

TEST(TlsClient, ClosedPortIsRefused) {
  asio::io_context io;
  std::uint16_t port = freePort(io);
  std::optional<std::error_code> result;
  auto client = TlsConnection::connect(
      io, "127.0.0.1", port, SecureChannel::connectionParameters("X", SecureChannel::newKey()),
      [&](std::error_code ec) { result = ec; });
  ASSERT_TRUE(pump(io, [&] { return result.has_value(); }));
  // Checks that the system's connect error reaches the callback unchanged, before any TLS exchange
  // could take place.
  EXPECT_EQ(*result, asio::error::connection_refused);
}

}  // namespace
}  // namespace velloro
