/*
 * Stacks a caption over its edit, passes the focus given to the pair on to the edit, and recovers
 * the plain caption from the label.
 */
#include "gui/LabeledEdit.h"

#include <QVBoxLayout>

namespace GUI {

TLabeledEdit::TLabeledEdit(const QString& caption, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(3);
  FLabel = new QLabel(caption, this);
  FEdit = new QLineEdit(this);
  FLabel->setBuddy(FEdit);
  layout->addWidget(FLabel);
  layout->addWidget(FEdit);
  setFocusProxy(FEdit);
}

QString TLabeledEdit::Caption() const {
  QString caption = FLabel->text();
  // "&&" stands for a literal ampersand; a single one marks the mnemonic.
  caption.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  // Double ampersands are hidden as \x01 by now: "&Up && down" ends as "Up & down".
  caption.remove(QLatin1Char('&'));
  caption.replace(QLatin1Char('\x01'), QLatin1Char('&'));
  return caption;
}

}  // namespace GUI
