// The dead-air detector on tenth levels: where stretches start and end, and what does not
// start or end them.
#include "recorder/DeadAirDetector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using archive::EventKind;
using archive::TenthLevel;
using recorder::DeadAirDetector;
using recorder::DeadAirSettings;
using recorder::DetectedEvent;
using recorder::TenthPlace;

// Checks the detector by turning short scripts of loud, quiet, held, full-scale and unrecorded
// stretches into second-by-second calls and comparing the events that come back, written out as
// one string, with the expected text. Feed lays the stretches out as tenths, groups them by ten,
// gives each group its minute, tenth and time, and hands the groups in order to one detector;
// Describe then makes the text. The detector carries its state from one second to the next, so
// each case gets a fresh one. Time is computed from the base, never read from a clock.
constexpr platform::FILETIME kBase = 134'000'000'000'000'000ULL;  // some day in 2025
constexpr uint32_t kRing = archive::kRingMinutes;

// A stretch of tenths at one level: `count` tenths of peak `peak` (a tone: max peak, min -peak),
// or held at `peak` when held is set. A gap is a stretch of tenths the device did not record.
struct Stretch {
  int count;
  int peak;
  bool held = false;
  // The level of a gap tenth is 0, the same as digital silence, so only the sample count passed
  // with the second tells the two apart.
  bool gap = false;
};

// 12000 lies above both thresholds used here (104 and 1037) and below full scale, so it ends a
// silence without counting as clipping.
Stretch Loud(int count) { return {count, 12000}; }
Stretch Quiet(int count, int peak = 0) { return {count, peak}; }
Stretch Held(int count, int value) { return {count, value, true}; }
Stretch Gap(int count) { return {count, 0, false, true}; }
Stretch FullScale(int count) { return {count, 32767}; }

// The two vectors run in parallel: at[i] belongs to events[i].
struct Fed {
  std::vector<DetectedEvent> events;
  // Tenth number (from the first tenth fed) of each event's place.
  std::vector<long> at;
};

// Feeds the stretches second by second from minute `firstMinute`, tenth `firstTenth` (a
// multiple of 10), through minute boundaries and the ring's end. A gap must fill whole seconds
// or end one: its tenths are the unrecorded tail of their second.
Fed Feed(DeadAirDetector& detector, const std::vector<Stretch>& stretches,
         uint32_t firstMinute = 100, int firstTenth = 0, platform::FILETIME base = kBase) {
  std::vector<TenthLevel> levels;
  std::vector<bool> recorded;
  for (const Stretch& s : stretches) {
    for (int i = 0; i < s.count; ++i) {
      const auto p = static_cast<int16_t>(s.peak);
      // The negative rail of 16-bit audio is -32768, one further out than the positive one, so a
      // full-scale tone gets {32767, -32768}, while a tone of 12000 gets {12000, -12000}. A held
      // stretch has equal maximum and minimum.
      levels.push_back(s.held ? TenthLevel{p, p}
                              : TenthLevel{p, static_cast<int16_t>(s.peak == 32767 ? -32768 : -s.peak)});
      recorded.push_back(!s.gap);
    }
  }
  // The detector takes whole seconds, so a short tail is filled with unrecorded tenths: 10 + 99 +
  // 10 = 119 tenths get one more, which cannot add to a silence or end one.
  while (levels.size() % 10 != 0) {
    levels.push_back({});
    recorded.push_back(false);
  }
  Fed fed;
  // Counting in tenths from ring minute 0 lets a plain division find the minute: from minute 100
  // tenth 550, the sixth second is at 60550 + 50 = 60600, which is minute 101 tenth 0.
  const long origin = static_cast<long>(firstMinute) * 600 + firstTenth;
  for (size_t second = 0; second * 10 < levels.size(); ++second) {
    archive::TenthLevels ten{};
    uint32_t samples = 0;
    for (int k = 0; k < 10; ++k) {
      ten[k] = levels[second * 10 + k];
      // The count reaches to the last recorded tenth, so three loud tenths and a gap of seven give
      // 3 * 4410 = 13230 samples. A gap in front of recorded tenths of the same second would be
      // counted as recorded.
      if (recorded[second * 10 + k]) samples = static_cast<uint32_t>((k + 1) * 4410);
    }
    const long tenth = origin + static_cast<long>(second) * 10;
    // The minute wraps to 0 after the ring's last one, but the time runs on, at 10,000,000 units
    // of 100 ns a second.
    const TenthPlace first{static_cast<uint32_t>((tenth / 600) % kRing), static_cast<int>(tenth % 600),
                           base + static_cast<platform::FILETIME>(second) * 10'000'000};
    const size_t before = fed.events.size();
    detector.TakeSecond(ten, samples, first, fed.events);
    // One second can add several events or none, so only those added by this call get a tenth
    // number.
    for (size_t i = before; i < fed.events.size(); ++i) {
      const DetectedEvent& e = fed.events[i];
      fed.at.push_back(static_cast<long>((e.place.utc - base) / 1'000'000));
    }
  }
  return fed;
}

std::string Describe(const Fed& fed) {
  std::string text;
  for (size_t i = 0; i < fed.events.size(); ++i) {
    const DetectedEvent& e = fed.events[i];
    text += std::string(archive::EventKindName(e.kind)) + "@" + std::to_string(fed.at[i]) +
            " (minute " + std::to_string(e.place.minuteIndex) + " tenth " +
            std::to_string(e.place.tenth) + ", " + std::to_string(e.lengthTenths) + " tenths); ";
  }
  // A visible word for no events keeps a failed comparison readable.
  return text.empty() ? "nothing" : text;
}

TEST(DeadAirDetectorTest, SilenceStartsAfterTheMinimumAndEndsAtTheFirstLoudTenth) {
  // Default settings: -50 dBFS (a peak below 104), 10 s.
  struct Case {
    const char* name;
    std::vector<Stretch> audio;
    std::string expected;
  };
  // A start is reported once the minimum is reached but placed at the first quiet tenth, so its
  // length here is 100 however long the silence becomes. The end is placed at the first loud tenth
  // and carries the full length. Unrecorded tenths are left out of it: 60 quiet, 10 missing and 40
  // quiet end at tenth 110 with length 100. Two runs of 60 report nothing, because the loud tenth
  // between them starts the count afresh.
  const Case cases[] = {
      {"a tenth short of the minimum", {Loud(10), Quiet(99), Loud(10)}, "nothing"},
      {"exactly the minimum",
       {Loud(10), Quiet(100), Loud(10)},
       "silence-start@10 (minute 100 tenth 10, 100 tenths); "
       "silence-end@110 (minute 100 tenth 110, 100 tenths); "},
      {"noise just above the threshold", {Loud(10), Quiet(300, 104), Loud(10)}, "nothing"},
      {"noise just below the threshold",
       {Loud(10), Quiet(150, 103), Loud(10)},
       "silence-start@10 (minute 100 tenth 10, 100 tenths); "
       "silence-end@160 (minute 100 tenth 160, 150 tenths); "},
      {"one loud tenth splits it in two short ones",
       {Quiet(60), Loud(1), Quiet(60), Loud(9)}, "nothing"},
      {"silence from the first tenth, never ending",
       {Quiet(120)}, "silence-start@0 (minute 100 tenth 0, 100 tenths); "},
      {"a gap in the capture neither counts nor ends it",
       {Quiet(60), Gap(10), Quiet(40), Loud(10)},
       "silence-start@0 (minute 100 tenth 0, 100 tenths); "
       "silence-end@110 (minute 100 tenth 110, 100 tenths); "},
      {"sound just after a gap still ends the silence",
       {Quiet(60), Gap(10), Loud(1), Quiet(60), Loud(9)}, "nothing"},
      {"a partly recorded loud second ends it",
       {Quiet(150), Loud(3), Gap(7), Quiet(10)},
       "silence-start@0 (minute 100 tenth 0, 100 tenths); "
       "silence-end@150 (minute 100 tenth 150, 150 tenths); "},
  };
  for (const Case& c : cases) {
    DeadAirDetector detector{DeadAirSettings{}};
    EXPECT_EQ(Describe(Feed(detector, c.audio)), c.expected) << c.name;
  }
}

TEST(DeadAirDetectorTest, MinuteBoundariesAndTheRingsEndDoNotBreakASilence) {
  struct Case {
    const char* name;
    uint32_t minute;
    int tenth;
    std::string expected;
  };
  // Quiet begins at tenth 560 and reaches the minimum at 560 + 99 = 659, already in the next
  // minute, yet the start must keep the minute it began in. The end falls at 560 + 200 - 600 =
  // tenth 160.
  const Case cases[] = {
      {"across a minute boundary", 100, 550,
       "silence-start@10 (minute 100 tenth 560, 100 tenths); "
       "silence-end@210 (minute 101 tenth 160, 200 tenths); "},
      {"across the ring's end", kRing - 1, 550,
       "silence-start@10 (minute 60479 tenth 560, 100 tenths); "
       "silence-end@210 (minute 0 tenth 160, 200 tenths); "},
  };
  for (const Case& c : cases) {
    DeadAirDetector detector{DeadAirSettings{}};
    EXPECT_EQ(Describe(Feed(detector, {Loud(10), Quiet(200), Loud(10)}, c.minute, c.tenth)),
              c.expected)
        << c.name;
  }
}

TEST(DeadAirDetectorTest, SettingsChangeTheThresholdAndTheMinimum) {
  DeadAirSettings settings;
  settings.silenceThresholdDb = -30;  // 32768 * 10^(-1.5) = 1036.2
  settings.silenceSeconds = 2.5;
  DeadAirDetector detector{settings};
  EXPECT_EQ(detector.ThresholdPeak(), 1037);
  // 2.5 s is 25 tenths, so the run of 24 is too short. The second run starts at 10 + 24 + 1 = 35,
  // in the middle of a second, and ends at 60.
  EXPECT_EQ(Describe(Feed(detector, {Loud(10), Quiet(24, 1036), Loud(1), Quiet(25, 1036), Loud(10)})),
            "silence-start@35 (minute 100 tenth 35, 25 tenths); "
            "silence-end@60 (minute 100 tenth 60, 25 tenths); ");
  // 32768 * 10^(-2.5) = 103.6, rounded up, so a peak of 103 is quiet and 104 is not.
  EXPECT_EQ(DeadAirDetector{DeadAirSettings{}}.ThresholdPeak(), 104);
}

TEST(DeadAirDetectorTest, ASilenceReportedBeforeARestartIsCarriedOnNotReportedAgain) {
  // The recorder stopped during a silence that started 300 s before the first tenth fed.
  const TenthPlace start{90, 120, kBase - 300 * 10'000'000ULL};
  struct Case {
    const char* name;
    std::vector<Stretch> audio;
    std::string expected;
  };
  // The length is the time from the old start to the first recorded tenth, plus the quiet tenths
  // recorded since: 3000 + 50 = 3050. A gap before anything is recorded counts as time stopped,
  // hence 3010 in the last case.
  const Case cases[] = {
      {"still silent after the restart", {Quiet(50), Loud(10)},
       "silence-end@50 (minute 100 tenth 50, 3050 tenths); "},
      {"loud at once after the restart", {Loud(10)},
       "silence-end@0 (minute 100 tenth 0, 3000 tenths); "},
      {"a gap first, then sound", {Gap(10), Loud(10)},
       "silence-end@10 (minute 100 tenth 10, 3010 tenths); "},
  };
  for (const Case& c : cases) {
    DeadAirDetector detector{DeadAirSettings{}};
    // Resuming comes before the first second is fed and puts the detector in silence at once,
    // without a start event.
    detector.ResumeSilence(start);
    EXPECT_TRUE(detector.InSilence()) << c.name;
    EXPECT_EQ(Describe(Feed(detector, c.audio)), c.expected) << c.name;
    EXPECT_FALSE(detector.InSilence()) << c.name;
  }
}

TEST(DeadAirDetectorTest, StuckLevelIsOffByDefaultAndCaughtWhenOn) {
  DeadAirSettings on;
  on.stuckLevel = true;
  struct Case {
    const char* name;
    DeadAirSettings settings;
    std::vector<Stretch> audio;
    std::string expected;
  };
  // A run needs the same value throughout, so 60 tenths at 5000 and 60 at 5001 do not add up to
  // 120. Held zero meets both the silence and the stuck condition, and only the silence is
  // reported.
  const Case cases[] = {
      {"off by default", {}, {Loud(10), Held(200, 5000), Loud(10)}, "nothing"},
      {"a held value for the minimum", on, {Loud(10), Held(100, 5000), Loud(10)},
       "stuck-start@10 (minute 100 tenth 10, 100 tenths); "
       "stuck-end@110 (minute 100 tenth 110, 100 tenths); "},
      {"a tenth short", on, {Loud(10), Held(99, -20000), Loud(10)}, "nothing"},
      {"the value changes: two short runs", on, {Held(60, 5000), Held(60, 5001), Loud(10)},
       "nothing"},
      {"held at full scale", on, {Held(100, -32768), Loud(10)},
       "stuck-start@0 (minute 100 tenth 0, 100 tenths); "
       "stuck-end@100 (minute 100 tenth 100, 100 tenths); "},
      {"held at zero is dead air, told once", on, {Held(100, 0), Loud(10)},
       "silence-start@0 (minute 100 tenth 0, 100 tenths); "
       "silence-end@100 (minute 100 tenth 100, 100 tenths); "},
  };
  for (const Case& c : cases) {
    DeadAirDetector detector{c.settings};
    EXPECT_EQ(Describe(Feed(detector, c.audio)), c.expected) << c.name;
  }
}

TEST(DeadAirDetectorTest, SustainedClippingIsToldAtMostOnceAMinute) {
  DeadAirSettings five;
  five.clippingTenthsPerMinute = 5;
  struct Case {
    const char* name;
    DeadAirSettings settings;
    std::vector<Stretch> audio;
    std::string expected;
  };
  // The length runs from the first to the fifth full-scale tenth, both included: tenths 10, 11,
  // 512, 513 and 514 give 514 - 10 + 1 = 505. With 600 loud tenths between, the first two are too
  // old when the fifth arrives. In sustained clipping the report falls due at tenth 4, counting
  // starts again 600 tenths later at 604, and then at 608 + 600 = 1208.
  const Case cases[] = {
      {"off by default", {}, {FullScale(50)}, "nothing"},
      {"four in a minute", five, {FullScale(2), Loud(100), FullScale(2), Loud(10)}, "nothing"},
      {"five within a minute", five,
       {Loud(10), FullScale(2), Loud(500), FullScale(3), Loud(10)},
       "clipping@10 (minute 100 tenth 10, 505 tenths); "},
      {"five spread over more than a minute", five,
       {FullScale(2), Loud(600), FullScale(3), Loud(10)}, "nothing"},
      {"sustained: once a minute", five, {FullScale(1300)},
       "clipping@0 (minute 100 tenth 0, 5 tenths); "
       "clipping@604 (minute 101 tenth 4, 5 tenths); "
       "clipping@1208 (minute 102 tenth 8, 5 tenths); "},
  };
  for (const Case& c : cases) {
    DeadAirDetector detector{c.settings};
    EXPECT_EQ(Describe(Feed(detector, c.audio)), c.expected) << c.name;
  }
}

}  // namespace
