#pragma once
// Wall-clock time and ring position through the archive's time line: each minute's own stamp,
// a missing minute inside the recording at its slot's time, nothing outside the recording. The
// one mapping that the ruler, the date box, the selection readout, go-to and the clip names go
// through.
#include <cstdint>
#include <memory>
#include <optional>

#include "export/ArchiveTimeline.h"
#include "viewer/model/ChannelGeometry.h"
#include "viewer/model/RingValue.h"

namespace viewer {

class TimeMapping {
 public:
  // timeline: the minutes' stamps; liveMinute: the minute being recorded, outliving the mapping.
  TimeMapping(std::shared_ptr<const clip::ArchiveTimeline> timeline, const RingValue& liveMinute,
              int ringMinutes);

  // FILETIME of a tenth; none where nothing is recorded.
  std::optional<int64_t> TimeOfPosition(const RingValue& tenth) const;
  // The tenth recorded at a FILETIME; none outside the recording.
  std::optional<RingValue> PositionOfTime(int64_t fileTime) const;
  // The first tenth of the oldest recorded minute, and the first tenth of the live minute
  // (the end of the recording, itself outside it).
  RingValue OldestRecordedPosition() const;
  RingValue LiveEdgePosition() const;
  // The minute has a file and a stamp (the live minute never has).
  bool MinuteRecorded(int minute) const;
  // Another logger's time line from now on.
  void Retarget(std::shared_ptr<const clip::ArchiveTimeline> timeline, int ringMinutes);

 private:
  std::shared_ptr<const clip::ArchiveTimeline> timeline_;
  const RingValue& liveMinute_;
  int ringMinutes_;
};

}  // namespace viewer
