#pragma once
// Starting programs without waiting for them, and the stop signals of a long-running program.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The platform's recording volume control, started on the recorder's control 128: PulseAudio's
// (and PipeWire's) volume control, opened on its "Input Devices" tab, where the level of the
// recording input is set.
constexpr const char* kRecordingVolumeProgram = "pavucontrol";
constexpr const char* kRecordingVolumeArgument = "--tab=4";

struct SpawnOptions {
  bool newSession = false;  // setsid: own session, no controlling terminal
  bool nullStdio = false;   // stdin, stdout and stderr on /dev/null
  // Extra "NAME=value" entries added to (or replacing in) the caller's environment.
  std::vector<std::string> environment;
};

// Starts argv[0] with the arguments argv, looked up along PATH when it has no '/', without a
// shell and without waiting for it. The program is not left a child of the caller (double
// fork), so no zombie remains when it ends. True when the program was executed; false when it
// could not be found or started.
[[nodiscard]] bool SpawnDetached(const std::vector<std::string>& argv,
                                 const SpawnOptions& options = {});

// A program started detached, watched without being its parent (a pidfd): whether it still
// runs. An empty handle, or one whose program had ended before it could be watched, says no.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  explicit ProcessHandle(long pid);
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  bool Running() const;

 private:
  int fd_ = -1;
};

// SpawnDetached, with a handle on the program started.
[[nodiscard]] bool SpawnDetached(const std::vector<std::string>& argv, const SpawnOptions& options,
                                 ProcessHandle* started);

// Runs argv (looked up along PATH, no shell) with its standard streams on /dev/null and waits
// for it; its exit status, or -1 when it could not be run or was killed by a signal.
[[nodiscard]] int RunAndWait(const std::vector<std::string>& argv);

// Starts argv (looked up along PATH when it has no '/', no shell) as a child of the caller and
// does not wait for it: its stdin on /dev/null, its stdout onto the caller's stderr and its
// stderr the caller's, so what it says reaches the caller's journal; no other descriptor of
// the caller is left open in it. The process id, or -1 with *error set to the reason (errno:
// ENOENT when the program was not found, or the exec's own error). Reap it with ReapChild.
[[nodiscard]] int SpawnChild(const std::vector<std::string>& argv, int* error);

// What became of a child started with SpawnChild, asked without waiting. A child that has
// ended is reaped by the call.
struct ChildStatus {
  enum class State { kRunning, kExited, kSignalled, kUnknown } state = State::kUnknown;
  int code = 0;  // exit status, or the signal's number
};
ChildStatus ReapChild(int pid);

// Ends a child started with SpawnChild that is still running: SIGTERM, then SIGKILL when it
// has not ended after `grace`; reaps it. Does nothing for a child already reaped.
void StopChild(int pid, std::chrono::milliseconds grace);

// The full path of a program along PATH ("" when not found); a name with a '/' is taken as is.
std::string FindProgram(const std::string& name);

// SIGTERM and SIGINT as requests to stop. Install() replaces the default action (ending the
// process at once) by a note that a watcher picks up; signals that arrive before the watcher
// starts are kept. Each signal calls the watcher's callback once, on the watcher's thread.
class StopSignals {
 public:
  // Call early, before other threads start. Also ignores SIGPIPE.
  static void Install();
  // The read end of the note pipe, for callers that poll it themselves (-1 before Install).
  static int NoteDescriptor();
  // Reads one pending note without blocking: the signal number, or 0 when none.
  static int TakeNote();
};

class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void(int signal)> onSignal);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
