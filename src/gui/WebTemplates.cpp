/*
 * Lets the user edit three page templates as HTML, one per tab. AddEditor loads the current lines
 * and keeps the default lines beside them. Edits stay in the editors until SaveAll hands all three
 * texts to StoreWebTemplates, while Revert merely puts the default into the current tab. The
 * editors' modified flags, together with the client's connection, decide which actions are enabled
 * and whether closing asks a question.
 */
#include "gui/WebTemplates.h"

#include <Qsci/qscilexerhtml.h>
#include <Qsci/qsciscintilla.h>

#include <QFontDatabase>
#include <QStyle>
#include <QVBoxLayout>

#include "console/SettingsInput.h"
#include "console/Validator.h"
#include "gui/Guard.h"
#include "gui/ObjManager.h"

namespace GUI {

// ---- one editor ----

TfmWebPageEditor::TfmWebPageEditor(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  seEditor = new QsciScintilla(this);
  seEditor->setUtf8(true);
  // Lines typed here end in a bare newline, the same separator SetLines puts between the lines it
  // loads.
  seEditor->setEolMode(QsciScintilla::EolUnix);
  auto* lexer = new QsciLexerHTML(seEditor);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setStyleHint(QFont::Monospace);
  fixed.setFixedPitch(true);
  seEditor->setLexer(lexer);
  // Each style of the lexer has a font of its own: markup in a fixed pitch keeps its indentation.
  lexer->setDefaultFont(fixed);
  for (int style = 0; style < 128; ++style) {
    QFont font = fixed;
    // Only bold and italic are taken over from the lexer's style; family and size come from the
    // fixed font.
    font.setBold(lexer->font(style).bold());
    font.setItalic(lexer->font(style).italic());
    lexer->setFont(font, style);
  }
  seEditor->setAutoIndent(true);
  seEditor->setTabWidth(2);
  seEditor->setIndentationsUseTabs(false);
  seEditor->setMarginLineNumbers(0, true);
  seEditor->setMarginsFont(fixed);
  // Makes the margin as wide as four digits, enough for line numbers up to 9999.
  seEditor->setMarginWidth(0, QStringLiteral("0000"));
  // The horizontal scroll range follows the longest line instead of a fixed width.
  seEditor->setScrollWidth(1);
  seEditor->setScrollWidthTracking(true);
  layout->addWidget(seEditor);
  connect(seEditor, &QsciScintilla::modificationChanged, this, &TfmWebPageEditor::ModifiedChanged);
}

Common::TStringList TfmWebPageEditor::Lines() const {
  // Held in a local variable because the string_view below only points into it and needs the bytes
  // to live through the split.
  const QByteArray text = seEditor->text().toUtf8();
  return Common::SplitLines(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

void TfmWebPageEditor::SetLines(const Common::TStringList& lines) {
  QStringList text;
  for (const auto& line : lines) text << QString::fromStdString(line);
  // Joins without a final newline: the lines "a" and "b" load as "a\nb".
  seEditor->setText(text.join(QLatin1Char('\n')));
}

bool TfmWebPageEditor::Modified() const { return seEditor->isModified(); }

void TfmWebPageEditor::SetModified(bool value) { seEditor->setModified(value); }

// ---- the window ----

struct TfmWebTemplates::TEditorItem {
  QString Name;
  Common::TStringList DefaultText;
  // Owned by its tab page through the Qt parent, not by this item.
  TfmWebPageEditor* Editor = nullptr;
};

TfmWebTemplates::TfmWebTemplates(TCtrl& ctrl, QWidget* parent) : QDialog(parent), FCtrl(ctrl) {
  setObjectName(QStringLiteral("fmWebTemplates"));
  setWindowTitle(tr("Webpage Setup"));
  setSizeGripEnabled(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  tbEditor = new QToolBar(this);
  tbEditor->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  acSave = tbEditor->addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), tr("Save"));
  acSave->setToolTip(tr("Save all changes"));
  acRevert = tbEditor->addAction(style()->standardIcon(QStyle::SP_BrowserReload), tr("Revert"));
  acRevert->setToolTip(tr("Revert to the default template"));
  acWebFiles = tbEditor->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), tr("Files"));
  pcTemplates = new QTabWidget(this);
  layout->addWidget(tbEditor);
  layout->addWidget(pcTemplates, 1);

  const TGUISettings& settings = FCtrl.Settings();
  const TWebTemplates& defaults = DefaultWebTemplates();
  // The order of these calls fixes the positions SaveAll relies on: 0 header, 1 footer, 2 usage. A
  // new tab in between would shift them.
  AddEditor(tr("Common Header"), settings.WebPageHeader(), defaults.Header);
  AddEditor(tr("Common Footer"), settings.WebPageFooter(), defaults.Footer);
  AddEditor(tr("Usage Info"), settings.WebPageUsage(), defaults.Usage);

  // The default way to open the file manager; it is a replaceable member, and the action does
  // nothing when it is empty.
  OpenWebFiles = [](TCtrl& c, QWidget* owner) { ShowWebFilesManager(c, owner); };
  connect(acSave, &QAction::triggered, this, [this] { RunGuarded([this] { SaveAll(); }); });
  connect(acRevert, &QAction::triggered, this, [this] { RunGuarded([this] { Revert(); }); });
  connect(acWebFiles, &QAction::triggered, this, [this] {
    RunGuarded([this] {
      if (OpenWebFiles) OpenWebFiles(FCtrl, this);
    });
  });
  resize(760, 560);
  UpdateActions();
}

// Defined here, where TEditorItem is complete, because destroying the unique_ptrs in FItems needs
// the full type.
TfmWebTemplates::~TfmWebTemplates() = default;

void TfmWebTemplates::AddEditor(const QString& name, const Common::TStringList& lines,
                                const Common::TStringList& defaults) {
  auto item = std::make_unique<TEditorItem>();
  item->Name = name;
  item->DefaultText = defaults;
  auto* page = new QWidget(pcTemplates);
  auto* pageLayout = new QVBoxLayout(page);
  // A 10 pixel border at 96 dpi, so 15 at 144 dpi.
  const int border = qRound(10 * logicalDpiX() / 96.0);
  pageLayout->setContentsMargins(border, border, border, border);
  item->Editor = new TfmWebPageEditor(page);
  pageLayout->addWidget(item->Editor);
  item->Editor->SetLines(lines);
  // Loading text counts as a change, so the flag is cleared, and before the connection below, so
  // that filling an editor does not reach UpdateActions.
  item->Editor->SetModified(false);
  connect(item->Editor, &TfmWebPageEditor::ModifiedChanged, this, [this] { UpdateActions(); });
  pcTemplates->addTab(page, name);
  FItems.push_back(std::move(item));
}

TfmWebPageEditor* TfmWebTemplates::EditorAt(int index) const {
  // An index outside the tabs gives nullptr, which callers have to expect.
  return index >= 0 && index < EditorCount() ? FItems[static_cast<size_t>(index)]->Editor : nullptr;
}

bool TfmWebTemplates::Modified() const {
  for (const auto& item : FItems)
    if (item->Editor->Modified()) return true;
  return false;
}

void TfmWebTemplates::UpdateActions() {
  const bool connected = FCtrl.Client().IsConnected();
  // Saving needs a connection and at least one changed editor; the other two actions need only the
  // connection.
  acSave->setEnabled(connected && Modified());
  acRevert->setEnabled(connected);
  acWebFiles->setEnabled(connected);
}

void TfmWebTemplates::SaveAll() {
  TWebTemplates templates;
  templates.Header = FItems[0]->Editor->Lines();
  templates.Footer = FItems[1]->Editor->Lines();
  templates.Usage = FItems[2]->Editor->Lines();
  // All three templates go out together, even if one was edited. If this raises, the flags below
  // stay set, so Save remains available and closing still asks.
  StoreWebTemplates(FCtrl, templates);
  for (const auto& item : FItems) item->Editor->SetModified(false);
  UpdateActions();
}

void TfmWebTemplates::Revert() {
  const int index = pcTemplates->currentIndex();
  if (index < 0 || index >= EditorCount()) return;
  TEditorItem& item = *FItems[static_cast<size_t>(index)];
  // Asked even when the tab is unchanged, because the text shown may be a saved template that
  // differs from the default.
  if (!TDialogMessage::Confirm("Discard any changes and revert to the default \"" + item.Name.toStdString() +
                               "\" template?"))
    return;
  item.Editor->SetLines(item.DefaultText);
  item.Editor->SetModified(true);
  UpdateActions();
}

bool TfmWebTemplates::CanClose() {
  // Without a connection the edits cannot be saved, so the window closes without asking and they
  // are dropped.
  if (!Modified() || !FCtrl.Client().IsConnected()) return true;
  // Declining the question closes too and discards the edits; only a failed save answers false.
  if (!TDialogMessage::Confirm("One or more templates have changed. Save the changes?")) return true;
  // A failed save keeps the window and its edits.
  return RunGuarded([this] { SaveAll(); });
}

void TfmWebTemplates::reject() {
  // QDialog sends both Escape and the title bar's close button through reject, so this one check
  // covers them.
  if (CanClose()) QDialog::reject();
}

void ShowWebTemplates(TCtrl& ctrl, QWidget* parent) {
  TfmWebTemplates window(ctrl, parent);
  // Returns only once the window is closed; the window lives on the stack and is destroyed here
  // with its editors.
  window.exec();
}

}  // namespace GUI
