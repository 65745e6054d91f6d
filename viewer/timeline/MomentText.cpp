#include "viewer/timeline/MomentText.h"

#include <cctype>
#include <charconv>

#include "platform/BoundedFormat.h"
#include "platform/FileTime.h"

namespace viewer {
namespace {

constexpr int64_t kUnitsPerSecondSigned = static_cast<int64_t>(platform::kUnitsPerSecond);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Exactly `minDigits` to `maxDigits` digits at the front of s, taken off it.
bool TakeNumber(std::string_view& s, int minDigits, int maxDigits, int* value) {
  size_t n = 0;
  while (n < s.size() && n < static_cast<size_t>(maxDigits) &&
         std::isdigit(static_cast<unsigned char>(s[n]))) {
    ++n;
  }
  if (n < static_cast<size_t>(minDigits)) return false;
  if (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) return false;
  std::from_chars(s.data(), s.data() + n, *value);
  s.remove_prefix(n);
  return true;
}

bool Take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// "HH:MM", "HH:MM:SS" or "HH:MM:SS.t" making up all of s.
bool ParseTimeOfDay(std::string_view s, Moment* m) {
  if (!TakeNumber(s, 1, 2, &m->hour) || !Take(s, ':') || !TakeNumber(s, 2, 2, &m->minute)) {
    return false;
  }
  if (Take(s, ':')) {
    if (!TakeNumber(s, 2, 2, &m->second)) return false;
    if (Take(s, '.') && !TakeNumber(s, 1, 1, &m->tenth)) return false;
  }
  return s.empty() && m->hour < 24 && m->minute < 60 && m->second < 60;
}

int64_t LocalInstant(int year, int month, int day, const Moment& m) {
  platform::SYSTEMTIME t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = m.hour;
  t.minute = m.minute;
  t.second = m.second;
  return static_cast<int64_t>(platform::LocalTimeToFileTime(t)) + m.tenth * clip::kUnitsPerTenth;
}

}  // namespace

std::optional<Moment> ParseMoment(std::string_view text) {
  std::string_view s = Trim(text);
  Moment m;
  const size_t blank = s.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    std::string_view date = s.substr(0, blank);
    if (!TakeNumber(date, 4, 4, &m.year) || !Take(date, '-') ||
        !TakeNumber(date, 2, 2, &m.month) || !Take(date, '-') ||
        !TakeNumber(date, 2, 2, &m.day) || !date.empty()) {
      return std::nullopt;
    }
    if (m.month < 1 || m.month > 12 || m.day < 1 || m.day > DaysInMonth(m.year, m.month)) {
      return std::nullopt;
    }
    m.hasDate = true;
    s = Trim(s.substr(blank));
  }
  if (!ParseTimeOfDay(s, &m)) return std::nullopt;
  return m;
}

std::vector<int64_t> MomentInstants(const Moment& moment, int64_t newest, int days) {
  if (moment.hasDate) return {LocalInstant(moment.year, moment.month, moment.day, moment)};
  // The local calendar day of the newest instant, then the days before it; mktime puts a day
  // of 0 or less into the month before.
  const platform::SYSTEMTIME n = platform::FileTimeToLocalTime(static_cast<platform::FILETIME>(
      newest < 0 ? 0 : newest));
  std::vector<int64_t> instants;
  for (int back = 0; static_cast<int>(instants.size()) < days && back <= days; ++back) {
    const int64_t t = LocalInstant(n.year, n.month, n.day - back, moment);
    if (t <= newest) instants.push_back(t);
  }
  return instants;
}

std::string LocalDateTimeText(int64_t fileTime) {
  const platform::SYSTEMTIME t =
      platform::FileTimeToLocalTime(static_cast<platform::FILETIME>(fileTime));
  char text[32];
  // (void): every text fits its buffer; were one longer, the cut text would be shown.
  (void)platform::FormatNarrow(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%d", t.year,
                               t.month, t.day, t.hour, t.minute, t.second, t.milliseconds / 100);
  return text;
}

std::string LengthText(int64_t tenths) {
  if (tenths < 0) tenths = 0;
  const int64_t seconds = tenths / 10;
  char text[32];
  (void)platform::FormatNarrow(text, sizeof text, "%d:%02d:%02d.%d",
                               static_cast<int>(seconds / 3600),
                               static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                               static_cast<int>(tenths % 10));
  return text;
}

std::string GapText(int64_t units) {
  const bool back = units < 0;
  const int64_t magnitude = back ? -units : units;
  const int64_t seconds = (magnitude + kUnitsPerSecondSigned / 2) / kUnitsPerSecondSigned;  // to the nearest second
  char text[48];
  const char* what = back ? "clock back" : "gap";
  if (seconds < 60) {
    (void)platform::FormatNarrow(text, sizeof text, "%s %d s", what, static_cast<int>(seconds));
  } else if (seconds < 3600) {
    (void)platform::FormatNarrow(text, sizeof text, "%s %d min", what,
                                 static_cast<int>((seconds + 30) / 60));
  } else if (seconds < 86'400) {
    const int64_t minutes = (seconds + 30) / 60;
    (void)platform::FormatNarrow(text, sizeof text, "%s %d h %02d min", what,
                                 static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  } else {
    const int64_t hours = (seconds + 1800) / 3600;
    (void)platform::FormatNarrow(text, sizeof text, "%s %d d %d h", what,
                                 static_cast<int>(hours / 24), static_cast<int>(hours % 24));
  }
  return text;
}

namespace {

// "2026-12-17 14:50:00 to 14:51:00": the end's date only when it is another day.
std::string FromTo(int64_t from, int64_t to) {
  const std::string a = LocalDateTimeText(from).substr(0, 19);
  const std::string b = LocalDateTimeText(to).substr(0, 19);
  return a + " to " + (a.substr(0, 10) == b.substr(0, 10) ? b.substr(11) : b);
}

// "1 min 30 s", "21 min", "45 s".
std::string Length(int64_t units) {
  const int64_t seconds = (units + kUnitsPerSecondSigned / 2) / kUnitsPerSecondSigned;
  char text[32];
  if (seconds < 60) {
    (void)platform::FormatNarrow(text, sizeof text, "%d s", static_cast<int>(seconds));
  } else if (seconds % 60 == 0) {
    (void)platform::FormatNarrow(text, sizeof text, "%d min", static_cast<int>(seconds / 60));
  } else {
    (void)platform::FormatNarrow(text, sizeof text, "%d min %d s", static_cast<int>(seconds / 60),
                                 static_cast<int>(seconds % 60));
  }
  return text;
}

}  // namespace

std::string CopyGapsText(const std::vector<clip::MissingStretch>& missing,
                         const std::vector<clip::Stretch>& outages, int64_t copyTenths) {
  if (missing.empty() && outages.empty()) return {};
  std::string text = "The copy is " + LengthText(copyTenths) + " long.";
  if (!missing.empty()) {
    text += "\n\nNo audio in the archive (silence in the copy):";
    for (const clip::MissingStretch& m : missing) {
      const int64_t from = static_cast<int64_t>(m.wallClock);
      const int64_t units = m.samples * kUnitsPerSecondSigned / clip::kSamplesPerSecond;
      text += "\n" + FromTo(from, from + units) + " (" + Length(units) + ")";
    }
  }
  if (!outages.empty()) {
    text += "\n\nNot recorded (not in the copy, which goes on after it):";
    for (const clip::Stretch& o : outages) {
      const int64_t from = static_cast<int64_t>(o.start);
      const int64_t to = static_cast<int64_t>(o.end);
      text += "\n" + FromTo(from, to) + " (" + GapText(to - from) + ")";
    }
  }
  return text;
}

}  // namespace viewer
