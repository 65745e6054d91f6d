/*
 * Resolves typed text in stages: parse it, find the recorded bounds, then try the candidate
 * instants in order and take the first that the channel's time mapping can place. When none can be
 * placed, the message names the outage around the first candidate, or else the recorded range. A
 * result carries either a position or a message, not both.
 */
#include "viewer/timeline/GoToMoment.h"

#include <cstdint>
#include <vector>

#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/MomentText.h"

namespace viewer {
namespace {

// "2026-12-17 14:32:00" (the tenth only when one was typed).
std::string MomentText(int64_t instant, const Moment& m) {
  std::string text = LocalDateTimeText(instant);
  // Drops the point and the tenth's digit; a tenth of 0 counts as none.
  if (m.tenth == 0) text.resize(text.size() - 2);
  return text;
}

}  // namespace

GoToTarget ResolveGoTo(const LoggerChannel& channel, std::string_view text) {
  GoToTarget target;
  const std::optional<Moment> moment = ParseMoment(text);
  if (!moment) {
    target.message = kGoToFormatText;
    return target;
  }
  const std::optional<int64_t> oldest = channel.times.TimeOfPosition(channel.times.OldestRecordedPosition());
  // The live edge is exclusive, so the newest moment is one tenth before it.
  const std::optional<int64_t> newest = channel.times.TimeOfPosition(channel.times.LiveEdgePosition().minus(1));
  if (!oldest || !newest) {
    target.message = kNothingRecordedText;
    return target;
  }
  const std::vector<int64_t> instants =
      MomentInstants(*moment, *newest, moment->hasDate ? 1 : kGoToDaysBack);
  for (int64_t instant : instants) {
    target.position = channel.times.PositionOfTime(instant);
    if (target.position) return target;
  }
  // With no candidate, front() would be undefined, so the typed text is quoted instead.
  const std::string said =
      instants.empty() ? std::string(text) : MomentText(instants.front(), *moment);
  // Inside a break in the recording: say which one.
  if (!instants.empty()) {
    const auto when = static_cast<platform::FILETIME>(instants.front());
    for (const clip::Stretch& s : channel.timeline->Stretches()) {
      // The end is exclusive: for an outage from 10:00:00 to 10:05:00, the moment 10:05:00 is not
      // inside.
      if (s.kind == clip::Stretch::Kind::kOutage && s.start <= when && when < s.end) {
        target.message = said + " is not in the recording: nothing was recorded from " +
                         LocalDateTimeText(static_cast<int64_t>(s.start)).substr(0, 19) +
                         " to " + LocalDateTimeText(static_cast<int64_t>(s.end)).substr(0, 19) +
                         " (" + GapText(static_cast<int64_t>(s.end - s.start)) + ")";
        return target;
      }
    }
  }
  target.message = said + " is not in the recording, which runs from " +
                   LocalDateTimeText(*oldest).substr(0, 19) + " to " +
                   LocalDateTimeText(*newest).substr(0, 19);
  return target;
}

}  // namespace viewer
