/*
 * Gives dialogs their OK and Cancel buttons and turns OK into a checked step: accept runs the
 * descendant's Validate and closes the dialog only if that returned without an error.
 */
#include "gui/BaseDialogInput.h"

#include <QPushButton>

#include "console/Validator.h"
#include "gui/Guard.h"

namespace GUI {

TfmBaseDialogInput::TfmBaseDialogInput(QWidget* parent) : QDialog(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(10, 10, 10, 10);
  FBody = new QVBoxLayout;
  outer->addLayout(FBody);
  FButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  FButtons->button(QDialogButtonBox::Ok)->setText(tr("&OK"));
  FButtons->button(QDialogButtonBox::Cancel)->setText(tr("&Cancel"));
  FButtons->setCenterButtons(true);
  outer->addWidget(FButtons);
  connect(FButtons, &QDialogButtonBox::accepted, this, &TfmBaseDialogInput::accept);
  connect(FButtons, &QDialogButtonBox::rejected, this, &TfmBaseDialogInput::reject);
}

void TfmBaseDialogInput::accept() {
  bool valid = false;
  // valid is set only after Validate returned. An error of another type passes both handlers and
  // reaches RunGuarded, with valid still false.
  RunGuarded([&] {
    try {
      Validate();
      valid = true;
    } catch (const EValueNeeded& e) {
      TDialogMessage::Error("Please specify " + std::string(e.what()) + " as it is required");
    } catch (const EInputError& e) {
      TDialogMessage::Error("Incorrect input: " + std::string(e.what()));
    }
  });
  // The base version is named outright, as a plain accept() would enter this override again.
  if (valid) QDialog::accept();
}

}  // namespace GUI
