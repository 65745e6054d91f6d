// Speaks the timecall voice file: every clip of the clip table is spoken by espeak-ng,
// resampled by sox to 44,100 Hz mono 16-bit, fitted to its exact length and laid at its exact
// place. Usage: make_timecall_voice <output file>. The file is written under a temporary name
// and renamed, so a failed run never leaves a half-written voice file behind.
//
// What the clips say: the numbers are spoken as words, and 0 is "zero", since the viewer
// speaks times in 24-hour form with leading zeros ("zero nine zero five", "zero zero zero
// zero"). The century clip is "two thousand and", so that every year of the century reads
// unambiguously ("two thousand and five", "two thousand and fourteen").
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "export/TimecallVoice.h"
#include "export/tools/RawSamples.h"

namespace {

namespace fs = std::filesystem;

constexpr int kParallelClips = 8;
// Each clip's speech starts this far into its slot and ends at least this far before its end.
constexpr int32_t kClipMargin = archive::kSamplesPerSecond / 100;  // 10 ms
// Short ramps at both ends of the speech, so that the cut made by the silence trim never clicks.
constexpr int32_t kRampSamples = 220;
constexpr const char* kVoice = "en-us";
constexpr const char* kWordsPerMinute = "160";

const char* const kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                             "five",    "six",     "seven",     "eight",    "nine",
                             "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                             "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kTens[] = {"", "", "twenty", "thirty", "forty", "fifty",
                             "sixty", "seventy", "eighty", "ninety"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November",
                               "December"};

std::string ClipText(int entry) {
  if (entry < 20) return kOnes[entry];
  if (entry < 100) {
    std::string text = kTens[entry / 10];
    if (entry % 10 != 0) text += std::string(" ") + kOnes[entry % 10];
    return text;
  }
  if (entry < 112) return kMonths[entry - 100];
  if (entry == clip::kOpeningClip) return "The time is";
  if (entry == clip::kUnusedClip) return "timecall";
  return "two thousand and";  // the century clip
}

// Runs a program with its arguments, no shell; stdout goes nowhere, stderr into logPath.
// The exit status, or 127 when the program could not be started.
int Run(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDWR);
    const int log = logPath.empty() ? devNull
                                    : open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDOUT_FILENO);
    }
    if (log >= 0) dup2(log, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ClipResult {
  std::vector<int16_t> speech;
  std::string error;  // empty on success
};

// sox: to 44,100 Hz mono 16-bit raw, leading and trailing silence trimmed, normalised to
// -3 dBFS, sped up by tempo when the speech does not fit its slot.
bool Convert(const fs::path& wav, const fs::path& raw, double tempo, const std::string& log) {
  std::vector<std::string> args = {"sox",         wav.string(), "-r", std::to_string(archive::kSamplesPerSecond),
                                   "-c",          "1",          "-b", "16",
                                   "-e",          "signed-integer",
                                   "-t",          "raw",        raw.string(),
                                   "silence",     "1",          "0.01", "0.5%",
                                   "reverse",     "silence",    "1",    "0.01",
                                   "0.5%",        "reverse"};
  if (tempo > 1.0) {
    char factor[32];
    std::snprintf(factor, sizeof factor, "%.4f", tempo);
    args.insert(args.end(), {"tempo", "-s", factor});
  }
  args.insert(args.end(), {"gain", "-n", "-3"});
  return Run(args, log) == 0;
}

ClipResult SpeakClip(int entry, const fs::path& dir) {
  ClipResult result;
  const clip::Clip& clip = clip::ClipAt(entry);
  const std::string base = (dir / std::to_string(entry)).string();
  const fs::path wav = base + ".wav";
  const fs::path raw = base + ".raw";
  const std::string log = base + ".log";
  const std::string text = ClipText(entry);

  if (Run({"espeak-ng", "-v", kVoice, "-s", kWordsPerMinute, "-w", wav.string(), text}, log) != 0) {
    result.error = "espeak-ng failed on \"" + text + "\": " + ReadText(log);
    return result;
  }
  const int32_t room = clip.length - 2 * kClipMargin;
  double tempo = 1.0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!Convert(wav, raw, tempo, log)) {
      result.error = "sox failed on clip " + std::to_string(entry) + ": " + ReadText(log);
      return result;
    }
    result.speech = clip::ReadRawSamples(raw);
    if (static_cast<int32_t>(result.speech.size()) <= room) break;
    // Faster speech rather than cut words; a little extra so that one more pass suffices.
    tempo *= static_cast<double>(result.speech.size()) / room * 1.02;
  }
  if (result.speech.empty()) {
    result.error = "espeak-ng spoke nothing for \"" + text + "\"";
    return result;
  }
  if (static_cast<int32_t>(result.speech.size()) > room) result.speech.resize(room);
  const size_t n = result.speech.size();
  const size_t ramp = std::min<size_t>(kRampSamples, n / 2);
  for (size_t i = 0; i < ramp; ++i) {
    const double g = static_cast<double>(i) / ramp;
    result.speech[i] = static_cast<int16_t>(std::lround(result.speech[i] * g));
    result.speech[n - 1 - i] = static_cast<int16_t>(std::lround(result.speech[n - 1 - i] * g));
  }
  return result;
}

// True when the program can be started; says which package is missing otherwise.
bool ToolPresent(const char* tool, const char* package) {
  if (Run({tool, "--version"}, "") != 127) return true;
  std::fprintf(stderr,
               "make_timecall_voice: '%s' is not installed or not on the PATH; install the "
               "Debian package %s (scripts/setup.sh does) and build again\n",
               tool, package);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_timecall_voice <output file>\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  const fs::path output = argv[1];
  if (!ToolPresent("espeak-ng", "espeak-ng") || !ToolPresent("sox", "sox")) return 1;

  std::string dirTemplate = (fs::temp_directory_path() / "timecall.XXXXXX").string();
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    std::perror("make_timecall_voice: cannot make a temporary directory");
    return 1;
  }
  const fs::path dir = dirTemplate;

  std::vector<ClipResult> results(clip::kClipCount);
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kParallelClips; ++w) {
    workers.emplace_back([&] {
      for (int k; (k = next.fetch_add(1)) < clip::kClipCount;) {
        results[k] = SpeakClip(k, dir);
        const int d = done.fetch_add(1) + 1;
        if (d % 23 == 0 || d == clip::kClipCount) {
          std::printf("make_timecall_voice: %d of %d clips spoken\n", d, clip::kClipCount);
          std::fflush(stdout);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  const int64_t totalSamples = clip::kVoiceFileMinimumBytes / 2;
  std::vector<int16_t> voice(totalSamples, 0);
  for (int k = 0; k < clip::kClipCount; ++k) {
    if (!results[k].error.empty()) {
      std::fprintf(stderr, "make_timecall_voice: clip %d: %s\n", k, results[k].error.c_str());
      return 1;
    }
    const clip::Clip& clip = clip::ClipAt(k);
    std::copy(results[k].speech.begin(), results[k].speech.end(),
              voice.begin() + clip.start + kClipMargin);
  }

  std::vector<char> bytes(voice.size() * 2);
  for (size_t i = 0; i < voice.size(); ++i) {
    const auto u = static_cast<uint16_t>(voice[i]);
    bytes[2 * i] = static_cast<char>(u & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(u >> 8);
  }
  // Unique per run, so that two builds speaking the file at once never share a half file.
  const fs::path temporary = output.string() + "." + std::to_string(getpid()) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "make_timecall_voice: cannot write %s\n", temporary.c_str());
      fs::remove(temporary, ignored);
      return 1;
    }
  }
  std::error_code renamed;
  fs::rename(temporary, output, renamed);
  if (renamed) {
    std::fprintf(stderr, "make_timecall_voice: cannot rename %s to %s: %s\n", temporary.c_str(),
                 output.c_str(), renamed.message().c_str());
    fs::remove(temporary, ignored);
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("make_timecall_voice: wrote %s (%zu bytes) in %.1f s\n", output.c_str(),
              bytes.size(), seconds);
  return 0;
}
