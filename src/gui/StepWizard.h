#pragma once
// The button bar of a wizard: Help, Back, Next and an end button under a line, driving a stack of
// pages. Back and Next step one page; a handler called before the step may move the target or
// stop the step by raising (a failed check), in which case the page stays. The end button reads
// "Cancel" until the last page, then "Finish"; what it does is the owner's handler.
//
//   TStepWizard* steps = new TStepWizard(this);
//   steps->OnPageChanging = [](bool back, int& index) { ... };  // raise to stay
//   steps->SetNoteBook(pages);

#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <functional>

namespace GUI {

class TStepWizard : public QWidget {
  Q_OBJECT
public:
  explicit TStepWizard(QWidget* parent = nullptr);

  QPushButton* BackButton;
  QPushButton* NextButton;
  QPushButton* EndButton;
  QPushButton* HelpButton;

  // The pages driven; setting them shows the first. nullptr (or the stack going away) leaves the
  // bar with nothing to step through.
  void SetNoteBook(QStackedWidget* noteBook);
  QStackedWidget* NoteBook() const { return FNoteBook; }

  bool EnableHelp() const { return FEnableHelp; }
  void SetEnableHelp(bool value);

  QString BackCaption() const { return FBackCaption; }
  QString NextCaption() const { return FNextCaption; }
  QString AbortCaption() const { return FAbortCaption; }
  QString ReadyCaption() const { return FReadyCaption; }
  QString HelpCaption() const { return FHelpCaption; }
  void SetBackCaption(const QString& caption);
  void SetNextCaption(const QString& caption);
  void SetAbortCaption(const QString& caption);
  void SetReadyCaption(const QString& caption);
  void SetHelpCaption(const QString& caption);

  // The object name of the page shown (empty without pages).
  QString PageName() const { return FPageName; }
  // The last page is shown.
  bool Ready() const { return FReady; }
  int PageIndex() const;
  int PageCount() const;

  // What the buttons do; a failure of OnPageChanging propagates and the page stays.
  void Back();
  void Next();
  void End();
  void Help();

  // Before a step: back tells the direction; index is the page about to be shown, which the
  // handler may change. Raising stops the step.
  std::function<void(bool back, int& index)> OnPageChanging;
  // After the step (and the buttons' update): the button's own, then the page change.
  std::function<void()> OnBackClick;
  std::function<void()> OnNextClick;
  std::function<void()> OnPageChange;
  std::function<void()> OnEndClick;
  std::function<void()> OnHelpClick;

private:
  void Step(bool back);
  void UpdateButtons();

  QPointer<QStackedWidget> FNoteBook;
  QMetaObject::Connection FNoteBookGone;
  bool FEnableHelp = true;
  bool FReady = false;
  QString FPageName;
  QString FBackCaption;
  QString FNextCaption;
  QString FAbortCaption;
  QString FReadyCaption;
  QString FHelpCaption;
};

}  // namespace GUI
