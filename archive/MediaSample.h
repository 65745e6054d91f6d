#pragma once
// A block of samples as the minute codecs hand it over: a buffer of fixed maximum length whose
// length is set to what it holds (the INSSBuffer of the design). The capture device fills
// encoder samples directly; decoders hand out decoded PCM in them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Status.h"

namespace archive {

// What the samples of a decoded block are. kPcm16: interleaved 16-bit PCM, what the archive
// holds. kFloat: interleaved 32-bit floats at full scale 1.0, the decoder's own samples before
// they are made 16-bit, clipped to the 16-bit range, so that each one times 32,768 lies within
// half a step of its 16-bit sample. Encoders that compute in floating point take these: the
// 16-bit rounding adds noise over the whole band, which costs them time to encode.
enum class SampleFormat { kPcm16, kFloat };

constexpr uint32_t BytesPerSample(SampleFormat format) {
  return format == SampleFormat::kFloat ? 4 : 2;
}

// A float sample (full scale 1.0) as 16-bit PCM: rounded to the nearest, ties to even, and
// clipped to the 16-bit range, as FFmpeg's own conversion does.
inline int16_t FloatSampleToPcm16(float sample) {
  const float scaled = sample * 32'768.0f;
  if (scaled >= 32'767.0f) return 32'767;
  if (scaled <= -32'768.0f) return -32'768;
  return static_cast<int16_t>(std::lrintf(scaled));
}

// The same for `count` samples: the decoders' 16-bit conversion, so the 16-bit samples of
// kFloat ones are exactly those the decoder gives as kPcm16. Also for whatever needs the
// clip's 16-bit samples beside the floats going to an encoder (a hash over the samples).
void FloatToPcm16(const float* samples, size_t count, int16_t* pcm);

class MediaSample {
 public:
  explicit MediaSample(uint32_t maxLength);
  uint8_t* GetBuffer() { return data_.get(); }
  const uint8_t* GetBuffer() const { return data_.get(); }
  uint32_t GetMaxLength() const { return maxLength_; }
  uint32_t GetLength() const { return length_; }
  // E_INVALIDARG beyond the maximum, which callers that size the sample themselves never ask
  // for: the one status of the codec that may go unread.
  [[nodiscard]] HRESULT SetLength(uint32_t length);

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint32_t maxLength_;
  uint32_t length_;
};
using MediaSamplePtr = std::shared_ptr<MediaSample>;

}  // namespace archive
