#pragma once
// One rule's usage: its streams, days, quota and boosts.

#include <QAction>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/Ctrl.h"
#include "console/RuleUsage.h"

namespace GUI {

class TRateChart;

class TfmRuleUsage : public QDialog {
  Q_OBJECT
public:
  TfmRuleUsage(TCtrl& ctrl, uint32_t ruleID, QWidget* parent = nullptr);
  ~TfmRuleUsage() override;

  TRuleUsage& Usage() { return *FUsage; }
  // Seconds between the automatic refreshes of the streams; 0 is off.
  int RefreshFrequency() const { return FFrequency; }
  void SetRefreshFrequency(int seconds);

  // The IDs of the selected streams.
  std::vector<uint32_t> SelectedStreamIDs() const;
  // The row of the selected boost, or -1.
  int SelectedBoostRow() const;
  void UpdateActions();
  void UpdateChart();

  // The operations of the actions (each shows its own failure).
  void RunRefreshStreams();
  void RunRefreshUsage();
  void RunResetStreams();
  void RunAddBoost();
  void RunDeleteBoost();
  // Loads what the tab shows.
  void ActivateTab(int index);
  // One tick of the one-second timer.
  void TimerTick();

  // Asks for a new boost's amount and comment; false for Cancel. The "Add Quota Boost" dialog
  // unless a test replaces it.
  std::function<bool(Common::TVolumeThreshold&, std::string&)> AskBoost;

  QTabWidget* pcUsage;
  QWidget* tsGeneral;
  QWidget* tsUsage;
  QWidget* tsQuota;
  QWidget* tsQuotaBoost;
  TRateChart* ctThroughput;
  QTreeView* stGeneral;
  QTreeView* stUsage;
  QTreeView* stQuota;
  QTreeView* lvQuotaBoost;
  QGroupBox* gbQuotaInfo;
  QLabel* lbQuotaType;
  QLabel* lbQuotaExpires;
  QPushButton* btnOK;
  QToolButton* btnRefreshStreams;
  QAction* acSaveStreams;
  QAction* acSaveUsage;
  QAction* acRefreshStreams;
  QAction* acRefreshUsage;
  QAction* acResetStream;
  QAction* acAddQuotaBoost;
  QAction* acDelQuotaBoost;
  QMenu* pmFrequency;
  QMenu* pmStreams;
  QMenu* pmBoosts;
  QTimer* tmRealTimeData;

protected:
  void showEvent(QShowEvent* event) override;

private:
  TCtrl& FCtrl;
  std::unique_ptr<TRuleUsage> FUsage;
  TUsageStreamsSortProxy* FStreamsProxy = nullptr;
  TUsageDaysSortProxy* FDaysProxy = nullptr;
  int FFrequency = 0;
  int FCsRecvRule = 0, FCsSendRule = 0, FCsRecvStream = 0, FCsSendStream = 0;
  bool FShown = false;
  bool FUsageSorted = false;
  bool FQuotaSorted = false;
};

// Shows the usage of the rule with this ID modally.
void ShowRuleUsage(TCtrl& ctrl, uint32_t ruleID, QWidget* parent);

}  // namespace GUI
