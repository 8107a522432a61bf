#pragma once

// Home-or-away classification of addresses and connections, and the machine's own interfaces.
// Pure functions without shared state; any thread. Nothing is cached: every call that needs the
// interfaces lists them again, so a network change is seen at the next connection.

#include <sys/socket.h>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/bytes.h"

namespace velloro {

namespace LocalInterfaces {

struct Entry {
  std::string name;
  Bytes address;  // 4 or 16 bytes, network order
  Bytes mask;     // same length as address
  bool operator==(const Entry&) const = default;
};

// Up interfaces with an IPv4 or IPv6 address and mask, one entry per address, in system order.
// Empty when the system cannot list them.
std::vector<Entry> all();

}  // namespace LocalInterfaces

namespace HostKind {

inline constexpr std::string_view magicDNSSuffix = ".ts.net";

// 4 bytes for IPv4 (also for IPv4-mapped IPv6), 16 for IPv6; a "%zone" suffix is ignored.
std::optional<Bytes> addressBytes(std::string_view text);
std::optional<Bytes> addressBytes(const asio::ip::address& address);
std::optional<Bytes> addressBytes(const asio::ip::tcp::endpoint& endpoint);
std::optional<Bytes> addressBytes(const sockaddr* address, socklen_t length);

bool isPrivateAddress(BytesView address);

// Tunnel names are checked first, so a tunnel never counts as a home interface.
bool isTunnelInterface(std::string_view name);
bool isHomeInterface(std::string_view name);

bool isOnHomeSubnet(BytesView address);
bool isOnHomeSubnet(BytesView address, const std::vector<LocalInterfaces::Entry>& interfaces);

std::optional<std::string> interfaceName(BytesView local);
std::optional<std::string> interfaceName(BytesView local,
                                         const std::vector<LocalInterfaces::Entry>& interfaces);

// From a connected socket's own and peer addresses. Unclassifiable counts as away.
bool isHomeConnection(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote);
bool isHomeConnection(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote,
                      const std::vector<LocalInterfaces::Entry>& interfaces);
// A connected socket descriptor (getsockname / getpeername).
bool isHomeConnection(int socket);

bool isHomeHost(std::string_view text);
bool isTailscaleAddress(std::string_view text);

}  // namespace HostKind
}  // namespace velloro
