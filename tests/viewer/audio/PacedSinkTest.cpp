// The demonstration's stand-in sound card (tools/paced_sink.cpp) run as scripts/run.sh runs it:
// what is played into its pipe is kept as a WAV file of 16-bit stereo at 44,100 Hz, one
// playing at a time (the device opening the pipe again starts the file afresh), with its
// sizes right while it grows and after SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ArchiveFixture.h"
#include "tests/support/TemporaryDirectory.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

class PacedSinkTest : public ::testing::Test {
 protected:
  void Start(const char* minutes) {
    std::vector<std::string> args = {VELMORA_PACED_SINK, pipe, wav, minutes};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&sink, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 200 && access(pipe.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(access(pipe.c_str(), F_OK), 0) << "the sink made no pipe";
  }
  void TearDown() override {
    if (sink > 0) {
      kill(sink, SIGTERM);
      waitpid(sink, nullptr, 0);
    }
  }
  // One playing: the device opens the pipe, plays `frames` stereo frames of `value`, closes.
  void Play(int frames, int16_t value) {
    // The sink holds the reading end, so this open does not wait.
    const int fd = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<int16_t> audio(size_t(frames) * 2, value);
    const char* p = reinterpret_cast<const char*>(audio.data());
    size_t left = audio.size() * 2;
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      ASSERT_GT(n, 0);
      p += n;
      left -= static_cast<size_t>(n);
    }
    close(fd);
  }
  // The WAV file once its data size reads `bytes` (or after 10 s).
  std::string WavOf(uint32_t bytes) {
    std::string b;
    for (int i = 0; i < 1000; ++i) {
      b = testsupport::ReadBytes(wav);
      if (b.size() >= 44 && Le32(b, 40) == bytes) break;
      std::this_thread::sleep_for(10ms);
    }
    return b;
  }

  testsupport::TemporaryDirectory dir;
  std::string pipe = dir.Path() + "/playback.pcm";
  std::string wav = dir.Path() + "/played.wav";
  pid_t sink = -1;
};

TEST_F(PacedSinkTest, EachPlayingIsKeptAsAWaveFileOfItsOwn) {
  Start("1");
  Play(22'050, 1000);  // half a second
  std::string b = WavOf(88'200);
  ASSERT_GE(b.size(), 44u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le32(b, 24), 44'100u) << "sample rate";
  EXPECT_EQ(Le32(b, 28), 176'400u) << "bytes per second";
  EXPECT_EQ(Le32(b, 40), 88'200u) << "the half second played";
  EXPECT_EQ(b.size(), 44u + 88'200u);
  int16_t first = 0;
  std::memcpy(&first, b.data() + 44, 2);
  EXPECT_EQ(first, 1000);

  // The next playing starts the file again.
  Play(4'410, -7);
  b = WavOf(17'640);
  EXPECT_EQ(Le32(b, 40), 17'640u) << "the second playing did not start a file of its own";
  int16_t second = 0;
  std::memcpy(&second, b.data() + 44, 2);
  EXPECT_EQ(second, -7);

  kill(sink, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(sink, &status, 0), sink);
  sink = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM did not end it cleanly";
  EXPECT_EQ(Le32(testsupport::ReadBytes(wav), 4), 36u + 17'640u) << "RIFF size";
}

}  // namespace
