#include "viewer/timeline/EventMarks.h"

#include <algorithm>

namespace viewer {
namespace {

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

RingValue EventMarks::PositionOf(const archive::EventRecord& r) const {
  return RingValue(int64_t{r.minuteIndex} * archive::kTenthsPerMinute + r.tenth, ringTenths_);
}

void EventMarks::Reset(int ringMinutes) {
  *this = EventMarks();
  ringTenths_ = ringMinutes * archive::kTenthsPerMinute;
}

bool EventMarks::Refresh(const std::string& root, int logger, int32_t liveTenth,
                         std::optional<std::pair<platform::FILETIME, platform::FILETIME>> window) {
  const std::string path = archive::EventLogPath(root, logger).text;
  const std::optional<platform::FileVersion> version = platform::VersionOf(path);
  const bool inside = window && read_ && window->first >= read_->first && window->second <= read_->second;
  const bool reread = version != version_ || !inside;
  if (!reread && liveTenth == liveTenth_) return false;
  // A mark that is still open follows the live position; the file is read only when it changed
  // or the view moved out of what was read.
  if (reread) {
    held_.clear();
    read_.reset();
    if (window && version) {
      const platform::FILETIME width = window->second - window->first;
      read_ = std::make_pair(window->first > width ? window->first - width : 0,
                             window->second + width);
      held_ = archive::ReadStretchesBetween(root, logger, read_->first, read_->second);
    }
    version_ = version;
  }
  const std::vector<MarkStretch> before = stretches_;
  Build(liveTenth);
  const auto same = [](const MarkStretch& a, const MarkStretch& b) {
    return a.kind == b.kind && a.first == b.first && a.tenths == b.tenths && a.open == b.open;
  };
  return !std::equal(before.begin(), before.end(), stretches_.begin(), stretches_.end(), same);
}

void EventMarks::Set(const std::vector<archive::EventRecord>& events, int32_t liveTenth) {
  held_ = archive::PairStretches(events);
  read_.reset();
  Build(liveTenth);
}

void EventMarks::Build(int32_t liveTenth) {
  liveTenth_ = liveTenth;
  stretches_.clear();
  for (const archive::EventStretch& s : held_) {
    if (s.kind == archive::EventKind::kClockStep) continue;  // the time line shows a step
    MarkStretch mark;
    mark.kind = s.kind;
    const RingValue first = PositionOf(s.start);
    mark.first = first.value;
    int64_t tenths = 1;
    if (s.end) {
      tenths = PositionOf(*s.end).signedDistance(first);
    } else if (s.kind == archive::EventKind::kClipping || s.kind == archive::EventKind::kRepeat) {
      tenths = s.start.lengthTenths;
    } else if (liveTenth >= 0) {
      mark.open = true;
      tenths = RingValue(liveTenth, ringTenths_).signedDistance(first);
    }
    // An end before its start (a restart recorded the stretch's minute again) still marks the
    // start's tenth.
    mark.tenths = static_cast<int32_t>(std::max<int64_t>(tenths, 1));
    stretches_.push_back(mark);
  }
}

std::vector<MarkRun> EventMarks::Runs(const RingValue& base, int tenthsPerColumn, int left,
                                      int right) const {
  std::vector<MarkRun> runs;
  const int64_t s = std::max(tenthsPerColumn, 1);
  for (const MarkStretch& m : stretches_) {
    const int64_t d = RingValue(m.first, base.modulus).signedDistance(base);
    const int64_t from = std::max<int64_t>(FloorDiv(d, s), left);
    const int64_t to = std::min<int64_t>(FloorDiv(d + m.tenths - 1, s) + 1, right);
    if (from < to) runs.push_back({m.kind, static_cast<int>(from), static_cast<int>(to)});
  }
  // Runs of one kind that touch or overlap become one, so that a column is washed once however
  // many short stretches it holds (the Day span puts 144 s in a column).
  std::sort(runs.begin(), runs.end(), [](const MarkRun& a, const MarkRun& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.left < b.left;
  });
  std::vector<MarkRun> merged;
  for (const MarkRun& r : runs) {
    if (!merged.empty() && merged.back().kind == r.kind && r.left <= merged.back().right) {
      merged.back().right = std::max(merged.back().right, r.right);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace viewer
