#pragma once
// The usage report and the live usage monitor: floating windows beside the main window.

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QWidget>

#include "console/Ctrl.h"
#include "console/ReportUsage.h"
#include "gui/BaseFloating.h"
#include "gui/Chart.h"

namespace GUI {

// Each opens its window, or brings the open one to the front. The controller outlives the windows.
void ShowUsageReport(TCtrl& ctrl);
void ShowLiveUsageMonitor(TCtrl& ctrl);

// Every rule's usage by day, newest day first; a day expands into its rules and a rule that tracks
// addresses into its streams, each asked for when first expanded.
class TfmReportUsageGlobal : public TfmBaseFloating {
  Q_OBJECT
public:
  explicit TfmReportUsageGlobal(TCtrl& ctrl, QWidget* parent = nullptr);

  // Asks for the days again; a failure is shown and the days shown before stay.
  bool RunRefresh();
  void RunSave();
  void UpdateActions();
  TUsageReportModel& Model() { return *FModel; }
  TUsageReportSortProxy& Proxy() { return *FProxy; }

  QAction* acRefresh;
  QAction* acSave;
  QTreeView* stUsage;
  QLabel* lbNotice;

private:
  void Expanded(const QModelIndex& index);

  TCtrl& FCtrl;
  TUsageReportModel* FModel;
  TUsageReportSortProxy* FProxy;
};

// The busiest streams of the moment with their rates, and the last 30 seconds of each in two
// charts. Refreshed by the Refresh command and, at the frequency chosen on its drop-down, by the
// window's timer until a refresh fails.
class TfmReportUsageRealTime : public TfmBaseFloating {
  Q_OBJECT
public:
  explicit TfmReportUsageRealTime(TCtrl& ctrl, QWidget* parent = nullptr);

  // Shows the model's rows in the charts, the totals and whether the automatic refresh stopped.
  void UpdateView();
  void UpdateActions();
  // The selected stream's lines drawn bolder than the others.
  void UpdateLineWidths();
  void RunSave();
  // 0 (off), 1, 5 or 10 seconds, as the drop-down of the Refresh button sets it.
  void SetFrequency(int seconds);
  TLiveUsageModel& Model() { return *FModel; }
  TAutoRefresh& AutoRefresh() { return FAuto; }

  QAction* acRefresh;
  QAction* acSave;
  QToolButton* btnRefresh;
  QTreeView* lvInfo;
  TRateChart* ctRateIn;
  TRateChart* ctRateOut;
  QLabel* pnTotal;
  QLabel* lbNotice;
  QTimer* tmRealTimeData;

private:
  TCtrl& FCtrl;
  TLiveUsageModel* FModel;
  TAutoRefresh FAuto;
  QList<QAction*> FFrequencyActions;
};

}  // namespace GUI
