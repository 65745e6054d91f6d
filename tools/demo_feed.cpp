// A demonstration source for machines without a sound card: speaks and plays a short made-up
// programme (station announcements, a news reader, tones, a pause) and writes it, looped, as
// 16-bit mono PCM at 44,100 Hz into a file or named pipe at real-time pace: 88,200 bytes a
// second. Pointed at the pipe that ALSA's file plugin reads as the recorder's capture input,
// it lets a new user watch the archive grow and play it back.
//
//   velmora-demo-feed <pipe or file> [seconds]      (seconds 0 or absent: run until stopped)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr size_t kBytesPerSecond = kRate * 2;
constexpr size_t kChunkBytes = kBytesPerSecond / 10;  // write a tenth at a time

const char* const kScript[] = {
    "You are listening to Velmora F M, ninety eight point one.",
    "Here is the news. The harbour bridge will close tonight for maintenance between "
    "midnight and five in the morning. Buses will run every fifteen minutes.",
    "The council has approved the new library on Market Street. Work begins in spring.",
    "And now the weather. Cloudy this morning, clearing in the afternoon, with a top of "
    "twenty two degrees.",
    "That was the news. More music after this.",
};

int Run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<int16_t> ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Speech from espeak-ng, resampled by sox; silence when either tool is missing.
std::vector<int16_t> Speak(const std::string& text, const std::string& dir, int n) {
  const std::string wav = dir + "/speech" + std::to_string(n) + ".wav";
  const std::string raw = dir + "/speech" + std::to_string(n) + ".raw";
  if (Run({"espeak-ng", "-v", "en-gb", "-s", "150", "-w", wav, text}) != 0) return {};
  if (Run({"sox", wav, "-r", "44100", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
           raw, "gain", "-n", "-3"}) != 0) {
    return {};
  }
  return ReadRaw(raw);
}

void AppendSilence(std::vector<int16_t>& out, double seconds) {
  out.insert(out.end(), static_cast<size_t>(seconds * kRate), 0);
}

// A few bars of chords with a slow swell, so the waveform shows music between the speech.
void AppendMusic(std::vector<int16_t>& out, double seconds, double root) {
  const double chord[] = {1.0, 1.25, 1.5, 2.0};
  const size_t n = static_cast<size_t>(seconds * kRate);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double beat = std::fmod(t, 0.5) / 0.5;
    const double envelope = 0.25 + 0.2 * std::sin(2 * M_PI * t / seconds) + 0.2 * (1 - beat);
    double v = 0;
    for (double c : chord) v += std::sin(2 * M_PI * root * c * t);
    out.push_back(static_cast<int16_t>(std::lround(v / 4 * envelope * 20000)));
  }
}

std::vector<int16_t> MakeProgramme() {
  char dirTemplate[] = "/tmp/velmora-demo-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  std::vector<int16_t> programme;
  int n = 0;
  for (const char* line : kScript) {
    std::vector<int16_t> speech = dir ? Speak(line, dir, n++) : std::vector<int16_t>{};
    programme.insert(programme.end(), speech.begin(), speech.end());
    AppendSilence(programme, 0.8);
    AppendMusic(programme, 12.0, 196.0 + 30.0 * n);
    AppendSilence(programme, 1.5);
  }
  if (dir) Run({"rm", "-rf", dir});
  return programme;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <pipe or file> [seconds]\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1];
  const double limit = argc > 2 ? std::atof(argv[2]) : 0.0;
  signal(SIGPIPE, SIG_IGN);

  std::fprintf(stderr, "velmora-demo-feed: preparing the demonstration programme\n");
  const std::vector<int16_t> programme = MakeProgramme();
  const auto* bytes = reinterpret_cast<const uint8_t*>(programme.data());
  const size_t total = programme.size() * 2;
  std::fprintf(stderr, "velmora-demo-feed: %.0f s programme, feeding %s at 88,200 bytes/s\n",
               static_cast<double>(programme.size()) / kRate, target.c_str());

  size_t offset = 0;
  size_t written = 0;
  while (limit <= 0 || written < static_cast<size_t>(limit * kBytesPerSecond)) {
    // Opening a pipe waits for its reader; a reader that goes away is waited for again.
    int fd = open(target.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
      std::perror("velmora-demo-feed: open");
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    bool broken = false;
    while (!broken && (limit <= 0 || written < static_cast<size_t>(limit * kBytesPerSecond))) {
      size_t chunk = std::min(kChunkBytes, total - offset);
      const ssize_t w = write(fd, bytes + offset, chunk);
      if (w <= 0) {
        broken = true;
        break;
      }
      offset = (offset + static_cast<size_t>(w)) % total;
      sent += static_cast<size_t>(w);
      written += static_cast<size_t>(w);
      const auto due = start + std::chrono::microseconds(sent * 1'000'000 / kBytesPerSecond);
      std::this_thread::sleep_until(due);
    }
    close(fd);
    if (broken) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
