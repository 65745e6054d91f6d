#pragma once
// The stretches the recorder noticed on air (dead air, a stuck level, clipping), read from the
// events file beside the day folders and kept as ring positions, for the waveform windows and
// the ruler to mark at every span. Only the stretches of the wall-clock window the viewer shows
// are held (read with the windowed reader, so a file of any size costs what the window holds);
// the file is read again, once a second from the live-position poll, only when it has changed
// or the view left the stretch read. A paint only looks up what is held here.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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
  // Reads the stretches touching the wall-clock window [from, to) of the events file again when
  // it has changed or the window leaves the one read last (which reaches one window's width
  // further on either side); nullopt: nothing is shown, nothing held. An open stretch is drawn
  // up to liveTenth (the start of the minute being recorded). True when the marks changed.
  [[nodiscard]] bool Refresh(const std::string& root, int logger, int32_t liveTenth,
                             std::optional<std::pair<platform::FILETIME, platform::FILETIME>> window);
  // Builds the marks from events already read (tests).
  void Set(const std::vector<archive::EventRecord>& events, int32_t liveTenth);
  // Another logger's marks from now on, on its ring of ringMinutes: nothing is held until the
  // next Refresh.
  void Reset(int ringMinutes);

  const std::vector<MarkStretch>& Stretches() const { return stretches_; }

  // The columns in [left, right) of a window whose column 0 shows ring position `base`, one
  // column per `tenthsPerColumn` tenths. Every stretch that touches a column marks it whole,
  // so a silence shorter than a column still shows as one column at the Day span; runs of one
  // kind that touch are given as one.
  std::vector<MarkRun> Runs(const RingValue& base, int tenthsPerColumn, int left,
                            int right) const;

 private:
  RingValue PositionOf(const archive::EventRecord& r) const;

  int32_t ringTenths_ = static_cast<int32_t>(archive::kRingMinutes) * archive::kTenthsPerMinute;
  std::optional<platform::FileVersion> version_;
  int32_t liveTenth_ = -1;
  void Build(int32_t liveTenth);
  std::optional<std::pair<platform::FILETIME, platform::FILETIME>> read_;  // the window read
  std::vector<archive::EventStretch> held_;
  std::vector<MarkStretch> stretches_;
};

}  // namespace viewer
