#include "archive/EventLog.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/FileTime.h"
#include "platform/LineFile.h"

namespace archive {
namespace {

constexpr int kFieldCount = 6;
constexpr int64_t kSecondsPerDay = 86400;
constexpr platform::FILETIME kUnitsPerMillisecond = 10'000;

struct KindName {
  EventKind kind;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {EventKind::kSilenceStart, "silence-start"}, {EventKind::kSilenceEnd, "silence-end"},
    {EventKind::kStuckStart, "stuck-start"},     {EventKind::kStuckEnd, "stuck-end"},
    {EventKind::kClipping, "clipping"},
    {EventKind::kLoudnessHighStart, "loudness-high-start"},
    {EventKind::kLoudnessHighEnd, "loudness-high-end"},
    {EventKind::kLoudnessLowStart, "loudness-low-start"},
    {EventKind::kLoudnessLowEnd, "loudness-low-end"},
};

int64_t CalendarSeconds(const platform::SYSTEMTIME& t) {
  return platform::DaysFromCivil(t.year, t.month, t.day) *
             kSecondsPerDay +
         t.hour * 3600 + t.minute * 60 + t.second;
}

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
  char Peek() const { return Done() ? '\0' : text[at]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++at;
    return true;
  }
  // Exactly `digits` decimal digits.
  bool Number(int digits, int* value) {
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

template <typename T>
bool WholeNumber(std::string_view text, T* value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// "42.3" -> 423; exactly one decimal.
std::optional<uint32_t> ParseTenths(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot + 2 != text.size()) return std::nullopt;
  uint32_t whole = 0;
  const char digit = text[dot + 1];
  if (!WholeNumber(text.substr(0, dot), &whole) || digit < '0' || digit > '9') {
    return std::nullopt;
  }
  if (whole > (UINT32_MAX - 9) / 10) return std::nullopt;
  return whole * 10 + static_cast<uint32_t>(digit - '0');
}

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
         kind == EventKind::kLoudnessHighStart || kind == EventKind::kLoudnessLowStart;
}

std::string FormatUtcIso(platform::FILETIME utc) {
  return DateTimeText(platform::FileTimeToSystemTime(utc), TenthDigit(utc)) + "Z";
}

std::string FormatLocalIso(platform::FILETIME utc) {
  const platform::SYSTEMTIME local = platform::FileTimeToLocalTime(utc);
  const int64_t offsetSeconds =
      CalendarSeconds(local) - CalendarSeconds(platform::FileTimeToSystemTime(utc));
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
        scale /= 10;
        fraction += static_cast<platform::FILETIME>(s.Peek() - '0') * scale;
        ++s.at;
        ++digits;
      }
      if (digits == 0) return std::nullopt;
    }
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 60) {
    return std::nullopt;
  }
  std::optional<int64_t> offsetSeconds;
  if (s.Take('Z')) {
    offsetSeconds = 0;
  } else if (s.Peek() == '+' || s.Peek() == '-') {
    const int sign = s.Peek() == '-' ? -1 : 1;
    ++s.at;
    int hours = 0, minutes = 0;
    if (!s.Number(2, &hours)) return std::nullopt;
    if (!s.Done()) {
      s.Take(':');
      if (!s.Number(2, &minutes)) return std::nullopt;
    }
    if (hours > 23 || minutes > 59) return std::nullopt;
    offsetSeconds = sign * (hours * 3600 + minutes * 60);
  }
  if (!s.Done()) return std::nullopt;
  if (offsetSeconds) {
    const int64_t seconds = CalendarSeconds(t) - *offsetSeconds;
    return platform::FileTimeFromUnix(seconds, 0) + fraction;
  }
  return platform::LocalTimeToFileTime(t) + fraction;
}

std::string FormatEventLine(const EventRecord& r) {
  std::string line = FormatUtcIso(r.utc);
  line += '\t';
  line += r.local.empty() ? FormatLocalIso(r.utc) : r.local;
  line += '\t';
  line += std::to_string(r.minuteIndex);
  line += '\t';
  line += std::to_string(r.tenth);
  line += '\t';
  line += EventKindName(r.kind);
  line += '\t';
  line += FormatTenths(r.lengthTenths);
  return line;
}

std::optional<EventRecord> ParseEventLine(std::string_view line) {
  const std::vector<std::string_view> f = SplitTabs(line);
  if (f.size() != kFieldCount || f[0].empty() || f[0].back() != 'Z' || f[1].empty()) {
    return std::nullopt;
  }
  EventRecord r;
  const std::optional<platform::FILETIME> utc = ParseIsoTime(f[0]);
  const std::optional<EventKind> kind = EventKindFromName(f[4]);
  const std::optional<uint32_t> length = ParseTenths(f[5]);
  if (!utc || !kind || !length || !WholeNumber(f[2], &r.minuteIndex) ||
      !WholeNumber(f[3], &r.tenth) || r.minuteIndex >= kRingMinutes || r.tenth < 0 ||
      r.tenth >= kTenthsPerMinute) {
    return std::nullopt;
  }
  r.utc = *utc;
  r.local = std::string(f[1]);
  r.kind = *kind;
  r.lengthTenths = *length;
  return r;
}

NarrowPath EventLogPath(const std::string& root, int logger) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%s", root.c_str(),
                                    logger, kEventLogName);
  return p;
}

bool AppendEvent(const std::string& root, int logger, EventRecord record) {
  if (record.local.empty()) record.local = FormatLocalIso(record.utc);
  return platform::AppendLine(EventLogPath(root, logger).text, FormatEventLine(record));
}

std::vector<EventRecord> ReadEvents(const std::string& root, int logger) {
  std::vector<EventRecord> events;
  for (const std::string& line : platform::ReadCompleteLines(EventLogPath(root, logger).text)) {
    if (std::optional<EventRecord> r = ParseEventLine(line)) events.push_back(std::move(*r));
  }
  return events;
}

std::vector<EventRecord> ReadEvents(const std::string& root, int logger, platform::FILETIME from,
                                    platform::FILETIME to) {
  std::vector<EventRecord> events = ReadEvents(root, logger);
  std::erase_if(events, [&](const EventRecord& r) { return r.utc < from || r.utc >= to; });
  std::stable_sort(events.begin(), events.end(),
                   [](const EventRecord& a, const EventRecord& b) { return a.utc < b.utc; });
  return events;
}

platform::FILETIME EventStretch::EndUtc() const {
  if (end) return end->utc;
  return start.utc + static_cast<platform::FILETIME>(start.lengthTenths) * platform::kUnitsPerTenth;
}

std::vector<EventStretch> PairStretches(const std::vector<EventRecord>& events) {
  std::vector<EventStretch> stretches;
  std::optional<size_t> openSilence, openStuck, openHigh, openLow;
  for (const EventRecord& r : events) {
    std::optional<size_t>* open = nullptr;
    EventKind startKind = EventKind::kClipping;
    switch (r.kind) {
      case EventKind::kClipping:
        stretches.push_back({EventKind::kClipping, r, std::nullopt});
        continue;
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
      stretches[**open].end = r;
      open->reset();
    } else {
      EventRecord start = r;
      const platform::FILETIME length =
          static_cast<platform::FILETIME>(r.lengthTenths) * platform::kUnitsPerTenth;
      start.utc = r.utc > length ? r.utc - length : 0;
      start.local.clear();
      const int64_t ringTenths = int64_t{kRingMinutes} * kTenthsPerMinute;
      int64_t position = int64_t{r.minuteIndex} * kTenthsPerMinute + r.tenth - r.lengthTenths;
      position = ((position % ringTenths) + ringTenths) % ringTenths;
      start.minuteIndex = static_cast<uint32_t>(position / kTenthsPerMinute);
      start.tenth = static_cast<int>(position % kTenthsPerMinute);
      start.kind = startKind;
      start.lengthTenths = 0;
      stretches.push_back({startKind, start, r});
    }
  }
  std::stable_sort(stretches.begin(), stretches.end(),
                   [](const EventStretch& a, const EventStretch& b) {
                     return a.start.utc < b.start.utc;
                   });
  return stretches;
}

const char* StretchKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kStuckStart:
    case EventKind::kStuckEnd: return "stuck";
    case EventKind::kClipping: return "clipping";
    case EventKind::kLoudnessHighStart:
    case EventKind::kLoudnessHighEnd: return "loudness-high";
    case EventKind::kLoudnessLowStart:
    case EventKind::kLoudnessLowEnd: return "loudness-low";
    default: return "silence";
  }
}

std::vector<EventStretch> StretchesBetween(const std::vector<EventRecord>& events,
                                           platform::FILETIME from, platform::FILETIME to) {
  std::vector<EventStretch> listed;
  for (EventStretch& s : PairStretches(events)) {
    const platform::FILETIME end = s.Lasting() ? UINT64_MAX : std::max(s.EndUtc(), s.start.utc + 1);
    if (s.start.utc < to && end > from) listed.push_back(std::move(s));
  }
  return listed;
}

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
      case EventKind::kClipping: break;
    }
  }
  return open;
}

bool TrimEvents(const std::string& root, int logger, platform::FILETIME oldest) {
  const std::string path = EventLogPath(root, logger).text;
  const std::vector<std::string> lines = platform::ReadCompleteLines(path);
  std::vector<EventRecord> events;
  for (const std::string& line : lines) {
    if (std::optional<EventRecord> r = ParseEventLine(line)) events.push_back(std::move(*r));
  }
  const OpenStretches open = FindOpenStretches(events);
  const auto isOpenStart = [](const std::optional<EventRecord>& o, const EventRecord& r) {
    return o && o->kind == r.kind && o->utc == r.utc && o->minuteIndex == r.minuteIndex &&
           o->tenth == r.tenth;
  };
  const auto keep = [&](const EventRecord& r) {
    return r.utc >= oldest || isOpenStart(open.silence, r) || isOpenStart(open.stuck, r);
  };
  std::vector<std::string> kept;
  for (const EventRecord& r : events) {
    if (keep(r)) kept.push_back(FormatEventLine(r));
  }
  // Torn fragments and lines this version cannot read are dropped with the old events only
  // when something else is dropped too; otherwise the file stays as it is.
  if (kept.size() == events.size()) return false;
  return platform::ReplaceLines(path, kept);
}

}  // namespace archive
