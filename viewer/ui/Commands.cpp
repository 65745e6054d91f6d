#include "viewer/ui/Commands.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "archive/ArchiveLayout.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/ViewerHost.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/ViewerState.h"
#include "viewer/ui/GoToDialog.h"
#include "viewer/ui/KeyboardMap.h"

namespace viewer {
namespace {

constexpr int kFirstChannelButtonId = kPlayerButtonId;          // 726
constexpr int kLastChannelButtonId = kPlayerButtonId + kMaxChannels - 1;  // 733
constexpr int kChannelNumberBase = kPlayerButtonId - 1;         // channel n has id 725 + n

// The user-defined control on which the recorder opens its recording volume control.

constexpr const char* kRecorderNotRunningText = "Contact technical support for assistance";
constexpr const char* kRecorderNotRunningCaption = "Recorder service not running";
constexpr const char* kAboutCaption = "Velmora 2";
constexpr const char* kAboutText = "Version 2.03";

// Remembers the transport button drawn as active and repaints the old and the new one. The
// channel does it when it exists; without one the state still changes.
void SetActiveTransport(ViewerState& state, int id) {
  if (state.channel != nullptr) {
    state.channel->SetActiveTransport(id);
    return;
  }
  const int previous = state.ui.ActiveTransportId;
  state.ui.ActiveTransportId = id;
  if (ViewerHost* host = state.host) {
    if (previous != 0) host->InvalidateControl(previous);
    if (id != 0) host->InvalidateControl(id);
  }
}

void EnableControls(const ViewerState& state, std::initializer_list<int> ids, bool enable) {
  if (state.host == nullptr) return;
  for (int id : ids) state.host->EnableControl(id, enable);
}

void ShowWindows(const ViewerState& state, std::initializer_list<Wnd> windows, bool show) {
  if (state.host == nullptr) return;
  for (Wnd w : windows) state.host->ShowWindow(w, show);
}

void InvalidateControl(const ViewerState& state, int id) {
  if (state.host != nullptr) state.host->InvalidateControl(id);
}

void RefreshView(const ViewerState& state) {
  if (state.channel != nullptr) state.channel->RefreshView();
}

// Pressing a channel button switches that channel on; pressing the lit one switches it off.
void ChannelButton(ViewerState& state, int id) {
  InterfaceState& ui = state.ui;
  LoggerChannel* channel = state.channel;
  const int old = ui.SelectedChannelId;
  ui.SelectedChannelId = id == old ? 0 : id;

  if (old != 0) {
    InvalidateControl(state, old);
    // (void): the reader's close fails on nothing the channel still needs; it goes either way.
    if (channel != nullptr) (void)channel->CloseChannel();
    SetActiveTransport(state, 0);
    EnableControls(state, {kStopId, kPlayId, kPauseId, kTimecallId}, false);
  }
  if (ui.SelectedChannelId != 0) {
    InvalidateControl(state, ui.SelectedChannelId);
    if (channel != nullptr) {
      // (void): an unreadable first minute plays as silence (the feed retries it); a path too
      // long for the archive's format leaves the channel open on an empty view.
      (void)channel->OpenChannel(ui.SelectedChannelId - kChannelNumberBase);
      // The Recorder lamp watches the recorder of the logger now shown (within its second).
      state.loggerNumber = channel->ShownLogger();
      // A recording shorter than the span is shown from its start; a longer one ends at the
      // display's right end (the view would otherwise start on the empty time after the start).
      channel->PlaceViewAtOpen();
    }
    SetActiveTransport(state, kStopId);
    // Pause stays disabled until Play.
    EnableControls(state, {kStopId, kPlayId, kTimecallId}, true);
    ShowWindows(state, {Wnd::StartCursor, Wnd::PostviewStartCursor}, true);
  } else {
    ShowWindows(state, {Wnd::CurrentCursor, Wnd::StartCursor, Wnd::PostviewStartCursor}, false);
  }
  RefreshView(state);
}

void Stop(ViewerState& state) {
  if (state.channel != nullptr) {
    state.channel->Stop();
    return;
  }
  state.ui.Paused = false;
  SetActiveTransport(state, kStopId);
  EnableControls(state, {kPauseId}, false);
  ShowWindows(state, {Wnd::CurrentCursor}, false);
}

void PauseCommand(ViewerState& state) {
  if (state.ui.Paused) {
    state.ui.Paused = false;
    // A device that fails to go on leaves the transport stopped, as Stop does.
    if (state.channel != nullptr && !state.channel->Resume()) state.channel->Stop();
  } else {
    if (state.channel != nullptr) state.channel->Pause();
    state.ui.Paused = true;
  }
  InvalidateControl(state, kPauseId);
}

void Play(ViewerState& state) {
  // While paused only Pause (again) or Stop lets the audio go on.
  if (state.ui.Paused) return;
  // Nothing to play into: the box has said so, and the transport stays as it is (stopped).
  if (state.channel != nullptr && !state.channel->Resume()) return;
  SetActiveTransport(state, kPlayId);
  EnableControls(state, {kPauseId}, true);
  ShowWindows(state, {Wnd::CurrentCursor}, true);
}

void ChooseSpan(ViewerState& state, int id) {
  InterfaceState& ui = state.ui;
  const int previous = ui.SpanButtonId;
  ui.SpanButtonId = id;
  InvalidateControl(state, previous);
  InvalidateControl(state, id);
  const int previousSpan = ui.SpanMinutes;
  ui.SpanMinutes = SpanMinutesOf(id);
  if (state.channel != nullptr) {
    state.channel->PlaceViewForSpan(previousSpan);
    // Even the span already chosen empties the cache, which then refills at the span.
    state.channel->FlushPeakCache();
  }
}

void Step(ViewerState& state, int minutes) {
  if (state.channel == nullptr) return;
  state.channel->StepMinutes(minutes);
  state.channel->RefreshView();
}

void Timecall(ViewerState& state) {
  state.ui.TimecallsOn = !state.ui.TimecallsOn;
  InvalidateControl(state, kTimecallId);
  // The queued audio is rebuilt under the new setting.
  if (state.channel != nullptr) state.channel->RestartFromStart();
}

constexpr const char* kNoVolumeControlCaption = "No recording volume control";

std::string NoVolumeControlText() {
  return std::string("The recorder opens the recording volume control \"") +
         platform::kRecordingVolumeProgram +
         "\", which is not installed on this machine (it was looked for along PATH).\n\n"
         "Install it (apt-get install " + platform::kRecordingVolumeProgram +
         "), or set the recording level with alsamixer.";
}

// Asks the recorder service to open the recording volume control.
void Recorder(const ViewerState& state) {
  ViewerHost* host = state.host;
  const std::string& root = state.root;
  // The services are reached in the archive root; without a usable root there is no manager to
  // ask, and nothing is shown.
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) return;

  namespace svc = platform::service;
  svc::SERVICE_STATUS status;
  const std::string service = svc::RecorderServiceName(state.loggerNumber.load());
  if (svc::ControlService(root, service.c_str(), archive::kOpenVolumeControl, &status)) {
    // The recorder starts the volume control without a word when it is missing: said here.
    if (host != nullptr && platform::FindProgram(platform::kRecordingVolumeProgram).empty()) {
      host->ShowMessage(NoVolumeControlText(), kNoVolumeControlCaption, MessageIcon::Error);
    }
    return;
  }
  switch (svc::GetLastError()) {
    case svc::ERROR_SERVICE_DOES_NOT_EXIST:
    case svc::ERROR_SERVICE_NOT_ACTIVE:
    case svc::ERROR_SERVICE_REQUEST_TIMEOUT:
    case svc::ERROR_ACCESS_DENIED:
      if (host != nullptr) {
        host->ShowMessage(kRecorderNotRunningText, kRecorderNotRunningCaption, MessageIcon::Error);
      }
      return;
    default:
      // The service answered but refused the control: not reported.
      return;
  }
}

void About(const ViewerState& state) {
  if (ViewerHost* host = state.host) {
    host->ShowMessage(std::string(kAboutText) + "\n\nKeys:\n" + KeyboardHelp(), kAboutCaption,
                      MessageIcon::Information);
  }
}

}  // namespace

void OnCommand(ViewerState& state, int controlId) {
  if (controlId >= kFirstChannelButtonId && controlId <= kLastChannelButtonId) {
    ChannelButton(state, controlId);
    return;
  }
  switch (controlId) {
    case kStopId:
      Stop(state);
      break;
    case kPauseId:
      PauseCommand(state);
      break;
    case kPlayId:
      Play(state);
      break;
    case kDaySpanId:
    case kHourSpanId:
    case kTenMinuteSpanId:
    case kMinuteSpanId:
      ChooseSpan(state, controlId);
      break;
    case kMoveLeftId:
      Step(state, -state.ui.SpanMinutes);
      break;
    case kMoveRightId:
      Step(state, state.ui.SpanMinutes);
      break;
    case kSaveToClipboardId:
      RunClipboardExport(state, state.mainWindow);
      break;
    case kSaveToFileId:
      SaveSelectionToFile(state, state.mainWindow);
      break;
    case kTimecallId:
      Timecall(state);
      break;
    case kRecorderButtonId:
      Recorder(state);
      break;
    case kAboutMenuId:
      About(state);
      break;
    case kGoToId:
      RunGoToDialog(state, state.mainWindow);
      break;
    default:
      break;
  }
}

void OnTimer(ViewerState& state, int timerId) {
  LoggerChannel* channel = state.channel;
  if (channel == nullptr) return;
  if (timerId == kRefreshTimerId) {
    channel->RefreshView();
  } else if (timerId == kLiveTimerId) {
    channel->PollLivePosition();
  }
}

}  // namespace viewer
