// The window and the model meet only through snapshots and actions: the model lives on a core
// thread of its own, the window on the Qt thread, as on a desktop (offscreen here).

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "host/ui/desktop_ui.h"
#include "host/ui/status_window.h"
#include "kit/security/pairing.h"
#include "tests/unit/host/app/fakes.h"

// Under LeakSanitizer: fontconfig, which Qt loads for its fonts, keeps its caches for the life
// of the process.
extern "C" const char* __lsan_default_suppressions() {
  // The sanitizer looks this function up by its exact name, hence the C linkage. The pattern
  // covers just leaks whose stack passes through that library.
  return "leak:libfontconfig.so\n";
}

namespace velloro {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::FakeSystem;
using testing::FakeSystemState;

// Qt allows one application object per process, so the first call creates it and later calls
// return the same one. The arguments are static because QApplication keeps referring to them as
// long as it lives.
QApplication& application() {
  static int argc = 1;
  static char name[] = "host_ui_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: at exit it would outlive the platform plugin it was made with.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Runs the Qt event loop on the calling thread between checks, since snapshots and clicks take
// effect only while events are processed. The condition is checked once more after the limit, and
// the result tells whether it held.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// Records the threads that the model's store is used on.
struct ThreadRecords {
  std::mutex lock;
  std::set<std::thread::id> threads;
  // Called from whichever thread touches the store or hands over a snapshot, hence the lock. The
  // set keeps each thread once, however many calls it makes.
  void note() {
    const std::lock_guard guard(lock);
    threads.insert(std::this_thread::get_id());
  }
};

// Notes the calling thread, then passes each call on to the fake store. The records are shared
// because the store itself moves into the model, while the test still has to read them.
struct RecordingSecrets final : SecretStore {
  explicit RecordingSecrets(std::shared_ptr<ThreadRecords> records) : records(std::move(records)) {}
  std::shared_ptr<ThreadRecords> records;
  testing::FakeSecrets inner;
  KeychainBlob::ReadResult load(std::string_view service) override {
    records->note();
    return inner.load(service);
  }
  bool save(BytesView bytes, std::string_view service) override {
    records->note();
    return inner.save(bytes, service);
  }
  bool saveInFile(BytesView bytes, std::string_view service) override {
    records->note();
    return inner.saveInFile(bytes, service);
  }
};

// The test's own thread plays the Qt thread and `core` runs the model's io. Actions go from the
// window through `link.post`, snapshots come back through `ui->deliver`, and tests look at the
// model only by way of `onCore`.
class UiBoundaryTest : public ::testing::Test {
 protected:
  // Runs `f` on the core thread and waits for it.
  template <class F>
  auto onCore(F f) {
    // The future carries back the result of `f`, or rethrows here what it threw. Because the
    // caller blocks, this must not be called on the core thread, which would wait for itself, nor
    // once io has stopped running.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  void SetUp() override {
    // The application has to exist before the first widget is made.
    application();
    // The process id keeps test processes that run at the same time from sharing one settings
    // file.
    defaultsFile = std::filesystem::temp_directory_path() /
                   ("velloro-ui-test-" + std::to_string(::getpid()) + ".json");
    defaults = std::make_unique<Defaults>(defaultsFile);
    // Made here and not on the core thread, because widgets belong to the thread of the
    // application.
    ui = std::make_unique<DesktopUi>([this](const HostAction& a) { link.post(a); },
                                     DesktopUi::Options{false, false});
    core = std::thread([this] {
      // Set before io runs. A finished `onCore` call therefore guarantees that the tests can read
      // it.
      coreThread = std::this_thread::get_id();
      io.run();
    });
    // The model is created on the core thread too, so that whatever it loads from the store while
    // starting is recorded there. SetUp waits for it, so each test begins with a model and a
    // server.
    onCore([this] {
      ModelParts parts;
      parts.secrets = std::make_unique<RecordingSecrets>(records);
      parts.system = std::make_unique<FakeSystem>(system);
      // Keeps a second owner of the server the model gets, so that tests can report statuses as
      // the server would and read what it was told.
      parts.makeServer = [this](const DeviceKeys&, std::uint16_t, const std::string&) {
        server = std::make_shared<FakeServer>();
        return server;
      };
      parts.hostAddresses = [] { return std::vector<std::string>{"192.168.1.20"}; };
      // Snapshots are noted as well as uses of the store, so the final check of the threads covers
      // both directions.
      link.attach(HostModel::create(io, *defaults, std::move(parts)), [this](Snapshot s) {
        records->note();
        ui->deliver(std::move(s));
      });
      // Relies on the model having asked for its server by the time `attach` returns; until then
      // `server` is null.
      server->onStatus(Status::listening());
    });
  }
  void TearDown() override {
    // The order matters: the model is let go on its own thread while that still runs, then the
    // guard is released so that `run` can return. The window goes only after the join, since the
    // snapshot callback uses it up to then.
    onCore([this] { link.detach(); });
    work.reset();
    core.join();
    ui.reset();
    std::filesystem::remove(defaultsFile);
  }

  StatusWindow& window() { return ui->window(); }
  // Looks a widget up by its object name and gives null if there is none. `text` uses the result
  // unchecked, so its label must exist.
  template <class T>
  T* child(const char* name) {
    return window().findChild<T*>(name);
  }
  QString text(const char* name) { return child<QLabel>(name)->text(); }

  asio::io_context io;
  // Keeps `run` from returning whenever the core has nothing to do. Both this and the link are
  // built from `io`, so they have to be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  CoreLink link{io};
  std::filesystem::path defaultsFile;
  std::unique_ptr<Defaults> defaults;
  // Shared with the FakeSystem inside the model, so that a test can change what the system answers
  // while the model runs.
  std::shared_ptr<FakeSystemState> system = std::make_shared<FakeSystemState>();
  std::shared_ptr<ThreadRecords> records = std::make_shared<ThreadRecords>();
  std::shared_ptr<FakeServer> server;
  std::unique_ptr<DesktopUi> ui;
  std::thread core;
  std::thread::id coreThread;
};

TEST_F(UiBoundaryTest, ControlsReachTheModelOnItsThreadAndItsChangesComeBack) {
  // No tray: the window opens at once and says that closing it quits.
  ASSERT_TRUE(pumpUntil([&] { return window().isVisible(); }));
  // The listening status reaches the label by a snapshot from the other thread, so it has to be
  // waited for, as do the later changes.
  ASSERT_TRUE(pumpUntil([&] { return text("statusLine") == "Ready for your iPhone"; }))
      << text("statusLine").toStdString();
  EXPECT_EQ(window().width(), 380);
  EXPECT_TRUE(child<QLabel>("noTray")->isVisible());
  EXPECT_EQ(text("guidance").toStdString(),
            "Step 2: click Show pairing code and scan it with Velloro on your iPhone. Then tap "
            "this computer on the iPhone.");

  auto* pair = child<QPushButton>("pairButton");
  EXPECT_EQ(pair->text(), "Show pairing code");
  pair->click();
  ASSERT_TRUE(pumpUntil([&] { return pair->text() == "Hide code"; }));
  // The key is read from the model on its own thread and compared with the label, so the window
  // must show the code of the current invitation.
  const auto code = onCore([this] { return codeText(link.model()->getInvitation()->key); });
  EXPECT_EQ(text("code").toStdString(), "Code " + code);
  EXPECT_EQ(text("hosts"), "192.168.1.20");
  EXPECT_FALSE(child<QLabel>("qr")->pixmap().isNull());

  // A toggle changes the model, and the model's refusal shows: the login item stays off.
  system->loginError = "no autostart folder";
  auto toggles = window().findChildren<QCheckBox*>();
  auto toggle = [&](const QString& title) {
    for (auto* box : toggles) {
      if (box->text() == title) return box;
    }
    // The cast gives both returns the same type, which the deduction of the lambda's return type
    // needs.
    return static_cast<QCheckBox*>(nullptr);
  };
  toggle("Keep this computer awake")->click();
  toggle("Open at login")->click();
  EXPECT_TRUE(pumpUntil([&] { return onCore([this] { return link.model()->getKeepsAwake(); }); }));
  EXPECT_TRUE(pumpUntil([&] { return !toggle("Open at login")->isChecked(); }));

  // A phone that connects while the code is shown: the window has the code hidden.
  onCore([this] { server->onStatus(Status::connected("Anna")); });
  EXPECT_TRUE(pumpUntil([&] { return text("statusLine") == "Connected to Anna"; }));
  EXPECT_TRUE(pumpUntil([&] { return pair->text() == "Show pairing code"; }));
  EXPECT_FALSE(onCore([this] { return link.model()->getInvitation().has_value(); }));
  // While connected, End session reaches the server.
  auto* end = child<QPushButton>("endSession");
  ASSERT_TRUE(pumpUntil([&] { return end->isVisible(); }));
  end->click();
  EXPECT_TRUE(pumpUntil([&] { return onCore([this] { return server->sessionsEnded; }) == 1; }));

  // The core thread is still running, hence the lock. One use of the store or one snapshot on the
  // Qt thread would add a second id and break the equality.
  const std::lock_guard guard(records->lock);
  EXPECT_EQ(records->threads, std::set<std::thread::id>{coreThread});
}

TEST_F(UiBoundaryTest, RemovingAPhoneAsksFirst) {
  onCore([this] {
    link.model()->showPairingCode();
    link.model()->enroll(EnrollRequest{"Anna's phone", {}, std::nullopt, {}});
  });
  QPushButton* remove = nullptr;
  // The phone was enrolled on the core thread, so its button shows up only after a snapshot has
  // been rendered. The search is therefore repeated in full on each round.
  ASSERT_TRUE(pumpUntil([&] {
    for (auto* button : window().findChildren<QPushButton*>()) {
      if (button->text() == "Remove\u2026" && button->isVisible()) remove = button;
    }
    return remove != nullptr;
  }));

  // Answers the confirmation with `answer` once it is up, and records its texts.
  QString title;
  QString message;
  // Must be called before the click that opens the box, as that click may not return until the box
  // is closed. The timer still fires meanwhile, because a modal box keeps events running.
  auto answerWith = [&](const QString& answer) {
    auto* timer = new QTimer(&window());
    // The answer and the timer are captured by value, since both are locals of a call that has
    // returned when the timer fires. The two texts outlive it in the test body.
    QObject::connect(timer, &QTimer::timeout, [&, timer, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // No box yet: the timer tries again 10 ms later.
      if (!box) return;
      title = box->text();
      message = box->informativeText();
      for (auto* button : box->buttons()) {
        // Button texts can contain the mark of a keyboard shortcut, so "&Cancel" has to match
        // "Cancel". `text` returns a copy, and the button keeps its own.
        if (button->text().remove('&') == answer) {
          // Stopped before the click so that the box is answered once. `deleteLater` is needed
          // because this runs inside the timer's own signal.
          timer->stop();
          timer->deleteLater();
          button->click();
        }
      }
    });
    timer->start(10);
  };

  answerWith("Cancel");
  remove->click();
  ASSERT_TRUE(pumpUntil([&] { return !title.isEmpty(); }));
  EXPECT_EQ(title, "Remove Anna's phone?");
  EXPECT_EQ(message.toStdString(),
            "It can no longer reach this computer until it scans a new code. Other iPhones stay "
            "paired; a running session ends and reconnects.");
  // The condition never holds, so this just runs events for 100 ms, giving a removal sent in spite
  // of Cancel time to reach the model before the phones are counted.
  pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(onCore([this] { return link.model()->getDevices().size(); }), 1u);

  answerWith("Remove");
  remove->click();
  EXPECT_TRUE(
      pumpUntil([&] { return onCore([this] { return link.model()->getDevices().empty(); }); }));
  // The label may not exist while a phone is listed, so it is looked up on each round and checked
  // for null first.
  EXPECT_TRUE(pumpUntil(
      [&] { return child<QLabel>("noDevices") && child<QLabel>("noDevices")->isVisible(); }));
}

// What a snapshot shows, without a core.
TEST(StatusWindowTest, ShowsWhatTheSnapshotSays) {
  application();
  StatusWindow window([](const HostAction&) {});
  window.show();
  auto snapshot = std::make_shared<HostSnapshot>();
  snapshot->status = Status::listening();
  snapshot->statusLine = "Setup needed";
  snapshot->guidance =
      "Nothing to do here. Open Velloro on your iPhone and tap this computer. You "
      "can close this window, the app stays in the tray.";
  // One access is missing and the other granted, which is why exactly one Allow button is expected
  // below.
  snapshot->inputAccess = false;
  snapshot->screenAccess = true;
  // Together with `keepsAwake` being false, this brings up the warning that the computer may fall
  // asleep. The second snapshot changes only `keepsAwake`, and the warning has to go.
  snapshot->anyRemote = true;
  snapshot->keepsAwake = false;
  snapshot->tailscale = Tailscale::on("100.101.102.103");
  const auto now = Clock::now();
  for (int i = 0; i < 4; ++i) {
    // Phone 0 is the newest and Phone 3 is three hours old, so with three rows shown it is Phone 3
    // that drops out.
    snapshot->awaySessions.push_back({"Phone " + std::to_string(i), now - std::chrono::hours(i)});
  }
  // The invitation has no addresses, so the window has to say that none was found.
  snapshot->invitation = HostSnapshot::Invitation{"velloro://pair?id=X", {}, 47812, "abc"};
  window.render(snapshot, true);
  QCoreApplication::processEvents();

  auto visibleTexts = [&] {
    QStringList texts;
    for (auto* label : window.findChildren<QLabel*>()) {
      // Asks whether the label would show if the window did, so the result doesn't depend on the
      // state of the window itself.
      if (label->isVisibleTo(&window) && !label->text().isEmpty()) texts << label->text();
    }
    return texts;
  };
  const auto shown = visibleTexts();
  EXPECT_TRUE(shown.contains("Tailscale is on (100.101.102.103)"));
  EXPECT_TRUE(
      shown.contains("This computer may fall asleep. While it sleeps, an iPhone cannot "
                     "reach it from away."));
  EXPECT_TRUE(shown.contains("No network address found."));
  EXPECT_TRUE(shown.contains(snapshot->guidance.c_str()));
  EXPECT_FALSE(
      shown.contains("Notifications for Velloro Host are off in your desktop's settings. "
                     "Turn them on to see each session from away."));
  EXPECT_EQ(shown.filter(" \u00b7 ").size(), 3);  // the three newest sessions from away
  EXPECT_TRUE(shown.filter(" \u00b7 ").first().startsWith("Phone 0 \u00b7 "));
  int allowButtons = 0;
  for (auto* button : window.findChildren<QPushButton*>()) {
    if (button->text() == "Allow\u2026" && button->isVisibleTo(&window)) ++allowButtons;
  }
  EXPECT_EQ(allowButtons, 1);

  // Without a tray the window does not promise to stay in one.
  auto keptAwake = std::make_shared<HostSnapshot>(*snapshot);
  keptAwake->keepsAwake = true;
  // The guidance is the same as before, but with false for the tray its last sentence, about
  // closing the window, must be left out.
  window.render(keptAwake, false);
  const auto after = visibleTexts();
  EXPECT_TRUE(
      after.contains("Nothing to do here. Open Velloro on your iPhone and tap this computer."));
  EXPECT_FALSE(after.filter("may fall asleep").size());
}

TEST(QRImageTest, ModulesAreEightPixelsWithAQuietZone) {
  const auto image = qrImage("velloro://pair?id=X");
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width() % 8, 0);
  EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));
  // The margin is two modules wide, 2 x 8 = 16 pixels, so the first black module covers 16 to 23
  // in both directions. Checking both of its corners pins down the margin and the module size.
  EXPECT_EQ(image.pixelColor(16, 16), QColor(Qt::black));  // the finder pattern's corner
  EXPECT_EQ(image.pixelColor(23, 23), QColor(Qt::black));
}

}  // namespace
}  // namespace velloro
