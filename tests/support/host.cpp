#include "tests/support/host.h"

#include <cstdlib>
#include <fstream>
#include <regex>

namespace velloro::test {

std::vector<std::string> hostEnvironment(const fs::path& folder, const std::string& display,
                                         const std::string& busAddress) {
  for (const char* sub : {"home", "config", "data", "state", "runtime"}) {
    fs::create_directories(folder / sub);
  }
  fs::permissions(folder / "runtime", fs::perms::owner_all);
  std::vector<std::string> environment = {
      "HOME=" + (folder / "home").string(),
      "XDG_CONFIG_HOME=" + (folder / "config").string(),
      "XDG_DATA_HOME=" + (folder / "data").string(),
      "XDG_STATE_HOME=" + (folder / "state").string(),
      "XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
      // Without a bus of the test's: the secret store is a file, and nothing on the machine's
      // desktop is touched.
      "DBUS_SESSION_BUS_ADDRESS=" +
          (busAddress.empty() ? "unix:path=" + (folder / "no-bus").string() : busAddress),
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (folder / "no-system-bus").string(),
      "PATH=/usr/bin:/bin",
      // A sanitizer build holds freed memory back (256 MiB by default), which would hide
      // the host's own resident size; other builds ignore this.
      "ASAN_OPTIONS=quarantine_size_mb=8",
  };
  if (!display.empty()) environment.push_back("DISPLAY=" + display);
  return environment;
}

std::string Host::start(const fs::path& folder, const std::string& display,
                        const std::vector<std::string>& extraEnvironment) {
  folder_ = folder;
  const fs::path program = binary("velloro-host");
  if (!fs::exists(program)) {
    return program.string() + " does not exist (VELLORO_BINARY_DIR names the build)";
  }
  std::vector<std::string> environment = hostEnvironment(folder_, display);
  // An extra entry replaces the private folder's one of the same name.
  for (const auto& extra : extraEnvironment) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    environment.push_back(extra);
  }
  // The pairing port is picked by the system and shown with the code. The session port is
  // fixed: with 0 the enrollment reply would name port 0.
  sessionPort = freePort();
  if (!process_.start({program.string(), "--headless", "--show-code", "--session-port",
                       std::to_string(sessionPort), "--pairing-port", "0"},
                      environment, folder_ / "host.out")) {
    return "velloro-host could not be started";
  }
  const std::regex shown("\nPort ([0-9]+)\nCode ([A-Za-z0-9_-]{43})\n");
  std::smatch match;
  std::string out;
  waitFor(
      [&] {
        out = output();
        return std::regex_search(out, match, shown) || !process_.running();
      },
      20s);
  if (!std::regex_search(out, match, shown)) return "no pairing code shown:\n" + out;
  pairingPort = static_cast<std::uint16_t>(std::stoul(match[1]));
  code = match[2];
  return {};
}

long Host::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace velloro::test
