#pragma once
// The viewer's one model object, and the owner of its parts: the ring's geometry and the
// channel's archive, the live minute (LivePosition), wall-clock time against ring position
// (TimeMapping), where the time line stands (ChannelView), the selection (Selection), the peak
// blocks on screen (PeakCache), the marks of what the recorder noticed (EventMarks) and the
// playback (PlaybackSession). It carries out what the operator does on the time line: open and
// close, seek, step, select, drag the ruler, follow the audio. The parts are its own: windows
// and commands read them through const accessors and change them only by its operations. GUI
// thread only; its reference count is a plain counter for that reason.
//
// Its operations are defined by topic beside it in this folder:
//   LoggerChannel.cpp   construction, teardown, live-position poll, steps, open/close/seek,
//                       the peak cache on screen, the time the date box shows
//   ViewTracking.cpp    the 25 ms refresh, the ruler drag step, cache flush
//   RulerTime.cpp       ruler origin, start-time correction
//   RulerMouse.cpp      ruler press, drag and release
//   ViewPlacement.cpp   where the view stands after a span change, go-to, nudge
//   SelectionMouse.cpp  selection by mouse, recorded range
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "export/ArchiveTimeline.h"
#include "platform/FileTime.h"
#include "viewer/audio/PlaybackSession.h"
#include "viewer/model/ChannelGeometry.h"
#include "viewer/model/ChannelView.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/LivePosition.h"
#include "viewer/model/RingValue.h"
#include "viewer/model/Selection.h"
#include "viewer/model/TimeMapping.h"
#include "viewer/model/ViewerHost.h"
#include "viewer/timeline/EventMarks.h"
#include "viewer/timeline/PeakCache.h"

namespace clip {
class TimecallVoice;
}  // namespace clip

namespace viewer {

using clip::TimecallVoice;  // the voice belongs to the export core

// The logger of a channel button and the button's caption.
struct ChannelLogger {
  int loggerNumber = 1;
  std::string caption = "Player";
};

// Where channel button k (0-based) of `count` stands on the main window's top row: one button is
// "Player"'s place (x 460, 80 wide); more fill the row from there to the right edge, moving left
// and narrowing when they do not fit beside the Recorder button.
struct ButtonPlace {
  int x = 0;
  int width = 0;
};
ButtonPlace ChannelButtonPlace(int k, int count);

class LoggerChannel final : public PlaybackOwner {
 public:
  // interfaceState: the span, the timecall switch and the transport buttons, owned beside the
  // channel and outliving it. root: the archive the viewer shows, settled once at start-up.
  // loggers: one channel button each, channel n showing loggers[n - 1] (at most kMaxChannels);
  // none given is logger 1 as "Player".
  LoggerChannel(ViewerHost* host, InterfaceState& interfaceState, TimecallVoice* timecallMapping,
                std::string root, std::vector<ChannelLogger> loggers = {});
  LoggerChannel(const LoggerChannel&) = delete;
  LoggerChannel& operator=(const LoggerChannel&) = delete;

  void AddRef() override { ++refCount; }
  void Release() override;  // the last reference tears the channel down and frees it

  // The live minute and the steps (LoggerChannel.cpp).
  void PollLivePosition();
  // The wall-clock span of the recorded minutes the ruler and the waveform windows show (and a
  // ruler's width beyond either side); nullopt when none of them has a time.
  std::optional<std::pair<platform::FILETIME, platform::FILETIME>> ShownTimes() const;
  // The poll, and the time line complete now, waiting for its first reading if that is still
  // under way: for a command that needs the times at once (Go To).
  void ReadTimelineNow();
  // The time line's first reading has come in (GUI thread): it catches up with the live minute
  // and the windows are drawn again with their times.
  void OnTimelineRead();
  void StepMinutes(int n);
  void ReturnToStart();
  void RestartFromStart();
  // The Stop command: back to the start position, the transport shown stopped.
  void Stop();

  // The peak cache on screen (LoggerChannel.cpp). Block c of a tenth position is its
  // scaledDown(SpanMinutes*600).
  int BlockCount() const;  // ringMinutes / SpanMinutes
  void FillPeakCache();
  void FollowPeakCache(int fromBlock, int toBlock, bool forward);
  void ClearPeakCache();
  int BlockColumn(int blockIndex, int blockCount) const;
  // WM_PEAKBLOCK_READY in one waveform window: repaints the block's columns there.
  void OnPeakBlockReady(Wnd window, const PeakBlockNotice& notice);

  // Ruler and cursors (RulerTime.cpp, RulerMouse.cpp).
  platform::FILETIME RulerOriginTime() const;
  void CorrectStartTime(platform::FILETIME fileTime, int64_t offset, int32_t minute);
  void RulerPress(int x);
  void RulerMove(int x);
  void RulerRelease(int x);

  // The instant the date box shows: the time of the current position (LoggerChannel.cpp).
  int64_t ShownTime() const;

  // View placement (ViewPlacement.cpp).
  // After a span change: the play head keeps its column unless the view would then show time
  // after the live edge; then the live edge goes to the display's right end.
  void PlaceViewForSpan(int previousSpan);
  // Right after the channel opens: a recording shorter than the display is shown from its
  // oldest minute, with the start position there at the display's left end (nothing recorded
  // yet: the live minute's start); a longer one as after a span change.
  void PlaceViewAtOpen();
  // The live minute has moved on from `previousLiveMinute`: a view that showed the live edge
  // follows it, so the edge stays at the display's right end, as long as the play head stays
  // in view. Stopped at the start position the viewer placed at the open, with nothing
  // selected, the start moves on with the view (to its left end) instead of holding it.
  void FollowLiveEdge(const RingValue& previousLiveMinute);
  // Go-to: the start position at `position`, a quarter of the display in from the left, with
  // an empty selection there (the export buttons disabled).
  void GoToPosition(const RingValue& position);
  // The start position `tenths` earlier (negative) or later, kept inside the recording; the
  // start cursor moves with it, the view pages when the cursor would leave the display.
  void NudgeStartPosition(int tenths);

  // Selection by mouse (SelectionMouse.cpp).
  ColumnRange RecordedRange() const;  // display columns (subtract a strip's offset for it)
  RingValue PositionOfColumn(int x) const;
  void MoveSelectionEdge(const RingValue& t);
  void SelectionPress(int x, bool shift);
  void SelectionMove(int x);
  void SelectionRelease(int x);
  void AutoScrollStep();
  // The keyboard's In and Out: the selection's start (or end) at the current position, the
  // play head while audio runs and the start position otherwise; an end that would come before
  // the start goes with it. Stopped, the start position then goes to the selection's start, so
  // that Play plays it.
  void MarkSelection(bool start);

  // View tracking (ViewTracking.cpp).
  void RefreshView();
  void DragStartPosition(int x);
  void FlushPeakCache();

  // Playback of the open channel (LoggerChannel.cpp).
  // Opens channel n on its logger's archive: the time line, the live position, the marks and
  // the ring's geometry become that logger's (read again when it is another logger, or its ring
  // has changed since).
  [[nodiscard]] HRESULT OpenChannel(int n);
  // The logger whose archive the channel shows: that of the channel open, or of the last one
  // opened (channel 1's before any).
  int ShownLogger() const { return shownLogger_; }
  [[nodiscard]] HRESULT CloseChannel();
  [[nodiscard]] HRESULT Seek(const RingValue& position);
  // Starts the audio. With no working playback device (none could be opened, or the card went
  // away) the device is opened afresh; when that fails too, a box names the device and the
  // error, nothing starts and the result is false.
  bool Resume();
  void Pause();
  void SetActiveTransport(int id);

  // The buffer's time goes to the start-time correction.
  void OnBufferDone(platform::FILETIME fileTime, int64_t offset, int32_t minute) override;
  // Stop is pressed once the GUI thread is back in its loop (posted, as the feed is under way).
  void OnPlayedOut() override;
  // The card went away while playing: Stop is pressed and a box says so.
  void OnDeviceFailed() override;

  // The parts, to be read: the channel's own operations are what change them.
  const LivePosition& live() const { return live_; }
  const TimeMapping& times() const { return times_; }
  const ChannelView& view() const { return view_; }
  const Selection& selection() const { return selection_; }
  const PeakCache& peaks() const { return peaks_; }
  const PlaybackSession& playback() const { return playback_; }
  const EventMarks& eventMarks() const { return eventMarks_; }

  // The references held (the program's, a notice's, the playback buffers').
  int RefCount() const { return refCount; }
  // The voice of the timecalls, for exports that announce them.
  TimecallVoice* TimecallMapping() const { return timecallMapping; }
  // LUFS, the reference under the loudness line (the configuration's loudness_target).
  double LoudnessTarget() const { return loudnessTarget; }
  void SetLoudnessTarget(double lufs) { loudnessTarget = lufs; }

  int channelCount = 1;
  ChannelDescriptor channels[kMaxChannels + 1] = {};  // indexed by channel number 1..8
  InterfaceState& ui;
  std::string root;            // the archive root: minute files, peak files, position, service
  int channelButtons[kMaxChannels] = {};  // control ids of the channel buttons
  int recorderButton = 0;
  int ringMinutes = kRingMinutes;
  // Each minute's own stamp, read once and kept; refreshed when the live minute moves on. The
  // first reading (every slot of the ring) runs off the GUI thread from the first poll on;
  // until it is in, the windows draw what needs no stamps.
  std::shared_ptr<clip::ArchiveTimeline> timeline;
  int selectedChannel = 0;
  bool active = false;

 private:
  // Tests set a part up as an operation would have left it (tests/viewer/model/ChannelParts.h).
  friend struct ChannelTestAccess;

  ~LoggerChannel();
  // The blocks the cache holds now: the open channel's logger at the current span.
  PeakSource PeakSourceNow() const;
  // The time line, live position, marks and ring of `logger` from now on (a closed channel).
  void ShowLogger(int logger);
  // Reads the time line off the GUI thread (the first reading of a logger's ring).
  void StartTimelineReading();
  // The start and current positions and the selection on the ring of ringMinutes.
  void PositionsOnTheRing();

  int ringDays = kRingDays;
  TimecallVoice* timecallMapping = nullptr;
  ViewerHost* host = nullptr;  // stands for the main window and its children
  enum class TimelineReading { kNotYet, kStarting, kUnderWay, kDone };
  TimelineReading timelineReading = TimelineReading::kNotYet;
  // GUI thread only: this channel while it exists, null once it has gone (for posted notices).
  std::shared_ptr<LoggerChannel*> alive = std::make_shared<LoggerChannel*>(this);
  int refCount = 1;
  double loudnessTarget = -23.0;
  LivePosition live_;
  TimeMapping times_;
  ChannelView view_;
  Selection selection_;
  EventMarks eventMarks_;  // dead air and the like, from the events file
  PeakCache peaks_;
  PlaybackSession playback_;
  int shownLogger_ = 1;
};

}  // namespace viewer
