// The application tracker against a real X server; the test's own X client plays the
// applications and, where needed, the window manager.

#include <gtest/gtest.h>
#include <spng.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <functional>

#include "host/apps/app_tracker.h"
#include "host/capture/x11_monitors.h"
#include "tests/support/x_server.h"
#include "tests/unit/host/server/phone.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;

class Desktop {
 public:
  Desktop() {
    c = xcb_connect(nullptr, nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  ~Desktop() { xcb_disconnect(c); }

  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    auto value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }
  void set(xcb_window_t window, const std::string& property, xcb_atom_t type, int format,
           const void* data, std::size_t count) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(property), type,
                        static_cast<std::uint8_t>(format), static_cast<std::uint32_t>(count), data);
  }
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
  void SetUp() override {
    testing::logFolder();
    ASSERT_TRUE(x.running());
    x.select();
    desktop = std::make_unique<Desktop>();  // on the display just selected
  }
  bool runUntil(const std::function<bool()>& done) { return testing::runUntil(io, done, 3000ms); }

  test::PrivateX x{"640x480x24"};
  asio::io_context io;
  std::unique_ptr<Desktop> desktop;
};

std::vector<std::uint32_t> icons() {
  std::vector<std::uint32_t> data{16, 16};
  data.insert(data.end(), 16 * 16, 0xFFFF0000);  // red
  data.push_back(128);
  data.push_back(128);
  data.insert(data.end(), 128 * 128, 0xFF0000FF);  // blue
  return data;
}

TEST_F(AppTrackerX11, ListsNormalApplicationsOnceInNameOrderWithTheirIcons) {
  auto banana =
      desktop->window(std::string("banana\0Banana\0", 14), 1001, "_NET_WM_WINDOW_TYPE_NORMAL");
  auto bananaToo = desktop->window(std::string("banana\0Banana\0", 14), 1001);
  auto apple = desktop->window(std::string("apple\0apple\0", 12), 1002);
  auto dock = desktop->window(std::string("panel\0Panel\0", 12), 1003, "_NET_WM_WINDOW_TYPE_DOCK");
  auto agent = desktop->window(std::string("agent\0Agent\0", 12), 1004, nullptr, true);
  auto own = desktop->window(std::string("velloro\0Velloro\0", 16),
                             static_cast<std::uint32_t>(::getpid()));
  auto data = icons();
  desktop->set(banana, "_NET_WM_ICON", XCB_ATOM_CARDINAL, 32, data.data(), data.size());
  desktop->clients({banana, dock, agent, own, bananaToo, apple});

  auto tracker = AppTracker::create(io);
  auto apps = tracker->currentApps();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].bundleID, "apple");  // case does not count in the order
  EXPECT_EQ(apps[1].bundleID, "Banana");
  EXPECT_EQ(apps[1].name, "Banana");
  EXPECT_FALSE(apps[0].icon);
  ASSERT_TRUE(apps[1].icon);

  // The larger image, scaled to 64 × 64 RGBA.
  auto& png = *apps[1].icon;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> decoder(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(decoder.get(), png.data(), png.size());
  spng_ihdr header{};
  ASSERT_EQ(spng_get_ihdr(decoder.get(), &header), 0);
  EXPECT_EQ(header.width, 64u);
  EXPECT_EQ(header.height, 64u);
  std::vector<std::uint8_t> pixels(64 * 64 * 4);
  ASSERT_EQ(spng_decode_image(decoder.get(), pixels.data(), pixels.size(), SPNG_FMT_RGBA8, 0), 0);
  EXPECT_EQ((std::vector<std::uint8_t>{pixels[0], pixels[1], pixels[2], pixels[3]}),
            (std::vector<std::uint8_t>{0, 0, 255, 255}));
}

TEST_F(AppTrackerX11, ReportsLaunchesAndTheFrontApplicationAndActivatesThroughTheManager) {
  auto banana = desktop->window(std::string("banana\0Banana\0", 14), 1001);
  auto apple = desktop->window(std::string("apple\0apple\0", 12), 1002);
  desktop->clients({banana});
  desktop->activate(banana);
  // The test's client is the window manager from here: it receives the client messages.
  std::uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
  xcb_change_window_attributes(desktop->c, desktop->screen->root, XCB_CW_EVENT_MASK, &redirect);
  xcb_flush(desktop->c);

  auto tracker = AppTracker::create(io);
  int listChanges = 0;
  std::vector<std::string> fronts;
  tracker->setOnApps([&] { ++listChanges; });
  tracker->setOnFront([&](const std::string& bundleID) { fronts.push_back(bundleID); });
  tracker->start();
  EXPECT_EQ(tracker->frontmost(), "Banana");

  auto bananaDialog = desktop->window(std::string("banana\0Banana\0", 14), 1001);
  desktop->clients({banana, bananaDialog});  // one more window of a running application
  io.run_for(100ms);
  EXPECT_EQ(listChanges, 0);
  desktop->clients({banana, bananaDialog, apple});
  ASSERT_TRUE(runUntil([&] { return listChanges > 0; }));
  desktop->activate(apple);
  ASSERT_TRUE(runUntil([&] { return !fronts.empty(); }));
  EXPECT_EQ(fronts, std::vector<std::string>{"apple"});

  std::optional<std::int64_t> pid;
  tracker->activate("Banana", [&](std::optional<std::int64_t> value) { pid = value; });
  tracker->activate("nobody", [&](std::optional<std::int64_t>) { FAIL() << "unknown id"; });
  ASSERT_TRUE(runUntil([&] { return pid.has_value(); }));
  EXPECT_EQ(pid, 1001);
  bool asked = false;
  auto wanted = desktop->atom("_NET_ACTIVE_WINDOW");
  ASSERT_TRUE(runUntil([&] {
    while (auto* event = xcb_poll_for_event(desktop->c)) {
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        asked = asked || (message->type == wanted && message->window == banana);
      }
      std::free(event);
    }
    return asked;
  }));

  tracker->stop();
  listChanges = 0;
  desktop->clients({banana});
  io.run_for(100ms);
  EXPECT_EQ(listChanges, 0);  // a stopped tracker reports nothing
}

TEST_F(AppTrackerX11, AFittedWindowFillsTheWorkAreaOfTheDisplayAndIsPutBack) {
  auto banana = desktop->window(std::string("banana\0Banana\0", 14), 1001);
  desktop->clients({banana});
  std::uint32_t area[] = {0, 0, 640, 440};  // a panel along the bottom
  desktop->set(desktop->screen->root, "_NET_WORKAREA", XCB_ATOM_CARDINAL, 32, area, 4);
  xcb_flush(desktop->c);
  auto monitors = readMonitors(desktop->c, desktop->screen);
  ASSERT_FALSE(monitors.empty());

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
  tracker->restoreWindows();
  EXPECT_TRUE(reaches({10, 10, 200, 100})) << geometry()[0] << "," << geometry()[1];

  auto before = testing::countLines("fit: no window for pid 4242");
  tracker->fitWindow(4242, monitors[0].id);
  EXPECT_EQ(testing::countLines("fit: no window for pid 4242"), before + 1);
}

}  // namespace
}  // namespace velloro
