#pragma once
// "Please wait": a small window shown while a long transfer runs inside one command (database
// backup and restore, editing many rules, the batch wizard). While it is up the rest of the
// console takes no input, yet the caller goes on working; SetText repaints it between steps.
//
//   TWaitDialog wait;              // shown above the active window
//   wait.SetText("Saving rule 3 of 40...");
//   ...                            // gone when wait goes out of scope, also on an exception

#include <QDialog>
#include <QLabel>
#include <QPointer>

namespace GUI {

class TfmWaitForm : public QDialog {
  Q_OBJECT
public:
  explicit TfmWaitForm(QWidget* parent = nullptr);

  QLabel* imIcon;
  QLabel* InfoLabel;

  // Escape does nothing: the work decides when the window goes.
  void reject() override {}

protected:
  // The title bar's close button and the window manager's close key do nothing either.
  void closeEvent(QCloseEvent* event) override;
};

class TWaitDialog {
public:
  // The window belongs to the active window and is shown only when that one is visible (a command
  // run before the main window appears works without it).
  TWaitDialog();
  ~TWaitDialog();
  TWaitDialog(const TWaitDialog&) = delete;
  TWaitDialog& operator=(const TWaitDialog&) = delete;

  // Shows the text and lets the console repaint and run its timers before the caller goes on.
  void SetText(const QString& text);

  TfmWaitForm* Form() const { return FForm.data(); }

private:
  // Guarded: the owner window, should it go first, takes the form with it.
  QPointer<TfmWaitForm> FForm;
};

}  // namespace GUI
