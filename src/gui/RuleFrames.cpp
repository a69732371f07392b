/*
 * Builds the reusable panels of the rule dialogs, each turning a part of a rule into widgets and
 * back. The condition frames rebuild their editors whenever another kind is chosen and keep what
 * was typed in a map, so it returns with its kind. Loading goes from rule to plain values to
 * widgets, saving runs the other way, and the Validate methods pass the same values to check
 * functions and raise a failure at the control it concerns. The kind or unit has to be set before
 * the values, because that step creates or refills the controls that receive them. Edits tint
 * themselves while typing, but this only informs; Validate is what stops the user.
 */
#include "gui/RuleFrames.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QListWidgetItem>
#include <QVBoxLayout>

#include "common/Types.h"
#include "console/Ctrl.h"
#include "console/IPEdit.h"
#include "gui/Error.h"
#include "gui/Icons.h"

namespace GUI {

using Common::TRuleProtocol;

namespace {

// A tint of red over the usual background while the text does not pass, readable in light and
// dark colour schemes (as the IPv6 edit shows it).
void ShowInputValidity(QWidget* control, bool valid, const QString& hint = {}) {
  if (valid) {
    // An empty palette drops the control's own colours, so it follows the application's scheme
    // again.
    control->setPalette(QPalette());
    control->setToolTip({});
    return;
  }
  // Starts from the application's palette, not the control's current one, so repeated failures
  // don't deepen the tint.
  QPalette tinted = QApplication::palette(control);
  const QColor base = tinted.color(QPalette::Base);
  const QColor red(220, 50, 47);
  // Three parts base to one part red, with integer division: a white base (255, 255, 255) becomes
  // (246, 203, 203), a dark one (30, 30, 30) becomes (77, 35, 34).
  tinted.setColor(QPalette::Base, QColor((base.red() * 3 + red.red()) / 4, (base.green() * 3 + red.green()) / 4,
                                         (base.blue() * 3 + red.blue()) / 4));
  control->setPalette(tinted);
  control->setToolTip(hint);
}

// Bob Jenkins' lookup3 hashlittle, byte by byte (the same result as its word-wise paths on a
// little-endian machine).
uint32_t Lookup3(const uint8_t* k, size_t length, uint32_t initval) {
  // The counts used below lie between 4 and 25, so neither shift reaches 0 or 32 bits.
  const auto rot = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
  const auto mix = [&] {
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
  };
  const auto final = [&] {
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
  };
  const auto word = [&](size_t at, size_t count) {
    uint32_t w = 0;
    // The first byte lands in the lowest bits whatever the machine's byte order: bytes 01 02 give
    // 0x0201. A count below 4 leaves the upper bytes zero.
    for (size_t i = 0; i < count; ++i) w |= uint32_t{k[at + i]} << (8 * i);
    return w;
  };
  size_t at = 0;
  // Strictly greater, so that the last 1 to 12 bytes are left for the final round. 26 bytes take
  // two turns and leave 2; 24 bytes take one turn and leave 12.
  while (length > 12) {
    a += word(at, 4);
    b += word(at + 4, 4);
    c += word(at + 8, 4);
    mix();
    length -= 12;
    at += 12;
  }
  // Reached only for empty input, since the loop leaves at least one byte of anything longer.
  if (length == 0) return c;
  // The tail fills a, then b, then c. With 6 bytes left, a gets four, b gets two and c is
  // unchanged.
  a += word(at, std::min<size_t>(length, 4));
  if (length > 4) b += word(at + 4, std::min<size_t>(length - 4, 4));
  if (length > 8) c += word(at + 8, length - 8);
  final();
  return c;
}

// Reads an editor of a kind this frame uses as one string, the form in which SaveValues() keeps
// it. A combo gives its index, not its text or ID, and an unknown widget gives an empty string.
QString EditorValue(QWidget* control) {
  if (auto* ip4 = qobject_cast<TIPv4Edit*>(control))
    return ip4->IsEmpty() ? QString() : QString::fromStdString(ip4->EditAddr().ToString());
  if (auto* button = qobject_cast<TButtonEdit*>(control)) return button->Edit()->text();
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
  if (auto* combo = qobject_cast<QComboBox*>(control)) return QString::number(combo->currentIndex());
  return {};
}

// The counterpart of EditorValue(): each type of widget must take back the form that function
// produces.
void SetEditorValue(QWidget* control, const QString& value) {
  if (auto* ip4 = qobject_cast<TIPv4Edit*>(control)) {
    const auto octets = ParseDottedQuad(value.toStdString());
    // Text that is no dotted quad clears the edit, so no earlier address stays behind.
    if (!octets) {
      ip4->Clear();
      return;
    }
    const uint32_t network = uint32_t{(*octets)[0]} | uint32_t{(*octets)[1]} << 8 | uint32_t{(*octets)[2]} << 16 |
                             uint32_t{(*octets)[3]} << 24;
    ip4->SetEditAddr(General::TIPAddr::Create(network));
  } else if (auto* button = qobject_cast<TButtonEdit*>(control)) {
    button->Edit()->setText(value);
  } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
    edit->setText(value);
  } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
    bool ok = false;
    const int index = value.toInt(&ok);
    // An index past the end, or text that is no number, selects nothing. A saved -1 stays -1.
    combo->setCurrentIndex(ok && index < combo->count() ? index : -1);
  }
}

// Upper- or lower-cases what is typed, keeping the cursor where it was.
void ForceCase(QLineEdit* edit, bool upper) {
  // textEdited fires for typing only, so the setText() below doesn't call this again. For the same
  // reason, text set by the program keeps its case.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [edit, upper](const QString& text) {
    const QString cased = upper ? text.toUpper() : text.toLower();
    if (cased == text) return;
    const int cursor = edit->cursorPosition();
    // setText() moves the cursor to the end, which would disturb typing in the middle; the
    // position is therefore read before and put back after.
    edit->setText(cased);
    edit->setCursorPosition(cursor);
  });
}

// Puts the names into the combo with their IDs as item data, which SelectedID() and SelectID()
// rely on. The combo is enabled again, as SelectedID() ignores a disabled one.
void FillNames(QComboBox* combo, const TItemNames& names) {
  combo->clear();
  combo->setEnabled(true);
  for (const TItemName& name : names) combo->addItem(QString::fromStdString(name.Name), name.ID);
  // A combo selects the first item added to it by itself; this undoes that, so the user has to
  // choose.
  combo->setCurrentIndex(-1);
}

// Returns 0 for no choice, which covers a missing combo, a disabled one and one without a
// selection.
uint32_t SelectedID(const QComboBox* combo) {
  if (combo == nullptr || !combo->isEnabled() || combo->currentIndex() < 0) return 0;
  return combo->currentData().toUInt();
}

// Selects the entry with the ID. An ID of 0 or one not in the list clears the selection instead of
// leaving the old one.
void SelectID(QComboBox* combo, uint32_t id) {
  int index = -1;
  if (id != 0)
    for (int i = 0; i < combo->count(); ++i)
      if (combo->itemData(i).isValid() && combo->itemData(i).toUInt() == id) index = i;
  combo->setCurrentIndex(index);
}

// Focuses the control a failed check names (its tab first), then raises the failure.
void RaiseAt(const TCheckResult& failure, QWidget* control) {
  // An empty result means the check passed.
  if (!failure) return;
  FocusControlOnPage(control);
  RaiseCheck(failure, control);
}

}  // namespace

// ---- small controls ----

TCheckedEdit::TCheckedEdit(TTest test, QWidget* parent) : QLineEdit(parent), FTest(std::move(test)) {
  // textChanged also fires for text set by the program, so loaded and restored values are tinted
  // as well as typed ones.
  connect(this, &QLineEdit::textChanged, this, &TCheckedEdit::ShowValidity);
}

void TCheckedEdit::SetTest(TTest test) {
  FTest = std::move(test);
  // The text already present has to be judged by the new test, as no textChanged comes with it.
  ShowValidity();
}

// Empty text passes, so an untouched field isn't tinted; whether it may stay empty is for the
// frame's Validate() to decide. Without a test everything passes.
bool TCheckedEdit::IsValid() const { return !FTest || text().isEmpty() || FTest(text().toStdString()); }

void TCheckedEdit::ShowValidity() { ShowInputValidity(this, IsValid()); }

TButtonEdit::TButtonEdit(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  FEdit = new TCheckedEdit({}, this);
  FButton = new QToolButton(this);
  FButton->setText(QStringLiteral("..."));
  // Keeps the focus in the edit when the button is clicked, and takes the button out of the tab
  // order.
  FButton->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(FEdit, 1);
  layout->addWidget(FButton);
  // Focusing the whole control, as a failed check may do, puts the cursor in the edit.
  setFocusProxy(FEdit);
  connect(FButton, &QToolButton::clicked, this, &TButtonEdit::ButtonClicked);
}

TRadioGroup::TRadioGroup(const QString& title, const QStringList& items, int columns, QWidget* parent)
    : QGroupBox(title, parent), FGroup(new QButtonGroup(this)) {
  auto* grid = new QGridLayout(this);
  // At least one column, as the count is a divisor below.
  columns = std::max(columns, 1);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], this);
    // The button's id is its index, which is what lets ItemIndex() return checkedId() directly.
    FGroup->addButton(button, i);
    FButtons.push_back(button);
    // Fills row by row: with 3 columns, item 4 goes to row 1, column 1.
    grid->addWidget(button, i / columns, i % columns);
  }
  // A change toggles two buttons, the old one off and the new one on. Only the second is passed
  // on, so listeners hear of each change once, and of clearing the choice not at all.
  connect(FGroup, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
    if (checked) emit ItemIndexChanged(id);
  });
}

// Gives -1 while no button is checked; callers that cast it to an enum have to raise it to 0
// first.
int TRadioGroup::ItemIndex() const { return FGroup->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
  if (index >= 0 && index < Count()) {
    // This signals ItemIndexChanged like a click does when the button wasn't checked yet. A caller
    // that doesn't want that blocks the group's signals, as TfmRate::SetValues() does.
    FButtons[size_t(index)]->setChecked(true);
    return;
  }
  // None chosen: the exclusive group would keep one checked.
  FGroup->setExclusive(false);
  for (QRadioButton* button : FButtons) button->setChecked(false);
  FGroup->setExclusive(true);
}

QRadioButton* TRadioGroup::Button(int index) const { return FButtons.at(size_t(index)); }
int TRadioGroup::Count() const { return static_cast<int>(FButtons.size()); }

// ---- condition frames ----

TfmTarget::TfmTarget(QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  gbTarget = new QGroupBox(this);
  outer->addWidget(gbTarget);
  auto* box = new QVBoxLayout(gbTarget);
  auto* row = new QHBoxLayout;
  cmbTargetType = new TGreyComboBox(gbTarget);
  cmbTargetType->setMaxVisibleItems(20);
  cbInvert = new QCheckBox(tr("Invert condition"), gbTarget);
  row->addWidget(cmbTargetType, 1);
  row->addWidget(cbInvert);
  box->addLayout(row);
  FEditorHost = new QWidget(gbTarget);
  // Two equal columns: row 0 holds the captions and row 1 the editors, placed by PlaceEditor().
  FEditorLayout = new QGridLayout(FEditorHost);
  FEditorLayout->setContentsMargins(0, 0, 0, 0);
  FEditorLayout->setColumnStretch(0, 1);
  FEditorLayout->setColumnStretch(1, 1);
  box->addWidget(FEditorHost);
  box->addStretch(1);
  // KindChanged() records the kind it built editors for, so an index already shown doesn't rebuild
  // them.
  connect(cmbTargetType, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index != FShownKind) KindChanged();
  });
  connect(cbInvert, &QCheckBox::toggled, this, &TfmTarget::UpdateCaption);
}

// Called from the constructors of the derived frames, not from TfmTarget's own: FillKinds(),
// CanInvert() and CreateEditors() are virtual, and the derived versions can't be reached while the
// base is being constructed.
void TfmTarget::InitKinds() {
  // Adding items to the empty combo changes its index, which would build editors before the list
  // is complete. KindChanged() is called once at the end instead.
  const QSignalBlocker block(cmbTargetType);
  cmbTargetType->clear();
  cmbTargetType->addItems(FillKinds());
  RefreshKinds();
  cmbTargetType->setCurrentIndex(0);
  KindChanged();
}

void TfmTarget::SetTitle(const QString& title) {
  FTitle = title;
  UpdateCaption();
}

// Only the greying follows the protocol. A chosen kind that no longer fits stays chosen, and
// Validate() checks it against the new protocol.
void TfmTarget::SetProtocol(TRuleProtocol protocol) {
  FProtocol = protocol;
  RefreshKinds();
}

void TfmTarget::RefreshKinds() {
  for (int i = 0; i < cmbTargetType->count(); ++i) cmbTargetType->SetItemGrey(i, !IsKindAvailable(i));
  cmbTargetType->update();
}

int TfmTarget::KindIndex() const { return cmbTargetType->currentIndex(); }

// Rebuilds the editors even if the kind stays the same. The block keeps the combo's own signal
// from causing a second rebuild.
void TfmTarget::SetKindIndex(int index) {
  {
    const QSignalBlocker block(cmbTargetType);
    cmbTargetType->setCurrentIndex(index);
  }
  KindChanged();
}

QWidget* TfmTarget::Editor(const QString& label) const {
  // The name contains the current kind's text, so only editors of the shown kind can be found.
  const QString name = EditorName(label);
  for (QWidget* editor : FEditors)
    if (editor->objectName() == name) return editor;
  return nullptr;
}

// The derived versions create their editors first and call this last, since values can only be
// restored into editors that exist.
void TfmTarget::CreateEditors() { RestoreValues(); }

// Swaps the editors for those of the kind now selected. Between the deletion and CreateEditors()
// the derived frame's editor pointers are stale, so nothing in between may use them.
void TfmTarget::KindChanged() {
  cbInvert->setEnabled(CanInvert());
  // Must come before the deletion. The combo already shows the new kind, but each editor still
  // carries the object name it got under the old one, so the values are stored under the right
  // key.
  SaveValues();
  for (QWidget* editor : FEditors) delete editor;
  FEditors.clear();
  for (QLabel* label : FEditorLabels) delete label;
  FEditorLabels.clear();
  FShownKind = cmbTargetType->currentIndex();
  CreateEditors();
}

void TfmTarget::PlaceEditor(QWidget* control, int column, const QString& label) {
  // Hidden until it has its place in the grid. The show() below is then needed, as an explicitly
  // hidden child doesn't appear together with its parent.
  control->hide();
  control->setObjectName(EditorName(label));
  auto* caption = new QLabel(label, FEditorHost);
  caption->setBuddy(control);
  // Column 0 means the full width, 1 the left half and 2 the right half: column 2 gives grid
  // column 1 with a span of 1, column 0 gives grid column 0 with a span of 2.
  const int gridColumn = column == 2 ? 1 : 0;
  const int span = column == 0 ? 2 : 1;
  FEditorLayout->addWidget(caption, 0, gridColumn, 1, span);
  FEditorLayout->addWidget(control, 1, gridColumn, 1, span);
  control->show();
  FEditors.push_back(control);
  FEditorLabels.push_back(caption);
}

QString TfmTarget::EditorName(const QString& label) const {
  // Kind and label together make the key, so the "Value" of an IPv4 address and the "Value" of an
  // IPv6 address are remembered separately.
  const QString text = cmbTargetType->currentText() + label;
  // Hashes the UTF-16 code units, hence two bytes for each: a text of 9 units is 18 bytes.
  const uint32_t hash =
      Lookup3(reinterpret_cast<const uint8_t*>(text.utf16()), static_cast<size_t>(text.size()) * 2, 0);
  return QStringLiteral("A") + QString::number(hash);
}

void TfmTarget::SaveValues() {
  // Entries of other kinds stay in the map, which is how a value survives several changes of kind.
  for (QWidget* editor : FEditors) FValues[editor->objectName()] = EditorValue(editor);
}

void TfmTarget::RestoreValues() {
  for (QWidget* editor : FEditors) {
    auto it = FValues.find(editor->objectName());
    // An editor whose kind and label were not shown before keeps its initial state.
    if (it != FValues.end()) SetEditorValue(editor, it.value());
  }
}

void TfmTarget::LoadInverted(bool inverted) {
  cbInvert->setChecked(inverted);
  UpdateCaption();
}

// The box keeps its tick when the user moves to a kind that can't be inverted, but the tick
// doesn't count there.
bool TfmTarget::SavedInverted() const { return CanInvert() && cbInvert->isChecked(); }

void TfmTarget::UpdateCaption() { gbTarget->setTitle(cbInvert->isChecked() ? FTitle + tr(" NOT") : FTitle); }

// ---- address frame ----

TfmTargetAddr::TfmTargetAddr(QWidget* parent) : TfmTarget(parent) { InitKinds(); }

void TfmTargetAddr::SetAnyProtocol(bool value) {
  FAnyProtocol = value;
  RefreshKinds();
}

Common::TRuleAddrType TfmTargetAddr::AddrType() const { return AddrTypeOfKind(Kind()); }

// The index is cast directly, so the order of AddrKindTexts() has to match TAddrKind. No selection
// (-1) reads as the first kind.
TAddrKind TfmTargetAddr::Kind() const { return static_cast<TAddrKind>(std::max(KindIndex(), 0)); }

void TfmTargetAddr::SetGroups(const TItemNames& groups) {
  // Kept for later too: CreateEditors() fills the combo from this list whenever the group kind is
  // chosen.
  FGroups = groups;
  if (cmbGroup != nullptr) {
    // Read before FillNames() clears the combo. The choice is restored by ID, so it holds even if
    // the group moved within the list.
    const uint32_t id = SelectedID(cmbGroup);
    FillNames(cmbGroup, FGroups);
    if (FGroups.empty()) ShowEmptyComboText(*cmbGroup, tr("Groups"));
    else SelectID(cmbGroup, id);
  }
}

bool TfmTargetAddr::CanInvert() const { return CanInvertAddr(Kind()); }

bool TfmTargetAddr::IsKindAvailable(int index) const {
  return IsAddrKindAvailable(static_cast<TAddrKind>(index), FProtocol, FAnyProtocol);
}

QStringList TfmTargetAddr::FillKinds() const {
  QStringList kinds;
  for (const std::string& text : AddrKindTexts()) kinds << QString::fromStdString(text);
  return kinds;
}

void TfmTargetAddr::CreateEditors() {
  // KindChanged() has just deleted the old editors. Clearing every pointer also lets the other
  // methods tell by a null check which editors the current kind has.
  edHWAddr = nullptr;
  edIPv4 = edIPv4From = edIPv4To = nullptr;
  edIPv6 = edIPv6From = edIPv6To = nullptr;
  cmbGroup = nullptr;
  edDomain = nullptr;
  switch (Kind()) {
    case TAddrKind::akHW: {
      edHWAddr = AddEditor<TButtonEdit>(0, tr("Value"));
      // Six pairs of digits and five separators make 17 characters.
      edHWAddr->Edit()->setMaxLength(17);
      edHWAddr->Edit()->SetTest([](const std::string& text) { return IsHWAddrText(text); });
      ForceCase(edHWAddr->Edit(), true);
      edHWAddr->Button()->setIcon(LoadIcon(QStringLiteral("object")));
      edHWAddr->Button()->setToolTip(tr("Look up the MAC address of a neighbour"));
      connect(edHWAddr, &TButtonEdit::ButtonClicked, this, [this] {
        // Passes the inner edit, which receives the answer. Without a handler a click does
        // nothing.
        if (FOnHWLookup && edHWAddr != nullptr) FOnHWLookup(edHWAddr->Edit());
      });
      break;
    }
    case TAddrKind::akIPv4:
      edIPv4 = AddEditor<TIPv4Edit>(1, tr("Value"));
      break;
    case TAddrKind::akIPv4Range:
      edIPv4From = AddEditor<TIPv4Edit>(1, tr("From"));
      edIPv4To = AddEditor<TIPv4Edit>(2, tr("To"));
      break;
    case TAddrKind::akIPv6:
      edIPv6 = AddEditor<TIPv6Edit>(0, tr("Value"));
      break;
    case TAddrKind::akIPv6Range:
      edIPv6From = AddEditor<TIPv6Edit>(1, tr("From"));
      edIPv6To = AddEditor<TIPv6Edit>(2, tr("To"));
      break;
    case TAddrKind::akGroup:
      cmbGroup = AddEditor<QComboBox>(0, tr("Name"));
      // Filled before the base call below, as a restored index needs entries to refer to.
      FillNames(cmbGroup, FGroups);
      if (FGroups.empty()) ShowEmptyComboText(*cmbGroup, tr("Groups"));
      break;
    case TAddrKind::akDomainName:
      edDomain = AddEditor<TCheckedEdit>(0, tr("Domain name"));
      edDomain->setMaxLength(64);
      ForceCase(edDomain, false);
      break;
    default:
      break;
  }
  // Comes after the tests are attached, so restored text is checked and tinted as it arrives.
  TfmTarget::CreateEditors();
  // A restored index of an empty group list would select the notice.
  if (cmbGroup != nullptr && FGroups.empty()) ShowEmptyComboText(*cmbGroup, tr("Groups"));
}

// Collects the fields from the editors that exist now; those of other kinds keep their defaults.
// The inversion is the raw state of the box, even where the kind doesn't allow it.
TAddrValues TfmTargetAddr::Values() const {
  TAddrValues values;
  values.Kind = Kind();
  values.Inverted = cbInvert->isChecked();
  const auto text = [](QWidget* w) { return EditorValue(w).toStdString(); };
  if (edHWAddr) values.Value = text(edHWAddr);
  if (edIPv4) values.Value = text(edIPv4);
  if (edIPv6) values.Value = text(edIPv6);
  if (edIPv4From) values.From = text(edIPv4From);
  if (edIPv4To) values.To = text(edIPv4To);
  if (edIPv6From) values.From = text(edIPv6From);
  if (edIPv6To) values.To = text(edIPv6To);
  if (cmbGroup) values.GroupID = SelectedID(cmbGroup);
  if (edDomain) values.Domain = edDomain->text().toStdString();
  return values;
}

void TfmTargetAddr::SetValues(const TAddrValues& values) {
  // First, because this creates the editors that the lines below fill. It may also restore values
  // typed earlier, which are then overwritten.
  SetKindIndex(static_cast<int>(values.Kind));
  const auto set = [](QWidget* w, const std::string& text) {
    // Editors that the kind doesn't have are null and are skipped, so all fields can be offered
    // without asking for the kind.
    if (w) SetEditorValue(w, QString::fromStdString(text));
  };
  set(edHWAddr, values.Value);
  set(edIPv4, values.Value);
  set(edIPv6, values.Value);
  set(edIPv4From, values.From);
  set(edIPv4To, values.To);
  set(edIPv6From, values.From);
  set(edIPv6To, values.To);
  // A disabled combo has no group to choose and is left as it is.
  if (cmbGroup && cmbGroup->isEnabled()) SelectID(cmbGroup, values.GroupID);
  set(edDomain, values.Domain);
  LoadInverted(values.Inverted);
}

// Finds the control to focus for a field that failed the check. Several fields share editors among
// the kinds, so the one that exists decides.
QWidget* TfmTargetAddr::FieldControl(TAddrField field) const {
  switch (field) {
    case TAddrField::afKind:
      return cmbTargetType;
    case TAddrField::afValue:
      // The inner edit, not the surrounding control with its button, as that is where the text is
      // corrected.
      if (edHWAddr) return edHWAddr->Edit();
      if (edIPv4) return edIPv4;
      return edIPv6;
    case TAddrField::afFrom:
      // The two edits are of different classes, so the cast gives the expression a common type.
      return edIPv4From ? static_cast<QWidget*>(edIPv4From) : edIPv6From;
    case TAddrField::afTo:
      return edIPv4To ? static_cast<QWidget*>(edIPv4To) : edIPv6To;
    case TAddrField::afGroup:
      return cmbGroup;
    case TAddrField::afDomain:
      return edDomain ? static_cast<QWidget*>(edDomain) : cmbTargetType;
  }
  return cmbTargetType;
}

void TfmTargetAddr::LoadFrom(const Common::TRuleAddr& addr) { SetValues(LoadAddr(addr)); }

void TfmTargetAddr::SaveTo(Common::TRuleAddr& addr) const { SaveAddr(Values(), addr); }

void TfmTargetAddr::Validate() {
  // Checks the same values that SaveTo() writes, so what passes here is what gets stored.
  const TCheckResult failure = CheckAddr(Values(), FProtocol, FAnyProtocol);
  if (failure) RaiseAt(failure, FieldControl(static_cast<TAddrField>(failure->Field)));
}

// ---- port frame ----

TfmTargetPort::TfmTargetPort(QWidget* parent) : TfmTarget(parent) { InitKinds(); }

// Only index 1 means specific ports; anything else, no selection included, counts as any port.
TPortKind TfmTargetPort::Kind() const { return KindIndex() == 1 ? TPortKind::pkSpecific : TPortKind::pkAny; }

bool TfmTargetPort::CanInvert() const { return CanInvertPort(Kind()); }

bool TfmTargetPort::IsKindAvailable(int index) const {
  return IsPortKindAvailable(index == 1 ? TPortKind::pkSpecific : TPortKind::pkAny, FProtocol);
}

QStringList TfmTargetPort::FillKinds() const {
  QStringList kinds;
  for (const std::string& text : PortKindTexts()) kinds << QString::fromStdString(text);
  return kinds;
}

void TfmTargetPort::CreateEditors() {
  // The old edit is already deleted, and for any port no new one follows, so null is the normal
  // state then.
  edPorts = nullptr;
  if (Kind() == TPortKind::pkSpecific) {
    edPorts = AddEditor<TCheckedEdit>(0, tr(PortEditLabel));
    // The grammar alone while typing; the protocol is the dialog's check.
    edPorts->SetTest([](const std::string& text) {
      // CheckPort() returns a failure, so an empty result means valid text. The fixed TCP protocol
      // keeps the tint independent of the protocol chosen in the dialog.
      return !CheckPort({TPortKind::pkSpecific, false, text}, TRuleProtocol::rpIPv4TCP);
    });
  }
  TfmTarget::CreateEditors();
}

TPortValues TfmTargetPort::Values() const {
  return {Kind(), cbInvert->isChecked(), edPorts ? edPorts->text().toStdString() : std::string()};
}

void TfmTargetPort::SetValues(const TPortValues& values) {
  SetKindIndex(values.Kind == TPortKind::pkSpecific ? 1 : 0);
  // Replaces whatever SetKindIndex() restored from an earlier visit to this kind.
  if (edPorts) edPorts->setText(QString::fromStdString(values.Text));
  LoadInverted(values.Inverted);
}

QWidget* TfmTargetPort::FieldControl(TPortField field) const {
  // Without the ports edit the kind itself is the only control left to point at.
  if (field == TPortField::pfText && edPorts) return edPorts;
  return cmbTargetType;
}

void TfmTargetPort::LoadFrom(const Common::TRulePort& port) { SetValues(LoadPort(port)); }

void TfmTargetPort::SaveTo(Common::TRulePort& port) const { SavePort(Values(), port); }

void TfmTargetPort::Validate() {
  const TCheckResult failure = CheckPort(Values(), FProtocol);
  if (failure) RaiseAt(failure, FieldControl(static_cast<TPortField>(failure->Field)));
}

// ---- protocol ----

TfmProtocol::TfmProtocol(QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  gbProtocol = new QGroupBox(tr("Protocol"), this);
  outer->addWidget(gbProtocol);
  auto* box = new QVBoxLayout(gbProtocol);
  cmbProtocol = new TGreyComboBox(gbProtocol);
  cmbProtocol->setMaxVisibleItems(20);
  for (const std::string& text : ProtocolTexts()) cmbProtocol->addItem(QString::fromStdString(text));
  // Set before the connection below, so building the frame doesn't signal a change.
  cmbProtocol->setCurrentIndex(0);
  box->addWidget(cmbProtocol);
  connect(cmbProtocol, &QComboBox::currentIndexChanged, this, &TfmProtocol::ProtocolChanged);
}

TRuleProtocol TfmProtocol::Protocol() const {
  // The list is filled in the order of TRuleProtocol, which this cast and SetProtocol() depend on.
  return static_cast<TRuleProtocol>(std::max(cmbProtocol->currentIndex(), 0));
}

void TfmProtocol::SetProtocol(TRuleProtocol protocol) {
  {
    // With the combo's signal blocked, ProtocolChanged is emitted exactly once, and also when the
    // protocol stays the same, so dependent frames are brought up to date in either case.
    const QSignalBlocker block(cmbProtocol);
    cmbProtocol->setCurrentIndex(static_cast<int>(protocol));
  }
  emit ProtocolChanged();
}

bool TfmProtocol::IsIPBased() const { return IsIPProtocol(Protocol()); }
bool TfmProtocol::IsIPv4() const { return IsIPv4Protocol(Protocol()); }
bool TfmProtocol::IsIPv6() const { return IsIPv6Protocol(Protocol()); }

void TfmProtocol::SetIPOnly(bool value) {
  FIPOnly = value;
  // Greys the entries without changing the selection, even if the selected protocol becomes grey.
  for (int i = 0; i < cmbProtocol->count(); ++i)
    cmbProtocol->SetItemGrey(i, value && IsProtocolGreyForIPOnly(static_cast<TRuleProtocol>(i)));
  cmbProtocol->update();
}

// ---- rate limit ----

TfmRate::TfmRate(TCtrl& ctrl, QWidget* parent) : QWidget(parent), FCtrl(ctrl) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  gbRate = new QGroupBox(tr("Rate limit"), this);
  outer->addWidget(gbRate);
  auto* box = new QVBoxLayout(gbRate);
  auto* row = new QHBoxLayout;
  cmbRate = new QComboBox(gbRate);
  cmbRate->setMaxVisibleItems(20);
  // Pressing Enter in the edit must not add the typed rate to the list of choices.
  cmbRate->setInsertPolicy(QComboBox::NoInsert);
  cbCombined = new QCheckBox(tr("Combined"), gbRate);
  row->addWidget(cmbRate, 1);
  row->addWidget(cbCombined);
  box->addLayout(row);
  rgUnit = new TRadioGroup({}, {tr("Bytes/s"), tr("Bits/s"), tr("Quota")}, 3, gbRate);
  rgUnit->setFlat(true);
  rbBytes = rgUnit->Button(0);
  rbBits = rgUnit->Button(1);
  rbQuota = rgUnit->Button(2);
  box->addWidget(rgUnit);
  // Decided once, when the frame is built. A rule that already uses a quota can still be shown, as
  // a disabled button can be checked by the program.
  rbQuota->setEnabled(FCtrl.Quotas().Count() > 0);
  rgUnit->SetItemIndex(0);
  // The connection is made only afterwards, so the first filling needs this direct call.
  ShowUnit(TRateUnit::ruBytes);
  connect(rgUnit, &TRadioGroup::ItemIndexChanged, this, [this](int index) { ShowUnit(static_cast<TRateUnit>(index)); });
}

TRateUnit TfmRate::Unit() const { return static_cast<TRateUnit>(std::max(rgUnit->ItemIndex(), 0)); }

void TfmRate::ShowUnit(TRateUnit unit) {
  // What was chosen under the other kind of list comes back when the user returns to it.
  if (FFilled) {
    // Read under the unit shown until now, and before the combo is cleared. Bytes and bits share
    // one text, so "100" typed for one stays when the user switches to the other.
    if (FShownUnit == TRateUnit::ruQuota) FQuotaID = SelectedID(cmbRate);
    else FRateText = cmbRate->currentText();
  }
  FShownUnit = unit;
  FFilled = true;
  // Clearing and refilling would otherwise send index changes to anyone listening to the combo.
  const QSignalBlocker block(cmbRate);
  cmbRate->clear();
  cmbRate->setEnabled(true);
  if (unit == TRateUnit::ruQuota) {
    // This deletes the combo's line edit, which is why ShowValidity() has to cope with having
    // none.
    cmbRate->setEditable(false);
    FillNames(cmbRate, FCtrl.Quotas().GetItemNames());
    SelectID(cmbRate, FQuotaID);
    return;
  }
  cmbRate->setEditable(true);
  for (const std::string& text : RateChoices(FCtrl.GetUsedRates())) cmbRate->addItem(QString::fromStdString(text));
  // Set after the list is filled, since adding the first item would replace the text.
  cmbRate->setEditText(FRateText);
  // Coming back from a quota creates a new line edit that needs its own connection; between bytes
  // and bits it stays the same one, and the unique connection prevents a second call for each
  // change.
  connect(cmbRate->lineEdit(), &QLineEdit::textChanged, this, &TfmRate::ShowValidity, Qt::UniqueConnection);
  // The same text can be valid in one unit and not in the other, so it is checked again even if it
  // didn't change.
  ShowValidity();
}

void TfmRate::ShowValidity() {
  if (cmbRate->lineEdit() == nullptr) return;
  const TRateValues values = Values();
  // An empty rate isn't tinted while editing, but Validate() still passes it to the check.
  const bool valid = values.Text.empty() || !CheckRate(values, FCtrl.Quotas());
  ShowInputValidity(cmbRate->lineEdit(), valid);
}

TRateValues TfmRate::Values() const {
  TRateValues values;
  values.Combined = cbCombined->isChecked();
  values.Unit = Unit();
  if (values.Unit == TRateUnit::ruQuota) values.QuotaID = SelectedID(cmbRate);
  else values.Text = cmbRate->currentText().toStdString();
  return values;
}

void TfmRate::SetValues(const TRateValues& values) {
  cbCombined->setChecked(values.Combined);
  // Only the value of the given unit is replaced; the one remembered for the other kind of list
  // stays.
  if (values.Unit == TRateUnit::ruQuota) FQuotaID = values.QuotaID;
  else FRateText = QString::fromStdString(values.Text);
  // Tells ShowUnit() not to save the combo's present content first, which would overwrite the
  // value just set above.
  FFilled = false;
  {
    // Without the block the radio group would call ShowUnit() itself, and the direct call below
    // would do the work twice.
    const QSignalBlocker block(rgUnit);
    rgUnit->SetItemIndex(static_cast<int>(values.Unit));
  }
  ShowUnit(values.Unit);
}

void TfmRate::LoadFrom(const Common::TCommonRuleItem& rule) {
  // The display setting takes part in how the stored rate is split into text and unit.
  SetValues(LoadRate(rule, FCtrl.Settings().RateDisplay()));
}

void TfmRate::SaveTo(Common::TCommonRuleItem& rule) const { SaveRate(Values(), FCtrl.Quotas(), rule); }

void TfmRate::Validate() {
  const TCheckResult failure = CheckRate(Values(), FCtrl.Quotas(), &FIsNumeric);
  if (failure) RaiseAt(failure, cmbRate);
}

// ---- network interface ----

TfmInterface::TfmInterface(TCtrl& ctrl, QWidget* parent) : QWidget(parent), FCtrl(ctrl) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  gbInterface = new QGroupBox(tr("Network interface"), this);
  outer->addWidget(gbInterface);
  auto* box = new QVBoxLayout(gbInterface);
  cmbInterface = new QComboBox(gbInterface);
  cmbInterface->setMaxVisibleItems(20);
  box->addWidget(cmbInterface);
}

uint32_t TfmInterface::AdapterID() const {
  // With nothing selected the ID last loaded is returned, so a rule whose adapter isn't in the
  // list doesn't lose it when saved.
  if (cmbInterface->currentIndex() < 0) return FAdapterID;
  return cmbInterface->currentData().toUInt();
}

void TfmInterface::SetAdapterID(uint32_t id) {
  FAdapterID = id;
  const TItemNames entries = InterfaceEntries(FCtrl.Adapters().GetItemNames(), FAllowAll);
  cmbInterface->clear();
  const QIcon icon = LoadIcon(QStringLiteral("object"));
  for (const TItemName& entry : entries) cmbInterface->addItem(icon, QString::fromStdString(entry.Name), entry.ID);
  // Needed after each filling, as the first entry added gets selected by itself.
  cmbInterface->setCurrentIndex(IndexOfID(entries, id));
}

// ---- penalties ----

TfmPenalty::TfmPenalty(QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  gbPenalty = new QGroupBox(this);
  outer->addWidget(gbPenalty);
  auto* grid = new QGridLayout(gbPenalty);
  cbEnabled = new QCheckBox(gbPenalty);
  lbThreshold = new QLabel(gbPenalty);
  udThreshold = new QSpinBox(gbPenalty);
  lbReduction = new QLabel(gbPenalty);
  udReduction = new QSpinBox(gbPenalty);
  // The lower end also applies to loaded values: a stored reduction of 0 is shown, and then saved,
  // as 10.
  udReduction->setRange(10, MaxReduction);
  udReduction->setSingleStep(10);
  udReduction->setValue(10);
  lbThreshold->setBuddy(udThreshold);
  lbReduction->setBuddy(udReduction);
  grid->addWidget(cbEnabled, 0, 0, 1, 2);
  grid->addWidget(lbThreshold, 1, 0);
  grid->addWidget(lbReduction, 1, 1);
  grid->addWidget(udThreshold, 2, 0);
  grid->addWidget(udReduction, 2, 1);
  connect(cbEnabled, &QCheckBox::toggled, this, &TfmPenalty::UpdateEnabled);
  connect(udReduction, &QSpinBox::valueChanged, this, &TfmPenalty::UpdateReductionLabel);
  UpdateReductionLabel();
  UpdateEnabled();
}

void TfmPenalty::Setup(const TPenaltySetup& setup) {
  cbEnabled->setText(QString::fromStdString(PenaltyCheckText(setup.Kind)));
  lbThreshold->setText(QString::fromStdString(setup.ThresholdLabel));
  // Call Setup() before LoadFrom(): until then the spin box has Qt's default range of 0 to 99 and
  // would cut a larger threshold down.
  udThreshold->setRange(setup.Minimum, setup.Maximum);
  // A step below 1 would leave the arrows without effect or reverse them.
  udThreshold->setSingleStep(std::max(setup.Step, 1));
  udReduction->setMaximum(MaxReduction);
}

void TfmPenalty::LoadFrom(const Common::TRulePenalty& penalty) {
  cbEnabled->setChecked(penalty.Enabled());
  udReduction->setValue(0);
  // Limited before the cast: 3000000000 becomes 2147483647 and then the range's maximum, while a
  // plain cast would turn negative and end at the minimum.
  udThreshold->setValue(static_cast<int>(std::min<uint32_t>(penalty.Threshold(), INT32_MAX)));
  udReduction->setValue(static_cast<int>(std::min<uint32_t>(penalty.Reduction(), INT32_MAX)));
  // The signals fire only on a change, so a rule with the same values as before wouldn't refresh
  // the label and the enabled state.
  UpdateReductionLabel();
  UpdateEnabled();
}

void TfmPenalty::SaveTo(Common::TRulePenalty& penalty) const {
  penalty.SetEnabled(cbEnabled->isChecked());
  // Saved even when the penalty is off, so the numbers are still there when it is switched on
  // again.
  penalty.SetThreshold(static_cast<uint32_t>(udThreshold->value()));
  penalty.SetReduction(static_cast<uint32_t>(udReduction->value()));
}

void TfmPenalty::UpdateEnabled() {
  const bool on = cbEnabled->isChecked();
  // The casts give the list one element type, which the loop needs.
  for (QWidget* w : {static_cast<QWidget*>(lbThreshold), static_cast<QWidget*>(udThreshold),
                     static_cast<QWidget*>(lbReduction), static_cast<QWidget*>(udReduction)})
    w->setEnabled(on);
}

void TfmPenalty::UpdateReductionLabel() {
  lbReduction->setText(QString::fromStdString(PenaltyReductionLabel(udReduction->value())));
}

// ---- throttle ----

TfmThrottle::TfmThrottle(QWidget* parent) : QWidget(parent) {
  auto* grid = new QGridLayout(this);
  lbDetected = new QLabel(tr("If any of the following is detected"), this);
  clbPenalties = new QListWidget(this);
  // Three columns: the entries flow top to bottom and wrap into the next column.
  clbPenalties->setFlow(QListView::TopToBottom);
  clbPenalties->setWrapping(true);
  // Arranges the columns anew when the list is resized.
  clbPenalties->setResizeMode(QListView::Adjust);
  lbReduce = new QLabel(this);
  udReduce = new QSpinBox(this);
  udReduce->setSingleStep(5);
  udReduce->setGroupSeparatorShown(false);
  udReduce->setRange(0, MaxReduction);
  lbDuration = new QLabel(tr("For, seconds"), this);
  udDuration = new QSpinBox(this);
  udDuration->setRange(MinThrottleDuration, MaxThrottleDuration);
  udDuration->setSingleStep(10);
  udDuration->setValue(MinThrottleDuration);
  udDuration->setGroupSeparatorShown(false);
  lbReduce->setBuddy(udReduce);
  lbDuration->setBuddy(udDuration);
  grid->addWidget(lbDetected, 0, 0, 1, 2);
  grid->addWidget(clbPenalties, 1, 0, 1, 2);
  grid->addWidget(lbReduce, 2, 0);
  grid->addWidget(lbDuration, 2, 1);
  grid->addWidget(udReduce, 3, 0);
  grid->addWidget(udDuration, 3, 1);
  connect(udReduce, &QSpinBox::valueChanged, this, &TfmThrottle::UpdateReduceLabel);
  // Fills the list of categories from a default throttle, so the frame is usable before a rule is
  // loaded.
  LoadFrom(Common::TWideThrottle());
}

void TfmThrottle::LoadFrom(const Common::TWideThrottle& throttle) {
  clbPenalties->clear();
  for (const TThrottleCategory& category : ThrottleCategories(throttle)) {
    auto* item = new QListWidgetItem(QString::fromStdString(category.Name), clbPenalties);
    // Not selectable, so the entries can be ticked but don't stay highlighted.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    // SaveTo() builds the mask from this data, so the order and the names of the entries don't
    // matter there.
    item->setData(Qt::UserRole, category.Mask);
    item->setCheckState(category.Checked ? Qt::Checked : Qt::Unchecked);
  }
  udReduce->setMaximum(MaxReduction);
  udReduce->setValue(0);
  udReduce->setValue(static_cast<int>(std::min<uint32_t>(throttle.Reduction(), MaxReduction)));
  // Capped before the cast; a duration below the minimum is raised by the spin box's range.
  udDuration->setValue(static_cast<int>(std::min<uint32_t>(throttle.Duration(), MaxThrottleDuration)));
  UpdateReduceLabel();
}

void TfmThrottle::SaveTo(Common::TWideThrottle& throttle) const {
  uint32_t mask = 0;
  // Joins the bits of the ticked entries: masks 0x1 and 0x4 give 0x5. The mask starts from zero,
  // so bits that belong to no listed category are not carried over.
  for (int i = 0; i < clbPenalties->count(); ++i)
    if (clbPenalties->item(i)->checkState() == Qt::Checked) mask |= clbPenalties->item(i)->data(Qt::UserRole).toUInt();
  throttle.SetDPIMask(mask);
  throttle.SetReduction(static_cast<uint32_t>(udReduce->value()));
  throttle.SetDuration(static_cast<uint32_t>(udDuration->value()));
}

// The throttle has no switch of its own: one ticked category turns it on, whatever the reduction
// and duration say.
bool TfmThrottle::IsEnabled() const {
  for (int i = 0; i < clbPenalties->count(); ++i)
    if (clbPenalties->item(i)->checkState() == Qt::Checked) return true;
  return false;
}

void TfmThrottle::UpdateReduceLabel() {
  lbReduce->setText(QString::fromStdString(ThrottleReduceLabel(udReduce->value())));
}

// ---- optional reference ----

TfmManagedObject::TfmManagedObject(QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  gbManagedObject = new QGroupBox(this);
  outer->addWidget(gbManagedObject);
  auto* box = new QVBoxLayout(gbManagedObject);
  cbEnableManagedObject = new QCheckBox(gbManagedObject);
  auto* row = new QHBoxLayout;
  cmbManagedObject = new QComboBox(gbManagedObject);
  cmbManagedObject->setMaxVisibleItems(20);
  btnMore = new QPushButton(gbManagedObject);
  // Appears only once SetMoreButton() gives it a caption and an action.
  btnMore->hide();
  btnMore->setEnabled(false);
  row->addWidget(cmbManagedObject, 1);
  row->addWidget(btnMore);
  box->addWidget(cbEnableManagedObject);
  box->addLayout(row);
  connect(cbEnableManagedObject, &QCheckBox::toggled, this, &TfmManagedObject::CheckToggled);
  connect(btnMore, &QPushButton::clicked, this, [this] {
    if (FOnMore) FOnMore();
  });
}

void TfmManagedObject::Setup(const QString& kind, const QString& checkText, const TItemNames& items) {
  FKind = kind;
  FItems = items;
  gbManagedObject->setTitle(kind);
  cbEnableManagedObject->setText(checkText);
  // Clears the selection, so SetObjectID() has to come after Setup().
  FillNames(cmbManagedObject, items);
  if (items.empty())
    ShowEmptyComboText(*cmbManagedObject, QString::fromStdString(Common::Pluralize(kind.toStdString())));
}

void TfmManagedObject::SetMoreButton(const QString& caption, std::function<void()> onClick) {
  btnMore->setText(caption);
  FOnMore = std::move(onClick);
  // The button follows the check box, which may have been ticked before the button was set up.
  btnMore->setEnabled(Checked());
  btnMore->show();
}

void TfmManagedObject::SetChecked(bool value) {
  if (value == Checked()) {
    // setChecked() with the same value sends no signal. This direct call makes CheckChanged come
    // exactly once in both cases, so dependent controls are refreshed after every load.
    CheckToggled();
    return;
  }
  cbEnableManagedObject->setChecked(value);
}

void TfmManagedObject::CheckToggled() {
  btnMore->setEnabled(Checked());
  emit CheckChanged();
}

// Reads the combo alone, so the ID is returned even while the check box is off.
uint32_t TfmManagedObject::ObjectID() const { return SelectedID(cmbManagedObject); }

void TfmManagedObject::SetObjectID(uint32_t id) {
  // A disabled combo is left untouched, and ObjectID() gives 0 for it.
  if (cmbManagedObject->isEnabled()) SelectID(cmbManagedObject, id);
}

void TfmManagedObject::Validate() {
  // The kind's name goes along so that the check can tell which object it concerns.
  const TCheckResult failure = CheckReference(Values(), FKind.toStdString());
  if (failure) RaiseAt(failure, cmbManagedObject);
}

// ---- MAC address lookup ----

bool ApplyHWLookup(QLineEdit& target, const THWLookup& lookup, const std::string& addressText) {
  const std::optional<std::string> text = HWLookupAnswerText(lookup(addressText));
  // No answer leaves the target's text as it was; the user is told and the caller gets false.
  if (!text) {
    TDialogMessage::Info(HWLookupNotFoundText(addressText));
    return false;
  }
  // Triggers the edit's validity check through textChanged, but not ForceCase(), so the answer is
  // shown exactly as formatted.
  target.setText(QString::fromStdString(*text));
  return true;
}

}  // namespace GUI
