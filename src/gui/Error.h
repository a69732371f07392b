#pragma once
// The input checks of the dialogs: each focuses the control at fault (activating its tab page
// first) and raises the exception the base dialog turns into a message.

#include <QString>
#include <QWidget>

namespace GUI {

// EValueNeeded with the label when the control holds no value: a disabled drop-down, a fixed
// drop-down with nothing selected, or a text of blanks only. An enabled editable drop-down always
// holds one.
void RequireValue(QWidget* control, const QString& label);
// Focuses the control, then raises EInputError with the message.
[[noreturn]] void InputError(QWidget* control, const QString& message);
// Gives the control the focus, first showing the tab page that holds it when it cannot take it.
void FocusControlOnPage(QWidget* control);

}  // namespace GUI
