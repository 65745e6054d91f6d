// velmora2ctl export: one clip of a wall-clock stretch, sample-exact across minute files and the
// ring's end, silence where the archive has no audio (each such stretch named on stderr).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/AuditTrail.h"
#include "archive/ChainSignature.h"
#include "archive/HashChain.h"
#include "archive/LegalHolds.h"
#include "ctl/Command.h"
#include "export/ArchiveTimeline.h"
#include "export/ClipCopy.h"
#include "export/ClipManifest.h"
#include "export/ClipOutput.h"
#include "export/ClipPlan.h"
#include "export/Export.h"
#include "export/RecordedMoment.h"
#include "export/StretchLoudness.h"
#include "export/TimeText.h"
#include "export/TimecallVoice.h"
#include "platform/OutputFile.h"
#include "platform/SpoolFile.h"

namespace ctl {
namespace {

using platform::FILETIME;

using clip::ClipFormat;

// Whether fd is a pipe whose reading end has gone.
bool PipeClosed(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// A bar on stderr, redrawn when the percentage changes.
class ProgressBar {
 public:
  explicit ProgressBar(bool shown) : shown_(shown) {}
  // At a quarter done, percent is 25 and 25 * 40 / 100 fills 10 of the 40 places. The carriage
  // return draws over the previous bar. A total of 0 is left out because it would be divided by.
  void Show(int64_t done, int64_t total) {
    if (!shown_ || total <= 0) return;
    const int percent = static_cast<int>(done * 100 / total);
    if (percent == last_) return;
    last_ = percent;
    const int filled = percent * 40 / 100;
    std::fprintf(stderr, "\r[%s%s] %3d%% %s of %s", std::string(filled, '#').c_str(),
                 std::string(40 - filled, ' ').c_str(), percent,
                 clip::FormatLength(done * platform::kUnitsPerSecond / clip::kSamplesPerSecond).c_str(),
                 clip::FormatLength(total * platform::kUnitsPerSecond / clip::kSamplesPerSecond).c_str());
    std::fflush(stderr);
  }
  void End() {
    if (shown_ && last_ >= 0) std::fputs("\n", stderr);
  }

 private:
  bool shown_;
  // -1 until the first drawing, so that 0 % is drawn too and End knows whether there is a line to
  // finish.
  int last_ = -1;
};

}  // namespace

// The clip's loudness (of the recording in it; a timecall voice is not counted), on stdout, or
// on stderr when stdout carries the clip.
static void PrintClipLoudness(const CommandContext& context, const clip::ArchiveTimeline& timeline,
                              FILETIME from, FILETIME to, bool toStdout) {
  const clip::LoudnessRow whole =
      clip::MeasureStretch(timeline, context.root, context.logger, from, to)
          .whole;
  std::string measured;
  if (whole.measuredAgain > 0) {
    measured = " (" + std::to_string(whole.measuredAgain) + " of " +
               std::to_string(whole.minutes) + " minutes measured again from the audio)";
  }
  std::fprintf(toStdout ? stderr : stdout,
               "loudness of the clip: %s LUFS integrated, LRA %.1f LU, true peak %s dBTP%s\n",
               clip::FormatLoudness(whole.figures.integrated).c_str(), whole.figures.range,
               clip::FormatLoudness(whole.figures.truePeak).c_str(), measured.c_str());
}

// Writes the clip's manifest (signed with signing_key when this user can read it); the status.
static int WriteManifest(const CommandContext& context, const clip::ClipPlan& plan,
                         const clip::ClipResult& result, FILETIME from, FILETIME to,
                         ClipFormat format, bool timecalls, const std::string& clipPath,
                         const std::string& clipSha, uint64_t clipBytes, int64_t samples,
                         const std::string& samplesSha, const std::string& framesFormat,
                         const std::string& path) {
  clip::ClipManifest m;
  m.station = context.settings.configuration.Get("station", "");
  m.logger = static_cast<int>(plan.loggerNumber);
  m.loggerName = archive::LoggerName(context.settings.configuration.ForLogger(m.logger), m.logger);
  m.from = from;
  m.to = to;
  m.format = clip::ClipFormatExtension(format);
  m.channels = timecalls ? 2 : 1;
  m.timecall = timecalls;
  m.clipName = clipPath == "-" ? "-" : std::filesystem::path(clipPath).filename().string();
  m.clipBytes = clipBytes;
  m.clipSha = clipSha;
  m.samples = samples;
  m.samplesSha = samplesSha;
  m.framesFormat = framesFormat;
  m.exportedAt = context.now;
  m.exportedBy = "unix:" + UnixUserName();
  clip::DescribeSources(plan, result, &m);
  std::optional<archive::Ed25519Key> key;
  if (const auto keyFile = context.settings.configuration.Path("signing_key")) {
    std::string problem;
    key = archive::LoadSigningKey(*keyFile, &problem);
    if (!key) std::fprintf(stderr, "velmora2ctl: the manifest is not signed: %s\n", problem.c_str());
  }
  const std::string text = clip::FormatManifest(m, key ? &*key : nullptr);
  platform::OutputFile file;
  std::string error;
  if (!file.Open(path, &error) || !platform::WriteAll(file.Descriptor(), text.data(), text.size()) ||
      !file.Commit(&error)) {
    return Fail(kExitFailed, "cannot write the manifest " + path + (error.empty() ? "" : ": " + error));
  }
  return kExitOk;
}

int RunExport(const CommandContext& context) {
  // The stretch.
  if (!context.Option("--from")) return Fail(kExitUsage, "export needs --from T");
  if (context.Has("--to") == context.Has("--duration")) {
    return Fail(kExitUsage, "export needs either --to T or --duration D");
  }
  int status = 0;
  if (context.LoggerGiven() && !CheckLogger(context, &status)) return status;
  // What the logger's archive holds; the minute being recorded is never read.
  clip::ArchiveTimeline timeline(context.root, static_cast<uint32_t>(context.logger));
  timeline.Refresh();
  FILETIME from = 0, to = 0;
  if (context.Has("--duration")) {
    std::string error;
    FILETIME length = 0;
    if (!clip::ParseMomentIn(*context.Option("--from"), context.now, timeline, &from, &error)) {
      return Fail(kExitUsage, "--from: " + error);
    }
    if (!clip::ParseLength(*context.Option("--duration"), &length, &error)) {
      return Fail(kExitUsage, "--duration: " + error);
    }
    to = from + length;
  } else if (!ReadSpan(context, timeline, &from, &to, &status)) {
    return status;
  }

  // The output and its format.
  std::optional<std::string> output = context.Option("-o");
  if (const auto o = context.Option("--output")) {
    if (output) return Fail(kExitUsage, "give -o or --output, not both");
    output = o;
  }
  if (!output) return Fail(kExitUsage, "export needs -o FILE (or -o - for stdout)");
  const bool toStdout = *output == "-";
  std::optional<ClipFormat> format;
  if (const auto f = context.Option("--format")) {
    format = clip::ClipFormatNamed(*f);
    if (!format) return Fail(kExitUsage, "unknown format \"" + *f + "\" (wav, wma, flac, mp3, opus)");
  } else if (toStdout) {
    return Fail(kExitUsage, "with -o - give the format (--format wav, wma, flac, mp3 or opus)");
  } else {
    const std::string extension = std::filesystem::path(*output).extension().string();
    format = extension.size() > 1 ? clip::ClipFormatNamed(extension.substr(1)) : std::nullopt;
    if (!format) {
      return Fail(kExitUsage, "cannot tell the format from \"" + *output +
                                  "\": give --format (wav, wma, flac, mp3, opus)");
    }
  }
  if (toStdout && isatty(STDOUT_FILENO)) {
    return Fail(kExitUsage, "stdout is a terminal: give -o FILE, or send stdout to a file or pipe");
  }
  const bool timecalls = context.Has("--timecall");
  clip::TimecallVoice voice;
  if (timecalls) {
    voice.MapVoiceFile(context.programDirectory);
    if (!voice.Mapped()) {
      return Fail(kExitUsage, "--timecall needs the voice file " + context.programDirectory + "/" +
                                  clip::kVoiceFileName + ", which cannot be read");
    }
    // A clip whose announcements are cut or silent is no clip to hand on: refused, not written.
    const std::string warning = clip::VoiceFileSizeWarning(context.programDirectory);
    if (!voice.Complete()) return Fail(kExitUsage, warning + " No clip written.");
    if (!warning.empty()) std::fprintf(stderr, "velmora2ctl: %s\n", warning.c_str());
  }
  const int channels = timecalls ? 2 : 1;

  // What the archive holds of it, in one plan. A time the wall clock passed twice (set back
  // while recording) names two places in the recording: refused, as a local time that a
  // daylight-saving change repeats is.
  const clip::StretchPlan stretch =
      clip::PlanStretch(timeline, context.root, static_cast<uint32_t>(context.logger), from, to);
  if (!stretch.recordedTwice.empty()) return Fail(kExitUsage, stretch.recordedTwice);
  if (!stretch.holdsRecording) {
    // Older than the ring, or overwritten since: a legal hold keeps it, as an archive of its
    // own, and the clip is made from there.
    for (const archive::LegalHold& hold : archive::ReadHolds(context.root, context.logger)) {
      if (hold.from < to && from < hold.to && hold.root != context.root) {
        std::fprintf(stderr, "velmora2ctl: the stretch is kept by the legal hold %s (%s)\n",
                     hold.id.c_str(), hold.reason.c_str());
        CommandContext held = context;
        held.root = hold.root;
        return RunExport(held);
      }
    }
    return Fail(kExitNothing, "nothing recorded from " + clip::FormatLocal(from) + " to " +
                                  clip::FormatLocal(to) + "; no clip written");
  }
  if (stretch.EndsEarly()) {
    std::fprintf(stderr,
                 "velmora2ctl: the recording ends at %s (the minute being recorded is not read): "
                 "the clip ends there, %s short of %s (exit status 5)\n",
                 clip::FormatLocal(stretch.end).c_str(), clip::FormatLength(to - stretch.end).c_str(),
                 clip::FormatLocal(to).c_str());
  }
  const clip::ClipPlan& plan = stretch.clip;
  const int64_t samples = plan.Samples();
  const uint64_t waveBytes = uint64_t(samples) * 2 * channels;
  if (*format == ClipFormat::kWav && waveBytes > clip::kMaxWaveDataBytes) {
    return Fail(kExitUsage, "a WAV file holds at most 4 GB (" +
                                clip::FormatLength(clip::kMaxWaveDataBytes / 2 / channels *
                                                   platform::kUnitsPerSecond / clip::kSamplesPerSecond) +
                                " here): export a shorter stretch or use --format flac");
  }

  // The sink. MP3, FLAC and WMA to stdout go through an unlinked temporary file and are sent
  // when complete: their writers complete the header last, seeking back to it, which only a
  // file allows (MP3's gapless-playback header, without which every player starts the clip
  // 1,105 samples late; FLAC's sample count and checksum; the WMA header's duration, which a
  // pipe leaves two seconds long in ten). A file is written under a temporary name and takes
  // its own name only when complete (OutputFile).
  // A closed pipe is a failed write (exit 4 with a word), not a silent death by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int fd = STDOUT_FILENO;
  platform::SpoolFile spool;
  const bool spooled = toStdout && *format != ClipFormat::kWav && *format != ClipFormat::kOpus;
  platform::OutputFile file;
  if (spooled) {
    std::string error;
    if (!spool.Open(&error)) return Fail(kExitFailed, error);
    fd = spool.Descriptor();
  }
  if (!toStdout) {
    std::string error;
    if (!file.Open(*output, &error)) return Fail(kExitFailed, error);
    fd = file.Descriptor();
  }
  std::unique_ptr<clip::ClipSink> sink;
  // Only what this export made is removed: its temporary file, never what -o named before.
  auto fail = [&](std::string why) {
    sink.reset();
    file.Abandon();
    if (toStdout && PipeClosed(STDOUT_FILENO)) why += ": the reader of stdout closed the pipe";
    return Fail(kExitFailed, why);
  };
  {
    std::string error;
    sink = clip::OpenClipOutput(*format, channels, static_cast<uint64_t>(samples), fd, &error);
    if (!sink) return fail(*format == ClipFormat::kWma ? "cannot create the WMA clip " + *output : error);
  }

  // The manifest beside the clip: over the clip's bytes, which only a file or the spool keeps.
  const std::optional<std::string> manifestPath = context.Option("--manifest");
  if (manifestPath && toStdout && !spooled) {
    return fail("--manifest needs the clip in a file: give -o FILE (or a format sent through a "
                "spool file: flac, mp3, wma)");
  }
  clip::HashingSink hashing(sink.get(), channels);
  const archive::SampleFormat framesFormat = sink->Format();  // the sink is gone by the manifest

  ProgressBar bar(isatty(STDERR_FILENO) != 0);
  clip::ClipOptions options;
  options.timecalls = timecalls;
  options.voice = timecalls ? &voice : nullptr;
  options.timeline = &timeline;
  options.progress = [&bar](int64_t done, int64_t total) { bar.Show(done, total); };
  const clip::ClipResult result = clip::CopyClip(plan, options, hashing);
  bar.End();
  const bool finished = sink->Finish() && !result.sinkFailed && result.samples == samples;
  sink.reset();
  if (!finished) {
    return fail(toStdout ? std::string("the clip could not be written to stdout")
                         : "the clip could not be written to " + *output + " (a full disk?)");
  }
  if (!toStdout) {
    std::string error;
    if (!file.Commit(&error)) return Fail(kExitFailed, error);
  }
  if (manifestPath) {
    const std::optional<std::string> clipSha =
        toStdout ? archive::Sha256OfFile("/proc/self/fd/" + std::to_string(spool.Descriptor()))
                 : archive::Sha256OfFile(*output);
    const uint64_t clipBytes =
        toStdout ? static_cast<uint64_t>(spool.Size()) : std::filesystem::file_size(*output);
    if (!clipSha) return Fail(kExitFailed, "cannot read the clip back for its manifest");
    const int status = WriteManifest(context, plan, result, from, stretch.end, *format, timecalls,
                                     toStdout ? std::string("-") : *output, *clipSha, clipBytes,
                                     samples, hashing.Hex(),
                                     clip::FramesFormatName(framesFormat), *manifestPath);
    if (status != kExitOk) return status;
  }
  if (spooled) {
    const bool sent = spool.Send(0, spool.Size(), [](const char* data, size_t size) {
      return platform::WriteAll(STDOUT_FILENO, data, size);
    });
    if (!sent) return fail("the clip could not be written to stdout");
  }


  // Every stretch the clip holds as silence.
  const std::optional<FILETIME> oldest = timeline.OldestTime();
  for (const clip::MissingStretch& m : result.missing) {
    const FILETIME length = FILETIME(m.samples) * platform::kUnitsPerSecond / clip::kSamplesPerSecond;
    std::string why;
    if (m.inRing) {
      why = "no minute file, or one that cannot be read";
    } else if (oldest && m.wallClock < *oldest) {
      why = "before the oldest recording";
    } else {
      why = "the recorder did not record (an outage)";
    }
    std::fprintf(stderr, "velmora2ctl: no audio from %s to %s (%s): %s; silence in the clip\n",
                 clip::FormatLocal(m.wallClock).c_str(), clip::FormatLocal(m.wallClock + length).c_str(),
                 clip::FormatLength(length).c_str(), why.c_str());
  }
  // Who took the clip, in the logger's audit trail.
  {
    archive::AuditRecord audit;
    audit.at = context.now;
    audit.program = "velmora2ctl";
    audit.who = "unix:" + UnixUserName();
    audit.action = "export";
    audit.from = from;
    audit.to = stretch.end;
    audit.detail = std::string(clip::ClipFormatExtension(*format)) + (timecalls ? " timecall" : "") +
                   " to " + (toStdout ? std::string("stdout") : *output) +
                   (manifestPath ? " with manifest " + *manifestPath : std::string());
    int error = 0;
    if (!archive::AppendAudit(context.root, static_cast<int>(plan.loggerNumber), audit, &error)) {
      std::fprintf(stderr, "velmora2ctl: the export could not be noted in the audit trail %s: %s\n",
                   archive::AuditPath(context.root, static_cast<int>(plan.loggerNumber)).text,
                   std::strerror(error));
    }
  }
  if (context.Has("--loudness")) PrintClipLoudness(context, timeline, from, stretch.end, toStdout);
  if (stretch.EndsEarly()) return kExitShort;
  return result.missing.empty() ? kExitOk : kExitMissing;
}

}  // namespace ctl
