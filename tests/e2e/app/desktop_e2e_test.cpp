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
#include <tuple>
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

// A query value of a pairing URL ("p", "k").
std::string queryValue(const std::string& url, const std::string& key) {
  for (const std::string before : {"?", "&"}) {
    const auto at = url.find(before + key + "=");
    if (at == std::string::npos) continue;
    const auto start = at + key.size() + 2;
    return url.substr(start, url.find('&', start) - start);
  }
  return {};
}

// Luma (0 to 255) of each pixel of a binary PPM (P6, 8 bits).
std::vector<int> lumas(const fs::path& ppm) {
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, top = 0;
  in >> magic >> width >> height >> top;
  in.get();
  std::vector<int> out;
  if (magic != "P6" || top != 255) return out;
  for (int i = 0; i < width * height; ++i) {
    const int r = in.get(), g = in.get(), b = in.get();
    if (!in) break;
    out.push_back((299 * r + 587 * g + 114 * b) / 1000);
  }
  return out;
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
  // `panel`: the tray's colour (0xRRGGBB), else trayer's own.
  void startDesktop(bool withTray, std::vector<std::string> serverOptions = {},
                    const std::string& panel = {}) {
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
      std::vector<std::string> argv = {"/usr/bin/trayer", "--edge",  "top",      "--align", "right",
                                       "--widthtype",     "request", "--height", "24"};
      if (!panel.empty()) {
        for (const char* option : {"--transparent", "true", "--alpha", "0", "--tint"}) {
          argv.push_back(option);
        }
        argv.push_back(panel);
      }
      tray = spawn(argv, environment(), root / "desktop.log", ChildOptions::appending());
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
  // The tray icon's window, embedded in the tray's panel: "+X+Y" of its top left corner, and
  // its size.
  std::string trayIcon(int* width = nullptr, int* height = nullptr) const {
    const auto tree = x("xwininfo -root -tree");
    const auto panel = tree.find("(\"panel\" \"trayer\")");
    if (panel == std::string::npos) return {};
    const auto icon = tree.find("(\"velloro-host\" \"app.velloro.host\")", panel);
    if (icon == std::string::npos) return {};
    const auto lineEnd = tree.find('\n', icon);
    const auto line = tree.substr(icon, lineEnd - icon);
    if (width && height) {
      std::istringstream fields(line.substr(line.find(") ") + 2));
      char by = 0;
      fields >> *width >> by >> *height;
    }
    return line.substr(line.rfind(' ') + 1);  // absolute position
  }
  // How much of the tray icon stands out from a panel of `panelLuma`: the share of its pixels
  // whose brightness differs from the panel's by more than a fifth of the range (an outline in
  // the text colour on a panel of nearly that colour has none). A picture of it is kept.
  double trayContrast(int panelLuma, const std::string& name) const {
    int width = 0, height = 0;
    const auto at = trayIcon(&width, &height);
    if (at.empty() || width <= 0 || height <= 0) return 0;
    const auto ppm = root / (name + ".ppm");
    x("import -window root -crop " + std::to_string(width) + "x" + std::to_string(height) + at +
      " -depth 8 " + ppm.string());
    x("convert " + ppm.string() + " -scale 400% " + (artifacts / (name + ".png")).string());
    const auto pixels = lumas(ppm);
    if (pixels.empty()) return 0;
    std::size_t standing = 0;
    for (const int luma : pixels) standing += std::abs(luma - panelLuma) > 51;
    return static_cast<double>(standing) / static_cast<double>(pixels.size());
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
  startDesktop(true, {}, "0xf0f0f0");  // a light panel
  startHost();

  // First start: the window opens by itself, the icon sits in the tray.
  ASSERT_TRUE(waitFor([&] { return !window().empty(); })) << output();
  EXPECT_NE(x("xwininfo -id " + window()).find("\"Velloro Host\""), std::string::npos);
  // Task bars find the desktop file (app.velloro.host.desktop) by the class, and show the icon.
  EXPECT_EQ(x("xprop -id " + window() + " WM_CLASS"),
            "WM_CLASS(STRING) = \"velloro-host\", \"app.velloro.host\"\n");
  EXPECT_NE(x("xprop -id " + window() + " _NET_WM_ICON").find("Icon (16 x 16)"), std::string::npos);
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
  // The icon, with its badge now, stands out from the light panel.
  EXPECT_GT(trayContrast(240, "tray-light-connected"), 0.5);

  // "End session" in the tray's menu, just above Quit while a phone is connected: the phone
  // hears it was replaced, as at a takeover.
  trayMenu("Up Up Return");
  EXPECT_TRUE(waitFor([&] {
    return readFile(root / "session.out").find("\"replaced\"") != std::string::npos;
  })) << readFile(root / "session.out");
  // The log file is written by a thread of its own: the line may reach it after the phone.
  EXPECT_TRUE(waitFor([&] {
    return readFile(root / "state" / "velloro" / "VelloroHost.log")
               .find("session: ended from this computer") != std::string::npos;
  }));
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

// A keyring with no collection yet, as on a first login: its own prompt asks for a password
// for a new keyring and the user cancels. The window says what happened and offers the file
// store; once chosen, the code it shows pairs a phone. On a dark panel, whose icon stands out.
TEST_F(DesktopE2ETest, AKeyringPromptCancelledLeadsToTheFileStoreAndAWorkingCode) {
  for (const char* tool : {"/usr/bin/gnome-keyring-daemon", "/usr/libexec/gcr-prompter"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  if (!fs::exists(binary("velloro"))) GTEST_SKIP() << "the velloro phone tool is not built";
  startDesktop(true, {}, "0x202020");  // a dark panel
  Child keyring = spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"},
                        environment(), root / "keyring.log");
  Child prompter = spawn({"/usr/libexec/gcr-prompter"}, environment(), root / "prompter.log");
  auto owned = [&](const std::string& name) {
    return run("dbus-send --bus=" + busAddress +
               " --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
               "string:" +
               name)
               .find("boolean true") != std::string::npos;
  };
  ASSERT_TRUE(waitFor([&] { return owned("org.freedesktop.secrets"); }));
  ASSERT_TRUE(waitFor([&] { return owned("org.gnome.keyring.SystemPrompter"); }));
  startHost({"--session-port", "0", "--pairing-port", "0"});

  // The keyring's own prompt, and the user's Cancel.
  std::string prompt;
  ASSERT_TRUE(waitFor([&] {
    prompt = firstLine(x("xdotool search --onlyvisible --class gcr-prompter"));
    return !prompt.empty();
  })) << output();
  std::this_thread::sleep_for(300ms);
  x("import -window root " + (artifacts / "keyring-prompt.png").string());
  x("xdotool windowactivate --sync " + prompt + " key --clearmodifiers Escape");

  const auto logFile = root / "state" / "velloro" / "VelloroHost.log";
  ASSERT_TRUE(waitFor([&] { return !window().empty(); })) << output();
  EXPECT_TRUE(waitFor([&] {
    return readFile(logFile).find("identity: the keyring did not store it") != std::string::npos;
  })) << readFile(logFile);
  std::this_thread::sleep_for(300ms);
  screenshot("keyring-refused");
  EXPECT_GT(trayContrast(32, "tray-dark"), 0.5);

  // The window's "Keep in a file" (Alt+K), and a code from the file store that pairs a phone.
  x("xdotool windowactivate --sync " + window() + " key --clearmodifiers alt+k");
  ASSERT_TRUE(waitFor([&] {
    return readFile(logFile).find("identity: kept in a file instead of the keyring") !=
           std::string::npos;
  })) << readFile(logFile);
  EXPECT_TRUE(fs::exists(root / "data" / "velloro" / "secrets" / "app.velloro.host.identity"));
  EXPECT_EQ(readFile(root / "data" / "velloro" / "secret-stores" / "app.velloro.host.identity"),
            "file\n");
  trayMenu("Down Down Return");  // Show pairing code
  std::string url;
  ASSERT_TRUE(waitFor([&] { return !(url = screenshot("pairing")).empty(); })) << output();
  auto phone = environment();
  std::erase_if(phone, [](const std::string& e) {
    return e.starts_with("XDG_DATA_HOME=") || e.starts_with("DBUS_SESSION_BUS_ADDRESS=");
  });
  phone.push_back("XDG_DATA_HOME=" + (root / "phone").string());
  phone.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
  Child pair =
      spawn({binary("velloro").string(), "pair", "--host", "127.0.0.1", "--port",
             queryValue(url, "p"), "--code", queryValue(url, "k"), "--phone-name", "Test phone"},
            phone, root / "phone.out");
  EXPECT_EQ(pair.wait(20s), 0) << readFile(root / "phone.out") << url;
  keyring.stop();
  prompter.stop();
}

// The terminal's code in xterm, black on white and white on black: zbarimg reads the
// invitation the host printed from a picture of either.
TEST_F(DesktopE2ETest, TheTerminalsCodeReadsOnLightAndDarkTerminals) {
  xvfb = std::make_unique<velloro::test::PrivateX>("1024x900x24");
  ASSERT_TRUE(xvfb->running()) << "Xvfb did not start";
  display = xvfb->name();
  for (const auto& [name, fg, bg] :
       {std::tuple{"light", "black", "white"}, std::tuple{"dark", "white", "black"}}) {
    SCOPED_TRACE(name);
    const auto folder = root / name;  // a host of its own each time
    auto env = velloro::test::hostEnvironment(folder, display);
    env.push_back("LANG=C.UTF-8");
    const auto typescript = folder / "xterm.log";
    Child terminal =
        spawn({"/usr/bin/xterm", "-u8", "-geometry", "80x50+0+0", "-fg", fg, "-bg", bg, "-l", "-lf",
               typescript.string(), "-e", binary("velloro-host").string(), "--headless",
               "--show-code", "--session-port", "0", "--pairing-port", "0"},
              env, folder / "xterm.out");
    std::string url;
    ASSERT_TRUE(waitFor([&] {
      const auto text = readFile(typescript);
      const auto at = text.find("\nvelloro://pair?");
      if (at == std::string::npos || text.find("\nCode ", at) == std::string::npos) return false;
      url = text.substr(at + 1, text.find_first_of("\r\n", at + 1) - at - 1);
      return true;
    })) << readFile(typescript);
    const auto picture = folder / "terminal.png";
    std::string decoded;
    EXPECT_TRUE(waitFor([&] {
      x("import -window root " + picture.string());
      decoded = firstLine(run("/usr/bin/zbarimg --quiet --raw " + picture.string()));
      return decoded == url;
    })) << decoded
        << "\n"
        << url;
    std::error_code ignored;
    fs::copy_file(picture, artifacts / (std::string(name) + "-terminal.png"),
                  fs::copy_options::overwrite_existing, ignored);
    terminal.stop();
  }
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
