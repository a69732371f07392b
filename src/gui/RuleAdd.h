#pragma once
// The rule editor and its four small dialogs: the advanced conditions, the date binding of a
// scheduled rule, the port filter of a mapping and the MAC address lookup.
//
// The editor works on its own copy of the rule (FRule): the sub-dialogs read and write that copy,
// and the item handed in changes only when the editor ends with OK.

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>

#include "console/Ctrl.h"
#include "console/RuleFrames.h"
#include "console/Types.h"
#include "gui/BaseDialogInput.h"
#include "gui/BaseObjAdd.h"
#include "gui/IPEdit.h"
#include "gui/RuleFrames.h"

namespace GUI {

// "Advanced Rule Settings": flood penalty, MAC and IP-header extra conditions, traffic categories.
class TfmRuleAddAdvanced : public TfmBaseDialogInput {
  Q_OBJECT
public:
  // lookup is what the MAC edit's button asks the engine with (none: the button is hidden).
  explicit TfmRuleAddAdvanced(THWLookup lookup, QWidget* parent = nullptr);

  void LoadFrom(const Common::TCommonRuleItem& rule);
  void SaveTo(Common::TCommonRuleItem& rule) const;

  QCheckBox* cbFloodPenalty;
  QComboBox* cmbHWAddrMatch;
  QLineEdit* edHWAddrMatch;
  QToolButton* btnHWLookup;
  QComboBox* cmbIPHeadMatch;
  QSpinBox* udIPHeadMatch;
  QListWidget* clbDPI;

protected:
  void Validate() override;

private:
  void UpdateEnabled();
  THWLookup FLookup;
};

// "Date Binding": when a scheduled rule follows its schedule.
class TfmRuleValidity : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmRuleValidity(QWidget* parent = nullptr);

  // Set the type first: the date is shown according to it.
  Common::TRuleValidityType ValidityType() const;
  void SetValidityType(Common::TRuleValidityType type);
  // Always: 0; before or after: the date and time; monthly: the day of the month (1..31).
  General::TDateTime ValidityDate() const;
  void SetValidityDate(General::TDateTime value);

  TRadioGroup* rgValidity;
  QStackedWidget* nbDateSelector;
  QDateEdit* dtpValidityDate;
  QTimeEdit* dtpValidityTime;
  QComboBox* cmbDayValue;

private:
  void ShowPage();
};

// "Port Filter for Mapping": the ports a mapped rule's mapping applies to.
class TfmRuleMappingPorts : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmRuleMappingPorts(QWidget* parent = nullptr);
  // Shows the dialog for the port under the protocol; after OK the port holds the frame's values.
  static bool Invoke(Common::TRuleProtocol protocol, Common::TRulePort& port, QWidget* parent = nullptr);

  TfmTargetPort* fmTargetPort;

protected:
  void Validate() override;
};

// "MAC Address Lookup": asks the engine for the MAC of an IPv4 or IPv6 neighbour.
class TfmHWLookup : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmHWLookup(QWidget* parent = nullptr);
  // Shows the dialog; after OK the engine's answer goes into the target (an answer of no
  // neighbour is told instead). Cancel sends nothing.
  static void Lookup(QLineEdit& target, const THWLookup& lookup, QWidget* parent = nullptr);

  QRadioButton* rbIPv4;
  QRadioButton* rbIPv6;
  TIPv4Edit* edIPv4;
  TIPv6Edit* edIPv6;
  // The address typed, as the engine reads it.
  std::string AddressText() const;

protected:
  void Validate() override;
  void showEvent(QShowEvent* event) override;

private:
  void FamilyChosen(bool ipv6);
};

// "Add/Edit Rule".
class TfmRuleAdd : public TfmBaseObjAdd {
  Q_OBJECT
public:
  TfmRuleAdd(TCtrl& ctrl, QWidget* parent = nullptr);
  ~TfmRuleAdd() override;

  // The editor on the rule: the rule changes only when it ends with OK (the result).
  static bool Edit(TCtrl& ctrl, TGUIRuleItem& rule, QWidget* parent = nullptr);

  void LoadFromItem(const Common::TManagedItem& item) override;
  void SaveToItem(Common::TManagedItem& item) override;
  // The working copy the sub-dialogs edit.
  TGUIRuleItem& WorkingRule() { return *FRule; }

  // The sub-dialogs as the buttons open them (tests run them without showing them).
  void RunAdvanced();
  void RunValidity();
  void RunMappingPorts();

  // Seam: how a sub-dialog is shown (returns whether it ended with OK).
  std::function<bool(QDialog&)> ExecDialog;

  // "General"
  TRadioGroup* rgDirection;
  TfmProtocol* fmProtocol;
  TfmRate* fmRate;
  TfmInterface* fmInterface;
  // "Source", "Destination"
  QWidget* tsSource;
  QWidget* tsDestination;
  TfmTargetAddr* fmSrcAddr;
  TfmTargetPort* fmSrcPort;
  TfmTargetAddr* fmDstAddr;
  TfmTargetPort* fmDstPort;
  // "Advanced"
  QWidget* tsAdvanced;
  QComboBox* cmbTracking;
  TfmManagedObject* fmSchedule;
  TfmManagedObject* fmMapping;
  QPushButton* btnMoreAdvanced;
  // "Penalties"
  QWidget* tsPenalties;
  QTabWidget* pcPenalties;
  TfmThrottle* fmWideThrottle;
  TfmPenalty* fmConnPenalty;
  TfmPenalty* fmSizePenalty;
  TfmPenalty* fmTimePenalty;
  // "User Info"
  QWidget* tsUserInfo;
  TLabeledEdit* leUserPassword;
  TLabeledEdit* leEmail;
  QTreeWidget* lvNotifications;

  QCheckBox* cbEnabled;

protected:
  void Validate() override;

private:
  void ProtocolChanged();
  void UpdateEnabledBox();

  TCtrl& FCtrl;
  std::unique_ptr<TGUIRuleItem> FRule;
};

}  // namespace GUI
