#include "viewer/timeline/DrawingObjects.h"

#include <QStringList>

namespace viewer {

QFont MakeFont(int height, int weight, const char* face) {
  QFont font;
  // Swiss family. Where no face is named the system's swiss face is Arial, whose metric twin
  // Liberation Sans keeps captions such as "10Mn" inside their 30-pixel buttons; any other
  // sans-serif face stands in when it is missing.
  font.setStyleHint(QFont::SansSerif, QFont::PreferDefault);
  if (face && *face) {
    font.setFamilies({QString::fromLatin1(face), QString::fromLatin1(kLiberationSans),
                      QString::fromLatin1(kSansSerif)});
  } else {
    font.setFamilies({QString::fromLatin1(kLiberationSans), QString::fromLatin1(kSansSerif)});
  }
  font.setPixelSize(height);
  font.setWeight(static_cast<QFont::Weight>(weight));
  font.setItalic(false);
  font.setUnderline(false);
  font.setStrikeOut(false);
  font.setKerning(false);
  return font;
}

namespace {

// Width 0 is the one-pixel cosmetic pen.
QPen MakePen(Qt::PenStyle style, QRgb colour) {
  QPen pen{QColor(colour)};
  pen.setStyle(style);
  pen.setWidth(0);
  pen.setCosmetic(true);
  return pen;
}

}  // namespace

std::unique_ptr<DrawingObjects> CreateDrawingObjects() {
  auto d = std::make_unique<DrawingObjects>();
  d->BackgroundBrush = QBrush(QColor(kBackgroundColour));
  d->RulerBrush = QBrush(QColor(kRulerColour));
  d->BlackBrush = QBrush(Qt::black);
  d->WhiteBrush = QBrush(Qt::white);
  d->StripBrush = QBrush(QColor(kStripColour));
  d->StripWaveBrush = QBrush(QColor(kStripWaveColour));
  d->CursorBrush = QBrush(QColor(kCursorColour));
  d->SpanFont = MakeFont(kSpanFontHeight, kNormalWeight, nullptr);
  d->ButtonFont = MakeFont(kButtonFontHeight, kNormalWeight, nullptr);
  d->DateTimeFont = MakeFont(kDateTimeFontHeight, kDateTimeWeight, kDateTimeFace);
  d->RulerFont = MakeFont(kRulerFontHeight, kNormalWeight, nullptr);
  d->StartCursorPen = MakePen(Qt::DotLine, kStartCursorColour);
  d->RulerPen = MakePen(Qt::SolidLine, kRulerPenColour);
  d->WaveformPen = MakePen(Qt::SolidLine, kWaveformColour);
  return d;
}

}  // namespace viewer
