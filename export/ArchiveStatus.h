#pragma once
// The status of one logger's archive, the same for every front end (velmora2ctl status, the web
// server's /api/status, the viewer's Recorder lamp): whether the recorder runs and records, the
// live minute, the newest complete minute, the oldest recording, and what the archive takes on
// disk with how long the free space lasts.
//
// The rule:
// - The recorder runs when its service answers that it runs (SERVICE_RUNNING, through the
//   service's socket in the archive root), or when a process holds the recorder's lock on the
//   archive (a recorder started as a plain program, or the service while it starts or stops).
// - It records when it runs and the newest complete minute ended at most kRecordingWithin ago (a
//   minute plus the time to finish and publish it); a newest minute that ends after now (the
//   wall clock set back since) ended "0 s ago".
// - A day of recording takes a complete minute's files (its audio and loudness files) 1440
//   times over plus a day's peak files; the minute being recorded is no measure of one (its
//   files grow). The whole ring fits when
//   the free space and what the archive takes already hold the ring's days of it: a ring that
//   wraps writes over its own oldest files.
//
// Asking the service can take up to its query's timeout when it does not answer: never from a
// thread that paints.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "export/ArchiveTimeline.h"
#include "platform/FileTime.h"

namespace clip {

constexpr auto kRecordingWithin = std::chrono::seconds(90);

struct RecorderProbe {
  bool runs = false;          // by the rule above
  bool service = false;       // the service answered SERVICE_RUNNING
  bool serviceKnown = false;  // the service answered, or its program is known here (stopped)
  long pid = 0;               // the process holding the recorder's lock; 0 when none does
};
RecorderProbe ProbeRecorder(const std::string& root, uint32_t loggerNumber);

// What the logger's files take and what the disk has left for them.
struct DiskUse {
  uint64_t archiveBytes = 0;  // every file of the logger tree, the live minute's included
  int64_t minuteFiles = 0;    // the live minute's included
  uint64_t freeBytes = 0;     // available to the archive's user
  // A day of recording; 0 before the first minute is complete (nothing to measure it by).
  double bytesPerDay = 0;
  double daysOfFreeSpace = 0;  // of recording, at bytesPerDay; 0 when that is not known
  // The ring's days fit in archiveBytes + freeBytes; true while bytesPerDay is not known.
  bool ringFits = true;
};
// Measured from the time line and the format, with a few stats (a walk of every file when the
// complete minute files are not all of one size).
DiskUse MeasureDiskUse(const ArchiveTimeline& timeline, const std::string& root,
                       uint32_t loggerNumber);

struct ArchiveStatus {
  platform::FILETIME now = 0;
  RecorderProbe recorder;
  bool recording = false;
  int ringMinutes = 0;
  int liveMinute = 0;
  std::optional<platform::FILETIME> liveStart;  // the live minute's own stamp
  std::optional<int> newestMinute;              // the newest complete minute
  std::optional<platform::FILETIME> newestStart;
  std::optional<platform::FILETIME> newestEnd;
  std::optional<platform::FILETIME> oldest;  // the oldest recording's start
  std::optional<DiskUse> disk;               // when asked for

  // How long ago the newest complete minute ended (never negative); nullopt when none is.
  std::optional<platform::FILETIME> NewestAge() const;
};

// The status through a time line already read (Refresh()ed by the caller), of the logger whose
// root, number and ring length the time line was made with. withDisk: measure the disk too.
ArchiveStatus ReadArchiveStatus(const ArchiveTimeline& timeline, const std::string& root,
                                uint32_t loggerNumber, platform::FILETIME now, bool withDisk);
// The same, reading the logger's time line afresh.
ArchiveStatus ReadArchiveStatus(const std::string& root, uint32_t loggerNumber, int ringMinutes,
                                platform::FILETIME now, bool withDisk);

}  // namespace clip
