// `velloro view`: the host's screen in a window, with the pointer, keyboard, clipboard, files
// and sound of this computer. Qt owns the main thread; the session runs on a network thread
// of its own, and the two only post to each other.

#include <unistd.h>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidget>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "kit/input/key_map.h"
#include "tools/velloro/commands.h"
#include "tools/velloro/view_session.h"

namespace velloro::tool {
namespace {

// Runs a Qt window on the main thread and an io_context on a network thread, and connects the two
// by posted work. ViewSession reports through the ViewEvents callbacks, each of which queues a
// call to a ViewWindow method on the Qt thread. In the other direction, the window turns mouse,
// key, menu and drop events into posts that carry their own shared_ptr to the session.
// Reconnecting replaces the session behind a pointer that view() and the window share, while the
// window and its chosen display stay. On exit the session is stopped and the network thread joined
// before any of the shared locals go.
constexpr std::string_view kHelp =
    R"(usage: velloro view [--host-id ID] [--timeout S] [--size WxH] [--fullscreen] [--audio]
                    [--command-key ctrl|super]

Shows the host's screen in a window and hands it this computer's pointer and keyboard, as
the phone does. Without --size the host is asked for a display the size of this screen.

  pointer     moves, clicks (left, right, double and triple), drags and scrolls
  keyboard    text arrives as typed here (dead keys and input methods included); keys with
              Ctrl or Super go as shortcuts. The key chosen by --command-key (default ctrl)
              is the phone's command key, which the host turns into its own shortcut key
  clipboard   text copied on either side is offered on the other
  files       drop files on the window to send them into the host's Downloads; Clipboard >
              Get copied files saves what is copied on the host into this computer's
              Downloads/Velloro
  --audio     plays the host's sound
  menus       the host's system actions, applications, displays and key labels

Keys the viewer keeps for itself: F11 switches full screen, F10 shows or hides the figures
(frames, bit rate, latency). When the connection ends, the window says why and offers to
reconnect (Return) or close (Escape); reconnecting keeps the window and the chosen display.
Exit codes, when the window closes after the connection ended, as for `velloro watch`.
)";

// Qt reaches for the session bus. Where none is set, the D-Bus library would start one for
// this display, and that bus would outlive the viewer: the user's own bus, when there is one,
// is at $XDG_RUNTIME_DIR/bus, and without it the viewer does without.
void preferOwnSessionBus() {
  // An address that is already set is kept. view() calls this before it builds the QApplication
  // and starts its thread, because Qt reads the variable and setenv is not safe beside other
  // threads that read the environment.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable is treated like a missing one: for user id 1000 the folder becomes
  // /run/user/1000.
  const std::string folder =
      runtime && *runtime ? std::string(runtime) : "/run/user/" + std::to_string(::getuid());
  std::string address = "unix:path=";
  for (const unsigned char c : folder + "/bus") {
    // A D-Bus address allows these characters as they are and wants other bytes as percent
    // escapes, so a space becomes %20 and a colon %3a.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == '.' || c == '*') {
      address += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero. The loop variable is
      // an unsigned char, so bytes from 0x80 up also give two digits.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02x", c);
      address += escaped;
    }
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

// The Mac key code for each evdev key: the inverse of the keyboard map the host uses.
std::array<int, 256> macCodesByEvdev() {
  std::array<int, 256> table;
  // -1 marks an evdev key without a Mac code; zero could not, since it is a valid code.
  table.fill(-1);
  for (std::uint16_t code = 0; code < 128; ++code) {
    if (auto evdev = KeyMap::evdevKey(code); evdev && *evdev < table.size()) {
      // When several Mac codes lead to the same evdev key, the lowest stays, because the loop goes
      // upwards and fills empty places only.
      if (table[*evdev] < 0) table[*evdev] = code;
    }
  }
  return table;
}

// What the window shows when the connection ended: why, and the way back. Return reconnects,
// Escape closes.
class EndedPanel final : public QFrame {
 public:
  // The reconnect callback goes straight to its button, which handleKey() clicks for Return.
  // close_ is kept as a member because both the Close button and Escape call it.
  EndedPanel(QWidget* parent, std::function<void()> reconnect, std::function<void()> close)
      : QFrame(parent), close_(std::move(close)) {
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 14, 18, 14);
    title_ = new QLabel(this);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    reason_ = new QLabel(this);
    reason_->setWordWrap(true);
    // Lets the user select the reason and copy it.
    reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(title_);
    layout->addWidget(reason_);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* closeButton = new QPushButton("Close", this);
    reconnectButton_ = new QPushButton("Reconnect", this);
    reconnectButton_->setAutoDefault(true);
    reconnectButton_->setDefault(true);
    buttons->addWidget(closeButton);
    buttons->addWidget(reconnectButton_);
    layout->addLayout(buttons);
    connect(reconnectButton_, &QPushButton::clicked, this, std::move(reconnect));
    connect(closeButton, &QPushButton::clicked, this, [this] { close_(); });
    hide();
  }

  void present(const QString& title, const QString& reason) {
    title_->setText(title);
    reason_->setText(reason);
    const QSize room = parentWidget()->size();
    // The width is fixed before adjustSize() so that the wrapped reason gets its height for that
    // width. A window 320 wide gives a panel of 296, a wide one stops at 460.
    setFixedWidth(std::min(460, room.width() - 24));
    adjustSize();
    move((room.width() - width()) / 2, (room.height() - height()) / 2);
    show();
    raise();
    // With the focus on the button, Return works at once, and keys it does not use pass up to the
    // panel's keyPressEvent().
    reconnectButton_->setFocus();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (!handleKey(event->key())) QFrame::keyPressEvent(event);
  }

 public:
  // Public because ViewWindow::key() also calls it, for keys that reach the window while the
  // connection is gone. Returns whether the key was used.
  bool handleKey(int key) {
    if (key == Qt::Key_Escape) {
      close_();
      return true;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      reconnectButton_->click();
      return true;
    }
    return false;
  }

 private:
  QLabel* title_ = nullptr;
  QLabel* reason_ = nullptr;
  QPushButton* reconnectButton_ = nullptr;
  std::function<void()> close_;
};

// Its methods run on the Qt thread, and what they want from the session goes through input(),
// command() or sendFiles(). The referenced io_context, session pointer and picture slot belong to
// view() and must outlive the window.
class ViewWindow final : public QWidget {
 public:
  ViewWindow(asio::io_context& io, std::shared_ptr<ViewSession>& session, PictureSlot& slot,
             bool commandIsSuper, std::function<void()> reconnect, std::function<void()> close)
      : io_(io),
        session_(session),
        slot_(slot),
        commandIsSuper_(commandIsSuper),
        macCodes_(macCodesByEvdev()) {
    setWindowTitle("Velloro");
    // Without tracking, Qt reports moves only while a button is held, and the host's pointer would
    // not follow.
    setMouseTracking(true);
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    // Needed for inputMethodEvent() to receive composed text.
    setAttribute(Qt::WA_InputMethodEnabled);
    // paintEvent() covers the whole widget itself, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(320, 200);
    buildMenus();
    ended_ = new EndedPanel(
        this,
        [this, reconnect = std::move(reconnect)] {
          // lost_ is cleared before reconnect() so that keys go to the host again and the picture
          // is no longer dimmed. The focus has to be taken back because the panel's button held
          // it.
          ended_->hide();
          lost_ = false;
          setFocus();
          showTitle();
          reconnect();
        },
        std::move(close));
    // This also fires for text that setHostClipboard() puts there; clipboardChanged() filters that
    // out.
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this,
            [this] { clipboardChanged(); });
  }

  // Called on the Qt thread.
  void showPicture() {
    // Finding the slot empty is normal and leaves the current picture in place.
    if (auto picture = slot_.take()) {
      picture_ = std::move(*picture);
      // The QImage does not copy: it reads picture_'s pixels, so both must be replaced together,
      // with no paint in between. A row is width * 4 bytes, for example 7680 for 1920 pixels.
      image_ = QImage(picture_.pixels.data(), picture_.width, picture_.height, picture_.width * 4,
                      QImage::Format_RGB32);
      update();
    }
  }
  void setState(QString state) {
    state_ = std::move(state);
    update();
  }
  void setFigures(ViewFigures figures) {
    figures_ = figures;
    // The figures are drawn only in the overlay, so without it a repaint would show nothing new.
    if (overlay_) update();
  }
  void showNotice(QString text) {
    notice_ = std::move(text);
    noticeUntil_ = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    std::cerr << "velloro: " << notice_.toStdString() << "\n";
    update();
    // Fires 100 ms after the deadline, when paintEvent() finds the notice expired and leaves it
    // out. A newer notice has a later deadline, so an older timer does not cut it short.
    QTimer::singleShot(6100, this, [this] { update(); });
  }
  void showFull() {
    // Remembers the place only when coming from a normal window; a second call would otherwise
    // save the full-screen geometry. placed_ is false when the viewer starts in full screen, where
    // only the size is meaningful.
    if (!isFullScreen()) {
      windowed_ = geometry();
      placed_ = isVisible();
    }
    menuBar_->hide();
    // Without a window manager nobody else makes the window cover the screen.
    if (QScreen* here = screen()) setGeometry(here->geometry());
    showFullScreen();
  }
  void showWindowed() {
    // The state changes before the geometry is set, so that the restored geometry applies to the
    // normal window.
    showNormal();
    menuBar_->show();
    // Back to the window's own size and place (the full-screen geometry set above would stay);
    // a window that was never shown out of full screen gets its size, and its place from the
    // window manager.
    if (placed_) {
      setGeometry(windowed_);
    } else if (windowed_.isValid()) {
      resize(windowed_.size());
    }
  }
  void setHostName(const QString& name) {
    hostName_ = name;
    showTitle();
  }
  // The connection ended; `reason` is a sentence.
  void showEnded(const QString& reason) {
    // From here key() sends keys to the panel and paintEvent() dims the picture, until the panel's
    // reconnect callback clears the flag.
    lost_ = true;
    state_ = "Not connected";
    showTitle();
    QString text = reason;
    // Indexing an empty string is not allowed, hence the check.
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    ended_->present("Not connected to " + hostName_, text);
    update();
  }
  // view() reads this when it reconnects, so the new session asks for the same display. Empty
  // means the host's own choice.
  std::optional<std::uint32_t> chosenDisplay() const { return chosenDisplay_; }
  // Uses the size hint because view() asks before the window is shown, when the bar has no
  // laid-out height yet.
  int menuHeight() const { return menuBar_->sizeHint().height(); }
  void setHostClipboard(const QString& text) {
    // Must be stored before setText(), whose change signal leads to clipboardChanged(). Otherwise
    // the host's own text would be sent back to it.
    fromHost_ = text;
    QApplication::clipboard()->setText(text);
  }
  void setApps(std::vector<AppInfo> apps) {
    appsMenu_->clear();
    for (const AppInfo& app : apps) {
      QAction* action = appsMenu_->addAction(QString::fromStdString(app.name));
      if (app.icon) {
        QImage icon;
        // An icon that does not load as PNG is left out; the entry itself still works.
        if (icon.loadFromData(app.icon->data(), static_cast<int>(app.icon->size()), "PNG")) {
          action->setIcon(QPixmap::fromImage(icon));
        }
      }
      // Copied for the handler, because the list is gone by the time the entry is clicked.
      const std::string id = app.bundleID;
      connect(action, &QAction::triggered, this, [this, id] { command(cmd::ActivateApp{id}); });
    }
  }
  void setStreamSize(std::int64_t width, std::int64_t height) {
    streamWidth_ = width;
    streamHeight_ = height;
    // The mark can depend on the stream's size, so the menu is rebuilt from the stored list.
    setDisplays(displays_, current_);
  }
  // `current` is the display picked in this session; none when the host shows its own choice
  // (a display of this window's size where it can make one, else its main display, scaled).
  // Then the mark goes to the one display of the stream's size, else to the one of its shape.
  void setDisplays(std::vector<DisplayInfo> displays, std::optional<std::uint32_t> current) {
    displays_ = displays;
    current_ = current;
    // A signed 64-bit value holds any 32-bit display id and still leaves -1 free.
    std::int64_t shown = current ? std::int64_t{*current} : -1;  // -1: the host's own choice
    // Gives the id of the one display that fits. With none, or with two equal screens of
    // 1920×1080, the answer is not certain and stays -1.
    auto only = [&](auto fits) {
      std::int64_t found = -1;
      int count = 0;
      for (const DisplayInfo& display : displays) {
        if (fits(display)) {
          found = display.id;
          ++count;
        }
      }
      return count == 1 ? found : -1;
    };
    if (!current && streamWidth_ > 0 && streamHeight_ > 0) {
      shown = only([&](const DisplayInfo& d) {
        return d.width == streamWidth_ && d.height == streamHeight_;
      });
      if (shown < 0) {
        shown = only([&](const DisplayInfo& d) {
          // Compares the shapes by cross-multiplying, with a tolerance below one percent. For a
          // stream of 1280×720, a display of 2560×1440 gives 1843200 on both sides and fits. One
          // of 2560×1600 gives 1843200 against 2048000, a difference of ten percent, and does not.
          return std::abs(d.width * streamHeight_ - d.height * streamWidth_) * 100 <
                 d.height * streamWidth_;
        });
      }
    }
    displaysMenu_->clear();
    // Clearing the menu removes its entries, but the group belongs to the window and would pile up
    // with each new list. On the first call the pointer is null, which delete accepts.
    delete displayGroup_;
    displayGroup_ = new QActionGroup(this);
    QAction* own = displaysMenu_->addAction("A display of this window's size");
    own->setCheckable(true);
    // Also marked when no single display could be identified.
    own->setChecked(shown < 0);
    displayGroup_->addAction(own);
    // Connected to triggered, which setChecked() does not emit, so rebuilding the menu sends no
    // commands to the host.
    connect(own, &QAction::triggered, this, [this] {
      chosenDisplay_.reset();
      command(cmd::ShowDisplay{std::nullopt});
    });
    for (const DisplayInfo& display : displays) {
      QAction* action = displaysMenu_->addAction(
          QString::fromStdString(display.name + " (" + std::to_string(display.width) + "×" +
                                 std::to_string(display.height) + ")"));
      action->setCheckable(true);
      action->setChecked(shown == std::int64_t{display.id});
      displayGroup_->addAction(action);
      const auto id = display.id;
      connect(action, &QAction::triggered, this, [this, id] {
        // Stored as well as sent, so that the choice outlives this session.
        chosenDisplay_ = id;
        command(cmd::ShowDisplay{id});
      });
    }
  }
  // The entries are for reading only and therefore disabled. Clearing also removes the placeholder
  // from buildMenus().
  void setKeyLabels(std::vector<KeyLabel> labels) {
    labelsMenu_->clear();
    for (const KeyLabel& label : labels) {
      labelsMenu_
          ->addAction(QString::fromStdString(label.plain + "  " + label.shift + "  " +
                                             label.option + "  " + label.optionShift))
          ->setEnabled(false);
    }
  }
  void setProgress(QString name, std::uintmax_t done, std::uintmax_t size) {
    // A finished or empty file clears the line, and the test for zero also guards the division.
    // 512 of 2048 bytes gives "25 %"; fractions are cut off, so 99.9 shows as 99.
    progress_ = size == 0 || done >= size
                    ? QString()
                    : name + QString(": %1 %").arg(static_cast<int>(100.0 * done / size));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Fills the bars beside the picture too; nothing else clears them, because the widget is
    // marked opaque.
    painter.fillRect(rect(), Qt::black);
    const QRect target = imageRect();
    if (!image_.isNull()) {
      // Smoothing is needed only when the picture is scaled; at its own size the pixels are drawn
      // unchanged.
      if (target.size() != image_.size()) painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.drawImage(target, image_);
      // The last picture stays behind the panel, dimmed: it is no longer the host's screen.
      if (lost_) painter.fillRect(target, QColor(0, 0, 0, 150));
    }
    QStringList lines;
    // Without a picture the state is the only thing to show. After a lost connection the panel
    // gives the reason, so the state appears only in the overlay.
    if ((image_.isNull() && !lost_) || overlay_) lines << state_;
    if (overlay_) {
      lines << QString("%1 fps  %2 Mbit/s  latency %3  dropped %4")
                   .arg(figures_.frames)
                   .arg(figures_.megabits, 0, 'f', 2)
                   .arg(figures_.latencyMs < 0
                            ? QString("–")
                            : QString("%1 ms").arg(figures_.latencyMs, 0, 'f', 1))
                   .arg(figures_.dropped);
    }
    if (!progress_.isEmpty()) lines << progress_;
    if (std::chrono::steady_clock::now() < noticeUntil_) lines << notice_;
    if (lines.isEmpty()) return;
    const QString text = lines.join('\n');
    // The text wraps 24 pixels short of the window's width, which leaves 12 on each side when the
    // picture fills it.
    QRect box = painter.fontMetrics().boundingRect(QRect(0, 0, width() - 24, height()),
                                                   Qt::TextWordWrap, text);
    box.moveTopLeft(imageRect().topLeft() + QPoint(12, 12));
    painter.fillRect(box.adjusted(-6, -4, 6, 4), QColor(0, 0, 0, 170));
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::TextWordWrap, text);
  }

  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (ended_->isVisible()) {
      // Recentres the panel only; the width set by present() stays.
      ended_->move((width() - ended_->width()) / 2, (height() - ended_->height()) / 2);
    }
  }

  void mouseMoveEvent(QMouseEvent* event) override { movePointer(event->position()); }

  void mousePressEvent(QMouseEvent* event) override {
    const auto button = buttonOf(event->button());
    if (!button) return;
    // Moves the host's pointer first, so the press lands where the user clicked.
    movePointer(event->position());
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::milliseconds(QApplication::doubleClickInterval());
    const QPointF delta = event->position() - lastPress_;
    // A press counts on when it has the same button, comes within the system's double-click
    // interval and lies less than 6 pixels away on each axis. With an interval of 400 ms, presses
    // at 0, 200 and 400 ms on one spot count 1, 2 and 3; a later one starts at 1 again.
    if (*button == lastButton_ && now - lastPressAt_ <= interval && std::abs(delta.x()) < 6 &&
        std::abs(delta.y()) < 6) {
      ++clicks_;
    } else {
      clicks_ = 1;
    }
    lastButton_ = *button;
    lastPressAt_ = now;
    lastPress_ = event->position();
    input(input::Button{*button, true, clicks_});
  }

  // Qt delivers the second press of a double click as this event in place of a press, so without
  // forwarding it the host would miss that press.
  void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }

  void mouseReleaseEvent(QMouseEvent* event) override {
    const auto button = buttonOf(event->button());
    if (!button) return;
    movePointer(event->position());
    // The release carries the count of its press. If another button was pressed in between, the
    // count belongs to that one, and 1 is sent.
    input(input::Button{*button, false, *button == lastButton_ ? clicks_ : 1});
  }

  void wheelEvent(QWheelEvent* event) override {
    // The phone scrolls in pixels: a touchpad's own, or one wheel notch as 20.
    QPointF delta = event->pixelDelta();
    // Qt reports 120 units for a notch, so half a notch of 60 becomes 10 pixels.
    if (delta.isNull()) delta = QPointF(event->angleDelta()) / 120.0 * 20.0;
    if (!delta.isNull()) input(input::Scroll{delta.x(), delta.y()});
    event->accept();
  }

  void keyPressEvent(QKeyEvent* event) override { key(event, true); }
  void keyReleaseEvent(QKeyEvent* event) override { key(event, false); }

  void inputMethodEvent(QInputMethodEvent* event) override {
    // Only finished text is sent. While a composition is still open the commit string is empty,
    // and nothing goes out.
    if (!event->commitString().isEmpty()) input(input::Text{event->commitString().toStdString()});
    event->accept();
  }

  void focusOutEvent(QFocusEvent*) override {
    // Nothing stays held on the host when this window loses the keyboard.
    for (int code : heldModifiers_) input(input::Key{static_cast<std::uint16_t>(code), false, {}});
    // Emptied after the releases, so a second loss of focus does not repeat them.
    heldModifiers_.clear();
  }

  void dragEnterEvent(QDragEnterEvent* event) override {
    // Other drags, such as plain text, are not accepted, so they cannot be dropped here.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
  }

  void dropEvent(QDropEvent* event) override {
    std::vector<std::filesystem::path> files;
    for (const QUrl& url : event->mimeData()->urls()) {
      // Remote URLs are passed over. If no local file remains, the drop is not accepted.
      if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    }
    if (files.empty()) return;
    event->acceptProposedAction();
    sendFiles(std::move(files));
  }

 private:
  template <class Event>
  void input(Event event) {
    // The shared_ptr is copied here, on the Qt thread. The handler therefore does not read
    // session_, which a reconnect may be replacing, and its session stays alive until it has run.
    // Before the first connection the pointer is null, and the event is dropped.
    asio::post(io_, [session = session_, event = InputEvent(std::move(event))] {
      if (session) session->sendInput(event);
    });
  }

  template <class Command>
  void command(Command value) {
    // Works like input(), with the same copy of the pointer; a command stays with the session that
    // was current when it was posted.
    asio::post(io_, [session = session_, command = HostCommand(std::move(value))] {
      if (session) session->sendCommand(command);
    });
  }

  void sendFiles(std::vector<std::filesystem::path> files) {
    // The lambda is mutable so that the captured list can be moved on to the session.
    asio::post(io_, [session = session_, files = std::move(files)]() mutable {
      if (session) session->sendFiles(std::move(files));
    });
  }

  // Where the picture is drawn: as large as fits, aspect kept, centred.
  QRect imageRect() const {
    // A hidden menu bar takes no room, so in full screen the picture gets the whole height.
    const int top = menuBar_ && menuBar_->isVisible() ? menuBar_->height() : 0;
    const QRect area = rect().adjusted(0, top, 0, 0);
    if (image_.isNull()) return area;
    // A picture of 1600×900 in an area of 800×600 becomes 800×450, with 75 pixels of black above
    // and below.
    QSize size = image_.size().scaled(area.size(), Qt::KeepAspectRatio);
    return QRect(QPoint(area.x() + (area.width() - size.width()) / 2,
                        area.y() + (area.height() - size.height()) / 2),
                 size);
  }

  void movePointer(QPointF at) {
    const QRect target = imageRect();
    // Guards the divisions below against an empty target.
    if (target.width() <= 0 || target.height() <= 0) return;
    // The position is sent as a fraction of the picture, independent of the window's size. With
    // the picture starting at 100 and 800 wide, 500 gives 0.5; a point on the black bar at 50 is
    // clamped to 0.
    const double x = std::clamp((at.x() - target.x()) / target.width(), 0.0, 1.0);
    const double y = std::clamp((at.y() - target.y()) / target.height(), 0.0, 1.0);
    input(input::PointerMove{x, y});
  }

  static std::optional<std::int64_t> buttonOf(Qt::MouseButton button) {
    if (button == Qt::LeftButton) return 0;
    if (button == Qt::RightButton) return 1;
    // Callers skip the event for any other button.
    return std::nullopt;
  }

  Modifiers modifiersOf(Qt::KeyboardModifiers held) const {
    Modifiers out;
    // One of Ctrl and Super acts as command and the other as control, so both remain usable
    // whichever is chosen.
    const auto commandKey = commandIsSuper_ ? Qt::MetaModifier : Qt::ControlModifier;
    const auto controlKey = commandIsSuper_ ? Qt::ControlModifier : Qt::MetaModifier;
    if (held & commandKey) out = out | Modifiers{Modifiers::command};
    if (held & controlKey) out = out | Modifiers{Modifiers::control};
    if (held & Qt::AltModifier) out = out | Modifiers{Modifiers::option};
    if (held & Qt::ShiftModifier) out = out | Modifiers{Modifiers::shift};
    return out;
  }

  void key(QKeyEvent* event, bool down) {
    // The viewer's own keys come first, so they also work without a connection. Repeats are
    // ignored, or holding the key would keep switching, and the release is swallowed so that the
    // host sees neither half.
    if (event->key() == Qt::Key_F11) {
      if (down && !event->isAutoRepeat()) {
        if (isFullScreen()) {
          showWindowed();
        } else {
          showFull();
        }
      }
      return;
    }
    if (event->key() == Qt::Key_F10) {
      if (down && !event->isAutoRepeat()) {
        overlay_ = !overlay_;
        update();
      }
      return;
    }
    // Without a connection the keys answer the panel.
    if (lost_) {
      if (down) ended_->handleKey(event->key());
      return;
    }
    // On Linux the native scan code is the evdev code plus 8: the A key has evdev code 30 and
    // arrives as 38. Codes outside the table become -1 and are not sent as keys.
    const int evdev = static_cast<int>(event->nativeScanCode()) - 8;
    const int code = evdev >= 0 && evdev < 256 ? macCodes_[static_cast<std::size_t>(evdev)] : -1;
    const Modifiers modifiers = modifiersOf(event->modifiers());
    // A modifier on its own travels as its key, so a held Shift reaches a click.
    if (code >= 0 && KeyMap::modifierForKeyCode(static_cast<std::uint16_t>(code))) {
      // The host already holds the key down, so repeats add nothing.
      if (event->isAutoRepeat()) return;
      if (down) {
        // Recorded so that focusOutEvent() can release it if the key goes up in another window.
        heldModifiers_.insert(code);
      } else {
        heldModifiers_.erase(code);
      }
      return input(input::Key{static_cast<std::uint16_t>(code), down, {}});
    }
    const QString text = event->text();
    const bool printable = !text.isEmpty() && text.at(0).isPrint();
    // Alt with a key is a shortcut here too (AltGr is not Alt: its characters come as text).
    const bool shortcut = modifiers.contains(Modifiers::command) ||
                          modifiers.contains(Modifiers::control) ||
                          modifiers.contains(Modifiers::option);
    // Plain typing goes as the text this computer's layout produced: Shift with A sends "A". The
    // text is complete with the press, so the release sends nothing.
    if (printable && !shortcut) {
      if (down) input(input::Text{text.toStdString()});
      return;
    }
    if (shortcut && down) {
      // The character the key gives without modifiers: the host presses its own key for it.
      const QString character = QKeySequence(event->key()).toString().toLower();
      // Ctrl+Shift+C gives "c" with command and shift in the default setting. Keys with longer
      // names, such as "Left" or "Return", are not single characters and go on to be sent as key
      // codes.
      if (character.size() == 1 && character.at(0).isPrint()) {
        return input(input::Chord{character.toStdString(), modifiers});
      }
    }
    // Arrows, Return and other keys without printable text end up here, with both press and
    // release.
    if (code >= 0) input(input::Key{static_cast<std::uint16_t>(code), down, modifiers});
  }

  void showTitle() { setWindowTitle("Velloro — " + hostName_ + (lost_ ? " (not connected)" : "")); }

  void clipboardChanged() {
    const QString text = QApplication::clipboard()->text();
    // Empty text covers a clipboard that holds no text, such as an image. Text equal to the host's
    // own is the echo of setHostClipboard().
    if (text.isEmpty() || text == fromHost_) return;
    // Once something else was copied here, the host's earlier text counts as new if it is copied
    // again.
    fromHost_.clear();
    command(cmd::SetClipboard{text.toStdString(), false});
  }

  void buildMenus() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    menuBar_ = new QMenuBar(this);
    // Set as the layout's menu bar, so it takes its place at the top without being an ordinary
    // layout item.
    layout->setMenuBar(menuBar_);
    QMenu* host = menuBar_->addMenu("&Host");
    const std::pair<const char*, SystemAction> actions[] = {
        {"Show desktop", SystemAction::showDesktop},
        {"Overview", SystemAction::missionControl},
        {"Application windows", SystemAction::appWindows},
        {"Workspace to the left", SystemAction::spaceLeft},
        {"Workspace to the right", SystemAction::spaceRight},
        {"Next keyboard layout", SystemAction::nextInputSource},
        {"Lock the screen", SystemAction::lock},
        {"Sleep", SystemAction::sleep},
    };
    for (const auto& [label, action] : actions) {
      // The handler needs its own copy, since the array is local and gone when an entry is
      // clicked.
      const SystemAction which = action;
      connect(host->addAction(label), &QAction::triggered, this,
              [this, which] { command(cmd::System{which}); });
    }
    host->addSeparator();
    connect(host->addAction("Wake the screen"), &QAction::triggered, this,
            [this] { command(cmd::Wake{}); });
    connect(host->addAction("Turn the screen off"), &QAction::triggered, this,
            [this] { command(cmd::SleepDisplay{}); });
    QAction* dark = host->addAction("Darken its screens");
    dark->setCheckable(true);
    // Uses toggled, so that both switching on and switching off reach the host.
    connect(dark, &QAction::toggled, this, [this](bool on) { command(cmd::Darken{on}); });
    appsMenu_ = menuBar_->addMenu("&Applications");
    displaysMenu_ = menuBar_->addMenu("&Displays");
    QMenu* clipboard = menuBar_->addMenu("&Clipboard");
    connect(clipboard->addAction("Get the host's clipboard"), &QAction::triggered, this,
            [this] { command(cmd::RequestClipboard{}); });
    connect(clipboard->addAction("Get copied files"), &QAction::triggered, this,
            [this] { command(cmd::RequestFiles{}); });
    connect(clipboard->addAction("Send files…"), &QAction::triggered, this, [this] {
      const QStringList chosen = QFileDialog::getOpenFileNames(this, "Send files to the host");
      std::vector<std::filesystem::path> files;
      for (const QString& file : chosen) files.emplace_back(file.toStdString());
      // Cancelling the dialog gives an empty list, and nothing is sent.
      if (!files.empty()) sendFiles(std::move(files));
    });
    labelsMenu_ = menuBar_->addMenu("&Keys");
    labelsMenu_->addAction("(no key labels yet)")->setEnabled(false);
  }

  asio::io_context& io_;
  // A reference to the pointer in view(), so the window sees each new session without being told.
  // Read on the Qt thread only.
  std::shared_ptr<ViewSession>& session_;
  PictureSlot& slot_;
  bool commandIsSuper_;
  std::array<int, 256> macCodes_;
  QMenuBar* menuBar_ = nullptr;
  QMenu* appsMenu_ = nullptr;
  QMenu* displaysMenu_ = nullptr;
  QMenu* labelsMenu_ = nullptr;
  QActionGroup* displayGroup_ = nullptr;
  EndedPanel* ended_ = nullptr;
  QString hostName_;
  QRect windowed_;       // the geometry out of full screen
  bool placed_ = false;  // shown out of full screen before
  bool lost_ = false;
  std::optional<std::uint32_t> chosenDisplay_;
  std::vector<DisplayInfo> displays_;
  std::optional<std::uint32_t> current_;
  // Zero until the host's hello gives the stream's size; until then setDisplays() makes no guess.
  std::int64_t streamWidth_ = 0;
  std::int64_t streamHeight_ = 0;
  // Owns the pixels that image_ reads. Declared first, so it is destroyed after image_.
  Picture picture_;
  QImage image_;
  QString state_ = "Connecting…";
  QString notice_;
  QString progress_;
  // The last text the host put on the clipboard, empty once other text has been copied here.
  QString fromHost_;
  std::chrono::steady_clock::time_point noticeUntil_{};
  ViewFigures figures_;
  bool overlay_ = false;
  // No real button has the value -1, so the first press starts a new count.
  std::int64_t lastButton_ = -1;
  std::int64_t clicks_ = 0;
  std::chrono::steady_clock::time_point lastPressAt_{};
  QPointF lastPress_;
  // Mac codes of the modifier keys now down, kept by key() and released in focusOutEvent().
  std::set<int> heldModifiers_;
};

}  // namespace

int view(const Args& args) {
  Parsed p = parse(args, {"--host-id", "--timeout", "--size", "--command-key"},
                   {"--fullscreen", "--audio"});
  if (p.help) {
    std::cout << kHelp;
    return exitOk;
  }
  if (!p.error.empty() || !p.positional.empty()) {
    return usageError("view", p.error.empty() ? "takes no arguments" : p.error);
  }
  auto timeout = timeoutOf(p);
  if (!timeout) return exitUsage;
  std::optional<Size> size;
  if (auto text = p.value("--size")) {
    size = sizeOf(*text);
    if (!size) return usageError("view", "--size needs WIDTHxHEIGHT, for example 1280x800");
  }
  const std::string commandKey = p.value("--command-key").value_or("ctrl");
  if (commandKey != "ctrl" && commandKey != "super") {
    return usageError("view", "--command-key is ctrl or super");
  }
  int code = exitOk;
  auto pairing = choosePairing(p, code);
  if (!pairing) return code;

  preferOwnSessionBus();
  // QApplication keeps references to these, so they live in this function for as long as it does.
  int argc = 1;
  char name[] = "velloro";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName("velloro");

  ViewSession::Options options;
  options.pairing = *pairing;
  options.timeout = *timeout;
  options.audio = p.has("--audio");
  QScreen* screen = QApplication::primaryScreen();
  // An explicit --size wins. Otherwise the usable screen area is converted to physical pixels:
  // 1280×800 at a ratio of 2 asks for 2560×1600.
  if (size) {
    options.width = size->width;
    options.height = size->height;
  } else if (screen) {
    const QSize available = screen->availableSize() * screen->devicePixelRatio();
    options.width = available.width();
    options.height = available.height();
  }
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  // The home folder stands in when the system names no downloads folder.
  options.downloads =
      std::filesystem::path((downloads.isEmpty() ? QDir::homePath() : downloads).toStdString()) /
      "Velloro";

  asio::io_context io;
  // Keeps io.run() from returning while there is no session work, such as between a lost
  // connection and a reconnect.
  auto guard = asio::make_work_guard(io);
  PictureSlot slot;
  std::shared_ptr<ViewSession> session;
  int exitCode = exitOk;
  // Declared empty before the window, whose callback refers to it, and filled in further down
  // because it needs the window in turn.
  std::function<void()> connectSession;
  ViewWindow window(
      io, session, slot, commandKey == "super", [&] { connectSession(); },
      [&] { QApplication::quit(); });
  window.setHostName(QString::fromStdString(pairing->name));
  // The picture as large as fits in most of the screen, with the menu bar above it.
  QSize picture(static_cast<int>(options.width), static_cast<int>(options.height));
  if (screen) {
    // At most nine tenths of the usable screen and no larger than the picture. On a usable area of
    // 1920×1000 a picture of that size shrinks to 1728×900, while one of 1280×800 keeps its size.
    picture.scale((screen->availableSize() * 9 / 10).boundedTo(picture), Qt::KeepAspectRatio);
  }
  window.resize(picture.width(), picture.height() + window.menuHeight());

  // Everything the session says reaches the window through its own event queue.
  auto onWindow = [&window](auto work) {
    // Queued even when called from the Qt thread, so a callback does not wait for the window or
    // run inside one of its methods. The work must hold its data by value, because it runs after
    // the callback has returned.
    QMetaObject::invokeMethod(&window, std::move(work), Qt::QueuedConnection);
  };
  ViewEvents events;
  events.pictureReady = [&] { onWindow([&window] { window.showPicture(); }); };
  events.state = [&](std::string text) {
    onWindow([&window, text] { window.setState(QString::fromStdString(text)); });
  };
  events.hello = [&](std::string name, std::int64_t width, std::int64_t height) {
    onWindow([&window, name, width, height] {
      // The name the host reports replaces the one from the pairing.
      window.setHostName(QString::fromStdString(name));
      window.setStreamSize(width, height);
    });
  };
  events.figures = [&](ViewFigures figures) {
    onWindow([&window, figures] { window.setFigures(figures); });
  };
  events.clipboard = [&](std::string text) {
    onWindow([&window, text] { window.setHostClipboard(QString::fromStdString(text)); });
  };
  events.notice = [&](std::string text) {
    onWindow([&window, text] { window.showNotice(QString::fromStdString(text)); });
  };
  events.apps = [&](std::vector<AppInfo> apps) {
    onWindow([&window, apps] { window.setApps(apps); });
  };
  events.keyboard = [&](std::vector<KeyLabel> labels) {
    onWindow([&window, labels] { window.setKeyLabels(labels); });
  };
  events.displays = [&](std::vector<DisplayInfo> list, std::optional<std::uint32_t> current) {
    onWindow([&window, list, current] { window.setDisplays(list, current); });
  };
  events.fileProgress = [&](std::string name, std::uintmax_t done, std::uintmax_t total) {
    onWindow([&window, name, done, total] {
      window.setProgress(QString::fromStdString(name), done, total);
    });
  };
  events.ended = [&](int code, std::string reason) {
    onWindow([&, code, reason] {
      // The viewer's own stop (the window closed) says nothing.
      if (code == exitOk && reason.empty()) return;
      // Set on the Qt thread and kept until the window closes, so the exit code tells how the last
      // connection ended.
      exitCode = code;
      say(reason);
      window.showEnded(QString::fromStdString(sentence(reason)));
    });
  };
  // A new session for the same window: its size, and the display chosen in it.
  connectSession = [&] {
    // A reconnect clears the earlier failure; closing the window during a working session then
    // returns exitOk.
    exitCode = exitOk;
    options.display = window.chosenDisplay();
    // The ended session goes on the network thread, which alone runs its timers.
    if (session) asio::post(io, [ended = std::move(session)] {});
    session = std::make_shared<ViewSession>(io, options, slot, events);
    // Starting is posted too, so the session's work begins on the network thread. The handler's
    // copy keeps the session alive until then.
    asio::post(io, [started = session] { started->start(); });
  };
  // Started before the first session is created; the work guard keeps it waiting for the start
  // post.
  std::thread network([&io] { io.run(); });
  connectSession();

  if (p.has("--fullscreen")) {
    window.showFull();
  } else {
    window.show();
  }
  QApplication::exec();
  // The Qt loop has ended, so nothing can replace the pointer any more, and the network thread may
  // read it through the reference.
  asio::post(io, [&session] { session->stop(); });
  // With the guard gone, io.run() returns as soon as the stopped session has no work left. The
  // join must come before this function returns, since the network thread still uses its locals.
  guard.reset();
  network.join();
  return exitCode;
}

}  // namespace velloro::tool
