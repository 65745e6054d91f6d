#pragma once
// Velcap2: the recorder as a service or as a plain program. The entry point first tries the
// service dispatcher; started as the service it reports itself running and runs the main loop
// on the service thread, while the dispatcher's thread answers controls. Otherwise the main
// loop runs directly. The main loop makes the hidden window "Velmora 2 Recorder" of class
// "RecorderClass", creates the one RecorderChannel and pumps messages until the window is
// closed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "archive/ArchiveFormat.h"
#include "platform/Journal.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "platform/RefPtr.h"
#include "platform/ServiceControl.h"
#include "platform/WaveIn.h"
#include "recorder/EventReporter.h"

namespace recorder {

class RecorderChannel;

constexpr const char* kRecorderClassName = "RecorderClass";
constexpr const char* kRecorderWindowTitle = "Velmora 2 Recorder";
// The dispatch table's and control handler's name; an own-process service is reached by its
// registered name ("Velmora2") instead.
constexpr const char* kDispatchTableName = "Pulsebank";
// The shortest time between two volume controls started by control 128
// (archive::kOpenVolumeControl).
constexpr std::chrono::seconds kVolumeControlInterval{3};
constexpr uint32_t kStopCheckPoint = 1;
constexpr uint32_t kStopWaitHintMs = 5000;
// The logger recorded without --logger.
constexpr uint32_t kRecorderLogger = 1;
// While the channel is idle (no sound card could be opened) it is set up again this often, so
// that a card plugged in later is recorded without a restart.
constexpr uintptr_t kIdleRetryTimer = 1;
constexpr std::chrono::milliseconds kIdleRetryInterval{2000};
// Every second the main loop brings systemd's status line up to date and, while the capture
// thread shows life, tells systemd's watchdog that it runs (WATCHDOG=1; the unit's
// WatchdogSec= restarts a recorder whose main loop hangs). A capture thread that has not come
// back from the driver for kCaptureHangLimit stops the pings too, so that systemd restarts a
// recorder that can no longer record.
constexpr uintptr_t kStatusTimer = 2;
constexpr std::chrono::milliseconds kStatusInterval{1000};
constexpr std::chrono::seconds kCaptureHangLimit{20};

// Where the recorder records: the archive root, the ALSA capture device and the logger, settled
// from the command line and the configuration before the entry point runs.
struct RecorderSettings {
  std::string root;
  std::string device = "default";
  EventSettings events;  // dead air and the like
  std::string signingKey;  // signing_key: signs the hash chain's head; empty: unsigned
  int logger = 1;
  std::string loggerName;  // for the journal and the status line of an identified logger
  // The journal's lines and the status line name the logger (a recorder started with --logger,
  // or one of several configured loggers); logger 1 alone speaks as it always has.
  bool identified = false;
  int ringDays = archive::kRingDays;
  std::string ringDaysWhere;           // where ring_days was set, for messages
  bool convertRing = false;            // --convert-ring: the operator asks for a new ring length
  platform::CaptureChannels channels;  // the inputs of a multichannel device, if chosen
};

// "logger 2 (Off-air)": how an identified recorder names itself.
std::string LoggerIdentity(int logger, const std::string& name);

// The program's entry point: takes the archive's instance lock (a second recorder of the same
// archive exits at once with status 2 and a message on stderr), refuses an archive it cannot
// write (status 2 and a journal error: it would record nothing), then runs one RecorderService
// as the service or as a plain program. Returns the process's exit status.
int RecorderEntryPoint(const RecorderSettings& settings);

// Hands a buffer that the device returned (the lParam of MM_WIM_DATA) to the channel it
// carries, then drops the device's reference. Needs no service: each buffer knows its channel.
void HandReturnedBuffer(platform::LPARAM lParam);

// The recorder's state for the life of the process: the hidden window, the one channel, the
// service status, the status line and the reports. Made by the entry point and passed by
// reference. The window and the stop request are read by the control handler on the
// dispatcher's thread; everything else belongs to one thread each (the volume control's state
// to the dispatcher's, the rest to the window's).
class RecorderService {
 public:
  // lock: the archive's instance lock, re-checked once a second (a lock file deleted from under
  // the recorder is made again and said in the journal at once); may be null.
  explicit RecorderService(RecorderSettings settings,
                           platform::service::InstanceLock* lock = nullptr);
  RecorderService(const RecorderService&) = delete;
  RecorderService& operator=(const RecorderService&) = delete;

  // Enters the service dispatcher, or runs the main loop directly when the process was not
  // started as a service. The process's exit status.
  int Run();

  // The main loop: window, position key, channel, messages; 0 when it ends.
  int MainLoop();

  // Service main and control handler, called by the dispatcher.
  void ServiceMain();
  void ControlHandler(uint32_t control);

  // The hidden window's procedure.
  platform::LRESULT WindowProc(platform::HWND hwnd, uint32_t message, platform::WPARAM wParam,
                               platform::LPARAM lParam);

 private:
  [[nodiscard]] bool ReportStatus(uint32_t state, uint32_t win32ExitCode, uint32_t checkPoint,
                    uint32_t waitHint);
  void CloseRecorderWindow();
  platform::RefPtr<RecorderChannel> CreateChannel(platform::HWND window);
  std::string ComposeStatus() const;
  std::string ComposeState() const;
  void ShowStatusAndPing();
  void TakeBackAllBuffers(platform::HWND hwnd);
  void RetryIdleChannel(platform::HWND hwnd);
  void OpenVolumeControl();

  const RecorderSettings settings_;
  platform::service::InstanceLock* const lock_;
  // Written by the main loop, read by the control handler on the dispatcher's thread.
  std::atomic<platform::HWND> window_{0};
  std::atomic<bool> stopRequested_{false};  // a stop that came before the window existed
  // Set by the service main when it registers the handler (before any control can come).
  platform::service::SERVICE_STATUS_HANDLE statusHandle_ = 0;
  std::atomic<uint32_t> serviceState_{platform::service::SERVICE_STOPPED};
  platform::RefPtr<RecorderChannel> channel_;  // the main loop's reference; window thread only
  // The window thread's reports: a device that does not open at start (retried every 2 s), a
  // capture thread stuck in the driver; and the status line last sent.
  platform::journal::RateLimited noDeviceReport_{platform::journal::Priority::kError,
                                                 std::chrono::seconds(60), std::chrono::hours(1)};
  bool captureHangTold_ = false;
  // The open device stopped delivering (told in the events file as input-lost, input-back when
  // it delivers again): the time it cost shows as lost input, not as an outage.
  bool inputLost_ = false;
  void NoteInputState(bool capturing);
  std::string statusShown_;
  // Control 128's volume control: the one started last and when (dispatcher thread only).
  platform::ProcessHandle volumeControl_;
  std::chrono::steady_clock::time_point volumeControlStart_;
  bool volumeControlStarted_ = false;
  platform::journal::RateLimited volumeControlRefused_{platform::journal::Priority::kInfo};
};

}  // namespace recorder
