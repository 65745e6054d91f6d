#pragma once
// The viewer's one model object: the ring's geometry, the live minute last published by the
// recorder, the positions the operator works with, the play state, the playback reader and
// wave-out device, and the cache of peak blocks on screen. GUI thread only; its reference count
// is a plain counter for that reason.
//
// Its operations are declared here and defined beside the code they belong to:
//   viewer/model/LoggerChannel.cpp     construction, teardown, live-position poll, steps, stop
//   viewer/timeline/PeakCache.cpp      fill, follow, shift, reload, clear, BlockColumn
//   viewer/timeline/RulerTime.cpp      ruler origin, start-time correction
//   viewer/timeline/RulerMouse.cpp     ruler press, drag and release
//   viewer/timeline/PositionTime.cpp   wall-clock time <-> ring position, the recording's ends
//   viewer/timeline/ViewPlacement.cpp  where the view stands after a span change, go-to, nudge
//   viewer/timeline/Selection.cpp      selection by mouse, recorded range
//   viewer/model/ViewTracking.cpp      the 25 ms refresh, the ruler drag step, cache flush
//   viewer/audio/Playback.cpp          open, close, seek, feed, resume, pause, buffer done
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include "archive/ArchiveLayout.h"
#include "archive/MinuteCodec.h"
#include "export/ArchiveTimeline.h"
#include "platform/FileTime.h"
#include "viewer/model/RingValue.h"
#include "viewer/model/ViewerHost.h"
#include "viewer/timeline/EventMarks.h"
#include "viewer/timeline/SelectionReadout.h"

namespace clip {
class TimecallVoice;
}  // namespace clip

namespace viewer {

class PeakBlock;
using clip::TimecallVoice;  // the voice belongs to the export core
class WaveOutDevice;
struct PeakBlockNotice;

constexpr int kMaxChannels = 8;
using archive::kRingDays;  // 42
// Viewer positions are signed ring values; the archive counts minutes unsigned.
constexpr int kRingMinutes = static_cast<int>(archive::kRingMinutes);  // 60,480
using clip::kTenthsPerMinute;  // 600
constexpr int kRingTenths = kRingMinutes * kTenthsPerMinute;  // 36,288,000
using clip::kUnitsPerTenth;  // 100-ns units
constexpr int kDisplayWidth = 600;
constexpr int kStripWidth = 75;
constexpr int kPeakCacheSlots = 5;
constexpr int kLiveTimerId = 555;
constexpr int kLiveTimerPeriodMs = 1000;
constexpr int kRefreshTimerId = 100;
constexpr int kRefreshTimerPeriodMs = 25;
constexpr int kWavSelectionLimit = 120000;           // tenths: 3 h 20 min

// How the drawing reads a 4-byte peak entry b0 b1 b2 b3 (signed) into a high and a low value.
struct ChannelDescriptor {
  int32_t loggerNumber = 0;
  int32_t peakMode = 0;  // 0 the mean of both halves, 1 the first, 2 the second
};
struct PeakReading {
  int high = 0;
  int low = 0;
};
// False for a mode other than 0, 1, 2 (which yields nothing).
bool ReadPeakEntry(int peakMode, const int8_t entry[4], PeakReading* reading);

// The recorded range in display columns: first column inside, first column outside.
struct ColumnRange {
  int first = 0;
  int end = 0;
};

class LoggerChannel {
 public:
  // root: the archive the viewer shows, settled once at start-up (tests give theirs through
  // archive::SetArchiveRoot).
  LoggerChannel(ViewerHost* host, TimecallVoice* timecallMapping,
                std::string root = archive::ArchiveRoot());
  LoggerChannel(const LoggerChannel&) = delete;
  LoggerChannel& operator=(const LoggerChannel&) = delete;

  void AddRef() { ++refCount; }
  void Release();  // the last reference tears the channel down and frees it

  // Model (LoggerChannel.cpp).
  void PollLivePosition();
  void StepMinutes(int n);
  void ReturnToStart();
  void RestartFromStart();
  bool SelectionFitsWave() const;

  // Peak cache (PeakCache.cpp). Block c of a tenth position is its scaledDown(SpanMinutes*600).
  int BlockCount() const;  // ringMinutes / SpanMinutes
  void FillPeakCache();
  void FollowPeakCache(int fromBlock, int toBlock, bool forward);
  void FollowOneBlock(int centreAfterStep, bool forward);
  void ShiftPeakCache(int n);
  void ReloadPeakBlock(int blockIndex);
  void ClearPeakCache();
  int BlockColumn(int blockIndex, int blockCount) const;
  // WM_PEAKBLOCK_READY in one waveform window: repaints the block's columns there.
  void OnPeakBlockReady(Wnd window, const PeakBlockNotice& notice);

  // Ruler and cursors (RulerTime.cpp).
  platform::FILETIME RulerOriginTime() const;
  void CorrectStartTime(platform::FILETIME fileTime, int64_t offset, int32_t minute);
  void RulerPress(int x);
  void RulerMove(int x);
  void RulerRelease(int x);

  // Wall-clock time and ring position (PositionTime.cpp): the one mapping that the ruler, the
  // date box, the selection readout, go-to and the clip names go through.
  // FILETIME of a tenth; none where nothing is recorded.
  std::optional<int64_t> TimeOfPosition(const RingValue& tenth) const;
  // The tenth recorded at a FILETIME; none outside the recording.
  std::optional<RingValue> PositionOfTime(int64_t fileTime) const;
  // The first tenth of the oldest recorded minute, and the first tenth of the live minute
  // (the end of the recording, itself outside it).
  RingValue OldestRecordedPosition() const;
  RingValue LiveEdgePosition() const;
  // The minute has a file and a stamp (the live minute never has).
  bool MinuteRecorded(int minute) const;
  // The instant the date box shows: the time of the current position.
  int64_t ShownTime() const;

  // View placement (ViewPlacement.cpp).
  // After a span change: the play head keeps its column unless the view would then show time
  // after the live edge; then the live edge goes to the display's right end.
  void PlaceViewForSpan(int previousSpan);
  // Go-to: the start position at `position`, a quarter of the display in from the left, with
  // an empty selection there (the export buttons disabled).
  void GoToPosition(const RingValue& position);
  // The start position `tenths` earlier (negative) or later, kept inside the recording; the
  // start cursor moves with it, the view pages when the cursor would leave the display.
  void NudgeStartPosition(int tenths);

  // Selection by mouse (Selection.cpp).
  ColumnRange RecordedRange() const;  // display columns (subtract a strip's offset for it)
  RingValue PositionOfColumn(int x) const;
  void MoveSelectionEdge(const RingValue& t);
  void SelectionPress(int x, bool shift);
  void SelectionMove(int x);
  void SelectionRelease(int x);
  void AutoScrollStep();

  // View tracking (ViewTracking.cpp).
  void RefreshView();
  void DragStartPosition(int x);
  void FlushPeakCache();
  // Invalidates the date box and the readout band when what they show has changed.
  void InvalidateChangedTexts();

  // Playback (Playback.cpp).
  HRESULT OpenChannel(int n);
  HRESULT CloseChannel();
  HRESULT Seek(const RingValue& position);
  void Feed();
  void Resume();
  void Pause();
  void SetActiveTransport(int id);
  // MM_WOM_DONE for a finished buffer (the header's user word names this channel).
  static void OnWaveOutDone(void* finishedBuffer);

  // Fields, in the order of the design.
  int channelCount = 1;
  int ringDays = kRingDays;
  ChannelDescriptor channels[kMaxChannels + 1] = {};  // indexed by channel number 1..8
  TimecallVoice* timecallMapping = nullptr;
  ViewerHost* host = nullptr;  // stands for the main window and its children
  std::string root;            // the archive root: minute files, peak files, position, service
  int channelButtons[kMaxChannels] = {};  // control ids of the channel buttons
  int recorderButton = 0;
  int ringMinutes = kRingMinutes;
  WaveOutDevice* waveOut = nullptr;  // one reference held while a channel is open
  std::unique_ptr<archive::MinuteDecoder> syncReader;
  // Each minute's own stamp, read once and kept; refreshed when the live minute moves on.
  std::shared_ptr<clip::ArchiveTimeline> timeline;
  // Where the live minute is found: the store, and the minute files when it lags or fails.
  std::unique_ptr<archive::LiveMinuteWatch> liveWatch;
  int selectedChannel = 0;
  bool playing = false;
  bool resumeAfterSelect = false;
  uint32_t readerByteOffset = 0;
  int refCount = 1;
  RingValue startPos{0, kRingTenths};
  int64_t startTime = 0;  // FILETIME at startPos
  RingValue startMinute{0, kRingMinutes};
  int64_t startOffset = 0;  // 100-ns units inside startMinute
  platform::FILETIME startFileTime = 0;
  RingValue playMinute{0, kRingMinutes};
  int64_t playOffset = 0;
  int shownWeekday = -1;
  PeakBlock* peakCache[kPeakCacheSlots] = {};
  EventMarks eventMarks;  // dead air and the like, from the events file
  RingValue currentPos{0, kRingTenths};
  int currentX = 0;
  int startX = 0;
  int playedTenths = 0;
  bool selecting = false;
  bool draggingStart = false;
  int dragX = 0;
  bool savedPlaying = false;
  bool savedCursorVisible = false;
  RingValue selStart{0, kRingTenths};
  RingValue selEnd{0, kRingTenths};
  int lastSelectX = 0;
  int autoScroll = 0;
  RingValue liveMinute{0, kRingMinutes};
  RingValue lastLiveMinute{0, kRingMinutes};
  bool polled = false;
  bool startIsMoving = false;
  int64_t pressTime = 0;
  int playedBase = 0;
  bool active = false;
  // What the date box and the readout band last showed: the 25 ms refresh repaints them only
  // when it changes.
  int64_t shownDateTenth = INT64_MIN;
  ReadoutKey shownReadout;

 private:
  ~LoggerChannel();
};

// The one channel object; null before it is created and if its creation failed.
extern LoggerChannel* TheChannel;

// Drops one reference on a wave-out device (the device closes and is freed with its last one).
// Defined beside the device in viewer/audio/Playback.cpp.
void ReleaseWaveOutDevice(WaveOutDevice* device);

}  // namespace viewer
