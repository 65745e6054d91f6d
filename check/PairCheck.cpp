/*
 * Checks one logger against its reference: two Followers fill two Envelopes, a Matcher judges them
 * second by second, and what it finds goes to the journal, the event log and the event hook. Start
 * comes first, since it sets where judging resumes and places both followers far enough back; Step
 * is then called again and again. judged_ is the wall-clock tenth up to which all is judged, and
 * it drives the rest: how far to judge, what the envelopes may forget and what is saved for the
 * next start.
 */
#include "check/PairCheck.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "archive/EventLog.h"
#include "archive/ArchiveLayout.h"
#include "platform/Journal.h"
#include "platform/LineFile.h"

namespace check {
namespace {

// Never checked before: from this far back, so that the first judgement has its history.
constexpr int64_t kFirstStartBack = 2 * 600;
// A reference that has recorded nothing for this long counts as not recorded since.
constexpr int64_t kReferenceSilenceTenths = 150;
// Judged at most this much recorded audio per step (an hour), and where it got to saved this
// often (every minute of audio judged).
constexpr int64_t kStepTenths = 36'000;
constexpr int64_t kSaveEveryTenths = 600;

std::string StatePath(const std::string& root, int logger) {
  return archive::LoggerTreePath(root, logger).text + std::string("/") + kCheckStateName;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

// Hundredths of a second, for the event's detail; the journal and status lines make do with
// tenths.
std::string Delay(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", s);
  return text;
}

// "14:32:10": the local time of day to the second.
std::string ClockText(int64_t tenth) {
  return archive::FormatLocalTimeOfDay(TenthTime(tenth)).substr(0, 8);
}

// A negative delay means the checked logger runs before its reference: -0.4 gives "0.4 s ahead".
std::string Behind(double delay) {
  if (delay < 0) return Seconds(-delay) + " s ahead";
  return Seconds(delay) + " s behind";
}

}  // namespace

// The followers, matcher and hook are built from the members because the parameters have been
// moved from by then. Members are initialised in the order the class declares them, so root_ and
// settings_ must be declared before the others.
PairCheck::PairCheck(std::string root, PairSettings settings)
    : root_(std::move(root)),
      settings_(std::move(settings)),
      checked_(root_, settings_.logger, settings_.ringMinutes),
      reference_(root_, settings_.check.reference, settings_.referenceRingMinutes),
      matcher_(settings_.check),
      hook_(settings_.onEvent) {}

// Resumes at `from` if given, else at the saved position, else two minutes before now.
void PairCheck::Start(platform::FILETIME now, std::optional<platform::FILETIME> from) {
  const int64_t nowTenth = WallTenth(now);
  std::optional<int64_t> until;
  std::ifstream state(StatePath(root_, settings_.logger));
  std::string line;
  while (std::getline(state, line)) {
    if (line.rfind("until=", 0) != 0) continue;
    int64_t value = 0;
    const char* first = line.data() + 6;
    const char* last = line.data() + line.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    // Taken only if the whole rest of the line is a positive number not after now; a position in
    // the future, as after the clock was set back, would stop judging until then. The last valid
    // line wins.
    if (ec == std::errc() && end == last && value > 0 && value <= nowTenth) until = value;
  }
  if (from) until = WallTenth(*from);
  judged_ = until.value_or(nowTenth - kFirstStartBack);
  // Judging moves in whole seconds: 12347 becomes 12340.
  judged_ -= judged_ % 10;
  savedAt_ = judged_;
  // With a longest delay of 30 s this is 6140 + 300 + 100 = 6540 tenths, nearly eleven minutes, so
  // the first window judged already has its history.
  const int64_t back = matcher_.HistoryTenths() + matcher_.Settings().maxDelaySeconds * 10 + 100;
  checked_.StartAt(TenthTime(judged_ - back));
  reference_.StartAt(TenthTime(judged_ - back));

  // A mismatch told before the stop and not ended is carried on: its end is still told.
  const archive::OpenStretches open = archive::ReadOpenStretches(root_, settings_.logger, now);
  if (open.mismatch) {
    std::optional<double> delay;
    if (const std::optional<std::string> text = archive::DetailValue(open.mismatch->detail, "delay")) {
      char* end = nullptr;
      const double value = std::strtod(text->c_str(), &end);
      // Without a number the delay stays empty, and the matcher searches the allowed delays for
      // the return instead of trying one first.
      if (end != text->c_str()) delay = value;
    }
    matcher_.ResumeDifferent(WallTenth(open.mismatch->utc), delay);
  }
  platform::journal::Info(settings_.name + ": checking against " + settings_.referenceName +
                          (until ? ", from " + archive::FormatLocalIso(TenthTime(judged_))
                                 : std::string()) +
                          (open.mismatch ? " (a mismatch since " +
                                               ClockText(WallTenth(open.mismatch->utc)) +
                                               " goes on)"
                                         : std::string()));
}

// Reads what is new on both sides, then judges as far as both reach. Returns true while work is
// left: recorded minutes of the checked logger still to read, or seconds that could be judged
// already.
bool PairCheck::Step(platform::FILETIME now) {
  checked_.Poll(&checkedLevels_);
  reference_.Poll(&referenceLevels_);
  hook_.Poll();
  const std::optional<int64_t> checkedUntil = checked_.ReadUntil();
  if (!checkedUntil) return false;
  // The reference needs a second beyond the judged end (the checked logger may be ahead).
  int64_t referenceUntil = reference_.ReadUntil().value_or(0);
  const int64_t nowTenth = WallTenth(now);
  // A reference that has stopped would hold judging up for good. Once all it wrote is read, it
  // counts as known up to 15 s ago, and its missing tenths are judged as not recorded.
  if (reference_.CaughtUp() && referenceUntil < nowTenth - kReferenceSilenceTenths) {
    referenceUntil = nowTenth - kReferenceSilenceTenths;
  }
  // With the checked logger read to 5000 and the reference to 5003, the limit is 4993; from 4980,
  // judging goes to 4990 and waits there.
  const int64_t limit = std::min(*checkedUntil, referenceUntil + Matcher::kEarliestLag);
  const int64_t stop = std::min(limit, judged_ + kStepTenths);
  while (judged_ + 10 <= stop) {
    judged_ += 10;
    for (const Finding& f : matcher_.Judge(checkedLevels_, referenceLevels_, judged_)) Tell(f);
  }
  // Both envelopes keep the matcher's history, the longest delay and 20 s to spare before judged_.
  // This must follow the loop, which still reads the older tenths.
  const int64_t keep = judged_ - matcher_.HistoryTenths() -
                       static_cast<int64_t>(matcher_.Settings().maxDelaySeconds * 10) - 200;
  checkedLevels_.DropBefore(keep);
  referenceLevels_.DropBefore(keep);
  if (judged_ - savedAt_ >= kSaveEveryTenths) Save();
  return !checked_.CaughtUp() || judged_ + 10 <= limit;
}

void PairCheck::Save() {
  // Replaced whole (written beside and renamed), so a reader never sees half of it.
  if (!platform::ReplaceLines(StatePath(root_, settings_.logger),
                              {"until=" + std::to_string(judged_)})) {
    platform::journal::Warning(settings_.name + ": cannot write " +
                               StatePath(root_, settings_.logger));
  }
  // Moved on after a failed write too, so the next try and its warning wait for another minute of
  // judged audio.
  savedAt_ = judged_;
}

// Gives the hook time to finish what it was told, at most about `wait`. The steady clock keeps a
// change of the system time from stretching or cutting the wait.
void PairCheck::FinishEvents(std::chrono::seconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  hook_.Poll();
  while (!hook_.Idle() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hook_.Poll();
  }
}

void PairCheck::Tell(const Finding& f) {
  archive::EventRecord record;
  record.utc = TenthTime(f.tenth);
  record.local = archive::FormatLocalIso(record.utc);
  // The place is looked up in the checked logger's minutes, as the event goes into its log. For a
  // tenth outside the minutes remembered, the record keeps its default place.
  if (const std::optional<Follower::Place> place = checked_.PlaceOf(f.tenth)) {
    record.minuteIndex = place->minute;
    record.tenth = place->tenth;
  }
  record.kind = f.kind;
  // The length is unsigned in the record. A repeat at lag 900 after one told at 1200 has length
  // -300, which is written as 0 rather than wrapping to a huge number.
  record.lengthTenths = static_cast<uint32_t>(std::max<int64_t>(f.lengthTenths, 0));
  const std::string against = "against=" + std::to_string(settings_.check.reference);
  record.detail = f.kind == archive::EventKind::kMismatchStart
                      ? against
                      : against + " delay=" + Delay(f.delaySeconds);

  std::string line = settings_.name + ": on air ";
  switch (f.kind) {
    case archive::EventKind::kMismatchStart:
      line += "DIFFERENT from " + settings_.referenceName + " since " + ClockText(f.tenth);
      break;
    case archive::EventKind::kMismatchEnd:
      line += "matches " + settings_.referenceName + " again since " + ClockText(f.tenth) +
              " after " + archive::FormatTenths(record.lengthTenths) + " s, " +
              Behind(f.delaySeconds);
      break;
    // Repeats: the one other kind the matcher reports.
    default:
      line += "repeats " + archive::FormatTenths(record.lengthTenths) + " s of " +
              settings_.referenceName + " from " + ClockText(f.tenth) + " (heard " +
              Seconds(f.delaySeconds) + " s after the reference: a loop?)";
      break;
  }
  if (f.kind == archive::EventKind::kMismatchEnd) {
    platform::journal::Info(line);
  } else {
    platform::journal::Warning(line);
  }
  // A failed write is only warned about; the hook is told all the same.
  if (!archive::AppendEvent(root_, settings_.logger, record)) {
    platform::journal::Warning(settings_.name + ": cannot write the event to " +
                               archive::EventLogPath(root_, settings_.logger).text);
  }
  hook_.Tell({archive::EventKindName(f.kind), record.local,
              archive::FormatTenths(record.lengthTenths)});
}

std::string PairCheck::StatusText() const {
  const std::string& ref = settings_.referenceName;
  // Asked before the verdict, because a mismatch stays open through silent or unrecorded seconds,
  // when the last verdict alone would hide it.
  if (const std::optional<int64_t> since = matcher_.DifferentSince()) {
    return "on air: DIFFERENT from " + ref + " since " + ClockText(*since);
  }
  switch (matcher_.LastVerdict()) {
    case Verdict::kMatch:
      return "on air: matches " + ref + ", " + Behind(matcher_.DelaySeconds().value_or(0));
    case Verdict::kRepeat: return "on air: repeats audio of " + ref;
    case Verdict::kDifferent:
      // With a delay known, the difference has not yet lasted long enough to be told; without one,
      // the reference has not been found so far.
      return matcher_.DelaySeconds() ? "on air: differs from " + ref + " (for less than " +
                                           Seconds(settings_.check.checkSeconds) + " s so far)"
                                     : "on air: looking for " + ref;
    case Verdict::kSilent: return "on air: silence here or on " + ref + ", nothing to compare";
    // Also the verdict before the first second is judged, hence the "yet" below.
    case Verdict::kNoAudio: break;
  }
  return "on air: no recording to compare with " + ref + " yet";
}

}  // namespace check
