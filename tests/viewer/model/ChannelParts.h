#pragma once
// A test's way into a channel's parts: the channel gives them out to be read only, while a test
// sets up the state an earlier operation or gesture would have left (a view at a column, a
// selection, a live minute, the audio running) and then calls the operation it pins.
#include "viewer/timeline/LoggerChannel.h"

namespace viewer {

struct ChannelTestAccess {
  struct Parts {
    LivePosition& live;
    TimeMapping& times;
    ChannelView& view;
    Selection& selection;
    PeakCache& peaks;
    PlaybackSession& playback;
    EventMarks& eventMarks;
  };
  static Parts Of(LoggerChannel& channel) {
    return {channel.live_,  channel.times_,    channel.view_,      channel.selection_,
            channel.peaks_, channel.playback_, channel.eventMarks_};
  }
};

}  // namespace viewer

namespace testsupport {

// The parts of `channel`, to be changed by the test.
inline viewer::ChannelTestAccess::Parts Arrange(viewer::LoggerChannel& channel) {
  return viewer::ChannelTestAccess::Of(channel);
}

}  // namespace testsupport
