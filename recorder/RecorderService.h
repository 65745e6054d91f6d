#pragma once
// Velcap2: the recorder as a service or as a plain program. The entry point first tries the
// service dispatcher; started as the service it reports itself running and runs the main loop
// on the service thread, while the dispatcher's thread answers controls. Otherwise the main
// loop runs directly. The main loop makes the hidden window "Velmora 2 Recorder" of class
// "RecorderClass", creates the one RecorderChannel and pumps messages until the window is
// closed.
#include <chrono>
#include <cstdint>
#include <string>

#include "archive/ArchiveFormat.h"
#include "platform/MessageQueue.h"
#include "recorder/EventReporter.h"

namespace recorder {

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

// Where the recorder records: the archive root and the ALSA capture device, settled from the
// command line and the configuration before the entry point runs.
struct RecorderSettings {
  std::string root;
  std::string device = "default";
  EventSettings events;  // dead air and the like
};

// The program's entry point: takes the archive's instance lock (a second recorder of the same
// archive exits at once with status 2 and a message on stderr), then runs as the service or
// as a plain program. Returns the process's exit status.
int RecorderEntryPoint(const RecorderSettings& settings);

// The main loop: window, position key, channel, messages; 0 when it ends.
int RecorderMainLoop();

// Service main and control handler, called by the dispatcher.
void ServiceMain();
void ControlHandler(uint32_t control);

// The hidden window's procedure.
platform::LRESULT RecorderWindowProc(platform::HWND hwnd, uint32_t message,
                                     platform::WPARAM wParam, platform::LPARAM lParam);

}  // namespace recorder
