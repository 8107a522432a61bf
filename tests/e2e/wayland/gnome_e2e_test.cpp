// The real velloro-host on a GNOME Wayland session (headless Mutter with PipeWire, no X
// display): it says which backend serves, a phone gets the greeting and frames that FFmpeg
// decodes to the window of a Wayland client, the phone's input reaches that client (text the
// layout lacks pasted), the clipboard crosses both ways, and nothing stays pressed once the
// phone is gone; a display of the phone's size holds the windows until the host goes.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "tests/support/gnome_session.h"
#include "tests/support/host.h"
#include "tests/support/phone.h"
#include "tests/support/user_manager.h"
#include "tests/support/wayland_client.h"
#include "tests/unit/kit/video/hevc_check.h"

namespace velloro::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRed = 0xd02020;
constexpr std::uint32_t kBlue = 0x2040e0;

// Matrix-independent: red has Cr high and Cb low; blue the other way.
bool looksRed(const DecodedPicture& p, int x, int y) {
  return p.crAt(x, y) > 190 && p.cbAt(x, y) < 128;
}
bool looksBlue(const DecodedPicture& p, int x, int y) {
  return p.cbAt(x, y) > 190 && p.crAt(x, y) < 140;
}

std::optional<HostInfo> helloOfWidth(std::span<const Arrival> arrivals, std::int64_t width) {
  for (const Arrival& a : arrivals) {
    if (a.message.type != MessageType::hello) continue;
    if (auto info = decodeHostInfo(a.message.payload); info && info->width == width) return *info;
  }
  return std::nullopt;
}

// Mutter's monitors and their layout as gdbus prints them, without the serial that each
// change raises.
std::string layoutOf(const PrivateGnome& gnome, const fs::path& scratch) {
  Child gdbus;
  gdbus.run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
             "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
             "org.gnome.Mutter.DisplayConfig.GetCurrentState"},
            gnome.environment(), scratch, 10s);
  const std::string text = readFile(scratch);
  const auto list = text.find(", [");
  return list == std::string::npos ? text : text.substr(list);
}

class GnomeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    gnome_ = std::make_unique<PrivateGnome>(root_.path() / "gnome");
    ASSERT_TRUE(gnome_->problem().empty()) << gnome_->problem();
    window_ = std::make_unique<WaylandRecorder>(gnome_->waylandSocket(), kRed);
    ASSERT_TRUE(window_->until([&] { return window_->shown(); }));
    // An application the session's user manager runs in a unit of its own, as GNOME's shell
    // starts them.
    manager_ = std::make_unique<UserManager>(root_.path() / "systemd", gnome_->busAddress());
    if (manager_->problem().empty()) {
      fs::create_directories(root_.path() / "host/data/applications");
      std::ofstream(root_.path() / "host/data/applications/org.example.Editor.desktop")
          << "[Desktop Entry]\nType=Application\nName=Editor\nExec=/bin/true\n";
      editor_ = manager_->scope("app-gnome-org.example.Editor-4242.scope", {"/bin/sleep", "600"},
                                root_.path() / "editor.out");
    }
    // The session's runtime folder, bus and Wayland display; no X display at all.
    const std::string problem = host_.start(
        root_.path() / "host", "",
        {"XDG_RUNTIME_DIR=" + gnome_->folder().string(),
         "DBUS_SESSION_BUS_ADDRESS=" + gnome_->busAddress(), "WAYLAND_DISPLAY=wayland-0",
         "XDG_SESSION_TYPE=wayland", "GSETTINGS_BACKEND=memory"});
    ASSERT_TRUE(problem.empty()) << problem;
    phone_ = std::make_unique<Phone>();
    auto pairing = phone_->pair(host_.pairingPort, host_.code);
    ASSERT_TRUE(pairing) << "enrollment failed\n" << host_.log();
    ASSERT_TRUE(phone_->open(*pairing)) << host_.log();
  }
  void TearDown() override {
    phone_.reset();
    host_.stop();
    if (HasFailure())
      std::cerr << "host log:\n" << host_.log() << "\nhost output:\n" << host_.output();
    window_.reset();
    editor_.stop();
    manager_.reset();
    gnome_.reset();
  }

  void input(const InputEvent& event) { phone_->send(MessageType::input, encodeJSON(event)); }

  // A display of 750 x 1334, told in the hello.
  bool askForPhoneSize() {
    phone_->command(cmd::Display{750, 1334});
    const bool told = phone_->waitUntil(
        0, [](std::span<const Arrival> in) { return helloOfWidth(in, 750).has_value(); }, 30s);
    EXPECT_TRUE(told) << host_.log();
    if (told) {
      EXPECT_EQ(helloOfWidth(phone_->arrivals(), 750)->height, 1334);
    }
    return told;
  }

  // Mutter's layout as `before`, the window back on its monitor in its size.
  void expectAllBack(const std::string& before) {
    std::string now;
    EXPECT_TRUE(waitFor([&] { return (now = layout()) == before; }, 10s)) << now << "\nnot\n"
                                                                          << before;
    EXPECT_TRUE(waitFor([&] { return window_->width() == 1920 && window_->height() == 1080; }))
        << window_->width() << "x" << window_->height();
  }

  std::string layout() { return layoutOf(*gnome_, root_.path() / "layout"); }

  // The first reply of type `Reply` after arrival `before` that `wanted` accepts.
  template <class Reply>
  std::optional<Reply> replyAfter(std::size_t before,
                                  const std::function<bool(const Reply&)>& wanted) {
    std::optional<Reply> found;
    phone_->waitUntil(
        before,
        [&](std::span<const Arrival> in) {
          for (const Arrival& a : in) {
            if (a.message.type != MessageType::reply) continue;
            auto reply = decodeHostReply(a.message.payload);
            if (!reply || !std::holds_alternative<Reply>(*reply)) continue;
            if (wanted(std::get<Reply>(*reply))) {
              found = std::get<Reply>(*reply);
              return true;
            }
          }
          return false;
        },
        10s);
    return found;
  }
  bool noticeAfter(std::size_t before, const std::string& text) {
    return replyAfter<reply::Notice>(before, [&](const reply::Notice& n) { return n.text == text; })
        .has_value();
  }

  // Decodes the phone's frames in order until one shows `colour` at both points.
  bool frameShowing(bool (*looks)(const DecodedPicture&, int, int)) {
    return waitFor(
        [&] {
          for (const auto& video : videoOf(phone_->arrivals())) {
            if (video.index < next_) continue;
            next_ = video.index + 1;
            auto picture = decoder_.decode(video.encoded);
            if (picture && looks(*picture, 100, 100) && looks(*picture, 1800, 1000)) return true;
          }
          return false;
        },
        20s);
  }

  TempFolder root_{"gnome-e2e"};
  std::unique_ptr<PrivateGnome> gnome_;
  std::unique_ptr<WaylandRecorder> window_;
  std::unique_ptr<UserManager> manager_;
  Child editor_;
  Host host_;
  std::unique_ptr<Phone> phone_;
  HevcDecoder decoder_;
  std::size_t next_ = 0;
};

TEST_F(GnomeHost, ThePhoneSeesAndControlsTheGnomeSession) {
  EXPECT_NE(host_.output().find("GNOME"), std::string::npos) << host_.output();
  EXPECT_EQ(host_.output().find("private desktop"), std::string::npos) << host_.output();
  EXPECT_TRUE(host_.logHas("desktop: GNOME backend on Wayland (wayland-0)")) << host_.log();

  ASSERT_TRUE(phone_->waitUntil(
      0,
      [](std::span<const Arrival> in) {
        for (const Arrival& a : in) {
          if (a.message.type == MessageType::hello) return true;
        }
        return false;
      },
      30s))
      << "no hello";
  ASSERT_TRUE(frameShowing(looksRed)) << "the window never showed";
  // The Wayland application is in the phone's list, named by its desktop entry.
  if (manager_->problem().empty()) {
    EXPECT_TRUE(phone_->waitUntil(
        0,
        [](std::span<const Arrival> in) {
          for (const Arrival& a : in) {
            if (a.message.type != MessageType::reply) continue;
            auto reply = decodeHostReply(a.message.payload);
            if (!reply || !std::holds_alternative<reply::Apps>(*reply)) continue;
            for (const AppInfo& app : std::get<reply::Apps>(*reply).list) {
              if (app.bundleID == "org.example.Editor" && app.name == "Editor") return true;
            }
          }
          return false;
        },
        20s))
        << host_.log();
  } else {
    std::cerr << "applications not checked: " << manager_->problem() << "\n";
  }
  window_->fill(kBlue);
  ASSERT_TRUE(frameShowing(looksBlue)) << "the change never showed";

  // The main display is streamed: the phone points at the window's pixels.
  ASSERT_TRUE(waitFor([&] { return window_->keyboardFocus(); }, 20s));
  input(input::PointerMove{0.25, 0.5});
  EXPECT_TRUE(waitFor([&] {
    const auto events = window_->events();
    return !events.empty() && events.back() == "motion 480 540";
  })) << testing::PrintToString(window_->events());
  input(input::Button{0, true, 1});
  input(input::Button{0, false, 1});
  input(input::Text{"Hello, world\n"});
  EXPECT_TRUE(waitFor([&] { return window_->text() == "Hello, world\n"; })) << window_->text();
  // Mutter drops keysyms its layout lacks: such text is pasted, and the clipboard put back.
  input(input::Text{"Grüße ✓ 😀."});
  EXPECT_TRUE(waitFor([&] { return window_->text() == "Hello, world\nGrüße ✓ 😀."; }))
      << window_->text();

  // Copied on the phone, pasted on the computer.
  phone_->command(cmd::SetClipboard{"from the phone", false});
  Child paster;
  EXPECT_TRUE(waitFor(
      [&] {
        paster.run({"/usr/bin/wl-paste", "--no-newline"}, gnome_->environment(),
                   root_.path() / "pasted", 5s);
        return readFile(root_.path() / "pasted") == "from the phone";
      },
      20s))
      << readFile(root_.path() / "pasted");

  // Mutter takes no gamma from other programs: the phone is told so.
  const std::size_t before = phone_->count();
  phone_->command(cmd::Darken{true});
  EXPECT_TRUE(phone_->waitUntil(
      before,
      [](std::span<const Arrival> in) {
        for (const Arrival& a : in) {
          if (a.message.type != MessageType::reply) continue;
          auto reply = decodeHostReply(a.message.payload);
          if (!reply || !std::holds_alternative<reply::Notice>(*reply)) continue;
          if (std::get<reply::Notice>(*reply).text == "These displays cannot be darkened.") {
            return true;
          }
        }
        return false;
      },
      10s))
      << host_.log();

  // The labels of Mutter's keymap, sent with the first stream.
  const auto keyboard = replyAfter<reply::Keyboard>(0, [](const reply::Keyboard&) { return true; });
  ASSERT_TRUE(keyboard.has_value()) << host_.log();
  ASSERT_EQ(keyboard->labels.size(), 48u);
  EXPECT_EQ(keyboard->labels[19].code, 16);  // the Y key, sixth of the top row
  EXPECT_EQ(keyboard->labels[19].plain, "y");
  EXPECT_EQ(keyboard->labels[19].shift, "Y");

  // Workspaces move on Mutter's own shortcuts; GNOME sets none for showing the desktop, and
  // without GNOME Shell the one layout stays.
  phone_->command(cmd::System{SystemAction::spaceRight});
  EXPECT_TRUE(waitFor([&] { return !window_->keyboardFocus(); })) << host_.log();
  phone_->command(cmd::System{SystemAction::spaceLeft});
  EXPECT_TRUE(waitFor([&] { return window_->keyboardFocus(); })) << host_.log();
  // The pointer enters the window again when it moves.
  window_->clear();
  input(input::PointerMove{0.25, 0.5});
  EXPECT_TRUE(waitFor([&] {
    const auto events = window_->events();
    return !events.empty() && events.back() == "motion 480 540";
  })) << testing::PrintToString(window_->events());
  std::size_t asked = phone_->count();
  phone_->command(cmd::System{SystemAction::showDesktop});
  EXPECT_TRUE(noticeAfter(asked, "No shortcut for showing the desktop is set on this computer."))
      << host_.log();
  asked = phone_->count();
  phone_->command(cmd::System{SystemAction::nextInputSource});
  EXPECT_TRUE(noticeAfter(asked, "Only one keyboard layout is enabled on the Mac.")) << host_.log();

  // The phone goes away with a key and a button down.
  input(input::Key{56, true, {}});
  input(input::Key{0, true, {}});
  input(input::Button{0, true, 1});
  ASSERT_TRUE(waitFor([&] { return window_->held().size() == 3; }))
      << testing::PrintToString(window_->held());
  phone_.reset();
  EXPECT_TRUE(waitFor([&] { return host_.logHas("session: ended"); })) << host_.log();
  EXPECT_TRUE(waitFor([&] { return window_->held().empty(); }))
      << testing::PrintToString(window_->held());
  // Ends cleanly, its Mutter session with it.
  EXPECT_EQ(host_.stop(), 0);
}

// Without --headless on the session: velloro-host-desktop, whose window and tray are clients of
// Mutter itself (no X display exists), the Wayland traffic is the judge. Without a tray host the
// window is shown; the tray is taken once a StatusNotifierWatcher serves one (GNOME's shell
// needs an extension for it; the test owns the name here).
TEST(GnomeDesktop, TheWindowAndTheTrayAreClientsOfTheCompositor) {
  TempFolder root("gnome-desktop-e2e");
  PrivateGnome gnome(root.path() / "gnome");
  ASSERT_TRUE(gnome.problem().empty()) << gnome.problem();
  const fs::path folder = root.path() / "host";
  std::vector<std::string> environment = hostEnvironment(folder, "", gnome.busAddress());
  for (const std::string& entry :
       {"XDG_RUNTIME_DIR=" + gnome.folder().string(), std::string("WAYLAND_DISPLAY=wayland-0"),
        std::string("XDG_SESSION_TYPE=wayland"), std::string("XDG_CURRENT_DESKTOP=GNOME"),
        std::string("GSETTINGS_BACKEND=memory"), std::string("WAYLAND_DEBUG=client")}) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    environment.push_back(entry);
  }

  Child host = spawn({binary("velloro-host").string()}, environment, folder / "host.out");
  const auto said = [&](const std::string& text) {
    return readFile(folder / "host.out").find(text) != std::string::npos;
  };
  // Requests of this client to the compositor, and the compositor's answer to them.
  EXPECT_TRUE(waitFor([&] { return said(".set_title(\"Velloro Host\")"); }, 30s))
      << readFile(folder / "host.out").substr(0, 4000);
  EXPECT_TRUE(said(".set_app_id(\"app.velloro.host\")"));
  EXPECT_TRUE(waitFor([&] { return said("xdg_toplevel@") && said(".configure("); }));
  const std::string log = readFile(folder / "state/velloro/VelloroHost.log");
  EXPECT_NE(log.find("desktop: window and tray on Qt's wayland platform"), std::string::npos)
      << log;
  EXPECT_NE(log.find("desktop: GNOME backend on Wayland (wayland-0)"), std::string::npos) << log;

  // The shell's tray host comes after the host, as an extension loading late at login does.
  std::mutex lock;
  std::string item;  // the bus name the tray icon registered
  auto bus = sdbus::createSessionBusConnectionWithAddress(gnome.busAddress());
  const std::string interface = "org.kde.StatusNotifierWatcher";
  auto watcher = sdbus::createObject(*bus, "/StatusNotifierWatcher");
  watcher->registerMethod("RegisterStatusNotifierItem")
      .onInterface(interface)
      .implementedAs([&](const std::string& service) {
        std::lock_guard guard(lock);
        item = service;
      });
  watcher->registerMethod("RegisterStatusNotifierHost")
      .onInterface(interface)
      .implementedAs([](const std::string&) {});
  watcher->registerProperty("IsStatusNotifierHostRegistered").onInterface(interface).withGetter([] {
    return true;
  });
  watcher->registerProperty("ProtocolVersion").onInterface(interface).withGetter([] { return 0; });
  watcher->registerProperty("RegisteredStatusNotifierItems").onInterface(interface).withGetter([&] {
    std::lock_guard guard(lock);
    return item.empty() ? std::vector<std::string>{} : std::vector<std::string>{item};
  });
  watcher->finishRegistration();
  bus->requestName(interface);
  bus->enterEventLoopAsync();
  const auto registered = [&] {
    std::lock_guard guard(lock);
    return item;
  };
  ASSERT_TRUE(waitFor([&] { return !registered().empty(); }, 20s));

  // The tray's menu as the shell's host reads it: the same items as on X11.
  Child reader;
  EXPECT_EQ(reader.run({"/usr/bin/dbus-send", "--bus=" + gnome.busAddress(), "--print-reply",
                        "--dest=" + registered(), "/MenuBar", "com.canonical.dbusmenu.GetLayout",
                        "int32:0", "int32:-1", "array:string:"},
                       environment, folder / "menu", 10s),
            0)
      << readFile(folder / "menu");
  const std::string menu = readFile(folder / "menu");
  for (const char* label : {"Open Velloro Host", "Show pairing code", "Quit"}) {
    EXPECT_NE(menu.find(std::string("string \"") + label + "\""), std::string::npos)
        << label << "\n"
        << menu;
  }
  EXPECT_EQ(host.stop(), 0) << readFile(folder / "host.out").substr(0, 4000);
  bus->leaveEventLoop();
}

TEST_F(GnomeHost, ThePhonesOwnDisplayHoldsTheWindowsUntilTheHostGoes) {
  const std::string before = layout();
  ASSERT_NE(before.find("'Meta-0'"), std::string::npos) << before;
  ASSERT_TRUE(askForPhoneSize());

  // The window moved onto it, in its size, and the phone's pictures are of that size.
  EXPECT_TRUE(waitFor([&] { return window_->width() == 750 && window_->height() == 1334; }, 20s))
      << window_->width() << "x" << window_->height();
  std::optional<DecodedPicture> red;
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& video : videoOf(phone_->arrivals())) {
          if (video.index < next_) continue;
          next_ = video.index + 1;
          auto picture = decoder_.decode(video.encoded);
          if (picture && picture->width == 750 && looksRed(*picture, 40, 40) &&
              looksRed(*picture, 700, 1300)) {
            red = std::move(picture);
          }
        }
        return red.has_value();
      },
      20s))
      << host_.log();
  EXPECT_EQ(red->height, 1334);
  const std::string during = layout();
  EXPECT_NE(during.find("Virtual remote monitor"), std::string::npos) << during;
  // The computer's own monitor is in no logical monitor while the phone's display is used.
  EXPECT_EQ(during.find("[('Meta-0'"), std::string::npos) << during;
  EXPECT_TRUE(host_.logHas(": configured ok, bounds 750x1334 at 0,0, mirroring 0 display(s)"))
      << host_.log();
  EXPECT_TRUE(
      host_.logHas("virtual display: the computer's own displays are off while the "
                   "phone's display is in use"));

  ASSERT_TRUE(waitFor([&] { return window_->keyboardFocus(); }, 20s));
  input(input::PointerMove{0.5, 0.25});
  EXPECT_TRUE(waitFor([&] {
    const auto events = window_->events();
    return !events.empty() && events.back() == "motion 375 333";
  })) << testing::PrintToString(window_->events());

  // Stopped (SIGTERM), the host leaves the user's layout and the window as they were.
  EXPECT_EQ(host_.stop(), 0);
  expectAllBack(before);
}

// Mutter itself ends what a host that cannot clean up left.
TEST_F(GnomeHost, AKilledHostLeavesTheLayoutAsItWas) {
  const std::string before = layout();
  ASSERT_TRUE(askForPhoneSize());
  ASSERT_TRUE(waitFor([&] { return window_->width() == 750; }, 20s));
  ::kill(host_.pid(), SIGKILL);
  host_.stop();
  expectAllBack(before);
}

// The probe makes its display beside the user's monitor, moves nothing, and takes it away.
TEST(GnomeProbe, TheDisplayIsMadeBesideTheUsersAndRemoved) {
  TempFolder root("gnome-probe-e2e");
  PrivateGnome gnome(root.path() / "gnome");
  ASSERT_TRUE(gnome.problem().empty()) << gnome.problem();
  const std::string before = layoutOf(gnome, root.path() / "layout");
  Child probe;
  EXPECT_EQ(probe.run({binary("velloro-host").string(), "--probe-display", "800", "600"},
                      gnome.environment(), root.path() / "probe.out", 60s),
            0);
  EXPECT_NE(readFile(root.path() / "probe.out")
                .find("velloro-host: GNOME on Wayland: a display "
                      "of 800x600 (Meta-1) beside the computer's"),
            std::string::npos)
      << readFile(root.path() / "probe.out");
  const std::string log =
      readFile(gnome.folder() / "home" / ".local" / "state" / "velloro" / "VelloroHost.log");
  for (const char* line : {": modes 800x600@800px",
                           ": configured ok, bounds 800x600 at 1920,0, "
                           "mirroring 0 display(s)",
                           "probe: display ", "virtual display: removed"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in\n" << log;
  }
  EXPECT_EQ(log.find("displays are off"), std::string::npos) << log;
  std::string now;
  EXPECT_TRUE(waitFor([&] { return (now = layoutOf(gnome, root.path() / "layout")) == before; }))
      << now;
}

// A Wayland session without Mutter's services: plain guidance and an exit, never a private
// X desktop in its place.
TEST(UnservedWayland, TheHostSaysWhyAndStartsNoPrivateDesktop) {
  TempFolder root("wayland-unserved-e2e");
  Host host;
  const std::string problem = host.start(root.path() / "host", "",
                                         {"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-9"});
  EXPECT_FALSE(problem.empty());
  EXPECT_TRUE(waitFor([&] { return !host.running(); }));
  EXPECT_EQ(host.stop(), -1);
  const std::string out = host.output();
  EXPECT_NE(out.find("Wayland (wayland-9)"), std::string::npos) << out;
  EXPECT_NE(out.find("on Wayland, the host sees and controls GNOME sessions only"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("private desktop"), std::string::npos) << out;
  EXPECT_TRUE(host.logHas("desktop: not served (Wayland (wayland-9)")) << host.log();
}

}  // namespace
}  // namespace velloro::test
