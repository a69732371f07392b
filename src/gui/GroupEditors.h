#pragma once
// The address group editor and the editor of one of its entries. The group editor works on its
// own copy of the entries: the group it was given changes only when OK writes them back.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QRadioButton>
#include <QStackedWidget>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <vector>

#include "common/Group.h"
#include "console/CountryTable.h"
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

// The import of many entries at once: from a local text file or from a downloaded
// address-to-country table (the ranges of one country), previewed before OK.
class TfmGroupsAddImport : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmGroupsAddImport(QWidget* parent = nullptr);
  // Reads the file into the entries OK imports; the skipped lines are counted and warned of.
  void LoadFile(const QString& path);
  // Downloads the table of the chosen family and fills the country list.
  void Download();
  // 0: the IPv4 table, 1: the IPv6 table, 2: a local text file.
  int Source() const;
  void SetSource(int source);
  // The entries OK imports: the chosen country's ranges, or the file's entries.
  std::vector<const Common::TGroupAddrItem*> SelectedEntries() const;
  void UpdatePreview();

  QRadioButton* rbIPv4;
  QRadioButton* rbIPv6;
  QRadioButton* rbFile;
  QStackedWidget* nbImport;
  QLineEdit* beFileName;
  QToolButton* btnBrowse;
  QProgressBar* pbDownload;
  QPushButton* btnDownload;
  QComboBox* cmbCountry;
  QListWidget* lbPreview;
  // How the open-file prompt is shown (a test replaces it); empty for Cancel.
  std::function<QString(QWidget*)> AskFileName;
  // The host the tables are downloaded from (the settings file's Import/TableHost overrides it).
  QString DownloadHost;

private:
  void SourceChanged();
  std::vector<std::unique_ptr<Common::TGroupAddrItem>> FFileEntries;
  TCountryTable FCountries;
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
  // A header click: every click turns the order (the first one descending), by the display texts
  // (column 0) or the comments (column 1), without regard to case; OK sends the entries so ordered.
  void SortByColumn(int column);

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
  int FSortClicks = 0;
};

}  // namespace GUI
