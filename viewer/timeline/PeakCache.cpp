#include "viewer/timeline/PeakCache.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "viewer/model/RingValue.h"

namespace viewer {
namespace {

constexpr int kCentreSlot = 2;
constexpr int kLastSlot = kPeakCacheSlots - 1;

}  // namespace

PeakCache::PeakCache(ViewerHost* host, std::string root)
    : host_(host), root_(std::move(root)), book_(std::make_shared<PeakLoaderBook>()) {}

PeakCache::~PeakCache() {
  book_->receiver = nullptr;
  // A loader still running keeps its own reference and finds no receiver for its notices.
  ClearPeakCache();
}

void PeakCache::SetNoticeReceiver(std::function<void(Wnd, const PeakBlockNotice&)> receiver) {
  book_->receiver = std::move(receiver);
}

int PeakCache::RunningLoaders() const {
  return book_->runningLoaders.load(std::memory_order_acquire);
}

int PeakCache::LiveBlocks() const { return book_->liveBlocks.load(std::memory_order_acquire); }

// A new block for block number index of the source's span; null when there is no open channel
// or the block could not be made (the next fill retries).
platform::RefPtr<PeakBlock> PeakCache::NewBlock(const PeakSource& source, int64_t index) const {
  if (source.loggerNumber <= 0 || source.blockCount <= 0) return {};
  return platform::RefPtr<PeakBlock>::Adopt(PeakBlock::Create(book_, host_, root_, source.loggerNumber,
                           RingValue::Normalise(index, source.blockCount), source.blockCount,
                           source.spanMinutes));
}

std::array<PeakBlock*, kPeakCacheSlots> PeakCache::Slots() const {
  std::array<PeakBlock*, kPeakCacheSlots> slots{};
  for (int k = 0; k < kPeakCacheSlots; ++k) slots[k] = slots_[k].get();
  return slots;
}

void PeakCache::FillPeakCache(const PeakSource& source, int c) {
  for (int k = 0; k < kPeakCacheSlots; ++k) {
    if (!slots_[k]) slots_[k] = NewBlock(source, int64_t{c} + k - kCentreSlot);
  }
}

void PeakCache::FollowPeakCache(const PeakSource& source, int fromBlock, int toBlock,
                                bool forward) {
  const int count = source.blockCount;
  if (count <= 0) return;
  int c = RingValue::Normalise(fromBlock, count);
  const int target = RingValue::Normalise(toBlock, count);
  while (c != target) {
    c = RingValue::Normalise(int64_t{c} + (forward ? 1 : -1), count);
    FollowOneBlock(source, c, forward);
  }
}

void PeakCache::FollowOneBlock(const PeakSource& source, int centreAfterStep, bool forward) {
  if (forward) {
    slots_[0].reset();
    std::move(slots_ + 1, slots_ + kPeakCacheSlots, slots_);
    slots_[kLastSlot] = NewBlock(source, int64_t{centreAfterStep} + kLastSlot - kCentreSlot);
  } else {
    slots_[kLastSlot].reset();
    std::move_backward(slots_, slots_ + kLastSlot, slots_ + kPeakCacheSlots);
    slots_[0] = NewBlock(source, int64_t{centreAfterStep} - kCentreSlot);
  }
}

void PeakCache::ShiftPeakCache(int n) {
  // Walking in the direction of n moves every kept block before its old slot is reached, so no
  // block is released while it is still wanted.
  if (n > 0) {
    for (int k = 0; k < kPeakCacheSlots; ++k) {
      slots_[k].reset();
      if (int64_t{k} + n <= kLastSlot) std::swap(slots_[k], slots_[k + n]);
    }
  } else if (n < 0) {
    for (int k = kLastSlot; k >= 0; --k) {
      slots_[k].reset();
      if (int64_t{k} + n >= 0) std::swap(slots_[k], slots_[k + n]);
    }
  }
}

void PeakCache::ReloadPeakBlock(int blockIndex) {
  for (const platform::RefPtr<PeakBlock>& block : slots_) {
    if (block && block->blockIndex == blockIndex) (void)block->StartLoader();
  }
}

void PeakCache::ClearPeakCache() {
  for (platform::RefPtr<PeakBlock>& block : slots_) block.reset();
}

}  // namespace viewer
