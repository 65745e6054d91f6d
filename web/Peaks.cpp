#include "web/Peaks.h"

#include <algorithm>
#include <map>

#include "archive/PeakFiles.h"

namespace web {

using platform::FILETIME;

PeakLevel LevelFor(uint64_t columnUnits) {
  for (PeakLevel l : {PeakLevel::kDay, PeakLevel::kHour, PeakLevel::kTenMinute}) {
    if (archive::PeakLevelOf(l).entryUnits <= columnUnits) return l;
  }
  return PeakLevel::kMinute;
}

PeakAnswer ReadPeaks(const std::string& root, int logger, const Locator& locate, FILETIME from,
                     FILETIME to, int columns) {
  PeakAnswer answer;
  const uint64_t span = to - from;
  // The columns' edges are whole 100-ns units: column c covers [edge(c), edge(c + 1)).
  auto edge = [&](int c) { return from + static_cast<FILETIME>(span * static_cast<unsigned __int128>(c) / columns); };
  answer.level = LevelFor(span / static_cast<uint64_t>(columns));
  const uint64_t step = archive::PeakLevelOf(answer.level).entryUnits;
  answer.columns.resize(static_cast<size_t>(columns));

  // Peak blocks read once per request; a request touches a handful of files.
  std::map<uint32_t, archive::PeakBlockEntries> blocks;
  auto entryAt = [&](const RingSpot& spot) {
    const archive::PeakEntryAddress a = archive::PeakEntryAt(answer.level, spot.minute, spot.offset);
    auto it = blocks.find(a.block);
    if (it == blocks.end()) {
      it = blocks.emplace(a.block, archive::PeakBlockEntries{}).first;
      const archive::NarrowPath path = archive::PeakBlockPath(root, logger, answer.level, a.block);
      // A path cut to fit would name another file: it reads as silence, as a missing file does.
      if (Succeeded(path.status)) archive::ReadPeakBlock(path.text, it->second);
    }
    return it->second[static_cast<size_t>(a.entry)];
  };

  // Every entry whose instant lies in a column, the first at the column's start; all of them
  // located at once, in rising order.
  std::vector<FILETIME> instants;
  std::vector<int> firstOf(static_cast<size_t>(columns) + 1, 0);
  for (int c = 0; c < columns; ++c) {
    firstOf[static_cast<size_t>(c)] = static_cast<int>(instants.size());
    const FILETIME start = edge(c), end = std::max(edge(c + 1), start + 1);
    for (FILETIME t = start; t < end; t += step) instants.push_back(t);
  }
  firstOf[static_cast<size_t>(columns)] = static_cast<int>(instants.size());
  const std::vector<std::optional<RingSpot>> spots = locate(instants);

  for (int c = 0; c < columns; ++c) {
    PeakColumn& col = answer.columns[static_cast<size_t>(c)];
    for (int i = firstOf[static_cast<size_t>(c)]; i < firstOf[static_cast<size_t>(c) + 1]; ++i) {
      const std::optional<RingSpot>& spot = spots[static_cast<size_t>(i)];
      if (!spot) continue;
      const archive::PeakEntry e = entryAt(*spot);
      if (!col.recorded) {
        col.recorded = true;
        col.max = e.max1;
        col.min = e.min1;
      } else {
        col.max = std::max(col.max, e.max1);
        col.min = std::min(col.min, e.min1);
      }
    }
  }
  return answer;
}

}  // namespace web
