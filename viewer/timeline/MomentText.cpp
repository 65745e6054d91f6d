/*
 * Turns wall-clock instants and lengths into the short texts an operator reads. Instants come in
 * as 64-bit file times, clip lengths as tenths of a second, and gaps as differences of file times;
 * each formatter first reduces its input to whole seconds or tenths and then splits that into
 * fields. The message about a copy with gaps is built on top of the others, so a change to the
 * layout of the date text also affects the fixed character positions it is cut at. Nothing is kept
 * between calls.
 */
#include "viewer/timeline/MomentText.h"

#include "platform/BoundedFormat.h"
#include "platform/FileTime.h"

namespace viewer {
namespace {

// Signed, so that dividing and rounding int64_t lengths stays in signed arithmetic.
constexpr int64_t kUnitsPerSecondSigned = static_cast<int64_t>(platform::kUnitsPerSecond);

}  // namespace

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
  // A negative length shows as zero; the divisions and remainders below would otherwise put minus
  // signs inside the fields.
  if (tenths < 0) tenths = 0;
  const int64_t seconds = tenths / 10;
  char text[32];
  (void)platform::FormatNarrow(text, sizeof text, "%d:%02d:%02d.%d",
                               static_cast<int>(seconds / 3600),
                               static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                               static_cast<int>(tenths % 10));
  return text;
}

std::string ShortLengthText(int64_t tenths) {
  if (tenths < 0) tenths = 0;
  const int64_t seconds = tenths / 10;
  char part[32];
  std::string text;
  // 1505 tenths are 150 s: "2 min" is set here, then 30 s and 5 tenths are left over, giving "2
  // min 30.5 s".
  if (seconds >= 3600) {
    (void)platform::FormatNarrow(part, sizeof part, "%d h %02d min",
                                 static_cast<int>(seconds / 3600),
                                 static_cast<int>(seconds / 60 % 60));
    text = part;
  } else if (seconds >= 60) {
    (void)platform::FormatNarrow(part, sizeof part, "%d min", static_cast<int>(seconds / 60));
    text = part;
  }
  const int s = static_cast<int>(seconds % 60);
  const int tenth = static_cast<int>(tenths % 10);
  // A zero remainder is dropped after hours or minutes, but a length of zero still has to say "0
  // s", hence the test for empty text.
  if (s != 0 || tenth != 0 || text.empty()) {
    if (tenth != 0) {
      (void)platform::FormatNarrow(part, sizeof part, "%d.%d s", s, tenth);
    } else {
      (void)platform::FormatNarrow(part, sizeof part, "%d s", s);
    }
    text += (text.empty() ? "" : " ") + std::string(part);
  }
  return text;
}

std::string GapText(int64_t units, bool clockStep) {
  const bool back = units < 0;
  // The sign is taken off before rounding, so a step back rounds the same way as a gap of equal
  // size.
  const int64_t magnitude = back ? -units : units;
  const int64_t seconds = (magnitude + kUnitsPerSecondSigned / 2) / kUnitsPerSecondSigned;  // to the nearest second
  char text[48];
  // A negative length reads "clock back" whatever clockStep says; the flag only chooses between
  // the two forward wordings.
  const char* what = back ? "clock back" : clockStep ? "clock ahead" : "gap";
  if (seconds < 60) {
    (void)platform::FormatNarrow(text, sizeof text, "%s %d s", what, static_cast<int>(seconds));
  } else if (seconds < 3600) {
    (void)platform::FormatNarrow(text, sizeof text, "%s %d min", what,
                                 static_cast<int>((seconds + 30) / 60));
  } else if (seconds < 86'400) {
    // Rounded to whole minutes before the split, so the minutes carry into the hour: 7,190 s
    // becomes 120 min and reads "2 h 00 min", not "1 h 60 min".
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
  // The first 19 characters are the date and time without the tenth; the date is the first 10, and
  // the time starts at 11.
  const std::string a = LocalDateTimeText(from).substr(0, 19);
  const std::string b = LocalDateTimeText(to).substr(0, 19);
  return a + " to " + (a.substr(0, 10) == b.substr(0, 10) ? b.substr(11) : b);
}

// "1 min 30 s", "21 min", "45 s".
std::string Length(int64_t units) {
  // Minutes are the largest unit here, so two hours read "120 min".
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
      // Multiplied before dividing, so a stretch shorter than a second keeps its length instead of
      // becoming zero.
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
