#pragma once
// One checked logger against its reference, as velmora2-check runs it: both loggers followed
// as they record, every second both have judged, and what is found told in the checked
// logger's events file, the journal and the operator's on_event program. Where the check got
// to is kept in the checked logger's tree (check.state), so that a checker stopped for a while
// (or killed) goes on from there when it starts again, catching up from the recorded audio; a
// mismatch still open in the events file is carried on, not told again.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "check/Envelope.h"
#include "check/Follower.h"
#include "check/Matcher.h"
#include "platform/EventHook.h"
#include "platform/FileTime.h"

namespace check {

struct PairSettings {
  int logger = 0;             // the logger checked
  std::string name;           // its name ("Logger 2")
  std::string referenceName;  // the reference's
  CheckSettings check;
  std::string onEvent;        // the checked logger's on_event program; empty for none
  int ringMinutes = 0;        // the checked logger's ring
  int referenceRingMinutes = 0;
};

// The name of the state file in the checked logger's tree.
constexpr const char* kCheckStateName = "check.state";

class PairCheck {
 public:
  PairCheck(std::string root, PairSettings settings);

  // Sets out: from `from` when given, else from where the last run stopped, else (never checked
  // before) from a little before `now`.
  void Start(platform::FILETIME now, std::optional<platform::FILETIME> from = std::nullopt);
  // Reads both loggers on and judges every second both have recorded (a reference that has
  // recorded nothing for a while counts as not recorded, so that the check never waits on it).
  // At most a few hours of recorded audio a call, so that a checker catching up stays
  // responsive. True when there is more to catch up.
  bool Step(platform::FILETIME now);
  // Writes where the check got to.
  void Save();
  // Gives the on_event program the events still waiting for it (a check that ends: --once),
  // waiting no longer than `wait`.
  void FinishEvents(std::chrono::seconds wait);

  // "on air: matches logger 1, 4.2 s behind", "on air: DIFFERENT from logger 1 since
  // 14:32:10", ...
  std::string StatusText() const;
  const PairSettings& Settings() const { return settings_; }
  const Matcher& State() const { return matcher_; }
  // The last judged tenth (exclusive).
  int64_t JudgedUntil() const { return judged_; }

 private:
  void Tell(const Finding& finding);

  std::string root_;
  PairSettings settings_;
  Follower checked_, reference_;
  Envelope checkedLevels_, referenceLevels_;
  Matcher matcher_;
  platform::EventHook hook_;
  int64_t judged_ = 0;
  int64_t savedAt_ = 0;
};

}  // namespace check
