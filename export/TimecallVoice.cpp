#include "export/TimecallVoice.h"

#include <filesystem>
#include <string>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/BoundedFormat.h"
#include "export/MinuteWalk.h"

namespace clip {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the voice file holds little-endian samples and is read in place");

// Clip lengths in samples, in the order the clips lie in the voice file: 0-99 the numbers,
// 100-111 the months, 112 the opening, 113 unused, 114 the century.
constexpr std::array<int32_t, kClipCount> kClipLengths = {
    32'634, 28'224, 22'932, 25'578, 20'286, 28'224, 29'106, 38'808, 20'286, 35'280,  //
    26'460, 33'516, 27'342, 46'746, 35'280, 39'690, 39'690, 47'628, 35'280, 54'684,  //
    31'752, 45'864, 42'336, 42'336, 40'572, 42'336, 46'746, 43'218, 38'808, 46'746,  //
    33'516, 49'392, 42'336, 46'746, 50'274, 46'746, 54'684, 45'864, 41'454, 44'982,  //
    29'988, 40'572, 43'218, 47'628, 48'510, 48'510, 51'156, 50'274, 42'336, 53'802,  //
    35'280, 50'274, 52'920, 59'976, 57'330, 59'976, 59'976, 64'386, 48'510, 51'156,  //
    32'634, 42'336, 44'100, 43'218, 53'802, 51'156, 50'274, 52'920, 75'852, 84'672,  //
    39'690, 48'510, 50'274, 49'392, 52'038, 45'864, 50'274, 49'392, 45'864, 50'274,  //
    27'342, 38'808, 39'690, 40'572, 42'336, 41'454, 47'628, 42'336, 41'454, 44'982,  //
    29'106, 44'982, 51'156, 51'156, 46'746, 48'510, 56'448, 48'510, 44'982, 48'510,  //
    62'622, 67'032, 59'976, 56'448, 89'964, 50'274, 44'100, 37'926, 69'678, 38'808,  //
    44'982, 55'566, 28'988, 52'920, 71'442};

// The unused clip 113 lies this many samples after the end of the opening clip.
constexpr int32_t kGapBeforeUnusedClip = 1'000;

constexpr std::array<Clip, kClipCount> MakeClipTable() {
  std::array<Clip, kClipCount> table{};
  int32_t start = 0;
  for (int k = 0; k < kClipCount; ++k) {
    if (k == kUnusedClip) start += kGapBeforeUnusedClip;
    table[k] = Clip{start, kClipLengths[k]};
    start += kClipLengths[k];
  }
  return table;
}

constexpr std::array<Clip, kClipCount> kClipTable = MakeClipTable();

static_assert(kClipTable[10].start == 281'358);
static_assert(kClipTable[60].start == 2'540'160);
static_assert(kClipTable[100].start == 4'429'404);
static_assert(kClipTable[111].start == 5'051'214);
static_assert(kClipTable[kOpeningClip].start == 5'106'780);
static_assert(kClipTable[kCenturyClip].start == 5'189'688);
static_assert(int64_t{kClipTable[kCenturyClip].start + kClipTable[kCenturyClip].length} * 2 ==
              kVoiceFileMinimumBytes);

// Pauses of the announcement, in samples.
constexpr int32_t kPauseAfterOpening = 11'290;
constexpr int32_t kPauseAfterTime = 45'158;
constexpr int32_t kPauseBeforeYear = 22'580;

// The years the number clips can speak: the century clip and entry year - 2000.
constexpr int kFirstSpokenYear = 2000;
constexpr int kLastSpokenYear = 2099;
constexpr int kMonthClipBase = 99;  // month m is entry 99 + m

// Appends clips and silence to an announcement buffer, never past its capacity and never
// reading past the end of the mapped voice file.
class AnnouncementBuilder {
 public:
  AnnouncementBuilder(int16_t* out, const int16_t* view, int64_t viewSamples)
      : out_(out), view_(view), viewSamples_(viewSamples) {}

  void Silence(int32_t samples) {
    const int32_t n = std::min(samples, kAnnouncementCapacity - length_);
    std::fill_n(out_ + length_, n, int16_t{0});
    length_ += n;
  }

  // The clip as far as the file holds it; the rest of its length stays silent.
  void Clip(int entry) {
    const clip::Clip& clip = ClipAt(entry);
    const int32_t n = std::min(clip.length, kAnnouncementCapacity - length_);
    const int64_t available = std::clamp<int64_t>(viewSamples_ - clip.start, 0, n);
    if (available > 0) std::copy_n(view_ + clip.start, available, out_ + length_);
    std::fill_n(out_ + length_ + available, n - available, int16_t{0});
    length_ += n;
  }

  // Hours and minutes below 10 are spoken with a leading zero.
  void TwoDigits(int value) {
    if (value < 10) Clip(0);
    Clip(value);
  }

  int32_t Length() const { return length_; }

 private:
  int16_t* out_;
  const int16_t* view_;
  int64_t viewSamples_;
  int32_t length_ = 0;
};

}  // namespace

const Clip& ClipAt(int entry) {
  static constexpr Clip kNoClip{};
  if (entry < 0 || entry >= kClipCount) return kNoClip;
  return kClipTable[entry];
}

void Announcement::Discard() {
  samples_.reset();
  length_ = 0;
  readIndex_ = 0;
}

void MixWithVoice(const int16_t* mono, uint32_t samples, Announcement& a, int16_t* stereo) {
  for (uint32_t i = 0; i < samples; ++i) {
    *stereo++ = mono[i];
    *stereo++ = a.NextVoiceSample();
  }
}

void MixWithVoice(const float* mono, uint32_t samples, Announcement& a, float* stereo) {
  constexpr float kVoiceScale = 1.0f / 32'768.0f;
  for (uint32_t i = 0; i < samples; ++i) {
    *stereo++ = mono[i];
    *stereo++ = static_cast<float>(a.NextVoiceSample()) * kVoiceScale;
  }
}

int16_t Announcement::NextVoiceSample() {
  if (!samples_) return 0;
  const int16_t v = samples_[readIndex_++];
  // Once handed out completely, the next minute mark may compose again.
  if (readIndex_ >= length_) Discard();
  return v;
}

void TimecallVoice::MapVoiceFile(const std::string& programDirectory) {
  UnmapVoiceFile();
  char path[platform::kMaxPath];
  // A path cut by the bounded formatting names some other file; it is not opened.
  if (Failed(platform::FormatNarrow(path, platform::kMaxPath, "%s/%s", programDirectory.c_str(),
                                    kVoiceFileName))) {
    return;
  }
  if (!mapping_.Open(path)) return;
  view_ = static_cast<const int16_t*>(mapping_.Data());
  sampleCount_ = static_cast<int64_t>(mapping_.Size() / sizeof(int16_t));
}

void TimecallVoice::UnmapVoiceFile() {
  playback.Discard();
  mapping_.Close();
  view_ = nullptr;
  sampleCount_ = 0;
}

void TimecallVoice::ComposeAnnouncement(platform::FILETIME when, Announcement& a) const {
  if (a.Pending() || view_ == nullptr) return;
  const platform::SYSTEMTIME local = ToLocalTime(when);

  auto samples = std::make_unique_for_overwrite<int16_t[]>(kAnnouncementCapacity);
  AnnouncementBuilder b(samples.get(), view_, sampleCount_);
  b.Clip(kOpeningClip);
  b.Silence(kPauseAfterOpening);
  b.TwoDigits(local.hour);
  b.TwoDigits(local.minute);
  b.Silence(kPauseAfterTime);
  b.Clip(kMonthClipBase + local.month);
  b.Clip(local.day);
  if (local.year >= kFirstSpokenYear && local.year <= kLastSpokenYear) {
    b.Silence(kPauseBeforeYear);
    b.Clip(kCenturyClip);
    b.Clip(local.year - kFirstSpokenYear);
  }

  a.samples_ = std::move(samples);
  a.length_ = b.Length();
  a.readIndex_ = 0;
}

std::string VoiceFileSizeWarning(const std::string& programDirectory) {
  const std::string path = programDirectory + "/" + kVoiceFileName;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size == static_cast<uintmax_t>(kVoiceFileMinimumBytes)) return {};
  const auto grouped = [](uintmax_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
      out += digits[i];
    }
    return out;
  };
  return "The timecall file " + path + " is " + grouped(size) + " bytes long instead of " +
         grouped(static_cast<uintmax_t>(kVoiceFileMinimumBytes)) +
         " bytes: timecalls will be incomplete.";
}

}  // namespace clip
