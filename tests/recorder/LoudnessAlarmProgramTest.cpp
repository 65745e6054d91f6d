// The loudness alarm in the real recorder: reference programme through ALSA's file plugin into
// Velcap2, too loud and then too quiet for longer than loudness_minutes, and what it tells: the
// events file, the journal and the on_event program.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "archive/EventLog.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/support/FfmpegLoudness.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using archive::EventKind;

std::string Describe(const std::vector<archive::EventRecord>& events) {
  std::string text;
  for (const archive::EventRecord& e : events) text += archive::FormatEventLine(e) + "\n";
  return text;
}

TEST(LoudnessAlarmProgramTest, AProgrammeTooLoudThenTooQuietIsToldAsItStartsAndEnds) {
  ProgramRoot root;
  root.Install("Velcap2");
  const std::string hooks = root.Scratch("hook.sh");
  const std::string heard = root.Scratch("heard.txt");
  std::ofstream(hooks) << "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$3\" >> " << heard << "\n";
  fs::permissions(hooks, fs::perms::owner_all);
  const std::string config = root.Scratch("velmora2.conf");
  std::ofstream(config) << "loudness_target = -23\nloudness_tolerance = 3\nloudness_minutes = 0.25\n"
                        << "on_event = " << hooks << "\n";
  // On target, 9 LU too loud for 25 s, on target, 12 LU too quiet for 25 s, on target: the
  // short-term loudness (3 s) follows each change within its window.
  std::vector<int16_t> air;
  AppendSine(air, 20, -23.0);
  AppendSine(air, 25, -14.0);
  AppendSine(air, 20, -23.0);
  AppendSine(air, 25, -35.0);
  AppendSine(air, 40, -23.0);
  CapturePipe pipe(root.Scratch("capture.fifo"));
  root.UseCapture(pipe.Path());
  const std::string log = root.Scratch("stderr.txt");
  const pid_t recorder = root.Launch("Velcap2", {}, log, {"--config", config});
  ASSERT_GT(recorder, 0);
  std::thread feeder([&] { pipe.Write(air.data(), air.size()); });
  feeder.join();
  ASSERT_TRUE(WaitFor([&] { return archive::ReadEvents(root.Root(), 1).size() >= 4; }))
      << Describe(archive::ReadEvents(root.Root(), 1)) << ReadBytes(log);
  ASSERT_TRUE(WaitFor([&] { return root.StoredPosition() == 2u; }));
  ASSERT_EQ(StopAndEndTheStream(recorder, pipe, log), 0);

  const std::vector<archive::EventRecord> events = archive::ReadEvents(root.Root(), 1);
  ASSERT_EQ(events.size(), 4u) << Describe(events);
  // Positions in tenths of the recording (minute 0 from tenth 0): the 3 s window is out of the
  // tolerance about 1 s after a change to a louder tone, and back inside it about 2 s after
  // the change back; the quiet tone the other way round.
  const auto at = [](const archive::EventRecord& e) {
    return static_cast<int>(e.minuteIndex) * 600 + e.tenth;
  };
  const struct {
    EventKind kind;
    int near;
  } expected[] = {
      {EventKind::kLoudnessHighStart, 200 + 5},
      {EventKind::kLoudnessHighEnd, 450 + 20},
      {EventKind::kLoudnessLowStart, 650 + 10},
      {EventKind::kLoudnessLowEnd, 900 + 5},
  };
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, expected[i].kind) << Describe(events);
    EXPECT_NEAR(at(events[i]), expected[i].near, 15) << Describe(events);
  }
  EXPECT_NEAR(events[1].lengthTenths, 250, 25) << Describe(events);
  const std::string journal = ReadBytes(log);
  EXPECT_NE(journal.find("loudness high since " + archive::FormatLocalTimeOfDay(events[0].utc)),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("loudness low since "), std::string::npos) << journal;
  const std::string told = ReadBytes(heard);
  for (const char* kind : {"loudness-high-start|15.0", "loudness-high-end|", "loudness-low-start|",
                           "loudness-low-end|"}) {
    EXPECT_NE(told.find(kind), std::string::npos) << told;
  }
}

}  // namespace
