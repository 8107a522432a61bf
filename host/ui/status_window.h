#pragma once

// The window "Velloro Host": setup, status, options, away from home, pairing and the paired
// phones. It only shows snapshots and posts actions; it never sees the model.
// Qt thread only.

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "host/ui/host_snapshot.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace velloro {

class StatusWindow : public QWidget {
 public:
  using Post = std::function<void(const HostAction&)>;
  explicit StatusWindow(Post post);

  void render(const Snapshot& snapshot, bool trayShown);
  // Opens the window, or brings it to the front when it is open.
  void present();
  // Runs instead of closing when set (the tray keeps the app; without it closing quits).
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct PermissionRow {
    QLabel* symbol = nullptr;
    QPushButton* allow = nullptr;
  };
  PermissionRow addPermissionRow(QVBoxLayout* box, const QString& title, const QString& detail,
                                 const QString& advice);
  QCheckBox* addToggle(QVBoxLayout* box, const QString& title, action::Option option,
                       const QString& caption = {});
  void renderTailscale(const Tailscale& tailscale);
  void renderAway(const HostSnapshot& snapshot);
  void renderPairing(const HostSnapshot& snapshot);
  void renderDevices(const std::vector<HostSnapshot::Device>& devices);
  void confirmRemoval(const HostSnapshot::Device& device);
  void fitHeight();
  void scrollToPairing();

  Post post_;
  Snapshot shown_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QLabel* headerSymbol_ = nullptr;
  QLabel* statusLine_ = nullptr;
  QLabel* guidance_ = nullptr;
  QLabel* noTray_ = nullptr;
  QPushButton* endSession_ = nullptr;
  QGroupBox* keyringBox_ = nullptr;
  QPushButton* retryKeyring_ = nullptr;
  QPushButton* keepInFile_ = nullptr;
  PermissionRow screen_;
  PermissionRow input_;
  QLabel* inputHint_ = nullptr;
  QCheckBox* virtualDisplay_ = nullptr;
  QCheckBox* openAtLogin_ = nullptr;
  QCheckBox* allowSleep_ = nullptr;
  QCheckBox* keepAwake_ = nullptr;
  QLabel* tailscaleSymbol_ = nullptr;
  QLabel* tailscaleLine_ = nullptr;
  QLabel* tailscaleCaption_ = nullptr;
  QPushButton* tailscaleButton_ = nullptr;
  QLabel* sleepWarning_ = nullptr;
  QLabel* notificationsWarning_ = nullptr;
  QWidget* awayList_ = nullptr;
  QVBoxLayout* awayLines_ = nullptr;
  QGroupBox* pairBox_ = nullptr;
  QWidget* invitation_ = nullptr;
  QLabel* qr_ = nullptr;
  QLabel* hosts_ = nullptr;
  QToolButton* disclosure_ = nullptr;
  QWidget* manual_ = nullptr;
  QLabel* port_ = nullptr;
  QLabel* code_ = nullptr;
  QPushButton* pairButton_ = nullptr;
  QLabel* noDevices_ = nullptr;
  QWidget* deviceRows_ = nullptr;
  QVBoxLayout* deviceLayout_ = nullptr;
  QLabel* devicesCaption_ = nullptr;
  std::vector<HostSnapshot::Device> shownDevices_;
  bool devicesShown_ = false;
  int contentHeight_ = 600;
};

// The QR code of `text` (error correction M), each module `scale` pixels, with a light
// quiet zone of two modules. Null when the text cannot be encoded.
QImage qrImage(const std::string& text, int scale = 8);

// Date and time in the user's locale, short forms.
QString shortDateTime(Clock::time_point when);

}  // namespace velloro
