#pragma once
// The archive on disk: the tree of one-minute files in a ring of day slots under the archive
// root, the minute index, the published position and the replacement of a minute file.
#include <cstdint>
#include <string>

#include "platform/BoundedFormat.h"
#include "platform/Status.h"

namespace archive {

constexpr int kRingDays = 42;
constexpr uint32_t kMinutesPerDay = 1440;
constexpr uint32_t kRingMinutes = kRingDays * kMinutesPerDay;  // 60,480
constexpr uint32_t kLoggerNumber = 1;

constexpr const char* kPositionKeyFormat = "Software\\Corvanta\\Velmora2\\Position%d";
constexpr const char* kPositionKeyLogger1 = "SOFTWARE\\Corvanta\\Velmora2\\Position1";
constexpr const char* kPositionValue = "CurrentPosition";

// The archive root: the program's directory, computed once at start-up.
const std::string& ArchiveRoot();
// Tests and tools point the archive at another directory before first use.
void SetArchiveRoot(const std::string& root);

// A formatted path and the bounded formatting's status (a cut path still comes back).
struct NarrowPath {
  char text[platform::kMaxPath] = {};
  HRESULT status = S_OK;
};
struct WidePath {
  wchar_t text[platform::kMaxPath] = {};
  HRESULT status = S_OK;
  std::string Utf8() const { return platform::WideToUtf8(text); }
};

// One operation per path of the tree.
NarrowPath LoggerTreePath(const std::string& root, int logger);
NarrowPath DaySlotPath(const std::string& root, int logger, int daySlot);
NarrowPath HourPath(const std::string& root, int logger, int daySlot, int hour);
WidePath MinuteFilePath(const std::string& root, int logger, int daySlot, int hour, int minute);
WidePath TemporaryPath(const std::string& root, int logger, int daySlot, int hour, int minute);
NarrowPath MinutePeakPath(const std::string& root, int logger, int daySlot, int hour, int minute);
// nameNumber is minute / 10 (0..5).
NarrowPath TenMinutePeakPath(const std::string& root, int logger, int daySlot, int hour,
                             int nameNumber);
NarrowPath HourPeakPath(const std::string& root, int logger, int daySlot, int hour);
NarrowPath DayPeakPath(const std::string& root, int logger, int daySlot);

struct MinutePosition {
  int daySlot = 0;
  int hour = 0;
  int minute = 0;
};
uint32_t EncodeMinuteIndex(int daySlot, int hour, int minute);
MinutePosition DecodeMinuteIndex(uint32_t index);

// Creates the position key of logger 1 with CurrentPosition = 0 when the key is new.
void EnsurePositionKey(const std::string& root);
// The stored minute index, or 0 when the key or value cannot be read. The value is returned as
// stored; the recorder reduces it into the ring.
uint32_t ReadPosition(const std::string& root, int logger);
// Stores the minute index (key created if missing); false when nothing could be written.
bool PublishPosition(const std::string& root, int logger, uint32_t minuteIndex);

// Creates the day slot directory and the hour directory, one level at a time, ignoring
// results; withLoggerTree also creates the logger tree first (recorder start-up).
void MakeMinuteDirectories(const std::string& root, int logger, int daySlot, int hour,
                           bool withLoggerTree);

// Rename the old minute file to the temporary name, delete that, create the minute file anew
// and empty, stamp it with the system time, close it. Returns the wide path for the encoder.
WidePath ReplaceMinuteFile(const std::string& root, int logger, int daySlot, int hour, int minute);

}  // namespace archive
