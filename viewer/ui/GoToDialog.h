#pragma once
// The "Go To" dialog (Ctrl+G, or a double click on the date box): one line for a moment in
// local time. Enter goes there when the moment is recorded and closes the dialog; otherwise
// the dialog says why and stays open, and nothing moves; it offers buttons to the recorded
// audio nearest the moment on either side.
#include <QDialog>

#include "viewer/timeline/ViewerState.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;

namespace viewer {

inline constexpr const char* kGoToTitle = "Go To";
inline constexpr const char* kGoToDialogName = "GoTo";

class GoToDialog final : public QDialog {
 public:
  GoToDialog(QWidget* owner, ViewerState& state);

  QLineEdit* Line() const { return line_; }
  QLabel* Message() const { return message_; }
  // The buttons that go to the recorded audio nearest a moment that is not recorded.
  QHBoxLayout* Offers() const { return offers_; }

 private:
  void GoThere();

  ViewerState& state_;
  QLineEdit* line_ = nullptr;
  QLabel* message_ = nullptr;
  QHBoxLayout* offers_ = nullptr;
};

// The command: runs the dialog modal to the owner.
void RunGoToDialog(ViewerState& state, QWidget* owner);

// Goes to a recorded tenth: switches "Player" on when it is off, then puts the start position
// and the view there.
void GoToRecordedPosition(ViewerState& state, int32_t tenth);

}  // namespace viewer
