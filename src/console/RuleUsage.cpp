/*
 * Feeds and drives a view of one rule's usage: its streams, its use by day, its quota use per
 * stream and its quota boosts. TRuleUsage sends a command through the controller, parses the reply
 * into a list and hands that list to one of four item models, which keep their own rows and format
 * the text when a view asks. The day and quota models store stream IDs and look the names up in
 * the one stream list TRuleUsage owns, so that list object has to outlive them. Days are loaded
 * first without details, and a day's streams are fetched through a loader callback when a view
 * expands it. The sort proxies compare raw values and end on a fixed tie-breaker, while a ticker
 * decides which timer ticks reload the streams.
 */
#include "console/RuleUsage.h"

#include <QColor>

#include <algorithm>
#include <cmath>
#include <map>

#include "common/Types.h"
#include "console/RuleTreeModel.h"
#include "console/Validator.h"
#include "general/SysUtils.h"

namespace GUI {

using Common::TXMLCommand;

namespace {

QString Text(const std::string& text) { return QString::fromStdString(text); }

QString RecvCaption(TCtrl& ctrl) {
  const std::string& label = ctrl.Settings().RecvLabel();
  return label.empty() ? QObject::tr("Received") : Text(label);
}

QString SendCaption(TCtrl& ctrl) {
  const std::string& label = ctrl.Settings().SendLabel();
  return label.empty() ? QObject::tr("Sent") : Text(label);
}

// The stream's text, or "---" for a stream the list no longer holds.
QString StreamText(const TGUIRuleStreamList& streams, uint32_t id) {
  for (const auto& stream : streams)
    if (stream->ID() == id) return Text(stream->ToString());
  return QStringLiteral("---");
}

// The list keeps ownership of the item, so the pointer must not be kept across a reload of that
// list.
const TGUIRuleStreamItem* FindStream(const TGUIRuleStreamList& streams, uint32_t id) {
  for (const auto& stream : streams)
    if (stream->ID() == id) return stream.get();
  return nullptr;
}

// The value behind a cell, as the models answer it, compared as what it is.
bool ValueLess(const QVariant& a, const QVariant& b) {
  // Byte counts are compared as integers because a double is exact only up to 2^53:
  // 9007199254740992 and 9007199254740993 would come out equal.
  if (a.typeId() == QMetaType::ULongLong && b.typeId() == QMetaType::ULongLong)
    return a.toULongLong() < b.toULongLong();
  if (a.typeId() == QMetaType::Int && b.typeId() == QMetaType::Int) return a.toInt() < b.toInt();
  // Dates arrive here, as the models hand them out as doubles for sorting.
  return a.toDouble() < b.toDouble();
}

bool ValueEqual(const QVariant& a, const QVariant& b) { return !ValueLess(a, b) && !ValueLess(b, a); }

}  // namespace

// ---- streams ----

TUsageStreamsModel::TUsageStreamsModel(TCtrl& ctrl, QObject* parent) : QAbstractTableModel(parent), FCtrl(ctrl) {}

// Brings the rows in line with the list by ID instead of resetting, so a view keeps its selection
// and scroll position. The three steps build on each other: remove what is gone, update what
// stayed, then append what is new at the end. Display order is left to the sort proxy.
void TUsageStreamsModel::Update(const TGUIRuleStreamList& streams) {
  // The map only borrows the items, so it must not outlive this call.
  std::map<uint32_t, const TGUIRuleStreamItem*> incoming;
  for (const auto& stream : streams) incoming[stream->ID()] = stream.get();
  // From the bottom up, so that the rows above keep their numbers.
  for (int row = Count() - 1; row >= 0; --row)
    if (!incoming.contains(FRows[static_cast<size_t>(row)]->ID())) {
      beginRemoveRows({}, row, row);
      FRows.erase(FRows.begin() + row);
      endRemoveRows();
    }
  // After the removals each remaining row has its ID in the map, so at() finds it.
  for (int row = 0; row < Count(); ++row) {
    TGUIRuleStreamItem& mine = *FRows[static_cast<size_t>(row)];
    const TGUIRuleStreamItem& theirs = *incoming.at(mine.ID());
    // Starts as an empty range, with first above last. Each changed column widens it, and last
    // still at -1 afterwards means that nothing a cell shows has changed.
    int first = ColumnCount;
    int last = -1;
    auto changed = [&](int column) {
      first = std::min(first, column);
      last = std::max(last, column);
    };
    // The comparisons have to come before Assign, which overwrites the old values they need.
    if (mine.ToString() != theirs.ToString()) changed(colStream);
    if (mine.SinceDate() != theirs.SinceDate()) changed(colSince);
    if (mine.RecvBytes() != theirs.RecvBytes()) changed(colRecv);
    if (mine.SendBytes() != theirs.SendBytes()) changed(colSend);
    // The samples feed the chart, not a cell: they change without a signal.
    mine.Assign(theirs);
    // Sent after Assign, so a view that reads the cells at once gets the new values. One signal
    // spans the first to the last changed column, including unchanged ones in between.
    if (last >= 0) emit dataChanged(index(row, first), index(row, last));
  }
  std::set<uint32_t> known;
  for (const auto& row : FRows) known.insert(row->ID());
  std::vector<const TGUIRuleStreamItem*> added;
  for (const auto& stream : streams)
    if (!known.contains(stream->ID())) added.push_back(stream.get());
  // An empty insertion would announce a last row below the first, which Qt does not allow.
  if (added.empty()) return;
  // With 3 rows present and 2 to add, the announced range is 3 to 4.
  beginInsertRows({}, Count(), Count() + static_cast<int>(added.size()) - 1);
  for (const TGUIRuleStreamItem* stream : added) {
    // The model keeps copies because the caller's list is emptied and refilled on the next load.
    auto copy = std::make_unique<TGUIRuleStreamItem>();
    copy->Assign(*stream);
    FRows.push_back(std::move(copy));
  }
  endInsertRows();
}

// Walks from the bottom so that an erased row does not shift those still to be checked. IDs
// without a row are ignored.
void TUsageStreamsModel::RemoveStreams(const std::set<uint32_t>& ids) {
  for (int row = Count() - 1; row >= 0; --row)
    if (ids.contains(FRows[static_cast<size_t>(row)]->ID())) {
      beginRemoveRows({}, row, row);
      FRows.erase(FRows.begin() + row);
      endRemoveRows();
    }
}

void TUsageStreamsModel::Clear() {
  // Without rows the range would run from 0 to -1, which beginRemoveRows does not accept.
  if (FRows.empty()) return;
  beginRemoveRows({}, 0, Count() - 1);
  FRows.clear();
  endRemoveRows();
}

int TUsageStreamsModel::RowOf(uint32_t streamID) const {
  for (int row = 0; row < Count(); ++row)
    if (FRows[static_cast<size_t>(row)]->ID() == streamID) return row;
  return -1;
}

// Qt asks this for each cell as a possible parent; answering 0 there keeps the table flat.
int TUsageStreamsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }
int TUsageStreamsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TUsageStreamsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Count()) return {};
  const TGUIRuleStreamItem& stream = Stream(index.row());
  const Common::TCommonSettings& settings = FCtrl.Settings();
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case colStream: return Text(stream.ToString());
      case colSince: return Text(settings.FormatDate(stream.SinceDate()));
      case colRecv: return Text(settings.FormatSize(stream.RecvBytes()));
      case colSend: return Text(settings.FormatSize(stream.SendBytes()));
      default: return {};
    }
  }
  // The two roles differ in the text and date columns: the sort role answers every column, the
  // value role just the byte counts.
  if (role == UsageValueRole || role == UsageSortRole) {
    switch (index.column()) {
      case colStream: return role == UsageSortRole ? QVariant(Text(stream.ToString())) : QVariant();
      case colSince: return role == UsageSortRole ? QVariant(static_cast<double>(stream.SinceDate())) : QVariant();
      case colRecv: return QVariant::fromValue<qulonglong>(stream.RecvBytes());
      case colSend: return QVariant::fromValue<qulonglong>(stream.SendBytes());
      default: return {};
    }
  }
  if (role == UsageStreamIDRole) return stream.ID();
  if (role == Qt::TextAlignmentRole && index.column() >= colRecv)
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

QVariant TUsageStreamsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case colStream: return tr("Stream");
    case colSince: return tr("Since");
    case colRecv: return RecvCaption(FCtrl);
    case colSend: return SendCaption(FCtrl);
    default: return {};
  }
}

bool TUsageStreamsSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const auto* model = qobject_cast<const TUsageStreamsModel*>(sourceModel());
  if (model == nullptr) return QSortFilterProxyModel::lessThan(left, right);
  const TGUIRuleStreamItem& a = model->Stream(left.row());
  const TGUIRuleStreamItem& b = model->Stream(right.row());
  // Streams are ordered by the address comparison rather than by their text, and the generic value
  // comparison is no help here because it would turn text into a number.
  if (left.column() == TUsageStreamsModel::colStream) {
    if (const int order = CompareStreamAddress(a, b); order != 0) return order < 0;
  } else {
    const QVariant x = left.data(UsageSortRole);
    const QVariant y = right.data(UsageSortRole);
    if (!ValueEqual(x, y)) return ValueLess(x, y);
  }
  // The ID settles ties, so streams with equal values, such as several with 0 bytes, do not swap
  // places between refreshes.
  return a.ID() < b.ID();
}

// ---- days ----

TUsageDaysModel::TUsageDaysModel(TCtrl& ctrl, const TGUIRuleStreamList& streams, QObject* parent)
    : QAbstractItemModel(parent), FCtrl(ctrl), FStreams(streams) {}

// A full reset: stream rows loaded beneath the old days are dropped, and views forget which days
// were expanded.
void TUsageDaysModel::Load(const TGUIUsageGroupedList& days) {
  beginResetModel();
  FDays.clear();
  for (const auto& day : days) {
    TDayRow row;
    row.Day = day->Day();
    row.Recv = day->RecvBytes();
    row.Send = day->SendBytes();
    FDays.push_back(std::move(row));
  }
  endResetModel();
}

// Replaces the stream rows beneath one day and returns how many rows were left out because they
// belong to another day. For example, three rows of which one has a different date insert two rows
// and return 1. An invalid day row throws from at().
int TUsageDaysModel::LoadDay(int dayRow, const TGUIUsageUngroupedList& rows) {
  TDayRow& day = FDays.at(static_cast<size_t>(dayRow));
  const QModelIndex parent = index(dayRow, 0);
  if (!day.Streams.empty()) {
    beginRemoveRows(parent, 0, static_cast<int>(day.Streams.size()) - 1);
    day.Streams.clear();
    endRemoveRows();
  }
  // The rows are gathered first because beginInsertRows needs their final number before the model
  // changes.
  std::vector<TStreamRow> streams;
  int skipped = 0;
  uint64_t recv = 0;
  uint64_t send = 0;
  for (const auto& row : rows) {
    if (row->Day() != day.Day) {
      ++skipped;
      continue;
    }
    streams.push_back({row->StreamID(), row->RecvBytes(), row->SendBytes()});
    recv += row->RecvBytes();
    send += row->SendBytes();
  }
  // Set even when no rows came, so that an empty day is not requested again and loses its
  // expander. It is set before the insert signals because a view may call canFetchMore while
  // handling them.
  day.Loaded = true;
  if (!streams.empty()) {
    beginInsertRows(parent, 0, static_cast<int>(streams.size()) - 1);
    day.Streams = std::move(streams);
    endInsertRows();
  }
  // The day's bytes are what its rows add up to, now that they are shown beneath it.
  day.Recv = recv;
  day.Send = send;
  emit dataChanged(index(dayRow, colRecv), index(dayRow, colTotal));
  return skipped;
}

bool TUsageDaysModel::DayLoaded(int dayRow) const { return FDays.at(static_cast<size_t>(dayRow)).Loaded; }
General::TDate TUsageDaysModel::Day(int dayRow) const { return FDays.at(static_cast<size_t>(dayRow)).Day; }
int TUsageDaysModel::StreamCount(int dayRow) const {
  return static_cast<int>(FDays.at(static_cast<size_t>(dayRow)).Streams.size());
}

// Returns nullptr for a day row, and also for a stream row whose stream is not in the shared list,
// so callers have to handle both.
const TGUIRuleStreamItem* TUsageDaysModel::StreamOf(const QModelIndex& index) const {
  if (!index.isValid() || index.internalId() == 0) return nullptr;
  const TDayRow& day = FDays.at(static_cast<size_t>(index.internalId() - 1));
  return FindStream(FStreams, day.Streams.at(static_cast<size_t>(index.row())).StreamID);
}

// A day row's internal ID is 0; a stream row's is its day row's number plus one.
QModelIndex TUsageDaysModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column < 0 || column >= ColumnCount) return {};
  if (!parent.isValid()) return row < DayCount() ? createIndex(row, column, quintptr{0}) : QModelIndex();
  // A non-zero internal ID marks a stream row, and nothing hangs beneath a stream.
  if (parent.internalId() != 0 || parent.row() >= DayCount()) return {};
  if (row >= StreamCount(parent.row())) return {};
  // The third stream of the day in row 4 gets row 2 and internal ID 5; parent() subtracts one and
  // arrives at day row 4 again. The offset keeps streams of day row 0 apart from day rows. The ID
  // holds a row number, so it is good only until the next Load.
  return createIndex(row, column, static_cast<quintptr>(parent.row()) + 1);
}

QModelIndex TUsageDaysModel::parent(const QModelIndex& child) const {
  if (!child.isValid() || child.internalId() == 0) return {};
  // Must equal the index that index() makes for the day's first column, because Qt matches parents
  // by row, column and internal ID.
  return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr{0});
}

int TUsageDaysModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return DayCount();
  // Children hang beneath the first column only, as is usual for Qt tree models.
  if (parent.internalId() != 0 || parent.column() != 0) return 0;
  return StreamCount(parent.row());
}

int TUsageDaysModel::columnCount(const QModelIndex&) const { return ColumnCount; }

bool TUsageDaysModel::hasChildren(const QModelIndex& parent) const {
  if (!parent.isValid()) return DayCount() > 0;
  if (parent.internalId() != 0 || parent.column() != 0) return false;
  const TDayRow& day = FDays.at(static_cast<size_t>(parent.row()));
  // A day not loaded yet claims to have children although rowCount still says 0. That gives it an
  // expander, and expanding it leads the view to canFetchMore and fetchMore. Once loaded, the
  // answer follows the actual rows.
  return FTracking && (!day.Loaded || !day.Streams.empty());
}

bool TUsageDaysModel::canFetchMore(const QModelIndex& parent) const {
  if (!parent.isValid() || parent.internalId() != 0 || !FTracking || !FLoader) return false;
  return !FDays.at(static_cast<size_t>(parent.row())).Loaded;
}

// Called by the view, so exceptions end here in a message: Qt does not support throwing through
// its event handling. If the loader fails the day stays unloaded, and a later expansion tries
// again.
void TUsageDaysModel::fetchMore(const QModelIndex& parent) {
  if (!canFetchMore(parent)) return;
  const int dayRow = parent.row();
  try {
    TGUIUsageUngroupedList rows;
    FLoader(FDays.at(static_cast<size_t>(dayRow)).Day, rows);
    if (const int skipped = LoadDay(dayRow, rows); skipped > 0)
      TDialogMessage::WarningFmt("%d usage rows of another day were left out.", skipped);
  } catch (const std::exception& e) {
    TDialogMessage::Error(e.what());
  }
}

QVariant TUsageDaysModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const Common::TCommonSettings& settings = FCtrl.Settings();
  uint64_t recv = 0;
  uint64_t send = 0;
  QString name;
  QVariant nameValue;
  if (index.internalId() == 0) {
    const TDayRow& day = FDays.at(static_cast<size_t>(index.row()));
    recv = day.Recv;
    send = day.Send;
    name = Text(settings.FormatDate(day.Day));
    // The day goes out as a number so that sorting follows the calendar and not the formatted
    // text.
    nameValue = static_cast<double>(day.Day);
  } else {
    const TDayRow& day = FDays.at(static_cast<size_t>(index.internalId() - 1));
    const TStreamRow& row = day.Streams.at(static_cast<size_t>(index.row()));
    recv = row.Recv;
    send = row.Send;
    name = StreamText(FStreams, row.StreamID);
    nameValue = name;
    if (role == UsageStreamIDRole) return row.StreamID;
  }
  // Stream rows have already returned their ID above, so 0 means a day row.
  if (role == UsageStreamIDRole) return 0u;
  // Indexed by column. The first slot is a placeholder for the date column, which is answered
  // before the array is read. With 100 received and 40 sent, the total column reads 140.
  const uint64_t values[] = {0, recv, send, recv + send};
  if (role == Qt::DisplayRole) {
    if (index.column() == colDate) return name;
    return Text(settings.FormatSize(values[index.column()]));
  }
  if (role == UsageValueRole || role == UsageSortRole) {
    if (index.column() == colDate) return role == UsageSortRole ? nameValue : QVariant();
    return QVariant::fromValue<qulonglong>(values[index.column()]);
  }
  if (role == Qt::TextAlignmentRole && index.column() != colDate)
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

QVariant TUsageDaysModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case colDate: return tr("Date");
    case colRecv: return RecvCaption(FCtrl);
    case colSend: return SendCaption(FCtrl);
    case colTotal: return tr("Total");
    default: return {};
  }
}

bool TUsageDaysSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const auto* model = qobject_cast<const TUsageDaysModel*>(sourceModel());
  if (model == nullptr) return QSortFilterProxyModel::lessThan(left, right);
  // Checking the left side is enough, since the proxy compares siblings and these are either both
  // days or both streams.
  if (model->IsDayRow(left)) {
    const QVariant x = left.data(UsageSortRole);
    const QVariant y = right.data(UsageSortRole);
    if (!ValueEqual(x, y)) return ValueLess(x, y);
    // Days with equal byte counts fall back to their date.
    return model->Day(left.row()) < model->Day(right.row());
  }
  if (left.column() == TUsageDaysModel::colDate) {
    const TGUIRuleStreamItem* a = model->StreamOf(left);
    const TGUIRuleStreamItem* b = model->StreamOf(right);
    if (a == nullptr || b == nullptr) {
      // A stream missing from the list sorts before a known one. If both are missing, control goes
      // on to the ID comparison at the end.
      if ((a == nullptr) != (b == nullptr)) return a == nullptr;
    } else if (const int order = CompareStreamAddress(*a, *b); order != 0) {
      return order < 0;
    }
  } else {
    const QVariant x = left.data(UsageSortRole);
    const QVariant y = right.data(UsageSortRole);
    if (!ValueEqual(x, y)) return ValueLess(x, y);
  }
  return left.data(UsageStreamIDRole).toUInt() < right.data(UsageStreamIDRole).toUInt();
}

// ---- quota use ----

TUsageQuotaModel::TUsageQuotaModel(TCtrl& ctrl, const TGUIRuleStreamList& streams, QObject* parent)
    : QAbstractTableModel(parent), FCtrl(ctrl), FStreams(streams) {}

// Only the ID and the used share are kept; the stream's name is looked up when the cell is drawn.
void TUsageQuotaModel::Load(const TGUIQuotaStreamUsageList& usage) {
  beginResetModel();
  FRows.clear();
  for (const auto& item : usage) FRows.push_back({item->ID(), item->UsedValue()});
  endResetModel();
}

void TUsageQuotaModel::Clear() {
  beginResetModel();
  FRows.clear();
  endResetModel();
}

// Turns a share into whole percent: 0.456 becomes 45.6 and rounds to 46, and 1.5 gives 150, as use
// beyond the quota is not cut off at 100.
int TUsageQuotaModel::UsedPercent(int row) const {
  const double used = FRows.at(static_cast<size_t>(row)).Used * 100;
  // A damaged value must not become an undefined conversion.
  if (!std::isfinite(used) || used <= 0) return 0;
  // The cap is applied before rounding so that the result fits an int.
  return used >= 1e9 ? 1000000000 : static_cast<int>(std::lround(used));
}

int TUsageQuotaModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }
int TUsageQuotaModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TUsageQuotaModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Count()) return {};
  const TRow& row = FRows[static_cast<size_t>(index.row())];
  if (role == Qt::DisplayRole || role == UsageValueRole || role == UsageSortRole) {
    if (index.column() == colStream)
      return role == UsageValueRole ? QVariant() : QVariant(StreamText(FStreams, row.StreamID));
    if (index.column() == colUsed) {
      // Sorting needs the number, because as text "100" would come before "20".
      if (role != Qt::DisplayRole) return UsedPercent(index.row());
      return QString::number(UsedPercent(index.row()));
    }
  }
  // Answers with the rule tree's own role and value type, so code that draws that gauge can read
  // this cell as well.
  if (role == TRuleTreeModel::GaugeRole && index.column() == colUsed)
    return QVariant::fromValue(TGaugeValue{static_cast<uint64_t>(UsedPercent(index.row())), 0, 100});
  if (role == UsageStreamIDRole) return row.StreamID;
  return {};
}

QVariant TUsageQuotaModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == colStream) return tr("Stream");
  if (section == colUsed) return tr("Used");
  return {};
}

// ---- boosts ----

TUsageBoostsModel::TUsageBoostsModel(TCtrl& ctrl, QObject* parent) : QAbstractTableModel(parent), FCtrl(ctrl) {}

// Copies each boost, because the list passed in is a local of LoadBoosts and is gone when that
// returns.
void TUsageBoostsModel::Load(const Common::TQuotaBoostList& boosts) {
  beginResetModel();
  FRows.clear();
  for (const auto& boost : boosts) {
    auto copy = std::make_unique<Common::TQuotaBoostItem>();
    copy->Assign(*boost);
    FRows.push_back(std::move(copy));
  }
  endResetModel();
}

void TUsageBoostsModel::Clear() {
  beginResetModel();
  FRows.clear();
  endResetModel();
}

int TUsageBoostsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }
int TUsageBoostsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TUsageBoostsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Count()) return {};
  const Common::TQuotaBoostItem& boost = Boost(index.row());
  const Common::TCommonSettings& settings = FCtrl.Settings();
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case colAmount: return Text(settings.FormatThreshold(boost.Threshold()));
      case colAdded: return Text(settings.FormatDateTime(boost.Effective()));
      case colComments: return Text(boost.Comment());
      default: return {};
    }
  }
  // A boost of a period gone by no longer counts: it is drawn faint.
  if (role == Qt::ForegroundRole && !boost.Active()) return QColor(0xC0, 0xC0, 0xC0);
  return {};
}

QVariant TUsageBoostsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case colAmount: return tr("Amount");
    case colAdded: return tr("Added");
    case colComments: return tr("Comments");
    default: return {};
  }
}

// ---- chart ----

TUsageChart UsageChart(const TGUIRuleStreamList& streams, const std::vector<uint32_t>& selected) {
  TUsageChart chart;
  chart.RuleRecv = streams.SumRecvSamples();
  chart.RuleSend = streams.SumSendSamples();
  // A single stream's curve is added only when exactly one is selected among several. With one
  // stream in the rule it would repeat the rule's own curve.
  if (selected.size() == 1 && streams.Count() > 1) {
    if (const TGUIRuleStreamItem* stream = FindStream(streams, selected.front())) {
      chart.ShowStream = true;
      for (size_t i = 0; i < chart.StreamRecv.size(); ++i) {
        // Negative samples count as 0, since converting -1 to an unsigned value would give
        // 18446744073709551615 and ruin the chart's scale.
        chart.StreamRecv[i] = static_cast<uint64_t>(std::max<int64_t>(0, stream->RecvSamples().Samples()[i]));
        chart.StreamSend[i] = static_cast<uint64_t>(std::max<int64_t>(0, stream->SendSamples().Samples()[i]));
      }
    }
  }
  return chart;
}

// ---- timer ----

bool TRefreshTicker::Tick(int frequency, bool streamsShown) {
  // Ticks are counted even while stopped or hidden, so reloads fall on multiples of the frequency.
  // At a frequency of 5 with the streams hidden at tick 5, the next reload is at tick 10, not 6.
  ++FTicks;
  // The test for a positive frequency must stand before the modulo, which would otherwise divide
  // by zero.
  return !FStopped && frequency > 0 && streamsShown && FTicks % static_cast<uint64_t>(frequency) == 0;
}

// ---- the window's logic ----

TRuleUsage::TRuleUsage(TCtrl& ctrl, uint32_t ruleID)
    : FCtrl(ctrl), FRuleID(ruleID), FStreams(std::make_unique<TGUIRuleStreamList>()) {
  // The quota is taken once, at construction, and only from a rule whose rate type is a quota. The
  // methods below treat an ID of 0 as having no quota.
  if (const TGUIRuleItem* rule = Rule(); rule != nullptr && rule->RateType() == Common::TRuleRateType::rtQuota)
    FQuotaID = rule->QuotaID();
  FStreamsModel = std::make_unique<TUsageStreamsModel>(ctrl);
  // This model and the quota model hold a reference to the list, so it has to exist before they
  // are made.
  FDaysModel = std::make_unique<TUsageDaysModel>(ctrl, *FStreams);
  FQuotaModel = std::make_unique<TUsageQuotaModel>(ctrl, *FStreams);
  FBoostsModel = std::make_unique<TUsageBoostsModel>(ctrl);
  FDaysModel->SetTracking(Tracking());
  // Runs when a view expands a day. It captures this object, which owns the day model that calls
  // it. Failures pass through to fetchMore, which reports them.
  FDaysModel->SetDayLoader([this](General::TDate day, TGUIUsageUngroupedList& rows) {
    FCtrl.Execute(TXMLCommand::XmlGetUsageUngrouped, {{"id", FRuleID}, {"limit", true}, {"day", TDateArg{day}}});
    rows.LoadFromXML(FCtrl.Client().Reader(), "items");
  });
}

TRuleUsage::~TRuleUsage() = default;

// Searched anew on each call, because a fetch of the rules replaces the cached objects. The result
// is nullptr once the rule is no longer in the cache.
const TGUIRuleItem* TRuleUsage::Rule() const {
  for (const auto& rule : FCtrl.Rules())
    if (rule->ID() == FRuleID) return rule.get();
  return nullptr;
}

QString TRuleUsage::Caption() const {
  const TGUIRuleItem* rule = Rule();
  return QObject::tr("Rule Usage for %1").arg(rule != nullptr ? Text(rule->Name()) : QStringLiteral("---"));
}

bool TRuleUsage::Tracking() const {
  const TGUIRuleItem* rule = Rule();
  return rule != nullptr && rule->Tracking() != Common::TRuleTracking::rtNone;
}

void TRuleUsage::LoadStreams() {
  FCtrl.Execute(TXMLCommand::XmlGetStreams, {{"id", FRuleID}});
  // The reply is parsed into a local list first, so a failed command or a broken reply leaves the
  // streams on show untouched.
  TGUIRuleStreamList loaded;
  loaded.LoadFromXML(FCtrl.Client().Reader(), "items");
  // The list keeps its place: the other models look their streams up in it.
  FStreams->Clear();
  while (loaded.Count() > 0) FStreams->Add(loaded.ExtractAt(0));
  FStreamsModel->Update(*FStreams);
}

void TRuleUsage::LoadUsage() {
  FCtrl.Execute(TXMLCommand::XmlGetUsageGrouped,
                {{"id", FRuleID}, {"limit", false}, {"day", TDateArg{General::Today()}}});
  TGUIUsageGroupedList days;
  days.LoadFromXML(FCtrl.Client().Reader(), "items");
  // Tracking is set before Load because the reset makes views call hasChildren, which depends on
  // it. It is read afresh since the rule may have changed since the window was opened.
  FDaysModel->SetTracking(Tracking());
  FDaysModel->Load(days);
}

Common::TQuotaBoostKey TRuleUsage::BoostKey() const { return Common::MakeQuotaBoostKey(FRuleID, FQuotaID); }

void TRuleUsage::LoadBoosts() {
  // List and total are emptied before the request, so if it fails no boosts of an earlier load
  // remain and the quota text is made with a total of zero.
  FBoostsModel->Clear();
  FBoostTotal.SetIn(0);
  FBoostTotal.SetOut(0);
  if (FQuotaID == 0) return;
  FCtrl.Execute(TXMLCommand::XmlGetQuotaBoosts, {{"id", QuotaBoostKeyToStr(BoostKey())}});
  Common::TQuotaBoostList boosts;
  boosts.LoadFromXML(FCtrl.Client().Reader(), "items");
  FBoostsModel->Load(boosts);
  // Boosts of a period gone by are listed but add nothing.
  boosts.GetActiveTotal(FBoostTotal);
}

void TRuleUsage::LoadQuota() {
  if (FQuotaID == 0) {
    FQuotaModel->Clear();
    return;
  }
  // Comes first, so an exception here leaves the quota rows as they were and the usage request is
  // not sent.
  LoadBoosts();
  FCtrl.Execute(TXMLCommand::XmlGetQuotaUsage, {{"id", FRuleID}});
  TGUIQuotaStreamUsageList usage;
  usage.LoadFromXML(FCtrl.Client().Reader(), "items");
  FQuotaModel->Load(usage);
}

namespace {

const TGUIQuotaItem* FindQuota(TCtrl& ctrl, uint32_t id) {
  if (id == 0) return nullptr;
  for (const auto& quota : ctrl.Quotas())
    if (quota->ID() == id) return quota.get();
  return nullptr;
}

}  // namespace

// Includes the active boosts as of the last LoadBoosts. The dashes stand both for a rule without a
// quota and for a quota missing from the controller's list.
std::string TRuleUsage::QuotaTypeText() const {
  const TGUIQuotaItem* quota = FindQuota(FCtrl, FQuotaID);
  return quota != nullptr ? quota->ToStringWithBoost(FBoostTotal) : "---";
}

std::string TRuleUsage::QuotaExpiresText() const {
  const TGUIQuotaItem* quota = FindQuota(FCtrl, FQuotaID);
  return quota != nullptr ? quota->GetResetText() : "---";
}

// Returns true when the reset was carried out, false when nothing was selected or the user
// declined. An engine error is thrown to the caller.
bool TRuleUsage::ResetStreams(const std::vector<uint32_t>& selected) {
  if (selected.empty()) return false;
  if (!TDialogMessage::ConfirmFmt("Reset usage data for %s?",
                                  Common::FormatCount(static_cast<int64_t>(selected.size()), "stream").c_str()))
    return false;
  // The set drops duplicates, so that the count below compares distinct streams with the rows.
  const std::set<uint32_t> ids(selected.begin(), selected.end());
  // When the selection covers all rows, a single command resets the whole rule: 3 selected of 3
  // shown sends one request instead of three.
  if (static_cast<int>(ids.size()) >= FStreamsModel->Count()) {
    FCtrl.Execute(TXMLCommand::XmlResetRule, {{"id", FRuleID}});
    FStreamsModel->Clear();
    return true;
  }
  std::set<uint32_t> reset;
  try {
    for (uint32_t id : ids) {
      FCtrl.Execute(TXMLCommand::XmlResetStream, {{"id", id}});
      // An ID is noted only after its command succeeded. If the second of three fails, just the
      // first one's row is removed.
      reset.insert(id);
    }
  } catch (...) {
    // What the engine did reset goes from the list all the same.
    FStreamsModel->RemoveStreams(reset);
    throw;
  }
  FStreamsModel->RemoveStreams(reset);
  return true;
}

// Sends only the amount and the comment, then loads the list again so that the rows and the active
// total come from the engine.
void TRuleUsage::AddBoost(const Common::TVolumeThreshold& amount, const std::string& comment) {
  Common::TQuotaBoostItem boost;
  boost.Threshold().Assign(amount);
  boost.SetComment(comment);
  FCtrl.Execute(TXMLCommand::XmlAddQuotaBoost, {{"id", QuotaBoostKeyToStr(BoostKey())}, {"item", &boost}});
  LoadBoosts();
}

bool TRuleUsage::DeleteBoost(int row) {
  if (row < 0 || row >= FBoostsModel->Count()) return false;
  const Common::TQuotaBoostItem& boost = FBoostsModel->Boost(row);
  if (!TDialogMessage::ConfirmFmt("OK to delete '%s'?", FCtrl.Settings().FormatThreshold(boost.Threshold()).c_str()))
    return false;
  // The boost is the model's own item and LoadBoosts destroys it, so the command has to go out
  // first and the reference must not be used afterwards.
  FCtrl.Execute(TXMLCommand::XmlDelQuotaBoost, {{"id", QuotaBoostKeyToStr(BoostKey())}, {"item", &boost}});
  LoadBoosts();
  return true;
}

bool TRuleUsage::ResetVisible() const { return FCtrl.Settings().IsPermitted(Common::TLimitedEnabled::leRuleReset); }

// Needs a connection and a selection on top of the permission, which alone decides ResetVisible.
bool TRuleUsage::CanReset(size_t selectedCount) const { return CanRefresh() && selectedCount > 0 && ResetVisible(); }

bool TRuleUsage::CanAddBoost() const {
  return FQuotaID != 0 && FCtrl.Settings().IsPermitted(Common::TLimitedEnabled::leQuotaBoost);
}

// The quota needs no check of its own here: without one LoadBoosts leaves the list empty, so there
// is no row to select.
bool TRuleUsage::CanDeleteBoost(bool rowSelected) const {
  return rowSelected && FCtrl.Settings().IsPermitted(Common::TLimitedEnabled::leQuotaBoost);
}

bool TRuleUsage::CanRefresh() const { return FCtrl.Client().IsConnected(); }

// Returns true only when the streams were reloaded. FLoading is tested first, so ticks that arrive
// during a load are not counted by the ticker either.
bool TRuleUsage::TimerTick(int frequency, bool streamsShown) {
  // A tick that comes while a load is still running (a message box's own event loop) waits.
  if (FLoading || !FTicker.Tick(frequency, streamsShown)) return false;
  FLoading = true;
  try {
    LoadStreams();
  } catch (const std::exception& e) {
    // The ticker is stopped before the message box opens, because the box runs an event loop in
    // which further ticks arrive. Those must not start another load and stack up a second box.
    FTicker.Stop();
    FLoading = false;
    TDialogMessage::Error(TDialogMessage::EndSentence(e.what()) +
                          "\nThe automatic refresh of this window is off until you press Refresh.");
    return false;
  }
  FLoading = false;
  return true;
}

// The load behind an explicit refresh. Unlike TimerTick it shows no message but passes the error
// to the caller.
void TRuleUsage::RefreshStreams() {
  try {
    LoadStreams();
  } catch (...) {
    // The user has seen why; the timer does not repeat it every few seconds.
    FTicker.Stop();
    throw;
  }
  // Reached only after a successful load, which is what turns the automatic refresh back on after
  // a failure.
  FTicker.Resume();
}

}  // namespace GUI
