/*
 * Brings up a systemd user manager in a mount namespace and cgroup of its own and starts programs
 * under it as scope units. The constructor writes the units, checks what the manager needs, makes
 * the cgroup, starts the manager through a shell and polls the bus until its name has an owner. A
 * failed step leaves its reason in problem_ and ends the constructor. The destructor stops the
 * manager before it removes the cgroup, because a cgroup that still has processes cannot be
 * removed.
 */
#include "tests/support/user_manager.h"

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace velloro::test {
namespace {

// The unified (cgroup2) hierarchy's mount point and this process's place in it.
fs::path ownCgroup() {
  std::ifstream mounts("/proc/self/mountinfo");
  fs::path root;
  for (std::string line; std::getline(mounts, line);) {
    // The number of optional fields before the dash varies, so the type is looked for behind the
    // separator, while the mount point is the fixed fifth field. "36 35 0:30 / /sys/fs/cgroup rw -
    // cgroup2 cgroup2 rw" gives /sys/fs/cgroup.
    const auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, device, base, point;
    fields >> id >> parent >> device >> base >> point;
    root = point;
    break;
  }
  if (root.empty()) return {};
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    // The unified hierarchy's entry starts with "0::". From "0::/a/b" the result is root/a/b;
    // relative_path() drops the leading slash, since joining an absolute path would replace root.
    if (line.rfind("0::", 0) == 0) return root / fs::path(line.substr(3)).relative_path();
  }
  return {};
}

// Deepest first; what still runs in them is ended.
void removeCgroup(const fs::path& group) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(group, error)) {
    if (entry.is_directory(error)) removeCgroup(entry.path());
  }
  // A killed process leaves the list only once it has exited, so listing and rmdir are repeated
  // every 100 ms, up to 50 times (about 5 s). After that the group is left behind without an
  // error.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::ifstream procs(group / "cgroup.procs");
    pid_t pid = 0;
    bool any = false;
    while (procs >> pid) {
      ::kill(pid, SIGKILL);
      any = true;
    }
    if (!any && ::rmdir(group.c_str()) == 0) return;
    ::usleep(100 * 1000);
  }
}

}  // namespace

UserManager::UserManager(const fs::path& folder, const std::string& busAddress)
    : folder_(folder), bus_(busAddress) {
  const fs::path runtime = folder_ / "runtime";
  const fs::path units = folder_ / "units";
  fs::create_directories(runtime);
  fs::create_directories(units);
  fs::permissions(runtime, fs::perms::owner_all);
  // The manager serves its interface only on a bus whose units run. The test's bus daemon runs
  // already, outside the manager: these two stand in for its units.
  std::ofstream(units / "default.target")
      << "[Unit]\nDescription=Test session\nWants=dbus.socket dbus.service\n";
  std::ofstream(units / "dbus.socket") << "[Socket]\nListenStream=%t/unused-bus\n";
  // tail ends when the manager's process does, so the service stays active just as long as the
  // manager.
  std::ofstream(units / "dbus.service")
      << "[Service]\nExecStart=/bin/sh -c 'exec /usr/bin/tail --pid=$MANAGERPID -f /dev/null'\n";
  const std::vector<std::string> environment = {"HOME=" + folder_.string(),
                                                "XDG_RUNTIME_DIR=" + runtime.string(),
                                                "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                                                "DBUS_SESSION_BUS_ADDRESS=" + bus_,
                                                "SYSTEMD_UNIT_PATH=" + units.string(),
                                                "PATH=/usr/bin:/bin"};
  const std::string systemd = "/lib/systemd/systemd";
  if (::access(systemd.c_str(), X_OK) != 0) {
    problem_ = systemd + " is not installed";
    return;
  }
  if (::geteuid() != 0) {
    problem_ = "a user manager of the test's own needs root (a mount namespace and a cgroup)";
    return;
  }
  const fs::path parent = ownCgroup();
  if (parent.empty()) {
    problem_ = "no cgroup2 hierarchy for a user manager";
    return;
  }
  // The process id and the folder's name keep apart groups of test runs and of several managers
  // within one process.
  cgroup_ =
      parent / ("velloro-test-" + std::to_string(::getpid()) + "-" + folder_.filename().string());
  std::error_code error;
  fs::create_directory(cgroup_, error);
  if (error) {
    problem_ = "cannot make the cgroup " + cgroup_.string() + ": " + error.message();
    // An empty path tells the destructor that there is no cgroup to remove.
    cgroup_.clear();
    return;
  }
  std::error_code ignored;
  fs::create_directory("/run/systemd", ignored);
  // Only this namespace sees the marker of a system booted with systemd; on one that was, the
  // manager still gets a cgroup of its own, away from the machine's user managers.
  manager_.start({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && "
                  "echo $$ > \"$1/cgroup.procs\" && exec \"$2\" --user",
                  "sh", cgroup_.string(), systemd},
                 environment, folder_ / "systemd.log");
  // An early exit of the manager ends the wait too. owned() is asked again to tell which of the
  // two it was.
  if (!waitFor([&] { return owned() || !manager_.running(); }, 20s) || !owned()) {
    problem_ = "no systemd user manager: " + readFile(folder_ / "systemd.log");
  }
}

UserManager::~UserManager() {
  // A user manager's signal to exit at once: its exit.target is not among the units here.
  manager_.stop(SIGRTMIN + 24);
  if (!cgroup_.empty()) removeCgroup(cgroup_);
}

// Each call opens a fresh connection. A bus error counts as "not yet", which lets the
// constructor's wait go on polling.
bool UserManager::owned() const {
  try {
    auto connection = sdbus::createSessionBusConnectionWithAddress(bus_);
    auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    proxy->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string("org.freedesktop.systemd1"))
        .storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error&) {
    return false;
  }
}

Child UserManager::scope(const std::string& unit, const std::vector<std::string>& argv,
                         const fs::path& output) {
  std::vector<std::string> command = {"/usr/bin/systemd-run", "--user", "--scope", "--quiet",
                                      "--unit=" + unit};
  command.insert(command.end(), argv.begin(), argv.end());
  return spawn(command,
               {"DBUS_SESSION_BUS_ADDRESS=" + bus_,
                "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(), "PATH=/usr/bin:/bin"},
               output);
}

}  // namespace velloro::test
