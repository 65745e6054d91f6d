/*
 * Turns a typed moment into a ring position, or into a message with nearby places to go instead.
 * The text is parsed against the channel's time line, then looked up through its time mapping; a
 * hit returns at once with neither message nor offers. A miss is explained as an outage or as
 * outside the recorded range, and the recorded edges around it become offers.
 */
#include "viewer/timeline/GoToMoment.h"

#include <cstdint>

#include "export/RecordedMoment.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/MomentText.h"

namespace viewer {
namespace {

using platform::FILETIME;

// "2026-12-17 14:32:00" (the tenth only when there is one).
std::string Said(FILETIME instant) {
  std::string text = LocalDateTimeText(static_cast<int64_t>(instant));
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

// "2026-12-17 05:20:00 to 05:41:00": the end's date only when it is another day.
std::string FromTo(FILETIME from, FILETIME to) {
  // Characters 0 to 9 are the date, 11 to 18 the time, so 19 cuts off the tenth. A gap from
  // 23:50:00 to 00:10:00 crosses midnight and keeps both dates.
  const std::string a = LocalDateTimeText(static_cast<int64_t>(from)).substr(0, 19);
  const std::string b = LocalDateTimeText(static_cast<int64_t>(to)).substr(0, 19);
  return a + " to " + (a.compare(0, 10, b, 0, 10) == 0 ? b.substr(11) : b);
}

}  // namespace

GoToTarget ResolveGoTo(const LoggerChannel& channel, std::string_view text, int64_t now) {
  GoToTarget target;
  if (!channel.timeline) {
    target.message = kNothingRecordedText;
    return target;
  }
  const clip::ArchiveTimeline& timeline = *channel.timeline;
  FILETIME when = 0;
  std::string error;
  // The two kinds of failure are told apart only by the phrase " is not a time:" in the error, so
  // it must match the parser's wording.
  if (!clip::ParseMomentIn(text, static_cast<FILETIME>(now), timeline, &when, &error)) {
    // A moment that does not parse gets the forms; one that names no instant, why.
    target.message = error.find(" is not a time:") != std::string::npos ? kGoToFormatText : error;
    return target;
  }
  const std::optional<int64_t> oldest =
      channel.times().TimeOfPosition(channel.times().OldestRecordedPosition());
  // The live edge is one past the end, hence the tenth before it.
  const std::optional<int64_t> newest =
      channel.times().TimeOfPosition(channel.times().LiveEdgePosition().minus(1));
  if (!oldest || !newest) {
    target.message = kNothingRecordedText;
    return target;
  }
  target.position = channel.times().PositionOfTime(static_cast<int64_t>(when));
  if (target.position) return target;

  const clip::MomentPlace place = clip::PlaceMoment(timeline, when);
  if (place.where == clip::Location::Where::kOutage) {
    target.message = Said(when) + " is not in the recording: nothing was recorded from " +
                     FromTo(place.gapStart, place.gapEnd) + " (" +
                     GapText(static_cast<int64_t>(place.gapEnd - place.gapStart)) + ")";
  } else {
    target.message = Said(when) + " is not in the recording, which runs from " +
                     LocalDateTimeText(*oldest).substr(0, 19) + " to " +
                     LocalDateTimeText(*newest).substr(0, 19);
  }
  // Before comes ahead of after, which keeps the offers in time order. An edge without a ring
  // position is left out, so there may be none.
  for (const auto& [edge, side] : {std::pair{place.before, "before"}, std::pair{place.after, "after"}}) {
    if (!edge) continue;
    if (const std::optional<RingValue> at =
            channel.times().PositionOfTime(static_cast<int64_t>(*edge))) {
      target.offers.push_back(GoToOffer{*at, "Go to " + LocalDateTimeText(static_cast<int64_t>(*edge)) + " (" + side + ")"});
    }
  }
  return target;
}

}  // namespace viewer
