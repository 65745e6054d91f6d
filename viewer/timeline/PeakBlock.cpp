#include "viewer/timeline/PeakBlock.h"

#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "archive/ArchiveLayout.h"
#include "viewer/model/ViewerHost.h"

namespace viewer {
namespace {

// The three waveform windows that repaint a finished block, in the order they are told.
constexpr Wnd kNoticeWindows[] = {Wnd::Display, Wnd::Preview, Wnd::Postview};

void PostNotices(ViewerHost* host, const std::shared_ptr<PeakLoaderBook>& book,
                 const PeakBlockNotice& notice) {
  if (!host) return;
  for (const Wnd window : kNoticeWindows) {
    // The receiver is looked at on the GUI thread, where the cache lives and goes.
    host->Post([book, window, notice] {
      if (book->receiver) book->receiver(window, notice);
    });
  }
}

}  // namespace

PeakBlock::PeakBlock(std::shared_ptr<PeakLoaderBook> book, ViewerHost* host,
                     const std::string& root, int loggerNumber, int blockIndex, int blockCount,
                     int spanMinutes)
    : loggerNumber(loggerNumber),
      blockIndex(blockIndex),
      blockCount(blockCount),
      spanMinutes(spanMinutes),
      book_(std::move(book)),
      host_(host),
      root_(root) {
  book_->liveBlocks.fetch_add(1, std::memory_order_acq_rel);
}

PeakBlock::~PeakBlock() { book_->liveBlocks.fetch_sub(1, std::memory_order_acq_rel); }

PeakBlock* PeakBlock::Create(std::shared_ptr<PeakLoaderBook> book, ViewerHost* host,
                             const std::string& root, int loggerNumber, int blockIndex,
                             int blockCount, int spanMinutes) {
  PeakBlock* block = new (std::nothrow)
      PeakBlock(std::move(book), host, root, loggerNumber, blockIndex, blockCount, spanMinutes);
  if (!block) return nullptr;
  // A block that can never be loaded would stay silent for good; without it the slot stays
  // empty and the next fill tries again.
  if (!block->StartLoader()) {
    block->Release();
    return nullptr;
  }
  return block;
}

void PeakBlock::Release() {
  if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool PeakBlock::StartLoader() {
  AddRef();
  book_->runningLoaders.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread(&PeakBlock::Load, this).detach();
  } catch (const std::system_error&) {
    book_->runningLoaders.fetch_sub(1, std::memory_order_acq_rel);
    Release();
    return false;
  }
  return true;
}

archive::PeakEntry PeakBlock::Entry(int i) const {
  if (i < 0 || i >= archive::kEntriesPerFile) return {};
  std::lock_guard<std::mutex> guard(lock_);
  return entries_[i];
}

float PeakBlock::ShortTermEnergy(int i) const {
  if (i < 0 || i >= archive::kEntriesPerFile) return archive::kNoEnergy;
  std::lock_guard<std::mutex> guard(lock_);
  return loudness_[i];
}

BlockLoudness PeakBlock::NoLoudness() {
  BlockLoudness none;
  none.fill(archive::kNoEnergy);
  return none;
}

archive::PeakBlockEntries PeakBlock::Entries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_;
}

HRESULT PeakBlock::FormatPeakPath(const std::string& root, int loggerNumber, int blockIndex,
                                  int spanMinutes, char* path) {
  const std::optional<archive::PeakLevel> level = archive::PeakLevelForSpan(spanMinutes);
  if (!level || blockIndex < 0) {
    path[0] = '\0';
    return E_INVALIDARG;
  }
  const archive::NarrowPath formatted =
      archive::PeakBlockPath(root, loggerNumber, *level, static_cast<uint32_t>(blockIndex));
  std::memcpy(path, formatted.text, sizeof(formatted.text));
  return formatted.status;
}

void PeakBlock::Load() {
  // The block's own span, not the program-wide one: that belongs to the GUI thread, and the two
  // differ only once the block has left the cache.
  char path[platform::kMaxPath];
  const HRESULT formatted = FormatPeakPath(root_, loggerNumber, blockIndex, spanMinutes, path);
  if (Succeeded(formatted)) {
    // Read outside the lock, publish whole: a paint sees the old entries or the new ones.
    archive::PeakBlockEntries fresh;
    archive::ReadPeakBlock(path, fresh);
    std::lock_guard<std::mutex> guard(lock_);
    entries_ = fresh;
  }
  // A path that did not fit leaves the entries as they were; the notices go out as usual.

  ViewerHost* const host = host_;
  const std::shared_ptr<PeakLoaderBook> book = book_;
  const PeakBlockNotice notice{blockIndex, blockCount};
  // The peaks are shown at once; the loudness files (up to one a column) follow, and the
  // windows are told again when they changed what the block shows. A block the cache has let
  // go of meanwhile skips them: this loader holds its last reference.
  bool loudnessChanged = false;
  if (refCount.load(std::memory_order_acquire) > 1) {
    PostNotices(host, book, notice);
    const BlockLoudness loudness = ReadBlockLoudness(root_, loggerNumber, blockIndex, spanMinutes);
    std::lock_guard<std::mutex> guard(lock_);
    loudnessChanged = loudness != loudness_;
    loudness_ = loudness;
  }
  // After this release the block may be gone: only the copies above are used.
  if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The block left the cache while it was being read: nobody wants the notices.
    delete this;
  } else if (loudnessChanged) {
    PostNotices(host, book, notice);
  }
  // Last: once the count says no loader runs, no loader touches the host or a block.
  book->runningLoaders.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace viewer
