/*
 * Decides whether an address, host name or connection belongs to the home network or comes through
 * a tunnel. Addresses in their various forms are first reduced by addressBytes() to 4 or 16 raw
 * bytes, which are then checked against the private ranges and against the subnets of this
 * machine's interfaces. LocalInterfaces::all() reads those interfaces afresh on each call; the
 * overloads that take a list work on the caller's snapshot instead. A connection is judged by its
 * remote address, but a local end on a tunnel interface overrules that.
 */
#include "kit/security/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace velloro {
namespace {

// Linux names beside the classic ones: WireGuard, Tailscale, ZeroTier, OpenVPN tun/tap.
constexpr std::array<std::string_view, 11> kTunnelPrefixes = {
    "utun", "ipsec", "ppp", "tun", "tap", "gif", "stf", "wg", "pdp_ip", "tailscale", "zt"};
// Matched as prefixes, so "en" covers both en0 and enp3s0, and "wl" both wlan0 and wlp2s0.
constexpr std::array<std::string_view, 5> kHomePrefixes = {"en", "eth", "wl", "br", "bridge"};

bool startsWithAny(std::string_view name, const auto& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// An IPv4 address mapped into IPv6 is cut to its last 4 bytes. A dual-stack socket reports IPv4
// peers in the mapped form, and without this they would match neither the IPv4 ranges nor an IPv4
// subnet.
Bytes fromIPv6(const std::uint8_t* b) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) return Bytes(b + 12, b + 16);
  return Bytes(b, b + 16);
}

// Copies the whole structure for the family, so the caller must make sure that much memory is
// there. The copy also avoids reading through a pointer of another type or alignment. Mapped IPv4
// is left at 16 bytes here.
std::optional<Bytes> sockaddrBytes(const sockaddr* address) {
  if (!address) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
    return Bytes(b, b + 4);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    return Bytes(in6.sin6_addr.s6_addr, in6.sin6_addr.s6_addr + 16);
  }
  return std::nullopt;
}

// The range is fixed by its first 10 bits, so only the top two bits of the second byte count: 0x80
// to 0xBF match, 0xC0 does not.
bool isLinkLocal6(BytesView b) {
  return b.size() == 16 && b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

}  // namespace

namespace LocalInterfaces {

// Gives one entry per address, so an interface with several appears several times. If the system
// call fails the list is empty, and then no address is on a home subnet.
std::vector<Entry> all() {
  std::vector<Entry> entries;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return entries;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs() also lists interfaces that have no address or mask, with null pointers in their
    // place.
    if (!(i->ifa_flags & IFF_UP) || !i->ifa_addr || !i->ifa_netmask || !i->ifa_name) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    auto address = sockaddrBytes(i->ifa_addr);
    Bytes mask;
    if (family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, i->ifa_netmask, sizeof in);
      auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
      mask.assign(b, b + 4);
    } else {
      sockaddr_in6 in6{};
      std::memcpy(&in6, i->ifa_netmask, sizeof in6);
      mask.assign(in6.sin6_addr.s6_addr, in6.sin6_addr.s6_addr + 16);
    }
    if (!address) continue;
    // Some stacks embed the scope id in bytes 2 and 3 of a link-local address.
    if (isLinkLocal6(*address)) (*address)[2] = (*address)[3] = 0;
    entries.push_back({i->ifa_name, std::move(*address), std::move(mask)});
  }
  freeifaddrs(list);
  return entries;
}

}  // namespace LocalInterfaces

namespace HostKind {

std::optional<Bytes> addressBytes(std::string_view text) {
  // A zone such as "%en0" is cut off because inet_pton() does not accept it; without a '%' the
  // whole text is kept. The copy also supplies the terminating zero that inet_pton() needs.
  std::string host(text.substr(0, text.find('%')));
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
    return Bytes(b, b + 4);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return fromIPv6(v6.s6_addr);
  // Host names end here: nothing is looked up.
  return std::nullopt;
}

std::optional<Bytes> addressBytes(const asio::ip::address& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return Bytes(b.begin(), b.end());
  }
  if (address.is_v6()) {
    auto b = address.to_v6().to_bytes();
    return fromIPv6(b.data());
  }
  return std::nullopt;
}

std::optional<Bytes> addressBytes(const asio::ip::tcp::endpoint& endpoint) {
  return addressBytes(endpoint.address());
}

std::optional<Bytes> addressBytes(const sockaddr* address, socklen_t length) {
  if (!address) return std::nullopt;
  // sockaddrBytes() reads a full structure, so a shorter length has to be refused before it is
  // called.
  if ((address->sa_family == AF_INET && length < socklen_t(sizeof(sockaddr_in))) ||
      (address->sa_family == AF_INET6 && length < socklen_t(sizeof(sockaddr_in6))))
    return std::nullopt;
  auto bytes = sockaddrBytes(address);
  if (bytes && bytes->size() == 16) return fromIPv6(bytes->data());
  return bytes;
}

// Expects mapped IPv4 to be unwrapped already, as addressBytes() does. For IPv4 it covers
// loopback, link-local and the three private blocks; in the 172 block the second byte decides, so
// 172, 20 is private and 172, 32 is not. Lengths other than 4 and 16 are never private.
bool isPrivateAddress(BytesView b) {
  if (b.size() == 4) {
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
  }
  if (b.size() == 16) {
    bool loopback =
        std::all_of(b.begin(), b.begin() + 15, [](auto v) { return v == 0; }) && b[15] == 1;
    // Besides loopback and link-local, a first byte of 0xFC or 0xFD marks the unique local range.
    return loopback || isLinkLocal6(b) || b[0] == 0xFC || b[0] == 0xFD;
  }
  return false;
}

bool isTunnelInterface(std::string_view name) {
  return startsWithAny(name, kTunnelPrefixes);
}

bool isHomeInterface(std::string_view name) {
  return !isTunnelInterface(name) && startsWithAny(name, kHomePrefixes);
}

// Needed beside the private ranges because home devices often have globally routable IPv6
// addresses, which only the shared subnet gives away. Entries of the other address family are
// passed over by their length.
bool isOnHomeSubnet(BytesView address, const std::vector<LocalInterfaces::Entry>& interfaces) {
  for (const auto& entry : interfaces) {
    if (!isHomeInterface(entry.name) || entry.address.size() != address.size() ||
        entry.mask.size() != address.size())
      continue;
    // A mask of zeros would put every address inside. An empty address ends here too, as an empty
    // mask also passes this test.
    if (std::all_of(entry.mask.begin(), entry.mask.end(), [](auto v) { return v == 0; })) continue;
    bool inside = true;
    // XOR leaves the bits that differ and the mask keeps those of the network part. With a mask
    // byte of 240, 20 and 30 differ by 10, which masks to 0 and is inside; 20 and 35 differ by 55,
    // which masks to 48 and is outside.
    for (size_t i = 0; i < address.size() && inside; ++i)
      inside = ((entry.address[i] ^ address[i]) & entry.mask[i]) == 0;
    if (inside) return true;
  }
  return false;
}

bool isOnHomeSubnet(BytesView address) {
  return isOnHomeSubnet(address, LocalInterfaces::all());
}

// The comparison includes the length, so an IPv4 address does not match the start of an IPv6 one.
// The first matching entry wins.
std::optional<std::string> interfaceName(BytesView local,
                                         const std::vector<LocalInterfaces::Entry>& interfaces) {
  for (const auto& entry : interfaces)
    if (std::equal(entry.address.begin(), entry.address.end(), local.begin(), local.end()))
      return entry.name;
  return std::nullopt;
}

std::optional<std::string> interfaceName(BytesView local) {
  return interfaceName(local, LocalInterfaces::all());
}

bool isHomeConnection(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote,
                      const std::vector<LocalInterfaces::Entry>& interfaces) {
  auto remoteBytes = addressBytes(remote);
  if (!remoteBytes) return false;
  bool homeRemote = isPrivateAddress(*remoteBytes) || isOnHomeSubnet(*remoteBytes, interfaces);
  std::optional<std::string> localName;
  if (auto localBytes = addressBytes(local)) localName = interfaceName(*localBytes, interfaces);
  // Checked last because it overrules a private remote address: a peer in a private range reached
  // through wg0 is not at home.
  if (localName && isTunnelInterface(*localName)) return false;
  // Without a known local interface there is no interface type to go by here; the address decides.
  return homeRemote;
}

bool isHomeConnection(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote) {
  return isHomeConnection(local, remote, LocalInterfaces::all());
}

// Any failure counts as not at home, including a socket with no peer.
bool isHomeConnection(int socket) {
  sockaddr_storage local{}, remote{};
  socklen_t localLength = sizeof local, remoteLength = sizeof remote;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0)
    return false;
  auto toEndpoint = [](const sockaddr_storage& s, socklen_t length) {
    asio::ip::tcp::endpoint endpoint;
    // An address too long for the endpoint leaves it at its default value rather than writing past
    // its storage.
    if (length <= endpoint.capacity()) {
      std::memcpy(endpoint.data(), &s, length);
      endpoint.resize(length);
    }
    return endpoint;
  };
  // Other families, such as Unix sockets, are turned away before their bytes could be taken for an
  // IP address.
  if (remote.ss_family != AF_INET && remote.ss_family != AF_INET6) return false;
  return isHomeConnection(toEndpoint(local, localLength), toEndpoint(remote, remoteLength));
}

bool isHomeHost(std::string_view text) {
  std::string lower(text);
  // Lower case first, as ends_with() tells cases apart. The unsigned char matters: tolower() is
  // undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (auto bytes = addressBytes(lower)) return isPrivateAddress(*bytes) || isOnHomeSubnet(*bytes);
  // A name is judged by its ending alone, so one that does not exist counts as home as well.
  return !lower.ends_with(magicDNSSuffix);
}

// Collects the numbers between the dots and tests for the range 100.64 to 100.127. Empty and
// non-numeric pieces are left out instead of ending the search, so "100..70.1.2" gives 100, 70, 1,
// 2 and matches.
bool isTailscaleAddress(std::string_view text) {
  std::vector<std::int64_t> numbers;
  size_t start = 0;
  // At the last piece end is the text's size, so start becomes one more and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Decimal integers with an optional sign, as the phone side reads them.
    std::string_view digits = piece;
    bool negative = false;
    // The sign is taken off by hand because from_chars() accepts a minus but no plus.
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    std::int64_t value = 0;
    auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits too large for 64 bits are left out like any other unreadable piece.
    if (error != std::errc() || ptr != digits.data() + digits.size()) continue;
    numbers.push_back(negative ? -value : value);
  }
  return numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
}

}  // namespace HostKind
}  // namespace velloro
