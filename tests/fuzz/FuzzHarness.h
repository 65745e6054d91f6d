#pragma once
// What the fuzz targets check, shared with the regression test of the normal suite, which runs
// the same checks over the seed corpus and the inputs that once failed. Each harness writes the
// input to a file (the readers take paths, as the archive gives them), reads it as the viewer
// would, and aborts on a broken promise: never more than a minute's samples from a minute file,
// block times that tile, a peak block that holds the file's bytes and zeros after them.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/ArchiveFormat.h"
#include "archive/MinuteCodec.h"
#include "archive/PeakFiles.h"
#include "platform/BoundedFormat.h"

namespace fuzzharness {

constexpr int64_t kMinuteSamples = archive::kSamplesPerMinute;

[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

// One scratch file per process, in the system's temporary directory.
inline const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/velmora-fuzz-" +
           std::to_string(getpid()) + ".input";
  }();
  return path;
}

inline bool WriteScratch(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(ScratchPath().c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// The time of the sample a range start names. The reader starts on the sample nearest to the
// start and gives that sample's own time, which lies up to half a sample (113 units) either side
// of a start that falls between samples.
inline uint64_t RangeStartTime(uint64_t start) {
  const uint64_t sample = (start * 441 + 50'000) / 100'000;  // 44,100 / 10^7 = 441 / 100,000
  return sample * 10'000'000 / 44'100;
}

// The minute reader over the input: to the end, then once more from a range start inside it.
// Returns the samples read from the start.
inline int64_t CheckMinuteReader(const uint8_t* data, size_t size) {
  if (!WriteScratch(data, size)) return -1;
  std::unique_ptr<archive::MinuteDecoder> reader;
  const std::wstring path = platform::Utf8ToWide(ScratchPath().c_str());
  if (Failed(archive::OpenMinuteFile(path.c_str(), &reader))) return -1;
  int64_t total = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const uint64_t start = pass == 0 ? 0 : 123'456'789;  // 12.35 s into the file
    if (pass == 1 && Failed(reader->SetRange(start, 0))) break;
    int64_t samples = 0;
    uint64_t expected = RangeStartTime(start);
    for (int blocks = 0;; ++blocks) {
      // A minute is 600 blocks; far more means the reader would not end.
      if (blocks > 2000) Broken("the reader does not come to an end");
      archive::MediaSamplePtr sample;
      uint64_t time = 0, duration = 0;
      if (Failed(reader->GetNextSample(1, &sample, &time, &duration))) break;
      const int channels = reader->Channels();
      if (channels < 1 || sample->GetLength() % (2 * channels) != 0) Broken("a torn block");
      if (time + 1 < expected || time > expected + 1) Broken("block times do not tile");
      expected = time + duration;
      samples += sample->GetLength() / (2 * channels);
      if (samples > kMinuteSamples) Broken("more than a minute's samples from one file");
    }
    if (pass == 0) total = samples;
  }
  // The scratch file is only read: a failed close loses nothing.
  (void)reader->Close();
  return total;
}

// The peak-file reader over the input.
inline void CheckPeakFileReader(const uint8_t* data, size_t size) {
  if (!WriteScratch(data, size)) return;
  archive::PeakBlockEntries block;
  block.fill(archive::PeakEntry{0x5A, 0x5A, 0x5A, 0x5A});
  archive::ReadPeakBlock(ScratchPath().c_str(), block);
  const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
  const size_t kept = size < sizeof block ? size : sizeof block;
  if (std::memcmp(bytes, data, kept) != 0) Broken("the peak block does not hold the file's bytes");
  for (size_t i = kept; i < sizeof block; ++i) {
    if (bytes[i] != 0) Broken("the peak block beyond a short file is not silence");
  }
}

inline void RemoveScratch() { std::remove(ScratchPath().c_str()); }

}  // namespace fuzzharness
