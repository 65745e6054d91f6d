#include "viewer/ui/ExportDialog.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include "archive/AuditTrail.h"
#include "archive/MinuteStamp.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/ViewerState.h"
#include "viewer/ui/ClipFiles.h"
#include "viewer/timeline/MomentText.h"
#include "viewer/ui/Commands.h"
#include "viewer/ui/MainWindow.h"

namespace viewer {
namespace {

// The desktop user, as the audit trail names who copied a stretch.
std::string DesktopUser() {
  std::vector<char> buffer(16'384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_name;
  }
  return "uid " + std::to_string(::getuid());
}

// Notes the copy in the logger's audit trail: the stretch from its first minute's stamp.
void AuditCopy(const clip::ExportSelection& s, const std::string& detail) {
  archive::AuditRecord record;
  record.at = platform::GetSystemTimeAsFileTime();
  record.program = "Velmora2";
  record.who = "desktop:" + DesktopUser();
  record.action = "export";
  const archive::MinutePosition p =
      archive::DecodeMinuteIndex(static_cast<uint32_t>(s.StartMinute()));
  const auto file = archive::MinuteFileName(s.root, static_cast<int>(s.loggerNumber), p.daySlot,
                                            p.hour, p.minute);
  const platform::FILETIME stamp = file ? archive::ReadMinuteStamp(*file).value_or(0) : 0;
  record.from = stamp + static_cast<platform::FILETIME>(s.StartOffset());
  record.to = record.from + static_cast<platform::FILETIME>(s.Tenths()) * clip::kUnitsPerTenth;
  record.detail = detail + (s.timecallsOn ? " timecall" : "") + " (minute " +
                  std::to_string(s.StartMinute()) + ")";
  int error = 0;
  // A trail that cannot be written does not stop the copy.
  (void)archive::AppendAudit(s.root, static_cast<int>(s.loggerNumber), record, &error);
}

// The dialog resource in dialog units (MS Shell Dlg 8 point: 4 x-units = 6 px, 8 y-units =
// 13 px at 96 dpi), converted once to pixels.
constexpr int PxX(int dialogUnits) { return (dialogUnits * 6 + 2) / 4; }
constexpr int PxY(int dialogUnits) { return (dialogUnits * 13 + 4) / 8; }
constexpr int kDialogWidth = 186, kDialogHeight = 67;
constexpr int kCancelX = 68, kCancelY = 46, kCancelWidth = 50, kCancelHeight = 14;
constexpr int kBarX = 7, kBarY = 17, kBarWidth = 172, kBarHeight = 14;
constexpr int kProgressMaximum = 100;

constexpr const char* kInsufficientMemoryCaption = "Insufficient memory";
constexpr const char* kInsufficientMemoryText = "Try a shorter selection";
constexpr const char* kCannotCreateCaption = "Unable to create file";
constexpr const char* kCannotCreateText = "Check that no other application is using this file";

constexpr const char* kWaveFilter = "Wave files (*.wav)";
constexpr const char* kWmaFilter = "Windows Media files (*.wma)";
constexpr const char* kWaveExtension = "wav";
constexpr const char* kWmaExtension = "wma";

}  // namespace

// ---- ExportDialog ------------------------------------------------------------------------------

ExportDialog::ExportDialog(QWidget* owner, const LoggerChannel* channel, Kind kind,
                           std::string fileName)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      kind_(kind),
      fileName_(std::move(fileName)) {
  setObjectName(kProgressDialogName);
  setWindowTitle(kProgressCaption);
  setModal(true);
  setFixedSize(PxX(kDialogWidth), PxY(kDialogHeight));

  progress_ = new QProgressBar(this);
  progress_->setObjectName(QString::number(kProgressBarId));
  progress_->setGeometry(PxX(kBarX), PxY(kBarY), PxX(kBarWidth), PxY(kBarHeight));
  progress_->setRange(0, kProgressMaximum);
  progress_->setValue(0);
  progress_->setTextVisible(false);

  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QString::number(kCancelButtonId));
  cancel_->setGeometry(PxX(kCancelX), PxY(kCancelY), PxX(kCancelWidth), PxY(kCancelHeight));
  // Pressing it is handled and ignored: a copy cannot be cancelled.
  connect(cancel_, &QPushButton::clicked, this, [] {});

  // What the copy reads of the channel is taken here, once, on the GUI thread.
  haveChannel_ = channel != nullptr;
  if (haveChannel_) {
    selection_ = TakeExportSelection(*channel);
    clipName_ = ProposedClipName(*channel);
    // Outages between the selection's ends: the copy runs on over them. A clock step is none:
    // the audio on either side of it is continuous.
    const int32_t tenths = selection_.Tenths();
    for (const clip::Stretch& s : channel->timeline->Stretches()) {
      if (!s.IsOutage()) continue;
      const int64_t off = RingValue::Normalise(
          int64_t{s.firstMinute} * kTenthsPerMinute - selection_.selStart.value,
          selection_.selStart.modulus);
      if (off > 0 && off < tenths) outages_.push_back(s);
    }
  }
  thread_ = std::thread([this] { RunCopy(); });
}

ExportDialog::~ExportDialog() {
  if (thread_.joinable()) thread_.join();
}

int ExportDialog::ProgressValue() const { return progress_->value(); }

void ExportDialog::TellGaps(QWidget* owner) const {
  if (!haveChannel_ || report_.result != clip::ExportResult::kDone) return;
  // The copy's own length: bytes of samples for the WAVE sounds, 100-ns units for WMA.
  const int64_t tenths =
      kind_ == Kind::WmaFile
          ? static_cast<int64_t>(report_.total / platform::kUnitsPerTenth)
          : static_cast<int64_t>(report_.total / selection_.BytesPerTenth());
  // Only what lies inside the selection is told.
  const int64_t selected = int64_t{selection_.Tenths()} * clip::kSamplesPerTenth;
  std::vector<clip::MissingStretch> missing;
  for (const clip::MissingStretch& m : report_.missing) {
    if (m.clipSample >= selected) continue;
    missing.push_back(m);
    missing.back().samples = std::min(m.samples, selected - m.clipSample);
  }
  const std::string text = CopyGapsText(missing, outages_, tenths);
  if (!text.empty()) ShowMessageBox(owner, text, kCopyGapsCaption, MessageIcon::Information);
}

std::string ExportDialog::OutcomeText(bool* error) const {
  *error = true;
  if (!haveChannel_) return {};
  const bool clipboard = kind_ == Kind::Clipboard;
  const std::string where = clipboard ? "the clipboard" : fileName_;
  switch (report_.result) {
    case clip::ExportResult::kInsufficientMemory:
      return "Nothing copied: the selection is too long for the clipboard";
    case clip::ExportResult::kCannotCreateFile:
      return "Nothing saved: " + fileName_ + " cannot be created";
    case clip::ExportResult::kNothingRecorded:
      return std::string(clipboard ? "Nothing copied" : "Nothing saved") +
             ": no minute of the selection is recorded";
    case clip::ExportResult::kDone:
      break;
  }
  // The copy's own length: bytes of samples for the WAVE sounds, 100-ns units for WMA.
  const int64_t copied =
      kind_ == Kind::WmaFile
          ? static_cast<int64_t>(report_.total / kUnitsPerTenth)
          : static_cast<int64_t>(report_.total / selection_.BytesPerTenth());
  const int64_t selected = selection_.Tenths();
  const std::string verb = clipboard ? "Copied " : "Saved ";
  if (copied < selected) {
    // Writing stopped early (a full disk).
    return verb + "only " + ShortLengthText(copied) + " of " + ShortLengthText(selected) +
           " to " + where + ": writing failed";
  }
  *error = false;
  return verb + ShortLengthText(copied) + " to " + where;
}

void ExportDialog::closeEvent(QCloseEvent* event) {
  // The close request of the window frame is ignored like Cancel; the copy closes the dialog.
  event->ignore();
}

void ExportDialog::PostProgress(int percent) {
  const int shown = std::clamp(percent, 0, kProgressMaximum);
  QMetaObject::invokeMethod(this, [this, shown] { progress_->setValue(shown); },
                            Qt::QueuedConnection);
}

void ExportDialog::PostClose() {
  QMetaObject::invokeMethod(this, [this] { done(0); }, Qt::QueuedConnection);
}

void ExportDialog::RunCopy() {
  if (haveChannel_) {
    AuditCopy(selection_, kind_ == Kind::Clipboard ? std::string("clipboard")
                          : kind_ == Kind::WaveFile ? "wav to " + fileName_
                                                    : "wma to " + fileName_);
    switch (kind_) {
      case Kind::Clipboard:
        CopyToClipboard();
        break;
      case Kind::WaveFile:
        CopyToWaveFile();
        break;
      case Kind::WmaFile:
        CopyToWmaFile();
        break;
    }
  }
  // The dialog closes when the copy ends, whatever its outcome.
  PostClose();
}

void ExportDialog::CopyToClipboard() {
  auto block = std::make_shared<clip::WaveMemoryBlock>();
  const clip::ExportReport report = clip::CopyToWaveMemory(
      selection_, [this](int percent) { PostProgress(percent); }, block.get());
  report_ = report;
  if (report.result == clip::ExportResult::kInsufficientMemory) {
    // The copy waits for the box, as it would for a box of its own; the clipboard is unchanged.
    QMetaObject::invokeMethod(
        this,
        [] {
          QMessageBox::critical(nullptr, kInsufficientMemoryCaption, kInsufficientMemoryText);
        },
        Qt::BlockingQueuedConnection);
    return;
  }
  // The same sound as a file, for programs that paste files rather than sounds; without it
  // the clipboard still holds the sound.
  const QString clipFile = WriteClipboardClip(clipName_, block->Data(), block->Size());
  // The clipboard belongs to the GUI thread; it takes the block over there.
  QMetaObject::invokeMethod(
      this,
      [block, clipFile] {
        QGuiApplication::clipboard()->setMimeData(new WaveMimeData(std::move(*block), clipFile));
      },
      Qt::QueuedConnection);
}

void ExportDialog::CopyToWaveFile() {
  const clip::ExportReport report =
      clip::CopyToWaveFile(selection_, fileName_, [this](int p) { PostProgress(p); });
  report_ = report;
  if (report.result == clip::ExportResult::kCannotCreateFile) {
    QMetaObject::invokeMethod(
        this, [this] { QMessageBox::critical(this, kCannotCreateCaption, kCannotCreateText); },
        Qt::BlockingQueuedConnection);
  }
}

void ExportDialog::CopyToWmaFile() {
  const clip::ExportReport report =
      clip::CopyToWmaFile(selection_, fileName_, [this](int p) { PostProgress(p); });
  report_ = report;
  // A WMA file that cannot be created is reported as a WAV file is; other failures end the clip.
  if (report.result == clip::ExportResult::kCannotCreateFile) {
    QMetaObject::invokeMethod(
        this, [this] { QMessageBox::critical(this, kCannotCreateCaption, kCannotCreateText); },
        Qt::BlockingQueuedConnection);
  }
}

// ---- WaveMimeData ------------------------------------------------------------------------------

WaveMimeData::WaveMimeData(clip::WaveMemoryBlock block, QString clipFile)
    : block_(std::move(block)), clipFile_(std::move(clipFile)) {}

QStringList WaveMimeData::formats() const {
  QStringList formats{QString::fromLatin1(kWaveMimeType)};
  if (!clipFile_.isEmpty()) {
    formats << QString::fromLatin1(kUriListMimeType)
            << QString::fromLatin1(kGnomeCopiedFilesMimeType);
  }
  return formats;
}

bool WaveMimeData::hasFormat(const QString& mimeType) const {
  return formats().contains(mimeType);
}

QVariant WaveMimeData::retrieveData(const QString& mimeType, QMetaType /*type*/) const {
  if (!clipFile_.isEmpty()) {
    const QByteArray uri = QUrl::fromLocalFile(clipFile_).toEncoded();
    if (mimeType == QLatin1String(kUriListMimeType)) return uri + "\r\n";
    if (mimeType == QLatin1String(kGnomeCopiedFilesMimeType)) return "copy\n" + uri;
  }
  if (mimeType != QLatin1String(kWaveMimeType)) return {};
  // A copy: whoever reads the clipboard may keep the bytes longer than the clipboard keeps us.
  return QByteArray(reinterpret_cast<const char*>(block_.Data()),
                    static_cast<qsizetype>(block_.Size()));
}

// ---- The commands ------------------------------------------------------------------------------

SaveFileTypes SaveFileTypesFor(const LoggerChannel* channel) {
  SaveFileTypes types;
  types.offersWave = channel != nullptr && channel->selection().FitsWave();
  if (types.offersWave) {
    types.filters << kWaveFilter;
    types.extensions << kWaveExtension;
  }
  types.filters << kWmaFilter;
  types.extensions << kWmaExtension;
  return types;
}

namespace {

// One export from its progress dialog to what the operator is told: the band says how it went,
// a box which gaps it crossed.
void RunExport(const ViewerState& state, QWidget* owner, ExportDialog::Kind kind,
               std::string fileName) {
  ExportDialog dialog(owner, state.channel, kind, std::move(fileName));
  dialog.exec();
  bool error = false;
  const std::string outcome = dialog.OutcomeText(&error);
  if (!outcome.empty() && state.host != nullptr) state.host->ShowNotice(outcome, error);
  dialog.TellGaps(owner);
}

}  // namespace

void RunClipboardExport(const ViewerState& state, QWidget* owner) {
  RunExport(state, owner, ExportDialog::Kind::Clipboard, {});
}

void RunWaveFileExport(const ViewerState& state, QWidget* owner, const char* fileName) {
  RunExport(state, owner, ExportDialog::Kind::WaveFile, fileName);
}

void RunWmaFileExport(const ViewerState& state, QWidget* owner, const char* fileName) {
  RunExport(state, owner, ExportDialog::Kind::WmaFile, fileName);
}

void SaveSelectionToFile(const ViewerState& state, QWidget* owner) {
  const LoggerChannel* channel = state.channel;
  const SaveFileTypes types = SaveFileTypesFor(channel);

  // Clips go where the operator saved the last one, else to the home directory: never by
  // default into the program's directory, which is the archive itself.
  static QString lastDirectory;
  QFileDialog chooser(owner);
  chooser.setDirectory(lastDirectory.isEmpty() ? QDir::homePath() : lastDirectory);
  chooser.setAcceptMode(QFileDialog::AcceptSave);
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setNameFilters(types.filters);
  chooser.selectNameFilter(types.filters.front());
  // A name typed without an extension gets the chosen type's (asking before overwriting is the
  // dialog's default).
  chooser.setDefaultSuffix(types.extensions.front());
  // The selection's start and length as the proposed name, with the first type's extension,
  // which follows the type chosen while the name is still the proposal.
  const QString proposal = channel ? ProposedClipName(*channel) : QString();
  if (!proposal.isEmpty()) chooser.selectFile(proposal + "." + types.extensions.front());
  QObject::connect(&chooser, &QFileDialog::filterSelected, &chooser,
                   [&chooser, &types, proposal](const QString& filter) {
                     const qsizetype i = types.filters.indexOf(filter);
                     if (i < 0) return;
                     chooser.setDefaultSuffix(types.extensions[i]);
                     auto* line = chooser.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                     if (line == nullptr || proposal.isEmpty()) return;
                     for (const QString& extension : types.extensions) {
                       if (line->text() == proposal + "." + extension) {
                         line->setText(proposal + "." + types.extensions[i]);
                       }
                     }
                   });
  if (chooser.exec() != QDialog::Accepted) return;
  const QStringList chosen = chooser.selectedFiles();
  if (chosen.isEmpty()) return;
  lastDirectory = QFileInfo(chosen.front()).absolutePath();
  const QByteArray fileName = QFile::encodeName(chosen.front());
  const QString extension =
      types.extensions.value(types.filters.indexOf(chooser.selectedNameFilter()));

  if (extension == QLatin1String(kWaveExtension)) {
    RunWaveFileExport(state, owner, fileName.constData());
  } else if (extension == QLatin1String(kWmaExtension)) {
    RunWmaFileExport(state, owner, fileName.constData());
  }
}

}  // namespace viewer
