/*
 * Paints two kinds of cell as pictures and gives the rule tree its drag, drop, context menu and
 * selection behaviour. Each delegate asks the model for a value under its own role and draws a
 * graph over the style's background, or plain text when the value has another type. A drag runs
 * from startDrag through the enter and move checks to dropEvent, which moves no row itself but
 * emits RuleDropped with IDs. FBusy is raised around the drag and around the menu signal, so
 * IsBusy can hold off a reload.
 */
#include "gui/RuleTree.h"

#include <QContextMenuEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QPainter>
#include <QStyle>
#include <QTimer>

#include "console/Colors.h"
#include "console/Ctrl.h"
#include "console/Gauge.h"
#include "console/RuleTreeModel.h"
#include "console/Throughput.h"

namespace GUI {
void TCellPictureDelegate::PaintBackground(QPainter* painter, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const {
  // The copy is filled from the index and then loses its text, so the style draws the selection
  // and background without writing the value under the picture. An option without a widget has no
  // style to ask, and nothing is drawn.
  QStyleOptionViewItem plain(option);
  initStyleOption(&plain, index);
  plain.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : nullptr;
  if (style != nullptr) style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, widget);
}

TThroughputDelegate::TThroughputDelegate(TCtrl& ctrl, QObject* parent) : TCellPictureDelegate(parent), FCtrl(ctrl) {}

void TThroughputDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QVariant raw = index.data(TRuleTreeModel::RawValueRole);
  // A cell whose raw value is not a set of samples is painted as ordinary text.
  if (!raw.canConvert<TThroughputSamples>()) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  PaintBackground(painter, option, index);
  const auto samples = raw.value<TThroughputSamples>();
  TThroughputGraph graph(samples.Recv, samples.Send);
  graph.RecvColor = StoredColorToQColor(FCtrl.Settings().RecvColor, option.palette);
  graph.SendColor = StoredColorToQColor(FCtrl.Settings().SendColor, option.palette);
  graph.FrameColor = option.palette.color(QPalette::Button);
  graph.BackColor = option.palette.color(QPalette::Base);
  painter->save();
  // One pixel stays free on each side: a 100 by 20 cell gives the graph 98 by 18.
  graph.Paint(*painter, option.rect.adjusted(1, 1, -1, -1));
  painter->restore();
}

TGaugeDelegate::TGaugeDelegate(QObject* parent) : TCellPictureDelegate(parent) {}

void TGaugeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QVariant gauge = index.data(TRuleTreeModel::GaugeRole);
  if (!gauge.canConvert<TGaugeValue>()) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  PaintBackground(painter, option, index);
  const auto value = gauge.value<TGaugeValue>();
  TGaugeGraph graph;
  graph.Value = value.Value;
  graph.Min = value.Min;
  graph.Max = value.Max;
  graph.Suffix = QStringLiteral("%");
  graph.BackColor = option.palette.color(QPalette::Base);
  graph.BorderColor1 = option.palette.color(QPalette::Button);
  graph.BorderColor2 = option.palette.color(QPalette::Button);
  graph.TextColor = option.palette.color(QPalette::Text);
  graph.Font = option.font;
  painter->save();
  graph.Paint(*painter, option.rect.adjusted(1, 1, -1, -1));
  painter->restore();
}

TRuleTreeView::TRuleTreeView(QWidget* parent) : QTreeView(parent) {
  setObjectName(QStringLiteral("stRules"));
  setUniformRowHeights(true);
  setRootIsDecorated(true);
  setAllColumnsShowFocus(true);
  // startDrag and selectionChanged rely on selectedRows(), which returns only rows selected across
  // all columns.
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  setDefaultDropAction(Qt::MoveAction);
  header()->setSectionsMovable(true);
  header()->setStretchLastSection(false);
  header()->setSortIndicatorShown(true);
}

bool TRuleTreeView::IsSorted() const {
  return isSortingEnabled() && header()->sortIndicatorSection() >= 0 &&
         header()->sortIndicatorSection() < header()->count();
}

void TRuleTreeView::ClearSort() {
  // Section -1 makes IsSorted false, so drags are possible again; sort(-1) is Qt's convention for
  // asking a model for its unsorted order.
  header()->setSortIndicator(-1, Qt::AscendingOrder);
  if (model() != nullptr) model()->sort(-1);
}

void TRuleTreeView::startDrag(Qt::DropActions supportedActions) {
  // One rule, while the rows stand in the engine's order.
  const QModelIndexList rows = selectionModel() != nullptr ? selectionModel()->selectedRows() : QModelIndexList{};
  if (rows.size() != 1 || rows.front().parent().isValid() || IsSorted()) return;
  // The base call returns only when the drag is over, so the counter covers the whole drag.
  ++FBusy;
  QTreeView::startDrag(supportedActions);
  --FBusy;
}

bool TRuleTreeView::AcceptsDragAt(const QPoint& pos, const QMimeData* data) const {
  // A rule ID of 0 means the data carries no rule. The target must be a top-level row, so streams
  // and the empty area refuse the drop.
  if (IsSorted() || TRuleTreeModel::DraggedRuleID(data) == 0) return false;
  const QModelIndex target = indexAt(pos);
  return target.isValid() && !target.parent().isValid();
}

void TRuleTreeView::dragEnterEvent(QDragEnterEvent* event) {
  if (event->source() != this || IsSorted() || TRuleTreeModel::DraggedRuleID(event->mimeData()) == 0) {
    event->ignore();
    return;
  }
  QTreeView::dragEnterEvent(event);
}

void TRuleTreeView::dragMoveEvent(QDragMoveEvent* event) {
  // The base class goes first because it updates the drop indicator and may accept the event; the
  // refusal has to come last to hold.
  QTreeView::dragMoveEvent(event);
  if (event->source() != this || !AcceptsDragAt(event->position().toPoint(), event->mimeData())) event->ignore();
}

void TRuleTreeView::dropEvent(QDropEvent* event) {
  const QPoint pos = event->position().toPoint();
  const bool accepted = event->source() == this && AcceptsDragAt(pos, event->mimeData());
  // IDs and position are read before the base call, which ends the view's drag state. Beside the
  // rows the index is invalid, its ID reads as 0, and the drop is dropped below.
  const uint32_t dragged = TRuleTreeModel::DraggedRuleID(event->mimeData());
  const uint32_t target = indexAt(pos).data(TRuleTreeModel::RuleIDRole).toUInt();
  TDropPosition position = TDropPosition::dpOn;
  switch (dropIndicatorPosition()) {
    case QAbstractItemView::AboveItem: position = TDropPosition::dpAbove; break;
    case QAbstractItemView::BelowItem: position = TDropPosition::dpBelow; break;
    default: position = TDropPosition::dpOn; break;
  }
  // The model refuses every drop: the engine decides the order, and the window reloads it.
  QTreeView::dropEvent(event);
  if (!accepted || dragged == 0 || target == 0 || dragged == target) return;
  // Once the drag has ended and no row is pointed at any more.
  QTimer::singleShot(0, this, [this, dragged, target, position] { Q_EMIT RuleDropped(dragged, target, position); });
}

void TRuleTreeView::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex index = indexAt(event->pos());
  if (!index.isValid()) return;
  // The view counts as busy while directly connected slots run, so a slot that executes the menu
  // keeps it busy until the menu closes.
  ++FBusy;
  Q_EMIT ContextMenuAsked(index.data(TRuleTreeModel::RuleIDRole).toUInt(),
                          index.data(TRuleTreeModel::StreamIDRole).toUInt(), event->globalPos());
  --FBusy;
}

void TRuleTreeView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  QTreeView::selectionChanged(selected, deselected);
  if (FPruning || selectionModel() == nullptr) return;
  // A selection is some rules or some streams of one rule: rows beside the current one's siblings go.
  const QModelIndex anchor = currentIndex().isValid() ? currentIndex() : selected.indexes().value(0);
  if (!anchor.isValid()) return;
  const QModelIndex parent = anchor.parent();
  QItemSelection strays;
  // With a rule as the current row, a selected stream has a valid parent and goes; with a stream
  // current, rules and streams of other rules go.
  for (const QModelIndex& row : selectionModel()->selectedRows())
    if (row.parent() != parent) strays.select(row, row.siblingAtColumn(model()->columnCount(row.parent()) - 1));
  if (strays.isEmpty()) return;
  // Deselecting calls selectionChanged again, and the flag makes that inner call return early.
  FPruning = true;
  selectionModel()->select(strays, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
  FPruning = false;
}

}  // namespace GUI
