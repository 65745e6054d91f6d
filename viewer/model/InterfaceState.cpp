/*
 * Turns a span button's id into minutes across the display, which at 600 columns equals tenths per
 * column: 60 minutes give 60 tenths each.
 */
#include "viewer/model/InterfaceState.h"

namespace viewer {
namespace {

constexpr int kStartSpanMinutes = 1;
constexpr int kDaySpanMinutes = 1440;
constexpr int kHourSpanMinutes = 60;
constexpr int kTenMinuteSpanMinutes = 10;

}  // namespace

int SpanMinutesOf(int spanButtonId) {
  switch (spanButtonId) {
    case kDaySpanId:
      return kDaySpanMinutes;
    case kHourSpanId:
      return kHourSpanMinutes;
    case kTenMinuteSpanId:
      return kTenMinuteSpanMinutes;
    // kMinuteSpanId has no case and lands here.
    default:
      return kStartSpanMinutes;
  }
}

}  // namespace viewer
