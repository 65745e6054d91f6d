#include "web/Peaks.h"

#include <algorithm>
#include <map>

#include "archive/ArchiveLayout.h"
#include "archive/PeakFiles.h"

namespace web {
namespace {

using platform::FILETIME;
constexpr uint64_t kTenthUnits = 1'000'000;
constexpr uint64_t kSecondUnits = 10'000'000;

// One peak file of a level and the entry in it for a spot in the ring.
struct EntryAddress {
  uint32_t block = 0;  // block number of the level
  int entry = 0;
};

EntryAddress Address(PeakLevel level, const RingSpot& spot) {
  const uint32_t m = spot.minute;
  const uint32_t secondInMinute = static_cast<uint32_t>(std::min<uint64_t>(spot.offset / kSecondUnits, 59));
  switch (level) {
    case PeakLevel::kTenth:
      return {m, static_cast<int>(std::min<uint64_t>(spot.offset / kTenthUnits, 599))};
    case PeakLevel::kSecond:
      return {m / 10, static_cast<int>((m % 10) * 60 + secondInMinute)};
    case PeakLevel::kSixSeconds:
      return {m / 60, static_cast<int>(((m % 60) * 60 + secondInMinute) / 6)};
    case PeakLevel::kDay:
      return {m / archive::kMinutesPerDay,
              static_cast<int>(((m % archive::kMinutesPerDay) * 60 + secondInMinute) / 144)};
  }
  return {};
}

archive::NarrowPath BlockPath(const std::string& root, int logger, PeakLevel level,
                              uint32_t b) {
  const int n = static_cast<int>(b);
  switch (level) {
    case PeakLevel::kTenth: {
      const archive::MinutePosition p = archive::DecodeMinuteIndex(b);
      return archive::MinutePeakPath(root, logger, p.daySlot, p.hour, p.minute);
    }
    case PeakLevel::kSecond:
      return archive::TenMinutePeakPath(root, logger, n / 144, (n / 6) % 24, n % 6);
    case PeakLevel::kSixSeconds:
      return archive::HourPeakPath(root, logger, n / 24, n % 24);
    case PeakLevel::kDay:
      return archive::DayPeakPath(root, logger, n);
  }
  return {};
}

}  // namespace

uint64_t EntryUnits(PeakLevel level) {
  switch (level) {
    case PeakLevel::kTenth: return kTenthUnits;
    case PeakLevel::kSecond: return kSecondUnits;
    case PeakLevel::kSixSeconds: return 6 * kSecondUnits;
    case PeakLevel::kDay: return 144 * kSecondUnits;
  }
  return kTenthUnits;
}

const char* LevelName(PeakLevel level) {
  switch (level) {
    case PeakLevel::kTenth: return "minute";
    case PeakLevel::kSecond: return "ten-minute";
    case PeakLevel::kSixSeconds: return "hour";
    case PeakLevel::kDay: return "day";
  }
  return "";
}

PeakLevel LevelFor(uint64_t columnUnits) {
  for (PeakLevel l : {PeakLevel::kDay, PeakLevel::kSixSeconds, PeakLevel::kSecond}) {
    if (EntryUnits(l) <= columnUnits) return l;
  }
  return PeakLevel::kTenth;
}

PeakAnswer ReadPeaks(const std::string& root, int logger, const Locator& locate, FILETIME from,
                     FILETIME to, int columns) {
  PeakAnswer answer;
  const uint64_t span = to - from;
  // The columns' edges are whole 100-ns units: column c covers [edge(c), edge(c + 1)).
  auto edge = [&](int c) { return from + static_cast<FILETIME>(span * static_cast<unsigned __int128>(c) / columns); };
  answer.level = LevelFor(span / static_cast<uint64_t>(columns));
  const uint64_t step = EntryUnits(answer.level);
  answer.columns.resize(static_cast<size_t>(columns));

  // Peak blocks read once per request; a request touches a handful of files.
  std::map<uint32_t, archive::PeakBlockEntries> blocks;
  auto entryAt = [&](const RingSpot& spot) {
    const EntryAddress a = Address(answer.level, spot);
    auto it = blocks.find(a.block);
    if (it == blocks.end()) {
      it = blocks.emplace(a.block, archive::PeakBlockEntries{}).first;
      const archive::NarrowPath path = BlockPath(root, logger, answer.level, a.block);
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
