/*
 * Builds two cursor lines that ignore the mouse: one paints its own dashes, the other leaves its
 * look to the background class given to ChildWindow.
 */
#include "viewer/timeline/CursorWindow.h"

#include <QPainter>

#include "viewer/timeline/DrawingObjects.h"

namespace viewer {

StartCursorWindow::StartCursorWindow(QWidget* parent, const DrawingObjects* drawing,
                                     const char* windowName, int controlId)
    : ChildWindow(parent, drawing, kStartCursorClass, windowName, controlId, ClassBackground::None,
                  false) {
  // Mouse events go to whatever lies beneath, so the line does not block clicks there.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StartCursorWindow::PaintClient(QPainter& dc, const QRect&) {
  if (!Drawing()) return;
  // A dotted line from the client's top to its bottom, end point excluded.
  const QColor colour = Drawing()->StartCursorPen.color();
  const int bottom = ClientHeight();
  // Dashes start at rows 0, 6, 12 and so on; a height of 8 cuts the second to 2 rows.
  for (int y = 0; y < bottom; y += kDotOn + kDotOff) {
    dc.fillRect(0, y, 1, std::min(kDotOn, bottom - y), colour);
  }
}

CursorWindow::CursorWindow(QWidget* parent, const DrawingObjects* drawing, const char* windowName,
                           int controlId)
    : ChildWindow(parent, drawing, kCursorClass, windowName, controlId, ClassBackground::Cursor,
                  false) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

}  // namespace viewer
