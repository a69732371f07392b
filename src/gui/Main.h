#pragma once
// The console's main window: the connection to one engine, the rule tree, the status bar, the
// one-second main timer with the automatic refresh, and the state kept between runs.

#include <QActionGroup>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMap>
#include <QMenu>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>

#include "console/ActionState.h"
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
  // What the action states are decided from, as the window stands now.
  TActionContext ActionContext() const;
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
  // The IDs of the selected stream rows in the order shown.
  std::vector<uint32_t> SelectedStreamIDs() const;

  // "Find...": the search starts at the top again and the find window opens with no text.
  void ShowFindDialog();
  // The find window's Find Next: the next row holding its text is selected, or the user is told.
  void FindNextMatch();
  TRuleFinder& Finder() { return FFinder; }
  QDialog* FindDialog() const { return FFindDialog; }
  QLineEdit* FindEdit() const { return FFindEdit; }
  // The popup menus of rule rows and of stream rows, and their "Copy..." sub-menus.
  QMenu* RulePopup() const { return FRulePopup; }
  QMenu* StreamPopup() const { return FStreamPopup; }
  QMenu* CopyRuleValueMenu() const { return FCopyRuleValue; }
  QMenu* CopyStreamMenu() const { return FCopyStream; }
  // Fills a "Copy..." sub-menu with the offered columns the tree shows, in the order shown.
  void BuildCopyMenu(QMenu* menu, bool enabled, const std::vector<int>& offered);
  // The selected rows' texts of the column onto the clipboard, one line each.
  void CopyCellValues(int column);

  // Seams for tests: how the Login dialog is shown (returns false for Cancel) and the console's
  // own version text.
  std::function<bool(TfmConnect&)> ExecLogin;
  std::string ConsoleVersion;
  // The windows of other parts of the console the commands open, replaceable by tests so that no
  // modal window waits for a click: the rule usage of a rule, the settings dialog (true on OK), the
  // event log, the batch wizard (true when rules were added), the usage report, the live monitor,
  // and the desktop's opening of a document or a web address.
  std::function<void(uint32_t ruleID)> ShowRuleUsageWindow;
  std::function<bool(int& ruleDoubleClickAction)> ShowSettingsWindow;
  std::function<void(bool& oldestFirst, bool& errorsOnly)> ShowLogWindow;
  std::function<bool()> ShowBatchWindow;
  std::function<void()> ShowUsageReportWindow;
  std::function<void()> ShowLiveMonitorWindow;
  std::function<void()> ShowAboutWindow;
  std::function<bool(const QUrl&)> OpenUrl;

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  QAction* AddAction(const QString& name, const QString& caption, const QString& hint,
                     const QKeySequence& shortcut = {});
  void BuildActions();
  void BuildMenus();
  // The managers of the engine's objects, the views and reports, and the Help commands.
  void BuildToolActions();
  // The rule commands and the seams of the rule command service.
  void BuildRuleActions();
  // The main menu, the tool bar and the popup menus over the actions built before.
  void BuildPopups();
  void BuildTree();
  // Connects the action to work run guarded, after which every action's state is brought up to date.
  void OnTriggered(const QString& name, std::function<void()> work);
  // The selected rule; raises when none is selected.
  uint32_t SelectedRule() const;
  void SelectRule(uint32_t ruleID);
  void RunSettingsCommand();
  void OpenAddress(const char* address, const QString& what);
  void ShowHelpTopics();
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
  QMenu* FRulePopup = nullptr;
  QMenu* FStreamPopup = nullptr;
  QMenu* FCopyRuleValue = nullptr;
  QMenu* FCopyStream = nullptr;
  QDialog* FFindDialog = nullptr;
  QLineEdit* FFindEdit = nullptr;
  TRuleFinder FFinder;
};

}  // namespace GUI
