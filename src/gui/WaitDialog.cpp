#include "gui/WaitDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>

#include "gui/Icons.h"

namespace GUI {

TfmWaitForm::TfmWaitForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Please wait"));
  // A title bar without a close button: nothing offers to end the work halfway.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(10);
  imIcon = new QLabel(this);
  imIcon->setFixedWidth(40);
  imIcon->setAlignment(Qt::AlignCenter);
  imIcon->setPixmap(IconPixmap(QStringLiteral("wait"), 40, devicePixelRatioF()));
  layout->addWidget(imIcon);
  InfoLabel = new QLabel(this);
  InfoLabel->setAlignment(Qt::AlignCenter);
  InfoLabel->setWordWrap(true);
  InfoLabel->setTextFormat(Qt::PlainText);
  layout->addWidget(InfoLabel, 1);
  setFixedSize(340, 90);
}

void TfmWaitForm::closeEvent(QCloseEvent* event) { event->ignore(); }

TWaitDialog::TWaitDialog() : FForm(new TfmWaitForm(QApplication::activeWindow())) {
  QWidget* owner = FForm->parentWidget();
  if (owner == nullptr || !owner->isVisible()) return;
  // Modal to the whole console, yet shown without a loop of its own: the caller keeps running and
  // every other window ignores input until the form goes.
  FForm->setWindowModality(Qt::ApplicationModal);
  FForm->show();
  FForm->repaint();
}

TWaitDialog::~TWaitDialog() { delete FForm.data(); }

void TWaitDialog::SetText(const QString& text) {
  if (FForm) FForm->InfoLabel->setText(text);
  QApplication::processEvents();
}

}  // namespace GUI
