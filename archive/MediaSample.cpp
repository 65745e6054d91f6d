/*
 * Turns float samples into 16-bit PCM, eight at a time where SSE2 is available, and holds sample
 * bytes in a buffer of fixed capacity.
 */
#include "archive/MediaSample.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace archive {

void FloatToPcm16(const float* samples, size_t count, int16_t* pcm) {
  size_t i = 0;
#if defined(__SSE2__)
  // Rounded to the nearest even by the conversion, clipped by the saturating pack.
  const __m128 scale = _mm_set1_ps(32'768.0f);
  for (; i + 8 <= count; i += 8) {
    const __m128i a = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(samples + i), scale));
    const __m128i b = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(samples + i + 4), scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + i), _mm_packs_epi32(a, b));
  }
#endif
  // Takes the last count % 8 samples, or all of them without SSE2.
  for (; i < count; ++i) pcm[i] = FloatSampleToPcm16(samples[i]);
}

// The buffer starts uninitialised and its length at 0, until SetLength is called.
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
