#pragma once
// The archive on disk: the tree of one-minute files in a ring of day slots under the archive
// root, the minute index, the published position and the replacement of a minute file.
#include <cstdint>
#include <optional>
#include <string>

#include "archive/ArchiveFormat.h"
#include "platform/BoundedFormat.h"
#include "platform/Status.h"

namespace platform {
class Configuration;
}

namespace archive {

constexpr uint32_t kLoggerNumber = 1;

constexpr const char* kPositionKeyFormat = "Software\\Corvanta\\Velmora2\\Position%d";
constexpr const char* kPositionKeyLogger1 = "SOFTWARE\\Corvanta\\Velmora2\\Position1";
constexpr const char* kPositionValue = "CurrentPosition";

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
// The minute file's path as the system calls take it: MinuteFilePath() in UTF-8, formatted
// narrow without the round trip through wide characters when it fits; nullopt when the wide
// path does not fit its buffer (a cut path would name some other file).
std::optional<std::string> MinuteFileName(const std::string& root, int logger, int daySlot,
                                          int hour, int minute);
WidePath TemporaryPath(const std::string& root, int logger, int daySlot, int hour, int minute);
NarrowPath MinutePeakPath(const std::string& root, int logger, int daySlot, int hour, int minute);
// nameNumber is minute / 10 (0..5).
NarrowPath TenMinutePeakPath(const std::string& root, int logger, int daySlot, int hour,
                             int nameNumber);
NarrowPath HourPeakPath(const std::string& root, int logger, int daySlot, int hour);
NarrowPath DayPeakPath(const std::string& root, int logger, int daySlot);

// ---- The ring length of a logger ---------------------------------------------------------
//
// Each logger tree records its ring length in "<tree>/ring_days": one line, the number of day
// slots in decimal (kMinRingDays to kMaxRingDays). The recorder writes it when it first makes
// the tree (and when the operator converts the ring); every reader takes the ring's geometry
// from it. A tree without the file is a ring of kRingDays, as every tree was before loggers
// could have another length.
constexpr const char* kRingDaysFileName = "ring_days";
NarrowPath RingDaysPath(const std::string& root, int logger);

struct RingDaysRecord {
  enum class State { kRecorded, kMissing, kDamaged };
  State state = State::kMissing;
  int days = kRingDays;  // the recorded length; kRingDays unless kRecorded
  std::string problem;   // for kDamaged: what is wrong with the file, for messages
};
RingDaysRecord ReadRingDays(const std::string& root, int logger);
// The ring length readers use: the recorded one, or kRingDays when the tree records none (or
// a damaged record, which the recorder writes again at its next start).
int RingDaysOf(const std::string& root, int logger);
uint32_t RingMinutesOf(const std::string& root, int logger);
// Replaces the record (temporary file, flush, rename: a reader sees the old or the new one).
// The logger tree must exist. False with errno in *error when it could not be written.
[[nodiscard]] bool RecordRingDays(const std::string& root, int logger, int days,
                                  int* error = nullptr);

// ---- The logger's name and its recorder's files -------------------------------------------

// The `name` of the logger in its configuration (Configuration::ForLogger(logger)), or
// "Logger N".
std::string LoggerName(const platform::Configuration& forLogger, int logger);
// The logger's position key: "Software\Corvanta\Velmora2\PositionN".
NarrowPath PositionKeyPath(int logger);
// The control socket and the instance lock of the logger's recorder; logger 1's are
// "<root>/Velmora2.sock" and "<root>/Velcap2.lock", as they always were.
std::string RecorderSocketPath(const std::string& root, int logger);
std::string RecorderLockPath(const std::string& root, int logger);

struct MinutePosition {
  int daySlot = 0;
  int hour = 0;
  int minute = 0;
};
uint32_t EncodeMinuteIndex(int daySlot, int hour, int minute);
MinutePosition DecodeMinuteIndex(uint32_t index);

// Creates the logger's position key with CurrentPosition = 0 when the key is new.
void EnsurePositionKey(const std::string& root, int logger = 1);
// The stored minute index, returned as stored (the recorder reduces it into the ring). When the
// value cannot be read it is taken from the archive itself: the minute after the newest minute
// file of the logger's ring; 0 only for an archive that holds no minute file.
uint32_t ReadPosition(const std::string& root, int logger);

// Where the recorder goes on at start-up, and what it found on the way.
struct ResumePoint {
  uint32_t minuteIndex = 0;
  // Why the stored value could not be used ("" when it could, or when there is none in an
  // archive that holds no minute file yet: a new archive).
  std::string storeProblem;
  // The minute came from the minute files: the store could not be read, or it named a minute
  // older than minute files recorded after it (a store that could not be written for a while).
  bool fromMinuteFiles = false;
};
ResumePoint FindResumePoint(const std::string& root, int logger, uint32_t ringMinutes);

// The minute whose file has the newest creation stamp; nullopt when there is no minute file.
std::optional<uint32_t> NewestMinuteFile(const std::string& root, int logger,
                                         uint32_t ringMinutes);
// From `minute` on, the last of the minutes whose files each are newer than the one before:
// where the recorder has got to when the store lags behind it. At most maxSteps minutes on.
uint32_t FollowNewerMinuteFiles(const std::string& root, int logger, uint32_t minute,
                                uint32_t ringMinutes, uint32_t maxSteps);

// The viewer's idea of the minute being recorded, polled once a second: the stored value,
// moved on along newer minute files when the store lags; when the store cannot be read, the
// newest minute file (looked for once, then followed on).
class LiveMinuteWatch {
 public:
  LiveMinuteWatch(std::string root, int logger, uint32_t ringMinutes)
      : root_(std::move(root)), logger_(logger), ringMinutes_(ringMinutes) {}
  // nullopt while nothing tells: no readable store and no minute file.
  std::optional<uint32_t> Poll();

 private:
  std::string root_;
  int logger_;
  uint32_t ringMinutes_;
  std::optional<uint32_t> fromFiles_;
};
// Stores the minute index (key created if missing); false when nothing could be written, with
// the errno of the failed step in *error.
[[nodiscard]] bool PublishPosition(const std::string& root, int logger, uint32_t minuteIndex,
                     int* error = nullptr);
// The file that holds the stored position, for messages.
std::string PositionValuePath(const std::string& root, int logger);

// Creates the day slot directory and the hour directory, one level at a time, ignoring
// results; withLoggerTree also creates the logger tree first (recorder start-up).
void MakeMinuteDirectories(const std::string& root, int logger, int daySlot, int hour,
                           bool withLoggerTree);

// Rename the old minute file to the temporary name, delete that, create the minute file anew
// and empty, stamp it with the system time, close it. Returns the wide path for the encoder.
WidePath ReplaceMinuteFile(const std::string& root, int logger, int daySlot, int hour, int minute);

}  // namespace archive
