#pragma once
// Plain text (UTF-8 with its signature): a group's caption line, then its table with every column
// right-aligned, the headings underlined with "=", columns one blank apart. A table is buffered
// until its group ends, since every row's padding depends on the widest cell of its column.
//
// A group started inside another one (a tree's expanded children) joins the enclosing table: its
// caption line and then its rows, under the same headings and in the same widths, at the place
// where it was fed. A nested group with headings of its own is a table of its own there: what the
// enclosing table held so far is written first, and its later rows follow under its headings
// again.

#include <memory>
#include <variant>
#include <vector>

#include "console/Reporting.h"

namespace GUI {

class TTextReportWriter : public TReportWriter {
public:
  explicit TTextReportWriter(QIODevice& stream);
  ~TTextReportWriter() override;

  using TReportWriter::AddValue;
  void NewGroup(const QString& id, const QString& caption) override;
  void EndGroup() override;
  void NewRow() override;
  void EndRow() override;
  void NewTotal() override;
  void EndTotal() override;
  void AddHeadings(const QStringList& headings) override;
  void AddValue(const QString& value) override;
  bool WriteHumanReadable() const override { return true; }
  // Writes what is still buffered.
  void Finish() override;

private:
  using TCaption = QString;
  using TCells = QStringList;

  // Writes the buffered table and empties its lines; its headings stay. Headings without rows are
  // written only once.
  void WriteTable();

  std::unique_ptr<TBOMStreamWriter> FTextWriter;
  TReportState FState;
  QStringList FHeadings;                                // of the buffered table
  bool FHeadingsWritten = false;
  std::vector<std::variant<TCaption, TCells>> FLines;  // caption lines of nested groups, rows
};

}  // namespace GUI
