#include "viewer/timeline/LoggerChannel.h"

#include <algorithm>
#include <optional>

#include "archive/ArchiveLayout.h"
#include "export/TimecallVoice.h"
#include "viewer/timeline/RulerWindow.h"

namespace viewer {
namespace {

// The per-channel buttons on the main window, made by the channel itself.
constexpr const char* kPlayerCaption = "Player";
constexpr int kPlayerX = 460;
constexpr int kPlayerY = 10;
constexpr const char* kRecorderCaption = "Recorder";
constexpr int kRecorderX = 260;
constexpr int kRecorderY = 10;
constexpr int kChannelButtonWidth = 80;
constexpr int kChannelButtonHeight = 30;

// Channel 1, the one channel of this system: logger 1, the mean of both peak halves.
constexpr int kChannelOne = 1;
constexpr ChannelDescriptor kChannelOneDescriptor{1, 0};

constexpr int kLastStartColumn = kDisplayWidth - 1;

// The minute of a tenth position, on the ring of minutes.
int32_t MinuteOf(const RingValue& tenths) { return tenths.scaledDown(kTenthsPerMinute).value; }

constexpr int kEntriesPerBlock = 600;

// Columns of a finished block in each waveform window, relative to the column c of the block's
// first entry in the display: the preview strip continues the display on the right, the
// postview strip precedes it on the left.
struct NoticeColumns {
  int fromOffset;
  int toOffset;
  int width;
};
constexpr NoticeColumns kDisplayColumns{0, kEntriesPerBlock, kDisplayWidth};
constexpr NoticeColumns kPreviewColumns{-kEntriesPerBlock, 0, kStripWidth};
constexpr NoticeColumns kPostviewColumns{kStripWidth, kStripWidth + kEntriesPerBlock, kStripWidth};

// Shortest signed distance of d modulo m, halves truncating.
int64_t Shortest(int64_t d, int64_t m) {
  const int64_t half = m / 2;
  if (d > half) return d - m;
  if (d < -half) return d + m;
  return d;
}

}  // namespace

LoggerChannel::LoggerChannel(ViewerHost* host, InterfaceState& interfaceState,
                             TimecallVoice* timecallMapping, std::string root, int loggerNumber)
    : timecallMapping(timecallMapping),
      host(host),
      ui(interfaceState),
      root(std::move(root)),
      timeline(std::make_shared<clip::ArchiveTimeline>(
          this->root, loggerNumber,
          kRingDays * static_cast<int>(archive::kMinutesPerDay))),
      live(this->root, kRingDays * static_cast<int>(archive::kMinutesPerDay)),
      times(timeline, live.liveMinute, kRingDays * static_cast<int>(archive::kMinutesPerDay)),
      peaks(host, this->root),
      playback(this, host, &interfaceState, timecallMapping, this->root, timeline,
               &live.liveMinute) {
  channelCount = 1;
  ringDays = kRingDays;
  channels[kChannelOne] = kChannelOneDescriptor;
  channels[kChannelOne].loggerNumber = loggerNumber;
  ringMinutes = ringDays * static_cast<int>(archive::kMinutesPerDay);
  peaks.SetNoticeReceiver(
      [this](Wnd window, const PeakBlockNotice& notice) { OnPeakBlockReady(window, notice); });

  // A button whose object could not be made still has its window; its id is kept either way.
  host->CreateButton(ButtonClass::Channel, kPlayerCaption, kPlayerButtonId, kPlayerX, kPlayerY,
                     kChannelButtonWidth, kChannelButtonHeight);
  channelButtons[0] = kPlayerButtonId;
  host->CreateButton(ButtonClass::Recorder, kRecorderCaption, kRecorderButtonId, kRecorderX,
                     kRecorderY, kChannelButtonWidth, kChannelButtonHeight);
  recorderButton = kRecorderButtonId;

  host->StartTimer(kLiveTimerId, kLiveTimerPeriodMs);
}

LoggerChannel::~LoggerChannel() {
  *alive = nullptr;
  host->StopTimer(kLiveTimerId);
  for (int i = 0; i < channelCount; ++i) host->DestroyButton(channelButtons[i]);
  host->DestroyButton(recorderButton);
  // The cache, the playback session and the rest go with the members: a channel torn down while
  // open leaves no block behind, and a loader still running keeps its own reference.
}

void LoggerChannel::ReadTimelineNow() {
  PollLivePosition();
  // Waits for a first reading under way (or makes it here), then catches up.
  if (timelineReading != TimelineReading::kDone) timeline->Refresh(live.liveMinute.value);
}

void LoggerChannel::OnTimelineRead() {
  const bool later = timelineReading == TimelineReading::kUnderWay;
  timelineReading = TimelineReading::kDone;
  // The recorder may have moved on while the ring was read.
  timeline->Refresh(live.liveMinute.value);
  // Windows drawn meanwhile are drawn again, now with their times.
  if (!later || !host) return;
  for (Wnd w : {Wnd::Display, Wnd::Preview, Wnd::Postview, Wnd::Ruler, Wnd::DateTime, Wnd::Readout})
    host->Invalidate(w, false);
}

void LoggerChannel::Release() {
  if (--refCount == 0) delete this;
}

std::optional<std::pair<platform::FILETIME, platform::FILETIME>> LoggerChannel::ShownTimes() const {
  // The ruler's columns, a ruler's width more on either side (the preview and postview spans),
  // as the wall-clock times of the minutes there; a clock set back makes them overlap, so the
  // window is the earliest to the latest of them.
  const int64_t span = ui.SpanMinutes;
  const int64_t width = int64_t{kRulerColumns} * span;  // tenths
  const RingValue first = view.currentPos.minus(int64_t{view.currentX + kRulerToDisplay} * span + width);
  const int64_t minutes = (3 * width) / kTenthsPerMinute + 2;
  std::optional<std::pair<platform::FILETIME, platform::FILETIME>> shown;
  for (int64_t k = 0; k < minutes && k < timeline->RingMinutes(); ++k) {
    const int minute = static_cast<int>(RingValue::Normalise(
        int64_t{first.value} / kTenthsPerMinute + k, timeline->RingMinutes()));
    const std::optional<platform::FILETIME> at = timeline->SlotTime(minute);
    if (!at) continue;
    if (!shown) shown = std::make_pair(*at, *at + platform::kUnitsPerMinute);
    shown->first = std::min(shown->first, *at);
    shown->second = std::max(shown->second, *at + platform::kUnitsPerMinute);
  }
  return shown;
}

void LoggerChannel::PollLivePosition() {
  live.PollLivePosition();
  // The marks of dead air and the like follow the events file, the live edge and the view.
  if (eventMarks.Refresh(root, channels[kChannelOne].loggerNumber,
                         live.liveMinute.value * kTenthsPerMinute, ShownTimes()) &&
      host) {
    for (Wnd w : {Wnd::Display, Wnd::Preview, Wnd::Postview, Wnd::Ruler})
      host->Invalidate(w, false);
  }

  if (!live.MovedOn()) return;
  live.polled = true;
  // The minutes completed since the last poll get their stamps; all of them at the first, read
  // off the GUI thread (a full ring is 60,480 files).
  if (timelineReading == TimelineReading::kDone || host == nullptr) {
    timeline->Refresh(live.liveMinute.value);
    timelineReading = TimelineReading::kDone;
  } else if (timelineReading == TimelineReading::kNotYet) {
    timelineReading = TimelineReading::kStarting;
    host->RunInBackground(
        [timeline = timeline, liveMinute = live.liveMinute.value] { timeline->ReadIfUnread(liveMinute); },
        [alive = alive] {
          if (*alive) (*alive)->OnTimelineRead();
        });
    // A host that ran it at once has delivered it already.
    if (timelineReading == TimelineReading::kStarting) timelineReading = TimelineReading::kUnderWay;
  }

  if (active) {
    // The minute just completed is read again, so that it is drawn whole.
    peaks.ReloadPeakBlock(live.lastLiveMinute.scaledDown(ui.SpanMinutes).value);

    // The minute liveMinute is being overwritten; the oldest intact minute follows it.
    const RingValue next =
        RingValue(int64_t{RingValue::Normalise(int64_t{live.liveMinute.value} + 1, ringMinutes)} *
                      kTenthsPerMinute,
                  kRingTenths);
    bool changed = false;
    if (MinuteOf(selection.selStart) == live.liveMinute.value) {
      selection.selStart.value = next.value;
      changed = true;
    }
    if (MinuteOf(selection.selEnd) == live.liveMinute.value) {
      selection.selEnd.value = selection.selStart.value;
      changed = true;
    }
    if (selection.selStart.signedDistance(selection.selEnd) > 0)
      selection.selStart.value = selection.selEnd.value;

    if (MinuteOf(view.startPos) == live.liveMinute.value) {
      const int32_t shift = next.signedDistance(view.startPos);
      view.startPos.value = next.value;
      view.startTime += int64_t{shift} * kUnitsPerTenth;
      view.playedBase += shift;
      view.startX += shift / ui.SpanMinutes;
      if (view.startX >= kDisplayWidth) view.startX = kLastStartColumn;
      host->MoveCursor(Wnd::StartCursor, view.startX, false);

      if (MinuteOf(view.currentPos) == live.liveMinute.value) {
        const int32_t tenthsPerBlock = ui.SpanMinutes * kTenthsPerMinute;
        const int32_t oldBlock = view.currentPos.scaledDown(tenthsPerBlock).value;
        view.currentPos.value = next.value;
        const int32_t newBlock = view.currentPos.scaledDown(tenthsPerBlock).value;
        if (newBlock != oldBlock) peaks.FollowOneBlock(PeakSourceNow(), newBlock, true);
        Stop();  // the play head was in the minute being overwritten
      }
      host->Invalidate(Wnd::Container, true);
      host->Invalidate(Wnd::DateTime, true);
    } else if (changed) {
      host->Invalidate(Wnd::Container, true);
      host->Invalidate(Wnd::DateTime, true);
    }
    // startMinute, startOffset, playMinute and playOffset stay: the feed moves them.
    // The minute just completed has its own time now: the ruler ticks it.
    host->Invalidate(Wnd::Ruler, true);
    FollowLiveEdge(live.lastLiveMinute);
  }

  live.lastLiveMinute.value = live.liveMinute.value;
}

void LoggerChannel::StepMinutes(int n) {
  host->EnableControl(kSaveToClipboardId, false);
  host->EnableControl(kSaveToFileId, false);

  int32_t m = playback.playMinute.value;
  const int32_t modulus = playback.playMinute.modulus;
  if (n > 0) {
    const int32_t limit = live.liveMinute.minus(1).value;  // the last completed minute
    for (int i = 0; i < n && m != limit; ++i) {
      if (++m >= modulus) m = 0;
    }
  } else {
    const int32_t limit = times.OldestRecordedPosition().value / kTenthsPerMinute;  // the oldest recorded
    for (int i = 0; i < -n && m != limit; ++i) {
      if (m-- == 0) m = modulus - 1;
    }
  }

  // The offset inside the minute carries over.
  const int32_t tenthModulus = modulus * kTenthsPerMinute;
  const RingValue target(
      int64_t{RingValue::Normalise(int64_t{m} * kTenthsPerMinute, tenthModulus)} +
          playback.playOffset / kUnitsPerTenth,
      tenthModulus);
  (void)Seek(target);  // a minute that cannot be opened plays as silence
  selection.selStart.value = view.currentPos.value;
  selection.selEnd.value = view.currentPos.value;
}

void LoggerChannel::ReturnToStart() {
  if (selectedChannel != 0) {
    playback.playing = false;
    (void)Seek(view.startPos);  // a minute that cannot be opened plays as silence
  }
  host->EnableControl(kTimecallId, true);
}

int64_t LoggerChannel::ShownTime() const {
  return times.TimeOfPosition(view.currentPos)
      .value_or(view.startTime + int64_t{view.playedTenths} * kUnitsPerTenth);
}

void LoggerChannel::RestartFromStart() {
  (void)Seek(view.startPos);  // a minute that cannot be opened plays as silence
}

void LoggerChannel::Stop() {
  ReturnToStart();
  ui.Paused = false;
  SetActiveTransport(kStopId);
  RefreshView();
  host->EnableControl(kPauseId, false);
  host->ShowWindow(Wnd::CurrentCursor, false);
}

// ---------------------------------------------------------------------------------------------
// The peak cache on screen

int LoggerChannel::BlockCount() const {
  return ui.SpanMinutes > 0 ? ringMinutes / ui.SpanMinutes : 0;
}

PeakSource LoggerChannel::PeakSourceNow() const {
  PeakSource source;
  if (selectedChannel >= 1 && selectedChannel <= kMaxChannels) {
    source.loggerNumber = channels[selectedChannel].loggerNumber;
  }
  source.blockCount = BlockCount();
  source.spanMinutes = ui.SpanMinutes;
  return source;
}

void LoggerChannel::FillPeakCache() {
  if (selectedChannel == 0) return;
  peaks.FillPeakCache(PeakSourceNow(),
                      view.currentPos.scaledDown(ui.SpanMinutes * kTenthsPerMinute).value);
}

void LoggerChannel::FollowPeakCache(int fromBlock, int toBlock, bool forward) {
  peaks.FollowPeakCache(PeakSourceNow(), fromBlock, toBlock, forward);
}

void LoggerChannel::ClearPeakCache() { peaks.ClearPeakCache(); }

int LoggerChannel::BlockColumn(int blockIndex, int blockCount) const {
  const int span = ui.SpanMinutes;
  if (span <= 0) return view.currentX;
  const int64_t pixelsInRing = int64_t{blockCount} * kEntriesPerBlock;
  const int64_t p =
      RingValue::Normalise(view.currentPos.value / span, view.currentPos.modulus / span);
  const int64_t q = pixelsInRing > 0 ? RingValue::Normalise(int64_t{blockIndex} * kEntriesPerBlock,
                                                            static_cast<int32_t>(pixelsInRing))
                                     : 0;
  return static_cast<int>(view.currentX + Shortest(q - p, pixelsInRing));
}

void LoggerChannel::OnPeakBlockReady(Wnd window, const PeakBlockNotice& notice) {
  NoticeColumns columns;
  switch (window) {
    case Wnd::Display:
      columns = kDisplayColumns;
      break;
    case Wnd::Preview:
      columns = kPreviewColumns;
      break;
    case Wnd::Postview:
      columns = kPostviewColumns;
      break;
    default:
      return;
  }
  const int64_t c = BlockColumn(notice.blockIndex, notice.blockCount);
  const int64_t left = std::max<int64_t>(c + columns.fromOffset, 0);
  const int64_t right = std::min<int64_t>(c + columns.toOffset, columns.width);
  if (left >= right) return;
  host->InvalidateColumns(window, static_cast<int>(left), static_cast<int>(right), true);
}

// ---------------------------------------------------------------------------------------------
// Playback of the open channel

HRESULT LoggerChannel::OpenChannel(int n) {
  selectedChannel = n;
  const int number = (n >= 1 && n <= kMaxChannels) ? channels[n].loggerNumber : 0;
  playback.OpenDevice(static_cast<uint32_t>(number > 0 ? number : archive::kLoggerNumber));

  PollLivePosition();

  view.startPos = RingValue(int64_t{live.liveMinute.value} * kTenthsPerMinute - kTenthsPerMinute,
                            ringMinutes * kTenthsPerMinute);
  view.currentPos = view.startPos;
  view.currentX = view.startX = 0;
  selection.selStart = selection.selEnd = view.currentPos;
  view.playedBase = 0;
  view.placedStart = -1;

  host->MoveCursor(Wnd::StartCursor, 0, false);
  host->MoveCursor(Wnd::PostviewStartCursor, kStripWidth, false);

  active = true;

  const HRESULT hr = playback.OpenMinute(view.startPos.value / kTenthsPerMinute, 0, false);
  if (hr == STRSAFE_E_INSUFFICIENT_BUFFER) return hr;
  view.startTime = static_cast<int64_t>(playback.startFileTime);
  // The time line's time, not a stamp left over from another minute when this one has none.
  if (const std::optional<int64_t> t = times.TimeOfPosition(view.startPos)) view.startTime = *t;
  playback.playOffset = 0;
  playback.playMinute = playback.startMinute;

  host->StartTimer(kRefreshTimerId, kRefreshTimerPeriodMs);
  playback.Feed();
  host->Invalidate(Wnd::Container, true);
  return hr;
}

HRESULT LoggerChannel::CloseChannel() {
  active = false;
  host->StopTimer(kRefreshTimerId);
  const HRESULT hr = playback.CloseReader();
  selectedChannel = 0;
  selection.selEnd.assign(0);
  selection.selStart.assign(0);
  host->EnableControl(kSaveToClipboardId, false);
  host->EnableControl(kSaveToFileId, false);
  playback.CloseDevice();
  ClearPeakCache();
  host->Invalidate(Wnd::Container, true);
  return hr;
}

HRESULT LoggerChannel::Seek(const RingValue& position) {
  const int span = ui.SpanMinutes;
  view.playedBase = 0;
  if (timecallMapping != nullptr) timecallMapping->DiscardAnnouncement();
  (void)playback.CloseReader();  // the minute at the new position is opened below

  const RingValue leftEdge = view.LeftEdge(span);

  const int32_t p = RingValue(position.value, ringMinutes * kTenthsPerMinute).value;
  const int32_t minute = p / kTenthsPerMinute;
  view.startPos.assign(p);

  // The cache slides to the new centre block the shorter way round the ring.
  const int blocks = span > 0 ? ringMinutes / span : 0;
  if (blocks > 0) {
    const int oldCentre = view.currentPos.scaledDown(span * kTenthsPerMinute).value % blocks;
    const int newCentre = (minute / span) % blocks;
    int d = newCentre - oldCentre;
    if (d > blocks / 2) {
      d -= blocks;
    } else if (d < -(blocks / 2)) {
      d += blocks;
    }
    if (d != 0) peaks.ShiftPeakCache(d);
  }

  view.currentPos = view.startPos;
  view.startX = std::clamp(view.startX, 0, kDisplayWidth - 1);
  view.currentX = view.startX;

  const HRESULT hr = playback.OpenMinute(minute, p % kTenthsPerMinute, true);

  playback.ResetDevice(playback.playing);

  playback.playOffset = playback.startOffset;
  view.startTime = static_cast<int64_t>(playback.startFileTime) + playback.startOffset;
  if (const std::optional<int64_t> t = times.TimeOfPosition(view.startPos)) view.startTime = *t;
  playback.playMinute = playback.startMinute;

  host->MoveCursor(Wnd::StartCursor, view.currentX, true);
  host->MoveCursor(Wnd::PostviewStartCursor, view.currentX + kStripWidth, true);
  host->Invalidate(Wnd::Ruler, true);

  if (view.LeftEdge(span).value != leftEdge.value) host->Invalidate(Wnd::Container, true);

  playback.Feed();
  return hr;
}

namespace {

constexpr const char* kCannotPlayCaption = "Cannot play";

// "The playback device "default" <what>:\n<reason>." and what to do about it.
std::string CannotPlayText(const std::string& what, const std::string& reason) {
  return std::string("The playback device \"") + PlaybackSession::DeviceName() + "\" " + what +
         (reason.empty() ? std::string(".") : ":\n" + reason + ".") +
         "\n\nConnect a sound card, or make ALSA's \"default\" device one that plays "
         "(aplay -L lists the devices).";
}

}  // namespace

bool LoggerChannel::Resume() {
  if (selectedChannel != 0 && !playback.DeviceWorks()) {
    // A card that has come since the channel was opened is taken now. What the feed gave the
    // device that did not work went nowhere: the walk starts again at the start position.
    const int number = selectedChannel <= kMaxChannels ? channels[selectedChannel].loggerNumber : 0;
    if (!playback.OpenDevice(static_cast<uint32_t>(number > 0 ? number : archive::kLoggerNumber))) {
      host->ShowMessage(CannotPlayText("cannot be opened, so nothing can be played",
                                       playback.DeviceProblem()),
                        kCannotPlayCaption, MessageIcon::Error);
      return false;
    }
    playback.playing = false;
    (void)Seek(view.startPos);  // a minute that cannot be opened plays as silence
  }
  playback.Resume();
  host->EnableControl(kTimecallId, false);
  return true;
}

void LoggerChannel::Pause() {
  if (selectedChannel == 0) return;
  playback.Pause();
}

void LoggerChannel::SetActiveTransport(int id) {
  const int previous = ui.ActiveTransportId;
  ui.ActiveTransportId = id;
  if (previous != 0) host->InvalidateControl(previous);
  if (id != 0) host->InvalidateControl(id);
}

void LoggerChannel::OnBufferDone(platform::FILETIME fileTime, int64_t offset, int32_t minute) {
  CorrectStartTime(fileTime, offset, minute);
}

void LoggerChannel::OnPlayedOut() { host->PostButtonClick(kStopId); }

void LoggerChannel::OnDeviceFailed() {
  // Said once: Stop clears playing, so the refused writes that follow do not come here again.
  playback.playing = false;
  host->PostButtonClick(kStopId);
  const std::string text =
      CannotPlayText("stopped working, so playing has stopped", playback.DeviceProblem());
  ViewerHost* shown = host;
  host->Post([shown, text] { shown->ShowMessage(text, kCannotPlayCaption, MessageIcon::Error); });
}

}  // namespace viewer
