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

#include "tests/support/bus.h"
#include "tests/support/host.h"
#include "tests/support/process.h"
#include "tests/support/x_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velloro::test;

// Runs the built host program as a child process and judges it from outside, by its output file,
// its log, its stored files, its exit status, its sockets in /proc and what the X server reports.
// The fixture gives each test a folder of its own and keeps the display name and bus address as
// members, from which environment() builds the variables for a child. A display or bus therefore
// has to be started before the process that is to use it. The host works on its own schedule, so
// most checks poll with waitFor.
fs::path hostBinary() {
  return binary("velloro-host");
}

// The value after `label` on its own output line ("Port 40000").
std::string lineValue(const std::string& text, const std::string& label) {
  // The label has to follow a newline, so a label on the very first line is not found. For "\nPort
  // 40000\n" and "Port " the match is at 0, the value starts at 0 + 1 + 5 = 6 and ends at the
  // newline at 11, which gives "40000". An empty result means not there yet, so callers can poll
  // on it.
  const auto at = text.find("\n" + label);
  if (at == std::string::npos) return {};
  const auto start = at + 1 + label.size();
  const auto end = text.find('\n', start);
  if (end == std::string::npos) return {};  // not all written yet
  return text.substr(start, end - start);
}

// Inodes of the TCP sockets in LISTEN state that `pid` holds.
std::set<std::string> listeningSockets(pid_t pid) {
  std::set<std::string> held;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // An fd folder that cannot be opened gives an empty set, the same answer as for a process
  // without listeners. Tests that expect no listener therefore first wait for a sign that the host
  // is up.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    const auto target = fs::read_symlink(entry.path(), error).string();
    // The link target reads like "socket:[12345]": 8 characters stand before the inode and one
    // after it, so 14 - 9 = 5 characters are taken from position 8.
    if (target.rfind("socket:[", 0) == 0) held.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds the column titles and is dropped.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth field when split at blanks, because the two queue sizes are joined
      // by a colon and so count as one field, as do the timer and its time.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // These tables list the sockets of the whole network namespace, so a match in the set held
      // by the process is needed to tell its listeners from those of others.
      if (state == "0A" && held.count(inode)) listening.insert(inode);
    }
  }
  return listening;
}

class HostE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root the paths below would be relative to the working directory, so the test
    // ends before any folder is made.
    ASSERT_FALSE(root.empty());
    velloro::test::hostEnvironment(root, {});  // makes the folders
  }
  void TearDown() override {
    // The host goes first because it is a client of both the bus and the X server. Taken down the
    // other way round, it would lose them while still running.
    host.stop();
    bus.reset();
    xvfb.reset();
  }

  std::vector<std::string> environment() const {
    // Built anew on each call, so a display or bus started later reaches the processes spawned
    // after it and not those already running.
    return velloro::test::hostEnvironment(root, display, busAddress);
  }

  // A private X server shared by the runs of one test, so that the host needs no desktop.
  void startXvfb() {
    xvfb = std::make_unique<velloro::test::PrivateX>("640x480x24");
    ASSERT_TRUE(xvfb->running()) << "Xvfb did not start";
    // Set after the check, so a name in this member belongs to a server that did start. Without
    // this call it stays empty, which is how a test runs the host with no display.
    display = xvfb->name();
  }

  void startBus() {
    bus = std::make_unique<velloro::test::PrivateBus>(root / "runtime", "bus");
    ASSERT_FALSE(bus->address.empty()) << "dbus-daemon did not start";
    busAddress = bus->address;
  }

  // Ports 0: free ones picked by the system, so that tests can run side by side.
  void startHost(std::vector<std::string> extra = {}, bool freePorts = true, int* input = nullptr) {
    // Each call replaces the Child in `host`, while the folder stays the same, so a second start
    // finds the files the first one left. With freePorts false the port options are left out and
    // the host takes its standard ports. A non-null `input` receives the descriptor through which
    // the test types into the host.
    std::vector<std::string> argv = {hostBinary().string(), "--headless"};
    if (freePorts) {
      for (const char* option : {"--session-port", "--pairing-port"}) {
        argv.push_back(option);
        argv.push_back("0");
      }
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    host = spawn(argv, environment(), root / "host.out",
                 velloro::test::ChildOptions::inputPipe(input));
  }

  fs::path logFile() const { return root / "state" / "velloro" / "VelloroHost.log"; }
  std::string log() const { return readFile(logFile()); }
  // Searches the whole file rather than the newest lines, so a text must be one that only the
  // awaited step writes.
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  // Matches the beginning of the line alone, so it holds whatever values the host reports after
  // it.
  bool started() const { return logHas("start: screen recording"); }
  std::string output() const { return readFile(root / "host.out"); }
  fs::path secretFile() const {
    return root / "data" / "velloro" / "secrets" / "app.velloro.host.identity";
  }

  // Declared before `root`, which is initialised from it; members are initialised in order of
  // declaration and destroyed in reverse, so the folder also outlives the processes below.
  velloro::test::TempFolder folder{"host-e2e"};
  const fs::path root = folder.path();
  std::string display;
  std::string busAddress;
  Child host;
  std::unique_ptr<velloro::test::PrivateBus> bus;
  std::unique_ptr<velloro::test::PrivateX> xvfb;
};

// Two starts share one folder: the first has to create the identity with tight permissions, the
// second has to find it and leave it as it is.
TEST_F(HostE2ETest, FirstStartMakesTheIdentityAndTheNextLoadsIt) {
  startXvfb();
  startHost();
  ASSERT_TRUE(waitFor([&] { return started(); })) << log() << output();
  EXPECT_TRUE(logHas("identity: none found, new one")) << log();
  ASSERT_TRUE(fs::exists(secretFile()));
  struct stat st {};
  ASSERT_EQ(::stat(secretFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions:
  // owner alone may read and write the file, and owner alone may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(secretFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto stored = readFile(secretFile());
  EXPECT_NE(stored.find("\"devices\":[]"), std::string::npos) << stored;
  // Polled rather than checked once, since the log line awaited above does not promise that the
  // port is open already.
  EXPECT_TRUE(waitFor([&] { return !listeningSockets(host.pid()).empty(); }))
      << "no session listener\n"
      << output();
  EXPECT_TRUE(waitFor([&] {
    return output().find("Status: Ready for your iPhone") != std::string::npos;
  })) << output();
  // The first host has to be gone before the next start, because a second host beside a running
  // one refuses to serve.
  EXPECT_EQ(host.stop(), 0);

  startHost();
  ASSERT_TRUE(waitFor([&] { return log().find("identity: loaded") != std::string::npos; }))
      << log();
  // Compares the whole content, so loading must neither make a new identity nor rewrite the stored
  // one in another form.
  EXPECT_EQ(readFile(secretFile()), stored);
}

// A session bus of its own that starts the keyring on demand, as at a first login: the keyring
// has no collection yet and would need a prompt to make one. Headless, the identity goes to the
// file store, the marker says so, and the host listens and shows its code.
TEST_F(HostE2ETest, AFreshKeyringWithoutACollectionLeavesTheFirstIdentityToTheFileStore) {
  // The service file lets the bus start the keyring on first use, and dbus-run-session supplies
  // the bus. Without either one the situation cannot be set up.
  if (!fs::exists("/usr/share/dbus-1/services/org.freedesktop.secrets.service") ||
      !fs::exists("/usr/bin/dbus-run-session")) {
    GTEST_SKIP() << "no keyring to start on demand";
  }
  startXvfb();
  auto env = environment();
  // dbus-run-session sets this variable for the program it runs. Taking out the fixture's own
  // entry leaves the new bus as the one address in play.
  std::erase_if(
      env, [](const std::string& entry) { return entry.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
  // The child held in `host` is dbus-run-session, which runs the host as a child of its own.
  // host.pid() is thus not the host's pid, and listeningSockets(host.pid()) would not show its
  // ports; the printed code serves as the sign of success.
  host = spawn({"/usr/bin/dbus-run-session", "--", hostBinary().string(), "--headless",
                "--show-code", "--session-port", "0", "--pairing-port", "0"},
               env, root / "host.out");
  ASSERT_TRUE(waitFor([&] { return !lineValue(output(), "Code ").empty(); }, 30s))
      << output() << log();
  EXPECT_TRUE(fs::exists(secretFile()));
  // The marker is compared as a whole, newline included, so it has to name the file store and
  // nothing else.
  EXPECT_EQ(readFile(root / "data" / "velloro" / "secret-stores" / "app.velloro.host.identity"),
            "file\n");
  host.stop();
}

TEST_F(HostE2ETest, UnreadableStoredIdentityShowsTheErrorAndOpensNoListener) {
  startXvfb();
  // A folder in the file's place fails to read even for root, whom permission bits would not stop.
  fs::create_directories(secretFile());  // there, but not a readable item
  startHost();
  ASSERT_TRUE(waitFor([&] { return started(); })) << log() << output();
  EXPECT_TRUE(logHas("identity: keyring not readable")) << log();
  // Both texts have to be there at the same time: the status with its reason, and the two keys
  // that offer a way on.
  EXPECT_TRUE(waitFor([&] {
    return output().find("Status: The keyring could not be read.\nThe keyring did not answer.") !=
               std::string::npos &&
           output().find(
               "Type t to try the keyring again, or f to keep the pairing data in a "
               "file.\n") != std::string::npos;
  })) << output();
  // Comes after the status text has appeared, so the empty set describes a host that has reported
  // its error and not one that is still starting.
  EXPECT_TRUE(listeningSockets(host.pid()).empty());
  EXPECT_TRUE(fs::is_directory(secretFile()));  // nothing was overwritten
  // An unreadable identity does not end the host by itself; it runs on and still stops with status
  // 0.
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(HostE2ETest, ShownCodePrintsTheInvitation) {
  startXvfb();
  startHost({"--show-code"});
  // lineValue stays empty until the line's newline is written, so the code read below is never cut
  // short.
  ASSERT_TRUE(waitFor([&] { return !lineValue(output(), "Code ").empty(); })) << output();
  // One snapshot serves all checks below, so the link, the port and the QR blocks must have been
  // printed by the time the Code line is complete.
  const auto text = output();
  EXPECT_NE(text.find("\nvelloro://pair?"), std::string::npos) << text;
  EXPECT_NE(text.find("\nPort "), std::string::npos);
  EXPECT_NE(text.find("\u2588\u2588\u2588"), std::string::npos);  // the QR code's quiet zone
  const auto code = lineValue(text, "Code ");
  // The characters allowed below are those of base64url, in which 32 bytes without padding take 43
  // characters: 256 bits / 6 = 42.7, rounded up.
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(
      code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << code;
  EXPECT_EQ(host.stop(), 0);
}

// A paired phone (the velloro tool) in a session receives what `--notify` sends, and the
// session ends when the user types e. Host and phone run in a network namespace of their own,
// so every connection stays on its loopback.
TEST_F(HostE2ETest, NotifyReachesThePhoneInASessionThatEndsFromHere) {
  if (!fs::exists(binary("velloro"))) GTEST_SKIP() << "the velloro phone tool is not built";
  // Moves the test process itself, and the children it spawns from here on inherit the new
  // namespace. This needs privileges, and it lasts for the rest of the process.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace (needs root)";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  startXvfb();
  // The alert sender finds the running host over the session bus, so the bus has to be there
  // before the host starts.
  startBus();
  int keys = -1;
  // The namespace is ours: the standard ports are free.
  startHost({"--show-code"}, false, &keys);
  ASSERT_TRUE(waitFor([&] { return !lineValue(output(), "Code ").empty(); })) << output();
  const auto port = lineValue(output(), "Port ");
  const auto code = lineValue(output(), "Code ");

  fs::create_directories(root / "phone");
  auto phoneEnvironment = environment();
  phoneEnvironment.push_back("XDG_DATA_HOME=" + (root / "phone").string());
  // The phone's own entry was added above, and this removes the one without "/phone" in it, the
  // host's. Phone and host thus keep their pairing data in separate folders.
  std::erase_if(phoneEnvironment, [&](const std::string& entry) {
    return entry.rfind("XDG_DATA_HOME=", 0) == 0 && entry.find("/phone") == std::string::npos;
  });
  // A wrong code first: the terminal says so, and the right one still works.
  auto wrong = code;
  // The replacement always differs from the original: a first 'A' becomes 'B', anything else
  // becomes 'A'. Length and alphabet stay right, so the code is refused for its value and not for
  // its form.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  Child guess = spawn({binary("velloro").string(), "pair", "--host", "127.0.0.1", "--port", port,
                       "--code", wrong, "--timeout", "5"},
                      phoneEnvironment, root / "guess.out");
  EXPECT_NE(guess.wait(20s), 0);
  EXPECT_TRUE(waitFor([&] {
    return output().find(
               "\nPairing refused: the iPhone had a wrong or outdated code. The code "
               "shown still works: scan it again.\n") != std::string::npos;
  })) << output();
  // Uses the very code that was shown before the wrong guess, which proves that a refused attempt
  // does not use it up.
  Child pair = spawn({binary("velloro").string(), "pair", "--host", "127.0.0.1", "--port", port,
                      "--code", code, "--phone-name", "Test phone"},
                     phoneEnvironment, root / "pair.out");
  ASSERT_EQ(pair.wait(20s), 0) << readFile(root / "pair.out") << output();
  EXPECT_TRUE(waitFor([&] { return output().find("Pairing code hidden.") != std::string::npos; }));

  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the phone tool reads it.
  std::ofstream(root / "notes.txt") << "from the phone\n";
  Child files = spawn({binary("velloro").string(), "send-files", (root / "notes.txt").string()},
                      phoneEnvironment, root / "files.out");
  EXPECT_EQ(files.wait(20s), 0) << readFile(root / "files.out");
  EXPECT_TRUE(waitFor([&] {
    // The match stops after "(in ", which leaves the receiving folder out of the check.
    return output().find("\nFile received: notes.txt (in ") != std::string::npos;
  })) << output();

  Child session =
      spawn({binary("velloro").string(), "session", "--timeout", "10", "--linger", "15"},
            phoneEnvironment, root / "session.out");
  // The session runs on in the background, so its output file is polled for the greeting before
  // the alert is sent; an alert needs a phone that is already connected.
  ASSERT_TRUE(waitFor(
      [&] { return readFile(root / "session.out").find("\"hello\"") != std::string::npos; }, 15s))
      << readFile(root / "session.out") << output();
  EXPECT_TRUE(waitFor([&] {
    return output().find("Status: Connected to Test phone") != std::string::npos;
  })) << output();

  // The same executable runs here as a second, short-lived process. environment() gives it the bus
  // address the host also has, and that is how the two meet.
  Child sender = spawn({hostBinary().string(), "--notify", "Build done", "All green"},
                       environment(), root / "notify.out");
  EXPECT_EQ(sender.wait(10s), 0) << readFile(root / "notify.out");
  // An exact comparison: the sender may print this one line and nothing more.
  EXPECT_EQ(readFile(root / "notify.out"), "velloro-host: alert delivered to the running host\n");
  EXPECT_TRUE(waitFor([&] {
    const auto seen = readFile(root / "session.out");
    return seen.find("\"alert\"") != std::string::npos &&
           seen.find("Build done") != std::string::npos &&
           seen.find("All green") != std::string::npos;
  })) << readFile(root / "session.out");

  // Ended here as at a takeover: the phone hears it was replaced, the host listens on.
  ASSERT_EQ(::write(keys, "e\n", 2), 2);
  EXPECT_TRUE(waitFor([&] {
    return readFile(root / "session.out").find("\"replaced\"") != std::string::npos;
  })) << readFile(root / "session.out");
  // The search starts at the connection message, so a ready status printed before the session does
  // not count. While that message is missing the start is npos, find returns npos too, and the
  // poll goes on.
  EXPECT_TRUE(waitFor([&] {
    return output().find("Status: Ready for your iPhone\n",
                         output().find("Connected to Test phone")) != std::string::npos;
  })) << output();
  EXPECT_TRUE(logHas("session: ended from this computer")) << log();
  session.stop();
  ::close(keys);
}

// The brightness xrandr reads back from the first output's gamma ramp.
std::string brightness(const std::string& display) {
  // Gives an empty string when xrandr is absent or reports no brightness, since its errors are
  // discarded; the comparison in the test then fails.
  const std::string command = "DISPLAY=" + display + " xrandr --verbose 2>/dev/null";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
  }
  const auto at = text.find("Brightness: ");
  if (at == std::string::npos) return {};
  // The label is 12 characters long. In "\tBrightness: 1.0\n" it is found at 1 and the newline at
  // 16, so 16 - 1 - 12 = 3 characters are taken: "1.0".
  return text.substr(at + 12, text.find('\n', at) - at - 12);
}

// MIT-SCREEN-SAVER's state of the display's screen.
int screenSaverState(const std::string& display, bool activate = false) {
  auto* c = xcb_connect(display.c_str(), nullptr);
  auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // Sent on the same connection as the query below. The server handles one client's requests in
  // order, so the reply already shows the saver switched on.
  if (activate) xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE);
  auto* info = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr);
  // -1 stands for no reply, as from a server without the extension, and equals none of the states
  // the test expects.
  int state = info ? info->state : -1;
  std::free(info);
  xcb_disconnect(c);
  return state;
}

// The phone's session first has to switch the screen saver off. The phone then darkens the
// screens, the host is killed in that state, and the next host has to bring the brightness back.
TEST_F(HostE2ETest, ASessionWakesTheScreenAndDarkScreensComeBackAfterAKilledHost) {
  if (!fs::exists(binary("velloro"))) GTEST_SKIP() << "the velloro phone tool is not built";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace (needs root)";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  startXvfb();
  startBus();
  // Sets a known brightness first, so that the 0.0 and 1.0 read later can be put down to the host.
  ASSERT_EQ(std::system(("DISPLAY=" + display + " xrandr --output screen --brightness 1").c_str()),
            0);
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

  // The saver is forced on before the session begins and confirmed to be on; otherwise the OFF
  // state below would prove nothing.
  ASSERT_EQ(screenSaverState(display, true), XCB_SCREENSAVER_STATE_ON);
  int commands = -1;
  // This pipe leads to the phone tool and not to the host: the test plays the phone's user and
  // sends commands as lines of JSON.
  Child session = spawn(
      {binary("velloro").string(), "session", "--timeout", "10", "--linger", "30"},
      phoneEnvironment, root / "session.out", velloro::test::ChildOptions::inputPipe(&commands));
  ASSERT_TRUE(waitFor([&] { return logHas("session: started"); }, 15s)) << log();
  EXPECT_TRUE(waitFor([&] { return screenSaverState(display) == XCB_SCREENSAVER_STATE_OFF; }));

  const std::string darken = "{\"command\":{\"darken\":{\"_0\":true}}}\n";
  ASSERT_EQ(::write(commands, darken.data(), darken.size()), static_cast<ssize_t>(darken.size()));
  ASSERT_TRUE(waitFor([&] { return logHas("monitors: dark"); })) << log();
  // Read once without polling, so the host must write "monitors: dark" after the gamma ramp has
  // changed, not before.
  EXPECT_EQ(brightness(display), "0.0");
  // SIGKILL cannot be caught, so the host gets no chance to restore the screens on its way out.
  host.stop(SIGKILL);
  ::close(commands);
  session.stop();
  // The gamma ramp belongs to the X server, which outlives the host. Still dark here means that
  // the brightness seen at the end comes from the next start.
  EXPECT_EQ(brightness(display), "0.0");

  startHost({}, false);
  EXPECT_TRUE(waitFor([&] { return logHas("darkening: screens restored after an unclean exit"); }))
      << log();
  // Also read once, so the log line about the restored screens has to follow the change itself.
  EXPECT_EQ(brightness(display), "1.0");
}

// Short-lived modes never start a host: a mistake exits 2 with the usage line, an alert that
// nobody took exits 1 and says why.
TEST_F(HostE2ETest, ShortLivedModesRejectMistakesAndSayWhatTheyDid) {
  const std::string probeUsage = "Usage: velloro-host --probe-display WIDTH HEIGHT\n";
  const std::string notifyUsage = "Usage: velloro-host --notify TITLE [TEXT]\n";
  // One command line with its expected exit status and a text its output must contain. `withBus`
  // asks for a bus to be there, but false does not take a running one away.
  struct Case {
    std::vector<std::string> arguments;
    bool withBus;
    int status;
    std::string said;
  };
  // The order matters: a bus, once started, stays for the cases after it, so the one that expects
  // no session bus has to come before the one that starts it. The display stays empty throughout,
  // which the --login case relies on.
  for (const auto& c : {
           Case{{"--probe-display", "abc"}, false, 2, probeUsage},
           Case{{"--probe-display", "100"}, false, 2, probeUsage},
           Case{{"--probe-display", "", ""}, false, 2, probeUsage},
           Case{{"--notify"}, false, 2, notifyUsage},
           Case{{"--notify", "Title"}, false, 1, "no session bus to reach the host on"},
           Case{{"--notify", "Title"}, true, 1, "no host is running on this session bus"},
           // Started with a desktop session whose display is unknown: no private desktop.
           Case{{"--login"}, false, 1, "no desktop session to serve (DISPLAY is not set)"},
       }) {
    if (c.withBus && !bus) startBus();
    std::vector<std::string> argv = {hostBinary().string()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    Child run = spawn(argv, environment(), root / "run.out");
    // argv[1] is the mode, printed to tell which case failed.
    EXPECT_EQ(run.wait(10s), c.status) << argv[1];
    EXPECT_NE(readFile(root / "run.out").find(c.said), std::string::npos)
        << readFile(root / "run.out");
  }
  EXPECT_FALSE(fs::exists(logFile()));  // nothing started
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
  // " on display :" has 13 characters, and skipping 12 keeps the colon: " on display :7" gives
  // ":7". This local name hides the fixture's member, which is still empty here.
  const std::string display = text.substr(at + 12, text.find('\n', at) - at - 12);
  // awk picks the window ids of the xterm entries from the tree, and xwininfo reports on each.
  // grep ends with 0 as soon as one of them is viewable, which is what the test polls for.
  const std::string viewable =
      "for w in $(DISPLAY=" + display +
      " xwininfo -root -tree | awk '/\"xterm\": \\(/ {print $1}'); do DISPLAY=" + display +
      " xwininfo -id $w; done 2>/dev/null | grep -q IsViewable";
  EXPECT_TRUE(waitFor([&] { return std::system(viewable.c_str()) == 0; }, 10s)) << viewable;
  // The server and its clients go with the host.
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only folders with all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The process name in parentheses may itself hold blanks or parentheses, so parsing starts
    // after the last ')'. For "812 (Xvfb) S 800" the rest is "S 800", giving the state and the
    // parent's pid.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // The direct children are noted while the host still runs, because a process whose parent has
    // ended gets another parent and could not be matched afterwards.
    if (parent == host.pid()) children.push_back(std::stoi(name));
  }
  // Without this check an empty list would let the loop below pass without testing anything.
  EXPECT_FALSE(children.empty());
  EXPECT_EQ(host.stop(), 0);
  for (const pid_t child : children) {
    // Signal 0 delivers nothing and only asks whether the pid exists. An ended child counts as
    // existing until it is reaped, so that has to happen within the five seconds too.
    EXPECT_TRUE(waitFor([&] { return ::kill(child, 0) != 0; }, 5s))
        << "child " << child << " is left";
  }
}

TEST_F(HostE2ETest, TypedCommandsShowAndHideTheCodeAndQuit) {
  startXvfb();
  int keys = -1;
  startHost({}, true, &keys);
  ASSERT_GE(keys, 0);
  ASSERT_TRUE(waitFor([&] { return started(); })) << log() << output();
  // The assertion catches a short or failed write, but returns from this lambda alone and not from
  // the test.
  auto type = [&](const std::string& line) {
    ASSERT_EQ(::write(keys, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  type("s\n");
  EXPECT_TRUE(waitFor([&] { return !lineValue(output(), "Code ").empty(); })) << output();
  // The same key toggles: the first "s" shows the code, the second hides it.
  type("s\n");
  EXPECT_TRUE(waitFor([&] { return output().find("Pairing code hidden.") != std::string::npos; }))
      << output();
  // Two commands in one write, so the host has to split its input at newlines. No phone is paired,
  // so number 1 does not exist and has to be refused with a message.
  type("l\nr 1\n");
  EXPECT_TRUE(waitFor([&] { return output().find("No phone number 1") != std::string::npos; }))
      << output();
  // Options: the login item is an autostart entry; the settings land in the defaults file.
  const auto autostart = root / "config" / "autostart" / "velloro-host.desktop";
  type("o\n");
  ASSERT_TRUE(waitFor([&] { return fs::exists(autostart); })) << output();
  const auto entry = readFile(autostart);
  // The entry has to name the executable by its resolved absolute path, in quotes, and start it
  // with --login.
  EXPECT_NE(entry.find("Exec=\"" + fs::canonical(hostBinary()).string() + "\" --login\n"),
            std::string::npos)
      << entry;
  type("z\n");
  EXPECT_TRUE(waitFor([&] {
    return readFile(root / "config" / "velloro" / "defaults.json").find("\"allowsSleep\": true") !=
           std::string::npos;
  })) << readFile(root / "config" / "velloro" / "defaults.json");
  // A second "o" takes the autostart entry away again.
  type("o\n");
  EXPECT_TRUE(waitFor([&] { return !fs::exists(autostart); }));
  type("q\n");
  // wait, not stop: the host has to end by itself on the typed "q".
  EXPECT_EQ(host.wait(10s), 0);
  ::close(keys);
}

// The lock decides, bus or no bus: a second host opens no port and leaves the first serving.
TEST_F(HostE2ETest, SecondHeadlessHostSaysTheFirstIsRunningAndExitsOne) {
  startXvfb();
  startHost();
  ASSERT_TRUE(waitFor([&] { return started(); })) << log() << output();
  // The ports have to be open before the snapshot below, or the later comparison would see them
  // appear and fail.
  ASSERT_TRUE(waitFor([&] { return !listeningSockets(host.pid()).empty(); })) << output();
  const auto listening = listeningSockets(host.pid());
  // No bus was started in this test, so the second host can learn of the first only by other
  // means.
  Child second = spawn({hostBinary().string(), "--headless", "--session-port", "0"}, environment(),
                       root / "second.out");
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_EQ(readFile(root / "second.out"),
            "Velloro Host is already running (pid " + std::to_string(host.pid()) + ").\n");
  // Equal inodes mean the very same sockets: the first host has neither closed nor reopened its
  // listeners.
  EXPECT_EQ(listeningSockets(host.pid()), listening);
  EXPECT_EQ(host.stop(), 0);

  // A host that ended, however, leaves no lock behind.
  startHost({}, true);
  ASSERT_TRUE(waitFor([&] { return !listeningSockets(host.pid()).empty(); })) << output();
  // Killed this way, the host cannot clean up after itself, yet the next start has to get the lock
  // and listen.
  host.stop(SIGKILL);
  startHost();
  EXPECT_TRUE(waitFor([&] { return !listeningSockets(host.pid()).empty(); })) << output();
}

// Whether or not a virtual display can be made here, the exit status and the last log line
// agree, and that line is in the file once the process has ended.
TEST_F(HostE2ETest, ProbeReportsItsResultAndExits) {
  startXvfb();
  Child probe = spawn({hostBinary().string(), "--probe-display", "1280", "800"}, environment(),
                      root / "probe.out");
  const int status = probe.wait(20s);
  // Read after the process has ended, so its last line must have reached the file by then.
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
  // Asking for help is no mistake: the status is 0, and the text has to mention each option listed
  // below.
  Child help = spawn({hostBinary().string(), "--help"}, environment(), root / "help.out");
  EXPECT_EQ(help.wait(10s), 0);
  const auto text = readFile(root / "help.out");
  for (const char* option :
       {"--headless", "--show-code", "--session-port", "--pairing-port", "--notify"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
}

}  // namespace
