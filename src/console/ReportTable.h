#pragma once
// A table to export as the console's windows show it (columns with headings, rows that may hold
// child rows, each cell with its text and the value behind it), and the walk that feeds such a
// table to a report writer. An item model adapts through TModelReportTable; anything else
// implements the six calls of TReportTable.

#include <QAbstractItemModel>
#include <QModelIndex>
#include <QString>
#include <QVariant>

#include <functional>
#include <vector>

#include "console/Reporting.h"

namespace GUI {

// A row's place: its number among its siblings at each level, from the top down. The empty path
// stands for the top level itself.
using TRowPath = std::vector<int>;

class TReportTable {
public:
  virtual ~TReportTable() = default;
  virtual int ColumnCount() const = 0;
  virtual QString Heading(int column) const = 0;
  // The rows under parent; the empty path asks for the top-level rows.
  virtual int RowCount(const TRowPath& parent) const = 0;
  // Whether the export includes the row's children (a tree exports what it shows expanded).
  virtual bool ChildrenShown(const TRowPath& row) const = 0;
  // The text as shown.
  virtual QString Text(const TRowPath& row, int column) const = 0;
  // The value behind the text (a byte count as an integer, a rate as a number), or an invalid
  // QVariant for a cell that is text only.
  virtual QVariant Value(const TRowPath& row, int column) const = 0;
};

enum class TReportValues {
  rvDisplayed,  // every cell as its text
  rvRaw,        // a cell's value where it has one: integers as integers, numbers in plain form
};

// Feeds the table to the writer as one group with the id "parent" and the title as caption, under
// the headings of every column (columns a view hides included), a row per top-level row. The
// children of a row whose children are shown follow it as a group with the id "child" and the
// row's first text as caption, their own shown children inside it the same way. Texts go as they
// are: a text that looks like a number keeps its form ("007" stays "007"). Writer errors pass on;
// the caller finishes the writer.
void WriteReport(const TReportTable& table, TReportWriter& writer, const QString& title,
                 TReportValues values = TReportValues::rvDisplayed);

// An item model as a view shows it. Pass the view's own model (its sort proxy) to export the
// view's order. Headings come from the horizontal header's display role, texts from the display
// role, values from valueRole; a row's children count as shown when shown says so (a tree view's
// isExpanded); without shown, never. The model must outlive the table.
class TModelReportTable : public TReportTable {
public:
  TModelReportTable(const QAbstractItemModel& model, int valueRole,
                    std::function<bool(const QModelIndex&)> shown = {});

  int ColumnCount() const override;
  QString Heading(int column) const override;
  int RowCount(const TRowPath& parent) const override;
  bool ChildrenShown(const TRowPath& row) const override;
  QString Text(const TRowPath& row, int column) const override;
  QVariant Value(const TRowPath& row, int column) const override;

  QModelIndex Index(const TRowPath& row, int column = 0) const;

private:
  const QAbstractItemModel& FModel;
  int FValueRole;
  std::function<bool(const QModelIndex&)> FShown;
};

}  // namespace GUI
