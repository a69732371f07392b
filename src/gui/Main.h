#pragma once
// The console's main window: the connection to one engine, the rule tree, the status bar, the
// one-second main timer with the automatic refresh, and the state kept between runs.

#include <QActionGroup>
#include <QLabel>
#include <QMainWindow>
#include <QMap>
#include <QMenu>
#include <QSettings>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "console/Ctrl.h"
#include "console/RuleCommands.h"
#include "console/RuleTreeModel.h"
#include "console/SavedState.h"
#include "console/TreeData.h"

namespace GUI {

class TfmConnect;
class TRuleTreeView;

class TfmGUIMain : public QMainWindow {
  Q_OBJECT
public:
  // The settings are where the state is read from now and written to when the window goes.
  TfmGUIMain(TCtrl& ctrl, QSettings& settings, QWidget* parent = nullptr);
  ~TfmGUIMain() override;

  // Logs in to the engine at host and loads everything. On a failure the previous host and
  // password come back, every cache is emptied and the failure passes on; on a version mismatch
  // the user is warned, the same happens and the result is false.
  bool ConnectTo(const QString& host, const QString& password);
  // Fetches every list but the web files and the settings, then the rules.
  void RefreshAll();
  void ReloadRules();
  void UpdateStatus();
  void UpdateCounts();
  void UpdateActionsAndMenus();
  void CheckBridgeWarnings();
  // The start-up connection: automatic with the saved password, or the Login dialog.
  void StartUpConnection();
  // The Connect command: the Login dialog, then the connection; the values entered are recorded
  // only when it succeeded.
  void RunConnectCommand();
  // One tick of the main timer.
  void MainTimerTick();
  // Moves a dropped rule in the engine (one command), then reloads the rules.
  void MoveDroppedRule(uint32_t draggedID, uint32_t targetID, TDropPosition position);
  // 10, 30 or 60 by the checked automatic-refresh command, else 0.
  int AutoRefreshInterval() const;

  QString StatusText() const;
  QString CountsText() const;
  QAction* Action(const QString& name) const { return FActions.value(name); }
  TSavedState& State() { return FState; }
  TRuleTreeView* RuleTree() const { return FTree; }
  TRuleTreeModel* RuleModel() const { return FModel; }
  QMenu* ColumnsMenu() const { return FColumnsMenu; }
  TCtrl& Ctrl() { return FCtrl; }
  // Writes the state now (the window also does it when it goes).
  void SaveStateNow();

  // The rule commands the rule actions run; their editor seam is the rule editor.
  TRuleCommands& RuleCommands() { return *FRuleCommands; }
  // The IDs of the selected rule rows in the order shown (stream rows are left out).
  std::vector<uint32_t> SelectedRuleIDs() const;

  // Seams for tests: how the Login dialog is shown (returns false for Cancel) and the console's
  // own version text.
  std::function<bool(TfmConnect&)> ExecLogin;
  std::string ConsoleVersion;

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  QAction* AddAction(const QString& name, const QString& caption, const QString& hint,
                     const QKeySequence& shortcut = {});
  void BuildActions();
  void BuildMenus();
  // The Tools menu: the managers of the engine's objects.
  void BuildToolActions();
  // The actions, menus and context menu of the rule commands.
  void BuildRuleActions();
  void BuildTree();
  void ApplyLoadedState();
  void ApplyColumnVisibility();
  void SetReceiveSendCaptions();

  TCtrl& FCtrl;
  QSettings& FSettings;
  TSavedState FState;
  QMap<QString, QAction*> FActions;
  QActionGroup* FAutoRefreshGroup = nullptr;
  QMenu* FColumnsMenu = nullptr;
  QMenu* FAutoRefreshMenu = nullptr;
  TRuleTreeView* FTree = nullptr;
  TRuleTreeModel* FModel = nullptr;
  TRuleTreeSortProxy* FProxy = nullptr;
  QLabel* FStatusConnection = nullptr;
  QLabel* FStatusCounts = nullptr;
  QLabel* FStatusSpare = nullptr;
  QTimer* FTimer = nullptr;
  int FTimerTicks = 0;
  bool FInTimer = false;
  bool FStateSaved = false;
  std::unique_ptr<TRuleCommands> FRuleCommands;
  QMenu* FRuleMenu = nullptr;
};

}  // namespace GUI
