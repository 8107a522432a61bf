/*
 * Builds the status window once and then keeps it in step with the snapshots handed to render(),
 * which sets texts, symbols and visibility on widgets that already exist. Only the lines of past
 * sessions and the rows of paired phones are created anew. A click that asks something of the host
 * posts an action, and its outcome shows when a later snapshot is rendered. The last snapshot is
 * kept, so that a new pairing code can be told from one already on view. Since sections come and
 * go, the window's height is measured again after each render.
 */
#include "host/ui/status_window.h"

#include <qrencode.h>

#include <cstdlib>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include "host/ui/symbols.h"

namespace velloro {
namespace {

using symbols::Symbol;

// Sizes are in logical pixels. The width is fixed, which lets fitHeight() measure wrapped text for
// exactly this width.
constexpr int kWidth = 380;
constexpr int kPadding = 20;
constexpr int kSectionSpacing = 16;
constexpr int kBoxPadding = 6;
constexpr int kQRSize = 220;
constexpr int kSymbolSize = 16;

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// Derived from the widget's own text colour, so dimmed text suits both light and dark themes.
QColor secondary(const QWidget* widget) {
  auto color = widget->palette().color(QPalette::WindowText);
  color.setAlphaF(0.6);
  return color;
}

void setColor(QLabel* label, const QColor& color) {
  auto palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

enum class Role { headline, callout, caption };

// Sizes are relative to the application font: with 10 points a headline gets 11, a callout 10 and
// a caption 9. pointSizeF() is -1 for a font sized in pixels, and 10 then serves as the base.
void setRole(QWidget* widget, Role role) {
  auto font = QApplication::font();
  const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
  switch (role) {
    case Role::headline:
      font.setBold(true);
      font.setPointSizeF(base + 1);
      break;
    case Role::callout:
      break;
    case Role::caption:
      font.setPointSizeF(base - 1);
      break;
  }
  widget->setFont(font);
}

// Plain text is set explicitly because QLabel would otherwise guess, and a device name that looks
// like markup would be rendered as rich text. The label has no parent yet; the layout it is added
// to gives it one.
QLabel* text(const QString& content, Role role, bool isSecondary = false) {
  auto* label = new QLabel(content);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  setRole(label, role);
  if (isSecondary) setColor(label, secondary(label));
  return label;
}

QLabel* symbolLabel() {
  auto* label = new QLabel;
  label->setFixedSize(kSymbolSize, kSymbolSize);
  return label;
}

void setSymbol(QLabel* label, Symbol symbol, const QColor& color) {
  const qreal ratio = label->devicePixelRatioF();
  label->setPixmap(symbols::pixmap(symbol, kSymbolSize, ratio, color));
}

// Returns the group for the caller to place and points `inner` at the layout inside it. The
// constructor reuses one variable for this, so each call redirects the widgets added after it into
// the new box.
QGroupBox* box(const QString& title, QVBoxLayout*& inner, int spacing) {
  auto* group = new QGroupBox(title);
  inner = new QVBoxLayout(group);
  inner->setContentsMargins(kBoxPadding, kBoxPadding, kBoxPadding, kBoxPadding);
  inner->setSpacing(spacing);
  return group;
}

// Where the file store keeps the pairing data, as the user would find it.
QString secretsFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // The XDG rules want an absolute path, so an unset, empty or relative value falls back to the
  // default: "/srv/d" gives "/srv/d/velloro/secrets", while "d" gives
  // "~/.local/share/velloro/secrets". The tilde is not expanded, as the result is shown in a
  // tooltip.
  const QString base = data && *data == '/' ? QString::fromLocal8Bit(data) : "~/.local/share";
  return base + "/velloro/secrets";
}

QString joined(const std::vector<std::string>& parts, const QString& separator) {
  QStringList list;
  for (const auto& part : parts) list << qs(part);
  return list.join(separator);
}

}  // namespace

// Draws the content as a QR code with `scale` pixels to a module and a white margin of two modules
// on each side. A code 21 modules wide at scale 4 becomes (21 + 4) * 4 = 100 pixels square.
// Returns a null image when the content cannot be encoded, for example because it is too long.
QImage qrImage(const std::string& content, int scale) {
  // Version 0 lets the library choose the smallest symbol that holds the content.
  QRcode* code = QRcode_encodeString8bit(content.c_str(), 0, QR_ECLEVEL_M);
  if (!code) return {};
  constexpr int kQuiet = 2;
  const int modules = code->width + 2 * kQuiet;
  QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit says whether the module is dark; the library uses the other bits to
      // describe the module's role.
      if (code->data[y * code->width + x] & 1) {
        painter.fillRect((x + kQuiet) * scale, (y + kQuiet) * scale, scale, scale, Qt::black);
      }
    }
  }
  // Painting ends before the image is returned, so that the painter no longer refers to it.
  painter.end();
  // The library allocated the code, and it has to be released with the library's own function.
  QRcode_free(code);
  return image;
}

// Gives the date and time in the computer's time zone and in the form of the default locale.
QString shortDateTime(Clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  const auto local = QDateTime::fromMSecsSinceEpoch(ms.count()).toLocalTime();
  const QLocale locale;
  // Hours and minutes: some locales' short form still carries the seconds.
  auto time = locale.timeFormat(QLocale::ShortFormat);
  // Takes the separator out along with the seconds: "HH:mm:ss" becomes "HH:mm", and "h:mm:ss AP"
  // becomes "h:mm AP".
  time.remove(QRegularExpression("[:.]ss"));
  return locale.toString(local.date(), QLocale::ShortFormat) + " " +
         locale.toString(local.time(), time);
}

// Creates the sections from top to bottom, with the texts that depend on state left empty until
// the first render(). Widgets made here without a parent get one from the layout or scroll area
// that takes them, and Qt deletes them together with the window.
StatusWindow::StatusWindow(Post post) : post_(std::move(post)) {
  setWindowTitle("Velloro Host");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea;
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  // Text wraps to the fixed width, so only the height can call for scrolling.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  outer->addWidget(scroll_);

  content_ = new QWidget;
  auto* layout = new QVBoxLayout(content_);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(kSectionSpacing);
  layout->setAlignment(Qt::AlignTop);

  // 1, 2: status and guidance.
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  headerSymbol_ = symbolLabel();
  statusLine_ = text({}, Role::headline);
  statusLine_->setObjectName("statusLine");
  header->addWidget(headerSymbol_);
  header->addWidget(statusLine_, 1);
  endSession_ = new QPushButton("&End session");
  endSession_->setObjectName("endSession");
  endSession_->setToolTip("The phone's session ends here; the phone may connect again.");
  QObject::connect(endSession_, &QPushButton::clicked, this,
                   [this] { post_(action::EndSession{}); });
  header->addWidget(endSession_, 0, Qt::AlignVCenter);
  layout->addLayout(header);
  guidance_ = text({}, Role::callout, true);
  guidance_->setObjectName("guidance");
  layout->addWidget(guidance_);
  noTray_ = text(
      "This desktop has no system tray, so Velloro Host runs while this window is "
      "open: closing it quits Velloro Host.",
      Role::caption, true);
  noTray_->setObjectName("noTray");
  layout->addWidget(noTray_);

  // Where the pairing data goes when the keyring refused it: the user's choice.
  QVBoxLayout* inner = nullptr;
  keyringBox_ = box("Keyring", inner, 8);
  keyringBox_->setObjectName("keyring");
  auto* choices = new QHBoxLayout;
  retryKeyring_ = new QPushButton("&Try again");
  retryKeyring_->setObjectName("retryKeyring");
  retryKeyring_->setToolTip("Unlock the keyring first; its own window may ask for its password.");
  keepInFile_ = new QPushButton("&Keep in a file");
  keepInFile_->setObjectName("keepInFile");
  keepInFile_->setToolTip("In " + secretsFolder() + ", readable only by you.");
  QObject::connect(retryKeyring_, &QPushButton::clicked, this,
                   [this] { post_(action::RetryKeyring{}); });
  QObject::connect(keepInFile_, &QPushButton::clicked, this,
                   [this] { post_(action::KeepInFile{}); });
  choices->addWidget(retryKeyring_);
  choices->addWidget(keepInFile_);
  choices->addStretch(1);
  inner->addLayout(choices);
  layout->addWidget(keyringBox_);

  // 3: permissions, as the X server grants them.
  layout->addWidget(box("Permissions", inner, 8));
  screen_ = addPermissionRow(
      inner, "Screen access", "to show this computer on the iPhone",
      "Velloro Host cannot read this screen. It needs an X11 session or GNOME on Wayland: on "
      "another Wayland desktop, log out and choose the X11 (Xorg) session on the login screen. "
      "On GNOME, start Velloro Host in your session, so that it reaches GNOME's screen sharing "
      "on the session bus. On X11, start Velloro Host "
      "in your desktop session, so that DISPLAY and XAUTHORITY let it use the display.");
  input_ = addPermissionRow(
      inner, "Input control", "to move the pointer and type",
      "Velloro Host cannot send input to this screen: the X server does not offer the XTEST "
      "extension. On a Wayland desktop, choose the X11 (Xorg) session on the login screen. On "
      "X11, make sure XTEST is not disabled in the X server's configuration.");
  inputHint_ = text(
      "On a Wayland desktop: log out and choose the X11 (Xorg) session on the "
      "login screen.",
      Role::caption, true);
  inner->addWidget(inputHint_);

  // 4: options.
  layout->addWidget(box("Options", inner, 6));
  virtualDisplay_ = addToggle(
      inner, "Desktop in iPhone size", action::Option::usesVirtualDisplay,
      "While connected, your computer gets a display sized for the iPhone and your monitors "
      "mirror it. Off: the main display is shown as it is.");
  openAtLogin_ = addToggle(inner, "Open at login", action::Option::opensAtLogin);
  allowSleep_ = addToggle(inner, "Allow the iPhone to put this computer to sleep",
                          action::Option::allowsSleep,
                          "A sleeping computer stops everything it runs and cannot be woken from "
                          "the iPhone again.");

  // 5: away from home.
  layout->addWidget(box("Away from home", inner, 6));
  auto* tailscaleHeader = new QHBoxLayout;
  tailscaleSymbol_ = symbolLabel();
  tailscaleLine_ = text({}, Role::callout);
  tailscaleLine_->setObjectName("tailscaleLine");
  tailscaleHeader->addWidget(tailscaleSymbol_);
  tailscaleHeader->addWidget(tailscaleLine_, 1);
  inner->addLayout(tailscaleHeader);
  tailscaleCaption_ = text({}, Role::caption, true);
  inner->addWidget(tailscaleCaption_);
  tailscaleButton_ = new QPushButton;
  tailscaleButton_->setObjectName("tailscaleButton");
  QObject::connect(tailscaleButton_, &QPushButton::clicked, this,
                   [this] { post_(action::OpenTailscale{}); });
  inner->addWidget(tailscaleButton_, 0, Qt::AlignLeft);
  keepAwake_ = addToggle(inner, "Keep this computer awake", action::Option::keepsAwake,
                         "A sleeping computer cannot be reached. Switches on by itself when you "
                         "allow an iPhone from away. A laptop may still sleep when its lid is "
                         "closed.");
  sleepWarning_ = text(
      "This computer may fall asleep. While it sleeps, an iPhone cannot reach "
      "it from away.",
      Role::caption);
  setColor(sleepWarning_, symbols::kOrange);
  inner->addWidget(sleepWarning_);
  notificationsWarning_ = text(
      "Notifications for Velloro Host are off in your desktop's "
      "settings. Turn them on to see each session from away.",
      Role::caption);
  setColor(notificationsWarning_, symbols::kOrange);
  inner->addWidget(notificationsWarning_);
  awayList_ = new QWidget;
  awayLines_ = new QVBoxLayout(awayList_);
  awayLines_->setContentsMargins(0, 0, 0, 0);
  awayLines_->setSpacing(2);
  auto* awayTitle = text("Last sessions from away", Role::caption);
  auto bold = awayTitle->font();
  bold.setBold(true);
  awayTitle->setFont(bold);
  // The heading must stay the first item of this layout: renderAway() clears everything from index
  // 1 on.
  awayLines_->addWidget(awayTitle);
  inner->addWidget(awayList_);
  inner->addWidget(text(qs(std::string(kTailscaleTermsCaption)), Role::caption, true));

  // 6: pairing.
  pairBox_ = box("Pair an iPhone", inner, 10);
  layout->addWidget(pairBox_);
  invitation_ = new QWidget;
  auto* invitationLayout = new QVBoxLayout(invitation_);
  invitationLayout->setContentsMargins(0, 0, 0, 0);
  invitationLayout->setSpacing(10);
  qr_ = new QLabel;
  qr_->setObjectName("qr");
  qr_->setFixedSize(kQRSize, kQRSize);
  invitationLayout->addWidget(qr_, 0, Qt::AlignHCenter);
  hosts_ = text({}, Role::caption, true);
  hosts_->setObjectName("hosts");
  invitationLayout->addWidget(hosts_);
  disclosure_ = new QToolButton;
  disclosure_->setText("Pair without the camera");
  disclosure_->setCheckable(true);
  disclosure_->setAutoRaise(true);
  disclosure_->setArrowType(Qt::RightArrow);
  disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  invitationLayout->addWidget(disclosure_, 0, Qt::AlignLeft);
  manual_ = new QWidget;
  auto* manualLayout = new QVBoxLayout(manual_);
  manualLayout->setContentsMargins(0, 0, 0, 0);
  manualLayout->setSpacing(4);
  auto mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // One point below the application font, but at least 7. A font sized in pixels reports -1, which
  // would give -2 here and end up as 7.
  mono.setPointSizeF(std::max<qreal>(7, QApplication::font().pointSizeF() - 1));
  // The loop goes over the addresses of the members because it creates the labels and stores them
  // there.
  for (QLabel** line : {&port_, &code_}) {
    *line = new QLabel;
    (*line)->setFont(mono);
    (*line)->setTextInteractionFlags(Qt::TextSelectableByMouse);
    (*line)->setWordWrap(true);
    manualLayout->addWidget(*line);
  }
  port_->setObjectName("port");
  code_->setObjectName("code");
  manual_->setVisible(false);
  invitationLayout->addWidget(manual_);
  // The window has a fixed size and would not grow by itself when the manual details open, hence
  // the new fit. render() leaves the open or closed state alone, so it survives new snapshots.
  QObject::connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
    disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    manual_->setVisible(open);
    fitHeight();
  });
  inner->addWidget(invitation_);
  inner->addWidget(
      text("The code works once and for ten minutes. Each iPhone that scans it gets "
           "its own key and can be removed again below.",
           Role::callout, true));
  pairButton_ = new QPushButton("Show pairing code");
  pairButton_->setObjectName("pairButton");
  QObject::connect(pairButton_, &QPushButton::clicked, this, [this] {
    // Tests the same condition by which renderPairing() labels the button, so the click does what
    // the button says.
    if (shown_ && shown_->invitation) {
      post_(action::HideCode{});
    } else {
      post_(action::ShowPairingCode{});
    }
  });
  inner->addWidget(pairButton_, 0, Qt::AlignLeft);

  // 7: paired phones.
  layout->addWidget(box("Paired iPhones", inner, 8));
  noDevices_ = text("No iPhone is paired with this computer.", Role::callout, true);
  noDevices_->setObjectName("noDevices");
  inner->addWidget(noDevices_);
  deviceRows_ = new QWidget;
  // The rows have a layout of their own, so renderDevices() can empty it completely without
  // touching the empty-list note or the caption around it.
  deviceLayout_ = new QVBoxLayout(deviceRows_);
  deviceLayout_->setContentsMargins(0, 0, 0, 0);
  deviceLayout_->setSpacing(8);
  inner->addWidget(deviceRows_);
  devicesCaption_ = text(
      "Off: this iPhone reaches the computer only on your home network. On: "
      "also through Tailscale or your own VPN. This computer then shows a "
      "notification each time.",
      Role::caption, true);
  inner->addWidget(devicesCaption_);

  // The scroll area takes ownership of the content. Qt wants the content's layout in place before
  // this call, so it comes after all sections are built.
  scroll_->setWidget(content_);
  setFixedWidth(kWidth);
  fitHeight();
}

// Adds the symbol, the two lines of text and the button, and returns only the symbol and the
// button, the parts that render() changes later. The advice is copied into the click handler.
StatusWindow::PermissionRow StatusWindow::addPermissionRow(QVBoxLayout* into, const QString& title,
                                                           const QString& detail,
                                                           const QString& advice) {
  PermissionRow row;
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  row.symbol = symbolLabel();
  line->addWidget(row.symbol, 0, Qt::AlignTop);
  auto* words = new QVBoxLayout;
  words->setSpacing(0);
  words->addWidget(text(title, Role::callout));
  words->addWidget(text(detail, Role::caption, true));
  line->addLayout(words, 1);
  row.allow = new QPushButton("Allow\u2026");
  line->addWidget(row.allow, 0, Qt::AlignVCenter);
  into->addLayout(line);
  // Nothing on this desktop grants it at a click: the button says what to do instead.
  QObject::connect(row.allow, &QPushButton::clicked, this, [this, title, advice] {
    // exec() runs its own event loop, so snapshots still reach the window behind the dialog while
    // it is open.
    QMessageBox box(QMessageBox::Information, title, advice, QMessageBox::Ok, this);
    box.setInformativeText("This window notices the change within two seconds.");
    box.exec();
  });
  return row;
}

// Adds a checkbox tied to one option, with a caption below it unless the caption is empty. The box
// flips as soon as it is clicked; the next render() sets it to what the model holds, so a change
// that did not take effect flips back.
QCheckBox* StatusWindow::addToggle(QVBoxLayout* into, const QString& title, action::Option option,
                                   const QString& caption) {
  auto* toggle = new QCheckBox(title);
  setRole(toggle, Role::callout);
  // clicked, not toggled: only the user's change is posted, never the shown state.
  QObject::connect(toggle, &QCheckBox::clicked, this, [this, option](bool on) {
    post_(action::SetOption{option, on});
  });
  into->addWidget(toggle);
  if (!caption.isEmpty()) into->addWidget(text(caption, Role::caption, true));
  return toggle;
}

void StatusWindow::render(const Snapshot& snapshot, bool trayShown) {
  if (!snapshot) return;
  // A code counts as new when none was on view or when its text differs, so later snapshots with
  // the same code do not scroll the window again. This must be worked out before shown_ is
  // replaced below.
  const bool invitationAppeared =
      snapshot->invitation &&
      (!shown_ || !shown_->invitation || shown_->invitation->code != snapshot->invitation->code);
  shown_ = snapshot;
  const auto& s = *snapshot;

  // An error takes the place of the connected and idle symbols.
  if (s.status.kind == Status::Kind::error) {
    setSymbol(headerSymbol_, Symbol::exclamationCircle, symbols::kOrange);
  } else {
    setSymbol(headerSymbol_, s.connected() ? Symbol::phoneWaves : Symbol::circleDotted,
              palette().color(QPalette::WindowText));
  }
  statusLine_->setText(qs(s.statusLine));
  guidance_->setText(qs(windowGuidance(s, trayShown)));
  // The caller passes the tray's state with each render, so this note disappears once a tray that
  // came up late is in use.
  noTray_->setVisible(!trayShown);
  endSession_->setVisible(s.connected());
  const bool keyringChoice = s.keyringTrouble != KeyringTrouble::none;
  // Must be read before the box is shown. isVisibleTo() ignores whether the window itself is open;
  // with isVisible() the choice would seem to appear anew with every snapshot while the window is
  // hidden.
  const bool choiceAppeared = keyringChoice && !keyringBox_->isVisibleTo(this);
  keyringBox_->setVisible(keyringChoice);
  retryKeyring_->setEnabled(!s.keyringBusy);
  keepInFile_->setEnabled(!s.keyringBusy);
  // Focus moves only when the choice appears, so that later snapshots do not pull it away from
  // what the user is doing.
  if (choiceAppeared) retryKeyring_->setFocus();

  auto permission = [&](PermissionRow& row, bool granted) {
    if (granted) {
      setSymbol(row.symbol, Symbol::checkmarkCircleFill, symbols::kGreen);
    } else {
      setSymbol(row.symbol, Symbol::exclamationCircle, symbols::kOrange);
    }
    row.allow->setVisible(!granted);
  };
  permission(screen_, s.screenAccess);
  permission(input_, s.inputAccess);
  inputHint_->setVisible(!s.inputAccess);

  for (auto [toggle, on] :
       {std::pair{virtualDisplay_, s.usesVirtualDisplay}, std::pair{openAtLogin_, s.opensAtLogin},
        std::pair{allowSleep_, s.allowsSleep}, std::pair{keepAwake_, s.keepsAwake}}) {
    // Keeps the box silent while it takes on the model's state. Together with listening to
    // clicked, which setChecked() does not emit, this prevents a snapshot from being posted back
    // as a user's change.
    const QSignalBlocker quiet(toggle);
    toggle->setChecked(on);
  }

  renderTailscale(s.tailscale);
  renderAway(s);
  renderPairing(s);
  renderDevices(s.devices);
  // Comes after all the visibility changes above, because hidden widgets take no room in the
  // measured height, and before the scroll, which depends on the new size.
  fitHeight();
  if (invitationAppeared) scrollToPairing();
}

void StatusWindow::renderTailscale(const Tailscale& tailscale) {
  switch (tailscale.kind) {
    case Tailscale::Kind::on:
      setSymbol(tailscaleSymbol_, Symbol::checkmarkCircleFill, symbols::kGreen);
      break;
    case Tailscale::Kind::off:
      setSymbol(tailscaleSymbol_, Symbol::exclamationCircle, palette().color(QPalette::WindowText));
      break;
    case Tailscale::Kind::missing:
      setSymbol(tailscaleSymbol_, Symbol::circleDotted, palette().color(QPalette::WindowText));
      break;
  }
  tailscaleLine_->setText(qs(tailscaleStatusLine(tailscale)));
  tailscaleCaption_->setText(qs(tailscaleExplanation(tailscale)));
  const auto button = tailscaleButton(tailscale);
  tailscaleButton_->setText(qs(button));
  // An empty label means there is nothing to offer in this state, so the button goes away.
  tailscaleButton_->setVisible(!button.empty());
}

void StatusWindow::renderAway(const HostSnapshot& s) {
  // Sleep matters here only if some phone may connect from away, so the warning needs both: a
  // phone allowed and the computer not kept awake.
  sleepWarning_->setVisible(s.anyRemote && !s.keepsAwake);
  notificationsWarning_->setVisible(s.notificationsOff);
  awayList_->setVisible(!s.awaySessions.empty());
  // Removing always at index 1 works because the later items move up. takeAt() hands over the
  // layout item but does not delete its widget, so both are deleted here.
  while (awayLines_->count() > 1) {
    auto* item = awayLines_->takeAt(1);
    delete item->widget();
    delete item;
  }
  // The sessions come newest first, so the limit keeps the latest three: of five sessions, those
  // at index 0 to 2 are shown.
  for (std::size_t i = 0; i < s.awaySessions.size() && i < 3; ++i) {
    const auto& line = s.awaySessions[i];
    awayLines_->addWidget(
        text(qs(line.name) + " \u00b7 " + shortDateTime(line.date), Role::caption, true));
  }
}

void StatusWindow::renderPairing(const HostSnapshot& s) {
  invitation_->setVisible(s.invitation.has_value());
  pairButton_->setText(s.invitation ? "Hide code" : "Show pairing code");
  // No code without a server to answer it: the keyring's choice above comes first.
  pairButton_->setEnabled(s.canPair || s.invitation.has_value());
  pairButton_->setToolTip(s.canPair ? QString()
                                    : QString("First choose where the pairing data is kept."));
  if (!s.invitation) {
    qr_->clear();
    return;
  }
  const auto& invitation = *s.invitation;
  // If encoding fails the image is null and the QR area stays blank, while the hosts, port and
  // code below are still filled in for pairing by hand.
  const auto image = qrImage(invitation.url);
  const qreal ratio = qr_->devicePixelRatioF();
  // Nearest-neighbour scaling keeps the modules sharp.
  auto pixmap = QPixmap::fromImage(
      image.scaled(QSize(kQRSize, kQRSize) * ratio, Qt::IgnoreAspectRatio, Qt::FastTransformation));
  // The pixmap was scaled in device pixels: at a ratio of 2 it is 440 pixels wide, and this line
  // makes it take up 220 logical ones, the size of the label.
  pixmap.setDevicePixelRatio(ratio);
  qr_->setPixmap(pixmap);
  hosts_->setText(invitation.hosts.empty() ? QString("No network address found.")
                                           : joined(invitation.hosts, "  \u00b7  "));
  port_->setText("Port " + QString::number(invitation.port));
  code_->setText("Code " + qs(invitation.code));
}

// Rebuilds the rows only when the list differs from the one last shown in any id, name, date or
// remote permission. Otherwise each snapshot would destroy a button the user may be pressing or
// have focused.
void StatusWindow::renderDevices(const std::vector<HostSnapshot::Device>& devices) {
  noDevices_->setVisible(devices.empty());
  devicesCaption_->setVisible(!devices.empty());
  // devicesShown_ tells the time before the first render from a list that was rendered and is
  // empty.
  if (devicesShown_ && devices == shownDevices_) return;
  devicesShown_ = true;
  shownDevices_ = devices;
  while (auto* item = deviceLayout_->takeAt(0)) {
    // Deleting the row's widget also deletes the labels, checkbox and button inside it, and their
    // connections.
    delete item->widget();
    delete item;
  }
  for (const auto& device : devices) {
    auto* row = new QWidget;
    row->setObjectName(qs("device:" + device.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* left = new QVBoxLayout;
    left->setSpacing(2);
    left->addWidget(text(qs(device.name), Role::callout));
    left->addWidget(text("Paired " + shortDateTime(device.added), Role::caption, true));
    auto* remote = new QCheckBox("Allow from away");
    setRole(remote, Role::callout);
    remote->setChecked(device.remote);
    // The id is copied into the handler because the `device` reference does not outlast this call.
    QObject::connect(remote, &QCheckBox::clicked, this, [this, id = device.id](bool on) {
      post_(action::SetRemote{id, on});
    });
    left->addWidget(remote);
    line->addLayout(left, 1);
    auto* remove = new QPushButton("Remove\u2026");
    // Later, not inside the click: a snapshot during the dialog may replace this row.
    QObject::connect(remove, &QPushButton::clicked, this, [this, device] {
      // Both handlers hold copies of the device, so the dialog still has its name and id after the
      // row is gone. With the window as context, the call is dropped if the window is destroyed
      // first.
      QTimer::singleShot(0, this, [this, device] { confirmRemoval(device); });
    });
    line->addWidget(remove, 0, Qt::AlignTop);
    deviceLayout_->addWidget(row);
  }
}

// Asks before a phone is removed and posts its id only after an explicit "Remove". Snapshots may
// arrive while the dialog is open; if the phone has gone by then, apply() finds no match and does
// nothing.
void StatusWindow::confirmRemoval(const HostSnapshot::Device& device) {
  const QString name = device.name.empty() ? QString("this iPhone") : qs(device.name);
  QMessageBox dialog(QMessageBox::Warning, "Remove " + name + "?", "Remove " + name + "?",
                     QMessageBox::NoButton, this);
  dialog.setObjectName("removeDialog");
  dialog.setInformativeText(
      "It can no longer reach this computer until it scans a new code. Other iPhones stay "
      "paired; a running session ends and reconnects.");
  auto* remove = dialog.addButton("Remove", QMessageBox::DestructiveRole);
  dialog.addButton(QMessageBox::Cancel);
  // Enter on the freshly opened dialog cancels, so a stray key does not remove a phone.
  dialog.setDefaultButton(QMessageBox::Cancel);
  dialog.exec();
  if (dialog.clickedButton() == remove) post_(action::RemoveDevice{device.id});
}

// Makes the window as tall as its content, up to a limit that leaves room on the screen. Above
// that limit the scroll area takes over.
void StatusWindow::fitHeight() {
  auto* layout = content_->layout();
  // Texts and visibility may have just changed; this brings the layout up to date now instead of
  // at the next pass of the event loop.
  layout->activate();
  // The labels wrap, so their height depends on the width; the plain size hint would not be
  // measured for this one.
  const int measured = layout->hasHeightForWidth() ? layout->totalHeightForWidth(kWidth)
                                                   : layout->totalSizeHint().height();
  contentHeight_ = measured;
  int limit = 760;
  if (const auto* screen = QGuiApplication::primaryScreen()) {
    // Leaves 40 pixels of the usable screen height free but does not go below 400: 1040 gives a
    // limit of 1000, while 420 gives 380 and is raised to 400. The 760 above applies only when
    // there is no screen.
    limit = std::max(screen->availableGeometry().height() - 40, 400);
  }
  // Content of 600 under a limit of 1000 gives a window 600 high; content of 1300 gives 1000 and
  // scrolls.
  setFixedSize(kWidth, std::min(contentHeight_, limit));
}

void StatusWindow::scrollToPairing() {
  // Waits for the next pass of the event loop, so that the resize just made can reach the scroll
  // bar's range and the position of the pairing box.
  QTimer::singleShot(0, this, [this] {
    auto* bar = scroll_->verticalScrollBar();
    auto* animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(250);
    animation->setStartValue(bar->value());
    // The box's position is relative to the scrolled content, so it can serve as a scroll value.
    // It is capped at the end of the range: a box at 900 with a maximum of 700 scrolls to 700.
    animation->setEndValue(std::min(pairBox_->y(), bar->maximum()));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

// Works from any state of the window: show() opens a hidden one, showNormal() restores a minimized
// one, and the last two calls bring forward one that is open behind others.
void StatusWindow::present() {
  show();
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
}

void StatusWindow::closeEvent(QCloseEvent* event) {
  if (onClose) {
    // The close is refused first and the decision left to onClose, which may hide the window or
    // end the application. Without a handler the window closes as usual.
    event->ignore();
    onClose();
    return;
  }
  QWidget::closeEvent(event);
}

}  // namespace velloro
