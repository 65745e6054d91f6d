/*
 * Turns a typed moment into a jump of the start position. OK runs GoThere, which resolves the
 * line's text against a freshly read time line. A recorded moment closes the dialog and goes on to
 * GoToRecordedPosition; any other leaves it open with a message and a new row of offer buttons. An
 * offer's click takes the same two steps as a successful OK: close first, then jump.
 */
#include "viewer/ui/GoToDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/FileTime.h"
#include "viewer/model/InterfaceState.h"
#include "viewer/timeline/LoggerChannel.h"
#include "viewer/timeline/GoToMoment.h"
#include "viewer/ui/Commands.h"

namespace viewer {
namespace {

constexpr const char* kGoToPrompt = "Date and time (local):";
constexpr const char* kGoToPlaceholder = "YYYY-MM-DD HH:MM:SS, HH:MM or the date box's text";

}  // namespace

GoToDialog::GoToDialog(QWidget* owner, ViewerState& state) : QDialog(owner), state_(state) {
  setObjectName(QString::fromLatin1(kGoToDialogName));
  setWindowTitle(QString::fromLatin1(kGoToTitle));
  setModal(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QString::fromLatin1(kGoToPrompt), this));
  line_ = new QLineEdit(this);
  line_->setObjectName(QStringLiteral("GoToLine"));
  line_->setPlaceholderText(QString::fromLatin1(kGoToPlaceholder));
  line_->setMinimumWidth(320);
  layout->addWidget(line_);
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("GoToMessage"));
  message_->setWordWrap(true);
  message_->hide();
  layout->addWidget(message_);
  offers_ = new QHBoxLayout();
  layout->addLayout(offers_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { GoThere(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  line_->setFocus();
}

void GoToDialog::GoThere() {
  LoggerChannel* channel = state_.channel;
  if (channel == nullptr) return;
  // The archive's time line as it is now, also when the first once-a-second poll has not come.
  channel->ReadTimelineNow();
  const GoToTarget target =
      ResolveGoTo(*channel, line_->text().toStdString(),
                  static_cast<int64_t>(platform::GetSystemTimeAsFileTime()));
  // The offers of the last moment typed go.
  while (QLayoutItem* item = offers_->takeAt(0)) {
    // takeAt only detaches the item, so the button would stay on the dialog as its child. The
    // widget is fetched before its item is deleted. An offer's click does not run GoThere, so no
    // button is deleted inside its own signal.
    delete item->widget();
    delete item;
  }
  if (!target.position) {
    message_->setText(QString::fromStdString(target.message));
    message_->show();
    for (size_t i = 0; i < target.offers.size(); ++i) {
      // Copied because target ends with this call, while the button's handler needs the position
      // later.
      const GoToOffer offer = target.offers[i];
      auto* button = new QPushButton(QString::fromStdString(offer.label), this);
      button->setObjectName(QStringLiteral("GoToOffer%1").arg(i));
      // Buttons in a QDialog are auto-default by default; left so, a focused offer would take
      // Enter away from OK.
      button->setAutoDefault(false);
      connect(button, &QPushButton::clicked, this, [this, offer] {
        accept();
        GoToRecordedPosition(state_, offer.position.value);
      });
      offers_->addWidget(button);
    }
    // The dialog grows to hold the whole message.
    layout()->activate();
    adjustSize();
    line_->selectAll();
    return;
  }
  accept();
  GoToRecordedPosition(state_, target.position->value);
}

void RunGoToDialog(ViewerState& state, QWidget* owner) {
  GoToDialog dialog(owner, state);
  dialog.exec();
}

void GoToRecordedPosition(ViewerState& state, int32_t tenth) {
  LoggerChannel* channel = state.channel;
  if (channel == nullptr) return;
  // Sent only while no channel is selected, since the same command also switches "Player" off.
  if (state.ui.SelectedChannelId == 0) OnCommand(state, kPlayerButtonId);
  // The command above may leave no channel open; then nothing moves.
  if (channel->selectedChannel == 0) return;
  channel->GoToPosition(RingValue(tenth, channel->ringMinutes * kTenthsPerMinute));
  channel->RefreshView();
}

}  // namespace viewer
