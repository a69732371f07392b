/*
 * Builds the edit dialogs for quotas, quota boosts, schedules, bridges, port mappings,
 * notifications and web files. Apart from the boost dialog, which only reads a volume, each one
 * follows the same path: the constructor lays out the controls, LoadFromItem copies an item into
 * them, Validate checks the input and SaveToItem writes it back. Each of those steps runs the base
 * class part first, then casts the item to its own kind. Where a dialog has SetCtrl, it must run
 * before LoadFromItem, because it refills the combo boxes the loaded values go into. SaveToItem
 * relies on Validate having accepted the same input.
 */
#include "gui/ObjEditors.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include "common/Adapter.h"
#include "common/Mapping.h"
#include "common/Notification.h"
#include "common/Schedule.h"
#include "common/WebFile.h"
#include "console/Extensions.h"
#include "console/QuotaInput.h"
#include "console/Validator.h"
#include "gui/Error.h"

namespace GUI {
namespace {

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

QStringList ToQt(const std::vector<std::string>& list) {
  QStringList result;
  for (const auto& text : list) result << FromStd(text);
  return result;
}

// A label with a control below it, as the dialogs' fields are laid out.
QWidget* Labeled(const QString& caption, QWidget* control, QWidget* parent) {
  // The layout reparents the control to the new box, so the box owns it and the parent it was
  // created with no longer matters.
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* label = new QLabel(caption, box);
  label->setBuddy(control);
  layout->addWidget(label);
  layout->addWidget(control);
  return box;
}

QWidget* NewPage(QTabWidget* tabs, const QString& caption) {
  auto* page = new QWidget(tabs);
  tabs->addTab(page, caption);
  return page;
}

}  // namespace

// ---- quota ----

TfmQuotasAdd::TfmQuotasAdd(QWidget* parent) : TfmBaseObjAdd(QStringLiteral("Quota"), parent) {
  setObjectName(QStringLiteral("fmQuotasAdd"));
  auto* condition = new QGroupBox(tr("Quota condition"), tsGeneral);
  auto* conditionLayout = new QHBoxLayout(condition);
  leThreshold = new TLabeledEdit(tr("Transferred more than, MB (megabytes)"), condition);
  cmbPeriod = new QComboBox(condition);
  // The order of these items is a contract: PeriodOfItem, UpdateStates and UpdatePeriodTexts all
  // work by item index, so a new or moved period must be changed in each of them.
  cmbPeriod->addItems({tr("Within 1 minute"), tr("Within 1 hour"), tr("Within a day"), tr("Within a week"),
                       tr("Within a month"), tr("Indefinitely")});
  conditionLayout->addWidget(leThreshold, 1);
  conditionLayout->addWidget(cmbPeriod, 0, Qt::AlignBottom);
  GeneralBody()->addWidget(condition);

  auto* rates = new QGroupBox(tr("Transfer rate limit"), tsGeneral);
  auto* ratesLayout = new QGridLayout(rates);
  cmbInitialRate = new QComboBox(rates);
  cmbInitialRate->setEditable(true);
  cmbReducedRate = new QComboBox(rates);
  cmbReducedRate->setEditable(true);
  rbBytes = new QRadioButton(tr("Bytes/s"), rates);
  rbBits = new QRadioButton(tr("Bits/s"), rates);
  // Radio buttons with the same direct parent exclude each other. Both unit buttons therefore stay
  // children of this group box and are not wrapped by Labeled, which would give each a parent of
  // its own.
  rbBytes->setChecked(true);
  ratesLayout->addWidget(Labeled(tr("Initital Rate"), cmbInitialRate, rates), 0, 0);
  ratesLayout->addWidget(Labeled(tr("Reduced Rate"), cmbReducedRate, rates), 0, 1);
  ratesLayout->addWidget(rbBytes, 1, 0);
  ratesLayout->addWidget(rbBits, 1, 1);
  GeneralBody()->addWidget(rates);
  GeneralBody()->addStretch(1);

  tsAdvanced = NewPage(pcDefault, tr("Advanced"));
  auto* advanced = new QVBoxLayout(tsAdvanced);
  rgConditionType = new QGroupBox(tr("Quota is up when"), tsAdvanced);
  auto* typeLayout = new QVBoxLayout(rgConditionType);
  rbEither = new QRadioButton(tr("Either incoming or outgoing volume reaches the limit"), rgConditionType);
  rbSum = new QRadioButton(tr("Sum of incoming and outgoing volumes reaches the limit"), rgConditionType);
  rbEither->setChecked(true);
  typeLayout->addWidget(rbEither);
  typeLayout->addWidget(rbSum);
  advanced->addWidget(rgConditionType);

  auto* extra = new QGroupBox(tr("Additional parameters"), tsAdvanced);
  auto* extraLayout = new QGridLayout(extra);
  leHours = new QSpinBox(extra);
  // A spin box moves a value outside its range to the nearest bound, also when it is set from
  // code. An item with 0 hours therefore loads as 1, and one with 1 minute as 5, and that is what
  // a save writes. The step of 5 applies to the arrows only: a typed 7 is accepted.
  leHours->setRange(1, 24);
  leMinutes = new QSpinBox(extra);
  leMinutes->setRange(5, 60);
  leMinutes->setSingleStep(5);
  cbSmoothDrop = new QCheckBox(tr("Decrease transfer rate smoothly (requires numeric rates)"), extra);
  cmbWeekBeginsOn = new QComboBox(extra);
  std::vector<std::string> days;
  AddWeekdayNames(days);
  cmbWeekBeginsOn->addItems(ToQt(days));
  cmbMonthBeginsOn = new QComboBox(extra);
  std::vector<std::string> ordinals;
  AddDayOrdinals(ordinals);
  cmbMonthBeginsOn->addItems(ToQt(ordinals));
  extraLayout->addWidget(Labeled(tr("Number of hours"), leHours, extra), 0, 0);
  extraLayout->addWidget(Labeled(tr("Number of minutes"), leMinutes, extra), 0, 1);
  extraLayout->addWidget(cbSmoothDrop, 1, 0, 1, 2);
  extraLayout->addWidget(Labeled(tr("Weekly period begins on"), cmbWeekBeginsOn, extra), 2, 0);
  extraLayout->addWidget(Labeled(tr("Monthly period begins on"), cmbMonthBeginsOn, extra), 2, 1);
  advanced->addWidget(extra);
  advanced->addStretch(1);

  connect(cmbPeriod, &QComboBox::currentIndexChanged, this, [this] { UpdateStates(); });
  // The hours and minutes are edited on the Advanced page while the period captions stand on the
  // General page, so the captions are renewed when the user comes back to it.
  connect(pcDefault, &QTabWidget::currentChanged, this, [this](int index) {
    if (pcDefault->widget(index) == tsGeneral) UpdatePeriodTexts();
  });
  UpdateStates();
}

// Keeps a pointer to the settings without owning them, so they must outlive the dialog. Clearing
// an editable combo box also drops its text, which is why a call after LoadFromItem would lose the
// loaded rates.
void TfmQuotasAdd::SetCtrl(TCtrl& ctrl) {
  FSettings = &ctrl.Settings();
  const QStringList used = ToQt(ctrl.GetUsedRates());
  cmbInitialRate->clear();
  // The first item put into an empty combo box becomes the current one, so a new quota starts with
  // Unlimited here and Suspended below.
  cmbInitialRate->addItem(QStringLiteral("Unlimited"));
  cmbInitialRate->addItems(used);
  cmbReducedRate->clear();
  cmbReducedRate->addItem(QStringLiteral("Suspended"));
  cmbReducedRate->addItem(QStringLiteral("Blocked"));
  cmbReducedRate->addItems(used);
}

// Maps a combo box item to its period by position. An index outside 0 to 5, such as the -1 of an
// empty selection, gives one hour.
Common::TQuotaPeriod TfmQuotasAdd::PeriodOfItem(int index) {
  using P = Common::TQuotaPeriod;
  static constexpr P periods[] = {P::qpPerMin, P::qpPerHour, P::qpPerDay, P::qpPerWeek, P::qpPerMonth, P::qpIndefinite};
  return index >= 0 && index < 6 ? periods[index] : P::qpPerHour;
}

// The inverse of PeriodOfItem, found by trying each item. For qpPerWeek the loop stops at 3; a
// period that matches no item gives 1, the hour, which agrees with the fallback of PeriodOfItem.
int TfmQuotasAdd::ItemOfPeriod(Common::TQuotaPeriod period) {
  for (int i = 0; i < 6; ++i)
    if (PeriodOfItem(i) == period) return i;
  return 1;
}

void TfmQuotasAdd::LoadFromItem(const Common::TManagedItem& item) {
  TfmBaseObjAdd::LoadFromItem(item);
  const auto& quota = dynamic_cast<const Common::TCommonQuotaItem&>(item);
  // Without settings the rates are shown in bytes. The checked unit and the two texts must agree,
  // because Validate and SaveToItem read the texts in the unit that is checked; nothing here
  // converts a text when the user switches the unit.
  const bool bits = FSettings != nullptr && FSettings->RateDisplay() == Common::TRateDisplay::rdBitsPerSec;
  (bits ? rbBits : rbBytes)->setChecked(true);
  // The text is set directly, not chosen from the list, so a rate that is not among the used ones
  // is shown as well.
  cmbInitialRate->setEditText(FromStd(bits ? GetAsBitsString(quota.InitialRate()) : quota.InitialRate().GetAsString()));
  cmbReducedRate->setEditText(FromStd(bits ? GetAsBitsString(quota.ReducedRate()) : quota.ReducedRate().GetAsString()));
  leThreshold->setText(FromStd(quota.Threshold().GetAsString()));
  cmbPeriod->setCurrentIndex(ItemOfPeriod(quota.Period()));
  (quota.CountMethod() == Common::TQuotaCountMethod::qcSum ? rbSum : rbEither)->setChecked(true);
  leHours->setValue(static_cast<int>(quota.Hours()));
  leMinutes->setValue(static_cast<int>(quota.Minutes()));
  cbSmoothDrop->setChecked(quota.SmoothDrop());
  // The item counts days from 1 and the combo box from 0: a stored 3 selects index 2 and is saved
  // as 3 again. The clamp keeps a stored 0, which would give -1, on the first entry, and a value
  // above the range on the last.
  cmbWeekBeginsOn->setCurrentIndex(std::clamp(int(quota.WeekBeginsOn()) - 1, 0, 6));
  cmbMonthBeginsOn->setCurrentIndex(std::clamp(int(quota.MonthBeginsOn()) - 1, 0, 30));
  // Called explicitly because the combo box signals only a change of index: loading a period that
  // is already selected would otherwise leave the enabled states as they were. The captions
  // likewise follow only a page change, so they are renewed here too.
  UpdateStates();
  UpdatePeriodTexts();
}

// Enables just the parameter the selected period uses: item 0 the minutes, 1 the hours, 3 the
// first day of the week, 4 the first day of the month. A day (2) and an indefinite period (5) use
// none. Disabled controls keep their values.
void TfmQuotasAdd::UpdateStates() {
  const int item = cmbPeriod->currentIndex();
  leHours->setEnabled(item == 1);
  leMinutes->setEnabled(item == 0);
  cmbWeekBeginsOn->setEnabled(item == 3);
  cmbMonthBeginsOn->setEnabled(item == 4);
}

// Rewrites the captions of the first two items from the spin boxes, so that the list names the
// real length of the period, for example 3 hours. Only the texts change; the indexes keep their
// meaning.
void TfmQuotasAdd::UpdatePeriodTexts() {
  cmbPeriod->setItemText(1, tr("Within ") + FromStd(Common::FormatCount(leHours->value(), "hour")));
  cmbPeriod->setItemText(0, tr("Within ") + FromStd(Common::FormatCount(leMinutes->value(), "minute")));
}

// Collects the raw control values for CheckQuotaInput, which reports one problem or none, and
// turns the reported field into the control to point the user at.
void TfmQuotasAdd::Validate() {
  TfmBaseObjAdd::Validate();
  TQuotaInput input;
  input.InitialRate = cmbInitialRate->currentText().toStdString();
  input.ReducedRate = cmbReducedRate->currentText().toStdString();
  input.Bits = rbBits->isChecked();
  input.Threshold = leThreshold->text().toStdString();
  input.SmoothDrop = cbSmoothDrop->isChecked();
  input.CountMethod = rbSum->isChecked() ? Common::TQuotaCountMethod::qcSum : Common::TQuotaCountMethod::qcEither;
  const auto problem = CheckQuotaInput(input);
  if (!problem) return;
  QWidget* control = nullptr;
  switch (problem->Field) {
    case TQuotaField::qfInitialRate: control = cmbInitialRate; break;
    case TQuotaField::qfReducedRate: control = cmbReducedRate; break;
    case TQuotaField::qfThreshold: control = leThreshold->Edit(); break;
    case TQuotaField::qfSmoothDrop: control = cbSmoothDrop; break;
    // The problem concerns the chosen count method, so the control is whichever of the two buttons
    // is checked.
    case TQuotaField::qfCountMethod: control = rbEither->isChecked() ? rbEither : rbSum; break;
  }
  InputError(control, FromStd(problem->Message));
}

// Writes every field, including those disabled for the selected period, so the hours are kept in
// the item even when the quota counts by month.
void TfmQuotasAdd::SaveToItem(Common::TManagedItem& item) {
  TfmBaseObjAdd::SaveToItem(item);
  auto& quota = dynamic_cast<Common::TCommonQuotaItem&>(item);
  const bool bits = rbBits->isChecked();
  // Validate read these texts already; what it refused never gets here.
  ParseQuotaRate(cmbInitialRate->currentText().toStdString(), bits, quota.InitialRate());
  ParseQuotaRate(cmbReducedRate->currentText().toStdString(), bits, quota.ReducedRate());
  ParseVolume(leThreshold->text().toStdString(), quota.Threshold());
  quota.SetPeriod(PeriodOfItem(cmbPeriod->currentIndex()));
  quota.SetCountMethod(rbSum->isChecked() ? Common::TQuotaCountMethod::qcSum : Common::TQuotaCountMethod::qcEither);
  quota.SetHours(static_cast<uint32_t>(leHours->value()));
  quota.SetMinutes(static_cast<uint32_t>(leMinutes->value()));
  quota.SetSmoothDrop(cbSmoothDrop->isChecked());
  quota.SetWeekBeginsOn(static_cast<uint8_t>(cmbWeekBeginsOn->currentIndex() + 1));
  quota.SetMonthBeginsOn(static_cast<uint8_t>(cmbMonthBeginsOn->currentIndex() + 1));
}

// ---- quota boost ----

TfmQuotaBoostAdd::TfmQuotaBoostAdd(QWidget* parent) : TfmBaseDialogInput(parent) {
  setObjectName(QStringLiteral("fmQuotaBoostAdd"));
  setWindowTitle(tr("Add Quota Boost"));
  auto* box = new QGroupBox(tr("Quota Boost"), this);
  auto* layout = new QVBoxLayout(box);
  leThreshold = new TLabeledEdit(tr("Add, MB (megabytes)"), box);
  leComment = new TLabeledEdit(tr("Comment"), box);
  layout->addWidget(leThreshold);
  layout->addWidget(leComment);
  box->setMinimumWidth(300);
  Body()->addWidget(box);
}

// Ignores the result of the parse, so it is meant to be called after Validate has accepted the
// text.
void TfmQuotaBoostAdd::ReadThreshold(Common::TVolumeThreshold& threshold) const {
  ParseVolume(leThreshold->text().toStdString(), threshold);
}

void TfmQuotaBoostAdd::Validate() {
  TfmBaseDialogInput::Validate();
  // The parsed value is thrown away; only the reason for a refusal matters here. ReadThreshold
  // parses the same text again for the caller.
  Common::TVolumeThreshold threshold;
  if (auto reason = ParseVolume(leThreshold->text().toStdString(), threshold))
    InputError(leThreshold->Edit(), FromStd(*reason));
}

// ---- schedule ----

TScheduleView::TScheduleView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ScheduleView"));
  setFocusPolicy(Qt::NoFocus);
  // Without mouse tracking, move events arrive only while a button is held, which is what painting
  // hours by dragging needs.
  setMouseTracking(false);
  setMinimumSize(420, 300);
}

// One argument fills both places, because arg replaces every occurrence of the lowest marker. Hour
// 8 gives "08:00 - 08:59".
QString TScheduleView::HourLabel(int hour) const {
  return QStringLiteral("%1:00 - %1:59").arg(hour, 2, 10, QLatin1Char('0'));
}

// Sizes the grid from the current font: the widest label plus 5 pixels is the left margin, and the
// text height plus 5 is the header. Only even hours are measured, as paintEvent labels only those
// rows.
void TScheduleView::UpdateLayout() {
  const QFontMetrics metrics(font());
  int left = 0;
  for (int hour = 0; hour < TScheduleGrid::Hours; hour += 2) left = std::max(left, metrics.horizontalAdvance(HourLabel(hour)));
  FGrid.SetLayout(QSizeF(width(), height()), metrics.height() + 5, left + 5);
}

void TScheduleView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  UpdateLayout();
}

// The layout is computed again before drawing, since a change of font alters the margins without
// any resize. Press and Move are given plain widget positions, so the grid has to hold the same
// layout that is on the screen.
void TScheduleView::paintEvent(QPaintEvent*) {
  UpdateLayout();
  QPainter painter(this);
  const QFontMetrics metrics(font());
  painter.setPen(palette().color(QPalette::WindowText));
  for (int hour = 0; hour < TScheduleGrid::Hours; hour += 2) {
    const QString label = HourLabel(hour);
    painter.drawText(FGrid.HourLabelRect(hour, metrics.horizontalAdvance(label)),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, label);
  }
  static const char* const dayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  // The headers count days from 0, while the cells below count them from 1: header 0, "Mon",
  // stands over the cells of day 1.
  for (int day = 0; day < TScheduleGrid::Days; ++day)
    painter.drawText(FGrid.DayHeaderRect(day), Qt::AlignCenter | Qt::TextSingleLine, QString::fromLatin1(dayNames[day]));
  // A one-pixel outline reaches one pixel beyond the width given to drawRect. With a width of 420
  // and a left margin of 80 the rectangle is 339 wide, so its right edge falls on pixel 419, the
  // last one of the widget.
  painter.drawRect(QRect(FGrid.LeftWidth(), FGrid.HeaderHeight(), width() - FGrid.LeftWidth() - 1,
                         height() - FGrid.HeaderHeight() - 1));
  const QColor unselected = palette().color(QPalette::Button);
  painter.setPen(QColor(128, 128, 128));
  for (int day = 1; day <= TScheduleGrid::Days; ++day)
    for (int hour = 0; hour < TScheduleGrid::Hours; ++hour) {
      const QRect cell = FGrid.CellRect({day, hour});
      painter.setBrush(FGrid.IsSelected({day, hour}) ? SelectedColour() : unselected);
      // Widened so that neighbouring outlines overlap into one line.
      painter.drawRect(cell.adjusted(-1, -1, 0, 0));
    }
}

// Repaints a single cell, or nothing when the grid reports none. The margin covers the widened
// outline of paintEvent: for a cell at 100 that is 20 wide, the outline runs from pixel 99 to 120,
// and so does the updated area.
void TScheduleView::RepaintCell(const std::optional<TScheduleCell>& cell) {
  if (cell) update(FGrid.CellRect(*cell).adjusted(-1, -1, 1, 1));
}

// Only the left button starts a selection. The grid handles the press and returns the cell that
// needs repainting, if there is one.
void TScheduleView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  RepaintCell(FGrid.Press(event->position()));
}

void TScheduleView::mouseMoveEvent(QMouseEvent* event) { RepaintCell(FGrid.Move(event->position())); }

void TScheduleView::mouseReleaseEvent(QMouseEvent*) { FGrid.Release(); }

TfmSchedulesAdd::TfmSchedulesAdd(QWidget* parent) : TfmBaseObjAdd(QStringLiteral("Schedule"), parent) {
  setObjectName(QStringLiteral("fmSchedulesAdd"));
  ScheduleView = new TScheduleView(tsGeneral);
  GeneralBody()->addWidget(ScheduleView, 1);
  resize(600, 520);
}

// The grid is plain data and does not notify the view, so the repaint has to be requested after
// loading.
void TfmSchedulesAdd::LoadFromItem(const Common::TManagedItem& item) {
  TfmBaseObjAdd::LoadFromItem(item);
  ScheduleView->Grid().LoadFrom(dynamic_cast<const Common::TCommonScheduleItem&>(item));
  ScheduleView->update();
}

void TfmSchedulesAdd::SaveToItem(Common::TManagedItem& item) {
  TfmBaseObjAdd::SaveToItem(item);
  ScheduleView->Grid().SaveTo(dynamic_cast<Common::TCommonScheduleItem&>(item));
}

// A schedule needs at least one selected hour. The General page is brought to the front before the
// throw because ScheduleView lies on it and would otherwise stay hidden behind another page.
void TfmSchedulesAdd::Validate() {
  TfmBaseObjAdd::Validate();
  if (ScheduleView->Grid().Any()) return;
  pcDefault->setCurrentWidget(tsGeneral);
  throw EValueNeeded("at least one selected hour", ScheduleView);
}

// ---- bridge ----

TfmBridgesAdd::TfmBridgesAdd(QWidget* parent) : TfmBaseObjAdd(QStringLiteral("Bridge"), parent) {
  setObjectName(QStringLiteral("fmBridgesAdd"));
  auto* intro = new QLabel(tr("You can bridge the following adapters and enable packet forwarding."), tsGeneral);
  intro->setWordWrap(true);
  fmAdapterA = new QComboBox(tsGeneral);
  fmAdapterA->setObjectName(QStringLiteral("fmAdapterA"));
  fmAdapterB = new QComboBox(tsGeneral);
  fmAdapterB->setObjectName(QStringLiteral("fmAdapterB"));
  auto* warning = new QLabel(tr("Warning: if you are configuring the software remotely, use caution, because this "
                                "operation may cause a temporary connectivity loss when the adapters are bridged."),
                             tsGeneral);
  warning->setWordWrap(true);
  GeneralBody()->addWidget(intro);
  GeneralBody()->addWidget(fmAdapterA);
  GeneralBody()->addWidget(new QLabel(tr("and"), tsGeneral), 0, Qt::AlignHCenter);
  GeneralBody()->addWidget(fmAdapterB);
  GeneralBody()->addStretch(1);
  GeneralBody()->addWidget(warning);
}

// Fills both boxes with the adapter names and keeps each ID as the item's data, so that AdapterID
// and SelectAdapter work with IDs and equal names do no harm. The controller is kept without
// ownership for the checks in Validate.
void TfmBridgesAdd::SetCtrl(TCtrl& ctrl) {
  FCtrl = &ctrl;
  for (QComboBox* combo : {fmAdapterA, fmAdapterB}) {
    combo->clear();
    for (const auto& adapter : ctrl.Adapters()) combo->addItem(FromStd(adapter->Name()), adapter->ID());
    // Adding the first item has selected it; clearing the selection makes the user choose an
    // adapter.
    combo->setCurrentIndex(-1);
  }
}

// An ID that is not in the list gives index -1 and leaves the box empty.
void TfmBridgesAdd::SelectAdapter(QComboBox* combo, uint32_t id) { combo->setCurrentIndex(combo->findData(id)); }

// Returns the selected adapter, or the ID that was loaded when nothing is selected. An adapter
// that is absent from the list thus keeps its ID instead of turning into 0. Meant for the two
// adapter boxes alone, as any other box would get FLoadedB.
uint32_t TfmBridgesAdd::AdapterID(const QComboBox* combo) const {
  if (combo->currentIndex() < 0) return combo == fmAdapterA ? FLoadedA : FLoadedB;
  return combo->currentData().toUInt();
}

void TfmBridgesAdd::LoadFromItem(const Common::TManagedItem& item) {
  TfmBaseObjAdd::LoadFromItem(item);
  const auto& bridge = dynamic_cast<const Common::TCommonBridgeItem&>(item);
  // The IDs are remembered before the selection is tried, since AdapterID falls back on them when
  // an adapter is not listed.
  FLoadedA = bridge.SrcAdapterID();
  FLoadedB = bridge.DstAdapterID();
  SelectAdapter(fmAdapterA, FLoadedA);
  SelectAdapter(fmAdapterB, FLoadedB);
}

void TfmBridgesAdd::SaveToItem(Common::TManagedItem& item) {
  TfmBaseObjAdd::SaveToItem(item);
  auto& bridge = dynamic_cast<Common::TCommonBridgeItem&>(item);
  bridge.SetSrcAdapterID(AdapterID(fmAdapterA));
  bridge.SetDstAdapterID(AdapterID(fmAdapterB));
}

void TfmBridgesAdd::Validate() {
  TfmBaseObjAdd::Validate();
  RequireValue(fmAdapterA, tr("a Network Interface"));
  RequireValue(fmAdapterB, tr("a Network Interface"));
  const uint32_t a = AdapterID(fmAdapterA);
  const uint32_t b = AdapterID(fmAdapterB);
  if (a == b) InputError(fmAdapterB, tr("Different network interfaces must be chosen"));
  // The remaining checks need the adapter and bridge lists, so a dialog that was given no
  // controller stops here.
  if (FCtrl == nullptr) return;
  // Returns a pointer into the controller's own list, or null for an ID that is not there; it is
  // used only within this check.
  const auto find = [this](uint32_t id) -> const TGUIAdapterItem* {
    for (const auto& adapter : FCtrl->Adapters())
      if (adapter->ID() == id) return adapter.get();
    return nullptr;
  };
  const TGUIAdapterItem* adapterA = find(a);
  const TGUIAdapterItem* adapterB = find(b);
  // Medium can be judged only when both adapters are listed. The first box is named if its adapter
  // has a non-zero medium, otherwise the second.
  if (adapterA != nullptr && adapterB != nullptr && (adapterA->Medium() != 0 || adapterB->Medium() != 0))
    InputError(adapterA->Medium() != 0 ? fmAdapterA : fmAdapterB,
               tr("Both network interfaces must be Ethernet (802.3) adapters"));
  for (const auto& other : FCtrl->Bridges()) {
    // The bridge being edited is in the list as well; without this skip, saving it with its
    // adapters unchanged would report them as used by another bridge.
    if (other->ID() == ItemID()) continue;
    // An adapter may belong to one bridge only, on either side: if another bridge joins 3 and 5,
    // then 5 is refused in both boxes.
    const auto uses = [&](uint32_t id) { return other->SrcAdapterID() == id || other->DstAdapterID() == id; };
    if (uses(a)) InputError(fmAdapterA, tr("This adapter is being used in another bridge"));
    if (uses(b)) InputError(fmAdapterB, tr("This adapter is being used in another bridge"));
  }
}

// ---- mapping ----

TfmMappingsAdd::TfmMappingsAdd(QWidget* parent) : TfmBaseObjAdd(QStringLiteral("Mapping"), parent) {
  setObjectName(QStringLiteral("fmMappingsAdd"));
  auto* intro = new QLabel(tr("Static port mappings help you customise your services. These can be used to redirect "
                              "non-registered users to a special web page, for transparent proxying, etc."),
                           tsGeneral);
  intro->setWordWrap(true);
  rbLocalPort = new QRadioButton(tr("Redirect to local port"), tsGeneral);
  rbRedirectURL = new QRadioButton(tr("Redirect to a web-page (HTTP only)"), tsGeneral);
  auto* details = new QGroupBox(tr("Details"), tsGeneral);
  auto* detailsLayout = new QVBoxLayout(details);
  edLocalPort = new QLineEdit(details);
  edLocalPort->setObjectName(QStringLiteral("edLocalPort"));
  edRedirectURL = new QLineEdit(details);
  edRedirectURL->setObjectName(QStringLiteral("edRedirectURL"));
  detailsLayout->addWidget(Labeled(tr("Local port"), edLocalPort, details));
  detailsLayout->addWidget(Labeled(tr("Web-page address"), edRedirectURL, details));
  GeneralBody()->addWidget(intro);
  GeneralBody()->addWidget(rbLocalPort);
  GeneralBody()->addWidget(rbRedirectURL);
  GeneralBody()->addWidget(details);
  GeneralBody()->addStretch(1);
  // Enables only the field of the chosen target. Listening to one button is enough, because the
  // two exclude each other and rbLocalPort toggles on every change. The direct call sets the first
  // state whether or not checking the button sent a signal.
  const auto follow = [this] {
    edLocalPort->setEnabled(rbLocalPort->isChecked());
    edRedirectURL->setEnabled(rbRedirectURL->isChecked());
  };
  connect(rbLocalPort, &QRadioButton::toggled, this, follow);
  rbLocalPort->setChecked(true);
  follow();
}

// Both fields are filled whatever the type is, so switching the target in the dialog brings up the
// value stored for the other one.
void TfmMappingsAdd::LoadFromItem(const Common::TManagedItem& item) {
  TfmBaseObjAdd::LoadFromItem(item);
  const auto& mapping = dynamic_cast<const Common::TCommonMappingItem&>(item);
  (mapping.MappingType() == Common::TMappingType::mtRedirectURL ? rbRedirectURL : rbLocalPort)->setChecked(true);
  edLocalPort->setText(QString::number(mapping.LocalPort()));
  edRedirectURL->setText(FromStd(mapping.GetRedirectURL()));
}

void TfmMappingsAdd::SaveToItem(Common::TManagedItem& item) {
  TfmBaseObjAdd::SaveToItem(item);
  auto& mapping = dynamic_cast<Common::TCommonMappingItem&>(item);
  mapping.SetMappingType(rbRedirectURL->isChecked() ? Common::TMappingType::mtRedirectURL
                                                    : Common::TMappingType::mtLocalPort);
  bool ok = false;
  // Validate does not look at the port when a web page is the target, so the text may be anything
  // then. A text such as "abc" or 70000 leaves the port of the item as it was.
  const uint port = edLocalPort->text().trimmed().toUInt(&ok);
  if (ok && port <= 65535) mapping.SetLocalPort(static_cast<uint16_t>(port));
  mapping.SetRedirectURL(edRedirectURL->text().toStdString());
}

void TfmMappingsAdd::Validate() {
  TfmBaseObjAdd::Validate();
  if (rbLocalPort->isChecked()) {
    const QString text = edLocalPort->text().trimmed();
    bool ok = false;
    const int port = text.toInt(&ok);
    // The conversion alone would accept a sign: "+80" reads as 80 but is refused here because of
    // its plus. Numbers from 0 to 65535 pass.
    const bool digits = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
    if (!ok || !digits || port < 0 || port > 65535) InputError(edLocalPort, tr("Incorrect local port number"));
    return;
  }
  // The address is neither trimmed here nor when it is saved, so one with a leading space fails
  // the prefix test, as does an empty one. Capital letters in the scheme are accepted.
  const QString url = edRedirectURL->text();
  if (!url.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) &&
      !url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive))
    InputError(edRedirectURL, tr("Target URL must begin with http(s)://"));
  // The address goes into a Location header as it is: a line break would end the header there.
  if (url.contains(QLatin1Char('\r')) || url.contains(QLatin1Char('\n')))
    InputError(edRedirectURL, tr("Target URL must not contain line breaks"));
}

// ---- notification ----

TfmNotificationsAdd::TfmNotificationsAdd(QWidget* parent) : TfmBaseObjAdd(QStringLiteral("Notification"), parent) {
  setObjectName(QStringLiteral("fmNotificationsAdd"));
  auto* box = new QGroupBox(tr("Notification e-mail"), tsGeneral);
  auto* layout = new QVBoxLayout(box);
  cmbNotificationType = new QComboBox(box);
  // The position of each entry is the numeric value of its TNotificationType, as loading and
  // saving simply cast between the two. InsertDefaultText also relies on index 3 being the boost.
  cmbNotificationType->addItems(
      {tr("Transfer rate limit changed"), tr("Quota exceeded"), tr("Quota reset"), tr("Quota boost added")});
  leSubject = new TLabeledEdit(tr("Subject"), box);
  mmBodyText = new QPlainTextEdit(box);
  mmBodyText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  lbInsertDefault = new QLabel(QStringLiteral("<a href=\"#\">%1</a>").arg(tr("Insert default text message")), box);
  lbInsertDefault->setCursor(Qt::PointingHandCursor);
  // The link has no real target; it only serves to emit linkActivated.
  connect(lbInsertDefault, &QLabel::linkActivated, this, [this] { InsertDefaultText(); });
  layout->addWidget(Labeled(tr("Type"), cmbNotificationType, box));
  layout->addWidget(leSubject);
  layout->addWidget(mmBodyText, 1);
  layout->addWidget(lbInsertDefault, 0, Qt::AlignRight);
  GeneralBody()->addWidget(box, 1);
  resize(520, 480);
}

// Replaces the whole message, including anything the user has typed. The boost notification has
// its own text and the other three types share one. The names in braces are inserted as they
// stand; nothing in this dialog fills them in.
void TfmNotificationsAdd::InsertDefaultText() {
  QStringList lines;
  if (cmbNotificationType->currentIndex() == 3) {
    lines = {"Dear User,", "", "This is to inform you that {QUOTA_BOOST} has been added to your quota.", "", "--",
             "Best regards,", "Your Company Name"};
  } else {
    lines = {"Dear User,",
             "",
             "This is to inform you that your Internet access speed has changed from {OLD_RATE} to {NEW_RATE}.",
             "",
             "Your total usage allowance is {QUOTA_TOTAL} of which you have used {QUOTA_USED} and {QUOTA_LEFT} left.",
             "",
             "Details may be available at http://{WEBINFO_HOST}/{WEBINFO_PATH}",
             "",
             "--",
             "Best regards,",
             "Your Company Name"};
  }
  mmBodyText->setPlainText(lines.join(QStringLiteral("\r\n")));
}

void TfmNotificationsAdd::LoadFromItem(const Common::TManagedItem& item) {
  TfmBaseObjAdd::LoadFromItem(item);
  const auto& notification = dynamic_cast<const Common::TCommonNotificationItem&>(item);
  cmbNotificationType->setCurrentIndex(static_cast<int>(notification.NotificationType()));
  leSubject->setText(FromStd(notification.Subject()));
  mmBodyText->setPlainText(FromStd(notification.BodyText()));
}

void TfmNotificationsAdd::SaveToItem(Common::TManagedItem& item) {
  TfmBaseObjAdd::SaveToItem(item);
  auto& notification = dynamic_cast<Common::TCommonNotificationItem&>(item);
  // An index of -1, with no type selected, is stored as 0, the first type.
  notification.SetNotificationType(static_cast<Common::TNotificationType>(std::max(0, cmbNotificationType->currentIndex())));
  notification.SetSubject(leSubject->text().toStdString());
  // The editor shows line breaks as LF; the mail wants CR LF.
  QString body = mmBodyText->toPlainText();
  // Existing pairs are reduced to LF first; otherwise the second replacement would turn CR LF into
  // CR CR LF. For example "a", CR LF, "b", LF, "c" ends with CR LF in both places.
  body.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  notification.SetBodyText(body.toStdString());
}

void TfmNotificationsAdd::Validate() {
  TfmBaseObjAdd::Validate();
  RequireValue(leSubject->Edit(), leSubject->Caption());
  RequireValue(mmBodyText, tr("Message Text"));
}

// ---- web file ----

namespace {

// Whether the bytes begin like a picture the preview draws.
bool LooksLikePicture(const QByteArray& b) {
  // Eight bytes is the length of the longest signature compared below, so the indexed reads stay
  // inside the array.
  if (b.size() < 8) return false;
  // char may be signed, in which case 0xFF would compare as -1; the cast makes the comparisons
  // independent of that.
  const auto u = [&](int i) { return static_cast<uint8_t>(b[i]); };
  if (u(0) == 'I' && u(1) == 'I' && u(2) == 42 && u(3) == 0) return true;
  if (u(0) == 0x42 && u(1) == 0x4D) return true;
  if (u(0) == 'M' && u(1) == 'M' && u(2) == 0 && u(3) == 42) return true;
  if (u(0) == 0xFF && u(1) == 0xD8) return true;
  if (b.startsWith("\x89PNG\r\n\x1A\n")) return true;
  if (b.startsWith("GIF")) return true;
  return u(2) == 1 && u(3) == 0;
}

// Draws the decoded picture of its dialog, or the object name when there is none. It keeps no copy
// and reads both from the owner at each paint, so the owner must request an update whenever either
// changes.
class TFilePreview : public QWidget {
public:
  TFilePreview(TfmWebFilesAdd* owner, QWidget* parent) : QWidget(parent), FOwner(owner) {
    setObjectName(QStringLiteral("pbFilePreview"));
    setMinimumSize(320, 200);
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Button));
    const QImage& picture = FOwner->Picture();
    if (!picture.isNull()) {
      const QSize size = picture.deviceIndependentSize().toSize();
      // The picture is centred at its own size and never scaled. If it is larger than the widget
      // the offset turns negative and the edges are cut: 500 pixels in a width of 320 start at
      // -90.
      painter.drawImage(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size), picture);
      return;
    }
    QFont big = font();
    big.setPointSize(20);
    painter.setFont(big);
    painter.setPen(palette().color(QPalette::ButtonText));
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, FOwner->leObjectName->text());
  }

private:
  TfmWebFilesAdd* FOwner;
};

}  // namespace

TfmWebFilesAdd::TfmWebFilesAdd(QWidget* parent) : TfmBaseObjAdd(QStringLiteral("File"), parent) {
  setObjectName(QStringLiteral("fmWebFilesAdd"));
  pbFilePreview = new TFilePreview(this, tsGeneral);
  btChooseFile = new QPushButton(tr("Choose File..."), tsGeneral);
  // Otherwise Enter in another field of the dialog could press this button and open the file
  // selection.
  btChooseFile->setAutoDefault(false);
  GeneralBody()->addWidget(pbFilePreview, 1);
  GeneralBody()->addWidget(btChooseFile, 0, Qt::AlignRight);
  // Kept in a replaceable function so that a path can be supplied without the system's dialog. An
  // empty path means that the user cancelled.
  AskFileName = [](QWidget* owner) { return QFileDialog::getOpenFileName(owner); };
  connect(btChooseFile, &QPushButton::clicked, this, [this] {
    const QString path = AskFileName(this);
    if (!path.isEmpty()) ChooseFile(path);
  });
  // The preview shows the name when there is no picture, so it has to be redrawn as the name is
  // typed.
  connect(leObjectName->Edit(), &QLineEdit::textChanged, pbFilePreview, qOverload<>(&QWidget::update));
}

// The one place where the content changes, used by both ChooseFile and LoadFromItem, so that the
// bytes, the decoded picture and the preview stay in step. The signature test spares other files a
// decoding attempt.
void TfmWebFilesAdd::SetBuffer(const QByteArray& bytes) {
  FBuffer = bytes;
  // Decoded here and only here: a picture that does not decode previews as its name.
  FPicture = LooksLikePicture(FBuffer) ? QImage::fromData(FBuffer) : QImage();
  pbFilePreview->update();
}

// Reads the file completely before touching the dialog: if opening, the size test or reading
// fails, the exception leaves the earlier content and name in place. On success the file's own
// name replaces whatever name was entered.
void TfmWebFilesAdd::ChooseFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw General::Exception(tr("Cannot open file \"%1\": %2").arg(path, file.errorString()).toStdString());
  // Tested before reading, so that a huge file is not loaded into memory first. The shift by 20
  // turns bytes into whole megabytes for the message: 10485760 would show as 10.
  if (file.size() > MaxFileSize)
    throw General::Exception(
        tr("The file is too large: at most %1 MB can be served").arg(MaxFileSize >> 20).toStdString());
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError)
    throw General::Exception(tr("Cannot read file \"%1\": %2").arg(path, file.errorString()).toStdString());
  SetBuffer(bytes);
  leObjectName->setText(QFileInfo(path).fileName());
}

// Tells whether the name can stand as one segment of a web address: a slash would split it, "?"
// starts a query and "#" a fragment, and "." and ".." denote directories. "logo.png" passes and
// "a/b.png" does not. An empty name passes as well, so this is no test for a missing one.
bool TfmWebFilesAdd::IsServableName(const QString& name) {
  for (QChar c : name)
    if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#') || c == QLatin1Char('\\') ||
        c.unicode() < 0x20 || c.unicode() == 0x7F)
      return false;
  return name != QStringLiteral(".") && name != QStringLiteral("..");
}

void TfmWebFilesAdd::LoadFromItem(const Common::TManagedItem& item) {
  TfmBaseObjAdd::LoadFromItem(item);
  const auto& bytes = dynamic_cast<const Common::TCommonWebFileItem&>(item).Bytes();
  // This constructor copies the bytes, so the dialog does not depend on the item after loading.
  SetBuffer(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
}

void TfmWebFilesAdd::SaveToItem(Common::TManagedItem& item) {
  TfmBaseObjAdd::SaveToItem(item);
  dynamic_cast<Common::TCommonWebFileItem&>(item).SetBytes(Common::TBytes(FBuffer.begin(), FBuffer.end()));
}

void TfmWebFilesAdd::Validate() {
  TfmBaseObjAdd::Validate();
  // The name is tested without its surrounding spaces, so a blank at either end is no reason for
  // refusal.
  if (!IsServableName(leObjectName->text().trimmed()))
    InputError(leObjectName->Edit(), tr("A file name must not contain \"/\", \"\\\", \"?\", \"#\" or control characters"));
  // An item without content cannot be saved, so choosing an empty file is refused just like
  // choosing none. The General page is shown first because the button lies on it.
  if (FBuffer.isEmpty()) {
    pcDefault->setCurrentWidget(tsGeneral);
    throw EValueNeeded("a valid file", btChooseFile);
  }
  // ChooseFile checks the size only for files picked here; content that came from a loaded item
  // meets the limit for the first time at this point.
  if (FBuffer.size() > MaxFileSize)
    InputError(btChooseFile, tr("The file is too large: at most %1 MB can be served").arg(MaxFileSize >> 20));
}

}  // namespace GUI
