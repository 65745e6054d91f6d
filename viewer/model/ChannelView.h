#pragma once
// Where the channel's time line stands on screen: the start position (where playback starts,
// with its wall-clock time and its column), the current position (the play head) with its
// column, what the device has played since the start, and the mouse gestures under way on the
// display (a selection) and on the ruler (a drag of the time line). Plain values; the channel
// moves them.
#include <cstdint>

#include "viewer/model/ChannelGeometry.h"
#include "viewer/model/RingValue.h"

namespace viewer {

struct ChannelView {
  RingValue startPos{0, kRingTenths};
  int64_t startTime = 0;  // FILETIME at startPos
  RingValue currentPos{0, kRingTenths};
  int currentX = 0;
  int startX = 0;
  // Tenths played since startPos (the device's count less playedBase).
  int playedTenths = 0;
  int playedBase = 0;

  // A selection by mouse on the display.
  bool selecting = false;
  bool startIsMoving = false;  // the end under the pointer is selStart (else selEnd)
  int lastSelectX = 0;
  int autoScroll = 0;     // columns per refresh past an edge of the display, signed
  int64_t pressTime = 0;  // FILETIME of the press
  bool resumeAfterSelect = false;

  // The start position as the viewer placed it when the channel opened (-1: the operator has
  // chosen one since, or none was placed): while it stands there the start moves on with a
  // view that follows the live edge.
  int32_t placedStart = -1;

  // The keyboard's In has marked the selection's start: the nudges leave an empty selection
  // where it is (instead of keeping it on the start position), so that Out selects from it.
  bool markedIn = false;

  // A drag of the time line on the ruler.
  bool draggingStart = false;
  int dragX = 0;
  bool savedPlaying = false;
  bool savedCursorVisible = false;

  // The tenth shown in display column x at `span` minutes across the display.
  RingValue PositionOfColumn(int x, int span) const {
    return currentPos.plus(int64_t{x - currentX} * span);
  }
  // The tenth of display column 0.
  RingValue LeftEdge(int span) const { return currentPos.minus(int64_t{currentX} * span); }
  // The display column that shows tenth t, off the display where t lies outside it: whole
  // columns of t's shortest distance from the current position.
  int ColumnOf(const RingValue& t, int span) const {
    return t.signedDistance(currentPos) / span + currentX;
  }
  // The peak entry of the current position, counted around the ring (one entry a column).
  int32_t CurrentEntry(int span) const { return currentPos.scaledDown(span).value; }
  // The peak entry display column x shows, counted from entry 0 of the current position's
  // block: below 0 or from kEntriesPerBlock on it lies in a block before or after that one.
  int64_t EntryOfColumn(int x, int span) const {
    return int64_t{x} + CurrentEntry(span) % kEntriesPerBlock - currentX;
  }
};

}  // namespace viewer
