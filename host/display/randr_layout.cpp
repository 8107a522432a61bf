/*
 * Records what was changed in an X screen's layout and undoes it later, possibly from another
 * process, since the server keeps such changes after the client that made them has gone. A
 * LayoutChange carries the state before and after; it is turned into JSON and stored in one file
 * per process id. At a later start each leftover file is decoded, its display opened and searched
 * for traces of the change, and the layout and then the window frames are put back. Undoing
 * touches only what still matches the recorded "after" state.
 */
#include "host/display/randr_layout.h"

#include <pwd.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/platform/log.h"
#include "host/platform/x11/connection.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kPutBackLimit = 3s;

using x11::take;

// A checked request that worked yields no error, so an empty result means success. This waits for
// the server.
bool succeeded(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  return !take(xcb_request_check(connection, cookie));
}

// decodeCrtc() demands each of these keys, so the two must change together.
json encodeCrtc(const CrtcSetting& s) {
  return json{
      {"crtc", s.crtc},      {"x", s.x}, {"y", s.y}, {"mode", s.mode}, {"rotation", s.rotation},
      {"outputs", s.outputs}};
}

CrtcSetting decodeCrtc(const json& j) {
  CrtcSetting s;
  s.crtc = j.at("crtc").get<std::uint32_t>();
  s.x = j.at("x").get<std::int32_t>();
  s.y = j.at("y").get<std::int32_t>();
  s.mode = j.at("mode").get<std::uint32_t>();
  s.rotation = j.at("rotation").get<std::uint16_t>();
  s.outputs = j.at("outputs").get<std::vector<std::uint32_t>>();
  return s;
}

json encodeScreen(const ScreenSetting& s) {
  return json{
      {"width", s.width}, {"height", s.height}, {"mmWidth", s.mmWidth}, {"mmHeight", s.mmHeight}};
}

ScreenSetting decodeScreen(const json& j) {
  return ScreenSetting{j.at("width").get<std::uint16_t>(), j.at("height").get<std::uint16_t>(),
                       j.at("mmWidth").get<std::uint32_t>(), j.at("mmHeight").get<std::uint32_t>()};
}

xcb_atom_t existingAtom(xcb_connection_t* connection, const std::string& name) {
  return x11::internAtom(connection, name, true);
}

bool monitorExists(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t name) {
  // Without an atom of that name no monitor can carry it, so the server is not asked.
  if (name == XCB_ATOM_NONE) return false;
  // The 0 asks for inactive monitors too, so one that shows nothing at the moment is still found.
  auto monitors = take(xcb_randr_get_monitors_reply(
      connection, xcb_randr_get_monitors(connection, root, 0), nullptr));
  if (!monitors) return false;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    if (it.data->name == name) return true;
  }
  return false;
}

// The modes whose names begin with `prefix`.
std::vector<xcb_randr_mode_t> modesNamed(xcb_connection_t* connection, xcb_window_t root,
                                         const std::string& prefix) {
  std::vector<xcb_randr_mode_t> found;
  // An empty prefix would match every name, and undoLayoutChange() would then try to destroy every
  // mode of the server.
  if (prefix.empty()) return found;
  auto resources = take(xcb_randr_get_screen_resources_current_reply(
      connection, xcb_randr_get_screen_resources_current(connection, root), nullptr));
  if (!resources) return found;
  const xcb_randr_mode_info_t* modes =
      xcb_randr_get_screen_resources_current_modes(resources.get());
  const int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
  const char* names =
      reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(resources.get()));
  // The names lie end to end with no terminators, so each start is the sum of the lengths before
  // it: after names of 9 and 8 bytes the third starts at 17. The offset has to advance for modes
  // that do not match as well.
  std::size_t offset = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name(names + offset, modes[i].name_len);
    offset += modes[i].name_len;
    if (name.rfind(prefix, 0) == 0) found.push_back(modes[i].id);
  }
  return found;
}

// Falls back from XDG_STATE_HOME to HOME and then to the user database. An empty path means no
// folder was found, and the functions below then store and restore nothing.
fs::path stateFolder() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
    return fs::path(xdg) / "velloro";
  const char* home = std::getenv("HOME");
  std::string folder = home && *home ? std::string(home) : std::string();
  if (folder.empty()) {
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) folder = entry->pw_dir;
  }
  if (folder.empty()) return {};
  return fs::path(folder) / ".local" / "state" / "velloro";
}

bool processAlive(std::int64_t pid) {
  // Zero and negative numbers address process groups in kill(), so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs to
  // another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string encodeLayoutChange(const LayoutChange& change) {
  json crtcs = json::array();
  for (const auto& c : change.crtcs) {
    crtcs.push_back(json{{"before", encodeCrtc(c.before)},
                         {"after", encodeCrtc(c.after)},
                         {"transformed", c.transformed}});
  }
  json windows = json::array();
  for (const auto& w : change.windows) {
    windows.push_back(json{
        {"window", w.window}, {"x", w.x}, {"y", w.y}, {"width", w.width}, {"height", w.height}});
  }
  return json{{"display", change.display},
              {"pid", change.pid},
              {"screenBefore", encodeScreen(change.screenBefore)},
              {"screenAfter", encodeScreen(change.screenAfter)},
              {"crtcs", crtcs},
              {"output", change.output},
              {"modePrefix", change.modePrefix},
              {"monitor", change.monitor},
              {"windows", windows}}
      .dump();
}

// All or nothing: broken text, a missing key or a wrong type throws inside and gives nothing, so a
// half-filled change is never undone.
std::optional<LayoutChange> decodeLayoutChange(const std::string& text) {
  try {
    const json j = json::parse(text);
    LayoutChange change;
    change.display = j.at("display").get<std::string>();
    change.pid = j.at("pid").get<std::int64_t>();
    change.screenBefore = decodeScreen(j.at("screenBefore"));
    change.screenAfter = decodeScreen(j.at("screenAfter"));
    for (const auto& c : j.at("crtcs")) {
      change.crtcs.push_back(LayoutChange::Crtc{
          decodeCrtc(c.at("before")), decodeCrtc(c.at("after")), c.at("transformed").get<bool>()});
    }
    change.output = j.at("output").get<std::uint32_t>();
    change.modePrefix = j.at("modePrefix").get<std::string>();
    change.monitor = j.at("monitor").get<std::string>();
    // The one optional key: a file without it decodes to a change with no windows.
    for (const auto& w : j.value("windows", json::array())) {
      change.windows.push_back(
          WindowFrame{w.at("window").get<std::uint32_t>(), w.at("x").get<std::int32_t>(),
                      w.at("y").get<std::int32_t>(), w.at("width").get<std::uint32_t>(),
                      w.at("height").get<std::uint32_t>()});
    }
    return change;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Builds the SetMonitor request by hand from three parts: the fixed header, the monitor's
// description and the list of outputs. Each part is a multiple of 4 bytes long, so no padding is
// needed. The caller has to check the returned cookie to learn of an error.
xcb_void_cookie_t setMonitorChecked(xcb_connection_t* connection, xcb_window_t root,
                                    const xcb_randr_monitor_info_t& info,
                                    const std::vector<xcb_randr_output_t>& outputs) {
  static const xcb_protocol_request_t request = {3, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  xcb_randr_set_monitor_request_t header{};
  header.window = root;
  xcb_randr_monitor_info_t body = info;
  // Overrides the count in `info`, so that the count sent agrees with the list that follows.
  body.nOutput = static_cast<std::uint16_t>(outputs.size());
  // xcb_send_request uses the two entries before the pointer it is given for itself, so 0 and 1
  // stay free and the call passes parts + 2. The 3 in `request` counts the remaining parts.
  struct iovec parts[5];
  parts[2].iov_base = &header;
  parts[2].iov_len = sizeof(header);
  parts[3].iov_base = &body;
  parts[3].iov_len = sizeof(body);
  parts[4].iov_base = const_cast<xcb_randr_output_t*>(outputs.data());
  parts[4].iov_len = outputs.size() * sizeof(xcb_randr_output_t);
  xcb_void_cookie_t cookie;
  cookie.sequence = xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &request);
  return cookie;
}

std::optional<CrtcSetting> readCrtc(xcb_connection_t* connection, xcb_randr_crtc_t crtc) {
  auto info = take(xcb_randr_get_crtc_info_reply(
      connection, xcb_randr_get_crtc_info(connection, crtc, XCB_CURRENT_TIME), nullptr));
  if (!info) return std::nullopt;
  CrtcSetting setting;
  setting.crtc = crtc;
  setting.x = info->x;
  setting.y = info->y;
  setting.mode = info->mode;
  setting.rotation = info->rotation;
  const auto* outputs = xcb_randr_get_crtc_info_outputs(info.get());
  // Copied because the pointer leads into the reply, which is freed on return.
  setting.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(info.get()));
  return setting;
}

std::optional<ScreenSetting> readScreen(xcb_connection_t* connection, const xcb_screen_t* screen) {
  // The root window follows the screen's size; the millimetres are those of the
  // connection's setup, current when the connection was made.
  auto geometry =
      take(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, screen->root), nullptr));
  if (!geometry) return std::nullopt;
  return ScreenSetting{geometry->width, geometry->height, screen->width_in_millimeters,
                       screen->height_in_millimeters};
}

// Either trace is enough, the named monitor or a mode with the prefix. With neither, for instance
// on a newly started X server, there is nothing left to undo.
bool layoutChangePresent(xcb_connection_t* connection, const xcb_screen_t* screen,
                         const LayoutChange& change) {
  if (!change.monitor.empty() &&
      monitorExists(connection, screen->root, existingAtom(connection, change.monitor))) {
    return true;
  }
  return !modesNamed(connection, screen->root, change.modePrefix).empty();
}

// Goes on after a failed step to put back as much as it can, and returns false if a step it counts
// went wrong. The order is monitor, CRTCs, screen size, modes, as the later steps depend on the
// earlier ones.
bool undoLayoutChange(xcb_connection_t* connection, const xcb_screen_t* screen,
                      const LayoutChange& change) {
  bool ok = true;
  // Keeps other clients from changing the layout between a read here and the write based on it.
  // Each path has to reach the ungrab below, so there is no early return in between.
  xcb_grab_server(connection);
  if (!change.monitor.empty()) {
    const xcb_atom_t name = existingAtom(connection, change.monitor);
    if (monitorExists(connection, screen->root, name)) {
      // The request stands left of && so that it is sent even when `ok` is already false; the
      // steps below do the same.
      ok =
          succeeded(connection, xcb_randr_delete_monitor_checked(connection, screen->root, name)) &&
          ok;
    }
  }
  auto resources = take(xcb_randr_get_screen_resources_current_reply(
      connection, xcb_randr_get_screen_resources_current(connection, screen->root), nullptr));
  // RandR refuses a CRTC change made against an outdated configuration, so the time is read inside
  // the grab.
  const xcb_timestamp_t configTime = resources ? resources->config_timestamp : XCB_CURRENT_TIME;
  auto apply = [&](const CrtcSetting& s) {
    auto reply = take(xcb_randr_set_crtc_config_reply(
        connection,
        xcb_randr_set_crtc_config(connection, s.crtc, XCB_CURRENT_TIME, configTime,
                                  static_cast<std::int16_t>(s.x), static_cast<std::int16_t>(s.y),
                                  s.mode, s.rotation, static_cast<std::uint32_t>(s.outputs.size()),
                                  s.outputs.data()),
        nullptr));
    // Failure shows in two ways: no reply after an X error, or a reply whose status is not
    // success.
    return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
  };
  // CRTCs that were off go first (they may hold outputs the others get back), then the rest.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : change.crtcs) {
      // Pass 0 takes the CRTCs whose earlier mode was 0 and pass 1 the others. If a CRTC that was
      // off now holds another's output, it lets go of it in pass 0 and the owner gets it back in
      // pass 1.
      if ((c.before.mode == 0) != (pass == 0)) continue;
      if (c.transformed) {
        // The entries are 16.16 fixed point, so 1 << 16 is 1.0. The server holds a new transform
        // until the CRTC is next configured, which is why it is sent before apply().
        xcb_render_transform_t identity{1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 16};
        ok = succeeded(connection,
                       xcb_randr_set_crtc_transform_checked(connection, c.before.crtc, identity, 0,
                                                            nullptr, 0, nullptr)) &&
             ok;
      }
      // Something the user set since is theirs to keep.
      auto now = readCrtc(connection, c.before.crtc);
      if (now && *now == c.after) ok = apply(c.before) && ok;
    }
  }
  // Follows the CRTCs because the server refuses a size that leaves an active one outside the
  // screen.
  if (change.screenAfter != change.screenBefore) {
    auto now = readScreen(connection, screen);
    // Only the pixels are compared: the millimetres from readScreen() date from the connection's
    // setup and may not match.
    if (now && now->width == change.screenAfter.width && now->height == change.screenAfter.height) {
      ok = succeeded(connection, xcb_randr_set_screen_size_checked(
                                     connection, screen->root, change.screenBefore.width,
                                     change.screenBefore.height, change.screenBefore.mmWidth,
                                     change.screenBefore.mmHeight)) &&
           ok;
    }
  }
  // Comes last because a mode still in use cannot be destroyed: the CRTCs have to be off it, and
  // the output has to give it up first.
  for (xcb_randr_mode_t mode : modesNamed(connection, screen->root, change.modePrefix)) {
    if (change.output) {
      // Refused when the mode is not on the output any more; that is fine.
      succeeded(connection, xcb_randr_delete_output_mode_checked(connection, change.output, mode));
    }
    ok = succeeded(connection, xcb_randr_destroy_mode_checked(connection, mode)) && ok;
  }
  xcb_ungrab_server(connection);
  // The ungrab may still sit in xcb's buffer; until it is sent, the other clients stay blocked.
  xcb_flush(connection);
  return ok;
}

namespace savedlayout {

fs::path fileFor(std::int64_t pid) {
  const fs::path folder = stateFolder();
  if (folder.empty()) return {};
  // The id keeps processes from overwriting each other's record: 4242 gives
  // display-layout-4242.json.
  return folder / ("display-layout-" + std::to_string(pid) + ".json");
}

bool save(const LayoutChange& change) {
  const fs::path path = fileFor(change.pid);
  if (path.empty()) return false;
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  // Ends in ".json.tmp", so its extension is ".tmp" and restoreLeftovers() passes over an
  // unfinished file.
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << encodeLayoutChange(change);
    // Pushes the text out now, so that a full disk shows in the stream's state before the rename.
    out.flush();
    if (!out) return false;
  }
  fs::rename(temporary, path, error);
  return !error;
}

// A file that is already gone is no error, so this may be called without a save before it.
void discard(std::int64_t pid) {
  const fs::path path = fileFor(pid);
  std::error_code error;
  if (!path.empty()) fs::remove(path, error);
}

// Returns how many layouts were undone, those put back only in part included.
int restoreLeftovers() {
  const fs::path folder = stateFolder();
  std::error_code error;
  if (folder.empty() || !fs::is_directory(folder, error)) return 0;
  int restored = 0;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("display-layout-", 0) != 0 || entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto change = decodeLayoutChange(text.str());
    std::error_code ignored;
    if (!change) {
      fs::remove(entry.path(), ignored);
      continue;
    }
    // The record under our own id is neither undone nor removed here.
    if (change->pid == ::getpid()) continue;
    // Opens the display named in the file, which may differ from the one this process uses.
    x11::Connection connection(change->display);
    const xcb_screen_t* screen = connection.usable() ? x11::firstScreen(connection) : nullptr;
    // Stays false when the display cannot be opened or shows no trace of the change, so the file
    // is then deleted without undoing anything.
    bool keep = false;
    if (screen && layoutChangePresent(connection, screen, *change)) {
      if (processAlive(change->pid)) {
        keep = true;  // still in force by a running host or probe
      } else {
        bool ok = undoLayoutChange(connection, screen, *change);
        // Window frames follow the layout they belong to, and are put back even when part of the
        // undo failed.
        ok = putBackFrames(connection, screen, change->windows, kPutBackLimit) && ok;
        hostLog(ok ? "virtual display: restored the display layout left by an earlier run"
                   : "virtual display: restored part of the display layout left by an earlier run");
        ++restored;
      }
    }
    connection.close();
    if (!keep) fs::remove(entry.path(), ignored);
  }
  return restored;
}

}  // namespace savedlayout

}  // namespace velloro
