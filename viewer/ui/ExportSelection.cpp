#include "viewer/ui/ExportSelection.h"

#include "archive/ArchiveLayout.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"

namespace viewer {

clip::ExportSelection TakeExportSelection(const LoggerChannel& channel) {
  clip::ExportSelection s;
  s.selStart = channel.selection().selStart;
  s.selEnd = channel.selection().selEnd;
  // The logger shown: the open channel's (only an open channel has a selection), or the one
  // last opened, whose ring ringMinutes is.
  s.loggerNumber = static_cast<uint32_t>(channel.ShownLogger());
  s.ringMinutes = channel.ringMinutes;
  s.timecallsOn = channel.ui.TimecallsOn != 0;
  s.root = channel.root;
  s.voice = channel.TimecallMapping();
  return s;
}

}  // namespace viewer
