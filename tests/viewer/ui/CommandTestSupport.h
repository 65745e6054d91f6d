#pragma once
// The command and export tests' surroundings: one offscreen QApplication for the test program,
// a recording host that also keeps window visibility and message boxes, a channel on it over a
// fixture archive, and a watcher that answers the modal windows a command opens.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/PlaybackFixture.h"
#include "tests/support/TemporaryArchive.h"
#include "tests/support/TestApplication.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/ViewerState.h"
#include "viewer/ui/Commands.h"
#include "tests/viewer/model/ChannelParts.h"

namespace testsupport {

struct MessageCall {
  std::string text;
  std::string caption;
  viewer::MessageIcon icon;
  bool ownerless;
  bool operator==(const MessageCall&) const = default;
};

class CommandHost : public PlaybackHost {
 public:
  void ShowWindow(viewer::Wnd w, bool show) override { shown[w] = show; }
  bool IsWindowVisible(viewer::Wnd w) const override {
    auto it = shown.find(w);
    return it != shown.end() && it->second;
  }
  void ShowMessage(const std::string& text, const std::string& caption, viewer::MessageIcon icon,
                   bool ownerless) override {
    messages.push_back({text, caption, icon, ownerless});
  }
  void ShowNotice(const std::string& text, bool error) override {
    notices.push_back({text, error});
  }
  std::map<viewer::Wnd, bool> shown;
  std::vector<MessageCall> messages;
  std::vector<std::pair<std::string, bool>> notices;  // the band's texts, and whether errors
};

// The viewer's state with a channel on a recording host and a plain widget as the main window,
// over a temporary archive root; ALSA plays into a file.
class CommandFixture : public TemporaryArchiveTest {
 protected:
  // Made before the widgets below.
  struct Application {
    Application() { TestApplication(); }
  } application;

  void SetUp() override {
    TestApplication();
    TemporaryArchiveTest::SetUp();
    if (HasFatalFailure()) return;
    PlaybackHome::Get().Plug();
    PlaybackHome::Get().PlayInto(dir.Path() + "/played.raw");
    state.host = &host;
    state.mainWindow = &mainWindow;
    state.root = dir.Path();
    channel = new viewer::LoggerChannel(&host, state.ui, &voice, dir.Path());
    state.channel = channel;
  }
  void TearDown() override {
    if (channel != nullptr) {
      if (channel->selectedChannel != 0) (void)channel->CloseChannel();
      for (int i = 0; i < 20'000 && channel->playback().BuffersOut() != 0; ++i) {
        if (host.Pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(channel->playback().BuffersOut(), 0)
          << "playback buffers still out after the close";
      EXPECT_TRUE(WaitForPeakLoaders(channel->peaks())) << "peak loaders still running";
      host.Pump();
      channel->Release();
      host.Pump();
    }
    state.channel = nullptr;
    state.host = nullptr;
    state.mainWindow = nullptr;
    TemporaryArchiveTest::TearDown();
  }

  // Sets a selection as the mouse would leave it (tenths of the ring).
  void Select(int32_t from, int32_t to) {
    testsupport::Arrange(*channel).selection.selStart.assign(from);
    testsupport::Arrange(*channel).selection.selEnd.assign(to);
  }

  CommandHost host;
  viewer::TimecallVoice voice;
  QWidget mainWindow;
  viewer::ViewerState state;
  viewer::InterfaceState& ui = state.ui;
  viewer::LoggerChannel* channel = nullptr;
};

// Answers each modal window that opens while it lives: answer(window) runs once per window on
// the GUI thread as soon as its own event loop runs, and should close it (a window that has
// gone by then is skipped); shown(window), when given, runs at once when the window is shown.
class ModalWatcher : public QObject {
 public:
  explicit ModalWatcher(std::function<void(QWidget*)> answer,
                        std::function<void(QWidget*)> shown = nullptr)
      : answer_(std::move(answer)), shown_(std::move(shown)) {
    TestApplication().installEventFilter(this);
  }
  ~ModalWatcher() override { QCoreApplication::instance()->removeEventFilter(this); }
  ModalWatcher(const ModalWatcher&) = delete;
  ModalWatcher& operator=(const ModalWatcher&) = delete;

  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Show && object->isWidgetType()) {
      auto* w = static_cast<QWidget*>(object);
      if (w->isWindow() && w->isModal()) {
        if (shown_) shown_(w);
        QTimer::singleShot(0, w, [this, w] { answer_(w); });
      }
    }
    return false;
  }

 private:
  std::function<void(QWidget*)> answer_;
  std::function<void(QWidget*)> shown_;
};

// What a message box said, and to whom it belonged.
struct SeenBox {
  std::string caption;
  std::string text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::string ownerName;  // empty when ownerless
};

inline bool RecordAndCloseBox(QWidget* modal, std::vector<SeenBox>* boxes) {
  auto* box = qobject_cast<QMessageBox*>(modal);
  if (box == nullptr) return false;
  QWidget* owner = box->parentWidget();
  boxes->push_back({box->windowTitle().toStdString(), box->text().toStdString(), box->icon(),
                    owner ? owner->objectName().toStdString() : std::string()});
  box->done(0);
  return true;
}

}  // namespace testsupport
