// The command table of the main window on a channel of a recording host: enable states,
// cursors and transport state of each command, with and without a channel, the timers, the
// About box and the Recorder button without a service.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Registry.h"
#include "tests/viewer/ui/CommandTestSupport.h"
#include "viewer/ui/Commands.h"
#include "viewer/ui/ExportDialog.h"
#include "viewer/ui/KeyboardMap.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

using testsupport::MessageCall;

// Each test drives OnCommand or OnTimer directly and reads the effect from three places: the
// interface state (ui), the channel, and the recording host. No real window or button takes part,
// so the enable and visibility checks ask the host what the command told it.
class CommandsTest : public testsupport::CommandFixture {
 protected:
  // The base SetUp has to come first: it makes the temporary directory and the channel, and the
  // registry writes below go under that directory.
  void SetUp() override {
    CommandFixture::SetUp();
    // The recorder is in minute 300; the channel opens on minute 299.
    using namespace platform::registry;
    // The key must exist before its value is set. Both are written before a test opens the
    // channel, because opening picks the minute before the published one: 300 gives 299.
    ASSERT_TRUE(CreateKey(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1).opened);
    ASSERT_TRUE(SetDword(dir.Path(), kLocalMachine, archive::kPositionKeyLogger1,
                         archive::kPositionValue, 300));
    // The start-up's enable states (the channel is off).
    for (int id : {kStopId, kPlayId, kPauseId, kTimecallId, kSaveToClipboardId, kSaveToFileId}) {
      // A known starting point: a control a test later finds enabled was enabled by a command or
      // by the test itself.
      host.EnableControl(id, false);
    }
  }
  bool Enabled(int id) const { return host.IsControlEnabled(id); }
  // A window that was never passed to ShowWindow counts as hidden, so a false result alone does
  // not prove that a command hid it.
  bool Shown(Wnd w) const { return host.IsWindowVisible(w); }
};

// Switching the channel on leaves it stopped: Stop is the active transport button, and only the
// cursors that mark the start position show. The current cursor stays away until Play.
TEST_F(CommandsTest, PlayerOnEnablesTheTransportAndShowsTheStartCursors) {
  OnCommand(state, kPlayerButtonId);
  EXPECT_EQ(ui.SelectedChannelId, kPlayerButtonId);
  EXPECT_EQ(channel->selectedChannel, 1) << "channel 1 is not open";
  EXPECT_EQ(ui.ActiveTransportId, kStopId) << "Stop is not drawn active";
  EXPECT_TRUE(Enabled(kStopId));
  EXPECT_TRUE(Enabled(kPlayId));
  EXPECT_TRUE(Enabled(kTimecallId));
  EXPECT_FALSE(Enabled(kPauseId)) << "Pause must stay disabled until Play";
  EXPECT_TRUE(Shown(Wnd::StartCursor));
  EXPECT_TRUE(Shown(Wnd::PostviewStartCursor));
  EXPECT_FALSE(Shown(Wnd::CurrentCursor));
}

// Play runs first so that the current cursor is really on screen. The ASSERT on it keeps the
// hidden checks at the end from passing on a cursor that never appeared.
TEST_F(CommandsTest, PressingTheLitPlayerSwitchesTheChannelOffAndHidesEveryCursor) {
  OnCommand(state, kPlayerButtonId);
  OnCommand(state, kPlayId);
  ASSERT_TRUE(Shown(Wnd::CurrentCursor));
  OnCommand(state, kPlayerButtonId);
  EXPECT_EQ(ui.SelectedChannelId, 0);
  EXPECT_EQ(channel->selectedChannel, 0) << "the channel is still open";
  EXPECT_EQ(ui.ActiveTransportId, 0);
  // The two Save controls were already off and nothing is selected here, so for them this checks
  // only that switching off does not enable them.
  for (int id : {kStopId, kPlayId, kPauseId, kTimecallId, kSaveToClipboardId, kSaveToFileId}) {
    EXPECT_FALSE(Enabled(id)) << "control " << id << " still enabled with the channel off";
  }
  for (Wnd w : {Wnd::CurrentCursor, Wnd::StartCursor, Wnd::PostviewStartCursor}) {
    EXPECT_FALSE(Shown(w)) << "a cursor is still shown with the channel off";
  }
}

TEST_F(CommandsTest, PlayIsIgnoredWhilePausedAndPauseAgainResumes) {
  OnCommand(state, kPlayerButtonId);
  OnCommand(state, kPlayId);
  EXPECT_TRUE(channel->playback().playing);
  EXPECT_EQ(ui.ActiveTransportId, kPlayId);
  EXPECT_TRUE(Enabled(kPauseId));
  EXPECT_TRUE(Shown(Wnd::CurrentCursor));
  EXPECT_FALSE(Enabled(kTimecallId)) << "timecalls can be switched while audio runs";

  OnCommand(state, kPauseId);
  EXPECT_TRUE(ui.Paused);
  EXPECT_FALSE(channel->playback().playing);
  OnCommand(state, kPlayId);
  EXPECT_FALSE(channel->playback().playing) << "Play resumed a paused channel";
  EXPECT_TRUE(ui.Paused);

  OnCommand(state, kPauseId);
  EXPECT_FALSE(ui.Paused);
  EXPECT_TRUE(channel->playback().playing) << "Pause again did not resume";
}

TEST_F(CommandsTest, StopWhilePausedClearsThePauseAndReturnsToTheStart) {
  OnCommand(state, kPlayerButtonId);
  // A copy, taken before Play, to compare with the position after Stop.
  const RingValue start = channel->view().startPos;
  OnCommand(state, kPlayId);
  OnCommand(state, kPauseId);
  ASSERT_TRUE(ui.Paused);
  // Moves the head 37 tenths of a second, for example from 179,400 (minute 299 times 600) to
  // 179,437. Without a forced distance the head might still be at the start, and the check after
  // Stop would prove nothing.
  testsupport::Arrange(*channel).view.currentPos.add(37);  // as if it had played a little
  OnCommand(state, kStopId);
  EXPECT_FALSE(ui.Paused);
  EXPECT_FALSE(channel->playback().playing);
  EXPECT_EQ(channel->view().currentPos.value, start.value) << "Stop did not return to the start";
  EXPECT_EQ(ui.ActiveTransportId, kStopId);
  EXPECT_FALSE(Enabled(kPauseId));
  EXPECT_TRUE(Enabled(kTimecallId));
  EXPECT_FALSE(Shown(Wnd::CurrentCursor));
  // Play is ignored while paused, so this press also shows that Stop left no pause behind.
  OnCommand(state, kPlayId);
  EXPECT_TRUE(channel->playback().playing) << "Play after Stop must play";
}

// No card (the device does not open): Play says so in a box naming the device and ALSA's
// reason, and the transport stays stopped (no lamp on Play, no Pause, no cursor, nothing
// playing); once a card is there, the next Play opens it and plays from the start position.
TEST_F(CommandsTest, PlayWithNoPlaybackDeviceSaysSoAndStaysStopped) {
  // Gives the minute the channel opens on a recording, so that the last Play has audio to queue.
  testsupport::WriteMinutes(dir.Path(), {299});
  // The fixture's SetUp plugs the device in, so it is taken away here, before the first Play tries
  // to open it.
  testsupport::PlaybackHome::Get().Unplug();
  OnCommand(state, kPlayerButtonId);
  const RingValue start = channel->view().startPos;
  // The second press shows that a failed Play leaves nothing behind that would silence or alter
  // the next one. Messages are cleared each round, so the count of one is per press.
  for (int press : {kPlayId, kPlayId}) {
    host.messages.clear();
    OnCommand(state, press);
    ASSERT_EQ(host.messages.size(), 1u) << "Play without a device said nothing";
    const MessageCall& box = host.messages[0];
    EXPECT_EQ(box.caption, "Cannot play");
    EXPECT_EQ(box.icon, MessageIcon::Error);
    EXPECT_NE(box.text.find("\"default\" cannot be opened"), std::string::npos) << box.text;
    // The test's "default" is the file plugin over a slave that does not exist.
    EXPECT_NE(box.text.find("velmora_no_such_device"), std::string::npos)
        << "the box does not give ALSA's reason: " << box.text;
    EXPECT_FALSE(channel->playback().playing);
    EXPECT_EQ(ui.ActiveTransportId, kStopId) << "Play is lit with nothing playing";
    EXPECT_FALSE(Enabled(kPauseId));
    EXPECT_TRUE(Enabled(kTimecallId));
    EXPECT_FALSE(Shown(Wnd::CurrentCursor)) << "a play head that never moves";
  }
  // Handles whatever the failed presses may have posted to the host, so that a late Stop click
  // would be seen by the next check.
  host.Pump();
  EXPECT_TRUE(host.postedClicks.empty()) << "Stop pressed as if something had played out";

  testsupport::PlaybackHome::Get().Plug();
  // The box from the second failed press is still in the list and would fail the check below.
  host.messages.clear();
  OnCommand(state, kPlayId);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_TRUE(channel->playback().playing);
  EXPECT_EQ(ui.ActiveTransportId, kPlayId);
  // Positions are in tenths of a second, the walk's start in minutes: 179,400 / 600 = 299.
  EXPECT_EQ(channel->playback().startMinute.value, start.value / kTenthsPerMinute)
      << "the walk did not start again at the start position";
  EXPECT_GT(channel->playback().BuffersOut(), 0) << "nothing queued on the device now opened";
}

TEST_F(CommandsTest, ChoosingTheChosenSpanStillEmptiesThePeakCache) {
  OnCommand(state, kPlayerButtonId);
  // Peaks are filled by loaders running in the background. Waiting for them makes sure the cache
  // is filled before the command, so that empty slots afterwards are the command's doing.
  ASSERT_TRUE(testsupport::WaitForPeakLoaders(channel->peaks()));
  ASSERT_NE(channel->peaks()[2], nullptr) << "opening did not fill the cache";
  // Opening may have invalidated the waveform too. Dropping those calls leaves only the ones the
  // span button causes.
  host.ClearCalls();
  OnCommand(state, kMinuteSpanId);
  EXPECT_EQ(ui.SpanMinutes, 1);
  EXPECT_EQ(ui.SpanButtonId, kMinuteSpanId);
  for (PeakBlock* slot : channel->peaks().Slots()) EXPECT_EQ(slot, nullptr) << "cache not emptied";
  EXPECT_NE(std::find(host.invalidations.begin(), host.invalidations.end(),
                      testsupport::InvalidateCall{Wnd::Container, true}),
            host.invalidations.end())
      << "the waveform was not repainted to refill";
}

// The channel stays closed throughout: the span is interface state and can be set without an open
// channel.
TEST_F(CommandsTest, SpanButtonsSetTheSpanAndRepaintTheOldAndNewButton) {
  struct Case {
    int id, minutes;
  };
  for (Case c : {Case{kDaySpanId, 1440}, Case{kHourSpanId, 60}, Case{kTenMinuteSpanId, 10},
                 Case{kMinuteSpanId, 1}}) {
    // Read before the command, which overwrites it. In the second round, for example, this is the
    // day button and c.id the hour button, and both must be repainted.
    const int previous = ui.SpanButtonId;
    host.repaintedControls.clear();
    OnCommand(state, c.id);
    EXPECT_EQ(ui.SpanMinutes, c.minutes) << "span button " << c.id;
    EXPECT_EQ(ui.SpanButtonId, c.id);
    EXPECT_NE(std::find(host.repaintedControls.begin(), host.repaintedControls.end(), previous),
              host.repaintedControls.end());
    EXPECT_NE(std::find(host.repaintedControls.begin(), host.repaintedControls.end(), c.id),
              host.repaintedControls.end());
  }
}

// The hour span makes one step 60 minutes: 299 - 60 = 239, and back to 299. Dividing by 600 turns
// tenths of a second into whole minutes.
TEST_F(CommandsTest, StepsMoveByTheSpanAndClearTheSelection) {
  OnCommand(state, kHourSpanId);
  OnCommand(state, kPlayerButtonId);  // at minute 299, live 300
  // Enabled by hand, since no selection is made here. They would otherwise be off from SetUp, and
  // the checks after the step would pass without it doing anything.
  host.EnableControl(kSaveToClipboardId, true);
  host.EnableControl(kSaveToFileId, true);
  OnCommand(state, kMoveLeftId);
  EXPECT_EQ(channel->view().currentPos.value / 600, 239) << "Step backward did not move an hour";
  // Equal ends mean an empty selection.
  EXPECT_EQ(channel->selection().selStart.value, channel->selection().selEnd.value);
  EXPECT_FALSE(Enabled(kSaveToClipboardId));
  EXPECT_FALSE(Enabled(kSaveToFileId));
  OnCommand(state, kMoveRightId);
  EXPECT_EQ(channel->view().currentPos.value / 600, 299) << "Step forward did not move back";
}

TEST_F(CommandsTest, TimecallFlipsTheSwitch) {
  OnCommand(state, kPlayerButtonId);
  OnCommand(state, kTimecallId);
  EXPECT_EQ(ui.TimecallsOn, 1);
  OnCommand(state, kTimecallId);
  EXPECT_EQ(ui.TimecallsOn, 0);
}

TEST_F(CommandsTest, TimersRefreshAndPollOnlyWithAChannel) {
  // The channel object exists but has not been switched on. The poll still reads the 300 that
  // SetUp published.
  OnTimer(state, kLiveTimerId);
  EXPECT_EQ(channel->live().liveMinute.value, 300) << "timer 555 did not poll the live position";
  OnTimer(state, kRefreshTimerId);  // the view refresh on a closed channel: nothing to do, no harm

  channel->Release();
  // Both pointers must be cleared after the release: the fixture's TearDown closes and releases
  // the channel unless this one is null, and the commands and timers reach it through
  // state.channel.
  channel = nullptr;
  state.channel = nullptr;
  OnTimer(state, kLiveTimerId);
  OnTimer(state, kRefreshTimerId);
}

// Without a channel object the commands that need it are skipped; the interface state still
// changes.
TEST_F(CommandsTest, WithoutAChannelOnlyTheInterfaceStateChanges) {
  channel->Release();
  channel = nullptr;
  state.channel = nullptr;

  // With no channel there is no device to fail, so the transport state simply follows the presses:
  // Play becomes active, Pause sets its flag, Stop clears it.
  OnCommand(state, kPlayerButtonId);
  EXPECT_EQ(ui.SelectedChannelId, kPlayerButtonId);
  EXPECT_EQ(ui.ActiveTransportId, kStopId);
  OnCommand(state, kPlayId);
  EXPECT_EQ(ui.ActiveTransportId, kPlayId);
  OnCommand(state, kPauseId);
  EXPECT_TRUE(ui.Paused);
  OnCommand(state, kStopId);
  EXPECT_FALSE(ui.Paused);
  OnCommand(state, kDaySpanId);
  EXPECT_EQ(ui.SpanMinutes, 1440);
  OnCommand(state, kTimecallId);
  EXPECT_EQ(ui.TimecallsOn, 1);
  OnCommand(state, kMoveLeftId);
  OnCommand(state, kMoveRightId);
  OnCommand(state, kSaveToClipboardId);  // the dialog closes at once: no channel to copy from
  OnCommand(state, kPlayerButtonId);
  EXPECT_EQ(ui.SelectedChannelId, 0);
  EXPECT_EQ(ui.ActiveTransportId, 0);
  EXPECT_TRUE(SaveFileTypesFor(nullptr).filters == QStringList{"Windows Media files (*.wma)"})
      << "without a channel only WMA is offered";
}

TEST_F(CommandsTest, AboutShowsTheVersion) {
  OnCommand(state, kAboutMenuId);
  ASSERT_EQ(host.messages.size(), 1u);
  // Compares the whole call: text, caption, icon and that the box has an owner.
  EXPECT_EQ(host.messages[0],
            (MessageCall{"Version 2.03\n\nKeys:\n" + KeyboardHelp(), "Velmora 2",
                         MessageIcon::Information, false}));
  // The expected text above is built from KeyboardHelp() itself, so it would still match if a key
  // dropped out of the help. These names are checked independently of it.
  for (const char* key : {"Space", "Escape", "Left / Right", "1 2 3 4", "Shift+Left / Right",
                          "Ctrl+Left / Right", "Ctrl+C", "Ctrl+S", "Ctrl+G"}) {
    EXPECT_NE(host.messages.back().text.find(key), std::string::npos) << key << " is listed";
  }
}

// The archive root exists but has no recorder service, which is an answer worth reporting. The
// next test covers the case where there is nobody to ask.
TEST_F(CommandsTest, RecorderWithoutTheServiceShowsTheBox) {
  OnCommand(state, kRecorderButtonId);
  ASSERT_EQ(host.messages.size(), 1u) << "no box for a missing recorder service";
  EXPECT_EQ(host.messages[0], (MessageCall{"Contact technical support for assistance",
                                           "Recorder service not running", MessageIcon::Error,
                                           false}));
}

TEST_F(CommandsTest, RecorderWithNoManagerToAskDoesNothing) {
  // The archive root the viewer was started on does not exist.
  state.root = dir.Path() + "/no-such-root";
  // Only state.root was changed; the channel keeps the root it was built with. The press must stay
  // silent, because an unreachable manager says nothing about whether the recorder runs.
  OnCommand(state, kRecorderButtonId);
  EXPECT_TRUE(host.messages.empty()) << "a box although the service manager cannot be reached";
  state.root = dir.Path();
}

// The limit is on the selection's length and is inclusive: 120,000 tenths are 12,000 seconds or
// 200 minutes, and one tenth more leaves only WMA.
TEST_F(CommandsTest, SaveDialogOffersWaveOnlyUpTo120000Tenths) {
  struct Case {
    int32_t tenths;
    bool wave;
  };
  for (Case c : {Case{1, true}, Case{120'000, true}, Case{120'001, false}, Case{600'000, false}}) {
    // Starting at 1,000 keeps length and end position apart: the longest Wave case ends at
    // 121,000, so a test of the end alone would refuse it.
    Select(1'000, 1'000 + c.tenths);
    const SaveFileTypes types = SaveFileTypesFor(channel);
    const QStringList expected = c.wave ? QStringList{"Wave files (*.wav)",
                                                      "Windows Media files (*.wma)"}
                                        : QStringList{"Windows Media files (*.wma)"};
    EXPECT_EQ(types.filters, expected) << c.tenths << " tenths";
    // The first extension is the default and has to agree with the first filter: wav while Wave is
    // offered, otherwise wma.
    EXPECT_EQ(types.extensions.front(), c.wave ? "wav" : "wma") << "default extension";
  }
}

}  // namespace
}  // namespace viewer
