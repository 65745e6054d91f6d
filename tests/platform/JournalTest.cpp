#include "platform/Journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace platform::journal;
using namespace std::chrono_literals;

// Sets or removes an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  // A null value removes the variable, which lets a test run as if it had not been set at all. The
  // name pointer is kept, so it must outlive the object.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // Copied at once, since the change below may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What systemd puts into JOURNAL_STREAM for the stream it connects to stderr: "DEVICE:INODE".
std::string StderrStream() {
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Collects the lines written while it lives.
class JournalCapture {
 public:
  JournalCapture() {
    // The sink holds a pointer to this object, so the destructor has to take it out before lines_
    // goes away. The view is copied into a string because it need not stay valid after the call.
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~JournalCapture() { SetSink({}); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

TEST(JournalTest, EachLineCarriesItsPriorityForTheJournalAndTheProgramNameInATerminal) {
  const std::string program = program_invocation_short_name;
  const std::string journal = StderrStream();
  ASSERT_NE(journal, "");
  const std::string trailing = journal + "x";
  struct Case {
    const char* journalStream;
    Priority priority;
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {journal.c_str(), Priority::kError, "Disk full", "<3>Disk full\n"},
      {journal.c_str(), Priority::kWarning, "Capture device lost", "<4>Capture device lost\n"},
      {journal.c_str(), Priority::kInfo, "Started", "<6>Started\n"},
      {journal.c_str(), Priority::kError, "two\nlines\r", "<3>two lines \n"},
      {nullptr, Priority::kError, "Disk full", program + ": Disk full\n"},
      {nullptr, Priority::kInfo, "a\nb", program + ": a b\n"},
      {"", Priority::kWarning, "empty variable", program + ": empty variable\n"},
      // Inherited from a service (a terminal started as a user service): stderr is another
      // stream, so the line is for a person.
      {"8:12345", Priority::kError, "inherited", program + ": inherited\n"},
      {"not a stream", Priority::kError, "garbage", program + ": garbage\n"},
      {trailing.c_str(), Priority::kError, "trailing", program + ": trailing\n"},
  };
  for (const Case& c : cases) {
    ScopedEnvironment env("JOURNAL_STREAM", c.journalStream);
    EXPECT_EQ(Format(c.priority, c.text), c.expected)
        << "JOURNAL_STREAM=" << (c.journalStream ? c.journalStream : "(unset)");
  }
  // A program telling why it does not start names itself as its users call it.
  ScopedEnvironment none("JOURNAL_STREAM", nullptr);
  EXPECT_EQ(Format(Priority::kError, "unknown key", "Velcap2"), "Velcap2: unknown key\n");
}

TEST(JournalTest, TheShortFormsWriteAtTheirPriority) {
  ScopedEnvironment env("JOURNAL_STREAM", StderrStream().c_str());
  JournalCapture capture;
  Error("e");
  Warning("w");
  Info("i");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"<3>e\n", "<4>w\n", "<6>i\n"}));
}

// Many threads at once on the real stderr (a file here): every line arrives whole.
TEST(JournalTest, LinesFromManyThreadsReachStderrWhole) {
  testsupport::TemporaryDirectory dir;
  const std::string path = dir.Path() + "/stderr";
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(file, 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(dup2(file, STDERR_FILENO), 0);
  close(file);
  {
    ScopedEnvironment env("JOURNAL_STREAM", StderrStream().c_str());
    const std::string body(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t, &body] {
        for (int i = 0; i < 200; ++i) Warning("thread " + std::to_string(t) + " " + body);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::istringstream in(testsupport::ReadBytes(path));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_EQ(line.rfind("<4>thread ", 0), 0u) << "torn line: " << line.substr(0, 40);
    ASSERT_EQ(line.size(), 3 + 7 + 2 + 300u) << "torn line: " << line.substr(0, 40);
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST(JournalTest, RepeatedMessageIsWrittenOnceThenCountedAtMostOncePerInterval) {
  ScopedEnvironment env("JOURNAL_STREAM", StderrStream().c_str());
  JournalCapture capture;
  RateLimited limited(Priority::kError, 60s);
  const auto t0 = RateLimited::Clock::time_point{} + 1000s;

  // A failure every half second for ten minutes.
  int written = 0;
  for (int i = 0; i < 1200; ++i) {
    if (limited.Report("Cannot write minute: No space left on device", t0 + i * 500ms)) {
      ++written;
    }
  }
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines().front(), "<3>Cannot write minute: No space left on device\n");
  // The first line, then one count line per full minute.
  EXPECT_EQ(written, 10);
  ASSERT_EQ(capture.lines().size(), 10u);
  EXPECT_EQ(capture.lines()[1],
            "<3>Cannot write minute: No space left on device (repeated 120 times in 60 s)\n");
  EXPECT_EQ(limited.occurrences(), 1200u);

  // The end of the run tells what was not told yet, then the all-clear.
  EXPECT_TRUE(limited.Clear("Writing possible again", t0 + 600s));
  ASSERT_EQ(capture.lines().size(), 12u);
  EXPECT_EQ(capture.lines()[10],
            "<3>Cannot write minute: No space left on device (repeated 119 times in 60 s)\n");
  EXPECT_EQ(capture.lines()[11], "<6>Writing possible again\n");
  EXPECT_FALSE(limited.active());

  // Clear outside a run says nothing; a new failure is told at once again.
  EXPECT_FALSE(limited.Clear("Writing possible again", t0 + 601s));
  EXPECT_TRUE(limited.Report("Cannot write peak file", t0 + 602s));
  EXPECT_EQ(capture.lines().back(), "<3>Cannot write peak file\n");
  EXPECT_EQ(capture.lines().size(), 13u);
}

// A failure told once a minute for a month (a full disk): with a growing interval the journal
// gets kilobytes, and the first line and the latest count are still there.
TEST(JournalTest, AMonthOfAFailureEveryMinuteWritesKilobytes) {
  ScopedEnvironment env("JOURNAL_STREAM", StderrStream().c_str());
  JournalCapture capture;
  RateLimited limited(Priority::kError, 60s, std::chrono::hours(1));
  const auto t0 = RateLimited::Clock::time_point{} + 1000s;
  const int minutes = 30 * 24 * 60;
  for (int m = 0; m < minutes; ++m) {
    limited.Report("cannot write the minute file /var/lib/velmora2/logger1/3/14/7.wma: No space "
                   "left on device; minute 3/14/7 is lost, the next minute tries again",
                   t0 + m * 60s);
  }
  size_t bytes = 0;
  for (const auto& line : capture.lines()) bytes += line.size();
  EXPECT_LT(bytes, 200u * 1024) << capture.lines().size() << " lines";
  EXPECT_GT(capture.lines().size(), 700u) << "at least a count an hour";
  EXPECT_EQ(capture.lines()[1].find("(repeated 1 time in 60 s)") != std::string::npos, true)
      << capture.lines()[1];
  EXPECT_NE(capture.lines().back().find("(repeated 60 times in 3600 s)"), std::string::npos)
      << capture.lines().back();
}

TEST(JournalTest, ClearAfterASingleOccurrenceWritesNoCount) {
  ScopedEnvironment env("JOURNAL_STREAM", StderrStream().c_str());
  JournalCapture capture;
  RateLimited limited(Priority::kWarning);
  const auto t0 = RateLimited::Clock::time_point{} + 5s;
  limited.Report("No capture device", t0);
  limited.Clear("", t0 + 1s);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"<4>No capture device\n"});
}

// STATUS= and WATCHDOG=1 reach the notify socket; without one nothing is sent or fails.
TEST(JournalTest, StatusAndWatchdogReachTheNotifySocket) {
  testsupport::TemporaryDirectory dir;
  const std::string path = dir.Path() + "/notify";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the terminating zero copied below must fit as well.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  // If a message never arrives, recv fails after five seconds instead of hanging the test run.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  {
    // With the variable removed both calls must simply return. The first message received below is
    // the later status, so nothing from here got into the queue.
    ScopedEnvironment env("NOTIFY_SOCKET", nullptr);
    platform::NotifyStatus("nobody hears this");
    platform::NotifyWatchdog();
  }
  {
    ScopedEnvironment env("NOTIFY_SOCKET", path.c_str());
    platform::NotifyStatus("Recording from default, minute 12345\nsecond line");
    platform::NotifyWatchdog();
  }
  char buffer[256];
  // Both messages already wait in the socket. Datagrams keep their boundaries, so each recv takes
  // exactly one, in the order sent.
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  // Built with the received length, as a datagram carries no terminating zero. The line break in
  // the status has become a space, since a newline would start a new field in the protocol.
  EXPECT_EQ(std::string(buffer, n), "STATUS=Recording from default, minute 12345 second line");
  n = recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, n), "WATCHDOG=1");
  close(fd);
}

}  // namespace
