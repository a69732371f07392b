/*
 * Decides whether an input control is empty, brings a control at fault into view and throws the
 * matching exception with that control attached.
 */
#include "gui/Error.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextEdit>

#include "console/Validator.h"

namespace GUI {
namespace {

// The type decides the test, and a control of a type not listed counts as filled.
bool IsEmptyControl(QWidget* control) {
  if (auto* combo = qobject_cast<QComboBox*>(control)) {
    if (!combo->isEnabled()) return true;
    if (!combo->isEditable()) return combo->count() == 0 || combo->currentIndex() < 0;
    return false;
  }
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return IsBlank(edit->text().toStdString());
  if (auto* plain = qobject_cast<QPlainTextEdit*>(control)) return IsBlank(plain->toPlainText().toStdString());
  if (auto* text = qobject_cast<QTextEdit*>(control)) return IsBlank(text->toPlainText().toStdString());
  if (auto* spin = qobject_cast<QAbstractSpinBox*>(control)) return IsBlank(spin->text().toStdString());
  return false;
}

// Visibility is judged relative to the window, so a control also qualifies while its dialog is not
// yet shown.
bool CanFocus(QWidget* w) { return w->isEnabled() && w->isVisibleTo(w->window()); }

}  // namespace

void FocusControlOnPage(QWidget* control) {
  if (control == nullptr) return;
  if (CanFocus(control)) {
    control->setFocus(Qt::OtherFocusReason);
    return;
  }
  // The nearest tab page among its parents becomes the current page.
  for (QWidget* child = control, *parent = control->parentWidget(); parent != nullptr;
       child = parent, parent = parent->parentWidget()) {
    // A tab widget keeps its pages in an inner stacked widget. When the walk meets that stack,
    // child is the page to show.
    if (auto* stack = qobject_cast<QStackedWidget*>(parent)) {
      if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget())) {
        tabs->setCurrentWidget(child);
        break;
      }
    }
  }
  // Showing the page may not be enough, for instance for a disabled control, so the test is
  // repeated.
  if (CanFocus(control)) control->setFocus(Qt::OtherFocusReason);
}

void RequireValue(QWidget* control, const QString& label) {
  if (!IsEmptyControl(control)) return;
  FocusControlOnPage(control);
  throw EValueNeeded(label.toStdString(), control);
}

void InputError(QWidget* control, const QString& message) {
  FocusControlOnPage(control);
  throw EInputError(message.toStdString(), control);
}

}  // namespace GUI
