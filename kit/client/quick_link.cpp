/*
 * Connects to a paired host by trying its addresses side by side over TLS, then runs one short
 * exchange on the connection that wins: commands, files, enrolment, a reachability check or a
 * timing. The public operations go through race(), and their callbacks send the first bytes and
 * pass the connection on to an Inbox or a FileSender where more is to come. These helpers stay
 * alive through the shared pointers held by their pending handlers and use no locks, so one thread
 * must run the io_context. Results arrive through `done`, which needs that io_context to be
 * running.
 */
#include "kit/client/quick_link.h"

#include <asio/ip/udp.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "kit/security/addresses.h"
#include "kit/security/device_proof.h"
#include "kit/wire/session.h"

namespace velloro::QuickLink {
namespace {

using Clock = std::chrono::steady_clock;

// A zero or negative timeout becomes a timer that is due at once; fractions survive, so 0.25 s
// becomes 250 ms.
Clock::duration toDuration(Timeout timeout) {
  if (timeout.count() <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(timeout);
}

// Pairings without a device id share one fallback id. The session proof and the replace proof both
// take the id from here, so they name the same device.
std::string deviceOf(const Pairing& pairing) {
  return pairing.device.value_or(std::string(legacyDeviceID));
}

// An unspecified local address means that the socket is not bound to a particular one yet, so
// there is no interface to name.
std::optional<std::string> interfaceOf(const asio::ip::address& local) {
  if (local.is_unspecified()) return std::nullopt;
  auto bytes = HostKind::addressBytes(local);
  if (!bytes) return std::nullopt;
  return HostKind::interfaceName(*bytes);
}

// The interface the system would route `host` through, without sending anything.
std::optional<std::string> routeTowards(const std::string& host, std::uint16_t port) {
  std::error_code ec;
  // Only literal addresses get past this line. A host name gives no route here, which keeps a
  // blocking name lookup out of this synchronous function.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  asio::io_context scratch;
  asio::ip::udp::socket probe(scratch);
  probe.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  // Connecting a UDP socket only makes the system choose a route and a source address; the local
  // endpoint then tells which interface that was.
  if (!ec) probe.connect({address, port}, ec);
  if (ec) return std::nullopt;
  auto local = probe.local_endpoint(ec);
  if (ec) return std::nullopt;
  return interfaceOf(local.address());
}

// Turns the error of one attempt into the coarse outcome shown to the user. No error stands for
// declined, because Race::fail() gets an empty code only when the connection came up and `accept_`
// turned it down. Errors not listed count as unreachable.
Attempt::Outcome outcomeOf(std::error_code ec) {
  using Outcome = Attempt::Outcome;
  if (!ec) return Outcome::declined;
  if (ec == asio::error::connection_refused) return Outcome::refused;
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
      ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data || ec == asio::error::address_family_not_supported ||
      ec == asio::error::network_down || ec == asio::error::timed_out) {
    return Outcome::unreachable;
  }
  if (ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
      ec == asio::ssl::error::stream_truncated) {
    return Outcome::closed;
  }
  if (ec.category() == asio::error::get_ssl_category()) return Outcome::rejected;
  return Outcome::unreachable;
}

// Whole numbers lose their decimals: 5.0 gives "5 s" and 2.5 gives "2.5 s".
std::string seconds(Timeout timeout) {
  const double s = timeout.count();
  char text[32];
  std::snprintf(text, sizeof text, s == static_cast<long>(s) ? "%.0f s" : "%.1f s", s);
  return text;
}

// QuickLink.Race: one per operation. Its fields are only touched on the thread running `io`.
class Race : public std::enable_shared_from_this<Race> {
 public:
  Race(asio::io_context& io, Accept accept, std::function<void(RaceResult)> done, Network network)
      : io_(io),
        timer_(io),
        accept_(std::move(accept)),
        done_(std::move(done)),
        network_(std::move(network)) {}

  void run(const Pairing& pairing, Timeout timeout) {
    auto self = shared_from_this();
    hosts_ = pairing.hosts.size();
    if (hosts_ == 0) {
      // Posted rather than called directly, so that `done` does not run while the caller is still
      // inside race().
      asio::post(io_, [self] { self->finish(nullptr); });
      return;
    }
    // Waiting for a better path makes sense only when there is a second address to wait for, so a
    // single host skips the question and gets no delay.
    preferHome_ = pairing.hosts.size() > 1 && network_.onHomeNetwork && network_.onHomeNetwork();
    const auto parameters = SecureChannel::connectionParameters(pairing);
    for (const std::string& host : pairing.hosts) {
      // The routing table's guess stands in until onState() sees the real local address. It lets
      // the result name a route even when no attempt gets through.
      notePath(routeTowards(host, pairing.port));
      attempts_.push_back({host, Attempt::Outcome::pending, {}});
      // The handler needs the very connection that connect() is about to return, so it reads it
      // from this shared slot, which is filled by the assignment below. onState() ignores a slot
      // that is still empty.
      auto candidate = std::make_shared<std::shared_ptr<TlsConnection>>();
      const std::size_t index = attempts_.size() - 1;
      *candidate = TlsConnection::connect(
          io_, host, pairing.port, parameters,
          [self, candidate, index](std::error_code ec) { self->onState(*candidate, index, ec); });
      candidates_.push_back(*candidate);
    }
    // One timer covers the whole race, including the extra wait for a home path, and is not
    // restarted per host.
    timer_.expires_after(toDuration(timeout));
    timer_.async_wait([self](std::error_code ec) {
      // finish() cancels the timer, but a handler already queued still runs without an error,
      // hence the second test. Only this path marks the race as timed out.
      if (!ec && !self->finished_) {
        self->timedOut_ = true;
        self->finish(nullptr);
      }
    });
  }

 private:
  // `route_` and `tunnel_` always change together. An unknown interface leaves the last known pair
  // in place instead of erasing it.
  void notePath(std::optional<std::string> name) {
    if (!name) return;
    route_ = name;
    tunnel_ = HostKind::isTunnelInterface(*name);
  }

  bool isHome(const TlsConnection& connection) const {
    return network_.isHomeConnection && network_.isHomeConnection(connection);
  }

  // Runs once an attempt has connected or failed, and decides between three ways on: fail(), a
  // short wait in favour of home paths, or finish(). Candidates cancelled by finish() may still
  // report afterwards, so a finished race returns first.
  void onState(const std::shared_ptr<TlsConnection>& connection, std::size_t index,
               std::error_code ec) {
    if (finished_ || !connection) return;
    notePath(interfaceOf(connection->localEndpoint().address()));
    if (ec) return fail(connection, index, ec);
    const bool accepted = !accept_ || accept_(*connection);
    if (!accepted) return fail(connection, index, {});
    if (preferHome_ && !isHome(*connection)) {
      // Give a home path a moment to win before settling for a tunnel.
      auto self = shared_from_this();
      // The handler captures its own timer to keep it alive. The race stays open meanwhile: a home
      // connection that comes up calls finish() directly, and this handler then finds the race
      // finished. If several tunnel connections wait, the first whose delay ends wins.
      auto wait = std::make_shared<asio::steady_timer>(io_, preferHomeDelay);
      wait->async_wait([self, connection, index, wait](std::error_code) {
        if (self->finished_) return;
        if (connection->isOpen()) {
          self->finish(connection);
        } else {
          // The connection was lost during the wait. It must be counted as a failure, or
          // `failures_` could not reach `hosts_` and the race would last until its timeout.
          self->fail(connection, index, asio::error::connection_aborted);
        }
      });
      return;
    }
    finish(connection);
  }

  // Records why one host dropped out and ends the race as soon as the last one has. With three
  // hosts, the third failure reports at once instead of waiting for the timer. Each candidate may
  // be counted only once.
  void fail(const std::shared_ptr<TlsConnection>& connection, std::size_t index,
            std::error_code ec) {
    if (finished_) return;
    // A reset counts as refused for the race as a whole, while the outcome of that host is closed.
    // sendFiles() then reports the failure as refused and gives "the host closed the connection"
    // as the detail.
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
      refused_ = true;
    }
    if (index < attempts_.size()) {
      attempts_[index].outcome = outcomeOf(ec);
      if (ec) attempts_[index].detail = ec.message();
    }
    connection->cancel();
    if (++failures_ == hosts_) finish(nullptr);
  }

  // Ends the race exactly once, with the winner or with null. The winner stays open and passes to
  // `done`, whose receiver must cancel it when finished.
  void finish(std::shared_ptr<TlsConnection> winner) {
    if (finished_) return;
    // Set before anything is cancelled, so that handlers set off by the cancelling return without
    // counting failures.
    finished_ = true;
    timer_.cancel();
    for (const auto& candidate : candidates_) {
      if (candidate && candidate != winner) candidate->cancel();
    }
    candidates_.clear();
    // Hosts that have not reported by now keep the outcome pending, which describeAttempts() words
    // as no answer.
    RaceResult result{std::move(winner), refused_,  route_,
                      tunnel_,           timedOut_, std::move(attempts_)};
    // Moving the callback out first means that it can run only once and that whatever it captured
    // is released after the call, even if the Race lives on in a pending handler.
    auto done = std::move(done_);
    if (done) done(std::move(result));
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  Accept accept_;
  std::function<void(RaceResult)> done_;
  Network network_;
  std::vector<std::shared_ptr<TlsConnection>> candidates_;
  bool finished_ = false;
  std::size_t hosts_ = 0;
  std::size_t failures_ = 0;
  bool refused_ = false;
  bool preferHome_ = false;
  std::optional<std::string> route_;
  bool tunnel_ = false;
  bool timedOut_ = false;
  std::vector<Attempt> attempts_;
};

// QuickLink.Inbox: one per wait for an answer.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  Inbox(asio::io_context& io, std::shared_ptr<TlsConnection> connection, MessageType type,
        std::function<void(std::optional<Bytes>)> done)
      : timer_(io), connection_(std::move(connection)), type_(type), done_(std::move(done)) {}

  // The timeout covers the whole wait for the answer; further chunks do not extend it.
  void start(Timeout timeout) {
    auto self = shared_from_this();
    timer_.expires_after(toDuration(timeout));
    timer_.async_wait([self](std::error_code ec) {
      if (!ec) self->answer(std::nullopt);
    });
    next();
  }

 private:
  void next() {
    auto self = shared_from_this();
    // One read is outstanding at a time, and the same parser takes the chunks in order, so a
    // message may be spread over several of them.
    connection_->receive([self](std::error_code ec, Bytes chunk) {
      if (self->finished_) return;
      if (ec) return self->answer(std::nullopt);
      auto messages = self->parser_.feed(chunk);
      if (!messages) return self->answer(std::nullopt);
      for (Message& message : *messages) {
        // Messages of other types are skipped. Anything behind the wanted message is dropped,
        // because the Inbox stops here.
        if (message.type == self->type_) return self->answer(std::move(message.payload));
      }
      self->next();
    });
  }

  // A timeout, a lost connection and unreadable data all end as an empty payload. The connection
  // is left open here: the callbacks in this document cancel it themselves, and a read that
  // reports later finds `finished_` set.
  void answer(std::optional<Bytes> payload) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    auto done = std::move(done_);
    if (done) done(std::move(payload));
  }

  asio::steady_timer timer_;
  std::shared_ptr<TlsConnection> connection_;
  MessageType type_;
  std::function<void(std::optional<Bytes>)> done_;
  MessageParser parser_;
  bool finished_ = false;
};

// The timer lives in its own handler and nobody else holds it, so the wait cannot be called off
// and `then` runs whatever the error code says.
void after(asio::io_context& io, std::chrono::milliseconds delay, std::function<void()> then) {
  auto timer = std::make_shared<asio::steady_timer>(io, delay);
  timer->async_wait([timer, then = std::move(then)](std::error_code) { then(); });
}

bool homeConnection(const TlsConnection& connection) {
  return HostKind::isHomeConnection(connection.localEndpoint(), connection.remoteEndpoint());
}

bool phoneOnHomeNetwork() {
  for (const auto& entry : LocalInterfaces::all()) {
    // Only IPv4 addresses, four bytes long, on a home interface count. The next line leaves out
    // 169.254.x.x, which a device assigns to itself when no network gave it an address.
    if (!HostKind::isHomeInterface(entry.name) || entry.address.size() != 4) continue;
    if (entry.address[0] == 169 && entry.address[1] == 254) continue;
    return true;
  }
  return false;
}

// Works on a copy, so key, port and device stay those of the pairing. With one host, Race also
// skips its wait for a home path.
Pairing withHost(Pairing pairing, std::string host) {
  pairing.hosts = {std::move(host)};
  return pairing;
}

// Sends the files one frame at a time, each write awaited before the next is read.
class FileSender : public std::enable_shared_from_this<FileSender> {
 public:
  FileSender(asio::io_context& io, std::shared_ptr<TlsConnection> connection,
             std::vector<std::filesystem::path> files, std::function<void(FilesOutcome)> done,
             FilesProgress progress)
      : io_(io),
        connection_(std::move(connection)),
        files_(std::move(files)),
        done_(std::move(done)),
        progress_(std::move(progress)) {}

  // The opening bytes are not sent alone but placed in front of the first file's header, in the
  // same write. With no files at all, startFile() sends them by themselves.
  void start(Bytes opening) {
    buffer_ = std::move(opening);
    startFile();
  }

 private:
  // Moves on to the file at `index_`, or winds up after the last. `buffer_` carries what must
  // precede the next header. For two files the writes are: opening and start 1, data 1, end 1 and
  // start 2, data 2, end 2.
  void startFile() {
    if (index_ == files_.size()) {
      auto self = shared_from_this();
      if (!buffer_.empty()) {
        // Sends the last end marker and comes back with an empty buffer, which leads to the
        // closing step below.
        return send(std::exchange(buffer_, {}), [self] { self->startFile(); });
      }
      // A completed write does not mean that the host has read the data, so the connection stays
      // up a little longer before it is cancelled.
      return after(io_, lingerAfterSend, [self] {
        self->connection_->cancel();
        self->finish({true, FilesOutcome::Failure::none, {}, {}});
      });
    }
    const auto& path = files_[index_];
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    stream_ = std::ifstream(path, std::ios::binary);
    // Checks size and stream together, before `size` is used: on an error file_size() returns no
    // usable number.
    if (ec || !stream_) {
      return abandon(FilesOutcome::Failure::unreadableFile,
                     "Could not read " + path.string() + ".");
    }
    // Only the file name goes out, not its folder. The size announced here also fixes how many
    // bytes sendChunk() will send.
    FileHeader header{path.filename().string(), static_cast<std::int64_t>(size)};
    encodeInto(buffer_, MessageType::fileStart, encodeJSON(header));
    remaining_ = size;
    size_ = size;
    auto self = shared_from_this();
    send(std::exchange(buffer_, {}), [self] { self->sendChunk(); });
  }

  void sendChunk() {
    auto self = shared_from_this();
    // An empty file gets here straight after its header, so it is sent as a start and an end
    // without data, and without a progress call.
    if (remaining_ == 0) {
      stream_.close();
      ++index_;
      buffer_ = encode(MessageType::fileEnd, {});
      return startFile();
    }
    // The last chunk is shorter: with a chunk size of c, a file of 2c + 1 bytes goes out as c, c
    // and 1.
    Bytes chunk(std::min<std::uintmax_t>(remaining_, fileChunkSize));
    stream_.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    // The file shrank or failed since its size was announced. The promised length can no longer be
    // met, so the transfer stops without an end marker. Bytes added to a file meanwhile are not
    // sent.
    if (stream_.gcount() != static_cast<std::streamsize>(chunk.size())) {
      return abandon(FilesOutcome::Failure::unreadableFile,
                     "Could not read " + files_[index_].string() + ".");
    }
    remaining_ -= chunk.size();
    send(encode(MessageType::fileData, chunk), [self] {
      // Reported after the write has completed, with the zero-based index of the file and the
      // bytes of this file sent so far.
      if (self->progress_)
        self->progress_(self->index_, self->size_ - self->remaining_, self->size_);
      self->sendChunk();
    });
  }

  // Each step passes its successor as `then`, which runs only after a successful write. That keeps
  // the frames in order and holds no more than about one chunk of file data in memory.
  void send(Bytes bytes, std::function<void()> then) {
    auto self = shared_from_this();
    connection_->send(std::move(bytes), [self, then = std::move(then)](std::error_code ec) {
      if (ec) {
        return self->abandon(FilesOutcome::Failure::connectionLost,
                             "The connection to the host was lost.");
      }
      then();
    });
  }

  void abandon(FilesOutcome::Failure failure, std::string problem) {
    connection_->cancel();
    finish({false, failure, std::move(problem), {}});
  }

  void finish(FilesOutcome outcome) {
    auto done = std::move(done_);
    if (done) done(std::move(outcome));
  }

  asio::io_context& io_;
  std::shared_ptr<TlsConnection> connection_;
  std::vector<std::filesystem::path> files_;
  std::function<void(FilesOutcome)> done_;
  std::size_t index_ = 0;
  std::ifstream stream_;
  std::uintmax_t remaining_ = 0;
  std::uintmax_t size_ = 0;
  Bytes buffer_;
  FilesProgress progress_;
};

}  // namespace

Network Network::system() {
  return Network{homeConnection, phoneOnHomeNetwork};
}

void race(asio::io_context& io, const Pairing& pairing, Timeout timeout, Accept accept,
          std::function<void(RaceResult)> done, const Network& network) {
  // This pointer goes away on return; the handlers set up by run() keep the Race alive from then
  // on. It must be made as a shared object, since run() calls shared_from_this().
  auto state = std::make_shared<Race>(io, std::move(accept), std::move(done), network);
  state->run(pairing, timeout);
}

// Builds what evaluateAdmission() reads at the other end: at most one side frame, then the
// Identify command. Another order would leave the device unidentified. `away` is the phone's own
// claim, which the host combines with its own verdict.
Bytes openingBytes(const Pairing& pairing, bool away, bool side) {
  Bytes out;
  if (side) encodeInto(out, MessageType::side, {});
  const std::string device = deviceOf(pairing);
  HostCommand identify = cmd::Identify{
      device, DeviceProof::make(DeviceProof::Purpose::session, pairing.key, device), away};
  encodeInto(out, MessageType::command, encodeJSON(identify));
  return out;
}

void receive(asio::io_context& io, std::shared_ptr<TlsConnection> connection, MessageType type,
             Timeout timeout, std::function<void(std::optional<Bytes>)> done) {
  auto inbox = std::make_shared<Inbox>(io, std::move(connection), type, std::move(done));
  inbox->start(timeout);
}

void sendCommandsWithOutcome(asio::io_context& io, const Pairing& pairing,
                             std::vector<HostCommand> commands, bool homeOnly, Timeout timeout,
                             std::function<void(CommandsOutcome)> done, const Network& network) {
  Accept accept;
  if (homeOnly) {
    // Turns down connections that do not count as home, which Race records as declined. Without a
    // way to tell, nothing counts as home and homeOnly lets no connection through.
    accept = [network](const TlsConnection& c) {
      return network.isHomeConnection && network.isHomeConnection(c);
    };
  }
  race(
      io, pairing, timeout, accept,
      [&io, pairing, commands = std::move(commands), done = std::move(done), network,
       timeout](RaceResult result) mutable {
        auto connection = result.winner;
        if (!connection) {
          // The text must be built before the next line moves the attempts away.
          std::string problem = describeAttempts(result.attempts, timeout);
          return done({false, std::move(result.attempts), std::move(problem)});
        }
        const bool home = network.isHomeConnection && network.isHomeConnection(*connection);
        // Identification and commands travel in a single write, with the identification in front
        // so that the host knows the sender before the first command.
        Bytes out = openingBytes(pairing, !home);
        for (const HostCommand& command : commands) {
          encodeInto(out, MessageType::command, encodeJSON(command));
        }
        connection->send(std::move(out), [&io, connection, home,
                                          done = std::move(done)](std::error_code ec) mutable {
          const bool sent = !ec;
          // At home no reply is awaited: a successful write counts as sent. A failed write takes
          // this way too, since no answer can be expected.
          if (!sent || home) {
            return after(io, lingerAfterSend, [connection, sent, ec, done = std::move(done)] {
              connection->cancel();
              done({sent,
                    {},
                    sent ? std::string()
                         : "the connection failed while sending (" + ec.message() + ")"});
            });
          }
          // From away the host may turn the device down, so its reply is awaited. Only an Access
          // reply that says refused makes this a failure; silence, a lost connection or an
          // unreadable reply still counts as sent.
          receive(io, connection, MessageType::reply, accessWait,
                  [connection, done = std::move(done)](std::optional<Bytes> payload) {
                    connection->cancel();
                    if (payload) {
                      auto reply = decodeHostReply(*payload);
                      if (reply) {
                        if (auto* access = std::get_if<reply::Access>(&*reply);
                            access && access->refused) {
                          return done({false, {}, "the host does not allow this device from away"});
                        }
                      }
                    }
                    done({true, {}, {}});
                  });
        });
      },
      network);
}

void sendCommands(asio::io_context& io, const Pairing& pairing, std::vector<HostCommand> commands,
                  bool homeOnly, Timeout timeout, std::function<void(bool)> done,
                  const Network& network) {
  sendCommandsWithOutcome(
      io, pairing, std::move(commands), homeOnly, timeout,
      [done = std::move(done)](CommandsOutcome outcome) { done(outcome.sent); }, network);
}

void sendFiles(asio::io_context& io, const Pairing& pairing,
               std::vector<std::filesystem::path> files, Timeout timeout,
               std::function<void(FilesOutcome)> done, const Network& network,
               FilesProgress progress) {
  // All files are checked before connecting, so one bad path stops the whole transfer before
  // anything is sent. Opening the file tests the read permission, which its status does not prove.
  // FileSender checks again, because a file can change in between.
  for (const auto& path : files) {
    std::string reason;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) {
      reason = ec.message();
    } else if (std::filesystem::is_directory(status)) {
      reason = "it is a folder";
    } else if (!std::filesystem::is_regular_file(status)) {
      reason = "it is not a regular file";
    } else if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
      std::fclose(file);
    } else {
      reason = std::strerror(errno);
    }
    if (!reason.empty()) {
      asio::post(io, [done = std::move(done), path, reason] {
        done({false,
              FilesOutcome::Failure::unreadableFile,
              "Could not read " + path.string() + ": " + reason + ".",
              {}});
      });
      return;
    }
  }
  race(
      io, pairing, timeout, {},
      [&io, pairing, files = std::move(files), done = std::move(done), network, timeout,
       progress = std::move(progress)](RaceResult result) mutable {
        if (!result.winner) {
          const std::string where = describeAttempts(result.attempts, timeout);
          // Refusal takes precedence over the timeout: if one of two hosts refuses and the other
          // stays silent until the timer ends, the failure is refused, and the text names both.
          if (result.refused) {
            return done({false, FilesOutcome::Failure::refused,
                         "The host refused the connection (" + where + ").",
                         std::move(result.attempts)});
          }
          return done({false, FilesOutcome::Failure::noAnswer,
                       (result.timedOut ? "The host did not answer in time ("
                                        : "No host address completed a connection (") +
                           where + ").",
                       std::move(result.attempts)});
        }
        const bool home = network.isHomeConnection && network.isHomeConnection(*result.winner);
        auto sender = std::make_shared<FileSender>(io, result.winner, std::move(files),
                                                   std::move(done), std::move(progress));
        // From here the FileSender owns `done` and the connection, and reports the result itself.
        sender->start(openingBytes(pairing, !home));
      },
      network);
}

// Joins one clause per host. Host a refused and host b still pending, with a timeout of 5 s, give
// "a: connection refused (nothing listens on that port); b: no answer within 5 s".
std::string describeAttempts(const std::vector<Attempt>& attempts, Timeout timeout) {
  std::string out;
  for (const Attempt& attempt : attempts) {
    if (!out.empty()) out += "; ";
    out += attempt.host + ": ";
    switch (attempt.outcome) {
      case Attempt::Outcome::pending:
        out += "no answer within " + seconds(timeout);
        break;
      case Attempt::Outcome::refused:
        out += "connection refused (nothing listens on that port)";
        break;
      case Attempt::Outcome::unreachable:
        out +=
            "unreachable" + (attempt.detail.empty() ? std::string() : " (" + attempt.detail + ")");
        break;
      case Attempt::Outcome::rejected:
        out += "the host did not accept the key";
        break;
      case Attempt::Outcome::closed:
        out += "the host closed the connection";
        break;
      case Attempt::Outcome::declined:
        out += "connected, but not through a home network";
        break;
    }
  }
  return out.empty() ? std::string("no host address to try") : out;
}

std::optional<Pairing> pairingFromReply(const Pairing& invitation, const EnrollReply& reply) {
  // A key of another length makes the whole reply unusable; enrollWithOutcome() reports that like
  // a reply it cannot decode.
  if (reply.key.size() != 32) return std::nullopt;
  Pairing pairing;
  pairing.id = reply.mac;
  pairing.key = reply.key;
  pairing.device = reply.device;
  // Without a port in the reply the standard session port applies, not the port of the invitation.
  // The hosts do come from the invitation.
  pairing.port = reply.port.value_or(sessionPort);
  pairing.hosts = invitation.hosts;
  // A pairing typed in by hand that still has the default name takes the name the host gives. Any
  // other invitation keeps its own name.
  const bool typedIn = invitation.id.starts_with("manual-");
  pairing.name = typedIn && invitation.name == defaultHostName ? reply.name : invitation.name;
  return pairing;
}

void enrollWithOutcome(asio::io_context& io, const Pairing& invitation, std::string phoneName,
                       std::optional<Pairing> earlier, Timeout timeout,
                       std::function<void(EnrollOutcome)> done, const Network& network) {
  if (!isInvitation(invitation)) {
    asio::post(io, [done = std::move(done)] {
      done({std::nullopt, {}, "this is a stored pairing, not an invitation"});
    });
    return;
  }
  EnrollRequest request;
  request.name = phoneName;
  // The proof covers the phone's name, so the request must carry exactly the same string.
  request.proof = DeviceProof::make(DeviceProof::Purpose::enroll, invitation.key, phoneName);
  // Replacing an earlier pairing needs a proof made with that pairing's own key, so knowing its
  // device id is not enough. An earlier invitation has no stored pairing to replace and is passed
  // over.
  if (earlier && !isInvitation(*earlier)) {
    request.replaces = deviceOf(*earlier);
    request.replacesProof =
        DeviceProof::make(DeviceProof::Purpose::replace, earlier->key, *request.replaces);
  }
  race(
      io, invitation, timeout, {},
      [&io, invitation, request = std::move(request), timeout,
       done = std::move(done)](RaceResult result) mutable {
        auto connection = result.winner;
        if (!connection) {
          std::string problem = describeAttempts(result.attempts, timeout);
          return done({std::nullopt, std::move(result.attempts), std::move(problem)});
        }
        // No completion handler is given: if the write fails, that shows up as a missing answer in
        // the receive below.
        connection->send(encode(MessageType::enroll, encodeJSON(request)));
        // The timeout starts afresh for the answer, so with 5 s the connection and the reply
        // together may take up to about 10 s.
        receive(io, connection, MessageType::enrolled, timeout,
                [connection, invitation, timeout,
                 done = std::move(done)](std::optional<Bytes> payload) {
                  connection->cancel();
                  if (!payload) {
                    return done(
                        {std::nullopt,
                         {},
                         "the host took the code but sent no pairing within " + seconds(timeout) +
                             " (it refuses devices it cannot store or names it cannot read)"});
                  }
                  auto reply = decodeEnrollReply(*payload);
                  auto pairing = reply ? pairingFromReply(invitation, *reply) : std::nullopt;
                  if (!pairing) return done({std::nullopt, {}, "the host's answer was not usable"});
                  done({std::move(pairing), {}, {}});
                });
      },
      network);
}

void enroll(asio::io_context& io, const Pairing& invitation, std::string phoneName,
            std::optional<Pairing> earlier, Timeout timeout,
            std::function<void(std::optional<Pairing>)> done, const Network& network) {
  enrollWithOutcome(
      io, invitation, std::move(phoneName), std::move(earlier), timeout,
      [done = std::move(done)](EnrollOutcome outcome) { done(std::move(outcome.pairing)); },
      network);
}

void reach(asio::io_context& io, std::string host, const Pairing& pairing, Timeout timeout,
           std::function<void(ReachAnswer)> done, const Network& network) {
  Pairing one = withHost(pairing, std::move(host));
  race(
      io, one, timeout, {},
      [&io, one, done = std::move(done), network](RaceResult result) mutable {
        ReachAnswer answer;
        // Route and tunnel are copied before the winner is checked, so the caller learns the path
        // even when the host could not be reached.
        answer.tunnel = result.tunnel;
        answer.route = result.route;
        auto connection = result.winner;
        if (!connection) {
          answer.reach.kind = result.refused ? Reach::Case::refused : Reach::Case::noAnswer;
          return done(std::move(answer));
        }
        answer.home = network.isHomeConnection && network.isHomeConnection(*connection);
        answer.reach.kind = Reach::Case::reached;
        // The home verdict has to be known by now, because the opening bytes claim away whenever
        // it is false.
        connection->send(openingBytes(one, !answer.home));
        receive(io, connection, MessageType::reply, reachWait,
                [connection, answer, done = std::move(done)](std::optional<Bytes> payload) mutable {
                  connection->cancel();
                  // The host already counts as reached. Without a usable Access reply only
                  // `remote` and `hosts` stay unset.
                  if (payload) {
                    auto reply = decodeHostReply(*payload);
                    if (reply) {
                      if (auto* access = std::get_if<reply::Access>(&*reply)) {
                        answer.reach.remote = access->remote;
                        answer.hosts = access->hosts;
                      }
                    }
                  }
                  done(std::move(answer));
                });
      },
      network);
}

// Measures in seconds from before the race starts until it reports its winner, so 0.25 means 250
// ms. As there is only one host, the wait for a home path cannot add to the figure. The connection
// is dropped without sending an identification.
void connectTime(asio::io_context& io, std::string host, const Pairing& pairing, Timeout timeout,
                 std::function<void(std::optional<double>)> done, const Network& network) {
  const auto start = Clock::now();
  race(
      io, withHost(pairing, std::move(host)), timeout, {},
      [start, done = std::move(done)](RaceResult result) {
        if (!result.winner) return done(std::nullopt);
        result.winner->cancel();
        done(std::chrono::duration<double>(Clock::now() - start).count());
      },
      network);
}

}  // namespace velloro::QuickLink
