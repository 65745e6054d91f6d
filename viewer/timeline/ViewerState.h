#pragma once
// The viewer's state as one object, made by the program and passed by reference to the main
// window, its children, the commands and the host: the interface state (there from the start),
// the shared brushes, pens and fonts, the host that stands for the windows, the main window as
// the owner of dialogs, the archive shown (its root, settled at start-up, and the logger shown
// in it: the Recorder button watches that logger's recorder and the Recorder command asks it),
// and the one channel (null before it is made, if its creation failed, and once it has been
// taken down).
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <string>

#include "archive/ArchiveLayout.h"

#include "viewer/model/InterfaceState.h"
#include "viewer/model/ViewerHost.h"

namespace viewer {

class LoggerChannel;
struct DrawingObjects;

struct ViewerState {
  InterfaceState ui;
  const DrawingObjects* drawing = nullptr;
  ViewerHost* host = nullptr;
  QPointer<QWidget> mainWindow;
  std::string root;
  // The logger of the channel switched on, or of the last one switched on (channel 1's before
  // any); set on the GUI thread, read by the Recorder button's watcher too.
  std::atomic<int> loggerNumber{static_cast<int>(archive::kLoggerNumber)};
  LoggerChannel* channel = nullptr;
};

}  // namespace viewer
