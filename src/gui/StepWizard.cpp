/*
 * Builds a wizard's button bar and moves a page stack it does not own. A click ends in Back, Next,
 * End or Help; the first two share Step, which asks OnPageChanging, shows the page, refreshes the
 * bar and then tells the owner. UpdateButtons derives captions, enabled states, FReady and
 * FPageName from the stack, so every setter ends in it or repeats its part. The stack's page count
 * is read only at such moments, so pages should be in place before SetNoteBook.
 */
#include "gui/StepWizard.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/Guard.h"

namespace GUI {

TStepWizard::TStepWizard(QWidget* parent)
    : QWidget(parent),
      FBackCaption(tr("< &Back")),
      FNextCaption(tr("&Next >")),
      FAbortCaption(tr("&Cancel")),
      FReadyCaption(tr("&Finish")),
      FHelpCaption(tr("&Help")) {
  setObjectName(QStringLiteral("StepWizard"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(9, 0, 9, 9);
  outer->setSpacing(8);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  outer->addWidget(line);
  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  HelpButton = new QPushButton(FHelpCaption, this);
  BackButton = new QPushButton(FBackCaption, this);
  NextButton = new QPushButton(FNextCaption, this);
  EndButton = new QPushButton(FAbortCaption, this);
  for (QPushButton* button : {HelpButton, BackButton, NextButton, EndButton}) {
    button->setMinimumWidth(std::max(75, button->sizeHint().width()));
    // With auto-default off, a focused button does not take over the Enter key in a dialog, so
    // Enter stays with Next.
    button->setAutoDefault(false);
  }
  NextButton->setDefault(true);
  row->addStretch(1);
  row->addWidget(HelpButton);
  row->addSpacing(6);
  row->addWidget(BackButton);
  row->addWidget(NextButton);
  row->addSpacing(10);
  row->addWidget(EndButton);
  outer->addLayout(row);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

  // The slots run through RunGuarded because OnPageChanging may raise and Qt does not support
  // exceptions leaving a slot. Code that calls Back or Next directly gets the exception itself.
  connect(BackButton, &QPushButton::clicked, this, [this] { RunGuarded([this] { Back(); }); });
  connect(NextButton, &QPushButton::clicked, this, [this] { RunGuarded([this] { Next(); }); });
  connect(EndButton, &QPushButton::clicked, this, [this] { RunGuarded([this] { End(); }); });
  connect(HelpButton, &QPushButton::clicked, this, [this] { RunGuarded([this] { Help(); }); });
  UpdateButtons();
}

void TStepWizard::SetNoteBook(QStackedWidget* noteBook) {
  // Drops the link to the previous stack first; otherwise its later destruction would clear
  // FNoteBook while it already points to the new one.
  disconnect(FNoteBookGone);
  FNoteBook = noteBook;
  if (FNoteBook != nullptr && FNoteBook->count() > 0) FNoteBook->setCurrentIndex(0);
  // A widget tells it goes before its guards are cleared: forget it here, not through the guard.
  if (FNoteBook != nullptr)
    FNoteBookGone = connect(FNoteBook, &QObject::destroyed, this, [this] {
      FNoteBook = nullptr;
      UpdateButtons();
    });
  UpdateButtons();
}

void TStepWizard::SetEnableHelp(bool value) {
  FEnableHelp = value;
  HelpButton->setVisible(value);
}

void TStepWizard::SetBackCaption(const QString& caption) {
  FBackCaption = caption;
  UpdateButtons();
}
void TStepWizard::SetNextCaption(const QString& caption) {
  FNextCaption = caption;
  UpdateButtons();
}
void TStepWizard::SetAbortCaption(const QString& caption) {
  FAbortCaption = caption;
  UpdateButtons();
}
void TStepWizard::SetReadyCaption(const QString& caption) {
  FReadyCaption = caption;
  UpdateButtons();
}
void TStepWizard::SetHelpCaption(const QString& caption) {
  FHelpCaption = caption;
  UpdateButtons();
}

int TStepWizard::PageIndex() const { return FNoteBook ? FNoteBook->currentIndex() : -1; }
int TStepWizard::PageCount() const { return FNoteBook ? FNoteBook->count() : 0; }

void TStepWizard::Back() { Step(true); }
void TStepWizard::Next() { Step(false); }

void TStepWizard::End() {
  if (OnEndClick) OnEndClick();
}

void TStepWizard::Help() {
  if (OnHelpClick) OnHelpClick();
}

void TStepWizard::Step(bool back) {
  if (!FNoteBook || FNoteBook->count() == 0) return;
  const int current = FNoteBook->currentIndex();
  // With 4 pages and index 2, Next proposes min(3, 3) = 3 and Back proposes max(1, 0) = 1.
  int index = back ? std::max(current - 1, 0) : std::min(current + 1, FNoteBook->count() - 1);
  if (OnPageChanging) OnPageChanging(back, index);
  // The handler may have written an index outside the stack: 9 with 4 pages becomes 3.
  index = std::clamp(index, 0, FNoteBook->count() - 1);
  FNoteBook->setCurrentIndex(index);
  // Refreshed before the handlers below, so they already see the new page's Ready and PageName.
  UpdateButtons();
  if (back) {
    if (OnBackClick) OnBackClick();
  } else if (OnNextClick) {
    OnNextClick();
  }
  if (OnPageChange) OnPageChange();
}

void TStepWizard::UpdateButtons() {
  HelpButton->setText(FHelpCaption);
  HelpButton->setVisible(FEnableHelp);
  BackButton->setText(FBackCaption);
  NextButton->setText(FNextCaption);
  EndButton->setEnabled(true);
  if (!FNoteBook || FNoteBook->count() == 0) {
    // Without pages the end button carries the ready caption, yet Ready() stays false.
    BackButton->setEnabled(false);
    NextButton->setEnabled(false);
    FReady = false;
    FPageName.clear();
    EndButton->setText(FReadyCaption);
    return;
  }
  const int index = FNoteBook->currentIndex();
  const int last = FNoteBook->count() - 1;
  BackButton->setEnabled(index > 0);
  NextButton->setEnabled(index < last);
  // With 4 pages, index 3 disables Next and turns the end caption from abort to ready; index 0
  // disables Back.
  FReady = index == last;
  EndButton->setText(FReady ? FReadyCaption : FAbortCaption);
  FPageName = FNoteBook->currentWidget() != nullptr ? FNoteBook->currentWidget()->objectName() : QString();
}

}  // namespace GUI
