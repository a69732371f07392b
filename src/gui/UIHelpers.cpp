/*
 * Implements the shared tree tests, the combo box with grey entries, and the export of a tree to a
 * report file. Both the popup delegate and the closed box take their text colour from
 * ComboItemTextColour, so an entry looks alike in either place. An export runs from SaveToReport
 * through the number question and the file dialog to WriteReportFile, which picks a writer by
 * format and feeds it the tree's model. The order of TReportFormat ties the filter texts and the
 * file extensions together.
 */
#include "gui/UIHelpers.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QPainter>
#include <QSaveFile>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <memory>

#include "console/ReportTable.h"
#include "console/Reporting.h"
#include "console/ReportingCSV.h"
#include "console/ReportingHTML.h"
#include "console/ReportingJSON.h"
#include "console/ReportingTXT.h"
#include "console/ReportingXML.h"
#include "console/UIHelpers.h"

namespace GUI {

// ---- trees ----

bool AllRootsSelected(const QTreeView& tree) {
  const QAbstractItemModel* model = tree.model();
  const QItemSelectionModel* selection = tree.selectionModel();
  if (model == nullptr || selection == nullptr) return false;
  const int roots = model->rowCount(tree.rootIndex());
  // An empty tree must answer false here; otherwise 0 selected rows would match 0 roots and the
  // test below would pass.
  if (roots == 0) return false;
  // selectedRows returns one index for a row whose columns are all selected, so the count can be
  // compared with the number of roots.
  const QModelIndexList rows = selection->selectedRows();
  if (rows.size() != roots) return false;
  // A selection of as many streams as there are rules is not all the rules.
  return std::all_of(rows.begin(), rows.end(), [&](const QModelIndex& row) { return row.parent() == tree.rootIndex(); });
}

bool HasSeveralRoots(const QTreeView& tree) {
  return tree.model() != nullptr && tree.model()->rowCount(tree.rootIndex()) > 1;
}

bool IsColumnVisible(const QTreeView& tree, int column) { return !tree.isColumnHidden(column); }

void SetColumnVisible(QTreeView& tree, int column, bool visible) {
  if (IsColumnVisible(tree, column) != visible) tree.setColumnHidden(column, !visible);
}

// ---- drop-downs ----

QColor ComboItemTextColour(const QComboBox& combo, int index, bool selected) {
  const QPalette& palette = combo.palette();
  // Selection is tested first, so a grey or disabled entry also gets the highlight text colour
  // while selected.
  if (selected) return palette.color(QPalette::Active, QPalette::HighlightedText);
  const QModelIndex item = combo.model()->index(index, combo.modelColumn(), combo.rootModelIndex());
  const bool grey = !combo.isEnabled() || item.data(TGreyComboBox::GreyRole).toBool() ||
                    !(combo.model()->flags(item) & Qt::ItemIsEnabled);
  return grey ? palette.color(QPalette::Disabled, QPalette::Text) : palette.color(QPalette::Active, QPalette::Text);
}

namespace {

// Draws popup entries from the combo's own palette instead of the style's, which is what lets a
// grey entry stay selectable. Only the background and one line of text are painted; an icon set on
// an item would not appear.
class TComboItemDelegate : public QStyledItemDelegate {
public:
  explicit TComboItemDelegate(QComboBox* combo) : QStyledItemDelegate(combo), FCombo(combo) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = FCombo->palette();
    painter->save();
    painter->fillRect(option.rect, selected ? palette.color(QPalette::Active, QPalette::Highlight)
                                            : palette.color(QPalette::Active, QPalette::Base));
    painter->setPen(ComboItemTextColour(*FCombo, index.row(), selected));
    painter->setFont(option.font);
    painter->drawText(option.rect.adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      index.data(Qt::DisplayRole).toString());
    painter->restore();
  }

private:
  QComboBox* FCombo;
};

}  // namespace

// setItemDelegate does not take ownership; the delegate is freed as a child of the combo, which
// its FCombo pointer therefore does not outlive.
TGreyComboBox::TGreyComboBox(QWidget* parent) : QComboBox(parent) { setItemDelegate(new TComboItemDelegate(this)); }

void TGreyComboBox::SetItemGrey(int index, bool grey) { setItemData(index, grey, GreyRole); }

bool TGreyComboBox::IsItemGrey(int index) const { return itemData(index, GreyRole).toBool(); }

void TGreyComboBox::paintEvent(QPaintEvent* event) {
  // An editable combo shows its text in a line edit, which paints itself, so the label colouring
  // below does not apply.
  if (isEditable()) {
    QComboBox::paintEvent(event);
    return;
  }
  QStylePainter painter(this);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  if (currentIndex() >= 0) {
    const QColor text = ComboItemTextColour(*this, currentIndex(), false);
    // Styles differ in which of the two roles they use for the label, so both are set. With no
    // current entry the palette stays as it is.
    option.palette.setColor(QPalette::ButtonText, text);
    option.palette.setColor(QPalette::Text, text);
  }
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void ShowEmptyComboText(QComboBox& combo, const QString& noun) {
  if (combo.count() > 0) return;
  combo.setEnabled(false);
  // A combo that is not editable can only show one of its entries, so the notice needs the edit
  // field. It goes in last because setting the index rewrites that field's text.
  combo.setEditable(true);
  combo.setCurrentIndex(-1);
  combo.setEditText(QString::fromStdString(EmptyComboText(noun.toStdString())));
}

// ---- exports ----

TfmNumericMode::TfmNumericMode(QWidget* parent) : TfmBaseDialogInput(parent) {
  setWindowTitle(tr("Output"));
  auto* group = new QGroupBox(tr("Save numeric values as"), this);
  auto* items = new QVBoxLayout(group);
  rbRawValues = new QRadioButton(tr("Raw values"), group);
  rbAsDisplayed = new QRadioButton(tr("As displayed"), group);
  items->addWidget(rbRawValues);
  items->addWidget(rbAsDisplayed);
  rbRawValues->setChecked(true);
  Body()->addWidget(group);
  // The size is given for 96 dpi: at 144 dpi the scale is 1.5 and the dialog opens at 375 by 270.
  const qreal scale = logicalDpiX() / 96.0;
  resize(qRound(250 * scale), qRound(180 * scale));
}

bool AskNumericMode(QWidget* parent, bool& rawValues) {
  TfmNumericMode dialog(parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  // Written only after acceptance, so a cancelled dialog leaves the caller's value untouched.
  rawValues = dialog.rbRawValues->isChecked();
  return true;
}

// ---- export ----

namespace {

// Must keep the order of TReportFormat, since ReportFormatOfFilter casts the position to the enum:
// "TXT (*.txt)" at 2 gives rfText.
const char* const FilterTexts[] = {"HTML (*.htm)", "CSV (*.csv)", "TXT (*.txt)", "XML (*.xml)", "JSON (*.json)"};

std::unique_ptr<TReportWriter> NewWriter(TReportFormat format, QIODevice& file) {
  switch (format) {
    case TReportFormat::rfCSV: return std::make_unique<TCSVReportWriter>(file);
    case TReportFormat::rfText: return std::make_unique<TTextReportWriter>(file);
    case TReportFormat::rfXML: return std::make_unique<TXMLReportWriter>(file);
    case TReportFormat::rfJSON: return std::make_unique<TJSONReportWriter>(file);
    // HTML leaves the switch for the return at the end, which also serves a value outside the
    // enum.
    case TReportFormat::rfHTML: break;
  }
  return std::make_unique<THTMLReportWriter>(file, QStringLiteral("Pacewell"));
}

}  // namespace

QString ReportFileFilter() {
  QStringList filters;
  for (const char* text : FilterTexts) filters << QString::fromLatin1(text);
  // Two semicolons are the separator QFileDialog expects between filters.
  return filters.join(QStringLiteral(";;"));
}

TReportFormat ReportFormatOfFilter(const QString& filter) {
  for (int i = 0; i < static_cast<int>(std::size(FilterTexts)); ++i)
    if (filter == QLatin1String(FilterTexts[i])) return static_cast<TReportFormat>(i);
  return TReportFormat::rfHTML;
}

void WriteReportFile(const QTreeView& tree, const QString& title, Common::TCommonSettings& settings,
                     const QString& path, TReportFormat format, bool rawValues, int valueRole) {
  if (tree.model() == nullptr) return;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw EReportError("Cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
  // The settings object belongs to the caller, so its flag is remembered and put back on both the
  // normal and the failing path.
  const bool simple = settings.SimpleData();
  settings.SetSimpleData(rawValues);
  try {
    // The table asks the view which rows are open, so the tree's expansion state decides which
    // children are written.
    const TModelReportTable table(*tree.model(), valueRole, [&tree](const QModelIndex& index) {
      return tree.isExpanded(index);
    });
    std::unique_ptr<TReportWriter> writer = NewWriter(format, file);
    WriteReport(table, *writer, title, rawValues ? TReportValues::rvRaw : TReportValues::rvDisplayed);
    writer->Finish();
  } catch (...) {
    settings.SetSimpleData(simple);
    // Discards the temporary file, so an existing report at this path survives the failure.
    file.cancelWriting();
    throw;
  }
  settings.SetSimpleData(simple);
  // commit moves the finished temporary file into place and also reports write errors from earlier
  // on. The writer was destroyed with the try block and no longer refers to the file.
  if (!file.commit())
    throw EReportError("Cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

void SaveToReport(QTreeView& tree, const QString& title, Common::TCommonSettings& settings, int valueRole) {
  bool raw = true;
  if (!AskNumericMode(&tree, raw)) return;
  QString filter;
  QString path = QFileDialog::getSaveFileName(&tree, QString(), QString(), ReportFileFilter(), &filter);
  // An empty path means the file dialog was cancelled; nothing has been written or changed yet.
  if (path.isEmpty()) return;
  const TReportFormat format = ReportFormatOfFilter(filter);
  // The file gets the extension of the format chosen when the user gave none.
  if (QFileInfo(path).suffix().isEmpty()) {
    static const char* const extensions[] = {".htm", ".csv", ".txt", ".xml", ".json"};
    // "report" with the CSV filter becomes "report.csv". A name with a suffix is kept, and the
    // format still follows the filter: "report.txt" under the HTML filter contains HTML.
    path += QLatin1String(extensions[static_cast<int>(format)]);
  }
  WriteReportFile(tree, title, settings, path, format, raw, valueRole);
}

}  // namespace GUI
