// velloro-host on a desktop: a private Xvfb with openbox, trayer as the system tray and a
// private session bus. The window is looked at as a person would: screenshots (kept as test
// artifacts), its QR code read by zbarimg, and a phone paired with what that code says.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/bus.h"
#include "tests/support/host.h"
#include "tests/support/process.h"
#include "tests/support/x_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace velloro::test;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  return velloro::test::waitFor(condition, limit);
}

// Output of a short command, or nothing when it failed.
std::string run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  return ::pclose(pipe) == 0 ? out : std::string();
}

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

class DesktopE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/trayer",
                             "/usr/bin/import", "/usr/bin/zbarimg", "/usr/bin/xdotool",
                             "/usr/bin/xwininfo", "/usr/bin/wmctrl", "/usr/bin/dbus-daemon"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_FALSE(root.empty());
    velloro::test::hostEnvironment(root, {});  // makes the folders
    fs::create_directories(root / "phone");
    const char* dir = std::getenv("VELLORO_BINARY_DIR");
    artifacts = fs::path(dir ? dir : ".") / "test-artifacts" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(artifacts);
  }
  void TearDown() override {
    for (Child* child : {&host, &tray, &windowManager}) child->stop();
    bus.reset();
    xvfb.reset();
  }

  std::vector<std::string> environment() const {
    return velloro::test::hostEnvironment(root, display, busAddress);
  }
  std::string x(const std::string& command) const {
    return run("DISPLAY=" + display + " " + command);
  }

  // Xvfb on a free display (it picks one itself), then the bus, the window manager and, when
  // asked, the tray.
  void startDesktop(bool withTray, std::vector<std::string> serverOptions = {}) {
    xvfb = std::make_unique<velloro::test::PrivateX>("1024x900x24", serverOptions);
    ASSERT_TRUE(xvfb->running()) << "Xvfb did not start";
    display = xvfb->name();
    bus = std::make_unique<velloro::test::PrivateBus>(root / "runtime", "bus");
    ASSERT_FALSE(bus->address.empty()) << "dbus-daemon did not start";
    busAddress = bus->address;
    windowManager =
        spawn({"/usr/bin/openbox"}, environment(), root / "desktop.log", ChildOptions::appending());
    ASSERT_TRUE(waitFor([&] {
      return !x("xdotool search --class openbox").empty() ||
             !x("xprop -root _NET_SUPPORTING_WM_CHECK").empty();
    }));
    if (withTray) {
      tray = spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype",
                    "request", "--height", "24"},
                   environment(), root / "desktop.log", ChildOptions::appending());
      ASSERT_TRUE(waitFor([&] { return !x("xdotool search --class trayer").empty(); }));
    }
  }

  void startHost(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {binary("velloro-host").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host = spawn(argv, environment(), root / "host.out", ChildOptions::appending());
  }

  // The shown window "Velloro Host" (not the tray icon's), or empty.
  std::string window() const {
    for (std::istringstream ids(x("xdotool search --onlyvisible --name '^Velloro Host$'"));;) {
      std::string id;
      if (!(ids >> id)) return {};
      if (x("xwininfo -id " + id).find("Width: 380") != std::string::npos) return id;
    }
  }
  // Saves the window as a picture and returns what a QR reader finds in it.
  std::string screenshot(const std::string& name) const {
    const auto id = window();
    if (id.empty()) return {};
    // Read from the private folder: runs side by side share the artifacts' folder.
    const auto file = root / (name + ".png");
    x("import -window " + id + " " + file.string());
    std::error_code ignored;
    fs::copy_file(file, artifacts / file.filename(), fs::copy_options::overwrite_existing, ignored);
    return firstLine(run("/usr/bin/zbarimg --quiet --raw " + file.string()));
  }
  // The tray icon's window, embedded in the tray's panel: "+X+Y" of its top left corner.
  std::string trayIcon() const {
    const auto tree = x("xwininfo -root -tree");
    const auto panel = tree.find("(\"panel\" \"trayer\")");
    if (panel == std::string::npos) return {};
    const auto icon = tree.find("(\"velloro-host\" \"app.velloro.host\")", panel);
    if (icon == std::string::npos) return {};
    const auto lineEnd = tree.find('\n', icon);
    const auto line = tree.substr(icon, lineEnd - icon);
    return line.substr(line.rfind(' ') + 1);  // absolute position
  }
  // Opens the tray icon's menu and picks an item with the keyboard.
  void trayMenu(const std::string& keys) {
    const auto at = trayIcon();
    ASSERT_FALSE(at.empty());
    int left = 0, top = 0;
    ASSERT_EQ(std::sscanf(at.c_str(), "+%d+%d", &left, &top), 2) << at;
    auto shown = [&] { return x("xdotool search --onlyvisible --class app.velloro.host"); };
    const auto before = shown();
    x("xdotool mousemove " + std::to_string(left + 8) + " " + std::to_string(top + 8) + " click 3");
    // The menu is a window of its own: keys go to it once it is up.
    ASSERT_TRUE(waitFor([&] { return shown().size() > before.size(); })) << "no menu";
    std::this_thread::sleep_for(200ms);
    x("xdotool key " + keys);
  }
  std::string output() const { return readFile(root / "host.out"); }

  velloro::test::TempFolder folder{"desktop-e2e"};
  const fs::path root = folder.path();
  fs::path artifacts;
  std::string display;
  std::string busAddress;
  std::unique_ptr<velloro::test::PrivateX> xvfb;
  std::unique_ptr<velloro::test::PrivateBus> bus;
  Child windowManager, tray, host;
};

// From the first start to a paired, connected phone, with the tray and a second launch.
TEST_F(DesktopE2ETest, PairsAPhoneFromTheWindowsCodeAndLivesInTheTray) {
  if (!fs::exists(binary("velloro"))) GTEST_SKIP() << "the velloro phone tool is not built";
  // A network of our own: a home-network interface whose address the code offers.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace (needs root)";
  ASSERT_EQ(std::system("ip link set lo up && ip link add eth7 type veth peer name eth8 && "
                        "ip addr add 198.51.100.7/24 dev eth7 && ip link set eth7 up && "
                        "ip link set eth8 up"),
            0);
  startDesktop(true);
  startHost();

  // First start: the window opens by itself, the icon sits in the tray.
  ASSERT_TRUE(waitFor([&] { return !window().empty(); })) << output();
  EXPECT_NE(x("xwininfo -id " + window()).find("\"Velloro Host\""), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return !trayIcon().empty(); })) << x("xwininfo -root -tree");
  EXPECT_TRUE(screenshot("listening").empty());

  // The tray's "Show pairing code": the window shows a code a phone can read.
  trayMenu("Down Down Return");
  std::string url;
  ASSERT_TRUE(waitFor([&] { return !(url = screenshot("pairing")).empty(); })) << output();
  EXPECT_EQ(url.rfind("velloro://pair?", 0), 0u) << url;
  EXPECT_NE(url.find("h=198.51.100.7"), std::string::npos) << url;

  auto phone = environment();
  std::erase_if(phone, [](const std::string& e) { return e.rfind("XDG_DATA_HOME=", 0) == 0; });
  phone.push_back("XDG_DATA_HOME=" + (root / "phone").string());
  Child pair = spawn({binary("velloro").string(), "pair", url, "--phone-name", "Test phone"}, phone,
                     root / "phone.out");
  ASSERT_EQ(pair.wait(20s), 0) << readFile(root / "phone.out");
  // Used once: the code is gone from the window.
  EXPECT_TRUE(waitFor([&] { return screenshot("paired").empty(); }));

  Child session =
      spawn({binary("velloro").string(), "session", "--timeout", "10", "--linger", "20"}, phone,
            root / "session.out");
  ASSERT_TRUE(waitFor([&] {
    return readFile(root / "session.out").find("\"hello\"") != std::string::npos;
  })) << readFile(root / "session.out");
  std::this_thread::sleep_for(500ms);
  screenshot("connected");
  session.stop();

  // Closing the window keeps the host in the tray, whose menu opens it again.
  auto closeWindow = [&] {
    x("wmctrl -i -c " + window());
    return waitFor([&] { return window().empty(); });
  };
  ASSERT_TRUE(closeWindow());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(host.running()) << "the host quit with its window\n" << output();
  trayMenu("Down Return");
  ASSERT_TRUE(waitFor([&] { return !window().empty(); }));

  // A second launch brings the window forward and ends; a second headless one refuses.
  ASSERT_TRUE(closeWindow());
  Child second = spawn({binary("velloro-host").string()}, environment(), root / "second.out");
  EXPECT_EQ(second.wait(10s), 0) << readFile(root / "second.out");
  EXPECT_TRUE(waitFor([&] { return !window().empty(); }));
  Child headless =
      spawn({binary("velloro-host").string(), "--headless"}, environment(), root / "headless.out");
  EXPECT_EQ(headless.wait(10s), 1);
  EXPECT_EQ(readFile(root / "headless.out"),
            "Velloro Host is already running (pid " + std::to_string(host.pid()) + ").\n");

  trayMenu("Up Return");  // Quit
  EXPECT_EQ(host.wait(10s), 0) << output();
}

// No tray, and an X server without XTEST: the window stays, says why closing it quits, and
// shows what needs setting up.
TEST_F(DesktopE2ETest, WithoutATrayTheWindowIsTheAppAndShowsTheSetupNeeded) {
  startDesktop(false, {"-extension", "XTEST"});
  startHost({"--session-port", "0", "--pairing-port", "0"});
  ASSERT_TRUE(waitFor([&] { return !window().empty(); })) << output();
  std::this_thread::sleep_for(500ms);
  screenshot("setup-needed");
  x("wmctrl -i -c " + window());  // as the title bar's close button does
  EXPECT_EQ(host.wait(10s), 0) << output();
  EXPECT_NE(readFile(root / "state" / "velloro" / "VelloroHost.log")
                .find("start: screen recording true, accessibility false"),
            std::string::npos);
}

}  // namespace
