// isHomeConnection on real sockets between two network namespaces joined by a veth pair, with
// the host end named and addressed like a LAN card, a tunnel or something else. Only addresses
// inside these namespaces are used; nothing leaves the machine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kit/security/addresses.h"
#include "tests/unit/kit/security/command.h"

namespace velloro {
namespace {

// Checks whether a real TCP connection counts as coming from home, with host and phone each in a
// network namespace of their own. `NamespacePair` builds the two namespaces and the link between
// them from two `Side` values, and `connectAcross()` makes one connection over it and judges the
// accepted socket on the host's side. Namespace switching is done on worker threads, because it
// affects just the calling thread. The tests need root and skip themselves where namespaces cannot
// be made.
struct Side {
  std::string interface;  // name inside the namespace
  std::string address;    // with prefix length
  std::string route;      // extra on-link route, or empty
};

class NamespacePair {
 public:
  // The process id in the names keeps test processes running at the same time apart. The steps
  // form one chain in which the first failure stops the rest and leaves `ok_` false. The link is
  // made in the current namespace, and then each end is moved into its own.
  NamespacePair(const Side& host, const Side& phone) {
    std::string tag = std::to_string(getpid());
    hostNS_ = "velloro-h" + tag;
    phoneNS_ = "velloro-p" + tag;
    std::string a = "vlh" + tag, b = "vlp" + tag;
    ok_ = ip("netns add " + hostNS_) && ip("netns add " + phoneNS_) &&
          ip("link add " + a + " type veth peer name " + b) &&
          ip("link set " + a + " netns " + hostNS_) && ip("link set " + b + " netns " + phoneNS_) &&
          configure(hostNS_, a, host) && configure(phoneNS_, b, phone);
  }
  ~NamespacePair() {
    // Deleting a namespace also removes the link end inside it, and with it the peer. The results
    // are ignored because after a failed setup a namespace may not exist.
    ip("netns del " + hostNS_);
    ip("netns del " + phoneNS_);
  }
  // A copy would delete the same namespaces a second time.
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool ok() const { return ok_; }
  const std::string& hostNS() const { return hostNS_; }
  const std::string& phoneNS() const { return phoneNS_; }

  static bool ip(const std::string& arguments) {
    return test::run("ip " + arguments + " 2>/dev/null").status == 0;
  }

 private:
  static bool configure(const std::string& ns, const std::string& link, const Side& side) {
    // The final name is given inside the namespace, where it cannot clash with a card of the
    // machine or with the other side, since both may be called eth0. Renaming comes before the
    // link is brought up, and the route last, as it needs a link that is up.
    return ip("-n " + ns + " link set " + link + " name " + side.interface) &&
           ip("-n " + ns + " addr add " + side.address + " dev " + side.interface) &&
           ip("-n " + ns + " link set lo up") &&
           ip("-n " + ns + " link set " + side.interface + " up") &&
           (side.route.empty() ||
            ip("-n " + ns + " route add " + side.route + " dev " + side.interface));
  }

  std::string hostNS_, phoneNS_;
  bool ok_ = false;
};

// `ip netns` keeps a handle for each named namespace in this folder. The descriptor is needed just
// for the switch and can be closed right after it.
bool enter(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

std::string addressOnly(const std::string& withPrefix) {
  return withPrefix.substr(0, withPrefix.find('/'));
}

struct Verdict {
  // Tells a connection that never came about from one judged not to be home, since `home` is false
  // in both cases.
  bool connected = false;
  bool home = false;
  std::optional<std::string> interface;
};

// In its own thread, so that switching namespaces never touches the test's main thread.
Verdict connectAcross(const NamespacePair& pair, const std::string& hostAddress) {
  Verdict verdict;
  std::thread worker([&] {
    if (!enter(pair.hostNS())) return;
    // A socket stays in the namespace it was created in, so one thread can hold the listener on
    // the host's side and the client on the phone's.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, hostAddress.c_str(), &at.sin_addr);
    socklen_t length = sizeof at;
    // The port in `at` is zero, so the kernel picks a free one; `getsockname` writes it back into
    // `at`, which the client then connects to.
    bool listening = bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                     listen(listener, 1) == 0 &&
                     getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) == 0;
    int client = -1;
    if (listening && enter(pair.phoneNS())) {
      client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The kernel completes the handshake into the backlog, so a blocking connect returns.
      if (connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          enter(pair.hostNS())) {
        // The thread is back in the host's namespace here, so the interfaces looked up below are
        // the host's.
        int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server >= 0) {
          verdict.connected = true;
          verdict.home = HostKind::isHomeConnection(server);
          verdict.interface = HostKind::interfaceName(*HostKind::addressBytes(hostAddress));
          close(server);
        }
      }
    }
    if (client >= 0) close(client);
    close(listener);
  });
  // After the join the worker's writes to `verdict` are complete and can be read.
  worker.join();
  return verdict;
}

TEST(HomeConnection, AcrossNetworkNamespaces) {
  if (geteuid() != 0 || !NamespacePair::ip("netns list")) GTEST_SKIP() << "needs root and ip netns";
  struct Case {
    const char* what;
    // Only the port forwarding case has its two ends in different subnets, so it alone needs the
    // extra route on each side to connect.
    Side host, phone;
    bool home;
  } cases[] = {
      {"phone on the LAN", {"eth0", "192.168.77.1/24", ""}, {"wlan0", "192.168.77.2/24", ""}, true},
      {"phone on Wi-Fi named the Linux way",
       {"wlp2s0", "10.77.0.1/16", ""},
       {"eth0", "10.77.3.4/16", ""},
       true},
      {"public phone inside the home subnet",
       {"enp3s0", "203.0.113.1/24", ""},
       {"eth0", "203.0.113.2/24", ""},
       true},
      {"public phone through port forwarding",
       {"eth0", "203.0.113.1/24", "198.51.100.0/24"},
       {"eth0", "198.51.100.2/24", "203.0.113.0/24"},
       false},
      {"phone through Tailscale",
       {"tailscale0", "100.90.1.1/10", ""},
       {"eth0", "100.101.102.103/10", ""},
       false},
      {"private phone through WireGuard",
       {"wg0", "192.168.77.1/24", ""},
       {"eth0", "192.168.77.2/24", ""},
       false},
      {"private phone on another kind of link",
       {"veth-x", "172.20.0.1/24", ""},
       {"eth0", "172.20.0.2/24", ""},
       true},
      {"public phone on another kind of link",
       {"veth-x", "198.51.100.1/24", ""},
       {"eth0", "198.51.100.2/24", ""},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NamespacePair pair(c.host, c.phone);
    if (!pair.ok()) GTEST_SKIP() << "could not set up network namespaces here";
    Verdict verdict = connectAcross(pair, addressOnly(c.host.address));
    // Without this check the cases that expect false would pass even if no connection was made.
    ASSERT_TRUE(verdict.connected);
    EXPECT_EQ(verdict.interface, c.host.interface);
    EXPECT_EQ(verdict.home, c.home);
  }
}

TEST(HomeConnection, InterfacesOfANamespace) {
  if (geteuid() != 0 || !NamespacePair::ip("netns list")) GTEST_SKIP() << "needs root and ip netns";
  NamespacePair pair({"eth0", "192.168.77.1/24", ""}, {"eth0", "192.168.77.2/24", ""});
  if (!pair.ok()) GTEST_SKIP() << "could not set up network namespaces here";
  std::vector<LocalInterfaces::Entry> entries;
  // Both start out opposite to what is expected, so a worker that returns early fails the test.
  bool onHome = false, offHome = true;
  std::thread worker([&] {
    if (!enter(pair.hostNS())) return;
    entries = LocalInterfaces::all();
    onHome = HostKind::isOnHomeSubnet(Bytes{192, 168, 77, 200});
    offHome = HostKind::isOnHomeSubnet(Bytes{192, 168, 78, 1});
  });
  worker.join();
  std::vector<LocalInterfaces::Entry> v4;
  // IPv6 entries are dropped, as the link-local address of the card differs from run to run.
  for (const auto& e : entries)
    if (e.address.size() == 4) v4.push_back(e);
  EXPECT_EQ(v4,
            (std::vector<LocalInterfaces::Entry>{{"lo", {127, 0, 0, 1}, {255, 0, 0, 0}},
                                                 {"eth0", {192, 168, 77, 1}, {255, 255, 255, 0}}}));
  EXPECT_TRUE(onHome);
  EXPECT_FALSE(offHome);
}

}  // namespace
}  // namespace velloro
