#include "copy/ArchiveCopy.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "archive/ArchiveLayout.h"
#include "archive/ChainSignature.h"
#include "archive/EventLog.h"
#include "archive/HashChain.h"
#include "export/ArchiveTimeline.h"
#include "export/TimeText.h"
#include "platform/Journal.h"

namespace copy {
namespace {

namespace fs = std::filesystem;
using platform::FILETIME;

// rclone gives up on one run quickly: the copy's own back-off retries, forever.
const std::vector<std::string> kRcloneFlags = {"--retries", "1", "--low-level-retries", "2",
                                               "--contimeout", "10s", "--timeout", "30s"};
constexpr const char* kPartialSuffix = ".partial";
// The events file is trimmed to the ring and small: it goes whenever it changed. The hash chain
// is one file that only grows (a line of about 330 bytes a minute, 475 kB a day, never
// trimmed) and no remote can append to a file, so each copy of it is the whole file: it goes
// when its signatures changed (the recorder signs at each local midnight and at its stop) and
// otherwise at most every six hours.
constexpr std::chrono::hours kChainEvery{6};

std::string Join(const std::string& remote, const std::string& path) {
  if (remote.empty() || remote.back() == '/' || remote.back() == ':') return remote + path;
  return remote + "/" + path;
}

std::string LoggerDir(int logger) { return "logger" + std::to_string(logger); }

std::string StatePath(const std::string& root, int logger) {
  return CopyStateDirectory(root) + "/logger" + std::to_string(logger) + ".state";
}

// Writes the text to a temporary file beside `path` and renames it over: a reader sees the old
// or the new text, never a torn one.
bool ReplaceFile(const std::string& path, const std::string& text) {
  std::error_code e;
  fs::create_directories(fs::path(path).parent_path(), e);
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) return false;
  }
  fs::rename(temporary, path, e);
  return !e;
}

struct Signature {
  uintmax_t size = 0;
  fs::file_time_type written{};
  bool operator==(const Signature&) const = default;
};
std::optional<Signature> SignatureOf(const std::string& path) {
  std::error_code e;
  Signature s;
  s.size = fs::file_size(path, e);
  if (e) return std::nullopt;
  s.written = fs::last_write_time(path, e);
  if (e) return std::nullopt;
  return s;
}

}  // namespace

std::string CopyStateDirectory(const std::string& root) { return root + "/copy"; }

std::string CopyStatusPath(const std::string& root, int logger) {
  return CopyStateDirectory(root) + "/logger" + std::to_string(logger) + ".status";
}

std::optional<CopyStatus> ReadCopyStatus(const std::string& root, int logger) {
  std::ifstream in(CopyStatusPath(root, logger));
  if (!in) return std::nullopt;
  CopyStatus s;
  std::string key;
  int seen = 0;
  while (in >> key) {
    if (key == "pending" && in >> s.pending) ++seen;
    else if (key == "behind") {
      int b = 0;
      if (in >> b) s.behind = b != 0;
    } else if (key == "newest_copied") in >> s.newestCopied;
    else if (key == "copied") in >> s.minutesCopied;
    else if (key == "failures") in >> s.failures;
    else in.ignore(1 << 20, '\n');
  }
  if (seen == 0) return std::nullopt;
  return s;
}

struct ArchiveCopy::Impl {
  explicit Impl(const CopySettings& s)
      : timeline(s.root, static_cast<uint32_t>(s.logger),
                 static_cast<int>(archive::RingMinutesOf(s.root, s.logger))) {}
  clip::ArchiveTimeline timeline;
  std::optional<int> lastMinute;  // the newest minute copied, and its stamp
  FILETIME lastStamp = 0;
  std::map<std::string, std::optional<Signature>> sent;  // by file name
  std::optional<std::chrono::steady_clock::time_point> chainSent;
  bool ringSent = false;

  // The completed minutes not yet copied, oldest first.
  std::vector<int> Pending() {
    timeline.Refresh();
    std::vector<int> minutes;
    const int ring = timeline.RingMinutes();
    const std::optional<int> newest = timeline.NewestMinute();
    if (!newest) return minutes;
    if (lastMinute && timeline.Stamp(*lastMinute) == lastStamp) {
      // From the one copied last on, in ring order.
      for (int m = (*lastMinute + 1) % ring, steps = 0; steps < ring; m = (m + 1) % ring, ++steps) {
        if (m == (*newest + 1) % ring) break;
        if (timeline.Recorded(m)) minutes.push_back(m);
      }
      return minutes;
    }
    // No state yet, or the minute copied last has been recorded over: every minute newer than
    // it, in the time line's order.
    for (const clip::Stretch& s : timeline.Stretches()) {
      if (s.kind != clip::Stretch::Kind::kRecorded) continue;
      for (int k = 0; k < s.minutes; ++k) {
        const int m = (s.firstMinute + k) % ring;
        const std::optional<FILETIME> stamp = timeline.Stamp(m);
        if (stamp && *stamp > lastStamp) minutes.push_back(m);
      }
    }
    return minutes;
  }
};

ArchiveCopy::ArchiveCopy(CopySettings settings, Rclone rclone)
    : impl_(std::make_unique<Impl>(settings)), settings_(std::move(settings)),
      rclone_(std::move(rclone)) {
  std::ifstream in(StatePath(settings_.root, settings_.logger));
  int minute = -1;
  FILETIME stamp = 0;
  if (in >> minute >> stamp && minute >= 0) {
    impl_->lastMinute = minute;
    impl_->lastStamp = stamp;
    status_.newestCopied = stamp;
  }
}

ArchiveCopy::~ArchiveCopy() = default;

ArchiveCopy::Step ArchiveCopy::CopyNext() {
  const std::vector<int> pending = impl_->Pending();
  pending_ = static_cast<int>(pending.size());
  NoteBehind();
  if (pending.empty()) {
    WriteStatus();
    return Step::kIdle;
  }
  const int minute = pending.front();
  const std::optional<FILETIME> stamp = impl_->timeline.Stamp(minute);
  const archive::MinutePosition p = archive::DecodeMinuteIndex(static_cast<uint32_t>(minute));
  const std::string tree = archive::LoggerTreePath(settings_.root, settings_.logger).text;
  const std::string remoteTree = Join(settings_.remote, LoggerDir(settings_.logger));
  const std::string hourDir =
      std::to_string(p.daySlot) + "/" + std::to_string(p.hour) + "/";
  const std::string audio = hourDir + std::to_string(p.minute) + ".wma";

  // The minute's other files (its peaks, loudness and chain data: every "<minute>.*" beside
  // it), and the coarser peak files it wrote into, first.
  std::vector<std::string> side = {
      hourDir + std::to_string(p.minute / 10) + ".pkt",
      std::to_string(p.daySlot) + "/" + std::to_string(p.hour) + ".pkh",
      std::to_string(p.daySlot) + ".pkd"};
  std::error_code e;
  const std::string prefix = std::to_string(p.minute) + ".";
  for (const auto& entry : fs::directory_iterator(tree + "/" + hourDir, e)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name == prefix + "wma" || name == prefix + "tmp") continue;
    side.push_back(hourDir + name);
  }
  if (!impl_->ringSent && fs::exists(tree + "/" + archive::kRingDaysFileName, e)) {
    side.push_back(archive::kRingDaysFileName);
  }
  std::string list;
  for (const std::string& f : side) {
    if (fs::exists(tree + "/" + f, e)) list += f + "\n";
  }
  const std::string listPath = CopyStateDirectory(settings_.root) + "/logger" +
                               std::to_string(settings_.logger) + ".files";
  const auto failed = [this] {
    ++status_.failures;
    WriteStatus();
    return Step::kFailed;
  };
  if (!list.empty()) {
    if (!ReplaceFile(listPath, list)) return failed();
    std::vector<std::string> a = {"copy", "--files-from-raw", listPath, tree, remoteTree};
    a.insert(a.end(), kRcloneFlags.begin(), kRcloneFlags.end());
    if (!rclone_(a)) return failed();
  }
  // The audio under a temporary name, then renamed: the minute appears whole or not at all.
  const std::string remoteAudio = Join(remoteTree, audio);
  std::vector<std::string> up = {"copyto", tree + "/" + audio, remoteAudio + kPartialSuffix};
  up.insert(up.end(), kRcloneFlags.begin(), kRcloneFlags.end());
  std::vector<std::string> rename = {"moveto", remoteAudio + kPartialSuffix, remoteAudio};
  rename.insert(rename.end(), kRcloneFlags.begin(), kRcloneFlags.end());
  if (!rclone_(up) || !rclone_(rename)) return failed();
  impl_->ringSent = true;

  // The logger's files that grow with the minutes (the events, the hash chain and its
  // signatures) when they changed, the same way: a reader never sees one cut short.
  const auto changed = [&](const char* name) {
    const std::optional<Signature> now = SignatureOf(tree + "/" + name);
    return now && now != impl_->sent[name];
  };
  const auto steady = std::chrono::steady_clock::now();
  std::vector<const char*> growing = {archive::kEventLogName};
  if (changed(archive::kSignaturesFileName) || !impl_->chainSent ||
      steady - *impl_->chainSent >= kChainEvery) {
    growing.push_back(archive::kChainFileName);
    growing.push_back(archive::kSignaturesFileName);
  }
  for (const char* name : growing) {
    const std::string local = tree + "/" + name;
    std::optional<Signature>& sent = impl_->sent[name];
    if (const std::optional<Signature> now = SignatureOf(local); now && now != sent) {
      const std::string remote = Join(remoteTree, name);
      std::vector<std::string> a = {"copyto", local, remote + kPartialSuffix};
      a.insert(a.end(), kRcloneFlags.begin(), kRcloneFlags.end());
      std::vector<std::string> b = {"moveto", remote + kPartialSuffix, remote};
      b.insert(b.end(), kRcloneFlags.begin(), kRcloneFlags.end());
      if (!rclone_(a) || !rclone_(b)) return failed();
      sent = now;
    }
  }
  if (growing.size() > 1) impl_->chainSent = steady;

  impl_->lastMinute = minute;
  impl_->lastStamp = stamp.value_or(0);
  if (!ReplaceFile(StatePath(settings_.root, settings_.logger),
                   std::to_string(minute) + " " + std::to_string(impl_->lastStamp) + "\n")) {
    platform::journal::Warning("cannot keep the copy's state in " +
                               StatePath(settings_.root, settings_.logger) +
                               "; a restart copies again what was copied since");
  }
  status_.newestCopied = impl_->lastStamp;
  ++status_.minutesCopied;
  pending_ = static_cast<int>(pending.size()) - 1;
  NoteBehind();
  WriteStatus();
  return Step::kCopied;
}

void ArchiveCopy::NoteBehind() {
  if (!behind_ && pending_ > settings_.behindMinutes) behind_ = true;
  if (behind_ && pending_ == 0) behind_ = false;
}

void ArchiveCopy::WriteStatus() {
  status_.pending = pending_;
  status_.behind = behind_;
  std::ostringstream text;
  text << "pending " << status_.pending << "\nbehind " << (status_.behind ? 1 : 0)
       << "\nnewest_copied " << status_.newestCopied << "\ncopied " << status_.minutesCopied
       << "\nfailures " << status_.failures << "\n";
  (void)ReplaceFile(CopyStatusPath(settings_.root, settings_.logger), text.str());
}

std::string ArchiveCopy::Describe() const {
  std::string text = "logger " + std::to_string(settings_.logger) + " to " + settings_.remote + ": ";
  if (pending_ == 0) {
    text += "up to date";
  } else {
    text += std::to_string(pending_) + (pending_ == 1 ? " minute" : " minutes") + " pending";
  }
  if (status_.newestCopied != 0) {
    text += " (newest copied " + clip::FormatLocal(status_.newestCopied).substr(0, 16) + ")";
  }
  return text;
}

}  // namespace copy
