#pragma once

// Whether this computer can be reached from away through Tailscale, and what to tell the user.
// Pure queries of the system; the main thread calls them every two seconds.

#include <string>
#include <string_view>
#include <vector>

namespace velloro {

struct Tailscale {
  enum class Kind { missing, off, on };
  Kind kind = Kind::missing;
  std::string address;  // dotted IPv4, only when on

  static Tailscale on(std::string address) { return {Kind::on, std::move(address)}; }
  static Tailscale off() { return {Kind::off, {}}; }
  static Tailscale missing() { return {Kind::missing, {}}; }
  bool operator==(const Tailscale&) const = default;
};

inline constexpr std::string_view kTailscaleAdminURL = "https://login.tailscale.com/admin";
inline constexpr std::string_view kTailscaleDownloadURL = "https://tailscale.com/download/linux";

// The `tailscale` command on PATH, or a tailscaled systemd unit.
bool tailscaleInstalled();

// `on` for the first of the host's addresses (home addresses first) in 100.64.0.0/10, else
// `off` when Tailscale is installed, else `missing`.
Tailscale detectTailscale(const std::vector<std::string>& hostAddresses, bool installed);

// The texts of the Tailscale block.
std::string tailscaleStatusLine(const Tailscale& state);
std::string tailscaleExplanation(const Tailscale& state);
// Empty when the state offers no button.
std::string tailscaleButton(const Tailscale& state);
inline constexpr std::string_view kTailscaleTermsCaption =
    "Tailscale is free for personal use. For use at work, Tailscale offers paid plans: check its "
    "terms. Velloro is not affiliated with Tailscale.";

}  // namespace velloro
