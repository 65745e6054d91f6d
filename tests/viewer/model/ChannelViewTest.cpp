// The column arithmetic every window takes its columns from: display column and ring position
// are one mapping at every span, across the ring's end, and a column's peak entry is counted
// from the first entry of the current position's block, into the blocks either side.
#include "viewer/model/ChannelView.h"

#include <gtest/gtest.h>

namespace viewer {
namespace {

ChannelView ViewAt(int64_t currentPos, int currentX) {
  ChannelView view;
  view.currentPos = RingValue(currentPos, kRingTenths);
  view.currentX = currentX;
  return view;
}

TEST(ChannelViewTest, ColumnsAndPositionsAreOneMappingAtEverySpanAcrossTheRingsEnd) {
  // The play head five tenths after the ring's start, in the middle of the display: the
  // columns to its left lie at the ring's end.
  const ChannelView view = ViewAt(5, 300);
  for (const int span : {1, 10, 60, 1440}) {
    for (const int x : {-125, 0, 1, 299, 300, 301, 599, 724}) {
      SCOPED_TRACE(testing::Message() << "span " << span << ", column " << x);
      const RingValue p = view.PositionOfColumn(x, span);
      EXPECT_EQ(p.value, RingValue::Normalise(5 + int64_t{x - 300} * span, kRingTenths));
      EXPECT_EQ(p.modulus, kRingTenths);
      EXPECT_EQ(view.ColumnOf(p, span), x);
    }
    EXPECT_EQ(view.LeftEdge(span).value, view.PositionOfColumn(0, span).value);
  }
}

TEST(ChannelViewTest, AColumnsPeakEntryIsCountedFromTheCurrentBlocksFirstEntry) {
  struct Case {
    int span;
    int64_t currentPos;
    int currentX;
    int x;
    int64_t entry;
  };
  const Case cases[] = {
      {1, 599, 300, 300, 599},             // the block's last entry
      {1, 599, 300, 301, 600},             // the next block's first
      {1, 599, 300, 0, 299},
      {1, 600, 300, 300, 0},               // the block's first entry
      {1, 600, 300, 299, -1},              // the block before's last
      {10, 12'345, 100, 100, 34},          // entry 1234 of the ring, 34 of block 2
      {10, 12'345, 100, 0, -66},
      {10, 12'345, 100, 665, 599},
      {10, 12'345, 100, 666, 600},
      {1440, 0, 0, -1, -1},                // before the ring's first block: the ring's last
      {1, kRingTenths - 1, 599, 600, 600},  // after the ring's last tenth: its first block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "span " << c.span << ", current " << c.currentPos
                                    << " at column " << c.currentX << ", column " << c.x);
    const ChannelView view = ViewAt(c.currentPos, c.currentX);
    EXPECT_EQ(view.EntryOfColumn(c.x, c.span), c.entry);
  }
}

}  // namespace
}  // namespace viewer
