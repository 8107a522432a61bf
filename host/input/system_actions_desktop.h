#pragma once

// The system actions over the desktop's own services: EWMH desktops, XKB layouts, logind
// and the screen saver, DPMS, RandR gamma, the injector and helper programs.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/display/darkening.h"
#include "host/display/display_power.h"
#include "host/input/desktop_control.h"
#include "host/input/system_actions.h"
#include "host/platform/desktop_session.h"
#include "host/platform/owner_thread.h"

namespace velloro {

// Any port may be missing (no X server, no bus); the actions then say so.
struct SystemActionPorts {
  std::unique_ptr<DesktopControl> desktop;
  std::unique_ptr<DesktopSession> session;
  std::unique_ptr<DisplayPower> power;
  std::unique_ptr<GammaControl> gamma;
  std::filesystem::path gammaCopy;
  std::string currentDesktop;  // XDG_CURRENT_DESKTOP
};

// Splits a command line into program and arguments the way a shell would for plain words,
// 'single' and "double" quotes and backslashes; nothing for an unbalanced quote. Nothing is
// expanded.
std::optional<std::vector<std::string>> splitCommandLine(const std::string& line);

// Owned by the main thread.
class DesktopSystemActions final : public SystemActions {
 public:
  DesktopSystemActions(asio::io_context& io, ToolRunner& tools, InputInjector& injector,
                       SystemActionsSetup setup, SystemActionPorts ports);
  ~DesktopSystemActions() override;

  Notice missionControl() override;
  Notice appWindows() override;
  Notice showDesktop() override;
  Notice spaceLeft() override;
  Notice spaceRight() override;
  void lockScreen(LockDone done) override;
  std::optional<std::string> selectNextInputSource() override;
  std::optional<std::string> currentInputSource() override;
  void declareUserActivity() override;
  Notice displaySleepRefusal() override;
  void displaySleepNow() override;
  void sleepNow() override;
  void beginActivity(const std::string& reason) override;
  void endActivity() override;
  Notice darkenDisplays() override;
  void restoreDisplays() override;

 private:
  Notice runOverview(const std::string& key, const std::string& kdeShortcut);
  Notice moveSpace(int step);
  void logOnce(bool& logged, const std::string& line);
  void lockWith(std::size_t command);
  void lockByShortcut();
  void checkShortcutLock(std::chrono::steady_clock::time_point until);
  void finishLock(Notice notice);

  asio::io_context& io_;
  ToolRunner& tools_;
  InputInjector& injector_;
  SystemActionsSetup setup_;
  SystemActionPorts ports_;
  std::unique_ptr<Darkening> darkening_;
  Darkening::Result lastDarkening_;
  std::unique_ptr<SessionHold> idleLock_;
  std::unique_ptr<SessionHold> screenSaverLock_;
  bool activity_ = false;
  bool dpmsLogged_ = false;
  bool idleLogged_ = false;
  std::vector<LockDone> lockWaiting_;  // not empty while a lock is under way
  asio::steady_timer lockTimer_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  OwnerThread owner_;
};

}  // namespace velloro
