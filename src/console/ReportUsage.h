#pragma once
// What the usage report and the live usage monitor show, apart from their windows.
//
// The usage report is a tree of days, a day's rules and a rule's streams. The days come with one
// command; a day's rules and streams only when the day is first expanded (LoadDay), with a second
// command for that day alone. Rules and streams are kept by ID and resolved in the controller's
// cache whenever a cell is asked for, because every fetch of the rules replaces those objects.
//
// The live monitor is a table of the busiest streams of the moment, with the rate samples its
// charts draw. A refresh keeps the selected row by its stream ID, wherever the row moved to. Its
// automatic refresh (TAutoRefresh) stops at the first failure, with one message, and waits for the
// user's Refresh rather than failing again every tick.

#include <QAbstractItemModel>
#include <QColor>
#include <QList>
#include <QItemSelectionModel>
#include <QSortFilterProxyModel>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Streaming.h"
#include "console/Types.h"

namespace GUI {

class TCtrl;

// The role every report model answers with the value behind a cell's text: byte counts and rates as
// quint64, a day as its ISO date text, the connection count as quint32; other cells their text.
constexpr int ReportValueRole = Qt::UserRole + 1;

// ---- the usage report ----

// A day as the report can show it: a positive whole day number. An unreadable date reaches the
// console as 0.
bool IsUsageDay(General::TDate day);

// The bytes of one stream on the day.
struct TStreamUsageBytes {
  uint32_t StreamID = 0;
  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;
};

// A rule's bytes of the day, summed over its streams' rows, and the rows.
struct TRuleUsageBytes {
  uint32_t RuleID = 0;
  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;
  std::vector<TStreamUsageBytes> Rows;
};

// The per-stream rows of one day grouped by the rule that owns each stream in the controller's
// cache, in ascending rule ID. Rows of streams the cache does not hold (their rule was deleted)
// are left out, and so are rows of another day than the one asked for, counted in Unexpected.
struct TDayUsage {
  std::vector<TRuleUsageBytes> Rules;
  int Unexpected = 0;
};
TDayUsage GroupDayUsage(const TGUIUsageUngroupedList& rows, General::TDate day, const TGUIRuleList& rules);

class TUsageReportModel : public QAbstractItemModel {
  Q_OBJECT

public:
  enum TColumn { ucDate, ucRecv, ucSend, ucTotal, ucColumnCount };
  enum TLevel { ulDay, ulRule, ulStream };

  explicit TUsageReportModel(TCtrl& ctrl, QObject* parent = nullptr);
  ~TUsageReportModel() override;

  // Asks the engine for the days of every rule. A failure raises and leaves the days shown before.
  // Days with a date the report cannot show are left out and counted in UnexpectedRows.
  void Refresh();
  // Asks the engine for the rules and streams of the day at a day row, once; a failure raises and
  // leaves the day to be asked again. Rows of another day in the reply are left out and counted.
  void LoadDay(const QModelIndex& day);
  bool IsDayLoaded(const QModelIndex& day) const;
  // Rows of the last replies that were left out for their date.
  int UnexpectedRows() const { return FUnexpected; }

  TLevel Level(const QModelIndex& index) const;
  General::TDate Day(const QModelIndex& index) const;
  uint32_t RuleID(const QModelIndex& index) const;
  uint32_t StreamID(const QModelIndex& index) const;
  // -1, 0 or 1 for two siblings by a column: the date as a date, bytes as numbers, a stream by the
  // console's address order, every other text case-sensitively.
  int Compare(const QModelIndex& a, const QModelIndex& b) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  // A day not read yet has more to fetch, which is what lets a sort proxy offer its expansion. The
  // fetch itself is LoadDay, called by whoever can show its failure; fetchMore does nothing.
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  // Every column sorts newest or largest first when first clicked.
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  struct TDayNode;

private:
  const TGUIRuleItem* FindRule(uint32_t ruleID) const;
  const TDayNode* DayOf(const QModelIndex& index) const;
  std::string CellText(const QModelIndex& index) const;
  QVariant CellValue(const QModelIndex& index) const;

  TCtrl& FCtrl;
  std::vector<std::unique_ptr<TDayNode>> FDays;
  int FUnexpected = 0;
};

// Sorts the report by the model's comparison; siblings that compare equal keep the model's order.
class TUsageReportSortProxy : public QSortFilterProxyModel {
  Q_OBJECT

public:
  explicit TUsageReportSortProxy(QObject* parent = nullptr);

protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

// ---- the live monitor ----

// How many of the busiest streams the monitor asks for, and how many lines each chart holds.
constexpr int LiveUsageRows = 10;

// "Received rate. Last 30 seconds." for the label "Received".
QString LiveChartTitle(const std::string& label);

class TLiveUsageModel : public QAbstractItemModel {
  Q_OBJECT

public:
  enum TColumn { lcRuleName, lcStream, lcConnections, lcRecv, lcSend, lcColumnCount };

  explicit TLiveUsageModel(TCtrl& ctrl, QObject* parent = nullptr);
  ~TLiveUsageModel() override;

  // Asks the engine for the busiest streams, then Load. A failure raises and leaves the rows shown
  // before. With a selection model, the selected row stays selected (and current) by its stream ID
  // wherever it moved to, and nothing is selected when the stream is gone.
  void Refresh(QItemSelectionModel* selection = nullptr);
  // Reads a reply's rows ("items") and total rates ("in", "out").
  void Load(Common::TCMDReader& reader, QItemSelectionModel* selection = nullptr);

  int Count() const;
  uint32_t StreamID(int row) const;
  // The row of the stream; -1 when no row shows it.
  int RowOfStream(uint32_t streamID) const;
  // A chart line's title: the rule's name, then " [address]" unless the stream is the rule's
  // shared one; "---" for a stream the cache does not hold.
  QString SeriesTitle(int row) const;
  const Common::TCommonRealTimeSamples::TSamples& RecvSamples(int row) const;
  const Common::TCommonRealTimeSamples::TSamples& SendSamples(int row) const;
  // Sample by sample, the largest of the rows: what the charts' rate axes are scaled for, so that
  // the busiest line reaches near the top.
  TSampleSums PeakRecv() const;
  TSampleSums PeakSend() const;
  // The colour of each row's chart line, shown beside the rule's name in place of a legend.
  void SetLineColours(const QList<QColor>& colours);
  uint64_t TotalRecv() const { return FTotalRecv; }
  uint64_t TotalSend() const { return FTotalSend; }
  // "Received: 1.2 MB/s<tab>Sent: 300 kB/s" by the engine's labels and rate display.
  QString TotalText() const;

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
  // The rule and stream of a row as the cache holds them now; nullptr members when it does not.
  TRuleStream Owner(int row) const;
  QString CellText(int row, int column) const;

  TCtrl& FCtrl;
  std::unique_ptr<TGUILiveUsageList> FRows;
  QList<QColor> FColours;
  uint64_t FTotalRecv = 0;
  uint64_t FTotalSend = 0;
};

// The automatic refresh of a window: the window's one-second timer calls Tick, the user's Refresh
// command calls RefreshNow. A refresh that fails on a tick stops the automatic refresh and shows
// its message once (TDialogMessage::Error); ticks then do nothing until RefreshNow succeeds. A
// tick while a refresh is running (a message box of it waits for a click) does nothing either.
class TAutoRefresh {
public:
  explicit TAutoRefresh(std::function<void()> refresh);

  // Seconds between automatic refreshes; 0 is off.
  void SetFrequency(int seconds);
  int Frequency() const { return FFrequency; }

  void Tick();
  // Refreshes at once; a failure is shown and keeps (or puts) the automatic refresh stopped.
  // Returns whether it worked.
  bool RefreshNow();

  bool IsStopped() const { return FStopped; }
  // Why it stopped: the failed refresh's message.
  const std::string& StopReason() const { return FReason; }
  // Called after every refresh, failed or not.
  std::function<void()> OnChanged;

private:
  bool Run();

  std::function<void()> FRefresh;
  int FFrequency = 0;
  int64_t FTicks = 0;
  bool FStopped = false;
  bool FBusy = false;
  std::string FReason;
};

}  // namespace GUI
