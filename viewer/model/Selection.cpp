/*
 * Checks a selection's length against the WAV limit; exactly 120,000 tenths still fits.
 */
#include "viewer/model/Selection.h"

namespace viewer {

bool Selection::FitsWave() const { return Length() <= kWavSelectionLimit; }

}  // namespace viewer
