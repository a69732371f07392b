#pragma once
// The base of every dialog with OK and Cancel: OK runs the dialog's validation, shows the first
// problem it finds and keeps the dialog open with the focus on the control at fault.

#include <QDialog>
#include <QDialogButtonBox>
#include <QVBoxLayout>

namespace GUI {

class TfmBaseDialogInput : public QDialog {
  Q_OBJECT
public:
  explicit TfmBaseDialogInput(QWidget* parent = nullptr);

  // Validates, then closes with OK; a failed check leaves the dialog open.
  void accept() override;

  QDialogButtonBox* ButtonFrame() const { return FButtons; }
  // The layout the dialog's own controls go into, above the buttons.
  QVBoxLayout* Body() const { return FBody; }

protected:
  // Raises EValueNeeded or EInputError at the first problem; the base finds none.
  virtual void Validate() {}

private:
  QVBoxLayout* FBody;
  QDialogButtonBox* FButtons;
};

}  // namespace GUI
