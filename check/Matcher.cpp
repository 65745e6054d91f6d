#include "check/Matcher.h"

#include <algorithm>
#include <cmath>

namespace check {
namespace {

// A tenth whose peak stays below -42 dBFS (its peak entry's high byte is 0) counts as silent.
constexpr float kSilentDb = -45.0f;
// Four fifths of a window must be recorded on both sides to compare it.
constexpr double kRecordedShare = 0.8;
// The span on each side of a candidate boundary that shows agreement before and none after.
constexpr int kChangeSpan = 30;

bool Recorded(float level) { return !std::isnan(level); }

// Most of the window's recorded tenths silent (or none recorded).
bool Silent(const Envelope& e, int64_t from, int64_t to) {
  int recorded = 0, silent = 0;
  for (int64_t t = from; t < to; ++t) {
    const float level = e.At(t);
    if (!Recorded(level)) continue;
    ++recorded;
    if (level <= kSilentDb) ++silent;
  }
  return recorded == 0 || silent * 5 >= recorded * 4;
}

int RecordedIn(const Envelope& e, int64_t from, int64_t to) {
  int n = 0;
  for (int64_t t = from; t < to; ++t) n += Recorded(e.At(t)) ? 1 : 0;
  return n;
}

}  // namespace

std::optional<double> Correlation(const Envelope& checked, const Envelope& reference,
                                  int64_t end, int window, int lag) {
  double sc = 0, sr = 0, scc = 0, srr = 0, scr = 0;
  int n = 0;
  for (int64_t t = end - window; t < end; ++t) {
    const float c = checked.At(t);
    const float r = reference.At(t - lag);
    if (!Recorded(c) || !Recorded(r)) continue;
    sc += c;
    sr += r;
    scc += double{c} * c;
    srr += double{r} * r;
    scr += double{c} * r;
    ++n;
  }
  if (n < window * kRecordedShare) return std::nullopt;
  const double vc = scc - sc * sc / n;
  const double vr = srr - sr * sr / n;
  // Levels that do not vary (a steady tone, a held sample) correlate with nothing.
  if (vc <= 1e-6 * n || vr <= 1e-6 * n) return std::nullopt;
  return (scr - sc * sr / n) / std::sqrt(vc * vr);
}

std::optional<LagScore> BestLag(const Envelope& checked, const Envelope& reference, int64_t end,
                                int window, int minLag, int maxLag) {
  std::vector<double> scores(static_cast<size_t>(maxLag - minLag + 1), -2.0);
  std::optional<int> best;
  for (int lag = minLag; lag <= maxLag; ++lag) {
    const std::optional<double> s = Correlation(checked, reference, end, window, lag);
    if (!s) continue;
    scores[static_cast<size_t>(lag - minLag)] = *s;
    if (!best || *s > scores[static_cast<size_t>(*best - minLag)]) best = lag;
  }
  if (!best) return std::nullopt;
  const size_t i = static_cast<size_t>(*best - minLag);
  LagScore found{static_cast<double>(*best), scores[i]};
  // Between tenths: the vertex of the parabola through the best lag and its neighbours.
  if (i > 0 && i + 1 < scores.size() && scores[i - 1] > -2.0 && scores[i + 1] > -2.0) {
    const double a = scores[i - 1], b = scores[i], c = scores[i + 1];
    const double bend = a - 2 * b + c;
    if (bend < 0) found.lagTenths += std::clamp(0.5 * (a - c) / bend, -0.5, 0.5);
  }
  return found;
}

Matcher::Matcher(CheckSettings settings) : settings_(settings) {}

int Matcher::MaxLag() const {
  return static_cast<int>(std::lround(settings_.maxDelaySeconds * 10));
}

std::optional<double> Matcher::DelaySeconds() const {
  if (!lag_) return std::nullopt;
  return *lag_ / 10.0;
}

void Matcher::ResumeDifferent(int64_t since, std::optional<double> delaySeconds) {
  differentSince_ = since;
  pendingSince_.reset();
  if (delaySeconds) lag_ = *delaySeconds * 10.0;
}

bool Matcher::Confirmed(std::vector<Candidate>& history, const std::optional<LagScore>& best,
                        int64_t end) const {
  std::erase_if(history, [&](const Candidate& c) { return c.end < end - kConfirmTo; });
  if (!best) return false;
  history.push_back({end, *best});
  if (best->score < kFindScore) return false;
  return std::any_of(history.begin(), history.end(), [&](const Candidate& c) {
    return c.end <= end - kConfirmFrom && c.best.score >= kFindScore &&
           std::abs(c.best.lagTenths - best->lagTenths) <= 2;
  });
}

Verdict Matcher::Judgement(const Envelope& checked, const Envelope& reference, int64_t end,
                           LagScore* found) {
  const int64_t from = end - kWindow;
  if (RecordedIn(checked, from, end) < kWindow * kRecordedShare) return Verdict::kNoAudio;
  if (Silent(checked, from, end)) return Verdict::kSilent;
  // The reference over every delay allowed: without audio there, nothing to say; silent
  // where this logger should be following it, nothing either.
  const int64_t refFrom = from - MaxLag();
  const int64_t refTo = end - kEarliestLag;
  if (RecordedIn(reference, refFrom, refTo) < kWindow * kRecordedShare) return Verdict::kNoAudio;
  if (lag_) {
    const int64_t lag = std::llround(*lag_);
    if (Silent(reference, from - lag, end - lag)) return Verdict::kSilent;
  } else if (Silent(reference, refFrom, refTo)) {
    return Verdict::kSilent;
  }

  // At the delay held: while a mismatch lasts a short window shows the return within seconds.
  if (lag_) {
    const bool returning = differentSince_.has_value();
    const int lag = static_cast<int>(std::lround(*lag_));
    const std::optional<LagScore> near =
        BestLag(checked, reference, end, returning ? kReturnWindow : kWindow, lag - 1, lag + 1);
    if (near && near->score >= (returning ? kReturnScore : kHoldScore)) {
      *found = *near;
      return Verdict::kMatch;
    }
  }
  // Anywhere in the delays allowed: a new delay (a stream that reconnected with another lag).
  const std::optional<LagScore> best =
      BestLag(checked, reference, end, kWindow, kEarliestLag, MaxLag());
  if (Confirmed(searched_, best, end)) {
    *found = *best;
    return Verdict::kMatch;
  }
  const std::optional<LagScore> back =
      BestLag(checked, reference, end, kWindow, MaxLag() + 1, kRepeatReach);
  if (Confirmed(searchedBack_, back, end)) {
    *found = *back;
    return Verdict::kRepeat;
  }
  return Verdict::kDifferent;
}

int64_t Matcher::ChangeAt(const Envelope& checked, const Envelope& reference, int64_t from,
                          int64_t to, double lagTenths, bool returning) const {
  const int lag = static_cast<int>(std::lround(lagTenths));
  // The boundary where the agreement on one side most exceeds the other's.
  int64_t best = returning ? to : from;
  double bestMargin = -3;
  for (int64_t b = from; b <= to; ++b) {
    const double before =
        Correlation(checked, reference, b, kChangeSpan, lag).value_or(0.0);
    const double after =
        Correlation(checked, reference, b + kChangeSpan, kChangeSpan, lag).value_or(0.0);
    const double margin = returning ? after - before : before - after;
    if (margin > bestMargin) {
      bestMargin = margin;
      best = b;
    }
  }
  return best;
}

std::vector<Finding> Matcher::Judge(const Envelope& checked, const Envelope& reference,
                                    int64_t end) {
  std::vector<Finding> findings;
  LagScore found;
  verdict_ = Judgement(checked, reference, end, &found);
  if (verdict_ != Verdict::kMatch) matchesInRow_ = 0;
  const int64_t checkTenths = std::llround(settings_.checkSeconds * 10);
  switch (verdict_) {
    case Verdict::kMatch: {
      if (differentSince_) {
        // The first agreeing tenth lies within the return window (and the span before it).
        const int64_t back = end - kReturnWindow - kChangeSpan;
        int64_t at = ChangeAt(checked, reference, std::max(back, *differentSince_ + 1),
                              end - kChangeSpan, found.lagTenths, true);
        findings.push_back({archive::EventKind::kMismatchEnd, at, at - *differentSince_,
                            found.lagTenths / 10.0});
        differentSince_.reset();
        lag_ = found.lagTenths;
      } else if (lag_ && std::abs(found.lagTenths - *lag_) <= 2) {
        // Followed smoothly: the delay of one window wavers by a fraction of a tenth.
        lag_ = 0.8 * *lag_ + 0.2 * found.lagTenths;
      } else {
        lag_ = found.lagTenths;
      }
      pendingSince_.reset();
      // A loop is over once the programme has been followed for a while (not at one window
      // that happened to correlate between two plays of the item).
      if (++matchesInRow_ >= kMatchesEndingRepeat) repeatLag_.reset();
      break;
    }
    case Verdict::kDifferent:
      if (differentSince_) break;
      if (!pendingSince_) {
        // Where the agreement broke: within the window that failed, at the delay last followed.
        pendingSince_ = lag_ ? ChangeAt(checked, reference, end - kWindow - kChangeSpan,
                                        end - kChangeSpan, *lag_, false)
                             : end - kWindow / 2;
      }
      if (end - *pendingSince_ >= checkTenths) {
        differentSince_ = pendingSince_;
        pendingSince_.reset();
        findings.push_back({archive::EventKind::kMismatchStart, *differentSince_, 0,
                            lag_.value_or(0) / 10.0});
      }
      break;
    case Verdict::kRepeat: {
      pendingSince_.reset();
      const double base = repeatLag_.value_or(lag_.value_or(0));
      if (!repeatLag_ || std::abs(found.lagTenths - *repeatLag_) > 10) {
        const int64_t at = ChangeAt(checked, reference, end - kWindow - kChangeSpan,
                                    end - kChangeSpan, found.lagTenths, true);
        findings.push_back({archive::EventKind::kRepeat, at,
                            std::llround(found.lagTenths - base), found.lagTenths / 10.0});
        repeatLag_ = found.lagTenths;
      }
      break;
    }
    case Verdict::kSilent:
    case Verdict::kNoAudio:
      // Dead air or an outage interrupts a mismatch not told yet: it starts anew after it.
      pendingSince_.reset();
      break;
  }
  return findings;
}

}  // namespace check
