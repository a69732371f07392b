/*
 * Edits one rule in a tabbed dialog, helped by smaller dialogs for advanced conditions, date
 * binding, mapping ports and MAC lookup. LoadFromItem keeps a working copy in FRule and fills the
 * controls. The first three helpers read and write FRule, so their results reach the caller's rule
 * only through SaveToItem. That method assigns FRule to the rule first and lays the controls over
 * it afterwards; the other order could overwrite what the user typed. The MAC lookup instead works
 * directly on a line edit. Validate checks single fields as well as conditions that span several
 * tabs.
 */
#include "gui/RuleAdd.h"

#include <QApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "common/DPIGroups.h"
#include "common/Types.h"
#include "console/Extensions.h"
#include "console/Validator.h"
#include "gui/Error.h"
#include "gui/Guard.h"

namespace GUI {
namespace {

using Common::TRuleValidityType;

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

// The day TDateTime counts from.
const QDate DateTimeEpoch(1899, 12, 30);

// The family the MAC lookup offers first, for the whole run of the console.
bool LookupByIPv6 = false;

// The layout attaches itself to the box, so callers can add widgets through box->layout().
QGroupBox* Group(const QString& title, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  new QVBoxLayout(box);
  return box;
}

}  // namespace

// ---- advanced settings ----

TfmRuleAddAdvanced::TfmRuleAddAdvanced(THWLookup lookup, QWidget* parent)
    : TfmBaseDialogInput(parent), FLookup(std::move(lookup)) {
  setObjectName(QStringLiteral("fmRuleAddAdvanced"));
  setWindowTitle(tr("Advanced Rule Settings"));

  QGroupBox* misc = Group(tr("Miscellaneous"), this);
  cbFloodPenalty = new QCheckBox(tr("Enable short packet flood penalty"), misc);
  misc->layout()->addWidget(cbFloodPenalty);
  Body()->addWidget(misc);

  auto* extra = new QGroupBox(tr("Extra conditions"), this);
  auto* grid = new QGridLayout(extra);
  grid->addWidget(new QLabel(tr("MAC address matching"), extra), 0, 0);
  cmbHWAddrMatch = new QComboBox(extra);
  // LoadFrom and SaveTo cast between this index and the enum, so the entries must stay in the
  // enum's order. The same holds for the IP field list below.
  cmbHWAddrMatch->addItems({tr("None"), tr("Enabled")});
  grid->addWidget(cmbHWAddrMatch, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("="), extra), 0, 2);
  auto* macRow = new QHBoxLayout;
  macRow->setSpacing(2);
  edHWAddrMatch = new QLineEdit(extra);
  edHWAddrMatch->setMaxLength(17);
  // Upper case as typed: the text is a MAC address and reads best that way.
  connect(edHWAddrMatch, &QLineEdit::textEdited, this, [this](const QString& text) {
    // setText moves the cursor to the end, so its place is put back; otherwise typing in the
    // middle of an address would jump. setText does not emit textEdited, so the handler does not
    // call itself.
    const int cursor = edHWAddrMatch->cursorPosition();
    edHWAddrMatch->setText(text.toUpper());
    edHWAddrMatch->setCursorPosition(cursor);
  });
  btnHWLookup = new QToolButton(extra);
  btnHWLookup->setText(QStringLiteral("..."));
  btnHWLookup->setToolTip(tr("MAC Address Lookup"));
  // Without a lookup function there is nothing the button could run, so it is hidden.
  btnHWLookup->setVisible(static_cast<bool>(FLookup));
  connect(btnHWLookup, &QToolButton::clicked, this,
          [this] { RunGuarded([this] { TfmHWLookup::Lookup(*edHWAddrMatch, FLookup, this); }); });
  macRow->addWidget(edHWAddrMatch, 1);
  macRow->addWidget(btnHWLookup);
  grid->addLayout(macRow, 0, 3);
  grid->addWidget(new QLabel(tr("IP layer field matching"), extra), 1, 0);
  cmbIPHeadMatch = new QComboBox(extra);
  cmbIPHeadMatch->addItems(
      {tr("None"), tr("Type of Service / DSCP"), tr("Time to live / Hop Limit"), tr("Protocol / Next Header")});
  grid->addWidget(cmbIPHeadMatch, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("="), extra), 1, 2);
  udIPHeadMatch = new QSpinBox(extra);
  // The field is one byte wide: SaveTo casts the value to uint8_t.
  udIPHeadMatch->setRange(0, 255);
  grid->addWidget(udIPHeadMatch, 1, 3);
  grid->setColumnStretch(3, 1);
  Body()->addWidget(extra);

  QGroupBox* dpi = Group(tr("DPI matching"), this);
  clbDPI = new QListWidget(dpi);
  clbDPI->setFlow(QListView::TopToBottom);
  clbDPI->setWrapping(true);
  clbDPI->setResizeMode(QListView::Adjust);
  for (const auto& group : Common::DPIGroupList()) {
    auto* item = new QListWidgetItem(FromStd(group.name), clbDPI);
    // Entries can be ticked but not selected, as only the check state is used.
    item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    item->setCheckState(Qt::Unchecked);
    // The mask travels with the entry, so loading and saving do not depend on the order of the
    // list.
    item->setData(Qt::UserRole, group.mask);
  }
  // Three columns of four, filled column by column, without scrolling.
  const int rowHeight = clbDPI->fontMetrics().height() + 8;
  // With a font height of 16 the rows are 24 high. For a frame width of 1 the list becomes 4 * 24
  // + 2 + 4 = 102 high and at least 3 * 150 + 2 + 4 = 456 wide. The scroll bars are off, so more
  // than twelve groups would need a larger size here.
  const int columnWidth = 150;
  clbDPI->setGridSize(QSize(columnWidth, rowHeight));
  clbDPI->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  clbDPI->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  clbDPI->setFixedHeight(4 * rowHeight + 2 * clbDPI->frameWidth() + 4);
  clbDPI->setMinimumWidth(3 * columnWidth + 2 * clbDPI->frameWidth() + 4);
  dpi->layout()->addWidget(clbDPI);
  Body()->addWidget(dpi);

  connect(cmbHWAddrMatch, &QComboBox::currentIndexChanged, this, [this] { UpdateEnabled(); });
  connect(cmbIPHeadMatch, &QComboBox::currentIndexChanged, this, [this] { UpdateEnabled(); });
  UpdateEnabled();
}

// Grey fields keep their contents, so switching a condition off and on again does not lose what
// was entered.
void TfmRuleAddAdvanced::UpdateEnabled() {
  const bool mac = cmbHWAddrMatch->currentIndex() == 1;
  edHWAddrMatch->setEnabled(mac);
  btnHWLookup->setEnabled(mac);
  udIPHeadMatch->setEnabled(cmbIPHeadMatch->currentIndex() > 0);
}

void TfmRuleAddAdvanced::LoadFrom(const Common::TCommonRuleItem& rule) {
  cbFloodPenalty->setChecked(rule.FloodPenalty());
  cmbHWAddrMatch->setCurrentIndex(static_cast<int>(rule.HWAddrMatch().Kind()));
  edHWAddrMatch->setText(FromStd(General::HWAddrToStr(rule.HWAddrMatch().Value(), '\0')));
  cmbIPHeadMatch->setCurrentIndex(static_cast<int>(rule.IPHeadMatch().Kind()));
  udIPHeadMatch->setValue(rule.IPHeadMatch().Value());
  for (int i = 0; i < clbDPI->count(); ++i) {
    QListWidgetItem* item = clbDPI->item(i);
    // One shared bit is enough for a tick: a group mask of 6 against a rule mask of 4 gives 4,
    // which is not zero.
    item->setCheckState((item->data(Qt::UserRole).toUInt() & rule.DPIMask()) != 0 ? Qt::Checked : Qt::Unchecked);
  }
  UpdateEnabled();
}

void TfmRuleAddAdvanced::SaveTo(Common::TCommonRuleItem& rule) const {
  rule.SetFloodPenalty(cbFloodPenalty->isChecked());
  rule.HWAddrMatch().SetKind(static_cast<Common::TRuleHWAddrMatchKind>(cmbHWAddrMatch->currentIndex()));
  rule.HWAddrMatch().SetValue(General::StrToHWAddr(edHWAddrMatch->text().toStdString()));
  rule.IPHeadMatch().SetKind(static_cast<Common::TRuleIPHeadMatchKind>(cmbIPHeadMatch->currentIndex()));
  rule.IPHeadMatch().SetValue(static_cast<uint8_t>(udIPHeadMatch->value()));
  // The mask is built anew from the ticked groups: groups with masks 1 and 8 give 9, and no tick
  // gives 0.
  uint32_t mask = 0;
  for (int i = 0; i < clbDPI->count(); ++i)
    if (clbDPI->item(i)->checkState() == Qt::Checked) mask |= clbDPI->item(i)->data(Qt::UserRole).toUInt();
  rule.SetDPIMask(mask);
}

// The address is checked only while matching is enabled. The field gets the focus before the
// exception names it, so the user lands where the correction is needed.
void TfmRuleAddAdvanced::Validate() {
  if (cmbHWAddrMatch->currentIndex() == 1 && !IsHWAddrText(edHWAddrMatch->text().toStdString())) {
    FocusControlOnPage(edHWAddrMatch);
    throw EValueNeeded("a correct MAC address", edHWAddrMatch);
  }
}

// ---- date binding ----

TfmRuleValidity::TfmRuleValidity(QWidget* parent) : TfmBaseDialogInput(parent) {
  setObjectName(QStringLiteral("fmRuleValidity"));
  setWindowTitle(tr("Date Binding"));
  // The choices stand in the order of TRuleValidityType, because ValidityType and SetValidityType
  // cast between the index and the enum.
  rgValidity = new TRadioGroup(tr("Subject to scheduling this rule is enabled"),
                               {tr("Always"), tr("Before a specific date"), tr("After a specific date"),
                                tr("On a specific day each month")},
                               1, this);
  Body()->addWidget(rgValidity);

  nbDateSelector = new QStackedWidget(this);
  // ShowPage picks pages by number, so they must be added in this order: 0 empty, 1 date and time,
  // 2 day of the month.
  nbDateSelector->addWidget(new QWidget(nbDateSelector));  // EMPTY
  auto* datePage = new QWidget(nbDateSelector);
  auto* dateRow = new QHBoxLayout(datePage);
  dateRow->setContentsMargins(0, 0, 0, 0);
  dtpValidityDate = new QDateEdit(QDate::currentDate(), datePage);
  dtpValidityDate->setCalendarPopup(true);
  dtpValidityTime = new QTimeEdit(QTime(0, 0, 0), datePage);
  dtpValidityTime->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  dateRow->addWidget(dtpValidityDate, 1);
  dateRow->addWidget(dtpValidityTime, 1);
  nbDateSelector->addWidget(datePage);  // DATE
  auto* dayPage = new QWidget(nbDateSelector);
  auto* dayRow = new QHBoxLayout(dayPage);
  dayRow->setContentsMargins(0, 0, 0, 0);
  cmbDayValue = new QComboBox(dayPage);
  std::vector<std::string> days;
  AddDayOrdinals(days);
  // Entry 0 is the first day of the month, so index and day differ by one throughout this class.
  for (const auto& day : days) cmbDayValue->addItem(FromStd(day));
  cmbDayValue->setCurrentIndex(0);
  dayRow->addWidget(cmbDayValue);
  dayRow->addStretch(1);
  nbDateSelector->addWidget(dayPage);  // DAY
  Body()->addWidget(nbDateSelector);

  // The signal is not connected yet, hence the explicit ShowPage at the end.
  rgValidity->SetItemIndex(0);
  connect(rgValidity, &TRadioGroup::ItemIndexChanged, this, [this] { ShowPage(); });
  ShowPage();
}

void TfmRuleValidity::ShowPage() {
  switch (ValidityType()) {
    case TRuleValidityType::vtAlways: nbDateSelector->setCurrentIndex(0); break;
    // Before and After share a page, since both need one date and time.
    case TRuleValidityType::vtBefore:
    case TRuleValidityType::vtAfter: nbDateSelector->setCurrentIndex(1); break;
    case TRuleValidityType::vtMonthly: nbDateSelector->setCurrentIndex(2); break;
  }
}

TRuleValidityType TfmRuleValidity::ValidityType() const {
  const int index = rgValidity->ItemIndex();
  // No choice made counts as Always.
  return index < 0 ? TRuleValidityType::vtAlways : static_cast<TRuleValidityType>(index);
}

void TfmRuleValidity::SetValidityType(TRuleValidityType type) {
  rgValidity->SetItemIndex(static_cast<int>(type));
  ShowPage();
}

// The meaning of the number depends on the type. For Before and After it counts days from
// DateTimeEpoch with the time as a fraction: 1 January 1900 at 12:00 is 2.5. For a monthly rule it
// is the day itself, so the entry at index 14 gives 15. Always gives 0.
General::TDateTime TfmRuleValidity::ValidityDate() const {
  switch (ValidityType()) {
    case TRuleValidityType::vtAlways: return 0;
    case TRuleValidityType::vtBefore:
    case TRuleValidityType::vtAfter:
      return static_cast<double>(DateTimeEpoch.daysTo(dtpValidityDate->date())) +
             dtpValidityTime->time().msecsSinceStartOfDay() / 86'400'000.0;
    case TRuleValidityType::vtMonthly: return cmbDayValue->currentIndex() + 1;
  }
  return 0;
}

// Reads the value according to the type currently chosen, so SetValidityType has to be called
// first. With Always the value is ignored.
void TfmRuleValidity::SetValidityDate(General::TDateTime value) {
  switch (ValidityType()) {
    case TRuleValidityType::vtAlways: break;
    case TRuleValidityType::vtBefore:
    case TRuleValidityType::vtAfter: {
      // The whole part is the date and the rest the time of day: 2.25 splits into 2, which is 1
      // January 1900, and 0.25, which is 06:00.
      const double days = std::floor(value);
      dtpValidityDate->setDate(DateTimeEpoch.addDays(static_cast<qint64>(days)));
      dtpValidityTime->setTime(QTime::fromMSecsSinceStartOfDay(static_cast<int>(std::lround((value - days) * 86'400'000.0)) % 86'400'000));
      break;
    }
    case TRuleValidityType::vtMonthly: {
      // The value is the day of the month itself.
      const int day = static_cast<int>(std::lround(value));
      // Day 15 selects index 14. A number outside the list leaves the selection unchanged.
      if (day >= 1 && day <= cmbDayValue->count()) cmbDayValue->setCurrentIndex(day - 1);
      break;
    }
  }
}

// ---- port filter of a mapping ----

TfmRuleMappingPorts::TfmRuleMappingPorts(QWidget* parent) : TfmBaseDialogInput(parent) {
  setObjectName(QStringLiteral("fmRuleMappingPorts"));
  setWindowTitle(tr("Port Filter for Mapping"));
  fmTargetPort = new TfmTargetPort(this);
  fmTargetPort->SetTitle(tr("Target port is"));
  Body()->addWidget(fmTargetPort);
}

// Changes the caller's port only after OK. The protocol is given to the frame before the port is
// loaded, in the same order as RunMappingPorts.
bool TfmRuleMappingPorts::Invoke(Common::TRuleProtocol protocol, Common::TRulePort& port, QWidget* parent) {
  TfmRuleMappingPorts dialog(parent);
  dialog.fmTargetPort->SetProtocol(protocol);
  dialog.fmTargetPort->LoadFrom(port);
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.fmTargetPort->SaveTo(port);
  return true;
}

void TfmRuleMappingPorts::Validate() { fmTargetPort->Validate(); }

// ---- MAC address lookup ----

TfmHWLookup::TfmHWLookup(QWidget* parent) : TfmBaseDialogInput(parent) {
  setObjectName(QStringLiteral("fmHWLookup"));
  setWindowTitle(tr("MAC Address Lookup"));
  auto* family = new QHBoxLayout;
  // The two buttons share a parent, which is what makes them exclude each other.
  rbIPv4 = new QRadioButton(tr("By IPv4 address"), this);
  rbIPv6 = new QRadioButton(tr("By IPv6 address"), this);
  family->addWidget(rbIPv4);
  family->addWidget(rbIPv6);
  family->addStretch(1);
  Body()->addLayout(family);
  QGroupBox* box = Group(tr("Enter an IP address"), this);
  edIPv4 = new TIPv4Edit(box);
  edIPv6 = new TIPv6Edit(box);
  edIPv4->hide();
  edIPv6->hide();
  box->layout()->addWidget(edIPv4);
  box->layout()->addWidget(edIPv6);
  box->setMinimumWidth(300);
  Body()->addWidget(box);
  // clicked comes from the user and not from setChecked, so the code below has to set the visible
  // box itself.
  connect(rbIPv4, &QRadioButton::clicked, this, [this] { FamilyChosen(false); });
  connect(rbIPv6, &QRadioButton::clicked, this, [this] { FamilyChosen(true); });
  (LookupByIPv6 ? rbIPv6 : rbIPv4)->setChecked(true);
  edIPv4->setVisible(!LookupByIPv6);
  edIPv6->setVisible(LookupByIPv6);
}

void TfmHWLookup::showEvent(QShowEvent* event) {
  TfmBaseDialogInput::showEvent(event);
  (LookupByIPv6 ? rbIPv6 : rbIPv4)->setChecked(true);
  FamilyChosen(LookupByIPv6);
}

// Remembers the choice at once, without waiting for OK, then swaps the boxes. The hidden box keeps
// its text.
void TfmHWLookup::FamilyChosen(bool ipv6) {
  LookupByIPv6 = ipv6;
  edIPv4->setVisible(!ipv6);
  edIPv6->setVisible(ipv6);
  if (ipv6)
    edIPv6->setFocus(Qt::OtherFocusReason);
  else
    edIPv4->setFocus();
}

std::string TfmHWLookup::AddressText() const {
  // The radio button decides which box counts; text left in the hidden one is ignored, here and in
  // Validate.
  return rbIPv6->isChecked() ? edIPv6->EditAddr().ToString() : edIPv4->EditAddr().ToString();
}

void TfmHWLookup::Validate() {
  if (rbIPv6->isChecked()) {
    // An empty IPv6 box is tested separately from an invalid one; either is refused.
    if (!edIPv6->IsValid() || edIPv6->IsEmpty()) {
      FocusControlOnPage(edIPv6);
      throw EValueNeeded("a correct IPv6 address", edIPv6);
    }
  } else if (edIPv4->IsEmpty()) {
    FocusControlOnPage(edIPv4);
    throw EValueNeeded("a correct IPv4 address", edIPv4);
  }
}

// On Cancel the target keeps its text. Nothing is caught here: the callers in this dialog family
// wrap the call in RunGuarded.
void TfmHWLookup::Lookup(QLineEdit& target, const THWLookup& lookup, QWidget* parent) {
  TfmHWLookup dialog(parent);
  if (dialog.exec() != QDialog::Accepted) return;
  ApplyHWLookup(target, lookup, dialog.AddressText());
}

// ---- the rule editor ----

TfmRuleAdd::TfmRuleAdd(TCtrl& ctrl, QWidget* parent)
    : TfmBaseObjAdd(tr("Rule"), parent), FCtrl(ctrl), FRule(std::make_unique<TGUIRuleItem>()) {
  setObjectName(QStringLiteral("fmRuleAdd"));
  // Runs the helper dialogs of RunAdvanced, RunValidity and RunMappingPorts, and returns true for
  // OK. Assigning another function replaces the modal loop for these three.
  ExecDialog = [](QDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
  SetIcon(QStringLiteral("rule-both"));

  // General
  rgDirection = new TRadioGroup(tr("Direction"), {tr("Both"), tr("Incoming"), tr("Outgoing")}, 3, tsGeneral);
  GeneralBody()->addWidget(rgDirection);
  fmProtocol = new TfmProtocol(tsGeneral);
  GeneralBody()->addWidget(fmProtocol);
  fmRate = new TfmRate(ctrl, tsGeneral);
  GeneralBody()->addWidget(fmRate);
  fmInterface = new TfmInterface(ctrl, tsGeneral);
  fmInterface->SetAllowAll(true);
  GeneralBody()->addWidget(fmInterface);
  GeneralBody()->addStretch(1);

  const auto page = [this](const QString& caption) {
    auto* widget = new QWidget(pcDefault);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(10, 10, 10, 10);
    pcDefault->addTab(widget, caption);
    return widget;
  };
  const THWLookup lookup = ControllerHWLookup(ctrl);
  // The address frames keep this callback after the constructor ends, so the lookup is captured by
  // value. The inner lambda may use references because RunGuarded runs it before returning.
  const auto hwLookup = [this, lookup](QLineEdit* target) {
    RunGuarded([&] { TfmHWLookup::Lookup(*target, lookup, this); });
  };
  // The group names are read once and given to both address frames, so source and destination
  // offer the same list.
  const TItemNames groups = ctrl.Groups().GetItemNames();

  tsSource = page(tr("Source"));
  fmSrcAddr = new TfmTargetAddr(tsSource);
  fmSrcAddr->SetTitle(tr("Source Address is"));
  fmSrcAddr->SetGroups(groups);
  fmSrcAddr->SetOnHWLookup(hwLookup);
  fmSrcPort = new TfmTargetPort(tsSource);
  fmSrcPort->SetTitle(tr("Source Port is"));
  tsSource->layout()->addWidget(fmSrcAddr);
  tsSource->layout()->addWidget(fmSrcPort);
  // The cast holds because the page lambda gives each tab a QVBoxLayout; QLayout itself has no
  // addStretch.
  static_cast<QVBoxLayout*>(tsSource->layout())->addStretch(1);

  tsDestination = page(tr("Destination"));
  fmDstAddr = new TfmTargetAddr(tsDestination);
  fmDstAddr->SetTitle(tr("Destination Address is"));
  fmDstAddr->SetGroups(groups);
  fmDstAddr->SetOnHWLookup(hwLookup);
  fmDstPort = new TfmTargetPort(tsDestination);
  fmDstPort->SetTitle(tr("Destination Port is"));
  tsDestination->layout()->addWidget(fmDstAddr);
  tsDestination->layout()->addWidget(fmDstPort);
  static_cast<QVBoxLayout*>(tsDestination->layout())->addStretch(1);

  tsAdvanced = page(tr("Advanced"));
  QGroupBox* tracking = Group(tr("Tracking mode"), tsAdvanced);
  cmbTracking = new QComboBox(tracking);
  // The order is fixed by TRuleTracking, to which the index is cast, and by Validate, which takes
  // 1 and 3 as source modes and 2 and 4 as destination modes.
  cmbTracking->addItems({tr("All connections share the rate limit and quota"),
                         tr("IP address: Own rate limit and quota for each source"),
                         tr("IP address: Own rate limit and quota for each destination"),
                         tr("MAC address: Own rate limit and quota for each source"),
                         tr("MAC address: Own rate limit and quota for each destination")});
  tracking->layout()->addWidget(cmbTracking);
  tsAdvanced->layout()->addWidget(tracking);
  fmSchedule = new TfmManagedObject(tsAdvanced);
  fmSchedule->Setup(tr("Schedule"), tr("Enable/disable rule per the following schedule"),
                    ctrl.Schedules().GetItemNames());
  // The dates are kept in FRule and not in the schedule frame, so the button opens a dialog that
  // edits the working copy. The Ports button below works the same way.
  fmSchedule->SetMoreButton(tr("Dates"), [this] { RunGuarded([this] { RunValidity(); }); });
  tsAdvanced->layout()->addWidget(fmSchedule);
  fmMapping = new TfmManagedObject(tsAdvanced);
  fmMapping->Setup(tr("Mapping"), tr("Process through the following mapping"), ctrl.Mappings().GetItemNames());
  fmMapping->SetMoreButton(tr("Ports"), [this] { RunGuarded([this] { RunMappingPorts(); }); });
  tsAdvanced->layout()->addWidget(fmMapping);
  btnMoreAdvanced = new QPushButton(tr("Even more advanced settings"), tsAdvanced);
  connect(btnMoreAdvanced, &QPushButton::clicked, this, [this] { RunGuarded([this] { RunAdvanced(); }); });
  auto* moreRow = new QHBoxLayout;
  moreRow->addStretch(1);
  moreRow->addWidget(btnMoreAdvanced);
  static_cast<QVBoxLayout*>(tsAdvanced->layout())->addLayout(moreRow);
  static_cast<QVBoxLayout*>(tsAdvanced->layout())->addStretch(1);

  tsPenalties = page(tr("Penalties"));
  pcPenalties = new QTabWidget(tsPenalties);
  auto* dpiPage = new QWidget(pcPenalties);
  auto* dpiLayout = new QVBoxLayout(dpiPage);
  fmWideThrottle = new TfmThrottle(dpiPage);
  dpiLayout->addWidget(fmWideThrottle);
  dpiLayout->addStretch(1);
  pcPenalties->addTab(dpiPage, tr("DPI based"));
  auto* transfersPage = new QWidget(pcPenalties);
  auto* transfersLayout = new QVBoxLayout(transfersPage);
  fmConnPenalty = new TfmPenalty(transfersPage);
  fmSizePenalty = new TfmPenalty(transfersPage);
  fmTimePenalty = new TfmPenalty(transfersPage);
  fmTimePenalty->Setup({"long transfers", "Duration threshold, sec", 10, 3600, 10});
  fmSizePenalty->Setup({"large transfers", "Volume threshold, MB", 1, 10000, 1});
  fmConnPenalty->Setup({"multiple connections", "Number of connections", 5, 10000, 5});
  for (TfmPenalty* frame : {fmConnPenalty, fmSizePenalty, fmTimePenalty}) transfersLayout->addWidget(frame);
  transfersLayout->addStretch(1);
  pcPenalties->addTab(transfersPage, tr("Downloads/Uploads"));
  tsPenalties->layout()->addWidget(pcPenalties);

  tsUserInfo = page(tr("User Info"));
  QGroupBox* web = Group(tr("Web access to usage information"), tsUserInfo);
  leUserPassword = new TLabeledEdit(tr("User password"), web);
  leUserPassword->Edit()->setEchoMode(QLineEdit::Password);
  web->layout()->addWidget(leUserPassword);
  tsUserInfo->layout()->addWidget(web);
  QGroupBox* notes = Group(tr("Notifications"), tsUserInfo);
  leEmail = new TLabeledEdit(tr("User email (comma separated if more than one)"), notes);
  leEmail->Edit()->setPlaceholderText(QStringLiteral("user@example.org"));
  notes->layout()->addWidget(leEmail);
  lvNotifications = new QTreeWidget(notes);
  lvNotifications->setRootIsDecorated(false);
  lvNotifications->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvNotifications->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvNotifications->setHeaderLabels({tr("Notification Name"), tr("Notification Type")});
  lvNotifications->header()->resizeSection(0, 190);
  lvNotifications->header()->resizeSection(1, 190);
  notes->layout()->addWidget(lvNotifications);
  tsUserInfo->layout()->addWidget(notes);

  cbEnabled = new QCheckBox(tr("This rule is enabled"), this);
  Body()->addWidget(cbEnabled);

  // Wide enough for every tab's caption and the longest tracking text.
  setMinimumWidth(560);
  connect(fmProtocol, &TfmProtocol::ProtocolChanged, this, [this] { ProtocolChanged(); });
  connect(fmSchedule, &TfmManagedObject::CheckChanged, this, [this] { UpdateEnabledBox(); });
  // The signal was connected after the protocol frame was built, so the address and port frames
  // are told the starting protocol here.
  ProtocolChanged();
}

TfmRuleAdd::~TfmRuleAdd() = default;

// The rule is written only after OK, so a cancelled dialog leaves it as it was. Without a parent
// the active window is used, to keep the dialog above it.
bool TfmRuleAdd::Edit(TCtrl& ctrl, TGUIRuleItem& rule, QWidget* parent) {
  TfmRuleAdd dialog(ctrl, parent != nullptr ? parent : QApplication::activeWindow());
  dialog.LoadFromItem(rule);
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.SaveToItem(rule);
  return true;
}

void TfmRuleAdd::ProtocolChanged() {
  const Common::TRuleProtocol protocol = fmProtocol->Protocol();
  // The list type is spelled out because address and port frames are different classes, and a
  // plain braced list of them would have no common element type.
  for (TfmTarget* frame : std::initializer_list<TfmTarget*>{fmSrcAddr, fmDstAddr, fmSrcPort, fmDstPort})
    frame->SetProtocol(protocol);
}

// A scheduled rule is switched by its schedule, so the box goes grey. Its tick is kept and still
// saved by SaveToItem.
void TfmRuleAdd::UpdateEnabledBox() { cbEnabled->setEnabled(!fmSchedule->Checked()); }

void TfmRuleAdd::LoadFromItem(const Common::TManagedItem& item) {
  // The cast to a reference throws std::bad_cast if the item is of another kind.
  const auto& rule = dynamic_cast<const TGUIRuleItem&>(item);
  // Keeps the values that have no control on the tabs, such as the advanced conditions, the dates
  // and the mapping port, for the helper dialogs and for SaveToItem.
  FRule->Assign(rule);
  FRule->SetNotifications(rule.Notifications());
  TfmBaseObjAdd::LoadFromItem(item);
  rgDirection->SetItemIndex(static_cast<int>(rule.Direction()));
  cbEnabled->setChecked(rule.Enabled());
  fmProtocol->SetProtocol(rule.Protocol());
  fmInterface->SetAdapterID(rule.AdapterID());
  fmRate->LoadFrom(rule);
  fmSrcAddr->LoadFrom(rule.SrcAddr());
  fmDstAddr->LoadFrom(rule.DstAddr());
  fmSrcPort->LoadFrom(rule.SrcPort());
  fmDstPort->LoadFrom(rule.DstPort());
  cmbTracking->setCurrentIndex(static_cast<int>(rule.Tracking()));
  fmTimePenalty->LoadFrom(rule.TimePenalty());
  fmSizePenalty->LoadFrom(rule.SizePenalty());
  fmConnPenalty->LoadFrom(rule.ConnPenalty());
  fmWideThrottle->LoadFrom(rule.WideThrottle());
  fmSchedule->SetChecked(rule.Scheduled());
  // The ID is taken over only if the rule is scheduled; otherwise it has no meaning for the
  // selection.
  if (rule.Scheduled()) fmSchedule->SetObjectID(rule.ScheduleID());
  fmMapping->SetChecked(rule.Mapped());
  if (rule.Mapped()) fmMapping->SetObjectID(rule.MappingID());
  leUserPassword->setText(FromStd(rule.UserPassword()));
  leEmail->setText(FromStd(rule.UserEmail()));
  lvNotifications->clear();
  // The rows come from the controller's notifications and the ticks from the rule. An ID in the
  // rule that the controller does not list gets no row, and so is not written back on saving.
  for (const auto& notification : FCtrl.Notifications()) {
    auto* row = new QTreeWidgetItem(lvNotifications);
    row->setText(0, FromStd(notification->Name()));
    row->setText(1, FromStd(notification->ToString()));
    // SaveToItem reads the ID back from here, so names need not be unique.
    row->setData(0, Qt::UserRole, notification->ID());
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    const auto& ids = rule.Notifications().List();
    const bool chosen = std::find(ids.begin(), ids.end(), notification->ID()) != ids.end();
    row->setCheckState(0, chosen ? Qt::Checked : Qt::Unchecked);
  }
  UpdateEnabledBox();
}

void TfmRuleAdd::SaveToItem(Common::TManagedItem& item) {
  auto& rule = dynamic_cast<TGUIRuleItem&>(item);
  // Has to come first: it brings in what the helper dialogs changed, and the setters below then
  // put the controls' values on top.
  rule.Assign(*FRule);
  TfmBaseObjAdd::SaveToItem(item);
  // With no choice made the index is -1; it is raised to 0, the first direction, before the cast.
  // Tracking below is treated alike.
  rule.SetDirection(static_cast<Common::TRuleDirection>(std::max(0, rgDirection->ItemIndex())));
  rule.SetEnabled(cbEnabled->isChecked());
  rule.SetProtocol(fmProtocol->Protocol());
  rule.SetAdapterID(fmInterface->AdapterID());
  fmRate->SaveTo(rule);
  fmSrcAddr->SaveTo(rule.SrcAddr());
  fmDstAddr->SaveTo(rule.DstAddr());
  fmSrcPort->SaveTo(rule.SrcPort());
  fmDstPort->SaveTo(rule.DstPort());
  rule.SetTracking(static_cast<Common::TRuleTracking>(std::max(0, cmbTracking->currentIndex())));
  fmTimePenalty->SaveTo(rule.TimePenalty());
  fmSizePenalty->SaveTo(rule.SizePenalty());
  fmConnPenalty->SaveTo(rule.ConnPenalty());
  fmWideThrottle->SaveTo(rule.WideThrottle());
  rule.SetScheduled(fmSchedule->Checked());
  // If the box is not ticked the ID is left as it stands, and the Scheduled flag alone says that
  // it is not in use.
  if (fmSchedule->Checked()) rule.SetScheduleID(fmSchedule->ObjectID());
  rule.SetMapped(fmMapping->Checked());
  if (fmMapping->Checked()) rule.SetMappingID(fmMapping->ObjectID());
  rule.SetUserPassword(leUserPassword->text().toStdString());
  rule.SetUserEmail(leEmail->text().toStdString());
  // Cleared first, so that a notification whose tick was removed disappears and the ticked ones
  // are not added twice.
  rule.Notifications().Clear();
  for (int i = 0; i < lvNotifications->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = lvNotifications->topLevelItem(i);
    if (row->checkState(0) == Qt::Checked) rule.Notifications().Add(row->data(0, Qt::UserRole).toUInt());
  }
}

// Checks the single frames first, so the conditions below compare fields that have passed their
// own checks.
void TfmRuleAdd::Validate() {
  TfmBaseObjAdd::Validate();
  fmRate->Validate();
  fmSrcAddr->Validate();
  fmSrcPort->Validate();
  fmDstAddr->Validate();
  fmDstPort->Validate();
  fmSchedule->Validate();
  fmMapping->Validate();

  const int tracking = cmbTracking->currentIndex();
  if (tracking > 0) {
    if (!IsIPProtocol(fmProtocol->Protocol()))
      InputError(cmbTracking, tr("For tracking an IPv4 or IPv6 protocol must be selected"));
    // Separate limits per address make sense only if the rule can match more than one address, so
    // any address, ranges and groups qualify.
    const auto nonStatic = [](Common::TRuleAddrType type) {
      using Common::TRuleAddrType;
      return type == TRuleAddrType::atAny || type == TRuleAddrType::atRangeIPv4 ||
             type == TRuleAddrType::atRangeIPv6 || type == TRuleAddrType::atGroup;
    };
    // Mode 3, by source MAC address, looks at the source frame; mode 4 looks at the destination
    // frame. The other side may be a single address.
    const bool source = tracking == 1 || tracking == 3;
    if (!nonStatic((source ? fmSrcAddr : fmDstAddr)->AddrType()))
      InputError(cmbTracking, tr("You must choose a non-static address for tracking, for example a range or group"));
  }

  // One enabled penalty on either penalties tab is enough to require a number as the rate.
  const bool penalties = fmTimePenalty->IsEnabled() || fmSizePenalty->IsEnabled() || fmConnPenalty->IsEnabled() ||
                         fmWideThrottle->IsEnabled();
  if (penalties && !fmRate->IsNumeric()) InputError(fmRate->cmbRate, tr("Penalties require a numeric rate limit to be used"));

  bool notified = false;
  for (int i = 0; i < lvNotifications->topLevelItemCount(); ++i)
    if (lvNotifications->topLevelItem(i)->checkState(0) == Qt::Checked) notified = true;
  // An address is needed only if a notification is ticked; without one the email text is saved as
  // typed.
  if (notified) {
    RequireValue(leEmail->Edit(), leEmail->Caption());
    // Each address is tested by itself, so the message can name the one that failed.
    for (const std::string& address : Common::TDelimiter::Split(leEmail->text().toStdString()))
      if (!TValidator::IsEmail(address)) InputError(leEmail->Edit(), tr("Not a valid e-mail: ") + FromStd(address));
  }
}

void TfmRuleAdd::RunAdvanced() {
  TfmRuleAddAdvanced dialog(ControllerHWLookup(FCtrl), this);
  // Starts from the working copy, so reopening the dialog shows what was accepted before, even
  // though the rule itself has not been saved yet.
  dialog.LoadFrom(*FRule);
  if (ExecDialog(dialog)) dialog.SaveTo(*FRule);
}

void TfmRuleAdd::RunValidity() {
  TfmRuleValidity dialog(this);
  // The type goes first, because SetValidityDate reads the value according to it.
  dialog.SetValidityType(FRule->ValidityType());
  dialog.SetValidityDate(FRule->ValidityDate());
  if (!ExecDialog(dialog)) return;
  FRule->SetValidityType(dialog.ValidityType());
  FRule->SetValidityDate(dialog.ValidityDate());
}

void TfmRuleAdd::RunMappingPorts() {
  TfmRuleMappingPorts dialog(this);
  // Takes the protocol from the control and not from FRule, which still holds the one loaded, so
  // that the port frame fits the current choice on the General tab.
  dialog.fmTargetPort->SetProtocol(fmProtocol->Protocol());
  dialog.fmTargetPort->LoadFrom(FRule->MappingPort());
  if (ExecDialog(dialog)) dialog.fmTargetPort->SaveTo(FRule->MappingPort());
}

}  // namespace GUI
