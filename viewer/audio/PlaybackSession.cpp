#include "viewer/audio/PlaybackSession.h"

#include <utility>

#include "export/Export.h"
#include "export/MinuteWalk.h"
#include "export/TimecallVoice.h"
#include "platform/BoundedFormat.h"

namespace viewer {
namespace {

// A device that refuses every write (it could not be opened) never fills its queue, so the
// feed would decode on to the live minute in one call; it gives up after this many refusals
// in a row and tries again at the next feed.
constexpr int kMaxRefusedWrites = 32;

const platform::WaveFormat kPlaybackFormat{kPlaybackChannels, archive::kSamplesPerSecond,
                                           kPlaybackBitsPerSample};

}  // namespace

PlaybackSession::PlaybackSession(PlaybackOwner* owner, ViewerHost* host,
                                 const InterfaceState* interfaceState,
                                 clip::TimecallVoice* voice, std::string root,
                                 std::shared_ptr<clip::ArchiveTimeline> timeline,
                                 const RingValue* liveMinute)
    : owner_(owner),
      host_(host),
      interfaceState_(interfaceState),
      voice_(voice),
      root_(std::move(root)),
      timeline_(std::move(timeline)),
      liveMinute_(liveMinute) {
  // Not tested here: playback reports its own failures when it finds no reader.
  (void)archive::CreateMinuteDecoder(archive::kRecordedMinuteFormat, &syncReader);
}

PlaybackSession::~PlaybackSession() {
  syncReader.reset();
  waveOut.reset();
}

void PlaybackSession::UseTimeline(std::shared_ptr<clip::ArchiveTimeline> timeline,
                                  int ringMinutes) {
  timeline_ = std::move(timeline);
  startMinute = playMinute = RingValue(0, ringMinutes);
}

bool PlaybackSession::OpenDevice(uint32_t loggerNumber) {
  loggerNumber_ = loggerNumber;
  if (waveOut != nullptr) {  // opened twice without a close: the old device goes first
    waveOut->Reset(false);
  }
  waveOut = platform::RefPtr<WaveOutDevice>::Adopt(new WaveOutDevice);
  ViewerHost* notify = host_;
  // A device that cannot be opened plays nothing; every write to it is refused, and the feed
  // treats refused buffers as done. Play tells the operator (DeviceProblem).
  return waveOut->handle.Open(DeviceName(), kPlaybackFormat, [notify](void* buffer) {
    notify->Post([buffer] { PlaybackSession::OnWaveOutDone(buffer); });
  });
}

bool PlaybackSession::DeviceWorks() const {
  return waveOut != nullptr && waveOut->handle.IsOpen() && !waveOut->handle.Failed();
}

std::string PlaybackSession::DeviceProblem() const {
  if (waveOut == nullptr) return "no device is open";
  if (DeviceWorks()) return {};
  const std::string error = waveOut->handle.LastError();
  return error.empty() ? "the device cannot be opened" : error;
}

void PlaybackSession::CloseDevice() {
  playing = false;
  if (waveOut != nullptr) {
    // The device closes once the buffers the reset hands back have been released.
    waveOut->Reset(false);
    waveOut.reset();
  }
}

void PlaybackSession::ResetDevice(bool keepRunning) {
  if (waveOut != nullptr) waveOut->Reset(keepRunning);
}

HRESULT PlaybackSession::OpenMinute(int32_t minute, int32_t tenthInMinute, bool setRange) {
  // The walk counts the bytes of the minute's slot passed (mono, 8,820 a tenth).
  readerByteOffset = static_cast<uint32_t>(tenthInMinute) * clip::kMonoBytesPerTenth;
  startMinute.assign(minute);
  startOffset = int64_t{tenthInMinute} * kUnitsPerTenth;

  clip::MinuteWalk walk(root_,
                        clip::MinuteWalkState{syncReader, loggerNumber_, startMinute,
                                              startFileTime, startOffset, readerByteOffset},
                        liveMinute_, clip::MissingMinutes::kPadInsideRecording, timeline_.get());
  wchar_t path[platform::kMaxPath];
  if (!walk.FormatMinutePath(startMinute.value, path)) return STRSAFE_E_INSUFFICIENT_BUFFER;
  walk.ReadFileTime(path);
  // On failure the feed retries this minute.
  const HRESULT hr = archive::OpenMinuteFile(path, &syncReader);
  // An open file always takes a range that runs to its end.
  if (setRange && Succeeded(hr)) (void)syncReader->SetRange(static_cast<uint64_t>(startOffset), 0);
  return hr;
}

HRESULT PlaybackSession::CloseReader() { return syncReader ? syncReader->Close() : S_OK; }

void PlaybackSession::Feed() {
  if (waveOut == nullptr) return;  // no channel open: nothing to queue on
  clip::MinuteWalk walk(root_,
                        clip::MinuteWalkState{syncReader, loggerNumber_, startMinute,
                                              startFileTime, startOffset, readerByteOffset},
                        liveMinute_, clip::MissingMinutes::kPadInsideRecording, timeline_.get());
  clip::TimecallVoice* voice =
      interfaceState_ != nullptr && interfaceState_->TimecallsOn ? voice_ : nullptr;

  bool walkEnded = false;
  int refusedInRow = 0;
  // Flow control: the device's own queue, whatever other devices still hand back, and no further
  // ahead of the completions still to run than kMaxBuffersOut.
  while (waveOut->handle.QueuedBuffers() < kMaxPlaybackBuffers &&
         waveOut->buffersOut < kMaxBuffersOut) {
    clip::DecodedBlock block;
    if (!walk.TakeBlock(&block)) {
      walkEnded = true;
      break;
    }
    const platform::FILETIME wallClock = startFileTime + static_cast<uint64_t>(startOffset);
    if (voice != nullptr && clip::AtMinuteMark(wallClock)) {
      voice->ComposeAnnouncement(wallClock);  // nothing happens while one is pending
    }

    auto* buffer = new WMPlaybackBuffer(waveOut.get(), *block.sample, this, startFileTime,
                                        static_cast<uint64_t>(startOffset), startMinute.value,
                                        startMinute.modulus, voice);
    block.sample.reset();

    buffer->header.flags |= kHeaderPrepared;
    if (waveOut->handle.Write(buffer->header.data, buffer->header.bufferLength,
                              static_cast<PlaybackBuffer*>(buffer))) {
      buffer->AddRef();  // the device's reference, dropped when it hands the buffer back
      refusedInRow = 0;
    } else {
      // A refused buffer is done with at once.
      owner_->OnBufferDone(buffer->fileTime, static_cast<int64_t>(buffer->sampleTime),
                           buffer->minute);
      ++refusedInRow;
    }
    buffer->Release();
    if (refusedInRow >= kMaxRefusedWrites) break;
  }

  if (refusedInRow > 0 && playing && waveOut->handle.Failed()) {
    owner_->OnDeviceFailed();
    return;
  }
  if (walkEnded && playing && buffersOut_ == 0) owner_->OnPlayedOut();
}

void PlaybackSession::Resume() {
  // (void): Restart fails only on a device that is not open, whose writes are refused anyway.
  if (waveOut != nullptr) (void)waveOut->handle.Restart();
  playing = true;
  // With nothing queued (the minute is missing or unreadable) no completion would ever call
  // the feed: it runs now, retrying the minute, and presses Stop when the walk is still dry.
  if (buffersOut_ == 0) Feed();
}

void PlaybackSession::Pause() {
  // (void): Pause fails only on a device that is not open, which plays nothing.
  if (waveOut != nullptr) (void)waveOut->handle.Pause();
  playing = false;
}

uint64_t PlaybackSession::TenthsSinceReset() const {
  return waveOut != nullptr ? waveOut->TenthsSinceReset() : 0;
}

void PlaybackSession::OnWaveOutDone(void* finishedBuffer) {
  auto* buffer = static_cast<PlaybackBuffer*>(finishedBuffer);
  PlaybackSession* session = buffer->header.user;
  // The buffer holds the owner; held here too, the owner and the session outlive this call.
  const platform::RefPtr<PlaybackOwner> owner(session->owner_);
  owner->OnBufferDone(buffer->fileTime, static_cast<int64_t>(buffer->sampleTime),
                      buffer->minute);
  buffer->Release();  // the device's reference
  session->Feed();    // nothing when the channel has been switched off (no device)
}

}  // namespace viewer
