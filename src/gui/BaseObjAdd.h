#pragma once
// The base of every dialog that adds or edits one of the engine's objects (rule, group, quota,
// schedule, ...): the object's name on the "General" page, and the way such a dialog is run.
//
// An editor works on the values it read, never on the object: Invoke reads the item into the
// controls, shows the dialog, and writes the controls back into the item only after OK. While the
// dialog is open, and after Cancel, the item is untouched, so callers may hand in the object they
// show elsewhere without a change appearing before the user confirmed it.

#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdint>
#include <functional>
#include <type_traits>

#include "common/Remoting.h"
#include "gui/BaseDialogInput.h"
#include "gui/LabeledEdit.h"

namespace GUI {

class TfmBaseObjAdd : public TfmBaseDialogInput {
  Q_OBJECT
public:
  // Runs a dialog of class Dialog on the item: init (when given) prepares the dialog, the dialog
  // reads the item, and after OK writes it back; the result says whether it did. The dialog is
  // gone when Invoke returns, also when a step raised (the error then reaches the caller).
  template <class Dialog>
  static bool Invoke(Common::TManagedItem& item, const std::function<void(Dialog&)>& init = {}) {
    static_assert(std::is_base_of_v<TfmBaseObjAdd, Dialog>, "Invoke runs object editors only");
    Dialog dialog(DialogOwner());
    if (init) init(dialog);
    dialog.LoadFromItem(item);
    if (dialog.exec() != QDialog::Accepted) return false;
    dialog.SaveToItem(item);
    return true;
  }

  // The kind's display name ("Rule", "Group", ...), given by the descendant at construction.
  const QString& ObjectTypeName() const { return FObjectTypeName; }
  // The ID of the item being edited; 0 for one the engine has not stored yet.
  uint32_t ItemID() const { return FItemID; }

  // Read the item into the controls and write the controls into the item. Descendants call the
  // inherited version first, then handle their own fields.
  virtual void LoadFromItem(const Common::TManagedItem& item);
  virtual void SaveToItem(Common::TManagedItem& item);

  QTabWidget* pcDefault;
  QWidget* tsGeneral;
  QLabel* imIcon;
  TLabeledEdit* leObjectName;

protected:
  // typeName fills the caption ("Add/Edit Rule") and the name's label ("Rule Name").
  TfmBaseObjAdd(const QString& typeName, QWidget* parent);

  // The inherited check, then the name is required.
  void Validate() override;

  // The picture the "General" page shows (a name from src/gui/icons).
  void SetIcon(const QString& name);
  // Where a descendant puts its controls of the "General" page, below the name.
  QVBoxLayout* GeneralBody() const { return FGeneralBody; }

private:
  // The window a new dialog belongs to: the active one, so that it opens centred above it.
  static QWidget* DialogOwner();

  QString FObjectTypeName;
  uint32_t FItemID = 0;
  QVBoxLayout* FGeneralBody;
};

}  // namespace GUI
