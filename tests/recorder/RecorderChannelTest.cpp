/*
 * Runs a channel against a capture device fed from a raw signal file, then compares the archive on
 * disk with that signal: minute audio, four levels of peak files and the stored ring position.
 * Returned buffers arrive as window messages, and nothing moves until a test pumps them, so a test
 * can stop after an exact number of captured seconds and look at the state. The signal and a
 * stored position have to be in place before Start, which opens the device and reads the position.
 * Shutdown stops capture and drains the queue before the last reference goes. The later tests swap
 * in a short buffer, a missing device, a full disk and a read-only one.
 */
#include "recorder/RecorderChannel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveLayout.h"
#include "platform/FileStamp.h"
#include "platform/FileTime.h"
#include "platform/MessageQueue.h"
#include "platform/Registry.h"
#include "recorder/CaptureBuffer.h"
#include "recorder/RecorderService.h"
#include "tests/platform/WaveInCaptureHome.h"
#include "tests/recorder/RecorderTestSupport.h"
#include "tests/support/JournalCapture.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace recorder;
using namespace testsupport;
namespace fs = std::filesystem;

// Global because the window procedure is a plain function with no way to reach the fixture. It
// counts for each window of the test class, so a test that uses a second window has to keep the
// total right itself.
int processed = 0;

// The recorder's own window procedure, counting the buffers it hands to the channel.
platform::LRESULT CountingProc(platform::HWND hwnd, uint32_t message, platform::WPARAM wParam,
                               platform::LPARAM lParam) {
  if (message == platform::MM_WIM_DATA) {
    ++processed;
    HandReturnedBuffer(lParam);
    return 0;
  }
  return platform::DefWindowProc(hwnd, message, wParam, lParam);
}

// Owns one window, one archive root and at most one live channel per test. The helpers assume
// logger 1 unless a test passes another number to Start.
class RecorderChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CaptureHome::Get();
    // The static runs the registration once per process and keeps its result, while each test gets
    // a window of its own.
    static bool registered = platform::RegisterClass("ChannelTestClass", CountingProc);
    ASSERT_TRUE(registered);
    window = platform::CreateWindow("ChannelTestClass", "channel test");
    processed = 0;
    root = dir.Path() + "/root";
    fs::create_directory(root);
  }
  // The order matters: the channel's shutdown reads the window's queue, so it comes before the
  // window is destroyed. The unmount has to happen here because the temporary directory beneath it
  // is a member and is destroyed after TearDown.
  void TearDown() override {
    if (channel) Shutdown();
    EXPECT_TRUE(platform::DestroyWindow(window));
    CaptureHome::Get().Unplug();
    if (mounted) umount2(root.c_str(), MNT_DETACH);
  }

  // Takes effect for devices opened afterwards, so it is called before Start. Each call writes a
  // new file name, which leaves a signal already in use untouched.
  void UseSignal(const std::vector<int16_t>& signal) {
    const std::string path = dir.Path() + "/signal" + std::to_string(signalFiles++) + ".raw";
    WriteRaw(path, signal);
    CaptureHome::Get().Use(path);
  }

  // The index counts minutes through the ring: day slot * 1440 + hour * 60 + minute. 1500 is
  // therefore day slot 1, hour 1, minute 0.
  void StorePosition(uint32_t index) {
    ASSERT_TRUE(platform::registry::CreateKey(root, platform::registry::kLocalMachine,
                                              archive::kPositionKeyLogger1)
                    .opened);
    ASSERT_TRUE(platform::registry::SetDword(root, platform::registry::kLocalMachine,
                                             archive::kPositionKeyLogger1,
                                             archive::kPositionValue, index));
  }
  // An empty optional means the value could not be read, which the tests tell apart from a stored
  // 0.
  std::optional<uint32_t> StoredPosition() const {
    return platform::registry::QueryDword(root, platform::registry::kLocalMachine,
                                          archive::kPositionKeyLogger1, archive::kPositionValue);
  }

  // The fixture holds the creator's reference through a raw pointer, and Shutdown gives it back.
  void Start(uint32_t logger = kRecorderLogger) {
    channel = RecorderChannel::Create(window, root, logger, archive::kRingDays);
  }

  // Dispatches returned buffers until `count` have been handed to the channel in all.
  void PumpUntil(int count) {
    // The deadline turns a stalled device into a failed assertion instead of a hang. That
    // assertion leaves this helper, not the calling test, which runs on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (processed < count && std::chrono::steady_clock::now() < deadline) {
      platform::MSG msg;
      // The count is checked before each message and a message adds at most one, so the loop stops
      // exactly at the count. Buffers returned beyond it wait in the queue for the next call.
      if (platform::PeekMessage(&msg, window)) {
        platform::DispatchMessage(msg);
      } else {
        // The short wait lets the loop look at the deadline again even when no message comes.
        platform::WaitMessage(std::chrono::milliseconds(20));
      }
    }
    ASSERT_EQ(processed, count) << "the device stopped returning buffers";
  }

  // What the main loop does at the end: every buffer back, then the last reference.
  void Shutdown() {
    // Capture stops first, so that the buffers still held by the device come back as messages for
    // the loop below to find.
    channel->StopCapture();
    platform::MSG msg;
    while (platform::PeekMessage(&msg, window, platform::MM_WIM_DATA, platform::MM_WIM_DATA)) {
      // Released directly and not dispatched: these buffers are neither written to the archive nor
      // counted, but their references to the channel must still go.
      CaptureBuffer::FromHeader(reinterpret_cast<platform::WAVEHDR*>(msg.lParam))->Release();
    }
    EXPECT_EQ(channel->RefCount(), 1) << "every buffer must have let go of the channel";
    channel->Release();
    // TearDown shuts down whatever channel is left, so a stale pointer here would be released
    // twice.
    channel = nullptr;
  }

  // The minute is the file's own name. For a .pkt file it is the first minute of its ten, so
  // minute 7 has its entries in 0.pkt.
  std::string Minute(int day, int hour, int minute, const char* ext) const {
    return root + "/logger1/" + std::to_string(day) + "/" + std::to_string(hour) + "/" +
           std::to_string(minute) + ext;
  }

  // Mounting needs privileges, and false lets the caller skip its test. The flag is set only on
  // success, so TearDown does not unmount something that was never mounted.
  bool MountTmpfs(const char* options) {
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, options) != 0) return false;
    mounted = true;
    return true;
  }

  TemporaryDirectory dir;
  std::string root;
  platform::HWND window = 0;
  RecorderChannel* channel = nullptr;
  int signalFiles = 0;
  bool mounted = false;
};

TEST_F(RecorderChannelTest, RecordsMinutesThatDecodeToTheCapturedSignal) {
  // 200 seconds cover the 185 that are handed over and the eight buffers queued behind them.
  const auto signal = TestSignal(200);
  UseSignal(signal);
  archive::EnsurePositionKey(root);
  const platform::FILETIME before = platform::GetSystemTimeAsFileTime();
  Start();
  ASSERT_TRUE(channel->IsRecording());
  EXPECT_EQ(channel->RefCount(), 1 + kQueuedBuffers) << "the main loop and eight buffers";

  PumpUntil(59);
  // Sample time counts units of 100 ns within the minute: 59 buffers * 10,000,000.
  EXPECT_EQ(channel->SampleTime(), 590'000'000u) << "the 60th buffer is written at 59 s";
  EXPECT_EQ(channel->Minute(), 0);
  PumpUntil(60);
  EXPECT_EQ(channel->Minute(), 1) << "the boundary follows the 60th buffer at once";
  EXPECT_EQ(channel->SampleTime(), 0u);
  // The store names the minute now being recorded, not the one just finished, so a restart takes
  // up the unfinished minute again.
  EXPECT_EQ(StoredPosition(), 1u);
  PumpUntil(185);
  EXPECT_EQ(channel->SecondOfHour(), 185);
  EXPECT_EQ(channel->RefCount(), 1 + kQueuedBuffers);
  const platform::FILETIME after = platform::GetSystemTimeAsFileTime();
  EXPECT_EQ(StoredPosition(), 3u);

  // Every completed minute decodes to its 60 seconds of the signal, through our reader and
  // through ffmpeg.
  platform::FILETIME previousStamp = before;
  for (int m = 0; m < 3; ++m) {
    const std::string file = Minute(0, 0, m, ".wma");
    ExpectMinuteMatches(DecodeMinute(file), signal.data() + m * kSamplesPerMinute,
                        "minute " + std::to_string(m));
    const auto stamp = platform::ReadCreationTime(file);
    ASSERT_TRUE(stamp.has_value());
    EXPECT_GE(*stamp, previousStamp) << "minute " << m << " stamped out of order";
    EXPECT_LE(*stamp, after);
    previousStamp = *stamp;
  }
  const auto viaFfmpeg = DecodeWithFfmpeg(Minute(0, 0, 1, ".wma"));
  // The decoder may drop samples at the ends of the file, hence the allowance of 4096.
  ASSERT_GE(viaFfmpeg.size(), kSamplesPerMinute - 4096) << "ffmpeg reads the minute file";
  // ffmpeg places the file's samples by its own rule; the lag must be the same for every
  // second, so no sample is lost or doubled inside the file.
  const Alignment first = AlignSecond(viaFfmpeg, 0, signal.data() + kSamplesPerMinute, 2100);
  // The last second is left out because the decoded file may end early. The search reaches only 2
  // samples around the lag found for the first second, so a lost or doubled sample shows as a
  // different lag.
  for (size_t s = 0; s + 1 < 60; ++s) {
    const Alignment a = AlignSecond(viaFfmpeg, s * kSamplesPerSecond,
                                    signal.data() + kSamplesPerMinute + s * kSamplesPerSecond,
                                    2, first.lag);
    EXPECT_EQ(a.lag, first.lag) << "ffmpeg: second " << s << " of minute 1 shifted";
    EXPECT_GT(a.correlation, 0.9) << "ffmpeg: second " << s;
  }

  // The four peak files, entry by entry.
  for (int m = 0; m <= 3; ++m) {
    const auto pkm = ReadPeaks(Minute(0, 0, m, ".pkm"));
    // 185 seconds are three whole minutes and 5 seconds of the fourth.
    const size_t seconds = m < 3 ? 60 : 5;
    ASSERT_EQ(pkm.size(), seconds * 10) << "minute peak file " << m;
    for (size_t e = 0; e < pkm.size(); ++e) {
      // A tenth of a second is 4410 samples at 44,100 a second.
      ASSERT_EQ(pkm[e], TenthPeak(signal.data() + m * kSamplesPerMinute + e * 4410))
          << "minute " << m << " entry " << e;
    }
  }
  // The coarser files keep the peak of the last tenth of their span, not a maximum over it; 39690
  // is 9 * 4410, the start of that tenth.
  const auto lastTenth = [&](size_t second) {
    return TenthPeak(signal.data() + second * kSamplesPerSecond + 39690);
  };
  const auto pkt = ReadPeaks(Minute(0, 0, 0, ".pkt"));
  ASSERT_EQ(pkt.size(), 185u);
  for (size_t s = 0; s < pkt.size(); ++s) ASSERT_EQ(pkt[s], lastTenth(s)) << "pkt entry " << s;
  const auto pkh = ReadPeaks(root + "/logger1/0/0.pkh");
  // One entry per six seconds, written at the sixth. The next would come at second 185, and the
  // last second handed over is 184.
  ASSERT_EQ(pkh.size(), 30u) << "seconds 5, 11, ... 179";
  for (size_t j = 0; j < pkh.size(); ++j) ASSERT_EQ(pkh[j], lastTenth(6 * j + 5)) << "pkh " << j;
  const auto pkd = ReadPeaks(root + "/logger1/0.pkd");
  // One entry stands for 144 seconds, so a day fills 600 of them. The second entry would come at
  // second 287.
  ASSERT_EQ(pkd.size(), 1u) << "second 143 only";
  EXPECT_EQ(pkd[0], lastTenth(143));

  // Shutdown ends and deletes the unfinished minute; the finished ones stay.
  Shutdown();
  EXPECT_FALSE(fs::exists(Minute(0, 0, 3, ".wma"))) << "the unfinished minute is deleted";
  EXPECT_TRUE(fs::exists(Minute(0, 0, 2, ".wma")));
  EXPECT_EQ(StoredPosition(), 3u) << "the next start records minute 3 again";
}

TEST_F(RecorderChannelTest, StartsInMidSpanAtDaySlot2Hour3Minute7) {
  const auto signal = TestSignal(70);
  UseSignal(signal);
  // Index 2 * 1440 + 3 * 60 + 7 = 3067.
  StorePosition(archive::EncodeMinuteIndex(2, 3, 7));
  Start();
  ASSERT_TRUE(channel->IsRecording());
  EXPECT_EQ(channel->SecondOfHour(), 420);
  // 60 buffers finish the minute, and one more shows that recording goes on behind the boundary.
  PumpUntil(61);
  EXPECT_EQ(StoredPosition(), archive::EncodeMinuteIndex(2, 3, 8));
  ExpectMinuteMatches(DecodeMinute(Minute(2, 3, 7, ".wma")), signal.data(), "minute 2/3/7");

  const auto lastTenth = [&](size_t second) {
    return TenthPeak(signal.data() + second * kSamplesPerSecond + 39690);
  };
  // 0.pkt from offset 1680 (entry 420), 3.pkh from offset 280 (entry 70), 2.pkd from offset
  // 308 (entry 77); the gaps before them read as zeros.
  const Peak zero{0, 0, 0, 0};
  const auto pkt = ReadPeaks(Minute(2, 3, 0, ".pkt"));
  ASSERT_EQ(pkt.size(), 420u + 61u);
  EXPECT_EQ(pkt[419], zero);
  for (size_t s = 0; s < 61; ++s) ASSERT_EQ(pkt[420 + s], lastTenth(s)) << "pkt second " << s;
  const auto pkh = ReadPeaks(root + "/logger1/2/3.pkh");
  // 420 / 6 = 70 entries lie before the start. Seconds 420 to 480 then complete ten spans of six,
  // the last at 479.
  ASSERT_EQ(pkh.size(), 70u + 10u) << "seconds 425, 431, ... 479 of the hour";
  EXPECT_EQ(pkh[69], zero);
  for (size_t j = 0; j < 10; ++j) ASSERT_EQ(pkh[70 + j], lastTenth(5 + 6 * j)) << "pkh " << j;
  const auto pkd = ReadPeaks(root + "/logger1/2.pkd");
  // Second 420 of hour 3 is second 11,220 of the day, inside entry 77 (11,088 to 11,231). That
  // entry's last second is 431 of the hour, the twelfth one captured.
  ASSERT_EQ(pkd.size(), 78u) << "one entry, at offset 308, written at second 431 of the hour";
  EXPECT_EQ(pkd[77], lastTenth(431 - 420));
}

TEST_F(RecorderChannelTest, RingWrapsAfterTheLastMinuteIntoThePreviousLap) {
  const auto signal = TestSignal(70);
  UseSignal(signal);
  // The previous lap's files of day slot 0: a ten-minute and a day file full of old entries.
  fs::create_directories(root + "/logger1/0/0");
  // 2400 bytes are 600 entries of four bytes, a full file at either level.
  WriteBytes(Minute(0, 0, 0, ".pkt"), std::string(2400, '\x55'));
  WriteBytes(root + "/logger1/0.pkd", std::string(2400, '\x55'));
  WriteBytes(Minute(0, 0, 0, ".wma"), "old lap");
  // The last minute of the ring: 41 * 1440 + 23 * 60 + 59 = 60479.
  StorePosition(60479);
  Start();
  EXPECT_EQ(channel->DaySlot(), 41);
  EXPECT_EQ(channel->Hour(), 23);
  EXPECT_EQ(channel->Minute(), 59);
  // 60 buffers finish minute 23:59 of day slot 41, and five go into minute 0 of day slot 0.
  PumpUntil(65);
  EXPECT_EQ(StoredPosition(), 0u) << "after 60,479 comes 0";
  EXPECT_EQ(channel->DaySlot(), 0);
  EXPECT_EQ(channel->SecondOfHour(), 5);
  ExpectMinuteMatches(DecodeMinute(root + "/logger1/41/23/59.wma"), signal.data(), "59");
  // Minute 0 of day slot 0 is being replaced; the coarse files are rewritten from their start
  // without being truncated.
  EXPECT_NE(ReadBytes(Minute(0, 0, 0, ".wma")).substr(0, 7), "old lap");
  const auto pkt = ReadPeaks(Minute(0, 0, 0, ".pkt"));
  ASSERT_EQ(pkt.size(), 600u);
  // Entry 4 is the fifth second of the new lap, which is second 64 of the signal.
  EXPECT_EQ(pkt[4], TenthPeak(signal.data() + 64 * kSamplesPerSecond + 39690));
  EXPECT_EQ(pkt[5], (Peak{0x55, 0x55, 0x55, 0x55})) << "entries not yet rewritten keep the old lap";
  // Five seconds do not reach second 143, where the first day entry is written, so the old file
  // keeps its full length.
  EXPECT_EQ(ReadPeaks(root + "/logger1/0.pkd").size(), 600u);
}

TEST_F(RecorderChannelTest, StoredPositionOutOfRangeOrUnreadable) {
  UseSignal(TestSignal(2));
  struct Case {
    const char* what;
    std::optional<uint32_t> stored;  // nullopt: the value cannot be read
    int daySlot, hour, minute;
  };
  const Case cases[] = {
      {"1500", 1500u, 1, 1, 0},
      {"60480 + 5 is reduced into the ring", 60485u, 0, 0, 5},
      {"0xFFFFFFFF", 0xFFFFFFFFu, 28, 4, 15},  // 4294967295 mod 60480 = 40575
      {"an unreadable value", std::nullopt, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Each case needs an empty archive. With minute files left by the case before, an unreadable
    // position would be replaced by the minute after the newest of them, not by 0/0/0.
    fs::remove_all(root);
    fs::create_directory(root);
    if (c.stored) {
      StorePosition(*c.stored);
    } else {
      // The value is a directory: it cannot be read as 4 bytes.
      fs::create_directories(platform::registry::KeyDirectory(root, platform::registry::kLocalMachine,
                                                              archive::kPositionKeyLogger1) +
                             "/currentposition");
    }
    Start();
    EXPECT_EQ(channel->DaySlot(), c.daySlot) << c.what;
    EXPECT_EQ(channel->Hour(), c.hour) << c.what;
    EXPECT_EQ(channel->Minute(), c.minute) << c.what;
    EXPECT_TRUE(fs::exists(Minute(c.daySlot, c.hour, c.minute, ".wma"))) << c.what;
    Shutdown();
  }
}

TEST_F(RecorderChannelTest, LeftoverTemporaryFileAndUnopenablePeakFile) {
  const auto signal = TestSignal(62);
  UseSignal(signal);
  fs::create_directories(root + "/logger1/0/0");
  WriteBytes(Minute(0, 0, 0, ".tmp"), "left by a crash");
  // A ten-minute peak file that cannot be opened (a directory of that name) is skipped; the
  // other peak files and the audio go on.
  fs::create_directory(Minute(0, 0, 0, ".pkt"));
  Start();
  // Checked before any buffer is pumped: opening the first minute file is what clears the
  // leftover.
  EXPECT_FALSE(fs::exists(Minute(0, 0, 0, ".tmp"))) << "the replacement deletes the leftover";
  PumpUntil(61);
  ExpectMinuteMatches(DecodeMinute(Minute(0, 0, 0, ".wma")), signal.data(), "minute 0");
  EXPECT_EQ(ReadPeaks(Minute(0, 0, 0, ".pkm")).size(), 600u);
  // Seconds 5, 11, ... 59 give ten entries; second 60 belongs to the next span.
  EXPECT_EQ(ReadPeaks(root + "/logger1/0/0.pkh").size(), 10u);
  EXPECT_EQ(ReadPeaks(Minute(0, 0, 1, ".pkm")).size(), 10u);
}

TEST_F(RecorderChannelTest, ShortBufferAdvancesAFullSecond) {
  // The channel records from a file; a second device, paced by a pipe, returns one buffer with
  // three fifths of a second in it, which goes to the channel as its third buffer.
  const auto signal = TestSignal(70);
  UseSignal(signal);
  Start();
  ASSERT_TRUE(channel->IsRecording());
  PumpUntil(2);

  const std::string fifo = dir.Path() + "/paced.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading and writing does not wait for a partner, and the test keeps a write
  // end open, so the capture side meets no end of file while the pipe is empty.
  const int feeder = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(feeder, 0);
  fcntl(feeder, F_SETPIPE_SZ, 1 << 20);
  const auto shortSecond = TestSignal(1, 500);
  // 44100 bytes are half a second of 16-bit mono sound at 88,200 bytes a second.
  ASSERT_EQ(write(feeder, shortSecond.data(), 44100), 44100);
  // The channel's own device is already open and keeps reading its file; the change applies to the
  // device created next.
  CaptureHome::Get().Use(fifo);
  // A window of its own keeps this device's message out of the queue that PumpUntil reads.
  const platform::HWND other = platform::CreateWindow("ChannelTestClass", "second device");
  CaptureDevice* device = CaptureDevice::Create(other, 0, CaptureFormat());
  ASSERT_TRUE(device->IsOpen());
  archive::MediaSamplePtr sample = std::make_shared<archive::MediaSample>(archive::kBytesPerSecond);
  CaptureBuffer* buffer = CaptureBuffer::Create(device, sample, channel);
  buffer->Queue();
  device->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Stop is called on the main thread while the last tenth of a second is still missing, so
  // another thread has to write it. The sleep places the write after Stop has begun.
  std::thread last([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    [[maybe_unused]] ssize_t n = write(feeder, shortSecond.data() + 22050, 8820);
  });
  // Hands back the partly filled buffer.
  ASSERT_EQ(device->WaveIn()->Stop(), platform::MMSYSERR_NOERROR);
  last.join();
  platform::MSG msg;
  ASSERT_TRUE(platform::PeekMessage(&msg, other, platform::MM_WIM_DATA, platform::MM_WIM_DATA));
  auto* header = reinterpret_cast<platform::WAVEHDR*>(msg.lParam);
  // 44100 + 8820 bytes, out of the 88,200 of a whole second.
  ASSERT_EQ(header->dwBytesRecorded, 52920u) << "six tenths came through the pipe";
  // The message was taken from the queue and not dispatched, so the window procedure did not count
  // it. Without this the PumpUntil(61) below would wait for one buffer too many.
  processed += 1;
  HandReturnedBuffer(msg.lParam);
  EXPECT_EQ(channel->SampleTime(), 30'000'000u) << "a short buffer still counts one second";
  EXPECT_EQ(channel->SecondOfHour(), 3);
  device->Release();
  EXPECT_TRUE(platform::DestroyWindow(other));
  close(feeder);

  PumpUntil(61);
  // The writer keeps the recorder's clock: the short second is followed by silence up to its
  // full length, and the channel's own third second follows at 3 s in the file.
  const auto decoded = DecodeMinute(Minute(0, 0, 0, ".wma"));
  ASSERT_EQ(decoded.size(), kSamplesPerMinute);
  for (size_t s : {0u, 1u}) {
    EXPECT_EQ(AlignSecond(decoded, s * kSamplesPerSecond, signal.data() + s * kSamplesPerSecond, 2).lag, 0);
  }
  // Starts 2200 samples in and ends at 22200, well inside the 26460 samples recorded, so the edges
  // of the sound do not disturb the comparison.
  EXPECT_GT(Correlation(decoded.data() + 2 * kSamplesPerSecond + 2200, shortSecond.data() + 2200, 20000), 0.9);
  int loudest = 0;
  // 26460 is six tenths of 4410 samples. The 2048 left out at both ends keep sound that the lossy
  // coding spreads over the edges out of the measurement.
  for (size_t i = 2 * kSamplesPerSecond + 26460 + 2048; i < 3 * kSamplesPerSecond - 2048; ++i) {
    loudest = std::max(loudest, std::abs(static_cast<int>(decoded[i])));
  }
  EXPECT_LT(loudest, 500) << "the unrecorded part of the short second is silence";
  // From here the file runs one second behind the signal, because the short buffer took the place
  // of second 2: file second 3 holds signal second 2.
  for (size_t s = 3; s < 60; ++s) {
    const Alignment a = AlignSecond(decoded, s * kSamplesPerSecond,
                                    signal.data() + (s - 1) * kSamplesPerSecond, 2);
    EXPECT_EQ(a.lag, 0) << "second " << s;
    EXPECT_GT(a.correlation, 0.9) << "second " << s;
  }
  // The peak pass covered the whole short second: its six tenths, then four of silence.
  const auto pkm = ReadPeaks(Minute(0, 0, 0, ".pkm"));
  ASSERT_EQ(pkm.size(), 600u);
  // Entries 20 to 29 are the ten tenths of the file's third second.
  for (size_t t = 0; t < 6; ++t) EXPECT_EQ(pkm[20 + t], TenthPeak(shortSecond.data() + t * 4410));
  for (size_t t = 6; t < 10; ++t) EXPECT_EQ(pkm[20 + t], (Peak{0, 0, 0, 0})) << "tenth " << t;
  EXPECT_EQ(pkm[30], TenthPeak(signal.data() + 2 * kSamplesPerSecond))
      << "the channel's own third second follows as its fourth";
}

TEST_F(RecorderChannelTest, LoggerNumberZeroLetsCaptureRunDryAfterEight) {
  UseSignal(TestSignal(20));
  // With logger number 0 the device opens and returns its buffers, but the channel neither writes
  // them nor queues new ones.
  Start(0);
  ASSERT_TRUE(channel->IsRecording());
  PumpUntil(kQueuedBuffers);
  EXPECT_FALSE(platform::WaitMessage(std::chrono::milliseconds(300)))
      << "no buffer is queued in place of the eight";
  EXPECT_EQ(channel->RefCount(), 1);
  EXPECT_EQ(channel->SampleTime(), 0u) << "nothing was written";
  // The path is spelled out because Minute() builds names under logger1.
  EXPECT_EQ(ReadPeaks(root + "/logger0/0/0/0.pkm").size(), 0u);
  Shutdown();
  EXPECT_FALSE(fs::exists(root + "/logger0/0/0/0.wma"));
}

TEST_F(RecorderChannelTest, BufferWithoutAChannelIsReleasedUnprocessed) {
  UseSignal(TestSignal(2));
  CaptureDevice* device = CaptureDevice::Create(window, PreferredCaptureDevice(), CaptureFormat());
  ASSERT_TRUE(device->IsOpen());
  // The null channel is the point of the test: the buffer still holds a reference to the device,
  // and handing it back must release that without any channel to write to.
  CaptureBuffer* buffer = CaptureBuffer::Create(
      device, std::make_shared<archive::MediaSample>(archive::kBytesPerSecond), nullptr);
  EXPECT_EQ(device->RefCount(), 2) << "the creator's and the buffer's";
  buffer->Queue();
  device->Start();
  PumpUntil(1);
  EXPECT_EQ(device->RefCount(), 1) << "the returned buffer let go of the device";
  // No channel was created, so nothing may appear in the archive root.
  EXPECT_TRUE(fs::is_empty(root));
  device->Release();
}

TEST_F(RecorderChannelTest, NoSoundCardLeavesTheChannelIdleAndTouchesNothing) {
  // Unplugged before Start, since the channel looks for its device when it is created.
  CaptureHome::Get().Unplug();
  Start();
  EXPECT_FALSE(channel->IsRecording());
  EXPECT_FALSE(channel->DeviceOpen());
  EXPECT_EQ(channel->RefCount(), 1);
  EXPECT_FALSE(platform::WaitMessage(std::chrono::milliseconds(100)));
  Shutdown();
  EXPECT_TRUE(fs::is_empty(root)) << "an idle channel creates no archive file";
}

TEST_F(RecorderChannelTest, RestartTwiceWithinAMinuteRewritesTheSameMinute) {
  const auto signal = TestSignal(70);
  for (int run = 0; run < 3; ++run) {
    UseSignal(signal);
    // PumpUntil compares with a total, so each run has to count from zero.
    processed = 0;
    Start();
    EXPECT_EQ(channel->Minute(), 0) << "run " << run;
    // The first two runs stop in the middle of minute 0; the third passes the boundary.
    PumpUntil(run < 2 ? 30 : 61);
    if (run < 2) {
      Shutdown();
      EXPECT_FALSE(fs::exists(Minute(0, 0, 0, ".wma")));
      // An absent value passes as well as 0. What must not happen is that an unfinished minute
      // moves the position on.
      EXPECT_NE(StoredPosition(), std::optional<uint32_t>(1u)) << "run " << run;
    }
  }
  EXPECT_EQ(StoredPosition(), 1u);
  ExpectMinuteMatches(DecodeMinute(Minute(0, 0, 0, ".wma")), signal.data(), "minute 0");
  // 600 entries show that the third run rewrote the peak file from its start; entries appended to
  // those of the earlier runs would make it longer.
  EXPECT_EQ(ReadPeaks(Minute(0, 0, 0, ".pkm")).size(), 600u);
}

TEST_F(RecorderChannelTest, FullDiskLosesTheMinuteAndTheNextOneRecords) {
  if (!MountTmpfs("size=1200k")) GTEST_SKIP() << "needs a tmpfs mount (root)";
  testsupport::JournalCapture journal;
  const auto signal = TestSignal(250);
  UseSignal(signal);
  Start();
  // Minute 0 is complete and minute 1 is ten seconds old when the space runs out.
  PumpUntil(70);
  // The disk fills during minute 1 ...
  const std::string filler = root + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    // The stream turns false at the first failed write, which ends the loop with the disk full.
    while (out.write(block.data(), block.size())) {
    }
  }
  // The disk is still full when minute 2 begins at second 120, so that minute is not checked
  // below; minute 3 is the first that starts with free space.
  PumpUntil(130);
  // ... and is freed again during minute 2.
  fs::remove(filler);
  PumpUntil(245);
  EXPECT_EQ(StoredPosition(), 4u) << "the position advances through a full disk";
  ExpectMinuteMatches(DecodeMinute(Minute(0, 0, 0, ".wma")), signal.data(), "minute 0");
  EXPECT_LT(DecodeMinute(Minute(0, 0, 1, ".wma")).size(), kSamplesPerMinute)
      << "minute 1 could not be written whole";
  ExpectMinuteMatches(DecodeMinute(Minute(0, 0, 3, ".wma")), signal.data() + 3 * kSamplesPerMinute,
                      "minute 3, after the disk was freed");
  // The journal names the file and the system's reason, once, and says when it works again.
  EXPECT_EQ(journal.Count("cannot write the minute file " + Minute(0, 0, 1, ".wma") +
                          ": No space left on device; minute 0/0/1 is lost"),
            1u)
      << journal.All();
  // The three expected kinds of line together have to account for the whole journal.
  EXPECT_EQ(journal.Lines().size(), journal.Count("cannot ") + journal.Count("possible again") +
                                        journal.Count("capture device default opened"))
      << "nothing else is told: " << journal.All();
  EXPECT_NE(journal.WaitFor("writing minute files possible again: minute 0/0/3 recorded whole",
                            std::chrono::milliseconds(1)),
            "")
      << journal.All();
  EXPECT_EQ(channel->ArchiveProblem(), "") << "the status line is clear again";
}

TEST_F(RecorderChannelTest, ReadOnlyArchiveRecordsNothingUntilWritableAgain) {
  if (!MountTmpfs("size=16m")) GTEST_SKIP() << "needs a tmpfs mount (root)";
  testsupport::JournalCapture journal;
  // Done before Start, because a mount with files open for writing refuses to turn read-only.
  ASSERT_EQ(mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const auto signal = TestSignal(190);
  UseSignal(signal);
  Start();
  EXPECT_TRUE(channel->IsRecording()) << "the recorder runs on a read-only archive";
  PumpUntil(70);
  // The position store lies under the same root, so the boundary at second 60 could not save it
  // either.
  EXPECT_FALSE(StoredPosition().has_value());
  EXPECT_EQ(journal.Count("cannot create the minute file " + Minute(0, 0, 0, ".wma") +
                          ": Read-only file system; minute 0/0/0 is lost"),
            1u)
      << journal.All();
  // The journal names the first lost minute once, while this status moves on to the minute being
  // lost now.
  EXPECT_EQ(channel->ArchiveProblem(),
            "Cannot write the archive (Read-only file system): minute 0/0/1 lost");
  // Writable again at second 70, ten seconds into minute 1.
  ASSERT_EQ(mount(nullptr, root.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
  PumpUntil(185);
  EXPECT_EQ(StoredPosition(), 3u);
  // A minute file is created at the start of its minute, so the remaining 50 seconds of minute 1
  // are not recorded.
  EXPECT_FALSE(fs::exists(Minute(0, 0, 1, ".wma"))) << "minute 1 began while read-only";
  ExpectMinuteMatches(DecodeMinute(Minute(0, 0, 2, ".wma")), signal.data() + 2 * kSamplesPerMinute,
                      "minute 2, the first after the archive became writable");
  EXPECT_NE(journal.WaitFor("writing minute files possible again: minute 0/0/2 recorded whole",
                            std::chrono::milliseconds(1)),
            "")
      << journal.All();
}

}  // namespace
