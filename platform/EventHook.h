#pragma once
// The operator's on_event program: run at each event with the event's kind, its local time
// and its length so far as arguments, directly (no shell), not waited for, its output going to
// the journal of the program that tells it (the recorder, the on-air check). Never more than
// one runs at a time: an event that comes while the program still runs is kept, the latest one
// only, and run when the program has ended (an earlier kept event that a later one replaces is
// named in the journal). A program that cannot be started, or that fails, is a journal
// warning; the program telling it (the recorder: it goes on recording) is never held up by what
// the event's program does.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class EventHook {
 public:
  using Clock = std::chrono::steady_clock;
  // A program that runs this long is named in the journal (once per run): later events wait.
  static constexpr std::chrono::seconds kLongRun{60};

  explicit EventHook(std::string program) : program(std::move(program)) {}
  EventHook(const EventHook&) = delete;
  EventHook& operator=(const EventHook&) = delete;

  bool Configured() const { return !program.empty(); }

  // Tells the program of an event: at once when none runs, else when the running one ends.
  void Tell(std::vector<std::string> arguments, Clock::time_point now = Clock::now());
  // Reaps a program that has ended (without waiting) and starts a kept event. Called once a
  // second from the recording thread.
  void Poll(Clock::time_point now = Clock::now());

  // The program running now, or -1.
  int RunningPid() const { return running; }
  // No program runs and no event waits for one.
  bool Idle() const { return running < 0 && !kept; }

 private:
  void Start(std::vector<std::string> arguments, Clock::time_point now);
  std::string Describe(const std::vector<std::string>& arguments) const;

  std::string program;
  int running = -1;
  std::vector<std::string> runningArguments;
  Clock::time_point startedAt{};
  bool toldLongRun = false;
  std::optional<std::vector<std::string>> kept;
};

}  // namespace platform
