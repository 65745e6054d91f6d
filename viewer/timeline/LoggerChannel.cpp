#include "viewer/timeline/LoggerChannel.h"

#include <algorithm>
#include <optional>

#include "archive/ArchiveLayout.h"
#include "export/TimecallVoice.h"
#include "viewer/timeline/RulerWindow.h"

namespace viewer {
namespace {

// The per-channel buttons on the main window, made by the channel itself.
constexpr int kPlayerX = 460;
constexpr int kPlayerY = 10;
// Further channel buttons stand between the Recorder button and the window's right margin.
constexpr int kChannelRowLeft = 350;
constexpr int kChannelRowRight = 780;
constexpr const char* kRecorderCaption = "Recorder";
constexpr int kRecorderX = 260;
constexpr int kRecorderY = 10;
constexpr int kChannelButtonWidth = 80;
constexpr int kChannelButtonHeight = 30;

// A channel draws the mean of both peak halves of its logger's entries.
constexpr int kMeanOfBothHalves = 0;

constexpr int kLastStartColumn = kDisplayWidth - 1;

// The minute of a tenth position, on the ring of minutes.
int32_t MinuteOf(const RingValue& tenths) { return tenths.scaledDown(kTenthsPerMinute).value; }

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

ButtonPlace ChannelButtonPlace(int k, int count) {
  if (count <= 1) return {kPlayerX, kChannelButtonWidth};
  const int width = std::min(kChannelButtonWidth, (kChannelRowRight - kChannelRowLeft) / count);
  const int left = std::min(kPlayerX, kChannelRowRight - count * width);
  return {left + k * width, width};
}

namespace {

std::vector<ChannelLogger> ChannelLoggers(std::vector<ChannelLogger> loggers) {
  if (loggers.empty()) loggers.push_back(ChannelLogger{});
  if (loggers.size() > static_cast<size_t>(kMaxChannels)) loggers.resize(kMaxChannels);
  return loggers;
}

int FirstLogger(const std::vector<ChannelLogger>& loggers) {
  return loggers.empty() ? 1 : loggers.front().loggerNumber;
}

int RingMinutesOfLogger(const std::string& root, int logger) {
  return static_cast<int>(archive::RingMinutesOf(root, logger));
}

}  // namespace

LoggerChannel::LoggerChannel(ViewerHost* host, InterfaceState& interfaceState,
                             TimecallVoice* timecallMapping, std::string root,
                             std::vector<ChannelLogger> loggers)
    : ui(interfaceState),
      root(std::move(root)),
      ringMinutes(RingMinutesOfLogger(this->root, FirstLogger(loggers))),
      timeline(std::make_shared<clip::ArchiveTimeline>(
          this->root, static_cast<uint32_t>(FirstLogger(loggers)), ringMinutes)),
      timecallMapping(timecallMapping),
      host(host),
      live_(this->root, FirstLogger(loggers), ringMinutes),
      times_(timeline, live_.liveMinute, ringMinutes),
      peaks_(host, this->root),
      playback_(this, host, &interfaceState, timecallMapping, this->root, timeline,
                &live_.liveMinute),
      shownLogger_(FirstLogger(loggers)) {
  loggers = ChannelLoggers(std::move(loggers));
  channelCount = static_cast<int>(loggers.size());
  ringDays = ringMinutes / static_cast<int>(archive::kMinutesPerDay);
  for (int n = 1; n <= channelCount; ++n) {
    channels[n] = ChannelDescriptor{loggers[static_cast<size_t>(n - 1)].loggerNumber,
                                    kMeanOfBothHalves};
  }
  playback_.UseTimeline(timeline, ringMinutes);
  eventMarks_.Reset(ringMinutes);
  PositionsOnTheRing();
  peaks_.SetNoticeReceiver(
      [this](Wnd window, const PeakBlockNotice& notice) { OnPeakBlockReady(window, notice); });

  // A button whose object could not be made still has its window; its id is kept either way.
  // Channel 1 ("Player" when logger 1 has no name of its own) and the Recorder button first.
  const auto createChannelButton = [&](int k) {
    const ButtonPlace place = ChannelButtonPlace(k, channelCount);
    const int id = kPlayerButtonId + k;
    host->CreateButton(ButtonClass::Channel, loggers[static_cast<size_t>(k)].caption.c_str(), id,
                       place.x, kPlayerY, place.width, kChannelButtonHeight);
    channelButtons[k] = id;
  };
  createChannelButton(0);
  host->CreateButton(ButtonClass::Recorder, kRecorderCaption, kRecorderButtonId, kRecorderX,
                     kRecorderY, kChannelButtonWidth, kChannelButtonHeight);
  recorderButton = kRecorderButtonId;
  for (int k = 1; k < channelCount; ++k) createChannelButton(k);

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
  if (timelineReading != TimelineReading::kDone) timeline->Refresh(live_.liveMinute.value);
}

void LoggerChannel::OnTimelineRead() {
  const bool later = timelineReading == TimelineReading::kUnderWay;
  timelineReading = TimelineReading::kDone;
  // The recorder may have moved on while the ring was read.
  timeline->Refresh(live_.liveMinute.value);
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
  const RingValue first = view_.PositionOfColumn(-kRulerToDisplay, ui.SpanMinutes).minus(width);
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
  live_.PollLivePosition();
  // The marks of dead air and the like follow the events file, the live edge and the view.
  if (eventMarks_.Refresh(root, shownLogger_,
                          live_.liveMinute.value * kTenthsPerMinute, ShownTimes()) &&
      host) {
    for (Wnd w : {Wnd::Display, Wnd::Preview, Wnd::Postview, Wnd::Ruler})
      host->Invalidate(w, false);
  }

  if (!live_.MovedOn()) return;
  live_.polled = true;
  // The minutes completed since the last poll get their stamps; all of them at the first, read
  // off the GUI thread (a full ring is 60,480 files).
  if (timelineReading == TimelineReading::kDone || host == nullptr) {
    timeline->Refresh(live_.liveMinute.value);
    timelineReading = TimelineReading::kDone;
  } else if (timelineReading == TimelineReading::kNotYet) {
    StartTimelineReading();
  }

  if (active) {
    // The minute just completed is read again, so that it is drawn whole.
    peaks_.ReloadPeakBlock(live_.lastLiveMinute.scaledDown(ui.SpanMinutes).value);

    // The minute liveMinute is being overwritten; the oldest intact minute follows it.
    const RingValue next =
        RingValue(int64_t{RingValue::Normalise(int64_t{live_.liveMinute.value} + 1, ringMinutes)} *
                      kTenthsPerMinute,
                  ringMinutes * kTenthsPerMinute);
    bool changed = false;
    if (MinuteOf(selection_.selStart) == live_.liveMinute.value) {
      selection_.selStart.value = next.value;
      changed = true;
    }
    if (MinuteOf(selection_.selEnd) == live_.liveMinute.value) {
      selection_.selEnd.value = selection_.selStart.value;
      changed = true;
    }
    if (selection_.selStart.signedDistance(selection_.selEnd) > 0)
      selection_.selStart.value = selection_.selEnd.value;

    if (MinuteOf(view_.startPos) == live_.liveMinute.value) {
      const int32_t shift = next.signedDistance(view_.startPos);
      view_.startPos.value = next.value;
      view_.startTime += int64_t{shift} * kUnitsPerTenth;
      view_.playedBase += shift;
      view_.startX += shift / ui.SpanMinutes;
      if (view_.startX >= kDisplayWidth) view_.startX = kLastStartColumn;
      host->MoveCursor(Wnd::StartCursor, view_.startX, false);

      if (MinuteOf(view_.currentPos) == live_.liveMinute.value) {
        const int32_t tenthsPerBlock = ui.SpanMinutes * kTenthsPerMinute;
        const int32_t oldBlock = view_.currentPos.scaledDown(tenthsPerBlock).value;
        view_.currentPos.value = next.value;
        const int32_t newBlock = view_.currentPos.scaledDown(tenthsPerBlock).value;
        if (newBlock != oldBlock) peaks_.FollowOneBlock(PeakSourceNow(), newBlock, true);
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
    FollowLiveEdge(live_.lastLiveMinute);
  }

  live_.lastLiveMinute.value = live_.liveMinute.value;
}

void LoggerChannel::StepMinutes(int n) {
  host->EnableControl(kSaveToClipboardId, false);
  host->EnableControl(kSaveToFileId, false);

  int32_t m = playback_.playMinute.value;
  const int32_t modulus = playback_.playMinute.modulus;
  if (n > 0) {
    const int32_t limit = live_.liveMinute.minus(1).value;  // the last completed minute
    for (int i = 0; i < n && m != limit; ++i) {
      if (++m >= modulus) m = 0;
    }
  } else {
    const int32_t limit =
        times_.OldestRecordedPosition().value / kTenthsPerMinute;  // the oldest recorded
    for (int i = 0; i < -n && m != limit; ++i) {
      if (m-- == 0) m = modulus - 1;
    }
  }

  // The offset inside the minute carries over.
  const int32_t tenthModulus = modulus * kTenthsPerMinute;
  const RingValue target(
      int64_t{RingValue::Normalise(int64_t{m} * kTenthsPerMinute, tenthModulus)} +
          playback_.playOffset / kUnitsPerTenth,
      tenthModulus);
  (void)Seek(target);  // a minute that cannot be opened plays as silence
  selection_.selStart.value = view_.currentPos.value;
  selection_.selEnd.value = view_.currentPos.value;
}

void LoggerChannel::ReturnToStart() {
  if (selectedChannel != 0) {
    playback_.playing = false;
    (void)Seek(view_.startPos);  // a minute that cannot be opened plays as silence
  }
  host->EnableControl(kTimecallId, true);
}

int64_t LoggerChannel::ShownTime() const {
  return times_.TimeOfPosition(view_.currentPos)
      .value_or(view_.startTime + int64_t{view_.playedTenths} * kUnitsPerTenth);
}

void LoggerChannel::RestartFromStart() {
  (void)Seek(view_.startPos);  // a minute that cannot be opened plays as silence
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
  peaks_.FillPeakCache(PeakSourceNow(),
                       view_.currentPos.scaledDown(ui.SpanMinutes * kTenthsPerMinute).value);
}

void LoggerChannel::FollowPeakCache(int fromBlock, int toBlock, bool forward) {
  peaks_.FollowPeakCache(PeakSourceNow(), fromBlock, toBlock, forward);
}

void LoggerChannel::ClearPeakCache() { peaks_.ClearPeakCache(); }

int LoggerChannel::BlockColumn(int blockIndex, int blockCount) const {
  const int span = ui.SpanMinutes;
  if (span <= 0) return view_.currentX;
  const int64_t pixelsInRing = int64_t{blockCount} * kEntriesPerBlock;
  const int64_t p = view_.CurrentEntry(span);
  const int64_t q = pixelsInRing > 0 ? RingValue::Normalise(int64_t{blockIndex} * kEntriesPerBlock,
                                                            static_cast<int32_t>(pixelsInRing))
                                     : 0;
  return static_cast<int>(view_.currentX + Shortest(q - p, pixelsInRing));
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

void LoggerChannel::StartTimelineReading() {
  timelineReading = TimelineReading::kStarting;
  // A reading of a time line the channel has since left (another logger's) is dropped.
  host->RunInBackground(
      [timeline = timeline, liveMinute = live_.liveMinute.value] {
        timeline->ReadIfUnread(liveMinute);
      },
      [alive = alive, read = std::weak_ptr<clip::ArchiveTimeline>(timeline)] {
        if (*alive && (*alive)->timeline == read.lock()) (*alive)->OnTimelineRead();
      });
  // A host that ran it at once has delivered it already.
  if (timelineReading == TimelineReading::kStarting) timelineReading = TimelineReading::kUnderWay;
}

void LoggerChannel::ShowLogger(int logger) {
  const int ring = RingMinutesOfLogger(root, logger);
  if (logger == shownLogger_ && ring == ringMinutes) return;
  shownLogger_ = logger;
  ringMinutes = ring;
  ringDays = ring / static_cast<int>(archive::kMinutesPerDay);
  timeline = std::make_shared<clip::ArchiveTimeline>(root, static_cast<uint32_t>(logger), ring);
  timelineReading = TimelineReading::kNotYet;
  live_.Retarget(logger, ring);
  times_.Retarget(timeline, ring);
  playback_.UseTimeline(timeline, ring);
  eventMarks_.Reset(ring);
  view_ = ChannelView{};
  selection_ = Selection{};
  PositionsOnTheRing();
}

void LoggerChannel::PositionsOnTheRing() {
  for (RingValue* p :
       {&view_.startPos, &view_.currentPos, &selection_.selStart, &selection_.selEnd}) {
    *p = RingValue(p->value, ringMinutes * kTenthsPerMinute);
  }
}

HRESULT LoggerChannel::OpenChannel(int n) {
  const int number = (n >= 1 && n <= channelCount) ? channels[n].loggerNumber : 0;
  if (number > 0) ShowLogger(number);
  selectedChannel = n;
  playback_.OpenDevice(static_cast<uint32_t>(number > 0 ? number : shownLogger_));

  PollLivePosition();

  view_.startPos = RingValue(int64_t{live_.liveMinute.value} * kTenthsPerMinute - kTenthsPerMinute,
                             ringMinutes * kTenthsPerMinute);
  view_.currentPos = view_.startPos;
  view_.currentX = view_.startX = 0;
  selection_.selStart = selection_.selEnd = view_.currentPos;
  view_.playedBase = 0;
  view_.placedStart = -1;

  host->MoveCursor(Wnd::StartCursor, 0, false);
  host->MoveCursor(Wnd::PostviewStartCursor, kStripWidth, false);

  active = true;

  const HRESULT hr = playback_.OpenMinute(view_.startPos.value / kTenthsPerMinute, 0, false);
  if (hr == STRSAFE_E_INSUFFICIENT_BUFFER) return hr;
  view_.startTime = static_cast<int64_t>(playback_.startFileTime);
  // The time line's time, not a stamp left over from another minute when this one has none.
  if (const std::optional<int64_t> t = times_.TimeOfPosition(view_.startPos)) view_.startTime = *t;
  playback_.playOffset = 0;
  playback_.playMinute = playback_.startMinute;

  host->StartTimer(kRefreshTimerId, kRefreshTimerPeriodMs);
  playback_.Feed();
  host->Invalidate(Wnd::Container, true);
  return hr;
}

HRESULT LoggerChannel::CloseChannel() {
  active = false;
  host->StopTimer(kRefreshTimerId);
  const HRESULT hr = playback_.CloseReader();
  selectedChannel = 0;
  selection_.selEnd.assign(0);
  selection_.selStart.assign(0);
  host->EnableControl(kSaveToClipboardId, false);
  host->EnableControl(kSaveToFileId, false);
  playback_.CloseDevice();
  ClearPeakCache();
  host->Invalidate(Wnd::Container, true);
  return hr;
}

HRESULT LoggerChannel::Seek(const RingValue& position) {
  const int span = ui.SpanMinutes;
  view_.playedBase = 0;
  if (timecallMapping != nullptr) timecallMapping->DiscardAnnouncement();
  (void)playback_.CloseReader();  // the minute at the new position is opened below

  const RingValue leftEdge = view_.LeftEdge(span);

  const int32_t p = RingValue(position.value, ringMinutes * kTenthsPerMinute).value;
  const int32_t minute = p / kTenthsPerMinute;
  view_.startPos.assign(p);

  // The cache slides to the new centre block the shorter way round the ring.
  const int blocks = span > 0 ? ringMinutes / span : 0;
  if (blocks > 0) {
    const int oldCentre = view_.currentPos.scaledDown(span * kTenthsPerMinute).value % blocks;
    const int newCentre = (minute / span) % blocks;
    int d = newCentre - oldCentre;
    if (d > blocks / 2) {
      d -= blocks;
    } else if (d < -(blocks / 2)) {
      d += blocks;
    }
    if (d != 0) peaks_.ShiftPeakCache(d);
  }

  view_.currentPos = view_.startPos;
  view_.startX = std::clamp(view_.startX, 0, kDisplayWidth - 1);
  view_.currentX = view_.startX;

  const HRESULT hr = playback_.OpenMinute(minute, p % kTenthsPerMinute, true);

  playback_.ResetDevice(playback_.playing);

  playback_.playOffset = playback_.startOffset;
  view_.startTime = static_cast<int64_t>(playback_.startFileTime) + playback_.startOffset;
  if (const std::optional<int64_t> t = times_.TimeOfPosition(view_.startPos)) view_.startTime = *t;
  playback_.playMinute = playback_.startMinute;

  host->MoveCursor(Wnd::StartCursor, view_.currentX, true);
  host->MoveCursor(Wnd::PostviewStartCursor, view_.currentX + kStripWidth, true);
  host->Invalidate(Wnd::Ruler, true);

  if (view_.LeftEdge(span).value != leftEdge.value) host->Invalidate(Wnd::Container, true);

  playback_.Feed();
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
  if (selectedChannel != 0 && !playback_.DeviceWorks()) {
    // A card that has come since the channel was opened is taken now. What the feed gave the
    // device that did not work went nowhere: the walk starts again at the start position.
    if (!playback_.OpenDevice(static_cast<uint32_t>(shownLogger_))) {
      host->ShowMessage(
          CannotPlayText("cannot be opened, so nothing can be played", playback_.DeviceProblem()),
          kCannotPlayCaption, MessageIcon::Error);
      return false;
    }
    playback_.playing = false;
    (void)Seek(view_.startPos);  // a minute that cannot be opened plays as silence
  }
  playback_.Resume();
  host->EnableControl(kTimecallId, false);
  return true;
}

void LoggerChannel::Pause() {
  if (selectedChannel == 0) return;
  playback_.Pause();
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
  playback_.playing = false;
  host->PostButtonClick(kStopId);
  const std::string text =
      CannotPlayText("stopped working, so playing has stopped", playback_.DeviceProblem());
  ViewerHost* shown = host;
  host->Post([shown, text] { shown->ShowMessage(text, kCannotPlayCaption, MessageIcon::Error); });
}

}  // namespace viewer
