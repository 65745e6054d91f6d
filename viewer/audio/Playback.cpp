#include "viewer/audio/Playback.h"

#include "archive/ArchiveLayout.h"
#include "platform/BoundedFormat.h"
#include "export/Export.h"
#include "export/MinuteWalk.h"
#include "export/TimecallVoice.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/LoggerChannel.h"

namespace viewer {
namespace {

constexpr uint64_t kWrapSpan = uint64_t{1} << 32;
// A device that refuses every write (it could not be opened) never fills the queue, so the
// feed would decode on to the live minute in one call; it gives up after this many refusals
// in a row and tries again at the next feed.
constexpr int kMaxRefusedWrites = 32;

const platform::WaveFormat kPlaybackFormat{kPlaybackChannels, archive::kSamplesPerSecond,
                                           kPlaybackBitsPerSample};

uint32_t LoggerNumberOf(const LoggerChannel& channel) {
  const int n = channel.selectedChannel;
  const int number = (n >= 1 && n <= kMaxChannels) ? channel.channels[n].loggerNumber : 0;
  return static_cast<uint32_t>(number > 0 ? number : archive::kLoggerNumber);
}

// The channel's playback walk over its own fields.
clip::MinuteWalk PlaybackWalk(LoggerChannel& channel) {
  return clip::MinuteWalk(channel.root,
                    clip::MinuteWalkState{channel.syncReader, LoggerNumberOf(channel), channel.startMinute,
                                    channel.startFileTime, channel.startOffset,
                                    channel.readerByteOffset},
                    &channel.liveMinute, clip::MissingMinutes::kPadInsideRecording,
                    channel.timeline.get());
}

}  // namespace

int liveBufferCount = 0;

// ---------------------------------------------------------------------------------------------
// Wave-out device

void WaveOutDevice::Release() {
  if (--refCount == 0) delete this;  // the handle closes with the object
}

void ReleaseWaveOutDevice(WaveOutDevice* device) {
  if (device != nullptr) device->Release();
}

void WaveOutDevice::Reset(bool keepRunning) {
  handle.Reset();
  if (!keepRunning) handle.Pause();
  wrapBase = 0;
  lastBytes = 0;
}

uint64_t WaveOutDevice::CountBytes(uint32_t position) {
  if (position < kWrapLowMark && lastBytes > kWrapHighMark) wrapBase += kWrapSpan;
  lastBytes = position;
  return wrapBase + position;
}

uint64_t WaveOutDevice::TenthsSinceReset() {
  return CountBytes(handle.GetPositionBytes()) / kPlaybackBytesPerTenth;
}

// ---------------------------------------------------------------------------------------------
// Playback buffers

PlaybackBuffer::PlaybackBuffer(WaveOutDevice* device, LoggerChannel* channel,
                               platform::FILETIME fileTime, uint64_t sampleTime, int32_t minute,
                               int32_t ringMinutes)
    : device(device),
      fileTime(fileTime),
      sampleTime(sampleTime),
      minute(minute),
      ringMinutes(ringMinutes) {
  device->AddRef();
  if (channel != nullptr) channel->AddRef();
  header.user = channel;
  ++liveBufferCount;
}

PlaybackBuffer::~PlaybackBuffer() {
  --liveBufferCount;
  header.flags &= ~kHeaderPrepared;
  device->Release();
  if (LoggerChannel* channel = header.user) {
    channel->CorrectStartTime(fileTime, static_cast<int64_t>(sampleTime), minute);
    channel->Release();
  }
}

void PlaybackBuffer::Release() {
  if (--refCount == 0) delete this;
}

WMPlaybackBuffer::WMPlaybackBuffer(WaveOutDevice* device, const archive::MediaSample& block,
                                   LoggerChannel* channel, platform::FILETIME fileTime,
                                   uint64_t sampleTime, int32_t minute, int32_t ringMinutes,
                                   TimecallVoice* voice)
    : PlaybackBuffer(device, channel, fileTime, sampleTime, minute, ringMinutes) {
  const uint32_t length = block.GetLength();
  const uint32_t samples = length / sizeof(int16_t);
  audio_ = std::make_unique<int16_t[]>(size_t{samples} * 2);
  header.data = reinterpret_cast<uint8_t*>(audio_.get());
  header.bufferLength = samples * 2 * sizeof(int16_t);

  const auto* in = reinterpret_cast<const int16_t*>(block.GetBuffer());
  int16_t* out = audio_.get();
  if (voice != nullptr) {
    clip::MixWithVoice(in, samples, voice->playback, out);
  } else {
    for (uint32_t i = 0; i < samples; ++i) {
      *out++ = in[i];
      *out++ = in[i];
    }
  }
}

WMPlaybackBuffer::~WMPlaybackBuffer() {
  // The audio goes before the base lets go of the device and the channel.
  audio_.reset();
  header.data = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Channel operations

HRESULT LoggerChannel::OpenChannel(int n) {
  selectedChannel = n;

  if (waveOut != nullptr) {  // opened twice without a close: the old device goes first
    waveOut->Reset(false);
    waveOut->Release();
  }
  waveOut = new WaveOutDevice;
  ViewerHost* notify = host;
  // A device that cannot be opened plays nothing: every write fails (not reported).
  waveOut->handle.Open(platform::WaveOut::kDefaultDevice, kPlaybackFormat,
                       [notify](void* buffer) {
                         notify->Post([buffer] { LoggerChannel::OnWaveOutDone(buffer); });
                       });

  PollLivePosition();

  startPos = RingValue(int64_t{liveMinute.value} * kTenthsPerMinute - kTenthsPerMinute,
                       ringMinutes * kTenthsPerMinute);
  startMinute.assign(startPos.value / kTenthsPerMinute);
  startOffset = 0;

  currentPos = startPos;
  currentX = startX = 0;
  selStart = selEnd = currentPos;
  playedBase = 0;

  host->MoveCursor(Wnd::StartCursor, 0, false);
  host->MoveCursor(Wnd::PostviewStartCursor, kStripWidth, false);

  active = true;
  readerByteOffset = 0;

  clip::MinuteWalk walk = PlaybackWalk(*this);
  wchar_t path[platform::kMaxPath];
  if (!walk.FormatMinutePath(startMinute.value, path)) return STRSAFE_E_INSUFFICIENT_BUFFER;

  walk.ReadFileTime(path);
  startTime = static_cast<int64_t>(startFileTime);
  // The time line's time, not a stamp left over from another minute when this one has none.
  if (const std::optional<int64_t> t = TimeOfPosition(startPos)) startTime = *t;
  playOffset = 0;
  playMinute = startMinute;

  // On failure the feed retries this minute.
  HRESULT hr = archive::OpenMinuteFile(path, &syncReader);

  host->StartTimer(kRefreshTimerId, kRefreshTimerPeriodMs);
  Feed();
  host->Invalidate(Wnd::Container, true);
  return hr;
}

HRESULT LoggerChannel::CloseChannel() {
  active = false;
  host->StopTimer(kRefreshTimerId);
  const HRESULT hr = syncReader ? syncReader->Close() : S_OK;
  selectedChannel = 0;
  playing = false;
  selEnd.assign(0);
  selStart.assign(0);
  host->EnableControl(kSaveToClipboardId, false);
  host->EnableControl(kSaveToFileId, false);
  if (waveOut != nullptr) {
    // The device closes once the buffers the reset hands back have been released.
    waveOut->Reset(false);
    waveOut->Release();
    waveOut = nullptr;
  }
  ClearPeakCache();
  host->Invalidate(Wnd::Container, true);
  return hr;
}

HRESULT LoggerChannel::Seek(const RingValue& position) {
  playedBase = 0;
  if (timecallMapping != nullptr) timecallMapping->DiscardAnnouncement();
  if (syncReader) syncReader->Close();

  const RingValue leftEdge = currentPos.minus(int64_t{currentX} * SpanMinutes);

  const int32_t p = RingValue(position.value, ringMinutes * kTenthsPerMinute).value;
  const int32_t tenthInMinute = p % kTenthsPerMinute;
  // The walk counts the bytes of the minute's slot passed (mono, 8,820 a tenth).
  readerByteOffset = static_cast<uint32_t>(tenthInMinute) * clip::kMonoBytesPerTenth;
  startPos.assign(p);
  startMinute.assign(p / kTenthsPerMinute);
  startOffset = int64_t{tenthInMinute} * kUnitsPerTenth;

  // The cache slides to the new centre block the shorter way round the ring.
  const int blocks = SpanMinutes > 0 ? ringMinutes / SpanMinutes : 0;
  if (blocks > 0) {
    const int oldCentre = currentPos.scaledDown(SpanMinutes * kTenthsPerMinute).value % blocks;
    const int newCentre = (startMinute.value / SpanMinutes) % blocks;
    int d = newCentre - oldCentre;
    if (d > blocks / 2) {
      d -= blocks;
    } else if (d < -(blocks / 2)) {
      d += blocks;
    }
    if (d != 0) ShiftPeakCache(d);
  }

  currentPos = startPos;
  if (startX < 0) startX = 0;
  if (startX >= kDisplayWidth) startX = kDisplayWidth - 1;
  currentX = startX;

  clip::MinuteWalk walk = PlaybackWalk(*this);
  wchar_t path[platform::kMaxPath];
  HRESULT hr = STRSAFE_E_INSUFFICIENT_BUFFER;
  if (walk.FormatMinutePath(startMinute.value, path)) {
    walk.ReadFileTime(path);
    hr = archive::OpenMinuteFile(path, &syncReader);
    // An open file always takes a range that runs to its end.
    if (Succeeded(hr)) (void)syncReader->SetRange(static_cast<uint64_t>(startOffset), 0);
  }

  if (waveOut != nullptr) waveOut->Reset(playing);

  playOffset = startOffset;
  startTime = static_cast<int64_t>(startFileTime) + startOffset;
  if (const std::optional<int64_t> t = TimeOfPosition(startPos)) startTime = *t;
  playMinute = startMinute;

  host->MoveCursor(Wnd::StartCursor, currentX, true);
  host->MoveCursor(Wnd::PostviewStartCursor, currentX + kStripWidth, true);
  host->Invalidate(Wnd::Ruler, true);

  const RingValue newLeftEdge = currentPos.minus(int64_t{currentX} * SpanMinutes);
  if (newLeftEdge.value != leftEdge.value) host->Invalidate(Wnd::Container, true);

  Feed();
  return hr;
}

void LoggerChannel::Feed() {
  if (waveOut == nullptr) return;  // no channel open: nothing to queue on
  clip::MinuteWalk walk = PlaybackWalk(*this);
  TimecallVoice* voice = TimecallsOn ? timecallMapping : nullptr;

  bool walkEnded = false;
  int refusedInRow = 0;
  while (liveBufferCount < kMaxPlaybackBuffers) {
    clip::DecodedBlock block;
    if (!walk.TakeBlock(&block)) {
      walkEnded = true;
      break;
    }
    const platform::FILETIME wallClock = startFileTime + static_cast<uint64_t>(startOffset);
    if (voice != nullptr && clip::AtMinuteMark(wallClock)) {
      voice->ComposeAnnouncement(wallClock);  // nothing happens while one is pending
    }

    auto* buffer = new WMPlaybackBuffer(waveOut, *block.sample, this, startFileTime,
                                        static_cast<uint64_t>(startOffset), startMinute.value,
                                        startMinute.modulus, voice);
    block.sample.reset();

    buffer->header.flags |= kHeaderPrepared;
    if (waveOut->handle.Write(buffer->header.data, buffer->header.bufferLength,
                              static_cast<PlaybackBuffer*>(buffer))) {
      buffer->AddRef();  // the device's reference, dropped when it hands the buffer back
      refusedInRow = 0;
    } else {
      ++refusedInRow;
    }
    buffer->Release();  // a refused buffer goes at once
    if (refusedInRow >= kMaxRefusedWrites) break;
  }

  if (walkEnded && playing && liveBufferCount == 0) host->PostButtonClick(kStopId);
}

void LoggerChannel::Resume() {
  if (waveOut != nullptr) waveOut->handle.Restart();
  playing = true;
  host->EnableControl(kTimecallId, false);
  // With nothing queued (the minute is missing or unreadable) no completion would ever call
  // the feed: it runs now, retrying the minute, and presses Stop when the walk is still dry.
  if (liveBufferCount == 0) Feed();
}

void LoggerChannel::Pause() {
  if (selectedChannel == 0) return;
  if (waveOut != nullptr) waveOut->handle.Pause();
  playing = false;
}

void LoggerChannel::SetActiveTransport(int id) {
  const int previous = ActiveTransportId;
  ActiveTransportId = id;
  if (previous != 0) host->InvalidateControl(previous);
  if (id != 0) host->InvalidateControl(id);
}

void LoggerChannel::OnWaveOutDone(void* finishedBuffer) {
  auto* buffer = static_cast<PlaybackBuffer*>(finishedBuffer);
  LoggerChannel* channel = buffer->header.user;
  if (channel != nullptr) channel->AddRef();
  buffer->Release();  // the device's reference
  if (channel != nullptr) {
    if (channel->selectedChannel != 0) channel->Feed();
    channel->Release();
  }
}

}  // namespace viewer
