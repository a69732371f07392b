#pragma once
// The rule tree as the main window shows it: the view with its sibling-only selection and the drag
// of one rule, and the two cells drawn as pictures (throughput bars, quota gauges).

#include <QStyledItemDelegate>
#include <QTreeView>

#include <cstdint>

#include "console/TreeData.h"

namespace GUI {

class TCtrl;
class TRuleTreeModel;

// A cell drawn as a picture over the background and selection the style gives it.
class TCellPictureDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  using QStyledItemDelegate::QStyledItemDelegate;

protected:
  void PaintBackground(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;
};

// Paints a throughput cell's samples as bars in the settings' receive and send colours.
class TThroughputDelegate : public TCellPictureDelegate {
  Q_OBJECT
public:
  TThroughputDelegate(TCtrl& ctrl, QObject* parent);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
  TCtrl& FCtrl;
};

// Paints a quota cell's usage as a gauge; other cells of the column as text.
class TGaugeDelegate : public TCellPictureDelegate {
  Q_OBJECT
public:
  explicit TGaugeDelegate(QObject* parent);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class TRuleTreeView : public QTreeView {
  Q_OBJECT
public:
  explicit TRuleTreeView(QWidget* parent = nullptr);

  // True while the user drags a rule or a context menu of the tree is open: a reload then would
  // pull the rows from under what the user points at.
  bool IsBusy() const { return FBusy > 0; }
  // Whether the rows are sorted by a column (a drag is refused then).
  bool IsSorted() const;
  // Back to the engine's order, without a sort glyph.
  void ClearSort();

Q_SIGNALS:
  // A rule was dropped on another: the window turns it into one move command.
  void RuleDropped(uint32_t draggedID, uint32_t targetID, GUI::TDropPosition position);
  // The user asked for the context menu of a row (by IDs: the rows may be gone when it acts).
  void ContextMenuAsked(uint32_t ruleID, uint32_t streamID, const QPoint& globalPos);

protected:
  void startDrag(Qt::DropActions supportedActions) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
  bool AcceptsDragAt(const QPoint& pos, const QMimeData* data) const;
  int FBusy = 0;
  bool FPruning = false;
};

}  // namespace GUI
