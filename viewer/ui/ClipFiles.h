#pragma once
// Names and places of clips outside the archive: the name the save dialog proposes for the
// selection, and the WAV file the clipboard offers beside the sound, so that a mail program or a
// file manager can paste the clip.
#include <QString>
#include <cstddef>
#include <cstdint>

namespace viewer {

class LoggerChannel;

// "2026-12-17 14-31-45 30s": the selection's local start and its length; empty when the
// selection's start has no time.
QString ProposedClipName(const LoggerChannel& channel);

// The directory of clipboard clips in the user's cache directory (made when missing).
QString ClipboardClipDirectory();

// Writes a clip's bytes to `name`.wav in the clipboard clip directory, after removing clips
// left there by earlier copies more than a day ago; the file's path, or empty when it could
// not be written.
QString WriteClipboardClip(const QString& name, const uint8_t* data, size_t size);

}  // namespace viewer
