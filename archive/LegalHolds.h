#pragma once
// Legal holds: stretches of a logger's recording kept beyond the ring. Taking a hold copies
// the stretch's minute files with their peak and loudness files, at once, into a holds area of
// the archive, "<root>/holds/logger<n>/<id>/", laid out as an archive of its own (its logger
// tree holds the minutes at their own day, hour and minute, with the logger's ring_days), and
// verifies every copy against its source's SHA-256. Its "hold.tsv" names the stretch, the
// reason, who took it and every minute with its hashes and chain line. Because a hold is an
// archive, every reader finds held audio by time as it finds ring audio, by opening the hold's
// root; the ring overwriting the originals later changes nothing in it. A hold stays until it
// is released. The format is described in doc/archive-format.md.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileTime.h"

namespace archive {

struct HeldMinute {
  uint32_t minute = 0;
  platform::FILETIME stamp = 0;
  uint64_t size = 0;
  std::string audio, peaks = "-", loudness = "-";
  uint64_t chainLine = 0;  // the chain line that recorded it, 0: none
};

struct LegalHold {
  std::string id;
  int logger = 1;
  platform::FILETIME from = 0, to = 0;
  std::string reason;
  std::string by;  // who took it: "unix:<user>"
  platform::FILETIME taken = 0;
  std::vector<HeldMinute> minutes;
  std::string root;  // the hold's own archive root (read back)
};

// "<root>/holds/logger<n>".
std::string HoldsDirectory(const std::string& root, int logger);

// Copies and verifies the minutes given (indices in the logger's ring) into a new hold; nullopt
// with *problem saying what failed (nothing of a failed hold stays).
std::optional<LegalHold> TakeHold(const std::string& root, int logger,
                                  const std::vector<uint32_t>& minutes, platform::FILETIME from,
                                  platform::FILETIME to, const std::string& reason,
                                  const std::string& by, platform::FILETIME now,
                                  std::string* problem);

// Every hold of the logger, oldest first; a hold whose hold.tsv cannot be read is skipped.
std::vector<LegalHold> ReadHolds(const std::string& root, int logger);

// The held minutes whose files are no longer what was held (each named), empty when all are
// whole.
std::vector<std::string> CheckHold(const LegalHold& hold);

// Removes the hold; false with *problem when it is not there or cannot be removed.
[[nodiscard]] bool ReleaseHold(const std::string& root, int logger, const std::string& id,
                               std::string* problem);

}  // namespace archive
