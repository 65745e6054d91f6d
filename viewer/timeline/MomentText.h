#pragma once
// Texts of moments and stretches in local time, for the operator: the selection readout, the
// ruler's gap marks, and the file name a saved clip is offered under. Plain code, no window.
// (A typed moment is read by export/RecordedMoment.h.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/ArchiveTimeline.h"
#include "export/ClipCopy.h"

namespace viewer {

// "2026-12-17 14:31:45.3": local date and time to the tenth (truncated).
std::string LocalDateTimeText(int64_t fileTime);
// A length in tenths as "0:00:30.0" (hours, minutes, seconds, tenth).
std::string LengthText(int64_t tenths);
// A clip's length as the band says it: "30 s", "30.5 s", "2 min 30 s", "2 min",
// "1 h 05 min 30 s" (the tenth only when there is one).
std::string ShortLengthText(int64_t tenths);
// The length of a gap in the recording for the ruler's break mark: "gap 35 s", "gap 21 min",
// "gap 2 h 05 min", "gap 3 d 4 h"; a clock set back: "clock back 5 min". clockStep: no gap,
// the clock stepped while the recording ran on: "clock ahead 1 h 00 min", "clock back 5 min".
std::string GapText(int64_t units, bool clockStep = false);

// What the operator is told after a copy that crossed audio the archive does not have: the
// copy's length, the missing stretches inside it (silence in the copy) and the outages it
// crossed (not in the copy), in local time; empty when there was nothing missing.
inline constexpr const char* kCopyGapsCaption = "Copy with gaps";
std::string CopyGapsText(const std::vector<clip::MissingStretch>& missing,
                         const std::vector<clip::Stretch>& outages, int64_t copyTenths);

}  // namespace viewer
