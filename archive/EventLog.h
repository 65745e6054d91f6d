#pragma once
// The events file of a logger, "<root>/logger<n>/events.tsv": one tab-separated line per event
// the recorder noticed on air (dead air, a stuck level, clipping). Only the recorder writes
// it, appending each line whole; the viewer, velmora2ctl and the web server read it. The
// format is described in doc/archive-format.md.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "platform/FileTime.h"

namespace archive {

constexpr const char* kEventLogName = "events.tsv";

enum class EventKind {
  kSilenceStart,
  kSilenceEnd,
  kStuckStart,
  kStuckEnd,
  kClipping,
  // The short-term loudness stayed more than the tolerance above (below) the target.
  kLoudnessHighStart,
  kLoudnessHighEnd,
  kLoudnessLowStart,
  kLoudnessLowEnd,
  // The wall clock stepped (NTP at boot, a correction by hand): the minute stamps jump by
  // stepTenths while the recording ran on without a break. One line, like clipping.
  kClockStep,
  // The input (a sound card that vanished, a stream that went silent) delivered nothing from
  // this time; ended by input-back. What the recording holds between is no programme.
  kInputLost,
  kInputBack,
  // Minutes that could not be written (a full disk, a read-only archive), told in one line
  // once writing works again: the time of the first lost minute and the length of the run.
  kArchiveLost,
  // The on-air check (velmora2-check): this logger's audio stopped matching (matches again)
  // the reference logger's, which the line's detail names; a repeat is the reference's audio
  // heard again (a loop), one line with the length repeated.
  kMismatchStart,
  kMismatchEnd,
  kRepeat,
};

// The kind's name in the file: "silence-start", "silence-end", "stuck-start", "stuck-end",
// "clipping", "loudness-high-start", "loudness-high-end", "loudness-low-start",
// "loudness-low-end", "clock-step", "input-lost", "input-back", "archive-lost",
// "mismatch-start", "mismatch-end", "repeat".
const char* EventKindName(EventKind kind);
std::optional<EventKind> EventKindFromName(std::string_view name);
bool IsStartKind(EventKind kind);

struct EventRecord {
  platform::FILETIME utc = 0;  // the first silent (or first loud) tenth, whole tenths
  std::string local;           // the same instant in local time, as written; see FormatLocalIso
  uint32_t minuteIndex = 0;    // 0 .. 60,479
  int tenth = 0;               // within the minute, 0 .. 599
  EventKind kind = EventKind::kSilenceStart;
  uint32_t lengthTenths = 0;   // 0 on a start; a clock step: the size of the step
  // A clock step: forward (+) or back (-), in tenths; its length field is written with the
  // sign ("+36000.0", "-36000.0"). 0 for every other kind.
  int64_t stepTenths = 0;
  // What the line says beyond its kind, as `name=value` words ("against=1 delay=4.20"); the
  // on-air check's lines have it, the recorder's have none (six fields).
  std::string detail;
};

// "2026-12-18T13:32:05.3Z": UTC, to the tenth (truncated).
std::string FormatUtcIso(platform::FILETIME utc);
// "2026-12-18T14:32:05.3+01:00": local time by the zone rules of that date, with its offset.
std::string FormatLocalIso(platform::FILETIME utc);
// "14:32:05.3": the local time of day, to the tenth, as the journal says it.
std::string FormatLocalTimeOfDay(platform::FILETIME utc);
// "42.3": seconds with one decimal.
std::string FormatTenths(uint32_t tenths);

// An ISO 8601 date and time as an operator types it: "2026-12-18T14:32", "2026-12-18 14:32:05",
// with optional fraction, and either "Z", an offset ("+01:00", "+0100") or nothing (local
// time); a date alone is its midnight. nullopt when the text is not one.
std::optional<platform::FILETIME> ParseIsoTime(std::string_view text);

// The line without its line break, and back; nullopt for a line that is not an event (a torn
// fragment, a line from a later version with other fields).
std::string FormatEventLine(const EventRecord& record);
// A minute index must lie in the logger's ring of ringMinutes (archive::RingMinutesOf); the
// readers below that take a root and a logger use that logger's.
std::optional<EventRecord> ParseEventLine(std::string_view line,
                                          uint32_t ringMinutes = kRingMinutes);

NarrowPath EventLogPath(const std::string& root, int logger);

// The value of one `name=value` word of a line's detail ("4.20" for "delay" in
// "against=1 delay=4.20"); nullopt when the detail has no such word.
std::optional<std::string> DetailValue(std::string_view detail, std::string_view name);

// Appends one event as one whole line (the local time is filled in when empty). False when
// the line could not be written.
[[nodiscard]] bool AppendEvent(const std::string& root, int logger, EventRecord record);

// The file is appended in the order events are noticed, which is nearly the order of their
// times: a start is written only once it has lasted the minimum length (silence_seconds, at
// most a day), so a start's line can follow lines up to that much later. Readers of a window
// rely on it to seek instead of reading the whole file.
constexpr platform::FILETIME kNoticeSlack = 86'400LL * 10'000'000 + 60LL * 10'000'000;
// A line longer than this is no event (a fragment of garbage): it is skipped unread.
constexpr size_t kMaxEventLineBytes = 4'096;

// Every event of the file, in file order (the order they were noticed: a start is noticed
// only after the minimum length, so its line can follow a line with a later time). Torn
// fragments and a partial last line are skipped.
std::vector<EventRecord> ReadEvents(const std::string& root, int logger);
// The events whose time lies in [from, to), ordered by time.
std::vector<EventRecord> ReadEvents(const std::string& root, int logger, platform::FILETIME from,
                                    platform::FILETIME to);

// The file's events one at a time, in file order, from the first complete line at or after the
// byte offset `from` (0: the file's start); `take` returns false to stop. Memory stays at one
// block of the file whatever its size.
void ForEachEvent(const std::string& root, int logger, int64_t from,
                  const std::function<bool(const EventRecord&, int64_t lineOffset)>& take);

// A stretch: a start with its end (none while it lasts), or a clipping event alone.
struct EventStretch {
  // kSilenceStart, kStuckStart, kClipping, kLoudnessHighStart, kLoudnessLowStart,
  // kClockStep, kMismatchStart or kRepeat
  EventKind kind = EventKind::kSilenceStart;
  EventRecord start;
  std::optional<EventRecord> end;
  // Time of the end, or of the start plus the clipping event's length.
  platform::FILETIME EndUtc() const;
  // Dead air or a stuck level that has not ended (yet).
  bool Lasting() const {
    return !end && kind != EventKind::kClipping && kind != EventKind::kClockStep &&
           kind != EventKind::kRepeat;
  }
  // The length in tenths: as the recorder counted it for an end or a clipping event, else 0.
  uint32_t LengthTenths() const { return end ? end->lengthTenths : start.lengthTenths; }
};

// "silence", "stuck", "clipping", "loudness-high", "loudness-low", "clock-step", "mismatch" or
// "repeat": a stretch's kind as the
// programs' answers name it.
const char* StretchKindName(EventKind kind);
// Pairs the starts with their ends; stretches ordered by their start's time. An end without a
// start (its start trimmed away) begins at its time and position minus its length, in a ring of
// ringMinutes (the logger's, archive::RingMinutesOf).
std::vector<EventStretch> PairStretches(const std::vector<EventRecord>& events,
                                        uint32_t ringMinutes = kRingMinutes);

// The stretches any of which lies in [from, to), ordered by their start; one still lasting
// reaches every later time.
std::vector<EventStretch> StretchesBetween(const std::vector<EventRecord>& events,
                                           platform::FILETIME from, platform::FILETIME to);

// The stretches of the file any of which lies in [from, to), as StretchesBetween gives them,
// read without holding the file: it seeks to the window (less kNoticeSlack) and keeps only what
// can touch it, so time and memory follow the window, not the file.
std::vector<EventStretch> ReadStretchesBetween(const std::string& root, int logger,
                                               platform::FILETIME from, platform::FILETIME to);

// The last start of each kind that no end has followed: a stretch the recorder must carry on
// after a restart instead of reporting it again.
struct OpenStretches {
  std::optional<EventRecord> silence;
  std::optional<EventRecord> stuck;
  std::optional<EventRecord> loudnessHigh;
  std::optional<EventRecord> loudnessLow;
  std::optional<EventRecord> mismatch;
  int future = 0;  // events dated after `notAfter`, ignored (ReadOpenStretches)
};
OpenStretches FindOpenStretches(const std::vector<EventRecord>& events);
// The same from the end of the file, read backwards no further than needed (and at most
// kOpenStretchScanBytes): the recorder's start does not wait for a large file. Events dated
// after notAfter (the clock was set back since they were written) are ignored and counted.
constexpr int64_t kOpenStretchScanBytes = 4 << 20;
OpenStretches ReadOpenStretches(const std::string& root, int logger, platform::FILETIME notAfter);

// Drops the events older than `oldest` (the oldest audio still in the ring), keeping an open
// start however old. Rewrites the file only when there is something to drop; true when it did.
[[nodiscard]] bool TrimEvents(const std::string& root, int logger, platform::FILETIME oldest);

}  // namespace archive
