#include "recorder/RingLength.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "archive/ChainSignature.h"
#include "archive/HashChain.h"
#include "archive/Loudness.h"
#include "platform/File.h"
#include "platform/Journal.h"
#include "platform/LineFile.h"

namespace recorder {
namespace {

namespace fs = std::filesystem;
namespace journal = platform::journal;

constexpr const char* kPlanSuffix = ".converting";
constexpr const char* kStagingPrefix = "converting-";

// Whether the tree holds a day slot directory (anything recorded).
bool HasDaySlots(const std::string& tree) {
  std::error_code ec;
  for (fs::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && !name.empty() &&
        name.find_first_not_of("0123456789") == std::string::npos) {
      return true;
    }
  }
  return false;
}

// The plan's lines: the old and the new length, the minute being recorded in the old ring, and
// the step reached (0 to 2): each step is written once its work is done, and every step's work
// can be done again after an interruption.
struct Plan {
  int from = 0;
  int to = 0;
  uint32_t live = 0;
  int step = 0;
};

std::string PlanPath(const std::string& root, int logger) {
  return std::string(archive::RingDaysPath(root, logger).text) + kPlanSuffix;
}

std::optional<Plan> ReadPlan(const std::string& path) {
  const std::vector<std::string> lines = platform::ReadCompleteLines(path);
  if (lines.size() != 4) return std::nullopt;
  Plan plan;
  const auto number = [](const std::string& line, auto* out) {
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), *out);
    return ec == std::errc() && end == line.data() + line.size();
  };
  if (!number(lines[0], &plan.from) || !number(lines[1], &plan.to) ||
      !number(lines[2], &plan.live) || !number(lines[3], &plan.step) || plan.step < 0 ||
      plan.step > 2 || plan.from < archive::kMinRingDays ||
      plan.from > archive::kMaxRingDays || plan.to < archive::kMinRingDays ||
      plan.to > archive::kMaxRingDays ||
      plan.live >= static_cast<uint32_t>(plan.from) * archive::kMinutesPerDay) {
    return std::nullopt;
  }
  return plan;
}

bool WritePlan(const std::string& path, const Plan& plan) {
  return platform::ReplaceLines(path, {std::to_string(plan.from), std::to_string(plan.to),
                                       std::to_string(plan.live), std::to_string(plan.step)});
}

// The day slot of the old ring that becomes new slot `slot` (kept slots only).
struct SlotMap {
  int keep = 0;
  int liveSlot = 0;
  int from = 0;
  int OldOf(int newSlot) const { return ((liveSlot - (keep - 1 - newSlot)) % from + from) % from; }
  std::optional<int> NewOf(int oldSlot) const {
    const int back = ((liveSlot - oldSlot) % from + from) % from;  // days before the live slot
    if (back >= keep) return std::nullopt;
    return keep - 1 - back;
  }
};

void Remove(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Renames when the source is there (a step already made is skipped).
bool Move(const std::string& from, const std::string& to, std::string* error) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return true;
  fs::rename(from, to, ec);
  if (ec) *error = "cannot rename " + from + " to " + to + ": " + ec.message();
  return !ec;
}

// The minutes of the live slot after the live minute: the oldest audio of the ring.
void DeleteOldestLap(const std::string& root, int logger, int slot, uint32_t liveMinuteOfDay) {
  for (uint32_t m = liveMinuteOfDay + 1; m < archive::kMinutesPerDay; ++m) {
    const int hour = static_cast<int>(m / 60), minute = static_cast<int>(m % 60);
    Remove(archive::MinuteFilePath(root, logger, slot, hour, minute).Utf8());
    Remove(archive::TemporaryPath(root, logger, slot, hour, minute).Utf8());
    Remove(archive::MinutePeakPath(root, logger, slot, hour, minute).text);
    Remove(archive::MinuteLoudnessPath(root, logger, slot, hour, minute).text);
  }
}

// The events file's minute indices follow their day slots; events of deleted minutes go. The
// new file is written beside the old one (`remapped`) and takes its place in the next step.
void RemapEvents(const std::string& root, int logger, const Plan& plan, const SlotMap& map,
                 const std::string& remapped) {
  const std::string path = archive::EventLogPath(root, logger).text;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  const uint32_t oldRing = static_cast<uint32_t>(plan.from) * archive::kMinutesPerDay;
  std::vector<std::string> kept;
  for (const std::string& line : platform::ReadCompleteLines(path)) {
    const std::optional<archive::EventRecord> r = archive::ParseEventLine(line, oldRing);
    if (!r) continue;  // no event line: nothing a reader would take
    const int oldSlot = static_cast<int>(r->minuteIndex / archive::kMinutesPerDay);
    const uint32_t ofDay = r->minuteIndex % archive::kMinutesPerDay;
    const std::optional<int> newSlot = map.NewOf(oldSlot);
    if (!newSlot || (oldSlot == map.liveSlot && ofDay > plan.live % archive::kMinutesPerDay)) {
      continue;
    }
    archive::EventRecord moved = *r;
    moved.minuteIndex = static_cast<uint32_t>(*newSlot) * archive::kMinutesPerDay + ofDay;
    kept.push_back(archive::FormatEventLine(moved));
  }
  if (!platform::ReplaceLines(remapped, kept)) {
    journal::Warning("the events file " + path + " could not be rewritten for the new ring (" +
                     std::strerror(errno) + "); its minute positions are those of the old ring");
  }
}

// Carries out a plan from the step it reached.
bool Convert(const std::string& root, int logger, Plan plan, std::string* error) {
  const std::string tree = archive::LoggerTreePath(root, logger).text;
  const std::string planPath = PlanPath(root, logger);
  const std::string events = archive::EventLogPath(root, logger).text;
  const std::string remapped = events + ".ring";
  SlotMap map;
  map.keep = std::min(plan.from, plan.to);
  map.liveSlot = static_cast<int>(plan.live / archive::kMinutesPerDay);
  map.from = plan.from;
  const auto slotDir = [&](int slot) { return std::string(archive::DaySlotPath(root, logger, slot).text); };
  const auto slotPeaks = [&](int slot) { return std::string(archive::DayPeakPath(root, logger, slot).text); };
  const auto staged = [&](int newSlot) { return tree + "/" + kStagingPrefix + std::to_string(newSlot); };
  const auto reached = [&](int step) {
    plan.step = step;
    if (WritePlan(planPath, plan)) return true;
    *error = "cannot write the conversion plan " + planPath + ": " + std::strerror(errno);
    return false;
  };

  if (plan.step == 0) {
    // The hash chain names its minutes by their places in the old ring, and its lines (signed,
    // each hashing the one before) cannot be renumbered: it is put aside whole, as the record
    // of the old ring, and a new chain begins with the first minute recorded after this.
    for (const std::string& file : {std::string(archive::ChainPath(root, logger).text),
                                    tree + "/" + archive::kSignaturesFileName}) {
      const std::string aside = file + ".ring-of-" + std::to_string(plan.from) + "-days-" +
                                std::to_string(plan.live);
      if (!Move(file, aside, error)) return false;
      std::error_code ec;
      if (fs::exists(aside, ec)) {
        journal::Warning("the ring's hash chain file " + file + " is kept as " + aside +
                         " (its minutes lie elsewhere in the converted ring); a new chain begins");
      }
    }
    DeleteOldestLap(root, logger, map.liveSlot, plan.live % archive::kMinutesPerDay);
    RemapEvents(root, logger, plan, map, remapped);
    if (!reached(1)) return false;
  }
  if (plan.step == 1) {
    if (!Move(remapped, events, error)) return false;
    // The kept slots to their staging names; what is left under a day slot's name is older
    // than the new ring and goes.
    for (int newSlot = 0; newSlot < map.keep; ++newSlot) {
      const int old = map.OldOf(newSlot);
      if (!Move(slotDir(old), staged(newSlot), error) ||
          !Move(slotPeaks(old), staged(newSlot) + ".pkd", error)) {
        return false;
      }
    }
    for (int old = 0; old < plan.from; ++old) {
      Remove(slotDir(old));
      Remove(slotPeaks(old));
    }
    if (!reached(2)) return false;
  }
  for (int newSlot = 0; newSlot < map.keep; ++newSlot) {
    if (!Move(staged(newSlot), slotDir(newSlot), error) ||
        !Move(staged(newSlot) + ".pkd", slotPeaks(newSlot), error)) {
      return false;
    }
  }
  const uint32_t live = static_cast<uint32_t>(map.keep - 1) * archive::kMinutesPerDay +
                        plan.live % archive::kMinutesPerDay;
  int failure = 0;
  if (!archive::PublishPosition(root, logger, live, &failure) ||
      !archive::RecordRingDays(root, logger, plan.to, &failure)) {
    *error = "cannot write the position or the ring length of " + tree + ": " +
             std::strerror(failure);
    return false;
  }
  // A plan left behind would be carried out again at the next start, over what was recorded.
  if (!platform::DeleteFile(planPath)) {
    *error = "the ring of " + tree + " is converted, but its plan " + planPath +
             " cannot be deleted (" + std::strerror(errno) + "); delete it before starting again";
    return false;
  }
  journal::Info("ring of " + tree + " converted from " + std::to_string(plan.from) + " to " +
                std::to_string(plan.to) + " days: " + std::to_string(map.keep) +
                " day slots kept, recording goes on at minute " + std::to_string(live));
  return true;
}

RingSettlement Refuse(std::string error) {
  RingSettlement s;
  s.error = std::move(error);
  return s;
}

}  // namespace

RingSettlement SettleRingLength(const std::string& root, int logger, int configuredDays,
                                const std::string& configuredWhere, bool convert) {
  const std::string tree = archive::LoggerTreePath(root, logger).text;
  std::string error;
  if (const std::optional<Plan> plan = ReadPlan(PlanPath(root, logger))) {
    journal::Warning("a conversion of the ring of " + tree + " from " + std::to_string(plan->from) +
                     " to " + std::to_string(plan->to) + " days was cut short; completing it");
    if (!Convert(root, logger, *plan, &error)) return Refuse(error);
  }

  const archive::RingDaysRecord record = archive::ReadRingDays(root, logger);
  RingSettlement settled;
  settled.ok = true;
  settled.days = configuredDays;
  if (record.state == archive::RingDaysRecord::State::kDamaged) {
    journal::Warning("the ring length record " + std::string(archive::RingDaysPath(root, logger).text) +
                     " " + record.problem + "; recorded again as " +
                     std::to_string(configuredDays) + " days (" + configuredWhere + ")");
    return settled;
  }
  const bool recorded = record.state == archive::RingDaysRecord::State::kRecorded;
  if (!recorded && !HasDaySlots(tree)) {
    if (convert) journal::Info("--convert-ring: the tree " + tree + " is new; nothing to convert");
    return settled;
  }
  const int treeDays = record.days;  // kRingDays for a tree without a record
  if (treeDays == configuredDays) {
    if (convert) {
      journal::Info("--convert-ring: the ring of " + tree + " already has " +
                    std::to_string(treeDays) + " days; nothing to convert");
    }
    return settled;
  }
  if (!convert) {
    return Refuse("the ring of " + tree + " has " + std::to_string(treeDays) +
                  " days, but ring_days (" + configuredWhere + ") asks for " +
                  std::to_string(configuredDays) +
                  "; the ring length of a logger that has recorded is changed only on request: "
                  "run `Velcap2 --logger " + std::to_string(logger) +
                  " --convert-ring` once (" +
                  (configuredDays < treeDays ? "it deletes the audio older than " +
                                                   std::to_string(configuredDays) + " days"
                                             : "it keeps the audio") +
                  "), or set ring_days back to " + std::to_string(treeDays));
  }
  Plan plan;
  plan.from = treeDays;
  plan.to = configuredDays;
  plan.live = archive::FindResumePoint(root, logger,
                                       static_cast<uint32_t>(treeDays) * archive::kMinutesPerDay)
                  .minuteIndex;
  if (!WritePlan(PlanPath(root, logger), plan)) {
    return Refuse("cannot write the conversion plan " + PlanPath(root, logger) + ": " +
                  std::strerror(errno) + "; the ring is left as it is");
  }
  if (!Convert(root, logger, plan, &error)) return Refuse(error);
  return settled;
}

}  // namespace recorder
