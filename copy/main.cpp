// velmora2-copy: the off-site copy. Every logger whose configuration names copy_to has its
// completed minutes and events file copied there by rclone, soon after each minute completes,
// retrying with a growing pause for as long as the remote does not take them. The recorder is
// never waited for and never slowed: this program only reads the archive, in its own process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/EventLog.h"
#include "copy/ArchiveCopy.h"
#include "platform/Configuration.h"
#include "platform/FileTime.h"
#include "platform/Journal.h"
#include "platform/Process.h"
#include "platform/EventHook.h"

namespace {

namespace journal = platform::journal;
using Clock = std::chrono::steady_clock;

// How often a copy that is up to date looks for a completed minute.
constexpr std::chrono::milliseconds kIdlePause{2000};
// The pause after a failure doubles from the first up to the longest, and stays there.
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLongestRetry{60'000};
// One rclone run that takes longer than this has hung (a remote that accepts and then stalls).
constexpr std::chrono::seconds kRcloneLimit{300};
// Used when a logger leaves copy_behind_minutes unset or empty; main hands every ArchiveCopy a
// value, so the default inside CopySettings does not come into play here.
constexpr int kDefaultBehindMinutes = 10;
// Tests make the longest pause shorter with this variable (milliseconds).
constexpr const char* kRetryVariable = "VELMORA2_COPY_LONGEST_RETRY_MS";

// Set by the stop watcher's callback in main and read by both the main loop and RunRclone's wait,
// so a stop also cuts short an upload in progress.
std::atomic<bool> stopAsked{false};

// Runs rclone as a child and waits for it; true only for exit code 0. The wait holds up the main
// loop, so while one logger's run lasts no other logger is served.
bool RunRclone(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"rclone"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int error = 0;
  const int pid = platform::SpawnChild(argv, &error);
  if (pid < 0) {
    journal::Error(std::string("cannot run rclone: ") +
                   (error == ENOENT ? "not installed (apt install rclone)" : std::strerror(error)));
    return false;
  }
  const auto until = Clock::now() + kRcloneLimit;
  for (;;) {
    // The child is polled every 20 ms rather than waited for, so that the loop can also notice a
    // stop or the time limit.
    const platform::ChildStatus s = platform::ReapChild(pid);
    if (s.state == platform::ChildStatus::State::kExited) return s.code == 0;
    if (s.state != platform::ChildStatus::State::kRunning) return false;
    if (stopAsked || Clock::now() > until) {
      // The arguments must not be empty, as front() goes into the message. A run ended by a stop
      // gets no warning, since it did not hang.
      if (!stopAsked) journal::Warning("rclone " + arguments.front() + " hung; stopped");
      platform::StopChild(pid, std::chrono::seconds(5));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One logger's copy and its schedule. The main loop leaves a worker alone until next; retry is the
// current back-off, zero before a first failure and again after a copied minute. behindTold is the
// state last announced, behindSince is set when the copy falls behind and read when that ends, and
// failing stays set from the first failure until a minute is copied.
struct Worker {
  std::unique_ptr<copy::ArchiveCopy> copy;
  std::unique_ptr<platform::EventHook> hook;
  Clock::time_point next = Clock::now();
  std::chrono::milliseconds retry{0};
  bool behindTold = false;
  platform::FILETIME behindSince = 0;
  bool failing = false;
};

// Text without a leading number, zero or a negative value leaves the default in force; digits
// followed by other text count up to that text, so "500ms" gives 500.
std::chrono::milliseconds LongestRetry() {
  if (const char* v = std::getenv(kRetryVariable)) {
    const long ms = std::strtol(v, nullptr, 10);
    if (ms > 0) return std::chrono::milliseconds(ms);
  }
  return kLongestRetry;
}

// copy-behind: the journal, systemd's status line and the operator's on_event program.
void TellBehind(Worker& w) {
  const bool behind = w.copy->Behind();
  // Called after every step, but the state is told only when it differs from what was told last,
  // which gives one start and one end for each backlog.
  if (behind == w.behindTold) return;
  w.behindTold = behind;
  const platform::FILETIME now = platform::GetSystemTimeAsFileTime();
  if (behind) {
    w.behindSince = now;
    journal::Warning("copy-behind: " + w.copy->Describe() + ", more than " +
                     std::to_string(w.copy->Settings().behindMinutes) + " minutes");
  } else {
    journal::Info("copy-behind ended: " + w.copy->Describe());
  }
  if (w.hook && w.hook->Configured()) {
    // At the end behindSince still holds the start, so a backlog of 90 s is told as 900 tenths; at
    // the start the length is told as zero.
    const uint32_t tenths = static_cast<uint32_t>((now - w.behindSince) / platform::kUnitsPerTenth);
    w.hook->Tell({behind ? "copy-behind-start" : "copy-behind-end",
                  archive::FormatLocalIso(now), archive::FormatTenths(behind ? 0 : tenths)});
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::StopSignals::Install();
  const platform::ProgramInfo program{
      "velmora2-copy", "[OPTION]...",
      "copies every completed minute of each logger with copy_to to that rclone remote or "
      "directory, in order, retrying for as long as it takes",
      "Reads the archive; keeps what it has copied in <archive>/copy/. Runs rclone (Debian's "
      "rclone package), which reads its remotes from its own configuration (rclone config).",
      nullptr,
      {{"--once", nullptr, "copy what is pending now, then exit (status 1 when something failed)"}},
      false};
  platform::ProgramSettings settings;
  const platform::StartDecision start = platform::StartProgram(program, argc, argv, &settings);
  if (!start.run) return start.exitStatus;
  const std::string& root = settings.archive();

  std::vector<Worker> workers;
  for (int logger : settings.configuration.Loggers()) {
    const platform::Configuration config = settings.configuration.ForLogger(logger);
    const std::string remote = config.Get("copy_to", "");
    if (remote.empty()) continue;
    copy::CopySettings s;
    s.root = root;
    s.logger = logger;
    s.remote = remote;
    s.behindMinutes = kDefaultBehindMinutes;
    if (const std::string v = config.Get("copy_behind_minutes", ""); !v.empty()) {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      // The number must reach the end of the text, so "10m" is refused rather than read as 10. A
      // number too large for a long is clamped by strtol and fails the upper limit. One bad value
      // stops the whole program before any logger is copied.
      if (*end != '\0' || n < 1 || n > 100'000) {
        journal::Error("not started: " + config.Where("copy_behind_minutes") +
                       ": copy_behind_minutes is a number of minutes from 1, not \"" + v + "\"");
        return 2;
      }
      s.behindMinutes = static_cast<int>(n);
    }
    Worker w;
    w.copy = std::make_unique<copy::ArchiveCopy>(s, RunRclone);
    w.hook = std::make_unique<platform::EventHook>(config.Get("on_event", ""));
    workers.push_back(std::move(w));
  }
  if (workers.empty()) {
    journal::Error("not started: no logger has copy_to in " +
                   (settings.configuration.file().empty() ? std::string("the configuration")
                                                          : settings.configuration.file()));
    return 2;
  }
  for (const Worker& w : workers) journal::Info("copying " + w.copy->Describe());
  platform::StopSignalWatcher stop([](int) { stopAsked = true; });
  // Readiness is reported after the settings checks, so a refused configuration ends the start
  // with status 2 instead.
  platform::NotifyReady();

  const bool once = settings.Has("--once");
  const std::chrono::milliseconds longest = LongestRetry();
  bool anyFailed = false;
  std::string shown;
  while (!stopAsked) {
    bool allIdle = true;
    for (Worker& w : workers) {
      if (stopAsked || Clock::now() < w.next) continue;
      // One step per worker and pass: a logger with a long backlog takes turns with the others
      // instead of holding them up until it is done.
      const copy::ArchiveCopy::Step step = w.copy->CopyNext();
      TellBehind(w);
      if (w.hook) w.hook->Poll();
      switch (step) {
        case copy::ArchiveCopy::Step::kCopied:
          if (w.failing) journal::Info("the remote takes the copy again: " + w.copy->Describe());
          w.failing = false;
          w.retry = std::chrono::milliseconds(0);
          w.next = Clock::now();
          allIdle = false;
          break;
        case copy::ArchiveCopy::Step::kIdle:
          w.next = Clock::now() + kIdlePause;
          break;
        case copy::ArchiveCopy::Step::kFailed:
          anyFailed = true;
          // Repeated failures give pauses of 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is cut to the
          // limit. The limit is applied last so that one shorter than kFirstRetry still holds.
          w.retry = std::min(longest, std::max(kFirstRetry, w.retry * 2));
          if (!w.failing) {
            journal::Warning("the remote did not take the copy (" + w.copy->Describe() +
                             "); trying again, at most every " +
                             std::to_string(longest.count() / 1000) + " s");
          }
          w.failing = true;
          w.next = Clock::now() + w.retry;
          allIdle = false;
          break;
      }
    }
    std::string status;
    for (const Worker& w : workers) {
      status += (status.empty() ? "Copying " : "; ") + w.copy->Describe() +
                (w.failing ? ", the remote does not answer" : "");
    }
    if (status != shown) {
      platform::NotifyStatus(status);
      shown = status;
    }
    // With --once the program ends after a pass in which no worker copied or failed, or after the
    // first pass with a failure, which is not retried.
    if (once && (allIdle || anyFailed)) break;
    // Sleeps only when no worker is due, and in short steps, so that a stop is noticed within
    // about 100 ms instead of after the whole back-off.
    if (allIdle || std::all_of(workers.begin(), workers.end(),
                               [](const Worker& w) { return Clock::now() < w.next; })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  journal::Info("stopped");
  return once && anyFailed ? 1 : 0;
}
