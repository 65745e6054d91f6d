#pragma once
// One second of capture: a wave header that points straight into an encoder sample, so that
// what the sound card records is what the encoder receives, without a copy. Reference counted:
// the creator's reference, plus one while the device holds the buffer. A buffer is used once;
// the channel replaces every returned buffer by a new one.
#include <cstdint>

#include "archive/MediaSample.h"
#include "platform/RefPtr.h"
#include "platform/WaveIn.h"
#include "recorder/CaptureDevice.h"

namespace recorder {

class RecorderChannel;

class CaptureBuffer {
 public:
  // Holds a reference to the device, to the sample and (when not null) to the channel, which is
  // kept in the header's user data. refCount 1: the creator's reference.
  static CaptureBuffer* Create(CaptureDevice* device, archive::MediaSamplePtr sample,
                               RecorderChannel* channel);
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;

  // The creator's step right after creation: prepare the header and add it to the open device
  // (which then holds a reference), then drop the creator's reference. A buffer the device did
  // not take is freed here.
  void Queue();

  // The buffer whose header the device reported.
  static CaptureBuffer* FromHeader(platform::WAVEHDR* header);

  void AddRef() { ++refCount; }
  // At the last release: unprepare the header, release the device, the sample and the channel.
  void Release();

  RecorderChannel* Channel() const { return reinterpret_cast<RecorderChannel*>(header.dwUser); }
  const archive::MediaSamplePtr& Sample() const { return sample; }
  uint32_t BytesRecorded() const { return header.dwBytesRecorded; }
  const platform::WAVEHDR* Header() const { return &header; }

 private:
  CaptureBuffer() = default;
  ~CaptureBuffer() = default;

  platform::RefPtr<CaptureDevice> device;
  platform::RefPtr<RecorderChannel> channel_;  // also named in the header's user data
  int32_t refCount = 1;
  archive::MediaSamplePtr sample;
  platform::WAVEHDR header;
};

}  // namespace recorder
