#pragma once

// The applications' desktop entries (the XDG desktop-entry and icon-theme lookups): the names
// and icons the desktop's own menus and task bars show for a window's application.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velloro {

struct DesktopEntry {
  std::string id;    // the file's desktop-file id without ".desktop": "org.kde.kate"
  std::string name;  // in the user's language where the entry has it
  std::string icon;  // a theme icon name or an absolute path
  std::string startupWMClass;
  std::string exec;              // the Exec line, its general escapes undone
  bool dbusActivatable = false;  // started and raised through org.freedesktop.Application
  bool noDisplay = false;        // kept out of menus: a helper, not an application to switch to
  bool terminal = false;         // runs in a terminal
  bool operator==(const DesktopEntry&) const = default;
};

// What a window says about the application it belongs to.
struct WindowIdentity {
  std::string applicationID;  // _GTK_APPLICATION_ID, or the desktop file KDE names
  std::string instance;       // WM_CLASS
  std::string className;
};

// Read once and kept: a value, searched without touching the disk again.
class DesktopEntries {
 public:
  // Every application entry under applications/ of XDG_DATA_HOME and XDG_DATA_DIRS; of two with
  // the same id the one in the earlier folder counts. `locale` as in LC_MESSAGES ("de_DE.UTF-8").
  static DesktopEntries load(const std::string& locale);

  // The entry of the window's application: by application id, then StartupWMClass, then a
  // desktop-file id that is the window's class or instance (or ends in it: "org.kde.kate").
  const DesktopEntry* match(const WindowIdentity& window) const;

  std::vector<DesktopEntry> entries;
};

// The folders searched, in order: XDG_DATA_HOME, then XDG_DATA_DIRS (or their defaults).
std::vector<std::filesystem::path> dataFolders();

// The PNG file of an entry's icon: an absolute path, else the hicolor theme's image nearest to
// 64 pixels (larger ones first), else pixmaps/. Scalable (SVG) and XPM images are not used.
std::optional<std::filesystem::path> findIconFile(const std::string& icon);

}  // namespace velloro
