#pragma once
// The journal: one line on stderr per change of state of a long-running program, and the one
// line that tells why a program does not start (an error). Under systemd (stderr is the stream
// JOURNAL_STREAM names) each line starts with its syslog priority ("<3>" error, "<4>" warning,
// "<6>" info), so that `journalctl -p warning` picks out what matters; elsewhere (a terminal, a
// file) the same line is written after the program's name ("Velcap2: ..."). Each call writes one whole line in
// one write, from any thread; a line break inside the text becomes a space.
//
// The systemd notify protocol beside it: NotifyStatus sets the "STATUS=" text that `systemctl
// status` shows and NotifyWatchdog sends "WATCHDOG=1". Both reach the notify socket the service
// dispatcher took over from NOTIFY_SOCKET (or NOTIFY_SOCKET itself before the dispatcher runs),
// and do nothing when the process was not started as a systemd notify service.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

void NotifyStatus(std::string_view text);
void NotifyWatchdog();
// READY=1, for a service that defers it until it is set up (service::DeferReadyNotification).
void NotifyReady();

namespace journal {

enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

void Error(std::string_view line);
void Warning(std::string_view line);
void Info(std::string_view line);
// `program` names the program in a terminal; empty: the name it was started under.
void Write(Priority priority, std::string_view line, std::string_view program = {});

// The line as written, with its prefix and final line break.
std::string Format(Priority priority, std::string_view line, std::string_view program = {});

// Who writes, put before every line after its priority or program name ("logger 2 (Off-air)"
// gives "<6>logger 2 (Off-air): started ..."): the recorders of several loggers side by side say
// which logger each line is about. Empty (the start) gives the lines as they stand. Set once, at
// start-up, before other threads write.
void SetIdentity(std::string identity);

// Tests: every line goes to the sink instead of stderr while one is set (empty = stderr again).
using Sink = std::function<void(std::string_view formattedLine)>;
void SetSink(Sink sink);

// A message that may repeat for as long as a failure lasts (a full disk, a missing card). The
// first occurrence is written as it stands; later ones are counted and written at most once per
// interval, with the count ("... (repeated 59 times in 60 s)"). With a longer maxInterval the
// interval doubles after each count line up to it, so that a failure told once a minute for a
// month writes kilobytes. Clear ends the run: the count still untold is written, then the given
// line ("writing possible again"). Not thread-safe: each repeated message belongs to one
// thread (or is used under its owner's lock).
class RateLimited {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultInterval{60};

  explicit RateLimited(Priority priority, std::chrono::seconds interval = kDefaultInterval,
                       std::chrono::seconds maxInterval = std::chrono::seconds(0))
      : priority_(priority),
        interval_(interval),
        firstInterval_(interval),
        maxInterval_(std::max(interval, maxInterval)) {}

  // One occurrence. True when a line was written.
  bool Report(std::string_view line, Clock::time_point now = Clock::now());
  // Ends a run that is active: writes the untold count and then `line` (at info priority; an
  // empty line writes only the count). False, writing nothing, when no run was active.
  bool Clear(std::string_view line, Clock::time_point now = Clock::now());

  bool active() const { return active_; }
  // Occurrences in the run so far, the first included.
  uint64_t occurrences() const { return occurrences_; }

 private:
  void WriteCount(Clock::time_point now);

  Priority priority_;
  std::chrono::seconds interval_;
  std::chrono::seconds firstInterval_;
  std::chrono::seconds maxInterval_;
  bool active_ = false;
  uint64_t occurrences_ = 0;
  uint64_t untold_ = 0;
  std::string last_;
  Clock::time_point lastWritten_{};
};

}  // namespace journal
}  // namespace platform
