#include "kit/security/addresses.h"

#include <gtest/gtest.h>

#include <asio.hpp>

namespace velloro {
namespace {

using HostKind::addressBytes;
using LocalInterfaces::Entry;

Bytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {a, b, c, d};
}

Bytes bytesOf(const char* text) {
  auto bytes = addressBytes(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(Bytes{});
}

TEST(AddressBytes, ReadsTextAndDropsZonesAndIPv4Mapping) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"192.168.1.5", v4(192, 168, 1, 5)},
      {"::ffff:192.168.1.5", v4(192, 168, 1, 5)},
      {"fe80::1%en0", Bytes{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::1", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:db8::ff00:42:8329",
       Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0x42, 0x83, 0x29}},
      {"::fffe:192.168.1.5", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 168, 1, 5}},
      {"10.0.0.256", std::nullopt},
      {"10.1", std::nullopt},
      {"mac.local", std::nullopt},
      {"", std::nullopt},
      {"%en0", std::nullopt},
      {" 10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(addressBytes(c.text), c.bytes);
  }
}

TEST(AddressBytes, ReadsEndpointsAndSocketAddresses) {
  asio::ip::tcp::endpoint mapped(asio::ip::make_address("::ffff:10.1.2.3"), 47811);
  EXPECT_EQ(addressBytes(mapped), v4(10, 1, 2, 3));
  asio::ip::tcp::endpoint six(asio::ip::make_address("fd00::7"), 1);
  EXPECT_EQ(addressBytes(six)->size(), 16u);
  EXPECT_EQ(addressBytes(asio::ip::tcp::endpoint(asio::ip::make_address("8.8.4.4"), 1)),
            v4(8, 8, 4, 4));
  EXPECT_EQ(addressBytes(mapped.data(), static_cast<socklen_t>(mapped.size())), v4(10, 1, 2, 3));
  EXPECT_FALSE(addressBytes(mapped.data(), 4));
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(addressBytes(&unix, sizeof unix));
}

TEST(HostKind, PrivateRanges) {
  struct Case {
    const char* text;
    bool isPrivate;
  } cases[] = {
      {"10.0.0.1", true},
      {"127.0.0.1", true},
      {"169.254.3.4", true},
      {"169.253.3.4", false},
      {"172.15.0.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.0.20", true},
      {"192.169.0.1", false},
      {"100.64.1.1", false},
      {"100.101.102.103", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::2", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe00::1", false},
      {"2001:db8::1", false},
      {"::ffff:172.20.0.1", true},
      {"::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HostKind::isPrivateAddress(bytesOf(c.text)), c.isPrivate);
  }
  EXPECT_FALSE(HostKind::isPrivateAddress(Bytes{10, 0, 0}));
  EXPECT_FALSE(HostKind::isPrivateAddress(Bytes{}));
}

TEST(HostKind, InterfaceNames) {
  struct Case {
    const char* name;
    bool tunnel;
    bool home;
  } cases[] = {
      {"en0", false, true},     {"eth0", false, true},       {"enp3s0", false, true},
      {"wlp2s0", false, true},  {"wlan0", false, true},      {"bridge100", false, true},
      {"br-1a2b", false, true}, {"utun4", true, false},      {"ipsec0", true, false},
      {"ppp0", true, false},    {"tun0", true, false},       {"tap1", true, false},
      {"gif0", true, false},    {"stf0", true, false},       {"wg0", true, false},
      {"pdp_ip0", true, false}, {"tailscale0", true, false}, {"zt7nnig26", true, false},
      {"lo", false, false},     {"docker0", false, false},   {"awdl0", false, false},
      {"", false, false},       {"veth12", false, false},    {"Eth0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostKind::isTunnelInterface(c.name), c.tunnel);
    EXPECT_EQ(HostKind::isHomeInterface(c.name), c.home);
  }
}

const std::vector<Entry> kInterfaces = {
    {"lo", v4(127, 0, 0, 1), v4(255, 0, 0, 0)},
    {"eth0", v4(192, 168, 0, 10), v4(255, 255, 255, 0)},
    {"eth0", bytesOf("fd00:1::10"), bytesOf("ffff:ffff:ffff:ffff::")},
    {"br0", v4(203, 0, 113, 1), v4(255, 255, 255, 0)},
    {"en1", v4(198, 51, 100, 7), v4(0, 0, 0, 0)},
    {"tailscale0", v4(100, 90, 1, 2), v4(255, 255, 255, 255)},
    {"wg0", v4(198, 18, 0, 1), v4(255, 254, 0, 0)},
    {"docker0", v4(172, 17, 0, 1), v4(255, 255, 0, 0)},
};

TEST(HostKind, HomeSubnetNeedsAHomeInterfaceAndAMask) {
  struct Case {
    const char* text;
    bool home;
  } cases[] = {
      {"192.168.0.99", true},  {"192.168.1.99", false},      {"203.0.113.200", true},
      {"203.0.114.1", false},  {"fd00:1::99", true},         {"fd00:2::99", false},
      {"198.51.100.7", false},                         // en1 has an all-zero mask
      {"198.51.100.8", false}, {"198.18.5.5", false},  // wg0 is a tunnel
      {"172.17.0.5", false},                           // docker0 is not a home interface
      {"127.0.0.1", false},    {"::ffff:203.0.113.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HostKind::isOnHomeSubnet(bytesOf(c.text), kInterfaces), c.home);
  }
  EXPECT_FALSE(HostKind::isOnHomeSubnet(Bytes{192, 168, 0}, kInterfaces));
  EXPECT_EQ(HostKind::interfaceName(bytesOf("100.90.1.2"), kInterfaces), "tailscale0");
  EXPECT_EQ(HostKind::interfaceName(bytesOf("fd00:1::10"), kInterfaces), "eth0");
  EXPECT_FALSE(HostKind::interfaceName(bytesOf("100.90.1.3"), kInterfaces));
  EXPECT_FALSE(HostKind::interfaceName(Bytes{}, kInterfaces));
}

TEST(HostKind, ConnectionFromHomeOrAway) {
  auto at = [](const char* address) {
    return asio::ip::tcp::endpoint(asio::ip::make_address(address), 47811);
  };
  struct Case {
    const char* what;
    const char* local;
    const char* remote;
    bool home;
  } cases[] = {
      {"phone on the LAN", "192.168.0.10", "192.168.0.20", true},
      {"phone through Tailscale", "100.90.1.2", "100.101.102.103", false},
      {"private phone through a tunnel", "198.18.0.1", "10.0.0.5", false},
      {"public phone, port forwarded", "192.168.0.10", "8.8.8.8", false},
      {"public phone inside a home subnet", "192.168.0.10", "203.0.113.50", true},
      {"loopback", "127.0.0.1", "127.0.0.1", true},
      {"IPv4-mapped LAN phone", "::ffff:192.168.0.10", "::ffff:192.168.0.20", true},
      {"IPv6 unique local", "fd00:1::10", "fd00:1::20", true},
      {"unknown local, private remote", "10.9.9.9", "10.9.9.8", true},
      {"unknown local, public remote", "10.9.9.9", "9.9.9.9", false},
      {"unknown local, Tailscale remote", "10.9.9.9", "100.101.102.103", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HostKind::isHomeConnection(at(c.local), at(c.remote), kInterfaces), c.home);
  }
}

TEST(HostKind, HomeHosts) {
  struct Case {
    const char* text;
    bool home;
  } cases[] = {
      {"192.168.1.5", true},
      {"10.0.0.8", true},
      {"203.0.113.77", false},
      {"100.101.102.103", false},
      {"studio.local", true},
      {"nas", true},
      {"mac.tail1234.ts.net", false},
      {"MAC.Tail1234.TS.NET", false},
      {"ts.net", true},
      {"FE80::1%EN0", true},
      {"example.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HostKind::isHomeHost(c.text), c.home);
  }
}

TEST(HostKind, TailscaleAddresses) {
  struct Case {
    const char* text;
    bool tailscale;
  } cases[] = {
      {"100.64.1.1", true},         {"100.127.0.1", true},
      {"100.128.0.1", false},       {"100.63.0.1", false},
      {"100.64.1", false},          {"100.64.1.1.1", false},
      {"..100.64..1.1.", true},     {"100.64.x.1.1", true},
      {"101.64.1.1", false},        {"", false},
      {"fd7a:115c:a1e0::1", false}, {"100.+64.1.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HostKind::isTailscaleAddress(c.text), c.tailscale);
  }
}

TEST(LocalInterfaces, ListsLoopbackWithItsMask) {
  auto entries = LocalInterfaces::all();
  bool loopback = false;
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.address.size(), entry.mask.size()) << entry.name;
    EXPECT_TRUE(entry.address.size() == 4 || entry.address.size() == 16) << entry.name;
    if (entry.address.size() == 16 && entry.address[0] == 0xFE &&
        (entry.address[1] & 0xC0) == 0x80) {
      EXPECT_EQ(entry.address[2], 0);
      EXPECT_EQ(entry.address[3], 0);
    }
    if (entry.address == v4(127, 0, 0, 1)) {
      loopback = true;
      EXPECT_EQ(entry.mask, v4(255, 0, 0, 0));
      EXPECT_EQ(HostKind::interfaceName(entry.address), entry.name);
    }
  }
  EXPECT_TRUE(loopback);
}

TEST(HostKind, RealLoopbackConnectionIsHome) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    asio::io_context io;
    asio::error_code error;
    asio::ip::tcp::acceptor acceptor(io);
    asio::ip::tcp::endpoint bindTo(asio::ip::make_address(address), 0);
    acceptor.open(bindTo.protocol(), error);
    if (!error) acceptor.bind(bindTo, error);
    if (!error) acceptor.listen(1, error);
    if (error) {
      if (std::string(address) == "::1") continue;  // no IPv6 loopback on this machine
      FAIL() << error.message();
    }
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    EXPECT_TRUE(HostKind::isHomeConnection(server.local_endpoint(), server.remote_endpoint()));
    EXPECT_TRUE(HostKind::isHomeConnection(server.native_handle()));
  }
  EXPECT_FALSE(HostKind::isHomeConnection(-1));
}

}  // namespace
}  // namespace velloro
