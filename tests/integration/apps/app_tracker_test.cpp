// The application tracker against a real X server; the test's own X client plays the
// applications and, where needed, the window manager. On GNOME Wayland, with a real systemd
// user manager as well.

#include <gtest/gtest.h>
#include <spng.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "host/apps/app_tracker.h"
#include "host/platform/dbus.h"
#include "host/platform/x11/monitors.h"
#include "tests/support/bus.h"
#include "tests/support/user_manager.h"
#include "tests/support/x_server.h"
#include "tests/unit/host/server/phone.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;

// Plays the desktop side of each test: this client creates windows and writes the root properties
// a window manager would keep, and the tests compare the tracker's list, callbacks and window
// moves with them. The tracker is created after the display or the session bus has been chosen
// through the environment, so the fixtures do that in SetUp. Its notifications arrive through the
// fixture's io context, so a test has to run that context before it can see one. The GNOME fixture
// builds on the X11 one and adds a private bus and a user manager whose units stand for running
// applications.
class Desktop {
 public:
  Desktop() {
    // With no display name given, xcb takes the one in DISPLAY, so the object must be built after
    // the private server has been selected.
    c = xcb_connect(nullptr, nullptr);
    // The setup data belongs to the connection, so this pointer is valid only until the destructor
    // disconnects.
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  ~Desktop() { xcb_disconnect(c); }

  // The 0 asks the server to create the atom when it does not exist yet, so new names work too.
  // Each call waits for a reply, and a failed request gives XCB_ATOM_NONE.
  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    auto value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }
  // Count is in items of the given format, not in bytes: 14 for a 14-character string at format 8,
  // 1 for a single pid at format 32. The change is only queued here; a later flush or round trip
  // sends it.
  void set(xcb_window_t window, const std::string& property, xcb_atom_t type, int format,
           const void* data, std::size_t count) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(property), type,
                        static_cast<std::uint8_t>(format), static_cast<std::uint32_t>(count), data);
  }
  // The class string holds two parts, each ended by a NUL, so callers pass an explicit length:
  // "banana\0Banana\0" is 14 characters. The window is not mapped, and its frame of 10, 10, 200 ×
  // 100 is what the fitting test later expects to get back.
  xcb_window_t window(const std::string& wmClass, std::uint32_t pid, const char* type = nullptr,
                      bool skipTaskbar = false) {
    auto id = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    set(id, "WM_CLASS", XCB_ATOM_STRING, 8, wmClass.data(), wmClass.size());
    set(id, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &pid, 1);
    if (type) {
      auto value = atom(type);
      set(id, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, &value, 1);
    }
    if (skipTaskbar) {
      auto value = atom("_NET_WM_STATE_SKIP_TASKBAR");
      set(id, "_NET_WM_STATE", XCB_ATOM_ATOM, 32, &value, 1);
    }
    return id;
  }
  // Replaces the window's type list and keeps the order of the names, since that order is what the
  // type test is about.
  void types(xcb_window_t window, const std::vector<std::string>& names) {
    std::vector<xcb_atom_t> atoms;
    for (const auto& name : names) atoms.push_back(atom(name));
    set(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, atoms.data(), atoms.size());
  }
  // Replaces the whole client list, so a window left out of it counts as gone even though it still
  // exists on the server. It returns after the server has applied the change.
  void clients(const std::vector<xcb_window_t>& windows) {
    set(screen->root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, 32, windows.data(), windows.size());
    sync();
  }
  void activate(xcb_window_t window) {
    set(screen->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 32, &window, 1);
    sync();
  }
  // One round trip: the server has carried out everything sent before.
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  xcb_connection_t* c;
  xcb_screen_t* screen;
};

class AppTrackerX11 : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use the desktop
  // without checking it.
  void SetUp() override {
    testing::logFolder();
    ASSERT_TRUE(x.running());
    x.select();
    desktop = std::make_unique<Desktop>();  // on the display just selected
  }
  bool runUntil(const std::function<bool()>& done) { return testing::runUntil(io, done, 3000ms); }

  // Declared first and therefore destroyed last: the desktop client disconnects while its server
  // still exists.
  test::PrivateX x{"640x480x24"};
  asio::io_context io;
  std::unique_ptr<Desktop> desktop;
};

// The RGBA pixels of a 64 × 64 icon.
std::vector<std::uint8_t> decode(const Bytes& png) {
  // The deleter frees the decoder on the early returns as well.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> decoder(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(decoder.get(), png.data(), png.size());
  spng_ihdr header{};
  // Any other size gives an empty result, which makes the pixel comparisons fail instead of
  // reading outside the image.
  if (spng_get_ihdr(decoder.get(), &header) != 0 || header.width != 64 || header.height != 64) {
    return {};
  }
  std::vector<std::uint8_t> pixels(64 * 64 * 4);
  if (spng_decode_image(decoder.get(), pixels.data(), pixels.size(), SPNG_FMT_RGBA8, 0) != 0) {
    return {};
  }
  return pixels;
}

// Returns the four channels at a position. Rows are 64 pixels of 4 bytes, so (32, 32) starts at
// byte (32 * 64 + 32) * 4 = 8320. An image that did not decode gives an empty vector, which equals
// no expected colour.
std::vector<std::uint8_t> pixel(const std::vector<std::uint8_t>& pixels, int x, int y) {
  if (pixels.size() != 64 * 64 * 4) return {};
  auto at = pixels.begin() + (y * 64 + x) * 4;
  return {at, at + 4};
}

// A PNG file of one colour.
void writePNG(const std::filesystem::path& path, std::uint32_t side,
              std::vector<std::uint8_t> colour) {
  std::filesystem::create_directories(path.parent_path());
  std::vector<std::uint8_t> pixels;
  // The colour must have four channels, because the header below declares 8-bit RGBA; a side of 48
  // gives 48 * 48 * 4 = 9216 bytes.
  for (std::uint32_t i = 0; i < side * side; ++i) {
    pixels.insert(pixels.end(), colour.begin(), colour.end());
  }
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> encoder(spng_ctx_new(SPNG_CTX_ENCODER),
                                                              spng_ctx_free);
  // Closing the file on return flushes it, so the icon is complete on disk before a tracker looks
  // for it.
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  spng_set_png_file(encoder.get(), file.get());
  spng_ihdr header{};
  header.width = header.height = side;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(encoder.get(), &header);
  // SPNG_FMT_PNG means the pixels already have the layout named in the header, and the finalize
  // flag also writes the end of the file.
  spng_encode_image(encoder.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                    SPNG_ENCODE_FINALIZE);
}

// Builds a _NET_WM_ICON value: for each image its width, its height and then one ARGB number per
// pixel, here 2 + 256 + 2 + 16384 = 16644 numbers. The two colours differ so that a test can tell
// which image was taken.
std::vector<std::uint32_t> icons() {
  std::vector<std::uint32_t> data{16, 16};
  data.insert(data.end(), 16 * 16, 0xFFFF0000);  // red
  data.push_back(128);
  data.push_back(128);
  data.insert(data.end(), 128 * 128, 0xFF0000FF);  // blue
  return data;
}

// Six windows must come down to two applications: the dock, the window that skips the taskbar and
// the one with the test's own process id drop out, and the two windows of one class count once.
TEST_F(AppTrackerX11, ListsNormalApplicationsOnceInNameOrderWithTheirIcons) {
  auto banana =
      desktop->window(std::string("banana\0Banana\0", 14), 1001, "_NET_WM_WINDOW_TYPE_NORMAL");
  auto bananaToo = desktop->window(std::string("banana\0Banana\0", 14), 1001);
  auto apple = desktop->window(std::string("apple\0apple\0", 12), 1002);
  auto dock = desktop->window(std::string("panel\0Panel\0", 12), 1003, "_NET_WM_WINDOW_TYPE_DOCK");
  auto agent = desktop->window(std::string("agent\0Agent\0", 12), 1004, nullptr, true);
  // Carries the pid of the process the tracker runs in, which is what marks it as the program's
  // own window.
  auto own = desktop->window(std::string("velloro\0Velloro\0", 16),
                             static_cast<std::uint32_t>(::getpid()));
  auto data = icons();
  desktop->set(banana, "_NET_WM_ICON", XCB_ATOM_CARDINAL, 32, data.data(), data.size());
  // Apple is put last so that its first place in the result can only come from sorting, not from
  // the order of the client list.
  desktop->clients({banana, dock, agent, own, bananaToo, apple});

  auto tracker = AppTracker::create(io);
  auto apps = tracker->currentApps();
  ASSERT_EQ(apps.size(), 2u);
  // A plain byte comparison would put "Banana" first, since capital letters come before small
  // ones.
  EXPECT_EQ(apps[0].bundleID, "apple");  // case does not count in the order
  EXPECT_EQ(apps[1].bundleID, "Banana");
  EXPECT_EQ(apps[1].name, "Banana");
  EXPECT_FALSE(apps[0].icon);
  ASSERT_TRUE(apps[1].icon);

  // The larger image, scaled to 64 × 64 RGBA.
  EXPECT_EQ(pixel(decode(*apps[1].icon), 0, 0), (std::vector<std::uint8_t>{0, 0, 255, 255}));
}

TEST_F(AppTrackerX11, AWindowCountsByTheFirstTypeOfItsListThatIsKnown) {
  struct Case {
    std::vector<std::string> types;
    bool listed;
  };
  // The override type is not a known one and is passed over, so the next name decides; a list
  // without any known name counts as a normal window. In the fourth case the utility type comes
  // first and wins over the normal type behind it.
  const std::vector<Case> cases{
      {{"_NET_WM_WINDOW_TYPE_DOCK", "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE",
        "_NET_WM_WINDOW_TYPE_NORMAL"},
       false},  // KDE's panel
      {{"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_NET_WM_WINDOW_TYPE_NORMAL"}, true},
      {{"_NET_WM_WINDOW_TYPE_DESKTOP"}, false},
      {{"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_NORMAL"}, false},
      {{"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"}, true},
  };
  std::vector<xcb_window_t> windows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto name = "app" + std::to_string(i);
    // Each window gets its own class and pid, so no two cases can merge into one application. The
    // NULs are added as characters because a string literal would end at the first one.
    windows.push_back(desktop->window(name + '\0' + name + '\0', 2000 + i));
    desktop->types(windows.back(), cases[i].types);
  }
  desktop->clients(windows);
  auto tracker = AppTracker::create(io);
  auto apps = tracker->currentApps();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto name = "app" + std::to_string(i);
    const bool listed = std::any_of(apps.begin(), apps.end(),
                                    [&](const AppInfo& app) { return app.bundleID == name; });
    EXPECT_EQ(listed, cases[i].listed) << cases[i].types.front();
  }
}

// Desktop entries in private data folders: matched by StartupWMClass, by a desktop-file id that
// ends in the window's class (KDE's "org.kde.kate" for "kate"), not when hidden.
TEST_F(AppTrackerX11, NamesAndIconsComeFromTheApplicationsDesktopEntry) {
  namespace fs = std::filesystem;
  const fs::path data = testing::logFolder() + "/entries";
  const auto home = data / "home", shared = data / "shared";
  // Writes the common head of a desktop entry; the body adds the keys that a case is about.
  auto entry = [&](const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "[Desktop Entry]\nType=Application\n" << body;
  };
  // The file name has nothing in common with the window's class, so only StartupWMClass can make
  // the match.
  entry(home / "applications/org.example.Split.desktop",
        "Name=Banana Split\nName[de]=Bananensplit\nIcon=banana-split\nStartupWMClass=Banana\n");
  // Lies in a subfolder and names its icon by absolute path, while the entry above names one to be
  // looked up in the icon theme.
  entry(shared / "applications/kde/org.kde.kate.desktop",
        "Name=Kate\nIcon=" + (data / "kate.png").string() + "\n");
  // A hidden entry must not be used: the application stays listed under its class "Cherry",
  // without the name "Cherry Pie".
  entry(shared / "applications/cherry.desktop", "Name=Cherry Pie\nHidden=true\n");
  writePNG(shared / "icons/hicolor/48x48/apps/banana-split.png", 48, {0, 255, 0, 255});
  writePNG(data / "kate.png", 16, {255, 255, 0, 255});
  // The values are copied because setenv may invalidate what getenv returned, and an empty
  // optional keeps "not set" apart from "set to nothing".
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
  for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "LC_ALL"}) {
    const char* value = std::getenv(name);
    kept.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", shared.c_str(), 1);

  auto banana = desktop->window(std::string("banana\0Banana\0", 14), 1001);
  auto kate = desktop->window(std::string("kate\0kate\0", 10), 1002);
  auto cherry = desktop->window(std::string("cherry\0Cherry\0", 14), 1003);
  desktop->clients({banana, kate, cherry});
  struct Case {
    std::string locale;
    std::vector<std::string> names;
  };
  // A new tracker is made for each locale, after LC_ALL has been set. The German name still sorts
  // before "Cherry", so the indexes below hold for both rounds.
  for (const auto& c : std::vector<Case>{{"C", {"Banana Split", "Cherry", "Kate"}},
                                         {"de_DE.UTF-8", {"Bananensplit", "Cherry", "Kate"}}}) {
    ::setenv("LC_ALL", c.locale.c_str(), 1);
    auto tracker = AppTracker::create(io);
    auto apps = tracker->currentApps();
    std::vector<std::string> names;
    for (const auto& app : apps) names.push_back(app.name);
    EXPECT_EQ(names, c.names) << c.locale;
    // The checks below index up to 2, so a wrong count has to end the test here.
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].bundleID, "Banana");
    ASSERT_TRUE(apps[0].icon);
    EXPECT_EQ(pixel(decode(*apps[0].icon), 32, 32), (std::vector<std::uint8_t>{0, 255, 0, 255}));
    ASSERT_TRUE(apps[2].icon);
    EXPECT_EQ(pixel(decode(*apps[2].icon), 0, 63), (std::vector<std::uint8_t>{255, 255, 0, 255}));
    EXPECT_FALSE(apps[1].icon);
  }
  for (const auto& [name, value] : kept) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// XTerm's kind of icon: a pixmap and a mask named in WM_HINTS, no _NET_WM_ICON.
TEST_F(AppTrackerX11, AnIconOnlyInTheWindowHintsIsFound) {
  auto* c = desktop->c;
  auto window = desktop->window(std::string("xterm\0XTerm\0", 12), 1001);
  auto icon = xcb_generate_id(c), mask = xcb_generate_id(c);
  // The icon has the depth of the root window, while the mask has a single bit per pixel.
  xcb_create_pixmap(c, desktop->screen->root_depth, icon, desktop->screen->root, 16, 16);
  xcb_create_pixmap(c, 1, mask, icon, 16, 16);
  auto fill = [&](xcb_drawable_t drawable, std::uint32_t colour, xcb_rectangle_t area) {
    // A graphics context only works with drawables of the depth it was made for, so each fill
    // creates its own.
    auto gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, drawable, XCB_GC_FOREGROUND, &colour);
    xcb_poly_fill_rectangle(c, drawable, gc, 1, &area);
    xcb_free_gc(c, gc);
  };
  fill(icon, 0xFF0000, {0, 0, 16, 16});  // red
  // A new pixmap has undefined contents, so the whole mask is cleared before its left half is set.
  fill(mask, 0, {0, 0, 16, 16});
  fill(mask, 1, {0, 0, 8, 16});  // the left half shows
  // The nine WM_HINTS fields start with the flags; bit 2 announces the icon pixmap in field 3 and
  // bit 5 the mask in field 7, so the flags are 4 + 32 = 36. Without its bit a field would not
  // count.
  const std::uint32_t hints[9] = {(1u << 2) | (1u << 5), 0, 0, icon, 0, 0, 0, mask, 0};
  desktop->set(window, "WM_HINTS", XCB_ATOM_WM_HINTS, 32, hints, 9);
  desktop->clients({window});

  auto tracker = AppTracker::create(io);
  auto apps = tracker->currentApps();
  ASSERT_EQ(apps.size(), 1u);
  ASSERT_TRUE(apps[0].icon);
  const auto pixels = decode(*apps[0].icon);
  // Scaling 16 to 64 makes each source column four wide: x = 0 comes from the visible column 0,
  // and x = 63 from the masked column 15.
  EXPECT_EQ(pixel(pixels, 0, 32), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(pixels, 63, 32).at(3), 0) << "the mask hides the right half";
}

// Follows one tracker through its life: the state found at the start, changes of the list and of
// the front window, an activation, and silence after stop.
TEST_F(AppTrackerX11, ReportsLaunchesAndTheFrontApplicationAndActivatesThroughTheManager) {
  auto banana = desktop->window(std::string("banana\0Banana\0", 14), 1001);
  auto apple = desktop->window(std::string("apple\0apple\0", 12), 1002);
  desktop->clients({banana});
  desktop->activate(banana);
  // The test's client is the window manager from here: it receives the client messages.
  std::uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
  // Only one client at a time may select this mask on the root window. Requests to a window
  // manager are sent to the root for whoever holds it, which is how the activation below reaches
  // the test.
  xcb_change_window_attributes(desktop->c, desktop->screen->root, XCB_CW_EVENT_MASK, &redirect);
  xcb_flush(desktop->c);

  auto tracker = AppTracker::create(io);
  int listChanges = 0;
  std::vector<std::string> fronts;
  // The callbacks are set before start, so that no change after it can be missed.
  tracker->setOnApps([&] { ++listChanges; });
  tracker->setOnFront([&](const std::string& bundleID) { fronts.push_back(bundleID); });
  tracker->start();
  // The window was made active before the tracker existed, so this value has to be read at the
  // start and not learned from an event.
  EXPECT_EQ(tracker->frontmost(), "Banana");

  auto bananaDialog = desktop->window(std::string("banana\0Banana\0", 14), 1001);
  desktop->clients({banana, bananaDialog});  // one more window of a running application
  // Something that must not happen cannot be waited for, so the loop simply runs for a while to
  // let a wrong report arrive.
  io.run_for(100ms);
  EXPECT_EQ(listChanges, 0);
  desktop->clients({banana, bananaDialog, apple});
  ASSERT_TRUE(runUntil([&] { return listChanges > 0; }));
  desktop->activate(apple);
  ASSERT_TRUE(runUntil([&] { return !fronts.empty(); }));
  // Holds apple alone: the application that was in front at the start is not reported as a change.
  EXPECT_EQ(fronts, std::vector<std::string>{"apple"});

  std::optional<std::int64_t> pid;
  tracker->activate("Banana", [&](std::optional<std::int64_t> value) { pid = value; });
  // An unknown id must not call its completion at all, not even with an empty pid.
  tracker->activate("nobody", [&](std::optional<std::int64_t>) { FAIL() << "unknown id"; });
  ASSERT_TRUE(runUntil([&] { return pid.has_value(); }));
  EXPECT_EQ(pid, 1001);
  bool asked = false;
  auto wanted = desktop->atom("_NET_ACTIVE_WINDOW");
  // The message arrives on the desktop's own connection, which the io context does not watch, so
  // it is polled here on each turn. The result is kept in a variable outside because a later turn
  // no longer sees the event.
  ASSERT_TRUE(runUntil([&] {
    while (auto* event = xcb_poll_for_event(desktop->c)) {
      // The top bit marks events sent by another client, as this one is, and must be masked off
      // before comparing the type.
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        asked = asked || (message->type == wanted && message->window == banana);
      }
      std::free(event);
    }
    return asked;
  }));

  // The removal of apple below would be reported by a running tracker, so a count of 0 shows that
  // stop took effect.
  tracker->stop();
  listChanges = 0;
  desktop->clients({banana});
  io.run_for(100ms);
  EXPECT_EQ(listChanges, 0);  // a stopped tracker reports nothing
}

TEST_F(AppTrackerX11, AFittedWindowFillsTheWorkAreaOfTheDisplayAndIsPutBack) {
  auto banana = desktop->window(std::string("banana\0Banana\0", 14), 1001);
  desktop->clients({banana});
  // Position and size of the usable area: the screen is 480 high and the panel takes 40 of it.
  std::uint32_t area[] = {0, 0, 640, 440};  // a panel along the bottom
  desktop->set(desktop->screen->root, "_NET_WORKAREA", XCB_ATOM_CARDINAL, 32, area, 4);
  xcb_flush(desktop->c);
  auto monitors = x11::readMonitors(desktop->c, desktop->screen);
  ASSERT_FALSE(monitors.empty());

  // Asks the server anew on each call. The window's parent is the root, so its position is already
  // in screen coordinates.
  auto geometry = [&] {
    auto* reply = xcb_get_geometry_reply(desktop->c, xcb_get_geometry(desktop->c, banana), nullptr);
    std::vector<int> values{reply->x, reply->y, reply->width, reply->height};
    std::free(reply);
    return values;
  };
  auto tracker = AppTracker::create(io);
  // Requests of two clients: wait until the server has carried out the tracker's.
  auto reaches = [&](std::vector<int> wanted) {
    return runUntil([&] { return geometry() == wanted; });
  };
  tracker->fitWindow(1001, monitors[0].id);
  EXPECT_TRUE(reaches({0, 0, 640, 440}));
  tracker->fitWindow(1001, monitors[0].id);  // a second fit keeps the first saved frame
  // Had the second fit saved the frame again, this would restore 0, 0, 640 × 440 instead of the
  // original one.
  tracker->restoreWindows();
  EXPECT_TRUE(reaches({10, 10, 200, 100})) << geometry()[0] << "," << geometry()[1];

  // The log may already hold such lines, so the count is compared with the one taken before.
  auto before = testing::countLines("fit: no window for pid 4242");
  tracker->fitWindow(4242, monitors[0].id);
  EXPECT_EQ(testing::countLines("fit: no window for pid 4242"), before + 1);
}

// GNOME on Wayland: applications that a systemd user manager of the test's own runs in units
// named as GNOME's shell names them, merged with what the X server (Xwayland's part) shows.
class AppTrackerGnome : public AppTrackerX11 {
 protected:
  // The base fixture comes first because the tracker still needs an X server. The variables are
  // saved before they are changed, and the session connection is opened last so that it reaches
  // the private bus.
  void SetUp() override {
    AppTrackerX11::SetUp();
    ASSERT_FALSE(root.path().empty());
    bus = std::make_unique<test::PrivateBus>(root.path(), "bus");
    ASSERT_FALSE(bus->address.empty()) << "dbus-daemon did not start";
    manager = std::make_unique<test::UserManager>(root.path() / "systemd", bus->address);
    // Skipping here happens before anything is saved or changed, so TearDown, which still runs,
    // finds nothing to restore.
    if (!manager->problem().empty()) GTEST_SKIP() << manager->problem();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
      const char* value = std::getenv(name);
      kept.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root.path() / "none").c_str(), 1);
    // Opened only after the address has been set, because it connects to the session bus named in
    // the environment.
    session = BusConnection::open(io, BusConnection::Bus::session);
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    for (const auto& [name, value] : kept) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // The id is the file name without its suffix; the same id appears in the unit names and comes
  // back as the tracker's bundle id.
  void entry(const std::string& id, const std::string& body) {
    const auto file = root.path() / "data/applications" / (id + ".desktop");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "[Desktop Entry]\nType=Application\n" << body;
  }
  // A program run by the user manager in the unit `unit`, once the manager lists it.
  test::Child launch(const std::string& unit) {
    auto child = manager->scope(unit, {"/bin/sleep", "600"}, root.path() / (unit + ".out"));
    // The unit shows up in the manager some time after the process has started, so a tracker
    // created too early could miss it.
    EXPECT_TRUE(test::waitFor([&] { return listed(unit); }, 20s))
        << unit << test::readFile(root.path() / (unit + ".out"));
    return child;
  }
  // Asks with a separate program, so it works while the test's io context is not running. A unit
  // that exists is answered with an object path, which busctl prints as "o" and the path; an error
  // does not begin that way.
  bool listed(const std::string& unit) {
    test::Child list;
    list.run(
        {"/usr/bin/busctl", "--address=" + bus->address, "call", "org.freedesktop.systemd1",
         "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "GetUnit", "s", unit},
        {"PATH=/usr/bin:/bin"}, root.path() / "systemd.get", 10s);
    return test::readFile(root.path() / "systemd.get").starts_with("o ");
  }
  // Unit changes reach the tracker through the bus and the user manager, both busy elsewhere.
  bool settles(const std::function<bool()>& done) { return testing::runUntil(io, done, 20s); }
  std::vector<std::string> names(AppTracker& tracker) {
    std::vector<std::string> out;
    for (const auto& app : tracker.currentApps()) out.push_back(app.name);
    return out;
  }

  // Declared before the bus, the manager and the session, so the folder they use is destroyed
  // after them.
  test::TempFolder root{"apps-gnome"};
  std::unique_ptr<test::PrivateBus> bus;
  std::unique_ptr<test::UserManager> manager;
  std::unique_ptr<BusConnection> session;
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
};

TEST_F(AppTrackerGnome, ApplicationsOfTheirOwnUnitsAreListedOnceFollowedAndRaised) {
  // The spaces in the name show that the quoted part of the Exec line stays a single argument.
  const auto again = root.path() / "editor started again";
  writePNG(root.path() / "editor.png", 32, {0, 255, 0, 255});
  entry("org.example.Editor", "Name=Editor\nIcon=" + (root.path() / "editor.png").string() +
                                  "\nExec=/usr/bin/touch \"" + again.string() + "\" %U\n");
  // Its Exec line would do nothing useful, so the activation counted below must have come over
  // D-Bus.
  entry("org.example.Viewer", "Name=viewer\nDBusActivatable=true\nExec=/bin/false\n");
  entry("org.example.Helper", "Name=Helper\nNoDisplay=true\nExec=/bin/true\n");
  entry("app.velloro.host", "Name=Velloro Host\nExec=/bin/true\n");
  // StartupWMClass is what links this entry's unit to the X window of class "Banana" further down.
  entry("org.example.Banana", "Name=Banana Split\nStartupWMClass=Banana\nExec=/bin/true\n");
  // The viewer answers as a D-Bus activatable application does.
  std::vector<std::map<std::string, sdbus::Variant>> activations;
  auto& viewer = bus->serve("org.example.Viewer", "/org/example/Viewer");
  viewer.registerMethod("Activate")
      .onInterface("org.freedesktop.Application")
      .implementedAs([&](const std::map<std::string, sdbus::Variant>& platform) {
        activations.push_back(platform);
      });
  viewer.finishRegistration();
  bus->run();

  // Unit names come with and without the "gnome" part; the entry id stands between that prefix and
  // the final number.
  auto editor = launch("app-gnome-org.example.Editor-101.scope");
  auto viewerApp = launch("app-org.example.Viewer-102.scope");
  auto helper = launch("app-gnome-org.example.Helper-103.scope");
  auto own = launch("app-gnome-app.velloro.host-104.scope");
  auto unknown = launch("app-gnome-org.example.Unknown-105.scope");
  auto banana = launch("app-gnome-org.example.Banana-106.scope");
  // The same application through Xwayland.
  desktop->clients({desktop->window(std::string("banana\0Banana\0", 14), 1001)});

  auto tracker = makeGnomeAppTracker(io, *session);
  int changes = 0;
  tracker->setOnApps([&] { ++changes; });
  tracker->start();
  const auto apps = tracker->currentApps();
  // Six units and one X window leave three names: the NoDisplay helper, the host's own entry and
  // the unit without an entry drop out, and the unit and window of Banana merge.
  ASSERT_EQ(names(*tracker), (std::vector<std::string>{"Banana Split", "Editor", "viewer"}));
  // The merged application keeps the class of its X window as id but takes its name from the
  // desktop entry.
  EXPECT_EQ(apps[0].bundleID, "Banana");
  EXPECT_EQ(apps[1].bundleID, "org.example.Editor");
  ASSERT_TRUE(apps[1].icon);
  EXPECT_EQ(pixel(decode(*apps[1].icon), 32, 32), (std::vector<std::uint8_t>{0, 255, 0, 255}));
  EXPECT_FALSE(apps[2].icon);

  // Quitting and starting again are followed; helpers coming and going change nothing.
  editor.stop();
  ASSERT_TRUE(settles([&] { return changes == 1; })) << changes;
  EXPECT_EQ(names(*tracker), (std::vector<std::string>{"Banana Split", "viewer"}));
  helper.stop();
  auto later = launch("app-gnome-org.example.Editor-107.scope");
  // The editor's end and its new start make two changes; the helper's end must not add a third.
  ASSERT_TRUE(settles([&] { return changes == 2; })) << changes;
  EXPECT_EQ(names(*tracker), (std::vector<std::string>{"Banana Split", "Editor", "viewer"}));
  EXPECT_EQ(changes, 2);

  // Raised through org.freedesktop.Application, or by starting the entry again (its Exec line
  // without a shell, the file codes left out); the completion gets the unit's process.
  std::optional<std::int64_t> raised;
  tracker->activate("org.example.Viewer", [&](std::optional<std::int64_t> pid) { raised = pid; });
  ASSERT_TRUE(settles([&] { return raised.has_value(); }));
  EXPECT_EQ(*raised, viewerApp.pid());
  EXPECT_EQ(activations.size(), 1u);
  // Cleared so that the next wait cannot be satisfied by the viewer's pid.
  raised.reset();
  tracker->activate("org.example.Editor", [&](std::optional<std::int64_t> pid) { raised = pid; });
  ASSERT_TRUE(settles([&] { return raised.has_value(); }));
  // The pid is that of the unit started later, not of the stopped editor or of the touch command
  // that the activation runs.
  EXPECT_EQ(*raised, later.pid());
  // The command runs as a process of its own, so its file may appear after the completion has been
  // called.
  EXPECT_TRUE(test::waitFor([&] { return std::filesystem::exists(again); }));
  bool called = false;
  for (const char* id : {"org.example.Helper", "app.velloro.host", "org.example.Unknown"}) {
    tracker->activate(id, [&](std::optional<std::int64_t>) { called = true; });
  }
  // The condition is false on purpose: the loop runs for the full half second, giving a wrong
  // completion time to arrive.
  testing::runUntil(
      io, [] { return false; }, 500ms);
  EXPECT_FALSE(called);
  tracker->stop();
}

}  // namespace
}  // namespace velloro
