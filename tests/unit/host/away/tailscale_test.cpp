/*
 * Checks how the machine's addresses and the installed flag choose between on, off and missing,
 * and which texts go with each state.
 */
#include "host/away/tailscale.h"

#include <gtest/gtest.h>

namespace velloro {
namespace {

TEST(TailscaleTest, FirstAddressInTheRangeElseInstalledOrNot) {
  struct Case {
    std::vector<std::string> addresses;
    bool installed;
    Tailscale expected;
  };
  const std::vector<Case> cases = {
      {{"192.168.1.5", "100.101.102.103"}, false, Tailscale::on("100.101.102.103")},
      {{"100.64.0.1", "100.127.255.254"}, true, Tailscale::on("100.64.0.1")},
      {{"192.168.1.5", "100.128.0.1"}, true, Tailscale::off()},
      {{"100.63.255.255"}, false, Tailscale::missing()},
      {{}, true, Tailscale::off()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectTailscale(c.addresses, c.installed), c.expected)
        << (c.addresses.empty() ? "" : c.addresses.back());
  }
  EXPECT_NE(Tailscale::on("100.64.0.1"), Tailscale::on("100.64.0.2"));
  EXPECT_EQ(tailscaleStatusLine(Tailscale::on("100.64.0.1")), "Tailscale is on (100.64.0.1)");
  EXPECT_EQ(tailscaleButton(Tailscale::off()), "Open Tailscale");
  EXPECT_EQ(tailscaleButton(Tailscale::missing()), "Get Tailscale");
  EXPECT_TRUE(tailscaleButton(Tailscale::on("100.64.0.1")).empty());
}

}  // namespace
}  // namespace velloro
