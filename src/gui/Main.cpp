#include "gui/Main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

#include "common/Types.h"
#include "console/ActionState.h"
#include "console/RuleColumns.h"
#include "console/Validator.h"
#include "gui/BaseObjAdd.h"
#include "gui/Connect.h"
#include "gui/Guard.h"
#include "gui/Icons.h"
#include "gui/ObjManager.h"
#include "gui/RuleAdd.h"
#include "gui/RuleTree.h"

namespace GUI {
namespace {

const QSize DeclaredWindowSize(960, 560);
// Column widths are declared in pixels of a screen of normal density; Qt's logical pixels already
// follow the screen's, so only a screen set to a larger text size widens them.
double PixelScale() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen != nullptr && screen->logicalDotsPerInch() > 96 ? screen->logicalDotsPerInch() / 96.0 : 1.0;
}

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

TfmGUIMain::TfmGUIMain(TCtrl& ctrl, QSettings& settings, QWidget* parent)
    : QMainWindow(parent), ConsoleVersion(Common::GetFileVersionString()), FCtrl(ctrl), FSettings(settings) {
  setObjectName(QStringLiteral("fmGUIMain"));
  setWindowTitle(QStringLiteral("Tervane Pacewell"));
  ExecLogin = [](TfmConnect& dialog) { return dialog.exec() == QDialog::Accepted; };
  BuildActions();
  BuildTree();
  BuildMenus();
  BuildToolActions();
  BuildRuleActions();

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

  FCtrl.OnRefresh = [this] { RefreshAll(); };
  FState = LoadState(FSettings, RuleTreeColumns(), PixelScale());
  ApplyLoadedState();
  UpdateStatus();
  UpdateActionsAndMenus();

  FTimer = new QTimer(this);
  FTimer->setInterval(1000);
  connect(FTimer, &QTimer::timeout, this, [this] { RunGuarded([this] { MainTimerTick(); }); });
  FTimer->start();
}

TfmGUIMain::~TfmGUIMain() {
  if (!FStateSaved) SaveStateNow();
  FCtrl.OnRefresh = nullptr;
}

QAction* TfmGUIMain::AddAction(const QString& name, const QString& caption, const QString& hint,
                               const QKeySequence& shortcut) {
  auto* action = new QAction(caption, this);
  action->setObjectName(name);
  action->setToolTip(hint.isEmpty() ? caption : hint);
  action->setStatusTip(hint);
  if (!shortcut.isEmpty()) action->setShortcut(shortcut);
  FActions.insert(name, action);
  return action;
}

void TfmGUIMain::BuildActions() {
  connect(AddAction("acConnect", tr("Connect..."), tr("Connect to a local or remote server"), QKeySequence(Qt::Key_F2)),
          &QAction::triggered, this, [this] { RunGuarded([this] { RunConnectCommand(); }); });
  connect(AddAction("acRefresh", tr("Refresh"), tr("Refresh the current view"), QKeySequence(tr("Ctrl+R"))),
          &QAction::triggered, this, [this] { RunGuarded([this] { RefreshAll(); }); });
  FAutoRefreshGroup = new QActionGroup(this);
  FAutoRefreshGroup->setExclusive(true);
  const std::pair<const char*, QString> refresh[] = {{"acAutoRefreshOff", tr("Off")},
                                                     {"acAutoRefresh10Sec", tr("10 secs")},
                                                     {"acAutoRefresh30Sec", tr("30 secs")},
                                                     {"acAutoRefresh60Sec", tr("60 secs")}};
  for (const auto& [name, caption] : refresh) {
    QAction* action = AddAction(name, caption, {});
    action->setCheckable(true);
    FAutoRefreshGroup->addAction(action);
  }
  FActions["acAutoRefreshOff"]->setChecked(true);
  connect(AddAction("acExit", tr("Exit"), tr("Quit the application")), &QAction::triggered, this, &QWidget::close);
}

void TfmGUIMain::BuildMenus() {
  QMenu* file = menuBar()->addMenu(tr("&File"));
  file->addAction(FActions["acConnect"]);
  file->addSeparator();
  file->addAction(FActions["acExit"]);

  QMenu* view = menuBar()->addMenu(tr("&View"));
  FColumnsMenu = view->addMenu(tr("Columns"));
  FColumnsMenu->setObjectName(QStringLiteral("miColumns"));
  const auto& columns = RuleTreeColumns();
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    QAction* item = FColumnsMenu->addAction(columns[static_cast<size_t>(i)].Caption);
    item->setCheckable(true);
    item->setChecked(true);
    item->setData(i);
    connect(item, &QAction::toggled, this, [this] { ApplyColumnVisibility(); });
  }
  view->addAction(FActions["acRefresh"]);

  FAutoRefreshMenu = new QMenu(this);
  FAutoRefreshMenu->setObjectName(QStringLiteral("pmAutoRefresh"));
  for (QAction* action : FAutoRefreshGroup->actions()) FAutoRefreshMenu->addAction(action);

  QToolBar* bar = addToolBar(tr("Main"));
  bar->setObjectName(QStringLiteral("tbrMain"));
  bar->setMovable(false);
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  bar->addAction(FActions["acConnect"]);
  bar->addAction(FActions["acRefresh"]);
  if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(FActions["acRefresh"]))) {
    button->setMenu(FAutoRefreshMenu);
    button->setPopupMode(QToolButton::MenuButtonPopup);
  }
  connect(menuBar(), &QMenuBar::triggered, this, [this] { UpdateActionsAndMenus(); });
  connect(file, &QMenu::aboutToShow, this, [this] { UpdateActionsAndMenus(); });
  connect(view, &QMenu::aboutToShow, this, [this] { UpdateActionsAndMenus(); });
}

void TfmGUIMain::BuildToolActions() {
  // Each manager sends its changes as it goes; afterwards the window fetches the kind again, and
  // what the rules show of it.
  struct TTool {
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
  QMenu* menu = menuBar()->addMenu(tr("&Tools"));
  menu->setObjectName(QStringLiteral("miTools"));
  for (const TTool& tool : tools) {
    QAction* action = AddAction(QString::fromLatin1(tool.Name), tool.Caption, tool.Hint);
    connect(action, &QAction::triggered, this, [this, run = tool.Run] {
      RunGuarded(run);
      FModel->TextsChanged();
      UpdateActionsAndMenus();
    });
    menu->addAction(action);
  }
  connect(menu, &QMenu::aboutToShow, this, [this] { UpdateActionsAndMenus(); });
}

void TfmGUIMain::BuildRuleActions() {
  FRuleCommands = std::make_unique<TRuleCommands>(FCtrl);
  FRuleCommands->Editor = [this](TGUIRuleItem& rule) { return TfmRuleAdd::Edit(FCtrl, rule, this); };
  FRuleCommands->Reload = [this] { ReloadRules(); };
  // A double click on a rule opens the editor when the user chose so (the other choice, the rule
  // usage window, comes with that window).
  connect(FTree, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    if (FState.RuleDoubleClickAction != 1 || index.data(TRuleTreeModel::StreamIDRole).isValid()) return;
    UpdateActionsAndMenus();
    if (QAction* edit = FActions.value(QStringLiteral("acEditRule")); edit != nullptr && edit->isEnabled()) edit->trigger();
  });
  // Every command acts on the rule IDs selected when it runs; a rule gone meanwhile is reported.
  const auto selected = [this]() -> uint32_t {
    const auto ids = SelectedRuleIDs();
    if (ids.empty()) throw Common::ESoftException("Object for this action was not found");
    return ids.front();
  };
  const auto run = [this](QAction* action, std::function<void()> work) {
    connect(action, &QAction::triggered, this, [this, work = std::move(work)] {
      RunGuarded(work);
      UpdateActionsAndMenus();
    });
  };
  run(AddAction("acAppendRule", tr("Add New Rule..."), tr("Add a new rule"), QKeySequence(tr("Ctrl+N"))),
      [this] { FRuleCommands->NewRule(0); });
  run(AddAction("acInsertRule", tr("New Rule Here..."), tr("Insert a new rule here"), QKeySequence(tr("Ctrl+I"))),
      [this, selected] { FRuleCommands->NewRule(selected()); });
  run(AddAction("acPasteAppendRule", tr("Paste..."), tr("Paste a rule from clipboard"),
                QKeySequence(tr("Ctrl+Shift+V"))),
      [this] { FRuleCommands->PasteRule(0); });
  run(AddAction("acPasteInsertRule", tr("Paste Here"), tr("Paste a rule from clipboard here"),
                QKeySequence(tr("Ctrl+V"))),
      [this, selected] { FRuleCommands->PasteRule(selected()); });
  run(AddAction("acEditRule", tr("Edit Rule..."), tr("Edit a rule"), QKeySequence(tr("Ctrl+E"))),
      [this, selected] { FRuleCommands->EditRule(selected()); });
  run(AddAction("acCopyRule", tr("Copy"), tr("Copy rule to clipboard"), QKeySequence(tr("Ctrl+C"))),
      [this, selected] { FRuleCommands->CopyRule(selected()); });
  // The shortcuts work while the tree has the focus, also when no menu shows the action.
  for (const char* name : {"acAppendRule", "acInsertRule", "acPasteAppendRule", "acPasteInsertRule", "acEditRule",
                           "acCopyRule"})
    addAction(FActions[name]);

  // "Edit" holds the paste after the find commands; "Rules" goes before "Tools" and "Help".
  QMenu* edit = nullptr;
  QAction* before = nullptr;
  for (QAction* item : menuBar()->actions()) {
    const QString text = item->text().remove('&');
    if (text == QStringLiteral("Edit")) edit = item->menu();
    if (before == nullptr && (text == QStringLiteral("Tools") || text == QStringLiteral("Help"))) before = item;
  }
  if (edit == nullptr) {
    QAction* view = nullptr;
    for (QAction* item : menuBar()->actions())
      if (item->text().remove('&') == QStringLiteral("View")) view = item;
    edit = new QMenu(tr("&Edit"), this);
    menuBar()->insertMenu(view, edit);
  } else if (!edit->actions().isEmpty()) {
    edit->addSeparator();
  }
  edit->addAction(FActions["acPasteAppendRule"]);
  FRuleMenu = new QMenu(tr("&Rules"), this);
  FRuleMenu->setObjectName(QStringLiteral("miRules"));
  FRuleMenu->addAction(FActions["acAppendRule"]);
  FRuleMenu->addSeparator();
  FRuleMenu->addAction(FActions["acEditRule"]);
  menuBar()->insertMenu(before, FRuleMenu);
  connect(edit, &QMenu::aboutToShow, this, [this] { UpdateActionsAndMenus(); });
  connect(FRuleMenu, &QMenu::aboutToShow, this, [this] { UpdateActionsAndMenus(); });

  auto* popup = new QMenu(this);
  popup->setObjectName(QStringLiteral("pmRules"));
  popup->addAction(FActions["acInsertRule"]);
  popup->addSeparator();
  popup->addAction(FActions["acEditRule"]);
  popup->addSeparator();
  popup->addAction(FActions["acCopyRule"]);
  popup->addAction(FActions["acPasteInsertRule"]);
  connect(FTree, &TRuleTreeView::ContextMenuAsked, this, [this, popup](uint32_t, uint32_t streamID, const QPoint& pos) {
    if (streamID != 0) return;
    UpdateActionsAndMenus();
    popup->exec(pos);
  });
  // The selection decides what the rule commands offer.
  connect(FTree->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateActionsAndMenus(); });

  QToolBar* bar = findChild<QToolBar*>(QStringLiteral("tbrMain"));
  if (bar != nullptr) {
    bar->addSeparator();
    bar->addAction(FActions["acAppendRule"]);
    bar->addAction(FActions["acEditRule"]);
  }
}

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

void TfmGUIMain::BuildTree() {
  FTree = new TRuleTreeView(this);
  FModel = new TRuleTreeModel(FCtrl, this);
  FModel->SetIcons({LoadIcon(QStringLiteral("rule-in")), LoadIcon(QStringLiteral("rule-out")),
                    LoadIcon(QStringLiteral("rule-both")), LoadIcon(QStringLiteral("rule-in-off")),
                    LoadIcon(QStringLiteral("rule-out-off")), LoadIcon(QStringLiteral("rule-both-off"))});
  FProxy = new TRuleTreeSortProxy(this);
  FProxy->setSourceModel(FModel);
  FTree->setModel(FProxy);
  FTree->setSortingEnabled(true);
  FTree->ClearSort();
  FTree->setItemDelegateForColumn(rcThroughput, new TThroughputDelegate(FCtrl, FTree));
  FTree->setItemDelegateForColumn(rcQuotaUsage, new TGaugeDelegate(FTree));
  connect(FTree, &TRuleTreeView::RuleDropped, this, [this](uint32_t dragged, uint32_t target, TDropPosition position) {
    RunGuarded([&] { MoveDroppedRule(dragged, target, position); });
  });
  setCentralWidget(FTree);
}

void TfmGUIMain::ApplyLoadedState() {
  // Window place: centred at the declared size on a first start; a minimized window opens normal.
  resize(DeclaredWindowSize);
  if (FState.Bounds) {
    setGeometry(*FState.Bounds);
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
  if (FState.WindowState == 2) setWindowState(windowState() | Qt::WindowMaximized);

  QHeaderView* header = FTree->header();
  const auto& columns = RuleTreeColumns();
  for (int i = 0; i < static_cast<int>(columns.size()) && i < static_cast<int>(FState.Columns.size()); ++i) {
    const TColumnState& column = FState.Columns[static_cast<size_t>(i)];
    if (column.Width > 0) header->resizeSection(i, column.Width);
  }
  // Positions in order of their target place, so each move lands where it was saved.
  std::vector<std::pair<int, int>> places;
  for (int i = 0; i < static_cast<int>(FState.Columns.size()) && i < rcColumnCount; ++i)
    places.emplace_back(FState.Columns[static_cast<size_t>(i)].Position, i);
  std::sort(places.begin(), places.end());
  for (const auto& [position, logical] : places) {
    if (position < 0 || position >= rcColumnCount) continue;
    const int from = header->visualIndex(logical);
    if (from != position) header->moveSection(from, position);
  }
  for (QAction* item : FColumnsMenu->actions()) {
    const int index = item->data().toInt();
    if (index < static_cast<int>(FState.Columns.size())) {
      const QSignalBlocker block(item);
      item->setChecked(FState.Columns[static_cast<size_t>(index)].Visible);
    }
  }
  ApplyColumnVisibility();

  const char* interval = FState.AutoRefreshInterval == 10   ? "acAutoRefresh10Sec"
                         : FState.AutoRefreshInterval == 30 ? "acAutoRefresh30Sec"
                         : FState.AutoRefreshInterval == 60 ? "acAutoRefresh60Sec"
                                                            : "acAutoRefreshOff";
  FActions[interval]->setChecked(true);
  FCtrl.Settings().RecvColor = FState.RecvColor;
  FCtrl.Settings().SendColor = FState.SendColor;
  FCtrl.Settings().OneWayColor = FState.OneWayColor;
  FCtrl.Settings().InactiveColor = FState.InactiveColor;
}

void TfmGUIMain::ApplyColumnVisibility() {
  QHeaderView* header = FTree->header();
  for (QAction* item : FColumnsMenu->actions()) header->setSectionHidden(item->data().toInt(), !item->isChecked());
}

void TfmGUIMain::SaveStateNow() {
  FState.WindowState = isMinimized() ? 1 : isMaximized() ? 2 : 0;
  if (FState.WindowState == 0) FState.Bounds = geometry();
  QHeaderView* header = FTree->header();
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
  FSettings.sync();
  FStateSaved = true;
}

void TfmGUIMain::closeEvent(QCloseEvent* event) {
  SaveStateNow();
  QMainWindow::closeEvent(event);
}

int TfmGUIMain::AutoRefreshInterval() const {
  if (FActions["acAutoRefresh10Sec"]->isChecked()) return 10;
  if (FActions["acAutoRefresh30Sec"]->isChecked()) return 30;
  if (FActions["acAutoRefresh60Sec"]->isChecked()) return 60;
  return 0;
}

void TfmGUIMain::SetReceiveSendCaptions() {
  const auto& settings = FCtrl.Settings();
  const QString recv = settings.RecvLabel().empty() ? QStringLiteral("Received") : FromStd(settings.RecvLabel());
  const QString send = settings.SendLabel().empty() ? QStringLiteral("Sent") : FromStd(settings.SendLabel());
  FModel->setHeaderData(rcReceived, Qt::Horizontal, recv);
  FModel->setHeaderData(rcSent, Qt::Horizontal, send);
  const auto items = FColumnsMenu->actions();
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

void TfmGUIMain::UpdateCounts() { FStatusCounts->setText(FCtrl.Client().IsConnected() ? CountsText() : QString()); }

void TfmGUIMain::UpdateActionsAndMenus() {
  TActionContext context;
  context.Connected = FCtrl.Client().IsConnected();
  context.LimitedAccess = context.Connected && FCtrl.Settings().IsLimitedAccess();
  context.LimitedRights = FCtrl.Settings().LimitedEnabledSet();
  const size_t selectedRules = SelectedRuleIDs().size();
  context.SingleRuleSelected = selectedRules == 1;
  context.MultipleRulesSelected = selectedRules > 1;
  context.CanPasteRule = context.Connected && FRuleCommands->CanPaste();
  for (auto it = FActions.cbegin(); it != FActions.cend(); ++it) {
    const TActionState state = ActionState(it.key().toStdString(), context);
    it.value()->setVisible(state.Visible);
    it.value()->setEnabled(state.Visible && state.Enabled);
  }
  // A top-level menu whose items are all hidden or separators is hidden itself.
  for (QAction* menuAction : menuBar()->actions()) {
    QMenu* menu = menuAction->menu();
    if (menu == nullptr) continue;
    bool any = false;
    for (QAction* item : menu->actions())
      if (!item->isSeparator() && item->isVisible()) any = true;
    menuAction->setVisible(any);
  }
  for (QAction* item : FColumnsMenu->actions()) item->setEnabled(true);
}

bool TfmGUIMain::ConnectTo(const QString& host, const QString& password) {
  TGUIHttpClient& client = FCtrl.Client();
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
    FCtrl.FetchSettings();
  } catch (...) {
    restore();
    throw;
  }
  SetReceiveSendCaptions();
  UpdateActionsAndMenus();
  const std::string engineVersion = FCtrl.Settings().GetVersionString();
  if (engineVersion != ConsoleVersion) {
    restore();
    TDialogMessage::Warning(General::Format(
        "You are trying to connect to a different version of %s. \r\n\r\nThe bandwidth control service version is "
        "%s while the management console version is %s. \r\n\r\nPlease update your installation to the newest "
        "version.",
        "Pacewell", engineVersion.c_str(), ConsoleVersion.c_str()));
    return false;
  }
  try {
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
  FModel->Refresh();
  UpdateCounts();
}

void TfmGUIMain::MoveDroppedRule(uint32_t draggedID, uint32_t targetID, TDropPosition position) {
  const auto move = RuleDropMove(FModel->RuleOrder(), draggedID, targetID, position);
  if (!move) return;
  FCtrl.Execute(Common::TXMLCommand::XmlMoveRule, {{"sid", move->SourceID}, {"tid", move->TargetID}});
  ReloadRules();
}

void TfmGUIMain::CheckBridgeWarnings() {
  if (FCtrl.Bridges().Count() == 0) return;
  if (FCtrl.Settings().FilterUsed())
    TDialogMessage::Warning(
        "You have both the LAN traffic filter turned on and one or more bridges configured. These feature should "
        "not be used together. Please turn off the LAN traffic filter as otherwise the bridge may not work correctly.");
  for (const auto& rule : FCtrl.Rules()) {
    if (rule->AdapterID() == 0 && !rule->RateValue().IsBlocked()) {
      TDialogMessage::Warning(General::Format(
          "You are using bridging and the rule '%s' is configured to apply on all interfaces. It is not recommended "
          "to do so as that may cause double packet processing and lower the performance. Please choose a specific "
          "network interface in this rule.",
          rule->Name().c_str()));
      break;
    }
  }
}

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
  dialog.cmbHostName->setCurrentIndex(FState.RecentHosts.indexOf(FState.LastUsedHost));
  if (dialog.cmbHostName->currentIndex() < 0) dialog.cmbHostName->setEditText(FState.LastUsedHost);
  if (FState.AutoConnect) {
    dialog.cbAutoConnect->setChecked(true);
    dialog.lePassword->setText(FState.SavedPassword);
  }
  if (!ExecLogin(dialog)) return;
  const QString host = dialog.cmbHostName->currentText().trimmed();
  const QString password = dialog.lePassword->text();
  if (!ConnectTo(host, password)) return;
  RememberHost(FState, host);
  FState.AutoConnect = dialog.cbAutoConnect->isChecked();
  FState.SavedPassword = password;
}

void TfmGUIMain::MainTimerTick() {
  if (FInTimer) return;
  FInTimer = true;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FInTimer};
  UpdateStatus();
  ++FTimerTicks;
  const int interval = AutoRefreshInterval();
  // Nothing reloads while disconnected, while the window is hidden, minimized or not the active one,
  // while the user drags a rule or has a context menu open, or while a message box is up.
  if (interval != 0 && FTimerTicks % interval == 0 && FCtrl.Client().IsConnected() && isVisible() && !isMinimized() &&
      isActiveWindow() && !FTree->IsBusy() && !TDialogMessage::IsShowing())
    ReloadRules();
}

}  // namespace GUI
