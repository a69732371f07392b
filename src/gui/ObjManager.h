#pragma once
// The manager dialog of one kind of the engine's objects: the list with New, Edit, Remove, Copy,
// Paste and Refresh over a TObjManagerModel, and the editor the kind uses. Every change is sent
// when it is made; Close saves nothing.

#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QTreeView>

#include <memory>

#include "console/ObjManager.h"

namespace GUI {

class TfmBaseObjManager : public QDialog {
  Q_OBJECT
public:
  TfmBaseObjManager(std::unique_ptr<TObjManagerModel> model, TObjManagerModel::TEditor editor,
                    QWidget* parent = nullptr);

  TObjManagerModel& Model() { return *FModel; }
  // The selected row, or -1.
  int SelectedRow() const;
  void SelectRow(int row);
  void UpdateActions();

  // The operations the actions run (each shows its own failure).
  void RunNew(bool paste);
  void RunEdit();
  void RunRemove();
  void RunCopy();
  void RunRefresh();

  QTreeView* lvObjects;
  QPushButton* btnNew;
  QPushButton* btnEdit;
  QPushButton* btnRemove;
  QPushButton* btnRefresh;
  QPushButton* btnClose;
  QAction* acNew;
  QAction* acEdit;
  QAction* acRemove;
  QAction* acRefresh;
  QAction* acClose;
  QAction* acCopy;
  QAction* acPaste;
  QMenu* pmActions;

protected:
  void showEvent(QShowEvent* event) override;

private:
  std::unique_ptr<TObjManagerModel> FModel;
  TObjManagerModel::TEditor FEditor;
  bool FShown = false;
};

// The managers of the main window's Tools menu, shown modally.
void ShowGroupsManager(TCtrl& ctrl, QWidget* parent);
void ShowQuotasManager(TCtrl& ctrl, QWidget* parent);
void ShowSchedulesManager(TCtrl& ctrl, QWidget* parent);
void ShowBridgesManager(TCtrl& ctrl, QWidget* parent);
void ShowMappingsManager(TCtrl& ctrl, QWidget* parent);
void ShowNotificationsManager(TCtrl& ctrl, QWidget* parent);
void ShowWebFilesManager(TCtrl& ctrl, QWidget* parent);
// The dialog ShowXManager would show (for tests and the gallery).
std::unique_ptr<TfmBaseObjManager> NewGroupsManager(TCtrl& ctrl, QWidget* parent = nullptr);
std::unique_ptr<TfmBaseObjManager> NewQuotasManager(TCtrl& ctrl, QWidget* parent = nullptr);
std::unique_ptr<TfmBaseObjManager> NewSchedulesManager(TCtrl& ctrl, QWidget* parent = nullptr);
std::unique_ptr<TfmBaseObjManager> NewBridgesManager(TCtrl& ctrl, QWidget* parent = nullptr);
std::unique_ptr<TfmBaseObjManager> NewMappingsManager(TCtrl& ctrl, QWidget* parent = nullptr);
std::unique_ptr<TfmBaseObjManager> NewNotificationsManager(TCtrl& ctrl, QWidget* parent = nullptr);
std::unique_ptr<TfmBaseObjManager> NewWebFilesManager(TCtrl& ctrl, QWidget* parent = nullptr);

}  // namespace GUI
