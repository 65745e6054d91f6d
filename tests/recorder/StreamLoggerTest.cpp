// A network stream as a logger's source, recorded by the real Velcap2 in a temporary archive
// from real servers on loopback ports: Debian's icecast2 fed by ffmpeg, a live HLS directory
// served over HTTP, a server that never answers. The minute files are decoded and measured.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/EventLog.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "recorder/StreamInput.h"
#include "tests/recorder/RecorderProgramSupport.h"
#include "tests/support/ArchiveFixture.h"
#include "tests/support/StreamServers.h"

namespace {

using namespace testsupport;
using archive::EventKind;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int64_t kTenth = archive::kSamplesPerTenth;
constexpr size_t kMinuteSamples = static_cast<size_t>(archive::kSamplesPerMinute);
// A tenth whose largest sample stays below this is silent (the test tones peak near 16,000).
constexpr int kSilentPeak = 300;

struct SilentRun {
  int start = 0;   // tenth
  int length = 0;  // tenths
  int End() const { return start + length; }
};

std::vector<int> TenthPeaks(const std::vector<int16_t>& samples) {
  std::vector<int> peaks;
  for (size_t at = 0; at + kTenth <= samples.size(); at += kTenth) {
    int peak = 0;
    for (size_t i = at; i < at + kTenth; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
    peaks.push_back(peak);
  }
  return peaks;
}

std::vector<SilentRun> SilentRunsOf(const std::vector<int>& peaks) {
  std::vector<SilentRun> runs;
  for (int t = 0; t < static_cast<int>(peaks.size()); ++t) {
    if (peaks[t] >= kSilentPeak) continue;
    if (!runs.empty() && runs.back().End() == t) {
      ++runs.back().length;
    } else {
      runs.push_back({t, 1});
    }
  }
  return runs;
}

// Zero crossings (upward) within the second starting at `from`: a tone's frequency.
int Crossings(const std::vector<int16_t>& samples, size_t from) {
  int count = 0;
  for (size_t i = from + 1; i < from + archive::kSamplesPerSecond && i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) ++count;
  }
  return count;
}

double Seconds(platform::FILETIME units) {
  return static_cast<double>(units) / static_cast<double>(platform::kUnitsPerSecond);
}

// systemd's end of the notify protocol, read all the time as systemd reads it (a socket left
// unread fills after ten messages and holds the recorder's next one): every STATUS= kept.
class NotifyCollector {
 public:
  explicit NotifyCollector(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    reader_ = std::thread([this] {
      while (!quit_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char text[1024] = {};
        const ssize_t n = recv(fd_, text, sizeof text - 1, 0);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        for (std::string_view rest(text, static_cast<size_t>(n)); !rest.empty();) {
          const size_t end = std::min(rest.find('\n'), rest.size());
          if (rest.substr(0, end).rfind("STATUS=", 0) == 0) statuses_.emplace_back(rest.substr(0, end));
          rest.remove_prefix(std::min(end + 1, rest.size()));
        }
      }
    });
  }
  ~NotifyCollector() {
    quit_ = true;
    reader_.join();
    close(fd_);
  }
  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }
  // The first status line that starts with the text and holds `holds`;
  // "" when none comes in time.
  std::string WaitFor(const std::string& start, seconds timeout, const std::string& holds = "") {
    std::string found;
    testsupport::WaitFor(
        [&] {
          std::lock_guard lock(mutex_);
          for (const std::string& s : statuses_) {
            if (s.rfind(start, 0) == 0 && s.find(holds) != std::string::npos) {
              found = s;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  std::string Seen() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& s : statuses_) all += s + "\n";
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::vector<std::string> statuses_;
  std::thread reader_;
};

class StreamLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"icecast2", "ffmpeg", "python3"}) {
      if (!HaveProgram(program)) GTEST_SKIP() << program << " is missing (scripts/setup.sh)";
    }
    root.Install("Velcap2");
  }
  void TearDown() override {
    if (recorder > 0) {
      kill(recorder, SIGKILL);
      WaitExit(recorder);
    }
  }

  // `configuration`: lines of a configuration file for the recorder beside the device.
  void Launch(const std::string& device, const std::string& configuration = "") {
    ASSERT_TRUE(notify.Bound());
    std::vector<std::string> args = {"--device", device};
    if (!configuration.empty()) {
      const std::string file = root.Scratch("velmora2.conf");
      std::ofstream(file) << configuration;
      args.insert(args.end(), {"--config", file});
    }
    recorder = root.Launch("Velcap2", {JournalStreamFor(log), "NOTIFY_SOCKET=" + notify.Path()},
                           log, args);
    ASSERT_GT(recorder, 0);
  }
  std::string Journal() const { return ReadBytes(log); }
  bool JournalHas(const std::string& text, seconds timeout) const {
    return WaitFor([&] { return Journal().find(text) != std::string::npos; }, timeout);
  }
  size_t JournalCount(const std::string& text) const {
    const std::string journal = Journal();
    size_t count = 0;
    for (size_t at = journal.find(text); at != std::string::npos; at = journal.find(text, at + 1)) {
      ++count;
    }
    return count;
  }
  std::vector<archive::EventRecord> InputEvents() const {
    std::vector<archive::EventRecord> input;
    for (const archive::EventRecord& e : archive::ReadEvents(root.Root(), 1)) {
      if (e.kind == EventKind::kInputLost || e.kind == EventKind::kInputBack) input.push_back(e);
    }
    return input;
  }
  platform::FILETIME MinuteStamp(int minute) const {
    return platform::ReadCreationTime(root.Minute(0, 0, minute, ".wma")).value_or(0);
  }
  // Waits until the recorder has completed minute 0 (the position names minute 1).
  bool MinuteZeroComplete(seconds timeout) const {
    return WaitFor([&] { return root.StoredPosition().value_or(0) >= 1; }, timeout);
  }
  // The latency the status line names ("..., latency 1.7 s"); -1 when it names none.
  double StatusLatency() {
    const std::string status = notify.WaitFor("STATUS=Recording from", seconds(10), "latency ");
    const size_t at = status.find("latency ");
    return at == std::string::npos ? -1 : std::atof(status.c_str() + at + 8);
  }
  // At least `tenths` loud tenths (the test tones peak near half of full scale) in minute 0's
  // peak file within the time given.
  bool ToneInPeakFile(int tenths, seconds timeout) const {
    return WaitFor(
        [&] {
          const std::string entries = ReadBytes(root.Minute(0, 0, 0, ".pkm"));
          int loud = 0;
          for (size_t at = 0; at + 4 <= entries.size(); at += 4) {
            loud += static_cast<int8_t>(entries[at]) >= 32;
          }
          return loud >= tenths;
        },
        timeout);
  }
  void StopRecorder() {
    kill(recorder, SIGTERM);
    EXPECT_EQ(WaitExit(recorder), 0) << Journal();
    recorder = -1;
  }

  ProgramRoot root;
  std::string log = root.Scratch("journal.txt");
  NotifyCollector notify{root.Scratch("notify.sock")};
  pid_t recorder = -1;
};

TEST(StreamSourceNames, UrlsAreStreamsAndPasswordsAreNeverShown) {
  const struct {
    const char* device;
    bool stream;
    const char* shown;
  } cases[] = {
      {"default", false, "default"},
      {"hw:CARD=PCH,DEV=0", false, "hw:CARD=PCH,DEV=0"},
      {"plughw:1,0", false, "plughw:1,0"},
      {"http://radio.example:8000/live", true, "http://radio.example:8000/live"},
      {"HTTPS://radio.example/hls/live.m3u8", true, "HTTPS://radio.example/hls/live.m3u8"},
      {"https://user:secret@radio.example/live", true, "https://user:***@radio.example/live"},
      {"http://user@radio.example/live", true, "http://user@radio.example/live"},
      {"http://radio.example/a@b", true, "http://radio.example/a@b"},
      {"srt://10.0.0.2:9000?passphrase=x", true, "srt://10.0.0.2:9000?passphrase=x"},
      {"udp://239.1.1.1:5004", true, "udp://239.1.1.1:5004"},
      {"rtp://239.1.1.1:5004", true, "rtp://239.1.1.1:5004"},
      {"/etc/velmora2/aes67.sdp", true, "/etc/velmora2/aes67.sdp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recorder::IsStreamSource(c.device), c.stream) << c.device;
    EXPECT_EQ(recorder::ShownStreamUrl(c.device), c.shown) << c.device;
  }
}

// The server goes away for 20 s in the middle of a minute: the minute keeps its length, the
// 20 s (and the reconnect) are silence at the place the audio stopped, and one loss and one
// return are told, in the journal and the events file.
TEST_F(StreamLoggerTest, AServerStoppedForTwentySecondsIsSilenceInPlaceAndOneLossAndReturn) {
  IcecastServer icecast;
  ASSERT_TRUE(icecast.Start()) << ReadBytes(icecast.Log());
  ASSERT_TRUE(icecast.StartSource());
  ASSERT_TRUE(WaitUntil([&] { return icecast.MountLive(); }, seconds(20)))
      << ReadBytes(icecast.Log());
  Launch(icecast.ListenUrl());
  ASSERT_TRUE(JournalHas("connected: mp3", seconds(20))) << Journal();
  const double latency = StatusLatency();
  ASSERT_GE(latency, 0) << notify.Seen();
  const platform::FILETIME stamp = MinuteStamp(0);
  ASSERT_NE(stamp, 0u);

  // 15 s into minute 0 the server stops; 20 s later it starts again (its source client, in a
  // loop, finds it again by itself).
  while (platform::GetSystemTimeAsFileTime() < stamp + 15 * platform::kUnitsPerSecond) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // (The server closes its connections as the signal comes; its exit may take a while.)
  const platform::FILETIME stoppedAt = platform::GetSystemTimeAsFileTime();
  icecast.Stop();
  EXPECT_TRUE(JournalHas("lost: ", seconds(6))) << Journal();
  EXPECT_NE(notify.WaitFor("STATUS=Input lost: ", seconds(6)), "") << notify.Seen();
  std::this_thread::sleep_for(seconds(20));
  ASSERT_TRUE(icecast.Start()) << ReadBytes(icecast.Log());
  const platform::FILETIME returnedAt = platform::GetSystemTimeAsFileTime();
  ASSERT_TRUE(JournalHas("back after", seconds(25))) << Journal();
  ASSERT_TRUE(MinuteZeroComplete(seconds(60))) << Journal();

  const std::vector<int16_t> minute = DecodeMinute(root.Root(), 0);
  ASSERT_EQ(minute.size(), kMinuteSamples);
  // The outage: the silent run where the audio received before the stop ran out.
  const int expectedStart = static_cast<int>(
      (Seconds(stoppedAt - stamp) + latency) * archive::kTenthsPerSecond + 0.5);
  const std::vector<SilentRun> runs = SilentRunsOf(TenthPeaks(minute));
  const auto outage = std::find_if(runs.begin(), runs.end(), [&](const SilentRun& r) {
    return r.End() > expectedStart - 10 && r.start < expectedStart + 10;
  });
  ASSERT_NE(outage, runs.end()) << "no silence near tenth " << expectedStart;
  EXPECT_NEAR(outage->start, expectedStart, 10) << "the silence is not where the audio stopped";
  EXPECT_GE(outage->length, 200);
  // The stream's audio is all there is besides: none elsewhere but its first connection.
  for (const SilentRun& r : runs) {
    if (&r != &*outage) {
      EXPECT_LT(r.start, 30) << "another gap at tenth " << r.start;
    }
  }

  const std::vector<archive::EventRecord> events = InputEvents();
  ASSERT_EQ(events.size(), 2u) << ReadBytes(archive::EventLogPath(root.Root(), 1).text);
  EXPECT_EQ(events[0].kind, EventKind::kInputLost);
  EXPECT_EQ(events[1].kind, EventKind::kInputBack);
  EXPECT_EQ(events[0].minuteIndex, 0u);
  EXPECT_EQ(events[1].minuteIndex, 0u);
  EXPECT_NEAR(events[0].tenth, outage->start, 2);
  EXPECT_NEAR(events[1].tenth, outage->End(), 2);
  EXPECT_NEAR(static_cast<double>(events[1].lengthTenths), outage->length, 3);
  EXPECT_EQ(JournalCount("lost: "), 1u) << Journal();
  EXPECT_EQ(JournalCount("back after"), 1u) << Journal();

  const double backInFile =
      Seconds(stamp + static_cast<platform::FILETIME>(outage->End()) * platform::kUnitsPerTenth -
              returnedAt);
  std::printf("figure: server back -> audio in the minute file %.1f s; latency %.1f s\n",
              backInFile, latency);
  StopRecorder();
}

// A stream whose sample rate changes every 5 s (44,100 Hz and 22,050 Hz MP3 in turn) is
// recorded on without a gap and at its pitch: each second holds the 1 kHz tone.
TEST_F(StreamLoggerTest, AStreamThatChangesItsSampleRateRecordsOnInPlaceAtItsPitch) {
  const std::string tones = root.Scratch("tones.mp3");
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:"
      "duration=5 -ac 2 -c:a libmp3lame -b:a 64k '" + root.Scratch("a.mp3") +
      "' && ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=1000:"
      "sample_rate=22050:duration=5 -ac 2 -c:a libmp3lame -b:a 64k '" + root.Scratch("b.mp3") +
      "' && cat '" + root.Scratch("a.mp3") + "' '" + root.Scratch("b.mp3") + "' > '" + tones + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  IcecastServer icecast;
  ASSERT_TRUE(icecast.Start()) << ReadBytes(icecast.Log());
  ASSERT_TRUE(icecast.StartSource("-stream_loop -1 -i '" + tones + "'", "-c copy -f mp3"));
  ASSERT_TRUE(WaitUntil([&] { return icecast.MountLive(); }, seconds(20)));
  Launch(icecast.ListenUrl());
  ASSERT_TRUE(JournalHas("connected: mp3", seconds(20))) << Journal();
  ASSERT_TRUE(MinuteZeroComplete(seconds(75))) << Journal();
  EXPECT_GE(JournalCount("changed its format from"), 4u) << Journal();
  EXPECT_EQ(InputEvents().size(), 0u);

  const std::vector<int16_t> minute = DecodeMinute(root.Root(), 0);
  ASSERT_EQ(minute.size(), kMinuteSamples);
  const std::vector<SilentRun> runs = SilentRunsOf(TenthPeaks(minute));
  ASSERT_FALSE(runs.empty());
  // Silence only while connecting, at the start of the minute.
  const int firstAudio = runs.front().start == 0 ? runs.front().End() : 0;
  EXPECT_LT(firstAudio, 50);
  for (const SilentRun& r : runs) {
    if (r.start != 0) ADD_FAILURE() << "a gap of " << r.length << " tenths at tenth " << r.start;
  }
  // Each whole second from the first after the connection holds the tone at its pitch (a part
  // resampled at the wrong rate would be an octave off). The junctions of the two parts are
  // within a tenth: the MP3 encoder's own padding there adds a few crossings.
  for (int second = firstAudio / 10 + 1; second < 60; ++second) {
    EXPECT_NEAR(Crossings(minute, static_cast<size_t>(second) * archive::kSamplesPerSecond), 1000,
                100)
        << "second " << second;
  }
  StopRecorder();
}

// `channel = 2` takes the stream's right channel alone, as it takes a card's input: a stereo
// stream with 500 Hz on the left and 1,500 Hz on the right records 1,500 Hz.
TEST_F(StreamLoggerTest, TheChannelChosenIsTakenFromAStereoStream) {
  IcecastServer icecast;
  ASSERT_TRUE(icecast.Start()) << ReadBytes(icecast.Log());
  ASSERT_TRUE(icecast.StartSource(
      "-f lavfi -i sine=frequency=500:sample_rate=44100 -f lavfi -i "
      "sine=frequency=1500:sample_rate=44100 -filter_complex amerge=inputs=2",
      "-c:a libmp3lame -b:a 128k -f mp3"));
  ASSERT_TRUE(WaitUntil([&] { return icecast.MountLive(); }, seconds(20)));
  Launch(icecast.ListenUrl(), "channel = 2\n");
  ASSERT_TRUE(JournalHas("connected: mp3", seconds(20))) << Journal();
  ASSERT_TRUE(MinuteZeroComplete(seconds(75))) << Journal();
  const std::vector<int16_t> minute = DecodeMinute(root.Root(), 0);
  ASSERT_EQ(minute.size(), kMinuteSamples);
  for (int second : {20, 40, 58}) {
    EXPECT_NEAR(Crossings(minute, static_cast<size_t>(second) * archive::kSamplesPerSecond), 1500,
                15)
        << "second " << second;
  }
  StopRecorder();
}

// A live HLS stream (AAC at 48 kHz in one-second segments) served over HTTP is recorded, and
// the status names its latency.
TEST_F(StreamLoggerTest, ALiveHlsStreamIsRecordedWithItsLatencyInTheStatus) {
  HlsServer hls;
  ASSERT_TRUE(hls.Start("-f lavfi -i sine=frequency=700:sample_rate=48000,volume=4"));
  Launch(hls.Url());
  ASSERT_TRUE(JournalHas("connected: aac", seconds(30))) << Journal();
  const double latency = StatusLatency();
  EXPECT_GE(latency, 0) << notify.Seen();
  EXPECT_LT(latency, static_cast<double>(recorder::StreamInput::kBurstAllowance.count())) << notify.Seen();
  // Ten seconds of the tone reach the minute's peak file.
  EXPECT_TRUE(ToneInPeakFile(100, seconds(40))) << Journal();
  std::printf("figure: HLS latency %.1f s\n", latency);
  StopRecorder();
}

// The pace check: an Icecast server's burst on connect (64 KiB, 8 s of this stream) is taken
// and shows as latency; a file served as fast as the network goes is refused and said, and the
// archive stays in its slot (no minutes of it written ahead of the clock).
TEST_F(StreamLoggerTest, ABurstOnConnectIsTakenAndAStreamFasterThanRealTimeIsRefused) {
  {
    IcecastServer icecast(65536);
    ASSERT_TRUE(icecast.Start()) << ReadBytes(icecast.Log());
    ASSERT_TRUE(icecast.StartSource());
    // The server's queue holds the burst once the source has sent it.
    std::this_thread::sleep_for(seconds(10));
    Launch(icecast.ListenUrl());
    ASSERT_TRUE(JournalHas("connected: mp3", seconds(20))) << Journal();
    const double latency = StatusLatency();
    EXPECT_GE(latency, 5) << notify.Seen();
    std::this_thread::sleep_for(seconds(3));
    EXPECT_EQ(Journal().find("faster than real time"), std::string::npos) << Journal();
    EXPECT_TRUE(InputEvents().empty());
    std::printf("figure: latency after an Icecast burst of 64 KiB at 64 kbit/s %.1f s\n", latency);
    StopRecorder();
  }
  const std::string files = root.Scratch("files");
  std::filesystem::create_directories(files);
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=500:duration=900 "
      "-c:a libmp3lame -b:a 32k '" + files + "/long.mp3'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const int port = FreeLoopbackPort();
  GroupProcess server;
  ASSERT_TRUE(server.Start({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                            files, std::to_string(port)},
                           root.Scratch("server.txt")));
  ASSERT_TRUE(WaitUntil([&] { return PortListens(port); }, seconds(10)));
  std::filesystem::remove(log);
  Launch("http://127.0.0.1:" + std::to_string(port) + "/long.mp3");
  EXPECT_TRUE(JournalHas("faster than real time", seconds(20))) << Journal();
  EXPECT_NE(notify.WaitFor("STATUS=Input lost: it delivers audio faster than real time",
                           seconds(5)),
            "")
      << notify.Seen();
  // The loss is where the audio taken before the refusal ends, up to a burst later.
  ASSERT_TRUE(WaitFor([&] { return !InputEvents().empty(); },
                      recorder::StreamInput::kBurstAllowance + seconds(10)))
      << Journal();
  EXPECT_EQ(InputEvents().front().kind, EventKind::kInputLost);
  // Fifteen minutes of audio were there for the taking; the archive is still in minute 0.
  EXPECT_EQ(root.StoredPosition().value_or(0), 0u);
  StopRecorder();
}

// A server that takes the connection and never says a word: lost 10 s after the start (at
// the start of the minute, where no audio came), said in the status, and a stop ends the
// recorder at once although the network would block forever.
TEST_F(StreamLoggerTest, AStreamThatNeverAnswersIsLostAfterTenSecondsAndStopsAtOnce) {
  SilentServer silent;
  Launch(silent.Url());
  EXPECT_NE(notify.WaitFor("STATUS=Input lost: nothing heard 10 s after the start", seconds(20)),
            "")
      << notify.Seen();
  EXPECT_TRUE(WaitFor([&] { return InputEvents().size() == 1; }, seconds(5))) << Journal();
  const std::vector<archive::EventRecord> events = InputEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::kInputLost);
  EXPECT_EQ(events[0].minuteIndex, 0u);
  EXPECT_EQ(events[0].tenth, 0);
  // The minute goes on in its slot, paced by the clock.
  EXPECT_GE(ReadBytes(root.Minute(0, 0, 0, ".pkm")).size(), 40u * 10);

  const auto stopAt = Clock::now();
  kill(recorder, SIGTERM);
  EXPECT_EQ(WaitExit(recorder, seconds(5)), 0) << Journal();
  recorder = -1;
  const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopAt).count();
  std::printf("figure: stop while the server never answers %.2f s\n", stopSeconds);
}

// Each kind of stream a station sends over its own network, from ffmpeg at real time: the
// recorder takes it by its URL (or SDP file) and its audio reaches the minute's peak file.
struct Protocol {
  const char* name;
  // {PORT} and {DIR} are filled in.
  const char* device;
  const char* sender;  // ffmpeg's output arguments after the tone
  const char* codec;   // the decoder the journal names
};

class StreamProtocolTest : public StreamLoggerTest,
                           public ::testing::WithParamInterface<Protocol> {};

std::string Filled(std::string text, int port, const std::string& dir) {
  for (size_t at; (at = text.find("{PORT}")) != std::string::npos;) {
    text.replace(at, 6, std::to_string(port));
  }
  for (size_t at; (at = text.find("{DIR}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

TEST_P(StreamProtocolTest, IsRecorded) {
  const Protocol& p = GetParam();
  const int port = FreeLoopbackPort();
  const std::string dir = root.Scratch("");
  GroupProcess sender;
  ASSERT_TRUE(sender.Start(
      {"sh", "-c",
       "exec ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i "
       "sine=frequency=800:sample_rate=48000,volume=4 -ac 2 " + Filled(p.sender, port, dir)},
      root.Scratch("sender.txt")));
  // An SDP file is written by the sender as it starts.
  ASSERT_TRUE(WaitUntil([&] { return std::string(p.device).find(".sdp") == std::string::npos ||
                                     ReadBytes(Filled(p.device, port, dir)).size() > 0; },
                        seconds(10)));
  Launch(Filled(p.device, port, dir));
  ASSERT_TRUE(JournalHas(std::string("connected: ") + p.codec, seconds(20)))
      << Journal() << ReadBytes(root.Scratch("sender.txt"));
  EXPECT_TRUE(ToneInPeakFile(50, seconds(20))) << Journal();
  StopRecorder();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamProtocolTest,
    ::testing::Values(
        Protocol{"UdpMpegTs", "udp://127.0.0.1:{PORT}",
                 "-c:a mp2 -f mpegts udp://127.0.0.1:{PORT}?pkt_size=1316", "mp2"},
        Protocol{"RtpL16", "rtp://127.0.0.1:{PORT}",
                 "-ar 44100 -c:a pcm_s16be -f rtp rtp://127.0.0.1:{PORT}", "pcm_s16be"},
        Protocol{"RtpL24BySdpFile", "{DIR}l24.sdp",
                 "-c:a pcm_s24be -f rtp -sdp_file {DIR}l24.sdp rtp://127.0.0.1:{PORT}",
                 "pcm_s24be"},
        Protocol{"SrtMpegTs", "srt://127.0.0.1:{PORT}",
                 "-c:a aac -f mpegts srt://127.0.0.1:{PORT}?mode=listener", "aac"}),
    [](const ::testing::TestParamInfo<Protocol>& info) { return std::string(info.param.name); });

}  // namespace
