/*
 * Runs the console's main window: the rule tree, its menus and tool bar, the connection to an
 * engine and the saved window state. Commands are actions registered by name in FActions;
 * OnTriggered runs their work under a guard and then recomputes what is available. Data flows from
 * the engine into the caches of FCtrl, from there through FModel and FProxy into the tree. Loaded
 * state is applied once the tree and menus exist, and written back on closing. A one-second timer
 * keeps the status current and reloads the rules at the chosen interval.
 */
#include "gui/Main.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

#include <tuple>

#include "common/Types.h"
#include "console/About.h"
#include "console/ActionState.h"
#include "console/RuleColumns.h"
#include "console/Validator.h"
#include "gui/About.h"
#include "gui/BaseObjAdd.h"
#include "gui/BatchWizard.h"
#include "gui/Connect.h"
#include "gui/Guard.h"
#include "gui/Icons.h"
#include "gui/LogView.h"
#include "gui/ObjManager.h"
#include "gui/ReportUsage.h"
#include "gui/RuleAdd.h"
#include "gui/RuleTree.h"
#include "gui/RuleUsage.h"
#include "gui/Settings.h"
#include "gui/WaitDialog.h"

namespace GUI {
namespace {

const QSize DeclaredWindowSize(960, 560);
// Column widths are declared in pixels of a screen of normal density; Qt's logical pixels already
// follow the screen's, so only a screen set to a larger text size widens them.
double PixelScale() {
  // A screen at 120 dpi gives 1.25. One at 72 dpi gives 1.0, so columns are never narrowed, and so
  // does a session without a primary screen.
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen != nullptr && screen->logicalDotsPerInch() > 96 ? screen->logicalDotsPerInch() / 96.0 : 1.0;
}

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The order of the Build calls matters. The tree must exist before BuildRuleActions connects to
// its selection model, and the actions must be registered before the menus and popups look them up
// by name.
TfmGUIMain::TfmGUIMain(TCtrl& ctrl, QSettings& settings, QWidget* parent)
    : QMainWindow(parent), ConsoleVersion(Common::GetFileVersionString()), FCtrl(ctrl), FSettings(settings) {
  setObjectName(QStringLiteral("fmGUIMain"));
  setWindowTitle(QStringLiteral("Tervane Pacewell"));
  // The login dialog is run through this replaceable function, so RunConnectCommand does not
  // depend on a real modal dialog.
  ExecLogin = [](TfmConnect& dialog) { return dialog.exec() == QDialog::Accepted; };
  BuildActions();
  BuildTree();
  BuildToolActions();
  BuildRuleActions();
  BuildMenus();
  BuildPopups();

  FStatusConnection = new QLabel(this);
  FStatusConnection->setObjectName(QStringLiteral("sbrStatus0"));
  FStatusConnection->setMinimumWidth(250);
  FStatusCounts = new QLabel(this);
  FStatusCounts->setObjectName(QStringLiteral("sbrStatus1"));
  FStatusCounts->setMinimumWidth(250);
  FStatusSpare = new QLabel(this);
  FStatusSpare->setMinimumWidth(50);
  statusBar()->addWidget(FStatusConnection);
  statusBar()->addWidget(FStatusCounts);
  statusBar()->addWidget(FStatusSpare, 1);

  // The callback captures this window, so the destructor has to take it back from FCtrl, which
  // lives on after the window.
  FCtrl.OnRefresh = [this] { RefreshAll(); };
  // Loading waits until here because applying the state touches the tree's header, the Columns
  // menu and the auto-refresh actions.
  FState = LoadState(FSettings, RuleTreeColumns(), PixelScale());
  ApplyLoadedState();
  UpdateStatus();
  UpdateActionsAndMenus();

  FTimer = new QTimer(this);
  FTimer->setInterval(1000);
  // The guard keeps an exception from a tick from travelling through Qt's event loop, which is not
  // made to pass exceptions on.
  connect(FTimer, &QTimer::timeout, this, [this] { RunGuarded([this] { MainTimerTick(); }); });
  FTimer->start();
}

TfmGUIMain::~TfmGUIMain() {
  // closeEvent normally saves first and sets the flag. This covers a window that is destroyed
  // without having been closed.
  if (!FStateSaved) SaveStateNow();
  FCtrl.OnRefresh = nullptr;
}

// Creates an action owned by the window and registers it under its name. The name is the key for
// the menus, for OnTriggered and for the availability rules, so it has to be unique: a second
// insert would replace the first.
QAction* TfmGUIMain::AddAction(const QString& name, const QString& caption, const QString& hint,
                               const QKeySequence& shortcut) {
  auto* action = new QAction(caption, this);
  action->setObjectName(name);
  action->setToolTip(hint.isEmpty() ? caption : hint);
  // Unlike the tool tip, the status tip does not fall back to the caption; an action without a
  // hint leaves the status bar text empty.
  action->setStatusTip(hint);
  if (!shortcut.isEmpty()) action->setShortcut(shortcut);
  // The shortcuts work while the tree has the focus, also when no menu shows the action.
  addAction(action);
  FActions.insert(name, action);
  return action;
}

// The action must have been added before, since an unknown name yields a null pointer here. The
// availability update follows the guarded work because a command can change the selection, the
// rules or the connection.
void TfmGUIMain::OnTriggered(const QString& name, std::function<void()> work) {
  connect(FActions.value(name), &QAction::triggered, this, [this, work = std::move(work)] {
    RunGuarded(work);
    UpdateActionsAndMenus();
  });
}

void TfmGUIMain::BuildActions() {
  AddAction("acConnect", tr("Connect..."), tr("Connect to a local or remote server"), QKeySequence(Qt::Key_F2));
  OnTriggered("acConnect", [this] { RunConnectCommand(); });
  AddAction("acRefresh", tr("Refresh"), tr("Refresh the current view"), QKeySequence(tr("Ctrl+R")));
  OnTriggered("acRefresh", [this] { RefreshAll(); });
  FAutoRefreshGroup = new QActionGroup(this);
  FAutoRefreshGroup->setExclusive(true);
  const std::pair<const char*, QString> refresh[] = {{"acAutoRefreshOff", tr("Off")},
                                                     {"acAutoRefresh10Sec", tr("10 secs")},
                                                     {"acAutoRefresh30Sec", tr("30 secs")},
                                                     {"acAutoRefresh60Sec", tr("60 secs")}};
  // These actions get no work of their own. AutoRefreshInterval reads their check marks on each
  // timer tick, so a new choice takes effect without a handler.
  for (const auto& [name, caption] : refresh) {
    QAction* action = AddAction(name, caption, {});
    action->setCheckable(true);
    FAutoRefreshGroup->addAction(action);
  }
  FActions["acAutoRefreshOff"]->setChecked(true);
  AddAction("acImportRules", tr("Import Ruleset..."), tr("Import ruleset from a file"), QKeySequence(tr("Ctrl+O")));
  // FRuleCommands is created later, in BuildRuleActions. The lambda reaches it through this when
  // the command runs, so it may be null at this point.
  OnTriggered("acImportRules", [this] { FRuleCommands->ImportRules(); });
  AddAction("acExportRules", tr("Export Ruleset..."), tr("Export ruleset to a file"), QKeySequence(tr("Ctrl+S")));
  OnTriggered("acExportRules", [this] { FRuleCommands->ExportRules(); });
  AddAction("acFind", tr("Find..."), tr("Find a rule"), QKeySequence(tr("Ctrl+F")));
  OnTriggered("acFind", [this] { ShowFindDialog(); });
  AddAction("acFindNext", tr("Find Next"), tr("Find next rule"), QKeySequence(Qt::Key_F3));
  // With a search text F3 continues the search even when the find window is hidden. Without one
  // there is nothing to look for, so the window opens instead.
  OnTriggered("acFindNext", [this] {
    if (FFindEdit->text().isEmpty())
      FFindDialog->show();
    else
      FindNextMatch();
  });
  AddAction("acSettings", tr("Settings"), tr("Settings"));
  OnTriggered("acSettings", [this] { RunSettingsCommand(); });
  // Exit closes the window rather than ending the application directly, so closeEvent gets to save
  // the state.
  connect(AddAction("acExit", tr("Exit"), tr("Quit the application")), &QAction::triggered, this, &QWidget::close);

  // The commands open their windows through these functions instead of calling them directly, so a
  // window can be replaced without changing its action. They capture this and must not outlive the
  // main window.
  ShowRuleUsageWindow = [this](uint32_t ruleID) { ShowRuleUsage(FCtrl, ruleID, this); };
  ShowSettingsWindow = [this](int& doubleClick) { return ShowSettingsDialog(FCtrl, doubleClick, this); };
  ShowLogWindow = [this](bool& oldestFirst, bool& errorsOnly) { ShowLogView(FCtrl, oldestFirst, errorsOnly, this); };
  ShowBatchWindow = [this] { return ShowBatchWizard(FCtrl, this); };
  ShowUsageReportWindow = [this] { ShowUsageReport(FCtrl); };
  ShowLiveMonitorWindow = [this] { ShowLiveUsageMonitor(FCtrl); };
  ShowAboutWindow = [this] { TfmAbout::ShowAbout(this); };
  OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

  // The find window: a line of text and Find Next, searching down from where it left off.
  FFindDialog = new QDialog(this);
  FFindDialog->setObjectName(QStringLiteral("dlgFind"));
  FFindDialog->setWindowTitle(tr("Find"));
  auto* label = new QLabel(tr("Find what:"), FFindDialog);
  FFindEdit = new QLineEdit(FFindDialog);
  FFindEdit->setObjectName(QStringLiteral("edFindText"));
  FFindEdit->setMinimumWidth(220);
  label->setBuddy(FFindEdit);
  auto* findNext = new QPushButton(tr("Find Next"), FFindDialog);
  findNext->setObjectName(QStringLiteral("btnFindNext"));
  findNext->setDefault(true);
  auto* cancel = new QPushButton(tr("Cancel"), FFindDialog);
  connect(findNext, &QPushButton::clicked, this, [this] { RunGuarded([this] { FindNextMatch(); }); });
  // Cancel hides the window and keeps it for the next search; it is created once and belongs to
  // the main window.
  connect(cancel, &QPushButton::clicked, FFindDialog, &QDialog::hide);
  // Using the button as the context object ends the connection when the button is destroyed, so
  // the captured pointer cannot be used afterwards.
  connect(FFindEdit, &QLineEdit::textChanged, findNext, [findNext](const QString& text) {
    findNext->setEnabled(!text.isEmpty());
  });
  // The edit starts empty and has sent no textChanged yet, so the initial state has to be set by
  // hand.
  findNext->setEnabled(false);
  auto* layout = new QHBoxLayout(FFindDialog);
  layout->addWidget(label);
  layout->addWidget(FFindEdit, 1);
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(findNext);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  layout->addLayout(buttons);
}

void TfmGUIMain::BuildMenus() {
  // Names are looked up in FActions and a leading '-' stands for a separator. An action must be
  // registered under exactly the listed name, or the lookup gives null.
  const auto add = [this](QMenu* menu, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (name[0] == '-')
        menu->addSeparator();
      else
        menu->addAction(FActions.value(QString::fromLatin1(name)));
    }
    // Availability is worked out again just before the menu opens, so that it reflects the present
    // moment and not the last timer tick.
    connect(menu, &QMenu::aboutToShow, this, [this] { UpdateActionsAndMenus(); });
  };
  QMenu* file = menuBar()->addMenu(tr("&File"));
  file->setObjectName(QStringLiteral("miFile"));
  add(file, {"acConnect", "acLogView", "acSettings", "-", "acImportRules", "acExportRules", "-", "acExit"});
  QMenu* edit = menuBar()->addMenu(tr("&Edit"));
  edit->setObjectName(QStringLiteral("miEdit"));
  add(edit, {"acFind", "acFindNext", "-", "acPasteAppendRule"});

  QMenu* view = menuBar()->addMenu(tr("&View"));
  view->setObjectName(QStringLiteral("miView"));
  FColumnsMenu = view->addMenu(tr("Columns"));
  FColumnsMenu->setObjectName(QStringLiteral("miColumns"));
  const auto& columns = RuleTreeColumns();
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    QAction* item = FColumnsMenu->addAction(columns[static_cast<size_t>(i)].Caption);
    item->setCheckable(true);
    // Checked before the connection below is made, so building the menu does not run
    // ApplyColumnVisibility once per column.
    item->setChecked(true);
    // The item remembers its logical column number, which does not change when the user drags
    // columns around. SetReceiveSendCaptions also relies on the items standing in that same order.
    item->setData(i);
    connect(item, &QAction::toggled, this, [this] { ApplyColumnVisibility(); });
  }
  add(view, {"acRefresh"});

  FRuleMenu = menuBar()->addMenu(tr("&Rules"));
  FRuleMenu->setObjectName(QStringLiteral("miRules"));
  add(FRuleMenu, {"acAppendRule", "acRuleUsage", "-", "acEditRule", "acRemoveRule", "acEnableDisableRule",
                  "acResetRule", "-", "acAddBatch", "acRemoveAllRules", "acDisableAllRules", "acEnableAllRules",
                  "acResetAllRules", "-", "acMoveRuleUp", "acMoveRuleDown"});
  QMenu* tools = menuBar()->addMenu(tr("&Tools"));
  tools->setObjectName(QStringLiteral("miTools"));
  add(tools, {"acGroups", "acQuotas", "acSchedules", "acBridging", "acMappings", "acNotifications", "acUsageReport",
              "acLiveUsageMonitor"});
  QMenu* help = menuBar()->addMenu(tr("&Help"));
  help->setObjectName(QStringLiteral("miHelp"));
  add(help, {"acAbout", "acHelpTopics", "-", "acWebSite", "acContact"});

  FAutoRefreshMenu = new QMenu(this);
  FAutoRefreshMenu->setObjectName(QStringLiteral("pmAutoRefresh"));
  for (QAction* action : FAutoRefreshGroup->actions()) FAutoRefreshMenu->addAction(action);

  QToolBar* bar = addToolBar(tr("Main"));
  bar->setObjectName(QStringLiteral("tbrMain"));
  bar->setMovable(false);
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  for (const char* name :
       {"acConnect", "acRefresh", "acImportRules", "acExportRules", "-", "acAppendRule", "acEditRule", "acRemoveRule",
        "acRuleUsage", "-", "acSettings", "acQuotas", "acGroups", "acNotifications", "acSchedules", "acUsageReport",
        "acLogView", "acLiveUsageMonitor"}) {
    if (name[0] == '-')
      bar->addSeparator();
    else
      bar->addAction(FActions.value(QString::fromLatin1(name)));
  }
  // The tool bar names its buttons short, so that a window of the declared size shows them all.
  const std::pair<const char*, QString> shortNames[] = {
      {"acImportRules", tr("Import")},   {"acExportRules", tr("Export")},  {"acAppendRule", tr("Add Rule")},
      {"acEditRule", tr("Edit")},        {"acRemoveRule", tr("Remove")},   {"acRuleUsage", tr("Usage")},
      {"acNotifications", tr("Notices")}, {"acUsageReport", tr("Report")}, {"acLogView", tr("Event Log")},
      {"acLiveUsageMonitor", tr("Live Monitor")}};
  // A separate icon text is what a text-only tool button shows. The menus keep the full caption,
  // and a caption changed later by UpdateActionsAndMenus does not lengthen the button.
  for (const auto& [name, text] : shortNames) FActions[name]->setIconText(text);
  // The Refresh button is split: a click on it refreshes, and the arrow beside it opens the
  // interval choices.
  if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(FActions["acRefresh"]))) {
    button->setMenu(FAutoRefreshMenu);
    button->setPopupMode(QToolButton::MenuButtonPopup);
  }
  // This also covers menu items that were not set up through OnTriggered, such as the column
  // choices.
  connect(menuBar(), &QMenuBar::triggered, this, [this] { UpdateActionsAndMenus(); });
}

void TfmGUIMain::BuildToolActions() {
  // Each manager sends its changes as it goes; afterwards the window fetches the kind again, and
  // what the rules show of it.
  struct TTool {
    // A string literal, so the pointer stays valid; Name is both the object name and the key in
    // FActions.
    const char* Name;
    QString Caption;
    QString Hint;
    std::function<void()> Run;
  };
  const TTool tools[] = {
      {"acGroups", tr("Groups..."), tr("Display group manager"),
       [this] {
         ShowGroupsManager(FCtrl, this);
         FCtrl.FetchGroups();
       }},
      {"acQuotas", tr("Quotas..."), tr("Display quota manager"),
       [this] {
         ShowQuotasManager(FCtrl, this);
         FCtrl.FetchQuotas();
       }},
      {"acSchedules", tr("Schedules..."), tr("Display schedule manager"),
       [this] {
         ShowSchedulesManager(FCtrl, this);
         FCtrl.FetchSchedules();
         // Schedules are the one kind here whose return also fetches the rules again, in addition
         // to redrawing their texts.
         ReloadRules();
       }},
      {"acBridging", tr("Bridging..."), tr("Display bridge manager"),
       [this] {
         ShowBridgesManager(FCtrl, this);
         FCtrl.FetchBridges();
         CheckBridgeWarnings();
       }},
      {"acMappings", tr("Mappings..."), tr("Display mapping manager"),
       [this] {
         ShowMappingsManager(FCtrl, this);
         FCtrl.FetchMappings();
       }},
      {"acNotifications", tr("Notifications..."), tr("Display notification manager"),
       [this] {
         ShowNotificationsManager(FCtrl, this);
         FCtrl.FetchNotifications();
       }},
  };
  for (const TTool& tool : tools) {
    AddAction(QString::fromLatin1(tool.Name), tool.Caption, tool.Hint);
    // The work is copied into the lambda because the tools array ends with this function, while
    // the action can be triggered much later.
    OnTriggered(QString::fromLatin1(tool.Name), [this, run = tool.Run] {
      // The names the rules show may read differently now, also when the manager failed midway.
      struct TTexts {
        // The destructor does the update, so it happens on a normal return and equally while an
        // exception from the manager or the fetch unwinds. The guard around the command receives
        // that exception afterwards.
        TRuleTreeModel* Model;
        ~TTexts() { Model->TextsChanged(); }
      } texts{FModel};
      run();
    });
  }
  AddAction("acUsageReport", tr("Usage Report"), tr("Display usage report"));
  OnTriggered("acUsageReport", [this] { ShowUsageReportWindow(); });
  AddAction("acLiveUsageMonitor", tr("Live Usage Monitor"), tr("Display live usage monitor"));
  OnTriggered("acLiveUsageMonitor", [this] { ShowLiveMonitorWindow(); });
  AddAction("acLogView", tr("View Event Log"), tr("Display event log"));
  // The two choices are passed by reference into FState, so what the user picks in the log window
  // is kept for the next opening and for the next save.
  OnTriggered("acLogView", [this] { ShowLogWindow(FState.LogShowOldestFirst, FState.LogShowErrorsOnly); });
  AddAction("acAbout", tr("About"), tr("About this application"));
  OnTriggered("acAbout", [this] { ShowAboutWindow(); });
  AddAction("acHelpTopics", tr("Help Topics"), tr("Display help topics"), QKeySequence(Qt::Key_F1));
  OnTriggered("acHelpTopics", [this] { ShowHelpTopics(); });
  AddAction("acWebSite", tr("Web-site"), tr("Visit our web-site"));
  OnTriggered("acWebSite", [this] { OpenAddress(WebSiteAddress, tr("web-site")); });
  AddAction("acContact", tr("Contact us"), tr("Contact us"));
  OnTriggered("acContact", [this] { OpenAddress(SupportAddress, tr("support page")); });
}

void TfmGUIMain::ShowHelpTopics() {
  const std::string file = HelpTopicsFile(QCoreApplication::applicationDirPath().toStdString());
  // An empty file name means there is no help to open, which is reported as information. A file
  // that exists but that the system refuses to open is reported as an error.
  if (file.empty()) {
    TDialogMessage::Info("The help is not installed");
    return;
  }
  if (!OpenUrl(QUrl::fromLocalFile(FromStd(file))))
    TDialogMessage::Error("The help could not be opened: " + file);
}

void TfmGUIMain::OpenAddress(const char* address, const QString& what) {
  // A null or empty address ends the command quietly. ActionContext makes the same test to tell
  // the availability rules whether there is an address.
  if (address == nullptr || *address == '\0') return;
  if (!OpenUrl(QUrl(QString::fromUtf8(address))))
    TDialogMessage::Error("The " + what.toStdString() + " could not be opened: " + address);
}

void TfmGUIMain::RunSettingsCommand() {
  // The dialog works on a copy, so cancelling leaves the stored choice as it was.
  int doubleClick = FState.RuleDoubleClickAction;
  if (!ShowSettingsWindow(doubleClick)) return;
  FState.RuleDoubleClickAction = doubleClick;
  // The following commands, and the next automatic login, use the new access password.
  const QString password = FromStd(FCtrl.Settings().UserPassword());
  FState.SavedPassword = password;
  FCtrl.Client().SetPassword(password.toStdString());
  // Captions follow the engine's settings, which may have changed in the dialog. This and the new
  // password come before the refresh, whose requests already need that password.
  SetReceiveSendCaptions();
  RefreshAll();
  CheckBridgeWarnings();
}

// Gives the topmost selected rule for commands that act on one. With no rule selected it throws
// instead of returning 0, because 0 means "no target rule" to NewRule and PasteRule; the guard in
// OnTriggered takes the exception.
uint32_t TfmGUIMain::SelectedRule() const {
  const auto ids = SelectedRuleIDs();
  if (ids.empty()) throw Common::ESoftException("Object for this action was not found");
  return ids.front();
}

void TfmGUIMain::SelectRule(uint32_t ruleID) {
  // The model finds the rule by its ID and the proxy translates that into the row as currently
  // sorted. A rule that is no longer present gives an invalid index, and the selection stays as it
  // is.
  const QModelIndex row = FProxy->mapFromSource(FModel->RuleIndex(ruleID));
  if (!row.isValid()) return;
  FTree->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  FTree->scrollTo(row);
}

// Supplies the rule commands with everything they need from the window, then registers the actions
// that call them. TRuleCommands itself thus asks, waits, picks files and reloads through functions
// set here.
void TfmGUIMain::BuildRuleActions() {
  FRuleCommands = std::make_unique<TRuleCommands>(FCtrl);
  FRuleCommands->Editor = [this](TGUIRuleItem& rule) { return TfmRuleAdd::Edit(FCtrl, rule, this); };
  FRuleCommands->Reload = [this] { ReloadRules(); };
  // Changed redraws from the cached rules without asking the engine. Reload, set just above,
  // fetches the list first.
  FRuleCommands->Changed = [this] {
    FModel->Refresh();
    UpdateCounts();
  };
  FRuleCommands->Confirm = [](const std::string& question) { return TDialogMessage::Confirm(question); };
  // The returned object owns the wait window, so the window lives exactly as long as the command
  // keeps the notice.
  FRuleCommands->Wait = [] {
    struct TWindow : TWaitNotice {
      TWaitDialog Dialog;
      void SetText(const std::string& text) override { Dialog.SetText(QString::fromStdString(text)); }
    };
    return std::unique_ptr<TWaitNotice>(std::make_unique<TWindow>());
  };
  // Returns false on Cancel and then leaves fileName untouched.
  FRuleCommands->ChooseFile = [this](bool save, std::string& fileName) {
    const QString filter = tr("DB files (*.db)");
    QFileDialog dialog(this, save ? tr("Export Ruleset") : tr("Import Ruleset"), QString(), filter);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // A name typed without an extension gets this one: "rules" becomes "rules.db".
    dialog.setDefaultSuffix(QStringLiteral("db"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    fileName = dialog.selectedFiles().front().toStdString();
    return true;
  };
  // The saved password has to follow a change made by a rule command, or the next automatic login
  // would send the old one.
  FRuleCommands->PasswordChanged = [this](const std::string& password) { FState.SavedPassword = FromStd(password); };
  FRuleCommands->Restored = [this] {
    SetReceiveSendCaptions();
    UpdateActionsAndMenus();
    RefreshAll();
  };

  // A double click on a rule opens the rule usage window or the editor, as the user chose.
  connect(FTree, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    // Rows of streams carry a stream ID and rule rows do not. A double click on a stream does
    // nothing here.
    if (index.data(TRuleTreeModel::StreamIDRole).isValid()) return;
    // The enabled state tested below may date from before this click, so it is computed again
    // first.
    UpdateActionsAndMenus();
    // The value 1 selects the editor; any other value opens the usage window. Triggering the
    // action, and not calling the work directly, keeps the guard and the availability rules in
    // force.
    const char* name = FState.RuleDoubleClickAction == 1 ? "acEditRule" : "acRuleUsage";
    if (QAction* action = FActions.value(QString::fromLatin1(name)); action != nullptr && action->isEnabled())
      action->trigger();
  });

  // Every command acts on the rows selected when it runs; a rule gone meanwhile is reported.
  AddAction("acAppendRule", tr("Add New Rule..."), tr("Add a new rule"), QKeySequence(tr("Ctrl+N")));
  // An ID of 0 names no target rule, which makes this the append variant. The insert variant below
  // passes the selected rule, and the two paste commands follow the same pattern.
  OnTriggered("acAppendRule", [this] { FRuleCommands->NewRule(0); });
  AddAction("acInsertRule", tr("New Rule Here..."), tr("Insert a new rule here"), QKeySequence(tr("Ctrl+I")));
  OnTriggered("acInsertRule", [this] { FRuleCommands->NewRule(SelectedRule()); });
  AddAction("acPasteAppendRule", tr("Paste..."), tr("Paste a rule from clipboard"), QKeySequence(tr("Ctrl+Shift+V")));
  OnTriggered("acPasteAppendRule", [this] { FRuleCommands->PasteRule(0); });
  AddAction("acPasteInsertRule", tr("Paste Here"), tr("Paste a rule from clipboard here"), QKeySequence(tr("Ctrl+V")));
  OnTriggered("acPasteInsertRule", [this] { FRuleCommands->PasteRule(SelectedRule()); });
  AddAction("acAddBatch", tr("Add Batch..."), tr("Add multiple rules at once"));
  OnTriggered("acAddBatch", [this] {
    // The rules are fetched again just when the wizard reports true; otherwise the tree is left
    // alone.
    if (ShowBatchWindow()) ReloadRules();
  });
  AddAction("acEditRule", tr("Edit Rule..."), tr("Edit a rule"), QKeySequence(tr("Ctrl+E")));
  OnTriggered("acEditRule", [this] { FRuleCommands->EditRules(SelectedRuleIDs()); });
  AddAction("acEnableDisableRule", tr("Enable Rule"), tr("Enable rule"), QKeySequence(tr("Ctrl+Space")));
  OnTriggered("acEnableDisableRule", [this] { FRuleCommands->ToggleEnabled(SelectedRuleIDs()); });
  AddAction("acEnableAllRules", tr("Enable All Rules"), tr("Enable all rules"));
  OnTriggered("acEnableAllRules", [this] { FRuleCommands->EnableDisableAll(true); });
  AddAction("acDisableAllRules", tr("Disable All Rules"), tr("Disable all rules"));
  OnTriggered("acDisableAllRules", [this] { FRuleCommands->EnableDisableAll(false); });
  AddAction("acRemoveRule", tr("Remove Rule"), tr("Remove a rule"), QKeySequence(tr("Ctrl+Del")));
  OnTriggered("acRemoveRule", [this] { FRuleCommands->RemoveRules(SelectedRuleIDs()); });
  AddAction("acRemoveAllRules", tr("Remove All"), tr("Remove all rules"));
  OnTriggered("acRemoveAllRules", [this] { FRuleCommands->RemoveAll(); });
  AddAction("acResetRule", tr("Reset Rule"), tr("Reset selected rule"));
  OnTriggered("acResetRule", [this] { FRuleCommands->ResetRules(SelectedRuleIDs()); });
  AddAction("acResetAllRules", tr("Reset All Rules"), tr("Reset all rules"));
  OnTriggered("acResetAllRules", [this] { FRuleCommands->ResetAll(); });
  AddAction("acResetStream", tr("Reset Usage"), tr("Reset selected stream's usage"));
  OnTriggered("acResetStream", [this] { FRuleCommands->ResetStreams(SelectedStreamIDs()); });
  // Both moves share one body and differ in the step: -1 moves the rule up, 1 moves it down.
  for (const auto& [name, caption, hint, key, direction] :
       {std::tuple{"acMoveRuleUp", tr("Move Up"), tr("Move rule up"), tr("Ctrl+U"), -1},
        std::tuple{"acMoveRuleDown", tr("Move Down"), tr("Move rule down"), tr("Ctrl+D"), 1}}) {
    AddAction(QString::fromLatin1(name), caption, hint, QKeySequence(key));
    // Older compilers cannot capture a structured binding; the lambda takes a copy.
    OnTriggered(QString::fromLatin1(name), [this, step = direction] {
      // The ID is taken before the move, because rows may change places during it. Selecting that
      // ID afterwards keeps the moved rule current, so the command can be repeated at once.
      const uint32_t id = SelectedRule();
      FRuleCommands->MoveRule(id, step);
      SelectRule(id);
    });
  }
  AddAction("acRuleUsage", tr("Rule Usage"), tr("Display rule usage"), QKeySequence(tr("Ctrl+G")));
  OnTriggered("acRuleUsage", [this] { ShowRuleUsageWindow(SelectedRule()); });
  AddAction("acCopyRule", tr("Copy"), tr("Copy rule to clipboard"), QKeySequence(tr("Ctrl+C")));
  OnTriggered("acCopyRule", [this] { FRuleCommands->CopyRule(SelectedRule()); });
  // The selection decides what the rule commands offer.
  connect(FTree->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateActionsAndMenus(); });
}

// Sets up one context menu for rules and one for streams. Their Copy submenus are empty at first
// and are filled each time the popup is about to open, since the columns on offer depend on the
// selection and on what is shown.
void TfmGUIMain::BuildPopups() {
  FRulePopup = new QMenu(this);
  FRulePopup->setObjectName(QStringLiteral("pmRules"));
  for (const char* name : {"acInsertRule", "acRuleUsage", "-", "acEditRule", "acRemoveRule", "acEnableDisableRule",
                           "acResetRule", "-", "acMoveRuleUp", "acMoveRuleDown", "-", "acCopyRule", "acPasteInsertRule",
                           "-"}) {
    if (name[0] == '-')
      FRulePopup->addSeparator();
    else
      FRulePopup->addAction(FActions.value(QString::fromLatin1(name)));
  }
  FCopyRuleValue = FRulePopup->addMenu(tr("Copy..."));
  FCopyRuleValue->setObjectName(QStringLiteral("pmiCopyRuleValue"));
  FStreamPopup = new QMenu(this);
  FStreamPopup->setObjectName(QStringLiteral("pmStreams"));
  FStreamPopup->addAction(FActions["acResetStream"]);
  FStreamPopup->addSeparator();
  FCopyStream = FStreamPopup->addMenu(tr("Copy..."));
  FCopyStream->setObjectName(QStringLiteral("pmiCopyStream"));
  connect(FRulePopup, &QMenu::aboutToShow, this, [this] {
    UpdateActionsAndMenus();
    BuildCopyMenu(FCopyRuleValue, !SelectedRuleIDs().empty(), CopyableRuleColumns());
  });
  connect(FStreamPopup, &QMenu::aboutToShow, this, [this] {
    UpdateActionsAndMenus();
    BuildCopyMenu(FCopyStream, !SelectedStreamIDs().empty(), CopyableStreamColumns());
  });
  // The stream ID decides which menu opens: 0 means the click was not on a stream, so the rule
  // menu is used.
  connect(FTree, &TRuleTreeView::ContextMenuAsked, this, [this](uint32_t, uint32_t streamID, const QPoint& pos) {
    (streamID != 0 ? FStreamPopup : FRulePopup)->exec(pos);
  });
}

// Fills a Copy submenu with the offered columns that are visible, in the order in which they stand
// on screen. If columns 0, 2 and 5 are offered, 2 is hidden and 5 was dragged in front of 0, the
// items are 5 and then 0.
void TfmGUIMain::BuildCopyMenu(QMenu* menu, bool enabled, const std::vector<int>& offered) {
  // Clearing also deletes the old items, as the menu owns them; without it each opening would add
  // another set.
  menu->clear();
  if (enabled) {
    QHeaderView* header = FTree->header();
    std::vector<int> shown;
    for (const int column : offered)
      if (!header->isSectionHidden(column)) shown.push_back(column);
    std::sort(shown.begin(), shown.end(),
              [header](int a, int b) { return header->visualIndex(a) < header->visualIndex(b); });
    for (const int column : shown) {
      QAction* item = menu->addAction(FProxy->headerData(column, Qt::Horizontal).toString());
      item->setData(column);
      // The column is captured by value because the loop variable is gone when the item is
      // clicked. The rows are not captured: CopyCellValues reads the selection at that moment.
      connect(item, &QAction::triggered, this, [this, column] { RunGuarded([&] { CopyCellValues(column); }); });
    }
  }
  // With nothing to offer, the submenu is greyed out and does not open as an empty box.
  menu->setEnabled(enabled && !menu->actions().isEmpty());
}

void TfmGUIMain::CopyCellValues(int column) {
  QModelIndexList rows = FTree->selectionModel()->selectedRows();
  // The selection model lists rows in no promised order. Sorting by row number makes the copied
  // lines follow the tree from top to bottom.
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  FRuleCommands->WriteClipboard(CellValuesText(*FProxy, rows, column));
}

void TfmGUIMain::ShowFindDialog() {
  // Opening the window starts a new search, so the place where the last one stopped is forgotten
  // together with its text.
  FFinder.Reset();
  FFindEdit->clear();
  FFindDialog->show();
  FFindDialog->raise();
  FFindDialog->activateWindow();
}

void TfmGUIMain::FindNextMatch() {
  QHeaderView* header = FTree->header();
  std::vector<int> columns;
  // Goes through the columns as they stand on screen and leaves out hidden ones, so a match is
  // never in a cell the user cannot see.
  for (int visual = 0; visual < header->count(); ++visual) {
    const int logical = header->logicalIndex(visual);
    if (!header->isSectionHidden(logical)) columns.push_back(logical);
  }
  const QModelIndex found = FFinder.FindNext(*FProxy, columns, FFindEdit->text());
  // Without a match the current selection and scroll position stay as they are.
  if (!found.isValid()) return;
  // A found row with a parent is a stream under its rule. The rule has to be expanded first, or
  // the match would be selected out of sight.
  if (found.parent().isValid()) FTree->expand(found.parent());
  FTree->selectionModel()->setCurrentIndex(found, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  FTree->scrollTo(found);
}

// Lists the selected rules from top to bottom and skips stream rows. The result is empty when no
// rule is selected or while the tree has no selection model.
std::vector<uint32_t> TfmGUIMain::SelectedRuleIDs() const {
  std::vector<uint32_t> ids;
  if (FTree == nullptr || FTree->selectionModel() == nullptr) return ids;
  QModelIndexList rows = FTree->selectionModel()->selectedRows();
  // The tree selects siblings only, so the row numbers give the order shown.
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& row : rows)
    if (!row.data(TRuleTreeModel::StreamIDRole).isValid()) ids.push_back(row.data(TRuleTreeModel::RuleIDRole).toUInt());
  return ids;
}

// The counterpart for streams: rows without a stream ID are rules and are left out, so a selection
// of rules gives an empty list here.
std::vector<uint32_t> TfmGUIMain::SelectedStreamIDs() const {
  std::vector<uint32_t> ids;
  if (FTree == nullptr || FTree->selectionModel() == nullptr) return ids;
  QModelIndexList rows = FTree->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& row : rows)
    if (const QVariant id = row.data(TRuleTreeModel::StreamIDRole); id.isValid()) ids.push_back(id.toUInt());
  return ids;
}

// Chains the model, the sorting proxy and the view. Indexes coming from the view belong to the
// proxy, so code that starts from the model has to map them with mapFromSource.
void TfmGUIMain::BuildTree() {
  FTree = new TRuleTreeView(this);
  FModel = new TRuleTreeModel(FCtrl, this);
  // The icons are given by position: in, out and both for the normal state, then the same three
  // for the "off" state.
  FModel->SetIcons({LoadIcon(QStringLiteral("rule-in")), LoadIcon(QStringLiteral("rule-out")),
                    LoadIcon(QStringLiteral("rule-both")), LoadIcon(QStringLiteral("rule-in-off")),
                    LoadIcon(QStringLiteral("rule-out-off")), LoadIcon(QStringLiteral("rule-both-off"))});
  FProxy = new TRuleTreeSortProxy(this);
  FProxy->setSourceModel(FModel);
  // Setting the model creates the view's selection model, which BuildRuleActions later connects
  // to. Replacing the model after that would leave the connection on the old one.
  FTree->setModel(FProxy);
  FTree->setSortingEnabled(true);
  // Enabling sorting makes Qt sort by the header's current column at once. Clearing it afterwards
  // brings the rows back to the engine's order.
  FTree->ClearSort();
  // A view does not take ownership of its delegates, so they get the tree as their parent to be
  // destroyed with it.
  FTree->setItemDelegateForColumn(rcThroughput, new TThroughputDelegate(FCtrl, FTree));
  FTree->setItemDelegateForColumn(rcQuotaUsage, new TGaugeDelegate(FTree));
  // The drop arrives as a signal outside any command, so it needs its own guard.
  connect(FTree, &TRuleTreeView::RuleDropped, this, [this](uint32_t dragged, uint32_t target, TDropPosition position) {
    RunGuarded([&] { MoveDroppedRule(dragged, target, position); });
  });
  setCentralWidget(FTree);
}

// Puts the loaded state into effect: window place, column widths, order and visibility, refresh
// interval and colours. SaveStateNow reads the same items back.
void TfmGUIMain::ApplyLoadedState() {
  // Window place: centred at the declared size on a first start; a minimized window opens normal.
  resize(DeclaredWindowSize);
  if (FState.Bounds) {
    setGeometry(*FState.Bounds);
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
  // Maximized comes after the geometry, so that leaving the maximized state returns the window to
  // the saved bounds.
  if (FState.WindowState == 2) setWindowState(windowState() | Qt::WindowMaximized);

  QHeaderView* header = FTree->header();
  const auto& columns = RuleTreeColumns();
  // The loop ends with the shorter list, so a state saved with fewer columns leaves the remaining
  // ones at their default width.
  for (int i = 0; i < static_cast<int>(columns.size()) && i < static_cast<int>(FState.Columns.size()); ++i) {
    const TColumnState& column = FState.Columns[static_cast<size_t>(i)];
    // A width of 0 or less means that none is known; applying it would collapse the column.
    if (column.Width > 0) header->resizeSection(i, column.Width);
  }
  // Positions in order of their target place, so each move lands where it was saved.
  std::vector<std::pair<int, int>> places;
  for (int i = 0; i < static_cast<int>(FState.Columns.size()) && i < rcColumnCount; ++i)
    places.emplace_back(FState.Columns[static_cast<size_t>(i)].Position, i);
  // With columns A, B, C saved at positions 2, 0, 1 the order of work is B, C, A. B moves to 0 and
  // gives B A C, C moves to 1 and gives B C A, and A already stands at 2. In another order a later
  // move could push an already placed column away.
  std::sort(places.begin(), places.end());
  for (const auto& [position, logical] : places) {
    // A position outside the header is skipped, because moveSection needs a valid target.
    if (position < 0 || position >= rcColumnCount) continue;
    const int from = header->visualIndex(logical);
    if (from != position) header->moveSection(from, position);
  }
  for (QAction* item : FColumnsMenu->actions()) {
    const int index = item->data().toInt();
    if (index < static_cast<int>(FState.Columns.size())) {
      // Changing the check mark would run ApplyColumnVisibility for each item. The signals are
      // blocked and the visibility is applied once after the loop.
      const QSignalBlocker block(item);
      item->setChecked(FState.Columns[static_cast<size_t>(index)].Visible);
    }
  }
  ApplyColumnVisibility();

  // An interval other than 10, 30 or 60 falls back to Off.
  const char* interval = FState.AutoRefreshInterval == 10   ? "acAutoRefresh10Sec"
                         : FState.AutoRefreshInterval == 30 ? "acAutoRefresh30Sec"
                         : FState.AutoRefreshInterval == 60 ? "acAutoRefresh60Sec"
                                                            : "acAutoRefreshOff";
  FActions[interval]->setChecked(true);
  // The colours are handed to the shared settings, and SaveStateNow collects them from there
  // again, so changes made while running are kept.
  FCtrl.Settings().RecvColor = FState.RecvColor;
  FCtrl.Settings().SendColor = FState.SendColor;
  FCtrl.Settings().OneWayColor = FState.OneWayColor;
  FCtrl.Settings().InactiveColor = FState.InactiveColor;
}

// The check marks of the Columns menu are the one source for visibility; the header is brought in
// line with them.
void TfmGUIMain::ApplyColumnVisibility() {
  QHeaderView* header = FTree->header();
  for (QAction* item : FColumnsMenu->actions()) header->setSectionHidden(item->data().toInt(), !item->isChecked());
}

void TfmGUIMain::SaveStateNow() {
  // The values are 0 for normal, 1 for minimized and 2 for maximized. Minimized is tested first
  // because a window can be both at once, and ApplyLoadedState reacts to 2 alone.
  FState.WindowState = isMinimized() ? 1 : isMaximized() ? 2 : 0;
  // The bounds of a maximized or minimized window are not those to return to, so the last normal
  // ones are kept.
  if (FState.WindowState == 0) FState.Bounds = geometry();
  QHeaderView* header = FTree->header();
  // The state may have been loaded with a different number of columns; the loop below needs one
  // entry for each.
  FState.Columns.resize(rcColumnCount);
  for (int i = 0; i < rcColumnCount; ++i) {
    TColumnState& column = FState.Columns[static_cast<size_t>(i)];
    column.Visible = !header->isSectionHidden(i);
    // A hidden section reports no width: keep the one it had.
    if (!header->isSectionHidden(i)) column.Width = header->sectionSize(i);
    column.Position = header->visualIndex(i);
  }
  FState.AutoRefreshInterval = AutoRefreshInterval();
  FState.RecvColor = FCtrl.Settings().RecvColor;
  FState.SendColor = FCtrl.Settings().SendColor;
  FState.OneWayColor = FCtrl.Settings().OneWayColor;
  FState.InactiveColor = FCtrl.Settings().InactiveColor;
  // Keyed by the declared captions: the engine's labels for two of them change from engine to engine.
  SaveState(FSettings, FState, RuleTreeColumns());
  // Writes the settings out now, without waiting for Qt to do so later.
  FSettings.sync();
  FStateSaved = true;
}

void TfmGUIMain::closeEvent(QCloseEvent* event) {
  // Saving comes before the base class handles the event, while the window still has its geometry,
  // and marks the state as saved for the destructor.
  SaveStateNow();
  QMainWindow::closeEvent(event);
}

// The interval in seconds, with 0 for off. It is derived from the check marks, so there is no
// second copy to keep in step.
int TfmGUIMain::AutoRefreshInterval() const {
  if (FActions["acAutoRefresh10Sec"]->isChecked()) return 10;
  if (FActions["acAutoRefresh30Sec"]->isChecked()) return 30;
  if (FActions["acAutoRefresh60Sec"]->isChecked()) return 60;
  return 0;
}

// The two traffic columns take their names from the engine's settings, with a fixed word where a
// label is empty. It has to be called again whenever other settings arrive, so that the header and
// the Columns menu agree.
void TfmGUIMain::SetReceiveSendCaptions() {
  const auto& settings = FCtrl.Settings();
  const QString recv = settings.RecvLabel().empty() ? QStringLiteral("Received") : FromStd(settings.RecvLabel());
  const QString send = settings.SendLabel().empty() ? QStringLiteral("Sent") : FromStd(settings.SendLabel());
  FModel->setHeaderData(rcReceived, Qt::Horizontal, recv);
  FModel->setHeaderData(rcSent, Qt::Horizontal, send);
  const auto items = FColumnsMenu->actions();
  // The items are indexed by column number, so the list must reach at least as far as the Sent
  // column.
  if (items.size() > rcSent) {
    items[rcReceived]->setText(recv);
    items[rcSent]->setText(send);
  }
}

QString TfmGUIMain::StatusText() const {
  if (!FCtrl.Client().IsConnected()) return tr("Disconnected");
  const QString host = FromStd(FCtrl.Client().Host());
  return FCtrl.Settings().IsLimitedAccess() ? tr("Limited access to ") + host : tr("Connected to ") + host;
}

QString TfmGUIMain::CountsText() const { return FromStd(RuleCountsText(FCtrl.Rules())); }

void TfmGUIMain::UpdateStatus() { FStatusConnection->setText(StatusText()); }

// While disconnected the field is blank, which keeps it from showing a count of 0 as though an
// engine had answered.
void TfmGUIMain::UpdateCounts() { FStatusCounts->setText(FCtrl.Client().IsConnected() ? CountsText() : QString()); }

// Gathers in one snapshot what the availability rules need to know. ActionState then decides from
// this snapshot and the action's name, without looking at the window.
TActionContext TfmGUIMain::ActionContext() const {
  TActionContext context;
  context.Connected = FCtrl.Client().IsConnected();
  // The limit has a meaning just for a live connection, so settings left from an earlier one do
  // not count.
  context.LimitedAccess = context.Connected && FCtrl.Settings().IsLimitedAccess();
  context.LimitedRights = FCtrl.Settings().LimitedEnabledSet();
  context.HasRules = FCtrl.Rules().Count() > 0;
  const std::vector<uint32_t> rules = SelectedRuleIDs();
  context.SingleRuleSelected = rules.size() == 1;
  context.MultipleRulesSelected = rules.size() > 1;
  context.StreamsSelected = !SelectedStreamIDs().empty();
  // With several rules selected, the topmost one supplies the enabled and scheduled state.
  if (!rules.empty()) {
    // A row whose rule has left the cache (the tree follows at the next refresh) tells nothing.
    for (const auto& rule : FCtrl.Rules()) {
      if (rule->ID() != rules.front()) continue;
      context.FirstSelectedEnabled = rule->Enabled();
      context.FirstSelectedScheduled = rule->Scheduled();
      break;
    }
    // The neighbours are judged by the proxy's rows, meaning the order on screen. In a tree of
    // three rules, row 0 has just a next rule and row 2 just a previous one.
    const QModelIndex row = FProxy->mapFromSource(FModel->RuleIndex(rules.front()));
    context.HasPreviousRule = row.isValid() && row.row() > 0;
    context.HasNextRule = row.isValid() && row.row() + 1 < FProxy->rowCount();
  }
  context.SortedByColumn = FTree->IsSorted();
  // The test for a connection stands first, so the clipboard is not examined while disconnected.
  context.CanPasteRule = context.Connected && FRuleCommands->CanPaste();
  context.HasWebSite = WebSiteAddress != nullptr && *WebSiteAddress != '\0';
  context.HasSupportAddress = SupportAddress != nullptr && *SupportAddress != '\0';
  return context;
}

// Asks for the state of each registered action by its name and applies it. It runs after commands,
// on selection changes, before menus open and once a second, so it must stay cheap and must not
// fetch anything.
void TfmGUIMain::UpdateActionsAndMenus() {
  const TActionContext context = ActionContext();
  for (auto it = FActions.cbegin(); it != FActions.cend(); ++it) {
    const TActionState state = ActionState(it.key().toStdString(), context);
    it.value()->setVisible(state.Visible);
    it.value()->setEnabled(state.Enabled);
    // An empty caption or hint means that the action keeps the one it has.
    if (!state.Caption.empty()) it.value()->setText(FromStd(state.Caption));
    if (!state.Hint.empty()) {
      it.value()->setToolTip(FromStd(state.Hint));
      it.value()->setStatusTip(FromStd(state.Hint));
    }
  }
  // A top-level menu whose items are all hidden or separators is hidden itself.
  for (QAction* menuAction : menuBar()->actions()) {
    QMenu* menu = menuAction->menu();
    if (menu == nullptr) continue;
    // A submenu entry counts as a visible item too, so the Columns entry alone is enough to keep
    // the View menu shown.
    bool any = false;
    for (QAction* item : menu->actions())
      if (!item->isSeparator() && item->isVisible()) any = true;
    menuAction->setVisible(any);
  }
  // The column items are not registered in FActions, so the loop above does not reach them.
  for (QAction* item : FColumnsMenu->actions()) item->setEnabled(true);
}

// Returns true once everything is loaded and false after the version warning; a failed fetch is
// thrown on to the caller. In both failing cases the window ends up disconnected, pointing at the
// previous host but not logged in there again.
bool TfmGUIMain::ConnectTo(const QString& host, const QString& password) {
  TGUIHttpClient& client = FCtrl.Client();
  // Copies, not references: the setters below overwrite the client's own values, and restore needs
  // the earlier ones.
  const std::string oldHost = client.Host();
  const std::string oldPassword = client.Password();
  // A login that fails, or an engine of another version, must leave nothing of either engine
  // behind: the client points back at the previous host, and no cache holds the new engine's
  // settings beside the old engine's lists.
  auto restore = [&] {
    client.Disconnect();
    client.SetHost(oldHost);
    client.SetPassword(oldPassword);
    FCtrl.ClearCaches();
    FModel->Refresh();
    UpdateCounts();
    UpdateStatus();
    UpdateActionsAndMenus();
  };
  client.Disconnect();
  client.SetHost(host.toStdString());
  client.SetPassword(password.toStdString());
  try {
    // The settings are fetched first because they show whether the login works and carry the
    // engine's version. The lists are not requested before both are known.
    FCtrl.FetchSettings();
  } catch (...) {
    restore();
    // The rethrow lets the guard around the command report the failure, after the window has been
    // put in order.
    throw;
  }
  SetReceiveSendCaptions();
  UpdateActionsAndMenus();
  const std::string engineVersion = FCtrl.Settings().GetVersionString();
  // The version strings must be exactly equal; an older and a newer engine are refused alike.
  if (engineVersion != ConsoleVersion) {
    // The old state is restored before the message appears, so the window behind it does not show
    // a connection that is being given up.
    restore();
    TDialogMessage::Warning(General::Format(
        "You are trying to connect to a different version of %s. \r\n\r\nThe bandwidth control service version is "
        "%s while the management console version is %s. \r\n\r\nPlease update your installation to the newest "
        "version.",
        "Pacewell", engineVersion.c_str(), ConsoleVersion.c_str()));
    return false;
  }
  try {
    // A failure here can leave some lists filled and others not, so restore clears the caches
    // altogether.
    RefreshAll();
  } catch (...) {
    restore();
    throw;
  }
  UpdateStatus();
  UpdateActionsAndMenus();
  CheckBridgeWarnings();
  return true;
}

// Fetches the lists that rules refer to and then the rules themselves. An exception ends the
// sequence at that point, so the lists after it are not renewed.
void TfmGUIMain::RefreshAll() {
  FCtrl.FetchGroups();
  FCtrl.FetchQuotas();
  FCtrl.FetchBridges();
  FCtrl.FetchAdapters();
  FCtrl.FetchSchedules();
  FCtrl.FetchMappings();
  FCtrl.FetchNotifications();
  ReloadRules();
  // Names of groups, quotas, adapters and notifications may read differently now.
  FModel->TextsChanged();
}

void TfmGUIMain::ReloadRules() {
  // After a reload the rows stand in the engine's order again; expansion and selection stay.
  FTree->ClearSort();
  try {
    FCtrl.FetchRules();
  } catch (...) {
    // The tree follows what the failed fetch left of the list.
    FModel->Refresh();
    UpdateCounts();
    throw;
  }
  // The model is refreshed before the counts, and both read the list that was just fetched.
  FModel->Refresh();
  UpdateCounts();
}

void TfmGUIMain::MoveDroppedRule(uint32_t draggedID, uint32_t targetID, TDropPosition position) {
  // Translates the drop into a move in the engine's own order, whatever sorting is on screen. A
  // drop that changes nothing gives no move, and no command is sent.
  const auto move = RuleDropMove(FModel->RuleOrder(), draggedID, targetID, position);
  if (!move) return;
  FCtrl.Execute(Common::TXMLCommand::XmlMoveRule, {{"sid", move->SourceID}, {"tid", move->TargetID}});
  // The tree is not rearranged locally; the reload shows the order that the engine now has.
  ReloadRules();
}

void TfmGUIMain::CheckBridgeWarnings() {
  // Both warnings concern bridging, so without a bridge there is nothing to check.
  if (FCtrl.Bridges().Count() == 0) return;
  if (FCtrl.Settings().FilterUsed())
    TDialogMessage::Warning(
        "You have both the LAN traffic filter turned on and one or more bridges configured. These feature should "
        "not be used together. Please turn off the LAN traffic filter as otherwise the bridge may not work correctly.");
  for (const auto& rule : FCtrl.Rules()) {
    // An adapter ID of 0 means that the rule applies to all interfaces. Rules whose rate is
    // blocked are passed over.
    if (rule->AdapterID() == 0 && !rule->RateValue().IsBlocked()) {
      TDialogMessage::Warning(General::Format(
          "You are using bridging and the rule '%s' is configured to apply on all interfaces. It is not recommended "
          "to do so as that may cause double packet processing and lower the performance. Please choose a specific "
          "network interface in this rule.",
          rule->Name().c_str()));
      // One warning is enough: it names the first such rule, and further ones are not listed.
      break;
    }
  }
}

// Connects with the saved host and password when automatic login is on, and asks the user
// otherwise. The status is updated in both cases, also after a failure or a cancelled dialog.
void TfmGUIMain::StartUpConnection() {
  if (FState.AutoConnect) {
    // A failure is shown; the Login dialog is not opened then.
    RunGuarded([this] { ConnectTo(FState.LastUsedHost, FState.SavedPassword); });
  } else {
    RunGuarded([this] { RunConnectCommand(); });
  }
  UpdateStatus();
  UpdateActionsAndMenus();
}

void TfmGUIMain::RunConnectCommand() {
  TfmConnect dialog(this);
  dialog.cmbHostName->addItems(FState.RecentHosts);
  // indexOf gives -1 for a host that is not in the list, which leaves nothing selected; the next
  // line then puts its name into the edit field.
  dialog.cmbHostName->setCurrentIndex(FState.RecentHosts.indexOf(FState.LastUsedHost));
  if (dialog.cmbHostName->currentIndex() < 0) dialog.cmbHostName->setEditText(FState.LastUsedHost);
  // The saved password is filled in just when automatic login is on; otherwise it has to be typed.
  if (FState.AutoConnect) {
    dialog.cbAutoConnect->setChecked(true);
    dialog.lePassword->setText(FState.SavedPassword);
  }
  if (!ExecLogin(dialog)) return;
  const QString host = dialog.cmbHostName->currentText().trimmed();
  const QString password = dialog.lePassword->text();
  // The steps below are reached after a successful connection alone, so a mistyped host or
  // password does not replace the remembered ones. An exception from ConnectTo skips them as well.
  if (!ConnectTo(host, password)) return;
  RememberHost(FState, host);
  FState.AutoConnect = dialog.cbAutoConnect->isChecked();
  FState.SavedPassword = password;
}

void TfmGUIMain::MainTimerTick() {
  // A tick that arrives while the previous one is still at work leaves at once, so two reloads
  // cannot overlap.
  if (FInTimer) return;
  FInTimer = true;
  // Resets the flag on leaving, also by an exception. Otherwise one failed reload would stop all
  // later ticks.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FInTimer};
  UpdateStatus();
  // The clipboard and the engine's answers change what may run without any event of the window's.
  UpdateActionsAndMenus();
  // Ticks count seconds. At an interval of 10 a reload is due at ticks 10, 20 and 30; if the
  // conditions below do not hold at 20, that reload is not made up for and the next chance is 30.
  ++FTimerTicks;
  const int interval = AutoRefreshInterval();
  // Nothing reloads while disconnected, while the window is hidden, minimized or not the active one,
  // while the user drags a rule or has a context menu open, or while a message box is up.
  if (interval != 0 && FTimerTicks % interval == 0 && FCtrl.Client().IsConnected() && isVisible() && !isMinimized() &&
      isActiveWindow() && !FTree->IsBusy() && !TDialogMessage::IsShowing())
    ReloadRules();
}

}  // namespace GUI
