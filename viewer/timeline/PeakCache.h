#pragma once
// The five peak blocks around the block of the current position: slot k holds block c + k - 2
// (modulo the blocks of the span), a null slot a block still to be created. The cache owns one
// reference to every block it holds; the blocks' loaders report to it through its book, which
// outlives it while a load is still reading.
#include <array>
#include <memory>
#include <string>

#include "platform/RefPtr.h"
#include "viewer/model/ChannelGeometry.h"
#include "viewer/timeline/PeakBlock.h"

namespace viewer {

// Which blocks the cache holds: the logger's peak files at a span, `blockCount` blocks around
// the ring. A logger number of 0 stands for no open channel: no block is made.
struct PeakSource {
  int loggerNumber = 0;
  int blockCount = 0;
  int spanMinutes = 1;
};

class PeakCache {
 public:
  PeakCache(ViewerHost* host, std::string root);
  // Lets go of every block; notices of loads still running find no receiver.
  ~PeakCache();
  PeakCache(const PeakCache&) = delete;
  PeakCache& operator=(const PeakCache&) = delete;

  // Where the notices of finished loads go, on the GUI thread.
  void SetNoticeReceiver(std::function<void(Wnd, const PeakBlockNotice&)> receiver);

  PeakBlock* operator[](int slot) const { return slots_[slot].get(); }
  // The five slots as they stand (null where no block is held); the cache keeps the references.
  std::array<PeakBlock*, kPeakCacheSlots> Slots() const;

  // Creates the blocks missing around centre block c.
  void FillPeakCache(const PeakSource& source, int c);
  // The centre walks from block `fromBlock` to `toBlock` one block at a time, forward or back.
  void FollowPeakCache(const PeakSource& source, int fromBlock, int toBlock, bool forward);
  // One step: the block leaving the window goes, the one entering it is created.
  void FollowOneBlock(const PeakSource& source, int centreAfterStep, bool forward);
  // Slot k takes what slot k + n held; slots left without a block are emptied.
  void ShiftPeakCache(int n);
  // Reads the block of that number again where the cache holds it.
  void ReloadPeakBlock(int blockIndex);
  void ClearPeakCache();

  // Loader runs still going, and blocks in existence (in a slot or held by a loader only).
  int RunningLoaders() const;
  int LiveBlocks() const;
  // The book, for whoever must wait for the loaders after the cache has gone.
  std::shared_ptr<const PeakLoaderBook> Book() const { return book_; }

 private:
  platform::RefPtr<PeakBlock> NewBlock(const PeakSource& source, int64_t index) const;

  ViewerHost* host_;
  std::string root_;
  std::shared_ptr<PeakLoaderBook> book_;
  platform::RefPtr<PeakBlock> slots_[kPeakCacheSlots];
};

}  // namespace viewer
