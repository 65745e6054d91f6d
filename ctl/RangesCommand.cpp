// velmora2ctl ranges: the recorded stretches in local time, with the outages and missing
// minutes between them, by each minute's own stamp (the archive time line's rule).
#include <cstdio>
#include <limits>
#include <string>

#include "archive/ArchiveLayout.h"
#include "ctl/Command.h"
#include "export/ArchiveTimeline.h"
#include "export/ArchiveJson.h"
#include "export/Json.h"
#include "export/RecordedMoment.h"
#include "export/TimeText.h"

namespace ctl {

// Reads --from and --to (either may be absent) by the rule of a typed moment against the
// recording (a time alone is its most recent occurrence in it; --to's, the first after
// --from); false after telling what is wrong.
bool ReadSpan(const CommandContext& context, const clip::ArchiveTimeline& timeline,
              platform::FILETIME* from, platform::FILETIME* to, int* status) {
  *from = 0;
  *to = std::numeric_limits<platform::FILETIME>::max();
  std::string error;
  if (const auto t = context.Option("--from");
      t && !clip::ParseMomentIn(*t, context.now, timeline, from, &error)) {
    *status = Fail(kExitUsage, "--from: " + error);
    return false;
  }
  if (const auto t = context.Option("--to");
      t && !clip::ParseEndMomentIn(*t, context.now, timeline, *from, to, &error)) {
    *status = Fail(kExitUsage, "--to: " + error);
    return false;
  }
  if (*to <= *from) {
    *status = Fail(kExitUsage, "--to must lie after --from");
    return false;
  }
  return true;
}

int RunRanges(const CommandContext& context) {
  int status = 0;
  if (context.LoggerGiven() && !CheckLogger(context, &status)) return status;
  clip::ArchiveTimeline timeline(context.root, static_cast<uint32_t>(context.logger));
  timeline.Refresh();
  platform::FILETIME from = 0, to = 0;
  if (!ReadSpan(context, timeline, &from, &to, &status)) return status;
  const std::vector<clip::Stretch> stretches = timeline.StretchesBetween(from, to);
  bool anyRecorded = false;
  for (const clip::Stretch& s : stretches) anyRecorded |= s.kind == clip::Stretch::Kind::kRecorded;

  if (context.Has("--json")) {
    clip::JsonWriter j;
    j.BeginObject().Key("stretches").BeginArray();
    for (const clip::Stretch& s : stretches) clip::WriteStretchJson(j, s, clip::JsonSeconds::kSignificant);
    j.EndArray().EndObject();
    std::printf("%s\n", j.Text().c_str());
  } else {
    for (const clip::Stretch& s : stretches) {
      std::string what = clip::StretchKindName(s);
      if (s.clockStep) {
        what += std::string(s.end < s.start ? " (the clock was set back by " : " (the clock jumped ahead by ") +
                clip::FormatLength(s.end < s.start ? s.start - s.end : s.end - s.start) +
                "; recorded without a break)";
      } else if (s.kind == clip::Stretch::Kind::kMissing) {
        what += s.minutes == 1 ? " (a minute not recorded)"
                               : " (" + std::to_string(s.minutes) + " minutes not recorded)";
      } else if (s.kind == clip::Stretch::Kind::kOutage && s.end < s.start) {
        what += " (the clock went back)";
      }
      std::printf("%s  %s  %12s  %s\n", clip::FormatLocal(s.start).c_str(),
                  clip::FormatLocal(s.end).c_str(), clip::FormatLength(s.Length()).c_str(),
                  what.c_str());
    }
  }
  if (!anyRecorded) return Fail(kExitNothing, "nothing recorded in that stretch");
  return kExitOk;
}

}  // namespace ctl
