#pragma once
// Loudness (ITU-R BS.1770-4, EBU R128) beside the minute files: the recorder measures every
// tenth of a second with libebur128 as it records and stores, per minute, what the gating
// needs (the energy of the 400 ms block and of the 3 s window ending with each tenth, and the
// tenth's true peak) in a loudness file "<minute>.lum" beside the minute's peak file. The
// integrated loudness, the loudness range and the true peak of any stretch are then computed
// from those stored values exactly as a measurement over the stretch's joined audio would
// compute them. doc/archive-format.md describes the file.
//
// The recording is one channel of what is mostly a stereo programme, so it is measured as dual
// mono (counted for both channels): a programme at -23 LUFS in stereo reads -23 LUFS here, not
// 3 dB less.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "platform/Configuration.h"
#include "platform/File.h"

namespace archive {

constexpr const char* kLoudnessExtension = "lum";
// The loudness file of a minute: "<root>/logger<n>/<day slot>/<hour>/<minute>.lum".
NarrowPath MinuteLoudnessPath(const std::string& root, int logger, int daySlot, int hour,
                              int minute);

// The gates and windows of BS.1770-4 and EBU Tech 3342.
constexpr int kBlockTenths = 4;        // the 400 ms gating block, the momentary loudness
constexpr int kShortTermTenths = 30;   // the 3 s window, the short-term loudness
constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = -10.0;       // integrated loudness
constexpr double kRangeRelativeGateLu = -20.0;  // loudness range
constexpr double kRangeLowPercentile = 0.10;
constexpr double kRangeHighPercentile = 0.95;

// The first samples of a tenth whose oversampled true peak still holds the tenth before: more
// than the history of libebur128's 49-tap, 4x interpolation filter (12 samples).
constexpr int kEdgeSamples = 16;

// A stored energy that is no value: the window was not yet full (the first tenths after the
// recorder started), or the tenth was not measured.
constexpr float kNoEnergy = -1.0f;

// The station's loudness target and the alarm around it, from the configuration's plain keys
// (loudness_target, loudness_tolerance, loudness_minutes), which apply to logger 1.
struct LoudnessSettings {
  double target = -23.0;             // LUFS
  std::optional<double> tolerance;   // LU; none: no alarm
  double minutes = 5.0;              // how long outside the tolerance before it is told
};
// False with *error naming the file and line of a value that cannot be used.
bool ReadLoudnessSettings(const platform::Configuration& config, LoudnessSettings* settings,
                          std::string* error);

// K-weighted mean square (channel weights applied) and loudness, both ways.
double EnergyToLufs(double energy);
double LufsToEnergy(double lufs);

// One tenth of a second as measured.
struct LoudnessTenth {
  float momentary = kNoEnergy;  // energy of the 400 ms block ending with this tenth
  float shortTerm = kNoEnergy;  // energy of the 3 s window ending with this tenth
  // The tenth's true peak, linear (1.0 = full scale), 4x oversampled: over the tenth after its
  // first kEdgeSamples, and over those first samples, where the oversampling filter still
  // carries the tenth before (counted only when that tenth belongs to the stretch as well).
  float truePeak = 0.0f;
  float edgePeak = 0.0f;
  bool HasMomentary() const { return momentary >= 0.0f; }
  bool HasShortTerm() const { return shortTerm >= 0.0f; }
  // In LUFS; -inf for digital silence. Only for a tenth that has the value.
  double MomentaryLufs() const { return EnergyToLufs(momentary); }
  double ShortTermLufs() const { return EnergyToLufs(shortTerm); }
};
using SecondLoudness = std::array<LoudnessTenth, kTenthsPerSecond>;

// The meter: libebur128 on the recording's mono 44,100 Hz samples, one tenth at a time. Its
// state runs on across minutes, so the blocks at a minute's start reach into the minute before,
// as they do in a measurement of the joined audio. It keeps no history beyond its 3 s window:
// memory stays the same over months of recording.
class LoudnessMeter {
 public:
  LoudnessMeter();
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  // False when libebur128 could not set up its state (no memory); the meter then measures
  // nothing and gives tenths without values.
  bool Working() const { return state_ != nullptr; }
  // A fresh measurement: the next tenths have no full window until enough audio has passed.
  void Restart();
  // 4,410 samples.
  LoudnessTenth TakeTenth(const int16_t* samples);
  // 44,100 samples: ten tenths.
  SecondLoudness TakeSecond(const int16_t* samples);
  // Tenths taken since the start (or Restart).
  uint64_t TenthsTaken() const { return tenths_; }

 private:
  struct State;
  State* state_ = nullptr;
  uint64_t tenths_ = 0;
};

// The integrated loudness, loudness range and true peak of a stretch, from the tenths that
// belong to it. Blocks and windows that reach outside the stretch are left out, as a
// measurement that starts at the stretch's start never sees them.
struct LoudnessFigures {
  std::optional<double> integrated;  // LUFS; none when no block passes the gates (silence)
  double range = 0.0;                // LU; 0 when too little passes the gates
  std::optional<double> truePeak;    // dBTP; none when nothing was measured
  size_t blocks = 0;                 // 400 ms blocks that were gated
  size_t tenths = 0;                 // tenths measured
};

class LoudnessGate {
 public:
  // One tenth; `tenthsBefore` is how many tenths of the same stretch, contiguous audio, came
  // before it (the block is counted from the 4th tenth on, the 3 s window from the 30th).
  void Add(const LoudnessTenth& tenth, uint64_t tenthsBefore);
  LoudnessFigures Figures() const;
  bool Empty() const { return tenths_ == 0; }

 private:
  std::vector<float> blocks_;     // above the absolute gate
  std::vector<float> shortTerm_;  // above the absolute gate
  float truePeak_ = 0.0f;
  size_t tenths_ = 0;
  bool peakKnown_ = false;
};

// A minute's stored (or measured again) loudness.
struct MinuteLoudness {
  std::array<LoudnessTenth, kTenthsPerMinute> tenths;
  // The measurement ran on from the minute before (its first blocks reach into that minute).
  bool continues = false;
  // The minute's own figures, as the recorder wrote them at the minute's end.
  LoudnessFigures figures;
};

// The minute measured alone: its gate over its own 600 tenths.
LoudnessFigures MinuteFigures(const MinuteLoudness& minute);

// The file: a 16-byte header, 600 records of 16 bytes, a 16-byte trailer with the minute's
// figures and a CRC-32 of all before it. 9,632 bytes.
constexpr uint32_t kLoudnessHeaderBytes = 16;
constexpr uint32_t kLoudnessRecordBytes = 16;
constexpr uint32_t kLoudnessTrailerBytes = 16;
constexpr uint32_t kLoudnessFileBytes =
    kLoudnessHeaderBytes + kTenthsPerMinute * kLoudnessRecordBytes + kLoudnessTrailerBytes;
static_assert(kLoudnessFileBytes == 9632);

// The recorder's loudness file of the minute in progress: created anew with its minute (like
// the minute peak file), 160 bytes a second, completed at the minute's end.
class LoudnessFileWriter {
 public:
  LoudnessFileWriter() = default;
  LoudnessFileWriter(const LoudnessFileWriter&) = delete;
  LoudnessFileWriter& operator=(const LoudnessFileWriter&) = delete;

  // Deletes the minute's old loudness file and creates it anew with its header. False (errno
  // set) when it cannot; the minute then has no loudness file and is measured again on demand.
  bool Open(const std::string& root, int logger, int daySlot, int hour, int minute,
            bool continues);
  // Appends one second. False (errno set) when the write failed; the file is then left
  // incomplete, which readers take as no file.
  [[nodiscard]] bool WriteSecond(const SecondLoudness& second);
  // After the 60th second: the trailer with the minute's figures and the check sum. A minute
  // that did not get all its seconds written is left without one.
  [[nodiscard]] bool Complete();
  [[nodiscard]] bool Sync() const;
  void Close();
  bool IsOpen() const { return file_.IsOpen(); }

 private:
  platform::File file_;
  MinuteLoudness minute_;
  int written_ = 0;  // tenths written
  bool failed_ = false;
  uint32_t crc_ = 0;
};

// Why a minute has no stored loudness.
enum class LoudnessFileState { kValid, kMissing, kIncomplete, kDamaged };
const char* LoudnessFileStateName(LoudnessFileState state);

// Reads a loudness file; nullopt with *state saying why when it is missing, incomplete (the
// recorder stopped in its minute, a full disk) or damaged (another length, a bad header, a
// check sum that does not match, a value that cannot be).
std::optional<MinuteLoudness> ReadLoudnessFile(const std::string& path,
                                               LoudnessFileState* state = nullptr);

// Measures a minute again from its minute file (a minute recorded before loudness was stored,
// or whose loudness file is lost or damaged): the decoded audio, padded with silence to its
// minute, through a fresh meter. nullopt when the minute file cannot be read.
std::optional<MinuteLoudness> MeasureMinuteFile(const std::string& path);
// The same through the caller's meter, which runs on from the audio it took before (the minute
// before, measured the same way).
std::optional<MinuteLoudness> MeasureMinuteFile(const std::string& path, LoudnessMeter& meter);

// The loudness of the minute at `minuteIndex`: its stored file when valid, else measured again
// from its minute file. *measured tells which; *state why the stored one was not used.
std::optional<MinuteLoudness> MinuteLoudnessOf(const std::string& root, int logger,
                                               uint32_t minuteIndex, bool* measured = nullptr,
                                               LoudnessFileState* state = nullptr);

}  // namespace archive
