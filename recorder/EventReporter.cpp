/*
 * Turns what the detectors find in a recorded second, together with input losses and clock steps,
 * into event records, journal messages, a status note and calls to the operator's hook. TakeSecond
 * must come first for a second, because it loads the stamp of the current minute; TakeLoudness,
 * InputChanged and EndInputLossAtStop return without effect when their minute is not the stamped
 * one. ClockStepped is handed its time and does not depend on that stamp. Records pass through one
 * pending queue, since a background trim may be holding the events file.
 */
#include "recorder/EventReporter.h"

#include "archive/EventLog.h"
#include "archive/MinuteStamp.h"

#include <algorithm>

namespace recorder {
namespace {

namespace journal = platform::journal;
using archive::EventKind;

// Old events are trimmed at the start and then once an hour of minutes, off the window thread.
constexpr uint32_t kTrimEveryMinutes = 60;
// An event this far after the clock's now is from the future.
constexpr platform::FILETIME kFutureTolerance = 60 * platform::kUnitsPerSecond;
constexpr int kTenthsPerSecond = archive::kTenthsPerSecond;

// How an event is said in the journal.
std::string JournalLine(const DetectedEvent& e) {
  const std::string at = archive::FormatLocalTimeOfDay(e.place.utc);
  const std::string length = archive::FormatTenths(e.lengthTenths);
  // For the end kinds, e.place is where the stretch ended and e.since is where it began, so `at`
  // is the closing time there and the opening time for the start kinds.
  switch (e.kind) {
    case EventKind::kSilenceStart: return "dead air since " + at;
    case EventKind::kSilenceEnd:
      return "dead air since " + archive::FormatLocalTimeOfDay(e.since.utc) + " ended at " +
             at + " after " + length + " s";
    case EventKind::kStuckStart: return "stuck level since " + at + ": the input holds one value";
    case EventKind::kStuckEnd: return "stuck level ended at " + at + " after " + length + " s";
    case EventKind::kClipping:
      return "clipping since " + at + ": full-scale tenths over " + length + " s";
    case EventKind::kLoudnessHighStart:
      return "loudness high since " + at + ": the short-term loudness is above the tolerance";
    case EventKind::kLoudnessHighEnd:
      return "loudness high since " + archive::FormatLocalTimeOfDay(e.since.utc) +
             " ended at " + at + " after " + length + " s";
    case EventKind::kLoudnessLowStart:
      return "loudness low since " + at + ": the short-term loudness is below the tolerance";
    case EventKind::kLoudnessLowEnd:
      return "loudness low since " + archive::FormatLocalTimeOfDay(e.since.utc) + " ended at " +
             at + " after " + length + " s";
    case EventKind::kClockStep: break;  // told by ClockStepped
    case EventKind::kInputLost:
    case EventKind::kInputBack:
    case EventKind::kArchiveLost: break;  // told where the input and the archive are watched
    // The on-air check's own, told by velmora2-check.
    case EventKind::kMismatchStart:
    case EventKind::kMismatchEnd:
    case EventKind::kRepeat: break;
  }
  return "";
}

}  // namespace

// The checks are chained with ||, so the first bad value stops the reading and its message is the
// one left in *error. Work goes on in a local copy, and *settings is assigned at the very end, so
// a failed read leaves the caller's settings as they were.
bool ReadEventSettings(const platform::Configuration& config, EventSettings* settings,
                       std::string* error) {
  EventSettings s;
  DeadAirSettings& d = s.detection;
  long clipping = 0;
  if (!config.Number("silence_threshold_db", -120, 0, d.silenceThresholdDb,
                     &d.silenceThresholdDb, error) ||
      !config.Number("silence_seconds", 0.5, 86400, d.silenceSeconds, &d.silenceSeconds, error) ||
      !config.Flag("stuck_level", d.stuckLevel, &d.stuckLevel, error) ||
      !config.Integer("clipping_tenths_per_minute", 0, archive::kTenthsPerMinute, 0, &clipping,
                      error)) {
    return false;
  }
  d.clippingTenthsPerMinute = static_cast<int>(clipping);
  if (!archive::ReadLoudnessSettings(config, &s.loudness, error)) return false;
  // A bare name is looked up along PATH when it runs; a path is taken from the file's folder.
  const std::string program = config.Get("on_event", "");
  // The slash alone decides between the two forms. If Path yields nothing, the text is kept as it
  // was written.
  s.onEvent = program.find('/') == std::string::npos ? program
                                                     : config.Path("on_event").value_or(program);
  *settings = s;
  return true;
}

EventReporter::EventReporter(std::string root_, uint32_t logger_, int32_t ringLength_,
                             const EventSettings& settings)
    : root(std::move(root_)),
      logger(logger_),
      ringLength(ringLength_),
      detector(settings.detection),
      loudness(settings.loudness),
      hook(settings.onEvent) {
  // Only the file's end is read (the start does not wait for a large file). An event dated
  // after now was written before the clock was set back: carried over, it would end at once.
  const platform::FILETIME now = platform::GetSystemTimeAsFileTime();
  // The tolerance lets an event up to a minute ahead of the clock still count, so a slight clock
  // correction does not discard a stretch that is really open.
  const archive::OpenStretches open =
      archive::ReadOpenStretches(root, static_cast<int>(logger), now + kFutureTolerance);
  if (open.future > 0) {
    journal::Warning(std::to_string(open.future) + " event" + (open.future == 1 ? "" : "s") +
                     " at the end of " + archive::EventLogPath(root, static_cast<int>(logger)).text +
                     " dated after now (the clock was set back since?): ignored, not carried on");
  }
  const auto place = [](const archive::EventRecord& r) {
    return TenthPlace{r.minuteIndex, r.tenth, r.utc};
  };
  if (open.silence) {
    detector.ResumeSilence(place(*open.silence));
    // Remembered until the first TakeSecond, which can tell whether the silence is in fact still
    // going on and says so in the journal.
    resumedSilence = true;
  }
  if (open.stuck) detector.ResumeStuck(place(*open.stuck));
  if (open.loudnessHigh) loudness.ResumeHigh(place(*open.loudnessHigh));
  if (open.loudnessLow) loudness.ResumeLow(place(*open.loudnessLow));
}

// Places the change by its distance in samples from the start of the stamped minute, then writes
// one record and tells the hook. openLoss links the two halves: it is set by the first loss,
// suppresses repeated ones, and is cleared by the return. A return is recorded even when no loss
// is open.
void EventReporter::InputChanged(bool lost, uint32_t minuteIndex, int secondOfMinute,
                                 int64_t offsetSamples, int64_t missingSamples) {
  if (minuteIndex != stampedMinute) return;  // TakeSecond first: it holds the minute's stamp
  // The place: tenths from the start of this minute, possibly in an earlier minute of the ring.
  const int64_t samplesPerTenth = archive::kSamplesPerTenth;
  const int64_t intoMinute = int64_t{secondOfMinute} * archive::kSamplesPerSecond + offsetSamples;
  // Rounds down for negative positions too, where plain integer division would round toward zero.
  // One sample before the minute gives tenth -1, not 0. The same rounding for minutesOver then
  // gives -1, and the tenth becomes -1 + 600 = 599, the last one of the previous minute.
  const int64_t tenths = intoMinute >= 0 ? intoMinute / samplesPerTenth
                                         : -((-intoMinute + samplesPerTenth - 1) / samplesPerTenth);
  const int64_t ringMinutes = int64_t{ringLength} * archive::kMinutesPerDay;
  const int64_t minutesOver = tenths >= 0 ? tenths / archive::kTenthsPerMinute
                                          : -((-tenths + archive::kTenthsPerMinute - 1) /
                                              archive::kTenthsPerMinute);
  archive::EventRecord record;
  // The remainder of a negative number is negative in C++, so the ring length is added and the
  // remainder taken again. With minute 0 and minutesOver -1 this gives the last minute of the
  // ring.
  record.minuteIndex = static_cast<uint32_t>(
      ((int64_t{minuteIndex} + minutesOver) % ringMinutes + ringMinutes) % ringMinutes);
  record.tenth = static_cast<int>(tenths - minutesOver * archive::kTenthsPerMinute);
  const int64_t units = intoMinute * static_cast<int64_t>(platform::kUnitsPerSecond) /
                        static_cast<int64_t>(archive::kSamplesPerSecond);
  const platform::FILETIME utc = static_cast<platform::FILETIME>(
      static_cast<int64_t>(minuteStamp) + units);
  record.utc = utc - utc % platform::kUnitsPerTenth;
  record.local = archive::FormatLocalIso(record.utc);
  if (lost) {
    if (openLoss) return;  // told already (a loss is told once until its return)
    record.kind = EventKind::kInputLost;
    Append(record);
    openLoss = record;
    hook.Tell({archive::EventKindName(record.kind), record.local, archive::FormatTenths(0)});
    return;
  }
  record.kind = EventKind::kInputBack;
  const int64_t missingTenths = missingSamples / samplesPerTenth;
  openLoss.reset();
  // The count is cut to whole tenths and then clamped, so a negative or very large one cannot wrap
  // around in the unsigned field.
  record.lengthTenths = static_cast<uint32_t>(std::clamp<int64_t>(missingTenths, 0, UINT32_MAX));
  Append(record);
  hook.Tell({archive::EventKindName(record.kind), record.local,
             archive::FormatTenths(record.lengthTenths)});
}

// Closes an open loss with an input-back record in the events file alone; neither the journal nor
// the hook is told. Without an open loss it does nothing, so a second call is harmless.
void EventReporter::EndInputLossAtStop(uint32_t minuteIndex, int secondOfMinute) {
  if (!openLoss || minuteIndex != stampedMinute) return;
  archive::EventRecord record;
  const platform::FILETIME utc =
      minuteStamp + static_cast<platform::FILETIME>(secondOfMinute) * platform::kUnitsPerSecond;
  record.utc = utc - utc % platform::kUnitsPerTenth;
  record.local = archive::FormatLocalIso(record.utc);
  record.minuteIndex = minuteIndex;
  record.tenth = secondOfMinute * kTenthsPerSecond;
  record.kind = EventKind::kInputBack;
  // FILETIME is unsigned here, so a stop time at or before the loss (the clock may have been set
  // back) must be caught before subtracting; the length is then 0.
  record.lengthTenths = record.utc > openLoss->utc
                            ? static_cast<uint32_t>(std::min<platform::FILETIME>(
                                  (record.utc - openLoss->utc) / platform::kUnitsPerTenth,
                                  UINT32_MAX))
                            : 0;
  openLoss.reset();
  Append(record);
}

void EventReporter::TakeLoudness(const archive::SecondLoudness& second, uint32_t minuteIndex,
                                 int secondOfMinute) {
  // The place below is built from minuteStamp, which belongs to this minute only once TakeSecond
  // has seen it.
  if (!loudness.On() || minuteIndex != stampedMinute) return;
  const TenthPlace first{minuteIndex, secondOfMinute * kTenthsPerSecond,
                         minuteStamp + static_cast<platform::FILETIME>(secondOfMinute) *
                                           platform::kUnitsPerSecond};
  found.clear();
  loudness.TakeSecond(second, first, found);
  for (const DetectedEvent& e : found) Report(e);
  ShowStatus();
}

void EventReporter::TakeSecond(const archive::TenthLevels& levels, uint32_t recordedSamples,
                               uint32_t minuteIndex, int secondOfMinute,
                               const archive::WidePath& minuteFile) {
  if (minuteIndex != stampedMinute) {
    // The minute's wall-clock time is its file's creation stamp, as every reader takes it;
    // without one, the time now stands in for the minute's start.
    const std::optional<platform::FILETIME> stamp = archive::ReadMinuteStamp(minuteFile.Utf8());
    // The estimate counts back from the current second: at second 20 it is the time now less 20 s.
    // It is kept for the rest of the minute, as the stamp is not read again until the index
    // changes.
    minuteStamp = stamp ? *stamp
                        : platform::GetSystemTimeAsFileTime() -
                              static_cast<platform::FILETIME>(secondOfMinute) *
                                  platform::kUnitsPerSecond;
    // This test needs the old stampedMinute, whose initial UINT32_MAX marks the first second after
    // the start, so the assignment has to follow it.
    if (stampedMinute == UINT32_MAX || minuteIndex % kTrimEveryMinutes == 0) {
      TrimOldEvents(minuteIndex);
    }
    stampedMinute = minuteIndex;
  }
  const TenthPlace first{minuteIndex, secondOfMinute * kTenthsPerSecond,
                         minuteStamp + static_cast<platform::FILETIME>(secondOfMinute) *
                                           platform::kUnitsPerSecond};
  found.clear();
  detector.TakeSecond(levels, recordedSamples, first, found);
  for (const DetectedEvent& e : found) Report(e);
  // Applies to the first second after a start, since the flag is dropped just below. If that
  // second produced an event, Report has already told the journal something, and this message is
  // left out.
  if (resumedSilence && detector.InSilence() && found.empty()) {
    journal::Warning("dead air since " +
                     archive::FormatLocalTimeOfDay(detector.SilenceStart().utc) +
                     " goes on after the restart");
  }
  resumedSilence = false;
  // Retries records left waiting by a trim, even when this second found nothing new.
  AppendPending();
  ShowStatus();
  hook.Poll();
}

// Sends one detected event to the file, the journal and the hook. Starts and clipping are
// warnings, ends are information. A start is stored with length 0 because its stretch is still
// running.
void EventReporter::Report(const DetectedEvent& e) {
  archive::EventRecord record;
  // Cuts the time down to a whole tenth: 12,345,678 units become 12,000,000. The local text is
  // formatted from the cut value, so the two agree.
  record.utc = e.place.utc - e.place.utc % platform::kUnitsPerTenth;
  record.local = archive::FormatLocalIso(record.utc);
  record.minuteIndex = e.place.minuteIndex;
  record.tenth = e.place.tenth;
  record.kind = e.kind;
  record.lengthTenths = archive::IsStartKind(e.kind) ? 0 : e.lengthTenths;
  Append(record);

  const std::string line = JournalLine(e);
  if (archive::IsStartKind(e.kind) || e.kind == EventKind::kClipping) {
    journal::Warning(line);
  } else {
    journal::Info(line);
  }
  hook.Tell({archive::EventKindName(e.kind), record.local, archive::FormatTenths(e.lengthTenths)});
}

void EventReporter::ShowStatus() {
  // The note is rebuilt when one of the three states changes, not every second. Silence takes
  // precedence over high loudness, and high over low.
  if (detector.InSilence() == statusShowsSilence && loudness.InHigh() == statusShowsHigh &&
      loudness.InLow() == statusShowsLow) {
    return;
  }
  statusShowsSilence = detector.InSilence();
  statusShowsHigh = loudness.InHigh();
  statusShowsLow = loudness.InLow();
  // The service's status line shows it while it lasts (recorder/RecorderService.cpp).
  if (statusShowsSilence) {
    statusNote = "Dead air since " + archive::FormatLocalTimeOfDay(detector.SilenceStart().utc);
  } else if (statusShowsHigh) {
    statusNote = "Loudness high since " + archive::FormatLocalTimeOfDay(loudness.HighStart().utc);
  } else if (statusShowsLow) {
    statusNote = "Loudness low since " + archive::FormatLocalTimeOfDay(loudness.LowStart().utc);
  } else {
    statusNote.clear();
  }
}

void EventReporter::TrimOldEvents(uint32_t minuteIndex) {
  // The oldest audio in the ring is the minute after the one being recorded, once the ring has
  // come round; before that nothing is old enough to go.
  const uint32_t ringMinutes = static_cast<uint32_t>(ringLength) * archive::kMinutesPerDay;
  // The modulo carries the last minute of the ring over to minute 0. That file's stamp becomes the
  // cut-off handed to TrimEvents; when it has none, there is nothing to trim by.
  const archive::MinutePosition next = archive::DecodeMinuteIndex((minuteIndex + 1) % ringMinutes);
  const std::optional<platform::FILETIME> oldest = archive::ReadMinuteStamp(
      archive::MinuteFilePath(root, static_cast<int>(logger), next.daySlot, next.hour,
                              next.minute)
          .Utf8());
  if (!oldest || trimming) return;  // one trim at a time; the next hour tries again
  // With trimming false, an earlier thread has released the file and is about to finish, so this
  // join is short. It is required: assigning to a std::thread that is still joinable terminates
  // the program.
  if (trimmer.joinable()) trimmer.join();
  trimming = true;
  trimmer = std::thread([this, cut = *oldest] {
    {
      // The inner block releases the lock before trimming is cleared, so whoever sees the flag
      // false also finds the file free of this trim.
      std::lock_guard lock(fileMutex);
      // A trim that fails leaves old lines that readers skip; the next one tries again.
      (void)archive::TrimEvents(root, static_cast<int>(logger), cut);
    }
    trimming = false;
  });
}

// The join comes first, for two reasons: the thread uses this object's members, and once it has
// ended the try-lock in AppendPending can no longer lose to it.
EventReporter::~EventReporter() {
  if (trimmer.joinable()) trimmer.join();
  AppendPending();
}

void EventReporter::Append(const archive::EventRecord& record) {
  pending.push_back(record);
  AppendPending();
}

// Writes the waiting records in the order they were queued. New ones are added at the back by
// Append, so a record held up by a trim still precedes later ones. fileMutex guards the file, not
// the queue: the trim thread does not touch pending or writtenLines.
void EventReporter::AppendPending() {
  if (pending.empty()) return;
  std::unique_lock lock(fileMutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // the trimmer has the file: the next second tries again
  for (const archive::EventRecord& record : pending) {
    if (archive::AppendEvent(root, static_cast<int>(logger), record)) {
      // Just the lines that reached the file are kept for TakeWrittenLines.
      writtenLines.push_back(archive::FormatEventLine(record));
      writeFailures.Clear("events file writable again");
    } else {
      writeFailures.Report(std::string("cannot append to the events file ") +
                           archive::EventLogPath(root, static_cast<int>(logger)).text);
    }
  }
  pending.clear();
}

void EventReporter::ClockStepped(uint32_t minuteIndex, platform::FILETIME at, int64_t step) {
  archive::EventRecord record;
  record.utc = at - at % platform::kUnitsPerTenth;
  record.local = archive::FormatLocalIso(record.utc);
  record.minuteIndex = minuteIndex;
  record.kind = EventKind::kClockStep;
  // To the nearest tenth: the two clocks are read a few microseconds apart.
  const int64_t tenth = static_cast<int64_t>(platform::kUnitsPerTenth);
  // Half a tenth is added away from zero before the division, which cuts toward zero. A step of
  // 1,500,000 units becomes 2 tenths and one of -1,400,000 becomes -1. stepTenths keeps the sign,
  // while lengthTenths holds the size.
  record.stepTenths = (step + (step < 0 ? -tenth / 2 : tenth / 2)) / tenth;
  record.lengthTenths = static_cast<uint32_t>(std::min<int64_t>(
      record.stepTenths < 0 ? -record.stepTenths : record.stepTenths, UINT32_MAX));
  Append(record);
  journal::Warning(std::string("the wall clock stepped ") + (step < 0 ? "back" : "forward") +
                   " by " + archive::FormatTenths(record.lengthTenths) + " s before minute " +
                   std::to_string(minuteIndex) + " (NTP, or set by hand); the recording ran on "
                   "without a break, and the minute stamps follow the clock from " +
                   archive::FormatLocalTimeOfDay(record.utc));
}

}  // namespace recorder
