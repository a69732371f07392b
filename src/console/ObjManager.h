#pragma once
// The model behind the object managers (groups, quotas, schedules, bridges, mappings,
// notifications, web files): the manager's own copies of one kind of the engine's objects as a
// table, the sort cycle of its column headers, and the operations that send one command each and
// then show the engine's list again.
//
// The editors never see the manager's copies: an edit runs on a fresh copy of the row, and only
// when the engine took the command does the list change (it is fetched again). Cancel, a refused
// command or a lost connection leave the list as it was.

#include <QAbstractTableModel>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Remoting.h"
#include "common/Rule.h"
#include "common/Streaming.h"
#include "console/Ctrl.h"

namespace GUI {

class TObjManagerModel : public QAbstractTableModel {
  Q_OBJECT
public:
  // Edits the item in place and says whether the user confirmed (false: Cancel).
  using TEditor = std::function<bool(Common::TManagedItem&)>;

  TObjManagerModel(TCtrl& ctrl, QObject* parent = nullptr);

  // The dialog's caption and column captions ("Name" first) with their declared widths.
  virtual QString Caption() const = 0;
  virtual QStringList ColumnCaptions() const = 0;
  virtual std::vector<int> ColumnWidths() const = 0;

  virtual bool CanAdd() const { return true; }
  virtual bool CanEdit() const { return true; }
  virtual bool CanRemove() const { return true; }

  // Fetches the kind's list into the controller's cache and copies it; the sort column is kept
  // but the rows stand in the engine's order again.
  void Refresh();
  int Count() const { return static_cast<int>(FItems.size()); }
  const Common::TManagedItem& Item(int row) const { return *FItems.at(static_cast<size_t>(row)); }
  // The texts of a row: the name, then the kind's further columns.
  QStringList RowTexts(int row) const;

  // The sort cycle of a header click: ascending, descending, ascending... by the column's text
  // (case-sensitive, by character code). 0 unsorted, c + 1 ascending by column c, -(c + 1) descending.
  void ClickColumn(int column);
  int SortTag() const { return FSortTag; }

  // New (paste off) or Paste (paste on, the clipboard text given): the editor gets a new item;
  // after OK it is added in the engine. False when the user cancelled.
  bool AddItem(const TEditor& editor, const std::string* pasteText = nullptr);
  // The editor gets a copy of the row; after OK the copy is sent.
  bool EditItem(int row, const TEditor& editor);
  // Asks, counts the rules that refer to the object and asks again when there are any, then
  // deletes it; the main window is refreshed when rules were affected. False when not removed.
  bool RemoveItem(int row);
  // The row's clipboard form.
  std::string CopyText(int row) const;

  // Whether the engine's list changed through this manager (the caller then refetches).
  bool Changed() const { return FChanged; }

  // QAbstractTableModel
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

protected:
  virtual Common::TXMLCommand AddCommand() const = 0;
  virtual Common::TXMLCommand EditCommand() const = 0;
  virtual Common::TXMLCommand DeleteCommand() const = 0;
  // A new, unsaved object of the kind with the kind's defaults.
  virtual std::unique_ptr<Common::TManagedItem> NewItem() const = 0;
  // Refetches the controller's list and returns copies of its items in its order.
  virtual std::vector<std::unique_ptr<Common::TManagedItem>> Reload() = 0;
  // Copies an item of the kind into another (a kind whose record holds a list copies it too).
  virtual void CopyItem(const Common::TManagedItem& source, Common::TManagedItem& target) const {
    target.Assign(source);
  }
  // The texts of the columns after the name.
  virtual QStringList ColumnTexts(const Common::TManagedItem& item) const = 0;
  virtual bool IsUsedByRule(const Common::TCommonRuleItem&, const Common::TManagedItem&) const { return false; }

  // Refetches the list and copies it.
  template <class L>
  std::vector<std::unique_ptr<Common::TManagedItem>> LoadItems(L& (TCtrl::*list)(), void (TCtrl::*fetch)()) {
    (FCtrl.*fetch)();
    std::vector<std::unique_ptr<Common::TManagedItem>> items;
    for (const auto& source : (FCtrl.*list)()) {
      auto copy = NewItem();
      CopyItem(*source, *copy);
      items.push_back(std::move(copy));
    }
    return items;
  }

  TCtrl& FCtrl;

private:
  std::vector<std::unique_ptr<Common::TManagedItem>> FItems;
  int FSortTag = 0;
  bool FChanged = false;
};

// The managers of the kinds; each refetches the controller's list of its kind.
std::unique_ptr<TObjManagerModel> NewGroupsManagerModel(TCtrl& ctrl);
std::unique_ptr<TObjManagerModel> NewQuotasManagerModel(TCtrl& ctrl);
std::unique_ptr<TObjManagerModel> NewSchedulesManagerModel(TCtrl& ctrl);
std::unique_ptr<TObjManagerModel> NewBridgesManagerModel(TCtrl& ctrl);
std::unique_ptr<TObjManagerModel> NewMappingsManagerModel(TCtrl& ctrl);
std::unique_ptr<TObjManagerModel> NewNotificationsManagerModel(TCtrl& ctrl);
std::unique_ptr<TObjManagerModel> NewWebFilesManagerModel(TCtrl& ctrl);

}  // namespace GUI
