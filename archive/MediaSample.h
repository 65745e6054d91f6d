#pragma once
// A block of samples as the minute codecs hand it over: a buffer of fixed maximum length whose
// length is set to what it holds (the INSSBuffer of the design). The capture device fills
// encoder samples directly; decoders hand out decoded PCM in them.
#include <cstdint>
#include <memory>

#include "platform/Status.h"

namespace archive {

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
