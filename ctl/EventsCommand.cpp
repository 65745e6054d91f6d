// velmora2ctl events: what the recorder noticed on air (dead air, a stuck level, clipping), from
// the events file beside the day folders, one stretch a line in local time.
#include <cstdio>
#include <string>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "ctl/Command.h"
#include "export/Json.h"
#include "export/TimeText.h"

namespace ctl {

namespace {

using archive::EventKind;

const char* StretchText(EventKind kind) {
  switch (kind) {
    case EventKind::kStuckStart: return "stuck level";
    case EventKind::kClipping: return "clipping";
    case EventKind::kLoudnessHighStart: return "loudness high";
    case EventKind::kLoudnessLowStart: return "loudness low";
    default: return "dead air";
  }
}

// The stretch's length: as the recorder counted it when it has ended, else up to now.
platform::FILETIME LengthOf(const archive::EventStretch& s, platform::FILETIME now) {
  if (!s.Lasting()) return platform::FILETIME{s.LengthTenths()} * platform::kUnitsPerTenth;
  return now > s.start.utc ? now - s.start.utc : 0;
}

}  // namespace

int RunEvents(const CommandContext& context) {
  int status = 0;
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
    for (const archive::EventStretch& s : listed) {
      const bool lasting = s.Lasting();
      j.BeginObject();
      j.Key("kind").String(archive::StretchKindName(s.kind));
      j.Key("start").String(clip::FormatIso(s.start.utc));
      j.Key("end");
      if (lasting) {
        j.Null();
      } else {
        j.String(clip::FormatIso(s.EndUtc()));
      }
      const platform::FILETIME tenths = LengthOf(s, context.now) / platform::kUnitsPerTenth;
      j.Key("seconds").Number(static_cast<double>(tenths) / 10.0);
      j.Key("lasting").Bool(lasting);
      j.Key("minute").Int(s.start.minuteIndex).Key("tenth").Int(s.start.tenth);
      j.EndObject();
    }
    j.EndArray().EndObject();
    std::printf("%s\n", j.Text().c_str());
  } else {
    for (const archive::EventStretch& s : listed) {
      const bool lasting = s.Lasting();
      const std::string end = lasting ? std::string(21, ' ') : clip::FormatLocal(s.EndUtc());
      std::printf("%s  %s  %12s  %s%s\n", clip::FormatLocal(s.start.utc).c_str(), end.c_str(),
                  clip::FormatLength(LengthOf(s, context.now)).c_str(), StretchText(s.kind),
                  lasting ? " (still going on)" : "");
    }
  }
  if (listed.empty()) return Fail(kExitNothing, "no event in that stretch");
  return kExitOk;
}

}  // namespace ctl
