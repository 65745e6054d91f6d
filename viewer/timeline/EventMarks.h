#pragma once
// The stretches the recorder noticed on air (dead air, a stuck level, clipping), read from the
// events file beside the day folders and kept as ring positions, for the waveform windows and
// the ruler to mark at every span. The file is read again, once a second from the live-position
// poll, only when it has changed; a paint only looks up what is held here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/EventLog.h"
#include "platform/LineFile.h"
#include "viewer/model/RingValue.h"

namespace viewer {

struct MarkStretch {
  // kSilenceStart, kStuckStart or kClipping
  archive::EventKind kind = archive::EventKind::kSilenceStart;
  int32_t first = 0;   // ring position of its first tenth
  int32_t tenths = 1;  // at least 1
  bool open = false;   // still lasting: it reaches the live position
};

// Columns [left, right) of one window in which a kind is marked.
struct MarkRun {
  archive::EventKind kind = archive::EventKind::kSilenceStart;
  int left = 0;
  int right = 0;
};

class EventMarks {
 public:
  // Reads the events file of the archive again when it has changed; an open stretch is drawn
  // up to liveTenth (the start of the minute being recorded). True when the marks changed.
  [[nodiscard]] bool Refresh(const std::string& root, int logger, int32_t liveTenth);
  // Builds the marks from events already read (tests, and Refresh).
  void Set(const std::vector<archive::EventRecord>& events, int32_t liveTenth);

  const std::vector<MarkStretch>& Stretches() const { return stretches_; }

  // The columns in [left, right) of a window whose column 0 shows ring position `base`, one
  // column per `tenthsPerColumn` tenths. Every stretch that touches a column marks it whole,
  // so a silence shorter than a column still shows as one column at the Day span; runs of one
  // kind that touch are given as one.
  std::vector<MarkRun> Runs(const RingValue& base, int tenthsPerColumn, int left,
                            int right) const;

 private:
  std::optional<platform::FileVersion> version_;
  int32_t liveTenth_ = -1;
  std::vector<archive::EventRecord> events_;
  std::vector<MarkStretch> stretches_;
};

}  // namespace viewer
