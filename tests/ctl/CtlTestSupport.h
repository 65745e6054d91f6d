#pragma once
// velmora2ctl run as a program over a fixture archive written by the real codec, in a
// temporary directory, with ffmpeg as the independent reader of what it writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/TemporaryDirectory.h"

namespace ctltest {

namespace fs = std::filesystem;
using platform::FILETIME;

constexpr int64_t kMinuteSamples = archive::kSamplesPerMinute;

// 17 December 2026 10:00:00 UTC plus seconds.
inline FILETIME Utc(int64_t seconds) {
  return platform::FileTimeFromUnix(1'797'501'600LL + seconds, 0);
}

struct CtlRun {
  int status = -1;
  std::string out;  // stdout's file
  std::string err;  // stderr's text
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The fixture: minutes 60,477 .. 60,479 and 0 .. 1 from 10:00 on (the ring's end in the middle),
// minute 2 missing (its slot 10:05), minutes 3 and 4 at 10:06 and 10:07, an outage, minutes 5
// and 6 at 10:12 and 10:13, and the live minute 7 (a stale file of the previous lap under it).
// Minute m holds testsupport::Signal from sample m' × 2,646,000 on, m' its place in this order.
class CtlArchive : public ::testing::Test {
 protected:
  static constexpr int kOrder[] = {60'477, 60'478, 60'479, 0, 1, -1, 3, 4, 5, 6};
  static constexpr int kSlotSeconds[] = {0, 60, 120, 180, 240, 300, 360, 420, 720, 780};

  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    root = dir.Path() + "/archive";
    fs::create_directories(root);
    for (size_t k = 0; k < std::size(kOrder); ++k) {
      if (kOrder[k] < 0) continue;
      ASSERT_NO_FATAL_FAILURE(testsupport::WriteMinutes(root, {kOrder[k]}));
      ASSERT_TRUE(platform::SetCreationTime(testsupport::MinuteFile(root, kOrder[k]),
                                            Utc(kSlotSeconds[k])));
    }
    ASSERT_NO_FATAL_FAILURE(testsupport::WriteMinutes(root, {7}));
    ASSERT_TRUE(platform::SetCreationTime(testsupport::MinuteFile(root, 7), Utc(-86'400)));
    ASSERT_TRUE(archive::PublishPosition(root, 1, 7));
  }

  // The program with the arguments (quoted here), TZ as given, stdout into a file.
  CtlRun Ctl(const std::vector<std::string>& args, const std::string& tz = "UTC") {
    CtlRun r;
    r.out = dir.Path() + "/stdout" + std::to_string(++runs_);
    const std::string err = dir.Path() + "/stderr" + std::to_string(runs_);
    std::string command = "TZ=" + Quote(tz) + " " + Quote(std::string(VELMORA_ROOT_DIR) + "/velmora2ctl");
    for (const std::string& a : args) command += " " + Quote(a);
    command += " > " + Quote(r.out) + " 2> " + Quote(err) + " < /dev/null";
    const int rc = std::system(command.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.err = testsupport::ReadBytes(err);
    return r;
  }
  std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.begin(), {"--archive", root});
    return args;
  }

  // What our reader decodes of minute m from sample `from` on, `count` samples.
  std::vector<int16_t> Decoded(int minute, int64_t from, int64_t count) {
    std::vector<int16_t> all = testsupport::DecodeMinute(root, minute);
    all.resize(kMinuteSamples, 0);
    return std::vector<int16_t>(all.begin() + from, all.begin() + from + count);
  }

  testsupport::TemporaryDirectory dir;
  std::string root;

 private:
  int runs_ = 0;
};

// ffmpeg's decode of a file as 16-bit samples at 44,100 Hz, channels interleaved.
inline std::vector<int16_t> FfmpegDecode(const std::string& path, int channels,
                                         const std::string& scratch) {
  const std::string raw = scratch + ".raw";
  const std::string command = "ffmpeg -v error -y -i " + Quote(path) + " -f s16le -ar 44100 -ac " +
                              std::to_string(channels) + " " + Quote(raw) + " 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  const std::string bytes = testsupport::ReadBytes(raw);
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

inline std::vector<int16_t> Channel(const std::vector<int16_t>& frames, int channels, int which) {
  std::vector<int16_t> out(frames.size() / channels);
  for (size_t i = 0; i < out.size(); ++i) out[i] = frames[i * channels + which];
  return out;
}

// Normalised correlation of a with b shifted by lag, over [from, from + count).
inline double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b,
                          int64_t lag, size_t from, size_t count) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = from; i < from + count; ++i) {
    const int64_t j = int64_t(i) + lag;
    if (i >= a.size() || j < 0 || j >= int64_t(b.size())) continue;
    ab += double(a[i]) * b[j];
    aa += double(a[i]) * a[i];
    bb += double(b[j]) * b[j];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The shift of b against a (within ±range samples) at which they match best.
inline int BestLag(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from,
                   size_t count, int range = 2'000) {
  int best = 0;
  double bestScore = -2;
  for (int lag = -range; lag <= range; ++lag) {
    const double c = Correlation(a, b, lag, from, count);
    if (c > bestScore) {
      bestScore = c;
      best = lag;
    }
  }
  return best;
}

}  // namespace ctltest
