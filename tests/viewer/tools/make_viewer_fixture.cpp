// Writes an archive for looking at the viewer as an operator does (screenshots under Xvfb at
// every span): `minutes` minutes of logger 1 from a UTC start, with the things an operator
// meets in a real one: outages of 40 s, 2 min, 3 min and an hour (some close together, as a
// recorder restarted a few times in an afternoon leaves them), missing minutes (one, and two in
// a row), and dead air of 47.2 s and of 3 min in the events file and the peaks. Every minute
// has the recorder's loudness file, but for half an hour recorded before loudness was stored.
//
// One minute is encoded and its file copied to every slot with its own stamp, so a day or
// more is written in seconds; the peak files are each minute's own.
//
//   make_viewer_fixture DIR UNIX_START MINUTES
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "archive/Loudness.h"
#include "archive/MinuteCodec.h"
#include "archive/PeakFiles.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "tests/support/ArchiveFixture.h"

namespace {

using platform::FILETIME;
constexpr int kRate = archive::kSamplesPerSecond;
constexpr FILETIME kSecond = 10'000'000;

// Outages: the recorder did not run for `seconds` before ring minute `before`.
struct Outage {
  int before;
  int seconds;
};
constexpr Outage kOutages[] = {{130, 40}, {300, 120}, {320, 180}, {345, 120}, {600, 3600}};
// Minutes with no file (the slot stands, the stamp of the one after follows on).
const std::set<int> kMissing = {450, 451, 1000};
// Dead air: from tenth `tenth` of ring minute `minute`, `tenths` long.
struct DeadAir {
  int minute;
  int tenth;
  int tenths;
};
constexpr DeadAir kDeadAir[] = {{200, 100, 472}, {700, 0, 1800}};

// Minutes recorded without a loudness file.
constexpr int kNoLoudnessFrom = 800;
constexpr int kNoLoudnessTo = 830;

bool Silent(int minute, int tenth) {
  for (const DeadAir& d : kDeadAir) {
    const int at = (minute - d.minute) * 600 + tenth - d.tenth;
    if (at >= 0 && at < d.tenths) return true;
  }
  return false;
}

int16_t Sample(int64_t n, int minute) {
  const int64_t tenth = n / 4'410;
  if (Silent(minute, static_cast<int>(tenth % 600))) return 0;
  const int level = static_cast<int>((tenth * 37) % 97) + 3;
  return static_cast<int16_t>(testsupport::Signal(n) * level / 100 * 4);
}

FILETIME StampOf(long long unixStart, int minute) {
  long long shift = 0;
  for (const Outage& o : kOutages) {
    if (minute >= o.before) shift += o.seconds;
  }
  return platform::FileTimeFromUnix(unixStart + minute * 60LL + shift, 0);
}

bool HasSilence(int minute) {
  for (int t = 0; t < 600; ++t) {
    if (Silent(minute, t)) return true;
  }
  return false;
}

bool HasLoudness(int minute) {
  return minute >= 0 && (minute < kNoLoudnessFrom || minute >= kNoLoudnessTo);
}

// The minute's loudness as the recorder measures it: after the minute before when the recording
// ran on (its blocks reach back into it), else from a fresh meter.
std::array<archive::SecondLoudness, 60> MeasureMinute(int minute, bool continues) {
  archive::LoudnessMeter meter;
  std::vector<int16_t> second(kRate);
  auto take = [&](int m, int s) {
    for (int i = 0; i < kRate; ++i) second[i] = Sample(int64_t{s} * kRate + i, m);
    return meter.TakeSecond(second.data());
  };
  if (continues) {
    for (int s = 0; s < 60; ++s) (void)take(minute - 1, s);
  }
  std::array<archive::SecondLoudness, 60> seconds;
  for (int s = 0; s < 60; ++s) seconds[s] = take(minute, s);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_viewer_fixture DIR UNIX_START MINUTES\n");
    return 2;
  }
  const std::string root = argv[1];
  const long long start = std::atoll(argv[2]);
  const int count = std::atoi(argv[3]);
  if (count <= 0 || count >= static_cast<int>(archive::kRingMinutes)) {
    std::fprintf(stderr, "make_viewer_fixture: MINUTES must be 1 to 60,479\n");
    return 2;
  }

  // The one encoded minute every slot gets a copy of.
  const std::string model = root + "/model-minute.wma";
  std::filesystem::create_directories(root);
  {
    std::unique_ptr<archive::MinuteEncoder> writer;
    if (Failed(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer)) ||
        Failed(writer->SetOutputFilename(platform::Utf8ToWide(model.c_str()).c_str())) ||
        Failed(writer->BeginWriting())) {
      std::fprintf(stderr, "make_viewer_fixture: cannot encode a minute\n");
      return 1;
    }
    for (int s = 0; s < 60; ++s) {
      archive::MediaSamplePtr sample;
      if (Failed(writer->AllocateSample(kRate * 2, &sample))) return 1;
      auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
      for (int i = 0; i < kRate; ++i) pcm[i] = Sample(int64_t{s} * kRate + i, -1);
      (void)sample->SetLength(kRate * 2);  // within the sample allocated
      if (Failed(writer->WriteSample(0, uint64_t(s) * kSecond, 0, sample))) return 1;
    }
    if (Failed(writer->EndWriting())) return 1;
  }

  std::vector<int16_t> second(kRate);
  for (int m = 0; m < count; ++m) {
    if (kMissing.count(m) != 0) continue;
    const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(m));
    archive::MakeMinuteDirectories(root, 1, p.daySlot, p.hour, true);
    const std::string path = testsupport::MinuteFile(root, m);
    std::error_code error;
    std::filesystem::copy_file(model, path, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error || !platform::SetCreationTime(path, StampOf(start, m))) {
      std::fprintf(stderr, "make_viewer_fixture: cannot write %s\n", path.c_str());
      return 1;
    }
    archive::PeakFileWriter peaks;
    peaks.OpenAtStartUp(root, 1, p.daySlot, p.hour, p.minute);
    for (int s = 0; s < 60; ++s) {
      for (int i = 0; i < kRate; ++i) second[i] = Sample(int64_t{s} * kRate + i, m);
      if (!peaks.WriteSecond(archive::ComputeTenthEntries(second.data()), p.minute * 60 + s)) {
        std::fprintf(stderr, "make_viewer_fixture: cannot write the peak files\n");
        return 1;
      }
    }
    peaks.CloseAll();

    // The loudness file. A minute and the one before without silence measure like any such
    // pair (the same audio): measured once, written for all of them.
    if (!HasLoudness(m)) continue;
    bool continues = HasLoudness(m - 1) && kMissing.count(m - 1) == 0;
    for (const Outage& o : kOutages) continues = continues && o.before != m;
    const bool steady = continues && !HasSilence(m) && !HasSilence(m - 1);
    static const std::array<archive::SecondLoudness, 60> kSteady = MeasureMinute(-1, true);
    const std::array<archive::SecondLoudness, 60> seconds =
        steady ? kSteady : MeasureMinute(m, continues);
    archive::LoudnessFileWriter loudness;
    bool written = loudness.Open(root, 1, p.daySlot, p.hour, p.minute, continues);
    for (const archive::SecondLoudness& second : seconds) {
      written = written && loudness.WriteSecond(second);
    }
    written = written && loudness.Complete();
    loudness.Close();
    if (!written) {
      std::fprintf(stderr, "make_viewer_fixture: cannot write the loudness file of minute %d\n", m);
      return 1;
    }
  }
  std::filesystem::remove(model);

  for (const DeadAir& d : kDeadAir) {
    archive::EventRecord begin;
    begin.utc = StampOf(start, d.minute) + FILETIME(d.tenth) * platform::kUnitsPerTenth;
    begin.minuteIndex = static_cast<uint32_t>(d.minute);
    begin.tenth = d.tenth;
    begin.kind = archive::EventKind::kSilenceStart;
    archive::EventRecord end = begin;
    const int last = d.minute * 600 + d.tenth + d.tenths;
    end.utc = StampOf(start, last / 600) + FILETIME(last % 600) * platform::kUnitsPerTenth;
    end.minuteIndex = static_cast<uint32_t>(last / 600);
    end.tenth = last % 600;
    end.kind = archive::EventKind::kSilenceEnd;
    end.lengthTenths = static_cast<uint32_t>(d.tenths);
    if (!archive::AppendEvent(root, 1, begin) || !archive::AppendEvent(root, 1, end)) {
      std::fprintf(stderr, "make_viewer_fixture: cannot write the events file\n");
      return 1;
    }
  }
  if (!archive::PublishPosition(root, 1, static_cast<uint32_t>(count))) {
    std::fprintf(stderr, "make_viewer_fixture: cannot publish the position\n");
    return 1;
  }
  return 0;
}
