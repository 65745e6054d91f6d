#include "viewer/ui/Shutdown.h"

#include <QCoreApplication>
#include <QEvent>

#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/ViewerState.h"

namespace viewer {
namespace {

// The reset has handed every buffer back before CloseChannel returns, so one round of the
// posted completions releases them all; a few more rounds cover work those posts queue.
constexpr int kCompletionRounds = 8;

}  // namespace

void ShutDownChannel(ViewerState& state) {
  LoggerChannel* channel = state.channel;
  if (channel == nullptr) return;
  if (channel->selectedChannel != 0) (void)channel->CloseChannel();  // the program ends anyway
  // The event loop has ended: the completions (queued calls) are run here. Only those, not
  // timers or input, so nothing else starts while the program goes.
  for (int i = 0; i < kCompletionRounds && channel->playback().BuffersOut() > 0; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
  }
  state.channel = nullptr;
  channel->Release();  // the last reference tears the channel down
}

}  // namespace viewer
