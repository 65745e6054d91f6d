#pragma once
// The off-site copy of one logger: every completed minute (its audio, peak and loudness files,
// any other file of the minute, and the coarser peak files it wrote into), then the events
// file when it changed, copied in recording order; the hash chain and its signatures go when
// the signatures changed and otherwise every six hours (the chain only grows, and each copy of
// it is the whole file) to a remote by Debian's rclone, run as a program. The remote is itself an archive: a
// minute's time is the stamp inside its file (the ASF header's creation date, which any copy
// keeps), so velmora2ctl and velmora2-web pointed at a copy pulled back read it as they read
// the original.
//
// A minute's audio file is uploaded under a temporary name ("<minute>.wma.partial") and then
// renamed, so a copy killed mid-file never leaves a partial file where a minute is read. The
// other files of the minute go first; readers take a short peak file as silence and measure a
// short loudness file again, so they need no rename.
//
// What has been copied is kept in "<root>/copy/logger<N>.state" (the stamp of the newest minute
// copied), what is pending in "<root>/copy/logger<N>.status" for the monitoring (the web
// server's metrics). Nothing in the archive itself is written: the recorder stays its only
// writer, and the copy reads at its own pace.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileTime.h"

namespace copy {

// Runs one rclone command (its arguments after "rclone"); true when it succeeded.
using Rclone = std::function<bool(const std::vector<std::string>& arguments)>;

struct CopySettings {
  std::string root;
  int logger = 1;
  std::string remote;      // copy_to: an rclone remote ("sftp:nas/velmora") or a local path
  int behindMinutes = 10;  // copy_behind_minutes
};

// The copy's own state, beside the archive and never part of it.
std::string CopyStateDirectory(const std::string& root);
std::string CopyStatusPath(const std::string& root, int logger);

// What the status file says (read by the web server's metrics).
struct CopyStatus {
  int pending = 0;                   // completed minutes not yet at the remote
  bool behind = false;               // more than copy_behind_minutes pending
  platform::FILETIME newestCopied = 0;  // the stamp of the newest minute copied; 0: none yet
  int64_t minutesCopied = 0;         // since the copy started
  int64_t failures = 0;              // rclone runs that failed since the copy started
};
std::optional<CopyStatus> ReadCopyStatus(const std::string& root, int logger);

class ArchiveCopy {
 public:
  ArchiveCopy(CopySettings settings, Rclone rclone);
  ~ArchiveCopy();
  ArchiveCopy(const ArchiveCopy&) = delete;
  ArchiveCopy& operator=(const ArchiveCopy&) = delete;

  enum class Step {
    kCopied,   // one minute went to the remote
    kIdle,     // nothing pending
    kFailed,   // the remote did not take it; try again after a back-off
  };
  // Copies the oldest pending minute (and then the events file when it changed).
  Step CopyNext();
  // Completed minutes not yet copied, as of the last CopyNext.
  int Pending() const { return pending_; }
  bool Behind() const { return behind_; }
  const CopySettings& Settings() const { return settings_; }
  // The journal's and STATUS='s words for the copy's state.
  std::string Describe() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  CopySettings settings_;
  Rclone rclone_;
  int pending_ = 0;
  bool behind_ = false;
  CopyStatus status_;
  void WriteStatus();
  void NoteBehind();
};

}  // namespace copy
