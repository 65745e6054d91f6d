/*
 * Turns the peak files in a logger's ring of minutes into levels in an Envelope. StartAt picks a
 * minute of the ring, and Poll walks on from there, wrapping at ringMinutes_, until it meets the
 * minute the recorder is writing. The minute, the tenths read of it and its stamp are kept between
 * calls, so a later Poll carries on inside a half-read minute. The wall-clock places of the last
 * 60 minutes read are kept as well, so that a tenth can be traced back to its minute.
 */
#include "check/Follower.h"

#include <algorithm>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "archive/MinuteStamp.h"
#include "archive/PeakFiles.h"
#include "export/ArchiveTimeline.h"
#include "platform/File.h"

namespace check {

Follower::Follower(std::string root, int logger, int ringMinutes)
    : root_(std::move(root)), logger_(logger), ringMinutes_(ringMinutes) {}

void Follower::StartAt(platform::FILETIME when) {
  clip::ArchiveTimeline timeline(root_, static_cast<uint32_t>(logger_), ringMinutes_);
  (void)timeline.Refresh();
  const clip::Location at = timeline.Locate(when);
  // With nothing recorded there is no minute to locate, so following begins at the recorder's own
  // position.
  minute_ = at.where == clip::Location::Where::kNothingRecorded
                ? static_cast<int>(archive::ReadPosition(root_, logger_) % ringMinutes_)
                : at.position.minute;
  tenthsRead_ = 0;
  stamp_.reset();
  // The tenths of the first minute before `when` are read too: the judgement looks back.
}

std::optional<platform::FILETIME> Follower::StampOf(int minute) const {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  return archive::ReadMinuteStamp(
      archive::MinuteFilePath(root_, logger_, p.daySlot, p.hour, p.minute).Utf8());
}

void Follower::ReadMinute(int minute, platform::FILETIME stamp, bool live, Envelope* into) {
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  const archive::NarrowPath path =
      archive::MinutePeakPath(root_, logger_, p.daySlot, p.hour, p.minute);
  std::vector<archive::PeakEntry> entries(archive::kEntriesPerFile);
  size_t got = 0;
  if (platform::File file = platform::OpenExisting(path.text); file.IsOpen()) {
    got = file.Read(entries.data(), entries.size() * sizeof(archive::PeakEntry)) /
          sizeof(archive::PeakEntry);
  }
  // The live minute's last second may be half written: whole seconds only.
  int complete = static_cast<int>(got);
  // With 47 entries in the file, 40 are taken now and the other 7 once their second is complete.
  if (live) complete -= complete % archive::kTenthsPerSecond;
  const int64_t first = WallTenth(stamp);
  // The live minute comes here at every poll but is noted once; the same minute under a new stamp
  // gets a place of its own.
  if (places_.empty() || places_.back().minute != minute || places_.back().firstTenth != first) {
    places_.push_back({first, minute});
    if (places_.size() > 60) places_.pop_front();
  }
  for (int k = tenthsRead_; k < complete; ++k) into->Put(first + k, LevelOf(entries[k]));
  // A completed minute whose peak file is short (the disk was full) has no level there.
  tenthsRead_ = std::max(tenthsRead_, complete);
  // A completed minute counts as read to its end even when its peak file is short or missing, so
  // the gap holds nobody up.
  readUntil_ = first + (live ? tenthsRead_ : archive::kTenthsPerMinute);
}

std::optional<Follower::Place> Follower::PlaceOf(int64_t tenth) const {
  // Newest first: where two minutes' stamps overlap, the one read last answers.
  for (auto it = places_.rbegin(); it != places_.rend(); ++it) {
    if (tenth >= it->firstTenth && tenth < it->firstTenth + archive::kTenthsPerMinute) {
      return Place{static_cast<uint32_t>(it->minute), static_cast<int>(tenth - it->firstTenth)};
    }
  }
  return std::nullopt;
}

void Follower::Poll(Envelope* into, int maxMinutes) {
  // Taken once per call. If the recorder moves on meanwhile, this minute is still read as live,
  // and the next Poll reads its rest as a completed one.
  const int live = static_cast<int>(archive::ReadPosition(root_, logger_) % ringMinutes_);
  caughtUp_ = false;
  // One pass more than maxMinutes, so the live minute can still be reached after that many
  // completed ones.
  for (int step = 0; step <= maxMinutes; ++step) {
    const std::optional<platform::FILETIME> stamp = StampOf(minute_);
    if (minute_ == live) {
      caughtUp_ = true;
      if (!stamp) return;  // being made
      // The recorder started again and records this minute anew: from its beginning.
      if (stamp_ && *stamp != *stamp_) tenthsRead_ = 0;
      stamp_ = stamp;
      ReadMinute(minute_, *stamp, true, into);
      return;
    }
    // A minute without a stamp is stepped over; the next Put fills the hole with kNotRecorded or
    // starts the window anew.
    if (stamp) ReadMinute(minute_, *stamp, false, into);
    minute_ = (minute_ + 1) % ringMinutes_;
    tenthsRead_ = 0;
    stamp_.reset();
  }
}

}  // namespace check
