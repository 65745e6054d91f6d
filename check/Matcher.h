#pragma once
// The on-air check's judgement: does the audio of a checked logger (an off-air receiver, the
// public stream) follow the audio of its reference logger (the programme it should carry), and
// how far behind?
//
// Both loggers' level envelopes (a level a tenth, Envelope.h) are compared once a second over
// the last ten seconds, by the correlation of their levels in dB. Levels rather than samples
// make the comparison indifferent to what a transmission chain does to the waveform (coding, a
// low-pass, noise, a gain) and cheap: a second's judgement is some thirty thousand
// multiplications.
//
// The delay is found by a search over every delay from -1 s (the two recorders' clocks need not
// agree to the tenth) to the longest allowed; it is taken only when the same delay wins in two
// windows five seconds apart, because unrelated programmes correlate by chance at some delay of
// the many searched, but not at the same one twice. Once found, the delay is held: a window that
// correlates at it (within a tenth, refined between tenths from the neighbouring delays and
// followed as it drifts) matches, with a lower bar than the search needs, since at one delay
// unrelated programmes hardly correlate at all.
//
// A window in which either side is silent or not recorded decides nothing (dead air is told by
// the recorder). A mismatch is told when the windows have differed for `checkSeconds` from the
// first differing tenth (found by where the agreement breaks, not where the window failed), and
// ends at the first tenth that agrees again, found within seconds of the return by a four-second
// window at the delay held before. The reference's audio heard again, from further back than the
// longest delay (a playout or a stream stuck in a loop), is a repeat: told with the length
// repeated.
#include <cstdint>
#include <optional>
#include <vector>

#include "archive/EventLog.h"
#include "check/Envelope.h"

namespace check {

struct CheckSettings {
  int reference = 0;             // the logger whose programme this one should carry
  double maxDelaySeconds = 30;   // how far behind the reference this logger may lag
  double checkSeconds = 20;      // how long a mismatch lasts before it is told
};

enum class Verdict {
  kMatch,       // the window follows the reference at the delay found
  kDifferent,   // it follows the reference at no delay allowed
  kRepeat,      // it follows the reference from further back: audio heard again
  kSilent,      // one side is silent: nothing to compare
  kNoAudio,     // one side has no recording here
};

// What the matcher tells: a mismatch starting or ending, or a repeat.
struct Finding {
  archive::EventKind kind = archive::EventKind::kMismatchStart;
  int64_t tenth = 0;          // wall-clock tenth: the first differing, agreeing or repeated one
  int64_t lengthTenths = 0;   // an end: the mismatch's length; a repeat: the length repeated
  double delaySeconds = 0;    // an end or a repeat: the delay found
};

// The best delay of one window and how well the levels correlate there (-1 .. 1).
struct LagScore {
  double lagTenths = 0;
  double score = -1;
};

// The correlation of the checked logger's levels over [end - window, end) with the
// reference's [end - window - lag, end - lag); nullopt when fewer than four fifths of the tenths
// are recorded on both sides, or one side's levels do not vary at all.
std::optional<double> Correlation(const Envelope& checked, const Envelope& reference,
                                  int64_t end, int window, int lag);
// The lag in [minLag, maxLag] (tenths) where the window correlates best, refined between
// tenths; nullopt when no lag could be compared.
std::optional<LagScore> BestLag(const Envelope& checked, const Envelope& reference, int64_t end,
                                int window, int minLag, int maxLag);

class Matcher {
 public:
  static constexpr int kWindow = 100;        // tenths compared each second
  static constexpr int kReturnWindow = 40;   // tenths that show a return
  static constexpr int kEarliestLag = -10;   // the checked logger up to 1 s ahead
  static constexpr int kRepeatReach = 6000;  // audio heard again up to 10 minutes later
  // The correlation a search must reach, twice at one delay, to take it.
  static constexpr double kFindScore = 0.6;
  // The correlation at the delay held that keeps a match.
  static constexpr double kHoldScore = 0.45;
  // The correlation of the short window at the delay held before a mismatch that ends it.
  static constexpr double kReturnScore = 0.65;
  // The second window a delay must win in lies this many tenths before (windows half apart).
  static constexpr int kConfirmFrom = 40, kConfirmTo = 60;

  explicit Matcher(CheckSettings settings);

  // Judges the second that ends at wall tenth `end` (both envelopes hold what is recorded up
  // to it, and at least HistoryTenths() before).
  std::vector<Finding> Judge(const Envelope& checked, const Envelope& reference, int64_t end);

  // The tenths before the judged end that the judgement reads, of either envelope.
  int64_t HistoryTenths() const { return kRepeatReach + kWindow + 40; }

  const CheckSettings& Settings() const { return settings_; }
  Verdict LastVerdict() const { return verdict_; }
  // The delay last found, in seconds; nullopt before the first match.
  std::optional<double> DelaySeconds() const;
  // A mismatch told and not ended: since when.
  std::optional<int64_t> DifferentSince() const { return differentSince_; }
  // Carries on a mismatch that was told before a restart, so that its end is told and its
  // start not again.
  void ResumeDifferent(int64_t since, std::optional<double> delaySeconds);

 private:
  int MaxLag() const;
  struct Candidate {
    int64_t end;
    LagScore best;
  };
  Verdict Judgement(const Envelope& checked, const Envelope& reference, int64_t end,
                    LagScore* found);
  // The search's best for the window ending at `end`, remembered; true when it is good enough
  // and the same delay won a window half a window before.
  bool Confirmed(std::vector<Candidate>& history, const std::optional<LagScore>& best,
                 int64_t end) const;
  // The tenth in [from, to) where the agreement at `lag` breaks (agreeing before, not after),
  // or, with `returning`, where it begins.
  int64_t ChangeAt(const Envelope& checked, const Envelope& reference, int64_t from, int64_t to,
                   double lag, bool returning) const;

  CheckSettings settings_;
  Verdict verdict_ = Verdict::kNoAudio;
  std::optional<double> lag_;                 // tenths, followed as it drifts
  std::optional<int64_t> pendingSince_;       // differing since, not told yet
  std::optional<int64_t> differentSince_;     // told
  std::optional<double> repeatLag_;           // the lag of the repeat last told
  static constexpr int kMatchesEndingRepeat = 5;
  int matchesInRow_ = 0;
  std::vector<Candidate> searched_;           // the search's recent bests
  std::vector<Candidate> searchedBack_;       // the same beyond the longest delay
};

}  // namespace check
