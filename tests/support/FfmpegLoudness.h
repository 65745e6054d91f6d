#pragma once
// The reference for every loudness figure: FFmpeg's own `ebur128` filter (its own K-weighting,
// gating and true-peak oversampling, not libebur128) run as a program on the same samples,
// mono counted as dual mono as the recorder counts it. Also the reference signals of EBU Tech
// 3341 / 3342 style.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

struct FfmpegLoudness {
  double integrated = 0;  // LUFS (-70 and below: nothing passed the gate)
  double range = 0;       // LU
  double truePeak = 0;    // dBTP
  bool ok = false;
  std::string output;     // what ffmpeg said, for a failure's message
};

// Runs ffmpeg over 16-bit mono 44,100 Hz samples written to `scratch`.
inline FfmpegLoudness MeasureWithFfmpeg(const std::vector<int16_t>& samples,
                                        const std::string& scratch) {
  FfmpegLoudness r;
  {
    std::ofstream out(scratch, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
  }
  const std::string metadata = scratch + ".meta";
  const std::string command =
      "ffmpeg -hide_banner -nostats -f s16le -ar 44100 -ac 1 -i '" + scratch +
      "' -af ebur128=peak=true:dualmono=true:metadata=1,ametadata=mode=print:file='" + metadata +
      "' -f null - 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (fgets(line, sizeof(line), p)) r.output += line;
  const int status = pclose(p);
  // The integrated loudness and range to three decimals from the last frame's metadata; the
  // true peak from the summary (the metadata gives it linear, to three decimals only).
  std::ifstream meta(metadata);
  std::string text;
  bool haveI = false, haveLra = false, havePeak = false;
  while (std::getline(meta, text)) {
    if (text.rfind("lavfi.r128.I=", 0) == 0) {
      r.integrated = std::stod(text.substr(13));
      haveI = true;
    } else if (text.rfind("lavfi.r128.LRA=", 0) == 0) {
      r.range = std::stod(text.substr(15));
      haveLra = true;
    }
  }
  const size_t peak = r.output.rfind("Peak:");
  if (peak != std::string::npos) {
    r.truePeak = std::stod(r.output.substr(peak + 5));
    havePeak = true;
  }
  r.ok = status == 0 && haveI && haveLra && havePeak;
  return r;
}

// ---- reference signals, 16-bit mono at 44,100 Hz

// A 1 kHz sine whose peak is `dbfs` below full scale.
inline void AppendSine(std::vector<int16_t>& out, double seconds, double dbfs,
                       double frequency = 1000.0) {
  const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
  const size_t n = static_cast<size_t>(seconds * 44100.0);
  const size_t start = out.size();
  for (size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<int16_t>(
        std::lround(amplitude * std::sin(2.0 * M_PI * frequency * double(start + i) / 44100.0))));
  }
}

inline void AppendSilence(std::vector<int16_t>& out, double seconds) {
  out.insert(out.end(), static_cast<size_t>(seconds * 44100.0), int16_t{0});
}

// Pink noise (Paul Kellet's filter over white noise) with its RMS `dbfs` below full scale.
inline void AppendPinkNoise(std::vector<int16_t>& out, double seconds, double dbfs,
                            uint32_t seed = 26) {
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  const size_t n = static_cast<size_t>(seconds * 44100.0);
  std::vector<double> pink(n);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, power = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = white(random);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    pink[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    b6 = w * 0.115926;
    power += pink[i] * pink[i];
  }
  const double gain = 32767.0 * std::pow(10.0, dbfs / 20.0) / std::sqrt(power / double(n));
  for (const double v : pink) {
    out.push_back(static_cast<int16_t>(std::clamp(std::lround(v * gain), -32768L, 32767L)));
  }
}

}  // namespace testsupport
