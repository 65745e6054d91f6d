/*
 * Measures a mono recording's loudness a tenth of a second at a time, stores the results per
 * minute and gates them into figures afterwards. Samples pass through LoudnessMeter into
 * LoudnessTenth values, which LoudnessFileWriter appends as fixed-size records and
 * ReadLoudnessFile checks and loads again. LoudnessGate works on measured and stored tenths alike.
 * The writer needs Open, then WriteSecond sixty times, then Complete, with one check sum running
 * through all three. MinuteLoudnessOf falls back to decoding the minute's audio when no valid file
 * is there.
 */
#include "archive/Loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "archive/MinuteCodec.h"

namespace archive {
namespace {

// BS.1770's offset between a K-weighted mean square and LUFS.
constexpr double kLoudnessOffset = -0.691;

constexpr char kMagic[4] = {'V', 'L', 'U', 'D'};
constexpr uint16_t kVersion = 1;
constexpr uint16_t kFlagContinues = 1;
// 9,632 - 16 = 9,616: three figures of 4 bytes start here, and the check sum fills the last 4
// bytes of the file.
constexpr uint32_t kTrailerOffset = kLoudnessFileBytes - kLoudnessTrailerBytes;

// CRC-32 (IEEE 802.3, as zlib and PNG use it).
uint32_t Crc32(uint32_t crc, const void* data, size_t size) {
  // Built once, on the first call; C++ makes the initialisation of a local static thread-safe. The
  // polynomial is in its bit-reversed form, hence the shifts to the right.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Inverting on entry undoes the inversion on return, so calls can be chained: Crc32(Crc32(0, a),
  // b) equals the sum over a and b joined. The writer relies on this to sum the file piece by
  // piece, starting from 0.
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The Put and Get helpers go byte by byte, lowest byte first, so the file is little-endian
// whatever the host, and the addresses need no alignment.
void PutU16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutF32(uint8_t* at, float v) {
  uint32_t bits = 0;
  // Copies the bit pattern; reading the float through an integer pointer would break the aliasing
  // rules.
  std::memcpy(&bits, &v, sizeof(bits));
  PutU32(at, bits);
}
uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
uint32_t GetU32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{at[i]} << (8 * i);
  return v;
}
float GetF32(const uint8_t* at) {
  const uint32_t bits = GetU32(at);
  float v = 0;
  std::memcpy(&v, &bits, sizeof(v));
  return v;
}

// ReadLoudnessFile compares a file's header with this one, all but the two flag bytes at offset 6.
// Changing another field therefore makes existing files read as damaged.
std::array<uint8_t, kLoudnessHeaderBytes> Header(bool continues) {
  std::array<uint8_t, kLoudnessHeaderBytes> h{};
  std::memcpy(h.data(), kMagic, sizeof(kMagic));
  PutU16(&h[4], kVersion);
  PutU16(&h[6], continues ? kFlagContinues : 0);
  PutU32(&h[8], kSamplesPerSecond);
  PutU16(&h[12], kLoudnessRecordBytes);
  PutU16(&h[14], kTenthsPerMinute);
  return h;
}

// ReadLoudnessFile takes the fields from the same four offsets, so the two must change together.
void PutRecord(uint8_t* at, const LoudnessTenth& t) {
  PutF32(at, t.momentary);
  PutF32(at + 4, t.shortTerm);
  PutF32(at + 8, t.truePeak);
  PutF32(at + 12, t.edgePeak);
}

// A stored energy is a value (>= 0) or kNoEnergy; anything else is damage.
bool PlausibleEnergy(float e) { return e == kNoEnergy || (std::isfinite(e) && e >= 0.0f); }

// A figure in the trailer: -inf (no value) or a finite number.
float StoredFigure(const std::optional<double>& v) {
  return v ? static_cast<float>(*v) : -std::numeric_limits<float>::infinity();
}
std::optional<double> FigureOf(float stored) {
  if (std::isinf(stored) && stored < 0) return std::nullopt;
  return stored;
}

}  // namespace

NarrowPath MinuteLoudnessPath(const std::string& root, int logger, int daySlot, int hour,
                              int minute) {
  NarrowPath p;
  p.status = platform::FormatNarrow(p.text, platform::kMaxPath, "%s/logger%d/%d/%d/%d.%s",
                                    root.c_str(), logger, daySlot, hour, minute,
                                    kLoudnessExtension);
  return p;
}

bool ReadLoudnessSettings(const platform::Configuration& config, LoudnessSettings* settings,
                          std::string* error) {
  // Values are gathered in a local copy, so a failure leaves *settings untouched.
  LoudnessSettings s;
  double tolerance = 0;
  const platform::Configuration::Entry* set = config.Find("loudness_tolerance");
  // A missing key and the word "off" mean the same: the tolerance keeps no value, and the number
  // is not parsed at all.
  const bool off = set == nullptr || set->value == "off";
  if (!config.Number("loudness_target", -70, 0, s.target, &s.target, error) ||
      (!off && !config.Number("loudness_tolerance", 0.1, 60, 0, &tolerance, error)) ||
      !config.Number("loudness_minutes", 0.1, 1440, s.minutes, &s.minutes, error)) {
    return false;
  }
  if (!off) s.tolerance = tolerance;
  *settings = s;
  return true;
}

// A mean square of 1.0 gives -0.691 LUFS. Zero or less gives -inf, which also covers kNoEnergy
// (-1), whose logarithm would be NaN.
double EnergyToLufs(double energy) {
  if (energy <= 0.0) return -std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(energy) + kLoudnessOffset;
}

// The inverse of EnergyToLufs: -23 LUFS becomes 10^(-2.2309), about 0.00588. Silence becomes 0, so
// it can be stored as a finite energy.
double LufsToEnergy(double lufs) {
  if (std::isinf(lufs) && lufs < 0) return 0.0;
  return std::pow(10.0, (lufs - kLoudnessOffset) / 10.0);
}

// ---- the meter

struct LoudnessMeter::State {
  ebur128_state* st = nullptr;
};

LoudnessMeter::LoudnessMeter() { Restart(); }

LoudnessMeter::~LoudnessMeter() {
  if (state_) {
    ebur128_destroy(&state_->st);
    delete state_;
  }
}

// Also does the constructor's work, when state_ is still null. If libebur128 cannot be set up,
// state_ stays null and TakeTenth returns tenths without values.
void LoudnessMeter::Restart() {
  if (state_) {
    ebur128_destroy(&state_->st);
    delete state_;
    state_ = nullptr;
  }
  tenths_ = 0;
  // Momentary and short-term windows and the true peak only: the integrated and range modes
  // keep every block since the start, which over months of recording would grow without end.
  // The gating is done over the stored blocks instead (LoudnessGate).
  ebur128_state* st = ebur128_init(1, kSamplesPerSecond, EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
  if (st == nullptr) return;
  // No State owns the handle yet, so a failure here has to destroy it directly.
  if (ebur128_set_channel(st, 0, EBUR128_DUAL_MONO) != EBUR128_SUCCESS) {
    ebur128_destroy(&st);
    return;
  }
  state_ = new State{st};
}

// The samples go in as 16 and then 4,394, because ebur128_prev_true_peak reports the peak of the
// latest add only; one add of 4,410 would merge the two peaks.
LoudnessTenth LoudnessMeter::TakeTenth(const int16_t* samples) {
  LoudnessTenth tenth;
  if (!state_) return tenth;
  ebur128_state* st = state_->st;
  // In two parts, so that the true peak of the tenth's own samples is known apart from the part
  // where the oversampling filter still holds the tenth before.
  double peak = 0;
  if (ebur128_add_frames_short(st, samples, kEdgeSamples) != EBUR128_SUCCESS) return tenth;
  if (ebur128_prev_true_peak(st, 0, &peak) == EBUR128_SUCCESS) {
    tenth.edgePeak = static_cast<float>(peak);
  }
  if (ebur128_add_frames_short(st, samples + kEdgeSamples, kSamplesPerTenth - kEdgeSamples) !=
      EBUR128_SUCCESS) {
    return tenth;
  }
  if (ebur128_prev_true_peak(st, 0, &peak) == EBUR128_SUCCESS) {
    tenth.truePeak = static_cast<float>(peak);
  }
  // Counted before the window tests below, so the 4th tenth is the first to carry a momentary
  // value and the 30th the first with a short-term one. Earlier tenths keep kNoEnergy.
  tenths_ += 1;
  double lufs = 0;
  // libebur128 gives the loudness of its window; the window counts only once it is full.
  if (tenths_ >= kBlockTenths && ebur128_loudness_momentary(st, &lufs) == EBUR128_SUCCESS) {
    // Turned back into energy because the gate averages energies; a mean of LUFS values would be a
    // different figure.
    tenth.momentary = static_cast<float>(LufsToEnergy(lufs));
  }
  if (tenths_ >= kShortTermTenths && ebur128_loudness_shortterm(st, &lufs) == EBUR128_SUCCESS) {
    tenth.shortTerm = static_cast<float>(LufsToEnergy(lufs));
  }
  return tenth;
}

SecondLoudness LoudnessMeter::TakeSecond(const int16_t* samples) {
  SecondLoudness second;
  for (int k = 0; k < kTenthsPerSecond; ++k) second[k] = TakeTenth(samples + k * kSamplesPerTenth);
  return second;
}

// ---- the gate

void LoudnessGate::Add(const LoudnessTenth& tenth, uint64_t tenthsBefore) {
  // -70 LUFS is an energy of about 1.17e-7. It is narrowed to float to be compared with the
  // tenths' floats at the same precision.
  static const float kAbsoluteGate = static_cast<float>(LufsToEnergy(kAbsoluteGateLufs));
  tenths_ += 1;
  truePeak_ = std::max(truePeak_, tenth.truePeak);
  if (tenthsBefore > 0) truePeak_ = std::max(truePeak_, tenth.edgePeak);
  peakKnown_ = true;
  // With tenthsBefore = 3 the 400 ms block covers tenths 0 to 3 and lies wholly inside the
  // stretch; with 2 it would reach one tenth before it and is left out, even if the meter had a
  // value for it.
  if (tenthsBefore + 1 >= kBlockTenths && tenth.HasMomentary() && tenth.momentary >= kAbsoluteGate) {
    blocks_.push_back(tenth.momentary);
  }
  if (tenthsBefore + 1 >= kShortTermTenths && tenth.HasShortTerm() &&
      tenth.shortTerm >= kAbsoluteGate) {
    shortTerm_.push_back(tenth.shortTerm);
  }
}

LoudnessFigures LoudnessGate::Figures() const {
  LoudnessFigures f;
  f.tenths = tenths_;
  // The floor of 1e-10 makes digital silence -200 dBTP rather than -inf, which the file's trailer
  // uses for "no value".
  if (peakKnown_) f.truePeak = 20.0 * std::log10(std::max(double{truePeak_}, 1e-10));

  // Integrated: the mean energy of the blocks above the absolute gate sets the relative gate,
  // 10 LU below it; the mean of the blocks above both is the loudness (BS.1770-4).
  if (!blocks_.empty()) {
    double sum = 0;
    for (const float e : blocks_) sum += e;
    // -10 LU is a factor of 0.1. For blocks of 0.01, 0.01 and 0.0001 the mean is 0.0067 and the
    // gate 0.00067, so the quiet block drops out and the result is that of 0.01, -20.691 LUFS.
    const double relativeGate = sum / static_cast<double>(blocks_.size()) *
                                std::pow(10.0, kRelativeGateLu / 10.0);
    double gated = 0;
    size_t count = 0;
    for (const float e : blocks_) {
      if (e >= relativeGate) {
        gated += e;
        ++count;
      }
    }
    f.blocks = count;
    if (count > 0) f.integrated = EnergyToLufs(gated / static_cast<double>(count));
  }

  // Range: of the short-term values above the absolute gate and 20 LU below their mean, the
  // spread between the 10th and the 95th percentile (EBU Tech 3342).
  if (!shortTerm_.empty()) {
    double sum = 0;
    for (const float e : shortTerm_) sum += e;
    const double relativeGate = sum / static_cast<double>(shortTerm_.size()) *
                                std::pow(10.0, kRangeRelativeGateLu / 10.0);
    std::vector<float> kept;
    kept.reserve(shortTerm_.size());
    for (const float e : shortTerm_) {
      if (e >= relativeGate) kept.push_back(e);
    }
    if (!kept.empty()) {
      // Sorted so that a percentile is simply an index, rounded to the nearest: of 101 values the
      // low one is at 10 and the high one at 95. A single value serves as both, which gives a
      // range of 0.
      std::sort(kept.begin(), kept.end());
      const auto at = [&](double p) {
        return kept[static_cast<size_t>(static_cast<double>(kept.size() - 1) * p + 0.5)];
      };
      f.range = EnergyToLufs(at(kRangeHighPercentile)) - EnergyToLufs(at(kRangeLowPercentile));
    }
  }
  return f;
}

// The index doubles as the count of tenths before, so the minute is a stretch of its own: the
// first 3 blocks and the first 29 windows are left out even when the measurement ran on from the
// minute before.
LoudnessFigures MinuteFigures(const MinuteLoudness& minute) {
  LoudnessGate gate;
  for (int t = 0; t < kTenthsPerMinute; ++t) gate.Add(minute.tenths[t], static_cast<uint64_t>(t));
  return gate.Figures();
}

// ---- the file

bool LoudnessFileWriter::Open(const std::string& root, int logger, int daySlot, int hour,
                              int minute, bool continues) {
  Close();
  const NarrowPath path = MinuteLoudnessPath(root, logger, daySlot, hour, minute);
  (void)platform::DeleteFile(path.text);  // none there is the usual case
  file_ = platform::CreateAlways(path.text);
  minute_ = MinuteLoudness{};
  minute_.continues = continues;
  written_ = 0;
  failed_ = false;
  if (!file_.IsOpen()) return false;
  const auto header = Header(continues);
  // The running check sum starts with the header; WriteSecond and Complete carry it on in file
  // order.
  crc_ = Crc32(0, header.data(), header.size());
  if (!file_.Write(header.data(), header.size())) {
    failed_ = true;
    return false;
  }
  return true;
}

bool LoudnessFileWriter::WriteSecond(const SecondLoudness& second) {
  // Open has already reported that there is no file, so the seconds that follow do not report it
  // again.
  if (!file_.IsOpen()) return true;
  std::array<uint8_t, kTenthsPerSecond * kLoudnessRecordBytes> bytes{};
  for (int k = 0; k < kTenthsPerSecond; ++k) {
    PutRecord(&bytes[k * kLoudnessRecordBytes], second[k]);
    // The bound keeps a second beyond the 60th out of the array. written_ still grows past 600,
    // and Complete then writes no trailer.
    if (written_ + k < kTenthsPerMinute) minute_.tenths[written_ + k] = second[k];
  }
  written_ += kTenthsPerSecond;
  crc_ = Crc32(crc_, bytes.data(), bytes.size());
  if (failed_) return true;  // told once; the file stays without its trailer
  if (!file_.Write(bytes.data(), bytes.size())) {
    failed_ = true;
    return false;
  }
  return true;
}

// True also when there is nothing to complete. A minute with 59 seconds stays at 16 + 59 x 160 =
// 9,456 bytes, and its length alone tells the reader that it is incomplete.
bool LoudnessFileWriter::Complete() {
  if (!file_.IsOpen() || failed_ || written_ != kTenthsPerMinute) return true;
  const LoudnessFigures f = MinuteFigures(minute_);
  std::array<uint8_t, kLoudnessTrailerBytes> trailer{};
  PutF32(&trailer[0], StoredFigure(f.integrated));
  PutF32(&trailer[4], static_cast<float>(f.range));
  PutF32(&trailer[8], StoredFigure(f.truePeak));
  // Continues over the three figures, so the sum covers 9,628 bytes, all but itself.
  PutU32(&trailer[12], Crc32(crc_, trailer.data(), 12));
  if (!file_.Write(trailer.data(), trailer.size())) {
    failed_ = true;
    return false;
  }
  return true;
}

// Having no open file counts as success, as there is nothing to sync.
bool LoudnessFileWriter::Sync() const { return !file_.IsOpen() || file_.SyncData(); }

void LoudnessFileWriter::Close() { file_.Close(); }

const char* LoudnessFileStateName(LoudnessFileState state) {
  switch (state) {
    case LoudnessFileState::kValid: return "stored";
    case LoudnessFileState::kMissing: return "no loudness file";
    case LoudnessFileState::kIncomplete: return "loudness file incomplete";
    case LoudnessFileState::kDamaged: return "loudness file damaged";
  }
  return "";
}

std::optional<MinuteLoudness> ReadLoudnessFile(const std::string& path, LoudnessFileState* state) {
  LoudnessFileState ignored;
  if (state == nullptr) state = &ignored;
  const platform::File file = platform::OpenExisting(path);
  if (!file.IsOpen()) {
    *state = LoudnessFileState::kMissing;
    return std::nullopt;
  }
  // One byte more than a whole file, so that a longer one shows up as a read of 9,633 bytes
  // instead of passing for a valid length.
  std::vector<uint8_t> bytes(kLoudnessFileBytes + 1);
  const size_t got = file.Read(bytes.data(), bytes.size());
  const auto header = Header(false);
  // The header alone (flags aside) says whether this is a loudness file at all.
  if (got < kLoudnessHeaderBytes || std::memcmp(bytes.data(), header.data(), 6) != 0 ||
      std::memcmp(bytes.data() + 8, header.data() + 8, 8) != 0) {
    *state = got == 0 ? LoudnessFileState::kIncomplete : LoudnessFileState::kDamaged;
    return std::nullopt;
  }
  if (got != kLoudnessFileBytes) {
    // Shorter: the recorder stopped in that minute, or the disk filled; longer: not ours.
    *state = got < kLoudnessFileBytes ? LoudnessFileState::kIncomplete : LoudnessFileState::kDamaged;
    return std::nullopt;
  }
  if (Crc32(0, bytes.data(), kLoudnessFileBytes - 4) != GetU32(&bytes[kLoudnessFileBytes - 4])) {
    *state = LoudnessFileState::kDamaged;
    return std::nullopt;
  }
  MinuteLoudness m;
  m.continues = (GetU16(&bytes[6]) & kFlagContinues) != 0;
  for (int t = 0; t < kTenthsPerMinute; ++t) {
    const uint8_t* r = &bytes[kLoudnessHeaderBytes + t * kLoudnessRecordBytes];
    LoudnessTenth& tenth = m.tenths[t];
    tenth.momentary = GetF32(r);
    tenth.shortTerm = GetF32(r + 4);
    tenth.truePeak = GetF32(r + 8);
    tenth.edgePeak = GetF32(r + 12);
    const auto plausiblePeak = [](float p) { return std::isfinite(p) && p >= 0.0f; };
    // A matching check sum shows only that the bytes are as written, so the values are tested as
    // well; NaN and infinity fail here before they can reach the gate.
    if (!PlausibleEnergy(tenth.momentary) || !PlausibleEnergy(tenth.shortTerm) ||
        !plausiblePeak(tenth.truePeak) || !plausiblePeak(tenth.edgePeak)) {
      *state = LoudnessFileState::kDamaged;
      return std::nullopt;
    }
  }
  const uint8_t* trailer = &bytes[kTrailerOffset];
  // The caller gets these recomputed figures, in double precision; the trailer serves as a
  // cross-check.
  m.figures = MinuteFigures(m);
  // The trailer's figures are the recorder's; they must be those of the stored tenths.
  const std::optional<double> integrated = FigureOf(GetF32(trailer));
  // Both without a value is a silent minute and passes; a value on one side only is damage. The
  // 0.01 LU leaves room for the trailer's rounding to float.
  if (integrated.has_value() != m.figures.integrated.has_value() ||
      (integrated && std::abs(*integrated - *m.figures.integrated) > 0.01)) {
    *state = LoudnessFileState::kDamaged;
    return std::nullopt;
  }
  *state = LoudnessFileState::kValid;
  return m;
}

std::optional<MinuteLoudness> MeasureMinuteFile(const std::string& path) {
  LoudnessMeter meter;
  return MeasureMinuteFile(path, meter);
}

std::optional<MinuteLoudness> MeasureMinuteFile(const std::string& path, LoudnessMeter& meter) {
  std::unique_ptr<MinuteDecoder> decoder;
  const std::wstring wide = platform::Utf8ToWide(path.c_str());
  if (Failed(OpenMinuteFile(wide.c_str(), &decoder)) || !decoder) return std::nullopt;
  if (Failed(decoder->SetRange(0, 0))) return std::nullopt;
  // At least 1, because the frame count and the averaging below divide by it.
  const int channels = std::max(1, decoder->Channels());

  MinuteLoudness m;
  // Read before the first TakeTenth, which would raise the count.
  m.continues = meter.TenthsTaken() > 0;
  std::vector<int16_t> tenth(kSamplesPerTenth);
  // Kept across decoder samples, so their lengths need not line up with tenths.
  size_t filled = 0;
  int taken = 0;  // tenths
  const auto takeTenth = [&] {
    if (taken < kTenthsPerMinute) m.tenths[taken] = meter.TakeTenth(tenth.data());
    ++taken;
    filled = 0;
  };
  for (;;) {
    MediaSamplePtr sample;
    uint64_t time = 0, duration = 0;
    const HRESULT hr = decoder->GetNextSample(1, &sample, &time, &duration);
    if (Failed(hr) || hr == NS_E_NO_MORE_SAMPLES) break;
    if (!sample) continue;
    const auto* pcm = reinterpret_cast<const int16_t*>(sample->GetBuffer());
    const size_t frames = sample->GetLength() / (sizeof(int16_t) * channels);
    for (size_t i = 0; i < frames && taken < kTenthsPerMinute; ++i) {
      int value = 0;
      for (int c = 0; c < channels; ++c) value += pcm[i * channels + c];
      // The channels are summed in an int, since 30,000 + 30,001 would not fit 16 bits, and
      // averaged down to the one channel the meter takes.
      tenth[filled++] = static_cast<int16_t>(value / channels);
      if (filled == tenth.size()) takeTenth();
    }
    if (taken >= kTenthsPerMinute) break;
  }
  (void)decoder->Close();
  // A short or damaged file is silence to the end of its minute, as every reader plays it.
  while (taken < kTenthsPerMinute) {
    // The first pass keeps the samples already decoded and clears the rest; takeTenth then sets
    // filled to 0, so later passes clear the whole tenth.
    std::fill(tenth.begin() + static_cast<std::ptrdiff_t>(filled), tenth.end(), int16_t{0});
    takeTenth();
  }
  m.figures = MinuteFigures(m);
  return m;
}

std::optional<MinuteLoudness> MinuteLoudnessOf(const std::string& root, int logger,
                                               uint32_t minuteIndex, bool* measured,
                                               LoudnessFileState* state) {
  const MinutePosition p = DecodeMinuteIndex(minuteIndex);
  LoudnessFileState why = LoudnessFileState::kMissing;
  std::optional<MinuteLoudness> m =
      ReadLoudnessFile(MinuteLoudnessPath(root, logger, p.daySlot, p.hour, p.minute).text, &why);
  if (state) *state = why;
  // Set before the fallback runs, so it is true even if the minute file then cannot be measured.
  if (measured) *measured = !m.has_value();
  if (m) return m;
  return MeasureMinuteFile(MinuteFilePath(root, logger, p.daySlot, p.hour, p.minute).Utf8());
}

}  // namespace archive
