// Copies across the gaps of an archive: a missing minute keeps its slot as silence, an outage is
// no slot and the copy runs on after it, the copy keeps the selected length, and after the copy
// the operator is told which stretches were missing, in local time, and how long the copy is.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QMessageBox>

#include <cstring>
#include <string>
#include <vector>

#include "platform/FileStamp.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/viewer/ui/CommandTestSupport.h"
#include "viewer/timeline/MomentText.h"
#include "viewer/ui/Commands.h"
#include "viewer/ui/ExportDialog.h"
#include "tests/viewer/model/ChannelParts.h"

namespace viewer {
namespace {

using testsupport::DecodeMinute;
using testsupport::MinuteStamp;
using testsupport::SeenBox;

constexpr int32_t kMinute = 600;

// Minutes 10, 12 and 13 recorded, 11 missing between them, and the recorder stopped for 21
// minutes between 12 and 13 (13's stamp jumps); 14 is live. Local time is one hour east of UTC:
// minute 10 is 11:10, the missing slot 11:11, the outage 11:13 to 11:34.
class ExportGapsTest : public testsupport::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    if (HasFatalFailure()) return;
    testsupport::WriteMinutes(dir.Path(), {10, 12, 13});
    ASSERT_TRUE(platform::SetCreationTime(testsupport::MinuteFile(dir.Path(), 13), MinuteStamp(34)));
    channel->selectedChannel = 1;  // as if open: the exports read channel 1's archive
    testsupport::Arrange(*channel).live.liveMinute.assign(14);
    channel->timeline->Refresh(14);
  }
  void TearDown() override {
    if (channel != nullptr) channel->selectedChannel = 0;
    CommandFixture::TearDown();
  }
  // Runs a command, recording and closing every message box it shows.
  void RunRecordingBoxes(int command) {
    testsupport::ModalWatcher watcher([this](QWidget* w) { testsupport::RecordAndCloseBox(w, &boxes); });
    OnCommand(state, command);
  }
  static std::vector<int16_t> Samples(const QByteArray& wave) {
    std::vector<int16_t> s((wave.size() - 44) / 2);
    std::memcpy(s.data(), wave.constData() + 44, s.size() * 2);
    return s;
  }

  testsupport::ScopedTimeZone zone{"CET-1"};
  std::vector<SeenBox> boxes;
};

TEST_F(ExportGapsTest, ACopyAcrossAMissingMinuteAndAnOutageKeepsItsLengthAndSaysWhatWasMissing) {
  Select(10 * kMinute + 300, 13 * kMinute + 300);  // 11:10:30 .. 11:34:30 on the clock
  RunRecordingBoxes(kSaveToClipboardId);

  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  const std::vector<int16_t> whole = Samples(data->data(kWaveMimeType));
  std::vector<int16_t> copied = whole;
  // The viewer's copies end with the decoded block that reaches the selection's end.
  ASSERT_GE(copied.size(), 3u * 60 * 44'100) << "the copy is shorter than the selection";
  ASSERT_LT(copied.size(), 3u * 60 * 44'100 + 44'100) << "the copy runs on past the selection";
  copied.resize(3u * 60 * 44'100);
  const std::vector<int16_t> ten = DecodeMinute(dir.Path(), 10);
  std::vector<int16_t> want(ten.begin() + 30 * 44'100, ten.end());
  want.resize(want.size() + 60 * 44'100, 0);  // the missing minute's slot
  const std::vector<int16_t> twelve = DecodeMinute(dir.Path(), 12);
  want.insert(want.end(), twelve.begin(), twelve.end());
  const std::vector<int16_t> thirteen = DecodeMinute(dir.Path(), 13);
  want.insert(want.end(), thirteen.begin(), thirteen.begin() + 30 * 44'100);
  EXPECT_EQ(testsupport::FirstDifference(copied, want), -1);

  ASSERT_EQ(boxes.size(), 1u) << "no word about the missing audio";
  EXPECT_EQ(boxes[0].caption, kCopyGapsCaption);
  EXPECT_EQ(boxes[0].text,
            "The copy is " + LengthText(static_cast<int64_t>(whole.size()) / 4'410) +
                " long.\n\n"
            "No audio in the archive (silence in the copy):\n"
            "2014-03-01 11:11:00 to 11:12:00 (1 min)\n\n"
            "Not recorded (not in the copy, which goes on after it):\n"
            "2014-03-01 11:13:00 to 11:34:00 (gap 21 min)");
}

TEST_F(ExportGapsTest, ACopyOfRecordedMinutesOnlySaysNothing) {
  Select(12 * kMinute + 100, 12 * kMinute + 400);
  RunRecordingBoxes(kSaveToClipboardId);
  EXPECT_TRUE(boxes.empty());
  // A copy that starts right after the outage has not crossed it.
  Select(13 * kMinute, 13 * kMinute + 100);
  RunRecordingBoxes(kSaveToClipboardId);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(ExportGapsTest, AWaveFileAcrossTheMissingMinuteIsToldToo) {
  Select(10 * kMinute + 590, 12 * kMinute + 10);  // 0.1 s, the missing minute, 1 s
  testsupport::ModalWatcher watcher([this](QWidget* w) { testsupport::RecordAndCloseBox(w, &boxes); });
  const std::string path = dir.Path() + "/clip.wav";
  RunWaveFileExport(state, state.mainWindow, path.c_str());
  const std::string bytes = testsupport::ReadBytes(path);
  EXPECT_GE(bytes.size(), 44u + 620u * 8'820u) << "the file is shorter than the selection's 62 s";
  EXPECT_LT(bytes.size(), 44u + 630u * 8'820u);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find("The copy is 0:01:02."), std::string::npos) << boxes[0].text;
  EXPECT_NE(boxes[0].text.find("2014-03-01 11:11:00 to 11:12:00 (1 min)"), std::string::npos)
      << boxes[0].text;
}

}  // namespace
}  // namespace viewer
