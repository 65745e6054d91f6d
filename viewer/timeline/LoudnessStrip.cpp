#include "viewer/timeline/LoudnessStrip.h"

#include <QColor>
#include <QPainter>
#include <QRect>
#include <algorithm>
#include <cmath>
#include <optional>

#include "archive/ArchiveLayout.h"

namespace viewer {

BlockLoudness ReadBlockLoudness(const std::string& root, int loggerNumber, int blockIndex,
                                int spanMinutes) {
  BlockLoudness energies;
  energies.fill(archive::kNoEnergy);
  if (spanMinutes <= 0 || blockIndex < 0) return energies;
  const int64_t tenthsPerEntry = spanMinutes;
  int64_t readMinute = -1;  // the minute in `minute`, from the block's start
  std::optional<archive::MinuteLoudness> minute;
  for (int e = 0; e < archive::kEntriesPerFile; ++e) {
    const int64_t first = int64_t{e} * tenthsPerEntry;  // tenths from the block's start
    const int64_t m = first / archive::kTenthsPerMinute;
    if (m != readMinute) {
      readMinute = m;
      const uint64_t index = uint64_t(blockIndex) * uint64_t(spanMinutes) + uint64_t(m);
      const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(index));
      const archive::NarrowPath path =
          archive::MinuteLoudnessPath(root, loggerNumber, p.daySlot, p.hour, p.minute);
      minute.reset();
      if (Succeeded(path.status)) minute = archive::ReadLoudnessFile(path.text);
    }
    if (!minute) continue;
    // The entry's tenths inside that minute (all of them, but at the Day span).
    const int from = static_cast<int>(first % archive::kTenthsPerMinute);
    const int to = static_cast<int>(std::min<int64_t>(from + tenthsPerEntry, archive::kTenthsPerMinute));
    double sum = 0.0;
    int count = 0;
    for (int t = from; t < to; ++t) {
      const archive::LoudnessTenth& tenth = minute->tenths[t];
      if (!tenth.HasShortTerm()) continue;
      sum += tenth.shortTerm;
      ++count;
    }
    if (count > 0) energies[e] = static_cast<float>(sum / count);
  }
  return energies;
}

int LoudnessRow(double energy, double target) {
  const double lufs = archive::EnergyToLufs(energy);
  if (!(lufs > -HUGE_VAL)) return kLoudnessRows - 1;  // silence
  const double row = std::round(target + kLoudnessAboveTarget - lufs);
  return static_cast<int>(std::clamp(row, 0.0, double{kLoudnessRows - 1}));
}

void PaintLoudnessStrip(QPainter& dc, const QRect& client, int left, const float* energies,
                        int count, double target) {
  const int top = client.bottom() + 1 - kLoudnessRows;
  if (top < client.top()) return;  // no room for the lane
  const QColor line(kLoudnessLineColour);
  const QColor reference(kLoudnessTargetColour);
  const int targetRow = static_cast<int>(std::lround(kLoudnessAboveTarget));
  int previous = -1;  // the row of the column before, -1 without a value there
  for (int i = 0; i < count; ++i) {
    const int x = left + i;
    if (energies[i] < 0.0f) {
      previous = -1;
      continue;
    }
    if (x % kLoudnessTargetDots == 0) dc.fillRect(x, top + targetRow, 1, 1, reference);
    const int row = LoudnessRow(energies[i], target);
    // A step from the column before is joined by a vertical run, so the line stays unbroken.
    const int from = previous < 0 ? row : std::min(previous, row);
    const int to = previous < 0 ? row : std::max(previous, row);
    dc.fillRect(x, top + from, 1, to - from + 1, line);
    previous = row;
  }
}

}  // namespace viewer
