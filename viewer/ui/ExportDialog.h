#pragma once
// The progress dialog "SAVE_PROGRESS" of the three exports, the clipboard's WAVE sound, and the
// choice of file types in the save-file dialog. One export runs at a time: the dialog is modal
// and runs its copy on a thread of its own, which reports progress to it and closes it when
// the copy ends, whatever the outcome. A copy cannot be cancelled.
#include <QDialog>
#include <QMimeData>
#include <QString>
#include <QStringList>

#include <string>
#include <thread>
#include <vector>

#include "viewer/ui/ExportSelection.h"

class QProgressBar;
class QPushButton;

namespace viewer {

class LoggerChannel;

// The dialog resource's ids and texts.
constexpr const char* kProgressDialogName = "SAVE_PROGRESS";
constexpr const char* kProgressCaption = "Copying";
constexpr int kProgressBarId = 1006;
constexpr int kCancelButtonId = 2;
constexpr const char* kWaveMimeType = "audio/wav";
constexpr const char* kUriListMimeType = "text/uri-list";
constexpr const char* kGnomeCopiedFilesMimeType = "x-special/gnome-copied-files";

class ExportDialog : public QDialog {
  Q_OBJECT

 public:
  enum class Kind { Clipboard, WaveFile, WmaFile };

  // Takes what the copy needs from the channel (null: none) now, on the GUI thread; the copy
  // thread starts with the dialog, as at WM_INITDIALOG, and its messages arrive once it runs.
  ExportDialog(QWidget* owner, const LoggerChannel* channel, Kind kind, std::string fileName = {});
  ~ExportDialog() override;
  ExportDialog(const ExportDialog&) = delete;
  ExportDialog& operator=(const ExportDialog&) = delete;

  // The last percent shown (tests).
  int ProgressValue() const;
  // After the dialog has closed: what the band says of the copy ("Copied 30 s to the
  // clipboard", "Saved 30 s to /home/x/clip.wav", or why nothing or less was copied; error set
  // then).
  std::string OutcomeText(bool* error) const;
  // After the dialog has closed: when the copy crossed audio the archive does not have (a
  // missing minute, an outage), a message box owned by `owner` says which and how long the
  // copy is.
  void TellGaps(QWidget* owner) const;

 public slots:
  // Cancel, Escape and the window's close request are handled and ignored.
  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // WM_COPY_PROGRESS and WM_CLOSE, posted from the copy thread.
  void PostProgress(int percent);
  void PostClose();
  void RunCopy();
  void CopyToClipboard();
  void CopyToWaveFile();
  void CopyToWmaFile();

  Kind kind_;
  std::string fileName_;
  QString clipName_;  // the clipboard clip's file name, from the selection
  std::vector<clip::Stretch> outages_;  // the outages inside the selection
  clip::ExportReport report_;           // written by the copy thread, read after it ended
  bool haveChannel_ = false;
  clip::ExportSelection selection_;
  QProgressBar* progress_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::thread thread_;
};

// The clipboard's WAVE sound: owns the memory block, which goes with it when the clipboard
// lets it go. With the path of the same clip written as a file, it offers that file too (as a
// URI list, and as GNOME's copied files), for mail programs and file managers.
class WaveMimeData : public QMimeData {
  Q_OBJECT

 public:
  explicit WaveMimeData(clip::WaveMemoryBlock block, QString clipFile = {});
  QStringList formats() const override;
  bool hasFormat(const QString& mimeType) const override;

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

 private:
  clip::WaveMemoryBlock block_;
  QString clipFile_;
};

// The save-file dialog's file types: WAV and WMA when a channel exists and its selection fits a
// WAV file, else WMA alone; the default extension is the first type's.
struct SaveFileTypes {
  QStringList filters;  // "Wave files (*.wav)", "Windows Media files (*.wma)"
  QStringList extensions;  // "wav", "wma", index for index
  bool offersWave = false;
};
SaveFileTypes SaveFileTypesFor(const LoggerChannel* channel);

}  // namespace viewer
