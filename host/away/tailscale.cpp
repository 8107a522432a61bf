/*
 * Tells whether Tailscale is on, installed but off, or absent, and turns that answer into the
 * texts shown to the user. Installation is judged from files alone, an executable on PATH or a
 * systemd unit, so no process is started for it. A matching host address decides for `on` before
 * installation counts, and the text functions depend on nothing but the resulting state.
 */
#include "host/away/tailscale.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kit/security/addresses.h"

namespace velloro {
namespace {

// Splits PATH at its colons: /usr/bin::/bin gives /usr/bin, an empty entry that is skipped, and
// /bin. An unset PATH finds nothing.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    // With no colon left, npos makes substr take the whole remainder, so the last folder is still
    // tried before the loop ends.
    const auto folder = rest.substr(0, colon);
    if (!folder.empty()) {
      const auto candidate = std::string(folder) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

bool tailscaleInstalled() {
  if (onPath("tailscale")) return true;
  std::error_code error;
  for (const char* folder : {"/etc/systemd/system", "/run/systemd/system",
                             "/usr/lib/systemd/system", "/lib/systemd/system"}) {
    // The error_code overload does not throw: a folder that cannot be examined counts as having no
    // unit, and the next one is tried.
    if (std::filesystem::exists(std::string(folder) + "/tailscaled.service", error)) return true;
  }
  return false;
}

Tailscale detectTailscale(const std::vector<std::string>& hostAddresses, bool installed) {
  for (const auto& address : hostAddresses) {
    if (HostKind::isTailscaleAddress(address)) return Tailscale::on(address);
  }
  return installed ? Tailscale::off() : Tailscale::missing();
}

std::string tailscaleStatusLine(const Tailscale& state) {
  switch (state.kind) {
    case Tailscale::Kind::on:
      return "Tailscale is on (" + state.address + ")";
    case Tailscale::Kind::off:
      return "Tailscale is installed but not connected";
    case Tailscale::Kind::missing:
      // Leaves the switch for the return below it, which keeps a return on every path.
      break;
  }
  return "Tailscale not found on this computer";
}

std::string tailscaleExplanation(const Tailscale& state) {
  switch (state.kind) {
    case Tailscale::Kind::on:
      return "Next, on the iPhone: install Tailscale, sign in with the same account, then open "
             "Velloro and tap Away from home. Each iPhone also needs \u201cAllow from away\u201d "
             "below.";
    case Tailscale::Kind::off:
      return "In a terminal, run sudo tailscale up and sign in with Apple, Google, Microsoft or "
             "GitHub. Remember which one you chose: the iPhone needs the same.";
    case Tailscale::Kind::missing:
      break;
  }
  return "To reach this computer away from home, the computer and the iPhone both need "
         "Tailscale, a separate app from another company. It links your own devices privately; "
         "nothing is opened to the internet. If you run your own VPN into your home network, you "
         "can use that instead.";
}

std::string tailscaleButton(const Tailscale& state) {
  switch (state.kind) {
    case Tailscale::Kind::on:
      return {};
    case Tailscale::Kind::off:
      return "Open Tailscale";
    case Tailscale::Kind::missing:
      break;
  }
  return "Get Tailscale";
}

}  // namespace velloro
