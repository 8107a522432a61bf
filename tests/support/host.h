#pragma once

// The real velloro-host in private XDG folders, as e2e tests start it.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace velloro::test {

// The whole environment of a host in private XDG folders below `folder` (made here): its own
// HOME, XDG folders and runtime folder, the session bus at `busAddress` (none without one),
// and DISPLAY when `display` is not empty.
std::vector<std::string> hostEnvironment(const fs::path& folder, const std::string& display,
                                         const std::string& busAddress = {});

// velloro-host --headless with a pairing code, in private XDG folders below `folder`.
class Host {
 public:
  // Empty when it started and shows its code, else what went wrong. Without a display the
  // host starts a private desktop of its own. An entry of `extraEnvironment` replaces the
  // private folders' entry of its name.
  std::string start(const fs::path& folder, const std::string& display,
                    const std::vector<std::string>& extraEnvironment = {});
  std::string output() const { return readFile(folder_ / "host.out"); }
  std::string log() const { return readFile(folder_ / "state/velloro/VelloroHost.log"); }
  bool logHas(const std::string& line) const { return log().find(line) != std::string::npos; }
  // Resident memory in KiB; 0 when the process is gone.
  long residentKiB() const;
  bool running() { return process_.running(); }
  int stop() { return process_.stop(); }
  pid_t pid() const { return process_.pid(); }

  std::uint16_t sessionPort = 0;
  std::uint16_t pairingPort = 0;
  std::string code;

 private:
  fs::path folder_;
  Child process_;
};

}  // namespace velloro::test
