#pragma once
// Checks a logger's archive against its hash chain, and the chain against its signatures:
// every line's link to the one before, every minute file (audio, peaks, loudness, stamp, events)
// against the line that last recorded it, the ring's minute files that no line records, and
// every signature. Each fault is named with the minute or the line it concerns; a stretch
// recorded before the chain began is unverifiable, which is said, but is no fault.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "archive/ChainSignature.h"
#include "archive/HashChain.h"
#include "platform/FileTime.h"

namespace archive {

struct VerifyOptions {
  std::string root;
  int logger = 1;
  uint32_t ringMinutes = kRingMinutes;
  // Only the minutes whose stamps lie in [from, to) are checked (the chain is checked whole).
  platform::FILETIME from = 0;
  platform::FILETIME to = std::numeric_limits<platform::FILETIME>::max();
  // The minute being recorded: not checked. nullopt: none (no recorder runs).
  std::optional<uint32_t> liveMinute;
  // The key the signatures must verify with; none: the signatures are not checked (said).
  const Ed25519Key* publicKey = nullptr;
  platform::FILETIME now = 0;
};

enum class FindingKind {
  // Faults.
  kAltered,        // a minute's audio, peaks, loudness, stamp or events differ from its line
  kMoved,          // a minute file holds the recording another minute's line records
  kOldCopy,        // a minute file holds an older recording of the ring, replaced since
  kRemoved,        // a line records the minute, its file is gone
  kAdded,          // a minute file that no line records, recorded after the chain began
  kChainBroken,    // a line does not name the hash of the one before, or is out of order
  kBadLine,        // text in the chain that is no chain line
  kSignatureInvalid,
  kSignatureMissing,
  // Said, but no fault.
  kUnverifiable,   // recorded before the chain began
  kNote,           // a repaired torn line, lines not yet signed, signatures not checked
};
bool IsFault(FindingKind kind);

struct Finding {
  FindingKind kind = FindingKind::kNote;
  std::string text;
};

struct VerifyReport {
  std::vector<Finding> findings;
  uint64_t lines = 0;             // chain lines read
  uint64_t minutesChecked = 0;    // minute files hashed against a line
  uint64_t minutesVerified = 0;   // of those, found whole
  uint64_t signaturesGood = 0;    // checked with the key and valid
  uint64_t signaturesUnchecked = 0;
  bool chainExists = false;
  int readError = 0;              // errno when the chain could not be read
  size_t Faults() const;
};

VerifyReport VerifyArchive(const VerifyOptions& options);

}  // namespace archive
