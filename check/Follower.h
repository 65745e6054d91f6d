#pragma once
// Following one logger as it records, for the on-air check: minute after minute, the level of
// every tenth from the minute peak files, placed by the minutes' stamps. The recorder writes a
// second's ten entries into the live minute's peak file as it records it, so the follower reads
// complete seconds only and never waits for a minute to end. It only reads: a recorder is never
// held up by it, and a minute the recorder could not write is simply not recorded here.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "check/Envelope.h"
#include "platform/FileTime.h"

namespace check {

class Follower {
 public:
  Follower(std::string root, int logger, int ringMinutes);

  // Places the follower at the first minute recorded at or after `when` (the oldest one when
  // the archive reaches back no further, the live one when `when` is after the recording).
  void StartAt(platform::FILETIME when);
  // Reads what the recorder has written since: the minutes completed (at most maxMinutes of
  // them, so that catching up after a long pause goes in steps) and the complete seconds of
  // the live minute.
  void Poll(Envelope* into, int maxMinutes = 60);

  // Every tenth before this one has been read; nullopt before anything was.
  std::optional<int64_t> ReadUntil() const { return readUntil_; }
  // At the live minute: what is read is all the recorder has written.
  bool CaughtUp() const { return caughtUp_; }
  // The minute and the tenth in it that hold a wall-clock tenth read lately (the last hour);
  // nullopt for a tenth no minute read holds.
  struct Place {
    uint32_t minute = 0;
    int tenth = 0;
  };
  std::optional<Place> PlaceOf(int64_t tenth) const;
  int Logger() const { return logger_; }

 private:
  // The minute's stamp, or nullopt when it has no file (a minute that was not recorded).
  std::optional<platform::FILETIME> StampOf(int minute) const;
  // Puts the minute's peak entries from tenthsRead_ on, up to `complete` tenths.
  void ReadMinute(int minute, platform::FILETIME stamp, bool live, Envelope* into);

  std::string root_;
  int logger_;
  int ringMinutes_;
  int minute_ = 0;              // the minute being read
  int tenthsRead_ = 0;          // of it
  std::optional<platform::FILETIME> stamp_;  // its stamp when read
  std::optional<int64_t> readUntil_;
  struct ReadMinuteAt {
    int64_t firstTenth;
    int minute;
  };
  std::deque<ReadMinuteAt> places_;  // the minutes read lately, in the order read
  bool caughtUp_ = false;
};

}  // namespace check
