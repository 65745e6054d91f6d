#pragma once
// Fixture archives without a viewer: minute files written by our own codec as the recorder
// writes them, stamped on minute boundaries, their decode through our reader, and a voice file
// whose samples can be told apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/MinuteCodec.h"
#include "export/TimecallVoice.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "tests/support/TemporaryDirectory.h"

namespace testsupport {

constexpr int kRate = archive::kSamplesPerSecond;
constexpr int64_t kUnitsPerSecond = 10'000'000;

// Noise that the codec keeps recognisable, the same for every writing of sample n.
inline int16_t Signal(int64_t n) {
  uint64_t z = static_cast<uint64_t>(n) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<int16_t>(static_cast<int64_t>(z % 16'001) - 8'000);
}

// 1 March 2014 10:00:00 UTC plus a number of minutes: stamps on minute boundaries.
inline platform::FILETIME MinuteStamp(int minutes) {
  return platform::FileTimeFromUnix(1'393'668'000LL + int64_t{minutes} * 60, 0);
}

inline std::string MinuteFile(const std::string& root, int minute, int logger = 1) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  return archive::MinuteFilePath(root, logger, p.daySlot, p.hour, p.minute).Utf8();
}

// Where logger N's programme starts in Signal(): each logger records a programme of its own.
inline int64_t LoggerSignalStart(int logger) { return int64_t{logger - 1} * 1'000'000'007; }

// Minute files of 60 one-second samples written as the recorder writes them, stamped on
// minute boundaries (minute m at MinuteStamp(m)); logger N's minute m holds Signal() from
// LoggerSignalStart(N) + m × 2,646,000 on.
inline void WriteMinutes(const std::string& root, std::initializer_list<int> minutes,
                         int logger = 1) {
  std::unique_ptr<archive::MinuteEncoder> writer;
  ASSERT_TRUE(Succeeded(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer)));
  for (int minute : minutes) {
    const std::string path = MinuteFile(root, minute, logger);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::wstring wide = platform::Utf8ToWide(path.c_str());
    // Created and stamped before the encoder begins, as the recorder does: the stamp then
    // also lies inside the file.
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary).flush();
    ASSERT_TRUE(platform::SetCreationTime(path, MinuteStamp(minute))) << "cannot stamp " << path;
    ASSERT_TRUE(Succeeded(writer->SetOutputFilename(wide.c_str())));
    ASSERT_TRUE(Succeeded(writer->BeginWriting()));
    int64_t n = LoggerSignalStart(logger) + int64_t{minute} * 60 * kRate;
    for (int s = 0; s < 60; ++s) {
      archive::MediaSamplePtr sample;
      ASSERT_TRUE(Succeeded(writer->AllocateSample(kRate * 2, &sample)));
      auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
      for (int i = 0; i < kRate; ++i) pcm[i] = Signal(n++);
      (void)sample->SetLength(kRate * 2);
      ASSERT_TRUE(Succeeded(writer->WriteSample(0, uint64_t(s) * kUnitsPerSecond, 0, sample)));
    }
    ASSERT_TRUE(Succeeded(writer->EndWriting()));
    ASSERT_TRUE(platform::SetCreationTime(path, MinuteStamp(minute))) << "cannot stamp " << path;
  }
}

// What our reader decodes from a minute file, from an offset (100-ns units) to its end.
inline std::vector<int16_t> DecodeMinute(const std::string& root, int minute, int64_t offset = 0,
                                         int logger = 1) {
  std::vector<int16_t> out;
  std::unique_ptr<archive::MinuteDecoder> reader;
  const std::wstring wide = platform::Utf8ToWide(MinuteFile(root, minute, logger).c_str());
  if (Failed(archive::OpenMinuteFile(wide.c_str(), &reader))) return out;
  if (offset != 0) {
    EXPECT_EQ(reader->SetRange(static_cast<uint64_t>(offset), 0), S_OK);
  }
  for (;;) {
    archive::MediaSamplePtr sample;
    uint64_t time = 0, duration = 0;
    if (Failed(reader->GetNextSample(1, &sample, &time, &duration))) break;
    const size_t n = sample->GetLength() / 2;
    const size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, sample->GetBuffer(), n * 2);
  }
  return out;
}

// A voice file of the required size whose sample i is a value no nearby sample shares.
inline void WriteVoiceFile(const std::string& directory) {
  const int64_t samples = clip::kVoiceFileMinimumBytes / 2;
  std::vector<int16_t> v(static_cast<size_t>(samples));
  for (int64_t i = 0; i < samples; ++i) v[i] = static_cast<int16_t>(1 + (i * 7) % 30'000);
  std::ofstream(directory + "/" + clip::kVoiceFileName, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 2));
}

}  // namespace testsupport
