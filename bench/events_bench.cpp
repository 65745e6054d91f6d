// The events file at its worst: an event every minute for the whole ring (60,480 lines, as
// sustained clipping told once a minute for 42 days would leave). What the recorder pays to
// append a line, and what a reader pays (the viewer when the file has changed, velmora2ctl and
// the web server on each request), against reading the file's lines alone in the same run.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "archive/EventLog.h"
#include "bench/BenchSupport.h"
#include "platform/LineFile.h"
#include "viewer/timeline/EventMarks.h"

using bench::Clock;
using bench::SecondsSince;

int main() {
  const std::string root = bench::MakeTemporaryDirectory("velmora-events-bench-");
  if (root.empty()) return 1;
  std::filesystem::create_directories(root + "/logger1");
  constexpr uint32_t kEvents = archive::kRingMinutes;
  const platform::FILETIME t0 = 134'000'000'000'000'000ULL;

  auto start = Clock::now();
  for (uint32_t i = 0; i < kEvents; ++i) {
    archive::EventRecord r;
    r.utc = t0 + platform::FILETIME{i} * 600'000'000;
    r.minuteIndex = i;
    r.tenth = 100;
    r.kind = archive::EventKind::kClipping;
    r.lengthTenths = 35;
    bench::Must(archive::AppendEvent(root, 1, r), "append an event");
  }
  const double append = SecondsSince(start) / kEvents;

  const std::string path = archive::EventLogPath(root, 1).text;
  start = Clock::now();
  const size_t lines = platform::ReadCompleteLines(path).size();
  const double reference = SecondsSince(start);

  start = Clock::now();
  const std::vector<archive::EventRecord> events = archive::ReadEvents(root, 1);
  const double read = SecondsSince(start);

  start = Clock::now();
  const size_t stretches = archive::PairStretches(events).size();
  const double pair = SecondsSince(start);

  viewer::EventMarks marks;
  start = Clock::now();
  marks.Set(events, 0);
  const double set = SecondsSince(start);

  constexpr int kPaints = 100;
  size_t runs = 0;
  start = Clock::now();
  for (int p = 0; p < kPaints; ++p) {
    runs += marks.Runs(viewer::RingValue(p * 864'000, 36'288'000), 1440, 0, 750).size();
  }
  const double paint = SecondsSince(start) / kPaints;

  // What the viewer reads now: the stretches of the window it shows (a Day span's ruler, about
  // 34 h with the spans either side), not the file.
  viewer::EventMarks shown;
  constexpr platform::FILETIME kHour = 36'000'000'000ULL;
  start = Clock::now();
  const bool changed =
      shown.Refresh(root, 1, 0, std::make_pair(t0 + 20 * 24 * kHour, t0 + 20 * 24 * kHour + 34 * kHour));
  const double window = SecondsSince(start);
  std::filesystem::remove_all(root);

  std::printf("events_bench: %u events (%zu lines read back, %zu stretches)\n", kEvents, lines,
              stretches);
  std::printf("  append one line (recorder):        %8.1f us\n", append * 1e6);
  std::printf("  read the lines alone (reference):  %8.1f ms\n", reference * 1e3);
  std::printf("  read and parse the events:         %8.1f ms  (%.1f x the reference)\n",
              read * 1e3, read / reference);
  std::printf("  pair them into stretches:          %8.1f ms\n", pair * 1e3);
  std::printf("  viewer marks from the events:      %8.1f ms\n", set * 1e3);
  std::printf("  marks of one Day-span window:      %8.1f us  (%zu runs a window)\n", paint * 1e6,
              runs / kPaints);
  std::printf("  viewer marks of its window (read): %8.1f ms  (%.3f x reading the file and marking it;"
              " %zu of %zu stretches held)\n",
              window * 1e3, window / (read + set), changed ? shown.Stretches().size() : size_t{0},
              stretches);
  return 0;
}
