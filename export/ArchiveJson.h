#pragma once
// The JSON form of the archive's time line and events, the same for velmora2ctl's --json
// answers and the web API: one object per stretch of the time line (kind, start, end, seconds,
// stepSeconds for a clock step, firstMinute and minutes for minute slots) and one per event
// stretch of the events file (kind, start, end or null while it lasts, seconds so far, lasting,
// the minute index and tenth of its first tenth). Only the figures' spelling is each answer's
// own: velmora2ctl writes seconds to ten significant digits, the web API to the millisecond.
#include "archive/EventLog.h"
#include "export/ArchiveTimeline.h"
#include "export/Json.h"
#include "platform/FileTime.h"

namespace clip {

enum class JsonSeconds {
  kSignificant,   // "60", "0.5": velmora2ctl
  kMilliseconds,  // "60.000", "0.500": the web API
};

// A stretch's length is never negative: an outage over which the clock was set back lasts 0 s
// (its end lies before its start); a clock step tells its signed step in stepSeconds.
void WriteStretchJson(JsonWriter& json, const Stretch& stretch, JsonSeconds seconds);
// An event stretch's length: as the recorder counted it when it has ended, else up to now.
platform::FILETIME EventLength(const archive::EventStretch& event, platform::FILETIME now);
void WriteEventJson(JsonWriter& json, const archive::EventStretch& event, platform::FILETIME now,
                    JsonSeconds seconds);

}  // namespace clip
