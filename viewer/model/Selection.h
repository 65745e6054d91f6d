#pragma once
// The operator's selection on the ring: from selStart to selEnd, in tenths, never inside out
// (selStart is not after selEnd). Empty when both ends are the same tenth.
#include <cstdint>

#include "viewer/model/ChannelGeometry.h"
#include "viewer/model/RingValue.h"

namespace viewer {

struct Selection {
  RingValue selStart{0, kRingTenths};
  RingValue selEnd{0, kRingTenths};

  bool Empty() const { return selStart.value == selEnd.value; }
  // Tenths from selStart to selEnd.
  int32_t Length() const { return selEnd.signedDistance(selStart); }
  // Both ends on one tenth (keeping each end's ring).
  void CollapseTo(const RingValue& tenth) {
    selStart.value = tenth.value;
    selEnd.value = tenth.value;
  }
  // Short enough for a WAV file.
  bool FitsWave() const;
};

}  // namespace viewer
