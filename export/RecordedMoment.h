#pragma once
// A typed moment read against the recording: the one rule behind the viewer's Go To, the web
// page's Go to and velmora2ctl's --from and --to.
// - A time of day alone ("14:32", "14:32:05.3") is its most recent occurrence in the
//   recording: the latest instant of that local time of day that lies in a recorded stretch or
//   a missing minute's slot. When no occurrence lies in the recording, it is the most recent one
//   before the recording's end (before now when nothing is recorded), which then lies in an
//   outage or outside the recording.
// - Every other form (a date, "today 14:32", "yesterday 14:32", "now-10m", the viewer's date
//   box text) means what export/TimeText.h says, whatever the recording holds.
// And where a moment falls: in an outage, or outside the recording, the recorded edges nearest
// it on either side, which the front ends offer to go to instead.
#include <optional>
#include <string>
#include <string_view>

#include "export/ArchiveTimeline.h"
#include "platform/FileTime.h"

namespace clip {

// False with *error saying what is wrong with the text.
bool ParseMomentIn(std::string_view text, platform::FILETIME now, const ArchiveTimeline& timeline,
                   platform::FILETIME* moment, std::string* error);

// The end of a stretch that starts at `from`: a time of day alone is its first occurrence after
// `from` ("--from 23:50 --to 00:10" is twenty minutes); every other form as ParseMomentIn.
bool ParseEndMomentIn(std::string_view text, platform::FILETIME now,
                      const ArchiveTimeline& timeline, platform::FILETIME from,
                      platform::FILETIME* moment, std::string* error);

// Where a moment lies, with the recorded audio nearest it when it is not in the recording.
struct MomentPlace {
  Location::Where where = Location::Where::kNothingRecorded;
  // kOutage: the outage [gapStart, gapEnd); kBefore: [the moment, the oldest recording);
  // kAfter: [the end of the recording, the moment].
  platform::FILETIME gapStart = 0;
  platform::FILETIME gapEnd = 0;
  // The last recorded tenth before the moment and the first recorded instant after it (where
  // there is one): for kOutage, kBefore (after only) and kAfter (before only).
  std::optional<platform::FILETIME> before;
  std::optional<platform::FILETIME> after;
};
MomentPlace PlaceMoment(const ArchiveTimeline& timeline, platform::FILETIME when);

// A stretch [from, to) whose start or end the wall clock passed twice (set back while
// recording) names two places in the recording: the refusal naming both, as every front end
// gives it ("... was recorded twice, the wall clock having been set back: in minutes 3 to 4
// (...) and minutes 5 to 6 (...); ..."); empty when each end lies in one place only.
std::string RecordedTwiceRefusal(const ArchiveTimeline& timeline, platform::FILETIME from,
                                 platform::FILETIME to);

}  // namespace clip
