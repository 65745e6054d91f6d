#pragma once
// The band at the bottom of the main window that reads out the selection, or the moment being
// played (viewer/timeline/SelectionReadout.h says what).
#include "viewer/timeline/ChildWindow.h"
#include "viewer/timeline/ViewerState.h"

namespace viewer {

inline constexpr const char* kReadoutClass = "ReadoutClass";
inline constexpr const char* kReadoutName = "SelectionReadout";
inline constexpr QRgb kReadoutTextColour = qRgb(0, 0, 0);

class ReadoutWindow final : public ChildWindow {
 public:
  ReadoutWindow(QWidget* parent, const ViewerState& state);
  // The text last painted (tests).
  const QString& Shown() const { return shown_; }

 protected:
  void PaintClient(QPainter& dc, const QRect& update) override;

 private:
  const ViewerState& state_;
  QString shown_;
};

}  // namespace viewer
