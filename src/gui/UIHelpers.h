#pragma once
// Helpers several windows share: tests of a tree's selection and columns, the drop-down whose
// entries may be drawn grey yet still be chosen, the notice of a drop-down with nothing to choose,
// and the question how an export writes its numbers.

#include <QComboBox>
#include <QRadioButton>
#include <QTreeView>

#include "common/Settings.h"
#include "gui/BaseDialogInput.h"

namespace GUI {

// ---- trees ----

// Every root row is selected, and nothing else is.
bool AllRootsSelected(const QTreeView& tree);
// More than one root row.
bool HasSeveralRoots(const QTreeView& tree);
bool IsColumnVisible(const QTreeView& tree, int column);
// Setting the state a column already has does nothing.
void SetColumnVisible(QTreeView& tree, int column, bool visible);

// ---- drop-downs ----

// A drop-down list whose entries can be drawn grey (not available in the present context) while
// they can still be chosen: the dialog's check refuses a grey choice with a message that says
// why, rather than the list hiding it without a word.
class TGreyComboBox : public QComboBox {
  Q_OBJECT
public:
  // The item role that marks an entry grey.
  static constexpr int GreyRole = Qt::UserRole + 64;

  explicit TGreyComboBox(QWidget* parent = nullptr);

  void SetItemGrey(int index, bool grey);
  bool IsItemGrey(int index) const;

protected:
  void paintEvent(QPaintEvent* event) override;
};

// The colour an entry's text is drawn in: the highlight text colour when selected; grey when the
// drop-down is disabled or the entry is grey or disabled; else the usual text colour.
QColor ComboItemTextColour(const QComboBox& combo, int index, bool selected);

// A drop-down with no entries is disabled and shows "No groups are defined. See Tools - Groups."
// for the noun "Groups" (which a required-value check then counts as no choice). A drop-down
// with entries is left alone.
void ShowEmptyComboText(QComboBox& combo, const QString& noun);

// ---- exports ----

// "Output": whether an export writes numbers as raw values (plain integers, no units) or as the
// windows display them.
class TfmNumericMode : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmNumericMode(QWidget* parent = nullptr);

  QRadioButton* rbRawValues;
  QRadioButton* rbAsDisplayed;
};

// Asks; false for Cancel. rawValues is set only after OK.
bool AskNumericMode(QWidget* parent, bool& rawValues);

// ---- export ----

enum class TReportFormat { rfHTML, rfCSV, rfText, rfXML, rfJSON };

// The save dialog's filter, its formats in order.
QString ReportFileFilter();
// The format of a filter the save dialog reports as chosen (HTML for one it does not know).
TReportFormat ReportFormatOfFilter(const QString& filter);

// Writes what the tree shows (its model in the view's order, the expanded rows' children, hidden
// columns too) to the file in that format. With raw values the settings' formatters write plain
// numbers while the file is written (SimpleData, set back afterwards whatever happens). The file
// replaces an existing one only once it is whole; a failure raises and leaves the old file.
void WriteReportFile(const QTreeView& tree, const QString& title, Common::TCommonSettings& settings,
                     const QString& path, TReportFormat format, bool rawValues, int valueRole);

// The export command of a tree window: asks how numbers are written and where to, then writes.
void SaveToReport(QTreeView& tree, const QString& title, Common::TCommonSettings& settings, int valueRole);

}  // namespace GUI
