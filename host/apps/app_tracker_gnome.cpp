// Running applications of a GNOME Wayland session. The shell lists its windows to nobody else,
// but it starts every application in a systemd user unit named after its desktop entry
// (app-gnome-<id>-<pid>.scope), and the user manager lists those units on the session bus: an
// application is such an active unit whose desktop entry is one a menu shows. X applications
// are what Xwayland shows of them, through the X11 tracker; an application in both lists
// appears once. What no unit names (a program started from a terminal runs in the terminal's
// unit) is seen only through Xwayland, or not at all. Which application is in front is known
// only for X applications.

#include <sys/types.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include "host/apps/app_tracker.h"
#include "host/apps/app_units.h"
#include "host/apps/desktop_entries.h"
#include "host/apps/icon_image.h"
#include "host/platform/dbus.h"
#include "host/platform/log.h"
#include "host/platform/owner_thread.h"
#include "host/platform/process_runner.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kOwnID = "app.velloro.host";
// A D-Bus activated application that does not answer in this time is left as it is.
constexpr auto kActivateTimeout = 1500ms;

using UnitRow =
    sdbus::Struct<std::string, std::string, std::string, std::string, std::string, std::string,
                  sdbus::ObjectPath, std::uint32_t, std::string, sdbus::ObjectPath>;

std::string messagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return "";
}

bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

class GnomeAppTracker final : public AppTracker {
 public:
  GnomeAppTracker(asio::io_context& main, BusConnection& bus)
      : main_(main), bus_(bus), xwayland_(AppTracker::create(main)), launcher_(main) {
    try {
      manager_ = sdbus::createProxy(bus_.connection(), kSystemd, kSystemdPath);
      manager_->uponSignal("UnitNew").onInterface(kManager).call(
          [this](const std::string& unit, const sdbus::ObjectPath&) { unitChanged(unit); });
      manager_->uponSignal("UnitRemoved")
          .onInterface(kManager)
          .call([this](const std::string& unit, const sdbus::ObjectPath&) { unitChanged(unit); });
      // A unit is listed once it is active, when its start job is done.
      manager_->uponSignal("JobRemoved")
          .onInterface(kManager)
          .call([this](std::uint32_t, const sdbus::ObjectPath&, const std::string& unit,
                       const std::string&) { unitChanged(unit); });
      manager_->finishRegistration();
    } catch (const sdbus::Error& error) {
      hostLog("apps: no systemd user manager (" + error.getMessage() + ")");
      manager_.reset();
    }
  }

  ~GnomeAppTracker() override { *alive_ = false; }

  void setOnApps(AppsHandler handler) override {
    owner_.check("GnomeAppTracker::setOnApps");
    onApps_ = handler;
    // The X11 tracker reports only changes of its own list.
    xwayland_->setOnApps([this] {
      if (started_ && onApps_) onApps_();
    });
  }
  void setOnFront(FrontHandler handler) override {
    owner_.check("GnomeAppTracker::setOnFront");
    xwayland_->setOnFront(std::move(handler));
  }

  void start() override {
    owner_.check("GnomeAppTracker::start");
    entries_.reset();  // applications installed since are found
    xwayland_->start();
    started_ = true;
    if (manager_ && !subscribed_) {
      try {
        // The manager sends its unit signals only while someone has subscribed.
        manager_->callMethod("Subscribe").onInterface(kManager);
        subscribed_ = true;
      } catch (const sdbus::Error& error) {
        hostLog("apps: the systemd user manager sends no unit changes (" + error.getMessage() +
                ")");
      }
    }
    lastApps_ = bundleIDs();
  }

  void stop() override {
    owner_.check("GnomeAppTracker::stop");
    started_ = false;
    xwayland_->stop();
    if (!subscribed_) return;
    subscribed_ = false;
    try {
      manager_->callMethod("Unsubscribe").onInterface(kManager);
    } catch (const sdbus::Error&) {
      // Another client of this connection may still be subscribed: nothing lost.
    }
  }

  std::vector<AppInfo> currentApps() override {
    owner_.check("GnomeAppTracker::currentApps");
    std::vector<AppInfo> apps = xwayland_->currentApps();
    for (const auto& app : unitApps(apps)) {
      apps.push_back(AppInfo{app.entry.id, app.entry.name, icon(app.entry)});
    }
    sortByName(apps);
    return apps;
  }

  std::optional<std::string> frontmost() override {
    owner_.check("GnomeAppTracker::frontmost");
    return xwayland_->frontmost();
  }

  void activate(const std::string& bundleID, ActivateCompletion done) override {
    owner_.check("GnomeAppTracker::activate");
    const auto apps = unitApps(xwayland_->currentApps());
    const auto app = std::find_if(apps.begin(), apps.end(),
                                  [&](const UnitApp& a) { return a.entry.id == bundleID; });
    if (app == apps.end()) {
      xwayland_->activate(bundleID, std::move(done));
      return;
    }
    if (!raise(app->entry)) return;
    if (done) {
      asio::post(main_, [done = std::move(done), pid = firstProcess(app->unit)] { done(pid); });
    }
  }

  // Windows of Wayland applications are the compositor's to place; X ones can be moved.
  void fitWindow(std::int64_t pid, std::uint32_t displayID) override {
    owner_.check("GnomeAppTracker::fitWindow");
    xwayland_->fitWindow(pid, displayID);
  }
  void restoreWindows() override {
    owner_.check("GnomeAppTracker::restoreWindows");
    xwayland_->restoreWindows();
  }
  bool movedWindows() const override { return xwayland_->movedWindows(); }

 private:
  struct UnitApp {
    DesktopEntry entry;
    std::string unit;
  };

  const DesktopEntries& entries() {
    if (!entries_) entries_ = DesktopEntries::load(messagesLocale());
    return *entries_;
  }

  // Applications of active units, in the manager's order, each once, leaving out what
  // `shown` (the X applications) already has.
  std::vector<UnitApp> unitApps(const std::vector<AppInfo>& shown) {
    std::vector<UnitApp> apps;
    if (!manager_) return apps;
    std::vector<UnitRow> units;
    try {
      manager_->callMethod("ListUnitsByPatterns")
          .onInterface(kManager)
          .withArguments(std::vector<std::string>{"active"},
                         std::vector<std::string>{"app-*.scope", "app-*.service"})
          .storeResultsTo(units);
    } catch (const sdbus::Error& error) {
      if (!listFailed_) hostLog("apps: cannot list the user's units (" + error.getMessage() + ")");
      listFailed_ = true;
      return apps;
    }
    listFailed_ = false;
    for (const auto& unit : units) {
      const DesktopEntry* entry = nullptr;
      for (const auto& id : unitApplicationIDs(unit.get<0>())) {
        const auto& all = entries().entries;
        auto found =
            std::find_if(all.begin(), all.end(), [&](const DesktopEntry& e) { return e.id == id; });
        if (found != all.end()) {
          entry = &*found;
          break;
        }
      }
      if (!entry || entry->noDisplay || entry->id == kOwnID) continue;
      const auto same = [&](const std::string& id, const std::string& name) {
        return sameText(id, entry->id) || name == entry->name;
      };
      if (std::any_of(shown.begin(), shown.end(),
                      [&](const AppInfo& a) { return same(a.bundleID, a.name); }) ||
          std::any_of(apps.begin(), apps.end(),
                      [&](const UnitApp& a) { return a.entry.id == entry->id; })) {
        continue;
      }
      apps.push_back(UnitApp{*entry, unit.get<0>()});
    }
    return apps;
  }

  std::optional<std::int64_t> firstProcess(const std::string& unit) {
    std::vector<sdbus::Struct<std::string, std::uint32_t, std::string>> processes;
    try {
      manager_->callMethod("GetUnitProcesses")
          .onInterface(kManager)
          .withArguments(unit)
          .storeResultsTo(processes);
    } catch (const sdbus::Error&) {
      return std::nullopt;
    }
    if (processes.empty()) return std::nullopt;
    return processes.front().get<1>();
  }

  std::vector<std::string> bundleIDs() {
    std::vector<std::string> ids;
    for (const auto& app : unitApps({})) ids.push_back(app.entry.id);
    return ids;
  }

  // Single-instance applications raise their window when started again; D-Bus activatable
  // ones are asked to, as the shell does.
  bool raise(const DesktopEntry& entry) {
    if (entry.dbusActivatable) {
      if (const auto path = applicationObjectPath(entry.id)) {
        try {
          auto application = sdbus::createProxy(bus_.connection(), entry.id, *path);
          application->callMethod("Activate")
              .onInterface("org.freedesktop.Application")
              .withTimeout(kActivateTimeout)
              .withArguments(std::map<std::string, sdbus::Variant>{});
          return true;
        } catch (const sdbus::Error& error) {
          hostLog("apps: " + entry.id + " was not activated (" + error.getMessage() + ")");
        }
      }
    }
    const auto arguments = launchArguments(entry);
    if (arguments.empty() || entry.terminal) {
      hostLog("apps: " + entry.id + " cannot be started again from its desktop entry");
      return false;
    }
    if (!launcher_.runTool(arguments.front(), {arguments.begin() + 1, arguments.end()})) {
      hostLog("apps: " + entry.id + " could not be started again");
      return false;
    }
    return true;
  }

  std::optional<Bytes> icon(const DesktopEntry& entry) {
    if (auto found = icons_.find(entry.id); found != icons_.end()) return found->second;
    std::optional<IconImage> image;
    if (auto file = findIconFile(entry.icon)) image = readPNG(*file);
    if (!image) return std::nullopt;
    auto png = iconPNG(*image);
    if (png) icons_[entry.id] = *png;
    return png;
  }

  void unitChanged(const std::string& unit) {
    if (!started_ || unitApplicationIDs(unit).empty() || pending_) return;
    // One look once the burst of signals of a launch has been handled.
    pending_ = true;
    asio::post(main_, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.expired()) return;
      pending_ = false;
      if (!started_) return;
      // Units of helpers and of applications already listed change nothing the phone shows.
      auto apps = bundleIDs();
      if (apps == lastApps_) return;
      lastApps_ = std::move(apps);
      if (onApps_) onApps_();
    });
  }

  asio::io_context& main_;
  BusConnection& bus_;
  std::unique_ptr<AppTracker> xwayland_;
  ProcessRunner launcher_;
  std::unique_ptr<sdbus::IProxy> manager_;
  AppsHandler onApps_;
  bool started_ = false;
  bool subscribed_ = false;
  bool pending_ = false;
  bool listFailed_ = false;
  std::vector<std::string> lastApps_;
  std::optional<DesktopEntries> entries_;
  std::map<std::string, Bytes> icons_;  // for the life of the server
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<AppTracker> makeGnomeAppTracker(asio::io_context& main, BusConnection& bus) {
  return std::make_unique<GnomeAppTracker>(main, bus);
}

}  // namespace velloro
