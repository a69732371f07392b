/*
 * Two address inputs built on Qt line edits: four octet fields painted as one control, and a
 * single edit for IPv6 text. Typed text passes through a validator that refuses or rewrites it,
 * while pastes from the keyboard, the context menu or the X11 selection are caught first and led
 * to PasteText, since a plain line edit would insert them at the cursor. In the IPv4 control the
 * fields' events arrive through eventFilter, and FieldEdited decides when the focus moves on. No
 * address is stored beside the text: EditAddr reads the fields each time and SetEditAddr writes
 * them.
 */
#include "gui/IPEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolTip>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "console/Extensions.h"
#include "console/IPEdit.h"
#include "general/SysUtils.h"

namespace GUI {
namespace {

// An octet field takes digits only and never holds more than 255.
class TOctetValidator : public QValidator {
public:
  TOctetValidator(QObject* parent, std::function<void(const QString&)> onClamp)
      : QValidator(parent), FOnClamp(std::move(onClamp)) {}

  // Qt calls this with the text as it would be after the edit. Invalid makes the line edit drop
  // the change and emit inputRejected, which beeps; a differing result replaces the text instead.
  State validate(QString& input, int& pos) const override {
    const std::optional<std::string> text = OctetFieldText(input.toStdString());
    if (!text) return Invalid;
    const QString result = QString::fromStdString(*text);
    if (result != input) {
      // Called before input is overwritten, so that the tooltip names the number the user typed
      // and not its replacement.
      FOnClamp(input);
      input = result;
      // The rewritten text may be of another length, so the cursor goes to its end. FieldEdited
      // relies on this position to move on after a clamp.
      pos = static_cast<int>(input.size());
    }
    return Acceptable;
  }

private:
  std::function<void(const QString&)> FOnClamp;
};

// The IPv6 edit takes hexadecimal digits and colons, and shows letters in lower case.
class TIPv6Validator : public QValidator {
public:
  using QValidator::QValidator;

  // Checks characters, not addresses: an unfinished "fe80:" must be acceptable, or nobody could
  // type past it. Whether the whole text is an address is judged by ShowValidity.
  State validate(QString& input, int&) const override {
    for (QChar c : input)
      if (!IsIPv6EditChar(c.unicode())) return Invalid;
    input = input.toLower();
    return Acceptable;
  }
};

void Beep() { QApplication::beep(); }

// The usual editing menu of a line edit, its Paste going to paste instead of inserting the text
// where the cursor is. (The standard menu cannot be rewired reliably: its actions carry no names.)
QMenu* EditMenu(QLineEdit* edit, const std::function<void(const QString&)>& paste) {
  // The edit owns the menu, but every call builds a new one, so whoever shows it sets
  // WA_DeleteOnClose to keep menus from piling up.
  auto* menu = new QMenu(edit);
  const bool writable = !edit->isReadOnly();
  const bool selected = edit->hasSelectedText();
  auto add = [&](const char* name, const QString& caption, QKeySequence::StandardKey key, bool enabled,
                 const std::function<void()>& run) {
    const QString shortcut = QKeySequence(key).toString(QKeySequence::NativeText);
    // The text after a tab is shown in the menu's shortcut column without registering a shortcut,
    // so the key press itself still goes to the edit.
    QAction* action = menu->addAction(shortcut.isEmpty() ? caption : caption + QLatin1Char('\t') + shortcut);
    action->setObjectName(QLatin1String(name));
    action->setEnabled(enabled);
    QObject::connect(action, &QAction::triggered, edit, run);
  };
  add("edit-undo", QLineEdit::tr("&Undo"), QKeySequence::Undo, writable && edit->isUndoAvailable(), [edit] { edit->undo(); });
  add("edit-redo", QLineEdit::tr("&Redo"), QKeySequence::Redo, writable && edit->isRedoAvailable(), [edit] { edit->redo(); });
  menu->addSeparator();
  add("edit-cut", QLineEdit::tr("Cu&t"), QKeySequence::Cut, writable && selected, [edit] { edit->cut(); });
  add("edit-copy", QLineEdit::tr("&Copy"), QKeySequence::Copy, selected, [edit] { edit->copy(); });
  // The clipboard is read twice: here to enable the action, and again when it is triggered, so the
  // paste takes what the clipboard holds at that moment.
  add("edit-paste", QLineEdit::tr("&Paste"), QKeySequence::Paste, writable && !QGuiApplication::clipboard()->text().isEmpty(),
      [paste] { paste(QGuiApplication::clipboard()->text()); });
  add("edit-delete", QLineEdit::tr("Delete"), QKeySequence::Delete, writable && selected, [edit] { edit->del(); });
  menu->addSeparator();
  add("select-all", QLineEdit::tr("Select All"), QKeySequence::SelectAll, !edit->text().isEmpty(),
      [edit] { edit->selectAll(); });
  return menu;
}

}  // namespace

// ---- TIPv4Edit ----

TIPv4Edit::TIPv4Edit(QWidget* parent) : QWidget(parent) {
  // Qt no longer erases the background before paintEvent, so the panel drawn there has to supply
  // it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setBackgroundRole(QPalette::Base);
  auto* layout = new QHBoxLayout(this);
  const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
  // The margins keep the fields and dots off the frame that paintEvent draws around them.
  layout->setContentsMargins(frame + 1, frame, frame + 1, frame);
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  layout->setSpacing(0);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      auto* dot = new QLabel(QStringLiteral("."), this);
      dot->setAlignment(Qt::AlignCenter);
      dot->setForegroundRole(QPalette::Text);
      dot->setBackgroundRole(QPalette::Base);
      dot->setAutoFillBackground(true);
      dot->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
      layout->addWidget(dot);
    }
    auto* field = new QLineEdit(this);
    field->setObjectName(QStringLiteral("octet%1").arg(i));
    field->setFrame(false);
    field->setAlignment(Qt::AlignCenter);
    field->setMaxLength(3);
    field->setAcceptDrops(false);
    // The fields fill the inside of the frame, whatever height the style gives the whole.
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    field->setMinimumHeight(0);
    field->setValidator(new TOctetValidator(field, [field](const QString& typed) {
      QToolTip::showText(field->mapToGlobal(QPoint(0, field->height())),
                         TIPv4Edit::tr("%1 is not a valid entry. Please specify a value between 0 and 255.").arg(typed), field);
    }));
    // Tab enters the control at its first field and leaves it from any field.
    field->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
    // The filter sees the fields' events before they do, which lets it take over pastes, the
    // context menu and keys at a field's edge.
    field->installEventFilter(this);
    connect(field, &QLineEdit::inputRejected, this, &Beep);
    // textEdited comes only from the user's edits, so SetEditAddr never moves the focus.
    // textChanged comes from setText as well, so setting an address can emit AddressChanged once
    // per changed field, with the later fields still holding their old values.
    connect(field, &QLineEdit::textEdited, this, [this, i] { FieldEdited(i); });
    connect(field, &QLineEdit::textChanged, this, &TIPv4Edit::AddressChanged);
    FFields[static_cast<size_t>(i)] = field;
    layout->addWidget(field, 1);
  }
  setFocusPolicy(Qt::StrongFocus);
  // Focus given to the control as a whole lands in the first field.
  setFocusProxy(FFields[0]);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize TIPv4Edit::sizeHint() const {
  // Applies the style to the widget first, so that the font measured below is the final one.
  ensurePolished();
  const QFontMetrics metrics(font());
  QStyleOptionFrame option;
  option.initFrom(this);
  option.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
  // Room for three digits plus 8 pixels in each field, and for three dots. With digits 7 and dots
  // 3 pixels wide that is 4 * 29 + 9 = 125, before the style adds its frame and the minimum of 150
  // applies.
  const int width = 4 * (metrics.horizontalAdvance(QStringLiteral("000")) + 8) + 3 * metrics.horizontalAdvance('.');
  const QSize content(width, qMax(metrics.height(), 14) + 2);
  const QSize size = style()->sizeFromContents(QStyle::CT_LineEdit, &option, content, this);
  return {qMax(size.width(), 150), qMax(size.height(), 21)};
}

QSize TIPv4Edit::minimumSizeHint() const { return sizeHint(); }

QString TIPv4Edit::FieldText(int field) const { return Field(field)->text(); }

General::TIPAddr TIPv4Edit::EditAddr() const {
  uint32_t packed = 0;
  for (QLineEdit* field : FFields) packed = (packed << 8) | static_cast<uint32_t>(field->text().toUInt() & 0xFF);
  return General::TIPAddr::Create(General::ByteSwap32(packed));
}

void TIPv4Edit::SetEditAddr(const General::TIPAddr& addr) {
  if (addr.Ver != General::TAddrType::atIPv4) throw std::invalid_argument("TIPv4Edit takes IPv4 addresses only");
  const uint32_t packed = General::ByteSwap32(addr.V4Addr);
  // The shifts are 24, 16, 8 and 0, so field 0 takes the highest byte, the reverse of EditAddr.
  for (int i = 0; i < 4; ++i) Field(i)->setText(QString::number((packed >> (24 - 8 * i)) & 0xFF));
}

bool TIPv4Edit::IsEmpty() const { return EditAddr().V4Addr == 0; }

void TIPv4Edit::Clear() {
  for (QLineEdit* field : FFields) field->clear();
}

bool TIPv4Edit::Focused() const {
  for (QLineEdit* field : FFields)
    if (field->hasFocus()) return true;
  return false;
}

bool TIPv4Edit::CanFocus() const { return isEnabled() && isVisible(); }

int TIPv4Edit::IndexOf(QObject* field) const {
  for (int i = 0; i < 4; ++i)
    if (FFields[static_cast<size_t>(i)] == field) return i;
  // Tells eventFilter that the object is not one of the four fields and its event is to be passed
  // on.
  return -1;
}

// selectAll takes precedence over atEnd. A field entered with its text selected is overwritten by
// the next digit typed.
void TIPv4Edit::FocusField(int field, bool selectAll, bool atEnd) {
  QLineEdit* edit = Field(field);
  edit->setFocus(Qt::OtherFocusReason);
  if (selectAll)
    edit->selectAll();
  else
    edit->setCursorPosition(atEnd ? static_cast<int>(edit->text().size()) : 0);
}

void TIPv4Edit::FieldEdited(int field) {
  QLineEdit* edit = Field(field);
  // A full field hands on to the next, as a typist of dotted addresses expects.
  if (field < 3 && edit->text().size() == 3 && edit->cursorPosition() == 3) FocusField(field + 1, true, false);
}

// Tries a whole address first, whichever field was the target, and only then digits for the one
// field. Both ways use setText, which emits no textEdited.
bool TIPv4Edit::PasteText(int field, const QString& text) {
  if (const std::optional<TOctets> octets = ParseDottedQuad(text.toStdString())) {
    for (int i = 0; i < 4; ++i) Field(i)->setText(QString::number((*octets)[static_cast<size_t>(i)]));
    FocusField(3, false, true);
    return true;
  }
  QLineEdit* edit = Field(field);
  const QString digits = text.trimmed();
  // QChar::isDigit also accepts the digits of other scripts, hence the additional ASCII test.
  const bool onlyDigits = !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; });
  if (onlyDigits) {
    // Builds the text that typing would have given: a selection is replaced, otherwise the digits
    // go in at the cursor. Pasting "9" into "10" with the cursor after the 1 gives "190".
    QString result = edit->text();
    int cursor = edit->cursorPosition();
    if (edit->hasSelectedText()) {
      cursor = edit->selectionStart();
      result.remove(cursor, static_cast<int>(edit->selectedText().size()));
    }
    result.insert(cursor, digits);
    if (const std::optional<std::string> taken = OctetFieldText(result.toStdString())) {
      edit->setText(QString::fromStdString(*taken));
      // Called by hand because setText does not trigger it. setText leaves the cursor at the end,
      // so a field filled to three digits hands on the focus even when the paste went into its
      // middle.
      FieldEdited(field);
      return true;
    }
  }
  Beep();
  return false;
}

// Returning true consumes the key, so the field never sees it; false lets the line edit handle it
// as usual.
bool TIPv4Edit::FieldKeyPress(int field, QKeyEvent* event) {
  QLineEdit* edit = Field(field);
  if (event->matches(QKeySequence::Paste)) {
    PasteText(field, QGuiApplication::clipboard()->text());
    return true;
  }
  // A selection counts as neither edge, so Backspace deletes it and the arrows collapse it before
  // the focus can cross. In a blank field both edges are true.
  const bool atStart = edit->cursorPosition() == 0 && !edit->hasSelectedText();
  const bool atEnd = edit->cursorPosition() == edit->text().size() && !edit->hasSelectedText();
  const QString text = event->text();
  if (text == QLatin1String(".") || text == QLatin1String(" ")) {
    // In a blank field or the last one the separator is swallowed without effect, so typing "1.."
    // does not skip an octet.
    if (field < 3 && !edit->text().isEmpty()) FocusField(field + 1, true, false);
    return true;
  }
  switch (event->key()) {
    case Qt::Key_Backspace:
    case Qt::Key_Left:
      if (atStart && field > 0) {
        // Backspace at the start only moves to the end of the previous field; it takes another
        // press to delete a digit there.
        FocusField(field - 1, false, true);
        return true;
      }
      break;
    case Qt::Key_Right:
      if (atEnd && field < 3) {
        FocusField(field + 1, false, false);
        return true;
      }
      break;
    default:
      break;
  }
  return false;
}

bool TIPv4Edit::eventFilter(QObject* watched, QEvent* event) {
  const int field = IndexOf(watched);
  if (field < 0) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress:
      return FieldKeyPress(field, static_cast<QKeyEvent*>(event));
    case QEvent::ContextMenu: {
      auto* menuEvent = static_cast<QContextMenuEvent*>(event);
      QMenu* menu = EditMenu(Field(field), [this, field](const QString& text) { PasteText(field, text); });
      menu->setAttribute(Qt::WA_DeleteOnClose);
      // popup returns at once, so the menu must outlive this call and deletes itself when closed.
      menu->popup(menuEvent->globalPos());
      return true;
    }
    case QEvent::MouseButtonRelease: {
      // The selection paste of X11 goes through PasteText like any other.
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection()) {
        PasteText(field, QGuiApplication::clipboard()->text(QClipboard::Selection));
        // Consumed, or the line edit would insert the selection a second time.
        return true;
      }
      break;
    }
    case QEvent::FocusIn:
      // The frame is drawn by this widget while the focus is in a child, so a repaint has to be
      // requested here and on FocusOut.
      update();
      break;
    case QEvent::FocusOut: {
      // "007" reads as 7 and is shown so once the field is left.
      QLineEdit* edit = Field(field);
      // A blank field stays blank instead of turning into 0.
      if (!edit->text().isEmpty()) {
        const QString normal = QString::number(edit->text().toUInt());
        if (normal != edit->text()) edit->setText(normal);
      }
      update();
      break;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void TIPv4Edit::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionFrame option;
  option.initFrom(this);
  option.rect = rect();
  option.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken;
  // initFrom looks at this widget's own focus, which a child holds, so the flag is set from the
  // fields.
  if (Focused()) option.state |= QStyle::State_HasFocus;
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
}

void TIPv4Edit::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) update();
  QWidget::changeEvent(event);
}

// ---- TIPv6Edit ----

TIPv6Edit::TIPv6Edit(QWidget* parent) : QLineEdit(parent) {
  setMaxLength(MaxIPv6TextLength);
  setValidator(new TIPv6Validator(this));
  connect(this, &QLineEdit::inputRejected, this, &Beep);
  // textChanged also follows setText, so the tint is brought up to date after a paste or
  // SetEditAddr too.
  connect(this, &QLineEdit::textChanged, this, &TIPv6Edit::ShowValidity);
}

General::TIPAddr TIPv6Edit::EditAddr() const {
  General::TIn6_addr address;
  if (!TryStrToIPv6Text(text().toStdString(), address))
    throw General::EConvertError(General::Format("'%s' is not a valid IPv6 address", text().toUtf8().constData()));
  return General::TIPAddr::Create(address);
}

void TIPv6Edit::SetEditAddr(const General::TIPAddr& addr) {
  if (addr.Ver != General::TAddrType::atIPv6) throw std::invalid_argument("TIPv6Edit takes IPv6 addresses only");
  setText(QString::fromStdString(General::IPv6ToStr(addr.V6Addr)));
}

// The empty text is tested first, so EditAddr is not asked to convert it. Half-typed text still
// raises, so a caller reacting to each keystroke should ask IsValid first.
bool TIPv6Edit::IsEmpty() const { return text().isEmpty() || EditAddr().IsEmpty(); }

bool TIPv6Edit::IsValid() const { return text().isEmpty() || IsIPv6Text(text().toStdString()); }

bool TIPv6Edit::PasteText(const QString& pasted) {
  const std::optional<std::string> address = IPv6PasteText(pasted.toStdString());
  // setText works on a read-only edit as well, so that case has to be refused here.
  if (!address || isReadOnly()) {
    Beep();
    return false;
  }
  setText(QString::fromStdString(*address));
  return true;
}

QMenu* TIPv6Edit::CreateContextMenu() {
  return EditMenu(this, [this](const QString& text) { PasteText(text); });
}

void TIPv6Edit::keyPressEvent(QKeyEvent* event) {
  // Caught before QLineEdit handles the key, which would insert the text at the cursor instead of
  // replacing the whole.
  if (event->matches(QKeySequence::Paste)) {
    PasteText(QGuiApplication::clipboard()->text());
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void TIPv6Edit::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = CreateContextMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

void TIPv6Edit::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection()) {
    PasteText(QGuiApplication::clipboard()->text(QClipboard::Selection));
    event->accept();
    return;
  }
  QLineEdit::mouseReleaseEvent(event);
}

void TIPv6Edit::dropEvent(QDropEvent* event) {
  if (!event->mimeData()->hasText()) {
    event->ignore();
    return;
  }
  // The dropped text is treated as a paste: it replaces the whole text, wherever it was dropped.
  PasteText(event->mimeData()->text());
  event->acceptProposedAction();
}

void TIPv6Edit::ShowValidity() {
  if (IsValid()) {
    // A default palette carries no colours of its own, so the edit returns to the inherited ones.
    setPalette(QPalette());
    setToolTip({});
    return;
  }
  // A tint of red over the usual background, readable in light and dark colour schemes.
  QPalette tinted = QApplication::palette(this);
  // The base comes from the application's palette, not the edit's own; otherwise each keystroke
  // would tint the already tinted colour further.
  const QColor base = tinted.color(QPalette::Base);
  const QColor red(220, 50, 47);
  // Three parts background to one part red: white becomes (246, 203, 203), and a dark (30, 30, 30)
  // becomes (77, 35, 34).
  tinted.setColor(QPalette::Base, QColor((base.red() * 3 + red.red()) / 4, (base.green() * 3 + red.green()) / 4,
                                         (base.blue() * 3 + red.blue()) / 4));
  setPalette(tinted);
  setToolTip(tr("Not a valid IPv6 address"));
}

}  // namespace GUI
