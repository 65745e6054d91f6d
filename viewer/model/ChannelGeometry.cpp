#include "viewer/model/ChannelGeometry.h"

namespace viewer {
namespace {

// The 4-byte peak entry's bytes are signed; the mean keeps the sign when halving.
int MeanOf(int8_t a, int8_t b) { return (int{a} + int{b}) >> 1; }

}  // namespace

bool ReadPeakEntry(int peakMode, const int8_t entry[4], PeakReading* reading) {
  switch (peakMode) {
    case 0:
      reading->high = MeanOf(entry[0], entry[2]);
      reading->low = MeanOf(entry[1], entry[3]);
      return true;
    case 1:
      reading->high = entry[0];
      reading->low = entry[1];
      return true;
    case 2:
      reading->high = entry[2];
      reading->low = entry[3];
      return true;
    default:
      return false;
  }
}

}  // namespace viewer
