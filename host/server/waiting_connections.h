#pragma once

// The connections a listener took that have not yet shown what they are for: a fixed number
// of places, a deadline for each, and who makes room when all places are taken. The session
// listener and the pairing listener each keep one set.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "host/platform/owner_thread.h"
#include "kit/security/tls_connection.h"
#include "kit/wire/bytes.h"

namespace velloro {

// Owned by the main thread (the io_context it is made with): every method is called there and
// every deadline runs there.
class WaitingConnections {
 public:
  using Connection = std::shared_ptr<TlsConnection>;
  using Duration = std::chrono::steady_clock::duration;
  // How the owner closes a connection whose deadline passed or that makes room; the owner's
  // clean-up (and `remove`) follows from there.
  using Close = std::function<void(const Connection&)>;

  WaitingConnections(asio::io_context& io, std::size_t places, Duration limit, Close close);
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;

  // Takes a newly accepted connection and starts its deadline. With every place taken, one
  // that has not finished its handshake makes room; without one, the newcomer is cancelled and
  // false returned.
  bool add(const Connection& connection);
  bool contains(const TlsConnection* identity) const;
  // It found its purpose or closed: it leaves, with its deadline.
  void remove(const TlsConnection* identity);
  // The first data gathered so far; nothing when the connection is not waiting.
  Bytes* opening(const TlsConnection* identity);
  // Empties the set and hands its connections to the caller.
  std::vector<Connection> takeAll();

 private:
  struct Entry {
    Connection link;
    std::unique_ptr<asio::steady_timer> deadline;
    std::uint64_t arrival = 0;  // order of acceptance
    Bytes opening;
  };
  std::optional<TlsConnection*> evictable() const;

  OwnerThread owner;
  asio::io_context& io;
  std::size_t places;
  Duration limit;
  Close close;
  std::map<const TlsConnection*, Entry> entries;
  std::uint64_t arrivals = 0;
  // Deadlines already due when this set goes away must not reach it.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

}  // namespace velloro
