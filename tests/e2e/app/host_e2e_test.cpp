// The velloro-host executable in private XDG folders: identity on first and later starts,
// an unreadable stored identity, the alert sender, the private desktop and the command line.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return condition();
}

// Whether a Unix socket at `path` takes connections.
bool accepts(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

fs::path binary(const std::string& name) {
  const char* dir = std::getenv("VELLORO_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "bin" / name;
}
fs::path hostBinary() { return binary("velloro-host"); }

// The value after `label` on its own output line ("Port 40000").
std::string lineValue(const std::string& text, const std::string& label) {
  const auto at = text.find("\n" + label);
  if (at == std::string::npos) return {};
  const auto start = at + 1 + label.size();
  const auto end = text.find('\n', start);
  if (end == std::string::npos) return {};  // not all written yet
  return text.substr(start, end - start);
}

struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      stop();
      pid = std::exchange(other.pid, -1);
    }
    return *this;
  }
  int stop(int signal = SIGTERM) {
    if (pid <= 0) return -1;
    ::kill(pid, signal);
    int status = 0;
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(25ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }
  // Exit status, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    stop(SIGKILL);
    return -1;
  }
  ~Child() { stop(); }
};

// Runs `argv` with `environment` (NAME=value, replacing the whole environment); stdout and
// stderr to `output`, stdin from /dev/null.
// With `input`, stdin is a pipe whose writing end is returned there.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& output, int* input = nullptr) {
  int fds[2] = {-1, -1};
  if (input && ::pipe(fds) != 0) return {};
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(input ? fds[0] : null, STDIN_FILENO);
    if (input) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  if (input) {
    ::close(fds[0]);
    *input = fds[1];
  }
  return child;
}

// Inodes of the TCP sockets in LISTEN state that `pid` holds.
std::set<std::string> listeningSockets(pid_t pid) {
  std::set<std::string> held;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    const auto target = fs::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) held.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && held.count(inode)) listening.insert(inode);
    }
  }
  return listening;
}

class HostE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velloro-host-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    for (const char* sub : {"home", "config", "data", "state", "runtime"}) {
      fs::create_directories(root / sub);
    }
    fs::permissions(root / "runtime", fs::perms::owner_all);
  }
  void TearDown() override {
    host.stop();
    bus.stop();
    xvfb.stop();
    fs::remove_all(root);
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = {
        "HOME=" + (root / "home").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_STATE_HOME=" + (root / "state").string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string(),
    };
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
  }

  // A private X server shared by the runs of one test, so that the host needs no desktop.
  // Without -noreset the server resets each time its last client leaves, and a connection
  // that arrives during such a reset is never answered: the host, which opens and closes a
  // few connections at start, then hangs in its next connect.
  void startXvfb() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb.pid = ::fork();
    if (xvfb.pid == 0) {
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      const auto fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24",
              "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display = ":" + number;
  }

  void startBus() {
    // No service folders: nothing (a secret store, a notification server) is started on demand.
    const auto address = "unix:path=" + (root / "runtime" / "bus").string();
    std::ofstream(root / "bus.conf")
        << "<busconfig><type>session</type><listen>" << address << "</listen>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow receive_sender=\"*\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus = spawn({"/usr/bin/dbus-daemon", "--config-file=" + (root / "bus.conf").string(),
                 "--nofork", "--nopidfile"},
                {"PATH=/usr/bin:/bin"}, root / "dbus.log");
    // The socket file exists from bind(); connections succeed only after listen().
    ASSERT_TRUE(waitFor([&] { return accepts(root / "runtime" / "bus"); }));
    busAddress = address;
  }

  // Ports 0: free ones picked by the system, so that tests can run side by side.
  void startHost(std::vector<std::string> extra = {}, bool freePorts = true, int* input = nullptr) {
    std::vector<std::string> argv = {hostBinary().string(), "--headless"};
    if (freePorts) {
      for (const char* option : {"--session-port", "--pairing-port"}) {
        argv.push_back(option);
        argv.push_back("0");
      }
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    host = spawn(argv, environment(), root / "host.out", input);
  }

  fs::path logFile() const { return root / "state" / "velloro" / "VelloroHost.log"; }
  std::string log() const { return readFile(logFile()); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool started() const { return logHas("start: screen recording"); }
  std::string output() const { return readFile(root / "host.out"); }
  fs::path secretFile() const {
    return root / "data" / "velloro" / "secrets" / "app.velloro.host.identity";
  }

  fs::path root;
  std::string display;
  std::string busAddress = "unix:path=/nonexistent/velloro-no-bus";
  Child host;
  Child bus;
  Child xvfb;
};

TEST_F(HostE2ETest, FirstStartMakesTheIdentityAndTheNextLoadsIt) {
  startXvfb();
  startHost();
  ASSERT_TRUE(waitFor([&] { return started(); })) << log() << output();
  EXPECT_TRUE(logHas("identity: none found, new one")) << log();
  ASSERT_TRUE(fs::exists(secretFile()));
  struct stat st {};
  ASSERT_EQ(::stat(secretFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(secretFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto stored = readFile(secretFile());
  EXPECT_NE(stored.find("\"devices\":[]"), std::string::npos) << stored;
  EXPECT_TRUE(waitFor([&] { return !listeningSockets(host.pid).empty(); }))
      << "no session listener\n" << output();
  EXPECT_TRUE(waitFor([&] { return output().find("Status: Ready for your iPhone") != std::string::npos; }))
      << output();
  EXPECT_EQ(host.stop(), 0);

  startHost();
  ASSERT_TRUE(waitFor([&] { return log().find("identity: loaded") != std::string::npos; }))
      << log();
  EXPECT_EQ(readFile(secretFile()), stored);
}

TEST_F(HostE2ETest, UnreadableStoredIdentityShowsTheErrorAndOpensNoListener) {
  startXvfb();
  fs::create_directories(secretFile());  // there, but not a readable item
  startHost();
  ASSERT_TRUE(waitFor([&] { return started(); })) << log() << output();
  EXPECT_TRUE(logHas("identity: keychain not readable")) << log();
  EXPECT_TRUE(waitFor([&] {
    return output().find(
               "Status: The keychain could not be read. Quit Velloro Host and open it again.") !=
           std::string::npos;
  })) << output();
  EXPECT_TRUE(listeningSockets(host.pid).empty());
  EXPECT_TRUE(fs::is_directory(secretFile()));  // nothing was overwritten
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(HostE2ETest, ShownCodePrintsTheInvitation) {
  startXvfb();
  startHost({"--show-code"});
  ASSERT_TRUE(waitFor([&] { return !lineValue(output(), "Code ").empty(); })) << output();
  const auto text = output();
  EXPECT_NE(text.find("\nvelloro://pair?"), std::string::npos) << text;
  EXPECT_NE(text.find("\nPort "), std::string::npos);
  EXPECT_NE(text.find("\u2588\u2588\u2588"), std::string::npos);  // the QR code's quiet zone
  const auto code = lineValue(text, "Code ");
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(code.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << code;
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(HostE2ETest, AlertSignalLeavesTheSenderWithTitleAndText) {
  startBus();
  Child monitor = spawn({"/usr/bin/dbus-monitor", "--address", busAddress,
                         "type='signal',interface='app.velloro.host',member='alert'"},
                        {"PATH=/usr/bin:/bin"}, root / "monitor.out");
  ASSERT_TRUE(waitFor([&] { return readFile(root / "monitor.out").find("NameAcquired") != std::string::npos; }))
      << readFile(root / "monitor.out");
  Child sender = spawn({hostBinary().string(), "--notify", "Build done", "All green"},
                       environment(), root / "notify.out");
  EXPECT_EQ(sender.wait(10s), 0) << readFile(root / "notify.out");
  EXPECT_TRUE(waitFor([&] {
    const auto seen = readFile(root / "monitor.out");
    return seen.find("member=alert") != std::string::npos &&
           seen.find("string \"Build done\"") != std::string::npos &&
           seen.find("string \"All green\"") != std::string::npos;
  })) << readFile(root / "monitor.out");
  monitor.stop();
}

// A paired phone (the velloro tool) in a session receives what `--notify` sends. Host and
// phone run in a network namespace of their own, so every connection stays on its loopback.
TEST_F(HostE2ETest, NotifyReachesThePhoneInASession) {
  if (!fs::exists(binary("velloro"))) GTEST_SKIP() << "the velloro phone tool is not built";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace (needs root)";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  startXvfb();
  startBus();
  startHost({"--show-code"}, false);  // the namespace is ours: the standard ports are free
  ASSERT_TRUE(waitFor([&] { return !lineValue(output(), "Code ").empty(); })) << output();
  const auto port = lineValue(output(), "Port ");
  const auto code = lineValue(output(), "Code ");

  fs::create_directories(root / "phone");
  auto phoneEnvironment = environment();
  phoneEnvironment.push_back("XDG_DATA_HOME=" + (root / "phone").string());
  std::erase_if(phoneEnvironment, [&](const std::string& entry) {
    return entry.rfind("XDG_DATA_HOME=", 0) == 0 && entry.find("/phone") == std::string::npos;
  });
  // A wrong code first: the terminal says so, and the right one still works.
  auto wrong = code;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  Child guess = spawn({binary("velloro").string(), "pair", "--host", "127.0.0.1", "--port", port,
                       "--code", wrong, "--timeout", "5"},
                      phoneEnvironment, root / "guess.out");
  EXPECT_NE(guess.wait(20s), 0);
  EXPECT_TRUE(waitFor([&] { return output().find("\nPairing refused.") != std::string::npos; }))
      << output();
  Child pair = spawn({binary("velloro").string(), "pair", "--host", "127.0.0.1", "--port", port,
                      "--code", code, "--phone-name", "Test phone"},
                     phoneEnvironment, root / "pair.out");
  ASSERT_EQ(pair.wait(20s), 0) << readFile(root / "pair.out") << output();
  EXPECT_TRUE(waitFor([&] { return output().find("Pairing code hidden.") != std::string::npos; }));

  std::ofstream(root / "notes.txt") << "from the phone\n";
  Child files = spawn({binary("velloro").string(), "send-files", (root / "notes.txt").string()},
                      phoneEnvironment, root / "files.out");
  EXPECT_EQ(files.wait(20s), 0) << readFile(root / "files.out");
  EXPECT_TRUE(waitFor([&] { return output().find("\nFile received: notes.txt (in ") != std::string::npos; }))
      << output();

  Child session = spawn({binary("velloro").string(), "session", "--timeout", "10", "--linger", "15"},
                        phoneEnvironment, root / "session.out");
  ASSERT_TRUE(waitFor([&] { return readFile(root / "session.out").find("\"hello\"") != std::string::npos; }, 15s))
      << readFile(root / "session.out") << output();
  EXPECT_TRUE(waitFor([&] { return output().find("Status: Connected to Test phone") != std::string::npos; }))
      << output();

  Child sender = spawn({hostBinary().string(), "--notify", "Build done", "All green"},
                       environment(), root / "notify.out");
  EXPECT_EQ(sender.wait(10s), 0) << readFile(root / "notify.out");
  EXPECT_TRUE(waitFor([&] {
    const auto seen = readFile(root / "session.out");
    return seen.find("\"alert\"") != std::string::npos &&
           seen.find("Build done") != std::string::npos && seen.find("All green") != std::string::npos;
  })) << readFile(root / "session.out");
  session.stop();
}

// The brightness xrandr reads back from the first output's gamma ramp.
std::string brightness(const std::string& display) {
  const std::string command = "DISPLAY=" + display + " xrandr --verbose 2>/dev/null";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
  }
  const auto at = text.find("Brightness: ");
  if (at == std::string::npos) return {};
  return text.substr(at + 12, text.find('\n', at) - at - 12);
}

// MIT-SCREEN-SAVER's state of the display's screen.
int screenSaverState(const std::string& display, bool activate = false) {
  auto* c = xcb_connect(display.c_str(), nullptr);
  auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  if (activate) xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE);
  auto* info = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr);
  int state = info ? info->state : -1;
  std::free(info);
  xcb_disconnect(c);
  return state;
}

TEST_F(HostE2ETest, ASessionWakesTheScreenAndDarkScreensComeBackAfterAKilledHost) {
  if (!fs::exists(binary("velloro"))) GTEST_SKIP() << "the velloro phone tool is not built";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace (needs root)";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  startXvfb();
  startBus();
  ASSERT_EQ(std::system(("DISPLAY=" + display + " xrandr --output screen --brightness 1").c_str()), 0);
  ASSERT_EQ(brightness(display), "1.0");
  startHost({"--show-code"}, false);
  ASSERT_TRUE(waitFor([&] { return !lineValue(output(), "Code ").empty(); })) << output();
  fs::create_directories(root / "phone");
  auto phoneEnvironment = environment();
  std::erase_if(phoneEnvironment,
                [](const std::string& entry) { return entry.rfind("XDG_DATA_HOME=", 0) == 0; });
  phoneEnvironment.push_back("XDG_DATA_HOME=" + (root / "phone").string());
  Child pair = spawn({binary("velloro").string(), "pair", "--host", "127.0.0.1", "--port",
                      lineValue(output(), "Port "), "--code", lineValue(output(), "Code ")},
                     phoneEnvironment, root / "pair.out");
  ASSERT_EQ(pair.wait(20s), 0) << readFile(root / "pair.out") << output();

  ASSERT_EQ(screenSaverState(display, true), XCB_SCREENSAVER_STATE_ON);
  int commands = -1;
  Child session = spawn({binary("velloro").string(), "session", "--timeout", "10", "--linger", "30"},
                        phoneEnvironment, root / "session.out", &commands);
  ASSERT_TRUE(waitFor([&] { return logHas("session: started"); }, 15s)) << log();
  EXPECT_TRUE(waitFor([&] { return screenSaverState(display) == XCB_SCREENSAVER_STATE_OFF; }));

  const std::string darken = "{\"command\":{\"darken\":{\"_0\":true}}}\n";
  ASSERT_EQ(::write(commands, darken.data(), darken.size()), static_cast<ssize_t>(darken.size()));
  ASSERT_TRUE(waitFor([&] { return logHas("monitors: dark"); })) << log();
  EXPECT_EQ(brightness(display), "0.0");
  host.stop(SIGKILL);
  ::close(commands);
  session.stop();
  EXPECT_EQ(brightness(display), "0.0");

  startHost({}, false);
  EXPECT_TRUE(waitFor([&] { return logHas("darkening: screens restored after an unclean exit"); }))
      << log();
  EXPECT_EQ(brightness(display), "1.0");
}

TEST_F(HostE2ETest, AlertSenderWithoutABusStillExitsZero) {
  Child sender = spawn({hostBinary().string(), "--notify", "Title"}, environment(),
                       root / "notify.out");
  EXPECT_EQ(sender.wait(10s), 0) << readFile(root / "notify.out");
}

TEST_F(HostE2ETest, WithoutADisplayTheHostStartsItsOwnDesktop) {
  startHost();
  ASSERT_TRUE(waitFor([&] { return started(); }, 30s)) << log() << output();
  EXPECT_TRUE(logHas("desktop: started ")) << log();
  EXPECT_TRUE(logHas("start: screen recording true, accessibility true")) << log();
  // The terminal is managed and shown: started before the window manager is ready, it can
  // stay unmapped and the phone sees an empty screen.
  const auto text = log();
  const auto at = text.find(" on display :");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string display = text.substr(at + 12, text.find('\n', at) - at - 12);
  const std::string viewable = "for w in $(DISPLAY=" + display +
                               " xwininfo -root -tree | awk '/\"xterm\": \\(/ {print $1}'); do DISPLAY=" +
                               display + " xwininfo -id $w; done 2>/dev/null | grep -q IsViewable";
  EXPECT_TRUE(waitFor([&] { return std::system(viewable.c_str()) == 0; }, 10s)) << viewable;
  // The server and its clients go with the host.
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == host.pid) children.push_back(std::stoi(name));
  }
  EXPECT_FALSE(children.empty());
  EXPECT_EQ(host.stop(), 0);
  for (const pid_t child : children) {
    EXPECT_TRUE(waitFor([&] { return ::kill(child, 0) != 0; }, 5s)) << "child " << child << " is left";
  }
}

TEST_F(HostE2ETest, TypedCommandsShowAndHideTheCodeAndQuit) {
  startXvfb();
  int keys = -1;
  startHost({}, true, &keys);
  ASSERT_GE(keys, 0);
  ASSERT_TRUE(waitFor([&] { return started(); })) << log() << output();
  auto type = [&](const std::string& line) {
    ASSERT_EQ(::write(keys, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  type("s\n");
  EXPECT_TRUE(waitFor([&] { return !lineValue(output(), "Code ").empty(); })) << output();
  type("s\n");
  EXPECT_TRUE(waitFor([&] { return output().find("Pairing code hidden.") != std::string::npos; }))
      << output();
  type("l\nr 1\n");
  EXPECT_TRUE(waitFor([&] { return output().find("No phone number 1") != std::string::npos; }))
      << output();
  // Options: the login item is an autostart entry; the settings land in the defaults file.
  const auto autostart = root / "config" / "autostart" / "velloro-host.desktop";
  type("o\n");
  ASSERT_TRUE(waitFor([&] { return fs::exists(autostart); })) << output();
  const auto entry = readFile(autostart);
  EXPECT_NE(entry.find("Exec=\"" + fs::canonical(hostBinary()).string() + "\"\n"), std::string::npos)
      << entry;
  type("z\n");
  EXPECT_TRUE(waitFor([&] {
    return readFile(root / "config" / "velloro" / "defaults.json").find("\"allowsSleep\": true") !=
           std::string::npos;
  })) << readFile(root / "config" / "velloro" / "defaults.json");
  type("o\n");
  EXPECT_TRUE(waitFor([&] { return !fs::exists(autostart); }));
  type("q\n");
  EXPECT_EQ(host.wait(10s), 0);
  ::close(keys);
}

// The lock decides, bus or no bus: a second host opens no port and leaves the first serving.
TEST_F(HostE2ETest, SecondHeadlessHostSaysTheFirstIsRunningAndExitsOne) {
  startXvfb();
  startHost();
  ASSERT_TRUE(waitFor([&] { return started(); })) << log() << output();
  ASSERT_TRUE(waitFor([&] { return !listeningSockets(host.pid).empty(); })) << output();
  const auto listening = listeningSockets(host.pid);
  Child second = spawn({hostBinary().string(), "--headless", "--session-port", "0"},
                       environment(), root / "second.out");
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_EQ(readFile(root / "second.out"),
            "Velloro Host is already running (pid " + std::to_string(host.pid) + ").\n");
  EXPECT_EQ(listeningSockets(host.pid), listening);
  EXPECT_EQ(host.stop(), 0);

  // A host that ended, however, leaves no lock behind.
  startHost({}, true);
  ASSERT_TRUE(waitFor([&] { return !listeningSockets(host.pid).empty(); })) << output();
  host.stop(SIGKILL);
  startHost();
  EXPECT_TRUE(waitFor([&] { return !listeningSockets(host.pid).empty(); })) << output();
}

// Whether or not a virtual display can be made here, the exit status and the last log line
// agree, and that line is in the file once the process has ended.
TEST_F(HostE2ETest, ProbeReportsItsResultAndExits) {
  startXvfb();
  Child probe = spawn({hostBinary().string(), "--probe-display", "1280", "800"}, environment(),
                      root / "probe.out");
  const int status = probe.wait(20s);
  const auto text = log();
  if (status == 0) {
    EXPECT_NE(text.find("probe: display "), std::string::npos) << text;
  } else {
    EXPECT_EQ(status, 1);
    EXPECT_NE(text.find("probe: failed"), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("identity:"), std::string::npos);  // no model in this mode
}

TEST_F(HostE2ETest, CommandLineMistakesExitTwo) {
  Child bad = spawn({hostBinary().string(), "--bogus"}, environment(), root / "bad.out");
  EXPECT_EQ(bad.wait(10s), 2);
  EXPECT_NE(readFile(root / "bad.out").find("unknown option: --bogus"), std::string::npos);
  Child help = spawn({hostBinary().string(), "--help"}, environment(), root / "help.out");
  EXPECT_EQ(help.wait(10s), 0);
  const auto text = readFile(root / "help.out");
  for (const char* option : {"--headless", "--show-code", "--session-port", "--pairing-port", "--notify"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
}

}  // namespace
