#include "platform/WaveIn.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/MessageQueue.h"
#include "tests/platform/WaveInCaptureHome.h"
#include "tests/support/CapturePipe.h"
#include "tests/support/CpuUsage.h"
#include "tests/support/JournalCapture.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace platform;
using testsupport::CaptureHome;
using testsupport::Ramp;
using testsupport::WriteRaw;

constexpr uint32_t kSecondBytes = 88200;

WAVEFORMATEX CaptureFormat() {
  WAVEFORMATEX f;
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 44100;
  f.nAvgBytesPerSec = 88200;
  f.nBlockAlign = 2;
  f.wBitsPerSample = 16;
  return f;
}

// The notification window: every MM_WIM_DATA lands in `returned`.
std::vector<MSG> returned;

LRESULT CollectingProc(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == MM_WIM_DATA) {
    returned.push_back(MSG{hwnd, message, wParam, lParam});
    return 0;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

struct Buffer {
  explicit Buffer(uint32_t bytes) : memory(bytes) {
    header.lpData = memory.data();
    header.dwBufferLength = bytes;
  }
  std::vector<uint8_t> memory;
  WAVEHDR header;
};

class WaveInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CaptureHome::Get();
    static bool registered = RegisterClass("WaveInTestClass", CollectingProc);
    ASSERT_TRUE(registered);
    window = CreateWindow("WaveInTestClass", "wave-in test");
    ASSERT_NE(window, 0u);
    returned.clear();
  }
  void TearDown() override {
    (void)DestroyWindow(window);  // 0 when a test destroyed it already
    CaptureHome::Get().Unplug();
  }

  // Pumps the window's messages until `count` buffers came back or ten seconds passed.
  void PumpUntilReturned(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (returned.size() < count && std::chrono::steady_clock::now() < deadline) {
      MSG msg;
      if (WaitMessage(std::chrono::milliseconds(50)) && PeekMessage(&msg)) DispatchMessage(msg);
    }
  }

  // Pumps the window's messages for the given time.
  void PumpFor(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
      MSG msg;
      if (WaitMessage(std::chrono::milliseconds(50)) && PeekMessage(&msg)) DispatchMessage(msg);
    }
  }

  // Captures from a source that ends after 1.5 s and is then unplugged: the journal line it
  // gives, the quiet retries.
  void RunEndingSource(WaveIn& device, const testsupport::JournalCapture& journal,
                       const char* line) {
    std::vector<std::unique_ptr<Buffer>> buffers;
    for (int i = 0; i < 8; ++i) {
      buffers.push_back(std::make_unique<Buffer>(kSecondBytes));
      Queue(device, *buffers.back());
    }
    // Gone before it starts: the open device reads on, an open again fails (a pipe without a
    // writer would hold the open itself).
    CaptureHome::Get().Unplug();
    ASSERT_EQ(device.Start(), MMSYSERR_NOERROR);
    PumpUntilReturned(1);
    EXPECT_NE(journal.WaitFor(line), "") << journal.All();
    const double cpu = testsupport::CpuShareOver(std::chrono::seconds(3));
    EXPECT_LT(cpu, 0.05) << "retrying a device that is gone must cost nothing";
    EXPECT_FALSE(device.Status().capturing);
    EXPECT_EQ(journal.Count("not available: No such file or directory"), 1u)
        << "repeats are counted, not written: " << journal.All();
    EXPECT_EQ(journal.Count("capture device default lost"), 1u) << journal.All();
    std::vector<WAVEHDR*> back;
    EXPECT_EQ(device.Reset(&back), MMSYSERR_NOERROR);
    DropMessages();
  }

  // Drops what a device posted before its reset.
  void DropMessages() {
    MSG msg;
    while (PeekMessage(&msg)) {
    }
    returned.clear();
  }

  // The device captures these samples from a raw file in the temporary directory.
  void CaptureFrom(const std::vector<int16_t>& signal) {
    WriteRaw(dir.Path() + "/signal.raw", signal);
    CaptureHome::Get().Use(dir.Path() + "/signal.raw");
  }

  std::unique_ptr<WaveIn> OpenDevice() {
    std::unique_ptr<WaveIn> device;
    EXPECT_EQ(WaveIn::Open(&device, WAVE_MAPPER, CaptureFormat(), window), MMSYSERR_NOERROR);
    return device;
  }

  void Queue(WaveIn& device, Buffer& buffer) {
    ASSERT_EQ(device.PrepareHeader(&buffer.header), MMSYSERR_NOERROR);
    ASSERT_EQ(device.AddBuffer(&buffer.header), MMSYSERR_NOERROR);
  }

  testsupport::TemporaryDirectory dir;
  HWND window = 0;
};

TEST_F(WaveInTest, FillsBuffersInQueueOrderStraightIntoTheirMemory) {
  const auto signal = Ramp(44100 * 6);
  CaptureFrom(signal);

  auto device = OpenDevice();
  ASSERT_TRUE(device);
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(std::make_unique<Buffer>(kSecondBytes));
    Queue(*device, *buffers.back());
  }
  ASSERT_EQ(device->Start(), MMSYSERR_NOERROR);
  PumpUntilReturned(3);
  // A fifth buffer queued late still continues the signal without a gap.
  buffers.push_back(std::make_unique<Buffer>(kSecondBytes));
  Queue(*device, *buffers.back());
  PumpUntilReturned(5);
  ASSERT_EQ(returned.size(), 5u) << "every queued buffer comes back once filled";

  for (size_t i = 0; i < returned.size(); ++i) {
    const MSG& msg = returned[i];
    auto* header = reinterpret_cast<WAVEHDR*>(msg.lParam);
    EXPECT_EQ(header, &buffers[i]->header) << "buffer " << i << " came back out of queue order";
    EXPECT_EQ(msg.wParam, reinterpret_cast<WPARAM>(device.get()));
    EXPECT_EQ(header->dwBytesRecorded, kSecondBytes);
    EXPECT_TRUE(header->dwFlags & WHDR_DONE);
    EXPECT_FALSE(header->dwFlags & WHDR_INQUEUE);
    EXPECT_EQ(std::memcmp(header->lpData, signal.data() + i * 44100, kSecondBytes), 0)
        << "second " << i << " is not the captured signal's second " << i;
  }
  std::vector<WAVEHDR*> left;
  EXPECT_EQ(device->Reset(&left), MMSYSERR_NOERROR);
  EXPECT_TRUE(left.empty());
  for (auto& b : buffers) EXPECT_EQ(device->UnprepareHeader(&b->header), MMSYSERR_NOERROR);
}

// The pipe the program tests capture from, fed more than it holds, in pieces that end inside a
// tenth, with the feeder kept away between pieces long enough for the device to read all there
// is: the device waits for the rest instead of reading short, and every sample arrives once, in
// its place.
TEST_F(WaveInTest, AFeedLongerThanItsPipeArrivesWholeHoweverLateItComes) {
  const auto signal = Ramp(44100 * 30);
  testsupport::CapturePipe pipe(dir.Path() + "/feed.fifo");
  CaptureHome::Get().Use(pipe.Path());
  auto device = OpenDevice();
  ASSERT_TRUE(device);
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 30; ++i) {
    buffers.push_back(std::make_unique<Buffer>(kSecondBytes));
    Queue(*device, *buffers.back());
  }
  ASSERT_EQ(device->Start(), MMSYSERR_NOERROR);
  std::thread feeder([&] {
    // Samples per piece: a little over 2.7 s, 15 s (more than the pipe holds), three samples,
    // and the rest.
    const size_t pieces[] = {120'393, 661'500, 3, signal.size() - 781'896};
    size_t at = 0;
    for (const size_t piece : pieces) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_TRUE(pipe.Write(signal.data() + at, piece));
      at += piece;
    }
  });
  PumpUntilReturned(30);
  feeder.join();
  ASSERT_EQ(returned.size(), 30u);
  for (size_t i = 0; i < returned.size(); ++i) {
    auto* header = reinterpret_cast<WAVEHDR*>(returned[i].lParam);
    ASSERT_EQ(header, &buffers[i]->header);
    EXPECT_EQ(header->dwBytesRecorded, kSecondBytes);
    EXPECT_EQ(std::memcmp(header->lpData, signal.data() + i * 44100, kSecondBytes), 0)
        << "second " << i << " is not the fed second";
  }
  std::vector<WAVEHDR*> back;
  EXPECT_EQ(device->Reset(&back), MMSYSERR_NOERROR);
}

TEST_F(WaveInTest, RefusesWhatCannotBeOpened) {
  std::unique_ptr<WaveIn> device;
  CaptureHome::Get().Unplug();
  EXPECT_EQ(WaveIn::Open(&device, WAVE_MAPPER, CaptureFormat(), window), MMSYSERR_NODRIVER)
      << "no device: the open fails";
  EXPECT_FALSE(device);

  CaptureFrom(Ramp(100));
  WAVEFORMATEX eightBit = CaptureFormat();
  eightBit.wBitsPerSample = 8;
  eightBit.nBlockAlign = 1;
  eightBit.nAvgBytesPerSec = 44100;
  EXPECT_EQ(WaveIn::Open(&device, WAVE_MAPPER, eightBit, window), WAVERR_BADFORMAT);
  EXPECT_EQ(WaveIn::Open(&device, 7, CaptureFormat(), window), MMSYSERR_BADDEVICEID);

  uint32_t preferred = 99;
  uint32_t flags = 99;
  EXPECT_EQ(WaveInPreferredDevice(&preferred, &flags), MMSYSERR_NOERROR);
  EXPECT_EQ(CaptureDeviceName(preferred), "default");
  EXPECT_EQ(CaptureDeviceName(WAVE_MAPPER), "default");
}

TEST_F(WaveInTest, HeaderRulesOfTheQueue) {
  CaptureFrom(Ramp(100));
  auto device = OpenDevice();
  ASSERT_TRUE(device);
  Buffer buffer(kSecondBytes);
  EXPECT_EQ(device->AddBuffer(&buffer.header), WAVERR_UNPREPARED);
  Queue(*device, buffer);
  EXPECT_EQ(device->AddBuffer(&buffer.header), WAVERR_STILLPLAYING);
  EXPECT_EQ(device->UnprepareHeader(&buffer.header), WAVERR_STILLPLAYING);
  std::vector<WAVEHDR*> back;
  EXPECT_EQ(device->Reset(&back), MMSYSERR_NOERROR);
  EXPECT_EQ(device->UnprepareHeader(&buffer.header), MMSYSERR_NOERROR);
}

TEST_F(WaveInTest, ResetHandsBackEveryBufferEvenWithTheWindowGone) {
  const auto signal = Ramp(44100 * 6);
  CaptureFrom(signal);
  auto device = OpenDevice();
  ASSERT_TRUE(device);
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 6; ++i) buffers.push_back(std::make_unique<Buffer>(kSecondBytes));
  for (int i = 0; i < 4; ++i) Queue(*device, *buffers[i]);
  // The window goes before the device has returned anything: the four buffers fill and
  // cannot be delivered.
  ASSERT_TRUE(DestroyWindow(window));
  window = 0;
  ASSERT_EQ(device->Start(), MMSYSERR_NOERROR);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<WAVEHDR*> back;
  EXPECT_EQ(device->Reset(&back), MMSYSERR_NOERROR);
  ASSERT_EQ(back.size(), 4u) << "Reset must hand back the buffers that could not be delivered";
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i], &buffers[i]->header) << "position " << i;
    EXPECT_TRUE(back[i]->dwFlags & WHDR_DONE);
    EXPECT_FALSE(back[i]->dwFlags & WHDR_INQUEUE);
    EXPECT_EQ(back[i]->dwBytesRecorded, kSecondBytes);
    EXPECT_EQ(std::memcmp(back[i]->lpData, signal.data() + i * 44100, kSecondBytes), 0);
  }
  // After the reset the device is stopped: buffers queued now stay empty and come back too.
  Queue(*device, *buffers[4]);
  Queue(*device, *buffers[5]);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  back.clear();
  EXPECT_EQ(device->Reset(&back), MMSYSERR_NOERROR);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], &buffers[4]->header);
  EXPECT_EQ(back[0]->dwBytesRecorded, 0u);
  EXPECT_TRUE(back[1]->dwFlags & WHDR_DONE);
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg)) << "nothing may be posted after the window is gone";
}

TEST_F(WaveInTest, StopReturnsThePartlyFilledBuffer) {
  // A named pipe paces the device: one and a half seconds are there, then nothing more. The
  // pipe holds them all before capture starts, so that every read of the file plugin is whole.
  const std::string fifo = dir.Path() + "/paced.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int feeder = open(fifo.c_str(), O_RDWR);  // a writer exists, so reads wait for data
  ASSERT_GE(feeder, 0);
  ASSERT_GT(fcntl(feeder, F_SETPIPE_SZ, 1 << 20), 200000);
  const auto signal = Ramp(66150 + 4410);
  ASSERT_EQ(write(feeder, signal.data(), 132300), 132300);
  CaptureHome::Get().Use(fifo);
  auto device = OpenDevice();
  ASSERT_TRUE(device);
  Buffer first(kSecondBytes), second(kSecondBytes);
  Queue(*device, first);
  Queue(*device, second);
  ASSERT_EQ(device->Start(), MMSYSERR_NOERROR);
  PumpUntilReturned(1);
  ASSERT_EQ(returned.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The device now waits in a read of the pipe; a last tenth lets it come out.
  std::thread last([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    [[maybe_unused]] ssize_t n = write(feeder, signal.data() + 66150, 8820);
  });
  EXPECT_EQ(device->Stop(), MMSYSERR_NOERROR);
  last.join();
  PumpUntilReturned(2);
  ASSERT_EQ(returned.size(), 2u) << "Stop returns the buffer being filled";
  auto* header = reinterpret_cast<WAVEHDR*>(returned[1].lParam);
  EXPECT_EQ(header, &second.header);
  EXPECT_GE(header->dwBytesRecorded, 44100u);
  EXPECT_LT(header->dwBytesRecorded, kSecondBytes);
  EXPECT_EQ(std::memcmp(header->lpData, signal.data() + 44100, header->dwBytesRecorded), 0);
  close(feeder);
}

TEST_F(WaveInTest, OverrunIsRecoveredAndCaptureGoesOn) {
  const auto signal = Ramp(44100 * 2);
  CaptureFrom(signal);
  auto device = OpenDevice();
  ASSERT_TRUE(device);
  Buffer buffer(kSecondBytes);
  Queue(*device, buffer);
  device->InjectReadFailure(-EPIPE);
  ASSERT_EQ(device->Start(), MMSYSERR_NOERROR);
  PumpUntilReturned(1);
  ASSERT_EQ(returned.size(), 1u) << "capture must go on after an overrun";
  EXPECT_EQ(device->OverrunCount(), 1u);
  EXPECT_EQ(device->ReopenCount(), 0u) << "an overrun is recovered on the open device";
  EXPECT_EQ(std::memcmp(buffer.memory.data(), signal.data(), kSecondBytes), 0);
  std::vector<WAVEHDR*> back;
  EXPECT_EQ(device->Reset(&back), MMSYSERR_NOERROR);
}

TEST_F(WaveInTest, VanishedDeviceIsOpenedAgainWhenItIsBack) {
  const auto before = Ramp(44100 * 2);
  const auto after = Ramp(44100 * 2, 12345);
  WriteRaw(dir.Path() + "/before.raw", before);
  WriteRaw(dir.Path() + "/after.raw", after);
  CaptureHome::Get().Use(dir.Path() + "/before.raw");
  auto device = OpenDevice();
  ASSERT_TRUE(device);
  Buffer first(kSecondBytes), second(kSecondBytes);
  Queue(*device, first);
  ASSERT_EQ(device->Start(), MMSYSERR_NOERROR);
  PumpUntilReturned(1);
  ASSERT_EQ(returned.size(), 1u);

  // The card is pulled: its next read fails, and it cannot be opened for a while.
  CaptureHome::Get().Unplug();
  device->InjectReadFailure(-ENODEV);
  Queue(*device, second);
  std::this_thread::sleep_for(WaveIn::kReopenInterval * 2 + std::chrono::milliseconds(200));
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg)) << "nothing is captured while the device is gone";
  EXPECT_EQ(device->ReopenCount(), 0u);

  // It comes back: capture goes on into the waiting buffer, from the device's new stream.
  CaptureHome::Get().Use(dir.Path() + "/after.raw");
  PumpUntilReturned(2);
  ASSERT_EQ(returned.size(), 2u) << "capture must go on once the device is back";
  EXPECT_EQ(device->ReopenCount(), 1u);
  EXPECT_EQ(second.header.dwBytesRecorded, kSecondBytes);
  EXPECT_EQ(std::memcmp(second.memory.data(), after.data(), kSecondBytes), 0)
      << "the buffer holds the returned device's audio from its start";
  std::vector<WAVEHDR*> back;
  EXPECT_EQ(device->Reset(&back), MMSYSERR_NOERROR);
}

// Every way a device fails while it records, injected where real devices fail, with the
// recovery run on the real (file plugin) device: capture goes on, the journal says what
// happened, and a device that hung up is opened again.
TEST_F(WaveInTest, EveryDeviceFailureIsRecoveredAndTold) {
  struct Case {
    const char* what;
    int readError;        // injected into the next read, or 0
    short pollEvents;     // injected into the next wait, or -1
    int openFailures;     // opens that fail (-EBUSY) once the device is lost
    bool reopened;        // the device is closed and opened again
    const char* line;     // the journal line it must give
  };
  const Case cases[] = {
      {"overrun", -EPIPE, -1, 0, false, "capture overrun on default: about"},
      {"suspend", -ESTRPIPE, -1, 0, false, ""},
      {"pulled (ENODEV)", -ENODEV, -1, 0, true, "capture device default lost: No such device"},
      {"bad state (EBADFD)", -EBADFD, -1, 0, true, "capture device default lost: File descriptor in bad state"},
      {"I/O error (EIO)", -EIO, -1, 0, true, "capture device default lost: Input/output error"},
      {"hang-up (POLLHUP)", 0, POLLHUP, 0, true, "capture device default lost: the device hung up"},
      {"hang-up, then busy", -ENODEV, -1, 2, true,
       "capture device default not available: Device or resource busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::JournalCapture journal;
    returned.clear();
    CaptureFrom(Ramp(44100 * 3));
    auto device = OpenDevice();
    ASSERT_TRUE(device);
    Buffer first(kSecondBytes), second(kSecondBytes);
    Queue(*device, first);
    ASSERT_EQ(device->Start(), MMSYSERR_NOERROR);
    PumpUntilReturned(1);
    ASSERT_EQ(returned.size(), 1u);

    if (c.openFailures > 0) WaveIn::InjectOpenFailure(-EBUSY, c.openFailures);
    if (c.readError != 0) device->InjectReadFailure(c.readError);
    if (c.pollEvents >= 0) device->InjectPollEvents(c.pollEvents, 1);
    Queue(*device, second);
    PumpUntilReturned(2);
    ASSERT_EQ(returned.size(), 2u) << "capture must go on";
    EXPECT_EQ(second.header.dwBytesRecorded, kSecondBytes);
    EXPECT_EQ(device->ReopenCount(), c.reopened ? 1u : 0u);
    EXPECT_EQ(device->LostCount(), c.reopened ? 1u : 0u);
    EXPECT_TRUE(device->Status().capturing);
    if (*c.line) {
      EXPECT_NE(journal.WaitFor(c.line, std::chrono::seconds(1)), "") << journal.All();
    }
    if (c.reopened) {
      EXPECT_NE(journal.WaitFor("capture device default back after", std::chrono::seconds(1)),
                "")
          << journal.All();
    }
    std::vector<WAVEHDR*> back;
    EXPECT_EQ(device->Reset(&back), MMSYSERR_NOERROR);
    WaveIn::InjectOpenFailure(0, 0);
  }
}

// A descriptor that wakes the thread again and again without data (as a sound server's may,
// and as one did after a restart of the server) is rested on: no busy loop, and after 2 s
// without audio the device counts as lost and is opened again.
TEST_F(WaveInTest, ADescriptorThatWakesWithoutDataDoesNotSpin) {
  testsupport::JournalCapture journal;
  CaptureFrom(Ramp(44100 * 2));
  auto device = OpenDevice();
  ASSERT_TRUE(device);
  Buffer buffer(kSecondBytes);
  device->InjectPollEvents(0, 1'000'000);
  device->InjectReadFailure(-EAGAIN, 1'000'000);
  Queue(*device, buffer);
  ASSERT_EQ(device->Start(), MMSYSERR_NOERROR);
  const double cpu = testsupport::CpuShareOver(std::chrono::seconds(3));
  EXPECT_LT(cpu, 0.05) << "the capture thread spins";
  EXPECT_NE(journal.WaitFor("capture device default lost: no audio for 2."), "") << journal.All();
  EXPECT_GE(device->ReopenCount(), 1u);
  std::vector<WAVEHDR*> back;
  EXPECT_EQ(device->Reset(&back), MMSYSERR_NOERROR);
}

// A source that stops for 10 s while the device claims to run (the file plugin waits in a read
// of its pipe): lost within about 2 s, at no CPU cost, back when the audio flows again, and
// the audio after the stall is captured.
TEST_F(WaveInTest, ASourceThatStallsTenSecondsIsLostAndComesBack) {
  testsupport::JournalCapture journal;
  const std::string fifo = dir.Path() + "/stalling.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int feeder = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(feeder, 0);
  ASSERT_GT(fcntl(feeder, F_SETPIPE_SZ, 1 << 20), 200000);
  const auto signal = Ramp(44100 * 2);
  ASSERT_EQ(write(feeder, signal.data(), kSecondBytes), static_cast<ssize_t>(kSecondBytes));
  CaptureHome::Get().Use(fifo);
  auto device = OpenDevice();
  ASSERT_TRUE(device);
  Buffer first(kSecondBytes), second(kSecondBytes);
  Queue(*device, first);
  Queue(*device, second);
  const auto stallStart = std::chrono::steady_clock::now();
  ASSERT_EQ(device->Start(), MMSYSERR_NOERROR);
  PumpUntilReturned(1);
  ASSERT_EQ(returned.size(), 1u);

  const std::string lost = journal.WaitFor("capture device default lost: no audio for");
  EXPECT_NE(lost, "") << journal.All();
  EXPECT_LT(std::chrono::steady_clock::now() - stallStart, std::chrono::seconds(8))
      << "the stall must be noticed within about 2 s";
  EXPECT_FALSE(device->Status().capturing);
  EXPECT_NE(device->Status().problem.find("no audio"), std::string::npos);
  const double cpu = testsupport::CpuShareOver(std::chrono::seconds(3));
  EXPECT_LT(cpu, 0.05) << "a stalled device must cost nothing";

  std::this_thread::sleep_until(stallStart + std::chrono::seconds(10));
  ASSERT_EQ(write(feeder, signal.data() + 44100, kSecondBytes),
            static_cast<ssize_t>(kSecondBytes));
  PumpUntilReturned(2);
  ASSERT_EQ(returned.size(), 2u) << "capture must go on after the stall";
  EXPECT_EQ(std::memcmp(second.memory.data(), signal.data() + 44100, kSecondBytes), 0)
      << "the audio after the stall is captured";
  EXPECT_NE(journal.WaitFor("capture device default back after", std::chrono::seconds(5)), "")
      << journal.All();
  std::vector<WAVEHDR*> back;
  EXPECT_EQ(device->Reset(&back), MMSYSERR_NOERROR);
  close(feeder);
}

// A source that ends, and then cannot be opened again. ALSA's file plugin at the end of its
// input (a file at its end, a pipe whose writer has gone) goes on handing back frames it did
// not fill as fast as they are read: they are no audio, never written over the ring, and the
// device is lost as one that delivers nothing. It is then retried every 0.5 s at no CPU cost,
// each retry counted, not written.
TEST_F(WaveInTest, ASourceThatEndsIsLostAndRetriedQuietly) {
  struct Case {
    const char* what;
    bool pipe;
    const char* line;
  };
  const Case cases[] = {
      {"pipe without a writer", true, "capture device default lost: no audio for 2."},
      {"file at its end", false, "capture device default lost: no audio for 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::JournalCapture journal;
    returned.clear();
    const auto signal = Ramp(44100 + 22050);
    if (c.pipe) {
      const std::string fifo = dir.Path() + "/ending.fifo";
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      const int feeder = open(fifo.c_str(), O_RDWR);
      ASSERT_GE(feeder, 0);
      ASSERT_GT(fcntl(feeder, F_SETPIPE_SZ, 1 << 20), 200000);
      ASSERT_EQ(write(feeder, signal.data(), signal.size() * 2),
                static_cast<ssize_t>(signal.size() * 2));
      CaptureHome::Get().Use(fifo);
      std::unique_ptr<WaveIn> device = OpenDevice();
      close(feeder);  // the device's end is open: the pipe ends after its 1.5 s
      ASSERT_TRUE(device);
      device->SetPaceCheck(true);
      RunEndingSource(*device, journal, c.line);
    } else {
      CaptureFrom(signal);
      std::unique_ptr<WaveIn> device = OpenDevice();
      ASSERT_TRUE(device);
      device->SetPaceCheck(true);
      RunEndingSource(*device, journal, c.line);
    }
  }
}

// The pace check: a source much faster than real time is refused after its allowance and
// the device reopened, so that no more audio is taken than the clock allows; a source at real
// time with the jitter of a sound server (bursts, a pause and its catch-up) is not refused.
TEST_F(WaveInTest, AudioMuchFasterThanRealTimeIsRefusedButJitterIsNot) {
  {
    testsupport::JournalCapture journal;
    CaptureFrom(Ramp(44100 * 30));
    auto device = OpenDevice();
    ASSERT_TRUE(device);
    device->SetPaceCheck(true);
    std::vector<std::unique_ptr<Buffer>> buffers;
    for (int i = 0; i < 30; ++i) {
      buffers.push_back(std::make_unique<Buffer>(kSecondBytes));
      Queue(*device, *buffers.back());
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(device->Start(), MMSYSERR_NOERROR);
    PumpFor(std::chrono::seconds(3));
    std::vector<WAVEHDR*> back;
    EXPECT_EQ(device->Reset(&back), MMSYSERR_NOERROR);
    DropMessages();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t bytes = 0;
    for (auto& b : buffers) bytes += b->header.dwBytesRecorded;
    const double seconds = static_cast<double>(bytes) / kSecondBytes;
    EXPECT_GE(device->RefusedCount(), 1u);
    EXPECT_LE(seconds, WaveIn::kPaceAllowance.count() + wall * 1.1 + 0.2)
        << "no more audio than the clock allows may be taken";
    EXPECT_NE(journal.WaitFor("faster than real time", std::chrono::seconds(1)), "")
        << journal.All();
  }
  {
    // Real time in quarter seconds, with a 1.5 s pause made up at once, as a server catching up.
    const std::string fifo = dir.Path() + "/paced.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int feeder = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(feeder, 0);
    ASSERT_GT(fcntl(feeder, F_SETPIPE_SZ, 1 << 20), 200000);
    CaptureHome::Get().Use(fifo);
    auto device = OpenDevice();
    ASSERT_TRUE(device);
    device->SetPaceCheck(true);
    std::vector<std::unique_ptr<Buffer>> buffers;
    for (int i = 0; i < 8; ++i) {
      buffers.push_back(std::make_unique<Buffer>(kSecondBytes));
      Queue(*device, *buffers.back());
    }
    ASSERT_EQ(device->Start(), MMSYSERR_NOERROR);
    const auto quarter = Ramp(11025);
    std::thread feed([&] {
      const auto start = std::chrono::steady_clock::now();
      for (int q = 0; q < 24; ++q) {
        if (q >= 8 && q < 14) continue;  // the pause; its audio follows at once at q = 14
        const int chunks = q == 14 ? 7 : 1;
        std::this_thread::sleep_until(start + q * std::chrono::milliseconds(250));
        for (int k = 0; k < chunks; ++k) {
          [[maybe_unused]] ssize_t n = write(feeder, quarter.data(), quarter.size() * 2);
        }
      }
    });
    PumpUntilReturned(6);
    feed.join();
    EXPECT_EQ(returned.size(), 6u);
    EXPECT_EQ(device->RefusedCount(), 0u) << "the jitter of a real source must not be refused";
    // The device waits in a read of the empty pipe: the end of the stream lets it out.
    close(feeder);
    std::vector<WAVEHDR*> back;
    EXPECT_EQ(device->Reset(&back), MMSYSERR_NOERROR);
  }
}

}  // namespace
