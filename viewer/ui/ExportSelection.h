#pragma once
// What a copy of the selection takes from the viewer: the export core's selection, filled from
// the channel and the interface state on the GUI thread before the copy's thread starts.
#include "export/Export.h"

namespace viewer {

class LoggerChannel;

// GUI thread: the channel's selection, the open channel's logger number, the ring size, the
// timecall switch, the archive root and the voice, as they are now.
clip::ExportSelection TakeExportSelection(const LoggerChannel& channel);

}  // namespace viewer
