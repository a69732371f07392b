#pragma once
// The edits an IPv4 or IPv6 address is typed into.
//
// TIPv4Edit is four octet fields in one frame, the way dotted addresses are usually entered:
// only digits go in, a field never holds more than 255 (a larger number becomes 255), the third
// digit, a "." or a blank moves on to the next field, Backspace and the arrow keys cross into the
// neighbouring field at a field's edge, and a whole address pasted anywhere fills all four fields.
// Tab enters the control at its first field and leaves it from any field.
//
// TIPv6Edit is one line edit that takes hexadecimal digits and colons only, shows letters in lower
// case, replaces its whole text when a valid address is pasted (and refuses any other paste), and
// shows while the user types whether the text is an address.

#include <QLineEdit>
#include <QValidator>
#include <QWidget>

#include <array>

#include "general/IPUtil.h"

class QMenu;

namespace GUI {

// What the dialogs ask of an address edit, whichever family it takes.
class TIPEdit {
public:
  virtual ~TIPEdit() = default;
  // The address in network byte order.
  virtual General::TIPAddr EditAddr() const = 0;
  virtual void SetEditAddr(const General::TIPAddr& addr) = 0;
  virtual bool IsEmpty() const = 0;
};

class TIPv4Edit : public QWidget, public TIPEdit {
  Q_OBJECT
public:
  explicit TIPv4Edit(QWidget* parent = nullptr);

  // A blank field reads as 0.
  General::TIPAddr EditAddr() const override;
  // An IPv4 address only; any other is a mistake of the caller (std::invalid_argument).
  void SetEditAddr(const General::TIPAddr& addr) override;
  // 0.0.0.0, whether typed or blank.
  bool IsEmpty() const override;
  // Every field blank.
  void Clear();
  // One of the fields has the focus.
  bool Focused() const;
  // Enabled and shown.
  bool CanFocus() const;

  // The text of field 0..3 as the user sees it.
  QString FieldText(int field) const;
  QLineEdit* Field(int field) const { return FFields[static_cast<size_t>(field)]; }
  // A text pasted while field has the focus: a whole dotted address fills all four fields; digits
  // go into that field as if typed; anything else changes nothing (and beeps). True when taken.
  bool PasteText(int field, const QString& text);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

signals:
  void AddressChanged();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  int IndexOf(QObject* field) const;
  void FocusField(int field, bool selectAll, bool atEnd);
  void FieldEdited(int field);
  bool FieldKeyPress(int field, class QKeyEvent* event);

  std::array<QLineEdit*, 4> FFields{};
};

class TIPv6Edit : public QLineEdit, public TIPEdit {
  Q_OBJECT
public:
  explicit TIPv6Edit(QWidget* parent = nullptr);

  // The text read as an IPv6 address; text that is none raises General::EConvertError.
  General::TIPAddr EditAddr() const override;
  // An IPv6 address only (std::invalid_argument otherwise); written in its canonical form.
  void SetEditAddr(const General::TIPAddr& addr) override;
  // Empty text or "::"; text that is no address raises General::EConvertError.
  bool IsEmpty() const override;

  // Empty or an address: what the edit shows while the user types.
  bool IsValid() const;
  // A paste: a valid address (blanks around it dropped) replaces the whole text; anything else
  // changes nothing (and beeps). True when taken.
  bool PasteText(const QString& text);
  // The context menu, its Paste going through PasteText.
  QMenu* CreateContextMenu();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void dropEvent(QDropEvent* event) override;

private:
  void ShowValidity();
};

}  // namespace GUI
