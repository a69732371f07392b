#pragma once
// The address group editor and the editor of one of its entries. The group editor works on its
// own copy of the entries: the group it was given changes only when OK writes them back.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <vector>

#include "common/Group.h"
#include "console/Ctrl.h"
#include "gui/BaseObjAdd.h"
#include "gui/RuleFrames.h"

namespace GUI {

class TfmGroupsAddEntry : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmGroupsAddEntry(QWidget* parent = nullptr);
  // The groups an entry may name.
  void SetGroups(const TItemNames& groups) { fmTargetAddr->SetGroups(groups); }
  void LoadFrom(const Common::TGroupAddrItem& entry);
  void SaveTo(Common::TGroupAddrItem& entry) const;

  TfmTargetAddr* fmTargetAddr;
  QLineEdit* edComment;

protected:
  void Validate() override;
};

class TfmGroupsMove : public TfmBaseDialogInput {
  Q_OBJECT
public:
  // The groups offered (the edited one left out) and how many entries move.
  TfmGroupsMove(const TItemNames& groups, int count, QWidget* parent = nullptr);
  // The chosen group's ID; 0 when none is chosen.
  uint32_t TargetID() const;

  QLabel* lbInfo;
  QComboBox* cmbTarget;
};

// The import of many entries at once: from a local text file, previewed before OK.
class TfmGroupsAddImport : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmGroupsAddImport(QWidget* parent = nullptr);
  // Reads the file into the entries OK imports; the skipped lines are counted and warned of.
  void LoadFile(const QString& path);
  // The entries OK imports.
  const std::vector<std::unique_ptr<Common::TGroupAddrItem>>& SelectedEntries() const { return FFileEntries; }
  void UpdatePreview();

  QLineEdit* beFileName;
  QToolButton* btnBrowse;
  QListWidget* lbPreview;
  // How the open-file prompt is shown (a test replaces it); empty for Cancel.
  std::function<QString(QWidget*)> AskFileName;

private:
  std::vector<std::unique_ptr<Common::TGroupAddrItem>> FFileEntries;
};

class TfmGroupsAdd : public TfmBaseObjAdd {
  Q_OBJECT
public:
  explicit TfmGroupsAdd(QWidget* parent = nullptr);
  void SetCtrl(TCtrl& ctrl) { FCtrl = &ctrl; }

  void LoadFromItem(const Common::TManagedItem& item) override;
  void SaveToItem(Common::TManagedItem& item) override;

  // The entries as edited so far.
  const Common::TGroupAddrList& Entries() const { return FEntries; }
  // The selected rows, in list order.
  std::vector<int> SelectedRows() const;
  void SelectRows(const std::vector<int>& rows);
  void UpdateActions();
  void FillList();

  // The operations of the actions; Add and Edit show the entry editor.
  void RunAdd();
  void RunEdit();
  void RunRemove();
  // Appends what the import dialog's OK takes.
  void RunImport();
  // Moves the selected entries to another stored group: both groups are sent, and only when both
  // were taken do the editor's list and the cached groups change.
  void RunMove();

  QTreeWidget* lvGroupItems;
  QPushButton* btnImport;
  QPushButton* btnAdd;
  QPushButton* btnEdit;
  QPushButton* btnRemove;
  QCheckBox* cbCleanupEnabled;
  QAction* acAdd;
  QAction* acEdit;
  QAction* acRemove;
  QAction* acImport;
  QAction* acMove;

protected:
  void Validate() override;

private:
  // A new entry that shows a named group by the controller's name for it.
  std::unique_ptr<Common::TGroupAddrItem> NewEntry() const;
  bool EditEntry(Common::TGroupAddrItem& entry);

  TCtrl* FCtrl = nullptr;
  Common::TGroupAddrList FEntries;
};

}  // namespace GUI
