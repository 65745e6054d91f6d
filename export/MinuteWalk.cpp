#include "export/MinuteWalk.h"

#include <algorithm>
#include <iterator>

#include "archive/ArchiveLayout.h"
#include "export/ArchiveTimeline.h"
#include "platform/BoundedFormat.h"
#include "platform/Status.h"

namespace clip {
namespace {

constexpr uint16_t kAudioStream = 1;

}  // namespace

MinuteWalk::MinuteWalk(const std::string& root, MinuteWalkState state,
                       const RingValue* liveMinute)
    : root_(root), state_(state), liveMinute_(liveMinute) {}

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

bool MinuteWalk::OpenAt(int minute, int64_t offset) {
  state_.minute.assign(minute);
  state_.sampleTime = offset;
  if (!state_.reader && Failed(archive::WmaSyncReader::Create(&state_.reader))) return false;
  state_.reader->Close();

  wchar_t path[platform::kMaxPath];
  if (!FormatMinutePath(state_.minute.value, path)) return false;
  ReadFileTime(path);
  if (Failed(state_.reader->Open(path))) return false;
  if (offset != 0 && Failed(state_.reader->SetRange(static_cast<uint64_t>(offset), 0))) {
    // Reading from the file's start would hand out the wrong audio for this position.
    state_.reader->Close();
    return false;
  }
  return true;
}

bool MinuteWalk::OpenNextFile() {
  // Playback never opens the minute the recorder is writing.
  if (liveMinute_ != nullptr && state_.minute.value == liveMinute_->value) return false;
  wchar_t path[platform::kMaxPath];
  if (!FormatMinutePath(state_.minute.value, path)) return false;
  ReadFileTime(path);
  if (!state_.reader && Failed(archive::WmaSyncReader::Create(&state_.reader))) return false;
  return Succeeded(state_.reader->Open(path));
}

bool MinuteWalk::TakeBlock(DecodedBlock* block) {
  const bool playback = liveMinute_ != nullptr;
  archive::MediaSamplePtr sample;
  uint64_t presentationTime = 0;
  uint64_t duration = 0;
  HRESULT hr = state_.reader
                   ? state_.reader->GetNextSample(kAudioStream, &sample, &presentationTime,
                                                  &duration)
                   : NS_E_INVALID_REQUEST;

  if (Failed(hr)) {
    if (hr == NS_E_NO_MORE_SAMPLES) {
      state_.bytesTaken = 0;
      state_.reader->Close();
      state_.minute.add(1);
      state_.sampleTime = 0;
    } else if (hr == NS_E_INVALID_REQUEST && playback) {
      // No file open: an earlier open failed; try the same minute again.
    } else {
      return false;
    }
    if (!OpenNextFile()) return false;
    hr = state_.reader->GetNextSample(kAudioStream, &sample, &presentationTime, &duration);
    if (Failed(hr) || !sample) return false;
  }
  if (!sample) return false;

  // A file may give at most kPerFileByteLimit bytes; the rest of it reads as empty blocks.
  const uint32_t room =
      state_.bytesTaken < kPerFileByteLimit ? kPerFileByteLimit - state_.bytesTaken : 0;
  if (sample->GetLength() > room) sample->SetLength(room);
  state_.bytesTaken += sample->GetLength();

  state_.sampleTime = static_cast<int64_t>(presentationTime);
  block->sample = std::move(sample);
  block->presentationTime = presentationTime;
  block->duration = duration;
  return true;
}

OwnedMinuteWalk::OwnedMinuteWalk(const std::string& root, uint32_t loggerNumber)
    : walk(root, MinuteWalkState{reader, loggerNumber, minute, fileTime, sampleTime, bytesTaken},
           nullptr) {}

platform::SYSTEMTIME ToLocalTime(platform::FILETIME ft) { return platform::FileTimeToLocalTime(ft); }

}  // namespace clip
