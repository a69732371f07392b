#pragma once
// The rule tree's item model: one row per rule of the controller's cached list in engine order,
// and under a rule that tracks addresses one row per stream. The model keeps only the rules' and
// streams' IDs in order and what their cells were made of at the last refresh; every text is
// made from the cached objects when it is asked for, looked up by ID, because each fetch of the
// rules replaces those objects.
//
// Refresh() applies the cached list after a fetch as a difference by ID: rows are removed, moved
// and inserted with their signals, and dataChanged goes out only for the cells whose content
// changed, so expansion, selection and the current index of a view survive. The sort proxy below
// orders equal rows by ID, so they never swap places between refreshes.

#include <QAbstractItemModel>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QMimeData>
#include <QSortFilterProxyModel>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

#include "console/Extensions.h"
#include "console/Types.h"

namespace GUI {

class TCtrl;

// The throughput cell's samples (index 29 the newest), for the bar delegate.
struct TThroughputSamples {
  TSampleSums Recv{};
  TSampleSums Send{};
};

// The quota cell's gauge: the usage in percent on a scale of 0 to 100 (it may exceed 100).
struct TGaugeValue {
  uint64_t Value = 0;
  uint64_t Min = 0;
  uint64_t Max = 100;
};

class TRuleTreeModel : public QAbstractItemModel {
  Q_OBJECT

public:
  enum TRole : int {
    // The value behind the text, for sorting, pictures and exports: received, sent and total
    // bytes as quint64, TThroughputSamples for the throughput, the usage in percent (quint64)
    // where a gauge shows, otherwise the text.
    RawValueRole = Qt::UserRole + 1,
    // The rule's ID on a rule row and on its stream rows.
    RuleIDRole,
    // The stream's ID on a stream row; nothing on a rule row.
    StreamIDRole,
    // The rule icon of the first column: 0 in, 1 out, 2 both directions; 3 to 5 the same
    // disabled. Nothing on stream rows.
    IconIndexRole,
    // TGaugeValue where the quota column draws a gauge.
    GaugeRole,
  };

  // What a dragged rule carries: its ID as decimal text.
  static const QString RuleMimeType;

  // The model reads the controller's rules, settings and name lookups; it sends no command.
  explicit TRuleTreeModel(TCtrl& ctrl, QObject* parent = nullptr);
  ~TRuleTreeModel() override;

  // Applies the controller's rule list as it is now: after every fetch of the rules, and after a
  // fetch that failed (the list then is empty or partly read, and so is the tree).
  void Refresh();
  // Every cell may read differently although no rule changed: the settings (units, colours,
  // labels) or the names of groups, quotas, adapters or notifications were fetched again.
  void TextsChanged();
  // The icons of IconIndexRole, answered as the first column's decoration.
  void SetIcons(const QList<QIcon>& icons);

  // Rows by ID, for acting on what the user chose; invalid when there is none.
  QModelIndex RuleIndex(uint32_t ruleID, int column = 0) const;
  QModelIndex StreamIndex(uint32_t streamID, int column = 0) const;
  bool IsRule(const QModelIndex& index) const;
  bool IsStream(const QModelIndex& index) const;
  // The rule of a rule row or of a stream row; 0 for none.
  uint32_t RuleID(const QModelIndex& index) const;
  uint32_t StreamID(const QModelIndex& index) const;
  // The cached objects behind a row as the controller holds them now; nullptr when the row's
  // object is no longer in the cache. Valid until the next fetch.
  const TGUIRuleItem* Rule(const QModelIndex& index) const;
  const TGUIRuleStreamItem* Stream(const QModelIndex& index) const;
  // The rule IDs in row order, for the drop mapping.
  std::vector<uint32_t> RuleOrder() const;

  // -1, 0 or 1 for two siblings by their column (CompareRules, CompareStreams).
  int Compare(const QModelIndex& a, const QModelIndex& b) const;
  // What orders siblings that compare equal: the ID, the same between refreshes.
  uint64_t TieKey(const QModelIndex& index) const;

  // The ID a drag of rows carries; 0 when the data holds none.
  static uint32_t DraggedRuleID(const QMimeData* data);

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  // Captions may be replaced (the engine's receive and send labels).
  bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                     int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // One rule at a time is dragged; a drop never changes the model: the window sends the move to
  // the engine and refreshes.
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                       const QModelIndex& parent) const override;
  bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                    const QModelIndex& parent) override;
  Qt::DropActions supportedDragActions() const override;
  Qt::DropActions supportedDropActions() const override;

  // The rows as the last refresh left them (defined with the model's code).
  struct TRuleRow;
  struct TStreamRow;

private:
  const TGUIRuleItem* RuleAt(int32_t row) const;
  const TGUIRuleStreamItem* StreamAt(const TGUIRuleItem& rule, const TRuleRow& parent, int32_t row) const;
  QVariant RuleData(const TGUIRuleItem& rule, int column, int role) const;
  QVariant StreamData(const TGUIRuleItem& rule, const TGUIRuleStreamItem& stream, int32_t position, int column,
                      int role) const;
  QVariant ColourOf(const TGUIRuleItem& rule) const;
  static int32_t StreamPosition(const TRuleRow& parent, int32_t row);
  void RenumberRules(size_t from);
  template <class Rows, class MakeRow, class Renumber>
  void SyncRows(Rows& rows, const std::vector<uint64_t>& keys, const QModelIndex& parent, MakeRow makeRow,
                Renumber renumber);
  void UpdateRule(TRuleRow& row, const TGUIRuleItem& rule, std::vector<uint32_t>& ruleChanges);
  void EmitChanges(const QModelIndex& parent, const std::vector<uint32_t>& masks);

  TCtrl& FCtrl;
  std::vector<std::unique_ptr<TRuleRow>> FRules;
  QStringList FCaptions;
  QList<QIcon> FIcons;
  // Scratch space of Refresh, kept between calls.
  std::vector<uint64_t> FKeys;
  std::vector<uint32_t> FMasks;
};

// Sorts the rule tree by its comparators; rows that compare equal keep the order of their IDs.
class TRuleTreeSortProxy : public QSortFilterProxyModel {
  Q_OBJECT

public:
  explicit TRuleTreeSortProxy(QObject* parent = nullptr);

protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

}  // namespace GUI

Q_DECLARE_METATYPE(GUI::TThroughputSamples)
Q_DECLARE_METATYPE(GUI::TGaugeValue)
