#pragma once
// The archive's time line: when each minute of the ring was recorded, what stretches of time
// the archive holds, and the mapping both ways between wall-clock time and ring position.
//
// The rule (the same for the viewer, velmora2ctl and the web server):
// - Each minute file's own creation stamp is the wall-clock time of its first sample; a sample's
//   time is its minute's stamp plus its place in the minute (44,100 samples a second). Stamps
//   are read once per minute and cached; Refresh() reads the minutes the recorder has completed
//   since.
// - A minute with no file or no stamp is "not recorded". The live minute (the one the recorder
//   writes now) is never counted as recorded, and never read.
// - Time runs in ring order: the oldest minute is the first recorded one after the live minute,
//   the newest the last recorded one before it. Minutes before the oldest recorded one (a young
//   archive's never-written slots) lie outside the recording.
// - Inside the recording a minute that is not recorded is a missing minute: it keeps its time
//   slot, 60 s after the minute before it (a missing minute's slot time is the previous
//   recorded stamp plus 60 s per minute between).
// - Two neighbouring slots whose times are not 60 s ± 1 s apart are separated by an outage: the
//   recorder did not record between them (stopped, machine off). An outage has no ring
//   position; its length can be negative when the clock was set back.
// - Unless the wall clock stepped there: two consecutive recorded minutes of the ring whose
//   stamps jump by the step the recorder told in the events file for the second of them (kind
//   "clock-step", noticed against the monotonic clock) were recorded without a break. The gap
//   between them is a clock step, not an outage: no audio is missing there. A run of unstamped slots
//   that would reach past the next recorded minute's stamp (the recorder's position jumped
//   over them) has no time: it lies in the outage, and SlotTime() gives nothing for it.
// - A time maps to the slot whose time span [slot time, next slot time) holds it (the last slot
//   of a stretch spans 60 s). When the clock was set back and a time occurs twice, the newest
//   occurrence is taken.
//
// Thread-safe: queries and Refresh() may come from several threads. A query never waits for a
// refresh or a scan: it sees the time line as it was before it, or after it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "export/RingValue.h"
#include "platform/FileTime.h"

namespace clip {

using archive::kSamplesPerMinute;
using archive::kSamplesPerSecond;
using archive::kSamplesPerTenth;
using platform::kUnitsPerMinute;
// Neighbouring minutes' stamps this far off 60 s apart still belong to one stretch.
constexpr platform::FILETIME kStampTolerance = platform::kUnitsPerSecond;

// The wall-clock stamp of a minute file (nullopt: no file, or no stamp). Every reader of the
// archive takes minute stamps through this one function; the second form names the minute.
std::optional<platform::FILETIME> ReadMinuteStamp(const std::string& path);
std::optional<platform::FILETIME> ReadMinuteStamp(const std::string& root, uint32_t loggerNumber,
                                                  int minute);

// A place in the ring: a minute index and a sample in it (0 .. 2,645,999).
struct RingPosition {
  int minute = 0;
  int64_t sample = 0;
  // The position in tenths (modulus ringMinutes × 600), the viewer's unit; the sample is cut
  // to its tenth.
  RingValue Tenths(int ringMinutes) const {
    return RingValue(int64_t{minute} * kTenthsPerMinute + sample / kSamplesPerTenth,
                     ringMinutes * kTenthsPerMinute);
  }
  bool operator==(const RingPosition&) const = default;
};

// A piece of the time line, oldest first.
struct Stretch {
  enum class Kind {
    kRecorded,  // consecutive recorded minutes whose stamps run 60 s apart
    kMissing,   // consecutive minute slots inside the recording without a file or a stamp
    kOutage,    // no slot: the recorder did not record from start to end (see clockStep)
  };
  Kind kind = Kind::kRecorded;
  int firstMinute = 0;  // ring index of its first slot (an outage: of the slot after it)
  int minutes = 0;      // slots; 0 for an outage
  platform::FILETIME start = 0;
  platform::FILETIME end = 0;  // exclusive; for an outage it may lie before start
  // An outage only: no outage at all, but the wall clock stepping by end - start (forward, or
  // back when end < start) between two minutes recorded without a break.
  bool clockStep = false;
  bool IsOutage() const { return kind == Kind::kOutage && !clockStep; }
  platform::FILETIME Length() const { return end > start ? end - start : 0; }
};

// "recorded", "missing", "outage" or "clock-step": a piece's kind as the programs' answers
// name it.
const char* StretchKindName(const Stretch& stretch);

// Where a wall-clock time falls.
struct Location {
  enum class Where {
    kNothingRecorded,  // the archive holds no recorded minute
    kBefore,           // before the oldest recorded minute; position = the oldest minute's start
    kRecorded,         // in a recorded minute
    kMissing,          // in a missing minute's slot
    kOutage,           // in an outage; position = the start of the minute after it
    kAfter,            // after the newest complete minute; position = the live minute's start
  };
  Where where = Where::kNothingRecorded;
  RingPosition position;
};

class ArchiveTimeline {
 public:
  // The stamp source; tests may count or fake the reads.
  using StampReader = std::function<std::optional<platform::FILETIME>(int minute)>;
  // The wall-clock step the recorder told just before it stamped `minute` with `stamp`, signed
  // (100-ns units); nullopt when it told none.
  using StepReader =
      std::function<std::optional<int64_t>(int minute, platform::FILETIME stamp)>;

  // Nothing is read until the first Refresh(). Without ringMinutes the logger's own ring, as its
  // tree records it (archive::RingMinutesOf).
  ArchiveTimeline(std::string root, uint32_t loggerNumber);
  ArchiveTimeline(std::string root, uint32_t loggerNumber, int ringMinutes);
  ArchiveTimeline(int ringMinutes, StampReader reader, StepReader steps = nullptr);
  ArchiveTimeline(const ArchiveTimeline&) = delete;
  ArchiveTimeline& operator=(const ArchiveTimeline&) = delete;

  // Takes the live minute from the position store (reduced into the ring) and reads the stamps
  // not yet known: everything on the first call, afterwards the minutes from the previous live
  // minute up to the one before the new live minute. True when the time line changed.
  bool Refresh();
  // The same with the live minute given (the viewer polls it itself).
  bool Refresh(int liveMinute);
  // Forgets every cached stamp and reads them all again (files replaced or removed by hand).
  void Rescan();
  // The first reading alone, for a reader on another thread: every stamp when nothing has been
  // read yet, else nothing (the next Refresh() catches up with the live minute).
  void ReadIfUnread(int liveMinute);

  int RingMinutes() const { return ringMinutes_; }
  int LiveMinute() const;
  // The minute's own stamp; nullopt when it is not recorded (or is the live minute).
  std::optional<platform::FILETIME> Stamp(int minute) const;
  bool Recorded(int minute) const { return Stamp(minute).has_value(); }
  // Inside the recording (oldest recorded .. newest complete minute, missing ones included).
  bool InsideRecording(int minute) const;
  // The slot's time: its own stamp, or for a missing minute its inferred slot time; nullopt
  // outside the recording and for slots that have no time.
  std::optional<platform::FILETIME> SlotTime(int minute) const;

  std::optional<int> OldestMinute() const;
  std::optional<int> NewestMinute() const;  // the newest complete recorded minute
  // The wall-clock span of the recording: the oldest minute's stamp to the end of the newest.
  std::optional<platform::FILETIME> OldestTime() const;
  std::optional<platform::FILETIME> NewestEnd() const;

  // The whole time line, oldest first: recorded stretches, missing runs and outages.
  std::vector<Stretch> Stretches() const;
  // The pieces that overlap [from, to), cut to it.
  std::vector<Stretch> StretchesBetween(platform::FILETIME from, platform::FILETIME to) const;

  // The recorded and missing stretches whose span holds the time: two or more when the wall
  // clock was set back over it (a time recorded twice, which Locate takes the newest of).
  std::vector<Stretch> StretchesHolding(platform::FILETIME when) const;

  // Wall-clock time of a ring position; nullopt outside the recording.
  std::optional<platform::FILETIME> TimeAt(RingPosition at) const;
  // The ring position of a wall-clock time.
  Location Locate(platform::FILETIME when) const;
  // The positions of many times in one look at the time line: for each time the position when
  // it lies in a recorded minute, else nothing. Times in rising order are the cheapest.
  std::vector<std::optional<RingPosition>> LocateRecorded(
      const std::vector<platform::FILETIME>& times) const;
  // Recorded minutes (those with a stamp; the live minute is never one).
  int RecordedMinutes() const;
  // The position of a time inside one recorded or missing stretch of Stretches() (the newest
  // occurrence rule aside); a time past its end gives the end of its last slot's audio.
  RingPosition PositionIn(const Stretch& stretch, platform::FILETIME when) const;

 private:
  struct Slot {
    platform::FILETIME stamp = 0;
    bool stamped = false;
  };
  // Where a time lies: the recorded and missing stretches cut so that no two overlap, each time
  // left in the newest stretch that holds it, in the order of time.
  struct Piece {
    platform::FILETIME start = 0;
    platform::FILETIME end = 0;
    int stretch = 0;  // index into stretches
  };
  // One state of the time line, never changed once published: queries take the current one
  // and work on it without a lock, a refresh builds the next beside it.
  struct State {
    bool scanned = false;
    int live = 0;
    std::vector<Slot> minuteSlots;
    std::vector<Stretch> stretches;
    std::vector<Piece> pieces;
    int oldestAge = -1;  // ring age of the oldest recorded minute; -1 when none
    int newestAge = -1;
    std::vector<platform::FILETIME> slotTimes;  // by minute, where timed
    std::vector<bool> timed;
  };
  std::shared_ptr<const State> Current() const;
  void Publish(std::shared_ptr<const State> state);
  // Reads every slot but the live minute into a fresh state.
  std::shared_ptr<State> Scan(int liveMinute) const;
  void ReadSlot(std::vector<Slot>& minutes, int minute) const;
  void Rebuild(State& s) const;
  int Normalise(int64_t minute) const;
  // Ring order from the oldest slot: 0 = the minute after the live one.
  int Age(const State& s, int minute) const { return Normalise(int64_t{minute} - s.live - 1); }
  std::optional<platform::FILETIME> SlotTimeIn(const State& s, int minute) const;
  // The newest recorded or missing stretch that holds `when`; nullptr when none does. hint, when
  // given, is the piece found last (times asked in rising order are found in one step).
  const Stretch* StretchAt(const State& s, platform::FILETIME when, size_t* hint = nullptr) const;
  // Whether the jump between two consecutive minutes, the second stamped `stamp`, is the clock
  // step told for it; each asked once (the answer is kept: the events file is not read again).
  bool ClockSteppedBefore(int minute, platform::FILETIME stamp, int64_t jump) const;

  const int ringMinutes_;
  std::string root_;
  uint32_t loggerNumber_ = 1;
  StampReader reader_;
  StepReader steps_;
  mutable std::mutex stepsMutex_;
  mutable std::map<std::pair<int, platform::FILETIME>, std::optional<int64_t>> stepsAsked_;
  bool readsArchive_ = false;  // reader_ reads the archive's own files (and may run in parallel)

  std::mutex refreshMutex_;  // one refresh at a time; queries never wait for it
  mutable std::mutex mutex_;  // guards state_ (the pointer only)
  std::shared_ptr<const State> state_;
};

}  // namespace clip
