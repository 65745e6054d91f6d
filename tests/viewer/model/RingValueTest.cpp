/*
 * Checks the small value types beneath the viewer: arithmetic on a ring, the start-up state of the
 * interface and the reading of one peak entry. A ring value carries its modulus along, and the
 * tested operations bring results back into 0 to modulus - 1. The tests need no channel, files or
 * threads, and each builds its own values.
 */
#include "viewer/model/RingValue.h"

#include <gtest/gtest.h>

#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"

namespace viewer {
namespace {

TEST(RingValueTest, SignedDistanceIsTheShortestWayWithHalvesUnchanged) {
  struct Case {
    int a, b, expected;
  };
  // The result is a minus b, folded by the ring when it exceeds half of it: 9 - 1 = 8 becomes -2.
  // A difference of exactly half keeps its sign, so 6 to 1 gives 5 and 1 to 6 gives -5.
  const Case cases[] = {
      {9, 1, -2}, {1, 9, 2}, {6, 1, 5}, {1, 6, -5}, {3, 3, 0}, {0, 9, 1}, {4, 0, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RingValue(c.a, 10).signedDistance(RingValue(c.b, 10)), c.expected)
        << c.a << " vs " << c.b << " on a ring of 10";
  }
}

TEST(RingValueTest, MinuteRingWraps) {
  RingValue m(0, kRingMinutes);
  EXPECT_EQ(m.assign(60480).value, 0) << "assign(60480)";
  EXPECT_EQ(m.assign(-1).value, 60479) << "assign(-1)";
  const RingValue last(60479, kRingMinutes);
  EXPECT_EQ(last.plus(1).value, 0) << "plus(1) from 60479";
  EXPECT_EQ(last.value, 60479) << "plus must leave its operand alone";
  EXPECT_EQ(RingValue(5, kRingMinutes).minus(6).value, 60479) << "minus(6) from 5";
  RingValue a(60470, kRingMinutes);
  // 60470 - 60490 is -20, which wraps to 60460. Unlike plus and minus, add changes the object
  // itself.
  a.add(-60490);
  EXPECT_EQ(a.value, 60460) << "add of more than a ring backwards";
  EXPECT_EQ(RingValue(7, 0).value, 0) << "a modulus of 0 forces 0";
  EXPECT_EQ(RingValue(7, -3).value, 0) << "a negative modulus forces 0";
}

TEST(RingValueTest, ScalingBetweenTenthsMinutesAndBlocks) {
  const RingValue lastTenth(36'287'999, kRingTenths);
  // Scaling down divides value and modulus alike: 36,287,999 / 600 is cut to 60479 and the ring of
  // 36,288,000 becomes 60480.
  const RingValue minute = lastTenth.scaledDown(600);
  EXPECT_EQ(minute.value, 60479);
  EXPECT_EQ(minute.modulus, 60480);

  // scaledDown(1440 * 600) of a tenth is its day slot on a ring of 42.
  struct Case {
    int64_t tenth;
    int daySlot;
  };
  const Case days[] = {{0, 0}, {863'999, 0}, {864'000, 1}, {36'287'999, 41}, {17'280'000, 20}};
  for (const Case& c : days) {
    const RingValue day = RingValue(c.tenth, kRingTenths).scaledDown(1440 * 600);
    EXPECT_EQ(day.value, c.daySlot) << "day slot of tenth " << c.tenth;
    EXPECT_EQ(day.modulus, 42) << "day ring of tenth " << c.tenth;
  }

  const RingValue up = RingValue(60479, kRingMinutes).scaledUp(600);
  // Scaling up yields the first tenth of the minute; the 599 tenths cut off by scaling down do not
  // come back.
  EXPECT_EQ(up.value, 36'287'400);
  EXPECT_EQ(up.modulus, kRingTenths);
}

TEST(InterfaceStateTest, SpanOfSpanButtons) {
  struct Case {
    int id, minutes;
  };
  // An id that is no span button, such as Stop or 0, falls back to one minute.
  const Case cases[] = {{kDaySpanId, 1440}, {kHourSpanId, 60}, {kTenMinuteSpanId, 10},
                        {kMinuteSpanId, 1}, {kStopId, 1},      {0, 1}};
  for (const Case& c : cases) EXPECT_EQ(SpanMinutesOf(c.id), c.minutes) << "button " << c.id;
}

TEST(InterfaceStateTest, ResetGivesTheStartUpValues) {
  InterfaceState ui;
  // The fields are first given values unlike their start-up ones, so one that Reset forgot would
  // show.
  ui.SpanMinutes = 60;
  ui.SpanButtonId = kHourSpanId;
  ui.SelectedChannelId = kPlayerButtonId;
  ui.ActiveTransportId = kPlayId;
  ui.Paused = true;
  ui.TimecallsOn = 1;
  ui.Reset();
  EXPECT_EQ(ui.SpanMinutes, 1);
  EXPECT_EQ(ui.SpanButtonId, kMinuteSpanId);
  EXPECT_EQ(ui.SelectedChannelId, 0);
  EXPECT_EQ(ui.ActiveTransportId, 0);
  EXPECT_FALSE(ui.Paused);
  EXPECT_EQ(ui.TimecallsOn, 0);
}

TEST(PeakEntryTest, ThreeModes) {
  const int8_t entry[4] = {5, -3, 6, -4};
  struct Case {
    int mode, high, low;
  };
  // Mode 0 averages the two pairs, rounding down: (5 + 6) / 2 gives 5 and (-3 - 4) / 2 gives -4.
  // Modes 1 and 2 return the first and second pair unchanged.
  const Case cases[] = {{0, 5, -4}, {1, 5, -3}, {2, 6, -4}};
  for (const Case& c : cases) {
    PeakReading r;
    ASSERT_TRUE(ReadPeakEntry(c.mode, entry, &r)) << "mode " << c.mode;
    EXPECT_EQ(r.high, c.high) << "high of mode " << c.mode;
    EXPECT_EQ(r.low, c.low) << "low of mode " << c.mode;
  }
  const int8_t full[4] = {127, -128, 127, -128};
  PeakReading r;
  ASSERT_TRUE(ReadPeakEntry(0, full, &r));
  EXPECT_EQ(r.high, 127) << "the mean must not overflow 8 bits";
  EXPECT_EQ(r.low, -128);
  EXPECT_FALSE(ReadPeakEntry(3, entry, &r)) << "mode 3 yields nothing";
  EXPECT_FALSE(ReadPeakEntry(-1, entry, &r)) << "mode -1 yields nothing";
}

}  // namespace
}  // namespace viewer
