// The system actions over recording fakes of every desktop port: which call each action
// makes, the ends of the workspace row, the layout cycle, the lock fallbacks, the notices.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "host/display/darkening.h"
#include "host/input/input_injector.h"
#include "host/input/system_actions_desktop.h"
#include "host/platform/log.h"
#include "host/platform/process_runner.h"

namespace velloro {
namespace {

using Calls = std::vector<std::string>;

// Queries answer from the public fields and leave no trace; requests for a change are written to
// the shared list. Tests alter the fields between calls to play another desktop state.
class FakeDesktop final : public DesktopControl {
 public:
  explicit FakeDesktop(Calls& calls) : calls(calls) {}
  std::optional<Desktops> desktops() override { return spaces; }
  bool switchDesktop(std::uint32_t index) override {
    calls.push_back("desktop " + std::to_string(index));
    return true;
  }
  std::optional<bool> showingDesktop() override { return showing; }
  bool setShowingDesktop(bool value) override {
    calls.push_back(value ? "show desktop" : "hide desktop");
    return true;
  }
  std::optional<Layouts> layouts() override { return keyboard; }
  // The request is recorded even when selects is false, so a refused switch still shows up as an
  // attempt.
  bool selectLayout(std::uint32_t group) override {
    calls.push_back("layout " + std::to_string(group));
    return selects;
  }
  // No value means the desktop has no shortcuts of its own to use. Nothing is recorded then, and
  // the action goes on to the direct calls such as switchDesktop.
  std::optional<ShortcutOutcome> stepDesktopByShortcut(int step) override {
    if (shortcut) calls.push_back("shortcut step " + std::to_string(step));
    return shortcut;
  }
  std::optional<ShortcutOutcome> showDesktopByShortcut() override {
    if (shortcut) calls.push_back("shortcut desktop");
    return shortcut;
  }
  Calls& calls;
  std::optional<ShortcutOutcome> shortcut;  // a desktop switched by its own shortcuts
  std::optional<Desktops> spaces = Desktops{0, 4};
  std::optional<bool> showing = false;
  std::optional<Layouts> keyboard;
  bool selects = true;
};

// The destructor is what shows that an inhibitor was let go, so the list of calls has to outlive
// each hold.
class FakeHold final : public SessionHold {
 public:
  FakeHold(Calls& calls, std::string name) : calls(calls), name(std::move(name)) {}
  ~FakeHold() override { calls.push_back("release " + name); }
  Calls& calls;
  std::string name;
};

// The error text is filled in on success as well, so an action has to judge by the returned bool
// and not by whether the text is empty.
class FakeSession final : public DesktopSession {
 public:
  explicit FakeSession(Calls& calls) : calls(calls) {}
  bool lockSession(std::string& error) override {
    calls.push_back("logind lock");
    error = "org.freedesktop.login1.NoSessionForPID";
    return locks;
  }
  bool lockScreenSaver(std::string& error) override {
    calls.push_back("screensaver lock");
    error = "org.freedesktop.DBus.Error.ServiceUnknown";
    return saverLocks;
  }
  bool suspend(std::string& error) override {
    calls.push_back("logind suspend");
    error = "org.freedesktop.DBus.Error.AccessDenied";
    return suspends;
  }
  std::unique_ptr<SessionHold> inhibit(const std::string& what, const std::string& why,
                                       std::string& error) override {
    calls.push_back("inhibit " + what + " " + why);
    error = "org.freedesktop.DBus.Error.AccessDenied";
    // A refusal is a null hold, and with no hold there is no "release" line later either.
    return inhibits ? std::make_unique<FakeHold>(calls, what) : nullptr;
  }
  std::unique_ptr<SessionHold> inhibitScreenSaver(const std::string& why) override {
    calls.push_back("screensaver inhibit " + why);
    return std::make_unique<FakeHold>(calls, "screensaver");
  }
  bool simulateUserActivity() override {
    calls.push_back("screensaver activity");
    return true;
  }
  Calls& calls;
  bool locks = true, saverLocks = true, suspends = true, inhibits = true;
};

class FakePower final : public DisplayPower {
 public:
  explicit FakePower(Calls& calls) : calls(calls) {}
  bool hasDpms() override { return dpms; }
  bool forceDpms(bool on) override {
    calls.push_back(on ? "dpms on" : "dpms off");
    return true;
  }
  void resetScreenSaver() override { calls.push_back("screensaver reset"); }
  Calls& calls;
  bool dpms = true;
};

// Screens as the window system lists them: a ramp of size 0 is a driver without gamma.
class FakeGamma final : public GammaControl {
 public:
  std::string displayName() override { return "fake"; }
  std::vector<std::uint32_t> activeCrtcs() override {
    std::vector<std::uint32_t> active;
    for (const auto& entry : ramps) active.push_back(entry.first);
    return active;
  }
  // The lookup uses at(), so a CRTC that was never listed throws instead of quietly adding a
  // screen.
  std::optional<GammaRamp> gamma(std::uint32_t crtc) override {
    if (ramps.at(crtc).red.empty()) return std::nullopt;
    return ramps.at(crtc);
  }
  bool setGamma(std::uint32_t crtc, const GammaRamp& ramp) override {
    ramps.at(crtc) = ramp;
    return true;
  }
  std::map<std::uint32_t, GammaRamp> ramps;
};

// Starts no process: it records the command line and reports the exit status the test has chosen
// for that program.
class FakeTools final : public ToolRunner {
 public:
  FakeTools(Calls& calls, asio::io_context& io) : calls(calls), io(io) {}
  bool runTool(const std::string& path, const std::vector<std::string>& arguments) override {
    return runToolThen(path, arguments, nullptr);
  }
  // The return value tells only whether the tool started. The exit status is posted to io, so it
  // arrives after this call has returned and only once the test runs the context. When starts is
  // false the callback is never called, and the caller has to move on by the return value alone.
  bool runToolThen(const std::string& path, const std::vector<std::string>& arguments,
                   Exited exited) override {
    std::string line = "run " + path;
    for (const auto& a : arguments) line += " " + a;
    calls.push_back(line);
    if (!starts) return false;
    // A program listed with no value reports no exit status at all, which differs from an unlisted
    // one, which reports success.
    auto status = statuses.contains(path) ? statuses[path] : std::optional<int>(0);
    if (exited) asio::post(io, [exited, status] { exited(status); });
    return true;
  }
  Calls& calls;
  asio::io_context& io;
  bool starts = true;
  std::map<std::string, std::optional<int>> statuses;  // 0 for programs not named
};

class FakeInjector final : public InputInjector {
 public:
  explicit FakeInjector(Calls& calls) : calls(calls) {}
  void handle(const InputEvent& event) override {
    // Only chords are recorded, since the lock shortcut is the one thing these tests expect from
    // the injector; other input events are dropped.
    if (auto chord = std::get_if<input::Chord>(&event)) {
      calls.push_back("chord " + chord->character + " " +
                      std::to_string(chord->modifiers.rawValue));
    }
  }
  void typeText(const std::string&) override {}
  void releaseAll() override {}
  void setDisplayBounds(const DisplayBounds&) override {}
  void buildLayout() override {}
  std::vector<KeyLabel> keyLabels() override { return {}; }
  Calls& calls;
};

// Flushing first matters because lines are written on another thread. Each line loses its
// timestamp, which is the part up to the first space; in a line without a space npos + 1 wraps to
// 0 and the whole line stays.
std::vector<std::string> logged() {
  flushLog();
  std::vector<std::string> lines;
  std::ifstream file(std::string(std::getenv("XDG_STATE_HOME")) + "/velloro/VelloroHost.log");
  for (std::string line; std::getline(file, line);)
    lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

// Counts whole lines that are equal, so the text has to match exactly, without the timestamp.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Builds the actions over fresh fakes for each make(), all writing to one list so that the order
// between ports can be checked too.
class Actions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static makes one folder per process. The log file in it is shared by the tests, and its
    // lines add up; hence the checks for at least one line, or for one more than before.
    static std::string folder = [] {
      std::string path = "/tmp/velloro-actions-test-XXXXXX";
      if (!::mkdtemp(path.data())) std::abort();
      return path;
    }();
    ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
  }

  // May be called again within a test. The new actions replace the old ones, so the fakes owned by
  // the earlier set are destroyed and the raw pointers below refer to the new set.
  void make(std::string currentDesktop = "", std::map<std::string, std::string> settings = {},
            std::unique_ptr<GammaControl> gamma = nullptr) {
    SystemActionPorts ports;
    ports.gamma = std::move(gamma);
    ports.gammaCopy = std::filesystem::path(::getenv("XDG_STATE_HOME")) / "gamma.json";
    auto desktopFake = std::make_unique<FakeDesktop>(calls);
    auto sessionFake = std::make_unique<FakeSession>(calls);
    auto powerFake = std::make_unique<FakePower>(calls);
    // The raw pointers are taken before ownership moves into the ports. They stay valid only as
    // long as the actions live, so they must not be used after actions.reset().
    desktop = desktopFake.get();
    session = sessionFake.get();
    power = powerFake.get();
    ports.desktop = std::move(desktopFake);
    ports.session = std::move(sessionFake);
    ports.power = std::move(powerFake);
    ports.currentDesktop = std::move(currentDesktop);
    SystemActionsSetup setup;
    // Reads the member at each call, so a test can change the lock state after make().
    setup.screenLocked = [this] { return locked; };
    // With no wait, the check after the lock shortcut comes due as soon as the context runs and
    // the test does not sleep.
    setup.lockShortcutWait = std::chrono::milliseconds(0);
    // The map is captured by copy because the function outlives this call and its parameter.
    setup.setting = [settings](const std::string& key) -> std::optional<std::string> {
      auto found = settings.find(key);
      if (found == settings.end()) return std::nullopt;
      return found->second;
    };
    actions = std::make_unique<DesktopSystemActions>(io, tools, injector, std::move(setup),
                                                     std::move(ports));
    // Drops whatever setting up recorded, including holds released by the actions just replaced,
    // so a test sees only its own calls.
    calls.clear();
  }
  // Hands over the calls so far and leaves the list empty, so each check covers only what came
  // after the previous one.
  Calls take() { return std::exchange(calls, {}); }

  // The order of these members counts. The actions come last and are destroyed first, while the
  // context, the list, the tools and the injector they refer to still exist; a hold released at
  // that moment still writes to the list.
  asio::io_context io;
  Calls calls;
  bool locked = false;
  FakeTools tools{calls, io};
  FakeInjector injector{calls};
  FakeDesktop* desktop = nullptr;
  FakeSession* session = nullptr;
  FakePower* power = nullptr;
  std::unique_ptr<DesktopSystemActions> actions;
};

TEST_F(Actions, WorkspacesStopAtBothEnds) {
  make();
  struct Case {
    std::uint32_t current;
    int step;
    Calls expected;
  };
  // With four workspaces the indexes run from 0 to 3. From 2 a step left asks for 1 and a step
  // right for 3, while a step beyond 0 or 3 makes no call and gives no notice, as there is no
  // wrapping round.
  for (const auto& c : std::vector<Case>{{0, -1, {}},
                                         {0, +1, {"desktop 1"}},
                                         {2, -1, {"desktop 1"}},
                                         {2, +1, {"desktop 3"}},
                                         {3, +1, {}}}) {
    desktop->spaces = DesktopControl::Desktops{c.current, 4};
    auto notice = c.step < 0 ? actions->spaceLeft() : actions->spaceRight();
    EXPECT_EQ(notice, std::nullopt);
    EXPECT_EQ(take(), c.expected) << c.current << " " << c.step;
  }
  // An unknown row and a row of one get the same notice, unlike the silent ends of a longer row.
  for (auto spaces : {std::optional<DesktopControl::Desktops>{},
                      std::optional<DesktopControl::Desktops>{{0, 1}}}) {
    desktop->spaces = spaces;
    EXPECT_EQ(actions->spaceRight(), "This desktop has only one workspace.");
    EXPECT_TRUE(take().empty());
  }
}

// Where the window manager's own shortcuts serve, they alone are used, and one that is not set
// is the phone's notice.
TEST_F(Actions, ShortcutDesktopsSayWhyNothingHappened) {
  make();
  // The flag says that the shortcut did its work, so the empty message beside it is not shown.
  desktop->shortcut = DesktopControl::ShortcutOutcome{true, {}};
  EXPECT_EQ(actions->spaceLeft(), std::nullopt);
  EXPECT_EQ(actions->spaceRight(), std::nullopt);
  EXPECT_EQ(actions->showDesktop(), std::nullopt);
  EXPECT_EQ(take(), (Calls{"shortcut step -1", "shortcut step 1", "shortcut desktop"}));
  desktop->shortcut = DesktopControl::ShortcutOutcome{false, "No shortcut is set."};
  EXPECT_EQ(actions->spaceRight(), "No shortcut is set.");
  EXPECT_EQ(actions->showDesktop(), "No shortcut is set.");
  EXPECT_EQ(take(), (Calls{"shortcut step 1", "shortcut desktop"}));
}

TEST_F(Actions, ShowDesktopToggles) {
  make();
  desktop->showing = false;
  EXPECT_EQ(actions->showDesktop(), std::nullopt);
  desktop->showing = true;
  actions->showDesktop();
  EXPECT_EQ(take(), (Calls{"show desktop", "hide desktop"}));
  // No value means the state is unknown, so there is nothing to toggle and the user gets a notice.
  desktop->showing.reset();
  EXPECT_EQ(actions->showDesktop(), "The window manager cannot show the desktop.");
}

TEST_F(Actions, OverviewCommands) {
  struct Case {
    std::string desktop;
    std::map<std::string, std::string> settings;
    bool appWindows;
    Calls expected;
  };
  const std::string gnome =
      "run gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell --method "
      "org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive <true>";
  const std::string kde =
      "run dbus-send --session --type=method_call --dest=org.kde.kglobalaccel /component/kwin "
      "org.kde.kglobalaccel.Component.invokeShortcut string:";
  // A command from the settings wins over the one built in for the desktop. It is split the way a
  // shell does it: quotes group words and disappear, and \" inside double quotes leaves a plain
  // quote. A desktop name may be a colon-separated list, as in "ubuntu:GNOME", and XFCE has the
  // same window list for both actions.
  for (const auto& c : std::vector<Case>{
           {"ubuntu:GNOME", {}, false, {gnome}},
           {"KDE", {}, false, {kde + "Overview"}},
           {"KDE", {}, true, {kde + "ExposeClass"}},
           {"KDE",
            {{"appWindowsCommand", "my-tool --all 'two words' \"say \\\"hi\\\"\""}},
            true,
            {"run my-tool --all two words say \"hi\""}},
           {"GNOME", {{"missionControlCommand", "skippy-xd"}}, false, {"run skippy-xd"}},
           {"XFCE", {}, false, {"run xfdesktop --windowlist"}},
           {"XFCE", {}, true, {"run xfdesktop --windowlist"}},
       }) {
    make(c.desktop, c.settings);
    auto notice = c.appWindows ? actions->appWindows() : actions->missionControl();
    EXPECT_EQ(notice, std::nullopt) << c.desktop;
    EXPECT_EQ(take(), c.expected) << c.desktop;
  }
  // No setting, an empty one and one with an unclosed quote all end the same way: nothing runs and
  // the notice appears.
  for (const auto& settings : std::vector<std::map<std::string, std::string>>{
           {}, {{"missionControlCommand", ""}}, {{"missionControlCommand", "broken 'quote"}}}) {
    make("LXDE", settings);
    EXPECT_EQ(actions->missionControl(), "This desktop has no overview.");
    EXPECT_TRUE(take().empty());
  }
  EXPECT_GE(count(logged(),
                  "system: no overview command for this desktop (setting "
                  "missionControlCommand)"),
            1u);
}

TEST_F(Actions, NextLayoutCyclesThroughTheGroups) {
  make();
  // The third group has no name. It can still be selected, and the user then reads "changed" in
  // place of a name.
  const std::vector<std::string> names{"English (US)", "German", ""};
  struct Case {
    std::uint32_t current;
    std::optional<std::string> name;
    std::string selected;
  };
  // From group 1 the next is 2, and from 2 it wraps to 0. A current group of 7 lies outside the
  // three, and the cycle starts again at 0; plain (7 + 1) % 3 would have given 2.
  for (const auto& c : std::vector<Case>{{0, "German", "layout 1"},
                                         {1, "changed", "layout 2"},
                                         {2, "English (US)", "layout 0"},
                                         {7, "English (US)", "layout 0"}}) {
    desktop->keyboard = DesktopControl::Layouts{names, c.current};
    EXPECT_EQ(actions->selectNextInputSource(), c.name);
    EXPECT_EQ(take(), Calls{c.selected});
  }
  desktop->keyboard = DesktopControl::Layouts{names, 1};
  EXPECT_EQ(actions->currentInputSource(), "German");
  desktop->keyboard = DesktopControl::Layouts{names, 2};
  EXPECT_EQ(actions->currentInputSource(), "changed");
  // When the switch is refused no name is returned, since the layout did not change. A single
  // layout and an unknown list give nothing either.
  desktop->selects = false;
  EXPECT_EQ(actions->selectNextInputSource(), std::nullopt);
  desktop->keyboard = DesktopControl::Layouts{{"English (US)"}, 0};
  EXPECT_EQ(actions->selectNextInputSource(), std::nullopt);
  desktop->keyboard.reset();
  EXPECT_EQ(actions->selectNextInputSource(), std::nullopt);
  EXPECT_EQ(actions->currentInputSource(), std::nullopt);
}

TEST_F(Actions, LockTriesEachWayUntilOneLocks) {
  // These two calls open each attempt that gets past logind, so the expected lists below hold only
  // what follows them.
  const Calls fallback{"logind lock", "screensaver lock"};
  auto then = [&](Calls more) {
    auto all = fallback;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::string none = "Nothing on this computer could lock the screen.";
  struct Case {
    std::string desktop;
    bool logind, saver, starts;
    std::map<std::string, std::optional<int>> statuses;
    bool lockedByShortcut;
    Calls expected;
    SystemActions::Notice notice;
  };
  // The chain stops at the first way that works. In the first MATE case the screensaver tool ends
  // without an exit status, which counts as a failure, and loginctl then reports 0, so
  // xdg-screensaver never runs. In the last case no tool starts and the shortcut leaves the screen
  // unlocked, so the notice says that nothing worked.
  for (const auto& c : std::vector<Case>{
           {"", true, false, true, {}, false, {"logind lock"}, std::nullopt},
           {"KDE", false, true, true, {}, false, fallback, std::nullopt},
           {"XFCE", false, false, true, {}, false, then({"run xflock4"}), std::nullopt},
           // A tool that fails by its exit status passes the turn on, down to the shortcut.
           {"XFCE",
            false,
            false,
            true,
            {{"xflock4", 1}, {"loginctl", 1}, {"xdg-screensaver", 4}},
            true,
            then({"run xflock4", "run loginctl lock-session", "run xdg-screensaver lock",
                  "chord l 12"}),
            std::nullopt},
           {"MATE",
            false,
            false,
            true,
            {{"mate-screensaver-command", std::nullopt}},
            false,
            then({"run mate-screensaver-command --lock", "run loginctl lock-session"}),
            std::nullopt},
           {"MATE",
            false,
            false,
            false,
            {},
            false,
            then({"run mate-screensaver-command --lock", "run loginctl lock-session",
                  "run xdg-screensaver lock", "chord l 12"}),
            none},
       }) {
    make(c.desktop);
    session->locks = c.logind;
    session->saverLocks = c.saver;
    tools.starts = c.starts;
    tools.statuses = c.statuses;
    // Stands for the state seen after the shortcut: true means the chord locked the screen, which
    // ends the chain without a notice.
    locked = c.lockedByShortcut;
    std::vector<SystemActions::Notice> answers;
    actions->lockScreen([&](SystemActions::Notice notice) { answers.push_back(notice); });
    // A second request while the first is under way hears the same outcome.
    actions->lockScreen([&](SystemActions::Notice notice) { answers.push_back(notice); });
    // Even a lock that logind grants at once is answered later, through the context, and never
    // from inside lockScreen.
    EXPECT_TRUE(answers.empty());
    // A context that has run out of work stays stopped, so without the restart run() would return
    // at once if the context had already run dry.
    io.restart();
    io.run();
    EXPECT_EQ(take(), c.expected) << c.desktop;
    // Two answers but one list of calls: the second request joined the first and did not start a
    // chain of its own.
    EXPECT_EQ(answers, (std::vector<SystemActions::Notice>{c.notice, c.notice})) << c.desktop;
  }
  const auto lines = logged();
  EXPECT_GE(count(lines, "system: xdg-screensaver could not lock the screen (exit status 4)"), 1u);
  EXPECT_GE(count(lines, "system: the lock shortcut did not lock the screen"), 1u);
}

TEST_F(Actions, SleepAndItsRefusal) {
  make();
  actions->sleepNow();
  session->suspends = false;
  actions->sleepNow();
  EXPECT_EQ(take(), (Calls{"logind suspend", "logind suspend"}));
  // sleepNow returns nothing to show the user, so the refusal and its D-Bus error name are found
  // only in the log.
  EXPECT_GE(count(logged(), "system: suspend refused (org.freedesktop.DBus.Error.AccessDenied)"),
            1u);
}

TEST_F(Actions, WakeAndDisplayOff) {
  make();
  actions->declareUserActivity();
  // The screens are switched on first, then the X server's saver timer is reset and the desktop's
  // own screensaver is told.
  EXPECT_EQ(take(), (Calls{"dpms on", "screensaver reset", "screensaver activity"}));
  EXPECT_EQ(actions->displaySleepRefusal(), std::nullopt);
  actions->displaySleepNow();
  EXPECT_EQ(take(), Calls{"dpms off"});

  const std::string missing =
      "display power: this X server has no DPMS, the screens cannot be turned off";
  // Other tests write to the same log, so the count is taken before and compared afterwards.
  auto before = count(logged(), missing);
  power->dpms = false;
  actions->declareUserActivity();
  EXPECT_EQ(take(), (Calls{"screensaver reset", "screensaver activity"}));
  EXPECT_EQ(actions->displaySleepRefusal(), "This display cannot be turned off.");
  EXPECT_EQ(actions->displaySleepRefusal(), "This display cannot be turned off.");
  actions->displaySleepNow();
  EXPECT_TRUE(take().empty());
  // Several calls met the missing DPMS above, but the log gains one line: it is reported once for
  // each set of actions, not for each call.
  EXPECT_EQ(count(logged(), missing), before + 1);
}

TEST_F(Actions, TheSessionActivityHoldsBothInhibitorsUntilItEnds) {
  make();
  actions->beginActivity("Velloro session");
  actions->beginActivity("Velloro session");
  // The second beginActivity added nothing, so begins are not counted and a single endActivity
  // releases both holds.
  EXPECT_EQ(take(), (Calls{"inhibit idle Velloro session", "screensaver inhibit Velloro session"}));
  actions->endActivity();
  EXPECT_EQ(take(), (Calls{"release idle", "release screensaver"}));
  actions->endActivity();
  EXPECT_TRUE(take().empty());

  // A refused idle inhibitor does not stop the screensaver one from being taken, and only the hold
  // that exists is released.
  session->inhibits = false;
  actions->beginActivity("Velloro session");
  actions.reset();  // the host going away ends it too
  EXPECT_EQ(take(), (Calls{"inhibit idle Velloro session", "screensaver inhibit Velloro session",
                           "release screensaver"}));
}

TEST_F(Actions, DarkeningWithoutGammaSaysSo) {
  make();
  // make() passes no gamma port here, which has to give the notice and not a crash; restoring
  // afterwards has to work as well.
  EXPECT_EQ(actions->darkenDisplays(), "These displays cannot be darkened.");
  actions->restoreDisplays();
}

// Only a screen made black is darkening: none listed (a session whose monitors have no
// CRTC) or none with gamma gets the notice, one of two is enough.
TEST_F(Actions, DarkeningSaysSoWhenNoScreenTurnsBlack) {
  // Two entries per channel are enough to count as a ramp; FakeGamma treats an empty red channel
  // as no gamma at all.
  const GammaRamp lit{{1, 2}, {1, 2}, {1, 2}};
  const struct {
    std::map<std::uint32_t, GammaRamp> screens;
    std::optional<std::string> notice;
  } cases[] = {
      {{}, "These displays cannot be darkened."},
      {{{7, GammaRamp{}}}, "These displays cannot be darkened."},
      {{{7, GammaRamp{}}, {8, lit}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto gamma = std::make_unique<FakeGamma>();
    gamma->ramps = c.screens;
    // The gamma fake moves into the actions, so its screens have to be filled in before this call.
    make("", {}, std::move(gamma));
    EXPECT_EQ(actions->darkenDisplays(), c.notice) << c.screens.size() << " screens";
    actions->restoreDisplays();
  }
}

}  // namespace
}  // namespace velloro
