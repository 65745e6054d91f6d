#pragma once
// A whole minute file as our reader decodes it, for the tests and the benchmarks (no test
// framework needed).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/MinuteCodec.h"
#include "platform/BoundedFormat.h"

namespace testsupport {

// Every sample of the minute file through the archive's reader; empty when it cannot be read.
inline std::vector<int16_t> DecodeMinuteFile(const std::string& path) {
  std::unique_ptr<archive::MinuteDecoder> reader;
  std::vector<int16_t> out;
  if (Failed(archive::OpenMinuteFile(platform::Utf8ToWide(path.c_str()).c_str(), &reader))) {
    return out;
  }
  archive::MediaSamplePtr sample;
  uint64_t time = 0, duration = 0;
  while (Succeeded(reader->GetNextSample(1, &sample, &time, &duration))) {
    const auto* p = reinterpret_cast<const int16_t*>(sample->GetBuffer());
    out.insert(out.end(), p, p + sample->GetLength() / 2);
  }
  reader->Close();
  return out;
}

}  // namespace testsupport
