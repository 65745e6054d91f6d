// The owner-drawn buttons: what a press, a drag and a release send to the owner, the program's
// own press and release, and the looks pixel by pixel (lamps, bevels, glyphs, the diskette,
// disabled looks).
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QTest>
#include <memory>
#include <vector>

#include "tests/support/TestApplication.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/ui/Buttons.h"
#include "viewer/timeline/DrawingObjects.h"

namespace viewer {
namespace {

using uitest::Grab;
using uitest::Pixel;
using uitest::Rgb;

// An owner that keeps the commands its buttons send.
class RecordingOwner final : public QWidget {
 public:
  // Ids stay in arrival order and repeats are kept, so comparing the whole vector catches a double
  // click as well as a missing one.
  std::vector<int> commands;

 protected:
  // The event type is compared first because only then is the cast to CommandEvent valid.
  // Returning true marks the command as handled; other events keep the normal widget behaviour.
  bool event(QEvent* e) override {
    if (e->type() == CommandEvent::EventType()) {
      commands.push_back(static_cast<CommandEvent*>(e)->controlId);
      return true;
    }
    return QWidget::event(e);
  }
};

// The colour expected wherever no bevel, glyph or lamp glow is drawn. Black serves both as the ink
// of enabled glyphs and as the outer dark edge of a bevel.
constexpr QRgb kFace = kRulerColour;
constexpr QRgb kBlack = qRgb(0, 0, 0);
constexpr QRgb kLight = qRgb(220, 220, 220);
constexpr QRgb kGrey = qRgb(80, 80, 80);

class ButtonsTest : public ::testing::Test {
 protected:
  // The application has to exist before the first QWidget is constructed, so the owner is made
  // here and not as a plain member.
  void SetUp() override {
    testsupport::TestApplication();
    ui.Reset();
    state.drawing = drawing.get();
    owner = std::make_unique<RecordingOwner>();
    owner->resize(800, 400);
  }
  // The owner goes while the state its buttons were created with still exists. Buttons that a test
  // does not delete itself are left to the owner.
  void TearDown() override {
    owner.reset();
    ui.Reset();
  }

  // Each button gets the same corner, (20, 300), inside the 800 by 400 owner. Buttons made in one
  // test therefore overlap, and the tests grab each one by itself instead of grabbing the owner.
  GenericButtonWindow* Make(ButtonClass cls, const char* caption, int id, int w = 30,
                            int h = 30) {
    return CreateButtonWindow(state, owner.get(), cls, caption, id, 20, 300, w, h);
  }

  // Delivers the event straight to the widget, without hit testing. That lets a test send points
  // outside the button, as a real drag does while the pressed widget holds the mouse.
  void Send(QWidget* w, QEvent::Type type, QPoint at) {
    // Qt reports no causing button for a move, and on a release the held set no longer contains
    // the button just let go.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(at), w->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
  }

  // Declared before the state, which borrows its pointer in SetUp, so it is destroyed after the
  // state.
  uitest::DrawingObjectsScope drawing;
  ViewerState state;
  // A reference into state, so it must stay declared below it.
  InterfaceState& ui = state.ui;
  std::unique_ptr<RecordingOwner> owner;
};

TEST_F(ButtonsTest, PressInsideAndReleaseInsideClicksOnce) {
  GenericButtonWindow* stop = Make(ButtonClass::Transport, "Stop", kStopId);
  Send(stop, QEvent::MouseButtonPress, {15, 15});
  EXPECT_TRUE(stop->Button()->pressed && stop->Button()->inside);
  Send(stop, QEvent::MouseButtonRelease, {15, 15});
  EXPECT_EQ(owner->commands, std::vector<int>{kStopId}) << "one click, with the button's id";
  EXPECT_FALSE(stop->Button()->pressed || stop->Button()->inside);
}

// The button is 30 by 30, so x and y run from 0 to 29. The drag goes out to (40, 15), back in, and
// out again past the left edge before the release.
TEST_F(ButtonsTest, PressDragOutAndReleaseSendsNothingAndDrawsUpAgain) {
  GenericButtonWindow* play = Make(ButtonClass::Transport, "Play", kPlayId);
  Send(play, QEvent::MouseButtonPress, {15, 15});
  EXPECT_EQ(Pixel(Grab(*play), 0, 0), kBlack) << "pressed inside: the down look";
  Send(play, QEvent::MouseMove, {40, 15});
  EXPECT_TRUE(play->Button()->pressed);
  EXPECT_FALSE(play->Button()->inside);
  EXPECT_EQ(Pixel(Grab(*play), 0, 0), kLight) << "pointer outside: the up look again";
  // (29, 29) is the last pixel of the client area, so this pins the boundary: the far corner still
  // counts as inside.
  Send(play, QEvent::MouseMove, {29, 29});
  EXPECT_TRUE(play->Button()->inside) << "back inside the client rectangle";
  Send(play, QEvent::MouseMove, {-1, 10});
  Send(play, QEvent::MouseButtonRelease, {-1, 10});
  EXPECT_TRUE(owner->commands.empty()) << "released outside the button";
  EXPECT_FALSE(play->Button()->pressed);
}

TEST_F(ButtonsTest, RealMouseCannotClickADisabledButtonButTheProgramCan) {
  owner->show();
  GenericButtonWindow* stop = Make(ButtonClass::Transport, "Stop", kStopId);
  stop->setEnabled(false);
  QTest::mouseClick(stop, Qt::LeftButton, Qt::NoModifier, QPoint(15, 15));
  EXPECT_TRUE(owner->commands.empty()) << "a disabled button takes no mouse input";

  // The list was empty just before this call, so the single command below can only come from it
  // and not from the mouse click.
  stop->SendPressAndRelease();
  EXPECT_EQ(owner->commands, std::vector<int>{kStopId})
      << "the program's own press and release click even a disabled Stop";
  EXPECT_FALSE(stop->Button()->pressed);
}

// (5, 5) is bare owner surface. The later points are in owner coordinates, because geometry() is
// relative to the parent, and the events go to the owner; the button never sees a press that a
// release could complete.
TEST_F(ButtonsTest, PressElsewhereAndReleaseOverAButtonClicksNothing) {
  owner->show();
  GenericButtonWindow* stop = Make(ButtonClass::Transport, "Stop", kStopId);
  QTest::mousePress(owner.get(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  QTest::mouseMove(owner.get(), stop->geometry().center());
  QTest::mouseRelease(owner.get(), Qt::LeftButton, Qt::NoModifier, stop->geometry().center());
  EXPECT_TRUE(owner->commands.empty()) << "the press went to another window";
  EXPECT_FALSE(stop->Button()->pressed);
}

// The arguments are the pixel and then the lamp centre. At the centre both factors are 16, so the
// product 256 less 1 gives 255, the top of a colour byte. The smaller divisor for dy makes the
// glow fade faster vertically than horizontally.
TEST_F(ButtonsTest, LampLevelIsTheGlowFormula) {
  // (16 - dy^2/56) * (16 - dx^2/400), truncated, minus 1.
  EXPECT_EQ(LampLevel(40, 15, 40, 15), 255);
  EXPECT_EQ(LampLevel(1, 1, 40, 15), 151);  // 12.5 * 12.1975 = 152.47
  EXPECT_EQ(LampLevel(1, 1, 15, 15), 192);  // 12.5 * 15.51 = 193.875
  EXPECT_EQ(LampLevel(5, 25, 15, 15), 222);  // 14.2143 * 15.75 = 223.875
  // This case tells truncation from rounding: 184.97 is cut to 184 and gives 183, where rounding
  // would give 184.
  EXPECT_EQ(LampLevel(0, 0, 15, 15), 183);  // 11.9821 * 15.4375 = 184.97
}

struct LampCase {
  const char* name;
  ButtonClass cls;
  const char* caption;
  int id;
  // The lamp centre depends on the width: x is 40 for a button 80 wide and 15 for one 30 wide.
  int width;
  QPoint at;
  QRgb expected;
};

// The state set first lights the Player, Stop, Pause, Min and Timecall buttons together. The
// Recorder has nothing set for it and is still expected to glow red.
TEST_F(ButtonsTest, LampsGlowInTheirSubclassColours) {
  ui.SelectedChannelId = kPlayerButtonId;
  ui.ActiveTransportId = kStopId;
  ui.SpanButtonId = kMinuteSpanId;
  ui.Paused = true;
  ui.TimecallsOn = 1;
  // The expected colours follow from the lamp level. Player's corner has level 151 and blue 151 /
  // 4 = 37; Stop at (5, 25) has level 222 and 222 / 3 = 74 for green and blue; Timecall at (3, 15)
  // has 16 * 15.64 = 250.24, so level 249, and green 249 / 2 = 124.
  const LampCase cases[] = {
      {"Player centre", ButtonClass::Channel, "Player", kPlayerButtonId, 80, {40, 15},
       qRgb(255, 255, 63)},
      {"Player corner", ButtonClass::Channel, "Player", kPlayerButtonId, 80, {1, 1},
       qRgb(151, 151, 37)},
      {"Recorder without service", ButtonClass::Recorder, "Recorder", kRecorderButtonId, 80,
       {40, 15}, qRgb(255, 0, 0)},
      {"Stop centre", ButtonClass::Transport, "Stop", kStopId, 30, {15, 15}, qRgb(255, 85, 85)},
      {"Stop lower left", ButtonClass::Transport, "Stop", kStopId, 30, {5, 25},
       qRgb(222, 74, 74)},
      {"Pause between the bars", ButtonClass::Pause, "Pause", kPauseId, 30, {15, 15},
       qRgb(255, 255, 0)},
      {"Min corner", ButtonClass::Span, "Min", kMinuteSpanId, 30, {1, 1}, qRgb(0, 192, 0)},
      {"Timecall left of the clock", ButtonClass::Timecall, "Timecall", kTimecallId, 30, {3, 15},
       qRgb(249, 124, 0)},
  };
  for (const LampCase& c : cases) {
    GenericButtonWindow* b = Make(c.cls, c.caption, c.id, c.width);
    const QRgb got = Pixel(Grab(*b), c.at.x(), c.at.y());
    EXPECT_EQ(got, c.expected) << c.name << ": got " << Rgb(got) << ", want " << Rgb(c.expected);
    delete b;
  }
}

TEST_F(ButtonsTest, DownLookMovesTheLampCentreAndTheGlyph) {
  ui.SelectedChannelId = kPlayerButtonId;
  GenericButtonWindow* player = Make(ButtonClass::Channel, "Player", kPlayerButtonId, 80);
  // Calling MouseDown directly, with no release after it, keeps the button in the down look for
  // the grab.
  player->Button()->MouseDown();
  const QImage down = Grab(*player);
  EXPECT_EQ(Pixel(down, 41, 16), qRgb(255, 255, 63)) << "the down look's centre is (41, 16)";

  GenericButtonWindow* play = Make(ButtonClass::Transport, "Play", kPlayId);
  const QImage up = Grab(*play);
  play->Button()->MouseDown();
  const QImage pressed = Grab(*play);
  // Row 4 of the triangle is nine cells wide from the glyph's left edge.
  for (int c = 0; c < 10; ++c) {
    // The tenth cell is one past the end of the row and must show the face, so a row that is too
    // wide fails too. Pressing moves the glyph's corner from (10, 9) to (11, 10), one pixel each
    // way like the lamp centre.
    const QRgb want = c < 9 ? kBlack : kFace;
    EXPECT_EQ(Pixel(up, 10 + c, 9 + 4), want) << "up look, cell " << c;
    EXPECT_EQ(Pixel(pressed, 11 + c, 10 + 4), want) << "down look, cell " << c;
  }
}

TEST_F(ButtonsTest, BevelsOfBothLooks) {
  GenericButtonWindow* b = Make(ButtonClass::SaveToClipboard, "SaveToCB", kSaveToClipboardId);
  const QImage up = Grab(*b);
  EXPECT_EQ(Pixel(up, 0, 0), kLight);
  EXPECT_EQ(Pixel(up, 0, 28), kLight);
  EXPECT_EQ(Pixel(up, 29, 29), kBlack);
  // In the top right corner the dark right edge wins over the light top edge.
  EXPECT_EQ(Pixel(up, 29, 0), kBlack);
  EXPECT_EQ(Pixel(up, 5, 28), kGrey) << "second row above the bottom";
  EXPECT_EQ(Pixel(up, 28, 5), kGrey) << "second column left of the right edge";
  EXPECT_EQ(Pixel(up, 2, 2), kFace);

  b->Button()->MouseDown();
  const QImage down = Grab(*b);
  EXPECT_EQ(Pixel(down, 0, 0), kBlack);
  // In the down look the black left edge runs to the bottom corner, while the bottom right corner
  // is already grey.
  EXPECT_EQ(Pixel(down, 0, 29), kBlack);
  EXPECT_EQ(Pixel(down, 5, 1), kGrey) << "second row below the top";
  EXPECT_EQ(Pixel(down, 1, 5), kGrey) << "second column right of the left edge";
  EXPECT_EQ(Pixel(down, 29, 29), kGrey);
  EXPECT_EQ(Pixel(down, 15, 29), kGrey);
}

TEST_F(ButtonsTest, GlyphsCellByCellEnabledAndDisabled) {
  struct GlyphCase {
    ButtonClass cls;
    const char* caption;
    int id;
    // Top left cell of the glyph, in button pixels, for the up look.
    QPoint at;
  };
  const GlyphCase cases[] = {
      {ButtonClass::Transport, "Stop", kStopId, {10, 9}},
      {ButtonClass::Transport, "Play", kPlayId, {10, 9}},
      {ButtonClass::Transport, "MoveLeft", kMoveLeftId, {10, 9}},
      {ButtonClass::Transport, "MoveRight", kMoveRightId, {10, 9}},
      {ButtonClass::Pause, "Pause", kPauseId, {10, 9}},
      {ButtonClass::SaveToClipboard, "SaveToCB", kSaveToClipboardId, {6, 6}},
      {ButtonClass::Timecall, "Timecall", kTimecallId, {7, 7}},
  };
  for (const GlyphCase& c : cases) {
    GenericButtonWindow* b = Make(c.cls, c.caption, c.id);
    // The expected cells come from GlyphOf itself, so this test checks position and ink. The
    // shapes of the transport and pause glyphs are checked separately in GlyphShapesAsDescribed.
    const GlyphBitmap glyph = GlyphOf(c.id);
    // With a size of zero the loops below would compare nothing and the case would pass.
    ASSERT_GT(glyph.size, 0) << c.caption;
    for (bool enabled : {true, false}) {
      b->setEnabled(enabled);
      const QImage image = Grab(*b);
      const QRgb ink = enabled ? kBlack : kDisabledGlyphColour;
      int set = 0;
      for (int r = 0; r < glyph.size; ++r) {
        for (int col = 0; col < glyph.size; ++col) {
          const bool on = glyph.rows[r][col] == '#';
          set += on;
          const QRgb got = Pixel(image, c.at.x() + col, c.at.y() + r);
          // Blank cells are compared as well as inked ones, so stray ink fails too. This test
          // lights no lamp, so a blank cell must have the plain face colour in both states.
          ASSERT_EQ(got, on ? ink : kFace)
              << c.caption << (enabled ? " enabled" : " disabled") << " cell (" << col << ", "
              << r << "): " << Rgb(got);
        }
      }
      EXPECT_GT(set, 10) << c.caption << " glyph is nearly empty";
    }
    delete b;
  }
}

TEST_F(ButtonsTest, GlyphShapesAsDescribed) {
  const GlyphBitmap stop = GlyphOf(kStopId);
  EXPECT_STREQ(stop.rows[0], "##########");
  EXPECT_STREQ(stop.rows[5], "##......##") << "sides two pixels thick";
  const GlyphBitmap play = GlyphOf(kPlayId);
  const int widths[] = {1, 3, 5, 7, 9, 9, 7, 5, 3, 1};
  for (int r = 0; r < 10; ++r) {
    // The index of the last inked cell plus one is the row's width. A blank row gives npos, which
    // wraps to 0 and fails, since the smallest width is 1.
    EXPECT_EQ(std::string(play.rows[r]).find_last_of('#') + 1, size_t(widths[r])) << "row " << r;
  }
  const GlyphBitmap pause = GlyphOf(kPauseId);
  for (int r = 0; r < 10; ++r) EXPECT_STREQ(pause.rows[r], "###....###");
  const GlyphBitmap left = GlyphOf(kMoveLeftId);
  const GlyphBitmap right = GlyphOf(kMoveRightId);
  for (int r = 0; r < 10; ++r) {
    const std::string l = left.rows[r];
    EXPECT_EQ(std::string(l.rbegin(), l.rend()), right.rows[r]) << "mirror images, row " << r;
    // Everything from cell 8 on must be exactly two inked cells, which also fixes the row length
    // at ten.
    EXPECT_EQ(l.substr(8), "##") << "right edge two pixels thick, row " << r;
  }
}

TEST_F(ButtonsTest, DisketteInThreeGreysAndItsDisabledLook) {
  GenericButtonWindow* b = Make(ButtonClass::SaveToFile, "SaveToFile", kSaveToFileId);
  const GlyphBitmap picture = DiskettePicture();
  for (bool enabled : {true, false}) {
    b->setEnabled(enabled);
    const QImage image = Grab(*b);
    for (int r = 0; r < picture.size; ++r) {
      for (int c = 0; c < picture.size; ++c) {
        // The picture has no see-through cells: anything other than M or L must come out black,
        // not in the face colour.
        int v = picture.rows[r][c] == 'M' ? 96 : picture.rows[r][c] == 'L' ? 200 : 0;
        // Disabling squeezes the three greys into a narrow band: 0 becomes 100, 96 becomes 124 and
        // 200 becomes 150.
        if (!enabled) v = v / 4 + 100;
        const QRgb got = Pixel(image, 6 + c, 7 + r);
        ASSERT_EQ(got, qRgb(v, v, v)) << (enabled ? "enabled" : "disabled") << " cell (" << c
                                      << ", " << r << "): " << Rgb(got);
      }
    }
  }
}

// All four lamps are switched on in the state first, so a flat face can only be due to the
// disabling. Stop is read at a point where the enabled lamp gives (222, 74, 74), and Pause at its
// lamp centre.
TEST_F(ButtonsTest, DisabledTransportAndPauseShowNoLampButTimecallAndSpansDo) {
  ui.ActiveTransportId = kStopId;
  ui.Paused = true;
  ui.TimecallsOn = 1;
  ui.SpanButtonId = kDaySpanId;
  GenericButtonWindow* stop = Make(ButtonClass::Transport, "Stop", kStopId);
  GenericButtonWindow* pause = Make(ButtonClass::Pause, "Pause", kPauseId);
  GenericButtonWindow* timecall = Make(ButtonClass::Timecall, "Timecall", kTimecallId);
  GenericButtonWindow* day = Make(ButtonClass::Span, "Day", kDaySpanId);
  for (QWidget* w : {static_cast<QWidget*>(stop), static_cast<QWidget*>(pause),
                     static_cast<QWidget*>(timecall), static_cast<QWidget*>(day)}) {
    w->setEnabled(false);
  }
  EXPECT_EQ(Pixel(Grab(*stop), 5, 25), kFace) << "disabled Stop: flat face";
  EXPECT_EQ(Pixel(Grab(*pause), 15, 15), kFace) << "disabled Pause: flat face";
  EXPECT_EQ(Pixel(Grab(*timecall), 3, 15), qRgb(249, 124, 0))  // 16 * 15.64 = 250.24
      << "the Timecall lamp shows whatever the enabled state";
  EXPECT_EQ(Pixel(Grab(*day), 15, 25), qRgb(0, 226, 0))  // 14.2143 * 16 = 227.43
      << "the chosen span glows while disabled";
}

}  // namespace
}  // namespace viewer
