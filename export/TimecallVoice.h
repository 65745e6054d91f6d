#pragma once
// The timecall voice: spoken clips in "timecall44k1.raw" beside the program, mapped read-only,
// assembled into an announcement of the local date and time and handed out sample by sample
// into the right channel of what is played or exported.
#include <cstdint>
#include <memory>
#include <string>

#include "archive/ArchiveFormat.h"
#include "platform/FileTime.h"
#include "platform/MappedFile.h"

namespace clip {

constexpr const char* kVoiceFileName = "timecall44k1.raw";
constexpr int kClipCount = 115;
constexpr int kOpeningClip = 112;
constexpr int kUnusedClip = 113;
constexpr int kCenturyClip = 114;
constexpr int kAnnouncementCapacity = 20 * archive::kSamplesPerSecond;  // 20 seconds
constexpr int64_t kVoiceFileMinimumBytes = 10'522'260;

struct Clip {
  int32_t start = 0;   // samples
  int32_t length = 0;  // samples
};
// The clip table: entry k starts where k - 1 ends, except 113 (1,000 samples after 112's end).
// An entry outside 0 .. kClipCount - 1 is an empty clip.
const Clip& ClipAt(int entry);

// One announcement being handed out. Playback and each export have their own.
class Announcement {
 public:
  bool Pending() const { return samples_ != nullptr; }
  void Discard();
  int16_t NextVoiceSample();

 private:
  friend class TimecallVoice;
  std::unique_ptr<int16_t[]> samples_;
  int32_t length_ = 0;
  int32_t readIndex_ = 0;
};

// The trigger shared by playback and the exports: a block whose wall-clock time, in whole
// seconds since 1601, is a multiple of 60 starts within the first second of a wall-clock minute.
constexpr bool AtMinuteMark(platform::FILETIME wallClock) {
  return (wallClock / platform::kUnitsPerSecond) % 60 == 0;
}

// One stereo frame (s, the announcement's next sample) per mono sample s: the recording on the
// left, the voice on the right (silence between announcements).
void MixWithVoice(const int16_t* mono, uint32_t samples, Announcement& a, int16_t* stereo);
// The same for float samples (full scale 1.0): the voice's 16-bit samples over 32,768.
void MixWithVoice(const float* mono, uint32_t samples, Announcement& a, float* stereo);

// The warning every program gives for a voice file of the wrong size ("The timecall file ... is
// N bytes long instead of 10,522,260 bytes: timecalls will be incomplete."); empty when the
// file is missing or has its size.
std::string VoiceFileSizeWarning(const std::string& programDirectory);

class TimecallVoice {
 public:
  TimecallVoice() = default;
  ~TimecallVoice() { UnmapVoiceFile(); }
  TimecallVoice(const TimecallVoice&) = delete;
  TimecallVoice& operator=(const TimecallVoice&) = delete;

  // Maps "<programDirectory>/timecall44k1.raw" read-only; Mapped() tells whether a view exists.
  void MapVoiceFile(const std::string& programDirectory);
  void UnmapVoiceFile();
  bool Mapped() const { return view_ != nullptr; }
  // Samples in the mapped file; clips reaching past it are cut (never read past the end).
  int64_t SampleCount() const { return sampleCount_; }
  // Whether every clip lies within the mapped file (a short file cuts announcements).
  bool Complete() const { return Mapped() && sampleCount_ * 2 >= kVoiceFileMinimumBytes; }

  // Builds an announcement for that instant (UTC) into a, unless one is pending there. Parts of
  // clips beyond the end of a short voice file are silence. A year outside 2000 .. 2099 has no
  // spoken number, so the century and the year are left out; without a mapped file nothing is
  // composed.
  void ComposeAnnouncement(platform::FILETIME when, Announcement& a) const;

  // The playback feed's announcement (the exports keep their own).
  Announcement playback;
  void ComposeAnnouncement(platform::FILETIME when) { ComposeAnnouncement(when, playback); }
  int16_t NextVoiceSample() { return playback.NextVoiceSample(); }
  void DiscardAnnouncement() { playback.Discard(); }

 private:
  platform::MappedFile mapping_;
  const int16_t* view_ = nullptr;
  int64_t sampleCount_ = 0;
};

}  // namespace clip
