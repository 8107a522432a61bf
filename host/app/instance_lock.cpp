/*
 * Keeps a single host running per instance folder, and lets a second process reach the one already
 * there. The claim is an flock on a file in a private folder, and it ends with an InstanceLock, a
 * running host whose pid may be unknown, or an error text. The session bus carries the rest:
 * requestOpenWindow and deliverAlertToHost call the methods that WindowRequests::serve registers
 * in the running host.
 */
#include "host/app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/platform/dbus.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLockName = "velloro-host.lock";
// Five seconds, the longest a caller waits for a host that does not answer.
constexpr std::uint64_t kOpenTimeoutMicros = 5'000'000;

// The newline marks a complete pid: "1234\n" gives 1234, while "12" without it counts as not yet
// written. One byte of the buffer stays zero so strtol finds an end.
std::optional<pid_t> readHolder(int fd) {
  char text[32] = {};
  const auto n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || *end != '\n') return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

// Closing the descriptor releases the lock. The file stays: if it were deleted, a newcomer could
// lock a fresh file of the same name while another process still held the old one.
InstanceLock::~InstanceLock() {
  ::close(fd_);
}

std::filesystem::path instanceFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative path is ignored. The fallback for user id 1000 is /tmp/velloro-1000.
  if (runtime && runtime[0] == '/') return runtime;
  return "/tmp/velloro-" + std::to_string(::getuid());
}

InstanceClaim claimInstance(const std::filesystem::path& folder) {
  InstanceClaim claim;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    claim.error = folder.string() + ": " + std::strerror(errno);
    return claim;
  }
  // A folder under /tmp may have been made by someone else: only our own private one will do.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test. The mode must give nothing to group or others: 0700 passes, 0755 leaves 0055 and fails.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0077) != 0) {
    claim.error = folder.string() + ": not a private folder of this user";
    return claim;
  }
  const auto path = folder / kLockName;
  // Opened before the lock is held, so it must not truncate: that would wipe the holder's pid.
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock
  // after the host has ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    claim.error = path.string() + ": " + std::strerror(errno);
    return claim;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    const auto text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
      // The lock is what counts; only the pid in the message is lost.
    }
    claim.lock.reset(new InstanceLock(fd));
    return claim;
  }
  // EWOULDBLOCK means another process has the lock; other errors say nothing about a running host.
  if (errno != EWOULDBLOCK) {
    claim.error = path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return claim;
  }
  claim.running = true;
  // The holder writes its pid just after it has the lock.
  for (int attempt = 0; attempt < 40 && !claim.holder; ++attempt) {
    // 40 tries 25 ms apart wait about a second. After that `holder` stays empty and
    // alreadyRunningText leaves the pid out.
    claim.holder = readHolder(fd);
    if (!claim.holder) std::this_thread::sleep_for(25ms);
  }
  ::close(fd);
  return claim;
}

std::string alreadyRunningText(std::optional<pid_t> holder) {
  if (!holder) return "Velloro Host is already running.";
  return "Velloro Host is already running (pid " + std::to_string(*holder) + ").";
}

// False covers a missing bus, no host on it, a timeout, and a host that replies that it has no
// window.
bool requestOpenWindow() {
  try {
    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, kInstanceBusName, kInstanceObjectPath);
    auto call = proxy->createMethodCall(kInstanceInterface, kOpenWindowMember);
    (void)proxy->callMethod(call, kOpenTimeoutMicros);
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

// The connection has its own try block so that a missing bus can be told from a missing host. A
// timeout or an error reply also counts as noHost; notReady means the host answered but did not
// take the alert.
AlertDelivery deliverAlertToHost(const std::string& title, const std::string& text) {
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error&) {
    return AlertDelivery::noBus;
  }
  try {
    auto proxy = sdbus::createProxy(*connection, kInstanceBusName, kInstanceObjectPath);
    auto call = proxy->createMethodCall(kInstanceInterface, kAlertMethodMember);
    call << title << text;
    auto reply = proxy->callMethod(call, kOpenTimeoutMicros);
    bool taken = false;
    reply >> taken;
    return taken ? AlertDelivery::taken : AlertDelivery::notReady;
  } catch (const sdbus::Error&) {
    return AlertDelivery::noHost;
  }
}

struct WindowRequests::State {
  BusConnection& bus;
  std::unique_ptr<sdbus::IObject> object;
  // The object goes before the name is released. Errors are swallowed because an exception leaving
  // a destructor would end the process. `bus` is a reference and must outlive this state.
  ~State() {
    object.reset();
    try {
      bus.connection().releaseName(kInstanceBusName);
    } catch (const sdbus::Error&) {
    }
  }
};

WindowRequests::WindowRequests(std::unique_ptr<State> state) : state_(std::move(state)) {}
WindowRequests::~WindowRequests() = default;

std::unique_ptr<WindowRequests> WindowRequests::serve(BusConnection& bus,
                                                      std::function<void()> open, Alert alert) {
  try {
    auto object = sdbus::createObject(bus.connection(), kInstanceObjectPath);
    object->registerMethod(kInstanceInterface, kOpenWindowMember, "", "",
                           [open = std::move(open)](sdbus::MethodCall call) {
                             if (!open) {
                               call.createErrorReply(sdbus::Error("app.velloro.host.Error.NoWindow",
                                                                  "this host has no window"))
                                   .send();
                               return;
                             }
                             // Runs before the reply is sent, so a caller that gets success knows
                             // the handler has returned.
                             open();
                             call.createReply().send();
                           });
    object->registerMethod(kInstanceInterface, kAlertMethodMember, "ss", "b",
                           [alert = std::move(alert)](sdbus::MethodCall call) {
                             std::string title, text;
                             call >> title >> text;
                             // Without a handler the answer is false, which the sender sees as
                             // notReady.
                             const bool taken = alert && alert(title, text);
                             auto reply = call.createReply();
                             reply << taken;
                             reply.send();
                           });
    object->finishRegistration();
    // The name is requested after the methods are registered, so whoever finds the name also finds
    // them. If the request throws, the object is destroyed and the result is null.
    bus.connection().requestName(kInstanceBusName);
    return std::unique_ptr<WindowRequests>(
        new WindowRequests(std::unique_ptr<State>(new State{bus, std::move(object)})));
  } catch (const sdbus::Error&) {
    return nullptr;
  }
}

}  // namespace velloro
