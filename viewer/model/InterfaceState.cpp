#include "viewer/model/InterfaceState.h"

namespace viewer {
namespace {

constexpr int kStartSpanMinutes = 1;
constexpr int kDaySpanMinutes = 1440;
constexpr int kHourSpanMinutes = 60;
constexpr int kTenMinuteSpanMinutes = 10;

}  // namespace

int SpanMinutes = kStartSpanMinutes;
int SpanButtonId = kMinuteSpanId;
int SelectedChannelId = 0;
int ActiveTransportId = 0;
bool Paused = false;
int TimecallsOn = 0;

int SpanMinutesOf(int spanButtonId) {
  switch (spanButtonId) {
    case kDaySpanId:
      return kDaySpanMinutes;
    case kHourSpanId:
      return kHourSpanMinutes;
    case kTenMinuteSpanId:
      return kTenMinuteSpanMinutes;
    default:
      return kStartSpanMinutes;
  }
}

void ResetInterfaceState() {
  SpanMinutes = kStartSpanMinutes;
  SpanButtonId = kMinuteSpanId;
  SelectedChannelId = 0;
  ActiveTransportId = 0;
  Paused = false;
  TimecallsOn = 0;
}

}  // namespace viewer
