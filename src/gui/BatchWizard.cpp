/*
 * Runs a seven-page wizard that turns a range or list of addresses into a batch of rules. A step
 * forward passes through PageChanging into EnterPage, which checks the page being left and
 * prepares the one being entered. On the way BuildAddressPreview fills FAddresses, BuildRules
 * combines it with the controls' values and hands the rules to FApply, and ApplyClick sends them
 * to the engine. FRule supplies the frames' starting values and later holds the mapping ports.
 * Going back checks nothing; the previews are rebuilt on the way forward.
 */
#include "gui/BatchWizard.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "console/RuleColumns.h"
#include "console/TreeData.h"
#include "console/Validator.h"
#include "general/SysUtils.h"
#include "gui/Error.h"
#include "gui/Guard.h"
#include "gui/Icons.h"
#include "gui/RuleAdd.h"
#include "gui/WaitDialog.h"

namespace GUI {

using Common::TRuleProtocol;

namespace {

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

QLabel* Intro(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

// The headings above the pages and the pages' names, in page order.
const char* const PageTitles[] = {"Base rule",  "Protocol and interface", "Addresses",      "Address preview",
                                  "Other side", "Schedule and mapping",   "Rules to create"};
// These become the object names of the page widgets and stay untranslated, unlike the titles. Both
// tables are indexed by the pg constants, so a new page needs an entry in each at the same
// position.
const char* const PageNames[] = {"BASE_INFO",   "PROTO_IFACE",  "SUBST_SELECT", "SUBST_PREVIEW",
                                 "BASE_SELECT", "EXTRA_PARAMS", "FINAL_PREVIEW"};

// The preview's columns: the rule tree's first seven, with their widths.
const int PreviewWidths[] = {131, 78, 144, 92, 157, 157, 131};

}  // namespace

bool ShowBatchWizard(TCtrl& ctrl, QWidget* parent) {
  TfmBatchWizard wizard(ctrl, parent != nullptr ? parent : QApplication::activeWindow());
  wizard.exec();
  // The result of exec would not be enough: an Apply that stopped part-way has created rules even
  // if the user then closes the wizard.
  return wizard.RulesAdded();
}

TfmBatchWizard::TfmBatchWizard(TCtrl& ctrl, QWidget* parent)
    : QDialog(parent), FCtrl(ctrl), FRule(std::make_unique<TGUIRuleItem>()), FApply(ctrl) {
  setObjectName(QStringLiteral("fmBatchWizard"));
  // RunMappingPorts opens its dialog through this member, so another function stored here takes
  // the place of the modal exec.
  ExecDialog = [](QDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
  // Set before the frames are loaded further down, since they take their first protocol from the
  // working rule.
  FRule->SetProtocol(TRuleProtocol::rpIPv4Based);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(12, 10, 12, 6);
  body->setSpacing(8);
  lbStepTitle = new QLabel(this);
  QFont heading = lbStepTitle->font();
  heading.setBold(true);
  heading.setPointSizeF(heading.pointSizeF() * 1.15);
  lbStepTitle->setFont(heading);
  body->addWidget(lbStepTitle);
  nbMain = new QStackedWidget(this);
  body->addWidget(nbMain, 1);
  outer->addLayout(body, 1);
  dwMain = new TStepWizard(this);
  dwMain->SetEnableHelp(false);
  outer->addWidget(dwMain);

  // Makes one page and returns its layout for the caller to fill. The stack numbers its widgets in
  // the order they are added, so the calls below must follow the order of the pg constants;
  // otherwise names, titles and the checks in EnterPage would belong to the wrong page.
  const auto page = [this](int index) {
    auto* widget = new QWidget(nbMain);
    widget->setObjectName(QString::fromLatin1(PageNames[index]));
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    nbMain->addWidget(widget);
    return layout;
  };

  // BASE_INFO
  QVBoxLayout* base = page(pgBaseInfo);
  base->addWidget(Intro(tr("This wizard allows you to add rules for more than one computer at once. Alternatively "
                           "you can use a single rule with connection tracking without having to create one rule "
                           "per computer."),
                        this));
  auto* gbName = new QGroupBox(tr("Base Rule Name"), this);
  auto* nameLayout = new QVBoxLayout(gbName);
  edBaseRuleName = new QLineEdit(gbName);
  edBaseRuleName->setPlaceholderText(tr("Each rule gets this name and its number"));
  nameLayout->addWidget(edBaseRuleName);
  base->addWidget(gbName);
  // Values casts the chosen position to TRuleDirection, so the captions must keep the order of
  // that type.
  rgDirection = new TRadioGroup(tr("Direction"), {tr("Both"), tr("Incoming"), tr("Outgoing")}, 3, this);
  rgDirection->SetItemIndex(0);
  base->addWidget(rgDirection);
  fmRate = new TfmRate(ctrl, this);
  base->addWidget(fmRate);
  base->addStretch(1);

  // PROTO_IFACE
  QVBoxLayout* proto = page(pgProtoIface);
  proto->addWidget(Intro(tr("Please select a protocol and a network interface to apply the rules on."), this));
  fmProtocol = new TfmProtocol(this);
  proto->addWidget(fmProtocol);
  fmInterface = new TfmInterface(ctrl, this);
  proto->addWidget(fmInterface);
  proto->addStretch(1);

  // SUBST_SELECT
  QVBoxLayout* subst = page(pgSubstSelect);
  subst->addWidget(Intro(tr("Choose whether the rules will apply on a range of IPv4 addresses, a list of MAC "
                            "addresses or a list of IPv4/IPv6 addresses."),
                         this));
  QStringList substTexts;
  for (const std::string& text : SubstTypeTexts()) substTexts << FromStd(text);
  // The position of a button is cast to TSubstType, so the texts must come in that type's order.
  // No type is chosen here: that depends on the protocol, and EnterPage does it when the page is
  // first entered.
  rgSubstType = new TRadioGroup(tr("Create rules based on"), substTexts, 2, this);
  subst->addWidget(rgSubstType);
  gbSubstValue = new QGroupBox(this);
  auto* valueLayout = new QVBoxLayout(gbSubstValue);
  mmSubstValue = new QPlainTextEdit(gbSubstValue);
  mmSubstValue->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmSubstValue->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmSubstValue->setPlaceholderText(tr("One address a line"));
  valueLayout->addWidget(mmSubstValue, 1);
  pnRange = new QWidget(gbSubstValue);
  auto* rangeGrid = new QGridLayout(pnRange);
  rangeGrid->setContentsMargins(0, 0, 0, 0);
  rangeGrid->setVerticalSpacing(5);
  rangeGrid->setHorizontalSpacing(20);
  lbRangeFrom = new QLabel(tr(RangeFromLabel), pnRange);
  lbRangeTo = new QLabel(tr(RangeToLabel), pnRange);
  edRangeFrom = new TIPv4Edit(pnRange);
  edRangeTo = new TIPv4Edit(pnRange);
  lbRangeFrom->setBuddy(edRangeFrom);
  lbRangeTo->setBuddy(edRangeTo);
  rangeGrid->addWidget(lbRangeFrom, 0, 0);
  rangeGrid->addWidget(lbRangeTo, 0, 1);
  rangeGrid->addWidget(edRangeFrom, 1, 0);
  rangeGrid->addWidget(edRangeTo, 1, 1);
  rangeGrid->setColumnStretch(0, 1);
  rangeGrid->setColumnStretch(1, 1);
  valueLayout->addWidget(pnRange);
  // The list and the range edits share one group box; SubstTypeChosen shows whichever fits the
  // chosen type.
  pnRange->hide();
  subst->addWidget(gbSubstValue, 1);
  rgSubstSide = new TRadioGroup(tr("Use these addresses as"), {tr("Source"), tr("Destination")}, 2, this);
  rgSubstSide->SetItemIndex(0);
  subst->addWidget(rgSubstSide);
  // The list's text takes the page's height; the two range edits do not need it.
  subst->addStretch(0);
  // SubstTypeChosen moves the spare height between the group box and the last item of this layout,
  // so the stretch just added must stay the last item.
  FSubstLayout = subst;

  // SUBST_PREVIEW
  QVBoxLayout* preview = page(pgSubstPreview);
  lbSubstPreviewCount = new QLabel(this);
  lbSubstPreviewCount->setWordWrap(true);
  preview->addWidget(lbSubstPreviewCount);
  lbSubstDropped = new QLabel(this);
  lbSubstDropped->setWordWrap(true);
  lbSubstDropped->hide();
  preview->addWidget(lbSubstDropped);
  gbSubstAddress = new QGroupBox(this);
  auto* addressLayout = new QVBoxLayout(gbSubstAddress);
  lbSubstAddress = new QListWidget(gbSubstAddress);
  // Each item is a single line of text, and telling the view so spares it measuring every row of a
  // long list.
  lbSubstAddress->setUniformItemSizes(true);
  lbSubstAddress->setSelectionMode(QAbstractItemView::NoSelection);
  addressLayout->addWidget(lbSubstAddress);
  preview->addWidget(gbSubstAddress, 1);
  fmSubstPort = new TfmTargetPort(this);
  preview->addWidget(fmSubstPort);

  // BASE_SELECT
  QVBoxLayout* other = page(pgBaseSelect);
  fmBaseAddr = new TfmTargetAddr(this);
  fmBaseAddr->SetGroups(ctrl.Groups().GetItemNames());
  // The handler below outlives the constructor, so it captures a copy of the lookup and not a
  // reference to this local.
  const THWLookup lookup = ControllerHWLookup(ctrl);
  fmBaseAddr->SetOnHWLookup(
      [this, lookup](QLineEdit* target) { RunGuarded([&] { TfmHWLookup::Lookup(*target, lookup, this); }); });
  other->addWidget(fmBaseAddr);
  fmBasePort = new TfmTargetPort(this);
  other->addWidget(fmBasePort);
  other->addStretch(1);

  // EXTRA_PARAMS
  QVBoxLayout* extra = page(pgExtraParams);
  extra->addWidget(Intro(tr("Specify advanced rule parameters if it's required."), this));
  fmSchedule = new TfmManagedObject(this);
  fmSchedule->Setup(tr("Schedule"), tr("Enable/disable rules per the following schedule"),
                    ctrl.Schedules().GetItemNames());
  extra->addWidget(fmSchedule);
  fmMapping = new TfmManagedObject(this);
  fmMapping->Setup(tr("Mapping"), tr("Process through the following mapping"), ctrl.Mappings().GetItemNames());
  // The button only opens a dialog; the chosen ports are kept in FRule, from where Values reads
  // them.
  fmMapping->SetMoreButton(tr("Ports"), [this] { RunGuarded([this] { RunMappingPorts(); }); });
  extra->addWidget(fmMapping);
  extra->addStretch(1);

  // FINAL_PREVIEW
  QVBoxLayout* final = page(pgFinalPreview);
  final->addWidget(Intro(tr("Please carefully review the rules below and click Apply to create them or Finish to "
                            "close this wizard without creating any rules."),
                         this));
  lvPreview = new QTreeWidget(this);
  lvPreview->setRootIsDecorated(false);
  lvPreview->setUniformRowHeights(true);
  lvPreview->setSelectionMode(QAbstractItemView::NoSelection);
  lvPreview->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvPreview->setHeaderLabels({tr("Rule Name"), tr("Direction"), tr("Rate Limit"), tr("Protocol"), tr("Source"),
                              tr("Destination"), tr("Interface")});
  // Starting widths only: BuildRules sizes the columns to their contents once there are rows.
  for (int i = 0; i < 7; ++i) lvPreview->header()->resizeSection(i, PreviewWidths[i]);
  final->addWidget(lvPreview, 1);
  auto* applyRow = new QHBoxLayout;
  lbApplied = new QLabel(this);
  lbApplied->setWordWrap(true);
  btnApply = new QPushButton(tr("Apply"), this);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then create
  // the rules unasked.
  btnApply->setAutoDefault(false);
  btnApply->setMinimumWidth(90);
  applyRow->addWidget(lbApplied, 1);
  applyRow->addStretch(0);
  applyRow->addWidget(btnApply);
  final->addLayout(applyRow);

  // The frames start from the working rule.
  fmRate->LoadFrom(*FRule);
  fmProtocol->SetIPOnly(true);
  fmProtocol->SetProtocol(FRule->Protocol());
  fmInterface->SetAllowAll(true);
  fmInterface->SetAdapterID(FRule->AdapterID());
  // The addresses start out as the source side (rgSubstSide at 0), so their port is loaded from
  // the rule's source and the two frames of the other side from its destination.
  fmSubstPort->LoadFrom(FRule->SrcPort());
  fmBaseAddr->LoadFrom(FRule->DstAddr());
  fmBasePort->LoadFrom(FRule->DstPort());
  // The list type is spelled out because the frames are of different classes, and a bare braced
  // list of their pointers has no common type to deduce.
  for (TfmTarget* frame : std::initializer_list<TfmTarget*>{fmSubstPort, fmBaseAddr, fmBasePort})
    frame->SetProtocol(FRule->Protocol());

  connect(rgSubstType, &TRadioGroup::ItemIndexChanged, this, [this] { SubstTypeChosen(); });
  connect(btnApply, &QPushButton::clicked, this, [this] { ApplyClick(); });
  dwMain->OnPageChanging = [this](bool back, int& index) { PageChanging(back, index); };
  dwMain->OnPageChange = [this] { UpdateCaption(); };
  dwMain->OnEndClick = [this] { EndClick(); };
  dwMain->SetNoteBook(nbMain);
  // No page change has happened yet, so the first page's caption and heading are set by hand.
  UpdateCaption();
  setWindowIcon(LoadIcon(QStringLiteral("rule-both")));
  resize(760, 540);
}

// Defaulted here and not in the header, because destroying what FRule owns needs the complete type
// TGUIRuleItem.
TfmBatchWizard::~TfmBatchWizard() = default;

void TfmBatchWizard::UpdateCaption() {
  const int index = dwMain->PageIndex();
  // Page indexes count from 0 and the caption from 1, so index 0 of seven pages reads "step 1 of
  // 7".
  setWindowTitle(tr("Batch Rule Creator: step %1 of %2").arg(index + 1).arg(nbMain->count()));
  if (index >= 0 && index < PageCount) lbStepTitle->setText(tr(PageTitles[index]));
}

// Fits the value box to the chosen type. It runs when the choice changes and again from EnterPage,
// so it must be harmless to repeat.
void TfmBatchWizard::SubstTypeChosen() {
  const int index = rgSubstType->ItemIndex();
  // A negative index means that no button is chosen; it must not reach the text lookup or the cast
  // below.
  if (index < 0) return;
  gbSubstValue->setTitle(FromStd(SubstTypeTexts()[size_t(index)]));
  const bool range = static_cast<TSubstType>(index) == TSubstType::stRange;
  mmSubstValue->setVisible(!range);
  pnRange->setVisible(range);
  // For a list the box gets stretch 1 and the tail 0, so the text grows with the page. For a range
  // the values are swapped, and the two edits stay at the top at their natural height.
  FSubstLayout->setStretchFactor(gbSubstValue, range ? 0 : 1);
  FSubstLayout->setStretch(FSubstLayout->count() - 1, range ? 1 : 0);
}

// Collects the raw input for both kinds of type; Type tells which part counts. EnterPage has made
// sure of a chosen button before the first use.
TSubstValues TfmBatchWizard::SubstValues() const {
  TSubstValues values;
  values.Type = static_cast<TSubstType>(rgSubstType->ItemIndex());
  values.List = mmSubstValue->toPlainText().toStdString();
  // An edit left blank keeps its string empty, so a missing bound can be told from an entered
  // address.
  if (!edRangeFrom->IsEmpty()) values.From = edRangeFrom->EditAddr().ToString();
  if (!edRangeTo->IsEmpty()) values.To = edRangeTo->EditAddr().ToString();
  return values;
}

// Finds the control that a failed check is about, so that the focus can go there. The switch has
// no default, which lets the compiler point out a field added later without a control; a value
// outside the type gives null.
QWidget* TfmBatchWizard::BatchFieldControl(TBatchField field) const {
  switch (field) {
    case TBatchField::bfBaseName: return edBaseRuleName;
    case TBatchField::bfProtocol: return fmProtocol->cmbProtocol;
    case TBatchField::bfType: return rgSubstType;
    case TBatchField::bfList: return mmSubstValue;
    case TBatchField::bfFrom: return edRangeFrom;
    case TBatchField::bfTo: return edRangeTo;
  }
  return nullptr;
}

void TfmBatchWizard::PageChanging(bool back, int& index) {
  // Going back is possible with unfinished input, as the same checks run again on the next step
  // forward.
  if (back) return;
  const int current = dwMain->PageIndex();
  try {
    // index is the page to be entered. When a check fails it is set back to the current page: a
    // step from 2 to 3 with a bad address list ends with index 2 and a message. Errors of other
    // types are not handled here and go on to the caller.
    EnterPage(index);
  } catch (const EValueNeeded& e) {
    index = current;
    TDialogMessage::Error("Please specify " + std::string(e.what()) + " as it is required");
  } catch (const EInputError& e) {
    index = current;
    TDialogMessage::Error("Incorrect input: " + std::string(e.what()));
  }
}

// Each case names the page being entered but checks the page before it, then prepares the new one.
// Only that one neighbour is checked, so this relies on the wizard moving forward a page at a
// time.
void TfmBatchWizard::EnterPage(int index) {
  const auto raise = [this](const TCheckResult& failure) {
    if (!failure) return;
    QWidget* control = BatchFieldControl(static_cast<TBatchField>(failure->Field));
    // The focus moves first, because the error raised by the next call leaves this function.
    FocusControlOnPage(control);
    RaiseCheck(failure, control);
  };
  const TRuleProtocol protocol = fmProtocol->Protocol();
  switch (index) {
    case pgProtoIface:
      raise(CheckBatchBaseName(edBaseRuleName->text().toStdString()));
      fmRate->Validate();
      break;
    case pgSubstSelect: {
      raise(CheckBatchProtocol(protocol));
      // The protocol may have changed since the last visit, so the available types are worked out
      // on each entry.
      for (int i = 0; i < SubstTypeCount; ++i)
        rgSubstType->Button(i)->setEnabled(IsSubstTypeAvailable(static_cast<TSubstType>(i), protocol));
      // A choice made on an earlier visit is kept; only a page without one gets the first type the
      // protocol allows.
      if (rgSubstType->ItemIndex() < 0)
        rgSubstType->SetItemIndex(static_cast<int>(FirstAvailableSubstType(protocol)));
      // Called directly so that the title and fields also fit when the choice was left as it was.
      SubstTypeChosen();
      break;
    }
    case pgSubstPreview:
      // The check comes before the list is built, so bad input raises here and leaves the previous
      // FAddresses in place.
      raise(CheckSubst(SubstValues(), protocol));
      BuildAddressPreview();
      break;
    case pgBaseSelect:
      fmSubstPort->Validate();
      break;
    case pgExtraParams:
      fmBaseAddr->Validate();
      fmBasePort->Validate();
      break;
    case pgFinalPreview:
      fmSchedule->Validate();
      fmMapping->Validate();
      // Built last, after the two frames have passed, because the rules take their schedule and
      // mapping from them.
      BuildRules();
      break;
    default:
      break;
  }
}

// Expands the input into FAddresses, which BuildRules later uses as it stands, so the rules are
// made for exactly the addresses shown here. It also renames the port and address frames of this
// page and the next after the side they stand for.
void TfmBatchWizard::BuildAddressPreview() {
  const TSubstValues values = SubstValues();
  FAddresses = BuildAddressList(values);
  lbSubstAddress->clear();
  for (const std::string& address : FAddresses.Addresses) {
    // A MAC reads best in pairs, as everywhere else in the console.
    General::THWAddr mac{};
    // Only entries of a MAC list are parsed; an IP address, or a text that does not parse, is
    // shown unchanged.
    const bool isMac = values.Type == TSubstType::stHWList && General::TryStrToHWAddr(address, mac);
    lbSubstAddress->addItem(FromStd(isMac ? HWAddrDisplayText(mac) : address));
  }
  // Index 1 is "Destination". sides.Addresses names the side the listed addresses take and
  // sides.Other the opposite one, hence the titles below.
  const TBatchSides sides = BatchSides(rgSubstSide->ItemIndex() == 1);
  lbSubstPreviewCount->setText(FromStd(PreviewCountText(static_cast<int>(FAddresses.Addresses.size()), sides)));
  const std::string dropped = DroppedLinesText(FAddresses.Dropped, values.Type);
  lbSubstDropped->setText(FromStd(dropped));
  lbSubstDropped->setVisible(!dropped.empty());
  gbSubstAddress->setTitle(tr("%1 address").arg(FromStd(sides.Addresses)));
  fmSubstPort->SetTitle(tr("%1 port").arg(FromStd(sides.Addresses)));
  fmBaseAddr->SetTitle(tr("%1 address").arg(FromStd(sides.Other)));
  fmBasePort->SetTitle(tr("%1 port").arg(FromStd(sides.Other)));
  // The constructor gave the frames the protocol of FRule; the user may have picked another since,
  // so the current one is passed on before they are shown.
  const TRuleProtocol protocol = fmProtocol->Protocol();
  for (TfmTarget* frame : std::initializer_list<TfmTarget*>{fmSubstPort, fmBaseAddr, fmBasePort})
    frame->SetProtocol(protocol);
}

TBatchValues TfmBatchWizard::Values() const {
  TBatchValues v;
  v.BaseName = edBaseRuleName->text().trimmed().toStdString();
  // Without a chosen button the index is negative, and max turns it into the first direction.
  v.Direction = static_cast<Common::TRuleDirection>(std::max(0, rgDirection->ItemIndex()));
  v.Rate = fmRate->Values();
  v.Protocol = fmProtocol->Protocol();
  v.AdapterID = fmInterface->AdapterID();
  v.Type = static_cast<TSubstType>(rgSubstType->ItemIndex());
  v.AddressesAreDestination = rgSubstSide->ItemIndex() == 1;
  v.SubstPort = fmSubstPort->Values();
  v.BaseAddr = fmBaseAddr->Values();
  v.BasePort = fmBasePort->Values();
  v.Schedule = fmSchedule->Values();
  v.Mapping = fmMapping->Values();
  // The mapping ports have no control on the pages; RunMappingPorts leaves them in FRule.
  v.MappingPort = LoadPort(FRule->MappingPort());
  return v;
}

// Makes the rules anew on each entry to the last page, so changes made after going back are taken
// in. The preview rows follow the order of FApply.Rules(), which ShowApplied relies on when it
// greys them by position.
void TfmBatchWizard::BuildRules() {
  FApply.SetRules(
      BuildBatchRules(Values(), FAddresses.Addresses, FCtrl.Quotas(), FCtrl.Rules().GroupNameLookup()));
  // RuleIconIndex picks from this table by position: 2 gives "rule-both" and 5 "rule-both-off".
  // The icons are loaded once and shared by the rows, and an index outside 0 to 5 leaves a row
  // without one.
  static const char* const icons[] = {"rule-in",     "rule-out",     "rule-both",
                                      "rule-in-off", "rule-out-off", "rule-both-off"};
  QIcon images[6];
  for (int i = 0; i < 6; ++i) images[i] = LoadIcon(QString::fromLatin1(icons[i]));
  lvPreview->clear();
  QList<QTreeWidgetItem*> rows;
  rows.reserve(FApply.Count());
  for (const auto& rule : FApply.Rules()) {
    auto* row = new QTreeWidgetItem;
    for (int column = rcRuleName; column <= rcInterface; ++column)
      row->setText(column, FromStd(GetRuleCellText(FCtrl, *rule, column)));
    const int icon = RuleIconIndex(*rule);
    if (icon >= 0 && icon < 6) row->setIcon(0, images[icon]);
    rows.append(row);
  }
  // The tree takes ownership of the rows, and adding them in one call spares it an update for
  // each.
  lvPreview->addTopLevelItems(rows);
  // Each column as wide as its widest text, so that a row reads without scrolling where it fits.
  for (int column = rcRuleName; column <= rcInterface; ++column) {
    lvPreview->resizeColumnToContents(column);
    // The 12 pixels are added to the width just fitted, so a column of 100 becomes 112 and
    // neighbouring texts stay apart.
    lvPreview->header()->resizeSection(column, lvPreview->header()->sectionSize(column) + 12);
  }
  ShowApplied();
}

void TfmBatchWizard::ShowApplied() {
  // Rules are sent in order, so the count also marks the rows: with 3 of 10 sent, rows 0 to 2 turn
  // grey and the label offers the remaining 7.
  const int sent = FApply.Sent();
  // The rows the engine already took are drawn grey: Apply sends only the others.
  for (int i = 0; i < lvPreview->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = lvPreview->topLevelItem(i);
    // The foreground belongs to each cell, so every column is set; an empty brush gives a cell its
    // normal colour back.
    for (int column = 0; column < row->columnCount(); ++column)
      row->setForeground(column, i < sent ? palette().brush(QPalette::Disabled, QPalette::Text) : QBrush());
  }
  if (sent == 0) {
    lbApplied->clear();
    lbApplied->hide();
    return;
  }
  lbApplied->setText(tr("%1 of %2 rules were created (shown grey). Apply creates the remaining %3.")
                         .arg(sent)
                         .arg(FApply.Count())
                         .arg(FApply.Count() - sent));
  lbApplied->show();
}

// Sends the rules under a wait dialog. RunGuarded tells whether the work ran to its end: if so the
// wizard closes as accepted, otherwise it stays open with the progress made so far.
void TfmBatchWizard::ApplyClick() {
  const bool done = RunGuarded([this] {
    TWaitDialog wait;
    // The handler refers to the local wait dialog, so it has to be removed before that goes out of
    // scope, on success as well as on an error.
    FApply.OnProgress = [&wait](int index, int count, bool first) {
      if (ShowsProgressAt(index, first)) wait.SetText(FromStd(ProgressText(index, count)));
    };
    try {
      FApply.Apply();
    } catch (...) {
      FApply.OnProgress = nullptr;
      // Passed on so that RunGuarded shows the message and returns false.
      throw;
    }
    FApply.OnProgress = nullptr;
  });
  if (done) {
    accept();
    return;
  }
  // The engine's message was shown; the wizard stays, and Apply goes on from the refused rule.
  ShowApplied();
}

void TfmBatchWizard::EndClick() {
  if (!dwMain->Ready()) {
    // QDialog's version is named outright: this class's own reject leads back to EndClick and
    // would never end. Before the wizard is ready there is nothing to lose, so no question is
    // asked.
    QDialog::reject();
    return;
  }
  // An earlier Apply may have stopped part-way, so the question depends on the count: 3 of 10 sent
  // asks about the other 7, and 0 says that no rules will be created.
  const int sent = FApply.Sent();
  const std::string question =
      sent > 0 ? General::Format("%d of %d rules were created; the other %d will not be. Are you sure you want to "
                                 "close this wizard?",
                                 sent, FApply.Count(), FApply.Count() - sent)
               : std::string("No rules will be created. Are you sure you want to close this wizard?");
  // Declining leaves the wizard open as it was.
  if (TDialogMessage::Confirm(question)) QDialog::reject();
}

// Escape and the window's close button arrive here through QDialog, so they ask the same question
// as the wizard's own end button.
void TfmBatchWizard::reject() { RunGuarded([this] { EndClick(); }); }

void TfmBatchWizard::RunMappingPorts() {
  TfmRuleMappingPorts dialog(this);
  // The ports are edited under the protocol currently chosen in the wizard, not the one FRule
  // started with.
  dialog.fmTargetPort->SetProtocol(fmProtocol->Protocol());
  dialog.fmTargetPort->LoadFrom(FRule->MappingPort());
  // The dialog works on its own controls, so after Cancel the ports in FRule are unchanged.
  if (ExecDialog(dialog)) dialog.fmTargetPort->SaveTo(FRule->MappingPort());
}

}  // namespace GUI
