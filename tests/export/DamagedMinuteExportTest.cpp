// Exports over damaged minutes: a six-minute selection with a minute cut to 100,000 bytes and
// one whose packet times say 2^32 ms is a six-minute clip, every minute at its own place.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "export/Export.h"
#include "export/TimecallVoice.h"
#include "platform/FileStamp.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/TemporaryDirectory.h"

namespace clip {
namespace {

using testsupport::DecodeMinute;
using testsupport::MinuteFile;
using testsupport::MinuteStamp;
using testsupport::ReadBytes;
using testsupport::WriteMinutes;

constexpr size_t kSlot = archive::kSamplesPerMinute;
constexpr size_t kTenth = archive::kSamplesPerTenth;

// The samples of a mono WAVE file as the exports write it (44-byte header).
std::vector<int16_t> WaveSamples(const std::string& bytes) {
  std::vector<int16_t> pcm;
  if (bytes.size() < 44) return pcm;
  pcm.resize((bytes.size() - 44) / 2);
  std::memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);
  return pcm;
}

TEST(DamagedMinuteExportTest, ASixMinuteSelectionOverDamagedMinutesIsSixMinutesLong) {
  testsupport::TemporaryDirectory dir;
  WriteMinutes(dir.Path(), {10, 11, 12, 13, 14, 15});
  // Minute 12 cut short; minute 13 replaced by the file with the far packet times.
  const std::string twelve = MinuteFile(dir.Path(), 12);
  testsupport::WriteBytes(twelve, ReadBytes(twelve).substr(0, 100'000));
  const std::string thirteen = MinuteFile(dir.Path(), 13);
  testsupport::WriteBytes(thirteen, ReadBytes(std::string(VELMORA_SOURCE_DIR) +
                                               "/tests/fuzz/regressions/packet-time-2-to-the-32.wma"));
  ASSERT_TRUE(platform::SetCreationTime(twelve, MinuteStamp(12)));
  ASSERT_TRUE(platform::SetCreationTime(thirteen, MinuteStamp(13)));

  TimecallVoice voice;
  ExportSelection s;
  s.selStart = RingValue(10 * 600, 36'288'000);
  s.selEnd = RingValue(16 * 600, 36'288'000);
  s.root = dir.Path();
  s.voice = &voice;
  const std::string out = dir.Path() + "/six.wav";
  const ExportReport report = CopyToWaveFile(s, out, nullptr);
  EXPECT_EQ(report.result, ExportResult::kDone);
  const std::vector<int16_t> clip = WaveSamples(ReadBytes(out));
  // Six slots exactly, as every export has it.
  EXPECT_EQ(clip.size(), 6 * kSlot) << "the clip does not keep the selected length";
  for (int minute : {10, 11, 14, 15}) {
    const std::vector<int16_t> own = DecodeMinute(dir.Path(), minute);
    ASSERT_EQ(own.size(), kSlot);
    const size_t at = static_cast<size_t>(minute - 10) * kSlot;
    ASSERT_GE(clip.size(), at + (minute == 15 ? kSlot - kTenth : kSlot));
    EXPECT_TRUE(std::equal(clip.begin() + at, clip.begin() + at + kSlot - kTenth, own.begin()))
        << "minute " << minute << " is not at its own place in the clip";
  }
}

}  // namespace
}  // namespace clip
