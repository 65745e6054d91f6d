// A minute's creation stamp kept inside its file, and read back from copies that lose the
// extended attribute: cp -r, tar without --xattrs, a FAT file system.
#include "archive/MinuteStamp.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/MinuteCodec.h"
#include "platform/FileStamp.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using platform::FILETIME;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

// Samples per second of the one-channel, 16-bit signal, so one second takes kRate * 2 bytes in a
// sample buffer.
constexpr int kRate = 44'100;
// 1 January 1970 as a FILETIME, which counts 100-ns units from 1601. A header holding this value
// counts as holding no date.
constexpr FILETIME kUnixEpoch = 116'444'736'000'000'000ULL;
// 1 March 2014 10:17:23.456789 UTC.
const FILETIME kChosenStamp = platform::FileTimeFromUnix(1'393'669'043LL, 456'789'000);

// Writes a few seconds into a minute file the way the recorder makes it: the file replaced and
// stamped first, then the encoder writes into it. The stamp, when given, replaces the one the
// replacement took (so that a test knows it).
std::string RecordMinute(const std::string& root, std::optional<FILETIME> stamp = std::nullopt,
                         int seconds = 2) {
  fs::create_directories(root);
  archive::MakeMinuteDirectories(root, 1, 0, 0, true);
  const archive::WidePath path = archive::ReplaceMinuteFile(root, 1, 0, 0, 7);
  // The stamp has to be on the file before the encoder starts, since the tests expect the finished
  // header to carry it.
  if (stamp) {
    EXPECT_TRUE(platform::SetCreationTime(path.Utf8(), *stamp));
  }
  std::unique_ptr<archive::MinuteEncoder> writer;
  EXPECT_TRUE(Succeeded(archive::CreateMinuteEncoder(archive::kRecordedMinuteFormat, &writer)));
  EXPECT_TRUE(Succeeded(writer->SetOutputFilename(path.text)));
  EXPECT_TRUE(Succeeded(writer->BeginWriting()));
  for (int s = 0; s < seconds; ++s) {
    archive::MediaSamplePtr sample;
    EXPECT_TRUE(Succeeded(writer->AllocateSample(kRate * 2, &sample)));
    auto* pcm = reinterpret_cast<int16_t*>(sample->GetBuffer());
    // The values run from -1000 to 999 and the largest product, 44,099 * 37, fits an int.
    for (int i = 0; i < kRate; ++i) pcm[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    (void)sample->SetLength(kRate * 2);
    // Sample times are in 100-ns units, so the default two seconds start at 0 and 10,000,000. The
    // cast makes the product 64-bit whatever number of seconds is asked for.
    EXPECT_TRUE(Succeeded(writer->WriteSample(0, uint64_t(s) * 10'000'000, 0, sample)));
  }
  EXPECT_TRUE(Succeeded(writer->EndWriting()));
  return path.Utf8();
}

// Where the File Properties creation date lies in a file our writer made.
size_t CreationDateOffset(const std::string& bytes) {
  // The identifier holds a zero byte, so the search string below is built with its length of 16;
  // built without it, the string would end at that byte and match on ten bytes only.
  static const char kFileProperties[] = "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65";
  const size_t at = bytes.find(std::string(kFileProperties, 16));
  EXPECT_NE(at, std::string::npos) << "no File Properties object";
  // The date follows the object's identifier (16 bytes), its size (8), the file identifier (16)
  // and the file size (8): 48 bytes in all.
  return at + 48;
}

// Overwrites eight bytes in place, lowest byte first, so the file keeps its length and its other
// fields stay where they were. The value 60 becomes 3C and seven zero bytes. The caller makes sure
// that at + 8 lies within the string.
void PutLe64(std::string& bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// Returns the status of std::system, which the tests only compare with 0 for success. A command's
// output has to be redirected to a file to be examined.
int Shell(const std::string& command) { return std::system(command.c_str()); }

TEST(MinuteStampTest, ARecordedMinuteCarriesItsStampInside) {
  testsupport::TemporaryDirectory dir;
  const std::string path = RecordMinute(dir.Path());
  const auto attribute = platform::ReadCreationAttribute(path);
  ASSERT_TRUE(attribute.has_value());
  // A FILETIME unit is 100 ns, so ten of them make a microsecond and a whole microsecond leaves no
  // remainder.
  EXPECT_EQ(*attribute % 10, 0u) << "stamped to the microsecond, as the header can hold it";
  EXPECT_EQ(archive::ReadAsfCreationDate(path), attribute) << "the same FILETIME inside";
  EXPECT_EQ(archive::ReadMinuteStamp(path), attribute);

  // A stamp the test chose goes into the header as it stands.
  const std::string chosen = RecordMinute(dir.Path(), kChosenStamp);
  // The chosen fraction, .456789 s, is a whole number of microseconds, so equality can be asked
  // for down to the last unit. This recording replaced the first one at the same path.
  EXPECT_EQ(archive::ReadAsfCreationDate(chosen), kChosenStamp);
}

TEST(MinuteStampTest, AnIndependentReaderSeesTheDate) {
  if (Shell("command -v mediainfo >/dev/null") != 0) GTEST_SKIP() << "no mediainfo";
  testsupport::TemporaryDirectory dir;
  const std::string path = RecordMinute(dir.Path(), kChosenStamp);
  const std::string out = dir.Path() + "/mediainfo.txt";
  ASSERT_EQ(Shell("mediainfo --Inform='General;%Encoded_Date%' '" + path + "' > '" + out + "'"), 0);
  // Only the date down to the second is looked for; the fraction is left to the tests that read
  // the header directly.
  EXPECT_NE(ReadBytes(out).find("2014-03-01 10:17:23"), std::string::npos) << ReadBytes(out);
}

TEST(MinuteStampTest, CopiesThatLoseTheAttributeKeepTheTime) {
  // The FAT case needs both tools: mkfs.vfat makes the image and mcopy moves the file in and out
  // without mounting it.
  const bool haveMtools = Shell("command -v mcopy >/dev/null && command -v mkfs.vfat >/dev/null") == 0;
  const struct {
    const char* name;
    std::function<std::string(const std::string& dir)> copy;  // returns the copied minute's path
  } copies[] = {
      {"cp -r",
       [](const std::string& dir) {
         // The target does not exist yet, so cp makes it the copy of the archive directory itself
         // and logger1 lies directly below it.
         EXPECT_EQ(Shell("cp -r '" + dir + "/archive' '" + dir + "/copy'"), 0);
         return dir + "/copy/logger1/0/0/7.wma";
       }},
      {"tar without --xattrs",
       [](const std::string& dir) {
         EXPECT_EQ(Shell("mkdir '" + dir + "/untar' && tar -C '" + dir + "' -cf - archive | tar -C '" +
                         dir + "/untar' --no-xattrs -xf -"),
                   0);
         return dir + "/untar/archive/logger1/0/0/7.wma";
       }},
      {"a FAT file system and back",
       [haveMtools](const std::string& dir) {
         // An empty path tells the loop below that this way of copying cannot be tried here.
         if (!haveMtools) return std::string();
         // The size of 4096 given to mkfs.vfat is in blocks of 1024 bytes, so the image is 4 MiB.
         const std::string image = dir + "/stick.img";
         EXPECT_EQ(Shell("mkfs.vfat -C '" + image + "' 4096 >/dev/null && mcopy -i '" + image +
                         "' '" + dir + "/archive/logger1/0/0/7.wma' ::/7.wma && mcopy -i '" +
                         image + "' ::/7.wma '" + dir + "/fromfat.wma'"),
                   0);
         return dir + "/fromfat.wma";
       }},
  };
  for (const auto& c : copies) {
    testsupport::TemporaryDirectory dir;
    RecordMinute(dir.Path() + "/archive", kChosenStamp);
    const std::string copy = c.copy(dir.Path());
    if (copy.empty()) {
      std::printf("skipped %s: mtools or dosfstools missing\n", c.name);
      // GTEST_SKIP would leave the whole test here; continue passes over this one way of copying.
      continue;
    }
    ASSERT_TRUE(fs::exists(copy)) << c.name;
    // With the attribute still there, the next check would pass without the date in the header
    // being read at all.
    EXPECT_FALSE(platform::ReadCreationAttribute(copy).has_value())
        << c.name << " kept the attribute, so it tests nothing";
    EXPECT_EQ(archive::ReadMinuteStamp(copy), kChosenStamp) << c.name;
  }
}

TEST(MinuteStampTest, TheAttributeWinsAndOldFilesReadAsBefore) {
  testsupport::TemporaryDirectory dir;
  const std::string path = RecordMinute(dir.Path(), kChosenStamp);
  // A stamp set on the file later (tests faking an archive do this) is the one read.
  ASSERT_TRUE(platform::SetCreationTime(path, kChosenStamp + 600'000'000));
  // The attribute is now 60 seconds later than the date in the header, so the result shows which
  // of the two was read.
  EXPECT_EQ(archive::ReadMinuteStamp(path), kChosenStamp + 600'000'000);

  // A file written before the date was kept inside: FFmpeg's 1970 in the header, or nothing.
  for (const FILETIME inside : {kUnixEpoch, FILETIME{0}}) {
    std::string bytes = ReadBytes(path);
    PutLe64(bytes, CreationDateOffset(bytes), inside);
    const std::string old = dir.Path() + "/old.wma";
    fs::remove(old);  // a new file: no attribute left from the last round
    WriteBytes(old, bytes);
    EXPECT_FALSE(archive::ReadAsfCreationDate(old).has_value());
    EXPECT_EQ(archive::ReadMinuteStamp(old), platform::ReadFileSystemTime(old))
        << "without an attribute and a date inside: the file system's time, as before";
    // An attribute is enough for a file without a date inside, so such files can still be given a
    // stamp.
    ASSERT_TRUE(platform::SetCreationTime(old, kChosenStamp));
    EXPECT_EQ(archive::ReadMinuteStamp(old), kChosenStamp);
  }
}

TEST(MinuteStampTest, DamagedHeadersFallBackWithoutHarm) {
  testsupport::TemporaryDirectory dir;
  const std::string good = ReadBytes(RecordMinute(dir.Path(), kChosenStamp));
  const size_t date = CreationDateOffset(good);
  const size_t properties = date - 48;
  // Applies one change to a fresh copy of the good file, so each case has a single defect.
  auto with = [&](std::function<void(std::string&)> change) {
    std::string bytes = good;
    change(bytes);
    return bytes;
  };
  // The header object's size lies at offset 16 and its own fields take 30 bytes, so the first
  // object inside starts at 30 and has its size at 46. The cut at date + 4 leaves half of the
  // date's eight bytes. The size of 60 still covers the date, at bytes 48 to 55 of its object, and
  // yet no date may be taken from it.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut inside the header object", good.substr(0, 20)},
      {"cut before the date", good.substr(0, date + 4)},
      {"not ASF", with([](std::string& b) { b[0] = 'X'; })},
      {"header longer than the file", with([](std::string& b) { PutLe64(b, 16, 1u << 30); })},
      {"header size below its own fields", with([](std::string& b) { PutLe64(b, 16, 12); })},
      {"object of size 0", with([&](std::string& b) { PutLe64(b, 30 + 16, 0); })},
      {"object past the header's end",
       with([&](std::string& b) { PutLe64(b, properties + 16, 1u << 20); })},
      {"File Properties too short", with([&](std::string& b) { PutLe64(b, properties + 16, 60); })},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Path() + "/damaged.wma";
    WriteBytes(path, c.bytes);
    EXPECT_FALSE(archive::ReadAsfCreationDate(path).has_value()) << c.name;
    // A header that gives no date must not leave the minute without a stamp: the file system's
    // time stands in.
    EXPECT_EQ(archive::ReadMinuteStamp(path), platform::ReadFileSystemTime(path)) << c.name;
  }
  // A missing file has no time to fall back on, so the result is empty.
  EXPECT_FALSE(archive::ReadMinuteStamp(dir.Path() + "/no-such.wma").has_value());
}

}  // namespace
