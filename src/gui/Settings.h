#pragma once
// The settings dialog: every engine setting, the console's own choices, the test mail and the
// page templates.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

#include <functional>

#include "console/Ctrl.h"
#include "console/SettingsInput.h"
#include "gui/BaseDialogInput.h"
#include "gui/LabeledEdit.h"

namespace GUI {

// Edits a copy of the engine's settings and the main window's double-click choice. True when the
// user pressed OK and the engine accepted the new settings; only then do the controller's cached
// settings (and ruleDoubleClickAction) hold the new values.
bool ShowSettingsDialog(TCtrl& ctrl, int& ruleDoubleClickAction, QWidget* parent);

class TfmSettings : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmSettings(TCtrl& ctrl, QWidget* parent = nullptr);

  // The record's values into the controls (and the database figures, which are only shown).
  void LoadFrom(const TGUISettings& settings, int ruleDoubleClickAction);
  // The controls' values, the visible DPI list included.
  TSettingsInput ReadInput();

  // Enables what the check boxes and the authentication choice leave open.
  void UpdateStates();
  // The DPI list of the selected category, from the private set.
  void FillDPIList();
  // The visible DPI list into the private set.
  void StoreDPIList();
  void CheckAllDPI(bool checked);
  // Asks for a recipient and sends the test mail with the values typed (not yet saved).
  void SendTestMail();
  // Opens the page template editor.
  void PageSetup();

  // Runs once the input passed its checks, inside OK: a failure (the engine's refusal) is shown
  // and keeps the dialog open with everything typed.
  std::function<void(const TSettingsInput&)> OnStore;
  // How the recipient of the test mail is asked for (a test replaces it); false for Cancel.
  std::function<bool(QWidget* parent, QString& recipient)> AskRecipient;
  // How "Page Setup..." opens the template editor (a test replaces it).
  std::function<void(TCtrl&, QWidget*)> OpenTemplates;

  QTabWidget* pcSettings;
  QWidget* tsGeneral;
  QWidget* tsView;
  QWidget* tsLAN;
  QWidget* tsQuotas;
  QWidget* tsAdvanced;
  QWidget* tsDPI;
  QWidget* tsUsageInfo;
  QWidget* tsStorage;
  QWidget* tsEmail;
  // General
  TLabeledEdit* lePassword1;
  TLabeledEdit* lePassword2;
  QGroupBox* rgRuleListDoubleClick;
  QRadioButton* rbUsageInfo;
  QRadioButton* rbProperties;
  TLabeledEdit* leLimitedPassword;
  QListWidget* clbLimitedEnabled;
  // View
  QRadioButton* rbBytesPerSec;
  QRadioButton* rbBitsPerSec;
  QComboBox* cmbRateFormat;
  QComboBox* cmbSizeFormat;
  QComboBox* cbRecvColor;
  QComboBox* cbSendColor;
  QComboBox* cbOneWayColor;
  QComboBox* cbInactiveColor;
  QLabel* lbRecvColor;
  QLabel* lbSendColor;
  // LAN
  QCheckBox* cbFilterUsed;
  QPlainTextEdit* mmFilterList;
  // Quotas
  QComboBox* cmbWeekBeginsOn;
  QComboBox* cmbMonthBeginsOn;
  // Advanced
  QSpinBox* leMaxQueueSize;
  QCheckBox* cbDontQueueACK;
  QSpinBox* leFloodPenaltyThreshold;
  QSpinBox* leFloodPenaltyPadding;
  // DPI
  QTabBar* tcDPI;
  QListWidget* clbDPI;
  // Usage Info
  QCheckBox* cbWebInfo;
  QSpinBox* leWebInfoPort;
  QPushButton* btPageSetup;
  TLabeledEdit* leRecv;
  TLabeledEdit* leSend;
  // Storage
  QLabel* lbDBSize;
  QLineEdit* leDBPath;
  QComboBox* cmbDBKeepRecords;
  // E-mail
  QCheckBox* cbEnableNotifications;
  TLabeledEdit* leEmailServName;
  TLabeledEdit* leEmailFromAddr;
  TLabeledEdit* leEmailFromName;
  QLabel* lbEmailAuthType;
  QComboBox* cmbEmailAuthType;
  TLabeledEdit* leEmailUserName;
  TLabeledEdit* leEmailPassword;
  QLabel* lbEmailConnection;
  QComboBox* cmbEMailConnection;
  QPushButton* btnEmailTestSend;

  // The private copy of the switched-off protocols the DPI tab edits.
  const Common::TCommonSettings::TDPIProtocolSet& DPIOff() const { return FDPIOff; }

  // The item of a DBKeepRecords value and back ("1 day" first, though it is the last member).
  static int ItemOfKeepRecords(Common::TDBKeepRecords value);
  static Common::TDBKeepRecords KeepRecordsOfItem(int item);

protected:
  void Validate() override;
  void showEvent(QShowEvent* event) override;

private:
  QWidget* FieldControl(TSettingsField field) const;
  void SelectColour(QComboBox* combo, uint32_t colour);
  static uint32_t ColourOf(const QComboBox* combo);

  TCtrl& FCtrl;
  Common::TCommonSettings::TDPIProtocolSet FDPIOff;
  int FDPITab = -1;
};

}  // namespace GUI
