#pragma once
// The batch rule wizard: many similar rules at once, one per address of an IPv4 range or of a
// list of MAC, IPv4 or IPv6 addresses. Seven pages stepped through with a TStepWizard: base name,
// direction and rate; protocol and interface; the addresses; their preview and port; the other
// side; schedule and mapping; the rules to create. Each step forward checks the page it leaves
// (and builds what the next shows); only Apply talks to the engine. Apply remembers how far it
// got, so after a refused rule a second Apply sends only the rest.

#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>

#include "console/BatchWizard.h"
#include "console/Ctrl.h"
#include "gui/IPEdit.h"
#include "gui/RuleFrames.h"
#include "gui/StepWizard.h"

namespace GUI {

// Runs the wizard modally; true when rules were added (the caller then reloads the rules).
bool ShowBatchWizard(TCtrl& ctrl, QWidget* parent);

class TfmBatchWizard : public QDialog {
  Q_OBJECT
public:
  TfmBatchWizard(TCtrl& ctrl, QWidget* parent = nullptr);
  ~TfmBatchWizard() override;

  enum TPage { pgBaseInfo, pgProtoIface, pgSubstSelect, pgSubstPreview, pgBaseSelect, pgExtraParams, pgFinalPreview };
  static constexpr int PageCount = 7;

  // Whether any rule reached the engine (also when the wizard then ends with Cancel).
  bool RulesAdded() const { return FApply.Added() > 0; }
  int RulesSent() const { return FApply.Sent(); }
  const TBatchRules& Rules() const { return FApply.Rules(); }
  const std::vector<std::string>& Addresses() const { return FAddresses.Addresses; }

  // The working rule the frames start from; "Ports" of the mapping edits its mapping port.
  TGUIRuleItem& WorkingRule() { return *FRule; }

  // What the buttons do (tests call them without clicking).
  void ApplyClick();
  void EndClick();
  void RunMappingPorts();

  // Seam: how the mapping's port dialog is shown (returns whether it ended with OK).
  std::function<bool(QDialog&)> ExecDialog;

  // Escape and the title bar's close button end the wizard as the end button does.
  void reject() override;

  TStepWizard* dwMain;
  QStackedWidget* nbMain;
  QLabel* lbStepTitle;

  // BASE_INFO
  QLineEdit* edBaseRuleName;
  TRadioGroup* rgDirection;
  TfmRate* fmRate;
  // PROTO_IFACE
  TfmProtocol* fmProtocol;
  TfmInterface* fmInterface;
  // SUBST_SELECT
  TRadioGroup* rgSubstType;
  QGroupBox* gbSubstValue;
  QPlainTextEdit* mmSubstValue;
  QWidget* pnRange;
  QLabel* lbRangeFrom;
  QLabel* lbRangeTo;
  TIPv4Edit* edRangeFrom;
  TIPv4Edit* edRangeTo;
  TRadioGroup* rgSubstSide;
  // SUBST_PREVIEW
  QLabel* lbSubstPreviewCount;
  QLabel* lbSubstDropped;
  QGroupBox* gbSubstAddress;
  QListWidget* lbSubstAddress;
  TfmTargetPort* fmSubstPort;
  // BASE_SELECT
  TfmTargetAddr* fmBaseAddr;
  TfmTargetPort* fmBasePort;
  // EXTRA_PARAMS
  TfmManagedObject* fmSchedule;
  TfmManagedObject* fmMapping;
  // FINAL_PREVIEW
  QTreeWidget* lvPreview;
  QLabel* lbApplied;
  QPushButton* btnApply;

private:
  void PageChanging(bool back, int& index);
  // The checks and work of entering the page; raises EValueNeeded or EInputError.
  void EnterPage(int index);
  void SubstTypeChosen();
  void BuildAddressPreview();
  void BuildRules();
  void ShowApplied();
  void UpdateCaption();
  TSubstValues SubstValues() const;
  TBatchValues Values() const;
  QWidget* BatchFieldControl(TBatchField field) const;

  TCtrl& FCtrl;
  QVBoxLayout* FSubstLayout = nullptr;
  std::unique_ptr<TGUIRuleItem> FRule;
  TAddressList FAddresses;
  TBatchApply FApply;
};

}  // namespace GUI
