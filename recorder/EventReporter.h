#pragma once
// What the recorder does with the events the dead-air detector finds: each goes at once into
// the events file beside the day folders, into the journal ("dead air since 14:32:05.3", and
// its length when it ends), into systemd's STATUS= while it lasts, and to the operator's
// on_event program. At start-up a stretch the events file shows still open is carried on, so a
// silence that spans a restart is reported once; old events are trimmed as the ring overwrites
// their audio.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/PeakFiles.h"
#include "platform/Configuration.h"
#include "platform/Journal.h"
#include "recorder/DeadAirDetector.h"
#include "platform/EventHook.h"
#include "recorder/LoudnessAlarm.h"

namespace recorder {

struct EventSettings {
  DeadAirSettings detection;
  std::string onEvent;  // program to run at each event; empty: none
  archive::LoudnessSettings loudness;  // the loudness alarm (off without a tolerance)
};

// The settings from the configuration (silence_threshold_db, silence_seconds, on_event,
// stuck_level, clipping_tenths_per_minute, loudness_target, loudness_tolerance,
// loudness_minutes); defaults for those it does not set. False with
// *error naming the file and line of a value that cannot be used.
[[nodiscard]] bool ReadEventSettings(const platform::Configuration& config, EventSettings* settings,
                       std::string* error);

class EventReporter {
 public:
  EventReporter(std::string root, uint32_t logger, int32_t ringLength,
                const EventSettings& settings);
  ~EventReporter();
  EventReporter(const EventReporter&) = delete;
  EventReporter& operator=(const EventReporter&) = delete;

  // One second of the minute file `minuteFile` (minute index `minuteIndex`), `secondOfMinute`
  // seconds into it: the levels of its tenths and the samples the device recorded.
  void TakeSecond(const archive::TenthLevels& levels, uint32_t recordedSamples,
                  uint32_t minuteIndex, int secondOfMinute, const archive::WidePath& minuteFile);

  // The loudness of the same second (after TakeSecond): the loudness alarm.
  void TakeLoudness(const archive::SecondLoudness& loudness, uint32_t minuteIndex,
                    int secondOfMinute);

  // The wall clock moved by `step` (100-ns units, signed) more than the monotonic clock since
  // the previous minute's stamp; `at` is the new minute's stamp. Told in the journal and the
  // events file (kind "clock-step").
  void ClockStepped(uint32_t minuteIndex, platform::FILETIME at, int64_t step);

  // A network stream was lost (`lost`) or came back after `missingSamples` of silence, at
  // `offsetSamples` from the start of the second just taken (negative: in an earlier second;
  // after TakeSecond). Told in the events file (kinds "input-lost", "input-back") and to the
  // on_event program; the input says it in the journal itself.
  void InputChanged(bool lost, uint32_t minuteIndex, int secondOfMinute, int64_t offsetSamples,
                    int64_t missingSamples);
  // The recorder stops while the stream is lost: the loss ends here (what follows is no lost
  // input but a recorder that was not running), at `secondOfMinute` of the minute in progress.
  void EndInputLossAtStop(uint32_t minuteIndex, int secondOfMinute);

  // What systemd's status line should say while dead air lasts ("Dead air since 14:32:05.3"),
  // else while the loudness is off its target ("Loudness high since 14:32:05.3"); empty
  // otherwise.
  const std::string& StatusNote() const { return statusNote; }

  // The event lines appended to the events file since the last call, as written (without their
  // line breaks): the hash chain's line of the minute just completed names them.
  std::vector<std::string> TakeWrittenLines() { return std::exchange(writtenLines, {}); }

 private:
  void Report(const DetectedEvent& event);
  void TrimOldEvents(uint32_t minuteIndex);
  void Append(const archive::EventRecord& record);
  void AppendPending();
  void ShowStatus();

  std::string root;
  uint32_t logger;
  int32_t ringLength;
  DeadAirDetector detector;
  LoudnessAlarm loudness;
  platform::EventHook hook;
  std::vector<DetectedEvent> found;  // reused every second
  std::vector<std::string> writtenLines;  // since TakeWrittenLines

  uint32_t stampedMinute = UINT32_MAX;  // the minute whose stamp is held
  platform::FILETIME minuteStamp = 0;
  bool statusShowsSilence = false;
  bool statusShowsHigh = false;
  bool statusShowsLow = false;
  std::string statusNote;
  bool resumedSilence = false;
  // The stream's loss being told (an input-lost line without its input-back yet).
  std::optional<archive::EventRecord> openLoss;
  platform::journal::RateLimited writeFailures{platform::journal::Priority::kError};
  // Old events are trimmed on a thread of their own, so that neither the start nor a minute
  // boundary waits for a large file; while it rewrites the file, events noticed are held here
  // and appended once it is done (the window thread never waits for the file's lock).
  std::thread trimmer;
  std::atomic<bool> trimming{false};
  std::mutex fileMutex;
  std::vector<archive::EventRecord> pending;
};

}  // namespace recorder
