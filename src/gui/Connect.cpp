/*
 * Builds the login form in the base dialog's body and checks its host field when the input is
 * validated.
 */
#include "gui/Connect.h"

#include <QFormLayout>

#include "console/HttpClient.h"
#include "gui/Error.h"

namespace GUI {

TfmConnect::TfmConnect(QWidget* parent) : TfmBaseDialogInput(parent) {
  setWindowTitle(tr("Login"));
  setObjectName(QStringLiteral("fmConnect"));
  auto* info = new QLabel(tr("Please specify a host name and password"), this);
  Body()->addWidget(info);
  auto* form = new QFormLayout;
  cmbHostName = new QComboBox(this);
  cmbHostName->setObjectName(QStringLiteral("cmbHostName"));
  cmbHostName->setEditable(true);
  // Otherwise pressing Enter would add the typed text to the drop-down before it has been checked.
  cmbHostName->setInsertPolicy(QComboBox::NoInsert);
  cmbHostName->setMaxCount(20);
  cmbHostName->setMinimumWidth(260);
  lePassword = new QLineEdit(this);
  lePassword->setObjectName(QStringLiteral("lePassword"));
  lePassword->setEchoMode(QLineEdit::Password);
  form->addRow(tr("Connect to host"), cmbHostName);
  form->addRow(tr("Using password"), lePassword);
  Body()->addLayout(form);
  cbAutoConnect = new QCheckBox(tr("Save password to connect automatically"), this);
  cbAutoConnect->setObjectName(QStringLiteral("cbAutoConnect"));
  Body()->addWidget(cbAutoConnect);
  // The size hint depends on the contents, so the size is fixed after the last widget is in.
  setFixedSize(sizeHint());
}

void TfmConnect::Validate() {
  TfmBaseDialogInput::Validate();
  // Trimming applies to the checked text only. The field keeps its blanks, so code that reads the
  // host has to trim it too.
  const std::string problem = CheckLoginHost(cmbHostName->currentText().trimmed().toStdString());
  if (!problem.empty()) InputError(cmbHostName, QString::fromStdString(problem));
}

}  // namespace GUI
