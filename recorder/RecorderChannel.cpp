#include "recorder/RecorderChannel.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "archive/EventLog.h"
#include "platform/File.h"
#include "platform/Journal.h"
#include "platform/Registry.h"
#include "recorder/CaptureBuffer.h"
#include "recorder/StreamInput.h"

namespace recorder {

RecorderChannel* RecorderChannel::Create(platform::HWND window, const std::string& root,
                                         uint32_t loggerNumber, int32_t ringLength,
                                         const EventSettings& events,
                                         const std::string& signingKey) {
  return new RecorderChannel(window, root, loggerNumber, ringLength, events, signingKey);
}

RecorderChannel::RecorderChannel(platform::HWND window, const std::string& root_,
                                 uint32_t loggerNumber_, int32_t ringLength_,
                                 const EventSettings& eventSettings,
                                 const std::string& signingKey) {
  // The configured source: the wave mapper's preferred input device in the archive's capture
  // format, or a network stream paced by the clock.
  device = platform::RefPtr<CaptureDevice>::Adopt(CaptureDevice::CreateForSource(window));
  // The position counters start at 0; the peak files are closed.
  loggerNumber = loggerNumber_;
  ringLength = ringLength_;
  refCount = 1;
  sampleTime = 0;

  // Without a device the channel stays idle and touches nothing on disk: no store, no
  // directory, no file, so that a recorder without a sound card leaves the archive as it was.
  if (!device->IsOpen()) return;

  // The encoder of the archive's minute format, set up for the recorder's mono minutes (for
  // WMA: its profile, and a live source that paces nothing). Without a working one the
  // channel is idle and the device, open but never started, is left alone.
  if (Failed(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer))) {
    writer.reset();
    return;
  }

  // The stored position. A value beyond the ring (a store written by another set-up, or
  // damaged) is reduced into it, so that the ring still wraps. A store that cannot be read, or
  // that lags behind the minute files, must not send the recorder back over recorded minutes:
  // the minute files themselves then say where recording goes on.
  root = root_;
  const uint32_t ringMinutes = static_cast<uint32_t>(ringLength) * archive::kMinutesPerDay;
  const archive::ResumePoint resume = archive::FindResumePoint(root, loggerNumber, ringMinutes);
  if (!resume.storeProblem.empty()) {
    platform::journal::Error("the stored position " + archive::PositionValuePath(root, loggerNumber) +
                             " " + resume.storeProblem + "; recording goes on at minute " +
                             std::to_string(resume.minuteIndex) +
                             (resume.fromMinuteFiles ? ", after the newest minute file"
                                                     : " of a new archive"));
  } else if (resume.fromMinuteFiles) {
    platform::journal::Warning("the stored position lags behind the minute files; recording goes "
                               "on at minute " + std::to_string(resume.minuteIndex) +
                               ", after the newest of them");
  }
  {
    const archive::NarrowPath key = archive::PositionKeyPath(static_cast<int>(loggerNumber));
    const platform::registry::DwordRead stored = platform::registry::ReadDword(
        root, platform::registry::kLocalMachine,
        loggerNumber == 1 ? archive::kPositionKeyLogger1 : key.text, archive::kPositionValue);
    if (stored.state == platform::registry::ValueState::kPresent && stored.value >= ringMinutes) {
      platform::journal::Warning("the stored position " +
                                 archive::PositionValuePath(root, loggerNumber) + " holds " +
                                 std::to_string(stored.value) + ", beyond the ring of " +
                                 std::to_string(ringMinutes) + " minutes; reduced to " +
                                 std::to_string(stored.value % ringMinutes));
    }
  }
  const archive::MinutePosition position = archive::DecodeMinuteIndex(resume.minuteIndex);
  daySlot = position.daySlot;
  hour = position.hour;
  minute = position.minute;

  // The logger tree, the day slot directory and the hour directory, before the minute file
  // that lies in them.
  archive::MakeMinuteDirectories(root, loggerNumber, daySlot, hour, true);
  // The tree's ring length, where it records none yet (a new tree, or one made before trees
  // recorded it), for every reader of the tree.
  if (archive::ReadRingDays(root, static_cast<int>(loggerNumber)).state !=
      archive::RingDaysRecord::State::kRecorded) {
    int failure = 0;
    if (!archive::RecordRingDays(root, static_cast<int>(loggerNumber), ringLength, &failure)) {
      platform::journal::Warning(
          "cannot record the ring length in " +
          std::string(archive::RingDaysPath(root, static_cast<int>(loggerNumber)).text) + " (" +
          std::strerror(failure) + "); readers take the tree for a " +
          std::to_string(archive::kRingDays) + "-day ring");
    }
  }

  // The minute file, replaced.
  minuteFilePath = archive::ReplaceMinuteFile(root, loggerNumber, daySlot, hour, minute);
  // Cannot fail here: the name is never empty and is set before writing begins.
  (void)writer->SetOutputFilename(minuteFilePath.text);

  events = std::make_unique<EventReporter>(root, loggerNumber, ringLength, eventSettings);
  chain = std::make_unique<archive::ChainKeeper>(archive::ChainKeeperSettings{
      root, static_cast<int>(loggerNumber), ringMinutes, resume.minuteIndex % ringMinutes,
      signingKey});
  CheckClock();

  // The second of the hour, and the peak files at their places in mid-span: a start in the
  // middle of an hour goes on filling that hour's and day's peak files where they stand.
  secondOfHour = minute * 60;
  peakFiles.OpenAtStartUp(root, loggerNumber, daySlot, hour, minute);

  if (!peakFiles.MinuteOpen()) {
    PeakFileFailed(archive::MinutePeakPath(root, loggerNumber, daySlot, hour, minute).text, errno);
  }
  // A fresh measurement: its first blocks do not reach back before the start.
  if (!loudnessFile.Open(root, static_cast<int>(loggerNumber), daySlot, hour, minute, false)) {
    LoudnessFileFailed(errno);
  }

  // A minute whose file cannot be written is lost; the next minute tries again.
  if (Failed(writer->BeginWriting())) MinuteFileFailed("create", writer->SystemError());

  // Every buffer is queued before capture starts, so that the device never waits for one.
  capturing = true;
  for (int i = 0; i < kQueuedBuffers; ++i) QueueFreshBuffer();
  device->Start();
  recording = true;
  const std::string source = platform::CaptureDeviceName(platform::WAVE_MAPPER);
  platform::journal::Info((device->WaveIn() != nullptr
                               ? "capture device " + source + " opened (PCM 16-bit mono 44,100 Hz)"
                               : "stream input " + ShownStreamUrl(source) +
                                     " (recorded as PCM 16-bit mono 44,100 Hz)") +
                          "; recording minute " +
                          std::to_string(MinuteIndex()) + " (day " + std::to_string(daySlot) +
                          ", hour " + std::to_string(hour) + ", minute " + std::to_string(minute) +
                          ") into " + minuteFilePath.Utf8());
}

void RecorderChannel::QueueFreshBuffer() {
  archive::MediaSamplePtr sample;
  // Without memory for a sample the device runs with one buffer fewer.
  if (Failed(writer->AllocateSample(archive::kBytesPerSecond, &sample)) || !sample) return;
  CaptureBuffer* buffer = CaptureBuffer::Create(device.get(), std::move(sample), this);
  buffer->Queue();
}

void RecorderChannel::ProcessBuffer(CaptureBuffer* buffer) {
  if (loggerNumber == 0 || !capturing) return;

  const archive::MediaSamplePtr& sample = buffer->Sample();
  const uint32_t recorded = buffer->BytesRecorded();
  // (void): the device never records more than the buffer's length, the sample's own.
  (void)sample->SetLength(recorded);
  // A minute that cannot be written is lost, not the recorder: told once, and the next minute
  // tries again with a new file.
  if (Failed(writer->WriteSample(0, sampleTime, 0, sample)) && !minuteFailed) {
    MinuteFileFailed("write", writer->SystemError());
  }

  // The peak pass covers the whole second whatever was recorded; the part the device did not
  // fill reads as silence rather than as what the memory held before.
  if (recorded < sample->GetMaxLength()) {
    std::memset(sample->GetBuffer() + recorded, 0, sample->GetMaxLength() - recorded);
  }
  const archive::TenthLevels levels =
      archive::ComputeTenthLevels(reinterpret_cast<const int16_t*>(sample->GetBuffer()));
  if (!peakFiles.WriteSecond(archive::TenthEntriesOf(levels), secondOfHour) && !peaksFailed) {
    PeakFileFailed(archive::MinutePeakPath(root, loggerNumber, daySlot, hour, minute).text, errno);
  }
  const archive::SecondLoudness loudness =
      loudnessMeter.TakeSecond(reinterpret_cast<const int16_t*>(sample->GetBuffer()));
  if (!loudnessFile.WriteSecond(loudness) && !loudnessFailed) LoudnessFileFailed(errno);
  const uint32_t minuteIndex = MinuteIndex();
  const int secondOfMinute = static_cast<int>(sampleTime / kUnitsPerSecond);
  events->TakeSecond(levels, recorded / sizeof(int16_t), minuteIndex, secondOfMinute,
                     minuteFilePath);
  events->TakeLoudness(loudness, minuteIndex, secondOfMinute);
  // A stream's losses and returns that fall in this second (or, noticed late, before it).
  for (const InputMark& mark : device->Input()->TakeMarks(buffer->Header())) {
    events->InputChanged(mark.kind == InputMark::Kind::kLost, minuteIndex, secondOfMinute,
                         mark.offsetSamples, mark.missingSamples);
  }

  sampleTime += kUnitsPerSecond;
  secondOfHour += 1;

  // A fresh buffer takes the returned one's place before any boundary work.
  QueueFreshBuffer();

  if (sampleTime < kUnitsPerMinute) return;
  BeginNextMinute();
}

void RecorderChannel::BeginNextMinute() {
  if (Failed(writer->EndWriting()) && !minuteFailed) {
    MinuteFileFailed("complete", writer->SystemError());
  }
  if (!loudnessFile.Complete() && !loudnessFailed) LoudnessFileFailed(errno);
  MinuteCompleted();
  // The completed minute and its peak entries are on the disk before the position names the
  // next minute, so that after a power cut the position never names a minute whose
  // predecessor was lost.
  SyncCompletedMinute();
  // The minute is on the disk: its chain line is made and appended off this thread.
  if (chain) chain->MinuteCompleted(MinuteIndex(), events->TakeWrittenLines());

  minute += 1;
  if (minute == 60) {
    hour += 1;
    secondOfHour = 0;
    minute = 0;
  }
  if (hour == 24) {
    daySlot += 1;
    hour = 0;
  }
  if (daySlot == ringLength) daySlot = 0;

  PublishNextPosition();
  // Every boundary, not only a new hour's: a tree that could not be made at start-up (an
  // archive root that was read-only) or was removed meanwhile is made again, so that the next
  // minute is recorded rather than the next hour. Existing directories are the normal case.
  archive::MakeMinuteDirectories(root, loggerNumber, daySlot, hour, true);
  minuteFilePath = archive::ReplaceMinuteFile(root, loggerNumber, daySlot, hour, minute);
  CheckClock();
  // Cannot fail: the name is never empty and the last file was completed above.
  (void)writer->SetOutputFilename(minuteFilePath.text);
  peakFiles.OpenAtBoundary(root, loggerNumber, daySlot, hour, minute);
  if (!peakFiles.MinuteOpen()) {
    PeakFileFailed(archive::MinutePeakPath(root, loggerNumber, daySlot, hour, minute).text, errno);
  }
  // The measurement runs on: the new minute's first blocks reach into the one just completed.
  if (!loudnessFile.Open(root, static_cast<int>(loggerNumber), daySlot, hour, minute,
                         loudnessMeter.TenthsTaken() > 0)) {
    LoudnessFileFailed(errno);
  }
  sampleTime = 0;
  if (Failed(writer->BeginWriting())) MinuteFileFailed("create", writer->SystemError());
}

namespace {

std::string MinuteLabel(int32_t daySlot, int32_t hour, int32_t minute) {
  return std::to_string(daySlot) + "/" + std::to_string(hour) + "/" + std::to_string(minute);
}

std::string ErrorText(int error) {
  return error != 0 ? std::strerror(error) : "the encoder failed";
}

}  // namespace

// A file that cannot be made because its directory is missing: the reason is why the directory
// could not be made (a read-only archive), which is what the operator needs to hear.
static int ReasonBehind(const std::string& file, int error) {
  if (error != ENOENT) return error;
  std::error_code made;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), made);
  return made ? made.value() : error;
}

// NTP at boot or an operator's correction steps the wall clock; the sound card's clock runs
// on. Under a second is NTP's slewing and the stamps' own jitter.
constexpr int64_t kClockStepThreshold = platform::kUnitsPerSecond;

void RecorderChannel::CheckClock() {
  const auto steady = std::chrono::steady_clock::now();
  const platform::FILETIME wall = platform::GetSystemTimeAsFileTime();
  if (stampSeen && events) {
    const int64_t wallMoved = static_cast<int64_t>(wall - stampWall);
    const int64_t steadyMoved =
        std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
            steady - stampSteady).count();
    const int64_t step = wallMoved - steadyMoved;
    if (step >= kClockStepThreshold || step <= -kClockStepThreshold) {
      events->ClockStepped(MinuteIndex(), wall, step);
    }
  }
  stampWall = wall;
  stampSteady = steady;
  stampSeen = true;
}

void RecorderChannel::MinuteFileFailed(const char* action, int error) {
  error = ReasonBehind(minuteFilePath.Utf8(), error);
  minuteFailed = true;
  if (!lostRunMinute) {
    lostRunMinute = MinuteIndex();
    lostRunSince = stampSeen ? stampWall : platform::GetSystemTimeAsFileTime();
  }
  const std::string label = MinuteLabel(daySlot, hour, minute);
  minuteReport.Report(std::string("cannot ") + action + " the minute file " +
                      minuteFilePath.Utf8() + ": " + ErrorText(error) + "; minute " + label +
                      " is lost, the next minute tries again");
  archiveProblem = (error == ENOSPC ? std::string("Disk full")
                                    : "Cannot write the archive (" + ErrorText(error) + ")") +
                   ": minute " + label + " lost";
}

void RecorderChannel::PeakFileFailed(const std::string& path, int error) {
  error = ReasonBehind(path, error);
  peaksFailed = true;
  peakReport.Report("cannot write the peak files of minute " +
                    MinuteLabel(daySlot, hour, minute) + " (" + path + "): " + ErrorText(error) +
                    "; the waveform of that minute shows silence");
  if (archiveProblem.empty()) {
    archiveProblem = (error == ENOSPC ? std::string("Disk full") : "Cannot write peak files (" +
                                                                       ErrorText(error) + ")") +
                     ": peaks of minute " + MinuteLabel(daySlot, hour, minute) + " lost";
  }
}

void RecorderChannel::LoudnessFileFailed(int error) {
  const std::string path =
      archive::MinuteLoudnessPath(root, static_cast<int>(loggerNumber), daySlot, hour, minute).text;
  error = ReasonBehind(path, error);
  loudnessFailed = true;
  loudnessReport.Report("cannot write the loudness file of minute " +
                        MinuteLabel(daySlot, hour, minute) + " (" + path + "): " +
                        ErrorText(error) + "; its loudness is measured again from the minute file "
                        "when asked for");
}

void RecorderChannel::MinuteCompleted() {
  const std::string label = MinuteLabel(daySlot, hour, minute);
  if (!loudnessFailed) loudnessReport.Clear("writing loudness files possible again: minute " + label);
  loudnessFailed = false;
  if (!minuteFailed) {
    minuteReport.Clear("writing minute files possible again: minute " + label + " recorded whole (" +
                       minuteFilePath.Utf8() + ")");
  }
  if (!peaksFailed) peakReport.Clear("writing peak files possible again: minute " + label);
  if (!minuteFailed && lostRunMinute) TellLostRun(stampWall);
  if (!minuteFailed && !peaksFailed) archiveProblem.clear();
  minuteFailed = false;
  peaksFailed = false;
}

const std::string& RecorderChannel::DeviceProblem() const {
  static const std::string none;
  return device ? device->OpenError() : none;
}

platform::CaptureStatus RecorderChannel::CaptureState() const {
  if (device && device->Input()) return device->Input()->Status();
  platform::CaptureStatus status;
  status.problem = DeviceProblem();
  return status;
}

std::chrono::steady_clock::time_point RecorderChannel::CaptureActivity() const {
  if (device && device->Input()) return device->Input()->LastActivity();
  return std::chrono::steady_clock::now();
}

std::string RecorderChannel::DeadAirNote() const { return events ? events->StatusNote() : ""; }

void RecorderChannel::SyncCompletedMinute() {
  const std::string minuteFile = minuteFilePath.Utf8();
  // A minute whose file could not be made has nothing to sync; that failure is told elsewhere.
  bool synced = platform::SyncFileData(minuteFile) || errno == ENOENT;
  const archive::NarrowPath hourDirectory = archive::HourPath(root, loggerNumber, daySlot, hour);
  synced = platform::SyncDirectory(hourDirectory.text) && synced;
  synced = peakFiles.SyncAll() && synced;
  synced = loudnessFile.Sync() && synced;
  if (!synced) {
    syncReport.Report("the completed minute " + minuteFile +
                      " or its peak files could not be synced to the disk");
  } else {
    syncReport.Clear("minute files are synced to the disk again");
  }
}

void RecorderChannel::PublishNextPosition() {
  const uint32_t index = archive::EncodeMinuteIndex(daySlot, hour, minute);
  int error = 0;
  if (archive::PublishPosition(root, loggerNumber, index, &error)) {
    positionReport.Clear("the position is stored again (minute " + std::to_string(index) + ")");
    return;
  }
  // Tried again at every boundary; until it works the viewer follows the minute files.
  positionReport.Report("cannot store the position (minute " + std::to_string(index) + ") in " +
                        archive::PositionValuePath(root, loggerNumber) + ": " +
                        std::strerror(error) + "; every minute boundary tries again");
}

void RecorderChannel::StopCapture() {
  // A stream lost at the stop: its loss ends with the recording.
  if (capturing && events) {
    events->EndInputLossAtStop(MinuteIndex(), static_cast<int>(sampleTime / kUnitsPerSecond));
  }
  capturing = false;
  if (!device) return;
  for (platform::WAVEHDR* header : device->StopAndReset()) {
    CaptureBuffer::FromHeader(header)->Release();  // the device's reference
  }
}

void RecorderChannel::Release() {
  if (--refCount == 0) delete this;
}

void RecorderChannel::TellLostRun(platform::FILETIME until) {
  archive::EventRecord record;
  record.utc = lostRunSince - lostRunSince % platform::kUnitsPerTenth;
  record.minuteIndex = *lostRunMinute;
  record.kind = archive::EventKind::kArchiveLost;
  record.lengthTenths = until > lostRunSince
                            ? static_cast<uint32_t>((until - lostRunSince) / platform::kUnitsPerTenth)
                            : 0;
  lostRunMinute.reset();
  if (!archive::AppendEvent(root, static_cast<int>(loggerNumber), record)) {
    platform::journal::Warning("the minutes lost since " + archive::FormatLocalTimeOfDay(record.utc) +
                               " could not be noted in the events file");
  }
}

RecorderChannel::~RecorderChannel() {
  if (lostRunMinute) TellLostRun(platform::GetSystemTimeAsFileTime());
  // The peak files first: they hold nothing the minute file needs.
  peakFiles.CloseAll();
  loudnessFile.Close();
  // The encoder completes its file (so that it lets go of it), which is then deleted below.
  if (writer) {
    (void)writer->EndWriting();  // the unfinished file is deleted below however this went
    writer.reset();
  }
  // The device closes with its last reference (buffers still out hold one each).
  device.reset();
  // The unfinished minute: the next start records that minute again from its beginning.
  // One that cannot be deleted is replaced when that minute is recorded again.
  if (minuteFilePath.text[0] != L'\0') (void)platform::DeleteFile(minuteFilePath.Utf8());
}

}  // namespace recorder
