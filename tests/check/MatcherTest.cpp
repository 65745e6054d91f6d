// The on-air check's judgement on programme pairs with known delays, switches, loops and harm.
#include "check/Matcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "archive/PeakFiles.h"
#include "tests/support/Programme.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using archive::EventKind;
using check::Envelope;
using check::Finding;
using check::Matcher;

// Turns pairs of synthetic sample vectors into level envelopes and replays them through one
// Matcher, as if the audio were arriving live. Check builds both envelopes on the same time base,
// moves the judged end forward a second at a time and gathers findings, delays and match counts in
// an Outcome. The tests alter the checked side, or silence the reference, at known seconds, then
// compare what was told, and when, with those seconds. Times are absolute tenths of a second from
// kBase, so a tolerance of 10 means one second.
constexpr int kRate = archive::kSamplesPerSecond;
// Any wall-clock tenth will do: 1 March 2014 10:00 UTC.
constexpr int64_t kBase = 131'380'596'000'000'000LL / 1'000'000;

Envelope EnvelopeOf(const std::vector<float>& samples) {
  const std::vector<int16_t> pcm = testsupport::ToPcm(samples);
  Envelope e;
  // Only whole seconds are taken: 2.5 s of samples gives 20 levels and the last half second is
  // dropped. The bound also keeps the read of a full second inside the buffer.
  for (size_t s = 0; s + kRate <= pcm.size(); s += kRate) {
    const archive::TenthEntries entries = archive::ComputeTenthEntries(pcm.data() + s);
    for (int k = 0; k < archive::kTenthsPerSecond; ++k) {
      e.Put(kBase + static_cast<int64_t>(s / kRate) * 10 + k, check::LevelOf(entries[k]));
    }
  }
  return e;
}

// The finding's own tenth says where the change lies in the audio, while `when` says how far
// judging had got. The gap between them is the detection lag that the tests limit.
struct Told {
  Finding finding;
  int64_t when;  // the judged end at which it was told
};

struct Outcome {
  std::vector<Told> told;
  std::vector<std::optional<double>> delays;  // after each second
  int matches = 0, judged = 0;
};

Outcome Check(const std::vector<float>& reference, const std::vector<float>& checked,
          check::CheckSettings settings = {}) {
  const Envelope r = EnvelopeOf(reference), c = EnvelopeOf(checked);
  Matcher matcher(settings);
  Outcome run;
  // The first end lies one full window after kBase, so no judgement reaches back before the first
  // level. The same matcher sees all ends in rising order, because its findings depend on what it
  // judged before.
  for (int64_t end = kBase + Matcher::kWindow; end <= c.End(); end += 10) {
    // The checked envelope goes first and the reference second, the reverse of Check's own
    // parameters.
    for (const Finding& f : matcher.Judge(c, r, end)) run.told.push_back({f, end});
    if (getenv("DBG")) fprintf(stderr, "%lld v=%d d=%.3f\n", (long long)(end - kBase) / 10, (int)matcher.LastVerdict(), matcher.DelaySeconds().value_or(-1));
    if (getenv("DBG")) for (auto& t : run.told) if (t.when == end) fprintf(stderr, "  told kind=%d at=%.1f len=%lld delay=%.2f\n", (int)t.finding.kind, (t.finding.tenth - kBase) / 10.0, (long long)t.finding.lengthTenths, t.finding.delaySeconds);
    run.delays.push_back(matcher.DelaySeconds());
    ++run.judged;
    run.matches += matcher.LastVerdict() == check::Verdict::kMatch ? 1 : 0;
  }
  return run;
}

// Rounds rather than truncates, so a product just under a whole tenth does not land one tenth
// early. 100.0 s becomes kBase + 1000.
int64_t Tenth(double seconds) { return kBase + std::llround(seconds * 10); }

TEST(MatcherTest, FindsAFixedDelayToTwentyMilliseconds) {
  const std::vector<float> programme = testsupport::MakeProgramme(7, 150);
  for (double delay : {0.3, 4.2, 25.0, 0.0}) {
    const Outcome run = Check(programme, testsupport::Delayed(programme, delay));
    EXPECT_TRUE(run.told.empty()) << delay;
    ASSERT_TRUE(run.delays.back().has_value()) << delay;
    // The levels are a tenth of a second apart, so an answer one step off already fails.
    EXPECT_NEAR(*run.delays.back(), delay, 0.02) << delay;
    // Every window once the delayed programme has begun matches.
    EXPECT_GE(run.matches, run.judged - static_cast<int>(delay) - 12) << delay;
  }
}

TEST(MatcherTest, FollowsADriftingDelay) {
  // The checked logger falls behind by 1.5 s over five minutes (a clock running slow).
  const std::vector<float> programme = testsupport::MakeProgramme(11, 320);
  std::vector<float> drifting(programme.size(), 0.0f);
  for (size_t i = 0; i < drifting.size(); ++i) {
    // The delay grows evenly with position: 1.0 s at the start, 1.75 s halfway, just under 2.5 s
    // at the end.
    const double delay = 1.0 + 1.5 * i / drifting.size();
    const double from = i - delay * kRate;
    if (from >= 0) drifting[i] = programme[static_cast<size_t>(from)];
  }
  const Outcome run = Check(programme, drifting);
  EXPECT_TRUE(run.told.empty());
  ASSERT_TRUE(run.delays.back().has_value());
  // Looser than for a fixed delay because the last window also holds earlier audio, heard when the
  // delay was still a little shorter.
  EXPECT_NEAR(*run.delays.back(), 2.5, 0.1);
}

TEST(MatcherTest, TellsASwitchToAnotherProgrammeAndTheReturn) {
  const std::vector<float> programme = testsupport::MakeProgramme(3, 240);
  const std::vector<float> other = testsupport::MakeProgramme(4, 240);
  const double delay = 4.2, away = 100.0, back = 170.0;
  std::vector<float> heard = testsupport::Delayed(programme, delay);
  // Only the samples from 100 s to 170 s are replaced, so the programme returns at the same 4.2 s
  // delay as before.
  for (size_t i = static_cast<size_t>(away * kRate); i < static_cast<size_t>(back * kRate); ++i) {
    heard[i] = other[i];
  }
  const Outcome run = Check(programme, heard);
  ASSERT_EQ(run.told.size(), 2u);
  const Told& start = run.told[0];
  EXPECT_EQ(start.finding.kind, EventKind::kMismatchStart);
  EXPECT_NEAR(start.finding.tenth, Tenth(away), 10);  // right to a second
  // The start may be told as late as 125 s but must still be dated to about 100 s, so the matcher
  // has to date it back.
  EXPECT_LE(start.when, Tenth(away + 20 + 5));        // within check_seconds + 5 s
  const Told& end = run.told[1];
  EXPECT_EQ(end.finding.kind, EventKind::kMismatchEnd);
  EXPECT_NEAR(end.finding.tenth, Tenth(back), 10);
  EXPECT_LE(end.when, Tenth(back + 5));
  EXPECT_NEAR(end.finding.delaySeconds, delay, 0.05);
  // The end carries the length of the whole mismatch: 70 s, so 700 tenths give or take 10.
  EXPECT_NEAR(end.finding.lengthTenths, (back - away) * 10, 10);
}

TEST(MatcherTest, AShortDifferenceIsNotTold) {
  // Ten seconds of something else (a local insert) is shorter than check_seconds.
  const std::vector<float> programme = testsupport::MakeProgramme(5, 150);
  const std::vector<float> other = testsupport::MakeProgramme(6, 150);
  std::vector<float> heard = testsupport::Delayed(programme, 2.0);
  for (size_t i = 60 * kRate; i < 70 * kRate; ++i) heard[i] = other[i];
  EXPECT_TRUE(Check(programme, heard).told.empty());
}

TEST(MatcherTest, TheSameProgrammeThroughATransmissionStillMatches) {
  testsupport::TemporaryDirectory dir;
  const std::vector<float> programme = testsupport::MakeProgramme(9, 200);
  struct Harm {
    const char* name;
    std::vector<float> heard;
  };
  std::vector<float> noisy = testsupport::Delayed(programme, 3.0);
  testsupport::AddNoise(noisy, 25, 1);
  std::vector<float> muffled = testsupport::Delayed(programme, 3.0);
  testsupport::LowPass(muffled, 5000);
  std::vector<float> coded = testsupport::ThroughMp3(testsupport::Delayed(programme, 3.0), 64,
                                                     dir.Path());
  ASSERT_FALSE(coded.empty()) << "ffmpeg could not code MP3";
  // Starts from the coded samples, so the filter and the noise come on top of the MP3 loss.
  std::vector<float> all = coded;
  testsupport::LowPass(all, 5000);
  testsupport::AddNoise(all, 25, 2);
  for (const Harm& harm : {Harm{"noise", noisy}, Harm{"low-pass 5 kHz", muffled},
                           Harm{"MP3 64 kbit/s", coded}, Harm{"all three", all}}) {
    const Outcome run = Check(programme, harm.heard);
    EXPECT_TRUE(run.told.empty()) << harm.name;
    ASSERT_TRUE(run.delays.back().has_value()) << harm.name;
    EXPECT_NEAR(*run.delays.back(), 3.0, 0.05) << harm.name;
    // Integer arithmetic rounds the floor down: of 195 judged windows, 175 must match.
    EXPECT_GE(run.matches, run.judged * 9 / 10) << harm.name;
  }
}

TEST(MatcherTest, ALoopIsToldAsRepeats) {
  // At 60 s the checked source plays the last 30 s item again, four times in all, then
  // carries on with the programme (90 s late, beyond the longest delay).
  const std::vector<float> programme = testsupport::MakeProgramme(13, 240);
  const double delay = 1.0, loopAt = 60.0, item = 30.0;
  std::vector<float> heard = testsupport::Delayed(programme, delay);
  // Copies 60..90 s over 90..120, 120..150 and 150..180 s. The source stretch is never
  // overwritten, so the four playings are identical.
  for (int k = 1; k < 4; ++k) {
    for (size_t i = 0; i < static_cast<size_t>(item * kRate); ++i) {
      heard[static_cast<size_t>((loopAt + k * item) * kRate) + i] =
          heard[static_cast<size_t>(loopAt * kRate) + i];
    }
  }
  // Cut at 180 s, where the last repeat ends, so nothing after the loop is judged.
  const Outcome run = Check(programme, std::vector<float>(heard.begin(), heard.begin() + 180 * kRate));
  std::vector<Told> repeats;
  for (const Told& t : run.told) {
    // A mismatch told here fails the test, even though the reference has moved on to other
    // material during the loop.
    EXPECT_EQ(t.finding.kind, EventKind::kRepeat);
    if (t.finding.kind == EventKind::kRepeat) repeats.push_back(t);
  }
  ASSERT_EQ(repeats.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    // The first playing is the programme itself, so the repeats are dated 90, 120 and 150 s, each
    // 300 tenths long.
    EXPECT_NEAR(repeats[k].finding.tenth, Tenth(loopAt + (k + 1) * item), 10) << k;
    EXPECT_NEAR(repeats[k].finding.lengthTenths, item * 10, 3) << k;
  }
}

TEST(MatcherTest, SilenceOnEitherSideDecidesNothing) {
  const std::vector<float> programme = testsupport::MakeProgramme(15, 150);
  std::vector<float> heard = testsupport::Delayed(programme, 2.0);
  std::vector<float> silentFromHalf = heard;
  // The silence lasts 90 s, far beyond check_seconds, so a mismatch would have had time to be
  // told.
  std::fill(silentFromHalf.begin() + 60 * kRate, silentFromHalf.end(), 0.0f);
  std::vector<float> referenceSilent = programme;
  std::fill(referenceSilent.begin() + 60 * kRate, referenceSilent.end(), 0.0f);
  EXPECT_TRUE(Check(programme, silentFromHalf).told.empty());
  EXPECT_TRUE(Check(referenceSilent, heard).told.empty());
}

TEST(MatcherTest, StaticInsteadOfTheProgrammeIsAMismatch) {
  // The off-air receiver lost the transmitter: noise where the programme should be.
  const std::vector<float> programme = testsupport::MakeProgramme(17, 150);
  std::vector<float> heard = testsupport::Delayed(programme, 2.0);
  std::vector<float> hiss(heard.size(), 0.0f);
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  // The fixed seed makes the same noise on each run. Unlike the zeros in the silence test, it has
  // a level to compare.
  for (float& v : hiss) v = noise(random);
  std::copy(hiss.begin() + 60 * kRate, hiss.end(), heard.begin() + 60 * kRate);
  const Outcome run = Check(programme, heard);
  // The noise runs to the end of the audio, so a start is told and no end follows.
  ASSERT_EQ(run.told.size(), 1u);
  EXPECT_EQ(run.told[0].finding.kind, EventKind::kMismatchStart);
  EXPECT_NEAR(run.told[0].finding.tenth, Tenth(60), 10);
}

}  // namespace
