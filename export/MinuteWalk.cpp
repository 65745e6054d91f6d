#include "export/MinuteWalk.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "archive/ArchiveLayout.h"
#include "export/ArchiveTimeline.h"
#include "platform/BoundedFormat.h"
#include "platform/Status.h"

namespace clip {
namespace {

constexpr uint16_t kAudioStream = 1;
// A reader handing out empty blocks this many times in a row has nothing more for the slot.
constexpr int kMaxEmptyBlocks = 16;

uint64_t SampleToUnits(int64_t sample) {
  return static_cast<uint64_t>(sample) * platform::kUnitsPerSecond / kSamplesPerSecond;
}

}  // namespace

MinuteWalk::MinuteWalk(const std::string& root, MinuteWalkState state,
                       const RingValue* liveMinute, MissingMinutes missing,
                       const ArchiveTimeline* timeline)
    : root_(root), state_(state), liveMinute_(liveMinute), missing_(missing), timeline_(timeline) {}

void MinuteWalk::SetSampleFormat(archive::SampleFormat format) {
  format_ = format;
  if (state_.reader) state_.reader->SetSampleFormat(format);
}

bool MinuteWalk::FormatMinutePath(int minute, wchar_t* path) const {
  // Day slot minute / 1440, hour (minute / 60) mod 24, minute mod 60.
  const archive::MinutePosition at = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  const archive::WidePath p = archive::MinuteFilePath(
      root_, static_cast<int>(state_.loggerNumber), at.daySlot, at.hour, at.minute);
  std::copy(std::begin(p.text), std::end(p.text), path);
  // A path cut to fit names some other file: it counts as missing.
  return Succeeded(p.status);
}

void MinuteWalk::ReadFileTime(const wchar_t* path) {
  if (const auto stamp = ReadMinuteStamp(platform::WideToUtf8(path))) {
    state_.fileTime = *stamp;
  }
}

void MinuteWalk::SlotTimeOf(int minute, const wchar_t* path, bool rolled) {
  if (path != nullptr) {
    if (const auto stamp = ReadMinuteStamp(platform::WideToUtf8(path))) {
      state_.fileTime = *stamp;
      return;
    }
  }
  if (timeline_ != nullptr) {
    if (const auto slot = timeline_->SlotTime(minute)) {
      state_.fileTime = *slot;
      return;
    }
  }
  // A minute without a stamp follows the one before it by a minute.
  if (rolled) state_.fileTime += kUnitsPerMinute;
}

bool MinuteWalk::OpenFile() {
  wchar_t path[platform::kMaxPath];
  if (!FormatMinutePath(state_.minute.value, path)) return false;
  if (Failed(archive::OpenMinuteFile(path, &state_.reader))) return false;
  // Set on every file: the decoder may be a new one for another minute format.
  state_.reader->SetSampleFormat(format_);
  // The archive's minutes are mono; anything else in a minute's place is not one of them.
  if (state_.reader->Channels() != 1) {
    (void)state_.reader->Close();  // only read: a failed close loses nothing
    return false;
  }
  const uint32_t passed = state_.bytesTaken;
  if (passed != 0 && Failed(state_.reader->SetRange(SampleToUnits(passed / 2), 0))) {
    // Reading from the file's start would hand out the wrong audio for this position.
    (void)state_.reader->Close();  // only read: a failed close loses nothing
    return false;
  }
  return true;
}

bool MinuteWalk::OpenAt(int minute, int64_t offset) {
  state_.minute.assign(minute);
  offset = std::clamp<int64_t>(offset, 0, int64_t{kUnitsPerMinute} - 1);
  state_.sampleTime = offset;
  // The sample nearest the offset, as the reader's range start takes it.
  const int64_t sample = std::min<int64_t>((offset * 441 + 50'000) / 100'000, kSlotSamples - 1);
  state_.bytesTaken = static_cast<uint32_t>(sample * 2);
  if (state_.reader) (void)state_.reader->Close();  // only read: a failed close loses nothing

  wchar_t path[platform::kMaxPath];
  const bool formatted = FormatMinutePath(state_.minute.value, path);
  SlotTimeOf(state_.minute.value, formatted ? path : nullptr, false);
  return formatted && OpenFile();
}

bool MinuteWalk::EnterNextSlot() {
  if (state_.reader) (void)state_.reader->Close();  // only read: a failed close loses nothing
  state_.minute.add(1);
  state_.bytesTaken = 0;
  state_.sampleTime = 0;
  // Playback never opens the minute the recorder is writing (nor reads its stamp).
  if (liveMinute_ != nullptr && state_.minute.value == liveMinute_->value) return false;
  wchar_t path[platform::kMaxPath];
  const bool formatted = FormatMinutePath(state_.minute.value, path);
  SlotTimeOf(state_.minute.value, formatted ? path : nullptr, true);
  if (formatted) OpenFile();  // a failure leaves no file open: the slot is missing
  return true;
}

bool MinuteWalk::Silence(DecodedBlock* block) {
  const uint32_t at = state_.bytesTaken / 2;
  const uint32_t samples =
      std::min(kSilenceBlockSamples - at % kSilenceBlockSamples, (kSlotBytes - state_.bytesTaken) / 2);
  // Zero bytes are silence in either sample format.
  const uint32_t bytes = samples * archive::BytesPerSample(format_);
  auto sample = std::make_shared<archive::MediaSample>(bytes);
  std::memset(sample->GetBuffer(), 0, bytes);
  (void)sample->SetLength(bytes);  // made at that length
  block->sample = std::move(sample);
  block->samples = samples;
  block->presentationTime = SampleToUnits(at);
  block->duration = SampleToUnits(at + samples) - block->presentationTime;
  block->missing = true;
  block->minute = state_.minute.value;
  state_.bytesTaken += samples * 2;
  state_.sampleTime = static_cast<int64_t>(block->presentationTime);
  return true;
}

bool MinuteWalk::EndsAtMissingMinute() const {
  switch (missing_) {
    case MissingMinutes::kPad:
      return false;
    case MissingMinutes::kEnd:
      return true;
    case MissingMinutes::kPadInsideRecording:
      return timeline_ == nullptr || !timeline_->InsideRecording(state_.minute.value);
  }
  return true;
}

bool MinuteWalk::TakeBlock(DecodedBlock* block) {
  int emptyBlocks = 0;
  for (;;) {
    if (state_.bytesTaken >= kSlotBytes) {
      if (!EnterNextSlot()) return false;
      continue;
    }
    archive::MediaSamplePtr sample;
    uint64_t presentationTime = 0;
    uint64_t duration = 0;
    const HRESULT hr = state_.reader ? state_.reader->GetNextSample(kAudioStream, &sample,
                                                                    &presentationTime, &duration)
                                     : NS_E_INVALID_REQUEST;
    const uint32_t bytesPerSample = archive::BytesPerSample(format_);
    if (Succeeded(hr) && sample && sample->GetLength() >= bytesPerSample) {
      // A file never gives more than its slot: the rest of a longer one is not read.
      const uint32_t room = (kSlotBytes - state_.bytesTaken) / 2;
      uint32_t samples = sample->GetLength() / bytesPerSample;
      if (samples > room) samples = room;
      (void)sample->SetLength(samples * bytesPerSample);  // never longer: always fits
      const uint32_t at = state_.bytesTaken / 2;
      block->presentationTime = SampleToUnits(at);
      block->duration = SampleToUnits(at + samples) - block->presentationTime;
      block->sample = std::move(sample);
      block->missing = false;
      block->minute = state_.minute.value;
      block->samples = samples;
      state_.bytesTaken += samples * 2;
      state_.sampleTime = static_cast<int64_t>(block->presentationTime);
      return true;
    }
    if (Succeeded(hr) && ++emptyBlocks < kMaxEmptyBlocks) continue;
    if (hr == NS_E_INVALID_REQUEST) {
      // No file open for this slot: it is missing or unreadable, or was never tried (the live
      // minute it was has moved on). Playback tries it again at every call.
      if (liveMinute_ != nullptr && state_.minute.value == liveMinute_->value) return false;
      const bool ends = EndsAtMissingMinute();
      if (state_.bytesTaken == 0 || ends) {
        wchar_t path[platform::kMaxPath];
        if (FormatMinutePath(state_.minute.value, path)) ReadFileTime(path);
        if (OpenFile()) continue;
        if (ends) return false;
      }
    }
    // The file ended before its slot did, or could not be decoded further: silence to the end
    // of the slot keeps every later minute in its place.
    return Silence(block);
  }
}

OwnedMinuteWalk::OwnedMinuteWalk(const std::string& root, uint32_t loggerNumber,
                                 const ArchiveTimeline* timeline)
    : walk(root, MinuteWalkState{reader, loggerNumber, minute, fileTime, sampleTime, bytesTaken},
           nullptr, MissingMinutes::kPad, timeline) {}

platform::SYSTEMTIME ToLocalTime(platform::FILETIME ft) { return platform::FileTimeToLocalTime(ft); }

}  // namespace clip
