// The loudness lane of the page: a logger's short-term loudness and the figures of the window,
// from the loudness files the recorder stores beside the minutes. Minutes without one (recorded
// before loudness was stored) are left out and counted, not measured again: a day would take
// minutes to decode; velmora2ctl loudness measures them.
#include "web/LoggerArchive.h"

namespace web {

LoggerArchive::LoudnessAnswer LoggerArchive::Loudness(FILETIME from, FILETIME to, int columns) {
  Refresh();
  LoudnessAnswer a;
  a.shortTerm = clip::ShortTermSeries(timeline_, root_, logger_,
                                      from, to, columns, clip::MeasureAgain::kNo);
  a.whole = clip::MeasureStretch(timeline_, root_, logger_, from,
                                 to, clip::LoudnessRows::kNone, clip::MeasureAgain::kNo)
                .whole;
  return a;
}

}  // namespace web
