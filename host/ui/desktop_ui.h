#pragma once

// The desktop face of the host: the tray icon with its menu and the status window, fed with
// snapshots from the core and posting actions into it. Qt thread only, except `deliver`.

#include <QObject>
#include <functional>
#include <memory>

#include "host/ui/host_snapshot.h"
#include "host/ui/status_window.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace velloro {

class StatusWindow;

class DesktopUi : public QObject {
 public:
  struct Options {
    bool showWindow = false;  // open the window at start whatever the state
    bool useTray = true;      // false: the window alone, as on a desktop without a tray
  };
  DesktopUi(StatusWindow::Post post, Options options);
  ~DesktopUi() override;

  // Any thread: hands a snapshot to the Qt thread. Safe while this object lives.
  void deliver(Snapshot snapshot);
  // Any thread: open the window, or bring it to the front.
  void openWindowLater();

  void show(const Snapshot& snapshot);
  void openWindow();
  StatusWindow& window() { return *window_; }
  QSystemTrayIcon* tray() { return tray_.get(); }
  QMenu* menu() { return menu_.get(); }
  bool trayShown() const;

 private:
  // Takes the tray once `ready` says a tray can show it, asked every few seconds.
  void watchForTray(bool (*ready)());
  void useTray();
  void renderTray(const HostSnapshot& snapshot);

  StatusWindow::Post post_;
  Options options_;
  std::unique_ptr<StatusWindow> window_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QAction* statusItem_ = nullptr;
  QAction* codeItem_ = nullptr;
  QAction* endItem_ = nullptr;
  QTimer* trayWatch_ = nullptr;
  Snapshot shown_;
  bool first_ = true;
};

}  // namespace velloro
