#pragma once
// The one-pixel-wide cursor windows over the waveform: the start position (a dotted yellow line
// with no background of its own, so the waveform shows through its gaps) and the current
// position (a solid light grey line that is nothing but its class background).
#include "viewer/timeline/ChildWindow.h"

namespace viewer {

inline constexpr const char* kStartCursorClass = "StartCursorClass";
inline constexpr const char* kCursorClass = "CursorClass";
inline constexpr const char* kStartCursorName = "StartPosition";
inline constexpr const char* kCurrentCursorName = "CurrentPosition";
inline constexpr const char* kPostviewStartCursorName = "PostviewStartPosition";

// The dotted pen's pattern: so many pixels on, then so many off, from the line's top.
inline constexpr int kDotOn = 3;
inline constexpr int kDotOff = 3;

class StartCursorWindow final : public ChildWindow {
 public:
  StartCursorWindow(QWidget* parent, const DrawingObjects* drawing, const char* windowName,
                    int controlId);

 protected:
  void PaintClient(QPainter& dc, const QRect& update) override;
};

class CursorWindow final : public ChildWindow {
 public:
  CursorWindow(QWidget* parent, const DrawingObjects* drawing, const char* windowName,
               int controlId);

 protected:
  void PaintClient(QPainter&, const QRect&) override {}
};

}  // namespace viewer
