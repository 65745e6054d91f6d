#pragma once
// The marks of what the recorder noticed on air, drawn over the waveform windows and along the
// ruler: dead air in red, a stuck level in violet, clipping in yellow. A stretch marks every
// column it touches, so that at the Day span (144 s a column) a 10 s silence still shows, where
// the sampled peak entries may not.
#include <QColor>
#include <QRect>

class QPainter;

namespace viewer {

class LoggerChannel;

inline constexpr QRgb kDeadAirMarkColour = qRgb(230, 40, 40);
inline constexpr QRgb kStuckMarkColour = qRgb(190, 70, 230);
inline constexpr QRgb kClippingMarkColour = qRgb(255, 210, 0);
// Loudness off its target: too loud in orange, too quiet in blue.
inline constexpr QRgb kLoudnessHighMarkColour = qRgb(255, 120, 20);
inline constexpr QRgb kLoudnessLowMarkColour = qRgb(40, 120, 255);
inline constexpr int kMarkWashAlpha = 70;  // the trace stays readable through the wash
inline constexpr int kMarkBarRows = 3;

// Marks columns update.left() .. update.right() of a window whose column x shows display column
// x + o: with `wash`, a translucent wash over the client's full height; always a solid bar of
// kMarkBarRows rows from row barTop. Nothing without an open channel.
void PaintEventMarks(const LoggerChannel* channel, QPainter& dc, const QRect& client,
                     const QRect& update, int o, bool wash, int barTop);

}  // namespace viewer
