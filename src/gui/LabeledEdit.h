#pragma once
// A single-line edit with its caption above it, the pair every editor's fields are made of. The
// caption is the edit's buddy, so a mnemonic in it focuses the edit, and it names the field in
// the messages of a failed check.

#include <QLabel>
#include <QLineEdit>
#include <QWidget>

namespace GUI {

class TLabeledEdit : public QWidget {
  Q_OBJECT
public:
  explicit TLabeledEdit(const QString& caption = {}, QWidget* parent = nullptr);

  QLabel* EditLabel() const { return FLabel; }
  QLineEdit* Edit() const { return FEdit; }

  // The caption as the user reads it: without the mnemonic marks.
  QString Caption() const;
  void SetCaption(const QString& caption) { FLabel->setText(caption); }
  QString text() const { return FEdit->text(); }
  void setText(const QString& text) { FEdit->setText(text); }

private:
  QLabel* FLabel;
  QLineEdit* FEdit;
};

}  // namespace GUI
