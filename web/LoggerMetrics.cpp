// What the monitoring asks of a logger (web/Metrics.h): the archive's status, the events file,
// the newest minute's loudness file and the off-site copy's status file.
#include <cmath>
#include <optional>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "archive/Loudness.h"
#include "copy/ArchiveCopy.h"
#include "export/ArchiveStatus.h"
#include "web/LoggerArchive.h"
#include "web/Metrics.h"

namespace web {
namespace {

using platform::kUnitsPerSecond;
// Turns lengths in tenths into seconds: 25 gives 2.5.
constexpr double kTenthSeconds = 0.1;
// Clipping is told at most once a minute: one told within the last minute is clipping now.
constexpr FILETIME kClippingNow = 60 * kUnitsPerSecond;

// The cast comes before the division to keep the fraction: 15,000,000 units give 1.5.
double Seconds(FILETIME t) { return static_cast<double>(t) / kUnitsPerSecond; }

}  // namespace

// Gathers one logger's figures as of now, from the status, then the events, then the newest
// minute's loudness, then the copy status. A figure whose source is absent keeps its default, so a
// missing file does not fail the whole answer.
LoggerFigures LoggerArchive::Figures(FILETIME now, bool withDisk) {
  const int logger = logger_;
  LoggerFigures f;
  f.archive = ArchiveName();
  f.logger = logger;
  f.name = LoggerName();
  // The status every front end shares, with the disk measured.
  Refresh();
  const clip::ArchiveStatus status =
      clip::ReadArchiveStatus(timeline_, root_, static_cast<uint32_t>(logger), now, withDisk);
  f.running = status.recorder.runs;
  f.recording = status.recording;
  if (const auto age = status.NewestAge()) f.newestAgeSeconds = Seconds(*age);
  if (status.disk) {
    f.archiveBytes = status.disk->archiveBytes;
    f.freeBytes = status.disk->freeBytes;
    // Without any daily growth there is no rate to divide the free space by, so the days stay
    // unset.
    if (status.disk->bytesPerDay > 0) f.freeDays = status.disk->daysOfFreeSpace;
  }

  const std::vector<archive::EventRecord> events = archive::ReadEvents(root_, logger);
  std::optional<FILETIME> lostSince;
  std::optional<FILETIME> lastClipping;
  for (const archive::EventRecord& e : events) {
    switch (e.kind) {
      case archive::EventKind::kInputLost:
        // A repeated loss keeps the first start: lost at 10:00:00 and again at 10:00:05, back at
        // 10:00:20, counts as one loss of 20 seconds.
        if (!lostSince) lostSince = e.utc;
        break;
      case archive::EventKind::kInputBack:
        // A return with no loss before it in the events is passed over.
        if (lostSince) {
          // A return stamped no later than its loss, as after a clock set back, adds 0 seconds but
          // still counts.
          f.lostInputSeconds += e.utc > *lostSince ? Seconds(e.utc - *lostSince) : 0.0;
          ++f.lostInputCount;
          lostSince.reset();
        }
        break;
      case archive::EventKind::kArchiveLost:
        f.lostDiskSeconds += e.lengthTenths * kTenthSeconds;
        ++f.lostDiskCount;
        break;
      case archive::EventKind::kClipping:
        // The latest by time, even if the events are not in time order.
        lastClipping = std::max(lastClipping.value_or(0), e.utc);
        break;
      default:
        break;
    }
  }
  if (lostSince) {  // lost now: so far
    f.lostInputSeconds += now > *lostSince ? Seconds(now - *lostSince) : 0.0;
    ++f.lostInputCount;
  }
  const archive::OpenStretches open = archive::FindOpenStretches(events);
  // Adds an entry whether or not the stretch is open, so each kind is present, with false and 0
  // when nothing is going on.
  const auto active = [&](const char* kind, const std::optional<archive::EventRecord>& start) {
    f.active.push_back({kind, start.has_value(),
                        start && now > start->utc ? Seconds(now - start->utc) : 0.0});
  };
  active("silence", open.silence);
  active("stuck", open.stuck);
  active("loudness-high", open.loudnessHigh);
  active("loudness-low", open.loudnessLow);
  active("mismatch", open.mismatch);
  // Clipping has no end event, so its age decides: 20 seconds ago gives true and 20, 90 seconds
  // ago gives false and still 90.
  f.active.push_back({"clipping", lastClipping && now < *lastClipping + kClippingNow,
                      lastClipping && now > *lastClipping ? Seconds(now - *lastClipping) : 0.0});

  // The newest complete minute's last second, from its loudness file where it was measured.
  if (status.newestMinute) {
    const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(*status.newestMinute));
    if (const auto minute = archive::ReadLoudnessFile(
            archive::MinuteLoudnessPath(root_, logger, p.daySlot, p.hour, p.minute).text)) {
      const archive::LoudnessTenth& last = minute->tenths.back();
      if (last.HasShortTerm()) f.shortTermLufs = last.ShortTermLufs();
      float peak = 0;
      // The last second only: of 600 tenths, at ten a second, those from 590 to 599. The minute
      // must hold at least one second of tenths, or the start would wrap below zero.
      for (size_t t = minute->tenths.size() - archive::kTenthsPerSecond; t < minute->tenths.size(); ++t) {
        peak = std::max({peak, minute->tenths[t].truePeak, minute->tenths[t].edgePeak});
      }
      // Full scale, 1.0, gives 0 dB and 0.5 about -6.02. A peak of 0 has no logarithm, so digital
      // silence leaves the figure unset.
      if (peak > 0) f.truePeakDbtp = 20.0 * std::log10(peak);
      // An infinite or undefined loudness is dropped, so whoever reads the figure gets a finite
      // number or none.
      if (f.shortTermLufs && !std::isfinite(*f.shortTermLufs)) f.shortTermLufs.reset();
    }
  }

  if (const std::optional<copy::CopyStatus> c = copy::ReadCopyStatus(root_, logger)) {
    f.copyPending = c->pending;
    f.copyBehind = c->behind;
    f.copyMinutes = c->minutesCopied;
    f.copyFailures = c->failures;
  }
  return f;
}

}  // namespace web
