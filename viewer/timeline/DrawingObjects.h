#pragma once
// The brushes, pens and fonts that every window of the viewer shares. The program makes them
// once at start-up and hands them to its windows through the viewer's state; the windows only
// borrow them while painting. A window made without them (a test that needs none) paints
// nothing of its own.
#include <QBrush>
#include <QColor>
#include <QFont>
#include <QPen>
#include <memory>

namespace viewer {

// Colours, red first.
inline constexpr QRgb kBackgroundColour = qRgb(216, 196, 144);
inline constexpr QRgb kRulerColour = qRgb(151, 137, 101);
inline constexpr QRgb kStripColour = qRgb(80, 80, 80);
inline constexpr QRgb kStripWaveColour = qRgb(220, 220, 220);
inline constexpr QRgb kCursorColour = qRgb(200, 200, 200);
inline constexpr QRgb kStartCursorColour = qRgb(255, 255, 0);
inline constexpr QRgb kRulerPenColour = qRgb(255, 255, 255);
inline constexpr QRgb kWaveformColour = qRgb(0, 200, 128);

// Font heights are character heights in pixels; weights on the 100..900 scale.
inline constexpr int kSpanFontHeight = 11;
inline constexpr int kButtonFontHeight = 14;
inline constexpr int kDateTimeFontHeight = 26;
inline constexpr int kRulerFontHeight = 10;
inline constexpr int kNormalWeight = 400;
inline constexpr int kDateTimeWeight = 600;
// The one face that is named; the metric-compatible Liberation Sans stands in for it on Linux.
inline constexpr const char* kDateTimeFace = "arial";
inline constexpr const char* kLiberationSans = "Liberation Sans";
inline constexpr const char* kSansSerif = "sans-serif";

struct DrawingObjects {
  QBrush BackgroundBrush;
  QBrush RulerBrush;
  QBrush BlackBrush;  // the stock black brush
  QBrush WhiteBrush;  // the stock white brush (the display's selection fill)
  QBrush StripBrush;
  QBrush StripWaveBrush;
  QBrush CursorBrush;
  QFont SpanFont;
  QFont ButtonFont;
  QFont DateTimeFont;
  QFont RulerFont;
  QPen StartCursorPen;
  QPen RulerPen;
  QPen WaveformPen;
};

// Needs the QGuiApplication (fonts).
std::unique_ptr<DrawingObjects> CreateDrawingObjects();

// A font of this system's kind: swiss family, default pitch, the face when one is named.
QFont MakeFont(int height, int weight, const char* face);

}  // namespace viewer
