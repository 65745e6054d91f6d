#include "archive/ArchiveLayout.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <charconv>

#include "archive/MinuteStamp.h"
#include "platform/Configuration.h"
#include "platform/File.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "platform/LineFile.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"

namespace archive {
namespace {

constexpr uint32_t kMinutesPerHour = 60;
constexpr uint32_t kHoursPerDay = 24;
// The wide paths' buffer: 261 two-byte characters.
constexpr size_t kWidePathBytes = platform::kMaxPath * 2;

}  // namespace

NarrowPath PositionKeyPath(int logger) {
  NarrowPath key;
  key.status = platform::FormatNarrow(key.text, platform::kMaxPath, kPositionKeyFormat, logger);
  return key;
}

NarrowPath RingDaysPath(const std::string& root, int logger) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%s", root.c_str(),
                                    logger, kRingDaysFileName);
  return p;
}

RingDaysRecord ReadRingDays(const std::string& root, int logger) {
  RingDaysRecord record;
  const NarrowPath path = RingDaysPath(root, logger);
  std::error_code ec;
  if (Failed(path.status) || !std::filesystem::exists(path.text, ec)) return record;
  const auto damaged = [&](std::string problem) {
    record.state = RingDaysRecord::State::kDamaged;
    record.problem = std::move(problem);
    return record;
  };
  const std::vector<std::string> lines = platform::ReadCompleteLines(path.text);
  if (lines.size() != 1) {
    return damaged(lines.empty() ? "holds no complete line"
                                 : "holds " + std::to_string(lines.size()) + " lines instead of one");
  }
  const std::string& line = lines.front();
  int days = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), days);
  if (error != std::errc() || end != line.data() + line.size() || days < kMinRingDays ||
      days > kMaxRingDays) {
    return damaged("holds \"" + line.substr(0, 40) + "\" instead of a number of days from " +
                   std::to_string(kMinRingDays) + " to " + std::to_string(kMaxRingDays));
  }
  record.state = RingDaysRecord::State::kRecorded;
  record.days = days;
  return record;
}

int RingDaysOf(const std::string& root, int logger) { return ReadRingDays(root, logger).days; }

uint32_t RingMinutesOf(const std::string& root, int logger) {
  return static_cast<uint32_t>(RingDaysOf(root, logger)) * kMinutesPerDay;
}

bool RecordRingDays(const std::string& root, int logger, int days, int* error) {
  const NarrowPath path = RingDaysPath(root, logger);
  if (Failed(path.status)) {
    if (error != nullptr) *error = ENAMETOOLONG;
    return false;
  }
  errno = 0;
  if (platform::ReplaceLines(path.text, {std::to_string(days)})) return true;
  if (error != nullptr) *error = errno != 0 ? errno : EIO;
  return false;
}

std::string LoggerName(const platform::Configuration& forLogger, int logger) {
  return forLogger.Get("name", "Logger " + std::to_string(logger));
}

std::string RecorderSocketPath(const std::string& root, int logger) {
  return platform::service::ServiceSocketPath(
      root, platform::service::RecorderServiceName(logger).c_str());
}

std::string RecorderLockPath(const std::string& root, int logger) {
  return platform::service::RecorderLockPath(root, logger);
}

NarrowPath LoggerTreePath(const std::string& root, int logger) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d", root.c_str(), logger);
  return p;
}

NarrowPath DaySlotPath(const std::string& root, int logger, int daySlot) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%d", root.c_str(),
                                    logger, daySlot);
  return p;
}

NarrowPath HourPath(const std::string& root, int logger, int daySlot, int hour) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%d/%d", root.c_str(),
                                    logger, daySlot, hour);
  return p;
}

WidePath MinuteFilePath(const std::string& root, int logger, int daySlot, int hour, int minute) {
  WidePath p;
  p.status = platform::FormatWide(p.text, kWidePathBytes, L"%S/logger%d/%d/%d/%d.wma",
                                  root.c_str(), logger, daySlot, hour, minute);
  return p;
}

std::optional<std::string> MinuteFileName(const std::string& root, int logger, int daySlot,
                                          int hour, int minute) {
  // A UTF-8 text that fits 260 bytes has at most 260 characters, so its wide form fits too.
  char narrow[platform::kMaxPath];
  if (Succeeded(platform::FormatNarrow(narrow, sizeof narrow, "%s/logger%d/%d/%d/%d.wma",
                                       root.c_str(), logger, daySlot, hour, minute))) {
    return std::string(narrow);
  }
  const WidePath wide = MinuteFilePath(root, logger, daySlot, hour, minute);
  if (Failed(wide.status)) return std::nullopt;
  return wide.Utf8();
}

WidePath TemporaryPath(const std::string& root, int logger, int daySlot, int hour, int minute) {
  WidePath p;
  p.status = platform::FormatWide(p.text, kWidePathBytes, L"%S/logger%d/%d/%d/%d.tmp",
                                  root.c_str(), logger, daySlot, hour, minute);
  return p;
}

NarrowPath MinutePeakPath(const std::string& root, int logger, int daySlot, int hour, int minute) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%d/%d/%d.pkm",
                                    root.c_str(), logger, daySlot, hour, minute);
  return p;
}

NarrowPath TenMinutePeakPath(const std::string& root, int logger, int daySlot, int hour,
                             int nameNumber) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%d/%d/%d.pkt",
                                    root.c_str(), logger, daySlot, hour, nameNumber);
  return p;
}

NarrowPath HourPeakPath(const std::string& root, int logger, int daySlot, int hour) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%d/%d.pkh",
                                    root.c_str(), logger, daySlot, hour);
  return p;
}

NarrowPath DayPeakPath(const std::string& root, int logger, int daySlot) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%d.pkd",
                                    root.c_str(), logger, daySlot);
  return p;
}

uint32_t EncodeMinuteIndex(int daySlot, int hour, int minute) {
  return static_cast<uint32_t>(daySlot) * kMinutesPerDay +
         static_cast<uint32_t>(hour) * kMinutesPerHour + static_cast<uint32_t>(minute);
}

MinutePosition DecodeMinuteIndex(uint32_t index) {
  MinutePosition position;
  position.daySlot = static_cast<int>(index / kMinutesPerDay);
  position.hour = static_cast<int>((index / kMinutesPerHour) % kHoursPerDay);
  position.minute = static_cast<int>(index % kMinutesPerHour);
  return position;
}

void EnsurePositionKey(const std::string& root, int logger) {
  // Logger 1's key is named as it always was (the store ignores case: the same key).
  const NarrowPath formatted = PositionKeyPath(logger);
  const char* key = logger == 1 ? kPositionKeyLogger1 : formatted.text;
  const auto created = platform::registry::CreateKey(root, platform::registry::kLocalMachine, key);
  if (created.opened && created.newlyCreated) {
    // A value that cannot be written reads as missing, which starts the ring at minute 0 in a
    // new archive just the same (and after the newest minute file in one that has minutes).
    (void)platform::registry::SetDword(root, platform::registry::kLocalMachine, key,
                                       kPositionValue, 0);
  }
}

namespace {

// A step of the minute files' walk: the stamp of minute m's file, if it has one.
std::optional<platform::FILETIME> MinuteStamp(const std::string& root, int logger, uint32_t m) {
  const MinutePosition p = DecodeMinuteIndex(m);
  const std::optional<std::string> path = MinuteFileName(root, logger, p.daySlot, p.hour, p.minute);
  return path ? ReadMinuteStamp(*path) : std::nullopt;
}

std::string DescribeStoreProblem(const platform::registry::DwordRead& read) {
  using platform::registry::ValueState;
  switch (read.state) {
    case ValueState::kPresent:
      return "";
    case ValueState::kMissing:
      return "is missing";
    case ValueState::kWrongSize:
      return "is " + std::to_string(read.size) + " bytes long instead of 4";
    case ValueState::kNotAFile:
      return "is not a file";
    case ValueState::kUnreadable:
      return std::string("cannot be read (") + std::strerror(read.error) + ")";
  }
  return "cannot be read";
}

platform::registry::DwordRead ReadStore(const std::string& root, int logger) {
  const NarrowPath key = PositionKeyPath(logger);
  return platform::registry::ReadDword(root, platform::registry::kLocalMachine, key.text,
                                       kPositionValue);
}

}  // namespace

std::optional<uint32_t> NewestMinuteFile(const std::string& root, int logger,
                                         uint32_t ringMinutes) {
  std::optional<uint32_t> newest;
  platform::FILETIME newestStamp = 0;
  for (uint32_t hourStart = 0; hourStart < ringMinutes; hourStart += kMinutesPerHour) {
    const MinutePosition p = DecodeMinuteIndex(hourStart);
    // Hours never recorded have no directory: one look instead of sixty.
    std::error_code ec;
    if (!std::filesystem::is_directory(HourPath(root, logger, p.daySlot, p.hour).text, ec)) continue;
    for (uint32_t m = hourStart; m < hourStart + kMinutesPerHour && m < ringMinutes; ++m) {
      const std::optional<platform::FILETIME> stamp = MinuteStamp(root, logger, m);
      if (stamp && (!newest || *stamp > newestStamp)) {
        newest = m;
        newestStamp = *stamp;
      }
    }
  }
  return newest;
}

uint32_t FollowNewerMinuteFiles(const std::string& root, int logger, uint32_t minute,
                                uint32_t ringMinutes, uint32_t maxSteps) {
  // The minute named may have no file (the recorder deletes an unfinished minute when it
  // stops): its predecessor's stamp stands in for it.
  std::optional<platform::FILETIME> last = MinuteStamp(root, logger, minute);
  if (!last) last = MinuteStamp(root, logger, (minute + ringMinutes - 1) % ringMinutes);
  if (!last) return minute;
  uint32_t at = minute;
  for (uint32_t step = 0; step < maxSteps; ++step) {
    const uint32_t next = (at + 1) % ringMinutes;
    const std::optional<platform::FILETIME> stamp = MinuteStamp(root, logger, next);
    if (!stamp || *stamp <= *last) break;
    at = next;
    last = stamp;
  }
  return at;
}

uint32_t ReadPosition(const std::string& root, int logger) {
  const platform::registry::DwordRead read = ReadStore(root, logger);
  if (read.state == platform::registry::ValueState::kPresent) return read.value;
  const uint32_t ringMinutes = RingMinutesOf(root, logger);
  const std::optional<uint32_t> newest = NewestMinuteFile(root, logger, ringMinutes);
  return newest ? (*newest + 1) % ringMinutes : 0;
}

ResumePoint FindResumePoint(const std::string& root, int logger, uint32_t ringMinutes) {
  ResumePoint point;
  const platform::registry::DwordRead read = ReadStore(root, logger);
  if (read.state == platform::registry::ValueState::kPresent) {
    const uint32_t stored = read.value % ringMinutes;
    // A store that lagged (it could not be written while recording went on) would send the
    // recorder back over the minutes recorded since: it goes on after the newest of them.
    const uint32_t followed = FollowNewerMinuteFiles(root, logger, stored, ringMinutes, ringMinutes);
    point.minuteIndex = followed == stored ? stored : (followed + 1) % ringMinutes;
    point.fromMinuteFiles = followed != stored;
    return point;
  }
  const std::optional<uint32_t> newest = NewestMinuteFile(root, logger, ringMinutes);
  if (!newest) {
    // A new archive (or one without a single minute file): the ring starts at minute 0.
    if (read.state != platform::registry::ValueState::kMissing) {
      point.storeProblem = DescribeStoreProblem(read);
    }
    return point;
  }
  point.storeProblem = DescribeStoreProblem(read);
  point.minuteIndex = (*newest + 1) % ringMinutes;
  point.fromMinuteFiles = true;
  return point;
}

std::optional<uint32_t> LiveMinuteWatch::Poll() {
  const platform::registry::DwordRead read = ReadStore(root_, logger_);
  // One look at the next minute file per poll is the usual cost; a store that lags is followed
  // up to a day at a time.
  constexpr uint32_t kStepsPerPoll = kMinutesPerDay;
  if (read.state == platform::registry::ValueState::kPresent) {
    fromFiles_.reset();
    return FollowNewerMinuteFiles(root_, logger_, read.value % ringMinutes_, ringMinutes_,
                                  kStepsPerPoll);
  }
  if (!fromFiles_) {
    fromFiles_ = NewestMinuteFile(root_, logger_, ringMinutes_);
    if (!fromFiles_) return std::nullopt;
  }
  fromFiles_ = FollowNewerMinuteFiles(root_, logger_, *fromFiles_, ringMinutes_, kStepsPerPoll);
  return fromFiles_;
}

bool PublishPosition(const std::string& root, int logger, uint32_t minuteIndex, int* error) {
  const NarrowPath key = PositionKeyPath(logger);
  if (!platform::registry::CreateKey(root, platform::registry::kLocalMachine, key.text).opened) {
    if (error != nullptr) *error = errno;
    return false;
  }
  return platform::registry::SetDword(root, platform::registry::kLocalMachine, key.text,
                                      kPositionValue, minuteIndex, error);
}

std::string PositionValuePath(const std::string& root, int logger) {
  return ReadStore(root, logger).path;
}

void MakeMinuteDirectories(const std::string& root, int logger, int daySlot, int hour,
                           bool withLoggerTree) {
  // An existing directory is the normal case, so the results are not looked at; one that
  // could not be made shows as the minute file that cannot be created.
  if (withLoggerTree) (void)platform::CreateDirectory(LoggerTreePath(root, logger).text);
  (void)platform::CreateDirectory(DaySlotPath(root, logger, daySlot).text);
  (void)platform::CreateDirectory(HourPath(root, logger, daySlot, hour).text);
}

WidePath ReplaceMinuteFile(const std::string& root, int logger, int daySlot, int hour, int minute) {
  const WidePath minutePath = MinuteFilePath(root, logger, daySlot, hour, minute);
  const WidePath temporaryPath = TemporaryPath(root, logger, daySlot, hour, minute);
  const std::string minuteName = minutePath.Utf8();
  const std::string temporaryName = temporaryPath.Utf8();

  // Fails harmlessly when there is no old file or a stale temporary is in the way.
  (void)platform::MoveFile(minuteName, temporaryName);
  (void)platform::DeleteFile(temporaryName);

  platform::File file = platform::CreateAlways(minuteName);
  if (file.IsOpen()) {
    // The stamp is the minute's only wall-clock time: taken as the file is created, to the
    // microsecond, the finest the copy inside the file (its ASF creation date) can hold.
    const platform::FILETIME now = platform::GetSystemTimeAsFileTime();
    // Without user attributes the file's own birth time, a moment earlier, stands in.
    (void)platform::SetCreationTime(file.Descriptor(), now - now % 10);
  }
  file.Close();
  return minutePath;
}

}  // namespace archive
