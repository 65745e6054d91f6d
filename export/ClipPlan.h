#pragma once
// The plan of one export of a wall-clock stretch, made once for the request from the time line
// and then streamed (velmora2ctl export, the web server's audio and export routes): whether the
// stretch can be served at all (it names one place in the recording, it holds some recording),
// where the clip ends (never inside the minute being recorded), which wall-clock stretches of it
// will be silence, and the pieces the copy loop reads (export/ClipCopy.h).
//
// The silence is what the time line tells before anything is read: outages, missing minutes,
// time before or after the recording, neighbouring ones joined. A minute that turns out
// unreadable is found only by the copy (ClipResult::missing).
#include <optional>
#include <string>
#include <vector>

#include "export/ArchiveTimeline.h"
#include "export/ClipCopy.h"
#include "platform/FileTime.h"

namespace clip {

// A wall-clock stretch [start, end) of a clip that holds silence.
struct SilentStretch {
  platform::FILETIME start = 0;
  platform::FILETIME end = 0;
  bool operator==(const SilentStretch&) const = default;
};

struct StretchPlan {
  platform::FILETIME from = 0;  // as asked
  platform::FILETIME to = 0;
  // Where the clip ends: `to`, or the newest complete minute's end when `to` lies past it.
  platform::FILETIME end = 0;
  // Why [from, to) names two places in the recording (the wall clock set back over one of its
  // ends), as every front end refuses it; empty when it names one.
  std::string recordedTwice;
  bool holdsRecording = false;  // some recorded minute lies in [from, to)
  std::vector<SilentStretch> silence;  // in [from, end), oldest first
  ClipPlan clip;                       // the pieces from `from` to `end`

  // The clip stops short of `to`: the stretch reaches past the newest complete minute.
  bool EndsEarly() const { return end < to; }
};

StretchPlan PlanStretch(const ArchiveTimeline& timeline, const std::string& root,
                        uint32_t loggerNumber, platform::FILETIME from, platform::FILETIME to);

// The same clip without its first `samples` samples (a range request that starts inside it).
ClipPlan SkipSamples(const ClipPlan& plan, int64_t samples);

// The silence the copy found (missing or unreadable minutes, outages), as wall-clock stretches.
std::vector<SilentStretch> SilenceFound(const ClipResult& result);

}  // namespace clip
