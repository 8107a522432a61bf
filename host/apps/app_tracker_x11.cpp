// Running applications from the window manager's client list (EWMH). An application is
// the set of normal, task-bar windows sharing one application id (_GTK_APPLICATION_ID, else
// the WM_CLASS class), named as its desktop entry names it; activation and window moves go through
// the window manager's client messages, with direct configuration for desktops without one.

#include <spng.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cstdlib>
#include <map>
#include <memory>

#include "host/apps/app_tracker.h"
#include "host/apps/app_units.h"
#include "host/apps/desktop_entries.h"
#include "host/apps/hints_icon_x11.h"
#include "host/apps/icon_image.h"
#include "host/display/window_frames.h"
#include "host/platform/log.h"
#include "host/platform/owner_thread.h"
#include "host/platform/x11/connection.h"
#include "host/platform/x11/monitors.h"

namespace velloro {
namespace {

// Space left free at the top of a display when no work area overlaps it: fitWindow then places the
// window in the whole display less this strip, so a 1920x1080 display at (0, 0) gives 1920x1050 at
// (0, 30).
constexpr std::int64_t kTopInset = 30;

using x11::take;

// The window types of EWMH in its order; a window is judged by the first of its types that is
// among them (KDE's panel says DOCK, _KDE_NET_WM_WINDOW_TYPE_OVERRIDE, NORMAL).
constexpr const char* kWindowTypes[] = {
    "_NET_WM_WINDOW_TYPE_DESKTOP",      "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",      "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",      "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DIALOG",       "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",   "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",          "_NET_WM_WINDOW_TYPE_NORMAL"};

// The first of these variables that is set and not empty wins, in the order of precedence POSIX
// gives them; an empty value counts as unset.
std::string messagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return "";
}

// Keeps its own X connection, watched through asio. Requests are answered synchronously, while
// changes are noticed in pump() and reported from posted handlers, so a callback never runs inside
// the call that found the change.
class X11AppTracker final : public AppTracker {
 public:
  explicit X11AppTracker(asio::io_context& io) : io_(io), descriptor_(io) {
    connection_ = x11::Connection::open();
    // Without a usable connection the object still exists: the methods that talk to the server
    // test connection_ first and answer with nothing.
    if (!connection_.usable()) {
      connection_.close();
      return;
    }
    screen_ = x11::firstScreen(connection_);
    if (!screen_) return;
    root_ = screen_->root;
    for (const auto& [slot, name] : std::initializer_list<std::pair<xcb_atom_t*, const char*>>{
             {&clientList_, "_NET_CLIENT_LIST"},
             {&activeWindow_, "_NET_ACTIVE_WINDOW"},
             {&pidAtom_, "_NET_WM_PID"},
             {&typeAtom_, "_NET_WM_WINDOW_TYPE"},
             {&normalType_, "_NET_WM_WINDOW_TYPE_NORMAL"},
             {&stateAtom_, "_NET_WM_STATE"},
             {&skipTaskbar_, "_NET_WM_STATE_SKIP_TASKBAR"},
             {&iconAtom_, "_NET_WM_ICON"},
             {&gtkID_, "_GTK_APPLICATION_ID"},
             {&kdeDesktopFile_, "_KDE_NET_WM_DESKTOP_FILE"},
             {&utf8_, "UTF8_STRING"},
             {&workArea_, "_NET_WORKAREA"}}) {
      *slot = atom(name);
    }
    for (const char* name : kWindowTypes) knownTypes_.push_back(atom(name));
    // The client list and the active window are properties of the root window, so watching the
    // root alone covers both.
    std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &events);
    // The request sits in xcb's buffer until flushed; waiting on the descriptor before that would
    // be waiting for events the server was never asked to send.
    xcb_flush(connection_);
    descriptor_.assign(xcb_get_file_descriptor(connection_));
    arm();
  }

  // Handlers hold only a weak_ptr to alive_, which expires as the members go. The descriptor
  // belongs to the xcb connection, so release() hands it back unclosed, else it would be closed
  // twice; it also cancels the pending wait, whose handler returns on the error before touching
  // the object.
  ~X11AppTracker() override {
    *alive_ = false;
    if (!connection_) return;
    descriptor_.release();
  }

  void setOnApps(AppsHandler handler) override {
    owner_.check("X11AppTracker::setOnApps");
    onApps_ = std::move(handler);
  }
  void setOnFront(FrontHandler handler) override {
    owner_.check("X11AppTracker::setOnFront");
    onFront_ = std::move(handler);
  }
  void start() override {
    owner_.check("X11AppTracker::start");
    // Set before the first look: frontmost() ends in pump(), which takes events off the queue and
    // drops them unless started. A change arriving just after the active window was read would
    // otherwise be lost.
    started_ = true;
    entries_.reset();  // applications installed since are found
    // The two baselines later changes are compared with, so what is already running or in front at
    // the start is not reported.
    lastFront_ = frontmost();
    lastApps_ = bundleIDs();
  }
  void stop() override {
    owner_.check("X11AppTracker::stop");
    // The connection stays watched and its events are still drained; they are just no longer
    // reported. Reports already posted test started_ again.
    started_ = false;
  }

  std::vector<AppInfo> currentApps() override {
    owner_.check("X11AppTracker::currentApps");
    std::vector<AppInfo> apps;
    for (const auto& app : running()) {
      apps.push_back(AppInfo{app.bundleID, app.name, icon(app)});
    }
    sortByName(apps);
    // While waiting for a reply xcb may also read events off the socket into its own queue. The
    // descriptor would not turn readable for those, so each public method that made requests looks
    // through the queue before it returns.
    pump();
    return apps;
  }

  std::optional<std::string> frontmost() override {
    owner_.check("X11AppTracker::frontmost");
    if (!connection_) return std::nullopt;
    auto active = cardinals(root_, activeWindow_, XCB_ATOM_WINDOW);
    std::optional<std::string> bundle;
    // No answer when nothing is active, or when describe() leaves the active window out, such as a
    // dialog, a window that skips the task bar or one of this process.
    if (!active.empty() && active[0] != XCB_NONE) {
      if (auto app = describe(active[0])) bundle = app->bundleID;
    }
    pump();
    return bundle;
  }

  void activate(const std::string& bundleID, ActivateCompletion done) override {
    owner_.check("X11AppTracker::activate");
    if (!connection_) return;
    for (const auto& app : running()) {
      // An id that matches no running application falls through the loop, and `done` is dropped
      // uncalled.
      if (app.bundleID != bundleID) continue;
      // Source 2: a pager acting for the user, which window managers do not second-guess.
      clientMessage(app.window, activeWindow_, {2, XCB_CURRENT_TIME, 0, 0, 0});
      xcb_configure_window(connection_, app.window, XCB_CONFIG_WINDOW_STACK_MODE,
                           std::array<std::uint32_t, 1>{XCB_STACK_MODE_ABOVE}.data());
      xcb_flush(connection_);
      if (done) {
        // Posted so that `done` runs after activate() has returned. The pid is empty when the
        // window does not carry _NET_WM_PID.
        asio::post(io_, [done = std::move(done), pid = app.pid] { done(pid); });
      }
      return;
    }
  }

  void fitWindow(std::int64_t pid, std::uint32_t displayID) override {
    owner_.check("X11AppTracker::fitWindow");
    if (!connection_) return;
    std::optional<xcb_window_t> window;
    auto active = cardinals(root_, activeWindow_, XCB_ATOM_WINDOW);
    for (const auto& app : running(true)) {
      if (app.pid != pid) continue;
      // The first window of the process is taken, then replaced by the active one if that is among
      // them: with windows 10, 11 and 12 and 11 active, the choice goes from 10 to 11 and stays
      // there.
      if (!window || (!active.empty() && app.window == active[0])) window = app.window;
    }
    if (!window) {
      hostLog("fit: no window for pid " + std::to_string(pid));
      return;
    }
    auto monitors = x11::readMonitors(connection_, screen_);
    auto display = std::find_if(monitors.begin(), monitors.end(),
                                [&](const CaptureDisplay& d) { return d.id == displayID; });
    if (display == monitors.end()) return;
    std::int64_t x = display->x, y = display->y + kTopInset, width = display->width,
                 height = display->height - kTopInset;
    // The desktop's work area (panels left out), where it covers the display.
    auto area = cardinals(root_, workArea_, XCB_ATOM_CARDINAL);
    // The property holds x, y, width and height for each desktop in turn; the first four values
    // are used, cut to the display. A display of 1280x800 at (1920, 0) and a work area of
    // 3200x1048 at (0, 32) give 1280x768 at (1920, 32).
    if (area.size() >= 4) {
      std::int64_t left = std::max<std::int64_t>(display->x, area[0]);
      std::int64_t top = std::max<std::int64_t>(display->y, area[1]);
      std::int64_t right = std::min<std::int64_t>(display->x + display->width, area[0] + area[2]);
      std::int64_t bottom = std::min<std::int64_t>(display->y + display->height, area[1] + area[3]);
      // An area that misses this display altogether leaves the inset rectangle from above in
      // force.
      if (right > left && bottom > top) {
        x = left;
        y = top;
        width = right - left;
        height = bottom - top;
      }
    }
    // The decoration stays on the display too.
    const FrameExtents extents = frameExtents(connection_, *window);
    // From here on the rectangle is the one inside the decoration: borders of 1 and a title bar of
    // 37 turn 1280x768 at (1920, 32) into 1278x730 at (1921, 69).
    x += extents.left;
    y += extents.top;
    width -= extents.left + extents.right;
    height -= extents.top + extents.bottom;
    // The frame from before the phone's display changed the screen, when there is one: the
    // window manager may have moved the window since.
    std::optional<WindowFrame> frame = framesbefore::find(*window);
    if (!frame) frame = readWindowFrame(connection_, screen_, *window);
    if (frame) {
      // Only the first fit of a window records its frame. A second fit would otherwise save the
      // place the first one gave it, and restoreWindows() would put it back there.
      bool saved = std::any_of(saved_.begin(), saved_.end(),
                               [&](const WindowFrame& entry) { return entry.window == *window; });
      if (!saved) saved_.push_back(*frame);
    }
    // Sizes are kept to at least 1: X refuses a zero width or height, and a negative one would
    // turn into a huge unsigned number.
    requestFrame(connection_, screen_,
                 WindowFrame{*window, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                             static_cast<std::uint32_t>(std::max<std::int64_t>(width, 1)),
                             static_cast<std::uint32_t>(std::max<std::int64_t>(height, 1))});
    pump();
  }

  void restoreWindows() override {
    owner_.check("X11AppTracker::restoreWindows");
    for (const auto& frame : saved_) requestFrame(connection_, screen_, frame);
    // Forgetting the frames makes a second call do nothing and lets the next fit record afresh.
    saved_.clear();
    pump();
  }

  bool movedWindows() const override {
    owner_.check("X11AppTracker::movedWindows");
    return !saved_.empty();
  }

 private:
  struct App {
    std::string bundleID;
    std::string name;
    std::string icon;  // the desktop entry's Icon
    // From running() without everyWindow, this is the application's first window in the client
    // list; activation and the icon use that one.
    xcb_window_t window = 0;
    std::optional<std::int64_t> pid;
  };
  xcb_atom_t atom(const char* name) { return x11::internAtom(connection_, name); }

  // The length is in units of four bytes, so at most 4096 bytes are read. A missing property gives
  // nullopt, but one of another type comes back from the server with no data and gives an empty
  // string, so callers test for both.
  std::optional<std::string> text(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto reply = take(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1024), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(data, data + xcb_get_property_value_length(reply.get()));
  }

  // `longest` counts 32-bit values. The value length is in bytes, hence the division by 4, and the
  // data is copied out before the reply is freed. A missing property, a failed request and a wrong
  // type all give an empty list.
  std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                       std::uint32_t longest = 4096) {
    auto reply = take(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, longest),
        nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32) return {};
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return {data, data + xcb_get_property_value_length(reply.get()) / 4};
  }

  // The application a client window belongs to, when it is one the phone should see.
  std::optional<App> describe(xcb_window_t window, bool includeOwn = false) {
    auto types = cardinals(window, typeAtom_, XCB_ATOM_ATOM);
    auto known =
        std::find_first_of(types.begin(), types.end(), knownTypes_.begin(), knownTypes_.end());
    // A window with no type, or with none that is known, is taken as a normal one.
    if (known != types.end() && *known != normalType_) return std::nullopt;
    auto states = cardinals(window, stateAtom_, XCB_ATOM_ATOM);
    if (std::find(states.begin(), states.end(), skipTaskbar_) != states.end()) return std::nullopt;
    App app;
    app.window = window;
    if (auto pid = cardinals(window, pidAtom_, XCB_ATOM_CARDINAL); !pid.empty()) app.pid = pid[0];
    // A window without a pid never equals ours and so stays in.
    if (!includeOwn && app.pid == static_cast<std::int64_t>(::getpid())) return std::nullopt;
    WindowIdentity identity;
    if (auto wmClass = text(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
      // WM_CLASS is two strings, each ended by a nul: "navigator\0Firefox\0" gives the instance
      // "navigator" and the class "Firefox". With no nul at all, everything is the instance and
      // the class stays empty.
      auto nul = wmClass->find('\0');
      identity.instance = wmClass->substr(0, nul);
      if (nul != std::string::npos) identity.className = wmClass->substr(nul + 1);
      if (auto end = identity.className.find('\0'); end != std::string::npos) {
        identity.className.resize(end);
      }
    }
    auto gtk = text(window, gtkID_, utf8_);
    if (gtk && !gtk->empty()) {
      identity.applicationID = *gtk;
    } else if (auto kde = text(window, kdeDesktopFile_, utf8_); kde && !kde->empty()) {
      identity.applicationID = *kde;
      // The suffix is 8 characters long: "org.kde.dolphin.desktop" becomes "org.kde.dolphin".
      if (identity.applicationID.ends_with(".desktop"))
        identity.applicationID.resize(kde->size() - 8);
    }
    // This id is the key for activate(), for the icon cache and for telling applications apart.
    // KDE's desktop file name is left out of it and serves only to find the desktop entry.
    app.bundleID = gtk && !gtk->empty()          ? *gtk
                   : !identity.className.empty() ? identity.className
                                                 : identity.instance;
    if (app.bundleID.empty()) return std::nullopt;
    // Loaded at first need and kept until start() drops it, so describing many windows reads the
    // entries once.
    if (!entries_) entries_ = DesktopEntries::load(messagesLocale());
    if (const auto* entry = entries_->match(identity)) {
      app.name = entry->name;
      app.icon = entry->icon;
    } else {
      app.name = !identity.className.empty() ? identity.className : app.bundleID;
    }
    return app;
  }

  // The applications in the client list's order, each once (its first window).
  std::vector<App> running(bool everyWindow = false) {
    std::vector<App> apps;
    if (!connection_) return apps;
    for (auto window : cardinals(root_, clientList_, XCB_ATOM_WINDOW)) {
      auto app = describe(window);
      if (!app) continue;
      bool known = std::any_of(apps.begin(), apps.end(),
                               [&](const App& a) { return a.bundleID == app->bundleID; });
      // With everyWindow an application appears once per window, which fitWindow() needs to find
      // the active one among them.
      if (!known || everyWindow) apps.push_back(*app);
    }
    return apps;
  }

  std::vector<std::string> bundleIDs() {
    std::vector<std::string> ids;
    for (const auto& app : running()) ids.push_back(app.bundleID);
    return ids;
  }

  // The desktop entry's icon, else the window's _NET_WM_ICON, else its WM_HINTS pixmap.
  std::optional<Bytes> icon(const App& app) {
    // Only icons that were made are kept; an application without one is tried again at each call.
    // A cached icon stays even if the application changes it.
    if (auto found = icons_.find(app.bundleID); found != icons_.end()) return found->second;
    std::optional<IconImage> image;
    if (auto file = findIconFile(app.icon)) image = readPNG(*file);
    if (!image) {
      // The usual limit is too small here: a single 64x64 image takes 4098 values, its width and
      // height and 4096 pixels. This one allows 4194304 values, or 16 MiB.
      image = bestNetIcon(cardinals(app.window, iconAtom_, XCB_ATOM_CARDINAL, 4 * 1024 * 1024));
    }
    if (!image) image = hintsIcon(connection_, screen_, app.window);
    if (!image) return std::nullopt;
    auto png = iconPNG(*image);
    if (png) {
      icons_[app.bundleID] = *png;
    } else {
      icons_.erase(app.bundleID);
    }
    return png;
  }

  // Sent to the root window with the two substructure masks, which is how EWMH requests reach the
  // window manager; `window` in the message names the window meant. The caller has to flush.
  void clientMessage(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    std::copy(data.begin(), data.end(), message.data.data32);
    xcb_send_event(connection_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
  }

  void arm() {
    // A wait reports once, so it is armed again after every round, but not on a broken connection,
    // whose descriptor could stay readable and keep the loop spinning.
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, alive = std::weak_ptr<bool>(alive_)](std::error_code error) {
                             if (error || alive.expired()) return;
                             pump();
                             if (!xcb_connection_has_error(connection_)) arm();
                           });
  }

  void pump() {
    if (!connection_) return;
    bool appsChanged = false, frontChanged = false;
    while (x11::Event event{xcb_poll_for_event(connection_)}) {
      // The top bit marks events another client sent with SendEvent; masking it off makes 0x9c and
      // 0x1c both count as a property change (28).
      if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
      if (change->window != root_) continue;
      appsChanged = appsChanged || change->atom == clientList_;
      frontChanged = frontChanged || change->atom == activeWindow_;
    }
    // Tested only after draining, so that events do not pile up while the tracker is stopped.
    if (!started_) return;
    // Reported after the queue is empty: the handlers read the desktop again.
    // Windows that come and go within running applications change nothing the phone shows.
    if (appsChanged)
      asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired() || !started_) return;
        auto apps = bundleIDs();
        // Several reports may be posted for one burst; the first brings lastApps_ up to date and
        // the others end here.
        if (apps == lastApps_) return;
        lastApps_ = std::move(apps);
        if (onApps_) onApps_();
      });
    if (frontChanged)
      asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired() || !started_) return;
        auto front = frontmost();
        // With no application in front lastFront_ is kept, so going from an application to its
        // dialog and back reports nothing.
        if (!front || front == lastFront_) return;
        lastFront_ = front;
        if (onFront_) onFront_(*front);
      });
  }

  asio::io_context& io_;
  x11::Connection connection_;
  const xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t clientList_ = 0, activeWindow_ = 0, pidAtom_ = 0, typeAtom_ = 0, normalType_ = 0,
             stateAtom_ = 0, skipTaskbar_ = 0, iconAtom_ = 0, gtkID_ = 0, kdeDesktopFile_ = 0,
             utf8_ = 0, workArea_ = 0;
  // Shares the connection's descriptor without owning it. Declared after connection_, so it is
  // destroyed first.
  asio::posix::stream_descriptor descriptor_;
  AppsHandler onApps_;
  FrontHandler onFront_;
  bool started_ = false;
  std::optional<std::string> lastFront_;
  std::vector<std::string> lastApps_;
  std::vector<xcb_atom_t> knownTypes_;  // in the order of kWindowTypes
  std::optional<DesktopEntries> entries_;
  std::map<std::string, Bytes> icons_;  // for the life of the server
  // At most one frame per window, from before its first fit.
  std::vector<WindowFrame> saved_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<AppTracker> AppTracker::create(asio::io_context& main) {
  return std::make_unique<X11AppTracker>(main);
}

}  // namespace velloro
