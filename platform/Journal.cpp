/*
 * Turns each message into a single line and hands it to the installed sink, or to stderr when
 * there is none. Error, Warning and Info all go through Write. RateLimited builds on it: the first
 * report of a spell is written at once, repeats are counted and summed up at growing intervals,
 * and Clear ends the spell.
 */
#include "platform/Journal.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::journal {
namespace {

std::mutex& TheMutex() {
  // Never deleted, so it still exists while static objects are destroyed at exit.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

Sink& TheSink() {
  static Sink* sink = new Sink;
  return *sink;
}

// systemd names the stream it connected to stderr as "DEVICE:INODE". The variable is inherited
// by everything the service starts, and by the shells of a terminal that runs as a user service,
// so the priority prefix is written only while stderr is still that stream.
bool ToJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // The last conversion catches trailing text: "8:1234" gives two conversions and passes,
  // "8:1234x" gives three and is refused.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write(STDERR_FILENO, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // nowhere to tell it; the program goes on
    text.remove_prefix(static_cast<size_t>(put));
  }
}

std::string Seconds(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string& TheIdentity() {
  static std::string* identity = new std::string;
  return *identity;
}

}  // namespace

void SetIdentity(std::string identity) { TheIdentity() = std::move(identity); }

std::string Format(Priority priority, std::string_view line, std::string_view program) {
  std::string out;
  out.reserve(line.size() + 24);
  if (ToJournal()) {
    out += '<';
    // Written as one character, so priorities must stay within 0 to 9.
    out += static_cast<char>('0' + static_cast<int>(priority));
    out += '>';
  } else {
    out += program.empty() ? std::string_view(program_invocation_short_name) : program;
    out += ": ";
  }
  if (!TheIdentity().empty()) {
    out += TheIdentity();
    out += ": ";
  }
  // A line break inside the text would split one message into two entries.
  for (char c : line) out += (c == '\n' || c == '\r') ? ' ' : c;
  out += '\n';
  return out;
}

void SetSink(Sink sink) {
  std::lock_guard lock(TheMutex());
  TheSink() = std::move(sink);
}

void Write(Priority priority, std::string_view line, std::string_view program) {
  const std::string text = Format(priority, line, program);
  // The sink runs with the mutex held, so it must not call Write or SetSink itself.
  std::lock_guard lock(TheMutex());
  if (TheSink()) {
    TheSink()(text);
  } else {
    WriteStderr(text);
  }
}

void Error(std::string_view line) { Write(Priority::kError, line); }
void Warning(std::string_view line) { Write(Priority::kWarning, line); }
void Info(std::string_view line) { Write(Priority::kInfo, line); }

// ---- RateLimited -----------------------------------------------------------------------------

bool RateLimited::Report(std::string_view line, Clock::time_point now) {
  last_.assign(line);
  ++occurrences_;
  if (!active_) {
    active_ = true;
    untold_ = 0;
    interval_ = firstInterval_;
    lastWritten_ = now;
    Write(priority_, line);
    return true;
  }
  ++untold_;
  if (now - lastWritten_ < interval_) return false;
  WriteCount(now);
  return true;
}

bool RateLimited::Clear(std::string_view line, Clock::time_point now) {
  // With no spell open nothing is written, so a caller may clear after every success.
  if (!active_) return false;
  // Repeats not yet told are written before the closing line, or their count would be lost.
  if (untold_ > 0) WriteCount(now);
  if (!line.empty()) Write(Priority::kInfo, line);
  active_ = false;
  occurrences_ = 0;
  untold_ = 0;
  return true;
}

void RateLimited::WriteCount(Clock::time_point now) {
  // Uses the latest text reported and the time since the last written line, so both resets must
  // follow. A first report at 0 s and repeats at 1, 2 and 12 s, with a 10 s interval, give
  // "repeated 3 times in 12 s".
  Write(priority_, last_ + " (repeated " + std::to_string(untold_) +
                       (untold_ == 1 ? " time in " : " times in ") + Seconds(now - lastWritten_) +
                       " s)");
  untold_ = 0;
  lastWritten_ = now;
  // From 10 s with a maximum of 60 s, the waits run 10, 20, 40, 60, 60.
  interval_ = std::min(interval_ * 2, maxInterval_);
}

}  // namespace platform::journal
