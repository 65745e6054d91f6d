/*
 * Turns a selection into a file name and keeps copied clips as WAV files in a cache subdirectory.
 * The export dialog takes the name first, then passes it with the finished bytes to the writer,
 * which prunes old clips before saving. Failures come back as empty strings.
 */
#include "viewer/ui/ClipFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <optional>

#include "export/TimeText.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/MomentText.h"

namespace viewer {
namespace {

constexpr const char* kClipDirectoryName = "clipboard";
constexpr const char* kClipExtension = ".wav";
constexpr int kClipKeepSeconds = 24 * 3600;

}  // namespace

QString ProposedClipName(const LoggerChannel& channel) {
  const std::optional<int64_t> start = channel.times().TimeOfPosition(channel.selection().selStart);
  if (!start) return {};
  // A selection whose end lies before its start counts as length 0, since the cast would turn a
  // negative into a huge length; 300 tenths become 300,000,000 units of 100 ns.
  const int64_t tenths = channel.selection().selEnd.signedDistance(channel.selection().selStart);
  return QString::fromStdString(clip::ClipFileName(
      static_cast<platform::FILETIME>(*start),
      static_cast<platform::FILETIME>(std::max<int64_t>(tenths, 0)) * platform::kUnitsPerTenth));
}

QString ClipboardClipDirectory() {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  const QString dir = QDir(cache.isEmpty() ? QDir::tempPath() : cache).filePath(kClipDirectoryName);
  // A failure here surfaces later, when the file cannot be opened.
  QDir().mkpath(dir);
  return dir;
}

QString WriteClipboardClip(const QString& name, const uint8_t* data, size_t size) {
  const QDir dir(ClipboardClipDirectory());
  const QDateTime oldest = QDateTime::currentDateTimeUtc().addSecs(-kClipKeepSeconds);
  for (const QFileInfo& old :
       dir.entryInfoList({QStringLiteral("*") + kClipExtension}, QDir::Files)) {
    if (old.lastModified().toUTC() < oldest) QFile::remove(old.absoluteFilePath());
  }
  const QString path =
      dir.filePath((name.isEmpty() ? QStringLiteral("clip") : name) + kClipExtension);
  // Bytes go to a temporary file that replaces a clip of the same name only on commit, so a short
  // write leaves the earlier clip intact.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  if (file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) !=
          static_cast<qint64>(size) ||
      !file.commit()) {
    return {};
  }
  return path;
}

}  // namespace viewer
