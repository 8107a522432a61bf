#include "host/ui/desktop_ui.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "host/ui/status_window.h"
#include "host/ui/symbols.h"

namespace velloro {
namespace {

constexpr int kTrayWatchMillis = 2000;
constexpr const char* kTrayWatcher = "org.kde.StatusNotifierWatcher";

// Whether a shell's tray host serves StatusNotifier items now. Asked here, not of Qt: Qt asks
// the bus once per process, and a tray host that comes later (a shell extension loading after
// us at login) would be missed for good.
bool trayHostReady() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(kTrayWatcher, "/StatusNotifierWatcher",
                                                    "org.freedesktop.DBus.Properties", "Get");
  get << QString(kTrayWatcher) << QString("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

}  // namespace

DesktopUi::DesktopUi(StatusWindow::Post post, Options options)
    : post_(std::move(post)), options_(options), window_(std::make_unique<StatusWindow>(post_)) {
  // Quitting is exit(), not quit(): Qt's quit() first asks every window to close, and the
  // window turns a close into this very request.
  window_->onClose = [this] {
    if (trayShown()) {
      window_->hide();
    } else {
      QCoreApplication::exit(0);
    }
  };
  if (!options_.useTray) return;
  // On Wayland the tray is a StatusNotifier item or nothing; X11 also has the older tray.
  if (QGuiApplication::platformName() == "wayland") {
    if (trayHostReady()) {
      useTray();
    } else {
      watchForTray(trayHostReady);
    }
  } else if (QSystemTrayIcon::isSystemTrayAvailable()) {
    useTray();
  } else {
    watchForTray([] { return QSystemTrayIcon::isSystemTrayAvailable(); });
  }
}

DesktopUi::~DesktopUi() = default;

bool DesktopUi::trayShown() const {
  return tray_ && tray_->isVisible();
}

void DesktopUi::deliver(Snapshot snapshot) {
  QMetaObject::invokeMethod(
      this, [this, snapshot = std::move(snapshot)] { show(snapshot); }, Qt::QueuedConnection);
}

void DesktopUi::openWindowLater() {
  QMetaObject::invokeMethod(
      this, [this] { openWindow(); }, Qt::QueuedConnection);
}

void DesktopUi::openWindow() {
  window_->present();
}

// A tray that starts after us (a panel still coming up at login) is taken when it appears.
void DesktopUi::watchForTray(bool (*ready)()) {
  trayWatch_ = new QTimer(this);
  QObject::connect(trayWatch_, &QTimer::timeout, this, [this, ready] {
    if (!ready()) return;
    trayWatch_->stop();
    useTray();
    if (shown_) show(shown_);
  });
  trayWatch_->start(kTrayWatchMillis);
}

void DesktopUi::useTray() {
  menu_ = std::make_unique<QMenu>();
  statusItem_ = menu_->addAction(QString());
  statusItem_->setEnabled(false);
  QObject::connect(menu_->addAction("Open Velloro Host"), &QAction::triggered, this,
                   [this] { openWindow(); });
  codeItem_ = menu_->addAction("Show pairing code");
  QObject::connect(codeItem_, &QAction::triggered, this, [this] {
    if (!shown_ || !shown_->invitation) post_(action::ShowPairingCode{});
    openWindow();
  });
  endItem_ = menu_->addAction("End session");
  endItem_->setVisible(false);
  QObject::connect(endItem_, &QAction::triggered, this, [this] { post_(action::EndSession{}); });
  menu_->addSeparator();
  QObject::connect(menu_->addAction("Quit"), &QAction::triggered, this,
                   [] { QCoreApplication::exit(0); });

  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setToolTip("Velloro Host");
  tray_->setContextMenu(menu_.get());
  tray_->setIcon(symbols::appIcon(false));
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) openWindow();
                   });
  tray_->show();
}

void DesktopUi::renderTray(const HostSnapshot& s) {
  if (!tray_) return;
  statusItem_->setText(QString::fromStdString(s.statusLine));
  endItem_->setVisible(s.connected());
  codeItem_->setEnabled(s.canPair || s.invitation.has_value());
  const bool wasConnected = shown_ && shown_->connected();
  if (first_ || wasConnected != s.connected()) tray_->setIcon(symbols::appIcon(s.connected()));
  tray_->setToolTip("Velloro Host\n" + QString::fromStdString(s.statusLine));
}

void DesktopUi::show(const Snapshot& snapshot) {
  if (!snapshot) return;
  const auto& s = *snapshot;
  const bool becameConnected = s.connected() && (!shown_ || shown_->status != s.status);
  window_->render(snapshot, trayShown());
  renderTray(s);
  if (first_) {
    if (options_.showWindow || !trayShown() || !s.hasBeenConnected || s.setupNeeded()) {
      openWindow();
    }
  }
  shown_ = snapshot;
  first_ = false;
  // The code is no longer needed once a phone is in.
  if (becameConnected && s.invitation) post_(action::HideCode{});
}

}  // namespace velloro
