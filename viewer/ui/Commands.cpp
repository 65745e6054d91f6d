#include "viewer/ui/Commands.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "archive/ArchiveLayout.h"
#include "platform/ServiceControl.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/model/LoggerChannel.h"
#include "viewer/model/ViewerHost.h"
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
void SetActiveTransport(int id) {
  if (TheChannel != nullptr) {
    TheChannel->SetActiveTransport(id);
    return;
  }
  const int previous = ActiveTransportId;
  ActiveTransportId = id;
  if (ViewerHost* host = TheHost()) {
    if (previous != 0) host->InvalidateControl(previous);
    if (id != 0) host->InvalidateControl(id);
  }
}

void EnableControls(std::initializer_list<int> ids, bool enable) {
  ViewerHost* host = TheHost();
  if (host == nullptr) return;
  for (int id : ids) host->EnableControl(id, enable);
}

void ShowWindows(std::initializer_list<Wnd> windows, bool show) {
  ViewerHost* host = TheHost();
  if (host == nullptr) return;
  for (Wnd w : windows) host->ShowWindow(w, show);
}

void InvalidateControl(int id) {
  if (ViewerHost* host = TheHost()) host->InvalidateControl(id);
}

void RefreshView() {
  if (TheChannel != nullptr) TheChannel->RefreshView();
}

// Pressing a channel button switches that channel on; pressing the lit one switches it off.
void ChannelButton(int id) {
  const int old = SelectedChannelId;
  SelectedChannelId = id == old ? 0 : id;

  if (old != 0) {
    InvalidateControl(old);
    if (TheChannel != nullptr) TheChannel->CloseChannel();
    SetActiveTransport(0);
    EnableControls({kStopId, kPlayId, kPauseId, kTimecallId}, false);
  }
  if (SelectedChannelId != 0) {
    InvalidateControl(SelectedChannelId);
    if (TheChannel != nullptr) {
      TheChannel->OpenChannel(SelectedChannelId - kChannelNumberBase);
      // At a span longer than a minute the view would start on the empty time after the start.
      TheChannel->PlaceViewForSpan(SpanMinutes);
    }
    SetActiveTransport(kStopId);
    // Pause stays disabled until Play.
    EnableControls({kStopId, kPlayId, kTimecallId}, true);
    ShowWindows({Wnd::StartCursor, Wnd::PostviewStartCursor}, true);
  } else {
    ShowWindows({Wnd::CurrentCursor, Wnd::StartCursor, Wnd::PostviewStartCursor}, false);
  }
  RefreshView();
}

void Stop() {
  if (TheChannel != nullptr) TheChannel->ReturnToStart();
  Paused = false;
  SetActiveTransport(kStopId);
  RefreshView();
  EnableControls({kPauseId}, false);
  ShowWindows({Wnd::CurrentCursor}, false);
}

void PauseCommand() {
  if (Paused) {
    if (TheChannel != nullptr) TheChannel->Resume();
    Paused = false;
  } else {
    if (TheChannel != nullptr) TheChannel->Pause();
    Paused = true;
  }
  InvalidateControl(kPauseId);
}

void Play() {
  // While paused only Pause (again) or Stop lets the audio go on.
  if (Paused) return;
  if (TheChannel != nullptr) TheChannel->Resume();
  SetActiveTransport(kPlayId);
  EnableControls({kPauseId}, true);
  ShowWindows({Wnd::CurrentCursor}, true);
}

void ChooseSpan(int id) {
  const int previous = SpanButtonId;
  SpanButtonId = id;
  InvalidateControl(previous);
  InvalidateControl(id);
  const int previousSpan = SpanMinutes;
  SpanMinutes = SpanMinutesOf(id);
  if (TheChannel != nullptr) {
    TheChannel->PlaceViewForSpan(previousSpan);
    // Even the span already chosen empties the cache, which then refills at the span.
    TheChannel->FlushPeakCache();
  }
}

void Step(int minutes) {
  if (TheChannel == nullptr) return;
  TheChannel->StepMinutes(minutes);
  TheChannel->RefreshView();
}

void Timecall() {
  TimecallsOn = !TimecallsOn;
  InvalidateControl(kTimecallId);
  // The queued audio is rebuilt under the new setting.
  if (TheChannel != nullptr) TheChannel->RestartFromStart();
}

// Asks the recorder service to open the recording volume control.
void Recorder() {
  ViewerHost* host = TheHost();
  const std::string root = TheChannel ? TheChannel->root : archive::ArchiveRoot();
  // The services are reached in the archive root; without a usable root there is no manager to
  // ask, and nothing is shown.
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) return;

  namespace svc = platform::service;
  svc::SERVICE_STATUS status;
  if (svc::ControlService(root, svc::kRecorderServiceName, archive::kOpenVolumeControl, &status)) return;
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

void About() {
  if (ViewerHost* host = TheHost()) {
    host->ShowMessage(std::string(kAboutText) + "\n\nKeys:\n" + KeyboardHelp(), kAboutCaption,
                      MessageIcon::Information);
  }
}

}  // namespace

void OnCommand(int controlId) {
  if (controlId >= kFirstChannelButtonId && controlId <= kLastChannelButtonId) {
    ChannelButton(controlId);
    return;
  }
  switch (controlId) {
    case kStopId:
      Stop();
      break;
    case kPauseId:
      PauseCommand();
      break;
    case kPlayId:
      Play();
      break;
    case kDaySpanId:
    case kHourSpanId:
    case kTenMinuteSpanId:
    case kMinuteSpanId:
      ChooseSpan(controlId);
      break;
    case kMoveLeftId:
      Step(-SpanMinutes);
      break;
    case kMoveRightId:
      Step(SpanMinutes);
      break;
    case kSaveToClipboardId:
      RunClipboardExport(TheMainWindow());
      break;
    case kSaveToFileId:
      SaveSelectionToFile(TheMainWindow());
      break;
    case kTimecallId:
      Timecall();
      break;
    case kRecorderButtonId:
      Recorder();
      break;
    case kAboutMenuId:
      About();
      break;
    case kGoToId:
      RunGoToDialog(TheMainWindow());
      break;
    default:
      break;
  }
}

void OnTimer(int timerId) {
  if (TheChannel == nullptr) return;
  if (timerId == kRefreshTimerId) {
    TheChannel->RefreshView();
  } else if (timerId == kLiveTimerId) {
    TheChannel->PollLivePosition();
  }
}

}  // namespace viewer
