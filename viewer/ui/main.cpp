// Velmora2, the viewer: maps the timecall voice (it does not start without it), makes the
// shared drawing objects, the viewer's state, its host and the main window, creates the one
// LoggerChannel, runs the event loop, and takes everything down in the reverse order.
#include <QApplication>
#include <unistd.h>
#include <QMessageBox>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/Loudness.h"
#include "platform/Configuration.h"
#include "platform/Journal.h"
#include "export/TimecallVoice.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/PeakBlock.h"
#include "viewer/timeline/ViewerState.h"
#include "viewer/ui/Commands.h"
#include "viewer/timeline/DrawingObjects.h"
#include "viewer/ui/MainWindow.h"
#include "viewer/ui/Shutdown.h"

namespace {

constexpr const char* kNoVoiceText = "Could not open timecall file timecall44k1.raw";
constexpr const char* kNoVoiceCaption = "Velmora 2 Unable to Start";
constexpr const char* kShortVoiceCaption = "Velmora 2 Timecall File";

const platform::ProgramInfo kVelmora2 = {
    .name = "Velmora2",
    .synopsis = "[OPTION]... [QT-OPTION]...",
    .summary =
        "Shows the recorder's archive on a time line, plays it and copies a selection to the "
        "clipboard, a WAV file or a WMA file. Qt's own options are written with one dash "
        "(-platform offscreen).",
    .files =
        "  PROGRAMS/timecall44k1.raw  the timecall voice, beside the program (it does not start\n"
        "                             without it)\n"
        "  ARCHIVE/loggerN/...  the minute and peak files of each configured logger, only read\n"
        "  ARCHIVE/registry/...  the position being recorded, read every second\n"
        "  ARCHIVE/Velmora2.sock  asked whether the recorder runs",
    .device = false,
    .archiveUse = platform::ArchiveUse::kReads,
    .toolkitOptions = true,
};

// One channel button per configured logger, ascending, at most eight: its `name`, and "Player"
// for logger 1 without one.
std::vector<viewer::ChannelLogger> ConfiguredChannels(const platform::Configuration& config) {
  std::vector<viewer::ChannelLogger> channels;
  for (int logger : config.Loggers()) {
    const platform::Configuration own = config.ForLogger(logger);
    viewer::ChannelLogger c;
    c.loggerNumber = logger;
    if (logger != 1 || own.Find("name") != nullptr) c.caption = archive::LoggerName(own, logger);
    channels.push_back(std::move(c));
  }
  return channels;
}

// Peak loaders still reading when the window has gone post to the host; it stays until they
// are done (each reads one 2400-byte file). False when one is still stuck after the wait.
bool WaitForPeakLoaders(const viewer::PeakLoaderBook* book) {
  using namespace std::chrono;
  if (book == nullptr) return true;
  const auto deadline = steady_clock::now() + seconds(5);
  while (book->runningLoaders.load() > 0 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  return book->runningLoaders.load() == 0;
}

// A voice file that opens but has the wrong size still plays what it holds; the operator is
// told once, beside the main window, and the viewer runs on.
void WarnOfAWrongSizeVoiceFile(QWidget* owner, const std::string& programDirectory) {
  const std::string text = clip::VoiceFileSizeWarning(programDirectory);
  if (text.empty()) return;
  platform::journal::Warning(text);
  auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(kShortVoiceCaption),
                              QString::fromStdString(text), QMessageBox::Ok, owner);
  box->setObjectName(QStringLiteral("MessageBox"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

}  // namespace

int main(int argc, char** argv) {
  // Before the window system is reached: --help and --version work without a display.
  platform::ProgramSettings settings;
  const platform::StartDecision start = platform::StartProgram(kVelmora2, argc, argv, &settings);
  if (!start.run) {
    // Started from a desktop's menu nobody reads stderr: a mistake in the configuration is
    // shown in a box as well, when there is a display to show it on.
    const bool display =
        std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    if (!start.message.empty() && display && isatty(STDERR_FILENO) == 0) {
      QApplication app(argc, argv);
      viewer::ShowMessageBox(nullptr, start.message, kNoVoiceCaption, viewer::MessageIcon::Error);
    }
    return start.exitStatus;
  }
  QApplication app(argc, argv);

  clip::TimecallVoice voice;
  voice.MapVoiceFile(settings.programDirectory);
  if (!voice.Mapped()) {
    viewer::ShowMessageBox(nullptr, kNoVoiceText, kNoVoiceCaption, viewer::MessageIcon::Error);
    voice.UnmapVoiceFile();
    return 0;
  }

  const std::unique_ptr<viewer::DrawingObjects> drawing = viewer::CreateDrawingObjects();
  viewer::ViewerState state;
  state.root = settings.archive();
  state.drawing = drawing.get();
  viewer::QtViewerHost host(state);
  state.host = &host;
  auto window = std::make_unique<viewer::MainWindow>(state);
  host.SetMainWindow(window.get());
  window->PlaceAndShow();
  WarnOfAWrongSizeVoiceFile(window.get(), settings.programDirectory);

  // The constructor adds a channel button for each configured logger ("Player" for logger 1
  // without a name of its own) and the "Recorder" button, and starts the one-second poll.
  state.channel = new (std::nothrow) viewer::LoggerChannel(
      &host, state.ui, &voice, state.root, ConfiguredChannels(settings.configuration));
  // The reference under the loudness line: the station's target (a value that cannot be used is
  // the recorder's to report; the line then stands against the default).
  archive::LoudnessSettings loudness;
  std::string loudnessError;
  if (state.channel &&
      archive::ReadLoudnessSettings(settings.configuration, &loudness, &loudnessError)) {
    state.channel->SetLoudnessTarget(loudness.target);
  }
  // The loaders' book outlives the channel: the wait below needs it once the channel has gone.
  std::shared_ptr<const viewer::PeakLoaderBook> peakLoaders =
      state.channel ? state.channel->peaks().Book() : nullptr;

  QApplication::exec();

  // Switched off if it is on, its buffers back and its device closed, before the host goes.
  viewer::ShutDownChannel(state);
  if (!WaitForPeakLoaders(peakLoaders.get())) {
    // A read that never returns (a hung network disk) must not post into a host that has gone:
    // the process ends here, leaving the host in place; the archive is only ever read.
    std::_Exit(0);
  }
  window.reset();
  state.host = nullptr;
  voice.UnmapVoiceFile();
  return 0;
}
