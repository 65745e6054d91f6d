#include "archive/MediaSample.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace archive {

void FloatToPcm16(const float* samples, size_t count, int16_t* pcm) {
  constexpr float kScale = 32'768.0f;
  size_t i = 0;
#if defined(__SSE2__)
  // The same instructions as the decoder's conversion: round to nearest even, then saturate.
  const __m128 scale = _mm_set1_ps(kScale);
  for (; i + 8 <= count; i += 8) {
    const __m128i a = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(samples + i), scale));
    const __m128i b = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(samples + i + 4), scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + i), _mm_packs_epi32(a, b));
  }
#endif
  for (; i < count; ++i) {
    const float scaled = samples[i] * kScale;
    pcm[i] = scaled >= 32'767.0f    ? int16_t{32'767}
             : scaled <= -32'768.0f ? int16_t{-32'768}
                                    : static_cast<int16_t>(std::lrintf(scaled));
  }
}

MediaSample::MediaSample(uint32_t maxLength)
    : data_(std::make_unique_for_overwrite<uint8_t[]>(maxLength)),
      maxLength_(maxLength),
      length_(0) {}

HRESULT MediaSample::SetLength(uint32_t length) {
  if (length > maxLength_) return E_INVALIDARG;
  length_ = length;
  return S_OK;
}

}  // namespace archive
