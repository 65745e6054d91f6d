/*
 * Allocates a fixed, uninitialized sample buffer once and lets the valid length move only within
 * that capacity.
 */
#include "archive/MediaSample.h"

namespace archive {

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
