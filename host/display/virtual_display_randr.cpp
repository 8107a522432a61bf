// The virtual display on RandR, made the best way the X server allows:
//  1. a spare output (the dummy driver's DUMMYn, the intel driver's VIRTUALn) given the
//     phone's modes and driven by a free CRTC;
//  2. an RandR 1.5 monitor over the framebuffer, enlarged where the phone's size needs it
//     (any driver);
//  3. nothing, and the session streams the main display.
// Either way the display lies at the main display's top-left corner, over the user's
// windows, and windows wholly off it are brought onto it. Every change to the layout and
// every window's place are saved to a file first and put back exactly by `remove`, the
// destructor, or the next run after a crash.

#include "host/display/virtual_display_randr.h"

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>

#include "host/display/mode_timing.h"
#include "host/display/randr_layout.h"
#include "host/display/window_frames.h"
#include "host/platform/log.h"
#include "host/platform/owner_thread.h"
#include "host/platform/x11/connection.h"
#include "host/platform/x11/monitors.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The longest wait for the window manager's reaction to the screen's change.
constexpr auto kSettleWait = 400ms;
// A reaction is over once the window manager has been quiet this long.
constexpr auto kSettleQuiet = 100ms;
// How long the window manager may take to let every window go back.
constexpr auto kPutBackLimit = 3s;
constexpr double kVirtualPointsPerInch = 110.0;

using x11::Reply;
using x11::take;

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// An X error code, or 0 for success.
int errorOf(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  if (auto* error = xcb_request_check(connection, cookie)) {
    const int code = error->error_code;
    std::free(error);
    return code;
  }
  return 0;
}

bool spareKind(const std::string& outputName) {
  return outputName.rfind("DUMMY", 0) == 0 || outputName.rfind("VIRTUAL", 0) == 0;
}

std::uint32_t millimetres(std::int64_t points) {
  return static_cast<std::uint32_t>(
      std::lround(static_cast<double>(points) * 25.4 / kVirtualPointsPerInch));
}

struct ModeEntry {
  xcb_randr_mode_t id = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

std::vector<ModeEntry> allModes(const xcb_randr_get_screen_resources_current_reply_t* resources) {
  std::vector<ModeEntry> list;
  const auto* modes = xcb_randr_get_screen_resources_current_modes(resources);
  const int count = xcb_randr_get_screen_resources_current_modes_length(resources);
  const char* names =
      reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(resources));
  std::size_t offset = 0;
  for (int i = 0; i < count; ++i) {
    list.push_back(ModeEntry{modes[i].id, std::string(names + offset, modes[i].name_len),
                             modes[i].width, modes[i].height});
    offset += modes[i].name_len;
  }
  return list;
}

// Owned by the main thread: every method is called there and completions run there.
class RandrVirtualDisplay final : public VirtualDisplay {
 public:
  RandrVirtualDisplay(asio::io_context& main, RandrDisplayWays ways) : main_(main), ways_(ways) {
    savedlayout::restoreLeftovers();
  }
  ~RandrVirtualDisplay() override {
    removeNow();
    disconnect();
  }

  void create(std::int64_t width, std::int64_t height, bool mirror,
              CreateCompletion done) override {
    owner_.check("RandrVirtualDisplay::create");
    asio::co_spawn(main_, run(this, alive_, width, height, mirror, std::move(done)),
                   asio::detached);
  }

  void remove(std::function<void()> done) override {
    owner_.check("RandrVirtualDisplay::remove");
    removeNow();
    asio::post(main_, std::move(done));
  }

  std::optional<std::uint32_t> displayID() const override {
    owner_.check("RandrVirtualDisplay::displayID");
    if (!identity_) return std::nullopt;
    return identity_->displayID;
  }
  std::optional<VirtualDisplayIdentity> identity() const override {
    owner_.check("RandrVirtualDisplay::identity");
    return identity_;
  }
  std::string lastOutcome() const override {
    owner_.check("RandrVirtualDisplay::lastOutcome");
    return outcome_;
  }

 private:
  enum class Way { spareOutput, monitor };

  // A display being made: where it is and what it is made of.
  struct Plan {
    Way way = Way::monitor;
    std::uint32_t id = 0;
    xcb_randr_output_t output = 0;
    std::string outputName;
    xcb_randr_crtc_t crtc = 0;
    std::vector<xcb_randr_mode_t> madeModes;
  };

  static asio::awaitable<void> run(RandrVirtualDisplay* self, std::weak_ptr<int> alive,
                                   std::int64_t width, std::int64_t height, bool mirror,
                                   CreateCompletion done) {
    self->removeNow();
    const std::uint64_t generation = ++self->generation_;
    self->outcome_.clear();
    std::vector<std::string> reasons;
    std::optional<std::uint32_t> made;
    if (std::string reason; !self->connect(reason)) {
      reasons.push_back(reason);
      self->logOnce("virtual display: " + reason);
    }
    for (Way way : {Way::spareOutput, Way::monitor}) {
      if (!self->connection_) break;
      if (way == Way::spareOutput && !self->ways_.spareOutput) continue;
      if (way == Way::monitor && !self->ways_.monitor) continue;
      std::string reason;
      auto plan = way == Way::spareOutput ? self->prepareSpareOutput(width, height, reason)
                                          : self->prepareMonitor(width, height, reason);
      if (!plan) {
        reasons.push_back(reason);
        continue;
      }
      // The modes are in place once the X server has answered for them: the output's
      // modes are read at once.
      self->logModes(*plan, width, height);
      int status = 0;
      self->watchLayout(true);
      if (!self->configure(*plan, width, height, mirror, reason, status)) {
        self->watchLayout(false);
        reasons.push_back(reason);
        continue;
      }
      co_await self->settled(alive, generation);
      // Gone, or removed while it waited: nothing more is made.
      if (alive.expired() || self->generation_ != generation) {
        done(std::nullopt);
        co_return;
      }
      self->watchLayout(false);
      // Only a display the phone is given is worth moving windows for (not the probe's).
      if (const int moved = mirror ? bringOnto(self->connection_, self->screen_,
                                               self->change_->windows, self->area_)
                                   : 0;
          moved > 0) {
        hostLog("virtual display: " + std::to_string(moved) + " window(s) brought onto it");
      }
      self->logConfigured(*plan, width, height, status);
      self->identity_ =
          VirtualDisplayIdentity{plan->id, plan->output, plan->crtc,
                                 self->change_ ? self->change_->monitor : std::string()};
      self->outcome_ = way == Way::spareOutput
                           ? "virtual display " + sizeText(width, height) +
                                 " on the spare output " + plan->outputName
                           : "virtual display " + sizeText(width, height) +
                                 " as the RandR monitor \"" + std::string(virtualDisplayName) +
                                 "\" over the main display";
      made = plan->id;
      break;
    }
    if (!made) {
      std::string joined;
      for (const auto& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
      self->outcome_ = "no virtual display: " +
                       (joined.empty() ? std::string("every way is switched off") : joined);
      self->disconnect();
      hostLog("virtual display: creation failed");
    }
    done(made);
  }

  // Selects, before a change, what the X server and the window manager tell about it, so
  // that none of the reaction is missed; unselected and its events dropped after.
  void watchLayout(bool on) {
    if (!connection_) return;
    const std::uint32_t mask =
        on ? XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : 0;
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &mask);
    xcb_randr_select_input(connection_, screen_->root,
                           on ? XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE : 0);
    if (on) {
      if (workArea_ == XCB_ATOM_NONE) {
        const auto atoms =
            x11::internAtoms(connection_, {"_NET_WORKAREA", "_NET_DESKTOP_GEOMETRY"});
        workArea_ = atoms[0];
        desktopGeometry_ = atoms[1];
      }
    } else {
      // A round trip: every event selected so far is in before it is dropped.
      (void)serverAnswers();
    }
    while (auto* event = xcb_poll_for_event(connection_)) std::free(event);
  }

  // After a change of the screen: the X server has made it by the time it answered, and
  // only a window manager still reacts (it sets the work area, then moves windows to fit).
  // Its reaction is waited for, up to kSettleWait; without one there is nothing to wait for.
  asio::awaitable<void> settled(std::weak_ptr<int> alive, std::uint64_t generation) {
    if (!connection_ || !windowManagerRuns(connection_, screen_->root)) co_return;
    const int fd = ::dup(xcb_get_file_descriptor(connection_));
    if (fd < 0) co_return;
    asio::posix::stream_descriptor readable(main_, fd);
    asio::steady_timer timer(main_);
    const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
    std::optional<std::chrono::steady_clock::time_point> quietBy;
    for (;;) {
      // Gone, or removed while it waited: the connection is no longer ours to read.
      if (alive.expired() || generation_ != generation || !connection_ ||
          xcb_connection_has_error(connection_)) {
        break;
      }
      while (auto* event = xcb_poll_for_event(connection_)) {
        const auto type = event->response_type & 0x7f;
        const auto now = std::chrono::steady_clock::now();
        if (type == XCB_PROPERTY_NOTIFY) {
          const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
          if (property->window == screen_->root &&
              (property->atom == workArea_ || property->atom == desktopGeometry_)) {
            quietBy = now + kSettleQuiet;
          }
        } else if (quietBy && (type == XCB_CONFIGURE_NOTIFY || type == XCB_PROPERTY_NOTIFY)) {
          quietBy = now + kSettleQuiet;
        }
        std::free(event);
      }
      const auto until = quietBy ? std::min(*quietBy, deadline) : deadline;
      if (std::chrono::steady_clock::now() >= until) break;
      timer.expires_at(until);
      std::error_code ignored;
      co_await (readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ignored)) ||
                timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    }
  }

  bool connect(std::string& reason) {
    // A fresh connection each time: its setup carries the screen as it is now.
    disconnect();
    auto connection = x11::Connection::open();
    if (!connection.usable()) {
      reason = "no X display can be opened";
      return false;
    }
    const xcb_screen_t* screen = x11::firstScreen(connection);
    const auto* extension = xcb_get_extension_data(connection, &xcb_randr_id);
    if (!screen || !extension || !extension->present) {
      reason = "the X server has no RandR";
      return false;
    }
    auto version = take(xcb_randr_query_version_reply(
        connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    if (!version || (version->major_version == 1 && version->minor_version < 2)) {
      reason = "the X server's RandR is older than 1.2";
      return false;
    }
    connection_ = std::move(connection);
    screen_ = screen;
    workArea_ = XCB_ATOM_NONE;
    monitors_ = version->major_version > 1 || version->minor_version >= 5;
    const char* name = std::getenv("DISPLAY");
    displayName_ = name ? name : "";
    return true;
  }

  // A round trip: an X server that went away shows only when something is asked of it.
  bool serverAnswers() {
    if (!connection_ || xcb_connection_has_error(connection_)) return false;
    auto focus =
        take(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return focus && !xcb_connection_has_error(connection_);
  }

  void disconnect() {
    connection_.close();
    screen_ = nullptr;
  }

  void logOnce(const std::string& line) {
    if (logged_.insert(line).second) hostLog(line);
  }

  // A failure of one way: logged the first time, kept for the outcome.
  std::optional<Plan> fail(std::string& reason, std::string text) {
    logOnce("virtual display: " + text);
    reason = std::move(text);
    return std::nullopt;
  }

  Reply<xcb_randr_get_screen_resources_current_reply_t> resources() {
    return take(xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, screen_->root), nullptr));
  }

  LayoutChange newChange() {
    LayoutChange change;
    change.display = displayName_;
    change.pid = ::getpid();
    if (auto screen = readScreen(connection_, screen_)) {
      change.screenBefore = *screen;
      change.screenAfter = *screen;
    }
    return change;
  }

  bool velloroMonitorExists() {
    if (!monitors_) return false;
    auto atom = take(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 1,
                        static_cast<std::uint16_t>(std::string_view(virtualDisplayName).size()),
                        virtualDisplayName),
        nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;
    auto monitors = take(xcb_randr_get_monitors_reply(
        connection_, xcb_randr_get_monitors(connection_, screen_->root, 0), nullptr));
    if (!monitors) return false;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      if (it.data->name == atom->atom) return true;
    }
    return false;
  }

  std::optional<Plan> prepareSpareOutput(std::int64_t width, std::int64_t height,
                                         std::string& reason) {
    auto res = resources();
    if (!res) return fail(reason, "the screen's outputs cannot be read");
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(res.get());
    Plan plan;
    plan.way = Way::spareOutput;
    // Spare means not driven by a CRTC: the dummy driver reports an output as connected
    // for good once it has been used.
    for (int i = 0; i < outputCount && !plan.crtc; ++i) {
      auto info = take(xcb_randr_get_output_info_reply(
          connection_, xcb_randr_get_output_info(connection_, outputs[i], res->config_timestamp),
          nullptr));
      if (!info || info->crtc != 0) continue;
      const std::string name(
          reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
          static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
      if (!spareKind(name)) continue;
      const auto* crtcs = xcb_randr_get_output_info_crtcs(info.get());
      for (int c = 0; c < xcb_randr_get_output_info_crtcs_length(info.get()); ++c) {
        auto crtc = readCrtc(connection_, crtcs[c]);
        if (crtc && crtc->mode == 0 && crtc->outputs.empty()) {
          plan.output = outputs[i];
          plan.outputName = name;
          plan.crtc = crtcs[c];
          break;
        }
      }
    }
    if (!plan.crtc) return fail(reason, "no spare output");
    plan.id = plan.output;

    LayoutChange change = newChange();
    change.output = plan.output;
    change.modePrefix = "velloro-" + std::to_string(change.pid) + "-";
    change_ = change;
    savedlayout::save(*change_);

    // The phone's size at twice and at once its width; on X11 a mode's points are its
    // pixels, so pickMode chooses the width x height one.
    bool essential = false;
    for (std::int64_t scale : {2, 1}) {
      const ModeTiming timing =
          cvtTiming(static_cast<int>(width * scale), static_cast<int>(height * scale));
      if (timing.dotClock == 0) continue;
      const std::string name = change.modePrefix + sizeText(width * scale, height * scale);
      xcb_randr_mode_info_t info{};
      info.width = timing.width;
      info.height = timing.height;
      info.dot_clock = timing.dotClock;
      info.hsync_start = timing.hSyncStart;
      info.hsync_end = timing.hSyncEnd;
      info.htotal = timing.hTotal;
      info.vsync_start = timing.vSyncStart;
      info.vsync_end = timing.vSyncEnd;
      info.vtotal = timing.vTotal;
      info.name_len = static_cast<std::uint16_t>(name.size());
      info.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE | XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE;
      auto mode = take(xcb_randr_create_mode_reply(
          connection_,
          xcb_randr_create_mode(connection_, screen_->root, info,
                                static_cast<std::uint32_t>(name.size()), name.data()),
          nullptr));
      if (!mode) continue;
      plan.madeModes.push_back(mode->mode);
      if (errorOf(connection_,
                  xcb_randr_add_output_mode_checked(connection_, plan.output, mode->mode)) != 0) {
        continue;
      }
      if (scale == 1) essential = true;
    }
    if (!essential) {
      hostLog("virtual display: settings rejected for " + sizeText(width, height));
      undoChange();
      reason = "settings rejected for " + sizeText(width, height) + " on " + plan.outputName;
      return std::nullopt;
    }
    return plan;
  }

  std::optional<Plan> prepareMonitor(std::int64_t width, std::int64_t height, std::string& reason) {
    if (!monitors_) return fail(reason, "the X server has no RandR 1.5 monitors");
    if (velloroMonitorExists()) return fail(reason, "another virtual display is in use");
    auto atom = take(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0,
                        static_cast<std::uint16_t>(std::string_view(virtualDisplayName).size()),
                        virtualDisplayName),
        nullptr));
    if (!atom) return fail(reason, "the monitor's name cannot be made");
    (void)width;
    (void)height;
    Plan plan;
    plan.way = Way::monitor;
    plan.id = atom->atom;
    change_ = newChange();
    change_->monitor = virtualDisplayName;
    savedlayout::save(*change_);
    return plan;
  }

  // "virtual display N: modes ..." with every mode of the new display.
  void logModes(const Plan& plan, std::int64_t width, std::int64_t height) {
    // A monitor without an output has its own size as its one mode.
    std::string list = plan.way == Way::monitor
                           ? sizeText(width, height) + "@" + std::to_string(width) + "px"
                           : "";
    if (plan.way == Way::spareOutput) {
      auto res = resources();
      auto info = take(xcb_randr_get_output_info_reply(
          connection_,
          xcb_randr_get_output_info(connection_, plan.output, res ? res->config_timestamp : 0),
          nullptr));
      if (res && info) {
        const auto modes = allModes(res.get());
        const auto* ids = xcb_randr_get_output_info_modes(info.get());
        for (int i = 0; i < xcb_randr_get_output_info_modes_length(info.get()); ++i) {
          auto it = std::find_if(modes.begin(), modes.end(),
                                 [&](const ModeEntry& m) { return m.id == ids[i]; });
          if (it == modes.end()) continue;
          list += (list.empty() ? "" : " ") + sizeText(it->width, it->height) + "@" +
                  std::to_string(it->width) + "px";
        }
      }
    }
    modesLine_ = list;
    hostLog("virtual display " + std::to_string(plan.id) + ": modes " + list);
  }

  // The requested size with twice its width in pixels, else the requested size; among the
  // output's modes, in its order.
  std::optional<xcb_randr_mode_t> pickMode(const Plan& plan, std::int64_t width,
                                           std::int64_t height) {
    auto res = resources();
    if (!res) return std::nullopt;
    auto info = take(xcb_randr_get_output_info_reply(
        connection_, xcb_randr_get_output_info(connection_, plan.output, res->config_timestamp),
        nullptr));
    if (!info) return std::nullopt;
    const auto modes = allModes(res.get());
    std::vector<ModeEntry> own;
    const auto* ids = xcb_randr_get_output_info_modes(info.get());
    for (int i = 0; i < xcb_randr_get_output_info_modes_length(info.get()); ++i) {
      auto it = std::find_if(modes.begin(), modes.end(),
                             [&](const ModeEntry& m) { return m.id == ids[i]; });
      if (it != modes.end()) own.push_back(*it);
    }
    // A mode's pixel width is its width here.
    for (const auto& m : own) {
      if (m.width == width && m.height == height && m.width == 2 * width) return m.id;
    }
    for (const auto& m : own) {
      if (m.width == width && m.height == height) return m.id;
    }
    return std::nullopt;
  }

  bool configure(Plan& plan, std::int64_t width, std::int64_t height, bool mirror,
                 std::string& reason, int& status) {
    auto res = resources();
    if (!res) {
      undoChange();
      reason = "the screen's layout cannot be read";
      return false;
    }
    // Noted before the screen changes: window managers move windows when it does.
    change_->windows = readDesktopWindows(connection_, screen_);
    framesbefore::set(change_->windows);
    savedlayout::save(*change_);
    std::optional<xcb_randr_mode_t> mode;
    if (plan.way == Way::spareOutput) {
      mode = pickMode(plan, width, height);
      if (!mode) {
        undoChange();
        reason = "no mode of " + sizeText(width, height) + " on " + plan.outputName;
        logOnce("virtual display: " + reason);
        return false;
      }
    }

    // The phone's display lies over the main display (the primary output's, else the first
    // that is on), from its top-left corner: where the user's windows are.
    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
    const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
    struct Active {
      CrtcSetting setting;
      std::int64_t width = 0, height = 0;
    };
    std::vector<Active> active;
    auto primary = take(xcb_randr_get_output_primary_reply(
        connection_, xcb_randr_get_output_primary(connection_, screen_->root), nullptr));
    std::optional<std::size_t> main;
    for (int i = 0; i < crtcCount; ++i) {
      if (crtcs[i] == plan.crtc) continue;
      auto info = take(xcb_randr_get_crtc_info_reply(
          connection_, xcb_randr_get_crtc_info(connection_, crtcs[i], res->config_timestamp),
          nullptr));
      if (!info || info->mode == 0) continue;
      auto setting = readCrtc(connection_, crtcs[i]);
      if (!setting) continue;
      const bool isPrimary = primary && primary->output != XCB_NONE &&
                             std::find(setting->outputs.begin(), setting->outputs.end(),
                                       primary->output) != setting->outputs.end();
      if (!main || isPrimary) main = active.size();
      active.push_back(Active{*setting, info->width, info->height});
    }
    const std::int64_t x = main ? active[*main].setting.x : 0;
    const std::int64_t y = main ? active[*main].setting.y : 0;
    ScreenSetting& before = change_->screenBefore;
    std::int64_t needWidth = std::max<std::int64_t>(before.width, x + width);
    std::int64_t needHeight = std::max<std::int64_t>(before.height, y + height);

    if (plan.way == Way::spareOutput) {
      change_->crtcs.push_back(
          LayoutChange::Crtc{CrtcSetting{plan.crtc, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {}},
                             CrtcSetting{plan.crtc,
                                         static_cast<std::int32_t>(x),
                                         static_cast<std::int32_t>(y),
                                         *mode,
                                         XCB_RANDR_ROTATION_ROTATE_0,
                                         {plan.output}},
                             false});
    }
    // Mirroring with as few changes to the user's displays as shows the phone's area: a
    // display whose driver takes a scaling transform shows the whole area, from its corner;
    // one that refuses (the dummy driver) keeps its mode and place, and the main one shows
    // the area's top-left part, since both share the corner.
    shows_.clear();
    if (mirror) {
      for (const auto& [setting, crtcWidth, crtcHeight] : active) {
        const double scale =
            std::max(static_cast<double>(width) / static_cast<double>(crtcWidth),
                     static_cast<double>(height) / static_cast<double>(crtcHeight));
        const auto fixed = static_cast<std::int32_t>(std::lround(scale * 65536.0));
        xcb_render_transform_t transform{fixed, 0, 0, 0, fixed, 0, 0, 0, 1 << 16};
        const char* filter = "bilinear";
        const bool transformed = errorOf(connection_, xcb_randr_set_crtc_transform_checked(
                                                          connection_, setting.crtc, transform, 8,
                                                          filter, 0, nullptr)) == 0;
        if (!transformed) {
          if (setting.x == x && setting.y == y && crtcWidth >= width && crtcHeight >= height)
            shows_.push_back(setting.crtc);
          continue;
        }
        needWidth = std::max(needWidth, x + static_cast<std::int64_t>(
                                                std::ceil(static_cast<double>(crtcWidth) * scale)));
        needHeight = std::max(
            needHeight,
            y + static_cast<std::int64_t>(std::ceil(static_cast<double>(crtcHeight) * scale)));
        CrtcSetting moved = setting;
        moved.x = static_cast<std::int32_t>(x);
        moved.y = static_cast<std::int32_t>(y);
        change_->crtcs.push_back(LayoutChange::Crtc{setting, moved, true});
      }
    }
    area_ = ScreenArea{x, y, width, height};

    auto range = take(xcb_randr_get_screen_size_range_reply(
        connection_, xcb_randr_get_screen_size_range(connection_, screen_->root), nullptr));
    if (!range || needWidth > range->max_width || needHeight > range->max_height) {
      undoChange();
      reason = "the screen cannot grow to " + sizeText(needWidth, needHeight) +
               (range ? " (largest " + sizeText(range->max_width, range->max_height) + ")"
                      : std::string());
      logOnce("virtual display: " + reason);
      return false;
    }
    ScreenSetting after = before;
    after.width = static_cast<std::uint16_t>(needWidth);
    after.height = static_cast<std::uint16_t>(needHeight);
    if (before.width > 0 && before.height > 0) {
      after.mmWidth = static_cast<std::uint32_t>(static_cast<std::uint64_t>(before.mmWidth) *
                                                 after.width / before.width);
      after.mmHeight = static_cast<std::uint32_t>(static_cast<std::uint64_t>(before.mmHeight) *
                                                  after.height / before.height);
    }
    change_->screenAfter = after;
    savedlayout::save(*change_);

    // The display itself: the screen grown, the output driven, the monitor named.
    xcb_grab_server(connection_);
    int error = 0;
    if (after != before) {
      error = errorOf(connection_, xcb_randr_set_screen_size_checked(
                                       connection_, screen_->root, after.width, after.height,
                                       after.mmWidth, after.mmHeight));
    }
    if (error == 0 && plan.way == Way::spareOutput)
      error = setCrtc(change_->crtcs.front().after, res->config_timestamp);
    if (error == 0 && monitors_ && (plan.way == Way::monitor || !velloroMonitorExists())) {
      xcb_randr_monitor_info_t info{};
      info.name = plan.way == Way::monitor ? plan.id : internName();
      info.x = static_cast<std::int16_t>(x);
      info.y = static_cast<std::int16_t>(y);
      info.width = static_cast<std::uint16_t>(width);
      info.height = static_cast<std::uint16_t>(height);
      info.width_in_millimeters = millimetres(width);
      info.height_in_millimeters = millimetres(height);
      std::vector<xcb_randr_output_t> outputs;
      if (plan.way == Way::spareOutput) outputs.push_back(plan.output);
      const int named =
          errorOf(connection_, setMonitorChecked(connection_, screen_->root, info, outputs));
      if (named == 0) {
        change_->monitor = virtualDisplayName;
      } else if (plan.way == Way::monitor) {
        error = named;
      } else {
        change_->monitor.clear();  // the output's own monitor shows it
      }
    } else if (plan.way == Way::spareOutput) {
      change_->monitor.clear();
    }
    if (error != 0) {
      xcb_ungrab_server(connection_);
      undoChange();
      reason = (plan.way == Way::spareOutput ? plan.outputName + " cannot be switched on"
                                             : std::string("the monitor cannot be set")) +
               " (error " + std::to_string(error) + ")";
      logOnce("virtual display: " + reason);
      return false;
    }

    // The displays given a transform show the phone's area from its corner now.
    mirrored_ = shows_;
    status = 0;
    for (const auto& c : change_->crtcs) {
      if (c.before.crtc == plan.crtc && plan.way == Way::spareOutput) continue;
      const int result = setCrtc(c.after, res->config_timestamp);
      if (result == 0) {
        mirrored_.push_back(c.before.crtc);
      } else if (status == 0) {
        status = result;
      }
    }
    xcb_ungrab_server(connection_);
    xcb_flush(connection_);
    savedlayout::save(*change_);
    return true;
  }

  xcb_atom_t internName() {
    auto atom = take(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0,
                        static_cast<std::uint16_t>(std::string_view(virtualDisplayName).size()),
                        virtualDisplayName),
        nullptr));
    return atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // 0, an X error code, or the RandR status of a refused configuration.
  int setCrtc(const CrtcSetting& s, xcb_timestamp_t configTime) {
    xcb_generic_error_t* error = nullptr;
    auto reply = take(xcb_randr_set_crtc_config_reply(
        connection_,
        xcb_randr_set_crtc_config(connection_, s.crtc, XCB_CURRENT_TIME, configTime,
                                  static_cast<std::int16_t>(s.x), static_cast<std::int16_t>(s.y),
                                  s.mode, s.rotation, static_cast<std::uint32_t>(s.outputs.size()),
                                  s.outputs.data()),
        &error));
    if (error) {
      const int code = error->error_code;
      std::free(error);
      return code;
    }
    if (!reply) return -1;
    return reply->status;
  }

  void logConfigured(const Plan& plan, std::int64_t width, std::int64_t height, int status) {
    std::int64_t bx = area_.x, by = area_.y, bw = width, bh = height;
    for (const auto& display : x11::readMonitors(connection_, screen_)) {
      if (display.id == plan.id) {
        bx = display.x;
        by = display.y;
        bw = display.width;
        bh = display.height;
      }
    }
    hostLog("virtual display " + std::to_string(plan.id) + ": configured " +
            (status == 0 ? std::string("ok") : "error " + std::to_string(status)) + ", bounds " +
            sizeText(bw, bh) + " at " + std::to_string(bx) + "," + std::to_string(by) +
            ", mirroring " + std::to_string(mirrored_.size()) + " display(s)");
  }

  // Puts the layout back as it was before this display; the saved copy goes with it.
  void undoChange() {
    if (!change_) return;
    if (connection_ && !xcb_connection_has_error(connection_)) {
      if (!undoLayoutChange(connection_, screen_, *change_)) {
        hostLog("virtual display: the display layout could not be fully restored");
      }
      if (!putBackFrames(connection_, screen_, change_->windows, kPutBackLimit)) {
        hostLog("virtual display: some windows could not be put back where they were");
      }
    }
    framesbefore::clear();
    savedlayout::discard(change_->pid);
    change_.reset();
  }

  void removeNow() {
    ++generation_;
    mirrored_.clear();
    const bool existed = identity_.has_value();
    identity_.reset();
    if (!change_) return;
    if (!serverAnswers()) {
      // The layout and the windows went with the X server.
      framesbefore::clear();
      savedlayout::discard(change_->pid);
      change_.reset();
      disconnect();
      if (existed) hostLog("virtual display: gone with the X server");
      return;
    }
    undoChange();
    disconnect();
    if (existed) hostLog("virtual display: removed");
  }

  asio::io_context& main_;
  RandrDisplayWays ways_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::uint64_t generation_ = 0;  // a create in progress stops when this moves on
  x11::Connection connection_;
  const xcb_screen_t* screen_ = nullptr;
  bool monitors_ = false;
  xcb_atom_t workArea_ = XCB_ATOM_NONE;
  xcb_atom_t desktopGeometry_ = XCB_ATOM_NONE;
  std::string displayName_;
  std::optional<LayoutChange> change_;
  std::optional<VirtualDisplayIdentity> identity_;
  std::vector<xcb_randr_crtc_t> mirrored_;
  ScreenArea area_;                      // where the phone's display lies
  std::vector<xcb_randr_crtc_t> shows_;  // displays that show its area unchanged
  std::string modesLine_;
  std::string outcome_;
  std::set<std::string> logged_;
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<VirtualDisplay> makeRandrVirtualDisplay(asio::io_context& main,
                                                        RandrDisplayWays ways) {
  return std::make_unique<RandrVirtualDisplay>(main, ways);
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::make(asio::io_context& main) {
  return makeRandrVirtualDisplay(main, RandrDisplayWays{});
}

}  // namespace velloro
