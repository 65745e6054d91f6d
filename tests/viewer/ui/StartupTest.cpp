// The viewer's start-up and main window: the window's place, its children with their ids,
// places, tooltips and enable states, the host's work on them, and the real program: without
// the voice file it shows only its message box and ends with 0; under Xvfb its window is
// "Velmora 2", 800 x 440, at x = (screen width - 800) / 2, y = 20.
#include <gtest/gtest.h>

#include <QEvent>
#include <QImage>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "tests/support/PacedDrain.h"
#include "tests/support/PlaybackFixture.h"
#include "tests/support/StampedMinutes.h"
#include "tests/support/TestApplication.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/timeline/CursorWindow.h"
#include "viewer/timeline/DateTimeWindow.h"
#include "viewer/timeline/ReadoutWindow.h"
#include "viewer/timeline/RulerWindow.h"
#include "viewer/timeline/WaveformWindow.h"
#include "viewer/ui/Buttons.h"
#include "viewer/ui/Commands.h"
#include "viewer/ui/MainWindow.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The halving is C++ integer division, which truncates toward zero: (1023 - 800) / 2 is 223 / 2 =
// 111, and (699 - 800) / 2 is -101 / 2 = -50. A shift or a flooring division would give -51 for
// the latter and -1 for a width of 799, so the last two cases pin the rounding and also show that
// a negative place is not clamped to 0.
TEST(MainWindowPlace, XIsCentredWithTruncatingHalving) {
  EXPECT_EQ(MainWindowX(1024), 112);
  EXPECT_EQ(MainWindowX(1023), 111);
  EXPECT_EQ(MainWindowX(800), 0);
  EXPECT_EQ(MainWindowX(799), 0) << "-1 / 2 truncates toward zero";
  EXPECT_EQ(MainWindowX(699), -50) << "narrower than the window: negative x";
}

// Starts with no channel open. A test that needs one makes it, keeps it in channel and lets
// state.channel point at the same object without a reference of its own, so there is one reference
// to give back, either in TearDown or by the test itself.
class MainWindowTest : public uitest::MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the code below would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    state.channel = nullptr;
  }
  void TearDown() override {
    // The channel was built on the host and window, so it is released while both still stand,
    // before the base fixture's TearDown. A test that has released it earlier must have set
    // channel to null, or this would release it twice.
    if (channel) channel->Release();
    state.channel = nullptr;
    MainWindowFixture::TearDown();
  }
  QWidget* Control(int id) const { return ChildWindow::FindControl(window->Client(), id); }

  LoggerChannel* channel = nullptr;
};

TEST_F(MainWindowTest, WindowTitleSizeAndMenu) {
  EXPECT_EQ(window->windowTitle(), "Velmora 2");
  EXPECT_EQ(window->size(), QSize(800, 440));
  EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "no sizing border";
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  const QList<QAction*> actions = window->menuBar()->actions();
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0]->text(), "About");
  EXPECT_EQ(actions[0]->menu(), nullptr) << "a command item, no pop-up";
  EXPECT_EQ(actions[0]->property("controlId").toInt(), kAboutMenuId);
  EXPECT_FALSE(window->windowIcon().isNull());
}

TEST_F(MainWindowTest, ChildrenWithTheirIdsPlacesTooltipsAndEnableStates) {
  state.root = dir.Path();
  channel = new LoggerChannel(host.get(), state.ui, nullptr, state.root);
  // This adds the Recorder and Player buttons, 755 and 726, to the window, so the table below can
  // be met in full only while a channel exists.
  state.channel = channel;
  struct Child {
    const char* name;
    int id;
    QRect place;
    const char* tooltip;
    bool enabled;
    const char* className;
  };
  // Places are x, y, width and height in the client area. Buttons of a group touch (20 + 30 = 50)
  // and groups are set apart by 5 pixels (80 + 30 = 110, next at 115). MoveRight ends at 744 + 30
  // = 774, which is also the right edge of the waveform, 20 + 754.
  const Child children[] = {
      {"LoggerWaveform", 734, {20, 50, 754, 240}, "", true, "WaveformClass"},
      {"Stop", 735, {20, 300, 30, 30}, "Stop", false, "GenericButtonClass"},
      {"Play", 737, {50, 300, 30, 30}, "Play", false, "GenericButtonClass"},
      {"Pause", 736, {80, 300, 30, 30}, "Pause", false, "GenericButtonClass"},
      {"SaveToCB", 749, {115, 300, 30, 30}, "Copy selection to clipboard", false,
       "GenericButtonClass"},
      {"SaveToFile", 750, {145, 300, 30, 30}, "Copy selection to file", false,
       "GenericButtonClass"},
      {"Timecall", 751, {180, 300, 30, 30}, "Timecalls", false, "GenericButtonClass"},
      {"MoveLeft", 742, {584, 300, 30, 30}, "Step backward", true, "GenericButtonClass"},
      {"Day", 738, {619, 300, 30, 30}, "Span one day", true, "GenericButtonClass"},
      {"Hour", 739, {649, 300, 30, 30}, "Span one hour", true, "GenericButtonClass"},
      {"10Mn", 740, {679, 300, 30, 30}, "Span ten minutes", true, "GenericButtonClass"},
      {"Min", 741, {709, 300, 30, 30}, "Span one minute", true, "GenericButtonClass"},
      {"MoveRight", 743, {744, 300, 30, 30}, "Step forward", true, "GenericButtonClass"},
      {"DateTime", 744, {220, 300, 354, 46}, "", true, "DateTimeClass"},
      {"Recorder", 755, {260, 10, 80, 30}, "", true, "GenericButtonClass"},
      {"Player", 726, {460, 10, 80, 30}, "", true, "GenericButtonClass"},
  };
  for (const Child& c : children) {
    // The cast gives null both when no control has the id and when the control is of another type.
    // The assertion after it must be fatal because the checks that follow dereference the pointer.
    auto* w = dynamic_cast<ChildWindow*>(Control(c.id));
    ASSERT_NE(w, nullptr) << c.name;
    EXPECT_EQ(w->objectName(), c.name);
    EXPECT_STREQ(w->ClassName(), c.className) << c.name;
    EXPECT_EQ(w->geometry(), c.place) << c.name;
    EXPECT_EQ(w->toolTip(), c.tooltip) << c.name;
    EXPECT_EQ(w->isEnabled(), c.enabled) << c.name;
    EXPECT_FALSE(w->isHidden()) << c.name;
  }
  EXPECT_EQ(ui.SpanButtonId, kMinuteSpanId);
  EXPECT_EQ(ui.SpanMinutes, 1) << "the span at start is one minute";
  // The date box is 354 x 46 outside, so an edge of 2 pixels on every side leaves 350 x 42.
  EXPECT_EQ(window->DateTime()->ClientRect().size(), QSize(350, 42)) << "inside the client edge";

  channel->Release();  // its teardown destroys its two buttons
  // Clearing the pointer keeps TearDown from releasing the channel a second time.
  channel = nullptr;
  state.channel = nullptr;
  EXPECT_EQ(Control(kPlayerButtonId), nullptr);
  EXPECT_EQ(Control(kRecorderButtonId), nullptr);
}

TEST_F(MainWindowTest, HostMovesShowsAndMeasuresTheWindows) {
  EXPECT_EQ(host->WindowHeight(Wnd::Display), 216);
  EXPECT_EQ(host->WindowHeight(Wnd::Postview), 216);
  host->MoveCursor(Wnd::StartCursor, 123, true);
  EXPECT_EQ(host->WindowOf(Wnd::StartCursor)->geometry(), QRect(123, 0, 1, 216));
  // A cursor left of its parent's edge keeps its negative x. Its size is unaffected: one pixel
  // wide and the 216 rows of the display high.
  host->MoveCursor(Wnd::PostviewStartCursor, -20, false);
  EXPECT_EQ(host->WindowOf(Wnd::PostviewStartCursor)->geometry(), QRect(-20, 0, 1, 216));
  EXPECT_FALSE(host->IsWindowVisible(Wnd::CurrentCursor));
  host->ShowWindow(Wnd::CurrentCursor, true);
  EXPECT_TRUE(host->IsWindowVisible(Wnd::CurrentCursor));
  host->ShowWindow(Wnd::CurrentCursor, false);
  EXPECT_FALSE(host->IsWindowVisible(Wnd::CurrentCursor));
  EXPECT_FALSE(host->IsControlEnabled(kPlayId));
  host->EnableControl(kPlayId, true);
  EXPECT_TRUE(host->IsControlEnabled(kPlayId));
  EXPECT_EQ(host->WindowOf(Wnd::Ruler)->objectName(), "Ruler");
  // The main window's handle stands for the client widget that holds the controls, not for the
  // top-level window with its menu bar.
  EXPECT_EQ(host->WindowOf(Wnd::Main), window->Client());
}

TEST_F(MainWindowTest, InvalidatingTheContainerRedrawsItsChildrenOnScreen) {
  state.root = dir.Path();
  channel = new LoggerChannel(host.get(), state.ui, nullptr, state.root);
  state.channel = channel;
  window->show();
  // Several passes, because handling one event can queue others, such as the paints that follow a
  // show.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  // What the screen shows of the ruler: blank while no channel is open.
  auto rulerOnScreen = [&] {
    QWidget* ruler = host->WindowOf(Wnd::Ruler);
    // Its visible part: the 750 columns inside the container's client area.
    const QPoint at = ruler->mapTo(window.get(), QPoint(50, 0));
    // Grabbing from the screen shows what has really been painted. Rendering the widget into an
    // image would paint it afresh and pass even if no repaint had reached it.
    return window->screen()->grabWindow(window->winId(), at.x(), at.y(), 750, 20).toImage();
  };
  // Looks at the top pixel row alone and counts pure white pixels, so a tick that reaches that row
  // adds one for each column it covers.
  auto whiteColumns = [](const QImage& image) {
    int n = 0;
    for (int x = 0; x < image.width(); ++x) n += uitest::Pixel(image, x, 0) == qRgb(255, 255, 255);
    return n;
  };
  // The blank ruler must give zero first, otherwise white from another source could satisfy the
  // count at the end.
  ASSERT_EQ(whiteColumns(rulerOnScreen()), 0);
  // The ruler ticks recorded time: the view well inside the recording, before the live minute.
  testsupport::Arrange(*channel).live.liveMinute.assign(100);
  // Each minute is stamped 60 seconds after the one before it; minute 50, for example, lies 50 *
  // 60 = 3,000 seconds after the base time.
  testsupport::StampMinutes(dir.Path(), 40, 20, [](int m) {
    return platform::FileTimeFromUnix(1'393'668'000LL + m * 60, 0);
  });
  channel->timeline->Refresh(100);
  // At 600 positions a minute the view starts at 50 * 600 = 30,000, the beginning of minute 50,
  // well before the live minute 100.
  testsupport::Arrange(*channel).view.startPos.assign(50 * 600);
  testsupport::Arrange(*channel).view.currentPos = channel->view().startPos;
  channel->selectedChannel = 1;
  // The channel was selected by writing the field directly, and the container is what gets
  // invalidated, not the ruler. The ticks can therefore appear only if the redraw reaches the
  // container's children.
  host->Invalidate(Wnd::Container, true);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_GT(whiteColumns(rulerOnScreen()), 40) << "the ruler's ticks are drawn";
  channel->selectedChannel = 0;
}

// Counts the paints a widget is sent.
class PaintCounter final : public QObject {
 public:
  // The filter is installed without handing over ownership. Qt drops it when the counter is
  // destroyed, so a counter on a test's stack may go before the widget does.
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // Qt may merge several update requests into one paint event, so the number tells whether a
    // widget was drawn, not how often a redraw was asked for. That is why the tests compare it
    // with zero.
    if (event->type() == QEvent::Paint) ++paints;
    // Returning false passes the event on to the widget, which still paints as usual.
    return false;
  }
};

TEST_F(MainWindowTest, TheDateBoxAndTheBandAreDrawnAgainOnlyWhenWhatTheyShowChanges) {
  state.root = dir.Path();
  channel = new LoggerChannel(host.get(), state.ui, nullptr, state.root);
  state.channel = channel;
  window->show();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  // The counters watch the surfaces inside the two windows, where the content is drawn, and not
  // the windows around them.
  PaintCounter box(window->DateTime()->Surface());
  PaintCounter band(window->Readout()->Surface());
  auto refresh = [&] {
    // Both counts start from zero on every refresh, so the paints from showing the window or from
    // an earlier step are not charged to this one.
    box.paints = band.paints = 0;
    channel->RefreshView();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  };

  struct Step {
    const char* what;
    std::function<void()> change;
    bool boxDrawn;
    bool bandDrawn;
  };
  // The steps build on one another: the channel opened by the second stays open until the last one
  // closes it. The two middle steps tell the windows apart, since a shift of the start time by a
  // tenth concerns the date box alone and a selection of 50 positions concerns the band alone.
  const Step steps[] = {
      {"closed as at the start", [] {}, false, false},
      {"the channel opens", [&] { channel->selectedChannel = 1; }, true, true},
      {"the time shown moves on a tenth",
       [&] { testsupport::Arrange(*channel).view.startTime += kUnitsPerTenth; }, true, false},
      {"a selection is made",
       [&] {
         testsupport::Arrange(*channel).selection.selEnd =
             channel->view().startPos.plus(50);
       },
       false, true},
      {"the channel closes", [&] { channel->selectedChannel = 0; }, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    refresh();
    EXPECT_EQ(box.paints > 0, step.boxDrawn) << box.paints << " paints of the date box";
    EXPECT_EQ(band.paints > 0, step.bandDrawn) << band.paints << " paints of the band";
    // A second refresh on the same state must paint nothing. It fails if a window is redrawn on
    // every refresh instead of on a difference from what it last showed.
    refresh();
    EXPECT_EQ(box.paints, 0) << "nothing changed, yet the date box was drawn";
    EXPECT_EQ(band.paints, 0) << "nothing changed, yet the band was drawn";
  }
  // The peak loaders must have ended before TearDown releases the channel and takes the fixture
  // apart.
  EXPECT_TRUE(testsupport::WaitForPeakLoaders(channel->peaks())) << "peak loaders still running";
}

TEST_F(MainWindowTest, SentClickOfADisabledStopRunsTheStopCommand) {
  ASSERT_FALSE(host->IsControlEnabled(kStopId));
  // A sent click runs the command before the call returns and in spite of the disabled button. A
  // click through Qt's own button would be ignored in that state.
  host->SendButtonClick(kStopId);
  EXPECT_EQ(ui.ActiveTransportId, kStopId) << "the command table ran the Stop command";

  // Reset, so that the id seen further down can come only from the posted click.
  ui.ActiveTransportId = 0;
  host->PostButtonClick(kStopId);
  EXPECT_EQ(ui.ActiveTransportId, 0) << "posted: not yet";
  QCoreApplication::processEvents();
  EXPECT_EQ(ui.ActiveTransportId, kStopId) << "posted: once the events are handled";
}

TEST_F(MainWindowTest, PostsFromAnyThreadRunOnTheGuiThread) {
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  std::thread poster([&] {
    host->Post([&] {
      ranOn = std::this_thread::get_id();
      // The flag is set after ranOn, so once the loop below sees it true the thread id has been
      // written.
      ran = true;
    });
  });
  // Joining first makes sure the work has been posted before the events are handled. The bounded
  // loop then turns a lost post into a failed expectation rather than a hang.
  poster.join();
  for (int i = 0; i < 100 && !ran; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// ---- The program ------------------------------------------------------------------------

// The viewer built beside the other programs; a test copies it into its own directory, which
// is then its archive root.
fs::path BuiltViewer() { return fs::path(VELMORA_ROOT_DIR) / "Velmora2"; }

// Owns one child process. pid_ is positive from a successful fork until the child's status has
// been collected, and -1 otherwise; Wait and Stop both rely on this so that a process id is not
// signalled or waited for once it has been reaped. Copying is ruled out because two owners would
// stop the same child.
class Program {
 public:
  // Starts program with the extra environment and the arguments; standard error goes to
  // errPath.
  Program(const fs::path& program, const std::vector<std::string>& env, const fs::path& errPath,
          const std::vector<std::string>& args = {}) {
    // The array borrows its strings from program and args, which outlive the execv call, and must
    // end with a null pointer. It is built before the fork, so the child has it ready.
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // putenv keeps the pointer instead of copying the string, which holds here because env
      // exists in the child until execv. The change is made after the fork, so the test's own
      // environment stays as it was.
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
      }
      execv(program.c_str(), argv.data());
      // Reached when execv fails. _exit leaves out the exit handlers and the stdio buffers
      // inherited from the test process, which would otherwise run or be written twice. Wait then
      // reports 127.
      _exit(127);
    }
  }
  ~Program() { Stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status once it has ended by itself within the time, else -1.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      // The child is polled without blocking so that the limit can be kept, and it is looked at
      // before the deadline is checked, so even a very short limit gets one look.
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        // Death by a signal is mapped to 128 plus its number, as shells do: SIGTERM, 15, gives
        // 143. It thus cannot be mistaken for a timeout, which gives -1 and leaves the child
        // running.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Asks with SIGTERM, allows three seconds, then kills and reaps, so no zombie stays behind. It
  // may be called repeatedly: after the first time pid_ is -1 and the destructor's call returns at
  // once.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (Wait(3s) < 0 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // Tells that the fork succeeded and the child has not been reaped, not that the program was
  // executed. A failed execv shows up as the status 127.
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string ReadText(const fs::path& path) {
  // A file that cannot be opened yields an empty string, because the iterator is then at its end
  // from the start.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a build without the viewer reports
    // skipped tests and not failures.
    if (!fs::exists(BuiltViewer())) GTEST_SKIP() << "Velmora2 is not built";
    viewer = fs::path(dir.Path()) / "Velmora2";
    fs::copy_file(BuiltViewer(), viewer);
    fs::permissions(viewer, fs::perms::owner_all);
  }
  void WriteVoiceFile() const {
    // Any voice file maps; a short one speaks silence where clips are missing.
    testsupport::WriteBytes((fs::path(dir.Path()) / "timecall44k1.raw").string(),
                            std::string(44100 * 2, '\0'));
  }
  // Outlives the Program objects, which are locals of the test bodies, so a viewer is stopped
  // before its directory is removed.
  testsupport::TemporaryDirectory dir;
  fs::path viewer;
};

TEST_F(ProgramTest, WithoutTheVoiceFileOnlyTheMessageBoxShowsAndTheProgramEndsWithZero) {
  const fs::path err = fs::path(dir.Path()) / "stderr.txt";
  Program program(viewer,
                  {"QT_QPA_PLATFORM=offscreen", std::string(kMessageTimeoutVariable) + "=100"},
                  err);
  ASSERT_TRUE(program.Started());
  // Had a main window been made, its event loop would still be running.
  const int status = program.Wait(30s);
  // Read after the wait, when the program has ended and its standard error is complete.
  const std::string text = ReadText(err);
  EXPECT_EQ(status, 0) << "the program ends by itself with 0; standard error:\n" << text;
  EXPECT_NE(text.find("message box \"Velmora 2 Unable to Start\": Could not open timecall file "
                      "timecall44k1.raw"),
            std::string::npos)
      << text;
}

// ---- Under Xvfb -------------------------------------------------------------------------

bool OnPath(const char* tool) {
  // command -v is a shell builtin that succeeds when the tool can be found, so the tool itself is
  // not started.
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Reads to the end of the output, so it returns once the command has closed it. Failure to start a
// command and a command that prints nothing both give an empty string, which callers take as "not
// found".
std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

// An X server of its own for the test, on the display number it picks itself.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child keeps just the writing end, which stays open across the exec and whose number is
      // passed to the server as text.
      close(fds[0]);
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      const std::string fd = std::to_string(fds[1]);
      // With -displayfd the server chooses a free display and writes its number to the pipe when
      // it is ready, so tests running side by side do not collide. The screen's width of 1024 is
      // what puts the window at x = 112.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must give up its own writing end. Otherwise, if the server failed to start, the
    // read below would wait forever for an end of file.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // The answer "99" and a newline become ":99". Without an answer the display stays empty, and
    // the fixture skips the test.
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& Display() const { return display_; }

  // Window ids whose name matches the pattern (xdotool's regular expression).
  std::string Search(const std::string& pattern) const {
    // The pattern stands in single quotes so that the shell leaves characters such as $ alone; it
    // must not contain a single quote itself. Callers anchor it with ^ and $, as a plain "Velmora
    // 2" would also match "Velmora 2 Unable to Start".
    return Run("DISPLAY=" + display_ + " xdotool search --name '" + pattern + "' 2>/dev/null");
  }
  std::string WaitFor(const std::string& pattern, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string ids = Search(pattern);
      // Searches at least once and returns the ids one to a line, or an empty string when the time
      // is up.
      if (!ids.empty() || std::chrono::steady_clock::now() > deadline) return ids;
      std::this_thread::sleep_for(100ms);
    }
  }
  std::string Geometry(const std::string& id) const {
    return Run("DISPLAY=" + display_ + " xdotool getwindowgeometry " + id + " 2>/dev/null");
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class XvfbProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked for here
    // before a server is started.
    if (IsSkipped()) return;
    if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    xvfb = std::make_unique<Xvfb>();
    if (xvfb->Display().empty()) GTEST_SKIP() << "Xvfb did not start";
  }
  std::vector<std::string> Environment() const {
    return {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + xvfb->Display(),
            std::string(kMessageTimeoutVariable) + "=1500"};
  }
  // Made in SetUp after the tools have been found. As a fixture member it outlives the test's
  // Program, so the viewer is stopped before its display goes away.
  std::unique_ptr<Xvfb> xvfb;
};

TEST_F(XvfbProgramTest, MainWindowIsVelmora2Of800By440AtItsPlace) {
  WriteVoiceFile();
  Program program(viewer, Environment(), fs::path(dir.Path()) / "stderr.txt");
  const std::string ids = xvfb->WaitFor("^Velmora 2$", 20s);
  ASSERT_FALSE(ids.empty()) << "no window named Velmora 2";
  const std::string id = ids.substr(0, ids.find('\n'));
  const std::string geometry = xvfb->Geometry(id);
  EXPECT_NE(geometry.find("Geometry: 800x440"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Position: 112,20"), std::string::npos)
      << "x = (1024 - 800) / 2, y = 20:\n" << geometry;
}

// The operator's way to a moment on the real program: Ctrl+G, a typed time, Enter switches
// Player on there; Space plays. Seen on the X server's screen: the Player lamp yellow, then the
// Play lamp green, and the Go To dialog gone.
TEST_F(XvfbProgramTest, GoToByTypingATimeSwitchesPlayerOnAndSpacePlays) {
  WriteVoiceFile();
  testsupport::WriteMinutes(dir.Path(), {20, 21, 22});
  using namespace platform::registry;
  ASSERT_TRUE(CreateKey(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1).opened);
  // The position 23 follows the last minute written, 22, so the typed time in minute 21 lies
  // inside the recording.
  ASSERT_TRUE(SetDword(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1,
                       archive::kPositionValue, 23));
  // The sound card: a pipe drained at a card's pace.
  testsupport::PacedDrain card(dir.Path() + "/card.pipe");
  // ALSA's default device becomes a file plugin that copies the raw audio into the pipe and
  // discards the rest in the null device. ALSA reads this file from the home directory, hence the
  // HOME entry below; TZ makes the typed time mean UTC.
  testsupport::WriteBytes(dir.Path() + "/.asoundrc",
                          "pcm.!default {\n type file\n slave.pcm null\n file \"" + dir.Path() +
                              "/card.pipe\"\n format raw\n}\n");
  std::vector<std::string> env = Environment();
  env.push_back("HOME=" + dir.Path());
  env.push_back("TZ=UTC");
  Program program(viewer, env, fs::path(dir.Path()) / "stderr.txt");
  const std::string ids = xvfb->WaitFor("^Velmora 2$", 20s);
  ASSERT_FALSE(ids.empty()) << "no window named Velmora 2";
  const std::string id = ids.substr(0, ids.find('\n'));
  const std::string x = "DISPLAY=" + xvfb->Display() + " ";
  // Without a window manager the focus is given by hand, also after the dialog has gone.
  viewer::Run(x + "xdotool windowfocus --sync " + id);
  viewer::Run(x + "xdotool key ctrl+g");
  const std::string dialogs = xvfb->WaitFor("^Go To$", 30s);
  ASSERT_FALSE(dialogs.empty()) << "Ctrl+G opened no Go To dialog";
  viewer::Run(x + "xdotool windowfocus --sync " + dialogs.substr(0, dialogs.find('\n')));
  viewer::Run(x + "xdotool type --delay 30 '10:21:30'");  // minute 21 is 10:21 UTC
  viewer::Run(x + "xdotool key Return");

  // A lamp of the colour asked for somewhere inside a button's place on the screen.
  const QImage* shot = nullptr;
  QImage screen;
  auto grab = [&] {
    const std::string file = dir.Path() + "/screen.png";
    viewer::Run(x + "import -window root '" + file + "' 2>/dev/null");
    // Loading yields a null image when no screenshot could be made, so the loops below check for
    // that before looking at pixels.
    screen = QImage(QString::fromStdString(file));
    shot = &screen;
  };
  // One matching pixel is enough. QRect's right and bottom are the last column and row inside it,
  // so the inclusive bounds cover the whole place: the Player's 80 columns from 572 run to 651.
  auto lampIn = [&](QRect place, auto lit) {
    for (int y = place.top(); y <= place.bottom(); ++y)
      for (int xx = place.left(); xx <= place.right(); ++xx)
        if (lit(shot->pixel(xx, y))) return true;
    return false;
  };
  // The two colours exclude each other, as yellow needs red above 200 and green needs it below 80.
  // The gaps leave room for shading on the lamp.
  auto yellow = [](QRgb p) { return qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) < 120; };
  auto green = [](QRgb p) { return qGreen(p) > 200 && qRed(p) < 80 && qBlue(p) < 80; };
  // The window stands at (112, 20); its buttons lie below the menu bar, at most 40 rows down.
  const QRect player(112 + 460, 20 + 10, 80, 30 + 40);
  const QRect play(112 + 50, 20 + 300, 30, 30 + 40);
  // Generous deadlines: the machine may be busy, and each look takes a screenshot.
  bool on = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !on && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    grab();
    on = !shot->isNull() && lampIn(player, yellow);
  }
  ASSERT_TRUE(on) << "the Player lamp never lit after Enter";
  // Checked after the lamp has lit, which shows that Enter has been handled.
  EXPECT_TRUE(xvfb->Search("^Go To$").empty()) << "the Go To dialog is still open";
  // This look at the same screenshot gives the later green lamp its meaning: it must come from the
  // Space key.
  EXPECT_FALSE(lampIn(play, green)) << "playing before Space";

  viewer::Run(x + "xdotool windowfocus --sync " + id);
  viewer::Run(x + "xdotool key space");
  bool playing = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !playing && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    grab();
    playing = !shot->isNull() && lampIn(play, green);
  }
  EXPECT_TRUE(playing) << "Space did not play";
  // The lamp shows the state of the interface; the drained bytes show that sound really went out
  // to the device.
  EXPECT_GT(card.Drained(), 0u) << "no audio reached the card";
}

TEST_F(XvfbProgramTest, WithoutTheVoiceFileTheBoxAppearsButNoMainWindow) {
  Program program(viewer, Environment(), fs::path(dir.Path()) / "stderr.txt");
  // Waiting for the box first proves that the program has reached its start-up check, so finding
  // no main window afterwards means something.
  EXPECT_FALSE(xvfb->WaitFor("^Velmora 2 Unable to Start$", 20s).empty()) << "no message box";
  EXPECT_TRUE(xvfb->Search("^Velmora 2$").empty()) << "a main window appeared";
  EXPECT_EQ(program.Wait(30s), 0);
}

TEST_F(XvfbProgramTest, AMistakeInTheConfigurationIsShownInABoxAsWellAsOnStderr) {
  // Started from a desktop's menu: standard error goes where nobody reads it.
  const fs::path conf = fs::path(dir.Path()) / "station.conf";
  // The misspelt key is on the second line, so the message must name the file followed by ":2:".
  testsupport::WriteBytes(conf.string(), "archive = /var/lib/velmora2\narchiv = typo\n");
  const fs::path err = fs::path(dir.Path()) / "stderr.txt";
  Program program(viewer, Environment(), err, {"--config", conf.string()});
  EXPECT_FALSE(xvfb->WaitFor("^Velmora 2 Unable to Start$", 20s).empty()) << "no message box";
  EXPECT_TRUE(xvfb->Search("^Velmora 2$").empty()) << "a main window appeared";
  EXPECT_NE(ReadText(err).find(conf.string() + ":2: unknown key \"archiv\""), std::string::npos)
      << ReadText(err);
  // The exit status is not part of this test, so the program is stopped without waiting for the
  // box to close.
  program.Stop();
}

TEST_F(XvfbProgramTest, AVoiceFileOfTheWrongSizeIsToldOnceAndTheViewerRunsOn) {
  // 1,001 bytes: it opens, but most clips lie beyond its end.
  const fs::path voice = fs::path(dir.Path()) / "timecall44k1.raw";
  testsupport::WriteBytes(voice.string(), std::string(1001, '\0'));
  const fs::path err = fs::path(dir.Path()) / "stderr.txt";
  Program program(viewer, Environment(), err);
  EXPECT_FALSE(xvfb->WaitFor("^Velmora 2 Timecall File$", 20s).empty()) << "nothing was said";
  EXPECT_FALSE(xvfb->WaitFor("^Velmora 2$", 20s).empty()) << "the main window did not appear";
  // Here -1 is the wanted result: the second ran out with the child still alive.
  EXPECT_EQ(program.Wait(1s), -1) << "the viewer ended instead of running on";
  const std::string text = ReadText(err);
  EXPECT_NE(text.find("The timecall file " + voice.string() +
                      " is 1,001 bytes long instead of 10,522,260 bytes: timecalls will be "
                      "incomplete."),
            std::string::npos)
      << text;
  program.Stop();
}

}  // namespace
}  // namespace viewer
