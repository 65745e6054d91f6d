#pragma once
// The box under the waveform area that shows the local day of the week, date and time, to the
// tenth of a second, of the current position: the archive's time (the anchor startTime plus the
// tenths played), not the viewer's clock. It is repainted without erase about 40 times a
// second; only a change of the day clears it first.
#include <functional>

#include "viewer/timeline/ChildWindow.h"
#include "viewer/timeline/ViewerState.h"

namespace viewer {

inline constexpr const char* kDateTimeClass = "DateTimeClass";
inline constexpr const char* kDateTimeName = "DateTime";
inline constexpr int kDateTimeTextChars = 27;
inline constexpr QRgb kDateTimeTextColour = qRgb(255, 255, 255);
inline constexpr int kDayNameX = 4;
inline constexpr int kDateX = 65;
inline constexpr int kTimeX = 216;
inline constexpr int kDateTimeTextY = 4;

// The three texts of the box for an instant (UTC FILETIME), in the current time zone.
struct DateTimeTexts {
  int dayOfWeek = 0;
  char dayName[kDateTimeTextChars] = {};
  char date[kDateTimeTextChars] = {};
  char time[kDateTimeTextChars] = {};
};
DateTimeTexts FormatDateTime(int64_t fileTime);

class DateTimeWindow final : public ChildWindow {
 public:
  DateTimeWindow(QWidget* parent, ViewerState& state);

  // What a double click on the box does (the main window opens "Go To").
  void SetDoubleClickAction(std::function<void()> action) { doubleClick_ = std::move(action); }
  // Invalidates the box (without erase) when the tenth it shows has changed since the last time.
  void InvalidateIfChanged();
  // The day of the week last drawn, -1 before any (tests).
  int ShownWeekday() const { return shownWeekday_; }

 protected:
  void PaintClient(QPainter& dc, const QRect& update) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  ViewerState& state_;
  std::function<void()> doubleClick_;
  // The tenth last invalidated for (INT64_MIN: none, the box blank), and the day of the week
  // last drawn: the box is cleared when it changes.
  int64_t shownTenth_ = INT64_MIN;
  int shownWeekday_ = -1;
};

}  // namespace viewer
