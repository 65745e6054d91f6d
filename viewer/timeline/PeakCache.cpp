// The channel's five peak blocks around the block of currentPos: slot k holds block c + k - 2
// (modulo the blocks of the span), a null slot a block still to be created. The cache owns one
// reference to every block it holds.
#include <algorithm>
#include <cstdint>

#include "archive/ArchiveLayout.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/LoggerChannel.h"
#include "viewer/timeline/PeakBlock.h"

namespace viewer {
namespace {

constexpr int kCentreSlot = 2;
constexpr int kLastSlot = kPeakCacheSlots - 1;
constexpr int kEntriesPerBlock = 600;

// Columns of a finished block in each waveform window, relative to the column c of the block's
// first entry in the display: the preview strip continues the display on the right, the
// postview strip precedes it on the left.
struct NoticeColumns {
  int fromOffset;
  int toOffset;
  int width;
};
constexpr NoticeColumns kDisplayColumns{0, kEntriesPerBlock, kDisplayWidth};
constexpr NoticeColumns kPreviewColumns{-kEntriesPerBlock, 0, kStripWidth};
constexpr NoticeColumns kPostviewColumns{kStripWidth, kStripWidth + kEntriesPerBlock, kStripWidth};

// Shortest signed distance of d modulo m, halves truncating.
int64_t Shortest(int64_t d, int64_t m) {
  const int64_t half = m / 2;
  if (d > half) return d - m;
  if (d < -half) return d + m;
  return d;
}

}  // namespace

int LoggerChannel::BlockCount() const { return SpanMinutes > 0 ? ringMinutes / SpanMinutes : 0; }

namespace {

// A new block for block number index of the current span, for the selected channel's logger;
// null when no channel is selected or the block could not be made (the next fill retries).
PeakBlock* NewBlock(const LoggerChannel& channel, int64_t index) {
  if (channel.selectedChannel < 1 || channel.selectedChannel > kMaxChannels) return nullptr;
  const int count = channel.BlockCount();
  if (count <= 0) return nullptr;
  return PeakBlock::Create(channel.host, channel.root,
                           channel.channels[channel.selectedChannel].loggerNumber,
                           RingValue::Normalise(index, count), count, SpanMinutes);
}

int CentreBlock(const LoggerChannel& channel) {
  return channel.currentPos.scaledDown(SpanMinutes * kTenthsPerMinute).value;
}

}  // namespace

void LoggerChannel::FillPeakCache() {
  if (selectedChannel == 0) return;
  const int c = CentreBlock(*this);
  for (int k = 0; k < kPeakCacheSlots; ++k) {
    if (!peakCache[k]) peakCache[k] = NewBlock(*this, int64_t{c} + k - kCentreSlot);
  }
}

void LoggerChannel::FollowPeakCache(int fromBlock, int toBlock, bool forward) {
  const int count = BlockCount();
  if (count <= 0) return;
  int c = RingValue::Normalise(fromBlock, count);
  const int target = RingValue::Normalise(toBlock, count);
  while (c != target) {
    c = RingValue::Normalise(int64_t{c} + (forward ? 1 : -1), count);
    FollowOneBlock(c, forward);
  }
}

void LoggerChannel::FollowOneBlock(int centreAfterStep, bool forward) {
  if (forward) {
    if (peakCache[0]) peakCache[0]->Release();
    std::move(peakCache + 1, peakCache + kPeakCacheSlots, peakCache);
    peakCache[kLastSlot] = NewBlock(*this, int64_t{centreAfterStep} + kLastSlot - kCentreSlot);
  } else {
    if (peakCache[kLastSlot]) peakCache[kLastSlot]->Release();
    std::move_backward(peakCache, peakCache + kLastSlot, peakCache + kPeakCacheSlots);
    peakCache[0] = NewBlock(*this, int64_t{centreAfterStep} - kCentreSlot);
  }
}

void LoggerChannel::ShiftPeakCache(int n) {
  // Slot k takes what slot k + n held. Walking in the direction of n moves every kept block
  // before its old slot is reached, so no block is released while it is still wanted.
  if (n > 0) {
    for (int k = 0; k < kPeakCacheSlots; ++k) {
      if (peakCache[k]) peakCache[k]->Release();
      peakCache[k] = nullptr;
      if (int64_t{k} + n <= kLastSlot) std::swap(peakCache[k], peakCache[k + n]);
    }
  } else if (n < 0) {
    for (int k = kLastSlot; k >= 0; --k) {
      if (peakCache[k]) peakCache[k]->Release();
      peakCache[k] = nullptr;
      if (int64_t{k} + n >= 0) std::swap(peakCache[k], peakCache[k + n]);
    }
  }
}

void LoggerChannel::ReloadPeakBlock(int blockIndex) {
  for (PeakBlock* block : peakCache) {
    if (block && block->blockIndex == blockIndex) (void)block->StartLoader();
  }
}

void LoggerChannel::ClearPeakCache() {
  for (PeakBlock*& block : peakCache) {
    if (block) block->Release();
    block = nullptr;
  }
}

int LoggerChannel::BlockColumn(int blockIndex, int blockCount) const {
  if (SpanMinutes <= 0) return currentX;
  const int64_t pixelsInRing = int64_t{blockCount} * kEntriesPerBlock;
  const int64_t p =
      RingValue::Normalise(currentPos.value / SpanMinutes, currentPos.modulus / SpanMinutes);
  const int64_t q = pixelsInRing > 0 ? RingValue::Normalise(int64_t{blockIndex} * kEntriesPerBlock,
                                                            static_cast<int32_t>(pixelsInRing))
                                     : 0;
  return static_cast<int>(currentX + Shortest(q - p, pixelsInRing));
}

void LoggerChannel::OnPeakBlockReady(Wnd window, const PeakBlockNotice& notice) {
  NoticeColumns columns;
  switch (window) {
    case Wnd::Display:
      columns = kDisplayColumns;
      break;
    case Wnd::Preview:
      columns = kPreviewColumns;
      break;
    case Wnd::Postview:
      columns = kPostviewColumns;
      break;
    default:
      return;
  }
  const int64_t c = BlockColumn(notice.blockIndex, notice.blockCount);
  const int64_t left = std::max<int64_t>(c + columns.fromOffset, 0);
  const int64_t right = std::min<int64_t>(c + columns.toOffset, columns.width);
  if (left >= right) return;
  host->InvalidateColumns(window, static_cast<int>(left), static_cast<int>(right), true);
}

}  // namespace viewer
