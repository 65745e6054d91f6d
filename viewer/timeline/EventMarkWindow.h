#pragma once
// The marks of what the recorder noticed on air, drawn over the waveform windows and along the
// ruler: dead air in red, a stuck level in violet, clipping in yellow. A stretch marks every
// column it touches, so that at the Day span (144 s a column) a 10 s silence still shows, where
// the sampled peak entries may not.
#include <QColor>
#include <QFont>
#include <QRect>
#include <string>
#include <vector>

class QPainter;

namespace viewer {

class LoggerChannel;

inline constexpr QRgb kDeadAirMarkColour = qRgb(230, 40, 40);
inline constexpr QRgb kStuckMarkColour = qRgb(190, 70, 230);
inline constexpr QRgb kClippingMarkColour = qRgb(255, 210, 0);
// Loudness off its target: too loud in orange, too quiet in blue.
inline constexpr QRgb kLoudnessHighMarkColour = qRgb(255, 120, 20);
inline constexpr QRgb kLoudnessLowMarkColour = qRgb(40, 120, 255);
// What went on air differed from the reference programme (the on-air check), or repeated it.
inline constexpr QRgb kMismatchMarkColour = qRgb(0, 170, 170);
inline constexpr int kMarkWashAlpha = 70;  // the trace stays readable through the wash
inline constexpr int kMarkBarRows = 3;

// A stretch the waveform display can say the length of: dead air and the like ("dead air
// 47.2 s", " …" while it lasts), and minutes missing inside the recording ("missing 2 min").
// Columns [left, right) of the window, the whole stretch even where it reaches past the
// window's edges, so that a label stays put on its stretch as the view scrolls.
struct StretchLabel {
  int left = 0;
  int right = 0;
  std::string text;
  QRgb colour = 0;
  bool centred = false;  // centred on the stretch (missing minutes), else at its start
};
inline constexpr QRgb kMissingLabelColour = qRgb(220, 200, 150);
// The stretches touching columns [0, width) of a window whose column x shows display column
// x + o; none without an open channel.
std::vector<StretchLabel> StretchLabels(const LoggerChannel& channel, int o, int width);
// Draws those labels that fit on their stretch (with 4 columns to spare each side).
void PaintStretchLabels(const LoggerChannel* channel, QPainter& dc, const QRect& client, int o,
                        const QFont& font);

// Marks columns update.left() .. update.right() of a window whose column x shows display column
// x + o: with `wash`, a translucent wash over the client's full height; always a solid bar of
// kMarkBarRows rows from row barTop. Nothing without an open channel.
void PaintEventMarks(const LoggerChannel* channel, QPainter& dc, const QRect& client,
                     const QRect& update, int o, bool wash, int barTop);

}  // namespace viewer
