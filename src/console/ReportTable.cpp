/*
 * Walks a table depth first and feeds it to a report writer, and adapts a Qt item model to the
 * table interface that this walk reads. WriteReport opens the outer group, sends the headings and
 * starts AddRows at the empty path. AddRows and AddChildren then call each other, one level deeper
 * per call, with a growing row path as their position. TModelReportTable turns such a path into a
 * model index anew for each call and keeps no position of its own.
 */
#include "console/ReportTable.h"

#include <QLocale>

#include <cstdint>
#include <limits>

namespace GUI {

namespace {

// Each way through here adds exactly one value, which keeps the row's cells in step with the
// headings. A cell without a usable raw value falls through to its text at the end.
void AddCell(TReportWriter& writer, const TReportTable& table, const TRowPath& row, int column,
             TReportValues values) {
  if (values == TReportValues::rvRaw) {
    const QVariant value = table.Value(row, column);
    if (value.isValid() && !value.isNull()) {
      switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
          writer.AddValue(static_cast<int64_t>(value.toLongLong()));
          return;
        case QMetaType::ULong:
        case QMetaType::ULongLong: {
          const qulonglong number = value.toULongLong();
          // A count above 9223372036854775807 would turn negative in the cast, so it goes out as
          // decimal digits instead.
          if (number <= static_cast<qulonglong>(std::numeric_limits<int64_t>::max()))
            writer.AddValue(static_cast<int64_t>(number));
          else
            writer.AddValue(QString::number(number));
          return;
        }
        case QMetaType::Double:
        case QMetaType::Float:
          // The shortest form that reads back as the same double, with a decimal point whatever
          // the user's locale: 0.1 gives "0.1".
          writer.AddValue(QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest));
          return;
        default:
          if (value.canConvert<QString>()) {
            writer.AddValue(value.toString());
            return;
          }
      }
    }
  }
  writer.AddValue(table.Text(row, column));
}

void AddRow(TReportWriter& writer, const TReportTable& table, const TRowPath& row, TReportValues values) {
  writer.NewRow();
  for (int column = 0; column < table.ColumnCount(); ++column) AddCell(writer, table, row, column, values);
  writer.EndRow();
}

// Declared ahead because AddChildren and AddRows call each other.
void AddRows(TReportWriter& writer, const TReportTable& table, const TRowPath& parent, TReportValues values);

void AddChildren(TReportWriter& writer, const TReportTable& table, const TRowPath& row, TReportValues values) {
  // A row with nothing beneath it gets no group at all, rather than an empty one.
  if (!table.ChildrenShown(row) || table.RowCount(row) == 0) return;
  writer.NewGroup(QStringLiteral("child"), table.ColumnCount() > 0 ? table.Text(row, 0) : QString());
  AddRows(writer, table, row, values);
  writer.EndGroup();
}

// One path serves all siblings, with its last number replaced: parent {2} with three rows visits
// {2,0}, {2,1} and {2,2}.
void AddRows(TReportWriter& writer, const TReportTable& table, const TRowPath& parent, TReportValues values) {
  TRowPath row = parent;
  row.push_back(0);
  const int count = table.RowCount(parent);
  for (int i = 0; i < count; ++i) {
    row.back() = i;
    AddRow(writer, table, row, values);
    AddChildren(writer, table, row, values);
  }
}

}  // namespace

void WriteReport(const TReportTable& table, TReportWriter& writer, const QString& title, TReportValues values) {
  writer.NewGroup(QStringLiteral("parent"), title);
  QStringList headings;
  for (int column = 0; column < table.ColumnCount(); ++column) headings << table.Heading(column);
  writer.AddHeadings(headings);
  AddRows(writer, table, {}, values);
  writer.EndGroup();
}

TModelReportTable::TModelReportTable(const QAbstractItemModel& model, int valueRole,
                                     std::function<bool(const QModelIndex&)> shown)
    : FModel(model), FValueRole(valueRole), FShown(std::move(shown)) {}

// Levels above the last use column 0, where the children hang; the last takes the column asked
// for. Path {2,0} with column 3 becomes index(2, 0) and, under it, index(0, 3). The empty path
// gives the invalid index, which Qt reads as the root.
QModelIndex TModelReportTable::Index(const TRowPath& row, int column) const {
  QModelIndex index;
  for (size_t level = 0; level < row.size(); ++level)
    index = FModel.index(row[level], level + 1 == row.size() ? column : 0, index);
  return index;
}

int TModelReportTable::ColumnCount() const { return FModel.columnCount(); }

QString TModelReportTable::Heading(int column) const {
  return FModel.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
}

int TModelReportTable::RowCount(const TRowPath& parent) const { return FModel.rowCount(Index(parent)); }

// FShown is tested first because calling an empty std::function throws.
bool TModelReportTable::ChildrenShown(const TRowPath& row) const { return FShown && FShown(Index(row)); }

QString TModelReportTable::Text(const TRowPath& row, int column) const {
  return FModel.data(Index(row, column), Qt::DisplayRole).toString();
}

QVariant TModelReportTable::Value(const TRowPath& row, int column) const {
  return FModel.data(Index(row, column), FValueRole);
}

}  // namespace GUI
