/*
 * Provides two floating windows: a usage tree whose days load their contents on expansion, and a
 * live list of streams with two rate charts. In the first, the view shows a sort proxy over the
 * model, and indexes from the view must be mapped back before the model can use them. In the
 * second, FAuto runs the refreshes, started by the Refresh action or by a one-second timer, and
 * reports back through OnChanged, which redraws everything in UpdateView. There, row i of the
 * model, series i of both charts and colour i belong together.
 */
#include "gui/ReportUsage.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QSplitter>
#include <QVBoxLayout>

#include <array>

#include "console/Validator.h"
#include "gui/Guard.h"
#include "gui/UIHelpers.h"

namespace GUI {

namespace {

// The button copies the action's caption and hint once and afterwards follows only its enabled
// state. That starting state is not copied, so the button has to be made before the action is
// first disabled.
QPushButton* ActionButton(QWidget* parent, const char* name, QAction* action) {
  auto* button = new QPushButton(action->text(), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setToolTip(action->toolTip());
  QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
  QObject::connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
  return button;
}

// A line under the view that says what the view leaves out or why it no longer changes.
QLabel* NoticeLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("lbNotice"));
  label->setWordWrap(true);
  // palette() gives a read-only reference, so a copy is changed and set back on the label.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(0xa0, 0x1c, 0x1c));
  label->setPalette(palette);
  label->hide();
  return label;
}

QAction* MakeAction(QWidget* owner, const char* name, const QString& caption, const QString& hint) {
  auto* action = new QAction(caption, owner);
  action->setObjectName(QString::fromLatin1(name));
  action->setToolTip(hint);
  return action;
}

// Ten lines a reader tells apart, in the order the busiest streams take them.
const std::array<QColor, LiveUsageRows> SeriesColours = {
    QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c), QColor(0xff, 0x7f, 0x0e),
    QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b), QColor(0xe3, 0x77, 0xc2), QColor(0x7f, 0x7f, 0x7f),
    QColor(0xbc, 0xbd, 0x22), QColor(0x17, 0xbe, 0xcf)};

// Refresh stays at hand while there is an engine to ask: after a failed command the session counts
// as ended, and Refresh is how the user tries again.
bool CanRefresh(TCtrl& ctrl) { return !ctrl.Client().Host().empty(); }

}  // namespace

void ShowUsageReport(TCtrl& ctrl) { TfmBaseFloating::ShowFloating<TfmReportUsageGlobal>(ctrl); }

void ShowLiveUsageMonitor(TCtrl& ctrl) { TfmBaseFloating::ShowFloating<TfmReportUsageRealTime>(ctrl); }

// ---- the usage report ----

TfmReportUsageGlobal::TfmReportUsageGlobal(TCtrl& ctrl, QWidget* parent) : TfmBaseFloating(parent), FCtrl(ctrl) {
  setObjectName(QStringLiteral("fmReportUsageGlobal"));
  setWindowTitle(tr("Usage Report"));

  FModel = new TUsageReportModel(ctrl, this);
  FProxy = new TUsageReportSortProxy(this);
  // The view sees the proxy, while loading, counting and level checks go to FModel directly.
  FProxy->setSourceModel(FModel);

  acRefresh = MakeAction(this, "acRefresh", tr("Refresh"), tr("Refresh view"));
  acSave = MakeAction(this, "acSave", tr("Save..."), tr("Save to a file"));
  connect(acRefresh, &QAction::triggered, this, [this] { RunRefresh(); });
  // RunSave does not catch anything itself; the guard is here, and a direct caller has to deal
  // with its exceptions.
  connect(acSave, &QAction::triggered, this, [this] { RunGuarded([this] { RunSave(); }); });

  stUsage = new QTreeView(this);
  stUsage->setObjectName(QStringLiteral("stUsage"));
  stUsage->setUniformRowHeights(true);
  stUsage->setSelectionBehavior(QAbstractItemView::SelectRows);
  stUsage->setEditTriggers(QAbstractItemView::NoEditTriggers);
  stUsage->setModel(FProxy);
  stUsage->setSortingEnabled(true);
  // Puts the newest day first until the user clicks another header.
  stUsage->sortByColumn(TUsageReportModel::ucDate, Qt::DescendingOrder);
  QHeaderView* header = stUsage->header();
  header->setStretchLastSection(false);
  // The date column takes the space the fixed-width figures leave; the last section must not
  // stretch as well.
  header->setSectionResizeMode(TUsageReportModel::ucDate, QHeaderView::Stretch);
  for (int column = TUsageReportModel::ucRecv; column < TUsageReportModel::ucColumnCount; ++column)
    header->resizeSection(column, 110);
  connect(stUsage, &QTreeView::expanded, this, &TfmReportUsageGlobal::Expanded);

  lbNotice = NoticeLabel(this);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ActionButton(this, "btnRefresh", acRefresh));
  buttons->addWidget(ActionButton(this, "btnSave", acSave));
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->addLayout(buttons);
  layout->addWidget(stUsage, 1);
  layout->addWidget(lbNotice);
  resize(620, 460);

  // Connected before the first refresh, so that its reset already updates Save and the notice.
  connect(FModel, &QAbstractItemModel::modelReset, this, [this] { UpdateActions(); });
  RunRefresh();
}

bool TfmReportUsageGlobal::RunRefresh() {
  const bool done = RunGuarded([this] { FModel->Refresh(); });
  // A refresh that failed may not have reset the model, and a failed command can change what
  // CanRefresh answers, so the actions are updated here in either case.
  UpdateActions();
  return done;
}

void TfmReportUsageGlobal::RunSave() { SaveToReport(*stUsage, windowTitle(), FCtrl.Settings(), ReportValueRole); }

void TfmReportUsageGlobal::UpdateActions() {
  acRefresh->setEnabled(CanRefresh(FCtrl));
  acSave->setEnabled(FModel->rowCount() > 0);
  // One and several have their own sentences, so each can be translated whole: 1 gives the first
  // text, 3 gives "3 usage rows with an unexpected date were left out." With 0 the label is hidden
  // and its old text does not matter.
  const int unexpected = FModel->UnexpectedRows();
  lbNotice->setVisible(unexpected > 0);
  if (unexpected > 0)
    lbNotice->setText(unexpected == 1 ? tr("1 usage row with an unexpected date was left out.")
                                      : tr("%1 usage rows with an unexpected date were left out.").arg(unexpected));
}

void TfmReportUsageGlobal::Expanded(const QModelIndex& index) {
  // The view hands out proxy indexes; FModel understands only its own, so the index is mapped for
  // the model while collapse below still gets the original.
  const QModelIndex source = FProxy->mapToSource(index);
  // Rows at other levels, and days that have been loaded already, open without a new request.
  if (FModel->Level(source) != TUsageReportModel::ulDay || FModel->IsDayLoaded(source)) return;
  // A day that could not be read folds again, to be asked for at the next expansion.
  if (!RunGuarded([&] { FModel->LoadDay(source); })) stUsage->collapse(index);
  // Loading a day can change the count of rows left out as well as the state of the engine
  // connection.
  UpdateActions();
}

// ---- the live monitor ----

TfmReportUsageRealTime::TfmReportUsageRealTime(TCtrl& ctrl, QWidget* parent)
    : TfmBaseFloating(parent), FCtrl(ctrl), FAuto([this] { FModel->Refresh(lvInfo->selectionModel()); }) {
  setObjectName(QStringLiteral("fmReportUsageRealTime"));
  setWindowTitle(tr("Live Usage Monitor"));
  // FAuto was given its callback before this point. The callback looks up FModel and lvInfo when
  // it runs, so no refresh may start until both have been made.
  FModel = new TLiveUsageModel(ctrl, this);

  acRefresh = MakeAction(this, "acRefresh", tr("Refresh"), tr("Refresh view"));
  acSave = MakeAction(this, "acSave", tr("Save..."), tr("Save to a file"));
  connect(acRefresh, &QAction::triggered, this, [this] { FAuto.RefreshNow(); });
  connect(acSave, &QAction::triggered, this, [this] { RunGuarded([this] { RunSave(); }); });

  auto* frequencies = new QActionGroup(this);
  // Ticking one frequency unticks the others, which SetFrequency relies on.
  frequencies->setExclusive(true);
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("pmRefreshFreq"));
  const std::pair<const char*, int> choices[] = {
      {"acRefreshOff", 0}, {"acRefresh1Sec", 1}, {"acRefresh5Sec", 5}, {"acRefresh10Sec", 10}};
  for (const auto& [name, seconds] : choices) {
    const QString caption = seconds == 0 ? tr("Off") : seconds == 1 ? tr("1 sec") : tr("%1 secs").arg(seconds);
    QAction* action = MakeAction(this, name, caption, {});
    action->setCheckable(true);
    action->setData(seconds);
    frequencies->addAction(action);
    menu->addAction(action);
    FFrequencyActions.append(action);
    // The init-capture copies the value, because C++17 lambdas cannot capture a structured binding
    // directly.
    connect(action, &QAction::triggered, this, [this, seconds = seconds] { SetFrequency(seconds); });
  }
  // The first entry is Off, so the window refreshes once on opening and then waits until a
  // frequency is chosen.
  FFrequencyActions.first()->setChecked(true);

  btnRefresh = new QToolButton(this);
  btnRefresh->setObjectName(QStringLiteral("btnRefresh"));
  btnRefresh->setDefaultAction(acRefresh);
  btnRefresh->setMenu(menu);
  // Clicking the button itself refreshes at once; its arrow opens the frequency menu.
  btnRefresh->setPopupMode(QToolButton::MenuButtonPopup);
  btnRefresh->setToolButtonStyle(Qt::ToolButtonTextOnly);

  lvInfo = new QTreeView(this);
  lvInfo->setObjectName(QStringLiteral("lvInfo"));
  lvInfo->setRootIsDecorated(false);
  lvInfo->setUniformRowHeights(true);
  lvInfo->setSelectionMode(QAbstractItemView::SingleSelection);
  lvInfo->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvInfo->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvInfo->setModel(FModel);
  QHeaderView* header = lvInfo->header();
  header->setStretchLastSection(false);
  header->resizeSection(TLiveUsageModel::lcRuleName, 180);
  header->setSectionResizeMode(TLiveUsageModel::lcStream, QHeaderView::Stretch);
  for (int column = TLiveUsageModel::lcConnections; column < TLiveUsageModel::lcColumnCount; ++column)
    header->resizeSection(column, 110);

  const TGUISettings& settings = ctrl.Settings();
  ctRateIn = new TRateChart(this);
  ctRateIn->setObjectName(QStringLiteral("ctRateIn"));
  ctRateOut = new TRateChart(this);
  ctRateOut->setObjectName(QStringLiteral("ctRateOut"));
  for (TRateChart* chart : {ctRateIn, ctRateOut}) {
    // All the series are made now and kept hidden. UpdateView fills and shows as many as there are
    // rows, so series numbers never shift during a refresh.
    for (int i = 0; i < LiveUsageRows; ++i) {
      chart->AddSeries(QString(), SeriesColours[static_cast<size_t>(i)]);
      chart->SetSeriesVisible(i, false);
    }
    // The list shows each line's colour beside its rule: a legend of ten long titles would not fit.
    chart->SetLegendVisible(false);
    chart->setMinimumHeight(220);
  }
  // The model gets the same colours in the same order as the charts, which is what ties a list row
  // to its line.
  QList<QColor> colours(SeriesColours.begin(), SeriesColours.end());
  FModel->SetLineColours(colours);
  ctRateIn->SetTimeAxisTitle(LiveChartTitle(settings.RecvLabel()));
  ctRateOut->SetTimeAxisTitle(LiveChartTitle(settings.SendLabel()));

  pnTotal = new QLabel(this);
  pnTotal->setObjectName(QStringLiteral("pnTotal"));
  pnTotal->setFrameShape(QFrame::StyledPanel);
  pnTotal->setMargin(3);
  lbNotice = NoticeLabel(this);

  auto* buttons = new QHBoxLayout;
  // Tool buttons both, so that the one with the drop-down matches the other.
  auto* save = new QToolButton(this);
  save->setObjectName(QStringLiteral("btnSave"));
  save->setDefaultAction(acSave);
  save->setToolButtonStyle(Qt::ToolButtonTextOnly);
  buttons->addWidget(btnRefresh);
  buttons->addWidget(save);
  buttons->addStretch(1);
  auto* charts = new QHBoxLayout;
  charts->addWidget(ctRateIn, 1);
  charts->addWidget(ctRateOut, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->addLayout(buttons);
  layout->addWidget(lvInfo, 2);
  layout->addLayout(charts, 3);
  layout->addWidget(lbNotice);
  layout->addWidget(pnTotal);
  resize(960, 640);

  // Set before the first RefreshNow, so that its outcome is drawn.
  FAuto.OnChanged = [this] { UpdateView(); };
  tmRealTimeData = new QTimer(this);
  tmRealTimeData->setObjectName(QStringLiteral("tmRealTimeData"));
  tmRealTimeData->setInterval(1000);
  // The timer ticks every second whatever the frequency, matching the shortest choice; FAuto
  // decides whether a tick leads to a refresh.
  connect(tmRealTimeData, &QTimer::timeout, this, [this] { FAuto.Tick(); });
  // lvInfo already has its model here. Calling setModel later would replace the selection model
  // and leave this connection on the old one.
  connect(lvInfo->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    UpdateLineWidths();
    UpdateActions();
  });
  // The first call settles the empty charts, labels and actions; the refresh then fills them, and
  // the timer starts last.
  UpdateView();
  FAuto.RefreshNow();
  tmRealTimeData->start();
}

// Also keeps the menu in step when called from code. setChecked does not emit triggered, so this
// does not call itself again. A number outside the menu's choices leaves the ticks as they were.
void TfmReportUsageRealTime::SetFrequency(int seconds) {
  FAuto.SetFrequency(seconds);
  for (QAction* action : FFrequencyActions)
    if (action->data().toInt() == seconds) action->setChecked(true);
  UpdateView();
}

void TfmReportUsageRealTime::UpdateView() {
  const TGUISettings& settings = FCtrl.Settings();
  const int rows = FModel->Count();
  // With 3 rows, series 0 to 2 are loaded and shown and the rest hidden. A hidden series keeps its
  // old samples until a row takes its place again.
  for (int i = 0; i < LiveUsageRows; ++i) {
    const bool shown = i < rows;
    if (shown) {
      const QString title = FModel->SeriesTitle(i);
      ctRateIn->LoadSamples(i, FModel->RecvSamples(i));
      ctRateOut->LoadSamples(i, FModel->SendSamples(i));
      ctRateIn->SetSeriesTitle(i, title);
      ctRateOut->SetSeriesTitle(i, title);
    }
    ctRateIn->SetSeriesVisible(i, shown);
    ctRateOut->SetSeriesVisible(i, shown);
  }
  UpdateLineWidths();
  const TSampleSums recv = FModel->PeakRecv();
  const TSampleSums send = FModel->PeakSend();
  ctRateIn->ScaleRateAxis(settings, recv, {});
  ctRateOut->ScaleRateAxis(settings, send, {});
  // The tabs between the totals become runs of spaces for display in the label.
  pnTotal->setText(FModel->TotalText().replace(QLatin1Char('\t'), QStringLiteral("        ")));
  // Choosing Off removes the notice too, since SetFrequency calls this method and the frequency is
  // then 0.
  if (FAuto.IsStopped() && FAuto.Frequency() != 0) {
    lbNotice->setText(tr("Automatic refresh stopped: %1 Press Refresh to try again.")
                          .arg(QString::fromStdString(TDialogMessage::EndSentence(FAuto.StopReason()))));
    lbNotice->show();
  } else {
    lbNotice->hide();
  }
  UpdateActions();
}

void TfmReportUsageRealTime::UpdateLineWidths() {
  const QModelIndexList selected = lvInfo->selectionModel()->selectedRows();
  // Without a selection the row is -1, which matches no series, so all lines get the thin width.
  const int row = selected.isEmpty() ? -1 : selected.first().row();
  for (int i = 0; i < LiveUsageRows; ++i) {
    ctRateIn->SetSeriesWidth(i, i == row ? 3.0 : 1.5);
    ctRateOut->SetSeriesWidth(i, i == row ? 3.0 : 1.5);
  }
}

void TfmReportUsageRealTime::UpdateActions() {
  acRefresh->setEnabled(CanRefresh(FCtrl));
  // Saving needs at least one row in the list, even if the engine can no longer be asked.
  acSave->setEnabled(FModel->Count() > 0);
}

void TfmReportUsageRealTime::RunSave() { SaveToReport(*lvInfo, windowTitle(), FCtrl.Settings(), ReportValueRole); }

}  // namespace GUI
