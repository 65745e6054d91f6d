#pragma once
// The viewer's state as one object, made by the program and passed by reference to the main
// window, its children, the commands and the host: the interface state (there from the start),
// the shared brushes, pens and fonts, the host that stands for the windows, the main window as
// the owner of dialogs, and the one channel (null before it is made, if its creation failed,
// and once it has been taken down).
#include <QPointer>
#include <QWidget>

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
  LoggerChannel* channel = nullptr;
};

}  // namespace viewer
