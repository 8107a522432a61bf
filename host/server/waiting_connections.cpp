#include "host/server/waiting_connections.h"

namespace velloro {

WaitingConnections::WaitingConnections(asio::io_context& io, std::size_t places, Duration limit,
                                       Close close)
    : io(io), places(places), limit(limit), close(std::move(close)) {}

// When the set is full, one connection that has not completed its TLS handshake is closed to
// make room for the new one, so idle sockets that never speak TLS cannot lock phones out: the
// longest-waiting one that has sent nothing at all, else the longest-waiting one. Preferring
// the silent ones keeps a phone whose handshake is under way from being pushed out by a flood
// that reconnects as fast as it is closed. A connection that has completed its handshake is
// never evicted for a newcomer: with all places held by such connections, the new one is
// closed at once.
std::optional<TlsConnection*> WaitingConnections::evictable() const {
  std::optional<TlsConnection*> oldest;
  std::uint64_t arrival = 0;
  bool silent = false;
  for (const auto& [identity, entry] : entries) {
    if (entry.link->isSecured()) continue;
    const bool quiet = !entry.link->hasSpoken();
    if (!oldest || (quiet && !silent) || (quiet == silent && entry.arrival < arrival)) {
      oldest = entry.link.get();
      arrival = entry.arrival;
      silent = quiet;
    }
  }
  return oldest;
}

bool WaitingConnections::add(const Connection& connection) {
  owner.check("WaitingConnections::add");
  if (entries.size() > places - 1) {
    auto evicted = evictable();
    if (!evicted) {
      connection->cancel();
      return false;
    }
    auto link = entries.at(*evicted).link;
    entries.erase(*evicted);
    close(link);
  }
  auto& entry = entries[connection.get()];
  entry.link = connection;
  entry.arrival = ++arrivals;
  entry.deadline = std::make_unique<asio::steady_timer>(io, limit);
  // By the connection, not its address: an expiry already queued when the connection left
  // must not find a newcomer at the same address.
  entry.deadline->async_wait([this, alive = std::weak_ptr(alive),
                              weakConnection = std::weak_ptr(connection)](std::error_code error) {
    if (error || alive.expired()) return;
    auto connection = weakConnection.lock();
    if (connection && entries.contains(connection.get())) close(connection);
  });
  return true;
}

bool WaitingConnections::contains(const TlsConnection* identity) const {
  owner.check("WaitingConnections::contains");
  return entries.contains(identity);
}

void WaitingConnections::remove(const TlsConnection* identity) {
  owner.check("WaitingConnections::remove");
  entries.erase(identity);
}

Bytes* WaitingConnections::opening(const TlsConnection* identity) {
  owner.check("WaitingConnections::opening");
  auto found = entries.find(identity);
  return found == entries.end() ? nullptr : &found->second.opening;
}

std::vector<WaitingConnections::Connection> WaitingConnections::takeAll() {
  owner.check("WaitingConnections::takeAll");
  std::vector<Connection> links;
  for (auto& [identity, entry] : entries) links.push_back(entry.link);
  entries.clear();
  return links;
}

}  // namespace velloro
