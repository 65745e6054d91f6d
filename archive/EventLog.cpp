/*
 * Keeps a logger's events as lines of tab-separated text, appended as they are noticed, and turns
 * them back into records and into stretches with a start and an end. FormatEventLine and
 * ParseEventLine define the line. Readers stream the file through ForwardLines and pass over what
 * does not parse; for a time window they first halve their way to a starting offset. That works
 * because times in the file run nearly in order, kNoticeSlack being the disorder allowed for.
 * PairStretches then matches starts with ends, and TrimEvents rewrites the file without its old
 * events.
 */
#include "archive/EventLog.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "archive/ArchiveLayout.h"
#include "platform/FileTime.h"
#include "platform/LineFile.h"

namespace archive {
namespace {

// The most minutes any logger's ring holds: where only an event's time is wanted.
constexpr uint32_t kLongestRingMinutes = uint32_t{kMaxRingDays} * kMinutesPerDay;

// UTC time, local time, minute index, tenth, kind and length, in that order. The optional detail
// is not counted.
constexpr int kFieldCount = 6;
constexpr int64_t kSecondsPerDay = 86400;
constexpr platform::FILETIME kUnitsPerMillisecond = 10'000;

struct KindName {
  EventKind kind;
  const char* name;
};
// Serves both directions, and the names are what the file holds: after renaming one,
// ParseEventLine would refuse the lines already written with it.
constexpr KindName kKindNames[] = {
    {EventKind::kSilenceStart, "silence-start"}, {EventKind::kSilenceEnd, "silence-end"},
    {EventKind::kStuckStart, "stuck-start"},     {EventKind::kStuckEnd, "stuck-end"},
    {EventKind::kClipping, "clipping"},
    {EventKind::kLoudnessHighStart, "loudness-high-start"},
    {EventKind::kLoudnessHighEnd, "loudness-high-end"},
    {EventKind::kLoudnessLowStart, "loudness-low-start"},
    {EventKind::kLoudnessLowEnd, "loudness-low-end"},
    {EventKind::kClockStep, "clock-step"},
    {EventKind::kInputLost, "input-lost"},
    {EventKind::kInputBack, "input-back"},
    {EventKind::kArchiveLost, "archive-lost"},
    {EventKind::kMismatchStart, "mismatch-start"},
    {EventKind::kMismatchEnd, "mismatch-end"},
    {EventKind::kRepeat, "repeat"},
};

// Takes the calendar fields as they stand, without any zone, as if they were UTC: 1970-01-02
// 00:00:01 gives 86,401. Callers bring in the zone by subtraction.
int64_t CalendarSeconds(const platform::SYSTEMTIME& t) {
  return platform::DaysFromCivil(t.year, t.month, t.day) *
             kSecondsPerDay +
         t.hour * 3600 + t.minute * 60 + t.second;
}

// The span of times the file can hold: 1601-01-01 (FILETIME 0) to the end of 9999, in Unix
// seconds.
constexpr int kFirstYear = 1601;
const int64_t kFirstSecond = platform::DaysFromCivil(1601, 1, 1) * kSecondsPerDay;
// Exclusive: the first second that no longer fits a four-digit year.
const int64_t kEndSecond = platform::DaysFromCivil(10000, 1, 1) * kSecondsPerDay;

// Cuts off and does not round, so 12.99 seconds gives 9 and the second beside it stays right.
int TenthDigit(platform::FILETIME ft) {
  return static_cast<int>((ft % platform::kUnitsPerSecond) / platform::kUnitsPerTenth);
}

std::string DateTimeText(const platform::SYSTEMTIME& t, int tenth) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, tenth);
  return text;
}

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view text;
  size_t at = 0;

  bool Done() const { return at >= text.size(); }
  // The zero character at the end lets Take and the digit tests run without a bounds check of
  // their own.
  char Peek() const { return Done() ? '\0' : text[at]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++at;
    return true;
  }
  // Exactly `digits` decimal digits.
  bool Number(int digits, int* value) {
    // On failure the cursor stays where it was and *value is untouched, since both are set only
    // after the last digit has passed.
    if (at + static_cast<size_t>(digits) > text.size()) return false;
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = text[at + static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    at += static_cast<size_t>(digits);
    *value = v;
    return true;
  }
};

// The whole text must be the number: from_chars takes no leading blank or plus sign, reports
// overflow as an error, and leaves end short of the text when anything follows the digits. A minus
// sign passes for signed types, so callers check the range.
template <typename T>
bool WholeNumber(std::string_view text, T* value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// "42.3" -> 423; exactly one decimal.
std::optional<uint32_t> ParseTenths(std::string_view text) {
  const size_t dot = text.find('.');
  // The dot has to be the last character but one, which refuses both "42" and "42.31".
  if (dot == std::string_view::npos || dot + 2 != text.size()) return std::nullopt;
  uint32_t whole = 0;
  const char digit = text[dot + 1];
  if (!WholeNumber(text.substr(0, dot), &whole) || digit < '0' || digit > '9') {
    return std::nullopt;
  }
  // The largest whole part that still fits once a digit is appended is 429,496,728; with .9 it
  // gives 4,294,967,289.
  if (whole > (UINT32_MAX - 9) / 10) return std::nullopt;
  return whole * 10 + static_cast<uint32_t>(digit - '0');
}

// Empty fields are kept, so positions stay fixed, and even an empty line yields one field. The
// views point into line and live no longer than its text.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

const char* EventKindName(EventKind kind) {
  for (const KindName& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  return "";
}

std::optional<EventKind> EventKindFromName(std::string_view name) {
  for (const KindName& k : kKindNames) {
    if (name == k.name) return k.kind;
  }
  return std::nullopt;
}

bool IsStartKind(EventKind kind) {
  return kind == EventKind::kSilenceStart || kind == EventKind::kStuckStart ||
         kind == EventKind::kLoudnessHighStart || kind == EventKind::kLoudnessLowStart ||
         kind == EventKind::kMismatchStart;
}

std::string FormatUtcIso(platform::FILETIME utc) {
  return DateTimeText(platform::FileTimeToSystemTime(utc), TenthDigit(utc)) + "Z";
}

// The zone's offset is not looked up but found as the difference between the local and the UTC
// calendar of the same instant, so summer time is included as it applied then.
std::string FormatLocalIso(platform::FILETIME utc) {
  const platform::SYSTEMTIME local = platform::FileTimeToLocalTime(utc);
  const int64_t offsetSeconds =
      CalendarSeconds(local) - CalendarSeconds(platform::FileTimeToSystemTime(utc));
  // Rounded to the nearest minute, as the text has no seconds: 1,172 s gives 20. The 30 is added
  // away from zero because integer division cuts towards zero; -12,600 s gives -210, written
  // -03:30.
  const int64_t offsetMinutes = (offsetSeconds >= 0 ? offsetSeconds + 30 : offsetSeconds - 30) / 60;
  const int64_t magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+',
                static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  return DateTimeText(local, TenthDigit(utc)) + zone;
}

std::string FormatLocalTimeOfDay(platform::FILETIME utc) {
  const platform::SYSTEMTIME local = platform::FileTimeToLocalTime(utc);
  char text[24];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%d", local.hour, local.minute, local.second,
                TenthDigit(utc));
  return text;
}

std::string FormatTenths(uint32_t tenths) {
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Accepts a date alone or with a time, whose seconds and fraction may be left out, and a zone as Z
// or an offset. Without a zone the text is local time. Anything left over after these makes the
// whole text invalid.
std::optional<platform::FILETIME> ParseIsoTime(std::string_view text) {
  Scanner s{text};
  platform::SYSTEMTIME t;
  if (!s.Number(4, &t.year) || !s.Take('-') || !s.Number(2, &t.month) || !s.Take('-') ||
      !s.Number(2, &t.day)) {
    return std::nullopt;
  }
  platform::FILETIME fraction = 0;
  if (s.Take('T') || s.Take(' ')) {
    if (!s.Number(2, &t.hour) || !s.Take(':') || !s.Number(2, &t.minute)) return std::nullopt;
    if (s.Take(':') && !s.Number(2, &t.second)) return std::nullopt;
    if (s.Take('.') || s.Take(',')) {
      platform::FILETIME scale = platform::kUnitsPerSecond;
      int digits = 0;
      while (s.Peek() >= '0' && s.Peek() <= '9') {
        // Each digit is worth a tenth of the one before: .25 adds 2,000,000 and 500,000 units of
        // 100 ns. After seven digits the scale is 0, so further digits are read but add nothing.
        scale /= 10;
        fraction += static_cast<platform::FILETIME>(s.Peek() - '0') * scale;
        ++s.at;
        ++digits;
      }
      if (digits == 0) return std::nullopt;
    }
  }
  // Second 60 passes for the sake of leap seconds; with a zone given it counts as second 0 of the
  // next minute.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 60) {
    return std::nullopt;
  }
  // Stays empty when the text names no zone, which later selects the conversion from local time.
  std::optional<int64_t> offsetSeconds;
  if (s.Take('Z')) {
    offsetSeconds = 0;
  } else if (s.Peek() == '+' || s.Peek() == '-') {
    const int sign = s.Peek() == '-' ? -1 : 1;
    ++s.at;
    int hours = 0, minutes = 0;
    if (!s.Number(2, &hours)) return std::nullopt;
    if (!s.Done()) {
      // The colon is optional, so +02, +0200 and +02:00 mean the same.
      s.Take(':');
      if (!s.Number(2, &minutes)) return std::nullopt;
    }
    if (hours > 23 || minutes > 59) return std::nullopt;
    offsetSeconds = sign * (hours * 3600 + minutes * 60);
  }
  if (!s.Done()) return std::nullopt;
  // A FILETIME counts from 1601 (an earlier year would wrap round to 59413), and the file's
  // four-digit years end with 9999: a time outside them is no time, whatever its offset.
  if (t.year < kFirstYear) return std::nullopt;
  // Local time minus offset is UTC: 14:00 at +02:00 is 12:00.
  const int64_t seconds = offsetSeconds ? CalendarSeconds(t) - *offsetSeconds
                                        : platform::UnixSecondsFromFileTime(
                                              platform::LocalTimeToFileTime(t));
  // The offset can carry a time across the limits although its year is valid:
  // 1601-01-01T00:00+01:00 lies an hour before FILETIME 0. The test therefore runs on UTC seconds,
  // before they become an unsigned FILETIME.
  if (seconds < kFirstSecond || seconds >= kEndSecond) return std::nullopt;
  if (offsetSeconds) return platform::FileTimeFromUnix(seconds, 0) + fraction;
  return platform::LocalTimeToFileTime(t) + fraction;
}

std::string FormatEventLine(const EventRecord& r) {
  std::string line = FormatUtcIso(r.utc);
  line += '\t';
  // A local time already recorded is written back as it was, so rewriting a line does not depend
  // on the zone now set.
  line += r.local.empty() ? FormatLocalIso(r.utc) : r.local;
  line += '\t';
  line += std::to_string(r.minuteIndex);
  line += '\t';
  line += std::to_string(r.tenth);
  line += '\t';
  line += EventKindName(r.kind);
  line += '\t';
  if (r.kind == EventKind::kClockStep) {
    // A clock step gets its sign even when positive, because ParseEventLine demands one: -35
    // tenths becomes -3.5.
    line += r.stepTenths < 0 ? '-' : '+';
    // The magnitude is capped at what FormatTenths can take, so a huge step does not wrap round to
    // a small one.
    line += FormatTenths(static_cast<uint32_t>(std::min<int64_t>(
        r.stepTenths < 0 ? -r.stepTenths : r.stepTenths, UINT32_MAX)));
  } else {
    line += FormatTenths(r.lengthTenths);
  }
  if (!r.detail.empty()) {
    line += '\t';
    line += r.detail;
  }
  return line;
}

// Goes through the blank-separated words and returns the first match. The name must be followed
// directly by the equals sign: a search for a in "ab=1 a=2" gives 2. A word with nothing after the
// sign gives an empty string, which differs from nullopt.
std::optional<std::string> DetailValue(std::string_view detail, std::string_view name) {
  while (!detail.empty()) {
    const size_t blank = detail.find(' ');
    const std::string_view word = detail.substr(0, blank);
    detail = blank == std::string_view::npos ? std::string_view() : detail.substr(blank + 1);
    if (word.size() > name.size() && word.substr(0, name.size()) == name &&
        word[name.size()] == '=') {
      return std::string(word.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

// Strict on purpose of the readers, who skip a line as soon as this returns nullopt: no field is
// repaired or given a default. ringMinutes bounds the minute index, so it has to be the ring the
// line belongs to, or the longest one where the position does not matter.
std::optional<EventRecord> ParseEventLine(std::string_view line, uint32_t ringMinutes) {
  const std::vector<std::string_view> f = SplitTabs(line);
  // A seventh field, the detail, is the on-air check's (text without tabs or line breaks).
  if ((f.size() != kFieldCount && f.size() != kFieldCount + 1) || f[0].empty() ||
      f[0].back() != 'Z' || f[1].empty()) {
    return std::nullopt;
  }
  EventRecord r;
  const std::optional<platform::FILETIME> utc = ParseIsoTime(f[0]);
  const std::optional<EventKind> kind = EventKindFromName(f[4]);
  // Only a clock step has a sign, and must have one.
  const bool step = kind == EventKind::kClockStep;
  const bool signedLength = !f[5].empty() && (f[5][0] == '+' || f[5][0] == '-');
  if (step != signedLength) return std::nullopt;
  const std::optional<uint32_t> length = ParseTenths(step ? f[5].substr(1) : f[5]);
  // A record is filled in only as far as the checks go; nothing of it leaves the function unless
  // all of them pass.
  if (!utc || !kind || !length || !WholeNumber(f[2], &r.minuteIndex) ||
      !WholeNumber(f[3], &r.tenth) || r.minuteIndex >= ringMinutes || r.tenth < 0 ||
      r.tenth >= kTenthsPerMinute) {
    return std::nullopt;
  }
  r.utc = *utc;
  r.local = std::string(f[1]);
  r.kind = *kind;
  r.lengthTenths = *length;
  // lengthTenths keeps the magnitude and stepTenths the direction: -3.5 gives 35 and -35. The
  // length is widened first, as negating an unsigned value would wrap.
  if (step) r.stepTenths = f[5][0] == '-' ? -int64_t{*length} : int64_t{*length};
  if (f.size() > kFieldCount) {
    // Only the on-air check's lines carry a detail, and it is `name=value` words.
    const bool checks = r.kind == EventKind::kMismatchStart ||
                        r.kind == EventKind::kMismatchEnd || r.kind == EventKind::kRepeat;
    if (!checks || f[kFieldCount].find('=') == std::string_view::npos) return std::nullopt;
    r.detail = std::string(f[kFieldCount]);
  }
  return r;
}

NarrowPath EventLogPath(const std::string& root, int logger) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%s", root.c_str(),
                                    logger, kEventLogName);
  return p;
}

// Lines stand in the order of these calls, which need not be the order of their times; window
// readers make up for that with kNoticeSlack.
bool AppendEvent(const std::string& root, int logger, EventRecord record) {
  if (record.local.empty()) record.local = FormatLocalIso(record.utc);
  return platform::AppendLine(EventLogPath(root, logger).text, FormatEventLine(record));
}

namespace {

// The size of one read, the span at which SeekBefore stops halving, and the step by which
// ReadOpenStretches goes backwards.
constexpr size_t kBlockBytes = 64 * 1024;

// Complete lines of a file forward from a byte offset, one block in memory; a line longer than
// kMaxEventLineBytes is skipped, a last line without its break left out.
class ForwardLines {
 public:
  ForwardLines(const std::string& path, int64_t from) : in_(path, std::ios::binary) {
    if (!in_) return;
    in_.seekg(from);
    offset_ = from;
    // From inside a line: its rest belongs to the line before.
    skipping_ = from > 0;
    if (from > 0) {
      // The byte before the offset tells whether a line starts there. Reading it also puts the
      // stream back at from, where Next goes on.
      char before = 0;
      in_.seekg(from - 1);
      if (in_.get(before) && before == '\n') skipping_ = false;
    }
  }
  // Hands out the next complete line and its offset in the file. The view points into buffer_ and
  // is valid only until the next call, which may move or drop the text.
  bool Next(std::string_view* line, int64_t* lineOffset) {
    for (;;) {
      const size_t end = buffer_.find('\n', at_);
      if (end != std::string::npos) {
        const std::string_view found(buffer_.data() + at_, end - at_);
        const int64_t start = offset_ + static_cast<int64_t>(at_);
        at_ = end + 1;
        // Applies both to the rest of a line entered in the middle and to one too long; either way
        // the line after it is read normally.
        const bool skip = skipping_ || found.size() > kMaxEventLineBytes;
        skipping_ = false;
        if (skip) continue;
        *line = found;
        *lineOffset = start;
        return true;
      }
      // No break in what is held: keep at most a line's worth, read the next block.
      if (buffer_.size() - at_ > kMaxEventLineBytes) {
        // The unfinished line is already too long, so what is held of it is thrown away and
        // skipping_ drops the remainder up to its break. The buffer thus stays bounded even in a
        // file without line breaks.
        offset_ += static_cast<int64_t>(buffer_.size());
        buffer_.clear();
        at_ = 0;
        skipping_ = true;
      } else {
        // The lines already handed out leave the buffer, and offset_ moves on by the same amount
        // so that it still names the first byte held.
        offset_ += static_cast<int64_t>(at_);
        buffer_.erase(0, at_);
        at_ = 0;
      }
      // A short last read sets the stream's end state, but its text is searched first; only when
      // no break is left in it does this end the lines.
      if (!in_) return false;
      char block[kBlockBytes];
      in_.read(block, sizeof block);
      const std::streamsize got = in_.gcount();
      if (got <= 0) return false;
      buffer_.append(block, static_cast<size_t>(got));
    }
  }

 private:
  std::ifstream in_;
  std::string buffer_;
  // Where the unread part of buffer_ begins.
  size_t at_ = 0;
  int64_t offset_ = 0;  // the file offset of buffer_[0]
  // Set while the text up to the next break is to be dropped.
  bool skipping_ = false;
};

// Zero for a file that cannot be opened, which readers then treat like an empty log.
int64_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<int64_t>(in.tellg()) : 0;
}

// The time of the first event line at or after a byte offset (nullopt: none before the end).
std::optional<platform::FILETIME> FirstTimeAfter(const std::string& path, int64_t offset,
                                                 int64_t* lineOffset) {
  ForwardLines lines(path, offset);
  std::string_view line;
  // Unreadable lines are passed over, but no more than 64 lines are tried, so damaged text cannot
  // turn one probe into a read of the whole file.
  for (int tries = 0; tries < 64 && lines.Next(&line, lineOffset); ++tries) {
    if (const std::optional<EventRecord> r = ParseEventLine(line, kLongestRingMinutes)) return r->utc;
  }
  return std::nullopt;
}

// A byte offset from which every event of time `when` or later is read: the last line start
// found by halving whose event lies before `when` (the file is in notice order; the caller
// subtracts the slack).
int64_t SeekBefore(const std::string& path, platform::FILETIME when) {
  // Throughout, lo is the file's start or the start of a line whose event lies before when. The
  // halving stops once no more than a block lies between lo and hi, which is cheaper to read
  // forward: a file of 1 MiB takes about four probes.
  int64_t lo = 0, hi = FileSize(path);
  while (hi - lo > static_cast<int64_t>(kBlockBytes)) {
    const int64_t mid = lo + (hi - lo) / 2;
    int64_t at = 0;
    const std::optional<platform::FILETIME> t = FirstTimeAfter(path, mid, &at);
    // lo moves to the line found and not to mid, so the result is a line start and reading from it
    // loses nothing.
    if (t && *t < when) {
      lo = at;
    } else {
      // A probe that finds no event counts as too late; the search then goes on in the earlier
      // half, which can only make the caller read more.
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

// Calls take for each readable line in file order until it returns false. from may lie inside a
// line, whose rest is then skipped.
void ForEachEvent(const std::string& root, int logger, int64_t from,
                  const std::function<bool(const EventRecord&, int64_t lineOffset)>& take) {
  ForwardLines lines(EventLogPath(root, logger).text, from);
  const uint32_t ringMinutes = RingMinutesOf(root, logger);
  std::string_view line;
  int64_t offset = 0;
  while (lines.Next(&line, &offset)) {
    if (const std::optional<EventRecord> r = ParseEventLine(line, ringMinutes)) {
      if (!take(*r, offset)) return;
    }
  }
}

std::vector<EventRecord> ReadEvents(const std::string& root, int logger) {
  std::vector<EventRecord> events;
  ForEachEvent(root, logger, 0, [&](const EventRecord& r, int64_t) {
    events.push_back(r);
    return true;
  });
  return events;
}

// Returns the events of [from, to) in order of time, though the file has them in order of notice.
std::vector<EventRecord> ReadEvents(const std::string& root, int logger, platform::FILETIME from,
                                    platform::FILETIME to) {
  std::vector<EventRecord> events;
  const std::string path = EventLogPath(root, logger).text;
  // Starts early by the slack, held at 0 because a FILETIME is unsigned.
  const int64_t start = SeekBefore(path, from > kNoticeSlack ? from - kNoticeSlack : 0);
  ForEachEvent(root, logger, start, [&](const EventRecord& r, int64_t) {
    if (r.utc >= from && r.utc < to) events.push_back(r);
    // An event past to does not end the reading at once, since one noticed later may still lie
    // inside the window; it ends when an event is later than to by more than the slack. The first
    // test keeps the unsigned subtraction from wrapping.
    return r.utc < to || r.utc - to <= kNoticeSlack;
  });
  // Stable, so events of the same time keep the order of the file.
  std::stable_sort(events.begin(), events.end(),
                   [](const EventRecord& a, const EventRecord& b) { return a.utc < b.utc; });
  return events;
}

platform::FILETIME EventStretch::EndUtc() const {
  if (end) return end->utc;
  if (kind == EventKind::kClockStep) return start.utc;  // an instant: its length is the step
  // With no end line, the length on the stretch's own line counts: 35 tenths put the end 3.5 s
  // after the start.
  return start.utc + static_cast<platform::FILETIME>(start.lengthTenths) * platform::kUnitsPerTenth;
}

// Expects the events in file order, since an end closes the start last seen of its family. Kinds
// of one line become stretches by themselves. ringMinutes is needed to reckon a start's position
// back across the ring's wrap.
std::vector<EventStretch> PairStretches(const std::vector<EventRecord>& events,
                                        uint32_t ringMinutes) {
  std::vector<EventStretch> stretches;
  // The place in stretches of each family's open start. Places are kept and not pointers, because
  // the vector moves its items as it grows.
  std::optional<size_t> openSilence, openStuck, openHigh, openLow, openMismatch;
  for (const EventRecord& r : events) {
    std::optional<size_t>* open = nullptr;
    EventKind startKind = EventKind::kClipping;
    switch (r.kind) {
      case EventKind::kClipping:
      case EventKind::kClockStep:
      case EventKind::kRepeat:
        stretches.push_back({r.kind, r, std::nullopt});
        continue;
      // Not what was on air but what the recording lacks: the coverage report reads them.
      case EventKind::kInputLost:
      case EventKind::kInputBack:
      case EventKind::kArchiveLost:
        continue;
      case EventKind::kMismatchStart:
      case EventKind::kMismatchEnd:
        open = &openMismatch;
        startKind = EventKind::kMismatchStart;
        break;
      case EventKind::kSilenceStart:
      case EventKind::kSilenceEnd:
        open = &openSilence;
        startKind = EventKind::kSilenceStart;
        break;
      case EventKind::kStuckStart:
      case EventKind::kStuckEnd:
        open = &openStuck;
        startKind = EventKind::kStuckStart;
        break;
      case EventKind::kLoudnessHighStart:
      case EventKind::kLoudnessHighEnd:
        open = &openHigh;
        startKind = EventKind::kLoudnessHighStart;
        break;
      case EventKind::kLoudnessLowStart:
      case EventKind::kLoudnessLowEnd:
        open = &openLow;
        startKind = EventKind::kLoudnessLowStart;
        break;
    }
    if (IsStartKind(r.kind)) {
      // A second start without an end between (a file from a recorder that crashed before it
      // could carry the stretch on) leaves the first one open-ended at the second's time.
      *open = stretches.size();
      stretches.push_back({startKind, r, std::nullopt});
    } else if (*open) {
      // The family is closed after this, so a second end in a row is treated as one without a
      // start.
      stretches[**open].end = r;
      open->reset();
    } else {
      // An end whose start is not among the events, perhaps because it was trimmed or lies before
      // the window read. The end carries the length, so the start is reckoned back from it.
      EventRecord start = r;
      const platform::FILETIME length =
          static_cast<platform::FILETIME>(r.lengthTenths) * platform::kUnitsPerTenth;
      start.utc = r.utc > length ? r.utc - length : 0;
      // The copied text is the end's local time and would be wrong for the start; empty, it is
      // formed anew from utc when the record is formatted.
      start.local.clear();
      const int64_t ringTenths = int64_t{ringMinutes} * kTenthsPerMinute;
      int64_t position = int64_t{r.minuteIndex} * kTenthsPerMinute + r.tenth - r.lengthTenths;
      // The position may be negative or more than a ring back, and the remainder in C++ keeps the
      // sign, hence the second step. In a ring of 100 minutes, an end at minute 0, tenth 5, with a
      // length of 20 tenths gives -15, then 59,985: minute 99, tenth 585.
      position = ((position % ringTenths) + ringTenths) % ringTenths;
      start.minuteIndex = static_cast<uint32_t>(position / kTenthsPerMinute);
      start.tenth = static_cast<int>(position % kTenthsPerMinute);
      start.kind = startKind;
      start.lengthTenths = 0;
      stretches.push_back({startKind, start, r});
    }
  }
  // A start reckoned back can lie before stretches already listed, so the list is put in order of
  // starts at the end.
  std::stable_sort(stretches.begin(), stretches.end(),
                   [](const EventStretch& a, const EventStretch& b) {
                     return a.start.utc < b.start.utc;
                   });
  return stretches;
}

// A start and its end share one name. The default stands for silence; the input and archive kinds
// would get it too, but PairStretches makes no stretch of them.
const char* StretchKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kStuckStart:
    case EventKind::kStuckEnd: return "stuck";
    case EventKind::kClipping: return "clipping";
    case EventKind::kClockStep: return "clock-step";
    case EventKind::kLoudnessHighStart:
    case EventKind::kLoudnessHighEnd: return "loudness-high";
    case EventKind::kLoudnessLowStart:
    case EventKind::kLoudnessLowEnd: return "loudness-low";
    case EventKind::kMismatchStart:
    case EventKind::kMismatchEnd: return "mismatch";
    case EventKind::kRepeat: return "repeat";
    default: return "silence";
  }
}

std::vector<EventStretch> StretchesBetween(const std::vector<EventRecord>& events,
                                           platform::FILETIME from, platform::FILETIME to) {
  std::vector<EventStretch> listed;
  for (EventStretch& s : PairStretches(events)) {
    // A lasting stretch reaches past any window. Others count as at least one unit long, so that
    // an instant falling exactly on from is still listed, while a longer stretch that ends exactly
    // there is not.
    const platform::FILETIME end = s.Lasting() ? UINT64_MAX : std::max(s.EndUtc(), s.start.utc + 1);
    if (s.start.utc < to && end > from) listed.push_back(std::move(s));
  }
  return listed;
}

namespace {

// The stretches that start and end: silence, stuck level, loudness high, loudness low, mismatch
// (-1 for clipping and the other kinds of one line).
constexpr int kFamilies = 5;
// The numbers index the arrays of kFamilies entries below, and OpenOf maps them to fields; a new
// family has to be added in all three places.
int FamilyOf(EventKind kind) {
  switch (kind) {
    case EventKind::kSilenceStart:
    case EventKind::kSilenceEnd: return 0;
    case EventKind::kStuckStart:
    case EventKind::kStuckEnd: return 1;
    case EventKind::kLoudnessHighStart:
    case EventKind::kLoudnessHighEnd: return 2;
    case EventKind::kLoudnessLowStart:
    case EventKind::kLoudnessLowEnd: return 3;
    case EventKind::kMismatchStart:
    case EventKind::kMismatchEnd: return 4;
    case EventKind::kClipping:
    case EventKind::kClockStep:
    case EventKind::kInputLost:
    case EventKind::kInputBack:
    case EventKind::kArchiveLost:
    case EventKind::kRepeat: break;
  }
  return -1;
}

// Callers drop the kinds of family -1 first, so the default is reached only with 4.
std::optional<EventRecord>& OpenOf(OpenStretches& open, int family) {
  switch (family) {
    case 0: return open.silence;
    case 1: return open.stuck;
    case 2: return open.loudnessHigh;
    case 3: return open.loudnessLow;
    default: return open.mismatch;
  }
}

}  // namespace

std::vector<EventStretch> ReadStretchesBetween(const std::string& root, int logger,
                                               platform::FILETIME from, platform::FILETIME to) {
  const std::string path = EventLogPath(root, logger).text;
  // Before the window only what can reach into it is kept: the start of each kind no end has
  // followed yet, and clipping that lasts into it. An end inside the window brings its own
  // length, so its start is not needed. After the window only the ends of stretches still open.
  const platform::FILETIME reach = from > kNoticeSlack ? from - kNoticeSlack : 0;
  const int64_t start = SeekBefore(path, reach);
  std::vector<EventRecord> kept;
  std::optional<EventRecord> before[kFamilies];  // a start before the window, not ended
  bool pending[kFamilies] = {};  // a start read (before or in the window) not yet ended
  const auto anyPending = [&pending] {
    return std::find(std::begin(pending), std::end(pending), true) != std::end(pending);
  };
  const auto reachesIn = [from](const EventRecord& r) {
    return r.utc + platform::FILETIME{r.lengthTenths} * platform::kUnitsPerTenth > from;
  };
  ForEachEvent(root, logger, start, [&](const EventRecord& r, int64_t) {
    const int k = FamilyOf(r.kind);
    if (k < 0) {
      if (r.utc < to && (r.utc >= from || (r.kind == EventKind::kClipping && reachesIn(r)))) {
        kept.push_back(r);
      }
      return r.utc < to || r.utc - to <= kNoticeSlack || anyPending();
    }
    const bool isStart = IsStartKind(r.kind);
    if (r.utc < from) {
      if (isStart) {
        // A later start replaces an earlier one that got no end; just the last can still be open
        // at the window's start.
        before[k] = r;
        pending[k] = true;
      } else if (before[k]) {
        before[k].reset();
        pending[k] = false;
      } else if (reachesIn(r)) {
        kept.push_back(r);  // an end whose start (not read) lies before: it reaches in
      }
    } else if (r.utc < to) {
      kept.push_back(r);
      // A start leaves its family waiting for an end, an end settles it. An end here does not
      // clear before, because PairStretches needs that start to match it with.
      pending[k] = isStart;
    } else if (isStart) {
      pending[k] = false;  // what follows belongs to a stretch after the window
    } else if (pending[k]) {
      kept.push_back(r);  // the end of a stretch that reaches into the window
      pending[k] = false;
    }
    // Reading goes on beyond the slack while some family still waits for its end, so a long
    // stretch gets its true end; with none waiting it stops soon after the window.
    return r.utc < to || r.utc - to <= kNoticeSlack || anyPending();
  });
  // The open starts before the window go first, in file order as they were noticed.
  std::vector<EventRecord> events;
  // Put ahead of the kept events so that PairStretches meets such a start before the end that
  // closes it.
  for (const std::optional<EventRecord>& open : before) {
    if (open) events.push_back(*open);
  }
  events.insert(events.end(), kept.begin(), kept.end());
  return StretchesBetween(events, from, to);
}

// Tells which stretches are open at the end of the log without reading all of it: going backwards,
// the first line met of a family decides. Events later than notAfter decide nothing and are
// counted in future, as far as the scan meets them.
OpenStretches ReadOpenStretches(const std::string& root, int logger, platform::FILETIME notAfter) {
  OpenStretches open;
  const std::string path = EventLogPath(root, logger).text;
  const uint32_t ringMinutes = RingMinutesOf(root, logger);
  const int64_t size = FileSize(path);
  bool known[kFamilies] = {};
  const auto allKnown = [&known] {
    return std::find(std::begin(known), std::end(known), false) == std::end(known);
  };
  // Backwards block by block: the last line of each kind that counts tells whether it is open.
  for (int64_t end = size; end > 0 && size - end < kOpenStretchScanBytes && !allKnown();) {
    const int64_t begin = std::max<int64_t>(0, end - static_cast<int64_t>(kBlockBytes));
    std::vector<EventRecord> block;
    int64_t firstLine = -1;
    ForwardLines lines(path, begin);
    std::string_view line;
    int64_t offset = 0;
    // ForwardLines would run on to the end of the file, so lines that the previous, later block
    // has already covered are cut off here.
    while (lines.Next(&line, &offset) && offset < end) {
      // Noted for unreadable lines too, since it marks where whole lines begin. If a block begins
      // at 65,536 inside a line from 65,500 and the next line starts at 65,600, the following
      // round ends at 65,600 and reads the divided line whole.
      if (firstLine < 0) firstLine = offset;
      if (std::optional<EventRecord> r = ParseEventLine(line, ringMinutes)) {
        block.push_back(std::move(*r));
      }
    }
    for (auto it = block.rbegin(); it != block.rend(); ++it) {
      const int k = FamilyOf(it->kind);
      if (k < 0) continue;
      if (it->utc > notAfter) {
        ++open.future;
        continue;
      }
      if (known[k]) continue;
      // An end settles the family as well: it is closed, and older lines no longer matter.
      known[k] = true;
      if (IsStartKind(it->kind)) OpenOf(open, k) = *it;
    }
    // The next block ends where this one's first whole line began.
    end = begin == 0 ? 0 : (firstLine > begin ? firstLine : begin);
  }
  return open;
}

// The same question answered from records in memory, going forwards: a start opens its family or
// replaces the one open, an end clears it, and what remains is open. No time limit applies here,
// and future is left alone.
OpenStretches FindOpenStretches(const std::vector<EventRecord>& events) {
  OpenStretches open;
  for (const EventRecord& r : events) {
    switch (r.kind) {
      case EventKind::kSilenceStart: open.silence = r; break;
      case EventKind::kSilenceEnd: open.silence.reset(); break;
      case EventKind::kStuckStart: open.stuck = r; break;
      case EventKind::kStuckEnd: open.stuck.reset(); break;
      case EventKind::kLoudnessHighStart: open.loudnessHigh = r; break;
      case EventKind::kLoudnessHighEnd: open.loudnessHigh.reset(); break;
      case EventKind::kLoudnessLowStart: open.loudnessLow = r; break;
      case EventKind::kLoudnessLowEnd: open.loudnessLow.reset(); break;
      case EventKind::kMismatchStart: open.mismatch = r; break;
      case EventKind::kMismatchEnd: open.mismatch.reset(); break;
      case EventKind::kClipping:
      case EventKind::kClockStep:
      case EventKind::kInputLost:
      case EventKind::kInputBack:
      case EventKind::kArchiveLost:
      case EventKind::kRepeat: break;
    }
  }
  return open;
}

// Returns false also when there was nothing to drop, in which case the file has not been touched.
bool TrimEvents(const std::string& root, int logger, platform::FILETIME oldest) {
  const std::string path = EventLogPath(root, logger).text;
  const std::vector<std::string> lines = platform::ReadCompleteLines(path);
  const uint32_t ringMinutes = RingMinutesOf(root, logger);
  std::vector<EventRecord> events;
  for (const std::string& line : lines) {
    if (std::optional<EventRecord> r = ParseEventLine(line, ringMinutes)) events.push_back(std::move(*r));
  }
  const OpenStretches open = FindOpenStretches(events);
  const auto isOpenStart = [](const std::optional<EventRecord>& o, const EventRecord& r) {
    // Records have no identifier, so kind, time and position in the ring together stand for one.
    return o && o->kind == r.kind && o->utc == r.utc && o->minuteIndex == r.minuteIndex &&
           o->tenth == r.tenth;
  };
  const auto keep = [&](const EventRecord& r) {
    return r.utc >= oldest || isOpenStart(open.silence, r) || isOpenStart(open.stuck, r);
  };
  std::vector<std::string> kept;
  for (const EventRecord& r : events) {
    // The line is formed anew from the record, which still carries the recorded local time and the
    // detail.
    if (keep(r)) kept.push_back(FormatEventLine(r));
  }
  // Torn fragments and lines this version cannot read are dropped with the old events only
  // when something else is dropped too; otherwise the file stays as it is.
  if (kept.size() == events.size()) return false;
  return platform::ReplaceLines(path, kept);
}

}  // namespace archive
