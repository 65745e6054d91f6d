// The playback engine end to end: a fixture archive, the channel's open, seek, feed, resume
// and pause, ALSA's file plugin as the sound card, and the played file compared sample for
// sample with what our reader decodes.
#include "viewer/audio/Playback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/PlaybackFixture.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

using testsupport::DecodeMinute;
using testsupport::FirstDifference;
using testsupport::MinuteStamp;
using testsupport::ReadStereo;
using testsupport::StereoTrack;
using testsupport::WriteMinutes;
using namespace std::chrono_literals;

// Each test writes its minute files first, then stores the live minute with StorePosition, then
// opens the channel, which starts on the minute before the live one. A file written after the open
// is not there when the open fills the queue.
class PlaybackTest : public testsupport::PlaybackFixture {
 protected:
  // Plays until the walk has run dry and the feed has pressed Stop, then closes the channel.
  void PlayToTheEnd() {
    channel->Resume();
    ASSERT_TRUE(RunUntil([this] { return StopPosted(); })) << "the queue never ran dry";
    // The played file is read back only after this close, once the device has let go of its
    // buffers.
    CloseAndDrain();
  }
};

TEST_F(PlaybackTest, OpeningStartsAtTheMinuteBeforeTheLiveOne) {
  struct Case {
    uint32_t live;
    int32_t startTenth;
    int32_t startMinute;
  };
  // Positions count tenths of a second, 600 to a minute: live minute 12 starts at minute 11, tenth
  // 11 * 600 = 6,600. Live minute 0 has its predecessor across the ring's end: minute 60,479,
  // tenth 60,479 * 600 = 36,287,400.
  for (const Case c : {Case{12, 6'600, 11}, Case{0, 36'287'400, 60'479}}) {
    SCOPED_TRACE(c.live);
    StorePosition(c.live);
    // Closing the channel at the end of a round makes host calls of its own, so the records are
    // emptied before the next open is judged.
    host.ClearCalls();
    host.timers.clear();
    const HRESULT hr = channel->OpenChannel(1);
    // No minute file is written in this test, so each open reports failure. The channel is
    // nevertheless left selected, active and holding a device, which is what lets a later Play try
    // the minute again or a seek go elsewhere.
    EXPECT_TRUE(Failed(hr)) << "opened a minute file that does not exist";
    EXPECT_EQ(channel->selectedChannel, 1);
    EXPECT_TRUE(channel->active);
    EXPECT_EQ(channel->view().startPos.value, c.startTenth);
    EXPECT_EQ(channel->playback().startMinute.value, c.startMinute);
    EXPECT_EQ(channel->playback().startOffset, 0);
    EXPECT_EQ(channel->view().currentPos.value, c.startTenth);
    EXPECT_EQ(channel->selection().selStart.value, c.startTenth);
    EXPECT_EQ(channel->selection().selEnd.value, c.startTenth);
    EXPECT_EQ(channel->view().currentX, 0);
    EXPECT_EQ(channel->view().startX, 0);
    EXPECT_NE(channel->playback().waveOut, nullptr);
    EXPECT_EQ(channel->playback().BuffersOut(), 0) << "queued audio of a missing minute";
    EXPECT_EQ(host.timers, (std::vector<testsupport::TimerCall>{{kRefreshTimerId, 25}}));
    EXPECT_EQ(host.cursors, (std::vector<testsupport::CursorCall>{
                                {Wnd::StartCursor, 0, false}, {Wnd::PostviewStartCursor, 75, false}}));
    (void)channel->CloseChannel();
    EXPECT_EQ(channel->playback().waveOut, nullptr);
    EXPECT_FALSE(channel->active);
  }
}

TEST_F(PlaybackTest, PlaysTheMinuteBeforeTheLiveOneSampleForSampleOnBothChannels) {
  WriteMinutes(dir.Path(), {10, 11});
  StorePosition(12);
  ASSERT_EQ(channel->OpenChannel(1), S_OK);
  EXPECT_EQ(channel->playback().BuffersOut(), kMaxPlaybackBuffers)
      << "the queue was not filled at the open";
  EXPECT_EQ(channel->view().startTime, static_cast<int64_t>(MinuteStamp(11)));

  // The sleep gives a device that wrongly runs time to finish buffers. The pump then runs their
  // posted completions, without which a finished buffer would still count as out and the check
  // below could not notice it.
  std::this_thread::sleep_for(30ms);
  host.Pump();
  EXPECT_EQ(channel->playback().waveOut->TenthsSinceReset(), 0u) << "the device played before Play";
  EXPECT_EQ(channel->playback().BuffersOut(), kMaxPlaybackBuffers);

  PlayToTheEnd();
  const StereoTrack played = ReadStereo(Played());
  const std::vector<int16_t> expected = DecodeMinute(dir.Path(), 11);
  // A full minute is 2,646,000 samples. Checking it first keeps a shortened decode from being
  // taken as the reference for the comparison.
  ASSERT_EQ(expected.size(), 60u * 44'100) << "the fixture minute does not decode whole";
  EXPECT_EQ(FirstDifference(played.left, expected), -1) << "left channel is not minute 11";
  EXPECT_EQ(FirstDifference(played.right, played.left), -1)
      << "without timecalls both channels must carry the recording";
}

TEST_F(PlaybackTest, TimecallsSpeakOnTheRightChannelAtTheMinuteMark) {
  // The open already fills the queue, so the voice file must be mapped and the timecall switch set
  // before it. Set later, they would miss the first buffers, which hold the start of the
  // announcement.
  testsupport::WriteVoiceFile(dir.Path());
  voice.MapVoiceFile(dir.Path());
  ASSERT_TRUE(voice.Mapped());
  WriteMinutes(dir.Path(), {11});
  StorePosition(12);
  ui.TimecallsOn = 1;
  ASSERT_EQ(channel->OpenChannel(1), S_OK);
  PlayToTheEnd();

  // The announcement of minute 11's stamp, composed on its own, then silence.
  clip::Announcement a;
  voice.ComposeAnnouncement(MinuteStamp(11), a);
  std::vector<int16_t> right;
  while (a.Pending()) right.push_back(a.NextVoiceSample());
  // The announcement must be longer than a second of samples. Otherwise the expected track would
  // be nearly all silence, and a right channel without any voice could come close to matching it.
  ASSERT_GT(right.size(), 44'100u) << "no announcement was composed";
  // Pads the announcement with zeros to the whole minute of 2,646,000 samples, the length of the
  // recording beside it.
  right.resize(60 * 44'100, 0);

  const StereoTrack played = ReadStereo(Played());
  EXPECT_EQ(FirstDifference(played.left, DecodeMinute(dir.Path(), 11)), -1)
      << "the recording must stay on the left channel";
  EXPECT_EQ(FirstDifference(played.right, right), -1)
      << "the right channel is not the announcement followed by silence";
}

// 12,345 tenths are 20 * 600 + 345, so minute 20 and 34.5 seconds. Offsets inside a minute count
// 100 ns units, 1,000,000 to a tenth, giving 345,000,000. The reader's offset counts bytes of
// 16-bit mono: 4,410 samples or 8,820 bytes a tenth, and 345 * 8,820 = 3,042,900.
TEST_F(PlaybackTest, SeekToTenth12345OpensMinute20AtOffset34Point5Seconds) {
  WriteMinutes(dir.Path(), {20});
  StorePosition(22);
  // No channel open: the seek places everything, and the feed has nothing to queue on.
  ASSERT_EQ(channel->Seek(RingValue(12'345, kRingTenths)), S_OK);
  EXPECT_EQ(channel->view().startPos.value, 12'345);
  EXPECT_EQ(channel->view().currentPos.value, 12'345);
  EXPECT_EQ(channel->playback().startMinute.value, 20);
  EXPECT_EQ(channel->playback().startOffset, 345'000'000);
  EXPECT_EQ(channel->playback().readerByteOffset, 3'042'900u)
      << "345 tenths of the slot's mono bytes";
  // The start and the heard position agree right after a seek. With a device they part as the feed
  // reads ahead; here nothing is queued, so both can be checked at the seeked tenth.
  EXPECT_EQ(channel->playback().playMinute.value, 20);
  EXPECT_EQ(channel->playback().playOffset, 345'000'000);
  EXPECT_EQ(channel->view().startTime, static_cast<int64_t>(MinuteStamp(20)) + 345'000'000);
  EXPECT_EQ(channel->view().playedBase, 0);
}

TEST_F(PlaybackTest, PlayingAfterASeekStartsOnTheSeekedTenthAndRunsIntoTheNextMinute) {
  WriteMinutes(dir.Path(), {20, 21});
  StorePosition(22);
  ASSERT_EQ(channel->OpenChannel(1), S_OK);
  // The open has already queued the beginning of minute 21, the one before the live minute. The
  // seek must drop those buffers, or they would come out ahead of the seeked audio in the played
  // file.
  ASSERT_EQ(channel->Seek(RingValue(12'345, kRingTenths)), S_OK);
  PlayToTheEnd();

  // 34.5 seconds are 1,521,450 samples, so 1,124,550 of minute 20 remain, followed by the whole of
  // minute 21.
  std::vector<int16_t> expected = DecodeMinute(dir.Path(), 20, 345'000'000);
  ASSERT_EQ(expected.size(), 60u * 44'100 - 1'521'450) << "the range did not start at 34.5 s";
  const std::vector<int16_t> next = DecodeMinute(dir.Path(), 21);
  expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_EQ(FirstDifference(ReadStereo(Played()).left, expected), -1)
      << "the audio queued before the seek was played, or the seek landed elsewhere";
}

TEST_F(PlaybackTest, AMissingMinuteEndsTheQueueAndStopIsPressedWhenItRunsDry) {
  WriteMinutes(dir.Path(), {10});  // minute 11 is missing, 12 is live
  StorePosition(12);
  EXPECT_TRUE(Failed(channel->OpenChannel(1)));
  EXPECT_EQ(channel->playback().BuffersOut(), 0);
  EXPECT_FALSE(StopPosted()) << "Stop pressed while not playing";
  // The failed open on minute 11 does not stop the channel from moving to a recorded minute.
  // Nothing is recorded between minute 10 and the live one, so minute 11 ends the playing here
  // instead of being filled with silence.
  ASSERT_EQ(channel->Seek(RingValue(10 * 600, kRingTenths)), S_OK);
  PlayToTheEnd();
  EXPECT_EQ(FirstDifference(ReadStereo(Played()).left, DecodeMinute(dir.Path(), 10)), -1);
}

TEST_F(PlaybackTest, PauseHoldsThePositionAndLosesNothing) {
  WriteMinutes(dir.Path(), {11});
  StorePosition(12);
  ASSERT_EQ(channel->OpenChannel(1), S_OK);
  channel->Resume();
  // Waits until the device has counted at least one tenth, so that the pause falls inside running
  // playback and not before its start.
  ASSERT_TRUE(RunUntil([this] { return channel->playback().waveOut->TenthsSinceReset() > 0; }));
  channel->Pause();
  EXPECT_FALSE(channel->playback().playing);
  // The count is read only after a short wait, so that whatever the device was finishing at the
  // moment of the pause is already in it. From then on it has to stand still.
  std::this_thread::sleep_for(20ms);
  host.Pump();
  const uint64_t held = channel->playback().waveOut->TenthsSinceReset();
  std::this_thread::sleep_for(50ms);
  host.Pump();
  EXPECT_EQ(channel->playback().waveOut->TenthsSinceReset(), held) << "the paused device went on";
  EXPECT_FALSE(StopPosted());

  // Resumes from the pause without a seek. The file then holds both stretches of playing, and
  // comparing it with the whole minute shows a gap or a repeat at the seam.
  PlayToTheEnd();
  EXPECT_EQ(FirstDifference(ReadStereo(Played()).left, DecodeMinute(dir.Path(), 11)), -1)
      << "audio lost or doubled across the pause";
}

TEST_F(PlaybackTest, TimecallButtonIsDisabledByPlayKeptByPauseAndEnabledByStop) {
  StorePosition(12);
  (void)channel->OpenChannel(1);
  // Enabled by hand first, so that the disabled state seen after Play is known to come from Play.
  host.EnableControl(kTimecallId, true);
  channel->Resume();
  EXPECT_TRUE(channel->playback().playing);
  EXPECT_FALSE(host.IsControlEnabled(kTimecallId)) << "Play left Timecall enabled";
  channel->Pause();
  EXPECT_FALSE(channel->playback().playing);
  EXPECT_FALSE(host.IsControlEnabled(kTimecallId)) << "Pause enabled Timecall";
  channel->ReturnToStart();
  EXPECT_TRUE(host.IsControlEnabled(kTimecallId)) << "Stop left Timecall disabled";
}

TEST_F(PlaybackTest, ActiveTransportRepaintsTheOldAndTheNewButton) {
  channel->SetActiveTransport(kStopId);
  channel->SetActiveTransport(kPlayId);
  channel->SetActiveTransport(0);
  EXPECT_EQ(ui.ActiveTransportId, 0);
  // The first change has no old button and repaints Stop alone, the second repaints Stop and then
  // Play, and the third has no new button and repaints Play alone.
  EXPECT_EQ(host.repaintedControls, (std::vector<int>{kStopId, kStopId, kPlayId, kPlayId}));
}

TEST_F(PlaybackTest, CloseResetsTheChannelAndTheDeviceClosesWithItsLastBuffer) {
  WriteMinutes(dir.Path(), {11});
  StorePosition(12);
  ASSERT_EQ(channel->OpenChannel(1), S_OK);
  channel->Resume();
  // A selection of 100 tenths inside minute 11, placed directly, so that the close has something
  // other than zero to reset.
  testsupport::Arrange(*channel).selection.selStart.assign(6'700);
  testsupport::Arrange(*channel).selection.selEnd.assign(6'800);
  // Forgets the timer call made by the open, leaving only the close's own call to compare.
  host.timers.clear();
  (void)channel->CloseChannel();
  EXPECT_EQ(channel->selectedChannel, 0);
  EXPECT_FALSE(channel->playback().playing);
  EXPECT_FALSE(channel->active);
  EXPECT_EQ(channel->selection().selStart.value, 0);
  EXPECT_EQ(channel->selection().selEnd.value, 0);
  EXPECT_EQ(channel->playback().waveOut, nullptr);
  EXPECT_FALSE(host.IsControlEnabled(kSaveToClipboardId));
  EXPECT_FALSE(host.IsControlEnabled(kSaveToFileId));
  EXPECT_EQ(host.timers, (std::vector<testsupport::TimerCall>{{kRefreshTimerId, -1}}));
  for (PeakBlock* block : channel->peaks().Slots()) EXPECT_EQ(block, nullptr);
  // The returned buffers are released without feeding a closed channel.
  ASSERT_TRUE(RunUntil([this] { return BuffersOut() == 0; }));
  // One more pump runs work posted by the last completions, so a feed started from there would
  // show as buffers out.
  host.Pump();
  EXPECT_EQ(channel->playback().BuffersOut(), 0) << "a closed channel was fed";
}

TEST_F(PlaybackTest, ADeviceThatCannotBeOpenedBoundsEachFeedTo32Blocks) {
  testsupport::PlaybackHome::Get().Unplug();
  WriteMinutes(dir.Path(), {10, 11});
  StorePosition(12);
  (void)channel->OpenChannel(1);
  ASSERT_NE(channel->playback().waveOut, nullptr);
  EXPECT_FALSE(channel->playback().waveOut->handle.IsOpen());
  EXPECT_EQ(channel->playback().BuffersOut(), 0) << "a refused buffer was kept";
  EXPECT_EQ(channel->playback().startMinute.value, 11) << "the feed decoded on past its bound";
  // The first block is read at offset 0, so the 32nd is at 31 tenths. Refused buffers never fill
  // the queue, so the bound is what ends the feed in this case.
  EXPECT_EQ(channel->playback().startOffset, 31 * kUnitsPerTenth) << "not 32 blocks of a tenth";
  channel->Resume();
  EXPECT_EQ(channel->playback().waveOut->TenthsSinceReset(), 0u);
  host.Pump();
  // Reaching the bound is not the end of the audio: the minute has 600 tenths, so Stop is not due.
  EXPECT_FALSE(StopPosted());
}

TEST(WaveOutDeviceTest, BytePositionCountsItsWrapsRound) {
  struct Step {
    uint32_t position;
    uint64_t bytes;
  };
  // The device's 32-bit byte position wraps after 4,294,967,296 bytes, about 6.8 hours at 176,400
  // bytes a second. A fall from above 0xF0000000 to below 0x10000000 counts as one wrap. The steps
  // go on from one another: 0xF0000100 followed by 0x200 gives 2^32 + 512, and the second fall, to
  // 0, gives 2 * 2^32.
  const Step steps[] = {
      {0x0000'1000, 0x1000},
      {0xF000'0100, 0xF000'0100},
      {0x0000'0200, (uint64_t{1} << 32) + 0x200},  // wrapped once
      {0x0FFF'FFFF, (uint64_t{1} << 32) + 0x0FFF'FFFF},
      {0xF000'0001, (uint64_t{1} << 32) + 0xF000'0001},
      {0x0000'0000, (uint64_t{2} << 32)},
      {0x1000'0000, (uint64_t{2} << 32) + 0x1000'0000},
  };
  // The device is reference-counted, so it is given up with Release at the end and not deleted.
  WaveOutDevice* device = new WaveOutDevice;
  for (const Step& s : steps) {
    EXPECT_EQ(device->CountBytes(s.position), s.bytes) << std::hex << "at 0x" << s.position;
  }
  // Just above the high mark and not yet below the low one: no wrap is counted.
  device->Reset(false);
  // The steps above left two wraps counted. A reset that kept them would put every later position
  // 2 * 2^32 bytes too far on.
  EXPECT_EQ(device->wrapBase, 0u);
  EXPECT_EQ(device->CountBytes(0xF000'0000), 0xF000'0000u);
  EXPECT_EQ(device->CountBytes(0x0000'0010), 0x10u) << "a position of exactly the high mark wrapped";
  EXPECT_EQ(device->TenthsSinceReset(), 0u) << "an unopened device has played nothing";
  device->Release();
}

TEST_F(PlaybackTest, SeekSlidesThePeakCacheTheShortWayRound) {
  struct Case {
    int fromMinute;
    int toMinute;
    int expected[5];  // block index per slot, -1 for an empty slot
  };
  // A block covers one minute, and slot 2 holds the current one with two neighbours on each side:
  // around minute 100 the slots are 98 to 102. Moving to 102 shifts them by two, so 100, 101 and
  // 102 land in slots 0 to 2 and the last two are vacated. A move of five leaves no overlap.
  const Case cases[] = {
      {100, 102, {100, 101, 102, -1, -1}},
      {100, 98, {-1, -1, 98, 99, 100}},
      {100, 105, {-1, -1, -1, -1, -1}},
      {60'479, 0, {60'478, 60'479, 0, 1, -1}},  // across the ring's end: +1, not -60479
      {100, 100, {98, 99, 100, 101, 102}},
  };
  channel->selectedChannel = 1;  // the cache fills only for a selected channel
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fromMinute * 1000 + c.toMinute);
    channel->ClearPeakCache();
    // Places the position in the middle of the starting minute without a seek, so that the fill
    // below centres on it and the seek after it is the only slide.
    testsupport::Arrange(*channel).view.currentPos.assign(c.fromMinute * 600 + 300);
    channel->FillPeakCache();
    (void)channel->Seek(RingValue(c.toMinute * 600 + 10, kRingTenths));
    // There are no minute files, so the seek's result is ignored; the cache must slide all the
    // same. Vacated slots are expected empty, since the seek itself does not refill them.
    for (int k = 0; k < 5; ++k) {
      PeakBlock* block = channel->peaks()[k];
      EXPECT_EQ(block ? block->blockIndex : -1, c.expected[k]) << "slot " << k;
    }
  }
  // The channel was selected by hand, without an open, so it is put back by hand too.
  channel->ClearPeakCache();
  channel->selectedChannel = 0;
}

}  // namespace
}  // namespace viewer

namespace viewer {
namespace {

// Minute 11 is missing between recorded minutes 10 and 12 (13 is live): it keeps its slot.
class MissingMinutePlaybackTest : public testsupport::PlaybackFixture {
 protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    WriteMinutes(dir.Path(), {10, 12});
    StorePosition(13);
  }
  // Plays to the live minute with the 25 ms refresh running; keeps the date box's times while
  // the current position is in the missing minute. The silent minute is padded in no time, so
  // the refresh gets its turn after every completion rather than only when none is waiting.
  void PlayToTheEnd() {
    channel->Resume();
    ASSERT_TRUE(RunUntil([this] { return StopPosted(); },
                         [this] {
                           channel->RefreshView();
                           // Dividing the tenths by 600 gives the minute: positions 6,600 to 7,199
                           // are in minute 11.
                           if (channel->view().currentPos.value / 600 == 11) {
                             shownInMissing.push_back(channel->ShownTime() -
                                                      static_cast<int64_t>(MinuteStamp(11)));
                           }
                         },
                         std::chrono::seconds(60), 1))
        << "the queue never ran dry";
    CloseAndDrain();
  }
  std::vector<int64_t> shownInMissing;  // date box time minus the missing minute's slot time
  static std::vector<int16_t> Silence(size_t samples) { return std::vector<int16_t>(samples, 0); }
  static std::vector<int16_t> Concat(std::vector<int16_t> a, const std::vector<int16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST_F(MissingMinutePlaybackTest, PlaysTheMissingMinuteAsSilenceAndGoesOnWithTheNextOne) {
  ASSERT_EQ(channel->OpenChannel(1), S_OK);
  ASSERT_EQ(channel->Seek(RingValue(10 * 600, kRingTenths)), S_OK);
  PlayToTheEnd();
  const std::vector<int16_t> expected =
      Concat(Concat(DecodeMinute(dir.Path(), 10), Silence(60 * 44'100)), DecodeMinute(dir.Path(), 12));
  const StereoTrack played = ReadStereo(Played());
  // Three minutes are 7,938,000 samples a channel. Were the missing minute skipped, only 5,292,000
  // would have been played.
  EXPECT_EQ(played.left.size(), expected.size()) << "not three minutes at real length";
  EXPECT_EQ(FirstDifference(played.left, expected), -1);
  // The cursor and the date box went through the missing minute at its slot's times.
  ASSERT_GE(shownInMissing.size(), 2u) << "the current position never stood in the missing minute";
  // The assertion above also keeps front and back from being called on an empty vector.
  EXPECT_LT(shownInMissing.front(), shownInMissing.back()) << "the date box stood still";
  for (int64_t d : shownInMissing) {
    EXPECT_GE(d, 0);
    EXPECT_LT(d, 60 * 10'000'000LL) << "a time outside the missing minute's slot";
  }
}

TEST_F(MissingMinutePlaybackTest, PlayOnTheMissingMinuteStartsThereWithItsSlotTime) {
  ASSERT_EQ(channel->OpenChannel(1), S_OK);
  (void)channel->Seek(RingValue(11 * 600 + 300, kRingTenths));  // no file: the seek itself fails
  EXPECT_EQ(channel->view().startTime, static_cast<int64_t>(MinuteStamp(11)) + 300 * kUnitsPerTenth)
      << "the start time is not the missing minute's slot time";
  // In contrast to a missing minute with nothing recorded after it, this one has minute 12 to lead
  // to, so the feed queues silence even though the seek reported failure.
  EXPECT_GT(channel->playback().BuffersOut(), 0) << "nothing queued on the missing minute";
  PlayToTheEnd();
  // The seek lands 30 seconds into the slot, so the other 30 seconds, 1,323,000 samples of
  // silence, come before minute 12.
  const std::vector<int16_t> expected = Concat(Silence(30 * 44'100), DecodeMinute(dir.Path(), 12));
  const StereoTrack played = ReadStereo(Played());
  EXPECT_EQ(played.left.size(), expected.size());
  EXPECT_EQ(FirstDifference(played.left, expected), -1);
}

}  // namespace
}  // namespace viewer
