#pragma once
// The viewer's positions are ring positions of the export core (shared with the command line).
#include "export/RingValue.h"

namespace viewer {
using clip::RingValue;
}  // namespace viewer
