#pragma once
// Wave output on ALSA: the viewer's stand-in for the Windows wave-out device. Buffers are queued
// with Write and played strictly in order by a device thread; each buffer, once the device has
// played it (or once a reset has dropped it), comes back through the opener's callback, exactly
// once and in queue order. The device is opened paused, as playback wants it. Close from any
// thread but the callback's.
//
// Pause never relies on the driver's own pause (snd_pcm_pause fails on some plugins): the device
// thread drops what ALSA still holds, winds its write position back to what was played, and
// holds back writes until Restart, so no queued audio is lost across a pause.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct WaveFormat {
  int channels = 2;
  int samplesPerSec = 44100;
  int bitsPerSample = 16;
  int BlockAlign() const { return channels * bitsPerSample / 8; }
};

class WaveOut {
 public:
  // Called on the device thread with the cookie given to Write, once per buffer.
  using DoneCallback = std::function<void(void* cookie)>;

  // The ALSA device of the wave mapper's preferred output.
  static constexpr const char* kDefaultDevice = "default";

  WaveOut();
  ~WaveOut();  // Close()
  WaveOut(const WaveOut&) = delete;
  WaveOut& operator=(const WaveOut&) = delete;

  // Opens the device with that format (16-bit only), paused. False when the device cannot be
  // opened or configured; every later Write then fails.
  [[nodiscard]] bool Open(const char* device, const WaveFormat& format, DoneCallback done);
  bool IsOpen() const;
  // Returns any buffers still queued as done, stops the device thread and closes the device.
  void Close();

  // Queues length bytes (whole frames) that must stay valid until the buffer comes back.
  // False when the device is not open; the buffer is then not queued and never comes back.
  [[nodiscard]] bool Write(const void* data, uint32_t length, void* cookie);
  // Holds the audio where it is; queued buffers stay queued.
  [[nodiscard]] bool Pause();
  [[nodiscard]] bool Restart();
  // Drops all queued audio and returns every queued buffer as done, in queue order, before it
  // returns; the byte position starts again at 0. Like waveOutReset, it takes a paused device
  // out of its pause: the next buffer written plays at once (pause again to hold it).
  [[nodiscard]] bool Reset();
  // Bytes played since the last reset (written minus the device's delay), as a 32-bit count
  // that wraps like the Windows TIME_BYTES position. 0 when the device is not open.
  uint32_t GetPositionBytes() const;
  // Buffers the device holds: written and not yet handed back (a buffer counts until its
  // callback has returned). 0 when the device is not open. The owner's flow control reads it.
  int QueuedBuffers() const;

  // Underruns met and recovered since the device was opened.
  uint64_t Underruns() const;

  // Why the last Open failed, or why an open device stopped taking audio, in ALSA's words
  // ("Unknown PCM default", "Host is down"); empty while the device works.
  std::string LastError() const;
  // The device went away while open: what was queued came back and every write now fails.
  bool Failed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
