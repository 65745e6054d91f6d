#pragma once
// One peak file of the current span, shared between the GUI thread and its loader threads by an
// interlocked reference count. The loader reads into a private buffer and publishes it under a
// lock, so a paint that overlaps a load sees either the old or the new entries, never a mix,
// and the notices are posted only after the new entries are in place.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "archive/PeakFiles.h"
#include "platform/Status.h"
#include "viewer/timeline/LoudnessStrip.h"
#include "viewer/model/ViewerHost.h"

namespace viewer {


// What WM_PEAKBLOCK_READY (WM_APP + 1) carries to each waveform window, by value.
struct PeakBlockNotice {
  int32_t blockIndex = 0;
  int32_t blockCount = 0;
};

// What the blocks of one cache share with the cache: how many exist and how many loader runs
// are going, and where a finished block's notices go. The blocks and their loaders hold it too,
// since a load may still be reading when the cache has gone.
struct PeakLoaderBook {
  std::atomic<int> runningLoaders{0};
  std::atomic<int> liveBlocks{0};
  // GUI thread only: receives each notice; empty once the cache has gone.
  std::function<void(Wnd, const PeakBlockNotice&)> receiver;
};

class PeakBlock {
 public:
  // Stores the values, refCount 1 (the caller's, for its cache slot), zero entries, then takes a
  // second reference for a loader and starts it. Never waits for the load. spanMinutes is the
  // span the block was made for; host carries the notices to the GUI thread, where the book's
  // receiver takes them.
  static PeakBlock* Create(std::shared_ptr<PeakLoaderBook> book, ViewerHost* host,
                           const std::string& root, int loggerNumber, int blockIndex,
                           int blockCount, int spanMinutes);

  void AddRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
  // The caller that brings the count to 0 destroys the block.
  void Release();

  // Starts one more loader run on this block (the reload of a completed minute): takes the
  // loader's reference itself. False when no thread could be started (the reference is
  // given back and the block keeps its entries).
  [[nodiscard]] bool StartLoader();

  // A copy of entry i (0..599) taken under the block's lock.
  archive::PeakEntry Entry(int i) const;
  // A copy of all 600 entries taken under the block's lock.
  archive::PeakBlockEntries Entries() const;
  // The short-term loudness energy of entry i, archive::kNoEnergy where none is stored (or not
  // read yet: the loader reads the loudness files after the peaks, and tells again).
  float ShortTermEnergy(int i) const;

  const int32_t loggerNumber;
  const int32_t blockIndex;
  const int32_t blockCount;
  const int32_t spanMinutes;
  std::atomic<int32_t> refCount{1};

  // Path of the block's peak file for its span (bounded formatting; status returned).
  [[nodiscard]] static HRESULT FormatPeakPath(const std::string& root, int loggerNumber, int blockIndex,
                                int spanMinutes, char* path);

 private:
  PeakBlock(std::shared_ptr<PeakLoaderBook> book, ViewerHost* host, const std::string& root,
            int loggerNumber, int blockIndex, int blockCount, int spanMinutes);
  ~PeakBlock();
  void Load();  // the loader thread's body

  std::shared_ptr<PeakLoaderBook> book_;
  ViewerHost* host_;
  std::string root_;
  mutable std::mutex lock_;
  archive::PeakBlockEntries entries_{};
  BlockLoudness loudness_ = NoLoudness();
  static BlockLoudness NoLoudness();
};

}  // namespace viewer
