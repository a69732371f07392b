#pragma once
// The engine's event log, newest or oldest first, all entries or errors only.

#include <QAction>
#include <QActionGroup>
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QTreeView>

#include <functional>
#include <memory>

#include "console/Ctrl.h"
#include "console/LogView.h"

namespace GUI {

class TfmLogView : public QDialog {
  Q_OBJECT
public:
  explicit TfmLogView(TCtrl& ctrl, QWidget* parent = nullptr);

  void SetShowErrorsOnly(bool value);
  void SetOldestFirst(bool value);
  bool GetShowErrorsOnly() const;
  bool GetOldestFirst() const;

  TLogViewModel& Model() { return *FModel; }

  // The operations of the buttons (each shows its own failure).
  void LoadEvents();
  void RunClear();
  void RunSave();

  // Where the events are saved; empty for Cancel. The file prompt unless a test replaces it.
  std::function<QString()> AskFileName;

  QTreeView* lvEventLog;
  QPushButton* btnClose;
  QPushButton* btnRefresh;
  QPushButton* btnClear;
  QPushButton* btnDisplay;
  QPushButton* btnSave;
  QAction* acRefresh;
  QAction* acClearLog;
  QAction* acSave;
  QAction* acDisplayOldestFirst;
  QAction* acDisplayOldestLast;
  QAction* acShowAll;
  QAction* acShowErrors;
  QMenu* pmDisplay;

protected:
  void showEvent(QShowEvent* event) override;

private:
  TCtrl& FCtrl;
  std::unique_ptr<TLogViewModel> FModel;
  bool FShown = false;
};

// Shows the log modally; the two choices are read and written back for the saved state.
void ShowLogView(TCtrl& ctrl, bool& oldestFirst, bool& errorsOnly, QWidget* parent);

}  // namespace GUI
