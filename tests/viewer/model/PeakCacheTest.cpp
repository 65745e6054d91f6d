/*
 * Drives a channel's five-slot cache of peak blocks from file names to repainted columns. A test
 * sets the current position, FillPeakCache picks the blocks around it, loader threads read their
 * files, and each finished load posts notices that turn into column repaints when the host is
 * pumped. Loaders hold references to their blocks and run beside the test, so tests that look at
 * loaded entries, reference counts or posted notices first wait for them. The last tests skip the
 * files and check the column arithmetic that places a block on screen.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/viewer/model/ChannelFixture.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

using testsupport::ChannelFixture;
using testsupport::ColumnsCall;
using testsupport::Entries;

constexpr int kTenths = kTenthsPerMinute;

class PeakCacheTest : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    OpenForTest();
  }
  // Puts currentPos at the start of block c of the current span.
  void CentreOn(int c) {
    // Ring positions count tenths of a second. At span 10, block 6047 starts at 6047 * 10 * 600 =
    // 36,282,000, the last block before the ring's end at 36,288,000.
    testsupport::Arrange(*channel).view.currentPos.value = c * ui.SpanMinutes * kTenths;
  }
  // Block indexes start at 0, so -1 can stand for an empty slot without being mistaken for a
  // block.
  std::vector<int> SlotBlocks() const {
    std::vector<int> blocks;
    for (const PeakBlock* slot : channel->peaks().Slots())
      blocks.push_back(slot ? slot->blockIndex : -1);
    return blocks;
  }
};

TEST_F(PeakCacheTest, PeakFilePathsOfTheFourSpans) {
  // Minute 7 of hour 14 of day slot 3.
  const int minuteIndex = 3 * 1440 + 14 * 60 + 7;
  struct Case {
    int span, block;
    const char* tail;
  };
  // The minute is 3 * 1440 + 847 = 5167, so it lies in ten-minute block 516 and hour block 86.
  // Block 516 starts at minute 5160, which is 14:00 of day slot 3, hence file 0 of hour 14. The
  // later rows are the last blocks of the ring: 6047 * 10 = 60470 is 23:50 of day slot 41, hence
  // file 5.
  const Case cases[] = {
      {1, minuteIndex, "/logger1/3/14/7.pkm"},
      {10, minuteIndex / 10, "/logger1/3/14/0.pkt"},
      {60, minuteIndex / 60, "/logger1/3/14.pkh"},
      {1440, 3, "/logger1/3.pkd"},
      {1, 60479, "/logger1/41/23/59.pkm"},
      {10, 6047, "/logger1/41/23/5.pkt"},
      {60, 1007, "/logger1/41/23.pkh"},
  };
  for (const Case& c : cases) {
    char path[platform::kMaxPath];
    EXPECT_EQ(PeakBlock::FormatPeakPath("/r", 1, c.block, c.span, path), S_OK);
    EXPECT_EQ(std::string(path), std::string("/r") + c.tail) << "span " << c.span;
  }
  char path[platform::kMaxPath];
  EXPECT_EQ(PeakBlock::FormatPeakPath("/r", 1, 0, 7, path), E_INVALIDARG) << "no span of 7";
  // The failed call still leaves a terminated string in the buffer, so its length can be measured
  // below.
  EXPECT_EQ(PeakBlock::FormatPeakPath(std::string(300, 'a'), 1, 0, 1, path),
            STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(path).size(), 260u) << "a path that does not fit is cut";
}

TEST_F(PeakCacheTest, FillHoldsTheFiveBlocksAroundTheCurrentPosition) {
  struct Case {
    int span, centre, blockCount;
    std::vector<int> blocks;
  };
  // The block count is the ring's 60,480 minutes divided by the span, and neighbours are taken
  // modulo that count. At span 1440 there are 42 blocks, so two before block 0 is 40; at span 10,
  // one after 6047 is 0.
  const Case cases[] = {
      {1, 100, 60480, {98, 99, 100, 101, 102}},
      {1440, 0, 42, {40, 41, 0, 1, 2}},
      {10, 6047, 6048, {6045, 6046, 6047, 0, 1}},
      {60, 500, 1008, {498, 499, 500, 501, 502}},
  };
  for (const Case& c : cases) {
    ui.SpanMinutes = c.span;
    CentreOn(c.centre);
    channel->FillPeakCache();
    EXPECT_EQ(SlotBlocks(), c.blocks) << "span " << c.span;
    for (const PeakBlock* slot : channel->peaks().Slots()) {
      EXPECT_EQ(slot->blockCount, c.blockCount) << "span " << c.span;
      EXPECT_EQ(slot->spanMinutes, c.span);
      EXPECT_EQ(slot->loggerNumber, 1);
    }
    // A fill leaves occupied slots alone, so without this the next case would still see the blocks
    // of the previous span.
    channel->ClearPeakCache();
  }
}

TEST_F(PeakCacheTest, FillOnlyFillsEmptySlotsAndOnlyWithAChannel) {
  CentreOn(100);
  channel->selectedChannel = 0;
  channel->FillPeakCache();
  EXPECT_EQ(SlotBlocks(), (std::vector<int>{-1, -1, -1, -1, -1})) << "no channel, no blocks";

  channel->selectedChannel = 1;
  channel->FillPeakCache();
  // Slot 2 is the centre. Comparing the pointer rather than the block index shows that the second
  // fill did not swap in another object for the same block.
  PeakBlock* centre = channel->peaks()[2];
  channel->FillPeakCache();
  EXPECT_EQ(channel->peaks()[2], centre) << "a filled slot is left as it is";
}

TEST_F(PeakCacheTest, FollowAcrossTwoBlocksBringsTwoNewBlocks) {
  CentreOn(100);
  channel->FillPeakCache();
  std::array<PeakBlock*, kPeakCacheSlots> before = channel->peaks().Slots();

  // The arguments are the old block, the new block and the direction. The test leaves currentPos
  // at block 100, yet blocks 103 and 104 must arrive, so the cache is centred on the block passed
  // in.
  channel->FollowPeakCache(100, 102, true);
  EXPECT_EQ(SlotBlocks(), (std::vector<int>{100, 101, 102, 103, 104}));
  // Moving on by two puts the old centre, block 100, in slot 0. The same objects must move along,
  // so that blocks already held are not loaded again.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(channel->peaks()[k], before[k + 2]) << "kept slot " << k;

  before = channel->peaks().Slots();
  channel->FollowPeakCache(102, 100, false);
  EXPECT_EQ(SlotBlocks(), (std::vector<int>{98, 99, 100, 101, 102}));
  for (int k = 2; k < 5; ++k) EXPECT_EQ(channel->peaks()[k], before[k - 2]) << "kept slot " << k;
}

TEST_F(PeakCacheTest, FollowWrapsAtTheRingEnd) {
  ui.SpanMinutes = 1440;
  CentreOn(41);
  channel->FillPeakCache();
  // Block 0 directly follows block 41 on the ring of 42, so this is a single step forward although
  // the index drops by 41. The step back below crosses the same seam the other way.
  channel->FollowPeakCache(41, 0, true);
  EXPECT_EQ(SlotBlocks(), (std::vector<int>{40, 41, 0, 1, 2}));
  channel->FollowPeakCache(0, 41, false);
  EXPECT_EQ(SlotBlocks(), (std::vector<int>{39, 40, 41, 0, 1}));
}

TEST_F(PeakCacheTest, ShiftMovesKeptBlocksAndReleasesTheRest) {
  struct Case {
    int n;
    std::vector<int> fromSlot;  // slot k now holds what this slot held, -1 for none
  };
  // A positive shift moves blocks towards slot 0 and a negative one away from it. From five slots
  // on, in either direction, nothing is left to keep. Emptied slots stay null, because the shift
  // itself loads nothing.
  const Case cases[] = {
      {2, {2, 3, 4, -1, -1}}, {-2, {-1, -1, 0, 1, 2}}, {1, {1, 2, 3, 4, -1}},
      {5, {-1, -1, -1, -1, -1}}, {-7, {-1, -1, -1, -1, -1}}, {0, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    CentreOn(100);
    channel->FillPeakCache();
    // A running loader holds a reference of its own, which would upset the exact counts checked
    // below.
    ASSERT_TRUE(testsupport::WaitForPeakLoaders(channel->peaks()));
    const std::array<PeakBlock*, kPeakCacheSlots> before = channel->peaks().Slots();
    // This also keeps a released block's memory valid, so that its count can still be read after
    // the shift.
    for (PeakBlock* b : before) b->AddRef();  // the test's own, to see what the cache let go

    testsupport::Arrange(*channel).peaks.ShiftPeakCache(c.n);
    for (int k = 0; k < kPeakCacheSlots; ++k) {
      PeakBlock* want = c.fromSlot[k] < 0 ? nullptr : before[c.fromSlot[k]];
      EXPECT_EQ(channel->peaks()[k], want) << "shift " << c.n << " slot " << k;
    }
    for (int k = 0; k < kPeakCacheSlots; ++k) {
      const bool kept = std::count(c.fromSlot.begin(), c.fromSlot.end(), k) == 1;
      // A kept block has two references, the cache's and the test's. A released one is down to the
      // test's; 0 would mean it was released twice, and 2 that it leaked.
      EXPECT_EQ(before[k]->refCount.load(), kept ? 2 : 1)
          << "shift " << c.n << ": old slot " << k << (kept ? " kept" : " released") << " once";
    }
    // The cache drops its references first and the test then drops the last ones, so each case
    // starts with empty slots and the live count ends at 0.
    channel->ClearPeakCache();
    for (PeakBlock* b : before) b->Release();
  }
  EXPECT_EQ(channel->peaks().LiveBlocks(), 0);
}

TEST_F(PeakCacheTest, MissingFileReadsAsZerosShortFileHasZerosBeyond) {
  CentreOn(100);
  // An entry is four bytes and covers a tenth of a second, so 350 entries end at index 349 of the
  // block's 600.
  WritePeakFile(100, 1, Entries(350, 10, -10, 20, -20));  // 1,400 bytes: 35 seconds
  WritePeakFile(101, 1, Entries(600, 1, 2, 3, 4) + "extra bytes past the block");
  channel->FillPeakCache();
  Settle();
  // Slot 2 holds block 100 and slot 3 block 101. Slot 1 holds block 99, for which no file was
  // written.
  const archive::PeakBlockEntries shortOne = channel->peaks()[2]->Entries();
  EXPECT_EQ(shortOne[349].max1, 10);
  EXPECT_EQ(shortOne[349].min2, -20);
  EXPECT_EQ(shortOne[350].max1, 0) << "beyond a short file";
  EXPECT_EQ(shortOne[599].min2, 0) << "beyond a short file";
  const archive::PeakBlockEntries full = channel->peaks()[3]->Entries();
  EXPECT_EQ(full[599].min2, 4);
  for (const archive::PeakEntry& e : channel->peaks()[1]->Entries()) {
    // The OR of the four values is 0 exactly when all of them are.
    ASSERT_EQ(e.max1 | e.min1 | e.max2 | e.min2, 0) << "a missing file is silence";
  }
}

TEST_F(PeakCacheTest, EveryLoadNotifiesTheThreeWaveformWindows) {
  // currentX 0 at the start of block 100: block 100 fills the display, block 101 the preview
  // strip and block 99 the postview strip.
  CentreOn(100);
  channel->FillPeakCache();
  ASSERT_TRUE(testsupport::WaitForPeakLoaders(channel->peaks()));
  // Blocks 98 and 102 post their notices too. Whether a block is on screen is decided when the
  // notice is handled, not when it is posted.
  EXPECT_EQ(host.PostedCount(), 15u) << "three notices for each of five blocks";
  host.Pump();
  const std::vector<ColumnsCall> expected = {
      {Wnd::Postview, 0, 75, true}, {Wnd::Display, 0, 600, true}, {Wnd::Preview, 0, 75, true}};
  ASSERT_EQ(host.columns.size(), 3u) << "only blocks 99, 100 and 101 are on screen";
  // The loaders finish in no fixed order, so the calls are looked up instead of compared in
  // sequence.
  for (const ColumnsCall& call : expected) {
    EXPECT_NE(std::find(host.columns.begin(), host.columns.end(), call), host.columns.end())
        << "window " << static_cast<int>(call.window) << " repainted";
  }

  // One block across the display's right part and the preview strip: display first.
  host.ClearCalls();
  // Block 100 now starts at column 550 and runs to 1150. The display shows columns up to 600, so
  // it repaints 550..600, and the preview strip that follows it is covered in full.
  testsupport::Arrange(*channel).view.currentX = 550;
  testsupport::Arrange(*channel).peaks.ReloadPeakBlock(100);
  Settle();
  EXPECT_EQ(host.columns,
            (std::vector<ColumnsCall>{{Wnd::Display, 550, 600, true}, {Wnd::Preview, 0, 75, true}}));
}

TEST_F(PeakCacheTest, NoticeAfterTheChannelIsGoneDoesNothing) {
  // A second channel, torn down while the notices of its loads are still queued.
  LoggerChannel* gone = new LoggerChannel(&host, ui, nullptr, dir.Path());
  gone->selectedChannel = 1;
  gone->active = true;
  testsupport::Arrange(*gone).view.currentPos.value = 100 * ui.SpanMinutes * kTenths;
  gone->FillPeakCache();
  // The shared book outlives the channel, so the count of live blocks can still be read after the
  // release.
  const std::shared_ptr<const PeakLoaderBook> book = gone->peaks().Book();
  ASSERT_TRUE(testsupport::WaitForPeakLoaders(*book));
  gone->Release();
  EXPECT_EQ(book->liveBlocks.load(), 0) << "the blocks went with the channel";
  // All 15 notices are still taken from the queue, but none of them may reach the destroyed
  // channel or repaint a window.
  EXPECT_EQ(host.Pump(), 15u);
  EXPECT_TRUE(host.columns.empty());
}

TEST_F(PeakCacheTest, PathTooLongKeepsTheEntriesAndStillNotifies) {
  // A channel over a root whose peak paths cannot be formatted.
  LoggerChannel* longRoot = new LoggerChannel(&host, ui, nullptr, dir.Path() + "/" + std::string(300, 'x'));
  longRoot->selectedChannel = 1;
  longRoot->active = true;
  testsupport::Arrange(*longRoot).view.currentPos.value = 100 * ui.SpanMinutes * kTenths;
  longRoot->FillPeakCache();
  ASSERT_TRUE(testsupport::WaitForPeakLoaders(longRoot->peaks()));
  EXPECT_EQ(host.PostedCount(), 15u);
  EXPECT_EQ(longRoot->peaks()[2]->Entry(0).max1, 0);
  char path[platform::kMaxPath];
  // Confirms the premise of the test: with a path that did fit, the zeros above would merely show
  // a missing file.
  EXPECT_EQ(PeakBlock::FormatPeakPath(dir.Path() + "/" + std::string(300, 'x'), 1, 100, 1, path),
            STRSAFE_E_INSUFFICIENT_BUFFER)
      << "the root is not too long for a peak path";
  longRoot->Release();
  host.Pump();
}

// A loader blocked on a named pipe until the test writes it: a load still in flight.
class PeakLoadInFlightTest : public PeakCacheTest {
 protected:
  // Opening a named pipe for reading blocks until someone opens it for writing, which holds the
  // loader inside its load. The pipes must exist before the fill, or the loaders would find no
  // file and finish at once.
  void MakePipes(int first, int last, int span) {
    for (int b = first; b <= last; ++b) {
      const std::string path = PeakPath(b, span);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    }
  }
  // Opening for writing waits in turn for the loader to open its end. The stream is a temporary,
  // so it closes after each block and the loader sees the end of the file.
  void FeedPipes(int first, int last, int span, const std::string& bytes) {
    for (int b = first; b <= last; ++b) std::ofstream(PeakPath(b, span), std::ios::binary) << bytes;
  }
};

TEST_F(PeakLoadInFlightTest, SpanChangeWhileLoadingFreesTheOldBlocksAndPostsNothing) {
  CentreOn(100);
  MakePipes(98, 102, 1);
  channel->FillPeakCache();
  EXPECT_EQ(channel->peaks().RunningLoaders(), 5);

  // The span change: the cache lets go at once, the loaders still hold their blocks.
  channel->ClearPeakCache();
  ui.SpanMinutes = 1440;
  EXPECT_EQ(channel->peaks().LiveBlocks(), 5) << "the loaders keep their blocks alive";

  FeedPipes(98, 102, 1, Entries(600, 1, 1, 1, 1));
  ASSERT_TRUE(testsupport::WaitForPeakLoaders(channel->peaks()));
  // With the cache's references gone, the loader's is the last one, so the block is freed when its
  // load ends.
  EXPECT_EQ(channel->peaks().LiveBlocks(), 0) << "each loader frees the block it alone held";
  EXPECT_EQ(host.PostedCount(), 0u) << "a block that left the cache is not announced";
}

TEST_F(PeakLoadInFlightTest, PaintDuringALoadSeesOldOrNewEntriesWhole) {
  CentreOn(100);
  MakePipes(100, 100, 1);
  WritePeakFile(99, 1, Entries(600, 5, 5, 5, 5));
  channel->FillPeakCache();
  // Reload block 99 and read the blocks from this thread while the loaders run. The file is
  // replaced by a rename so that every read sees one whole file.
  const std::string staged = dir.Path() + "/staged.pkm";
  testsupport::WriteBytes(staged, Entries(600, 7, 7, 7, 7));
  std::filesystem::rename(staged, PeakPath(99, 1));
  testsupport::Arrange(*channel).peaks.ReloadPeakBlock(99);
  // Feeding runs on its own thread because opening the pipe can block, while this thread has to
  // keep reading during the loads.
  std::thread feeder([&] { FeedPipes(100, 100, 1, Entries(600, 3, 3, 3, 3)); });
  for (int i = 0; i < 2000; ++i) {
    for (PeakBlock* block : channel->peaks().Slots()) {
      const archive::PeakBlockEntries e = block->Entries();
      // Each file repeats one value throughout, and a block not yet loaded is all zeros. The first
      // and last entries can therefore differ only if old and new data were mixed.
      ASSERT_EQ(e[0].max1, e[599].max1) << "a paint saw a block half loaded";
    }
  }
  feeder.join();
  Settle();
  EXPECT_EQ(channel->peaks()[1]->Entry(0).max1, 7) << "the reload read the file again";
  EXPECT_EQ(channel->peaks()[2]->Entry(599).max1, 3);
}

TEST_F(PeakCacheTest, BlockColumnIsTheShortestWayFromTheCurrentPosition) {
  struct Case {
    int span, currentPos, currentX, block, blockCount, column;
  };
  // A block is 600 columns wide and a column covers span tenths. The result is currentX plus the
  // signed distance from currentPos to the block's start. In the last row block 0 starts 5950
  // tenths after the position, which is 595 columns, plus 5 makes 600. Half the ring is 21 * 600 =
  // 12600; block 22 is nearer backwards, at -20 * 600.
  const Case cases[] = {
      {1, 100 * 600, 0, 100, 60480, 0},
      {1, 100 * 600, 0, 101, 60480, 600},
      {1, 100 * 600, 0, 99, 60480, -600},
      {1, 100 * 600 + 300, 300, 100, 60480, 0},
      {1, 100 * 600 + 599, 599, 101, 60480, 600},
      {1, 0, 0, 60479, 60480, -600},
      {1440, 0, 0, 41, 42, -600},
      {1440, 0, 0, 21, 42, 12600},   // exactly half the ring: kept positive
      {1440, 0, 0, 22, 42, -12000},  // past half: the other way round
      {10, 6047 * 6000 + 50, 5, 0, 6048, 600},
  };
  for (const Case& c : cases) {
    ui.SpanMinutes = c.span;
    testsupport::Arrange(*channel).view.currentPos.value = c.currentPos;
    testsupport::Arrange(*channel).view.currentX = c.currentX;
    EXPECT_EQ(channel->BlockColumn(c.block, c.blockCount), c.column)
        << "block " << c.block << " at span " << c.span;
  }
}

TEST_F(PeakCacheTest, NoticeRepaintsTheBlocksColumnsCutToEachWindow) {
  struct Case {
    int c;
    std::vector<ColumnsCall> calls;  // display, preview, postview in that order
  };
  // Counted in display columns, the postview strip covers -75 to -1, the display 0 to 599 and the
  // preview strip 600 to 674. A block at -670 ends at -70, so it reaches just the first five
  // postview columns. At -675 it ends where the strip begins and touches nothing.
  const Case cases[] = {
      {0, {{Wnd::Display, 0, 600, true}}},
      {600, {{Wnd::Preview, 0, 75, true}}},
      {-600, {{Wnd::Postview, 0, 75, true}}},
      {-100, {{Wnd::Display, 0, 500, true}, {Wnd::Postview, 0, 75, true}}},
      {550, {{Wnd::Display, 550, 600, true}, {Wnd::Preview, 0, 75, true}}},
      {-550, {{Wnd::Display, 0, 50, true}, {Wnd::Postview, 0, 75, true}}},
      {-670, {{Wnd::Postview, 0, 5, true}}},
      {-675, {}},
      {675, {}},
      {5000, {}},
  };
  for (const Case& c : cases) {
    host.ClearCalls();
    // Block 100 at column c: currentPos at the start of block 100, currentX = c.
    testsupport::Arrange(*channel).view.currentPos.value = 100 * kTenths;
    testsupport::Arrange(*channel).view.currentX = c.c;
    const PeakBlockNotice notice{100, 60480};
    // The handler is called directly, without a loader. The ruler is included to show that a
    // notice for it repaints nothing.
    for (Wnd w : {Wnd::Display, Wnd::Preview, Wnd::Postview, Wnd::Ruler}) {
      channel->OnPeakBlockReady(w, notice);
    }
    EXPECT_EQ(host.columns, c.calls) << "block at column " << c.c;
  }
}

}  // namespace
}  // namespace viewer
