#pragma once

// The phone side of short, one-purpose connections to a paired host: commands, files,
// enrollment, reachability and connect time. Every operation starts with a race over the
// pairing's hosts; the first suitable connection wins.
//
// Owned by the thread that runs `io`: every function is called there and every completion runs
// there. Run `io` from one thread only; that single thread is what serialises each race.

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/security/pairing.h"
#include "kit/security/tls_connection.h"
#include "kit/wire/bytes.h"
#include "kit/wire/control.h"
#include "kit/wire/message.h"
#include "kit/wire/session.h"

namespace velloro {

struct Reach {
  enum class Case { reached, noAnswer, refused };
  Case kind = Case::noAnswer;
  std::optional<bool> remote;  // only with `reached`, and only when the host said
  bool operator==(const Reach&) const = default;
};

struct ReachAnswer {
  Reach reach;
  std::optional<std::vector<std::string>> hosts;
  bool home = false;
  bool tunnel = false;
  std::optional<std::string> route;
  bool operator==(const ReachAnswer&) const = default;
};

namespace QuickLink {

// How one address of a race ended when it did not win.
struct Attempt {
  enum class Outcome {
    pending,      // still connecting when the race ended
    refused,      // nothing listens there (connection refused)
    unreachable,  // no route, host down, or the name does not resolve
    rejected,     // the TLS handshake failed: the key or code was not accepted
    closed,       // the host closed or reset the connection
    declined,     // connected, but not what the operation needed
  };
  std::string host;
  Outcome outcome = Outcome::pending;
  std::string detail;  // the system's words, when there are any
  bool operator==(const Attempt&) const = default;
};

}  // namespace QuickLink

// What sendFiles reports: `sent`, or why not with a readable `problem`.
struct FilesOutcome {
  enum class Failure { none, unreadableFile, refused, noAnswer, connectionLost };
  bool sent = false;
  Failure failure = Failure::none;
  std::string problem;
  std::vector<QuickLink::Attempt> attempts;  // when no address took the connection
  bool operator==(const FilesOutcome&) const = default;
};

namespace QuickLink {

inline constexpr std::chrono::milliseconds preferHomeDelay{500};
inline constexpr std::chrono::milliseconds lingerAfterSend{400};
inline constexpr std::chrono::milliseconds accessWait{1500};
inline constexpr std::chrono::milliseconds reachWait{2000};
inline constexpr std::size_t fileChunkSize = 262'144;

using Timeout = std::chrono::duration<double>;  // seconds

// How a race judges connections and the phone's own network. The defaults look at the real
// interfaces; tests may substitute their own verdicts.
struct Network {
  std::function<bool(const TlsConnection&)> isHomeConnection;
  // The phone has an up home-network interface with an IPv4 address outside 169.254.0.0/16.
  std::function<bool()> onHomeNetwork;
  static Network system();
};

struct RaceResult {
  std::shared_ptr<TlsConnection> winner;  // null when nobody won
  bool refused = false;                   // some candidate was refused by the peer
  std::optional<std::string> route;       // interface of the latest path seen
  bool tunnel = false;                    // that interface is a tunnel
  bool timedOut = false;                  // nobody won before the time-out
  std::vector<Attempt> attempts;          // one per host, in the pairing's order
};

// One line for people: what happened at each address ("10.0.0.2: connection refused; ...").
std::string describeAttempts(const std::vector<Attempt>& attempts, Timeout timeout);

using Accept = std::function<bool(const TlsConnection&)>;

// One connection attempt per host of `pairing`, in parallel; see QuickLink::Race in the .cpp.
// An empty `accept` takes every ready connection.
void race(asio::io_context& io, const Pairing& pairing, Timeout timeout, Accept accept,
          std::function<void(RaceResult)> done, const Network& network = Network::system());

// `side` (for a side channel) then `command` holding `identify` with the session proof.
Bytes openingBytes(const Pairing& pairing, bool away, bool side = true);

// The payload of the first message of `type` to arrive within `timeout`; nothing on time-out,
// a framing error or a closed connection.
void receive(asio::io_context& io, std::shared_ptr<TlsConnection> connection, MessageType type,
             Timeout timeout, std::function<void(std::optional<Bytes>)> done);

// What a quick connection's commands ended with: sent, or why not.
struct CommandsOutcome {
  bool sent = false;
  std::vector<Attempt> attempts;  // when no address took the connection
  std::string problem;            // readable, when not sent
};

void sendCommandsWithOutcome(asio::io_context& io, const Pairing& pairing,
                             std::vector<HostCommand> commands, bool homeOnly, Timeout timeout,
                             std::function<void(CommandsOutcome)> done,
                             const Network& network = Network::system());
void sendCommands(asio::io_context& io, const Pairing& pairing, std::vector<HostCommand> commands,
                  bool homeOnly, Timeout timeout, std::function<void(bool)> done,
                  const Network& network = Network::system());

// Bytes of file `index` handed to the connection so far, of `size`.
using FilesProgress =
    std::function<void(std::size_t index, std::uintmax_t sent, std::uintmax_t size)>;

// Each file goes as its base name and size; unreadable files fail before any connection.
void sendFiles(asio::io_context& io, const Pairing& pairing,
               std::vector<std::filesystem::path> files, Timeout timeout,
               std::function<void(FilesOutcome)> done, const Network& network = Network::system(),
               FilesProgress progress = {});

// What enrollment ended with: the pairing, or why not.
struct EnrollOutcome {
  std::optional<Pairing> pairing;
  std::vector<Attempt> attempts;  // when no address took the connection
  std::string problem;            // readable, when `pairing` is empty
};

// Only for an invitation. The `replace` fields come from `earlier` when it is an enrolled pairing.
void enrollWithOutcome(asio::io_context& io, const Pairing& invitation, std::string phoneName,
                       std::optional<Pairing> earlier, Timeout timeout,
                       std::function<void(EnrollOutcome)> done,
                       const Network& network = Network::system());
void enroll(asio::io_context& io, const Pairing& invitation, std::string phoneName,
            std::optional<Pairing> earlier, Timeout timeout,
            std::function<void(std::optional<Pairing>)> done,
            const Network& network = Network::system());

void reach(asio::io_context& io, std::string host, const Pairing& pairing, Timeout timeout,
           std::function<void(ReachAnswer)> done, const Network& network = Network::system());

// Seconds until a connection to `host` was ready, or nothing.
void connectTime(asio::io_context& io, std::string host, const Pairing& pairing, Timeout timeout,
                 std::function<void(std::optional<double>)> done,
                 const Network& network = Network::system());

// The pairing the phone keeps after a successful enrollment.
std::optional<Pairing> pairingFromReply(const Pairing& invitation, const EnrollReply& reply);

}  // namespace QuickLink
}  // namespace velloro
