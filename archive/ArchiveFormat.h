#pragma once
// The numbers that define the archive on disk, shared by every program that writes or reads
// it: the recorder, the viewer, velmora2ctl and the web server. doc/archive-format.md describes
// the same archive in words; a change here is a change of the archive format.
#include <cstdint>

namespace archive {

// The recording: mono 16-bit PCM at 44,100 Hz, one capture buffer a second.
constexpr int kSamplesPerSecond = 44'100;
constexpr int kChannels = 1;
constexpr int kBitsPerSample = 16;
constexpr int kBytesPerSample = kBitsPerSample / 8;
constexpr uint32_t kBytesPerSecond = kSamplesPerSecond * kChannels * kBytesPerSample;  // 88,200

// A minute file holds exactly one minute of samples.
constexpr int kSecondsPerMinute = 60;
constexpr int64_t kSamplesPerMinute = int64_t{kSamplesPerSecond} * kSecondsPerMinute;
constexpr uint32_t kBytesPerMinute = kBytesPerSecond * kSecondsPerMinute;  // 5,292,000

// The ring of minute files: 42 day slots of 1,440 minutes each unless the logger tree records
// another ring length (kMinRingDays to kMaxRingDays; archive::RingDaysOf reads it). Minute
// indices are unsigned.
constexpr int kRingDays = 42;
constexpr uint32_t kMinutesPerDay = 1440;
constexpr uint32_t kRingMinutes = kRingDays * kMinutesPerDay;  // 60,480
constexpr int kMinRingDays = 1;
constexpr int kMaxRingDays = 366;

// Peak files: one entry a tenth in a minute file's .pkm, then 1 s (.pkt), 6 s (.pkh) and
// 144 s (.pkd) an entry; every level's file is 600 entries of 4 bytes.
constexpr int kPeakLevels = 4;
constexpr int kTenthsPerSecond = 10;
constexpr int kTenthsPerMinute = kTenthsPerSecond * kSecondsPerMinute;  // 600
constexpr int kSamplesPerTenth = kSamplesPerSecond / kTenthsPerSecond;  // 4,410
constexpr int kEntriesPerFile = 600;
constexpr int kEntryBytes = 4;
constexpr int kPeakFileBytes = kEntriesPerFile * kEntryBytes;  // 2,400

// The user-defined service control on which the recorder starts the recording volume control;
// the viewer's Recorder volume command sends it.
constexpr uint32_t kOpenVolumeControl = 128;

// The first 16 bytes of every WMA minute file: the ASF header object's GUID
// {75B22630-668E-11CF-A6D9-00AA0062CE6C} as it lies in the file (little-endian fields).
inline constexpr uint8_t kAsfHeaderObjectGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66,
                                                     0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA,
                                                     0x00, 0x62, 0xCE, 0x6C};

static_assert(kSamplesPerMinute == 2'646'000);
static_assert(kSamplesPerSecond % kTenthsPerSecond == 0);

}  // namespace archive
