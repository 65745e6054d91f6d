/*
 * Starts other programs and tracks their end, and turns SIGTERM and SIGINT into notes that
 * ordinary code can read. The spawning functions share one pattern: the program path, arguments
 * and environment are prepared before fork, and the child then resets its signals, arranges its
 * descriptors and calls execve. A pipe that closes on exec carries the errno of a failed exec back
 * from detached programs and from children the caller keeps. A kept child has to be collected once
 * through ReapChild or StopChild, while a detached one is followed through a ProcessHandle. For
 * signals, a handler writes into a process-wide pipe, which TakeNote empties directly or from the
 * watcher's thread.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// Builds the child's environment: the caller's, with the extra entries added or replacing.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // Names are compared up to the "=", so an extra "LANG=C" drops the caller's "LANG=de_DE" here
  // and is appended below. Without the drop the child would get the name twice.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) {
      if (x.substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers refer into the given strings, which must stay alive and unchanged until execve. The
// closing null is the end mark execve requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void RedirectToNull() {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;
  dup2(fd, STDIN_FILENO);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  // When one of the standard descriptors was closed, open may return 0, 1 or 2 itself. That
  // descriptor is then already in its place and must stay open.
  if (fd > STDERR_FILENO) close(fd);
}

// In a freshly forked child: default signal handling and an empty mask, as a new program
// expects (the recorder catches SIGTERM and ignores SIGPIPE).
void ResetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Exec puts caught signals back to their default but keeps ignored ones ignored and the mask as
  // it is, so both are reset by hand.
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP, SIGXFSZ}) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a freshly forked child: closes every descriptor above `last` except `keep`.
void CloseDescriptorsAbove(int last, int keep) {
  const unsigned first = static_cast<unsigned>(last) + 1;
  const unsigned kept = static_cast<unsigned>(keep);
  // Closes the ranges on both sides of `keep`: with last 2 and keep 5, first 3 to 4, then 6 and
  // up. With keep 3 the lower range is empty and is skipped. If close_range fails, the loop below
  // closes descriptors one by one up to 4095.
  const bool below = kept <= first || syscall(SYS_close_range, first, kept - 1, 0) == 0;
  if (below && syscall(SYS_close_range, kept + 1, ~0U, 0) == 0) return;
  for (int fd = last + 1; fd < 4096; ++fd) {
    if (fd != keep) close(fd);
  }
}

// Read end and write end, shared by the handler and the readers; -1 means that Install has not
// succeeded yet.
int notePipe[2] = {-1, -1};

// Runs inside whatever code the signal interrupted, so it only makes an async-signal-safe write
// and puts errno back for that code. The pipe does not block: when it is full the note is dropped
// instead of hanging the program.
void NoteSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(notePipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.empty()) return "";
  // A name with a slash is taken as a path without a check; if it cannot be run, execve fails
  // later.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The "<=" lets a trailing colon count as an empty entry: for "/bin:" the second round starts at
  // 5, equal to the size, and tries the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry of PATH is the current directory.
    std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(1, '.');
    candidate += '/';
    candidate += name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

bool SpawnDetached(const std::vector<std::string>& argv, const SpawnOptions& options) {
  return SpawnDetached(argv, options, nullptr);
}

// Forks twice: the caller waits only for the short-lived intermediate child, and the program
// itself is left to be reaped by the process that adopts it, so no zombie stays with the caller.
bool SpawnDetached(const std::vector<std::string>& argv, const SpawnOptions& options,
                   ProcessHandle* started) {
  if (argv.empty()) return false;
  // Everything that allocates is done before fork: the children of a threaded process may
  // only make async-signal-safe calls until exec.
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return false;
  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment(options.environment);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it. The
  // intermediate child tells the grandchild's process id through the second.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  int pidReport[2];
  if (pipe2(pidReport, O_CLOEXEC) != 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }

  const pid_t child = fork();
  if (child < 0) {
    for (int fd : {report[0], report[1], pidReport[0], pidReport[1]}) close(fd);
    return false;
  }
  if (child == 0) {
    close(report[0]);
    close(pidReport[0]);
    ResetSignals();
    // The session is made before the second fork, so the program is not the session's leader and
    // cannot acquire a controlling terminal by opening one.
    if (options.newSession) setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) {
      // A failed fork sends -1, which the caller's check for a positive id turns away.
      [[maybe_unused]] ssize_t n = write(pidReport[1], &grandchild, sizeof grandchild);
      _exit(grandchild < 0 ? 1 : 0);
    }
    if (options.nullStdio) RedirectToNull();
    // A detached program holds no directory of its caller's in use.
    if (options.newSession && chdir("/") != 0) _exit(126);
    execve(program.c_str(), argp.data(), envp.data());
    const int err = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &err, sizeof err);
    _exit(127);
  }
  // The caller's own write ends must go first, or the reads below would never see the end of the
  // pipe.
  close(report[1]);
  close(pidReport[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t grandchild = -1;
  ssize_t got;
  do {
    got = read(pidReport[0], &grandchild, sizeof grandchild);
  } while (got < 0 && errno == EINTR);
  close(pidReport[0]);
  // Watched from before its exec is known to have worked, so that a short-lived program is
  // still caught running or ended.
  if (started != nullptr && got == sizeof grandchild && grandchild > 0) {
    *started = ProcessHandle(grandchild);
  }
  int execError = 0;
  do {
    got = read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  const bool intermediateOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Zero bytes read means the pipe closed without an errno being reported; a failed exec delivers
  // sizeof(int) bytes instead.
  return intermediateOk && got == 0;
}

// The descriptor stands for this one process, even if its number is given to another later. When
// it cannot be opened, fd_ is negative and Running answers false.
ProcessHandle::ProcessHandle(long pid)
    : fd_(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0))) {}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool ProcessHandle::Running() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // The descriptor becomes readable when the program has ended.
  return poll(&p, 1, 0) == 0;
}

// On success the caller owns the returned process id and has to collect the child. An empty argv
// or a program not found gives -1 with ENOENT, before anything is forked.
int SpawnChild(const std::vector<std::string>& argv, int* error) {
  *error = ENOENT;
  if (argv.empty()) return -1;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return -1;
  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment({});
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  const pid_t child = fork();
  if (child < 0) {
    *error = errno;
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (child == 0) {
    close(report[0]);
    ResetSignals();
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
      dup2(null, STDIN_FILENO);
      close(null);
    }
    // The child's normal output joins the caller's stderr, so the caller's stdout stays free of
    // it.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // The archive's lock, the device and the sockets stay the recorder's: a program that
    // hangs must not hold them. The report pipe closes on exec by itself.
    CloseDescriptorsAbove(STDERR_FILENO, report[1]);
    execve(program.c_str(), argp.data(), envp.data());
    const int err = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  int execError = 0;
  ssize_t got;
  do {
    got = read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    // A child whose exec failed is collected here, as the caller gets no process id to do it with.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error = execError;
    return -1;
  }
  *error = 0;
  return child;
}

// Never waits. An ended child's status can be taken only once: a second call for the same id finds
// no child and returns the default ChildStatus.
ChildStatus ReapChild(int pid) {
  ChildStatus result;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    result.state = ChildStatus::State::kRunning;
  } else if (r == pid && WIFEXITED(status)) {
    result.state = ChildStatus::State::kExited;
    result.code = WEXITSTATUS(status);
  } else if (r == pid && WIFSIGNALED(status)) {
    result.state = ChildStatus::State::kSignalled;
    result.code = WTERMSIG(status);
  }
  return result;
}

void StopChild(int pid, std::chrono::milliseconds grace) {
  // kill with 0 or a negative id would reach whole process groups, so such ids stop here.
  if (pid <= 0 || ReapChild(pid).state != ChildStatus::State::kRunning) return;
  kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  // Looks every 20 ms, so a grace of 1000 ms allows about 50 looks. Whichever look finds the child
  // ended also collects it, and its exit status is not passed on.
  while (std::chrono::steady_clock::now() < until) {
    if (ReapChild(pid).state != ChildStatus::State::kRunning) return;
    usleep(20'000);
  }
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// There is no report pipe here: a failed exec shows as exit code 127, like a program that itself
// returns 127. Death by a signal gives -1.
int RunAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return -1;
  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment({});
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    ResetSignals();
    RedirectToNull();
    execve(program.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void StopSignals::Install() {
  if (notePipe[0] >= 0) return;
  // The pipe is made before the handlers are set, so that the handler always has a descriptor to
  // write to. An existing pipe makes further calls do nothing.
  if (pipe2(notePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction note {};
  note.sa_handler = NoteSignal;
  sigemptyset(&note.sa_mask);
  note.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &note, nullptr);
  sigaction(SIGINT, &note, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int StopSignals::NoteDescriptor() { return notePipe[0]; }

int StopSignals::TakeNote() {
  if (notePipe[0] < 0) return 0;
  unsigned char byte = 0;
  // Takes one note without waiting: after SIGTERM the byte is 15, and 0 means nothing is waiting.
  return read(notePipe[0], &byte, 1) == 1 ? byte : 0;
}

struct StopSignalWatcher::Impl {
  int wakeFd = -1;
  std::thread thread;
};

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> onSignal)
    : impl_(std::make_unique<Impl>()) {
  StopSignals::Install();
  impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int wakeFd = impl_->wakeFd;
  // onSignal runs on this thread, not in the signal handler, so it is not bound to
  // async-signal-safe calls.
  impl_->thread = std::thread([wakeFd, onSignal = std::move(onSignal)] {
    for (;;) {
      pollfd fds[2] = {{StopSignals::NoteDescriptor(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wish to end goes before waiting signals; notes not yet taken stay in the pipe.
      if (fds[1].revents) return;
      while (int sig = StopSignals::TakeNote()) onSignal(sig);
    }
  });
}

// Wakes the thread out of its endless poll and joins it before closing the descriptor it polls. It
// must not run from within onSignal, since a thread cannot join itself.
StopSignalWatcher::~StopSignalWatcher() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->wakeFd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  close(impl_->wakeFd);
}

}  // namespace platform
