/*
 * Builds the usage dialog of one rule: four tabs whose views read the models of a single
 * TRuleUsage, held in FUsage. Showing the dialog, changing the tab, the toolbar actions and a
 * one-second timer all lead to calls on FUsage, mostly wrapped in RunGuarded. Afterwards
 * UpdateChart and UpdateActions bring the chart and the enabled actions back in line with its
 * state. Nothing is loaded before the first show, which activates the current tab and starts the
 * timer.
 */
#include "gui/RuleUsage.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QToolBar>
#include <QVBoxLayout>

#include "console/Colors.h"
#include "console/QuotaInput.h"
#include "console/Validator.h"
#include "gui/Chart.h"
#include "gui/Guard.h"
#include "gui/Main.h"
#include "gui/ObjEditors.h"
#include "gui/RuleTree.h"
#include "gui/UIHelpers.h"

namespace GUI {

namespace {

// The widths are only stored as a property here, in units for 96 dpi, because the header has no
// sections until a model is set. ApplyWidths reads them back later.
QTreeView* NewTree(const char* name, QWidget* parent, const std::vector<int>& widths, qreal scale) {
  auto* tree = new QTreeView(parent);
  tree->setObjectName(QString::fromLatin1(name));
  tree->setUniformRowHeights(true);
  tree->setRootIsDecorated(false);
  tree->setAllColumnsShowFocus(true);
  tree->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree->header()->setStretchLastSection(false);
  tree->setProperty("declaredWidths", QVariant::fromValue(QList<int>(widths.begin(), widths.end())));
  tree->setProperty("scale", scale);
  return tree;
}

// The declared widths; the first column then takes what the window gives beyond them, so that
// no empty strip is left beside the last one.
void ApplyWidths(QTreeView* tree, bool stretchFirst = true) {
  // Must run after setModel, since resizeSection needs existing columns. At 120 dpi the scale is
  // 1.25, so a declared 100 becomes 125 pixels.
  const QList<int> widths = tree->property("declaredWidths").value<QList<int>>();
  const qreal scale = tree->property("scale").toReal();
  for (int i = 0; i < widths.size(); ++i) tree->header()->resizeSection(i, qRound(widths[i] * scale));
  // In stretch mode the header computes this column's width itself, so the declared width of
  // column 0 no longer counts.
  if (stretchFirst) tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
}

// The bar does not take ownership of the actions. They belong to the dialog, so one action can sit
// in a toolbar and a context menu and share its enabled state.
QToolBar* NewToolBar(QWidget* parent, const QList<QAction*>& actions) {
  auto* bar = new QToolBar(parent);
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  bar->setIconSize(QSize(16, 16));
  for (QAction* action : actions) bar->addAction(action);
  return bar;
}

// An empty label is replaced by the translated fallback: "Rule %1" with no label and "Received"
// gives "Rule Received" when untranslated. A label from the settings is inserted untranslated.
QString SeriesTitle(const char* pattern, const std::string& label, const char* fallback) {
  return QObject::tr(pattern).arg(label.empty() ? QObject::tr(fallback) : QString::fromStdString(label));
}

}  // namespace

// FUsage is created before any widget because the views below are attached to the models it owns.
TfmRuleUsage::TfmRuleUsage(TCtrl& ctrl, uint32_t ruleID, QWidget* parent)
    : QDialog(parent), FCtrl(ctrl), FUsage(std::make_unique<TRuleUsage>(ctrl, ruleID)) {
  setObjectName(QStringLiteral("fmRuleUsage"));
  setWindowTitle(FUsage->Caption());
  const qreal scale = logicalDpiX() / 96.0;
  const TGUISettings& settings = ctrl.Settings();

  auto makeAction = [this](const char* name, const QString& caption, const QString& hint) {
    auto* action = new QAction(caption, this);
    action->setObjectName(QString::fromLatin1(name));
    action->setToolTip(hint);
    return action;
  };
  acSaveStreams = makeAction("acSaveStreams", tr("Save"), tr("Save to a file"));
  acSaveUsage = makeAction("acSaveUsage", tr("Save"), tr("Save to a file"));
  acRefreshStreams = makeAction("acRefreshStreams", tr("Refresh"), tr("Refresh view"));
  acRefreshUsage = makeAction("acRefreshUsage", tr("Refresh"), tr("Refresh view"));
  acResetStream = makeAction("acResetStream", tr("Reset Usage"), tr("Reset stream usage data"));
  acAddQuotaBoost = makeAction("acAddQuotaBoost", tr("Add Boost"), tr("Add allowance to the quota"));
  acDelQuotaBoost = makeAction("acDelQuotaBoost", tr("Delete Boost"), tr("Delete added allowance from the quota"));

  pcUsage = new QTabWidget(this);
  pcUsage->setObjectName(QStringLiteral("pcUsage"));

  // ---- General ----
  tsGeneral = new QWidget(pcUsage);
  tsGeneral->setObjectName(QStringLiteral("tsGeneral"));
  ctThroughput = new TRateChart(tsGeneral);
  ctThroughput->setObjectName(QStringLiteral("ctThroughput"));
  const QColor recv = StoredColorToQColor(settings.RecvColor, palette());
  const QColor send = StoredColorToQColor(settings.SendColor, palette());
  FCsRecvRule = ctThroughput->AddSeries(SeriesTitle("Rule %1", settings.RecvLabel(), "Received"), recv);
  FCsSendRule = ctThroughput->AddSeries(SeriesTitle("Rule %1", settings.SendLabel(), "Sent"), send);
  FCsRecvStream =
      ctThroughput->AddSeries(SeriesTitle("Stream %1", settings.RecvLabel(), "Received"), recv, Qt::DotLine);
  FCsSendStream = ctThroughput->AddSeries(SeriesTitle("Stream %1", settings.SendLabel(), "Sent"), send, Qt::DotLine);
  // The stream curves stay hidden until UpdateChart finds a selection that calls for them. They
  // share the rule's colours and differ by their dotted line.
  ctThroughput->SetSeriesVisible(FCsRecvStream, false);
  ctThroughput->SetSeriesVisible(FCsSendStream, false);
  ctThroughput->setMinimumHeight(qRound(190 * scale));

  stGeneral = NewTree("stGeneral", tsGeneral, {260, 100, 100, 100}, scale);
  // Replaces the single selection from NewTree, so that a reset can take several streams at once.
  stGeneral->setSelectionMode(QAbstractItemView::ExtendedSelection);
  stGeneral->setSortingEnabled(true);
  stGeneral->setContextMenuPolicy(Qt::CustomContextMenu);
  // The proxy sorts without touching the source model, so a row number in this view is not a row
  // number in StreamsModel. SelectedStreamIDs therefore reads IDs through a role.
  FStreamsProxy = new TUsageStreamsSortProxy(this);
  FStreamsProxy->setSourceModel(&FUsage->StreamsModel());
  stGeneral->setModel(FStreamsProxy);
  ApplyWidths(stGeneral);
  stGeneral->sortByColumn(TUsageStreamsModel::colStream, Qt::AscendingOrder);

  pmFrequency = new QMenu(this);
  pmFrequency->setObjectName(QStringLiteral("pmFrequency"));
  // An action group is exclusive by default, so choosing one pace unchecks the previous one.
  auto* frequencies = new QActionGroup(this);
  for (int seconds : {0, 10, 30, 60}) {
    QAction* action = pmFrequency->addAction(seconds == 0 ? tr("Off") : tr("Every %1 seconds").arg(seconds));
    action->setCheckable(true);
    action->setData(seconds);
    frequencies->addAction(action);
    // The triggered signal comes from the user's choice and not from setChecked, so
    // SetRefreshFrequency can set the check marks without calling itself again.
    connect(action, &QAction::triggered, this, [this, seconds] { SetRefreshFrequency(seconds); });
  }
  auto* generalBar = NewToolBar(tsGeneral, {acSaveStreams});
  btnRefreshStreams = new QToolButton(generalBar);
  btnRefreshStreams->setObjectName(QStringLiteral("btnRefreshStreams"));
  btnRefreshStreams->setDefaultAction(acRefreshStreams);
  btnRefreshStreams->setMenu(pmFrequency);
  // A click on the button refreshes, while its arrow opens the menu with the paces.
  btnRefreshStreams->setPopupMode(QToolButton::MenuButtonPopup);
  generalBar->addWidget(btnRefreshStreams);
  generalBar->addAction(acResetStream);
  pmStreams = new QMenu(this);
  pmStreams->addAction(acResetStream);

  auto* general = new QVBoxLayout(tsGeneral);
  general->addWidget(generalBar);
  general->addWidget(ctThroughput, 2);
  general->addWidget(stGeneral, 3);

  // ---- Usage ----
  tsUsage = new QWidget(pcUsage);
  tsUsage->setObjectName(QStringLiteral("tsUsage"));
  stUsage = NewTree("stUsage", tsUsage, {256, 100, 100, 100}, scale);
  stUsage->setSortingEnabled(true);
  stUsage->setRootIsDecorated(FUsage->Tracking());
  FDaysProxy = new TUsageDaysSortProxy(this);
  FDaysProxy->setSourceModel(&FUsage->DaysModel());
  stUsage->setModel(FDaysProxy);
  ApplyWidths(stUsage);
  auto* usage = new QVBoxLayout(tsUsage);
  usage->addWidget(NewToolBar(tsUsage, {acSaveUsage, acRefreshUsage}));
  usage->addWidget(stUsage, 1);

  // ---- Quota ----
  tsQuota = new QWidget(pcUsage);
  tsQuota->setObjectName(QStringLiteral("tsQuota"));
  gbQuotaInfo = new QGroupBox(tr("Quota info"), tsQuota);
  lbQuotaType = new QLabel(QStringLiteral("---"), gbQuotaInfo);
  lbQuotaType->setObjectName(QStringLiteral("lbQuotaType"));
  lbQuotaExpires = new QLabel(QStringLiteral("---"), gbQuotaInfo);
  lbQuotaExpires->setObjectName(QStringLiteral("lbQuotaExpires"));
  auto* info = new QFormLayout(gbQuotaInfo);
  info->addRow(tr("Type"), lbQuotaType);
  info->addRow(tr("Expires"), lbQuotaExpires);
  stQuota = NewTree("stQuota", tsQuota, {456, 100}, scale);
  stQuota->setSortingEnabled(true);
  // Sorting goes by UsageSortRole instead of the displayed text.
  auto* quotaProxy = new QSortFilterProxyModel(this);
  quotaProxy->setSortRole(UsageSortRole);
  quotaProxy->setSourceModel(&FUsage->QuotaModel());
  stQuota->setModel(quotaProxy);
  // The delegate asks for TRuleTreeModel::GaugeRole through the proxy; cells that give no gauge
  // value there are drawn as text. The view does not own its delegate, so the parent argument is
  // what frees it.
  stQuota->setItemDelegateForColumn(TUsageQuotaModel::colUsed, new TGaugeDelegate(stQuota));
  ApplyWidths(stQuota);
  auto* quota = new QVBoxLayout(tsQuota);
  quota->addWidget(gbQuotaInfo);
  quota->addWidget(stQuota, 1);

  // ---- Quota Boost ----
  tsQuotaBoost = new QWidget(pcUsage);
  tsQuotaBoost->setObjectName(QStringLiteral("tsQuotaBoost"));
  lvQuotaBoost = NewTree("lvQuotaBoost", tsQuotaBoost, {200, 120, 200}, scale);
  lvQuotaBoost->header()->setStretchLastSection(true);
  lvQuotaBoost->setToolTip(tr("Add allowance to the quota"));
  lvQuotaBoost->setContextMenuPolicy(Qt::CustomContextMenu);
  // This view has no proxy, so its rows are the model's rows. SelectedBoostRow and DeleteBoost
  // depend on that: with a sorting proxy in between, the row would have to be mapped back first.
  lvQuotaBoost->setModel(&FUsage->BoostsModel());
  // The last column already takes the spare width here, so the first keeps its declared one.
  ApplyWidths(lvQuotaBoost, false);
  pmBoosts = new QMenu(this);
  pmBoosts->addAction(acAddQuotaBoost);
  pmBoosts->addAction(acDelQuotaBoost);
  auto* boosts = new QVBoxLayout(tsQuotaBoost);
  boosts->addWidget(NewToolBar(tsQuotaBoost, {acAddQuotaBoost, acDelQuotaBoost}));
  boosts->addWidget(lvQuotaBoost, 1);

  pcUsage->addTab(tsGeneral, tr("General"));
  pcUsage->addTab(tsUsage, tr("Usage"));
  pcUsage->addTab(tsQuota, tr("Quota"));
  pcUsage->addTab(tsQuotaBoost, tr("Quota Boost"));

  btnOK = new QPushButton(tr("&OK"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(btnOK);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pcUsage, 1);
  layout->addLayout(bottom);
  resize(qRound(620 * scale), qRound(560 * scale));

  connect(acRefreshStreams, &QAction::triggered, this, [this] { RunRefreshStreams(); });
  connect(acRefreshUsage, &QAction::triggered, this, [this] { RunRefreshUsage(); });
  connect(acResetStream, &QAction::triggered, this, [this] { RunResetStreams(); });
  connect(acAddQuotaBoost, &QAction::triggered, this, [this] { RunAddBoost(); });
  connect(acDelQuotaBoost, &QAction::triggered, this, [this] { RunDeleteBoost(); });
  connect(acSaveStreams, &QAction::triggered, this,
          [this] { RunGuarded([&] { SaveToReport(*stGeneral, windowTitle(), FCtrl.Settings(), UsageValueRole); }); });
  connect(acSaveUsage, &QAction::triggered, this,
          [this] { RunGuarded([&] { SaveToReport(*stUsage, windowTitle(), FCtrl.Settings(), UsageValueRole); }); });
  // setModel gives a view a new selection model, so these connections must come after it and would
  // be lost if another model were set later.
  connect(stGeneral->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    UpdateChart();
    UpdateActions();
  });
  connect(lvQuotaBoost->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateActions(); });
  // For a scroll area the requested position is in viewport coordinates, hence the mapping through
  // the viewport and not the tree itself.
  connect(stGeneral, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { pmStreams->popup(stGeneral->viewport()->mapToGlobal(at)); });
  connect(lvQuotaBoost, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { pmBoosts->popup(lvQuotaBoost->viewport()->mapToGlobal(at)); });
  // Until the first show a tab change loads nothing; showEvent then activates whichever tab is
  // current.
  connect(pcUsage, &QTabWidget::currentChanged, this, [this](int index) {
    if (FShown) ActivateTab(index);
  });
  // Whether saving is possible depends on the row counts of these two models, so changes in them
  // update the actions whoever caused them.
  for (QAbstractItemModel* model : {static_cast<QAbstractItemModel*>(&FUsage->StreamsModel()),
                                    static_cast<QAbstractItemModel*>(&FUsage->DaysModel())}) {
    connect(model, &QAbstractItemModel::rowsInserted, this, [this] { UpdateActions(); });
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { UpdateActions(); });
    connect(model, &QAbstractItemModel::modelReset, this, [this] { UpdateActions(); });
  }

  tmRealTimeData = new QTimer(this);
  tmRealTimeData->setObjectName(QStringLiteral("tmRealTimeData"));
  // The tick is fixed at one second; the chosen pace is handed to FUsage with each tick, so
  // changing it needs no timer restart.
  tmRealTimeData->setInterval(1000);
  connect(tmRealTimeData, &QTimer::timeout, this, [this] { TimerTick(); });

  // RunAddBoost asks through this replaceable callback. Cancelling returns false before amount or
  // comment is written.
  AskBoost = [this](Common::TVolumeThreshold& amount, std::string& comment) {
    TfmQuotaBoostAdd dialog(this);
    if (dialog.exec() != QDialog::Accepted) return false;
    dialog.ReadThreshold(amount);
    comment = dialog.leComment->text().toStdString();
    return true;
  };

  // The main window's automatic refresh sets the pace; the Refresh button's menu changes it here.
  int frequency = 0;
  // Climbs the parent chain to the nearest main window. Without one the frequency stays 0, which
  // is "Off".
  for (QWidget* owner = parent; owner != nullptr; owner = owner->parentWidget())
    if (auto* main = qobject_cast<TfmGUIMain*>(owner)) {
      frequency = main->AutoRefreshInterval();
      break;
    }
  // Needs the filled pmFrequency menu, whose entries it checks.
  SetRefreshFrequency(frequency);
  acResetStream->setVisible(FUsage->ResetVisible());
  UpdateActions();
}

TfmRuleUsage::~TfmRuleUsage() = default;

void TfmRuleUsage::SetRefreshFrequency(int seconds) {
  // Zero and negative values both mean off. A pace the menu does not offer, such as 45, is kept,
  // but no entry is then checked.
  FFrequency = seconds > 0 ? seconds : 0;
  for (QAction* action : pmFrequency->actions()) action->setChecked(action->data().toInt() == FFrequency);
}

// Returns IDs instead of indexes, so the result stays usable when a reload replaces the rows. It
// is empty when nothing is selected.
std::vector<uint32_t> TfmRuleUsage::SelectedStreamIDs() const {
  std::vector<uint32_t> ids;
  for (const QModelIndex& index : stGeneral->selectionModel()->selectedRows())
    ids.push_back(index.data(UsageStreamIDRole).toUInt());
  return ids;
}

// Gives the row in the boost list, or -1 when none is selected; callers turn the sign into the
// "has selection" argument of CanDeleteBoost.
int TfmRuleUsage::SelectedBoostRow() const {
  const QModelIndexList rows = lvQuotaBoost->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

// Recomputes every action from the current state and keeps nothing of its own, so it can be called
// at any time and as often as needed. Saving asks only for loaded rows, not for a connection.
void TfmRuleUsage::UpdateActions() {
  const bool connected = FUsage->CanRefresh();
  acSaveStreams->setEnabled(FUsage->StreamsModel().Count() > 0);
  acSaveUsage->setEnabled(FUsage->DaysModel().DayCount() > 0);
  // After a failure stopped the automatic refresh, Refresh is how it starts again: it stays
  // available even when the failure ended the session.
  acRefreshStreams->setEnabled(connected || FUsage->AutoRefreshStopped());
  acRefreshUsage->setEnabled(connected);
  acResetStream->setEnabled(FUsage->CanReset(SelectedStreamIDs().size()));
  acAddQuotaBoost->setEnabled(FUsage->CanAddBoost());
  acDelQuotaBoost->setEnabled(FUsage->CanDeleteBoost(SelectedBoostRow() >= 0));
}

void TfmRuleUsage::UpdateChart() {
  const TUsageChart chart = UsageChart(FUsage->Streams(), SelectedStreamIDs());
  ctThroughput->SetSeriesVisible(FCsRecvStream, chart.ShowStream);
  ctThroughput->SetSeriesVisible(FCsSendStream, chart.ShowStream);
  // Hidden series keep their old samples, which do no harm because they are loaded afresh before
  // being shown with a new selection.
  if (chart.ShowStream) {
    ctThroughput->LoadSamples(FCsRecvStream, chart.StreamRecv);
    ctThroughput->LoadSamples(FCsSendStream, chart.StreamSend);
  }
  ctThroughput->LoadSamples(FCsRecvRule, chart.RuleRecv);
  ctThroughput->LoadSamples(FCsSendRule, chart.RuleSend);
  // The axis is scaled from the rule's samples alone, so selecting a stream does not change the
  // scale.
  ctThroughput->ScaleRateAxis(FCtrl.Settings(), chart.RuleRecv, chart.RuleSend);
}

void TfmRuleUsage::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog that is hidden and shown again comes here once more, but the first load and the timer
  // start happen only once.
  if (FShown) return;
  FShown = true;
  ActivateTab(pcUsage->currentIndex());
  tmRealTimeData->start();
}

// Each visit to a tab loads its data again. The page is compared by widget, so the order of the
// tabs can change without touching this method.
void TfmRuleUsage::ActivateTab(int index) {
  QWidget* page = pcUsage->widget(index);
  if (page == tsGeneral) {
    RunRefreshStreams();
  } else if (page == tsUsage) {
    RunRefreshUsage();
  } else if (page == tsQuota) {
    RunGuarded([&] {
      // A quota ID of 0 means there is nothing to load, yet the default sort is still applied.
      if (FUsage->QuotaID() != 0) FUsage->LoadQuota();
      // The default sort is applied once, so the user's own choice survives later visits. If
      // LoadQuota throws, the flag stays false and the next visit tries again.
      if (!FQuotaSorted) {
        FQuotaSorted = true;
        stQuota->sortByColumn(TUsageQuotaModel::colUsed, Qt::DescendingOrder);
      }
    });
    lbQuotaType->setText(QString::fromStdString(FUsage->QuotaTypeText()));
    lbQuotaExpires->setText(QString::fromStdString(FUsage->QuotaExpiresText()));
  } else if (page == tsQuotaBoost) {
    RunGuarded([&] { FUsage->LoadBoosts(); });
  }
  UpdateActions();
}

void TfmRuleUsage::RunRefreshStreams() {
  RunGuarded([&] { FUsage->RefreshStreams(); });
  UpdateChart();
  UpdateActions();
}

void TfmRuleUsage::RunRefreshUsage() {
  RunGuarded([&] {
    stUsage->setRootIsDecorated(FUsage->Tracking());
    FUsage->LoadUsage();
    // Newest days come first by default, on the first successful load only; after that the order
    // the user picked is kept.
    if (!FUsageSorted) {
      FUsageSorted = true;
      stUsage->sortByColumn(TUsageDaysModel::colDate, Qt::DescendingOrder);
    }
  });
  UpdateActions();
}

void TfmRuleUsage::RunResetStreams() {
  // The IDs are copied before the reset, which may change the rows and with them the selection.
  const std::vector<uint32_t> selected = SelectedStreamIDs();
  if (!FUsage->CanReset(selected.size())) return;
  RunGuarded([&] { FUsage->ResetStreams(selected); });
  UpdateChart();
  UpdateActions();
}

void TfmRuleUsage::RunAddBoost() {
  if (!FUsage->CanAddBoost()) return;
  Common::TVolumeThreshold amount;
  std::string comment;
  // The callback blocks while its dialog is open; a missing callback counts as a cancel.
  if (!AskBoost || !AskBoost(amount, comment)) return;
  RunGuarded([&] { FUsage->AddBoost(amount, comment); });
  UpdateActions();
}

void TfmRuleUsage::RunDeleteBoost() {
  // With no selection the row is -1, and CanDeleteBoost is told so before the row is used.
  const int row = SelectedBoostRow();
  if (!FUsage->CanDeleteBoost(row >= 0)) return;
  RunGuarded([&] { FUsage->DeleteBoost(row); });
  UpdateActions();
}

void TfmRuleUsage::TimerTick() {
  // Ticks that come while a message box of this window is open wait for it.
  if (TDialogMessage::IsShowing()) return;
  // The stop flag is remembered because a tick can change it without loading anything, for example
  // when a refresh fails. Actions are then updated on a load or a change of the flag, not every
  // second.
  const bool wasStopped = FUsage->AutoRefreshStopped();
  // The second argument tells whether the General tab is in front, the one that shows the streams.
  const bool loaded = FUsage->TimerTick(FFrequency, pcUsage->currentWidget() == tsGeneral);
  if (loaded) UpdateChart();
  if (loaded || wasStopped != FUsage->AutoRefreshStopped()) UpdateActions();
}

// Blocks until the dialog closes, and the dialog with its TRuleUsage is destroyed on return. The
// parent also matters for the refresh pace, which the constructor looks up through it.
void ShowRuleUsage(TCtrl& ctrl, uint32_t ruleID, QWidget* parent) {
  TfmRuleUsage usage(ctrl, ruleID, parent);
  usage.exec();
}

}  // namespace GUI
