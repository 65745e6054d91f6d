#include "recorder/CaptureBuffer.h"

#include <cstddef>
#include <type_traits>
#include <utility>

#include "recorder/RecorderChannel.h"

namespace recorder {

CaptureBuffer* CaptureBuffer::Create(CaptureDevice* device, archive::MediaSamplePtr sample,
                                     RecorderChannel* channel) {
  auto* buffer = new CaptureBuffer();
  buffer->device = platform::RefPtr<CaptureDevice>(device);
  buffer->channel_ = platform::RefPtr<RecorderChannel>(channel);
  buffer->header.dwUser = reinterpret_cast<uintptr_t>(channel);
  buffer->header.dwBufferLength = sample->GetMaxLength();
  buffer->header.lpData = sample->GetBuffer();
  buffer->header.dwBytesRecorded = 0;
  buffer->header.dwFlags = 0;
  buffer->header.dwLoops = 0;
  buffer->header.lpNext = nullptr;
  buffer->header.reserved = 0;
  buffer->sample = std::move(sample);
  return buffer;
}

void CaptureBuffer::Queue() {
  if (CaptureInput* input = device->Input()) {
    // A header that could not be prepared is refused by AddBuffer below, which is looked at.
    (void)input->PrepareHeader(&header);
    if (input->AddBuffer(&header) == platform::MMSYSERR_NOERROR) AddRef();  // the device's
  }
  Release();  // the creator's
}

CaptureBuffer* CaptureBuffer::FromHeader(platform::WAVEHDR* header) {
  static_assert(std::is_standard_layout_v<CaptureBuffer>,
                "the buffer is found from the address of its header");
  return reinterpret_cast<CaptureBuffer*>(reinterpret_cast<char*>(header) -
                                          offsetof(CaptureBuffer, header));
}

void CaptureBuffer::Release() {
  if (--refCount != 0) return;
  // The buffer goes whatever the device says: it is back (or was never queued).
  if (CaptureInput* input = device->Input()) (void)input->UnprepareHeader(&header);
  device.reset();
  sample.reset();
  header.dwUser = 0;
  // Last: this may be the channel's last reference, whose teardown releases the device.
  const platform::RefPtr<RecorderChannel> channel = std::move(channel_);
  delete this;
}

}  // namespace recorder
