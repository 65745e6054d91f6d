#include "archive/ArchiveLayout.h"

#include "platform/File.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "platform/ProgramDirectory.h"
#include "platform/Registry.h"

namespace archive {
namespace {

constexpr uint32_t kMinutesPerHour = 60;
constexpr uint32_t kHoursPerDay = 24;
// The wide paths' buffer: 261 two-byte characters.
constexpr size_t kWidePathBytes = platform::kMaxPath * 2;

std::string& RootStorage() {
  static std::string root = platform::ProgramDirectory();
  return root;
}

NarrowPath PositionKey(int logger) {
  NarrowPath key;
  key.status = platform::FormatNarrow(key.text, platform::kMaxPath, kPositionKeyFormat, logger);
  return key;
}

}  // namespace

const std::string& ArchiveRoot() { return RootStorage(); }

void SetArchiveRoot(const std::string& root) { RootStorage() = root; }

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

void EnsurePositionKey(const std::string& root) {
  const auto key = platform::registry::CreateKey(root, platform::registry::kLocalMachine,
                                                 kPositionKeyLogger1);
  if (key.opened && key.newlyCreated) {
    platform::registry::SetDword(root, platform::registry::kLocalMachine, kPositionKeyLogger1,
                                 kPositionValue, 0);
  }
}

uint32_t ReadPosition(const std::string& root, int logger) {
  const NarrowPath key = PositionKey(logger);
  if (!platform::registry::OpenKey(root, platform::registry::kLocalMachine, key.text)) return 0;
  return platform::registry::QueryDword(root, platform::registry::kLocalMachine, key.text,
                                        kPositionValue)
      .value_or(0);
}

bool PublishPosition(const std::string& root, int logger, uint32_t minuteIndex) {
  const NarrowPath key = PositionKey(logger);
  if (!platform::registry::CreateKey(root, platform::registry::kLocalMachine, key.text).opened) {
    return false;
  }
  return platform::registry::SetDword(root, platform::registry::kLocalMachine, key.text,
                                      kPositionValue, minuteIndex);
}

void MakeMinuteDirectories(const std::string& root, int logger, int daySlot, int hour,
                           bool withLoggerTree) {
  // An existing directory is the normal case, so the results are not looked at.
  if (withLoggerTree) platform::CreateDirectory(LoggerTreePath(root, logger).text);
  platform::CreateDirectory(DaySlotPath(root, logger, daySlot).text);
  platform::CreateDirectory(HourPath(root, logger, daySlot, hour).text);
}

WidePath ReplaceMinuteFile(const std::string& root, int logger, int daySlot, int hour, int minute) {
  const WidePath minutePath = MinuteFilePath(root, logger, daySlot, hour, minute);
  const WidePath temporaryPath = TemporaryPath(root, logger, daySlot, hour, minute);
  const std::string minuteName = minutePath.Utf8();
  const std::string temporaryName = temporaryPath.Utf8();

  // Fails harmlessly when there is no old file or a stale temporary is in the way.
  platform::MoveFile(minuteName, temporaryName);
  platform::DeleteFile(temporaryName);

  platform::File file = platform::CreateAlways(minuteName);
  if (file.IsOpen()) {
    // The stamp is the minute's only wall-clock time: taken as the file is created.
    platform::SetCreationTime(file.Descriptor(), platform::GetSystemTimeAsFileTime());
  }
  file.Close();
  return minutePath;
}

}  // namespace archive
