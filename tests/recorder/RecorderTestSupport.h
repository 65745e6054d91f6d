#pragma once
// What the recorder tests share: a signal whose every second is different, an independent
// reading of minute files and peak files, and the alignment check of decoded audio.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/MinuteCodec.h"
#include "platform/BoundedFormat.h"
#include "tests/platform/WaveInCaptureHome.h"
#include "tests/support/DecodedMinute.h"

namespace testsupport {

constexpr size_t kSamplesPerSecond = archive::kSamplesPerSecond;
constexpr size_t kSamplesPerMinute = 60 * kSamplesPerSecond;

// Second k of the signal: two tones whose frequencies depend on k, under an envelope that
// changes every tenth, so that each second and each tenth has its own peaks.
inline std::vector<int16_t> TestSignal(size_t seconds, size_t firstSecond = 0) {
  std::vector<int16_t> samples(seconds * kSamplesPerSecond);
  constexpr double kTwoPi = 6.283185307179586;
  double phase1 = 0, phase2 = 0;
  for (size_t s = 0; s < seconds; ++s) {
    const size_t k = firstSecond + s;
    const double f1 = 180.0 + 11.0 * static_cast<double>(k % 97);
    const double f2 = 900.0 + 23.0 * static_cast<double>(k % 53);
    for (size_t i = 0; i < kSamplesPerSecond; ++i) {
      const size_t tenth = i / 4410;
      const double level = 0.25 + 0.75 * static_cast<double>((k * 10 + tenth) * 7 % 10) / 9.0;
      phase1 += kTwoPi * f1 / kSamplesPerSecond;
      phase2 += kTwoPi * f2 / kSamplesPerSecond;
      const double v = level * (14000.0 * std::sin(phase1) + 9000.0 * std::sin(phase2));
      samples[s * kSamplesPerSecond + i] = static_cast<int16_t>(std::lround(v));
    }
  }
  return samples;
}

// A peak entry computed here, independently of the archive code.
struct Peak {
  int8_t max1, min1, max2, min2;
  bool operator==(const Peak&) const = default;
};

inline Peak TenthPeak(const int16_t* tenth) {
  int maxValue = -32767, minValue = 32767;
  for (int i = 0; i < 4410; ++i) {
    if (tenth[i] > maxValue) maxValue = tenth[i];
    if (tenth[i] < minValue) minValue = tenth[i];
  }
  const auto high = [](int v) { return static_cast<int8_t>(v >> 8); };
  return Peak{high(maxValue), high(minValue), high(maxValue), high(minValue)};
}

inline std::vector<Peak> ReadPeaks(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Peak> peaks;
  Peak p;
  while (in.read(reinterpret_cast<char*>(&p), sizeof p)) peaks.push_back(p);
  return peaks;
}

inline std::string RootPath(const std::string& root, const std::string& rest) {
  return root + "/" + rest;
}

inline std::wstring Wide(const std::string& path) { return platform::Utf8ToWide(path.c_str()); }

// Decodes a minute file through the archive's reader; empty when it cannot be read.
inline std::vector<int16_t> DecodeMinute(const std::string& path) { return DecodeMinuteFile(path); }

// Decodes a minute file with the ffmpeg command-line tool, an independent reader.
inline std::vector<int16_t> DecodeWithFfmpeg(const std::string& path) {
  const std::string command =
      "ffmpeg -v error -nostdin -i '" + path + "' -f s16le -ac 1 -ar 44100 - 2>/dev/null";
  std::vector<int16_t> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  int16_t block[4096];
  size_t n;
  while ((n = fread(block, sizeof(int16_t), 4096, pipe)) > 0) out.insert(out.end(), block, block + n);
  pclose(pipe);
  return out;
}

inline double Correlation(const int16_t* a, const int16_t* b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The lag (in samples, within ±maxLag) at which decoded[offset + lag ...] best matches the
// expected second, and the correlation there. WMA is lossy, so samples are compared by shape.
struct Alignment {
  int lag = 0;
  double correlation = 0;
};

inline Alignment AlignSecond(const std::vector<int16_t>& decoded, size_t decodedStart,
                             const int16_t* expected, int maxLag, int centre = 0) {
  // The middle of the second, so that lags never reach outside it.
  constexpr size_t kMargin = 2200;
  const size_t n = kSamplesPerSecond - 2 * kMargin;
  Alignment best{0, -2};
  for (int lag = centre - maxLag; lag <= centre + maxLag; ++lag) {
    const long start = static_cast<long>(decodedStart + kMargin) + lag;
    if (start < 0 || static_cast<size_t>(start) + n > decoded.size()) continue;
    const double c = Correlation(decoded.data() + start, expected + kMargin, n);
    if (c > best.correlation) best = Alignment{lag, c};
  }
  return best;
}

// Checks that a decoded minute is the expected 60 seconds, sample for sample in place: every
// second lines up at lag 0 and resembles its own second of the signal.
inline void ExpectMinuteMatches(const std::vector<int16_t>& decoded, const int16_t* expected,
                                const std::string& what, int allowedLag = 0) {
  ASSERT_EQ(decoded.size(), kSamplesPerMinute) << what << ": a minute has 2,646,000 samples";
  for (size_t s = 0; s < 60; ++s) {
    const Alignment a = AlignSecond(decoded, s * kSamplesPerSecond,
                                    expected + s * kSamplesPerSecond, 20, allowedLag);
    EXPECT_EQ(a.lag, allowedLag)
        << what << ", second " << s << ": audio shifted by " << a.lag << " samples";
    EXPECT_GT(a.correlation, 0.9) << what << ", second " << s << " is not the captured second";
  }
}

}  // namespace testsupport
