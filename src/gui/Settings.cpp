/*
 * Builds the settings dialog and carries values between its controls and the stored settings.
 * LoadFrom turns a TGUISettings into a flat TSettingsInput and spreads it over the tab pages;
 * ReadInput gathers the same structure back, and Validate checks it before handing it to OnStore.
 * ShowSettingsDialog ties this together: it loads, runs the dialog modally and, in OnStore, writes
 * the input into a fresh copy of the settings. The protocol ticks need extra care, because one
 * list widget serves all DPI tabs: FDPIOff holds the state of every tab, and StoreDPIList has to
 * run before the list is refilled or the input is read.
 */
#include "gui/Settings.h"

#include <QApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>

#include "common/DPIGroups.h"
#include "console/Colors.h"
#include "console/Extensions.h"
#include "console/Validator.h"
#include "gui/Error.h"
#include "gui/Guard.h"
#include "gui/WebTemplates.h"

namespace GUI {
namespace {

// Both directions go through UTF-8, which is what Qt assumes for std::string, so names and paths
// with non-ASCII letters survive the round trip.
QString FromStd(const std::string& text) { return QString::fromStdString(text); }
std::string ToStd(const QString& text) { return text.toStdString(); }

// These roles tie a list item to the number it stands for, so that code reading the ticks does not
// depend on the item's row. The protocol list is sorted by name, and there a row says nothing
// about the protocol.
constexpr int ProtocolRole = Qt::UserRole + 2;
constexpr int BitRole = Qt::UserRole + 3;

// Tabs are appended, so the order of the calls in the constructor is the order of the tabs on
// screen.
QWidget* NewPage(QTabWidget* tabs, const QString& caption) {
  auto* page = new QWidget(tabs);
  tabs->addTab(page, caption);
  return page;
}

// A label with a control below it, as the dialogs' fields are laid out.
QWidget* Labeled(QLabel* label, QWidget* control, QWidget* parent) {
  // The box takes over both widgets: the label through setParent, the control through the layout.
  // That is why callers may pass a label created without a parent, and why the parent given to a
  // control at its creation is only temporary. The returned box, not the control, has to be added
  // to the outer layout.
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  label->setParent(box);
  label->setBuddy(control);
  layout->addWidget(label);
  layout->addWidget(control);
  return box;
}

QWidget* Labeled(const QString& caption, QWidget* control, QWidget* parent) {
  return Labeled(new QLabel(caption), control, parent);
}

// QSpinBox pulls a value outside its range to the nearest bound. With the queue size range of 100
// to 100000, a stored 50 is shown as 100, and ReadInput then returns 100.
QSpinBox* NewUpDown(int low, int high, int step, QWidget* parent) {
  auto* spin = new QSpinBox(parent);
  spin->setRange(low, high);
  spin->setSingleStep(step);
  return spin;
}

// The outline is one pixel smaller than the pixmap on both axes because drawRect covers one pixel
// more than the given width and height: 15 by 11 reaches the last column and row of a 16 by 12
// image. The black frame keeps white or very pale colours visible.
QIcon Swatch(const QColor& colour) {
  QPixmap pixmap(16, 12);
  pixmap.fill(colour);
  QPainter painter(&pixmap);
  painter.setPen(Qt::black);
  painter.drawRect(0, 0, pixmap.width() - 1, pixmap.height() - 1);
  return QIcon(pixmap);
}

// Each item keeps its stored colour as a uint32_t in the default user role. SelectColour searches
// for that same type and ColourOf reads it back, so the three must agree on it. System colours,
// when wanted, are placed ahead of the named ones.
void FillColours(QComboBox* combo, bool systemColours) {
  std::vector<TNamedColour> named;
  AddNamedColours(named);
  if (systemColours) {
    const auto& system = SystemColourNames();
    named.insert(named.begin(), system.begin(), system.end());
  }
  for (const TNamedColour& colour : named)
    combo->addItem(Swatch(StoredColorToQColor(colour.Color, combo->palette())), FromStd(colour.Name),
                   QVariant::fromValue(colour.Color));
}

}  // namespace

// ---- creation ----

TfmSettings::TfmSettings(TCtrl& ctrl, QWidget* parent) : TfmBaseDialogInput(parent), FCtrl(ctrl) {
  // The constructor creates and lays out controls but loads no settings, so LoadFrom has to follow
  // before the dialog shows real values. Signals are connected at the very end because
  // UpdateStates touches controls on several pages, all of which must exist by then. It also means
  // that adding the first DPI tab, which makes it current, does not yet trigger a store and
  // refill.
  setObjectName(QStringLiteral("fmSettings"));
  setWindowTitle(tr("%1 Settings").arg(QString::fromUtf8(TDialogMessage::Title)));
  pcSettings = new QTabWidget(this);
  pcSettings->setUsesScrollButtons(false);
  Body()->addWidget(pcSettings);

  // -- General --
  tsGeneral = NewPage(pcSettings, tr("General"));
  auto* general = new QGridLayout(tsGeneral);
  auto* access = new QGroupBox(tr("Service access password"), tsGeneral);
  auto* accessLayout = new QVBoxLayout(access);
  lePassword1 = new TLabeledEdit(tr("Enter password"), access);
  lePassword2 = new TLabeledEdit(tr("Confirm password"), access);
  lePassword1->Edit()->setEchoMode(QLineEdit::Password);
  lePassword2->Edit()->setEchoMode(QLineEdit::Password);
  accessLayout->addWidget(lePassword1);
  accessLayout->addWidget(lePassword2);
  accessLayout->addStretch(1);
  rgRuleListDoubleClick = new QGroupBox(tr("Double click on a rule opens"), tsGeneral);
  auto* clickLayout = new QVBoxLayout(rgRuleListDoubleClick);
  rbUsageInfo = new QRadioButton(tr("Usage info"), rgRuleListDoubleClick);
  rbProperties = new QRadioButton(tr("Properties"), rgRuleListDoubleClick);
  rbUsageInfo->setChecked(true);
  clickLayout->addWidget(rbUsageInfo);
  clickLayout->addWidget(rbProperties);
  clickLayout->addStretch(1);
  auto* limited = new QGroupBox(tr("Limited access actions"), tsGeneral);
  auto* limitedLayout = new QVBoxLayout(limited);
  leLimitedPassword = new TLabeledEdit(tr("Limited access password"), limited);
  leLimitedPassword->Edit()->setEchoMode(QLineEdit::Password);
  clbLimitedEnabled = new QListWidget(limited);
  const auto& actions = LimitedActionNames();
  // The position of a name is also its bit number in the limited access mask, so the order of
  // LimitedActionNames has to match the bits: the third name has i = 2 and stands for mask value
  // 4.
  for (size_t i = 0; i < actions.size(); ++i) {
    auto* item = new QListWidgetItem(FromStd(actions[i]), clbLimitedEnabled);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
    item->setCheckState(Qt::Unchecked);
    item->setData(BitRole, static_cast<int>(i));
  }
  limitedLayout->addWidget(leLimitedPassword);
  limitedLayout->addWidget(clbLimitedEnabled, 1);
  general->addWidget(access, 0, 0);
  general->addWidget(rgRuleListDoubleClick, 1, 0);
  // This group spans three rows, while the left column fills just two. The third row takes the
  // spare height, which keeps the two left groups at the top at their natural size.
  general->addWidget(limited, 0, 1, 3, 1);
  general->setRowStretch(2, 1);
  general->setColumnStretch(0, 1);
  general->setColumnStretch(1, 1);

  // -- View --
  tsView = NewPage(pcSettings, tr("View"));
  auto* view = new QGridLayout(tsView);
  auto* rateDisplay = new QGroupBox(tr("Display rates as"), tsView);
  auto* rateLayout = new QVBoxLayout(rateDisplay);
  rbBytesPerSec = new QRadioButton(tr("Bytes/s"), rateDisplay);
  rbBitsPerSec = new QRadioButton(tr("Bits/s"), rateDisplay);
  rbBytesPerSec->setChecked(true);
  rateLayout->addWidget(rbBytesPerSec);
  rateLayout->addWidget(rbBitsPerSec);
  rateLayout->addStretch(1);
  auto* format = new QGroupBox(tr("Display format"), tsView);
  auto* formatLayout = new QVBoxLayout(format);
  // The order matters: LoadFrom and ReadInput cast between the item index and TValueFormat
  // directly, so inserting or moving a unit here changes the meaning of the stored format.
  const QStringList units = {tr("Auto"), tr("KB"), tr("MB"), tr("GB"), tr("TB")};
  cmbRateFormat = new QComboBox(format);
  cmbRateFormat->addItems(units);
  cmbSizeFormat = new QComboBox(format);
  cmbSizeFormat->addItems(units);
  formatLayout->addWidget(Labeled(tr("Rate"), cmbRateFormat, format));
  formatLayout->addWidget(Labeled(tr("Volume"), cmbSizeFormat, format));
  formatLayout->addStretch(1);
  auto* colours = new QGroupBox(tr("Colours"), tsView);
  auto* coloursLayout = new QGridLayout(colours);
  cbRecvColor = new QComboBox(colours);
  cbSendColor = new QComboBox(colours);
  cbOneWayColor = new QComboBox(colours);
  cbInactiveColor = new QComboBox(colours);
  FillColours(cbRecvColor, false);
  FillColours(cbSendColor, false);
  // One-way and inactive rules may use system colours, while the two data colours above are
  // limited to the fixed named ones.
  FillColours(cbOneWayColor, true);
  FillColours(cbInactiveColor, true);
  for (QComboBox* combo : {cbRecvColor, cbSendColor, cbOneWayColor, cbInactiveColor}) combo->setMaxVisibleItems(16);
  // These two stay without text here because their captions contain the configurable "Received"
  // and "Sent" labels, which are known only in LoadFrom.
  lbRecvColor = new QLabel;
  lbSendColor = new QLabel;
  coloursLayout->addWidget(Labeled(lbRecvColor, cbRecvColor, colours), 0, 0);
  coloursLayout->addWidget(Labeled(lbSendColor, cbSendColor, colours), 0, 1);
  coloursLayout->addWidget(Labeled(tr("One-way rule colour"), cbOneWayColor, colours), 1, 0);
  coloursLayout->addWidget(Labeled(tr("Inactive rule colour"), cbInactiveColor, colours), 1, 1);
  view->addWidget(rateDisplay, 0, 0);
  view->addWidget(format, 0, 1);
  view->addWidget(colours, 1, 0, 1, 2);
  view->setRowStretch(2, 1);

  // -- LAN --
  tsLAN = NewPage(pcSettings, tr("LAN"));
  auto* lan = new QVBoxLayout(tsLAN);
  cbFilterUsed = new QCheckBox(tr("Ignore LAN traffic (within these IP address ranges)"), tsLAN);
  mmFilterList = new QPlainTextEdit(tsLAN);
  mmFilterList->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmFilterList->setPlaceholderText(tr("One range per line, e.g. 192.168.0.0-192.168.255.255"));
  lan->addWidget(cbFilterUsed);
  lan->addWidget(mmFilterList, 1);

  // -- Quotas --
  tsQuotas = NewPage(pcSettings, tr("Quotas"));
  auto* quotas = new QVBoxLayout(tsQuotas);
  auto* quotaDefaults = new QGroupBox(tr("Quota defaults"), tsQuotas);
  auto* quotaLayout = new QHBoxLayout(quotaDefaults);
  std::vector<std::string> names;
  cmbWeekBeginsOn = new QComboBox(quotaDefaults);
  AddWeekdayNames(names);
  for (const auto& name : names) cmbWeekBeginsOn->addItem(FromStd(name));
  names.clear();
  cmbMonthBeginsOn = new QComboBox(quotaDefaults);
  AddDayOrdinals(names);
  for (const auto& name : names) cmbMonthBeginsOn->addItem(FromStd(name));
  quotaLayout->addWidget(Labeled(tr("Weekly period begins on"), cmbWeekBeginsOn, quotaDefaults));
  quotaLayout->addWidget(Labeled(tr("Monthly period begins on"), cmbMonthBeginsOn, quotaDefaults));
  quotas->addWidget(quotaDefaults);
  quotas->addStretch(1);

  // -- Advanced --
  tsAdvanced = NewPage(pcSettings, tr("Advanced"));
  auto* advanced = new QVBoxLayout(tsAdvanced);
  auto* queueing = new QGroupBox(tr("Queueing"), tsAdvanced);
  auto* queueLayout = new QVBoxLayout(queueing);
  leMaxQueueSize = NewUpDown(100, 100000, 100, queueing);
  cbDontQueueACK = new QCheckBox(tr("Transmit short TCP ACK without queueing"), queueing);
  queueLayout->addWidget(Labeled(tr("Max queue size (per stream)"), leMaxQueueSize, queueing));
  queueLayout->addWidget(cbDontQueueACK);
  auto* flood = new QGroupBox(tr("Short packet flood penalty"), tsAdvanced);
  auto* floodLayout = new QHBoxLayout(flood);
  leFloodPenaltyThreshold = NewUpDown(0, 1500, 10, flood);
  leFloodPenaltyPadding = NewUpDown(0, 1500, 10, flood);
  floodLayout->addWidget(Labeled(tr("Threshold, bytes"), leFloodPenaltyThreshold, flood));
  floodLayout->addWidget(Labeled(tr("Padding, bytes"), leFloodPenaltyPadding, flood));
  advanced->addWidget(queueing);
  advanced->addWidget(flood);
  advanced->addStretch(1);

  // -- DPI --
  tsDPI = NewPage(pcSettings, tr("DPI"));
  auto* dpi = new QVBoxLayout(tsDPI);
  auto* dpiLabel = new QLabel(tr("Choose which protocols you want to detect in these categories"), tsDPI);
  dpiLabel->setWordWrap(true);
  tcDPI = new QTabBar(tsDPI);
  tcDPI->setExpanding(false);
  tcDPI->setUsesScrollButtons(true);
  for (const Common::TDPIGroup& group : Common::DPIGroupList()) {
    // The tab carries its group's mask, and FillDPIList finds the group by that mask rather than
    // by the tab's position.
    const int index = tcDPI->addTab(FromStd(group.name));
    tcDPI->setTabData(index, QVariant::fromValue(group.mask));
  }
  clbDPI = new QListWidget(tsDPI);
  // Top-to-bottom flow with wrapping lays the protocols out in columns, and the Adjust mode lays
  // them out again when the dialog is resized.
  clbDPI->setFlow(QListView::TopToBottom);
  clbDPI->setWrapping(true);
  clbDPI->setResizeMode(QListView::Adjust);
  clbDPI->setContextMenuPolicy(Qt::CustomContextMenu);
  dpi->addWidget(dpiLabel);
  dpi->addWidget(tcDPI);
  dpi->addWidget(clbDPI, 1);

  // -- Usage Info --
  tsUsageInfo = NewPage(pcSettings, tr("Usage Info"));
  auto* usage = new QVBoxLayout(tsUsageInfo);
  auto* web = new QGroupBox(tr("Web-access to usage information"), tsUsageInfo);
  auto* webLayout = new QGridLayout(web);
  cbWebInfo = new QCheckBox(tr("Enable web-access to usage information"), web);
  leWebInfoPort = NewUpDown(0, 65535, 1, web);
  btPageSetup = new QPushButton(tr("Page Setup..."), web);
  webLayout->addWidget(cbWebInfo, 0, 0, 1, 2);
  webLayout->addWidget(Labeled(tr("Web-server port"), leWebInfoPort, web), 1, 0);
  webLayout->addWidget(btPageSetup, 1, 1, Qt::AlignBottom | Qt::AlignLeft);
  webLayout->setColumnStretch(2, 1);
  auto* labels = new QGroupBox(tr("Display labels"), tsUsageInfo);
  auto* labelsLayout = new QHBoxLayout(labels);
  leRecv = new TLabeledEdit(tr("Label for \"Received\""), labels);
  leSend = new TLabeledEdit(tr("Label for \"Sent\""), labels);
  labelsLayout->addWidget(leRecv);
  labelsLayout->addWidget(leSend);
  usage->addWidget(web);
  usage->addWidget(labels);
  usage->addStretch(1);

  // -- Storage --
  tsStorage = NewPage(pcSettings, tr("Storage"));
  auto* storage = new QVBoxLayout(tsStorage);
  auto* dbInfo = new QGroupBox(tr("Database info"), tsStorage);
  auto* dbInfoLayout = new QVBoxLayout(dbInfo);
  lbDBSize = new QLabel(dbInfo);
  lbDBSize->setTextInteractionFlags(Qt::TextSelectableByMouse);
  leDBPath = new QLineEdit(dbInfo);
  leDBPath->setReadOnly(true);
  // A read-only line edit keeps its normal background by default. Painting the base in the window
  // colour shows that the path cannot be edited, while its text can still be selected and copied.
  QPalette grey = leDBPath->palette();
  grey.setColor(QPalette::Base, grey.color(QPalette::Window));
  leDBPath->setPalette(grey);
  dbInfoLayout->addWidget(lbDBSize);
  dbInfoLayout->addWidget(Labeled(tr("Location"), leDBPath, dbInfo));
  auto* maintenance = new QGroupBox(tr("Database maintenance"), tsStorage);
  auto* maintenanceLayout = new QVBoxLayout(maintenance);
  cmbDBKeepRecords = new QComboBox(maintenance);
  // The items run from the shortest to the longest period, which is not the numeric order of
  // TDBKeepRecords. Go through ItemOfKeepRecords and KeepRecordsOfItem instead of casting the
  // index.
  cmbDBKeepRecords->addItems(
      {tr("1 day"), tr("1 week"), tr("1 month"), tr("3 months"), tr("6 months"), tr("1 year"), tr("Indefinitely")});
  maintenanceLayout->addWidget(Labeled(tr("Keep usage records for"), cmbDBKeepRecords, maintenance));
  storage->addWidget(dbInfo);
  storage->addWidget(maintenance);
  storage->addStretch(1);

  // -- E-mail --
  tsEmail = NewPage(pcSettings, tr("E-mail"));
  auto* emailPage = new QVBoxLayout(tsEmail);
  auto* email = new QGroupBox(tr("E-mail settings"), tsEmail);
  auto* emailLayout = new QGridLayout(email);
  cbEnableNotifications = new QCheckBox(tr("Enable e-mail notifications"), email);
  leEmailServName = new TLabeledEdit(tr("SMTP server name"), email);
  leEmailServName->Edit()->setPlaceholderText(QStringLiteral("smtp.example.com:25"));
  leEmailFromAddr = new TLabeledEdit(tr("From address"), email);
  leEmailFromAddr->Edit()->setPlaceholderText(QStringLiteral("pacewell@example.com"));
  leEmailFromName = new TLabeledEdit(tr("From name"), email);
  leEmailFromName->Edit()->setPlaceholderText(QStringLiteral("Pacewell Notification"));
  lbEmailAuthType = new QLabel(tr("Authentication"));
  cmbEmailAuthType = new QComboBox(email);
  // "None" has to stay first, since UpdateStates takes an index above 0 to mean that a user name
  // and password are needed. The order also has to match TAuthType, because the index is cast to
  // it.
  cmbEmailAuthType->addItems({tr("None"), tr("AUTH LOGIN"), tr("SASL")});
  leEmailUserName = new TLabeledEdit(tr("User name"), email);
  leEmailPassword = new TLabeledEdit(tr("Password"), email);
  leEmailPassword->Edit()->setEchoMode(QLineEdit::Password);
  lbEmailConnection = new QLabel(tr("Connection"));
  cmbEMailConnection = new QComboBox(email);
  cmbEMailConnection->addItems(
      {tr("Regular"), tr("Secure to regular port (STARTTLS)"), tr("Secure to dedicated port (TLS)")});
  btnEmailTestSend = new QPushButton(tr("Send test e-mail..."), email);
  emailLayout->addWidget(cbEnableNotifications, 0, 0, 1, 2);
  emailLayout->addWidget(leEmailServName, 1, 0);
  emailLayout->addWidget(Labeled(lbEmailConnection, cmbEMailConnection, email), 1, 1);
  emailLayout->addWidget(leEmailFromAddr, 2, 0);
  emailLayout->addWidget(leEmailFromName, 2, 1);
  emailLayout->addWidget(Labeled(lbEmailAuthType, cmbEmailAuthType, email), 3, 0);
  emailLayout->addWidget(leEmailUserName, 4, 0);
  emailLayout->addWidget(leEmailPassword, 4, 1);
  emailLayout->addWidget(btnEmailTestSend, 5, 1, Qt::AlignRight);
  emailLayout->setColumnStretch(0, 1);
  emailLayout->setColumnStretch(1, 1);
  emailPage->addWidget(email);
  emailPage->addStretch(1);

  // -- behaviour --
  AskRecipient = [](QWidget* owner, QString& recipient) {
    // The flag tells Cancel from an empty entry, since the returned text is empty in both cases.
    // An empty entry confirmed with OK goes on to the address check in SendTestMail.
    bool ok = false;
    recipient = QInputDialog::getText(owner, tr("Sending a test message"), tr("To e-mail"), QLineEdit::Normal,
                                      QString(), &ok);
    return ok;
  };
  OpenTemplates = [](TCtrl& ctrl, QWidget* owner) { ShowWebTemplates(ctrl, owner); };
  connect(cbFilterUsed, &QCheckBox::toggled, this, [this] { UpdateStates(); });
  connect(cbWebInfo, &QCheckBox::toggled, this, [this] { UpdateStates(); });
  connect(cbEnableNotifications, &QCheckBox::toggled, this, [this] { UpdateStates(); });
  connect(cmbEmailAuthType, &QComboBox::currentIndexChanged, this, [this] { UpdateStates(); });
  // The activated signal comes from a choice by the user and not from setCurrentIndex. Loading the
  // settings therefore leaves the stored server name as it is, whereas currentIndexChanged would
  // let LoadFrom rewrite it. A blank name stays blank.
  connect(cmbEMailConnection, &QComboBox::activated, this, [this](int index) {
    const std::string server = ToStd(leEmailServName->text());
    if (IsBlank(server)) return;
    leEmailServName->setText(
        FromStd(ServNameForConnType(server, static_cast<Common::TEmailSettings::TConnType>(index))));
  });
  // When this runs the tab bar has already moved on, but the list still holds the previous tab's
  // protocols. Their ticks must be stored first, because FillDPIList clears the list. Storing
  // works without knowing the old tab, as each item carries its own protocol number.
  connect(tcDPI, &QTabBar::currentChanged, this, [this] {
    StoreDPIList();
    FillDPIList();
  });
  connect(clbDPI, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    menu.addAction(tr("Check All"), this, [this] { CheckAllDPI(true); });
    menu.addAction(tr("Uncheck All"), this, [this] { CheckAllDPI(false); });
    // For a scrolling view the requested position is relative to the viewport, not to the widget's
    // frame, so the viewport has to do the mapping. The call blocks until the menu closes, which
    // lets the menu live on the stack.
    menu.exec(clbDPI->viewport()->mapToGlobal(at));
  });
  connect(btnEmailTestSend, &QPushButton::clicked, this, [this] { RunGuarded([this] { SendTestMail(); }); });
  connect(btPageSetup, &QPushButton::clicked, this, [this] { RunGuarded([this] { PageSetup(); }); });

  resize(700, 480);
  UpdateStates();
}

// ---- load and read ----

int TfmSettings::ItemOfKeepRecords(Common::TDBKeepRecords value) {
  // One day is the first item although its enum value does not fit the sequence; the other values
  // move down by one to make room for it. A value numbered 2, for instance, becomes item 3, "3
  // months".
  return value == Common::TDBKeepRecords::krOneDay ? 0 : static_cast<int>(value) + 1;
}

Common::TDBKeepRecords TfmSettings::KeepRecordsOfItem(int item) {
  // This reverses ItemOfKeepRecords: item 3 gives value 2 again. No selection (-1) counts as item
  // 0, one day, and the upper bound keeps an item past the end from producing a value beyond
  // krIndefinitely.
  if (item <= 0) return Common::TDBKeepRecords::krOneDay;
  return static_cast<Common::TDBKeepRecords>(std::min(item - 1, static_cast<int>(Common::TDBKeepRecords::krIndefinitely)));
}

void TfmSettings::SelectColour(QComboBox* combo, uint32_t colour) {
  int index = combo->findData(QVariant::fromValue(colour));
  if (index < 0) {
    // A colour of no name (kept from elsewhere) stays choosable instead of being lost.
    combo->addItem(Swatch(StoredColorToQColor(colour, combo->palette())), tr("Custom"), QVariant::fromValue(colour));
    // The added item is the last one, so its index is the new count less one. It carries the exact
    // colour, and ColourOf returns it unchanged when the dialog is saved.
    index = combo->count() - 1;
  }
  combo->setCurrentIndex(index);
}

// With nothing selected the item data is an invalid QVariant, which reads as 0.
uint32_t TfmSettings::ColourOf(const QComboBox* combo) { return combo->currentData().value<uint32_t>(); }

// This and ReadInput mirror each other field by field, so a new setting has to be added to both.
// If it is added only here, ReadInput returns the default of TSettingsInput for it, and that
// default is what gets passed on for saving.
void TfmSettings::LoadFrom(const TGUISettings& settings, int ruleDoubleClickAction) {
  TSettingsInput input;
  LoadSettingsInput(settings, ruleDoubleClickAction, input);
  lePassword1->setText(FromStd(input.Password1));
  lePassword2->setText(FromStd(input.Password2));
  (input.RuleDoubleClickAction == 1 ? rbProperties : rbUsageInfo)->setChecked(true);
  leLimitedPassword->setText(FromStd(input.LimitedPassword));
  for (int i = 0; i < clbLimitedEnabled->count(); ++i) {
    QListWidgetItem* item = clbLimitedEnabled->item(i);
    const int bit = item->data(BitRole).toInt();
    // Each item tests its own bit of the mask. With LimitedEnabled = 5 (binary 101) the items with
    // bits 0 and 2 are ticked and the one with bit 1 is not.
    item->setCheckState((input.LimitedEnabled >> bit) & 1 ? Qt::Checked : Qt::Unchecked);
  }

  (input.RateDisplay == Common::TRateDisplay::rdBitsPerSec ? rbBitsPerSec : rbBytesPerSec)->setChecked(true);
  cmbRateFormat->setCurrentIndex(static_cast<int>(input.RateFormat));
  cmbSizeFormat->setCurrentIndex(static_cast<int>(input.SizeFormat));
  // The captions use the stored labels. They do not follow the text typed into leRecv and leSend
  // while the dialog is open.
  lbRecvColor->setText(tr("%1 data colour").arg(FromStd(settings.RecvLabel())));
  lbSendColor->setText(tr("%1 data colour").arg(FromStd(settings.SendLabel())));
  SelectColour(cbRecvColor, input.RecvColor);
  SelectColour(cbSendColor, input.SendColor);
  SelectColour(cbOneWayColor, input.OneWayColor);
  SelectColour(cbInactiveColor, input.InactiveColor);

  cbFilterUsed->setChecked(input.FilterUsed);
  QStringList lines;
  for (const auto& line : input.FilterLines) lines << FromStd(line);
  mmFilterList->setPlainText(lines.join(QLatin1Char('\n')));

  // Days are stored counting from 1 and combo items from 0, hence the subtraction. Clamping first
  // turns an out-of-range day into a real item: a stored 0 selects the first entry instead of
  // index -1, which would leave the combo empty.
  cmbWeekBeginsOn->setCurrentIndex(std::clamp(input.WeekBeginsOn, 1, 7) - 1);
  cmbMonthBeginsOn->setCurrentIndex(std::clamp(input.MonthBeginsOn, 1, 31) - 1);

  leMaxQueueSize->setValue(input.MaxQueueSize);
  cbDontQueueACK->setChecked(input.DontQueueACK);
  leFloodPenaltyThreshold->setValue(input.FloodThreshold);
  leFloodPenaltyPadding->setValue(input.FloodPadding);

  // The new set has to be in place before the list is filled, since the ticks are derived from it.
  // StoreDPIList must not be called here: the list may still show ticks from before the load, and
  // they would overwrite the set just assigned.
  FDPIOff = input.DPIOff;
  FDPITab = -1;
  FillDPIList();

  cbWebInfo->setChecked(input.EnableWebInfo);
  leWebInfoPort->setValue(input.WebInfoPort);
  leRecv->setText(FromStd(input.RecvLabel));
  leSend->setText(FromStd(input.SendLabel));

  // The database size and path are for display only; ReadInput does not read them back.
  lbDBSize->setText(tr("Size: %1").arg(FromStd(FormatSizeAuto(settings, settings.GetRunTimeDBSize()))));
  leDBPath->setText(FromStd(settings.GetRunTimeDBPath()));
  cmbDBKeepRecords->setCurrentIndex(ItemOfKeepRecords(input.DBKeepRecords));

  cbEnableNotifications->setChecked(input.EmailEnabled);
  leEmailServName->setText(FromStd(input.ServName));
  leEmailFromAddr->setText(FromStd(input.FromAddr));
  leEmailFromName->setText(FromStd(input.FromName));
  cmbEmailAuthType->setCurrentIndex(static_cast<int>(input.AuthType));
  leEmailUserName->setText(FromStd(input.AuthUser));
  leEmailPassword->setText(FromStd(input.AuthPass));
  cmbEMailConnection->setCurrentIndex(static_cast<int>(input.ConnType));
  // Toggling a box to the state it already has emits no signal, so the enabled states are worked
  // out once more after all values are in.
  UpdateStates();
}

// The ticks of the DPI tab on screen exist only in the list widget until they are stored, so this
// has to come before FDPIOff is copied into the input. That store is also why the method cannot be
// const.
TSettingsInput TfmSettings::ReadInput() {
  StoreDPIList();
  TSettingsInput input;
  input.Password1 = ToStd(lePassword1->text());
  input.Password2 = ToStd(lePassword2->text());
  input.RuleDoubleClickAction = rbProperties->isChecked() ? 1 : 0;
  input.LimitedPassword = ToStd(leLimitedPassword->text());
  for (int i = 0; i < clbLimitedEnabled->count(); ++i) {
    QListWidgetItem* item = clbLimitedEnabled->item(i);
    if (item->checkState() == Qt::Checked)
      input.LimitedEnabled |= static_cast<Common::TLimitedEnabledSet>(1u << item->data(BitRole).toInt());
  }
  input.RateDisplay = rbBitsPerSec->isChecked() ? Common::TRateDisplay::rdBitsPerSec : Common::TRateDisplay::rdBytesPerSec;
  // A combo without a selection reports -1. The lower bound turns that into the first entry, so no
  // negative number is cast to the enum; the authentication and connection combos below are
  // treated the same way.
  input.RateFormat = static_cast<Common::TValueFormat>(std::max(cmbRateFormat->currentIndex(), 0));
  input.SizeFormat = static_cast<Common::TValueFormat>(std::max(cmbSizeFormat->currentIndex(), 0));
  input.RecvColor = ColourOf(cbRecvColor);
  input.SendColor = ColourOf(cbSendColor);
  input.OneWayColor = ColourOf(cbOneWayColor);
  input.InactiveColor = ColourOf(cbInactiveColor);
  input.FilterUsed = cbFilterUsed->isChecked();
  input.FilterLines = FilterLinesOfText(ToStd(mmFilterList->toPlainText()));
  // Undoes the shift made in LoadFrom: item 0 is day 1, and item 30 of the month list is day 31.
  input.WeekBeginsOn = cmbWeekBeginsOn->currentIndex() + 1;
  input.MonthBeginsOn = cmbMonthBeginsOn->currentIndex() + 1;
  input.MaxQueueSize = leMaxQueueSize->value();
  input.DontQueueACK = cbDontQueueACK->isChecked();
  input.FloodThreshold = leFloodPenaltyThreshold->value();
  input.FloodPadding = leFloodPenaltyPadding->value();
  input.DPIOff = FDPIOff;
  input.EnableWebInfo = cbWebInfo->isChecked();
  input.WebInfoPort = leWebInfoPort->value();
  input.RecvLabel = ToStd(leRecv->text());
  input.SendLabel = ToStd(leSend->text());
  input.DBKeepRecords = KeepRecordsOfItem(cmbDBKeepRecords->currentIndex());
  input.EmailEnabled = cbEnableNotifications->isChecked();
  input.ServName = ToStd(leEmailServName->text());
  input.FromAddr = ToStd(leEmailFromAddr->text());
  input.FromName = ToStd(leEmailFromName->text());
  input.AuthType = static_cast<Common::TEmailSettings::TAuthType>(std::max(cmbEmailAuthType->currentIndex(), 0));
  input.AuthUser = ToStd(leEmailUserName->text());
  input.AuthPass = ToStd(leEmailPassword->text());
  input.ConnType = static_cast<Common::TEmailSettings::TConnType>(std::max(cmbEMailConnection->currentIndex(), 0));
  return input;
}

// ---- states ----

void TfmSettings::UpdateStates() {
  // All states are computed afresh from the check boxes and combos, so the method can be called at
  // any time and in any order. Disabled fields keep their contents, and ReadInput still returns
  // them.
  mmFilterList->setEnabled(cbFilterUsed->isChecked());
  leWebInfoPort->setEnabled(cbWebInfo->isChecked());
  const bool mail = cbEnableNotifications->isChecked();
  for (QWidget* control : std::initializer_list<QWidget*>{leEmailServName, leEmailFromAddr, leEmailFromName,
                                                          lbEmailAuthType, cmbEmailAuthType, lbEmailConnection,
                                                          cmbEMailConnection})
    control->setEnabled(mail);
  // The user name and password need both notifications switched on and an authentication type
  // other than the first item, "None".
  const bool auth = mail && cmbEmailAuthType->currentIndex() > 0;
  leEmailUserName->setEnabled(auth);
  leEmailPassword->setEnabled(auth);
  // Nothing here reports a change of the connection, so this button reflects the state at the last
  // call. That is one reason why showEvent calls this method again.
  btnEmailTestSend->setEnabled(mail && FCtrl.Client().IsConnected());
}

void TfmSettings::showEvent(QShowEvent* event) {
  TfmBaseDialogInput::showEvent(event);
  UpdateStates();
  // After LoadFrom the two indexes agree and the list is left alone, which keeps ticks not yet
  // stored when the dialog is shown again. They differ when the list has not been filled for the
  // current tab.
  if (FDPITab != tcDPI->currentIndex()) FillDPIList();
}

// ---- DPI ----

void TfmSettings::FillDPIList() {
  // Clearing discards the ticks on screen, so whoever wants to keep them must call StoreDPIList
  // first. With no tabs the current index is -1 and the list stays empty.
  clbDPI->clear();
  FDPITab = tcDPI->currentIndex();
  if (FDPITab < 0) return;
  const uint32_t mask = tcDPI->tabData(FDPITab).value<uint32_t>();
  // The pointer is used after the loop, so this relies on DPIGroupList returning a list that
  // outlives the call.
  const Common::TDPIGroup* group = nullptr;
  for (const Common::TDPIGroup& candidate : Common::DPIGroupList())
    if (candidate.mask == mask) group = &candidate;
  if (group == nullptr) return;
  std::vector<std::pair<QString, uint32_t>> protocols;
  for (uint32_t protocol = 0; protocol < Common::TCommonSettings::DPIProtocolCount; ++protocol)
    if (group->protocols.test(protocol)) protocols.emplace_back(FromStd(Common::DPIProtocolName(protocol)), protocol);
  // Names are compared without regard to case, so two that differ only in case count as equal. The
  // protocol number then decides, which gives them a fixed order each time the list is filled.
  std::sort(protocols.begin(), protocols.end(), [](const auto& a, const auto& b) {
    const int order = QString::compare(a.first, b.first, Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a.second < b.second;
  });
  for (const auto& [name, protocol] : protocols) {
    auto* item = new QListWidgetItem(name, clbDPI);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
    item->setData(ProtocolRole, protocol);
    // FDPIOff records what is not detected, so a set bit means an unticked box. With an empty set
    // all protocols appear ticked.
    item->setCheckState(FDPIOff.test(protocol) ? Qt::Unchecked : Qt::Checked);
  }
}

// Only the protocols now in the list are written, and the bits of the others stay as they were. A
// protocol that belongs to two groups shares one bit, so a change made on one tab shows on the
// other once that tab is filled. With an empty list this does nothing.
void TfmSettings::StoreDPIList() {
  for (int i = 0; i < clbDPI->count(); ++i) {
    QListWidgetItem* item = clbDPI->item(i);
    FDPIOff.set(item->data(ProtocolRole).toUInt(), item->checkState() != Qt::Checked);
  }
}

// This affects the protocols of the current tab alone. The new ticks reach FDPIOff later, through
// StoreDPIList.
void TfmSettings::CheckAllDPI(bool checked) {
  for (int i = 0; i < clbDPI->count(); ++i) clbDPI->item(i)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

// ---- actions ----

void TfmSettings::SendTestMail() {
  QString recipient;
  if (!AskRecipient || !AskRecipient(this, recipient)) return;
  const std::string to = ToStd(recipient.trimmed());
  if (!TValidator::IsEmail(to)) {
    TDialogMessage::ErrorFmt("Incorrect e-mail: %s", to.c_str());
    return;
  }
  // The message is sent with what the fields hold now, so e-mail settings can be tried before they
  // are saved. They go into a local TEmailSettings and OnStore is not called; CheckSettingsInput
  // is not run either, so just the recipient has been checked at this point.
  const TSettingsInput input = ReadInput();
  Common::TEmailSettings email;
  SaveEmailInput(input, email);
  // The qualifier is needed: inside the class, the plain name finds this member function, which
  // hides the free function of the same name.
  GUI::SendTestMail(FCtrl, email, to);
  TDialogMessage::InfoFmt("E-mail has been sent to '%s'", to.c_str());
}

void TfmSettings::PageSetup() {
  if (OpenTemplates) OpenTemplates(FCtrl, this);
}

// ---- validation ----

QWidget* TfmSettings::FieldControl(TSettingsField field) const {
  // For labelled fields this returns the inner line edit, because that is the widget that takes
  // the keyboard focus. A new TSettingsField value needs a case here, or Validate ends up with a
  // null control.
  switch (field) {
    case TSettingsField::sfPassword1: return lePassword1->Edit();
    case TSettingsField::sfPassword2: return lePassword2->Edit();
    case TSettingsField::sfFilterList: return mmFilterList;
    case TSettingsField::sfLimitedPassword: return leLimitedPassword->Edit();
    case TSettingsField::sfWebInfoPort: return leWebInfoPort;
    case TSettingsField::sfServName: return leEmailServName->Edit();
    case TSettingsField::sfFromAddr: return leEmailFromAddr->Edit();
    case TSettingsField::sfFromName: return leEmailFromName->Edit();
    case TSettingsField::sfAuthUser: return leEmailUserName->Edit();
    case TSettingsField::sfAuthPass: return leEmailPassword->Edit();
  }
  return nullptr;
}

// A refused input leaves by exception, so OnStore runs only when CheckSettingsInput finds no
// problem. An exception thrown while storing leaves this method in the same way. Only one problem
// is reported per attempt.
void TfmSettings::Validate() {
  const TSettingsInput input = ReadInput();
  if (auto problem = CheckSettingsInput(input, FCtrl.Client().Host())) {
    QWidget* control = FieldControl(problem->Field);
    // A range refused while the filter is off is still stored: let it be mended.
    if (control == mmFilterList) mmFilterList->setEnabled(true);
    // This has to follow the enabling above, because Qt does not give the focus to a disabled
    // widget.
    FocusControlOnPage(control);
    if (problem->ValueNeeded) throw EValueNeeded(problem->Message, control);
    throw EInputError(problem->Message, control);
  }
  if (OnStore) OnStore(input);
}

// ---- the entry point ----

bool ShowSettingsDialog(TCtrl& ctrl, int& ruleDoubleClickAction, QWidget* parent) {
  // A limited access login is turned away before the dialog is built, so none of the stored values
  // reach its controls.
  if (ctrl.Settings().IsLimitedAccess()) {
    TDialogMessage::Error("The settings are not available to a limited access login");
    return false;
  }
  TfmSettings dialog(ctrl, parent);
  dialog.LoadFrom(ctrl.Settings(), ruleDoubleClickAction);
  // OnStore writes the choice into this copy, and the caller's variable changes only after the
  // dialog has been accepted. If storing fails and the user then cancels, ruleDoubleClickAction
  // keeps its old value. The lambda holds references to locals of this function, which is fine
  // because exec returns before they go out of scope.
  int action = ruleDoubleClickAction;
  dialog.OnStore = [&](const TSettingsInput& input) {
    // The copy starts from the cache as it is now: templates saved from "Page Setup..." meanwhile
    // are not sent back in their older form.
    TGUISettings edited;
    CopySettings(ctrl.Settings(), edited);
    SaveSettingsInput(input, edited, action);
    StoreSettings(ctrl, edited);
  };
  if (dialog.exec() != QDialog::Accepted) return false;
  ruleDoubleClickAction = action;
  return true;
}

}  // namespace GUI
