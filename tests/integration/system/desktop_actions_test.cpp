// The system actions against a private Xvfb with openbox and four desktops: the workspace
// row and its ends, show desktop, the XKB layout cycle, gamma darkening (also after the
// process was killed), the screen saver reset, and a server without DPMS.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include "host/input/xcb_xkb.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "host/input/input_injector.h"
#include "host/input/system_actions_desktop.h"
#include "host/platform/log.h"
#include "host/platform/process_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/x_server.h"

// Drives DesktopSystemActions against an X server and a window manager that the fixture starts
// once for the whole suite, and checks the effects over a second X connection: root window
// properties, gamma ramps, key events. X requests take effect later than the call, so results are
// polled with a deadline or forced by a round trip. The binary is also its own victim: with an
// environment variable set, it darkens the screens during static initialisation and waits to be
// killed. The tests share the server, the state directory and the log, so one that changes
// layouts, PATH or ramps must leave them usable.
extern char** environ;

namespace velloro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NoTools final : public ToolRunner {
 public:
  bool runTool(const std::string&, const std::vector<std::string>&) override { return false; }
  bool runToolThen(const std::string&, const std::vector<std::string>&, Exited) override {
    return false;
  }
};

class NoInjector final : public InputInjector {
 public:
  void handle(const InputEvent&) override {}
  void typeText(const std::string&) override {}
  void releaseAll() override {}
  void setDisplayBounds(const DisplayBounds&) override {}
  void buildLayout() override {}
  std::vector<KeyLabel> keyLabels() override { return {}; }
};

// Built on first use, because darkenChild needs it during static initialisation, when a plain
// global might not exist yet.
asio::io_context& mainLoop() {
  static asio::io_context io;
  return io;
}

// The gamma copy sits at the standard path in the child and in the parent alike; that is how a new
// instance finds what a killed one left behind.
std::unique_ptr<DesktopSystemActions> makeActions(ToolRunner& tools, InputInjector& injector,
                                                  SystemActionsSetup setup = {},
                                                  std::string currentDesktop = "") {
  SystemActionPorts ports;
  ports.desktop = DesktopControl::create();
  ports.power = DisplayPower::create();
  ports.gamma = GammaControl::create();
  ports.gammaCopy = Darkening::standardCopy();
  ports.currentDesktop = std::move(currentDesktop);
  return std::make_unique<DesktopSystemActions>(mainLoop(), tools, injector, std::move(setup),
                                                std::move(ports));
}

// Run as a child of this test (VELLORO_DARKEN_AND_WAIT set): darken, say so, wait to be killed.
const bool darkenChild = [] {
  // Runs before main. In a normal run it returns false at once; in the child it never returns, so
  // no test starts there.
  if (!std::getenv("VELLORO_DARKEN_AND_WAIT")) return false;
  NoTools tools;
  NoInjector injector;
  auto actions = makeActions(tools, injector);
  // An empty notice means that darkening had nothing to complain about.
  bool dark = !actions->darkenDisplays();
  std::printf("%s\n", dark ? "dark" : "lit");
  // The child's stdout is a pipe and therefore fully buffered. Without the flush the parent would
  // wait for the line for ever.
  std::fflush(stdout);
  // pause() returns after a handled signal, hence the loop. As the scope is never left, the
  // destructor of the actions cannot restore the screens.
  for (;;) ::pause();
}();

// Checks every 20 ms and once more after the deadline, so a condition that came true during the
// last sleep still counts. The predicate runs many times and must bear that.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A client of its own, so that what it reads is the server's state. The connection is public
// because tests also send requests through it.
class Probe {
 public:
  explicit Probe(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  }
  ~Probe() { xcb_disconnect(c); }

  // Reads one 32-bit value from the root window. The atom is created if it does not exist, and a
  // property that is not set has length 0 instead of 4, which gives nullopt. Comparing the result
  // with a number is then false, so callers can poll until the property appears.
  std::optional<std::uint32_t> cardinal(const char* name) {
    auto* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!atom) return std::nullopt;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::free(atom);
    std::optional<std::uint32_t> value;
    if (reply && xcb_get_property_value_length(reply) == 4) {
      value = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return value;
  }

  xcb_randr_crtc_t firstCrtc() {
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr);
    auto crtc = xcb_randr_get_screen_resources_current_crtcs(resources)[0];
    std::free(resources);
    return crtc;
  }
  std::vector<std::uint16_t> red() {
    auto* reply =
        xcb_randr_get_crtc_gamma_reply(c, xcb_randr_get_crtc_gamma(c, firstCrtc()), nullptr);
    std::vector<std::uint16_t> out(
        xcb_randr_get_crtc_gamma_red(reply),
        xcb_randr_get_crtc_gamma_red(reply) + xcb_randr_get_crtc_gamma_red_length(reply));
    std::free(reply);
    return out;
  }
  std::uint8_t screenSaverState() {
    auto* reply = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr);
    // 0xff is none of the protocol's states, so after a failed query a waiting test simply goes on
    // polling.
    auto state = reply ? reply->state : 0xff;
    std::free(reply);
    return state;
  }

  xcb_connection_t* c;
  xcb_window_t root;
};

// An empty ramp proves nothing about darkness and counts as not zero.
bool allZero(const std::vector<std::uint16_t>& values) {
  return !values.empty() &&
         std::all_of(values.begin(), values.end(), [](std::uint16_t v) { return v == 0; });
}

void setLayouts(const std::string& layouts) {
  ASSERT_EQ(std::system(("setxkbmap -layout " + layouts).c_str()), 0);
}

class DesktopActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state = new std::string("/tmp/velloro-desktop-actions-XXXXXX");
    // mkdtemp replaces the XXXXXX in place, so afterwards the string holds the real path.
    if (!::mkdtemp(state->data())) std::abort();
    ::setenv("XDG_STATE_HOME", state->c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", state->c_str(), 1);
    xvfb = new test::PrivateX("1280x800x24");
    ASSERT_TRUE(xvfb->running());
    // From here on, clients started without a display name, such as openbox and setxkbmap, reach
    // this server.
    xvfb->select();
    auto config = fs::path(*state) / "rc.xml";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // openbox reads it.
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n"
                             "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                             "<desktops><number>4</number></desktops></openbox_config>\n";
    windowManager = new test::ChildProcess({"openbox", "--config-file", config.string()}, {});
    // A known ramp that is not black: Xvfb starts with an empty one.
    Probe probe(xvfb->name());
    {
      std::vector<std::uint16_t> ramp(256);
      // The last entry is 255 * 200 = 51000, which fits in 16 bits. Only entry 0 is zero.
      for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint16_t>(i * 200);
      xcb_randr_set_crtc_gamma(probe.c, probe.firstCrtc(), 256, ramp.data(), ramp.data(),
                               ramp.data());
      // A round trip, so that the ramp is in place before a test reads it over another connection.
      std::free(xcb_get_input_focus_reply(probe.c, xcb_get_input_focus(probe.c), nullptr));
    }
    // The property shows 4 once openbox has read its configuration, and the workspace test needs
    // all four desktops.
    ASSERT_TRUE(waitFor([&] { return probe.cardinal("_NET_NUMBER_OF_DESKTOPS") == 4u; }));
  }
  static void TearDownTestSuite() {
    // The window manager goes first, while the server it is connected to still runs.
    delete windowManager;
    delete xvfb;
    fs::remove_all(*state);
  }

  // Flushes first so that recent messages are in the file, then drops everything up to the first
  // space of each line, so tests can compare the bare message. A line without a space stays whole,
  // since npos + 1 is 0. The log covers the whole suite, not just the running test.
  std::vector<std::string> logged() {
    flushLog();
    std::vector<std::string> lines;
    std::ifstream file(*state + "/velloro/VelloroHost.log");
    for (std::string line; std::getline(file, line);)
      lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  static std::string* state;
  static test::PrivateX* xvfb;
  static test::ChildProcess* windowManager;
  NoTools tools;
  NoInjector injector;
};

std::string* DesktopActions::state = nullptr;
test::PrivateX* DesktopActions::xvfb = nullptr;
test::ChildProcess* DesktopActions::windowManager = nullptr;

TEST_F(DesktopActions, WorkspacesMoveOneAtATimeAndStopAtTheEnds) {
  auto actions = makeActions(tools, injector);
  Probe probe(xvfb->name());
  ASSERT_TRUE(waitFor([&] { return probe.cardinal("_NET_CURRENT_DESKTOP") == 0u; }));
  EXPECT_EQ(actions->spaceLeft(), std::nullopt);
  // That nothing happens cannot be polled for, so a wrong move gets 200 ms to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(probe.cardinal("_NET_CURRENT_DESKTOP"), 0u);
  for (std::uint32_t next : {1u, 2u, 3u}) {
    actions->spaceRight();
    // Each step is awaited before the next, so a jump over a workspace would be noticed.
    EXPECT_TRUE(waitFor([&] { return probe.cardinal("_NET_CURRENT_DESKTOP") == next; })) << next;
  }
  EXPECT_EQ(actions->spaceRight(), std::nullopt);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(probe.cardinal("_NET_CURRENT_DESKTOP"), 3u);
  actions->spaceLeft();
  EXPECT_TRUE(waitFor([&] { return probe.cardinal("_NET_CURRENT_DESKTOP") == 2u; }));
  // Two steps without a wait between them must go from 2 to 0. If the second step started from a
  // stale value of 2, the row would stop at 1.
  actions->spaceLeft();
  actions->spaceLeft();
  EXPECT_TRUE(waitFor([&] { return probe.cardinal("_NET_CURRENT_DESKTOP") == 0u; }));
}

TEST_F(DesktopActions, ShowDesktopToggles) {
  auto actions = makeActions(tools, injector);
  Probe probe(xvfb->name());
  // The property may not exist before the first toggle; that counts as not showing the desktop.
  const bool before = probe.cardinal("_NET_SHOWING_DESKTOP").value_or(0) != 0;
  EXPECT_EQ(actions->showDesktop(), std::nullopt);
  EXPECT_TRUE(
      waitFor([&] { return probe.cardinal("_NET_SHOWING_DESKTOP") == std::uint32_t{!before}; }));
  // The second toggle also puts the state back for the tests that follow.
  actions->showDesktop();
  EXPECT_TRUE(
      waitFor([&] { return probe.cardinal("_NET_SHOWING_DESKTOP") == std::uint32_t{before}; }));
}

// A focused window of the test's own that reports which keys arrive.
class KeyWindow {
 public:
  explicit KeyWindow(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    // Structure events are needed for the map notification awaited below, key presses for the
    // tests.
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                      &events);
    xcb_map_window(c, window);
    xcb_flush(c);
    // X refuses to focus a window that is not viewable yet, so the focus request has to wait for
    // the map.
    waitFor([&] { return next(XCB_MAP_NOTIFY).has_value(); });
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    // After this round trip the focus is set, and keys injected over another connection land here.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  ~KeyWindow() { xcb_disconnect(c); }

  // The detail (keycode) of the next event of `type`.
  std::optional<std::uint8_t> next(std::uint8_t type) {
    // Events of other types met on the way are thrown away, so the order in which types are asked
    // for matters.
    while (auto* event = xcb_poll_for_event(c)) {
      // The top bit only marks events that a client sent with SendEvent; the type is in the other
      // seven.
      const bool match = (event->response_type & 0x7f) == type;
      // Read before the event is freed. It is a keycode only for key events; for a map
      // notification just the presence of a result means something.
      const auto detail = reinterpret_cast<xcb_key_press_event_t*>(event)->detail;
      std::free(event);
      if (match) return detail;
    }
    return std::nullopt;
  }
  std::optional<std::uint8_t> pressed() {
    std::optional<std::uint8_t> key;
    // The lambda stores the key itself, so the event that ends the wait is also the one returned.
    waitFor([&] { return (key = next(XCB_KEY_PRESS)).has_value(); }, 2s);
    return key;
  }

  xcb_connection_t* c;
  xcb_window_t window;
};

TEST_F(DesktopActions, NextLayoutCyclesThroughTheKeyboardGroupsAndChordsFollow) {
  setLayouts("us,de,ru");
  asio::io_context io;
  auto keys = InputInjector::create(io);
  auto actions = makeActions(tools, *keys);
  KeyWindow window(xvfb->name());
  // The key that types "z": Z on a US keyboard (keycode 52), Y's place on a German one (29).
  auto typedZ = [&] {
    // Rebuilt before each chord, because the group in use may have changed since the last one.
    keys->buildLayout();
    keys->handle(input::Chord{"z", {}});
    io.run_for(300ms);
    return window.pressed();
  };
  EXPECT_EQ(typedZ(), std::optional<std::uint8_t>{52});
  EXPECT_EQ(actions->selectNextInputSource(), "German");
  EXPECT_EQ(typedZ(), std::optional<std::uint8_t>{29});
  {
    // A desktop with a layout per window (MATE) locks the focused window's group on a focus
    // change: the layout in use is what counts.
    Probe probe(xvfb->name());
    // Each connection has to announce XKB before the server accepts its other XKB requests.
    xcb_xkb_use_extension_reply_t* use =
        xcb_xkb_use_extension_reply(probe.c, xcb_xkb_use_extension(probe.c, 1, 0), nullptr);
    std::free(use);
    // Locks only the group; the zero masks leave the modifiers alone. The change comes from
    // another client, so a layout remembered from the last selection would give the wrong answer
    // here.
    xcb_xkb_latch_lock_state(probe.c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, XCB_XKB_GROUP_1, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(probe.c, xcb_get_input_focus(probe.c), nullptr));
    EXPECT_EQ(actions->currentInputSource(), "English (US)");
    xcb_xkb_latch_lock_state(probe.c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, XCB_XKB_GROUP_2, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(probe.c, xcb_get_input_focus(probe.c), nullptr));
    EXPECT_EQ(actions->currentInputSource(), "German");
  }
  // The cycle goes on from German, the group locked from outside just above, and wraps to the
  // first layout after the last.
  EXPECT_EQ(actions->selectNextInputSource(), "Russian");
  EXPECT_EQ(actions->selectNextInputSource(), "English (US)");
  EXPECT_EQ(typedZ(), std::optional<std::uint8_t>{52});
  setLayouts("us");
  // With a single layout there is nothing to switch to. This also leaves a plain US keyboard
  // behind.
  EXPECT_EQ(actions->selectNextInputSource(), std::nullopt);
}

// Lockers are programs on PATH that write their name down and exit with a given status; the
// lock shortcut "locks" when the focused window sees Control-Alt-L.
TEST_F(DesktopActions, LockMovesOnWhenALockerFailsAndSaysWhenNothingLocked) {
  setLayouts("us");
  const auto bin = fs::path(*state) / "lockers";
  fs::create_directories(bin);
  const auto ran = bin / "ran";
  // Kept so that the search path can be put back after the loop.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // For example, locker("loginctl", 1) writes a script that appends "loginctl" to the ran file and
  // exits with 1. The file therefore shows which lockers ran and in what order.
  auto locker = [&](const std::string& name, int status) {
    std::ofstream(bin / name) << "#!/bin/sh\necho " << name << " >> " << ran.string() << "\nexit "
                              << status << "\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  struct Case {
    int xflock4;
    bool shortcutLocks;
    std::string ran;
    SystemActions::Notice notice;
  };
  // The first case stops at the locker that succeeds. The other two fail through all three
  // programs and reach the shortcut, which locks in one and not in the other.
  for (const auto& c : std::vector<Case>{
           {0, false, "xflock4\n", std::nullopt},
           {1, true, "xflock4\nloginctl\nxdg-screensaver\n", std::nullopt},
           {1, false, "xflock4\nloginctl\nxdg-screensaver\n",
            "Nothing on this computer could lock the screen."},
       }) {
    locker("xflock4", c.xflock4);
    locker("loginctl", 1);
    locker("xdg-screensaver", 4);
    // The scripts append, so the names from the previous case have to go.
    fs::remove(ran);
    auto& io = mainLoop();
    // The loop is shared between cases and may have stopped when it ran out of work.
    io.restart();
    // Real processes are needed here, because the exit status of the scripts decides what is tried
    // next.
    ProcessRunner runner(io);
    auto keys = InputInjector::create(io);
    KeyWindow window(xvfb->name());
    bool shortcut = false;
    SystemActionsSetup setup;
    // Every waiting key press is taken on each call, and shortcut stays true once keycode 46, the
    // L key, was seen. In the last case the answer is still false, as if the desktop had ignored
    // the shortcut.
    setup.screenLocked = [&] {
      while (auto key = window.next(XCB_KEY_PRESS)) shortcut = shortcut || *key == 46;
      return shortcut && c.shortcutLocks;
    };
    // Where the lock is expected, 20 seconds leave room for a slow machine. Where it never comes,
    // the whole wait is spent, so it is short.
    setup.lockShortcutWait = c.shortcutLocks ? std::chrono::milliseconds(20s) : 1s;
    auto actions = makeActions(runner, *keys, std::move(setup), "XFCE");
    // The outer optional tells whether an answer came at all; the inner one is empty when the
    // screen was locked.
    std::optional<SystemActions::Notice> answer;
    actions->lockScreen([&](SystemActions::Notice notice) { answer = notice; });
    // Longer than the longest shortcut wait, so the actions give their answer before the test
    // gives up.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!answer && std::chrono::steady_clock::now() < limit) io.run_for(50ms);
    ASSERT_TRUE(answer) << c.ran;
    EXPECT_EQ(*answer, c.notice) << c.ran;
    std::ifstream file(ran);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), c.ran);
    if (c.xflock4 != 0) {
      EXPECT_TRUE(shortcut) << "the shortcut reached the focused window";
    }
  }
  ::setenv("PATH", path.c_str(), 1);
  const auto lines = logged();
  // At least once, since two of the cases get as far as xdg-screensaver.
  EXPECT_GE(std::count(lines.begin(), lines.end(),
                       "system: xdg-screensaver could not lock the screen (exit status 4)"),
            1);
}

TEST_F(DesktopActions, DarkeningZeroesTheRampsAndRestoresThem) {
  Probe probe(xvfb->name());
  const auto original = probe.red();
  // If the ramp were already black, darkening would prove nothing.
  ASSERT_FALSE(allZero(original));
  {
    auto actions = makeActions(tools, injector);
    EXPECT_EQ(actions->darkenDisplays(), std::nullopt);
    EXPECT_TRUE(allZero(probe.red()));
    actions->restoreDisplays();
    EXPECT_EQ(probe.red(), original);
    // Left dark on purpose, so that the end of the block has something to restore.
    actions->darkenDisplays();
    EXPECT_TRUE(allZero(probe.red()));
  }
  // Going away restores too.
  EXPECT_EQ(probe.red(), original);
  // An orderly restore leaves no gamma copy on disk.
  EXPECT_FALSE(fs::exists(Darkening::standardCopy()));
}

TEST_F(DesktopActions, AKilledProcessLeavesDarkScreensThatTheNextStartRestores) {
  Probe probe(xvfb->name());
  const auto original = probe.red();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the write end of the pipe, on which it reports "dark" or "lit".
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env;
  // The child needs the whole environment, above all the display and the state directory set by
  // the fixture.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("VELLORO_DARKEN_AND_WAIT=1");
  std::vector<char*> envp;
  // Pointers are taken only once env is complete, because adding a string could move the others.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that dies early gives end of file instead of a
  // read that never returns.
  close(out[1]);
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  EXPECT_EQ(line, "dark");
  EXPECT_TRUE(allZero(probe.red()));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Ramps belong to the server and outlast the client that set them, and SIGKILL lets no
  // destructor run.
  EXPECT_TRUE(allZero(probe.red()));

  // Creating the actions is enough to restore the ramps; no other call is made.
  auto next = makeActions(tools, injector);
  EXPECT_EQ(probe.red(), original);
  auto lines = logged();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "darkening: screens restored after an unclean exit"),
      lines.end());
}

TEST_F(DesktopActions, WakeEndsTheScreenSaver) {
  auto actions = makeActions(tools, injector);
  Probe probe(xvfb->name());
  xcb_force_screen_saver(probe.c, XCB_SCREEN_SAVER_ACTIVE);
  // xcb only queues the request, and nothing below is certain to send it before the state is
  // polled.
  xcb_flush(probe.c);
  ASSERT_TRUE(waitFor([&] { return probe.screenSaverState() == XCB_SCREENSAVER_STATE_ON; }));
  actions->declareUserActivity();
  EXPECT_TRUE(waitFor([&] { return probe.screenSaverState() == XCB_SCREENSAVER_STATE_OFF; }));
}

TEST_F(DesktopActions, WithoutDpmsTheDisplayCannotBeTurnedOffAndThatIsLoggedOnce) {
  auto actions = makeActions(tools, injector);
  EXPECT_EQ(actions->displaySleepRefusal(), "This display cannot be turned off.");
  // The second call must give the same answer without a second log line.
  EXPECT_EQ(actions->displaySleepRefusal(), "This display cannot be turned off.");
  auto lines = logged();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "display power: this X server has no DPMS, the screens cannot be turned off"),
      1);
}

}  // namespace
}  // namespace velloro
