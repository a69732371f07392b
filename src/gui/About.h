#pragma once
// The About window: the program's name, version and pages, and the legal notices of the program
// and of every library it is built on.

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace GUI {

class TfmAbout : public QDialog {
  Q_OBJECT
public:
  explicit TfmAbout(QWidget* parent = nullptr);

  // The About command: the window, modal, gone when closed.
  static void ShowAbout(QWidget* parent);

  QLabel* imLogo;
  QLabel* lbProductName;
  QLabel* lbVerInfo;
  QLabel* lbWebSite;
  QLabel* lbContact;
  QPlainTextEdit* mmLegal;
  QPushButton* btnOK;
};

}  // namespace GUI
