#pragma once
// The recorder's side of the hash chain: a thread of its own that hashes each completed minute
// (its minute file, peak and loudness files, the event lines written meanwhile), appends its
// chain line with one synced write, and signs the chain's head at each local midnight and at
// the stop when a signing key is set. Capture never waits for it: the recorder hands over the
// minute's number and goes on; a disk that stalls the chain stalls only this thread.
//
// At its start it repairs a torn last line (ChainWriter) and chains the minutes completed
// before a crash whose line was never appended (the minutes after the chain's last one, up to
// the minute the recorder goes on at, whose files are newer than that line): said in the
// journal, never hidden.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/ChainSignature.h"
#include "archive/HashChain.h"
#include "platform/Journal.h"

namespace archive {

struct ChainKeeperSettings {
  std::string root;
  int logger = 1;
  uint32_t ringMinutes = kRingMinutes;
  uint32_t resumeMinute = 0;   // the minute the recorder records now
  std::string signingKey;      // the signing_key file; empty: the chain is not signed
};

class ChainKeeper {
 public:
  explicit ChainKeeper(ChainKeeperSettings settings);
  // Appends what is still queued, signs the head at the stop (with a key), ends the thread.
  ~ChainKeeper();
  ChainKeeper(const ChainKeeper&) = delete;
  ChainKeeper& operator=(const ChainKeeper&) = delete;

  // The minute is complete and synced: its line is appended on the keeper's thread.
  void MinuteCompleted(uint32_t minuteIndex, std::vector<std::string> eventLines);
  // Waits until everything handed over is appended (tests, benchmarks).
  void Flush();

 private:
  struct Job {
    uint32_t minuteIndex = 0;
    std::vector<std::string> eventLines;
  };
  void Run();
  void Start();
  void CatchUp();
  void Chain(const Job& job, const char* note);
  void SignIfNewDay(const ChainLine& line);
  void Sign(const char* reason);

  ChainKeeperSettings settings_;
  ChainWriter writer_;
  std::optional<Ed25519Key> key_;
  std::optional<platform::FILETIME> lastMinuteEnd_;  // of the last minute line appended

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool busy_ = true;  // until the start-up work is done
  std::thread thread_;

  platform::journal::RateLimited appendReport_{platform::journal::Priority::kError,
                                               std::chrono::seconds(60), std::chrono::hours(1)};
  platform::journal::RateLimited signReport_{platform::journal::Priority::kError,
                                             std::chrono::seconds(60), std::chrono::hours(1)};
};

}  // namespace archive
