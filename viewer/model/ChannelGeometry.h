#pragma once
// The viewer's fixed geometry: the ring in minutes and tenths, the display and its strips, the
// timers, the channels and how a channel's peak entries are read.
#include <cstdint>

#include "archive/ArchiveFormat.h"
#include "export/ArchiveTimeline.h"

namespace viewer {

constexpr int kMaxChannels = 8;
using archive::kRingDays;  // 42
// Viewer positions are signed ring values; the archive counts minutes unsigned.
constexpr int kRingMinutes = static_cast<int>(archive::kRingMinutes);  // 60,480
using clip::kTenthsPerMinute;  // 600
constexpr int kRingTenths = kRingMinutes * kTenthsPerMinute;  // 36,288,000
using clip::kUnitsPerTenth;  // 100-ns units
constexpr int kDisplayWidth = 600;
constexpr int kStripWidth = 75;
constexpr int kPeakCacheSlots = 5;
constexpr int kEntriesPerBlock = kDisplayWidth;  // a block is one display width, an entry a column
constexpr int kLiveTimerId = 555;
constexpr int kLiveTimerPeriodMs = 1000;
constexpr int kRefreshTimerId = 100;
constexpr int kRefreshTimerPeriodMs = 25;
constexpr int kWavSelectionLimit = 120000;           // tenths: 3 h 20 min

// How the drawing reads a 4-byte peak entry b0 b1 b2 b3 (signed) into a high and a low value.
struct ChannelDescriptor {
  int32_t loggerNumber = 0;
  int32_t peakMode = 0;  // 0 the mean of both halves, 1 the first, 2 the second
};
struct PeakReading {
  int high = 0;
  int low = 0;
};
// False for a mode other than 0, 1, 2 (which yields nothing).
bool ReadPeakEntry(int peakMode, const int8_t entry[4], PeakReading* reading);

// The recorded range in display columns: first column inside, first column outside.
struct ColumnRange {
  int first = 0;
  int end = 0;
};

}  // namespace viewer
