#pragma once
// The common ground of the viewer's own window classes on Qt: a window name (the object name),
// a class name, a control id, a class background and an optional client edge, and the two
// kinds of invalidation the viewer uses. An invalidation "with erase" has the class background
// painted under the next paint; one "without erase" lets the paint draw over what the window
// already shows (the date box relies on it). Areas that the system uncovers are always erased.
#include <QRect>
#include <QRegion>
#include <QWidget>

class QPainter;
class QPaintEvent;

namespace viewer {

struct DrawingObjects;

// Which shared brush a window class erases with; None paints nothing under the window's own
// paint, so whatever lies behind it shows through.
enum class ClassBackground { None, Black, Background, Ruler, Strip, Cursor };

class ChildWindow : public QWidget {
 public:
  // The client edge is the sunken two-pixel border of an "extra style client edge" window. The
  // client area inside it is a widget of its own, so that children are clipped to it as they
  // are to a client area, and every coordinate the window's procedure sees is a client one.
  static constexpr int kClientEdge = 2;

  // drawing: the shared brushes, pens and fonts (null: the window paints nothing of its own).
  ChildWindow(QWidget* parent, const DrawingObjects* drawing, const char* className,
              const char* windowName, int controlId, ClassBackground background, bool clientEdge);
  ChildWindow(const ChildWindow&) = delete;
  ChildWindow& operator=(const ChildWindow&) = delete;

  const char* ClassName() const { return className_; }
  const DrawingObjects* Drawing() const { return drawing_; }
  int ControlId() const { return controlId_; }

  // The widget that is the client area (the window itself without a client edge): the parent
  // of the window's children.
  QWidget* Surface() const { return surface_; }
  // The client rectangle, at (0, 0).
  QRect ClientRect() const { return QRect(QPoint(0, 0), surface_->size()); }
  int ClientHeight() const { return surface_->height(); }

  // Invalidates a rectangle of the client area (the whole of it without a rectangle).
  void InvalidateClient(const QRect& client, bool erase);
  void InvalidateClient(bool erase) { InvalidateClient(ClientRect(), erase); }
  // The whole client area and those of all the window classes inside it. (Qt repaints a window
  // that paints all its own pixels only when it is invalidated itself.)
  void InvalidateWithChildren(bool erase);

  // The window's place in its parent's client area; the client area follows.
  void Place(int x, int y, int width, int height);

  // The widget with that control id among the children of parent (direct children only).
  static QWidget* FindControl(const QWidget* parent, int controlId);

  // The client area's paint: the painter is clipped to the update region and update is its
  // bounding rectangle (both in client coordinates).
  void PaintClientArea(QPaintEvent* event);

 protected:
  virtual void PaintClient(QPainter& dc, const QRect& update) = 0;

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void PaintClientEdge(QPainter& dc) const;

  const DrawingObjects* drawing_;
  const char* className_;
  int controlId_;
  ClassBackground background_;
  QWidget* surface_;
  QRegion noEraseRegion_;  // client coordinates: invalidated without erase since the last paint
  bool painted_ = false;   // before the first paint there is nothing to draw over
};

// The brush of a class background among the drawing objects (null without them, and for None).
const QBrush* ClassBrush(const DrawingObjects* drawing, ClassBackground background);

}  // namespace viewer
