/*
 * Builds message boxes whose icon and buttons follow the kind, and lets the sink show one and wait
 * for the answer. Only a confirmation offers Cancel.
 */
#include "gui/Types.h"

#include <QApplication>

#include <memory>

namespace GUI {

QMessageBox* CreateMessageBox(TMessageKind kind, const std::string& title, const std::string& text, QWidget* parent) {
  // Without a parent given, the active window becomes the owner; if there is none, the box has no
  // parent.
  auto* box = new QMessageBox(parent != nullptr ? parent : QApplication::activeWindow());
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(QString::fromStdString(title));
  box->setText(QString::fromStdString(text));
  switch (kind) {
    case TMessageKind::mkConfirm:
      box->setIcon(QMessageBox::Question);
      box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box->setDefaultButton(QMessageBox::Ok);
      break;
    case TMessageKind::mkError:
      box->setIcon(QMessageBox::Critical);
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case TMessageKind::mkInfo:
      box->setIcon(QMessageBox::Information);
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case TMessageKind::mkWarning:
      box->setIcon(QMessageBox::Warning);
      box->setStandardButtons(QMessageBox::Ok);
      break;
  }
  return box;
}

bool TMessageBoxSink::Show(TMessageKind kind, const std::string& title, const std::string& text) {
  std::unique_ptr<QMessageBox> box(CreateMessageBox(kind, title, text));
  box->setWindowModality(Qt::ApplicationModal);
  // Escape counts as Cancel in a confirmation, but as OK in the one-button kinds, so those return
  // true either way.
  return box->exec() == QMessageBox::Ok;
}

}  // namespace GUI
