#include "viewer/ui/ExportSelection.h"

#include "archive/ArchiveLayout.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"

namespace viewer {

clip::ExportSelection TakeExportSelection(const LoggerChannel& channel) {
  clip::ExportSelection s;
  s.selStart = channel.selection().selStart;
  s.selEnd = channel.selection().selEnd;
  // Only an open channel has a selection; channel 1 stands in when none is open.
  const int n = channel.selectedChannel >= 1 && channel.selectedChannel <= kMaxChannels
                    ? channel.selectedChannel
                    : 1;
  s.loggerNumber = static_cast<uint32_t>(channel.channels[n].loggerNumber);
  s.ringMinutes = channel.ringMinutes;
  s.timecallsOn = channel.ui.TimecallsOn != 0;
  s.root = channel.root;
  s.voice = channel.TimecallMapping();
  return s;
}

}  // namespace viewer
