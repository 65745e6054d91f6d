#pragma once
// ALSA for real, without a sound card: HOME is pointed at a temporary directory whose .asoundrc
// makes the "default" PCM ALSA's file plugin over "null", capturing from "<home>/capture.raw".
// That path is a symbolic link which each test points at its own signal (a raw file, a named
// pipe or a terminal); a dangling link is "no device". ALSA reads its configuration once per
// process, so the home is made once, before the first device is opened.
//
// The file plugin over "null" delivers a file as fast as it is read, so the pace check of the
// capture (which refuses audio much faster than real time) is off in the test processes and the
// programs they start; the tests of the pace check turn it on for their device.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::string AsoundrcFor(const std::string& captureFile) {
  return "pcm.!default {\n"
         "  type file\n"
         "  slave.pcm \"null\"\n"
         "  file \"/dev/null\"\n"
         "  infile \"" + captureFile + "\"\n"
         "  format \"raw\"\n"
         "}\n";
}

class CaptureHome {
 public:
  static CaptureHome& Get() {
    static CaptureHome home;
    return home;
  }

  const std::string& Home() const { return home_; }
  std::string CaptureLink() const { return home_ + "/capture.raw"; }

  // Points the default device at a file, a pipe or a terminal.
  void Use(const std::string& target) const {
    const std::string temp = CaptureLink() + ".new";
    std::filesystem::remove(temp);
    std::filesystem::create_symlink(target, temp);
    std::filesystem::rename(temp, CaptureLink());
  }
  // The default device can no longer be opened.
  void Unplug() const { Use(home_ + "/no-such-device"); }

 private:
  CaptureHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora-alsa-XXXXXX").string();
    if (mkdtemp(pattern.data())) home_ = pattern;
    std::ofstream(home_ + "/.asoundrc") << AsoundrcFor(CaptureLink());
    setenv("HOME", home_.c_str(), 1);
    setenv("VELMORA2_CAPTURE_PACE", "off", 1);
    unsetenv("XDG_CONFIG_HOME");
    Unplug();
  }
  ~CaptureHome() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  std::string home_;
};

// Writes 16-bit little-endian mono samples to a raw file.
inline void WriteRaw(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
}

// A ramp that never repeats within 65,536 samples: any lost, doubled or reordered sample shows.
inline std::vector<int16_t> Ramp(size_t count, int start = 0) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(start + static_cast<int>(i) * 7));
  }
  return samples;
}

}  // namespace testsupport
