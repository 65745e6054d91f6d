// The waveform windows as painted from a channel with hand-written peak files: the rows a
// column's line covers, the no-data mark at the live edge, the selection's background, the
// strips' offsets and a paint that keeps to its update rectangle.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <memory>

#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/timeline/CursorWindow.h"
#include "viewer/timeline/RulerWindow.h"
#include "viewer/timeline/WaveformWindow.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

using uitest::Entry;
using uitest::Grab;
using uitest::Pixel;
using uitest::Rgb;

// Checks painted pixels of the waveform display, its two side strips and its cursors. Typically a
// test writes peak files, lets PlaceAt set the position, the display column showing it and the
// minute being recorded, then grabs a window as an image and compares colours column by column.
// The windows read the state they share with the fixture, so a changed channel or selection shows
// in the next grab. A peak value v lands on row (128 - v) * 216 / 256, rounded down: 127 gives 0,
// 0 gives 108, -10 gives 116.
constexpr QRgb kWave = qRgb(0, 200, 128);
constexpr QRgb kNoData = qRgb(200, 100, 0);
constexpr QRgb kBlack = qRgb(0, 0, 0);
constexpr QRgb kWhite = qRgb(255, 255, 255);
constexpr QRgb kStrip = qRgb(80, 80, 80);
// Expected where the selection fills the postview strip; traces in the strips are compared with
// kWave, as in the display.
constexpr QRgb kStripWave = qRgb(220, 220, 220);
constexpr int kHeight = 216;

// The rows of column x in the colour c, as a string of '#' and '.' (for short messages).
std::string RowsIn(const QImage& image, int x, QRgb c) {
  // The string's index is the row. The match is exact, so a blended pixel counts as '.'.
  std::string rows;
  for (int y = 0; y < image.height(); ++y) rows += Pixel(image, x, y) == c ? '#' : '.';
  return rows;
}
std::string Only(int height, int from, int to) {  // rows from .. to - 1 set
  // The end is exclusive and clipped at the height. The start is not clipped below zero, so
  // callers must pass from >= 0.
  std::string rows(height, '.');
  for (int y = from; y < to && y < height; ++y) rows[y] = '#';
  return rows;
}

class WaveformWindowTest : public uitest::ChannelWindowTest {
 protected:
  void SetUp() override {
    // The base goes first because the container is built on its state. An edge of two pixels on
    // each side leaves 750 x 236 for the children.
    ChannelWindowTest::SetUp();
    container = std::make_unique<WaveformContainer>(nullptr, state, 0, 0, 754, 240);
  }
  void TearDown() override {
    // The windows go while the state they were given still stands; the base tears down after them.
    container.reset();
    ChannelWindowTest::TearDown();
  }
  std::unique_ptr<WaveformContainer> container;
};

TEST_F(WaveformWindowTest, ChildrenOfTheContainer) {
  EXPECT_EQ(container->ClientRect(), QRect(0, 0, 750, 236)) << "inside the client edge";
  EXPECT_EQ(container->objectName(), "LoggerWaveform");
  // The three windows tile the client width, 75 + 600 + 75 = 750, with the earlier time on the
  // left. The ruler reaches 50 pixels past either side.
  EXPECT_EQ(container->Display()->geometry(), QRect(75, 0, 600, 216));
  EXPECT_EQ(container->Preview()->geometry(), QRect(675, 0, 75, 216));
  EXPECT_EQ(container->Postview()->geometry(), QRect(0, 0, 75, 216));
  EXPECT_EQ(container->Ruler()->geometry(), QRect(-50, 216, 850, 20));
  EXPECT_EQ(container->Display()->StartCursor()->geometry(), QRect(0, 0, 1, 216));
  EXPECT_EQ(container->Display()->CurrentCursor()->geometry(), QRect(0, 0, 1, 216));
  EXPECT_EQ(container->Postview()->StartCursor()->geometry(), QRect(75, 0, 1, 216));
  EXPECT_TRUE(container->Display()->StartCursor()->isHidden());
  EXPECT_TRUE(container->Display()->CurrentCursor()->isHidden());
  EXPECT_TRUE(container->Postview()->StartCursor()->isHidden());
  struct Named {
    QWidget* w;
    const char* name;
    int id;
  };
  for (const Named& n : {Named{container->Display(), "WaveformDisplayWindow", kDisplayId},
                         Named{container->Preview(), "WaveformPreviewWindow", kPreviewId},
                         Named{container->Postview(), "WaveformPostviewWindow", kPostviewId},
                         Named{container->Ruler(), "Ruler", kRulerId}}) {
    EXPECT_EQ(n.w->objectName(), n.name);
    EXPECT_EQ(ChildWindow::FindControl(container->Surface(), n.id), n.w) << n.name;
  }
}

TEST_F(WaveformWindowTest, LinesOfFullScaleTopRowCentreAndSilence) {
  // Minute 500 at span 1: entries 0..3 full scale, top, -10 and silence.
  WritePeakFile(500, 1,
                {{0, {127, -128, 127, -128}}, {1, {127, 127, 127, 127}}, {2, {-10, -10, -10, -10}}});
  // Position 500 * 600 is entry 0 of minute 500, shown in column 0. Recording is at minute 2000,
  // so no column here is live.
  PlaceAt(500 * 600, 0, 2000);
  const QImage display = Grab(*container->Display());
  ASSERT_EQ(display.height(), kHeight);
  EXPECT_EQ(RowsIn(display, 0, kWave), Only(kHeight, 0, 216)) << "(127, -128): rows 0..215";
  EXPECT_EQ(RowsIn(display, 1, kWave), Only(kHeight, 0, 1)) << "(127, 127): only row 0";
  EXPECT_EQ(RowsIn(display, 2, kWave), Only(kHeight, 116, 117)) << "(-10, -10): only row 116";
  // Entry 3 is not listed above, yet it still paints the one-row centre line that a value of 0
  // gives.
  EXPECT_EQ(RowsIn(display, 3, kWave), Only(kHeight, 108, 109)) << "silence: only row 108";
  EXPECT_EQ(RowsIn(display, 3, kBlack), std::string(108, '#') + "." + std::string(107, '#'))
      << "the rest of the column is the black background";
}

TEST_F(WaveformWindowTest, PeakModeZeroDrawsTheMeanOfBothHalves) {
  // Bytes (5, -3, 6, -4) read as high 5 and low -4.
  WritePeakFile(500, 1, {{0, {5, -3, 6, -4}}});
  PlaceAt(500 * 600, 0, 2000);
  const QImage display = Grab(*container->Display());
  // The two highs average 5.5 and the two lows -3.5; both round down, to 5 and -4. The top is 123
  // * 216 / 256 = 103 and the last row 132 * 216 / 256 = 111, so end is 112. A low cut to -3 would
  // stop at row 110 and fail.
  const int top = (128 - 5) * kHeight / 256;
  const int end = (128 + 4) * kHeight / 256 + 1;
  EXPECT_EQ(RowsIn(display, 0, kWave), Only(kHeight, top, end));
}

TEST_F(WaveformWindowTest, LiveMinuteShowsOnlyTheNoDataMarkEvenWithData) {
  // The recorder writes minute 500; its peak file already has entries.
  WritePeakFile(499, 1, {{300, {50, -50, 50, -50}}});
  WritePeakFile(500, 1, {{0, {127, -128, 127, -128}}, {10, {127, -128, 127, -128}}});
  // Column 0 is entry 300 of minute 499, so the rest of that minute fills columns 0 to 299 and
  // column 300 begins minute 500, the one being recorded.
  PlaceAt(499 * 600 + 300, 0, 500);
  const QImage display = Grab(*container->Display());
  EXPECT_EQ(RowsIn(display, 0, kWave), Only(kHeight, (128 - 50) * kHeight / 256,
                                            (128 + 50) * kHeight / 256 + 1))
      << "column 0 is entry 300 of minute 499";
  EXPECT_EQ(RowsIn(display, 299, kWave), Only(kHeight, 108, 109)) << "last recorded column";
  // Columns 300 and 310 are entries 0 and 10, which hold full-scale data, so a paint that reads
  // the live minute's file shows up at once.
  for (int x : {300, 310, 599}) {
    EXPECT_EQ(RowsIn(display, x, kNoData), Only(kHeight, 108, 109)) << "column " << x;
    EXPECT_EQ(RowsIn(display, x, kWave), std::string(kHeight, '.')) << "column " << x;
  }
  const QImage preview = Grab(*container->Preview());
  EXPECT_EQ(RowsIn(preview, 0, kNoData), Only(kHeight, 108, 109)) << "preview past the live edge";
}

TEST_F(WaveformWindowTest, SelectionStartingBeforeTheWindowFillsFromItsLeftEdge) {
  PlaceAt(500 * 600, 0, 2000);
  // The start lies 1000 entries before column 0, so the fill has to be clipped to the window, and
  // the postview's 75 entries are wholly inside the selection.
  testsupport::Arrange(*channel).selection.selStart.assign(500 * 600 - 1000);
  testsupport::Arrange(*channel).selection.selEnd.assign(500 * 600 + 100);  // display column 100
  const QImage display = Grab(*container->Display());
  EXPECT_EQ(Pixel(display, 0, 10), kWhite);
  EXPECT_EQ(Pixel(display, 99, 215), kWhite) << "filled up to the column of selEnd";
  EXPECT_EQ(Pixel(display, 100, 10), kBlack) << "the end's own column is not filled";
  EXPECT_EQ(Pixel(display, 50, 108), kWave) << "the trace is drawn over the fill";
  const QImage postview = Grab(*container->Postview());
  EXPECT_EQ(Pixel(postview, 0, 10), kStripWave) << "the postview strip fills with its brush";
  const QImage preview = Grab(*container->Preview());
  EXPECT_EQ(Pixel(preview, 0, 10), kStrip) << "the preview lies after the selection";

  testsupport::Arrange(*channel).selection.selEnd = channel->selection().selStart;
  EXPECT_EQ(Pixel(Grab(*container->Display()), 50, 10), kBlack) << "equal ends: no fill";
}

TEST_F(WaveformWindowTest, StripsContinueTheDisplayOnBothSides) {
  // currentX = 0 at the start of block 500: the postview shows entries 525..599 of block 499,
  // the preview entries 0..74 of block 501.
  WritePeakFile(499, 1, {{525, {127, 127, 127, 127}}, {599, {-10, -10, -10, -10}}});
  WritePeakFile(500, 1, {{0, {-10, -10, -10, -10}}});
  WritePeakFile(501, 1, {{0, {127, 127, 127, 127}}, {74, {-10, -10, -10, -10}}});
  // The display holds entries 300000 to 300599, the postview the 75 before them and the preview
  // the 75 after. The peaks sit in the outermost columns of the strips, so an offset wrong by one
  // shows.
  PlaceAt(500 * 600, 0, 2000);
  const QImage postview = Grab(*container->Postview());
  EXPECT_EQ(RowsIn(postview, 0, kWave), Only(kHeight, 0, 1)) << "postview column 0: entry 525";
  EXPECT_EQ(RowsIn(postview, 74, kWave), Only(kHeight, 116, 117)) << "postview 74: entry 599";
  const QImage display = Grab(*container->Display());
  EXPECT_EQ(RowsIn(display, 0, kWave), Only(kHeight, 116, 117)) << "display 0: entry 0";
  const QImage preview = Grab(*container->Preview());
  EXPECT_EQ(RowsIn(preview, 0, kWave), Only(kHeight, 0, 1)) << "preview 0: block 501 entry 0";
  EXPECT_EQ(RowsIn(preview, 74, kWave), Only(kHeight, 116, 117)) << "preview 74: entry 74";

  // currentX = 599 on entry 599 of the centre block: display column 0 is its entry 0.
  PlaceAt(500 * 600 + 599, 599, 2000);
  // The position less currentX, 300599 - 599, gives the same left edge 300000 as before, so the
  // peaks must land in the same columns.
  EXPECT_EQ(RowsIn(Grab(*container->Display()), 0, kWave), Only(kHeight, 116, 117));
  EXPECT_EQ(RowsIn(Grab(*container->Preview()), 0, kWave), Only(kHeight, 0, 1));
}

TEST_F(WaveformWindowTest, AtTheHourSpanEachColumnIsOneEntryOfTheHourFile) {
  ui.SpanMinutes = 60;
  // Block 10 of the hour span is day slot 0, hour 10; minute index 600.
  WritePeakFile(10, 60, {{0, {127, -128, 127, -128}}, {1, {127, 127, 127, 127}}});
  // The position still counts 600 to a minute: 360000 / (600 * 60) is block 10. One column now
  // stands for six seconds.
  PlaceAt(600 * 600, 0, 5000);
  const QImage display = Grab(*container->Display());
  EXPECT_EQ(RowsIn(display, 0, kWave), Only(kHeight, 0, 216));
  EXPECT_EQ(RowsIn(display, 1, kWave), Only(kHeight, 0, 1));
}

TEST_F(WaveformWindowTest, PaintKeepsToTheUpdateRectangle) {
  WritePeakFile(500, 1, {{100, {127, -128, 127, -128}}, {109, {127, -128, 127, -128}}});
  PlaceAt(500 * 600, 0, 2000);
  QImage image(600, kHeight, QImage::Format_RGB32);
  const QRgb sentinel = qRgb(255, 0, 255);
  image.fill(sentinel);
  {
    // The painter must end before the image is read, hence the inner scope. The update rectangle
    // spans columns 100 to 109, and both edge columns have full-scale peaks.
    QPainter dc(&image);
    PaintWaveformStrip(state, dc, QRect(0, 0, 600, kHeight), QRect(100, 0, 10, kHeight), 0,
                       state.drawing->WhiteBrush);
  }
  EXPECT_EQ(RowsIn(image, 100, kWave), Only(kHeight, 0, 216));
  EXPECT_EQ(RowsIn(image, 109, kWave), Only(kHeight, 0, 216));
  EXPECT_EQ(RowsIn(image, 99, sentinel), std::string(kHeight, '#')) << "left of the update";
  EXPECT_EQ(RowsIn(image, 110, sentinel), std::string(kHeight, '#')) << "right of the update";
}

TEST_F(WaveformWindowTest, WithoutAChannelOnlyTheBackgroundsShow) {
  // Without a channel not even the silent centre line appears. The channel is put back before the
  // checks, so the fixture is whole again at teardown.
  state.channel = nullptr;
  const QImage display = Grab(*container->Display());
  const QImage preview = Grab(*container->Preview());
  state.channel = channel;
  EXPECT_EQ(RowsIn(display, 300, kBlack), std::string(kHeight, '#'));
  EXPECT_EQ(RowsIn(preview, 30, kStrip), std::string(kHeight, '#'));
}

TEST_F(WaveformWindowTest, StartCursorIsDottedYellowAndTheCurrentCursorLightGrey) {
  PlaceAt(500 * 600, 0, 2000);
  container->show();
  StartCursorWindow* start = container->Display()->StartCursor();
  CursorWindow* current = container->Display()->CurrentCursor();
  start->setGeometry(200, 0, 1, kHeight);
  current->setGeometry(400, 0, 1, kHeight);
  start->show();
  current->show();
  const QImage display = Grab(*container->Display());
  const std::string dotted = RowsIn(display, 200, qRgb(255, 255, 0));
  EXPECT_EQ(dotted.substr(0, 12), "###...###...") << "three on, three off from the top";
  EXPECT_EQ(Pixel(display, 200, 3), kBlack) << "the gaps show the display";
  // The trace runs at row 108, but only the first twelve rows of the dash pattern are checked, so
  // the expected colour follows what the cursor painted there.
  EXPECT_EQ(Pixel(display, 200, 108), dotted[108] == '#' ? qRgb(255, 255, 0) : kWave)
      << "the trace shows through a gap";
  EXPECT_EQ(RowsIn(display, 400, qRgb(200, 200, 200)), std::string(kHeight, '#'));
}

}  // namespace
}  // namespace viewer
