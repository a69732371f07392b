#pragma once
// One rule's usage as the rule usage window shows it, without widgets: its streams (kept by stream
// ID across refreshes, so a selection survives them), its days with each day's streams loaded when
// the day is opened, the quota use of its streams and the boosts of its quota, the commands that
// reset streams and add or delete boosts, the rights that allow them, the chart's series and the
// one-second timer's refresh that stops after a failure instead of failing on every tick.

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/Quota.h"
#include "console/Ctrl.h"
#include "console/Extensions.h"
#include "console/Types.h"

namespace GUI {

// The roles the usage models answer beyond the display text.
enum TUsageRole : int {
  // The value an export writes for a cell in raw form: bytes as qulonglong, a percentage as an
  // int; nothing for a cell that is text only (addresses, dates).
  UsageValueRole = Qt::UserRole + 1,
  // The stream a row stands for (0 for a day row).
  UsageStreamIDRole,
  // What a column sorts by: the raw value, a date as its day number.
  UsageSortRole,
};

// ---- streams ("General") ----

class TUsageStreamsModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TColumn : int { colStream, colSince, colRecv, colSend, ColumnCount };

  explicit TUsageStreamsModel(TCtrl& ctrl, QObject* parent = nullptr);

  // Takes the streams: rows of streams that are gone are removed, rows of streams still there
  // change only the cells whose values changed, new streams are appended.
  void Update(const TGUIRuleStreamList& streams);
  // Removes the rows of these streams.
  void RemoveStreams(const std::set<uint32_t>& ids);
  void Clear();

  int Count() const { return static_cast<int>(FRows.size()); }
  const TGUIRuleStreamItem& Stream(int row) const { return *FRows.at(static_cast<size_t>(row)); }
  // -1 when no row holds it.
  int RowOf(uint32_t streamID) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
  TCtrl& FCtrl;
  std::vector<std::unique_ptr<TGUIRuleStreamItem>> FRows;
};

// Streams by address, since-date or bytes; equal rows by stream ID, so that rows never swap places
// from one refresh to the next.
class TUsageStreamsSortProxy : public QSortFilterProxyModel {
  Q_OBJECT
public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

// ---- days ("Usage") ----

// Loads the streams' rows of one day into the list (the window's command).
using TDayLoader = std::function<void(General::TDate day, TGUIUsageUngroupedList& rows)>;

class TUsageDaysModel : public QAbstractItemModel {
  Q_OBJECT
public:
  enum TColumn : int { colDate, colRecv, colSend, colTotal, ColumnCount };

  // streams: where a stream row finds its address (the window's streams).
  TUsageDaysModel(TCtrl& ctrl, const TGUIRuleStreamList& streams, QObject* parent = nullptr);

  // With streams, a day row opens into its streams' rows, fetched when it is first opened.
  void SetTracking(bool value) { FTracking = value; }
  bool Tracking() const { return FTracking; }
  void SetDayLoader(TDayLoader loader) { FLoader = std::move(loader); }

  // The days as the engine summed them; the day rows opened before close again.
  void Load(const TGUIUsageGroupedList& days);
  // The streams' rows of the day row: they replace those it had, and the day's bytes become their
  // sums. Rows of another day are left out (and counted in the result): one row of a wrong day
  // must not make the day's sums wrong.
  int LoadDay(int dayRow, const TGUIUsageUngroupedList& rows);
  bool DayLoaded(int dayRow) const;

  int DayCount() const { return static_cast<int>(FDays.size()); }
  General::TDate Day(int dayRow) const;
  int StreamCount(int dayRow) const;
  const TGUIRuleStreamList& Streams() const { return FStreams; }
  // The stream of a stream row, or nullptr when the streams no longer hold it.
  const TGUIRuleStreamItem* StreamOf(const QModelIndex& index) const;
  bool IsDayRow(const QModelIndex& index) const { return index.isValid() && index.internalId() == 0; }

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  // Runs the day loader; a failure is shown as a message (a view calls this while opening a
  // row, where nothing may raise) and the day stays closed to be tried again.
  void fetchMore(const QModelIndex& parent) override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
  struct TStreamRow {
    uint32_t StreamID = 0;
    uint64_t Recv = 0;
    uint64_t Send = 0;
  };
  struct TDayRow {
    General::TDate Day = 0;
    uint64_t Recv = 0;
    uint64_t Send = 0;
    bool Loaded = false;
    std::vector<TStreamRow> Streams;
  };

  TCtrl& FCtrl;
  const TGUIRuleStreamList& FStreams;
  bool FTracking = false;
  TDayLoader FLoader;
  std::vector<TDayRow> FDays;
};

// Day rows by date or bytes; a day's stream rows by their streams' address order (a stream no
// longer known first) or by bytes; ties by date or stream ID.
class TUsageDaysSortProxy : public QSortFilterProxyModel {
  Q_OBJECT
public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

// ---- quota use ("Quota") ----

class TUsageQuotaModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TColumn : int { colStream, colUsed, ColumnCount };

  TUsageQuotaModel(TCtrl& ctrl, const TGUIRuleStreamList& streams, QObject* parent = nullptr);

  void Load(const TGUIQuotaStreamUsageList& usage);
  void Clear();
  int Count() const { return static_cast<int>(FRows.size()); }
  // The fraction used as a whole percentage.
  int UsedPercent(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
  struct TRow {
    uint32_t StreamID = 0;
    double Used = 0;
  };
  TCtrl& FCtrl;
  const TGUIRuleStreamList& FStreams;
  std::vector<TRow> FRows;
};

// ---- boosts ("Quota Boost") ----

class TUsageBoostsModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TColumn : int { colAmount, colAdded, colComments, ColumnCount };

  explicit TUsageBoostsModel(TCtrl& ctrl, QObject* parent = nullptr);

  // Copies the boosts, in the engine's order (newest first).
  void Load(const Common::TQuotaBoostList& boosts);
  void Clear();
  int Count() const { return static_cast<int>(FRows.size()); }
  const Common::TQuotaBoostItem& Boost(int row) const { return *FRows.at(static_cast<size_t>(row)); }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
  TCtrl& FCtrl;
  std::vector<std::unique_ptr<Common::TQuotaBoostItem>> FRows;
};

// ---- the chart ----

struct TUsageChart {
  // The selected stream's own series are shown (exactly one of several streams is selected).
  bool ShowStream = false;
  TSampleSums StreamRecv{};
  TSampleSums StreamSend{};
  // Every stream's samples summed.
  TSampleSums RuleRecv{};
  TSampleSums RuleSend{};
};
TUsageChart UsageChart(const TGUIRuleStreamList& streams, const std::vector<uint32_t>& selected);

// ---- the timer's refresh ----

// Counts the window's one-second ticks and says when the streams are due: every `frequency`
// ticks (0 is off) while the streams' tab is shown. After a failed refresh nothing is due until
// Resume (the user's Refresh).
class TRefreshTicker {
public:
  bool Tick(int frequency, bool streamsShown);
  void Stop() { FStopped = true; }
  void Resume() { FStopped = false; }
  bool Stopped() const { return FStopped; }

private:
  uint64_t FTicks = 0;
  bool FStopped = false;
};

// ---- the window's logic ----

class TRuleUsage {
public:
  TRuleUsage(TCtrl& ctrl, uint32_t ruleID);
  ~TRuleUsage();

  uint32_t RuleID() const { return FRuleID; }
  // The rule's quota when it runs on one, else 0 (taken when the window opens).
  uint32_t QuotaID() const { return FQuotaID; }
  // The rule as the controller's cache holds it; nullptr when it is gone.
  const TGUIRuleItem* Rule() const;
  // "Rule Usage for NAME".
  QString Caption() const;
  bool Tracking() const;

  TGUIRuleStreamList& Streams() { return *FStreams; }
  TUsageStreamsModel& StreamsModel() { return *FStreamsModel; }
  TUsageDaysModel& DaysModel() { return *FDaysModel; }
  TUsageQuotaModel& QuotaModel() { return *FQuotaModel; }
  TUsageBoostsModel& BoostsModel() { return *FBoostsModel; }
  // The active boosts' amounts summed, received and sent apart.
  const Common::TVolumeThreshold& BoostTotal() const { return FBoostTotal; }

  // Fetches the rule's streams; a failure raises and leaves the rows shown.
  void LoadStreams();
  // Fetches the rule's days (every day it has).
  void LoadUsage();
  // Fetches the boosts of the rule's quota (nothing without a quota) and their active total.
  void LoadBoosts();
  // The boosts, then the quota use of the streams; without a quota nothing is fetched.
  void LoadQuota();
  // "---" without a quota (or when the cache no longer holds it); else the quota's text with the
  // boost total, and the time left in its period.
  std::string QuotaTypeText() const;
  std::string QuotaExpiresText() const;

  // Asks "Reset usage data for N streams?"; on OK every stream is reset with one command when all
  // are selected, else each selected one with its own; their rows go. False when not confirmed.
  bool ResetStreams(const std::vector<uint32_t>& selected);
  // Sends a new boost of the rule's quota, then loads the boosts again.
  void AddBoost(const Common::TVolumeThreshold& amount, const std::string& comment);
  // Asks "OK to delete 'AMOUNT'?"; on OK deletes the boost of the row, then loads the boosts
  // again. False when not confirmed.
  bool DeleteBoost(int row);

  // What the rights of the login allow (a full login everything).
  bool ResetVisible() const;
  bool CanReset(size_t selectedCount) const;
  bool CanAddBoost() const;
  bool CanDeleteBoost(bool rowSelected) const;
  bool CanRefresh() const;

  // One tick of the window's timer: loads the streams when due. A failure stops the automatic
  // refresh with one message saying so; the ticks after it load nothing until Refresh. True
  // when the streams were loaded.
  bool TimerTick(int frequency, bool streamsShown);
  // The user's Refresh of the streams: once it succeeds the automatic refresh runs again; a
  // failure raises and leaves it stopped.
  void RefreshStreams();
  bool AutoRefreshStopped() const { return FTicker.Stopped(); }

private:
  Common::TQuotaBoostKey BoostKey() const;

  TCtrl& FCtrl;
  uint32_t FRuleID;
  uint32_t FQuotaID = 0;
  std::unique_ptr<TGUIRuleStreamList> FStreams;
  std::unique_ptr<TUsageStreamsModel> FStreamsModel;
  std::unique_ptr<TUsageDaysModel> FDaysModel;
  std::unique_ptr<TUsageQuotaModel> FQuotaModel;
  std::unique_ptr<TUsageBoostsModel> FBoostsModel;
  Common::TVolumeThreshold FBoostTotal;
  TRefreshTicker FTicker;
  bool FLoading = false;
};

}  // namespace GUI
