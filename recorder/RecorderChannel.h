#pragma once
// The recording writer of one logger. It owns the encoder, the four open peak files, the
// position (day slot, hour, minute, second of the hour) and the sample clock of the minute file
// in progress. Every filled one-second capture buffer goes to the encoder without a copy, its
// peak entries to the peak files, and a fresh buffer takes its place at the device; after
// every 60th buffer the minute file is completed, the position advances and is published, and
// the next minute begins. Everything runs on the thread that owns the recorder's hidden window,
// so the reference count is a plain integer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "archive/ArchiveLayout.h"
#include "archive/ChainKeeper.h"
#include "archive/Loudness.h"
#include "archive/PeakFiles.h"
#include "archive/MinuteCodec.h"
#include "platform/Journal.h"
#include "platform/MessageQueue.h"
#include "platform/RefPtr.h"
#include "recorder/CaptureDevice.h"
#include "recorder/EventReporter.h"

namespace recorder {

class CaptureBuffer;

// Eight one-second buffers stay queued at the device.
constexpr int kQueuedBuffers = 8;
// Presentation times are in 100-ns units: one second, and the end of a minute file.
using platform::kUnitsPerSecond;
using platform::kUnitsPerMinute;

class RecorderChannel {
 public:
  // Sets up the channel: opens the device, the encoder, the minute file of the stored position
  // and the four peak files, queues eight buffers and starts capture. A channel whose device or
  // encoder cannot be had stays idle: it queues nothing and touches no file. refCount 1: the
  // creator's reference. `events` says what to watch the audio for and whom to tell.
  // `signingKey`: the signing_key file that signs the hash chain's head (empty: unsigned).
  static RecorderChannel* Create(platform::HWND window, const std::string& root,
                                 uint32_t loggerNumber, int32_t ringLength,
                                 const EventSettings& events = {},
                                 const std::string& signingKey = {});
  RecorderChannel(const RecorderChannel&) = delete;
  RecorderChannel& operator=(const RecorderChannel&) = delete;

  // A buffer the device returned. The caller releases its own reference afterwards.
  void ProcessBuffer(CaptureBuffer* buffer);

  void AddRef() { ++refCount; }
  // The teardown runs at the last release.
  void Release();

  // Shutdown: stops capture and releases the device's reference to every buffer it still held,
  // so that the teardown runs when the remaining references (the main loop's, and those of
  // buffers already posted to the window) are released. Buffers returned later are dropped.
  void StopCapture();

  // The set-up went through to the start of capture.
  bool IsRecording() const { return recording; }
  bool DeviceOpen() const { return device && device->IsOpen(); }

  // The state the design describes, for tests and for the teardown.
  int32_t SecondOfHour() const { return secondOfHour; }
  int32_t DaySlot() const { return daySlot; }
  int32_t Hour() const { return hour; }
  int32_t Minute() const { return minute; }
  uint64_t SampleTime() const { return sampleTime; }
  int32_t RefCount() const { return refCount; }
  const archive::WidePath& MinuteFilePath() const { return minuteFilePath; }

  // What the service tells of the channel (journal, systemd's status line).
  // ALSA's words for a device that did not open.
  const std::string& DeviceProblem() const;
  // The device's own state: capturing, or why not.
  platform::CaptureStatus CaptureState() const;
  // The capture thread's last sign of life (a thread stuck in the driver stops the watchdog).
  std::chrono::steady_clock::time_point CaptureActivity() const;
  uint32_t MinuteIndex() const { return archive::EncodeMinuteIndex(daySlot, hour, minute); }
  // Empty while the archive takes what is written; otherwise what is lost and why
  // ("Disk full: minute 0/3/7 lost").
  const std::string& ArchiveProblem() const { return archiveProblem; }
  // Dead air while it lasts, for the status line; empty otherwise.
  std::string DeadAirNote() const;

 private:
  RecorderChannel(platform::HWND window, const std::string& root, uint32_t loggerNumber,
                  int32_t ringLength, const EventSettings& events, const std::string& signingKey);
  ~RecorderChannel();

  void QueueFreshBuffer();
  void BeginNextMinute();
  void SyncCompletedMinute();
  void PublishNextPosition();
  // A minute file or a peak file that could not be created or written (error: errno): told
  // once per minute at most, rate-limited over a long failure; the status line shows it.
  void MinuteFileFailed(const char* action, int error);
  void PeakFileFailed(const std::string& path, int error);
  // The loudness file: lost loudness is measured again from the minute file on demand, so it is
  // told (rate-limited) but is no archive problem.
  void LoudnessFileFailed(int error);
  // At a boundary: a minute that was written whole ends a run of failures.
  void MinuteCompleted();

  platform::RefPtr<CaptureDevice> device;
  std::unique_ptr<archive::MinuteEncoder> writer;  // null when the set-up failed
  archive::PeakFileWriter peakFiles;  // minute, ten-minute, hour and day peak files
  // Loudness of every tenth, measured on across minutes, into the minute's loudness file.
  archive::LoudnessMeter loudnessMeter;
  archive::LoudnessFileWriter loudnessFile;
  int32_t secondOfHour = 0;
  int32_t daySlot = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  uint32_t loggerNumber = 0;
  int32_t ringLength = 0;
  int32_t refCount = 1;
  uint64_t sampleTime = 0;
  archive::WidePath minuteFilePath;

  std::unique_ptr<EventReporter> events;  // dead air and the like, from the levels of each second
  // The hash chain: each completed minute is hashed and chained on the keeper's own thread.
  std::unique_ptr<archive::ChainKeeper> chain;
  // The wall clock and the monotonic clock when the last minute file was stamped: a wall clock
  // that moved more than the other since is a step (CheckClock).
  platform::FILETIME stampWall = 0;
  std::chrono::steady_clock::time_point stampSteady;
  bool stampSeen = false;
  void CheckClock();
  std::string root;         // the archive root, read once at set-up
  bool recording = false;   // set-up reached the start of capture
  bool capturing = false;   // buffers are replaced as they come back
  // Failures that last (a store that cannot be written, a disk that cannot sync): one line,
  // then a count now and then, and a line when it works again.
  platform::journal::RateLimited positionReport{platform::journal::Priority::kError};
  platform::journal::RateLimited syncReport{platform::journal::Priority::kError};
  // A full disk or a read-only archive fails once a minute for as long as it lasts: one line,
  // then counts at growing intervals (at most hourly), and a line when writing works again.
  platform::journal::RateLimited minuteReport{platform::journal::Priority::kError,
                                              std::chrono::seconds(60), std::chrono::hours(1)};
  platform::journal::RateLimited peakReport{platform::journal::Priority::kError,
                                            std::chrono::seconds(60), std::chrono::hours(1)};
  platform::journal::RateLimited loudnessReport{platform::journal::Priority::kWarning,
                                                std::chrono::seconds(60), std::chrono::hours(1)};
  bool loudnessFailed = false;  // this minute's loudness file has failed (told once)
  bool minuteFailed = false;  // this minute's file has failed (told once)
  // The first minute of a run of minutes that could not be written, and its stamp: the run is
  // told in the events file (archive-lost) once a minute is written whole again, or at the
  // stop, when the disk most likely takes the line again.
  std::optional<uint32_t> lostRunMinute;
  platform::FILETIME lostRunSince = 0;
  void TellLostRun(platform::FILETIME until);
  bool peaksFailed = false;   // this minute's peak files have failed (told once)
  std::string archiveProblem;
};

}  // namespace recorder
