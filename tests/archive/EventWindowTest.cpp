// The events file read by windows: the same stretches as reading it whole, from a file of
// events in notice order (starts written once they have lasted their minimum length), with
// torn lines, overlong garbage and stretches that reach into the window from far before it.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/EventLog.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TemporaryDirectory.h"

namespace archive {
namespace {

using platform::FILETIME;

constexpr FILETIME kSecond = platform::kUnitsPerSecond;
const FILETIME kT0 = platform::FileTimeFromUnix(1'797'501'600LL, 0);  // 2026-12-17 10:00 UTC

std::string Describe(const std::vector<EventStretch>& list) {
  std::string out;
  for (const EventStretch& s : list) {
    out += std::string(StretchKindName(s.kind)) + " " + FormatUtcIso(s.start.utc) + " .. " +
           (s.end ? FormatUtcIso(s.end->utc) : std::string(s.Lasting() ? "lasting" : "-")) + "\n";
  }
  return out;
}

class EventWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir.Path() + "/logger1"); }
  void Write(EventKind kind, FILETIME utc, uint32_t tenths = 0) {
    EventRecord r;
    r.utc = utc - utc % platform::kUnitsPerTenth;
    r.kind = kind;
    r.lengthTenths = tenths;
    r.minuteIndex = static_cast<uint32_t>((utc / (60 * kSecond)) % kRingMinutes);
    ASSERT_TRUE(AppendEvent(dir.Path(), 1, r));
  }
  testsupport::ScopedTimeZone zone{"UTC0"};
  testsupport::TemporaryDirectory dir;
};

TEST_F(EventWindowTest, WindowsGiveTheStretchesOfTheWholeFile) {
  // Ten days of events: dead air of 10 s to 20 min noticed 10 s after it began, stuck levels,
  // clipping; one dead air of three days that lasts across many windows; one that never ends.
  std::mt19937 random(22);
  FILETIME t = kT0;
  Write(EventKind::kSilenceStart, t + 5 * kSecond);  // noticed at once (minimum length 0)
  const FILETIME longEnd = t + 3 * 86'400 * kSecond;
  bool longEnded = false;
  while (t < kT0 + 10 * 86'400 * kSecond) {
    t += (60 + random() % 3'600) * kSecond;
    if (!longEnded && t > longEnd) {
      Write(EventKind::kSilenceEnd, longEnd, static_cast<uint32_t>((longEnd - kT0 - 5 * kSecond) / platform::kUnitsPerTenth));
      longEnded = true;
    }
    switch (random() % 4) {
      case 0: {
        if (!longEnded) break;
        const FILETIME length = (10 + random() % 1'200) * kSecond;
        Write(EventKind::kSilenceStart, t);  // in the file after the lines of the 10 s before
        Write(EventKind::kSilenceEnd, t + length, static_cast<uint32_t>(length / platform::kUnitsPerTenth));
        t += length;
        break;
      }
      case 1:
        Write(EventKind::kStuckStart, t);
        Write(EventKind::kStuckEnd, t + 30 * kSecond, 300);
        break;
      default:
        Write(EventKind::kClipping, t, 600);
        break;
    }
  }
  Write(EventKind::kStuckStart, t + 60 * kSecond);  // still lasting at the file's end
  // Garbage: a torn line and an overlong one.
  std::ofstream(dir.Path() + "/logger1/events.tsv", std::ios::app)
      << "2026-12-2" << "\n" << std::string(100'000, 'x') << "\n";
  Write(EventKind::kClipping, t + 120 * kSecond, 10);

  const std::vector<EventRecord> all = ReadEvents(dir.Path(), 1);
  ASSERT_GT(all.size(), 300u);
  for (int k = 0; k < 60; ++k) {
    const FILETIME from = kT0 + (random() % (11 * 86'400)) * kSecond - 3'600 * kSecond;
    const FILETIME to = from + (1 + random() % 20'000) * kSecond;
    SCOPED_TRACE(FormatUtcIso(from) + " .. " + FormatUtcIso(to));
    const std::vector<EventStretch> whole = StretchesBetween(all, from, to);
    const std::vector<EventStretch> window = ReadStretchesBetween(dir.Path(), 1, from, to);
    EXPECT_EQ(Describe(window), Describe(whole));
    std::vector<EventRecord> inside;
    for (const EventRecord& r : all) {
      if (r.utc >= from && r.utc < to) inside.push_back(r);
    }
    std::stable_sort(inside.begin(), inside.end(), [](auto& a, auto& b) { return a.utc < b.utc; });
    EXPECT_EQ(ReadEvents(dir.Path(), 1, from, to).size(), inside.size());
  }
}

TEST_F(EventWindowTest, TheOpenStretchesAtTheEndIgnoreEventsFromTheFuture) {
  Write(EventKind::kSilenceStart, kT0);
  Write(EventKind::kStuckStart, kT0 + 10 * kSecond);
  Write(EventKind::kStuckEnd, kT0 + 20 * kSecond, 100);
  for (int i = 0; i < 5'000; ++i) Write(EventKind::kClipping, kT0 + (30 + i) * kSecond, 10);
  // Written before the clock was set back an hour: a dead air "from the future".
  Write(EventKind::kSilenceEnd, kT0 + 7'200 * kSecond, 10);
  Write(EventKind::kSilenceStart, kT0 + 7'300 * kSecond);
  const OpenStretches open = ReadOpenStretches(dir.Path(), 1, kT0 + 6'000 * kSecond);
  ASSERT_TRUE(open.silence) << "the dead air before the future lines is still open";
  EXPECT_EQ(open.silence->utc, kT0);
  EXPECT_FALSE(open.stuck);
  EXPECT_EQ(open.future, 2);
  // With the clock right, the last line counts.
  const OpenStretches later = ReadOpenStretches(dir.Path(), 1, kT0 + 8'000 * kSecond);
  ASSERT_TRUE(later.silence);
  EXPECT_EQ(later.silence->utc, kT0 + 7'300 * kSecond);
  EXPECT_EQ(later.future, 0);
}

}  // namespace
}  // namespace archive
