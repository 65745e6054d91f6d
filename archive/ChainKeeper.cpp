/*
 * Appends lines for completed minutes to a logger's hash chain and signs the chain's head when the
 * local day changes and at the stop, on a thread of its own. MinuteCompleted only queues a job;
 * Run opens the chain through Start, which has CatchUp add missing lines, then hands the jobs in
 * order to Chain, which leads on to SignIfNewDay and Sign. The mutex guards the queue and the
 * stopping and busy flags; the writer, the key and the last minute's end are used by the thread
 * alone and need no lock.
 */
#include "archive/ChainKeeper.h"

#include <cstring>
#include <utility>

#include "archive/MinuteStamp.h"

namespace archive {

namespace journal = platform::journal;

namespace {

bool SameLocalDay(platform::FILETIME a, platform::FILETIME b) {
  const platform::SYSTEMTIME x = platform::FileTimeToLocalTime(a);
  const platform::SYSTEMTIME y = platform::FileTimeToLocalTime(b);
  return x.year == y.year && x.month == y.month && x.day == y.day;
}

// Minute 1525 gives "1525 (1/1/25)": day slot 1, hour 1, minute 25.
std::string Label(uint32_t minuteIndex) {
  const MinutePosition p = DecodeMinuteIndex(minuteIndex);
  return std::to_string(minuteIndex) + " (" + std::to_string(p.daySlot) + "/" +
         std::to_string(p.hour) + "/" + std::to_string(p.minute) + ")";
}

}  // namespace

ChainKeeper::ChainKeeper(ChainKeeperSettings settings) : settings_(std::move(settings)) {
  thread_ = std::thread([this] { Run(); });
}

ChainKeeper::~ChainKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Run leaves its loop only with an empty queue, so the join waits for the queued minutes and the
  // stop signature.
  if (thread_.joinable()) thread_.join();
}

void ChainKeeper::MinuteCompleted(uint32_t minuteIndex, std::vector<std::string> eventLines) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({minuteIndex, std::move(eventLines)});
  }
  wake_.notify_one();
}

void ChainKeeper::Flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: Run takes a job off the queue before chaining it, and busy_
  // covers that time.
  idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void ChainKeeper::Start() {
  std::string repair;
  int error = 0;
  if (!writer_.Open(settings_.root, settings_.logger, &repair, &error)) {
    journal::Error(std::string("cannot open the hash chain ") +
                   ChainPath(settings_.root, settings_.logger).text + ": " + std::strerror(error) +
                   "; the minutes recorded now are not chained");
    return;
  }
  if (!repair.empty()) journal::Warning(repair);
  // Taking the last minute's end from the chain lets the first minute chained now notice a
  // midnight that passed while the recorder was stopped.
  if (const std::optional<ChainLine> last = writer_.LastMinuteLine(); last && last->stamp != 0) {
    lastMinuteEnd_ = last->stamp + platform::kUnitsPerMinute;
  }
  if (!settings_.signingKey.empty()) {
    std::string problem;
    key_ = LoadSigningKey(settings_.signingKey, &problem);
    if (!key_) {
      journal::Error(problem + "; the chain of logger " + std::to_string(settings_.logger) +
                     " is not signed, recording goes on");
    }
  }
  // Comes after the key is loaded, since chaining may sign, and before Run takes jobs, so that
  // older minutes get their lines first.
  CatchUp();
}

// The minutes completed before the last stop whose lines are missing: a crash between the
// minute's sync and its line's append. Their files are newer than the chain's last minute.
void ChainKeeper::CatchUp() {
  const std::optional<ChainLine> last = writer_.LastMinuteLine();
  if (!last) {
    if (writer_.Head().sequence == 0) {
      journal::Info("the hash chain of logger " + std::to_string(settings_.logger) +
                    " begins with minute " + Label(settings_.resumeMinute) +
                    "; minutes recorded before it cannot be verified against it");
    }
    return;
  }
  const uint32_t ring = settings_.ringMinutes;
  // A ring of 0 would divide by zero below, and an index beyond the ring names no minute of it.
  if (ring == 0 || last->minuteIndex >= ring) return;
  uint32_t chained = 0;
  // Goes at most once round the ring and stops at the minute about to be recorded: in a ring of
  // 60,480 with last minute 60,478 and resume minute 1, it looks at 60,479 and 0.
  for (uint32_t step = 1; step < ring; ++step) {
    const uint32_t index = (last->minuteIndex + step) % ring;
    if (index == settings_.resumeMinute) break;
    const MinutePosition p = DecodeMinuteIndex(index);
    const std::optional<std::string> file =
        MinuteFileName(settings_.root, settings_.logger, p.daySlot, p.hour, p.minute);
    if (!file) continue;
    const std::optional<platform::FILETIME> stamp = ReadMinuteStamp(*file);
    // A file left from an earlier round of the ring has an older stamp; it is passed over without
    // ending the walk, as later minutes may still be newer.
    if (!stamp || *stamp <= last->stamp) continue;
    Chain({index, {}}, "after the restart");
    ++chained;
  }
  if (chained > 0) {
    journal::Warning("the hash chain of logger " + std::to_string(settings_.logger) + " lacked " +
                     std::to_string(chained) + (chained == 1 ? " minute" : " minutes") +
                     " completed before the recorder stopped (a crash before the line was "
                     "appended); chained now, from the files as they are");
  }
}

void ChainKeeper::Chain(const Job& job, const char* note) {
  std::optional<ChainLine> line =
      DescribeMinute(settings_.root, settings_.logger, job.minuteIndex, job.eventLines);
  if (!line) return;  // a minute whose file was lost has no line; that loss is told elsewhere
  int error = 0;
  if (!writer_.Append(*line, &error)) {
    appendReport_.Report("cannot append minute " + Label(job.minuteIndex) + " " + note +
                         " to the hash chain " +
                         ChainPath(settings_.root, settings_.logger).text + ": " +
                         std::strerror(error) + "; verify will name it as unchained");
    // lastMinuteEnd_ stays as it was, so a day change missed here is seen by the next minute that
    // gets its line.
    return;
  }
  appendReport_.Clear("the hash chain is appended to again (minute " + Label(job.minuteIndex) +
                      ")");
  SignIfNewDay(*line);
}

void ChainKeeper::SignIfNewDay(const ChainLine& line) {
  if (line.stamp == 0) return;
  // The end is compared, not the start: a minute stamped 23:59:30 ends at 00:00:30, so it already
  // brings the midnight signature, and its own line is under it.
  const platform::FILETIME end = line.stamp + platform::kUnitsPerMinute;
  const bool newDay = lastMinuteEnd_ && !SameLocalDay(*lastMinuteEnd_, end);
  lastMinuteEnd_ = end;
  if (newDay) Sign("midnight");
}

void ChainKeeper::Sign(const char* reason) {
  // A chain without lines has no head to sign.
  if (!key_ || !writer_.IsOpen() || writer_.Head().sequence == 0) return;
  std::string problem;
  if (!SignHead(settings_.root, settings_.logger, *key_, writer_.Head(), reason,
                platform::GetSystemTimeAsFileTime(), &problem)) {
    signReport_.Report(problem + "; the chain's head is signed at the next midnight or stop");
    return;
  }
  signReport_.Clear("signing the chain's head works again");
}

void ChainKeeper::Run() {
  // Runs without the mutex, so minutes can be queued while the chain is opened and caught up.
  Start();
  std::unique_lock lock(mutex_);
  busy_ = false;
  idle_.notify_all();
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // A stop alone does not end the loop; jobs still queued are chained first.
    if (jobs_.empty() && stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set under the same lock as the removal, so Flush cannot find the queue empty and the thread
    // idle in between.
    busy_ = true;
    lock.unlock();
    if (!writer_.IsOpen()) {
      // A chain that could not be opened at the start (a read-only tree meanwhile mended).
      std::string repair;
      int error = 0;
      if (writer_.Open(settings_.root, settings_.logger, &repair, &error) && !repair.empty()) {
        journal::Warning(repair);
      }
    }
    if (writer_.IsOpen()) Chain(job, "");
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
  lock.unlock();
  // The last word of a recorder that stops: its head signed, so that nothing can be taken off
  // the end of the chain unseen while the recorder does not run.
  Sign("stop");
}

}  // namespace archive
