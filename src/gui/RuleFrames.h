#pragma once
// The frames a rule is edited with, each one part of it: an address or port condition, the
// protocol, the rate limit, the adapter, a penalty, the traffic-category throttle, an optional
// schedule or mapping. Each frame loads its part, checks it (focusing the control at fault and
// raising EValueNeeded or EInputError) and writes it back; none sends a command. What a frame
// decides lives in console/RuleFrames.h over the frame's plain value, which Values() gives.
//
// Also the small controls of our own the editors share: the labelled edit with a button and the
// radio group laid out in columns.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <vector>

#include "console/RuleFrames.h"
#include "gui/IPEdit.h"
#include "gui/UIHelpers.h"

namespace GUI {

class TCtrl;

// ---- small controls ----

// A line edit that shows, while the user types, whether its text passes a test (the same test
// the dialog's check runs): the text turns red while it does not. Empty text is not marked.
class TCheckedEdit : public QLineEdit {
  Q_OBJECT
public:
  using TTest = std::function<bool(const std::string& text)>;
  explicit TCheckedEdit(QWidget* parent = nullptr) : TCheckedEdit(TTest(), parent) {}
  TCheckedEdit(TTest test, QWidget* parent);
  void SetTest(TTest test);
  // Empty or passing the test.
  bool IsValid() const;

private:
  void ShowValidity();
  TTest FTest;
};

// An edit with a button at its right (the MAC edit's lookup).
class TButtonEdit : public QWidget {
  Q_OBJECT
public:
  explicit TButtonEdit(QWidget* parent = nullptr);
  TCheckedEdit* Edit() const { return FEdit; }
  QToolButton* Button() const { return FButton; }

signals:
  void ButtonClicked();

private:
  TCheckedEdit* FEdit;
  QToolButton* FButton;
};

// Radio buttons in a group box, filled row by row into the given number of columns.
class TRadioGroup : public QGroupBox {
  Q_OBJECT
public:
  TRadioGroup(const QString& title, const QStringList& items, int columns = 1, QWidget* parent = nullptr);
  // -1 while none is chosen.
  int ItemIndex() const;
  void SetItemIndex(int index);
  QRadioButton* Button(int index) const;
  int Count() const;

signals:
  void ItemIndexChanged(int index);

private:
  QButtonGroup* FGroup;
  std::vector<QRadioButton*> FButtons;
};

// ---- condition frames ----

// The base of the address and port frames: a group box titled with the frame's title (followed by
// " NOT" while inverted), the kind list (entries that do not fit the protocol drawn grey but
// still selectable) and "Invert condition". Each kind creates its own editors; what was typed
// into an editor is remembered per kind and label for the frame's life, so switching kinds and
// back brings it back.
class TfmTarget : public QWidget {
  Q_OBJECT
public:
  explicit TfmTarget(QWidget* parent = nullptr);

  QGroupBox* gbTarget;
  TGreyComboBox* cmbTargetType;
  QCheckBox* cbInvert;

  void SetTitle(const QString& title);
  QString Title() const { return FTitle; }
  // The protocol the kinds are drawn and checked against; also redraws the kind list.
  void SetProtocol(Common::TRuleProtocol protocol);
  Common::TRuleProtocol Protocol() const { return FProtocol; }
  int KindIndex() const;
  // Selects the kind and creates its editors.
  void SetKindIndex(int index);

  // The editor created for the current kind under that label; nullptr when it has none.
  QWidget* Editor(const QString& label) const;

  // Focuses the control at fault and raises the frame's first problem.
  virtual void Validate() = 0;

protected:
  virtual bool CanInvert() const = 0;
  virtual bool IsKindAvailable(int index) const = 0;
  virtual QStringList FillKinds() const = 0;
  // Descendants add their editors (AddEditor), then call the base, which restores their values.
  virtual void CreateEditors();
  void KindChanged();
  // Fills the kind list and shows the first kind: the descendant's constructor calls it.
  void InitKinds();

  // column 0: the full width; 1 and 2: the left and right half.
  template <class C>
  C* AddEditor(int column, const QString& label) {
    auto* control = new C(FEditorHost);
    PlaceEditor(control, column, label);
    return control;
  }
  void PlaceEditor(QWidget* control, int column, const QString& label);
  // "A" and the decimal of the lookup3 hash over the UTF-16 of kind text and label.
  QString EditorName(const QString& label) const;
  void SaveValues();
  void RestoreValues();
  void LoadInverted(bool inverted);
  bool SavedInverted() const;
  void UpdateCaption();
  void RefreshKinds();

  QString FTitle;
  Common::TRuleProtocol FProtocol = Common::TRuleProtocol::rpAny;

private:
  QWidget* FEditorHost;
  class QGridLayout* FEditorLayout;
  std::vector<QWidget*> FEditors;
  std::vector<QLabel*> FEditorLabels;
  QMap<QString, QString> FValues;
  int FShownKind = -1;
};

// An address condition.
class TfmTargetAddr : public TfmTarget {
  Q_OBJECT
public:
  explicit TfmTargetAddr(QWidget* parent = nullptr);

  // Every kind drawn as available and no protocol check (the group entry editor).
  void SetAnyProtocol(bool value);
  bool AnyProtocol() const { return FAnyProtocol; }
  Common::TRuleAddrType AddrType() const;
  // The groups the "Group" kind offers (names with IDs).
  void SetGroups(const TItemNames& groups);
  // What the MAC edit's button does with the edit (the editor opens its lookup dialog).
  void SetOnHWLookup(std::function<void(QLineEdit* target)> handler) { FOnHWLookup = std::move(handler); }

  void LoadFrom(const Common::TRuleAddr& addr);
  void SaveTo(Common::TRuleAddr& addr) const;
  void Validate() override;

  // What the controls hold now, and their setter (the editors of the current kind only).
  TAddrValues Values() const;
  void SetValues(const TAddrValues& values);
  // The control a field of the checks names (nullptr when the current kind has none).
  QWidget* FieldControl(TAddrField field) const;

  // The editors of the current kind (nullptr when it has none of that kind).
  TButtonEdit* edHWAddr = nullptr;
  TIPv4Edit* edIPv4 = nullptr;
  TIPv4Edit* edIPv4From = nullptr;
  TIPv4Edit* edIPv4To = nullptr;
  TIPv6Edit* edIPv6 = nullptr;
  TIPv6Edit* edIPv6From = nullptr;
  TIPv6Edit* edIPv6To = nullptr;
  QComboBox* cmbGroup = nullptr;
  TCheckedEdit* edDomain = nullptr;

protected:
  bool CanInvert() const override;
  bool IsKindAvailable(int index) const override;
  QStringList FillKinds() const override;
  void CreateEditors() override;

private:
  TAddrKind Kind() const;
  bool FAnyProtocol = false;
  TItemNames FGroups;
  std::function<void(QLineEdit*)> FOnHWLookup;
};

// A port condition: "Any" or "Specific" with the ports typed.
class TfmTargetPort : public TfmTarget {
  Q_OBJECT
public:
  explicit TfmTargetPort(QWidget* parent = nullptr);

  void LoadFrom(const Common::TRulePort& port);
  void SaveTo(Common::TRulePort& port) const;
  void Validate() override;

  TPortValues Values() const;
  void SetValues(const TPortValues& values);
  QWidget* FieldControl(TPortField field) const;

  TCheckedEdit* edPorts = nullptr;

protected:
  bool CanInvert() const override;
  bool IsKindAvailable(int index) const override;
  QStringList FillKinds() const override;
  void CreateEditors() override;

private:
  TPortKind Kind() const;
};

// ---- the protocol ----

class TfmProtocol : public QWidget {
  Q_OBJECT
public:
  explicit TfmProtocol(QWidget* parent = nullptr);

  QGroupBox* gbProtocol;
  TGreyComboBox* cmbProtocol;

  Common::TRuleProtocol Protocol() const;
  // Selects the entry and signals the change.
  void SetProtocol(Common::TRuleProtocol protocol);
  bool IsIPBased() const;
  bool IsIPv4() const;
  bool IsIPv6() const;
  // "Any", "PPPoE" and "ARP" drawn grey.
  void SetIPOnly(bool value);
  bool IPOnly() const { return FIPOnly; }

signals:
  // After SetProtocol and after every choice by the user.
  void ProtocolChanged();

private:
  bool FIPOnly = false;
};

// ---- the rate limit ----

class TfmRate : public QWidget {
  Q_OBJECT
public:
  // The quotas and used rates come from the controller's caches; the unit a rate is shown in from
  // its settings.
  explicit TfmRate(TCtrl& ctrl, QWidget* parent = nullptr);

  QGroupBox* gbRate;
  QComboBox* cmbRate;
  QCheckBox* cbCombined;
  QRadioButton* rbBytes;
  QRadioButton* rbBits;
  QRadioButton* rbQuota;
  TRadioGroup* rgUnit;

  void LoadFrom(const Common::TCommonRuleItem& rule);
  void SaveTo(Common::TCommonRuleItem& rule) const;
  void Validate();
  // Whether the rate checked last is a number (false before any check).
  bool IsNumeric() const { return FIsNumeric; }

  TRateValues Values() const;
  void SetValues(const TRateValues& values);

private:
  // Fills the list for the unit: the rate texts (editable) or the quotas.
  void ShowUnit(TRateUnit unit);
  void ShowValidity();
  TRateUnit Unit() const;
  TCtrl& FCtrl;
  bool FIsNumeric = false;
  TRateUnit FShownUnit = TRateUnit::ruBytes;
  bool FFilled = false;
  QString FRateText;
  uint32_t FQuotaID = 0;
};

// ---- the network interface ----

class TfmInterface : public QWidget {
  Q_OBJECT
public:
  explicit TfmInterface(TCtrl& ctrl, QWidget* parent = nullptr);

  QGroupBox* gbInterface;
  QComboBox* cmbInterface;

  // "All interfaces" (ID 0) offered first; set before AdapterID.
  void SetAllowAll(bool value) { FAllowAll = value; }
  // The selected entry's ID, or the ID set last when none is selected (an adapter the engine no
  // longer lists is kept).
  uint32_t AdapterID() const;
  // Fills the list from the controller's adapters and selects the entry carrying the ID.
  void SetAdapterID(uint32_t id);

private:
  TCtrl& FCtrl;
  bool FAllowAll = false;
  uint32_t FAdapterID = 0;
};

// ---- penalties ----

class TfmPenalty : public QWidget {
  Q_OBJECT
public:
  explicit TfmPenalty(QWidget* parent = nullptr);

  QGroupBox* gbPenalty;
  QCheckBox* cbEnabled;
  QLabel* lbThreshold;
  QSpinBox* udThreshold;
  QLabel* lbReduction;
  QSpinBox* udReduction;

  void Setup(const TPenaltySetup& setup);
  void LoadFrom(const Common::TRulePenalty& penalty);
  void SaveTo(Common::TRulePenalty& penalty) const;
  bool IsEnabled() const { return cbEnabled->isChecked(); }

private:
  void UpdateEnabled();
  void UpdateReductionLabel();
};

class TfmThrottle : public QWidget {
  Q_OBJECT
public:
  explicit TfmThrottle(QWidget* parent = nullptr);

  QLabel* lbDetected;
  QListWidget* clbPenalties;
  QLabel* lbReduce;
  QSpinBox* udReduce;
  QLabel* lbDuration;
  QSpinBox* udDuration;

  void LoadFrom(const Common::TWideThrottle& throttle);
  void SaveTo(Common::TWideThrottle& throttle) const;
  // At least one category checked.
  bool IsEnabled() const;

private:
  void UpdateReduceLabel();
};

// ---- an optional reference: schedule or mapping ----

class TfmManagedObject : public QWidget {
  Q_OBJECT
public:
  explicit TfmManagedObject(QWidget* parent = nullptr);

  QGroupBox* gbManagedObject;
  QCheckBox* cbEnableManagedObject;
  QComboBox* cmbManagedObject;
  QPushButton* btnMore;

  // The kind ("Schedule") titles the group and names the missing choice; the list gets the items
  // (an empty one shows the notice of a list with nothing to choose, disabled).
  void Setup(const QString& kind, const QString& checkText, const TItemNames& items);
  // Shows the extra button; it is enabled exactly while the box is checked.
  void SetMoreButton(const QString& caption, std::function<void()> onClick);
  bool Checked() const { return cbEnableManagedObject->isChecked(); }
  void SetChecked(bool value);
  // 0 when none is selected.
  uint32_t ObjectID() const;
  void SetObjectID(uint32_t id);
  void Validate();

  TReferenceValues Values() const { return {Checked(), ObjectID()}; }

signals:
  void CheckChanged();

private:
  void CheckToggled();
  QString FKind;
  TItemNames FItems;
  std::function<void()> FOnMore;
};

// ---- MAC address lookup ----

// Writes the lookup's answer for the address into the edit; an answer of all zeros (no neighbour
// answered) leaves the edit as it is and tells the user. True when the edit got an address.
// Errors of the lookup propagate; the edit keeps its text.
bool ApplyHWLookup(QLineEdit& target, const THWLookup& lookup, const std::string& addressText);

}  // namespace GUI
