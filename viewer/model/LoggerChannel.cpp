#include "viewer/model/LoggerChannel.h"

#include <optional>

#include "archive/ArchiveLayout.h"
#include "platform/Registry.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/PeakBlock.h"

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

// The 4-byte peak entry's bytes are signed; the mean keeps the sign when halving.
int MeanOf(int8_t a, int8_t b) { return (int{a} + int{b}) >> 1; }

// The minute of a tenth position, on the ring of minutes.
int32_t MinuteOf(const RingValue& tenths) { return tenths.scaledDown(kTenthsPerMinute).value; }

}  // namespace

LoggerChannel* TheChannel = nullptr;

bool ReadPeakEntry(int peakMode, const int8_t entry[4], PeakReading* reading) {
  switch (peakMode) {
    case 0:
      reading->high = MeanOf(entry[0], entry[2]);
      reading->low = MeanOf(entry[1], entry[3]);
      return true;
    case 1:
      reading->high = entry[0];
      reading->low = entry[1];
      return true;
    case 2:
      reading->high = entry[2];
      reading->low = entry[3];
      return true;
    default:
      return false;
  }
}

LoggerChannel::LoggerChannel(ViewerHost* host, TimecallVoice* timecallMapping, std::string root)
    : timecallMapping(timecallMapping), host(host), root(std::move(root)) {
  channelCount = 1;
  ringDays = kRingDays;
  channels[kChannelOne] = kChannelOneDescriptor;
  ringMinutes = ringDays * static_cast<int>(archive::kMinutesPerDay);

  // A button whose object could not be made still has its window; its id is kept either way.
  host->CreateButton(ButtonClass::Channel, kPlayerCaption, kPlayerButtonId, kPlayerX, kPlayerY,
                     kChannelButtonWidth, kChannelButtonHeight);
  channelButtons[0] = kPlayerButtonId;
  host->CreateButton(ButtonClass::Recorder, kRecorderCaption, kRecorderButtonId, kRecorderX,
                     kRecorderY, kChannelButtonWidth, kChannelButtonHeight);
  recorderButton = kRecorderButtonId;

  timeline = std::make_shared<clip::ArchiveTimeline>(this->root,
                                                     kChannelOneDescriptor.loggerNumber, ringMinutes);

  // Not tested here: playback reports its own failures when it finds no reader.
  (void)archive::CreateMinuteDecoder(archive::kRecordedMinuteFormat, &syncReader);

  host->StartTimer(kLiveTimerId, kLiveTimerPeriodMs);
}

LoggerChannel::~LoggerChannel() {
  host->StopTimer(kLiveTimerId);
  syncReader.reset();
  if (waveOut) {
    ReleaseWaveOutDevice(waveOut);
    waveOut = nullptr;
  }
  for (int i = 0; i < channelCount; ++i) host->DestroyButton(channelButtons[i]);
  host->DestroyButton(recorderButton);
  // Closing the channel normally empties the cache; a channel torn down while open must not
  // leave its blocks behind. A loader still running keeps its own reference.
  ClearPeakCache();
  // Notices still queued for the GUI thread look the channel up; they must find none.
  if (TheChannel == this) TheChannel = nullptr;
}

void LoggerChannel::Release() {
  if (--refCount == 0) delete this;
}

void LoggerChannel::PollLivePosition() {
  // The stored position, followed on along newer minute files when the store lags (it could
  // not be written) and taken from the minute files when it cannot be read. A value beyond the
  // ring (the recorder reduces it too) is taken modulo the ring.
  if (!liveWatch) {
    liveWatch = std::make_unique<archive::LiveMinuteWatch>(
        root, static_cast<int>(archive::kLoggerNumber),
        static_cast<uint32_t>(ringMinutes));
  }
  const std::optional<uint32_t> live = liveWatch->Poll();
  if (live) liveMinute.value = static_cast<int32_t>(*live % static_cast<uint32_t>(ringMinutes));
  // The marks of dead air and the like follow the events file and the live edge.
  if (eventMarks.Refresh(root, static_cast<int>(archive::kLoggerNumber),
                         liveMinute.value * kTenthsPerMinute) &&
      host) {
    for (Wnd w : {Wnd::Display, Wnd::Preview, Wnd::Postview, Wnd::Ruler}) host->Invalidate(w, false);
  }

  if (polled && liveMinute.value == lastLiveMinute.value) return;
  polled = true;
  // The minutes completed since the last poll get their stamps (all of them at the first).
  timeline->Refresh(liveMinute.value);

  if (active) {
    // The minute just completed is read again, so that it is drawn whole.
    ReloadPeakBlock(lastLiveMinute.scaledDown(SpanMinutes).value);

    // The minute liveMinute is being overwritten; the oldest intact minute follows it.
    const RingValue next =
        RingValue(int64_t{RingValue::Normalise(int64_t{liveMinute.value} + 1, ringMinutes)} *
                      kTenthsPerMinute,
                  kRingTenths);
    bool changed = false;
    if (MinuteOf(selStart) == liveMinute.value) {
      selStart.value = next.value;
      changed = true;
    }
    if (MinuteOf(selEnd) == liveMinute.value) {
      selEnd.value = selStart.value;
      changed = true;
    }
    if (selStart.signedDistance(selEnd) > 0) selStart.value = selEnd.value;

    if (MinuteOf(startPos) == liveMinute.value) {
      const int32_t shift = next.signedDistance(startPos);
      startPos.value = next.value;
      startTime += int64_t{shift} * kUnitsPerTenth;
      playedBase += shift;
      startX += shift / SpanMinutes;
      if (startX >= kDisplayWidth) startX = kLastStartColumn;
      host->MoveCursor(Wnd::StartCursor, startX, false);

      if (MinuteOf(currentPos) == liveMinute.value) {
        const int32_t tenthsPerBlock = SpanMinutes * kTenthsPerMinute;
        const int32_t oldBlock = currentPos.scaledDown(tenthsPerBlock).value;
        currentPos.value = next.value;
        const int32_t newBlock = currentPos.scaledDown(tenthsPerBlock).value;
        if (newBlock != oldBlock) FollowOneBlock(newBlock, true);
        host->SendButtonClick(kStopId);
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
  }

  lastLiveMinute.value = liveMinute.value;
}

void LoggerChannel::StepMinutes(int n) {
  host->EnableControl(kSaveToClipboardId, false);
  host->EnableControl(kSaveToFileId, false);

  int32_t m = playMinute.value;
  const int32_t modulus = playMinute.modulus;
  if (n > 0) {
    const int32_t limit = liveMinute.minus(1).value;  // the last completed minute
    for (int i = 0; i < n && m != limit; ++i) {
      if (++m >= modulus) m = 0;
    }
  } else {
    const int32_t limit = OldestRecordedPosition().value / kTenthsPerMinute;  // the oldest recorded
    for (int i = 0; i < -n && m != limit; ++i) {
      if (m-- == 0) m = modulus - 1;
    }
  }

  // The offset inside the minute carries over.
  const int32_t tenthModulus = modulus * kTenthsPerMinute;
  const RingValue target(
      int64_t{RingValue::Normalise(int64_t{m} * kTenthsPerMinute, tenthModulus)} +
          playOffset / kUnitsPerTenth,
      tenthModulus);
  Seek(target);
  selStart.value = currentPos.value;
  selEnd.value = currentPos.value;
}

void LoggerChannel::ReturnToStart() {
  if (selectedChannel != 0) {
    playing = false;
    Seek(startPos);
  }
  host->EnableControl(kTimecallId, true);
}

void LoggerChannel::RestartFromStart() { Seek(startPos); }

bool LoggerChannel::SelectionFitsWave() const {
  return selEnd.signedDistance(selStart) <= kWavSelectionLimit;
}

}  // namespace viewer
