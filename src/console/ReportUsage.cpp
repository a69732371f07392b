/*
 * Holds the data behind two views: a tree of days, rules and streams, and a flat table of live
 * rates. Both run a command through the controller and parse the whole reply before they touch
 * their rows, so an exception up to that point leaves the old rows in place. The tree fills in two
 * steps, Refresh for the days and LoadDay for one day's rules, and its indexes carry row numbers
 * rather than pointers. Names are looked up in the controller's rules at each request.
 * TAutoRefresh drives a refresh callback from timer ticks and stops after a failure.
 */
#include "console/ReportUsage.h"

#include <QDate>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <unordered_map>

#include "console/Ctrl.h"
#include "console/Extensions.h"
#include "console/Validator.h"

namespace GUI {

using Common::TXMLCommand;

namespace {

// Stands in for the name of a rule or stream whose ID finds no match in the controller's rules.
constexpr const char* NotInCache = "---";

QString Text(const std::string& text) { return QString::fromStdString(text); }

// std::string::compare may return a number of any size; this cuts it to -1, 0 or 1.
int Sign(int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

template <class T>
int CompareValues(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// The day as yyyy-mm-dd: a file's reader sorts and parses it, whatever "Today" was when written.
QString IsoDay(General::TDate day) {
  // Day numbers count from 1899-12-30 as day 0, so 45292 becomes 2024-01-01.
  return QDate(1899, 12, 30).addDays(static_cast<qint64>(day)).toString(Qt::ISODate);
}

// A row's rate: the average of its samples, none below 0.
uint64_t AverageRate(const Common::TCommonRealTimeSamples& samples) {
  // The clamp must come before the cast: -1 as an unsigned number would be 18446744073709551615.
  return static_cast<uint64_t>(std::max<int64_t>(0, samples.GetAverage()));
}

// The pointer belongs to the rule and lasts no longer than the rule object does.
const TGUIRuleStreamItem* FindStreamOf(const TGUIRuleItem& rule, uint32_t streamID) {
  for (const auto& stream : rule.Streams())
    if (stream->ID() == streamID) return stream.get();
  return nullptr;
}

// Index encoding of the report's tree: a day row carries 0; a rule row its day's row + 1 in the
// high half; a stream row that and its rule's row + 1 in the low half.
static_assert(sizeof(quintptr) >= 8, "the report's indexes carry two row numbers");
// The + 1 keeps row 0 apart from "no row". A stream under rule row 4 of day row 2 carries 3 in the
// high half and 5 in the low half; that rule itself carries 3 and 0.
constexpr quintptr DayPart(int dayRow) { return static_cast<quintptr>(dayRow + 1) << 32; }
constexpr quintptr RulePart(int ruleRow) { return static_cast<quintptr>(ruleRow + 1); }
// The reverse of the two above: a half that holds 0 comes back as -1.
constexpr int DayRowOf(quintptr id) { return static_cast<int>(id >> 32) - 1; }
constexpr int RuleRowOf(quintptr id) { return static_cast<int>(id & 0xFFFFFFFFu) - 1; }

}  // namespace

// ---- the usage report ----

bool IsUsageDay(General::TDate day) { return std::isfinite(day) && day >= 1 && std::trunc(day) == day; }

// Maps stream IDs to rule IDs first, so that a row finds its owner without a search through the
// rules. Rows of 100 and 50 received bytes from two streams of rule 7 become one entry with
// RecvBytes 150 and two Rows.
TDayUsage GroupDayUsage(const TGUIUsageUngroupedList& rows, General::TDate day, const TGUIRuleList& rules) {
  std::unordered_map<uint32_t, uint32_t> owners;
  // emplace keeps the first owner should a stream ID turn up twice.
  for (const auto& rule : rules)
    for (const auto& stream : rule->Streams()) owners.emplace(stream->ID(), rule->ID());
  TDayUsage usage;
  std::map<uint32_t, TRuleUsageBytes> byRule;
  for (const auto& row : rows) {
    if (row->Day() != day) {
      ++usage.Unexpected;
      continue;
    }
    const auto owner = owners.find(row->StreamID());
    // Skipped without being counted, unlike a row of another day. The rules shown can therefore
    // add up to less than the day's own total, which comes from a separate command.
    if (owner == owners.end()) continue;
    // The first row of a rule creates its entry with zero sums; the ordered map later yields the
    // entries by ascending ID.
    TRuleUsageBytes& entry = byRule[owner->second];
    entry.RuleID = owner->second;
    entry.RecvBytes += row->RecvBytes();
    entry.SendBytes += row->SendBytes();
    entry.Rows.push_back({row->StreamID(), row->RecvBytes(), row->SendBytes()});
  }
  usage.Rules.reserve(byRule.size());
  for (auto& [id, entry] : byRule) usage.Rules.push_back(std::move(entry));
  return usage;
}

// One day row. Loaded tells a day not asked for yet from one that was asked for and had no rules,
// since Rules is empty in both cases.
struct TUsageReportModel::TDayNode {
  General::TDate Day = 0;
  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;
  bool Loaded = false;
  std::vector<TRuleUsageBytes> Rules;
};

TUsageReportModel::TUsageReportModel(TCtrl& ctrl, QObject* parent) : QAbstractItemModel(parent), FCtrl(ctrl) {}

// Defined here because destroying the unique_ptrs needs the complete TDayNode, which the header
// only declares.
TUsageReportModel::~TUsageReportModel() = default;

void TUsageReportModel::Refresh() {
  FCtrl.Execute(TXMLCommand::XmlGetUsageGrouped,
                {{"id", uint32_t{0}}, {"limit", false}, {"day", TDateArg{General::Today()}}});
  TGUIUsageGroupedList list;
  list.LoadFromXML(FCtrl.Client().Reader(), "items");
  // The new days are built aside and swapped in between the reset calls below. Their nodes start
  // with Loaded false, so a day that was read before has to go through LoadDay again.
  std::vector<std::unique_ptr<TDayNode>> days;
  std::unordered_map<double, size_t> seen;
  int unexpected = 0;
  for (const auto& item : list) {
    // A day the report cannot name, or one it already has, would be a row no expansion can fill.
    if (!IsUsageDay(item->Day()) || !seen.emplace(item->Day(), days.size()).second) {
      ++unexpected;
      continue;
    }
    auto node = std::make_unique<TDayNode>();
    node->Day = item->Day();
    node->RecvBytes = item->RecvBytes();
    node->SendBytes = item->SendBytes();
    days.push_back(std::move(node));
  }
  beginResetModel();
  FDays = std::move(days);
  // Replaces the count, while LoadDay adds to it: it covers this reply and the day replies that
  // follow.
  FUnexpected = unexpected;
  endResetModel();
}

// Takes a valid index of this model, not one of a sort proxy, whose internal ids mean something
// else. Loaded is set only after the reply was parsed and grouped, so an exception before that
// lets the same day be asked for again.
void TUsageReportModel::LoadDay(const QModelIndex& day) {
  if (Level(day) != ulDay) return;
  TDayNode& node = *FDays[static_cast<size_t>(day.row())];
  if (node.Loaded) return;
  FCtrl.Execute(TXMLCommand::XmlGetUsageUngrouped,
                {{"id", uint32_t{0}}, {"limit", true}, {"day", TDateArg{node.Day}}});
  TGUIUsageUngroupedList rows;
  rows.LoadFromXML(FCtrl.Client().Reader(), "items");
  TDayUsage usage = GroupDayUsage(rows, node.Day, FCtrl.Rules());
  // Built at column 0 whatever column the caller's index has, because rowCount gives children to
  // column 0 alone.
  const QModelIndex parent = index(day.row(), 0);
  FUnexpected += usage.Unexpected;
  if (usage.Rules.empty()) {
    // The day can no longer be expanded: the view asks again.
    node.Loaded = true;
    emit dataChanged(parent, parent);
    return;
  }
  // The last row is inclusive: three rules announce 0 to 2. An empty list would announce 0 to -1,
  // which is why that case has left above. rowCount reads Rules, so the list may change only
  // between the begin and end calls.
  beginInsertRows(parent, 0, static_cast<int>(usage.Rules.size()) - 1);
  node.Rules = std::move(usage.Rules);
  node.Loaded = true;
  endInsertRows();
}

bool TUsageReportModel::IsDayLoaded(const QModelIndex& day) const {
  // The level is tested first, since the row number of a rule or stream does not count days.
  return Level(day) == ulDay && FDays[static_cast<size_t>(day.row())]->Loaded;
}

// Reads nothing but the id: 0 is a day, an empty low half a rule, anything else a stream. An
// invalid index also has id 0 and so answers ulDay; test isValid first where that matters.
TUsageReportModel::TLevel TUsageReportModel::Level(const QModelIndex& index) const {
  const quintptr id = index.internalId();
  if (id == 0) return ulDay;
  return RuleRowOf(id) < 0 ? ulRule : ulStream;
}

// A day's index has its place in row(); the deeper levels carry it in the high half of the id.
// Gives nullptr for an invalid index or a row past the end.
const TUsageReportModel::TDayNode* TUsageReportModel::DayOf(const QModelIndex& index) const {
  if (!index.isValid()) return nullptr;
  const int row = index.internalId() == 0 ? index.row() : DayRowOf(index.internalId());
  return row >= 0 && static_cast<size_t>(row) < FDays.size() ? FDays[static_cast<size_t>(row)].get() : nullptr;
}

General::TDate TUsageReportModel::Day(const QModelIndex& index) const {
  const TDayNode* day = DayOf(index);
  // 0 can stand for "no day" because IsUsageDay admits nothing below 1.
  return day != nullptr ? day->Day : 0;
}

uint32_t TUsageReportModel::RuleID(const QModelIndex& index) const {
  const TDayNode* day = DayOf(index);
  if (day == nullptr || Level(index) == ulDay) return 0;
  // A rule's index is itself at the rule's row, while a stream's index has that row packed in its
  // id.
  const int row = Level(index) == ulRule ? index.row() : RuleRowOf(index.internalId());
  return day->Rules[static_cast<size_t>(row)].RuleID;
}

uint32_t TUsageReportModel::StreamID(const QModelIndex& index) const {
  const TDayNode* day = DayOf(index);
  if (day == nullptr || Level(index) != ulStream) return 0;
  const TRuleUsageBytes& rule = day->Rules[static_cast<size_t>(RuleRowOf(index.internalId()))];
  return rule.Rows[static_cast<size_t>(index.row())].StreamID;
}

const TGUIRuleItem* TUsageReportModel::FindRule(uint32_t ruleID) const {
  for (const auto& rule : FCtrl.Rules())
    if (rule->ID() == ruleID) return rule.get();
  return nullptr;
}

QModelIndex TUsageReportModel::index(int row, int column, const QModelIndex& parent) const {
  // The rowCount test also refuses children under a stream or under a column other than the first.
  // RuleID, StreamID and the cell methods rely on it when they use the row numbers without a check
  // of their own.
  if (row < 0 || column < 0 || column >= ucColumnCount || row >= rowCount(parent)) return {};
  if (!parent.isValid()) return createIndex(row, column, quintptr{0});
  if (Level(parent) == ulDay) return createIndex(row, column, DayPart(parent.row()));
  return createIndex(row, column, DayPart(DayRowOf(parent.internalId())) | RulePart(parent.row()));
}

// Must rebuild the same row, column and id that index() gave the parent, because Qt compares all
// three. For a stream with halves 3 and 5 the parent is row 4 with halves 3 and 0, and the parent
// of that is row 2 with id 0.
QModelIndex TUsageReportModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const quintptr id = child.internalId();
  switch (Level(child)) {
    case ulDay: return {};
    case ulRule: return createIndex(DayRowOf(id), 0, quintptr{0});
    case ulStream: return createIndex(RuleRowOf(id), 0, DayPart(DayRowOf(id)));
  }
  return {};
}

int TUsageReportModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return static_cast<int>(FDays.size());
  if (parent.column() != 0) return 0;
  const TDayNode* day = DayOf(parent);
  if (day == nullptr) return 0;
  switch (Level(parent)) {
    case ulDay: return static_cast<int>(day->Rules.size());
    case ulRule: {
      const TRuleUsageBytes& rule = day->Rules[static_cast<size_t>(parent.row())];
      const TGUIRuleItem* cached = FindRule(rule.RuleID);
      // The streams of a rule that is gone from the cache or has tracking set to rtNone stay in
      // Rows but are not offered as children. The answer follows the cache at the time of the
      // call.
      if (cached == nullptr || cached->Tracking() == Common::TRuleTracking::rtNone) return 0;
      return static_cast<int>(rule.Rows.size());
    }
    case ulStream: return 0;
  }
  return 0;
}

int TUsageReportModel::columnCount(const QModelIndex&) const { return ucColumnCount; }

// Says yes for an unread day although rowCount is still 0, so that a view offers to expand it.
bool TUsageReportModel::hasChildren(const QModelIndex& parent) const {
  if (parent.isValid() && Level(parent) == ulDay && parent.column() == 0) {
    const TDayNode* day = DayOf(parent);
    // Every day may be expanded until its rows came and there were none.
    return day != nullptr && (!day->Loaded || !day->Rules.empty());
  }
  return rowCount(parent) > 0;
}

bool TUsageReportModel::canFetchMore(const QModelIndex& parent) const {
  if (!parent.isValid() || parent.column() != 0 || Level(parent) != ulDay) return false;
  const TDayNode* day = DayOf(parent);
  return day != nullptr && !day->Loaded;
}

void TUsageReportModel::fetchMore(const QModelIndex&) {}

// The first column returns from inside the switch with a name or date; the byte columns leave it
// with recv and send set and share the formatting below.
std::string TUsageReportModel::CellText(const QModelIndex& index) const {
  const TDayNode* day = DayOf(index);
  if (day == nullptr) return {};
  const TGUISettings& settings = FCtrl.Settings();
  uint64_t recv = 0, send = 0;
  switch (Level(index)) {
    case ulDay:
      if (index.column() == ucDate) return settings.FormatDate(day->Day);
      recv = day->RecvBytes;
      send = day->SendBytes;
      break;
    case ulRule: {
      const TRuleUsageBytes& rule = day->Rules[static_cast<size_t>(index.row())];
      if (index.column() == ucDate) {
        const TGUIRuleItem* cached = FindRule(rule.RuleID);
        return cached != nullptr ? cached->Name() : NotInCache;
      }
      recv = rule.RecvBytes;
      send = rule.SendBytes;
      break;
    }
    case ulStream: {
      const TRuleUsageBytes& rule = day->Rules[static_cast<size_t>(RuleRowOf(index.internalId()))];
      const TStreamUsageBytes& row = rule.Rows[static_cast<size_t>(index.row())];
      if (index.column() == ucDate) {
        const TGUIRuleItem* cached = FindRule(rule.RuleID);
        const TGUIRuleStreamItem* stream = cached != nullptr ? FindStreamOf(*cached, row.StreamID) : nullptr;
        return stream != nullptr ? stream->ToString() : NotInCache;
      }
      recv = row.RecvBytes;
      send = row.SendBytes;
      break;
    }
  }
  switch (index.column()) {
    case ucRecv: return settings.FormatSize(recv);
    case ucSend: return settings.FormatSize(send);
    case ucTotal: return settings.FormatSize(recv + send);
  }
  return {};
}

QVariant TUsageReportModel::CellValue(const QModelIndex& index) const {
  const TDayNode* day = DayOf(index);
  if (day == nullptr) return {};
  if (index.column() == ucDate)
    return Level(index) == ulDay ? QVariant(IsoDay(day->Day)) : QVariant(Text(CellText(index)));
  uint64_t recv = 0, send = 0;
  switch (Level(index)) {
    case ulDay:
      recv = day->RecvBytes;
      send = day->SendBytes;
      break;
    case ulRule: {
      const TRuleUsageBytes& rule = day->Rules[static_cast<size_t>(index.row())];
      recv = rule.RecvBytes;
      send = rule.SendBytes;
      break;
    }
    case ulStream: {
      const TStreamUsageBytes& row =
          day->Rules[static_cast<size_t>(RuleRowOf(index.internalId()))].Rows[static_cast<size_t>(index.row())];
      recv = row.RecvBytes;
      send = row.SendBytes;
      break;
    }
  }
  // The total is not stored but added up on request, here and in CellText.
  const uint64_t value = index.column() == ucRecv ? recv : index.column() == ucSend ? send : recv + send;
  return QVariant::fromValue<quint64>(value);
}

QVariant TUsageReportModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  switch (role) {
    case Qt::DisplayRole: return Text(CellText(index));
    case ReportValueRole: return CellValue(index);
    case Qt::TextAlignmentRole:
      return index.column() == ucDate ? QVariant() : QVariant(Qt::AlignRight | Qt::AlignVCenter);
  }
  return {};
}

QVariant TUsageReportModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= ucColumnCount) return {};
  if (role == Qt::InitialSortOrderRole) return QVariant::fromValue(Qt::DescendingOrder);
  if (role == Qt::TextAlignmentRole)
    return section != ucDate ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
  if (role != Qt::DisplayRole) return {};
  const TGUISettings& settings = FCtrl.Settings();
  switch (section) {
    case ucDate: return QStringLiteral("Date");
    case ucRecv: return Text(settings.RecvLabel());
    case ucSend: return Text(settings.SendLabel());
    case ucTotal: return QStringLiteral("Total");
  }
  return {};
}

// Both indexes must be siblings: the level, and for streams the rule, are taken from a alone.
int TUsageReportModel::Compare(const QModelIndex& a, const QModelIndex& b) const {
  if (a.column() != ucDate) {
    // Compared as numbers, because as text "9" would sort after "10".
    return CompareValues(CellValue(a).value<quint64>(), CellValue(b).value<quint64>());
  }
  switch (Level(a)) {
    case ulDay: return CompareValues(Day(a), Day(b));
    case ulRule: break;
    case ulStream: {
      const TGUIRuleItem* rule = FindRule(RuleID(a));
      const TGUIRuleStreamItem* sa = rule != nullptr ? FindStreamOf(*rule, StreamID(a)) : nullptr;
      const TGUIRuleStreamItem* sb = rule != nullptr ? FindStreamOf(*rule, StreamID(b)) : nullptr;
      // Address order needs both streams in the cache; if either is missing, the texts decide
      // below.
      if (sa != nullptr && sb != nullptr) return Sign(CompareStreamAddress(*sa, *sb));
      break;
    }
  }
  return Sign(CellText(a).compare(CellText(b)));
}

TUsageReportSortProxy::TUsageReportSortProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

bool TUsageReportSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const auto* model = qobject_cast<const TUsageReportModel*>(sourceModel());
  if (model == nullptr) return QSortFilterProxyModel::lessThan(left, right);
  const int order = model->Compare(left, right);
  // Source rows break a tie, so two different siblings do not compare as equal: of rows 2 and 5
  // with the same value, row 2 is the lesser.
  return order != 0 ? order < 0 : left.row() < right.row();
}

// ---- the live monitor ----

QString LiveChartTitle(const std::string& label) {
  return QStringLiteral("%1 rate. Last 30 seconds.").arg(Text(label));
}

// Starts with an empty list rather than a null pointer, so Count() works before the first reply.
TLiveUsageModel::TLiveUsageModel(TCtrl& ctrl, QObject* parent)
    : QAbstractItemModel(parent), FCtrl(ctrl), FRows(std::make_unique<TGUILiveUsageList>()) {}

TLiveUsageModel::~TLiveUsageModel() = default;

void TLiveUsageModel::Refresh(QItemSelectionModel* selection) {
  FCtrl.Execute(TXMLCommand::XmlGetRealTimeUsage, {{"items", int32_t{LiveUsageRows}}});
  Load(FCtrl.Client().Reader(), selection);
}

// The order matters: read the reply, note the selected stream's ID while the old rows still exist,
// swap the rows inside the reset, then select again by ID. A stream that moved from row 1 to row 4
// ends up selected at row 4.
void TLiveUsageModel::Load(Common::TCMDReader& reader, QItemSelectionModel* selection) {
  auto rows = std::make_unique<TGUILiveUsageList>();
  rows->LoadFromXML(reader, "items");
  const int64_t in = reader.ReadInt64("in");
  const int64_t out = reader.ReadInt64("out");

  uint32_t selected = 0;
  bool hadSelection = false;
  if (selection != nullptr) {
    const QModelIndexList rowsSelected = selection->selectedRows();
    const QModelIndex current = selection->currentIndex();
    // selectedRows lists rows selected across all columns, and the first one wins. The current
    // index counts only when there is no such row and its own cell is selected.
    const QModelIndex chosen = !rowsSelected.isEmpty() ? rowsSelected.first() : QModelIndex();
    if (chosen.isValid() || (current.isValid() && selection->isSelected(current))) {
      hadSelection = true;
      selected = StreamID(chosen.isValid() ? chosen.row() : current.row());
    }
  }

  beginResetModel();
  FRows = std::move(rows);
  // A negative total becomes 0 instead of wrapping round to a huge unsigned value.
  FTotalRecv = in > 0 ? static_cast<uint64_t>(in) : 0;
  FTotalSend = out > 0 ? static_cast<uint64_t>(out) : 0;
  endResetModel();

  // Done after endResetModel, because a selection model drops its selection when its model resets.
  if (selection != nullptr && hadSelection) {
    const int row = RowOfStream(selected);
    if (row >= 0) {
      const QModelIndex target = index(row, 0);
      selection->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    } else {
      selection->clearSelection();
    }
  }
}

int TLiveUsageModel::Count() const { return FRows->Count(); }

uint32_t TLiveUsageModel::StreamID(int row) const {
  return row >= 0 && row < Count() ? (*FRows)[row]->ID() : 0;
}

int TLiveUsageModel::RowOfStream(uint32_t streamID) const {
  for (int row = 0; row < Count(); ++row)
    if ((*FRows)[row]->ID() == streamID) return row;
  return -1;
}

// Searches the rules afresh for each call, so do not keep the result past the next fetch of the
// rules. The const_cast is there because TRuleStream takes a non-const stream pointer.
TRuleStream TLiveUsageModel::Owner(int row) const {
  const uint32_t id = StreamID(row);
  for (const auto& rule : FCtrl.Rules())
    if (const TGUIRuleStreamItem* stream = FindStreamOf(*rule, id))
      return {rule.get(), const_cast<TGUIRuleStreamItem*>(stream)};
  return {};
}

QString TLiveUsageModel::SeriesTitle(int row) const {
  const TRuleStream owner = Owner(row);
  if (owner.Stream == nullptr) return QString::fromLatin1(NotInCache);
  QString title = Text(owner.Rule->Name());
  const std::string stream = owner.Stream->ToString();
  // A missing stream has returned above, so "---" at this point is the stream's own text and is
  // left out of the title.
  if (stream != NotInCache) title += QStringLiteral(" [%1]").arg(Text(stream));
  return title;
}

// The row is not checked here, so it must be below Count(). The reference points into the current
// rows, which the next Load replaces.
const Common::TCommonRealTimeSamples::TSamples& TLiveUsageModel::RecvSamples(int row) const {
  return (*FRows)[row]->RecvSamples().Samples();
}

const Common::TCommonRealTimeSamples::TSamples& TLiveUsageModel::SendSamples(int row) const {
  return (*FRows)[row]->SendSamples().Samples();
}

namespace {

// Takes the maximum per sample position: rows 5, 9, -1 and 7, 2, 0 give 7, 9, 0. Negative samples
// are raised to 0 before the cast, or they would win as huge numbers. Without rows the result is
// all zeros.
template <class Samples>
TSampleSums Peaks(const TGUILiveUsageList& rows, Samples samples) {
  TSampleSums peaks{};
  for (const auto& row : rows) {
    const auto& values = samples(*row);
    for (size_t i = 0; i < peaks.size(); ++i)
      peaks[i] = std::max(peaks[i], static_cast<uint64_t>(std::max<int64_t>(0, values[i])));
  }
  return peaks;
}

}  // namespace

TSampleSums TLiveUsageModel::PeakRecv() const {
  return Peaks(*FRows, [](const TGUILiveUsageItem& row) -> const auto& { return row.RecvSamples().Samples(); });
}

TSampleSums TLiveUsageModel::PeakSend() const {
  return Peaks(*FRows, [](const TGUILiveUsageItem& row) -> const auto& { return row.SendSamples().Samples(); });
}

void TLiveUsageModel::SetLineColours(const QList<QColor>& colours) {
  FColours = colours;
  // An empty table has no first or last index to report. Colours go by row position, so a refresh
  // does not move them along with a stream.
  if (Count() > 0) emit dataChanged(index(0, lcRuleName), index(Count() - 1, lcRuleName), {Qt::DecorationRole});
}

QString TLiveUsageModel::TotalText() const {
  const TGUISettings& settings = FCtrl.Settings();
  // One arg call with all four texts fills the markers in a single pass, so a "%1" inside a label
  // would not be replaced in turn.
  return QStringLiteral("%1: %2\t%3: %4")
      .arg(Text(settings.RecvLabel()), Text(FormatRateValue(settings, FTotalRecv)), Text(settings.SendLabel()),
           Text(FormatRateValue(settings, FTotalSend)));
}

// Needs a row below Count(); data() checks that before calling. A stream's text grows from its
// address to "address [host] [comments]", with the parts it lacks left out.
QString TLiveUsageModel::CellText(int row, int column) const {
  const TGUILiveUsageItem& item = *(*FRows)[row];
  const TGUISettings& settings = FCtrl.Settings();
  switch (column) {
    case lcRuleName:
    case lcStream: {
      const TRuleStream owner = Owner(row);
      if (owner.Stream == nullptr) return QString::fromLatin1(NotInCache);
      if (column == lcRuleName) return Text(owner.Rule->Name());
      std::string text = owner.Stream->ToString();
      if (!owner.Stream->HostName().empty()) text += " [" + owner.Stream->HostName() + "]";
      std::string comments;
      if (FCtrl.StreamEntryComments(*owner.Stream, comments)) text += " [" + comments + "]";
      return Text(text);
    }
    case lcConnections: return QString::number(item.ConnCount());
    case lcRecv: return Text(FormatRateValue(settings, AverageRate(item.RecvSamples())));
    case lcSend: return Text(FormatRateValue(settings, AverageRate(item.SendSamples())));
  }
  return {};
}

QModelIndex TLiveUsageModel::index(int row, int column, const QModelIndex& parent) const {
  if (parent.isValid() || row < 0 || row >= Count() || column < 0 || column >= lcColumnCount) return {};
  return createIndex(row, column);
}

QModelIndex TLiveUsageModel::parent(const QModelIndex&) const { return {}; }

int TLiveUsageModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

int TLiveUsageModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : lcColumnCount; }

QVariant TLiveUsageModel::data(const QModelIndex& index, int role) const {
  // Guards against an index taken before a refresh that returned fewer rows.
  if (!index.isValid() || index.row() >= Count()) return {};
  const TGUILiveUsageItem& item = *(*FRows)[index.row()];
  switch (role) {
    case Qt::DisplayRole: return CellText(index.row(), index.column());
    case ReportValueRole:
      switch (index.column()) {
        case lcConnections: return QVariant::fromValue<quint32>(item.ConnCount());
        case lcRecv: return QVariant::fromValue<quint64>(AverageRate(item.RecvSamples()));
        case lcSend: return QVariant::fromValue<quint64>(AverageRate(item.SendSamples()));
        default: return CellText(index.row(), index.column());
      }
    case Qt::DecorationRole:
      // There may be fewer colours than rows; the rows beyond them get no decoration.
      if (index.column() == lcRuleName && index.row() < FColours.size()) return FColours[index.row()];
      return {};
    case Qt::TextAlignmentRole:
      // Relies on the enum's order: the columns from lcConnections on are the numeric ones.
      return index.column() >= lcConnections ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
  }
  return {};
}

QVariant TLiveUsageModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::TextAlignmentRole)
    return section >= lcConnections ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
  if (role != Qt::DisplayRole) return {};
  const TGUISettings& settings = FCtrl.Settings();
  switch (section) {
    case lcRuleName: return QStringLiteral("Rule Name");
    case lcStream: return QStringLiteral("Stream");
    case lcConnections: return QStringLiteral("Connections");
    case lcRecv: return Text(settings.RecvLabel());
    case lcSend: return Text(settings.SendLabel());
  }
  return {};
}

// ---- automatic refresh ----

TAutoRefresh::TAutoRefresh(std::function<void()> refresh) : FRefresh(std::move(refresh)) {}

void TAutoRefresh::SetFrequency(int seconds) {
  // A negative number counts as off. Restarting the tick count makes the next automatic refresh
  // wait a full interval from now.
  FFrequency = std::max(0, seconds);
  FTicks = 0;
}

void TAutoRefresh::Tick() {
  // The zero test must come before the modulo below, which would otherwise divide by zero. Ticks
  // that arrive while busy or stopped are not counted.
  if (FBusy || FStopped || FFrequency == 0) return;
  // With a frequency of 5 this refreshes on ticks 5, 10, 15 and so on.
  if (++FTicks % FFrequency != 0) return;
  Run();
}

bool TAutoRefresh::RefreshNow() {
  if (FBusy) return false;
  // The stop is lifted before the attempt, and Run sets it again on failure. The tick count stays
  // as it is, so a manual refresh does not shift the automatic schedule.
  FStopped = false;
  FReason.clear();
  return Run();
}

// FBusy stays set through the refresh, OnChanged and the message box. The box lets timer events
// through while it waits, and a tick or a second RefreshNow arriving then must not start another
// refresh.
bool TAutoRefresh::Run() {
  FBusy = true;
  std::string failure;
  bool failed = false;
  // Exceptions from the callback become a message, so they do not reach the timer and the FBusy
  // flag is cleared below.
  try {
    FRefresh();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "Unexpected error";
  }
  if (failed) {
    // Stopped before the message: a tick that comes while the box waits finds it so.
    FStopped = true;
    FReason = failure;
    // Called before the box opens, so the window can show the stopped state while the message
    // waits for its click.
    if (OnChanged) OnChanged();
    TDialogMessage::Error(failure);
  } else if (OnChanged) {
    OnChanged();
  }
  FBusy = false;
  return !failed;
}

}  // namespace GUI
