#pragma once
// The minute the recorder is writing, polled once a second: the stored position, followed on
// along newer minute files when the store lags and taken from the minute files when it cannot
// be read. Remembers the minute of the last poll that was acted on, so that the channel does
// its work for a new minute once.
#include <cstdint>
#include <memory>
#include <string>

#include "archive/ArchiveLayout.h"
#include "viewer/model/ChannelGeometry.h"
#include "viewer/model/RingValue.h"

namespace viewer {

class LivePosition {
 public:
  // The live minute of logger `logger` of the archive at root, on its ring of ringMinutes.
  LivePosition(std::string root, int logger, int ringMinutes);
  LivePosition(const LivePosition&) = delete;
  LivePosition& operator=(const LivePosition&) = delete;

  // Reads the live minute again into liveMinute (a value beyond the ring is taken modulo the
  // ring; when nothing can be read it stays).
  void PollLivePosition();
  // The live minute differs from the one last acted on, or nothing has been acted on yet.
  bool MovedOn() const { return !polled || liveMinute.value != lastLiveMinute.value; }
  // Another logger from now on: nothing is known of it until the next poll.
  void Retarget(int logger, int ringMinutes);

  RingValue liveMinute{0, kRingMinutes};
  RingValue lastLiveMinute{0, kRingMinutes};
  bool polled = false;

 private:
  std::string root_;
  int logger_;
  int ringMinutes_;
  std::unique_ptr<archive::LiveMinuteWatch> liveWatch_;  // made at the first poll
};

}  // namespace viewer
