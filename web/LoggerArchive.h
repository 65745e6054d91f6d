#pragma once
// One served archive: its time line, its live state and its clips, all through the export
// core (the same time line, walk and encoders as velmora2ctl and the viewer's exports). The web
// server addresses a logger by its place in the list it serves, never by a path from a request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "check/Matcher.h"
#include "export/ArchiveStatus.h"
#include "export/ArchiveTimeline.h"
#include "export/ClipCopy.h"
#include "export/ClipOutput.h"
#include "export/ClipPlan.h"
#include "export/RecordedMoment.h"
#include "export/StretchLoudness.h"
#include "export/TimecallVoice.h"
#include "platform/FileTime.h"
#include "platform/SpoolFile.h"
#include "web/Peaks.h"

namespace web {

using platform::FILETIME;

// The clip formats are the export core's (export/ClipOutput.h).
using clip::ClipFormat;
using clip::ParseClipFormat;

// Receives the bytes of a clip in order; false stops the clip (the client went away).
using ByteSink = std::function<bool(const char* data, size_t size)>;

// Clips keep the archive's rate.
constexpr int kClipRate = archive::kSamplesPerSecond;

// One logger the server offers: a logger tree of a served archive.
struct ServedLogger {
  std::string root;
  int logger = 1;
  std::string name;        // on the page and in /api/loggers
  std::string archive;     // the archive's name (LoggerNames)
  std::string loggerName;  // the logger's own name: its `name`, or "Logger N"
  int ringDays = 42;       // its ring's length
  // The on-air check its configuration asks for (check_against ...), when it is checked.
  std::optional<check::CheckSettings> check;
  std::string checkAgainstName;  // the reference logger's own name
};

class LoggerArchive {
 public:
  // voice: the timecall voice for clips with timecalls (null: none are offered).
  // Starts reading the logger's time line at once, on a thread of its own.
  LoggerArchive(ServedLogger logger, const clip::TimecallVoice* voice);
  ~LoggerArchive();
  // Returns once that first reading of the time line is done.
  void WaitForFirstReading();
  LoggerArchive(const LoggerArchive&) = delete;
  LoggerArchive& operator=(const LoggerArchive&) = delete;

  const ServedLogger& Served() const { return served_; }
  const std::string& Root() const { return served_.root; }
  int Logger() const { return served_.logger; }
  const std::string& Name() const { return served_.name; }
  const std::string& ArchiveName() const { return served_.archive; }
  const std::string& LoggerName() const { return served_.loggerName; }
  int RingDays() const { return served_.ringDays; }
  bool HasVoice() const { return voice_ != nullptr; }

  // Reads the minutes completed since the last look (at most once a second).
  void Refresh();
  // The archive's status as every front end tells it (export/ArchiveStatus.h), the disk apart.
  clip::ArchiveStatus Status();
  // The recording's span: the oldest recording's start and the newest complete minute's end.
  std::optional<FILETIME> OldestTime();
  std::optional<FILETIME> NewestEnd();
  std::vector<clip::Stretch> Stretches(FILETIME from, FILETIME to);
  PeakAnswer Peaks(FILETIME from, FILETIME to, int columns);
  // The short-term loudness of [from, to) in `columns` steps and the stretch's figures, from
  // the stored loudness files only (web/LoggerLoudness.cpp).
  struct LoudnessAnswer {
    std::vector<clip::LoudnessPoint> shortTerm;
    clip::LoudnessRow whole;
  };
  LoudnessAnswer Loudness(FILETIME from, FILETIME to, int columns);

  // A moment as an operator types it, by the rule the viewer's Go To and velmora2ctl share (a
  // time alone is its most recent occurrence in the recording), and where it lies; false with
  // *error when the text is no moment.
  bool ReadMoment(std::string_view text, FILETIME now, FILETIME* moment, clip::MomentPlace* place,
                  std::string* error);

  // The plan of a clip of [from, to), made once for a request (export/ClipPlan.h): whether it
  // can be served, where it is silence, and the pieces the clip is copied from.
  clip::StretchPlan Plan(FILETIME from, FILETIME to);

  // 16-bit PCM frames of a planned clip, the recording (mono) or with the timecall voice on the
  // right channel (stereo); firstFrame > 0 starts the output that far in (a range request on
  // the player's WAV). The live minute is never read. False when the walk failed or the sink
  // stopped it. found, when given, receives every stretch the copy held as silence, those only
  // decoding could tell (an unreadable minute) included.
  [[nodiscard]] bool WritePcm(const clip::ClipPlan& plan, uint64_t firstFrame, bool timecall,
                              const ByteSink& sink, std::vector<clip::SilentStretch>* found = nullptr);
  // Whether a format's download is made whole before it is sent: FLAC (its length and
  // checksum), WMA (the header's duration) and MP3 (the gapless header) are completed by their
  // writers seeking back to their headers, which only a file allows.
  static bool NeedsSpool(ClipFormat format) {
    return format == ClipFormat::kFlac || format == ClipFormat::kWma || format == ClipFormat::kMp3;
  }
  // The whole clip in a format into a spool file, complete with its header.
  [[nodiscard]] bool SpoolClip(const clip::ClipPlan& plan, ClipFormat format, bool timecall,
                               platform::SpoolFile& spool,
                               std::vector<clip::SilentStretch>* found = nullptr);
  // The whole clip in a format (for wav the 44-byte header comes first), as it is made; FLAC
  // and WMA made whole first (NeedsSpool), MP3 streamed (for the player: no gapless header).
  [[nodiscard]] bool WriteClip(const clip::ClipPlan& plan, ClipFormat format, bool timecall,
                               const ByteSink& sink,
                               std::vector<clip::SilentStretch>* found = nullptr);

 private:
  clip::ClipOptions ClipOptionsFor(bool timecall);
  // The clip through an output of the format on the descriptor or the writer (OpenClipOutput).
  template <typename Target>
  bool EncodeClip(const clip::ClipPlan& plan, ClipFormat format, bool timecall, Target target,
                  std::vector<clip::SilentStretch>* found);

  const ServedLogger served_;
  // served_'s root and logger number.
  const std::string& root_;
  const int logger_;
  const clip::TimecallVoice* voice_;
  clip::ArchiveTimeline timeline_;
  std::mutex refreshMutex_;
  // steady_clock ticks of the last look; 0 before the first.
  std::atomic<int64_t> lastRefresh_{0};
  std::thread scan_;
};

// The 44-byte header of a WAVE file of `frames` 16-bit frames.
std::string WaveHeader(int channels, uint64_t frames);

}  // namespace web
