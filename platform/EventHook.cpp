/*
 * Runs the program as one child process at a time, with at most one call waiting behind it. Tell
 * and Poll both turn on `running`, where -1 means no child: Tell starts or keeps a call, and Poll,
 * on finding the child ended, starts the kept one. The state has no lock here, so calls must not
 * overlap.
 */
#include "platform/EventHook.h"

#include <cstring>

#include "platform/Journal.h"
#include "platform/Process.h"

namespace platform {


std::string EventHook::Describe(const std::vector<std::string>& arguments) const {
  std::string text = program;
  for (const std::string& a : arguments) text += " " + a;
  return text;
}

void EventHook::Tell(std::vector<std::string> arguments, Clock::time_point now) {
  if (!Configured()) return;
  // Polling first reaps a child that has already ended; a call kept earlier then starts before
  // this one, which keeps their order.
  Poll(now);
  if (running < 0) {
    Start(std::move(arguments), now);
    return;
  }
  // With A running and B kept, a call C drops B and takes its place.
  if (kept) {
    journal::Warning("on_event: " + program + " still runs (process " + std::to_string(running) +
                     "); the waiting call \"" + Describe(*kept) + "\" is dropped for the later \"" +
                     Describe(arguments) + "\"");
  } else {
    journal::Info("on_event: " + program + " still runs (process " + std::to_string(running) +
                  "); \"" + Describe(arguments) + "\" follows when it has ended");
  }
  kept = std::move(arguments);
}

void EventHook::Poll(Clock::time_point now) {
  if (running < 0) return;
  const platform::ChildStatus status = platform::ReapChild(running);
  using State = platform::ChildStatus::State;
  switch (status.state) {
    case State::kRunning:
      if (!toldLongRun && now - startedAt >= kLongRun) {
        toldLongRun = true;
        journal::Warning("on_event: \"" + Describe(runningArguments) + "\" has run for " +
                         std::to_string(kLongRun.count()) + " s (process " +
                         std::to_string(running) + "); later events wait for it to end");
      }
      return;
    case State::kExited:
      if (status.code != 0) {
        journal::Warning("on_event: \"" + Describe(runningArguments) + "\" failed, exit status " +
                         std::to_string(status.code));
      }
      break;
    case State::kSignalled:
      journal::Warning("on_event: \"" + Describe(runningArguments) + "\" was ended by signal " +
                       std::to_string(status.code) + " (" + strsignal(status.code) + ")");
      break;
    case State::kUnknown:
      break;  // reaped elsewhere; it is gone all the same
  }
  // Cleared before Start, which leaves `running` alone when it cannot spawn.
  running = -1;
  runningArguments.clear();
  if (kept) {
    std::vector<std::string> next = std::move(*kept);
    // A moved-from optional still holds a value; without the reset an empty call would count as
    // waiting.
    kept.reset();
    Start(std::move(next), now);
  }
}

void EventHook::Start(std::vector<std::string> arguments, Clock::time_point now) {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int error = 0;
  const int pid = platform::SpawnChild(argv, &error);
  // `running` stays -1 here, so the next Tell tries the program again at once.
  if (pid < 0) {
    journal::Warning("on_event: cannot run \"" + Describe(arguments) + "\": " + strerror(error) +
                     "; the event is kept in events.tsv");
    return;
  }
  running = pid;
  runningArguments = std::move(arguments);
  startedAt = now;
  toldLongRun = false;
}

}  // namespace platform
