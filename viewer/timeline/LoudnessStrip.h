#pragma once
// The short-term loudness along the foot of the waveform windows: a thin line in a lane of
// kLoudnessRows rows at the bottom of each window, 1 LU a row from 9 LU above the station's
// target down to 15 LU below it, with the target as a dotted row. The figures are the
// recorder's own, from the loudness files it stores beside the minutes; the peak blocks'
// loaders read them after the peaks, one value per peak entry, so the paint never reads a file.
// A column whose minute has no valid loudness file (recorded before loudness was stored,
// damaged, or the minute still being recorded) shows nothing.
#include <array>
#include <string>

#include "archive/Loudness.h"
#include "archive/PeakFiles.h"

// No Qt header here: the peak blocks, which hold the values, are shared with the loaders.
class QPainter;
class QRect;

namespace viewer {

inline constexpr int kLoudnessRows = 25;
inline constexpr double kLoudnessAboveTarget = 9.0;  // LU at the lane's top row
inline constexpr unsigned kLoudnessLineColour = 0xFF00E6FFu;    // qRgb(0, 230, 255)
inline constexpr unsigned kLoudnessTargetColour = 0xFFA0A0A0u;  // qRgb(160, 160, 160)
inline constexpr int kLoudnessTargetDots = 3;  // one column in three

// A block's short-term loudness, entry by entry: the mean energy of the stored short-term
// values in the entry's tenths, archive::kNoEnergy where nothing is stored.
using BlockLoudness = std::array<float, archive::kEntriesPerFile>;

// Reads the loudness files of block `blockIndex` at `spanMinutes` minutes a block. Up to the
// Hour span every minute of the block is read once; at the Day span (2.4 minutes a column) only
// the minute where each column starts, a file a column instead of 1,440 a block.
BlockLoudness ReadBlockLoudness(const std::string& root, int loggerNumber, int blockIndex,
                                int spanMinutes);

// The lane's row (0 its top, kLoudnessRows - 1 its bottom) of a short-term energy against the
// target in LUFS: louder than the top and quieter than the bottom (silence too) stay at the edge.
int LoudnessRow(double energy, double target);

// Columns left .. left + energies.size() - 1 of a window: the line through the values that are
// there, and the target's row under them. Nothing for a column without a value.
void PaintLoudnessStrip(QPainter& dc, const QRect& client, int left, const float* energies,
                        int count, double target);

}  // namespace viewer
