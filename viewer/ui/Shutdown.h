#pragma once
// The viewer's teardown of its one channel at exit.

namespace viewer {

struct ViewerState;

// Takes the state's channel down as the program ends, on the GUI thread, after the event loop:
// a channel still switched on is switched off first, so that the device's reset hands back
// every queued buffer; the completions that the reset posted are then run, releasing the
// buffers, so the device closes (its thread ends) while the host that receives its posts still
// exists. Then the program's reference goes and the state's channel is null.
void ShutDownChannel(ViewerState& state);

}  // namespace viewer
