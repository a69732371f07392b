/*
 * Runs a small tree model, sorted through a proxy, into a CSV report and compares the bytes
 * written. The fixture fills the source model, the proxy orders it, the report table reads the
 * proxy, and the report function passes the table's cells to the writer. A predicate decides which
 * rows bring their children along, and the value mode decides between shown texts and raw values.
 * The last test asks the table directly, addressing rows by their path in the proxy's order.
 */
#include "console/ReportTable.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>

#include <initializer_list>
#include <limits>

#include "console/ReportingCSV.h"

namespace GUI {
namespace {

// Cells store their raw value under this role and the tables are built with the same one; with
// different roles a raw export would find only texts.
constexpr int RawRole = Qt::UserRole + 1;

// Without a raw value the role is left unset, so reading it gives an invalid variant. That is how
// a cell like "-" or a name keeps its text in a raw export. The item belongs to the model once its
// row is appended.
QStandardItem* Cell(const QString& text, const QVariant& raw = {}) {
  auto* item = new QStandardItem(text);
  if (raw.isValid()) item->setData(raw, RawRole);
  return item;
}

// Each line gets its CR LF, the last one too, so an empty string in the list stands for a blank
// line.
QByteArray Lines(std::initializer_list<const char*> lines) {
  QByteArray out;
  for (const char* line : lines) out += QByteArray(line) + "\r\n";
  return out;
}

// Two rules with a stream each, sorted by name through a proxy as a view sorts them; only the rule
// "Web" is expanded.
class ModelReportTable : public ::testing::Test {
protected:
  void SetUp() override {
    Model.setHorizontalHeaderLabels({"Rule Name", "Received", "Rate", "Total"});
    // The raw values differ in type on purpose of coverage: signed, floating point, and the
    // largest unsigned 64-bit number, which a signed conversion would spoil.
    QList<QStandardItem*> web{Cell("Web"), Cell("1.5 kB", qint64(1500)), Cell("12.5 kB/s", 12.5),
                              Cell("16 EB", std::numeric_limits<quint64>::max())};
    // Children hang on the item in column 0, where the model looks for a row's subtree.
    web[0]->appendRow({Cell("10.0.0.1"), Cell("1000 B", qint64(1000)), Cell("0 B/s", 0.0), Cell("1 kB", 1024u)});
    // This rule is appended second but "007" sorts before "Web", so the proxy's order differs from
    // the source's: 007 is row 0 and Web row 1.
    QList<QStandardItem*> other{Cell("007"), Cell("2 kB", qint64(2048)), Cell("-"), Cell("2 kB", qint64(2048))};
    other[0]->appendRow({Cell("10.0.0.2"), Cell("2 kB", qint64(2048)), Cell("-"), Cell("2 kB")});
    Model.appendRow(web);
    Model.appendRow(other);
    Proxy.setSourceModel(&Model);
    Proxy.sort(0);
  }

  // The writer works on the open buffer, and Finish comes before the bytes are taken.
  QByteArray Exported(TReportValues values) {
    // The view asks about its own (proxy) indexes.
    TModelReportTable table(Proxy, RawRole, [this](const QModelIndex& index) {
      return index.model() == &Proxy && index.data().toString() == "Web";
    });
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    TCSVReportWriter writer(buffer, TCSVOptions{TCSVEncoding::ceANSI, QLatin1Char(','), {}});
    WriteReport(table, writer, "Usage", values);
    writer.Finish();
    return buffer.data();
  }

  QStandardItemModel Model;
  QSortFilterProxyModel Proxy;
};

// An expanded row is written first among its siblings' cells, then its name once more as a caption
// over its children. One blank line ends the children, the other ends the outer rows. The stream
// of 007 is absent because that row is not expanded.
TEST_F(ModelReportTable, ExportsTheViewsOrderAndExpandedRowsWithTextsAsShown) {
  // A name that looks like a number keeps its form.
  EXPECT_EQ(Exported(TReportValues::rvDisplayed), Lines({"Usage",
                                                         "\"Rule Name\",\"Received\",\"Rate\",\"Total\"",
                                                         "007,\"2 kB\",-,\"2 kB\"",
                                                         "Web,\"1.5 kB\",\"12.5 kB/s\",\"16 EB\"",
                                                         "Web",
                                                         "10.0.0.1,\"1000 B\",\"0 B/s\",\"1 kB\"",
                                                         "",
                                                         ""}));
}

// The "-" has no raw value and stays as text, as do the names; 16 EB comes out as the full
// 18446744073709551615.
TEST_F(ModelReportTable, RawValuesReplaceTextsWhereCellsHaveThem) {
  EXPECT_EQ(Exported(TReportValues::rvRaw), Lines({"Usage",
                                                   "\"Rule Name\",\"Received\",\"Rate\",\"Total\"",
                                                   "007,2048,-,2048",
                                                   "Web,1500,12.5,18446744073709551615",
                                                   "Web",
                                                   "10.0.0.1,1000,0,1024",
                                                   "",
                                                   ""}));
}

TEST_F(ModelReportTable, AddressesRowsByPathInTheViewsModel) {
  TModelReportTable table(Proxy, RawRole);
  EXPECT_EQ(table.ColumnCount(), 4);
  EXPECT_EQ(table.Heading(3), "Total");
  EXPECT_EQ(table.RowCount({}), 2);
  // The path {1} is the proxy's second row, Web, which has one child; {1, 0} below is that child,
  // and the column is passed separately.
  EXPECT_EQ(table.RowCount({1}), 1);
  EXPECT_EQ(table.Text({1, 0}, 1), "1000 B");
  EXPECT_EQ(table.Value({1, 0}, 1), QVariant(qint64(1000)));
  // Row 0 is "007", whose name cell was made without a raw value.
  EXPECT_FALSE(table.Value({0}, 0).isValid());
  EXPECT_FALSE(table.ChildrenShown({1}));  // no predicate: nothing expanded
}

}  // namespace
}  // namespace GUI
