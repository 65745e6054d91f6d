// The WMA codec layer through real files: written by our writer, read by our reader and by the
// ffmpeg and ffprobe tools as independent readers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/FileTime.h"
#include "archive/ArchiveFormat.h"
#include "archive/WmaProfiles.h"
#include "archive/WmaReader.h"
#include "archive/WmaWriter.h"
#include "platform/BoundedFormat.h"

namespace archive {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = archive::kSamplesPerSecond;
// One second of mono 16-bit sound: 44,100 samples of 2 bytes, 88,200 bytes. Half of it is
// therefore also a second's length in samples, which is how the minute file test uses it.
constexpr uint32_t kSecondBytes = archive::kBytesPerSecond;
constexpr int64_t kMinuteSamples = 60 * kRate;  // 2,646,000
using platform::kUnitsPerSecond;
using platform::kUnitsPerTenth;

// A directory of the test's own, removed with all its contents when the object goes out of scope.
// It cannot be copied, since two owners would both delete the same directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the six X's, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "wmacodec-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing file system errors out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::wstring Wide(const fs::path& path) { return platform::Utf8ToWide(path.string().c_str()); }

// A programme-like signal: speech-like noise bursts (low-passed noise with a syllable
// envelope), steady tones and silence, in segments of 0.2 to 1.5 s. Stereo channels differ.
// With `bed`, the programme lies over a steady pair of tones, so that any stretch of it is
// sound in which a missing or doubled sample would show as a phase slip.
std::vector<int16_t> ProgrammeSignal(int64_t samples, int channels, uint32_t seed,
                                     bool bed = false) {
  // Channels are interleaved: sample i of channel c lies at i * channels + c. Lengths and
  // positions in these helpers count samples per channel, so each index is multiplied by the
  // channel count.
  std::vector<int16_t> pcm(static_cast<size_t>(samples) * channels);
  // A fixed seed gives the same signal on every run. All channels draw from this one generator in
  // turn, so the second channel gets other segments than the first.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int c = 0; c < channels; ++c) {
    int64_t i = 0;
    double low = 0.0, band = 0.0, phase = 0.0;
    while (i < samples) {
      // Between 8,820 and 66,150 samples; the inner loop cuts the last segment off at the end of
      // the signal.
      int64_t length = static_cast<int64_t>((0.2 + 1.3 * uniform(rng)) * kRate);
      // 0 is noise, 1 a tone and 2 silence, for which v simply stays 0.
      int kind = static_cast<int>(uniform(rng) * 3);
      double freq = 150.0 + 2500.0 * uniform(rng);
      double amplitude = 4000.0 + 8000.0 * uniform(rng);
      for (int64_t k = 0; k < length && i < samples; ++k, ++i) {
        double v = 0.0;
        // Two one-pole low-pass filters in series, each moving 8% of the way to its input per
        // sample. They shrink noise of deviation 1 to about 0.14, and the factor 8 below brings it
        // back to roughly the chosen amplitude.
        if (kind == 0) {
          low += 0.08 * (noise(rng) - low);
          band += 0.08 * (low - band);
          double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * k / kRate);
          v = 8.0 * amplitude * band * syllable;
        } else if (kind == 1) {
          // The phase is summed up rather than computed from k, so that a tone segment following
          // another continues the wave at the new frequency without a click.
          phase += 2 * M_PI * freq / kRate;
          v = amplitude * std::sin(phase);
        }
        // The bed is computed from i, the position in the whole signal, so its tones run unbroken
        // across segment borders. The second tone is 1,250 Hz on channel 0 and 1,350 Hz on channel
        // 1, which keeps the channels distinguishable.
        if (bed) {
          v = 0.7 * v + 3000.0 * std::sin(2 * M_PI * 440.0 * i / kRate) +
              2000.0 * std::sin(2 * M_PI * (1250.0 + 100.0 * c) * i / kRate);
        }
        // The noise has no upper bound, and converting a double outside the 16-bit range to
        // int16_t is undefined, so the value is clamped first.
        pcm[static_cast<size_t>(i) * channels + c] =
            static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
      }
    }
  }
  return pcm;
}

// The helpers that return a value check with EXPECT, because ASSERT can only leave a function
// returning void. After a failure they carry on and the test is marked as failed.
WmaProfile Profile(std::u16string_view xml) {
  WmaProfile profile;
  EXPECT_EQ(LoadProfileByData(xml, &profile), S_OK);
  return profile;
}

// Returns a writer with its profile set but no file yet. For each file the caller then goes
// through SetOutputFilename, BeginWriting, WriteSample and EndWriting, and may repeat that round
// on the same writer.
std::unique_ptr<WmaWriter> MakeWriter(std::u16string_view xml) {
  std::unique_ptr<WmaWriter> writer;
  EXPECT_EQ(WmaWriter::Create(&writer), S_OK);
  EXPECT_EQ(writer->SetProfile(Profile(xml)), S_OK);
  EXPECT_EQ(writer->SetLiveSource(true), S_OK);
  return writer;
}

// Writes pcm[first, first + count) (in samples) to the writer's current file in blocks of
// `blockSamples`, with presentation times counted from the start of the file.
void WriteBlocks(WmaWriter* writer, const std::vector<int16_t>& pcm, int channels, int64_t first,
                 int64_t count, int64_t blockSamples) {
  // An ASSERT that fails in here ends only this helper; the calling test is marked as failed but
  // goes on with its next statement.
  int64_t done = 0;
  while (done < count) {
    // The last block is shorter when count is not a multiple of blockSamples.
    int64_t n = std::min(blockSamples, count - done);
    MediaSamplePtr sample;
    ASSERT_EQ(writer->AllocateSample(static_cast<uint32_t>(n * 2 * channels), &sample), S_OK);
    std::memcpy(sample->GetBuffer(), pcm.data() + (first + done) * channels, n * 2 * channels);
    ASSERT_EQ(sample->SetLength(static_cast<uint32_t>(n * 2 * channels)), S_OK);
    // The time comes from done and not from first + done, so every call starts at 0 again. The
    // division truncates: whole seconds and tenths are exact, while 10,000 samples give 2,267,573
    // units instead of 2,267,573.7.
    ASSERT_EQ(writer->WriteSample(0, done * kUnitsPerSecond / kRate, 0, sample), S_OK);
    done += n;
  }
}

// Writes one complete file with a writer of its own, by default in blocks of a second. With empty
// pcm no block is written, and the file is begun and ended without samples.
void WriteFile(const fs::path& path, std::u16string_view xml, const std::vector<int16_t>& pcm,
               int channels, int64_t blockSamples = kRate) {
  auto writer = MakeWriter(xml);
  ASSERT_EQ(writer->SetOutputFilename(Wide(path).c_str()), S_OK);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  WriteBlocks(writer.get(), pcm, channels, 0, static_cast<int64_t>(pcm.size()) / channels,
              blockSamples);
  ASSERT_EQ(writer->EndWriting(), S_OK);
}

// What the reader reported for one block: time and duration in units of 100 ns, and the number of
// samples per channel.
struct Block {
  uint64_t time;
  uint64_t duration;
  uint32_t samples;
};

// Reads the open reader to its end; the blocks' times and sizes go to `blocks`.
HRESULT ReadToEnd(WmaSyncReader* reader, std::vector<int16_t>* pcm,
                  std::vector<Block>* blocks = nullptr) {
  // The bound turns a reader that never reports an end into E_FAIL instead of a hang. A million
  // full blocks of a tenth of a second would be more than 27 hours of sound, far beyond any file
  // here.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    MediaSamplePtr sample;
    uint64_t time = 0, duration = 0;
    HRESULT hr = reader->GetNextSample(1, &sample, &time, &duration);
    // The normal end is a failure code too, NS_E_NO_MORE_SAMPLES, so this function never returns
    // success. Callers look at which code came back; the samples read before it stay in pcm.
    if (Failed(hr)) return hr;
    const auto* data = reinterpret_cast<const int16_t*>(sample->GetBuffer());
    pcm->insert(pcm->end(), data, data + sample->GetLength() / 2);
    if (blocks != nullptr)
      blocks->push_back({time, duration, sample->GetLength() / 2 / static_cast<uint32_t>(reader->Channels())});
  }
  return E_FAIL;
}

// Decodes a whole file with a fresh reader and expects it to end regularly. For any other ending
// the test is marked as failed, and what was read up to there is still returned.
std::vector<int16_t> ReadFile(const fs::path& path, int expectedChannels = 1) {
  std::unique_ptr<WmaSyncReader> reader;
  EXPECT_EQ(WmaSyncReader::Create(&reader), S_OK);
  EXPECT_EQ(reader->Open(Wide(path).c_str()), S_OK) << path;
  EXPECT_EQ(reader->Channels(), expectedChannels);
  std::vector<int16_t> pcm;
  EXPECT_EQ(ReadToEnd(reader.get(), &pcm), NS_E_NO_MORE_SAMPLES) << path;
  return pcm;
}

// How the decoded signal lines up with the input: the lag of the best cross-correlation
// within +-maxLag samples, and the signal-to-error ratio at lag 0, for one channel.
struct Match {
  // Positive when the decoded signal is late: input sample i is then best matched by decoded
  // sample i + bestLag.
  int bestLag;
  double snrDb;
};

// first and count are in samples per channel. The range must lie inside both signals, because the
// signal-to-error loop reads decoded without checking its end; only the correlation loop stops
// there.
Match Compare(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded,
              int channels, int channel, int64_t first, int64_t count, int maxLag = 24) {
  Match match{0, 0.0};
  // Lower than any possible sum, so the first lag is always taken. Later lags must be strictly
  // better, so a range of pure silence, where every sum is 0, would report -maxLag. Short ranges
  // therefore need a signal with the tone bed.
  double best = -1e300;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double sum = 0.0;
    // Starting at -lag keeps j from going negative: with first 0 and lag -24 the sum begins at i =
    // 24, j = 0.
    for (int64_t i = std::max<int64_t>(first, -lag); i < first + count; ++i) {
      int64_t j = i + lag;
      if (j >= static_cast<int64_t>(decoded.size()) / channels) break;
      sum += double(input[i * channels + channel]) * decoded[j * channels + channel];
    }
    if (sum > best) {
      best = sum;
      match.bestLag = lag;
    }
  }
  double signal = 0.0, error = 0.0;
  for (int64_t i = first; i < first + count; ++i) {
    double a = input[i * channels + channel], b = decoded[i * channels + channel];
    signal += a * a;
    error += (a - b) * (a - b);
  }
  // The added 1.0 avoids a division by zero for a perfect match and the logarithm of zero for a
  // silent input. 15 dB means that the error has about 1/32 of the signal's energy, 12 dB about
  // 1/16.
  match.snrDb = 10.0 * std::log10((signal + 1.0) / (error + 1.0));
  return match;
}

// Runs the command through the shell and returns its standard output. If the pipe cannot be opened
// the result is empty, and so it is for a tool that prints nothing.
std::string RunTool(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Turns ffprobe's lines of the form key=value into a map. Looking up a key that was not printed
// gives an empty string, so a missing tool shows up as a mismatch in the caller's comparisons.
std::map<std::string, std::string> ProbeStream(const fs::path& path) {
  std::string out = RunTool("ffprobe -v error -select_streams a:0 -show_entries "
                            "stream=codec_name,sample_rate,channels,bit_rate "
                            "-of default=noprint_wrappers=1 '" + path.string() + "'");
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack its line feed; it then reaches to the end of the output.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return fields;
}

// Has ffmpeg write bare little-endian 16-bit samples to its standard output, with channels
// interleaved as in our own buffers. Copying the bytes straight into int16_t relies on a
// little-endian machine.
std::vector<int16_t> FfmpegDecode(const fs::path& path) {
  std::string raw = RunTool("ffmpeg -v error -i '" + path.string() + "' -f s16le -");
  std::vector<int16_t> pcm(raw.size() / 2);
  std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
  return pcm;
}

// ---------------------------------------------------------------------------------------------

TEST(WmaProfileTest, ProfileTextsCarryTheirSettings) {
  struct Case {
    std::u16string_view xml;
    int channels, bitrate;
    std::vector<std::u16string_view> attributes;
  };
  const std::vector<std::u16string_view> common = {
      u"version=\"589824\"", u"storageformat=\"1\"", u"name=\"\"", u"description=\"\"",
      u"majortype=\"{73647561-0000-0010-8000-00AA00389B71}\"", u"streamnumber=\"1\"",
      u"streamname=\"\"", u"inputname=\"\"", u"decodercomplexity=\"\"", u"bufferwindow=\"-1\"",
      u"reliabletransport=\"0\"", u"rfc1766langid=\"en-au\"",
      u"subtype=\"{00000161-0000-0010-8000-00AA00389B71}\"", u"bfixedsizesamples=\"1\"",
      u"btemporalcompression=\"0\"", u"lsamplesize=\"0\"", u"wFormatTag=\"353\"",
      u"nSamplesPerSec=\"44100\"", u"wBitsPerSample=\"16\""};
  // The byte rates follow from the bit rates: 32,024 / 8 = 4,003 and 64,024 / 8 = 8,003. Whoever
  // changes one has to change the other.
  const Case cases[] = {
      {kMonoProfileXml, 1, 32024,
       {u"bitrate=\"32024\"", u"nChannels=\"1\"", u"nAvgBytesPerSec=\"4003\"",
        u"nBlockAlign=\"1487\"", u"codecdata=\"008800000F003D170000\""}},
      {kStereoProfileXml, 2, 64024,
       {u"bitrate=\"64024\"", u"nChannels=\"2\"", u"nAvgBytesPerSec=\"8003\"",
        u"nBlockAlign=\"2973\"", u"codecdata=\"008800000F00752E0000\""}},
  };
  for (const Case& c : cases) {
    for (auto list : {common, c.attributes})
      for (std::u16string_view attribute : list)
        EXPECT_NE(c.xml.find(attribute), std::u16string_view::npos)
            << "profile of " << c.channels << " channel(s) lacks an attribute";
    WmaProfile profile;
    ASSERT_EQ(LoadProfileByData(c.xml, &profile), S_OK);
    EXPECT_EQ(profile.formatTag, 353);
    EXPECT_EQ(profile.channels, c.channels);
    EXPECT_EQ(profile.samplesPerSec, 44100);
    EXPECT_EQ(profile.bitsPerSample, 16);
    EXPECT_EQ(profile.bitrate, c.bitrate);
    EXPECT_EQ(profile.streamNumber, 1);
    EXPECT_EQ(profile.language, "en-au");
  }
}

// Only the two exact texts load. Each case changes one thing in the mono text or offers something
// else entirely, and even changes that mean the same in XML must give E_INVALIDARG.
TEST(WmaProfileTest, LoadProfileByDataKnowsTheSystemsTextsAndRefusesAnyOther) {
  const std::u16string mono(kMonoProfileXml);
  // Returns the mono text with the first occurrence of `from` exchanged. The check names a search
  // text that no longer occurs in the profile, before replace throws because of it.
  auto replaced = [&](std::u16string_view from, std::u16string_view to) {
    std::u16string text = mono;
    size_t at = text.find(from);
    EXPECT_NE(at, std::u16string::npos);
    return text.replace(at, from.size(), to);
  };
  // The whole stream element, from its opening tag up to the profile's closing tag, to be inserted
  // a second time for the case with two streams.
  const std::u16string stream = mono.substr(mono.find(u"<streamconfig"),
                                            mono.find(u"</profile>") - mono.find(u"<streamconfig"));
  struct Case {
    const char* what;
    std::u16string text;
    HRESULT expected;
  };
  const Case cases[] = {
      {"the mono profile", mono, S_OK},
      {"the stereo profile", std::u16string(kStereoProfileXml), S_OK},
      // Well-formed variants of a known text are not among the system's profiles.
      {"with a declaration and a comment",
       u"<?xml version=\"1.0\"?><!-- recorder --> " + mono, E_INVALIDARG},
      {"single quotes", replaced(u"nChannels=\"1\"", u"nChannels='1'"), E_INVALIDARG},
      {"without the last line feed", mono.substr(0, mono.size() - 1), E_INVALIDARG},
      {"another language", replaced(u"en-au", u"en-gb"), E_INVALIDARG},
      {"empty text", u"", E_INVALIDARG},
      {"not XML", u"profile version 589824", E_INVALIDARG},
      {"unclosed element", mono.substr(0, mono.size() - 12), E_INVALIDARG},
      {"video stream",
       replaced(u"{73647561-0000-0010-8000-00AA00389B71}", u"{73646976-0000-0010-8000-00AA00389B71}"),
       E_INVALIDARG},
      {"other codec", replaced(u"{00000161-", u"{00000162-"), E_INVALIDARG},
      {"format tag", replaced(u"wFormatTag=\"353\"", u"wFormatTag=\"354\""), E_INVALIDARG},
      {"three channels", replaced(u"nChannels=\"1\"", u"nChannels=\"3\""), E_INVALIDARG},
      {"48 kHz", replaced(u"nSamplesPerSec=\"44100\"", u"nSamplesPerSec=\"48000\""), E_INVALIDARG},
      {"8-bit input", replaced(u"wBitsPerSample=\"16\"", u"wBitsPerSample=\"8\""), E_INVALIDARG},
      {"bit rate not a number", replaced(u"bitrate=\"32024\"", u"bitrate=\"32k\""), E_INVALIDARG},
      {"bit rate missing", replaced(u"bitrate=\"32024\"", u""), E_INVALIDARG},
      {"two streams", replaced(u"</profile>", stream + u"</profile>"), E_INVALIDARG},
      {"no stream", u"<profile version=\"589824\"/>", E_INVALIDARG},
      {"profile inside another root", u"<root>" + mono + u"</root>", E_INVALIDARG},
      {"attribute without quotes", replaced(u"nChannels=\"1\"", u"nChannels=1"), E_INVALIDARG},
  };
  for (const Case& c : cases) {
    WmaProfile profile;
    EXPECT_EQ(LoadProfileByData(c.text, &profile), c.expected) << c.what;
  }
  // A known text does not help when there is nowhere to put the result.
  EXPECT_EQ(LoadProfileByData(kMonoProfileXml, nullptr), E_INVALIDARG);
}

// Writes a full minute and reads it back block by block. Count, times and durations must be exact;
// the sound itself is lossy, so it is judged by lag and signal-to-error ratio.
TEST(WmaCodecTest, MinuteFileReadsBackAsExactlyItsSamplesLinedUp) {
  TempDir dir;
  const fs::path file = dir / "0.wma";
  // The tone bed guarantees sound in the first and the last frame, which are compared on their own
  // below; a silent segment there would make lag and ratio meaningless.
  const std::vector<int16_t> input = ProgrammeSignal(kMinuteSamples, 1, 7, true);
  WriteFile(file, kMonoProfileXml, input, 1, kSecondBytes / 2);

  std::unique_ptr<WmaSyncReader> reader;
  ASSERT_EQ(WmaSyncReader::Create(&reader), S_OK);
  ASSERT_EQ(reader->Open(Wide(file).c_str()), S_OK);
  std::vector<int16_t> decoded;
  std::vector<Block> blocks;
  ASSERT_EQ(ReadToEnd(reader.get(), &decoded, &blocks), NS_E_NO_MORE_SAMPLES);
  ASSERT_EQ(static_cast<int64_t>(decoded.size()), kMinuteSamples);
  // 2,646,000 samples in blocks of 4,410, a tenth of a second each. As that is a whole number of
  // samples, block k starts at exactly k tenths and no rounding builds up.
  ASSERT_EQ(blocks.size(), 600u);
  for (size_t k = 0; k < blocks.size(); ++k) {
    ASSERT_EQ(blocks[k].samples, kReaderBlockSamples) << "block " << k;
    ASSERT_EQ(blocks[k].time, k * kUnitsPerTenth) << "block " << k;
    ASSERT_EQ(blocks[k].duration, kUnitsPerTenth) << "block " << k;
  }
  MediaSamplePtr none;
  EXPECT_EQ(reader->GetNextSample(1, &none, nullptr, nullptr), NS_E_NO_MORE_SAMPLES)
      << "the end is reported again";

  Match whole = Compare(input, decoded, 1, 0, 0, kMinuteSamples);
  EXPECT_EQ(whole.bestLag, 0);
  EXPECT_GT(whole.snrDb, 12.0);
  // The first and the last frame of the file decode as cleanly as its inside.
  Match head = Compare(input, decoded, 1, 0, 0, 2048);
  Match tail = Compare(input, decoded, 1, 0, kMinuteSamples - 2048, 2048);
  EXPECT_EQ(head.bestLag, 0);
  EXPECT_EQ(tail.bestLag, 0);
  EXPECT_GT(head.snrDb, 15.0);
  EXPECT_GT(tail.snrDb, 15.0);
  std::printf("[ figures  ] minute: %zu samples, lag %d, SNR %.1f dB (first frame %.1f, last "
              "frame %.1f)\n",
              decoded.size(), whole.bestLag, whole.snrDb, head.snrDb, tail.snrDb);
}

TEST(WmaCodecTest, FfprobeAndFfmpegReadTheFilesAsWmaVersion2) {
  TempDir dir;
  struct Case {
    std::u16string_view xml;
    int channels;
    int64_t samples;
    int minKbps, maxKbps;
  };
  // The last two figures bound the bit rate ffprobe reports, in whole kbit/s after integer
  // division: 32,024 becomes 32 and 64,024 becomes 64.
  const Case cases[] = {{kMonoProfileXml, 1, kMinuteSamples, 31, 33},
                        {kStereoProfileXml, 2, 10 * kRate, 63, 65}};
  for (const Case& c : cases) {
    const fs::path file = dir / ("probe" + std::to_string(c.channels) + ".wma");
    const std::vector<int16_t> input = ProgrammeSignal(c.samples, c.channels, 11);
    WriteFile(file, c.xml, input, c.channels);
    auto fields = ProbeStream(file);
    EXPECT_EQ(fields["codec_name"], "wmav2");
    EXPECT_EQ(fields["sample_rate"], "44100");
    EXPECT_EQ(fields["channels"], std::to_string(c.channels));
    int kbps = std::atoi(fields["bit_rate"].c_str()) / 1000;
    EXPECT_GE(kbps, c.minKbps);
    EXPECT_LE(kbps, c.maxKbps);

    // ffmpeg decodes every sample, lined up, then the silence after them: what fills the last
    // frame (16 samples for a minute) and the closing frame of 2,048. Only our reader trims it;
    // apart from that the two agree.
    std::vector<int16_t> tool = FfmpegDecode(file);
    std::vector<int16_t> ours = ReadFile(file, c.channels);
    const int64_t toolSamples = static_cast<int64_t>(tool.size()) / c.channels;
    // The first term fills the last frame, and the outer remainder makes it 0 instead of 2,048
    // when the samples end on a frame border. For the stereo case 441,000 % 2048 is 680, so 1,368
    // samples fill the frame and 3,416 follow in all.
    const int64_t padding = (2048 - c.samples % 2048) % 2048 + 2048;
    EXPECT_EQ(toolSamples, c.samples + padding);
    if (c.samples == kMinuteSamples) {
      EXPECT_EQ(toolSamples, kMinuteSamples + 16 + 2048);
    }
    // An ASSERT, because the loop below walks over ours; the tool's output is longer by the
    // padding, which is left out of the comparison.
    ASSERT_EQ(ours.size(), input.size());
    int maxDiff = 0;
    for (size_t i = 0; i < ours.size(); ++i) maxDiff = std::max(maxDiff, std::abs(ours[i] - tool[i]));
    EXPECT_LE(maxDiff, 1) << "ffmpeg and our reader disagree";
    std::printf("[ figures  ] %d channel(s): ffprobe %s %s Hz %s ch %s bit/s; ffmpeg decodes %lld "
                "samples for %lld written\n",
                c.channels, fields["codec_name"].c_str(), fields["sample_rate"].c_str(),
                fields["channels"].c_str(), fields["bit_rate"].c_str(),
                static_cast<long long>(toolSamples), static_cast<long long>(c.samples));
  }
}

// Every start time must give the block beginning at the nearest sample, bit for bit as in a decode
// from the start of the file.
TEST(WmaCodecTest, RangeStartLandsOnTheRequestedSample) {
  TempDir dir;
  const fs::path file = dir / "range.wma";
  const std::vector<int16_t> input = ProgrammeSignal(kMinuteSamples, 1, 3);
  WriteFile(file, kMonoProfileXml, input, 1);
  // The reference is the reader's own full decode and not the input: the codec is lossy, and only
  // decoded samples can be compared byte for byte.
  const std::vector<int16_t> full = ReadFile(file);
  ASSERT_EQ(static_cast<int64_t>(full.size()), kMinuteSamples);

  std::unique_ptr<WmaSyncReader> reader;
  ASSERT_EQ(WmaSyncReader::Create(&reader), S_OK);
  ASSERT_EQ(reader->Open(Wide(file).c_str()), S_OK);
  struct Case {
    uint64_t start;
    int64_t expectedSample;
  };
  // In the order given, so the reader seeks forwards, backwards and decodes on.
  const Case cases[] = {
      {599 * kUnitsPerTenth, 599 * 4410},        // the last tenth
      {0, 0},
      {kUnitsPerTenth, 4410},
      {227, 1},                                // 227 * 441 / 100000 = 1.001
      {2048 * kUnitsPerSecond / kRate, 2048},  // a frame boundary (464399 -> 2047.99)
      {30 * kUnitsPerSecond + 12345, 30 * kRate + 54},     // 12345 units = 54.4 samples
      {30 * kUnitsPerSecond + 3 * kUnitsPerTenth, 30 * kRate + 3 * 4410},  // just ahead
      {1 * kUnitsPerSecond, kRate},                                      // back again
      {59 * kUnitsPerSecond + 999'999, 59 * kRate + 4410},  // 59.0999999 s
  };
  for (const Case& c : cases) {
    // A duration of 0 sets no end, so the range runs to the end of the file.
    ASSERT_EQ(reader->SetRange(c.start, 0), S_OK);
    MediaSamplePtr sample;
    uint64_t time = 0, duration = 0;
    ASSERT_EQ(reader->GetNextSample(1, &sample, &time, &duration), S_OK) << c.start;
    const int64_t expected = std::min<int64_t>(c.expectedSample, kMinuteSamples);
    // The reported time is that of the sample delivered, not the time asked for: a start of 227
    // gives sample 1, whose time is 10,000,000 / 44,100 = 226 after truncation.
    EXPECT_EQ(time, static_cast<uint64_t>(expected) * kUnitsPerSecond / kRate) << c.start;
    const uint32_t samples = sample->GetLength() / 2;
    EXPECT_EQ(samples, std::min<int64_t>(kReaderBlockSamples, kMinuteSamples - expected));
    EXPECT_EQ(std::memcmp(sample->GetBuffer(), full.data() + expected, samples * 2), 0)
        << "the block after a range start of " << c.start << " is not the decode from sample "
        << expected;
  }

  // A range with a duration ends on the sample at its end time; the file's end stays the end.
  ASSERT_EQ(reader->SetRange(10 * kUnitsPerSecond, 25 * kUnitsPerTenth / 10), S_OK);
  std::vector<int16_t> part;
  ASSERT_EQ(ReadToEnd(reader.get(), &part), NS_E_NO_MORE_SAMPLES);
  // 11,025 samples are two and a half blocks of 4,410, so the end of the range falls inside a
  // block and has to cut it short.
  EXPECT_EQ(part.size(), 11025u);  // 0.25 s
  EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin() + 10 * kRate));
  // A start behind the end of the file is accepted here; only the read that follows reports that
  // there is nothing left.
  ASSERT_EQ(reader->SetRange(61 * kUnitsPerSecond, 0), S_OK);
  MediaSamplePtr sample;
  EXPECT_EQ(reader->GetNextSample(1, &sample, nullptr, nullptr), NS_E_NO_MORE_SAMPLES);
}

// Records three minutes of one continuous signal with the same writer, one file per minute, and
// puts the decoded files end to end. Anything the writer carried over from one file to the next,
// or lost in between, would show as a wrong length or lag.
TEST(WmaCodecTest, ConsecutiveMinuteFilesJoinWithoutGapOrDoubledSample) {
  TempDir dir;
  constexpr int kFiles = 3;
  const std::vector<int16_t> input = ProgrammeSignal(kFiles * kMinuteSamples, 1, 5, true);
  auto writer = MakeWriter(kMonoProfileXml);
  for (int f = 0; f < kFiles; ++f) {
    ASSERT_EQ(writer->SetOutputFilename(Wide(dir / (std::to_string(f) + ".wma")).c_str()), S_OK);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    // Takes minute f out of the signal, while the presentation times start at 0 again for each
    // file.
    WriteBlocks(writer.get(), input, 1, f * kMinuteSamples, kMinuteSamples, kRate);
    ASSERT_EQ(writer->EndWriting(), S_OK);
  }
  std::vector<int16_t> joined;
  for (int f = 0; f < kFiles; ++f) {
    std::vector<int16_t> part = ReadFile(dir / (std::to_string(f) + ".wma"));
    EXPECT_EQ(static_cast<int64_t>(part.size()), kMinuteSamples) << "file " << f;
    joined.insert(joined.end(), part.begin(), part.end());
  }
  ASSERT_EQ(joined.size(), input.size());
  EXPECT_EQ(Compare(input, joined, 1, 0, 0, kFiles * kMinuteSamples).bestLag, 0);
  for (int f = 1; f < kFiles; ++f) {
    // A frame on either side of the join: lined up, and as clean as inside the files.
    const int64_t join = f * kMinuteSamples;
    Match before = Compare(input, joined, 1, 0, join - 2048, 2048);
    Match after = Compare(input, joined, 1, 0, join, 2048);
    EXPECT_EQ(before.bestLag, 0) << "join " << f;
    EXPECT_EQ(after.bestLag, 0) << "join " << f;
    EXPECT_GT(before.snrDb, 15.0) << "join " << f;
    EXPECT_GT(after.snrDb, 15.0) << "join " << f;
    std::printf("[ figures  ] join %d: SNR %.1f dB before, %.1f dB after\n", f, before.snrDb,
                after.snrDb);
  }
}

TEST(WmaCodecTest, StereoProfileKeepsBothChannels) {
  TempDir dir;
  const fs::path file = dir / "stereo.wma";
  // The odd 123 samples keep the length from being a multiple of the blocks of 4,410 or of a
  // 2,048-sample frame, so the end of a stereo file must be trimmed to the exact sample as well.
  const int64_t samples = 10 * kRate + 123;
  const std::vector<int16_t> input = ProgrammeSignal(samples, 2, 9);
  WriteFile(file, kStereoProfileXml, input, 2, 4410);
  const std::vector<int16_t> decoded = ReadFile(file, 2);
  ASSERT_EQ(decoded.size(), input.size());
  for (int channel = 0; channel < 2; ++channel) {
    Match match = Compare(input, decoded, 2, channel, 0, samples);
    EXPECT_EQ(match.bestLag, 0) << "channel " << channel;
    EXPECT_GT(match.snrDb, 12.0) << "channel " << channel;
  }
}

// The same signal is written once in seconds and once in uneven pieces. What is compared is the
// decoded sound of the two files, not their bytes.
TEST(WmaCodecTest, BlockLengthsDoNotChangeTheFile) {
  TempDir dir;
  const int64_t samples = 5 * kRate;
  const std::vector<int16_t> input = ProgrammeSignal(samples, 1, 13);
  WriteFile(dir / "seconds.wma", kMonoProfileXml, input, 1);
  auto writer = MakeWriter(kMonoProfileXml);
  ASSERT_EQ(writer->SetOutputFilename(Wide(dir / "odd.wma").c_str()), S_OK);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  int64_t done = 0;
  // The first two pieces end exactly on a frame of 2,048 samples, the later ones fall across
  // frames, and 100,000 samples span many frames at once. Together they make 107,240 samples; the
  // rest follows in blocks of 10,000.
  for (int64_t length : {1, 2047, 2, 4410, 100'000, 777, 3}) {
    // Each call counts its times from 0 again, so from the second call on they lie behind the
    // sound already written. The test thus also expects the writer to append such samples without
    // overwriting or dropping any.
    WriteBlocks(writer.get(), input, 1, done, length, length);
    done += length;
  }
  WriteBlocks(writer.get(), input, 1, done, samples - done, 10'000);
  ASSERT_EQ(writer->EndWriting(), S_OK);
  EXPECT_EQ(ReadFile(dir / "odd.wma"), ReadFile(dir / "seconds.wma"));
}

TEST(WmaCodecTest, ShortSampleIsFollowedBySilenceUpToTheNextSamplesTime) {
  // A capture buffer that came back half full: the next second still starts at its time.
  TempDir dir;
  const std::vector<int16_t> input = ProgrammeSignal(10 * kRate, 1, 41, true);
  auto writer = MakeWriter(kMonoProfileXml);
  ASSERT_EQ(writer->SetOutputFilename(Wide(dir / "short.wma").c_str()), S_OK);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  for (int64_t second = 0; second < 10; ++second) {
    MediaSamplePtr sample;
    ASSERT_EQ(writer->AllocateSample(kSecondBytes, &sample), S_OK);
    // The buffer always receives the full second; the length set next decides how much of it
    // counts. In second 4 that is 22,050 samples, so the writer is handed 9.5 s in all, and the
    // file must still last 10 s.
    std::memcpy(sample->GetBuffer(), input.data() + second * kRate, kSecondBytes);
    (void)sample->SetLength(second == 4 ? kSecondBytes / 2 : kSecondBytes);
    ASSERT_EQ(writer->WriteSample(0, second * kUnitsPerSecond, 0, sample), S_OK);
  }
  ASSERT_EQ(writer->EndWriting(), S_OK);

  const std::vector<int16_t> decoded = ReadFile(dir / "short.wma");
  ASSERT_EQ(static_cast<int64_t>(decoded.size()), 10 * kRate);
  // Everything from second 5 on must be at lag 0, which fails if the writer closes the gap instead
  // of filling it.
  Match after = Compare(input, decoded, 1, 0, 5 * kRate, 5 * kRate);
  EXPECT_EQ(after.bestLag, 0);
  EXPECT_GT(after.snrDb, 15.0);
  double energy = 0.0;
  // Leaves out 2,048 samples at either edge of the gap, where the sound beside it can spread into
  // the silence through the codec's frames. 22,050 - 4,096 = 17,954 samples remain. The tone bed
  // alone would have a root mean square of about 2,550, far above the limit of 100.
  for (int64_t i = 4 * kRate + kRate / 2 + 2048; i < 5 * kRate - 2048; ++i)
    energy += double(decoded[i]) * decoded[i];
  EXPECT_LT(std::sqrt(energy / (kRate / 2 - 4096)), 100.0) << "the missing half second is silent";
}

TEST(WmaCodecTest, PathsWithColonsAndNonAsciiCharacters) {
  TempDir dir;
  const std::vector<int16_t> input = ProgrammeSignal(kRate, 1, 17);
  // One name has a colon, the other a space and letters outside ASCII. Both pass through Wide, so
  // writer and reader must turn the wide path back into the same bytes on disk.
  for (const char* name : {"a:b", "Müll ärchiv"}) {
    fs::create_directories(dir / name);
    const fs::path file = dir / name / "1.wma";
    WriteFile(file, kMonoProfileXml, input, 1);
    EXPECT_TRUE(fs::exists(file)) << name;
    EXPECT_EQ(ReadFile(file).size(), input.size()) << name;
  }
}

TEST(WmaCodecTest, EmptyFileHasNoSamples) {
  TempDir dir;
  WriteFile(dir / "empty.wma", kMonoProfileXml, {}, 1);
  EXPECT_TRUE(ReadFile(dir / "empty.wma").empty());
}

TEST(WmaCodecTest, UnfinishedFileReadsAsFarAsItWasWritten) {
  // The minute being recorded has no sample count yet: it reads to what is there.
  TempDir dir;
  const std::vector<int16_t> input = ProgrammeSignal(30 * kRate, 1, 19);
  auto writer = MakeWriter(kMonoProfileXml);
  ASSERT_EQ(writer->SetOutputFilename(Wide(dir / "live.wma").c_str()), S_OK);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  WriteBlocks(writer.get(), input, 1, 0, 30 * kRate, kRate);
  // Copied before EndWriting, so the copy keeps the state of a file still being recorded, whatever
  // happens to the original afterwards.
  fs::copy_file(dir / "live.wma", dir / "copy.wma");
  ASSERT_EQ(writer->EndWriting(), S_OK);

  std::unique_ptr<WmaSyncReader> reader;
  ASSERT_EQ(WmaSyncReader::Create(&reader), S_OK);
  ASSERT_EQ(reader->Open(Wide(dir / "copy.wma").c_str()), S_OK);
  std::vector<int16_t> decoded;
  HRESULT hr = ReadToEnd(reader.get(), &decoded);
  EXPECT_TRUE(Failed(hr));
  // Up to five seconds may still be held back by the writer. At the upper end a frame more than
  // was written is allowed, since without a sample count nothing tells the reader where to trim
  // the last one.
  EXPECT_GT(decoded.size(), 25u * kRate);
  EXPECT_LE(decoded.size(), 30u * kRate + 2048);
  EXPECT_EQ(Compare(input, decoded, 1, 0, 0, std::min<int64_t>(decoded.size(), 30 * kRate)).bestLag,
            0);
}

// Files that are no recordings must fail to open and leave the reader as if it had none. Files
// with a usable start may open, and must then come to an end without giving more than a minute of
// sound.
TEST(WmaCodecTest, BadFilesFailWithoutCrashOrHang) {
  TempDir dir;
  const fs::path good = dir / "good.wma";
  const std::vector<int16_t> input = ProgrammeSignal(kMinuteSamples, 1, 23, true);
  WriteFile(good, kMonoProfileXml, input, 1);
  const std::string bytes = [&] {
    std::ifstream in(good, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The temporary stream is destroyed at the end of its statement, so the file is flushed and
  // closed before its path is handed on.
  auto make = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  };
  std::mt19937 rng(29);
  std::string garbage(1 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  std::string damaged = bytes;  // the header intact, the audio overwritten half-way
  // At about 4,000 bytes per second 20,000 bytes are some five seconds of sound, from about second
  // 30 on. The comparison from second 50 at the end of the test lies well behind them.
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 20000; ++i)
    damaged[i] = static_cast<char>(rng());
  fs::create_directories(dir / "directory.wma");

  struct Case {
    const char* what;
    fs::path path;
    bool mayOpen;
  };
  const Case cases[] = {
      {"missing", dir / "missing.wma", false},
      {"directory", dir / "directory.wma", false},
      {"empty", make("empty.wma", ""), false},
      {"header cut", make("header.wma", bytes.substr(0, 300)), false},
      {"random garbage", make("garbage.wma", garbage), false},
      {"ASF header, garbage after", make("mixed.wma", bytes.substr(0, 5000) + garbage), true},
      {"cut half-way", make("half.wma", bytes.substr(0, bytes.size() / 2)), true},
      {"overwritten half-way", make("damaged.wma", damaged), true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<WmaSyncReader> reader;
    ASSERT_EQ(WmaSyncReader::Create(&reader), S_OK);
    HRESULT hr = reader->Open(Wide(c.path).c_str());
    if (!c.mayOpen) {
      EXPECT_TRUE(Failed(hr)) << c.what;
      EXPECT_EQ(reader->Channels(), 0) << c.what;
      MediaSamplePtr sample;
      EXPECT_EQ(reader->GetNextSample(1, &sample, nullptr, nullptr), NS_E_INVALID_REQUEST)
          << c.what;
      continue;
    }
    // For these files a refusal to open is acceptable as well; only an opened one is read on.
    if (Failed(hr)) continue;
    std::vector<int16_t> decoded;
    hr = ReadToEnd(reader.get(), &decoded);
    EXPECT_TRUE(Failed(hr)) << c.what;
    EXPECT_LE(static_cast<int64_t>(decoded.size()), kMinuteSamples) << c.what;
    std::printf("[ figures  ] %s: %zu samples, then 0x%08X\n", c.what, decoded.size(),
                static_cast<unsigned>(hr));
  }

  // A damaged stretch inside a file reads as silence: what follows keeps its time.
  std::unique_ptr<WmaSyncReader> reader;
  ASSERT_EQ(WmaSyncReader::Create(&reader), S_OK);
  ASSERT_EQ(reader->Open(Wide(dir / "damaged.wma").c_str()), S_OK);
  std::vector<int16_t> decoded;
  EXPECT_EQ(ReadToEnd(reader.get(), &decoded), NS_E_NO_MORE_SAMPLES);
  ASSERT_EQ(static_cast<int64_t>(decoded.size()), kMinuteSamples);
  // The last ten seconds at lag 0 show that the damaged stretch kept its length in time and that
  // decoding recovered after it.
  Match end = Compare(input, decoded, 1, 0, 50 * kRate, 10 * kRate);
  EXPECT_EQ(end.bestLag, 0);
  EXPECT_GT(end.snrDb, 15.0);
}

// Requests are refused before the first Open and again after Close, and the refusals beforehand do
// not keep the reader from opening a file.
TEST(WmaCodecTest, ReaderWithoutAFileRefusesRequests) {
  std::unique_ptr<WmaSyncReader> reader;
  ASSERT_EQ(WmaSyncReader::Create(&reader), S_OK);
  MediaSamplePtr sample;
  EXPECT_EQ(reader->GetNextSample(1, &sample, nullptr, nullptr), NS_E_INVALID_REQUEST);
  EXPECT_EQ(reader->SetRange(0, 0), NS_E_INVALID_REQUEST);
  EXPECT_EQ(reader->Channels(), 0);

  TempDir dir;
  WriteFile(dir / "1.wma", kMonoProfileXml, ProgrammeSignal(kRate, 1, 31), 1);
  ASSERT_EQ(reader->Open(Wide(dir / "1.wma").c_str()), S_OK);
  ASSERT_EQ(reader->Close(), S_OK);
  EXPECT_EQ(reader->GetNextSample(1, &sample, nullptr, nullptr), NS_E_INVALID_REQUEST);
  EXPECT_EQ(reader->Channels(), 0);
}

TEST(WmaCodecTest, WriterSurvivesAFileThatCannotBeCreated) {
  TempDir dir;
  // Two minutes of signal: the first goes to a file that cannot be created, the second to a proper
  // one.
  const std::vector<int16_t> input = ProgrammeSignal(2 * kMinuteSamples, 1, 37);
  auto writer = MakeWriter(kMonoProfileXml);
  ASSERT_EQ(writer->SetOutputFilename(Wide(dir / "no-such-dir" / "0.wma").c_str()), S_OK);
  EXPECT_TRUE(Failed(writer->BeginWriting()));
  MediaSamplePtr sample;
  // One buffer serves all sixty seconds and is refilled for each; every write has to fail, and
  // none may bring the writer down.
  ASSERT_EQ(writer->AllocateSample(kSecondBytes, &sample), S_OK);
  for (int64_t s = 0; s < 60; ++s) {
    std::memcpy(sample->GetBuffer(), input.data() + s * kRate, kSecondBytes);
    (void)sample->SetLength(kSecondBytes);
    EXPECT_TRUE(Failed(writer->WriteSample(0, s * kUnitsPerSecond, 0, sample)));
  }
  EXPECT_TRUE(Failed(writer->EndWriting()));

  // The next minute is recorded as usual and still joins on to the minute that was lost.
  ASSERT_EQ(writer->SetOutputFilename(Wide(dir / "1.wma").c_str()), S_OK);
  // The same writer goes on with only a new file name; the profile set at the beginning still
  // holds after the failed round.
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  WriteBlocks(writer.get(), input, 1, kMinuteSamples, kMinuteSamples, kRate);
  ASSERT_EQ(writer->EndWriting(), S_OK);
  std::vector<int16_t> decoded = ReadFile(dir / "1.wma");
  ASSERT_EQ(static_cast<int64_t>(decoded.size()), kMinuteSamples);
  // The second file starts at time 0 but holds the second minute of the input, so it is compared
  // with that half alone.
  std::vector<int16_t> second(input.begin() + kMinuteSamples, input.end());
  Match match = Compare(second, decoded, 1, 0, 0, kMinuteSamples);
  EXPECT_EQ(match.bestLag, 0);
  EXPECT_GT(match.snrDb, 12.0);
}

TEST(WmaCodecTest, WriterRefusesCallsOutOfOrder) {
  std::unique_ptr<WmaWriter> writer;
  ASSERT_EQ(WmaWriter::Create(&writer), S_OK);
  EXPECT_TRUE(Failed(writer->BeginWriting())) << "no profile, no file name";
  MediaSamplePtr sample;
  ASSERT_EQ(writer->AllocateSample(100, &sample), S_OK);
  EXPECT_EQ(sample->GetMaxLength(), 100u);
  // A sample's length may not exceed the size it was allocated with, here 100 bytes.
  EXPECT_EQ(sample->SetLength(101), E_INVALIDARG);
  EXPECT_TRUE(Failed(writer->WriteSample(0, 0, 0, sample)));
  EXPECT_TRUE(Failed(writer->EndWriting()));
  WmaProfile profile = Profile(kMonoProfileXml);
  // The profile is valid except for the channel count, so the refusal can only come from that. It
  // also shows that SetProfile checks the values itself and not just where they were loaded from.
  profile.channels = 6;
  EXPECT_EQ(writer->SetProfile(profile), E_INVALIDARG);
}

}  // namespace
}  // namespace archive
