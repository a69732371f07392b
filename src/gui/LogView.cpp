/*
 * Builds the event log window around a model that does the loading, clearing and saving. Buttons
 * trigger actions, and the actions call the public operations, so a button and its action cannot
 * drift apart. The order and filter choices live in the check marks of two action groups;
 * LoadEvents copies them into the model just before it loads. The first load waits until the
 * window is shown, which lets ShowLogView set both choices beforehand and read them back after the
 * window closes.
 */
#include "gui/LogView.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>

#include "console/Validator.h"
#include "gui/Guard.h"

namespace GUI {

namespace {

// A round badge with a sign in it: the severity reads from its shape as well as its colour.
QIcon SeverityIcon(const QColor& colour, const QString& sign) {
  QIcon icon;
  for (int size : {10, 16, 20, 32}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // The half-pixel inset keeps the smoothed rim of the circle inside the bitmap instead of
    // cutting it off at the border.
    painter.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
    if (!sign.isEmpty()) {
      QFont font;
      font.setBold(true);
      // Integer arithmetic: size 10 gives 30 / 4 = 7 pixels and size 32 gives 24; below 7 the sign
      // is not allowed to shrink.
      font.setPixelSize(std::max(7, size * 3 / 4));
      painter.setFont(font);
      painter.setPen(Qt::white);
      painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, sign);
    }
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// The array carries no names, so the model receives the badges by position: i, !, ×, ?. Reordering
// them changes which badge it gets at an index.
std::array<QIcon, 4> SeverityIcons() {
  return {SeverityIcon(QColor(0x1E, 0x6F, 0xC8), QStringLiteral("i")),
          SeverityIcon(QColor(0xE0, 0x9B, 0x00), QStringLiteral("!")),
          SeverityIcon(QColor(0xC8, 0x28, 0x28), QStringLiteral("\u00D7")),
          SeverityIcon(QColor(0x9A, 0x9A, 0x9A), QStringLiteral("?"))};
}

}  // namespace

TfmLogView::TfmLogView(TCtrl& ctrl, QWidget* parent)
    : QDialog(parent), FCtrl(ctrl), FModel(std::make_unique<TLogViewModel>(ctrl)) {
  setObjectName(QStringLiteral("fmLogView"));
  setWindowTitle(tr("Event Log Viewer"));
  FModel->SetIcons(SeverityIcons());

  lvEventLog = new QTreeView(this);
  lvEventLog->setObjectName(QStringLiteral("lvEventLog"));
  lvEventLog->setRootIsDecorated(false);
  lvEventLog->setUniformRowHeights(true);
  lvEventLog->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvEventLog->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvEventLog->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvEventLog->setAllColumnsShowFocus(true);
  lvEventLog->setModel(FModel.get());
  // The factor is 1 at 96 dpi. At 144 dpi it is 1.5, which makes the icons 15 pixels wide and the
  // first column 236.
  const qreal scale = logicalDpiX() / 96.0;
  const int iconSide = qRound(scale * 10);
  lvEventLog->setIconSize(QSize(iconSide, iconSide));
  lvEventLog->header()->resizeSection(TLogViewModel::colDateTime, qRound(157 * scale));
  lvEventLog->header()->resizeSection(TLogViewModel::colEventText, qRound(392 * scale));
  lvEventLog->header()->setStretchLastSection(true);

  auto makeAction = [this](const char* name, const QString& caption) {
    auto* action = new QAction(caption, this);
    action->setObjectName(QString::fromLatin1(name));
    return action;
  };
  acRefresh = makeAction("acRefresh", tr("&Refresh"));
  acClearLog = makeAction("acClearLog", tr("&Clear"));
  acSave = makeAction("acSave", tr("&Save..."));
  acDisplayOldestFirst = makeAction("acDisplayOldestFirst", tr("Oldest &first"));
  acDisplayOldestLast = makeAction("acDisplayOldestLast", tr("Oldest &last"));
  acShowAll = makeAction("acShowAll", tr("&All Events"));
  acShowErrors = makeAction("acShowErrors", tr("&Warnings and Errors"));
  // Action groups are exclusive by default: checking one action unchecks its partner. That is why
  // the getters below need to read just one action of each pair.
  auto* order = new QActionGroup(this);
  auto* filter = new QActionGroup(this);
  for (QAction* action : {acDisplayOldestFirst, acDisplayOldestLast}) {
    action->setCheckable(true);
    order->addAction(action);
  }
  for (QAction* action : {acShowAll, acShowErrors}) {
    action->setCheckable(true);
    filter->addAction(action);
  }
  acDisplayOldestLast->setChecked(true);
  acShowAll->setChecked(true);
  pmDisplay = new QMenu(this);
  pmDisplay->setObjectName(QStringLiteral("pmDisplay"));
  pmDisplay->addAction(acDisplayOldestFirst);
  pmDisplay->addAction(acDisplayOldestLast);
  pmDisplay->addSeparator();
  pmDisplay->addAction(acShowAll);
  pmDisplay->addAction(acShowErrors);

  auto makeButton = [this](const char* name, const QString& caption) {
    auto* button = new QPushButton(caption, this);
    button->setObjectName(QString::fromLatin1(name));
    // Without this a push button in a dialog becomes an auto-default one, and Enter could press it
    // while the list has the focus.
    button->setAutoDefault(false);
    return button;
  };
  btnClose = makeButton("btnClose", tr("&Close"));
  btnRefresh = makeButton("btnRefresh", acRefresh->text());
  btnClear = makeButton("btnClear", acClearLog->text());
  btnDisplay = makeButton("btnDisplay", tr("&Display"));
  btnSave = makeButton("btnSave", acSave->text());
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnRefresh, &QPushButton::clicked, acRefresh, &QAction::trigger);
  connect(btnClear, &QPushButton::clicked, acClearLog, &QAction::trigger);
  connect(btnSave, &QPushButton::clicked, acSave, &QAction::trigger);
  // The button follows the action's enabled state through this signal. The connection has to exist
  // before the constructor's last line sets that state, or the button would miss it.
  connect(acClearLog, &QAction::changed, btnClear, [this] { btnClear->setEnabled(acClearLog->isEnabled()); });
  // The menu opens just below its button.
  connect(btnDisplay, &QPushButton::clicked, this,
          [this] { pmDisplay->popup(btnDisplay->mapToGlobal(QPoint(0, btnDisplay->height()))); });

  // These lambdas drop the checked argument of the signal and call the same operations that other
  // code can call directly.
  connect(acRefresh, &QAction::triggered, this, [this] { LoadEvents(); });
  connect(acClearLog, &QAction::triggered, this, [this] { RunClear(); });
  connect(acSave, &QAction::triggered, this, [this] { RunSave(); });
  // The signal is triggered, not toggled: a choice made by the user reloads the log, while
  // setChecked from the setters does not.
  for (QAction* action : {acDisplayOldestFirst, acDisplayOldestLast, acShowAll, acShowErrors})
    connect(action, &QAction::triggered, this, [this] { LoadEvents(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnRefresh);
  buttons->addWidget(btnClear);
  buttons->addWidget(btnDisplay);
  buttons->addWidget(btnSave);
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lvEventLog, 1);
  layout->addLayout(buttons);
  // Wide enough for the engine's longer messages on one line; a longer one shows whole as a tip.
  resize(qRound(820 * scale), qRound(440 * scale));

  AskFileName = [this] {
    QString path = QFileDialog::getSaveFileName(this, tr("Save Event Log"), QString(), tr("Text files (*.txt)"));
    // A name without an extension gets one: "events" becomes "events.txt", while "events.log"
    // stays. An empty path means Cancel and must stay empty, hence the first test.
    if (!path.isEmpty() && QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".txt");
    return path;
  };
  acClearLog->setEnabled(FModel->CanClear());
}

void TfmLogView::SetShowErrorsOnly(bool value) { (value ? acShowErrors : acShowAll)->setChecked(true); }
void TfmLogView::SetOldestFirst(bool value) { (value ? acDisplayOldestFirst : acDisplayOldestLast)->setChecked(true); }
bool TfmLogView::GetShowErrorsOnly() const { return acShowErrors->isChecked(); }
bool TfmLogView::GetOldestFirst() const { return acDisplayOldestFirst->isChecked(); }

// A window can be shown more than once, for example after being hidden; FShown limits the
// automatic load to the first time.
void TfmLogView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (FShown) return;
  FShown = true;
  LoadEvents();
}

// The choices go to the model before Load, so that one load applies both. Whether clearing is
// possible is asked again afterwards, since the answer may have changed.
void TfmLogView::LoadEvents() {
  FModel->SetOldestFirst(GetOldestFirst());
  FModel->SetErrorsOnly(GetShowErrorsOnly());
  RunGuarded([&] { FModel->Load(); });
  acClearLog->setEnabled(FModel->CanClear());
}

void TfmLogView::RunClear() {
  // Checked here as well as through the disabled action, because RunClear is public and can be
  // called without the button.
  if (!FModel->CanClear()) return;
  if (!TDialogMessage::Confirm("Delete all entries from the event log?")) return;
  RunGuarded([&] { FModel->ClearLog(); });
}

void TfmLogView::RunSave() {
  // An unset prompt counts as Cancel; calling an empty std::function would throw.
  const QString path = AskFileName ? AskFileName() : QString();
  if (path.isEmpty()) return;
  RunGuarded([&] { FModel->SaveToFile(path); });
}

void ShowLogView(TCtrl& ctrl, bool& oldestFirst, bool& errorsOnly, QWidget* parent) {
  TfmLogView view(ctrl, parent);
  view.SetOldestFirst(oldestFirst);
  view.SetShowErrorsOnly(errorsOnly);
  // exec returns when the window closes, and the choices are then copied out of the view before it
  // is destroyed. They are written back whichever way it was closed.
  view.exec();
  oldestFirst = view.GetOldestFirst();
  errorsOnly = view.GetShowErrorsOnly();
}

}  // namespace GUI
