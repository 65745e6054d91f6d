#include "viewer/timeline/ChildWindow.h"

#include <QPaintEvent>
#include <QPainter>
#include <QVariant>

#include "viewer/timeline/DrawingObjects.h"

namespace viewer {
namespace {

constexpr const char* kControlIdProperty = "controlId";

// The sunken edge's four shades: outer shadow and highlight, inner dark shadow and light.
constexpr QRgb kEdgeShadow = qRgb(128, 128, 128);
constexpr QRgb kEdgeHighlight = qRgb(255, 255, 255);
constexpr QRgb kEdgeDarkShadow = qRgb(64, 64, 64);
constexpr QRgb kEdgeLight = qRgb(212, 208, 200);

// The client area of a window with a client edge: paints through its window's class.
class ClientSurface final : public QWidget {
 public:
  explicit ClientSurface(ChildWindow* window) : QWidget(window), window_(window) {}

 protected:
  void paintEvent(QPaintEvent* event) override { window_->PaintClientArea(event); }

 private:
  ChildWindow* window_;
};

}  // namespace

const QBrush* ClassBrush(const DrawingObjects* d, ClassBackground background) {
  if (!d) return nullptr;
  switch (background) {
    case ClassBackground::Black:
      return &d->BlackBrush;
    case ClassBackground::Background:
      return &d->BackgroundBrush;
    case ClassBackground::Ruler:
      return &d->RulerBrush;
    case ClassBackground::Strip:
      return &d->StripBrush;
    case ClassBackground::Cursor:
      return &d->CursorBrush;
    case ClassBackground::None:
      break;
  }
  return nullptr;
}

ChildWindow::ChildWindow(QWidget* parent, const DrawingObjects* drawing, const char* className,
                         const char* windowName, int controlId, ClassBackground background,
                         bool clientEdge)
    : QWidget(parent),
      drawing_(drawing),
      className_(className),
      controlId_(controlId),
      background_(background),
      surface_(this) {
  setObjectName(QString::fromUtf8(windowName));
  setProperty(kControlIdProperty, controlId);
  setFocusPolicy(Qt::NoFocus);
  if (clientEdge) surface_ = new ClientSurface(this);
  // The window paints every pixel itself (its class background, then its contents), so Qt
  // neither clears it nor paints the parent under it; a window without a background lets what
  // lies behind it show through.
  const bool opaque = background != ClassBackground::None;
  setAttribute(Qt::WA_OpaquePaintEvent, opaque || clientEdge);
  surface_->setAttribute(Qt::WA_OpaquePaintEvent, opaque);
  surface_->setAutoFillBackground(false);
  setAutoFillBackground(false);
}

void ChildWindow::resizeEvent(QResizeEvent* event) {
  if (surface_ != this) {
    surface_->setGeometry(kClientEdge, kClientEdge, std::max(0, width() - 2 * kClientEdge),
                          std::max(0, height() - 2 * kClientEdge));
  }
  QWidget::resizeEvent(event);
}

void ChildWindow::Place(int x, int y, int width, int height) {
  setGeometry(x, y, width, height);
  if (surface_ != this) {
    surface_->setGeometry(kClientEdge, kClientEdge, std::max(0, width - 2 * kClientEdge),
                          std::max(0, height - 2 * kClientEdge));
  }
}

void ChildWindow::InvalidateClient(const QRect& client, bool erase) {
  const QRect r = client.normalized().intersected(ClientRect());
  if (r.isEmpty()) return;
  if (erase) {
    noEraseRegion_ -= r;
  } else {
    noEraseRegion_ += r;
  }
  surface_->update(r);
}

void ChildWindow::InvalidateWithChildren(bool erase) {
  InvalidateClient(erase);
  for (QObject* object : surface_->children()) {
    if (auto* child = dynamic_cast<ChildWindow*>(object)) child->InvalidateWithChildren(erase);
  }
}

QWidget* ChildWindow::FindControl(const QWidget* parent, int controlId) {
  if (!parent) return nullptr;
  for (QObject* child : parent->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (!widget) continue;
    const QVariant id = widget->property(kControlIdProperty);
    if (id.isValid() && id.toInt() == controlId) return widget;
  }
  return nullptr;
}

void ChildWindow::PaintClientEdge(QPainter& dc) const {
  const int w = width();
  const int h = height();
  if (w < 4 || h < 4) return;
  // Outer ring: shadow on top and left, highlight on bottom and right.
  dc.fillRect(0, 0, w - 1, 1, QColor(kEdgeShadow));
  dc.fillRect(0, 0, 1, h - 1, QColor(kEdgeShadow));
  dc.fillRect(0, h - 1, w, 1, QColor(kEdgeHighlight));
  dc.fillRect(w - 1, 0, 1, h, QColor(kEdgeHighlight));
  // Inner ring: dark shadow on top and left, light on bottom and right.
  dc.fillRect(1, 1, w - 3, 1, QColor(kEdgeDarkShadow));
  dc.fillRect(1, 1, 1, h - 3, QColor(kEdgeDarkShadow));
  dc.fillRect(1, h - 2, w - 2, 1, QColor(kEdgeLight));
  dc.fillRect(w - 2, 1, 1, h - 2, QColor(kEdgeLight));
}

void ChildWindow::paintEvent(QPaintEvent* event) {
  if (surface_ != this) {
    QPainter dc(this);
    PaintClientEdge(dc);
    return;
  }
  PaintClientArea(event);
}

void ChildWindow::PaintClientArea(QPaintEvent* event) {
  QPainter dc(surface_);
  const QRegion region = event->region();
  // The class background goes under everything that was not invalidated without erase.
  const QRegion erase = painted_ ? region - noEraseRegion_ : region;
  noEraseRegion_ = QRegion();
  painted_ = true;
  if (const QBrush* brush = ClassBrush(drawing_, background_)) {
    for (const QRect& r : erase) dc.fillRect(r, *brush);
  }
  const QRect update = region.boundingRect().intersected(ClientRect());
  if (!update.isEmpty()) PaintClient(dc, update);
}

}  // namespace viewer
