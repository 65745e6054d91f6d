// Going straight to a moment and the keyboard, as the operator meets them: the "Go To" dialog
// with typed text (dates, times alone, moments outside the recording, nonsense), and every key
// with the enable rule of its button; the proposed clip name and the clipboard's clip file.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/StampedMinutes.h"
#include "tests/viewer/ui/CommandTestSupport.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/ui/Commands.h"
#include "viewer/ui/ExportDialog.h"
#include "viewer/ui/GoToDialog.h"
#include "viewer/ui/KeyboardMap.h"
#include "viewer/timeline/SelectionReadout.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

using testsupport::MinuteStamp;

constexpr int kLiveMinute = 300;
constexpr int32_t kMinute = 600;  // tenths

// The recorder is in minute 300 of a fixture archive whose minute m is stamped 10:00 UTC on
// 1 March 2014 plus m minutes: minute 299 is 15:59 local (one hour east of UTC).
class GoToAndKeysTest : public testsupport::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    if (HasFatalFailure()) return;
    testsupport::WriteMinutes(dir.Path(), {298, 299});
    // Minutes 200 .. 297 have only their stamps: time to go to, no audio to play.
    testsupport::StampMinutes(dir.Path(), 200, 98, MinuteStamp);
    using namespace platform::registry;
    ASSERT_TRUE(CreateKey(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1).opened);
    ASSERT_TRUE(SetDword(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1,
                         archive::kPositionValue, kLiveMinute));
    channel->PollLivePosition();
    for (int id : {kStopId, kPlayId, kPauseId, kTimecallId, kSaveToClipboardId, kSaveToFileId}) {
      host.EnableControl(id, false);
    }
    InstallKeyboard(&mainWindow, state);
    mainWindow.resize(200, 100);
    mainWindow.show();
    mainWindow.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&mainWindow)) << "the window never became active";
  }

  // Runs the "Go To" command, typing `text` and Enter; what the dialog said when it stayed
  // open (it is then cancelled), empty when it closed.
  std::string GoTo(const std::string& text) {
    std::string said;
    bool seen = false;
    testsupport::ModalWatcher watcher([&](QWidget* w) {
      auto* dialog = qobject_cast<QDialog*>(w);
      auto* goTo = dynamic_cast<GoToDialog*>(w);
      if (goTo == nullptr) {
        if (dialog) dialog->reject();
        return;
      }
      seen = true;
      EXPECT_EQ(goTo->windowTitle(), "Go To");
      QTest::keyClicks(goTo->Line(), QString::fromStdString(text));
      QTest::keyClick(goTo->Line(), Qt::Key_Return);
      if (goTo->isVisible()) {
        said = goTo->Message()->isVisible() ? goTo->Message()->text().toStdString() : "(silent)";
        goTo->reject();
      }
    });
    OnCommand(state, kGoToId);
    EXPECT_TRUE(seen) << "no Go To dialog";
    return said;
  }

  void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // A closed dialog hands the focus back to the main window, as the window system would.
    if (!mainWindow.isActiveWindow()) {
      mainWindow.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&mainWindow));
    }
    QTest::keyClick(&mainWindow, static_cast<Qt::Key>(key), modifiers);
  }

  uitest::TestTimeZone zone;
};

TEST_F(GoToAndKeysTest, GoToADateSwitchesPlayerOnAndPutsTheMomentAQuarterIn) {
  ui.SpanMinutes = 60;
  ui.SpanButtonId = kHourSpanId;
  EXPECT_EQ(GoTo("2014-03-01 15:30:00"), "");
  EXPECT_EQ(ui.SelectedChannelId, kPlayerButtonId) << "Player was not switched on";
  EXPECT_EQ(channel->view().startPos.value, 270 * kMinute);
  EXPECT_EQ(channel->view().currentPos.value, 270 * kMinute);
  EXPECT_EQ(channel->view().startX, 150);
  EXPECT_EQ(channel->view().currentX, 150);
  EXPECT_EQ(channel->selection().selStart.value, channel->selection().selEnd.value)
      << "the selection is not empty";
  EXPECT_FALSE(host.IsControlEnabled(kSaveToClipboardId));
  EXPECT_FALSE(host.IsControlEnabled(kSaveToFileId));
  EXPECT_EQ(ui.SpanMinutes, 60) << "go-to keeps the span";
}

// A moment before the recording: the dialog offers the recorded audio nearest it, and its
// button goes there.
TEST_F(GoToAndKeysTest, AMomentThatIsNotRecordedOffersTheNearestRecordedAudio) {
  std::string offered;
  testsupport::ModalWatcher watcher([&](QWidget* w) {
    auto* goTo = dynamic_cast<GoToDialog*>(w);
    if (goTo == nullptr) {
      if (auto* dialog = qobject_cast<QDialog*>(w)) dialog->reject();
      return;
    }
    QTest::keyClicks(goTo->Line(), QStringLiteral("2014-03-01 13:19"));
    QTest::keyClick(goTo->Line(), Qt::Key_Return);
    auto* button = goTo->findChild<QPushButton*>(QStringLiteral("GoToOffer0"));
    if (button == nullptr || goTo->findChild<QPushButton*>(QStringLiteral("GoToOffer1")) != nullptr) {
      goTo->reject();
      return;
    }
    offered = button->text().toStdString();
    button->click();
  });
  OnCommand(state, kGoToId);
  EXPECT_EQ(offered, "Go to 2014-03-01 14:20:00.0 (after)");
  EXPECT_EQ(ui.SelectedChannelId, kPlayerButtonId) << "Player was not switched on";
  EXPECT_EQ(channel->view().startPos.value, 200 * kMinute);
}

TEST_F(GoToAndKeysTest, TypedMomentsGoWhereTheyAreRecordedOrSayWhyNot) {
  struct Case {
    const char* text;
    int32_t position;  // -1: the dialog says `said` and nothing moves
    const char* said;
  };
  const Case cases[] = {
      {"2014-03-01 15:58", 298 * kMinute, ""},
      {"2014-03-01 15:58:30.5", 298 * kMinute + 305, ""},
      {"15:58:30", 298 * kMinute + 300, ""},  // a time alone: today's, the latest recorded
      {"16:30", -1, "2014-02-28 16:30:00 is not in the recording"},  // before the ring began
      {"2014-03-01 13:19", -1, "2014-03-01 13:19:00 is not in the recording"},  // before minute 200
      {"2014-03-01 16:00", -1, "2014-03-01 16:00:00 is not in the recording"},  // the live minute
      {"2014-03-02 09:00", -1, "2014-03-02 09:00:00 is not in the recording"},
      {"2013-01-01 09:00", -1, "2013-01-01 09:00:00 is not in the recording"},
      {"yesterday", -1, "Type a moment as YYYY-MM-DD HH:MM:SS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (ui.SelectedChannelId != 0) OnCommand(state, kPlayerButtonId);  // off again
    ASSERT_EQ(ui.SelectedChannelId, 0);
    const std::string said = GoTo(c.text);
    if (c.position < 0) {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      EXPECT_EQ(ui.SelectedChannelId, 0) << "Player switched on for a moment that is not there";
      continue;
    }
    EXPECT_EQ(said, "");
    EXPECT_EQ(channel->view().startPos.value, c.position);
  }
}

TEST_F(GoToAndKeysTest, EveryKeyDoesWhatItsButtonDoesAndOnlyWhenItIsEnabled) {
  // Player off: the transport keys and the nudges find their buttons disabled.
  Key(Qt::Key_Space);
  Key(Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(ui.ActiveTransportId, 0);
  EXPECT_FALSE(channel->playback().playing);
  EXPECT_EQ(channel->selectedChannel, 0);

  OnCommand(state, kPlayerButtonId);
  const int32_t start = 299 * kMinute;
  ASSERT_EQ(channel->view().startPos.value, start);

  struct Case {
    const char* what;
    int key;
    Qt::KeyboardModifiers modifiers;
    int32_t startPos;  // -1: unchanged
    int span;          // 0: unchanged
  };
  const Case moves[] = {
      {"Shift+Left: a second earlier", Qt::Key_Left, Qt::ShiftModifier, start - 10, 0},
      {"Ctrl+Left: a tenth earlier", Qt::Key_Left, Qt::ControlModifier, start - 11, 0},
      {"Ctrl+Shift+Right: a tenth later", Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier,
       start - 10, 0},
      {"Shift+Right: a second later", Qt::Key_Right, Qt::ShiftModifier, start, 0},
      {"Left: a span back", Qt::Key_Left, Qt::NoModifier, start - kMinute, 0},
      {"Right: a span forward", Qt::Key_Right, Qt::NoModifier, start, 0},
      {"Right at the live edge stays", Qt::Key_Right, Qt::NoModifier, start, 0},
      {"2: ten minutes", Qt::Key_2, Qt::NoModifier, -1, 10},
      {"3: one hour", Qt::Key_3, Qt::NoModifier, -1, 60},
      {"4: one day", Qt::Key_4, Qt::NoModifier, -1, 1440},
      {"1: one minute", Qt::Key_1, Qt::NoModifier, -1, 1},
  };
  for (const Case& c : moves) {
    Key(c.key, c.modifiers);
    if (c.startPos >= 0) {
      EXPECT_EQ(channel->view().startPos.value, c.startPos) << c.what;
    }
    if (c.span != 0) {
      EXPECT_EQ(ui.SpanMinutes, c.span) << c.what;
    }
  }
  // A nudge never leaves the recording: the live minute is not in it.
  for (int i = 0; i < 70; ++i) Key(Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(channel->view().startPos.value, kLiveMinute * kMinute - 1);

  Key(Qt::Key_Space);
  EXPECT_EQ(ui.ActiveTransportId, kPlayId) << "Space plays when stopped";
  EXPECT_TRUE(channel->playback().playing);
  Key(Qt::Key_Space);
  EXPECT_TRUE(ui.Paused) << "Space pauses while playing";
  EXPECT_FALSE(channel->playback().playing);
  Key(Qt::Key_Space);
  EXPECT_FALSE(ui.Paused) << "Space lets paused audio go on";
  EXPECT_TRUE(channel->playback().playing);
  Key(Qt::Key_Escape);
  EXPECT_EQ(ui.ActiveTransportId, kStopId) << "Escape stops";
  EXPECT_FALSE(channel->playback().playing);
}

TEST_F(GoToAndKeysTest, CopySaveAndGoToKeysOpenTheirWindowsAndTheSaveDialogProposesAName) {
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(dir.Path() + "/cache"));
  OnCommand(state, kPlayerButtonId);
  std::vector<std::string> opened;
  QString proposed;
  testsupport::ModalWatcher watcher(
      [&](QWidget* w) {
        if (auto* chooser = qobject_cast<QFileDialog*>(w)) {
          opened.push_back("save");
          const QStringList files = chooser->selectedFiles();
          if (!files.isEmpty()) proposed = QFileInfo(files.front()).fileName();
          chooser->reject();
        } else if (dynamic_cast<GoToDialog*>(w) != nullptr) {
          opened.push_back("go to");
          static_cast<QDialog*>(w)->reject();
        }
      },
      [&](QWidget* w) {
        if (w->objectName() == kProgressDialogName) opened.push_back("copy");
      });

  // Nothing selected: the export buttons are disabled and their keys do nothing.
  Key(Qt::Key_C, Qt::ControlModifier);
  Key(Qt::Key_S, Qt::ControlModifier);
  EXPECT_TRUE(opened.empty());

  Select(299 * kMinute, 299 * kMinute + 300);
  host.EnableControl(kSaveToClipboardId, true);
  host.EnableControl(kSaveToFileId, true);
  Key(Qt::Key_S, Qt::ControlModifier);
  Key(Qt::Key_C, Qt::ControlModifier);
  Key(Qt::Key_G, Qt::ControlModifier);
  EXPECT_EQ(opened, (std::vector<std::string>{"save", "copy", "go to"}));
  EXPECT_EQ(proposed, "2014-03-01 15-59-00 30s.wav");

  // The clipboard holds the sound and the same sound as a file in the cache directory.
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->hasFormat(kWaveMimeType));
  ASSERT_TRUE(data->hasUrls()) << data->formats().join(",").toStdString();
  const QString file = data->urls().value(0).toLocalFile();
  EXPECT_EQ(QFileInfo(file).fileName(), "2014-03-01 15-59-00 30s.wav");
  EXPECT_TRUE(file.startsWith(QString::fromStdString(dir.Path() + "/cache/"))) << file.toStdString();
  EXPECT_EQ(QByteArray::fromStdString(testsupport::ReadBytes(file.toStdString())),
            data->data(kWaveMimeType))
      << "the file is not the clipboard's sound";
  EXPECT_EQ(data->data(kGnomeCopiedFilesMimeType),
            "copy\n" + QUrl::fromLocalFile(file).toEncoded());
  qunsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace viewer

namespace viewer {
namespace {

// A hundred minutes recorded: up to the hour span they fill more than the display, which ends at
// the live edge; at the Day span the recording is shown from its oldest minute at the left end,
// where the start position is, not as a black view with the recording at the far right.
TEST_F(GoToAndKeysTest, TheViewOpensWithTheStartPositionAndTheRecordingInside) {
  struct Case {
    int spanButton;
    int span;
    bool fromOldest;
  };
  for (const Case& c : {Case{kDaySpanId, 1440, true}, Case{kHourSpanId, 60, false},
                        Case{kTenMinuteSpanId, 10, false}, Case{kMinuteSpanId, 1, false}}) {
    SCOPED_TRACE(c.span);
    OnCommand(state, c.spanButton);
    OnCommand(state, kPlayerButtonId);  // on
    const ColumnRange range = channel->RecordedRange();
    EXPECT_GE(channel->view().startX, 0);
    EXPECT_LT(channel->view().startX, 600) << "the start position is off the display";
    EXPECT_LE(range.end, 600) << "the display shows time after the live edge";
    if (c.fromOldest) {
      EXPECT_EQ(channel->view().startPos.value, 200 * kMinute) << "not the oldest recorded minute";
      EXPECT_EQ(channel->view().startX, 0);
      EXPECT_EQ(range.first, 0) << "the recording does not start at the display's left end";
      EXPECT_NEAR(range.end, 100 * kMinute / c.span, 1)
          << "the live edge is not where the recording ends";
    } else {
      EXPECT_EQ(channel->view().startPos.value, 299 * kMinute) << "not the last completed minute";
      EXPECT_GE(range.end, 599 - 600 / c.span) << "the live edge is not at the display's right end";
    }
    OnCommand(state, kPlayerButtonId);  // off
  }
}

TEST_F(GoToAndKeysTest, ASpanChangeKeepsThePlayHeadsColumnUnlessTheViewWouldPassTheLiveEdge) {
  OnCommand(state, kPlayerButtonId);
  // 1000 minutes before the live edge (more than 300 columns of a day) at column 300: the
  // column stays at every span.
  testsupport::Arrange(*channel).view.startX = 300;
  (void)channel->Seek(RingValue(int64_t{kLiveMinute - 1000} * kMinute, kRingTenths));
  for (int id : {kDaySpanId, kHourSpanId, kMinuteSpanId}) {
    OnCommand(state, id);
    EXPECT_EQ(channel->view().currentX, 300) << "span " << ui.SpanMinutes;
    EXPECT_EQ(channel->view().startX, 300) << "span " << ui.SpanMinutes;
  }
  // Half a minute before the live edge at column 100: at ten minutes the edge would stand at
  // column 103, so the view moves to end there.
  testsupport::Arrange(*channel).view.startX = 100;
  (void)channel->Seek(RingValue(kLiveMinute * kMinute - 300, kRingTenths));
  OnCommand(state, kTenMinuteSpanId);
  EXPECT_EQ(channel->view().currentX, 570);
  EXPECT_EQ(channel->RecordedRange().end, 600);
}

TEST_F(GoToAndKeysTest, TheReadoutTellsTheSelectionOrWhatIsPlaying) {
  EXPECT_EQ(SelectionReadoutText(*channel), "") << "Player off";
  OnCommand(state, kPlayerButtonId);
  EXPECT_EQ(SelectionReadoutText(*channel), "Start  2014-03-01 15:59:00.0");
  Select(298 * kMinute + 305, 299 * kMinute + 5);
  EXPECT_EQ(SelectionReadoutText(*channel),
            "Selection  2014-03-01 15:58:30.5  to  2014-03-01 15:59:00.5    length 0:00:30.0");
  // While audio runs, the moment being played.
  testsupport::Arrange(*channel).playback.playing = true;
  testsupport::Arrange(*channel).view.currentPos.assign(299 * kMinute + 123);
  EXPECT_EQ(SelectionReadoutText(*channel), "Playing  2014-03-01 15:59:12.3");
  testsupport::Arrange(*channel).playback.playing = false;

  // Every refresh has the band look at its text (it is drawn again only when the text
  // changes: MainWindowTest), and has nothing else drawn for it.
  host.invalidations.clear();
  host.textRefreshes = 0;
  channel->RefreshView();
  channel->RefreshView();
  EXPECT_EQ(host.textRefreshes, 2);
  int readouts = 0;
  for (const auto& call : host.invalidations) readouts += call.window == Wnd::Readout;
  EXPECT_EQ(readouts, 0) << "the band is drawn again only by itself";
}

}  // namespace
}  // namespace viewer

namespace viewer {
namespace {

// The recorder completes minute 300 (and goes on in 301), as the one-second poll finds it.
void CompleteMinute(const std::string& root, LoggerChannel* channel, int minute) {
  testsupport::StampMinutes(root, minute, 1, MinuteStamp);
  using namespace platform::registry;
  ASSERT_TRUE(SetDword(root, kLocalMachine, archive::kPositionKeyLogger1, archive::kPositionValue,
                       static_cast<uint32_t>(minute + 1)));
  channel->PollLivePosition();
}

// A view at the live edge follows it. At the Hour span the play head keeps its start position
// and the view pages under it by the minute's ten columns; at the minute span the start position
// the viewer placed moves on to the minute just completed, unless the operator has chosen one
// or audio is under way.
TEST_F(GoToAndKeysTest, TheViewFollowsTheLiveEdgeWhileItIsAtIt) {
  OnCommand(state, kHourSpanId);
  OnCommand(state, kPlayerButtonId);
  ASSERT_EQ(channel->view().startPos.value, 299 * kMinute);
  ASSERT_EQ(channel->view().startX, 590);
  host.scrolls.clear();
  CompleteMinute(dir.Path(), channel, 300);
  EXPECT_EQ(channel->view().startPos.value, 299 * kMinute) << "the start position moved";
  EXPECT_EQ(channel->view().startX, 580) << "the view did not page with the live edge";
  EXPECT_EQ(channel->RecordedRange().end, 600) << "the live edge is not at the right end";
  EXPECT_NE(std::find(host.scrolls.begin(), host.scrolls.end(),
                      testsupport::ScrollCall{Wnd::Display, -10}),
            host.scrolls.end());
  OnCommand(state, kPlayerButtonId);  // off

  OnCommand(state, kMinuteSpanId);
  OnCommand(state, kPlayerButtonId);
  ASSERT_EQ(channel->view().startPos.value, 300 * kMinute);
  CompleteMinute(dir.Path(), channel, 301);
  EXPECT_EQ(channel->view().startPos.value, 301 * kMinute) << "the placed start stayed behind";
  EXPECT_EQ(channel->view().startX, 0);
  EXPECT_EQ(channel->RecordedRange().end, 600);

  // Chosen by the operator (a nudge), the start position holds the view.
  channel->NudgeStartPosition(10);
  const int32_t chosen = channel->view().startPos.value;
  CompleteMinute(dir.Path(), channel, 302);
  EXPECT_EQ(channel->view().startPos.value, chosen) << "a chosen start position was moved";
}

}  // namespace
}  // namespace viewer

namespace viewer {
namespace {

// A selection made from the keyboard, as editors make one: the start position moved with the
// nudges, I and O at it; an O before the start takes the start with it; the export buttons
// follow, and Play plays the selection from its start. P switches the Player, T the timecalls.
TEST_F(GoToAndKeysTest, IAndOSelectAtTheStartPositionAndPAndTSwitchPlayerAndTimecalls) {
  Key(Qt::Key_I);  // no channel: nothing to select in
  EXPECT_TRUE(channel->selection().Empty());
  Key(Qt::Key_P);
  ASSERT_EQ(channel->selectedChannel, 1) << "P did not switch the Player on";
  const int32_t start = 299 * kMinute;
  ASSERT_EQ(channel->view().startPos.value, start);

  for (int i = 0; i < 3; ++i) Key(Qt::Key_Left, Qt::ShiftModifier);  // 3 s earlier
  Key(Qt::Key_I);
  EXPECT_EQ(channel->selection().selStart.value, start - 30);
  EXPECT_TRUE(channel->selection().Empty()) << "the end is not left before the start";
  EXPECT_FALSE(host.IsControlEnabled(kSaveToClipboardId));
  for (int i = 0; i < 2; ++i) Key(Qt::Key_Right, Qt::ShiftModifier);
  Key(Qt::Key_O);
  EXPECT_EQ(channel->selection().selStart.value, start - 30);
  EXPECT_EQ(channel->selection().selEnd.value, start - 10);
  EXPECT_EQ(channel->view().startPos.value, start - 30) << "Play would not play the selection";
  EXPECT_TRUE(host.IsControlEnabled(kSaveToClipboardId));
  EXPECT_TRUE(host.IsControlEnabled(kSaveToFileId));

  // Out before the selection's start: an empty selection there.
  const int32_t before = channel->view().startPos.value;
  testsupport::Arrange(*channel).selection.selStart.value = before + 50;
  testsupport::Arrange(*channel).selection.selEnd.value = before + 80;
  Key(Qt::Key_O);
  EXPECT_EQ(channel->selection().selStart.value, before);
  EXPECT_EQ(channel->selection().selEnd.value, before);
  EXPECT_FALSE(host.IsControlEnabled(kSaveToFileId));

  const bool timecalls = ui.TimecallsOn;
  Key(Qt::Key_T);
  EXPECT_NE(ui.TimecallsOn, timecalls) << "T did not switch the timecalls";
  Key(Qt::Key_P);
  EXPECT_EQ(channel->selectedChannel, 0) << "P did not switch the Player off";

  OnCommand(state, kAboutMenuId);
  ASSERT_FALSE(host.messages.empty());
  for (const char* key : {"I / O", "P\t", "T\t"}) {
    EXPECT_NE(host.messages.back().text.find(key), std::string::npos) << key << " is not listed";
  }
}

}  // namespace
}  // namespace viewer
