#pragma once
// The ring length of the logger a recorder records, settled before it records: the length the
// logger's tree records (archive::ReadRingDays) against the configuration's ring_days.
//
// - A new tree (nothing recorded, no record): the configured length.
// - The recorded length, or for a tree that has audio but no record the 42 days every such tree
//   was made with, equal to the configured one: recording goes on.
// - A different one: refused, with what to do, unless the operator asked for the conversion
//   (Velcap2 --logger N --convert-ring). A ring is never re-shaped by a changed setting alone:
//   shortening it deletes audio.
// - A record that cannot be read: the configured length, with a warning.
// The recording channel writes the record where the tree has none (or a damaged one) when it
// makes the tree at start-up.
//
// The conversion keeps the newest min(old, new) day slots, ending with the day slot being
// recorded, and renumbers them so that the day slot being recorded becomes the last of them;
// the position follows it. The rest of the day slot being recorded, after the minute recorded
// now, holds the oldest audio of the ring (the lap before, next to be overwritten): it is
// deleted, so that the recording stays one stretch in ring order. Shortening deletes the day
// slots older than the new length; lengthening keeps everything else and records into the new
// slots after the last one. The events file follows its minutes. doc/recorder.md says the same.
//
// The conversion first writes its plan beside the record ("ring_days.converting"); a
// conversion cut short (power lost) is completed from the plan at the next start.
#include <string>

namespace recorder {

struct RingSettlement {
  bool ok = false;      // false: the recorder must not start (exit status 2); `error` says why
  int days = 0;         // the ring length to record with
  std::string error;
};

RingSettlement SettleRingLength(const std::string& root, int logger, int configuredDays,
                                const std::string& configuredWhere, bool convert);

}  // namespace recorder
