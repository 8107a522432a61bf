#pragma once

// A systemd user manager of its own on a test's session bus, as a desktop session has one:
// applications can be started in units of their own (systemd-run --user --scope) and the
// manager lists them on the bus. Its units and cgroups go with the object.
//
// The manager runs in a mount namespace of its own that says the machine was booted with
// systemd (a container was not), in a cgroup made for it below this process's one; so the test
// needs root.

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace velloro::test {

class UserManager {
 public:
  // `folder` holds its runtime folder and its only units: none of the machine's user units
  // (sound servers, keyrings) is started beside the test's own.
  UserManager(const fs::path& folder, const std::string& busAddress);
  ~UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // Empty when it serves the bus, else why not.
  const std::string& problem() const { return problem_; }

  // Runs `argv` in a new scope unit named `unit`, as a desktop's launcher does; the child
  // is the scope's process (systemd-run execs it) and ends with the object.
  Child scope(const std::string& unit, const std::vector<std::string>& argv,
              const fs::path& output);

 private:
  bool owned() const;

  fs::path folder_;
  std::string bus_;
  fs::path cgroup_;  // made here, removed at the end
  Child manager_;
  std::string problem_;
};

}  // namespace velloro::test
