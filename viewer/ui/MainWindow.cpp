/*
 * Builds the fixed-size main window and implements the host through which the viewer's logic
 * reaches its widgets by control id or Wnd value. The About menu and a double click on the date
 * box send a CommandEvent to the client area, which passes it to OnCommand. QtViewerHost looks its
 * target up on each call, and a request for a window that does not exist is dropped. Work from
 * other threads enters through Post, which queues it for the host's own thread. On shutdown the
 * host stops its timers and joins its workers before it gives up the receiver of those posts.
 */
#include "viewer/ui/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <cstdio>
#include <iterator>
#include <cstdlib>

#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/CursorWindow.h"
#include "viewer/timeline/DateTimeWindow.h"
#include "viewer/timeline/ReadoutWindow.h"
#include "viewer/timeline/RulerWindow.h"
#include "viewer/timeline/WaveformWindow.h"
#include "viewer/ui/Buttons.h"
#include "viewer/ui/Commands.h"
#include "viewer/ui/KeyboardMap.h"

namespace viewer {
namespace {

// The children that the main window's creation makes, in creation order.
struct ButtonPlace {
  const char* caption;
  ButtonClass cls;
  int id;
  int x;
  int y;
  const char* tooltip;
};
constexpr int kButtonSize = 30;
constexpr int kButtonRowY = 300;
// Positions are pixels in the client area. Buttons of a group touch, as Stop at 20, Play at 50 and
// Pause at 80 do with a size of 30; a gap of 5 parts the groups, so SaveToCB starts at 115.
constexpr ButtonPlace kButtons[] = {
    {"Stop", ButtonClass::Transport, kStopId, 20, kButtonRowY, "Stop"},
    {"Play", ButtonClass::Transport, kPlayId, 50, kButtonRowY, "Play"},
    {"Pause", ButtonClass::Pause, kPauseId, 80, kButtonRowY, "Pause"},
    {"SaveToCB", ButtonClass::SaveToClipboard, kSaveToClipboardId, 115, kButtonRowY,
     "Copy selection to clipboard"},
    {"SaveToFile", ButtonClass::SaveToFile, kSaveToFileId, 145, kButtonRowY,
     "Copy selection to file"},
    {"Timecall", ButtonClass::Timecall, kTimecallId, 180, kButtonRowY, "Timecalls"},
    {"MoveLeft", ButtonClass::Transport, kMoveLeftId, 584, kButtonRowY, "Step backward"},
    {"Day", ButtonClass::Span, kDaySpanId, 619, kButtonRowY, "Span one day"},
    {"Hour", ButtonClass::Span, kHourSpanId, 649, kButtonRowY, "Span one hour"},
    {"10Mn", ButtonClass::Span, kTenMinuteSpanId, 679, kButtonRowY, "Span ten minutes"},
    {"Min", ButtonClass::Span, kMinuteSpanId, 709, kButtonRowY, "Span one minute"},
    {"MoveRight", ButtonClass::Transport, kMoveRightId, 744, kButtonRowY, "Step forward"},
};
// Spans the button row: from Stop's left edge at 20 to 20 + 754 = 774, which is MoveRight's right
// edge (744 + 30). Its bottom, 50 + 240 = 290, leaves 10 pixels above the row.
constexpr QRect kWaveformPlace(20, 50, 754, 240);
// Fills the free middle of the button row: 220 is 10 past Timecall's right edge (180 + 30), and
// 220 + 354 = 574 is 10 before MoveLeft at 584. Moving either button means changing this too.
constexpr QRect kDateTimePlace(220, 300, 354, 46);
// The band under the button row, empty in the window's layout: the selection readout.
constexpr QRect kReadoutPlace(20, 352, 754, 24);
// Disabled until a channel is open and something is selected.
constexpr int kInitiallyDisabled[] = {kPauseId,           kStopId,       kPlayId,
                                      kSaveToClipboardId, kSaveToFileId, kTimecallId};

constexpr const char* kMainClientName = "TidewellClient";

// The icon of resources/velmora2.svg drawn with the painter, for a Qt without its SVG plugin.
QPixmap PaintedIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::black, 2));
  p.setBrush(QColor(0x97, 0x89, 0x65));
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 8, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawRect(QRectF(8, 14, 48, 30));
  const QPointF trace[] = {{10, 29}, {14, 29}, {16, 20}, {19, 38}, {22, 24}, {25, 33},
                           {28, 17}, {31, 41}, {34, 23}, {37, 35}, {40, 26}, {43, 31},
                           {46, 22}, {49, 36}, {52, 29}, {54, 29}};
  p.setPen(QPen(QColor(0x00, 0xc8, 0x80), 2));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(trace, static_cast<int>(std::size(trace)));
  QPen dotted(QColor(0xff, 0xff, 0x00), 1);
  dotted.setDashPattern({2, 2});
  p.setPen(dotted);
  p.drawLine(QPointF(32, 14), QPointF(32, 44));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xff, 0x20, 0x20));
  p.drawEllipse(QPointF(18, 53), 4, 4);
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(QColor(0xd8, 0xc4, 0x90));
  p.drawRect(QRectF(26, 49, 30, 8));
  return pixmap;
}

QIcon ApplicationIcon() {
  // The SVG needs Qt's SVG image plugin; without it the same picture is painted.
  QIcon icon(QString::fromLatin1(kIconResource));
  // An icon made from a file name need not be null when its image cannot be read, so a pixmap is
  // requested to find out whether anything can be drawn.
  if (icon.pixmap(32, 32).isNull()) icon = QIcon(PaintedIcon());
  return icon;
}

}  // namespace

// Centres the window between x = 0 and the desktop's right edge. The result is negative when the
// window is wider than that, which puts its left part off the screen.
int MainWindowX(int desktopRight) { return (desktopRight - kMainWindowWidth) / 2; }

// ---- Main window --------------------------------------------------------------------------

MainClientArea::MainClientArea(QWidget* parent, ViewerState& state)
    : ChildWindow(parent, state.drawing, kMainWindowClass, kMainClientName, 0,
                  ClassBackground::Background, false),
      state_(state) {}

// Commands run here at once, inside the sender's sendEvent call; true tells Qt the event is
// handled. Other events keep the base class's treatment.
bool MainClientArea::event(QEvent* event) {
  if (event->type() == CommandEvent::EventType()) {
    OnCommand(state_, static_cast<CommandEvent*>(event)->controlId);
    return true;
  }
  return ChildWindow::event(event);
}

// With CustomizeWindowHint the title bar gets only what is listed. The maximize button is left
// out, in keeping with the fixed size set below.
MainWindow::MainWindow(ViewerState& state)
    : QMainWindow(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                               Qt::WindowCloseButtonHint),
      state_(state) {
  setObjectName(QString::fromLatin1(kMainWindowTitle));
  setProperty("className", QString::fromLatin1(kMainWindowClass));
  setWindowTitle(QString::fromLatin1(kMainWindowTitle));
  setWindowIcon(ApplicationIcon());
  setFixedSize(kMainWindowWidth, kMainWindowHeight);

  // The menu "MAIN_MENU": one top-level command, no pop-up.
  QAction* about = menuBar()->addAction(QString::fromLatin1(kAboutMenuText));
  about->setProperty("controlId", int{kAboutMenuId});
  // Made before the connection and the child windows below, which all take it as context or
  // parent.
  client_ = new MainClientArea(this, state);
  setCentralWidget(client_);
  // With client_ as context the connection ends when the client area is destroyed. sendEvent
  // returns after the command has run, so the event can live on the stack.
  QObject::connect(about, &QAction::triggered, client_, [this] {
    CommandEvent command(kAboutMenuId, nullptr);
    QCoreApplication::sendEvent(client_, &command);
  });

  waveform_ = new WaveformContainer(client_, state, kWaveformPlace.x(), kWaveformPlace.y(),
                                    kWaveformPlace.width(), kWaveformPlace.height());
  for (const ButtonPlace& b : kButtons) {
    GenericButtonWindow* button =
        CreateButtonWindow(state, client_, b.cls, b.caption, b.id, b.x, b.y, kButtonSize,
                           kButtonSize);
    button->setToolTip(QString::fromLatin1(b.tooltip));
  }
  dateTime_ = new DateTimeWindow(client_, state);
  dateTime_->Place(kDateTimePlace.x(), kDateTimePlace.y(), kDateTimePlace.width(),
                   kDateTimePlace.height());
  // Takes the same path as the menu, so the Go To command has one entry point in OnCommand however
  // it is started.
  dateTime_->SetDoubleClickAction([this] {
    CommandEvent command(kGoToId, nullptr);
    QCoreApplication::sendEvent(client_, &command);
  });
  readout_ = new ReadoutWindow(client_, state);
  readout_->Place(kReadoutPlace.x(), kReadoutPlace.y(), kReadoutPlace.width(),
                  kReadoutPlace.height());
  InstallKeyboard(this, state);

  // Must follow the creation of the buttons, because they are looked up by id; an id without a
  // control is skipped. These are disabled here directly, not through the host.
  for (int id : kInitiallyDisabled) {
    if (QWidget* w = ChildWindow::FindControl(client_, id)) w->setEnabled(false);
  }
  // Published last, when the children exist, so whoever finds the window through state finds it
  // complete.
  state.mainWindow = this;
}

MainWindow::~MainWindow() {
  // Another window may have registered itself since; its entry is left alone.
  if (state_.mainWindow == this) state_.mainWindow = nullptr;
}

void MainWindow::PlaceAndShow() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Added up from x and width because QRect::right() is one less for historical reasons: a screen
  // at 0 that is 1920 wide gives 1920 here, not 1919. Without a screen it is 0 and the window's x
  // becomes negative.
  const int right = screen ? screen->geometry().x() + screen->geometry().width() : 0;
  move(MainWindowX(right), kMainWindowY);
  show();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing ends the message loop; the program then drops the channel and takes the windows
  // down in order.
  event->accept();
  QCoreApplication::quit();
}

// ---- Message boxes ------------------------------------------------------------------------

void ShowMessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                    MessageIcon icon) {
  QMessageBox box(icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                  QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok,
                  owner);
  box.setObjectName(QStringLiteral("MessageBox"));
  // With the variable set, the text also goes to stderr and the box closes itself after that many
  // milliseconds, so a run with nobody at the screen does not hang in exec. atoi turns text that
  // is no number into 0, which closes the box as soon as its event loop runs.
  if (const char* timeout = std::getenv(kMessageTimeoutVariable)) {
    std::fprintf(stderr, "message box \"%s\": %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    // The box is the timer's context: when the user closes it earlier, the pending call is dropped
    // with it and the captured reference is not used.
    QTimer::singleShot(std::atoi(timeout), &box, [&box] { box.accept(); });
  }
  box.exec();
}

// ---- Host ---------------------------------------------------------------------------------

QtViewerHost::QtViewerHost(ViewerState& state)
    : state_(state), poster_(std::make_unique<QObject>()) {}

// The order matters. The lock is taken only after the joins, because a worker that is finishing
// calls Post, which needs postLock_; holding it while joining would deadlock.
QtViewerHost::~QtViewerHost() {
  for (auto& [id, timer] : timers_) timer->stop();
  // A worker's post after this point is dropped below; its work is finished first.
  for (std::thread& worker : workers_) worker.join();
  // From here on posts are dropped; what is still queued goes with the receiver, unrun.
  std::lock_guard<std::mutex> lk(postLock_);
  poster_.reset();
}

// May be called from any thread. fn runs later, from the event loop of the thread poster_ lives
// in, and not inside this call even when the caller is on that thread. The lock covers both the
// test and the queueing, so the destructor cannot remove poster_ between them.
void QtViewerHost::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(postLock_);
  if (!poster_) return;
  QMetaObject::invokeMethod(poster_.get(), std::move(fn), Qt::QueuedConnection);
}

// Runs work on a new thread, then queues done for the host's thread. work must not touch widgets,
// and must not throw, since an exception leaving a thread function ends the program. The lambda is
// mutable so that done can be moved on to Post. Finished threads stay in workers_ until the
// destructor joins them; the list has no lock of its own, so calls must not overlap.
void QtViewerHost::RunInBackground(std::function<void()> work, std::function<void()> done) {
  workers_.emplace_back([this, work = std::move(work), done = std::move(done)]() mutable {
    work();
    Post(std::move(done));
  });
}

// Null before the window is set, after it is gone, and for an unknown id; callers must test it.
QWidget* QtViewerHost::Control(int controlId) const {
  if (!window_) return nullptr;
  return ChildWindow::FindControl(window_->Client(), controlId);
}

// Maps a Wnd to its widget, testing each parent on the way: a cursor needs the waveform and then
// its display or postview. A missing link gives null, which the callers treat as nothing to do.
ChildWindow* QtViewerHost::WindowOf(Wnd w) const {
  if (!window_) return nullptr;
  WaveformContainer* waveform = window_->Waveform();
  switch (w) {
    case Wnd::Main:
      return window_->Client();
    case Wnd::Container:
      return waveform;
    case Wnd::Display:
      return waveform ? waveform->Display() : nullptr;
    case Wnd::Preview:
      return waveform ? waveform->Preview() : nullptr;
    case Wnd::Postview:
      return waveform ? waveform->Postview() : nullptr;
    case Wnd::Ruler:
      return waveform ? static_cast<ChildWindow*>(waveform->Ruler()) : nullptr;
    case Wnd::StartCursor:
      return waveform && waveform->Display() ? waveform->Display()->StartCursor() : nullptr;
    case Wnd::CurrentCursor:
      return waveform && waveform->Display() ? waveform->Display()->CurrentCursor() : nullptr;
    case Wnd::PostviewStartCursor:
      return waveform && waveform->Postview() ? waveform->Postview()->StartCursor() : nullptr;
    case Wnd::DateTime:
      return window_->DateTime();
    case Wnd::Readout:
      return window_->Readout();
  }
  return nullptr;
}

// Gives back only whether there was a window to put the button in. The button itself belongs to
// the client area and is found again by its id.
bool QtViewerHost::CreateButton(ButtonClass cls, const char* caption, int controlId, int x, int y,
                                int width, int height) {
  if (!window_) return false;
  CreateButtonWindow(state_, window_->Client(), cls, caption, controlId, x, y, width, height);
  return true;
}

void QtViewerHost::DestroyButton(int controlId) {
  QWidget* w = Control(controlId);
  if (!w) return;
  // The button may be the one whose click is running: it goes once control is back in the
  // event loop, and is found no more from now on.
  w->setProperty("controlId", QVariant());
  w->hide();
  w->deleteLater();
}

void QtViewerHost::EnableControl(int controlId, bool enable) {
  if (QWidget* w = Control(controlId)) w->setEnabled(enable);
}

bool QtViewerHost::IsControlEnabled(int controlId) const {
  const QWidget* w = Control(controlId);
  // A control that does not exist counts as disabled, so its key does nothing. isEnabled is also
  // false while a parent is disabled.
  return w && w->isEnabled();
}

void QtViewerHost::InvalidateControl(int controlId) {
  if (QWidget* w = Control(controlId)) w->update();
}

void QtViewerHost::SendButtonClick(int controlId) {
  // The cast gives null both for a missing control and for one that is not a button, and either is
  // ignored.
  if (auto* button = dynamic_cast<GenericButtonWindow*>(Control(controlId))) {
    button->SendPressAndRelease();
  }
}

void QtViewerHost::PostButtonClick(int controlId) {
  // The button is looked up when the queued call runs, so one destroyed in the meantime is
  // skipped.
  Post([this, controlId] { SendButtonClick(controlId); });
}

void QtViewerHost::RefreshTexts() {
  if (!window_) return;
  if (DateTimeWindow* box = window_->DateTime()) box->InvalidateIfChanged();
  if (ReadoutWindow* band = window_->Readout()) band->InvalidateIfChanged();
}

void QtViewerHost::Invalidate(Wnd w, bool erase) {
  ChildWindow* window = WindowOf(w);
  if (!window) return;
  // The waveform container is invalidated with its children: the display, the strips and the
  // ruler are drawn anew from the channel.
  if (w == Wnd::Container) {
    window->InvalidateWithChildren(erase);
  } else {
    window->InvalidateClient(erase);
  }
}

// The column at right is not included: left 10 and right 13 redraw columns 10, 11 and 12 over the
// full height. An empty or reversed range draws nothing.
void QtViewerHost::InvalidateColumns(Wnd w, int left, int right, bool erase) {
  ChildWindow* window = WindowOf(w);
  if (!window || right <= left) return;
  window->InvalidateClient(QRect(left, 0, right - left, window->ClientHeight()), erase);
}

void QtViewerHost::MoveCursor(Wnd cursor, int x, bool) {
  // Qt repaints what a moved window uncovers and covers in any case.
  ChildWindow* window = WindowOf(cursor);
  if (!window) return;
  // The refresh places the cursor 40 times a second; where it stands already nothing is done.
  const QRect place(x, 0, 1, window->height());
  if (window->geometry() != place) window->setGeometry(place);
}

void QtViewerHost::ShowWindow(Wnd w, bool show) {
  if (ChildWindow* window = WindowOf(w)) window->setVisible(show);
}

bool QtViewerHost::IsWindowVisible(Wnd w) const {
  // The window's own show state and its parents' up to the main window.
  const ChildWindow* window = WindowOf(w);
  // isVisible would answer false for each child while the main window itself is not shown;
  // isVisibleTo leaves the top-level window's own state out.
  return window && window->isVisibleTo(window->window());
}

void QtViewerHost::ScrollHorizontally(Wnd w, int dx) {
  ChildWindow* window = WindowOf(w);
  if (!window) return;
  // A positive dx moves the picture to the right. Qt moves child widgets along with the pixels and
  // repaints the uncovered strip by itself.
  window->scroll(dx, 0);
  if (w == Wnd::Ruler && dx != 0) {
    // Labels at the two ends are pushed inwards to stay whole; scrolled, they would stand
    // where their ticks no longer are, so the ends are drawn again.
    constexpr int kEndZone = 80;
    window->InvalidateClient(QRect(kRulerFirstShownColumn, 0, kEndZone, window->ClientHeight()),
                             true);
    // The end column is exclusive, so the zone starts 80 columns before it and its last column is
    // kRulerEndShownColumn - 1.
    window->InvalidateClient(
        QRect(kRulerEndShownColumn - kEndZone, 0, kEndZone, window->ClientHeight()), true);
  }
}

int QtViewerHost::WindowHeight(Wnd w) const {
  const ChildWindow* window = WindowOf(w);
  return window ? window->ClientHeight() : 0;
}

// Each id has one QTimer, made on first use and kept for later starts. poster_ is the connection's
// context, so no timeout reaches OnTimer once the destructor has reset it.
void QtViewerHost::StartTimer(int id, int periodMs) {
  std::unique_ptr<QTimer>& timer = timers_[id];
  if (!timer) {
    timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, poster_.get(),
                     [this, id] { OnTimer(state_, id); });
  }
  timer->start(periodMs);  // a running timer of the same id starts over with the new period
}

void QtViewerHost::StopTimer(int id) {
  const auto it = timers_.find(id);
  if (it != timers_.end()) it->second->stop();
}

void QtViewerHost::CaptureMouse(Wnd w) {
  ChildWindow* window = WindowOf(w);
  // Qt lets only a visible widget grab the mouse, so a hidden window is passed over.
  if (window && window->isVisible()) window->grabMouse();
}

// Releases whichever widget of the program holds the grab, not only one taken by CaptureMouse.
void QtViewerHost::ReleaseMouse() {
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
}

// Qt keeps override cursors on a stack, and handShown_ holds this host to one entry. Hand, Hand
// and then another shape gives one set, one change and one restore; setting twice would leave a
// hand behind after the restore.
void QtViewerHost::SetPointerShape(PointerShape shape) {
  if (shape == PointerShape::Hand) {
    if (handShown_) {
      QGuiApplication::changeOverrideCursor(QCursor(Qt::PointingHandCursor));
    } else {
      QGuiApplication::setOverrideCursor(QCursor(Qt::PointingHandCursor));
      handShown_ = true;
    }
  } else if (handShown_) {
    QGuiApplication::restoreOverrideCursor();
    handShown_ = false;
  }
}

// Without a window or its readout the notice is dropped, not kept for later.
void QtViewerHost::ShowNotice(const std::string& text, bool error) {
  if (window_ && window_->Readout()) window_->Readout()->ShowNotice(QString::fromStdString(text), error);
}

void QtViewerHost::ShowMessage(const std::string& text, const std::string& caption,
                               MessageIcon icon, bool ownerless) {
  // Blocks until the box is closed, while events, timers and posted calls go on running in its
  // loop. A null owner also results when there is no main window.
  ShowMessageBox(ownerless ? nullptr : window_.data(), text, caption, icon);
}

}  // namespace viewer
