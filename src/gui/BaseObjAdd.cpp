/*
 * Provides the name field, icon and "General" page shared by the object editors. Invoke drives the
 * methods in a fixed order: LoadFromItem fills the controls and remembers the ID, Validate runs on
 * OK, and SaveToItem writes ID and name back once the dialog was accepted. Descendants add their
 * own controls through GeneralBody.
 */
#include "gui/BaseObjAdd.h"

#include <QApplication>
#include <QHBoxLayout>

#include "gui/Error.h"
#include "gui/Icons.h"

namespace GUI {

TfmBaseObjAdd::TfmBaseObjAdd(const QString& typeName, QWidget* parent)
    : TfmBaseDialogInput(parent), FObjectTypeName(typeName) {
  setWindowTitle(tr("Add/Edit %1").arg(typeName));
  // The "General" page brings its own margins of 10, so the ones around the tabs are cut down.
  Body()->setContentsMargins(0, 0, 0, 0);
  layout()->setContentsMargins(5, 5, 5, 5);

  pcDefault = new QTabWidget(this);
  tsGeneral = new QWidget(pcDefault);
  pcDefault->addTab(tsGeneral, tr("General"));
  Body()->addWidget(pcDefault);

  auto* page = new QHBoxLayout(tsGeneral);
  page->setContentsMargins(10, 10, 10, 10);
  page->setSpacing(12);
  imIcon = new QLabel(tsGeneral);
  imIcon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  imIcon->setFixedWidth(48);
  page->addWidget(imIcon, 0, Qt::AlignTop);
  FGeneralBody = new QVBoxLayout;
  page->addLayout(FGeneralBody, 1);

  leObjectName = new TLabeledEdit(tr("%1 Name").arg(typeName), tsGeneral);
  leObjectName->setMinimumWidth(280);
  FGeneralBody->addWidget(leObjectName);
  SetIcon(QStringLiteral("object"));
}

void TfmBaseObjAdd::SetIcon(const QString& name) {
  imIcon->setPixmap(IconPixmap(name, 48, devicePixelRatioF()));
}

void TfmBaseObjAdd::LoadFromItem(const Common::TManagedItem& item) {
  FItemID = item.ID();
  leObjectName->setText(QString::fromStdString(item.Name()));
  // An item without a name opens ready for typing one.
  if (item.Name().empty()) leObjectName->Edit()->setFocus(Qt::OtherFocusReason);
}

void TfmBaseObjAdd::SaveToItem(Common::TManagedItem& item) {
  item.SetID(FItemID);
  item.SetName(leObjectName->text().toStdString());
}

void TfmBaseObjAdd::Validate() {
  TfmBaseDialogInput::Validate();
  // The label's caption, such as "Rule Name", goes along to name the missing value.
  RequireValue(leObjectName->Edit(), leObjectName->Caption());
}

QWidget* TfmBaseObjAdd::DialogOwner() { return QApplication::activeWindow(); }

}  // namespace GUI
