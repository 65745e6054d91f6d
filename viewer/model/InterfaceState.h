#pragma once
// The viewer's interface state beside the channel, touched on the GUI thread only: the commands
// set it, the buttons draw it, the channel reads the span and the timecall switch.
namespace viewer {

// Control ids of the viewer's windows and menu.
enum ControlId : int {
  kPlayerButtonId = 726,  // channel n has id 725 + n; only channel 1 exists
  kWaveformContainerId = 734,
  kStopId = 735,
  kPauseId = 736,
  kPlayId = 737,
  kDaySpanId = 738,
  kHourSpanId = 739,
  kTenMinuteSpanId = 740,
  kMinuteSpanId = 741,
  kMoveLeftId = 742,
  kMoveRightId = 743,
  kDateTimeId = 744,
  kDisplayId = 745,
  kCurrentCursorId = 746,
  kStartCursorId = 747,
  kRulerId = 748,
  kSaveToClipboardId = 749,
  kSaveToFileId = 750,
  kTimecallId = 751,
  kPreviewId = 752,
  kPostviewId = 753,
  kPostviewStartCursorId = 754,
  kRecorderButtonId = 755,
  kAboutMenuId = 40002,
  kGoToId = 40003,  // the "Go To" dialog (Ctrl+G, a double click on the date box)
};

// 738 "Day" -> 1440, 739 "Hour" -> 60, 740 "10Mn" -> 10, anything else -> 1.
int SpanMinutesOf(int spanButtonId);

struct InterfaceState {
  int SpanMinutes = 1;                // 1440, 60, 10 or 1 minutes across the 600-pixel display
  int SpanButtonId = kMinuteSpanId;   // the chosen span button
  int SelectedChannelId = 0;          // the channel button that is on, 0 when none
  int ActiveTransportId = 0;          // 735, 737 or 0
  bool Paused = false;
  int TimecallsOn = 0;

  // Back to the start-up values.
  void Reset() { *this = InterfaceState{}; }
};

}  // namespace viewer
