#pragma once
// HTML: one document (UTF-8, no signature) with a styled table per group. A group started inside
// another one is a table inside a cell spanning the enclosing table's row, so that browsers show it
// where it was fed rather than moving it out of the table.

#include <memory>

#include "console/Reporting.h"

namespace GUI {

// The document's beginning up to the opened body; the title is escaped.
class THTMLWriter : public TTagStreamWriter {
public:
  THTMLWriter(QIODevice& stream, const QString& title);
};

class THTMLReportWriter : public TReportWriter {
public:
  // The title is the document's (what a browser shows on its tab); the export passes the product
  // name.
  explicit THTMLReportWriter(QIODevice& stream, const QString& title = {});
  ~THTMLReportWriter() override;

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
  void Finish() override;

private:
  std::unique_ptr<THTMLWriter> FHTMLWriter;
  TReportState FState;
};

}  // namespace GUI
