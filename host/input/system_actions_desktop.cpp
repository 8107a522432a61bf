/*
 * Carries out the phone's desktop requests with whatever this session offers, falling back from
 * one means to the next and returning a notice when none fits. Each public method checks its
 * thread first, then uses ports that may be null and are tested before use. Locking is the
 * asynchronous path: lockScreen leads through helper programs and the lock shortcut to finishLock,
 * which answers the waiting callbacks. Handlers that run later hold a weak reference to life_ and
 * stop once the object is gone. Darkening and the activity holds keep state between calls.
 */
#include "host/input/system_actions_desktop.h"

#include <asio/post.hpp>
#include <sstream>

#include "host/input/input_injector.h"
#include "host/platform/log.h"
#include "host/platform/process_runner.h"

namespace velloro {
namespace {

// These texts reach the phone as the returned notice; the log lines written beside them carry the
// technical cause.
constexpr const char* kNoOverview = "This desktop has no overview.";
constexpr const char* kNoShowDesktop = "The window manager cannot show the desktop.";
constexpr const char* kOneWorkspace = "This desktop has only one workspace.";
constexpr const char* kNoDarkening = "These displays cannot be darkened.";
constexpr const char* kNoDisplayOff = "This display cannot be turned off.";
constexpr const char* kNoLock = "Nothing on this computer could lock the screen.";
// With the default wait of 5000 ms this gives about twenty looks at the lock state before giving
// up.
constexpr auto kLockCheckPeriod = std::chrono::milliseconds(250);

struct LockCommand {
  std::string program;
  std::vector<std::string> arguments;
};

// The desktop's own locker first: the generic tools do not know every desktop's (on XFCE and
// MATE xdg-screensaver fails with exit status 4).
std::vector<LockCommand> lockCommands(const std::string& desktop);

// Compares whole entries of the colon-separated list, with case, so "ubuntu:GNOME" matches "GNOME"
// while "GNOME-Classic" alone does not. An empty list matches nothing.
bool desktopIs(const std::string& current, const std::string& name) {
  std::stringstream parts(current);
  std::string part;
  while (std::getline(parts, part, ':')) {
    if (part == name) return true;
  }
  return false;
}

std::string screens(int count) {
  return std::to_string(count) + (count == 1 ? " screen" : " screens");
}

// The order here is the order of attempts, and lockWith's index points into it: on XFCE 0 is
// xflock4, 1 loginctl and 2 xdg-screensaver, while a desktop not named here starts with loginctl
// at 0.
std::vector<LockCommand> lockCommands(const std::string& desktop) {
  std::vector<LockCommand> commands;
  if (desktopIs(desktop, "XFCE")) commands.push_back({"xflock4", {}});
  if (desktopIs(desktop, "MATE")) commands.push_back({"mate-screensaver-command", {"--lock"}});
  commands.push_back({"loginctl", {"lock-session"}});
  commands.push_back({"xdg-screensaver", {"lock"}});
  return commands;
}

}  // namespace

// Walks the line once, tracking the open quote and whether a word has begun. Quotes do not end a
// word, so ab' c'd becomes the single word "ab cd".
std::optional<std::vector<std::string>> splitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from the word's text because an empty quoted argument is a word too: x "" gives "x"
  // and an empty second argument.
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        word += c;
    } else if (quote == '"') {
      // Inside double quotes a backslash escapes only a double quote or another backslash; before
      // other characters it stays in the word.
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == '\\') {
      // A backslash at the very end adds no character but still counts as a started word.
      if (i + 1 < line.size()) word += line[++i];
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word
      // collects characters.
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote) return std::nullopt;
  if (inWord) words.push_back(std::move(word));
  return words;
}

DesktopSystemActions::DesktopSystemActions(asio::io_context& io, ToolRunner& tools,
                                           InputInjector& injector, SystemActionsSetup setup,
                                           SystemActionPorts ports)
    : io_(io),
      tools_(tools),
      injector_(injector),
      setup_(std::move(setup)),
      ports_(std::move(ports)),
      lockTimer_(io) {
  // The parameters have been moved from by now, so the members are read instead. Darkening gets a
  // reference to the gamma port owned by ports_, which is declared before darkening_ and therefore
  // destroyed after it.
  if (ports_.gamma) {
    darkening_ = std::make_unique<Darkening>(*ports_.gamma, ports_.gammaCopy, setup_.sparedGamma);
    if (darkening_->recover()) hostLog("darkening: screens restored after an unclean exit");
  }
}

// Gamma set on the X server outlasts the program that set it, so screens that are still dark are
// put back here.
DesktopSystemActions::~DesktopSystemActions() {
  if (darkening_ && darkening_->dark()) {
    darkening_->restore();
    hostLog("darkening: screens restored");
  }
}

// The caller passes its own flag, so each message is silenced separately, for the life of the
// object.
void DesktopSystemActions::logOnce(bool& logged, const std::string& line) {
  if (logged) return;
  logged = true;
  hostLog(line);
}

// A configured command wins over the desktop's own, even when unusable: an unbalanced quote or a
// blank value ends in the notice, not in the built-in command. GNOME and XFCE ignore kdeShortcut,
// so missionControl and appWindows open the same view there unless configured.
SystemActions::Notice DesktopSystemActions::runOverview(const std::string& key,
                                                        const std::string& kdeShortcut) {
  std::vector<std::string> command;
  if (auto configured = setup_.setting ? setup_.setting(key) : std::nullopt) {
    auto words = splitCommandLine(*configured);
    if (!words) {
      hostLog("system: the setting " + key + " is not a command line");
      return kNoOverview;
    }
    command = std::move(*words);
  } else if (desktopIs(ports_.currentDesktop, "GNOME")) {
    // Sets the property to true instead of toggling it, so a repeated request leaves the overview
    // open.
    command = {"gdbus",
               "call",
               "--session",
               "--dest",
               "org.gnome.Shell",
               "--object-path",
               "/org/gnome/Shell",
               "--method",
               "org.freedesktop.DBus.Properties.Set",
               "org.gnome.Shell",
               "OverviewActive",
               "<true>"};
  } else if (desktopIs(ports_.currentDesktop, "XFCE")) {
    // XFCE has no overview of its own; the desktop's window list is the nearest.
    command = {"xfdesktop", "--windowlist"};
  } else if (desktopIs(ports_.currentDesktop, "KDE")) {
    // For missionControl the last argument becomes "string:Overview", for appWindows
    // "string:ExposeClass".
    command = {"dbus-send",
               "--session",
               "--type=method_call",
               "--dest=org.kde.kglobalaccel",
               "/component/kwin",
               "org.kde.kglobalaccel.Component.invokeShortcut",
               "string:" + kdeShortcut};
  }
  // Empty for a desktop not listed above or a setting of blanks only; front() below needs at least
  // one word.
  if (command.empty()) {
    hostLog("system: no overview command for this desktop (setting " + key + ")");
    return kNoOverview;
  }
  const auto program = command.front();
  command.erase(command.begin());
  if (!tools_.runTool(program, command)) hostLog("system: could not start " + program);
  return std::nullopt;
}

SystemActions::Notice DesktopSystemActions::missionControl() {
  owner_.check("DesktopSystemActions::missionControl");
  return runOverview("missionControlCommand", "Overview");
}

SystemActions::Notice DesktopSystemActions::appWindows() {
  owner_.check("DesktopSystemActions::appWindows");
  return runOverview("appWindowsCommand", "ExposeClass");
}

SystemActions::Notice DesktopSystemActions::showDesktop() {
  owner_.check("DesktopSystemActions::showDesktop");
  // No outcome moves on to the window manager's own state below, a sent shortcut ends the request,
  // and an unsent one turns its reason into the notice.
  if (auto outcome = ports_.desktop ? ports_.desktop->showDesktopByShortcut() : std::nullopt) {
    if (outcome->sent) return std::nullopt;
    hostLog("system: the desktop cannot be shown: " + outcome->why);
    return outcome->why;
  }
  auto showing = ports_.desktop ? ports_.desktop->showingDesktop() : std::nullopt;
  if (!showing) {
    hostLog("system: the window manager cannot show the desktop");
    return kNoShowDesktop;
  }
  // A value in showing proves that the desktop port exists, so the pointer needs no second test.
  // The request toggles: a shown desktop is hidden again.
  ports_.desktop->setShowingDesktop(!*showing);
  return std::nullopt;
}

// Only the sign of step matters for the direct switch, which moves by one; the shortcut is tried
// first and gets the value itself.
SystemActions::Notice DesktopSystemActions::moveSpace(int step) {
  if (auto outcome = ports_.desktop ? ports_.desktop->stepDesktopByShortcut(step) : std::nullopt) {
    if (outcome->sent) return std::nullopt;
    hostLog("system: the workspace cannot be switched: " + outcome->why);
    return outcome->why;
  }
  auto desktops = ports_.desktop ? ports_.desktop->desktops() : std::nullopt;
  // A missing desktop port or an unreadable workspace list gives the same notice as a single
  // workspace.
  if (!desktops || desktops->count < 2) {
    hostLog("system: the window manager has only one workspace");
    return kOneWorkspace;
  }
  // The first and the last workspace are ends, as on the phone's own desktop.
  if (step < 0 && desktops->current == 0) return std::nullopt;
  // With 4 workspaces and current 3, 3 + 1 >= 4 holds and the request ends quietly. These two
  // tests also keep the index below within range.
  if (step > 0 && desktops->current + 1 >= desktops->count) return std::nullopt;
  ports_.desktop->switchDesktop(step < 0 ? desktops->current - 1 : desktops->current + 1);
  return std::nullopt;
}

SystemActions::Notice DesktopSystemActions::spaceLeft() {
  owner_.check("DesktopSystemActions::spaceLeft");
  return moveSpace(-1);
}
SystemActions::Notice DesktopSystemActions::spaceRight() {
  owner_.check("DesktopSystemActions::spaceRight");
  return moveSpace(+1);
}

void DesktopSystemActions::lockScreen(LockDone done) {
  owner_.check("DesktopSystemActions::lockScreen");
  lockWaiting_.push_back(std::move(done));
  // Only the first request starts an attempt; later ones wait in the queue and get the same answer
  // from finishLock.
  if (lockWaiting_.size() > 1) return;
  // The preset text is what gets logged when there is no session port, since no call then fills in
  // a reason. The second preset below works the same way.
  std::string error = "no login manager";
  if (ports_.session && ports_.session->lockSession(error)) return finishLock(std::nullopt);
  hostLog("system: logind could not lock the session (" + error + ")");
  error = "no session bus";
  if (ports_.session && ports_.session->lockScreenSaver(error)) {
    hostLog("system: locked through the screen saver");
    return finishLock(std::nullopt);
  }
  hostLog("system: the screen saver could not lock the screen (" + error + ")");
  lockWith(0);
}

// A locker counts when it exits with status 0: one that merely starts may still refuse.
void DesktopSystemActions::lockWith(std::size_t index) {
  // The list is rebuilt at each step, and index keeps its meaning because the desktop name stays
  // the same. The handler copies the program name, as this list is gone by the time the program
  // exits.
  const auto commands = lockCommands(ports_.currentDesktop);
  if (index >= commands.size()) return lockByShortcut();
  const auto& command = commands[index];
  auto exited = [this, life = std::weak_ptr<int>(life_), index,
                 program = command.program](std::optional<int> status) {
    if (life.expired()) return;
    // An empty status, for a program ended by a signal, compares unequal to 0 and so counts as a
    // failure.
    if (status == 0) {
      hostLog("system: locked with " + program);
      return finishLock(std::nullopt);
    }
    hostLog("system: " + program + " could not lock the screen (" +
            (status ? "exit status " + std::to_string(*status) : std::string("ended by a signal")) +
            ")");
    lockWith(index + 1);
  };
  // A started program leaves the decision to the handler above; one that cannot start passes the
  // turn to the next command at once.
  if (tools_.runToolThen(command.program, command.arguments, std::move(exited))) return;
  hostLog("system: could not start " + command.program);
  lockWith(index + 1);
}

void DesktopSystemActions::lockByShortcut() {
  // The lock shortcut of the common Linux desktops (Control-Alt-L).
  hostLog("system: no screen locker answered, sending the lock shortcut");
  injector_.handle(input::Chord{"l", Modifiers::of({Modifiers::control, Modifiers::option})});
  // Without a way to read the lock state there is nothing to wait for, and sending the shortcut
  // counts as the outcome.
  if (!setup_.screenLocked) return finishLock(std::nullopt);
  checkShortcutLock(std::chrono::steady_clock::now() + setup_.lockShortcutWait);
}

// Needs setup_.screenLocked, which lockByShortcut has tested. The state is read before the
// deadline is compared, so a lock seen on the last look still counts.
void DesktopSystemActions::checkShortcutLock(std::chrono::steady_clock::time_point until) {
  if (setup_.screenLocked()) {
    hostLog("system: locked with the lock shortcut");
    return finishLock(std::nullopt);
  }
  if (std::chrono::steady_clock::now() >= until) {
    hostLog("system: the lock shortcut did not lock the screen");
    return finishLock(kNoLock);
  }
  lockTimer_.expires_after(kLockCheckPeriod);
  // The deadline is handed on unchanged, so repeated looks do not extend the wait.
  lockTimer_.async_wait([this, life = std::weak_ptr<int>(life_), until](std::error_code error) {
    if (!error && !life.expired()) checkShortcutLock(until);
  });
}

// Posts even when locking succeeded at once, so callbacks run after lockScreen has returned and
// not inside it.
void DesktopSystemActions::finishLock(Notice notice) {
  asio::post(io_, [this, life = std::weak_ptr<int>(life_), notice = std::move(notice)] {
    if (life.expired()) return;
    // The queue is emptied before the callbacks run, so one that calls lockScreen again starts a
    // fresh attempt.
    for (auto& done : std::exchange(lockWaiting_, {})) {
      if (done) done(notice);
    }
  });
}

std::optional<std::string> DesktopSystemActions::selectNextInputSource() {
  owner_.check("DesktopSystemActions::selectNextInputSource");
  auto layouts = ports_.desktop ? ports_.desktop->layouts() : std::nullopt;
  if (!layouts || layouts->names.size() < 2) return std::nullopt;
  const auto count = static_cast<std::uint32_t>(layouts->names.size());
  // A current group outside the list cannot happen with XKB, but counts as position -1.
  const std::int64_t current =
      layouts->current < count ? static_cast<std::int64_t>(layouts->current) : -1;
  // With three layouts, position 2 gives (2 + 1) % 3 = 0, and the unknown position -1 also gives
  // 0.
  const auto next = static_cast<std::uint32_t>((current + 1) % count);
  if (!ports_.desktop->selectLayout(next)) return std::nullopt;
  const auto& name = layouts->names[next];
  return name.empty() ? std::string("changed") : name;
}

std::optional<std::string> DesktopSystemActions::currentInputSource() {
  owner_.check("DesktopSystemActions::currentInputSource");
  auto layouts = ports_.desktop ? ports_.desktop->layouts() : std::nullopt;
  // One layout is enough here, but a current group outside the list gives nothing, as there is no
  // name to read.
  if (!layouts || layouts->current >= layouts->names.size()) return std::nullopt;
  const auto& name = layouts->names[layouts->current];
  return name.empty() ? std::string("changed") : name;
}

void DesktopSystemActions::declareUserActivity() {
  owner_.check("DesktopSystemActions::declareUserActivity");
  // The power and session ports are served independently, so either one alone can still register
  // the activity. The screen saver is reset even without DPMS.
  if (ports_.power) {
    if (ports_.power->hasDpms()) ports_.power->forceDpms(true);
    ports_.power->resetScreenSaver();
  }
  if (ports_.session) ports_.session->simulateUserActivity();
}

SystemActions::Notice DesktopSystemActions::displaySleepRefusal() {
  owner_.check("DesktopSystemActions::displaySleepRefusal");
  if (ports_.power && ports_.power->hasDpms()) return std::nullopt;
  logOnce(dpmsLogged_,
          "display power: this X server has no DPMS, the screens cannot be turned off");
  return kNoDisplayOff;
}

void DesktopSystemActions::displaySleepNow() {
  owner_.check("DesktopSystemActions::displaySleepNow");
  // Tested again because nothing here forces a caller to ask displaySleepRefusal first.
  if (!ports_.power || !ports_.power->hasDpms()) return;
  if (!ports_.power->forceDpms(false)) {
    hostLog("display power: the X server did not turn the screens off");
  }
}

void DesktopSystemActions::sleepNow() {
  owner_.check("DesktopSystemActions::sleepNow");
  std::string error = "no login manager";
  if (ports_.session && ports_.session->suspend(error)) return;
  hostLog("system: suspend refused (" + error + ")");
}

void DesktopSystemActions::beginActivity(const std::string& reason) {
  owner_.check("DesktopSystemActions::beginActivity");
  if (activity_) return;
  // Records the request, not its success: a refused inhibitor is not asked for again until
  // endActivity has cleared the flag.
  activity_ = true;
  if (ports_.session) {
    std::string error;
    idleLock_ = ports_.session->inhibit("idle", reason, error);
    if (!idleLock_) logOnce(idleLogged_, "activity: no idle inhibitor from logind (" + error + ")");
    // Requested whatever logind answered, since either hold may be missing on its own.
    screenSaverLock_ = ports_.session->inhibitScreenSaver(reason);
  }
}

void DesktopSystemActions::endActivity() {
  owner_.check("DesktopSystemActions::endActivity");
  activity_ = false;
  // Dropping the owned holds is all that ending takes; empty ones are left as they are, so a call
  // without beginActivity does no harm.
  idleLock_.reset();
  screenSaverLock_.reset();
}

SystemActions::Notice DesktopSystemActions::darkenDisplays() {
  owner_.check("DesktopSystemActions::darkenDisplays");
  // Null when the constructor found no gamma port.
  if (!darkening_) {
    hostLog("darkening: this desktop lets no program set its gamma, the screens stay lit");
    return kNoDarkening;
  }
  // Read before darken(), which can change the answer.
  const bool wasDark = darkening_->dark();
  const auto result = darkening_->darken();
  // Applied again at every stream start: only a change is worth a line.
  const bool changed = !wasDark || result != lastDarkening_;
  lastDarkening_ = result;
  if (changed && result.withoutGamma > 0) {
    hostLog("darkening: " + screens(result.withoutGamma) +
            " without gamma in the display driver, left lit");
  }
  // Nothing made black is no darkening, also where no screen shows anything to darken.
  if (result.black == 0) return kNoDarkening;
  if (changed) hostLog("darkening: " + screens(result.black) + " black");
  return std::nullopt;
}

void DesktopSystemActions::restoreDisplays() {
  owner_.check("DesktopSystemActions::restoreDisplays");
  // Nothing dark means no restore and no log line, so callers need not track the state.
  if (!darkening_ || !darkening_->dark()) return;
  darkening_->restore();
  hostLog("darkening: screens restored");
}

}  // namespace velloro
