// velmora2ctl events: what the recorder noticed on air (dead air, a stuck level, clipping), from
// the events file beside the day folders, one stretch a line in local time.
#include <cstdio>
#include <string>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "ctl/Command.h"
#include "export/ArchiveJson.h"
#include "export/Json.h"
#include "export/TimeText.h"

namespace ctl {

namespace {

using archive::EventKind;

// Lists the events of a chosen stretch as text lines or as one JSON object. RunEvents refreshes
// the timeline before ReadSpan uses it to settle the stretch, and both outputs then walk the same
// list from ReadStretchesBetween. The names here serve the text output alone, and a kind without a
// case of its own prints as "dead air", so a new kind needs a case.
const char* StretchText(EventKind kind) {
  switch (kind) {
    case EventKind::kStuckStart: return "stuck level";
    case EventKind::kClipping: return "clipping";
    case EventKind::kLoudnessHighStart: return "loudness high";
    case EventKind::kLoudnessLowStart: return "loudness low";
    case EventKind::kMismatchStart: return "different on air";
    case EventKind::kRepeat: return "repeat";
    default: return "dead air";
  }
}

}  // namespace

int RunEvents(const CommandContext& context) {
  int status = 0;
  // The logger is checked only when one was given; otherwise context.logger is used as it stands.
  if (context.LoggerGiven() && !CheckLogger(context, &status)) return status;
  clip::ArchiveTimeline timeline(context.root, static_cast<uint32_t>(context.logger));
  timeline.Refresh();
  platform::FILETIME from = 0, to = 0;
  if (!ReadSpan(context, timeline, &from, &to, &status)) return status;
  const std::vector<archive::EventStretch> listed =
      archive::ReadStretchesBetween(context.root, context.logger, from, to);

  if (context.Has("--json")) {
    clip::JsonWriter j;
    j.BeginObject().Key("events").BeginArray();
    for (const archive::EventStretch& s : listed) clip::WriteEventJson(j, s, context.now, clip::JsonSeconds::kSignificant);
    j.EndArray().EndObject();
    std::printf("%s\n", j.Text().c_str());
  } else {
    for (const archive::EventStretch& s : listed) {
      const bool lasting = s.Lasting();
      // A stretch still going on has no end to print, so 21 spaces keep the later columns in line.
      const std::string end = lasting ? std::string(21, ' ') : clip::FormatLocal(s.EndUtc());
      std::printf("%s  %s  %12s  %s%s\n", clip::FormatLocal(s.start.utc).c_str(), end.c_str(),
                  clip::FormatLength(clip::EventLength(s, context.now)).c_str(), StretchText(s.kind),
                  lasting ? " (still going on)" : "");
    }
  }
  // With --json the object with an empty "events" array has already been printed by now.
  if (listed.empty()) return Fail(kExitNothing, "no event in that stretch");
  return kExitOk;
}

}  // namespace ctl
