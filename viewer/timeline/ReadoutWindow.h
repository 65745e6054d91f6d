#pragma once
// The band at the bottom of the main window that reads out the selection, or the moment being
// played (viewer/timeline/SelectionReadout.h says what).
#include <QTimer>

#include "viewer/timeline/ChildWindow.h"
#include "viewer/timeline/SelectionReadout.h"
#include "viewer/timeline/ViewerState.h"

namespace viewer {

inline constexpr const char* kReadoutClass = "ReadoutClass";
inline constexpr const char* kReadoutName = "SelectionReadout";
inline constexpr QRgb kReadoutTextColour = qRgb(0, 0, 0);

// How long the band says what just happened before it reads out the selection again.
inline constexpr int kNoticeMs = 5'000;
inline constexpr int kErrorNoticeMs = 10'000;
inline constexpr QRgb kErrorNoticeColour = qRgb(160, 0, 0);

class ReadoutWindow final : public ChildWindow {
 public:
  ReadoutWindow(QWidget* parent, const ViewerState& state);
  // The text last painted (tests).
  const QString& Shown() const { return shown_; }
  // Shows `text` in place of the readout for kNoticeMs (kErrorNoticeMs, in dark red, for an
  // error); a later notice replaces it.
  void ShowNotice(const QString& text, bool error);
  // Invalidates the band (with erase) when what its readout depends on has changed since the
  // last time.
  void InvalidateIfChanged();

 protected:
  void PaintClient(QPainter& dc, const QRect& update) override;

 private:
  const ViewerState& state_;
  QString shown_;
  ReadoutKey shownKey_;  // what the readout last invalidated for depended on
  QString notice_;
  bool noticeIsError_ = false;
  QTimer* noticeTimer_ = nullptr;
};

}  // namespace viewer
