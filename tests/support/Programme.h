#pragma once
// Programme audio for the on-air check's tests: music (overlapping notes with harmonics and
// decays), speech (bursts of shaped noise at a syllable rate, phrases and pauses) and the
// transmission's harm to it (noise, a low-pass, MP3 coding), all from a seed, so that a test
// can make two loggers that carry the same programme, one later or worse than the other.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"

namespace testsupport {

// Mono float samples at 44,100 Hz, about -12 dBFS at their loudest.
inline std::vector<float> MakeProgramme(uint32_t seed, double seconds) {
  constexpr double kRate = archive::kSamplesPerSecond;
  const size_t count = static_cast<size_t>(seconds * kRate);
  std::vector<float> out(count, 0.0f);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  size_t at = 0;
  bool music = (seed & 1) != 0;
  while (at < count) {
    const size_t segment = static_cast<size_t>((15 + 30 * unit(random)) * kRate);
    const size_t end = std::min(count, at + segment);
    const double gain = 0.15 + 0.2 * unit(random);
    if (music) {
      // Notes starting every 120-500 ms, each ringing on with its own decay.
      for (size_t note = at; note < end;
           note += static_cast<size_t>((0.12 + 0.38 * unit(random)) * kRate)) {
        const double f = 110.0 * std::pow(2.0, std::floor(unit(random) * 36) / 12.0);
        const double decay = 0.08 + 0.5 * unit(random);
        const double level = gain * (0.3 + 0.7 * unit(random));
        const size_t length = std::min(end - note, static_cast<size_t>(decay * 5 * kRate));
        for (size_t i = 0; i < length; ++i) {
          const double t = i / kRate;
          const double envelope = std::min(1.0, t / 0.01) * std::exp(-t / decay);
          double v = 0;
          for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * f * h * t) / h;
          out[note + i] += static_cast<float>(level * envelope * v * 0.5);
        }
      }
    } else {
      // Syllables of 80-250 ms with short gaps, phrases of 5-15 syllables, pauses between.
      double low = 0;
      size_t s = at;
      while (s < end) {
        const int syllables = 5 + static_cast<int>(unit(random) * 10);
        for (int k = 0; k < syllables && s < end; ++k) {
          const size_t length = static_cast<size_t>((0.08 + 0.17 * unit(random)) * kRate);
          const double level = gain * (0.4 + 0.6 * unit(random));
          for (size_t i = 0; i < length && s + i < end; ++i) {
            const double shape = std::sin(M_PI * i / length);
            low += 0.2 * ((unit(random) * 2 - 1) - low);  // noise below about 1.5 kHz
            out[s + i] += static_cast<float>(level * shape * shape * low * 3);
          }
          s += length + static_cast<size_t>((0.03 + 0.17 * unit(random)) * kRate);
        }
        s += static_cast<size_t>((0.3 + 0.5 * unit(random)) * kRate);
      }
    }
    at = end;
    music = !music;
  }
  return out;
}

inline std::vector<int16_t> ToPcm(const std::vector<float>& samples) {
  std::vector<int16_t> pcm(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    pcm[i] = static_cast<int16_t>(std::clamp(std::lround(samples[i] * 32767.0), -32768L, 32767L));
  }
  return pcm;
}

// The programme later by `delay` seconds: silence first, then the same samples.
inline std::vector<float> Delayed(const std::vector<float>& samples, double delay) {
  const size_t shift = static_cast<size_t>(std::lround(delay * archive::kSamplesPerSecond));
  std::vector<float> out(samples.size(), 0.0f);
  for (size_t i = shift; i < samples.size(); ++i) out[i] = samples[i - shift];
  return out;
}

// White noise added at `snrDb` below the programme's loudest level.
inline void AddNoise(std::vector<float>& samples, double snrDb, uint32_t seed) {
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::abs(v));
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, peak * static_cast<float>(std::pow(10.0, -snrDb / 20)));
  for (float& v : samples) v += noise(random);
}

// A second-order Butterworth low-pass.
inline void LowPass(std::vector<float>& samples, double cutoff) {
  const double w = std::tan(M_PI * cutoff / archive::kSamplesPerSecond);
  const double n = 1 / (1 + std::sqrt(2.0) * w + w * w);
  const double b0 = w * w * n, b1 = 2 * b0, b2 = b0;
  const double a1 = 2 * (w * w - 1) * n, a2 = (1 - std::sqrt(2.0) * w + w * w) * n;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (float& v : samples) {
    const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    v = static_cast<float>(y);
  }
}

// Through an MP3 encoder and decoder (ffmpeg's LAME) at `kbps`, the decoder's delay removed.
// Empty when ffmpeg cannot do it.
inline std::vector<float> ThroughMp3(const std::vector<float>& samples, int kbps,
                                     const std::string& dir) {
  const std::string raw = dir + "/programme.f32", mp3 = dir + "/programme.mp3",
                    back = dir + "/programme-back.f32";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
  const std::string encode = "ffmpeg -v error -y -f f32le -ar 44100 -ac 1 -i " + raw +
                             " -c:a libmp3lame -b:a " + std::to_string(kbps) + "k " + mp3;
  const std::string decode = "ffmpeg -v error -y -i " + mp3 + " -f f32le -ar 44100 -ac 1 " + back;
  if (std::system(encode.c_str()) != 0 || std::system(decode.c_str()) != 0) return {};
  std::ifstream in(back, std::ios::binary);
  std::vector<float> out(samples.size(), 0.0f);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return out;
}

}  // namespace testsupport
