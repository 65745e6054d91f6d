// The "Copying" dialog and the export commands as the operator meets them: the clipboard's
// WAVE sound, the save-file dialog's types, the boxes, and a dialog that cannot be cancelled.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <filesystem>

#include "tests/viewer/ui/CommandTestSupport.h"
#include "tests/viewer/ui/UiTestSupport.h"
#include "viewer/timeline/ReadoutWindow.h"
#include "viewer/ui/Commands.h"
#include "viewer/ui/ExportDialog.h"

namespace viewer {
namespace {

using testsupport::DecodeMinute;
using testsupport::ReadBytes;
using testsupport::SeenBox;
namespace fs = std::filesystem;

constexpr int kSamplesPerTenth = 4'410;

// Reads from the highest byte down, so bytes 10 00 00 00 (hex) give 16. The cast to uint8_t keeps
// a byte of 0x80 or more from being sign-extended over the bits already gathered. The caller must
// make sure that at + 3 lies inside the array.
uint32_t Le32(const QByteArray& b, int at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Takes everything after the 44-byte WAVE header as 16-bit samples. The array must hold at least
// those 44 bytes: a shorter one makes the count negative, which turns into a huge vector size, so
// check the size first.
std::vector<int16_t> Samples(const QByteArray& wave) {
  std::vector<int16_t> s((wave.size() - 44) / 2);
  std::memcpy(s.data(), wave.constData() + 44, s.size() * 2);
  return s;
}

// The first vector is taken by value and grown, so a temporary passed in is reused and a named one
// stays unchanged at the caller.
std::vector<int16_t> Concat(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ExportDialogTest : public testsupport::CommandFixture {
 protected:
  // Only the channel number is set, after the base fixture has built the channel; nothing is
  // opened or played. Tests write their minutes and select a range themselves.
  void SetUp() override {
    CommandFixture::SetUp();
    channel->selectedChannel = 1;  // as if open: the exports read channel 1's archive
  }
  void TearDown() override {
    // The channel is null here when a test has released it itself. Otherwise the pretended
    // selection is undone before the base fixture tears the channel down.
    if (channel != nullptr) channel->selectedChannel = 0;
    CommandFixture::TearDown();
  }
  // Records and closes every message box; leaves the progress dialog alone.
  std::function<void(QWidget*)> CloseBoxes() {
    // The returned function holds this fixture's pointer and appends to boxes in the order the
    // boxes appear, so a watcher using it must not outlive the test.
    return [this](QWidget* w) { testsupport::RecordAndCloseBox(w, &boxes); };
  }
  // A known text is the marker for an untouched clipboard: an export that replaces or clears the
  // contents makes ClipboardStillHasText false.
  void PutTextOnClipboard() { QGuiApplication::clipboard()->setText("before"); }
  bool ClipboardStillHasText() const {
    const QMimeData* d = QGuiApplication::clipboard()->mimeData();
    return d != nullptr && d->hasText() && d->text() == "before";
  }

  std::vector<SeenBox> boxes;
};

TEST_F(ExportDialogTest, ClipboardHoldsTheSelectionAsAWaveSound) {
  testsupport::WriteMinutes(dir.Path(), {99, 100});
  // Positions are tenths of a second, 600 to a minute. Minute 99 covers 59400 to 59999, so this
  // takes its last 1.0 s and the first 11.0 s of minute 100, which puts the join between two files
  // inside the clip.
  Select(59'990, 60'110);
  // The bar has to be read at the moment the dialog finishes, not after the command has returned.
  // The value -1 remains if no export dialog was seen finishing, which sets that case apart from a
  // bar stuck at 0.
  int shownAtClose = -1;
  testsupport::ModalWatcher watcher([](QWidget*) {}, [&](QWidget* w) {
    if (auto* d = qobject_cast<ExportDialog*>(w)) {
      QObject::connect(d, &QDialog::finished, [d, &shownAtClose] { shownAtClose = d->ProgressValue(); });
    }
  });
  OnCommand(state, kSaveToClipboardId);

  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->hasFormat("audio/wav")) << "no audio/wav on the clipboard";
  const QByteArray wave = data->data("audio/wav");
  ASSERT_GE(wave.size(), 44);
  EXPECT_EQ(wave.left(4), "RIFF");
  EXPECT_EQ(wave.mid(8, 8), "WAVEfmt ");
  // The data size is at offset 40 and the RIFF size at offset 4, the latter leaving out its own 8
  // leading bytes. With 1,058,400 bytes of sound they are 1,058,400 and 1,058,436.
  EXPECT_EQ(Le32(wave, 40), uint32_t(wave.size() - 44)) << "data size";
  EXPECT_EQ(Le32(wave, 4), uint32_t(wave.size() - 8)) << "RIFF size";
  // 12.0 s selected, 12.0 s copied: the band's length is the clip's.
  EXPECT_EQ(wave.size() - 44, 1'058'400) << "the copy is not exactly the selection";
  // Minute 99 is decoded from 59 s on (590,000,000 units of 100 ns), matching the selection's
  // start. Minute 100 is taken whole, so the expected sound is longer than the clip and only its
  // beginning is compared.
  const auto expected =
      Concat(DecodeMinute(dir.Path(), 99, 590'000'000), DecodeMinute(dir.Path(), 100));
  const std::vector<int16_t> clip = Samples(wave);
  // The comparison walks the clip's length through both vectors, so a clip longer than the
  // expected sound would read past its end.
  ASSERT_LE(clip.size(), expected.size());
  EXPECT_TRUE(std::equal(clip.begin(), clip.end(), expected.begin()))
      << "the clipboard's samples are not the selection";
  EXPECT_EQ(shownAtClose, 100) << "the progress bar did not reach its end";
}

TEST_F(ExportDialogTest, DialogIsTheCopyingBoxAndCancelAndEscapeDoNothing) {
  testsupport::WriteMinutes(dir.Path(), {1, 2, 3, 4});
  Select(600, 3'000);  // four minutes: the dialog is still up when the watcher looks
  // An ASSERT inside the watcher's function leaves only that function. The flag is set as its last
  // step, so a dialog that never came or a check that broke off is also reported after the
  // command.
  bool checked = false;
  testsupport::ModalWatcher watcher([&](QWidget* w) {
    auto* d = qobject_cast<ExportDialog*>(w);
    if (d == nullptr) return;
    EXPECT_EQ(d->objectName(), "SAVE_PROGRESS");
    EXPECT_EQ(d->windowTitle(), "Copying");
    EXPECT_EQ(d->parentWidget(), &mainWindow) << "not owned by the main window";
    EXPECT_FALSE(d->windowFlags() & Qt::WindowCloseButtonHint) << "a close button in the title";
    auto* bar = d->findChild<QProgressBar*>("1006");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    auto* cancel = d->findChild<QPushButton*>("2");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "Cancel");

    // All three ways out are tried while the copy is running. The dialog must stay visible, and
    // the full-length sound checked at the end shows that none of them cut the copy short.
    QTest::mouseClick(cancel, Qt::LeftButton);
    QTest::keyClick(d, Qt::Key_Escape);
    d->close();
    EXPECT_TRUE(d->isVisible()) << "Cancel, Escape or the close request ended the dialog";
    checked = true;
  });
  OnCommand(state, kSaveToClipboardId);
  EXPECT_TRUE(checked) << "the dialog was never seen";
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(data != nullptr && data->hasFormat("audio/wav")) << "the copy did not finish";
  // 2,400 tenths at 4,410 samples of 2 bytes are 8,820 bytes each, after the 44-byte header.
  EXPECT_EQ(data->data("audio/wav").size(), 44 + 2'400 * 8'820) << "the copy is not the selection";
}

TEST_F(ExportDialogTest, ClipboardBlockThatCannotBeHadShowsTheOwnerlessBox) {
  ui.TimecallsOn = 1;
  // 300,000 tenths are 30,000 s; at 176,400 bytes a second that is 5,292,000,000 bytes, more than
  // the 32-bit size fields of a WAVE header can hold.
  Select(0, 300'000);  // 5.3 GB of stereo: no such WAVE sound
  PutTextOnClipboard();
  testsupport::ModalWatcher watcher(CloseBoxes());
  RunClipboardExport(state, &mainWindow);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Insufficient memory");
  EXPECT_EQ(boxes[0].text, "Try a shorter selection");
  EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes[0].ownerName, "") << "the box has an owner";
  EXPECT_TRUE(ClipboardStillHasText()) << "the clipboard changed";
}

TEST_F(ExportDialogTest, UnwritableWaveFileShowsTheBoxOwnedByTheDialogAndMakesNoFile) {
  testsupport::WriteMinutes(dir.Path(), {1});
  // The selection lies in a recorded minute, so the missing folder is the only reason for the
  // export to fail.
  Select(600, 700);
  const std::string path = dir.Path() + "/no-such-folder/clip.wav";
  testsupport::ModalWatcher watcher(CloseBoxes());
  RunWaveFileExport(state, &mainWindow, path.c_str());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Unable to create file");
  EXPECT_EQ(boxes[0].text, "Check that no other application is using this file");
  EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes[0].ownerName, "SAVE_PROGRESS");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ExportDialogTest, WithoutAChannelTheDialogClosesAndCopiesNothing) {
  channel->selectedChannel = 0;
  // The channel is released before both pointers to it are cleared. TearDown relies on the
  // fixture's pointer being null and then leaves the channel alone.
  channel->Release();
  channel = nullptr;
  state.channel = nullptr;
  PutTextOnClipboard();
  RunClipboardExport(state, &mainWindow);
  EXPECT_TRUE(ClipboardStillHasText());
}

// What the band says after each copy: the length copied and where it went, or why nothing was.
TEST_F(ExportDialogTest, TheBandSaysWhatWasCopiedOrWhyNothingWas) {
  using Notice = std::pair<std::string, bool>;
  testsupport::WriteMinutes(dir.Path(), {1});
  Select(600, 900);  // 30 s of minute 1
  // The failing exports below also put up message boxes. The watcher has to live through all of
  // them, or a modal box would wait for an answer.
  testsupport::ModalWatcher watcher(CloseBoxes());
  RunClipboardExport(state, &mainWindow);
  const std::string wav = dir.Path() + "/clip.wav";
  RunWaveFileExport(state, &mainWindow, wav.c_str());
  const std::string wma = dir.Path() + "/clip.wma";
  RunWmaFileExport(state, &mainWindow, wma.c_str());
  const std::string unwritable = dir.Path() + "/no-such-folder/clip.wav";
  RunWaveFileExport(state, &mainWindow, unwritable.c_str());
  Select(6'000, 6'300);  // minute 10: never recorded
  RunClipboardExport(state, &mainWindow);
  RunWmaFileExport(state, &mainWindow, wma.c_str());
  ui.TimecallsOn = 1;
  // This range includes the recorded minute 1, so the notice must name the length and not missing
  // audio.
  Select(0, 300'000);  // no such WAVE sound
  RunClipboardExport(state, &mainWindow);
  const std::vector<Notice> expected = {
      {"Copied 30 s to the clipboard", false},
      {"Saved 30 s to " + wav, false},
      {"Saved 30 s to " + wma, false},
      {"Nothing saved: " + unwritable + " cannot be created", true},
      {"Nothing copied: no minute of the selection is recorded", true},
      {"Nothing saved: no minute of the selection is recorded", true},
      {"Nothing copied: the selection is too long for the clipboard", true},
  };
  // Notices pile up in the order of the seven exports above, so adding or moving an export means
  // changing the list too. The flag is true where nothing was copied.
  EXPECT_EQ(host.notices, expected);
}

// The band of the main window shows a notice in place of the readout.
TEST(ReadoutNoticeTest, TheBandShowsTheNoticeInPlaceOfTheReadout) {
  // This test has no fixture, so it asks for the application itself before creating a widget. The
  // drawing objects are declared before the band and so are destroyed after it.
  testsupport::TestApplication();
  uitest::DrawingObjectsScope drawing;
  ViewerState state;
  state.drawing = drawing.get();
  ReadoutWindow band(nullptr, state);
  band.Place(0, 0, 754, 24);
  band.ShowNotice("Copied 30 s to the clipboard", false);
  (void)band.grab();
  EXPECT_EQ(band.Shown(), "Copied 30 s to the clipboard");
}

// The save-file dialog: its types, the default extension of the chosen type, then the export.
class SaveToFileTest : public ExportDialogTest {
 protected:
  // Runs the SaveToFile command, answering the file dialog with a name and a type.
  QStringList SaveAs(const std::string& name, int filterIndex) {
    QStringList offered;
    testsupport::ModalWatcher watcher([&](QWidget* w) {
      if (auto* chooser = qobject_cast<QFileDialog*>(w)) {
        offered = chooser->nameFilters();
        // An empty name stands for the operator cancelling; the types offered have been noted by
        // then and are still returned.
        if (name.empty()) {
          chooser->reject();
          return;
        }
        chooser->selectNameFilter(offered.value(filterIndex));
        // The file dialog sends filterSelected only for the operator's choice.
        emit chooser->filterSelected(offered.value(filterIndex));
        chooser->selectFile(QString::fromStdString(dir.Path() + "/" + name));
        // accept() is protected in QFileDialog, so it is called by name. The direct connection
        // runs it at once, and the question about overwriting comes up inside this call.
        QMetaObject::invokeMethod(chooser, "accept", Qt::DirectConnection);
        return;
      }
      auto* box = qobject_cast<QMessageBox*>(w);
      // The overwrite question is told from other boxes by its Yes button. It is handled before
      // the general recording, so it lands in asked and tests can still expect boxes to be empty.
      if (box != nullptr && box->button(QMessageBox::Yes) != nullptr) {
        // The question before overwriting a file: the operator says yes.
        asked.push_back(box->text().toStdString());
        box->button(QMessageBox::Yes)->click();
        return;
      }
      testsupport::RecordAndCloseBox(w, &boxes);
    });
    OnCommand(state, kSaveToFileId);
    return offered;
  }
  std::vector<std::string> asked;
};

TEST_F(SaveToFileTest, WaveChosenGetsItsExtensionAndTheSound) {
  testsupport::WriteMinutes(dir.Path(), {1});
  Select(600, 700);
  const QStringList offered = SaveAs("clip", 0);
  EXPECT_EQ(offered, (QStringList{"Wave files (*.wav)", "Windows Media files (*.wma)"}));
  const std::string bytes = ReadBytes(dir.Path() + "/clip.wav");
  ASSERT_GT(bytes.size(), 44u) << "no clip.wav";
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SaveToFileTest, ExistingFileIsOverwrittenOnlyAfterAsking) {
  testsupport::WriteMinutes(dir.Path(), {1});
  Select(600, 700);
  testsupport::WriteBytes(dir.Path() + "/clip.wav", "old contents");
  // The old contents do not begin with RIFF, so the last check shows that the file was really
  // replaced once the question was answered with yes.
  SaveAs("clip.wav", 0);
  ASSERT_EQ(asked.size(), 1u) << "no question before overwriting";
  EXPECT_NE(asked[0].find("clip.wav"), std::string::npos) << asked[0];
  EXPECT_EQ(ReadBytes(dir.Path() + "/clip.wav").substr(0, 4), "RIFF");
}

TEST_F(SaveToFileTest, WmaChosenGetsItsExtensionAndAnAsfFile) {
  testsupport::WriteMinutes(dir.Path(), {1});
  Select(600, 700);
  SaveAs("clip", 1);
  const std::string bytes = ReadBytes(dir.Path() + "/clip.wma");
  ASSERT_GT(bytes.size(), 16u) << "no clip.wma";
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x30\x26\xB2\x75", 4)) << "not an ASF file";
  EXPECT_FALSE(fs::exists(dir.Path() + "/clip.wav"));
}

TEST_F(SaveToFileTest, LongSelectionOffersOnlyWmaAndCancelDoesNothing) {
  // 120,001 tenths are 3 h 20 min and one tenth. With a single type on offer, index 0 in the list
  // is the WMA type here, not WAVE.
  Select(600, 600 + 120'001);
  const QStringList offered = SaveAs("", 0);
  EXPECT_EQ(offered, QStringList{"Windows Media files (*.wma)"});
  EXPECT_TRUE(boxes.empty());
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    const auto ext = entry.path().extension();
    EXPECT_TRUE(ext != ".wav" && ext != ".wma") << "a cancelled dialog made " << entry.path();
  }
}

}  // namespace
}  // namespace viewer
