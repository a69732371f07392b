#pragma once
// XML (UTF-8, no signature): <root> holds a <table> per group, its <caption>, its <records> (one
// <record> per row, a group started inside it as a further <table>) and its <summary> (the total
// row). Cells are elements named after their column's heading.

#include <memory>

#include "console/Reporting.h"

namespace GUI {

// The declaration and the opened root element.
class TXMLWriter : public TTagStreamWriter {
public:
  explicit TXMLWriter(QIODevice& stream);
};

// A heading as the name of its cells' elements: lower-cased, blanks as "-". What would still be no
// XML name (headings are the user's to edit) is mended: a character a name may not hold becomes
// "_" (the colon too, as namespaces read it; beyond ASCII, anything but a letter, digit or mark of
// the basic plane), and a name that cannot start as it does is prefixed with "_"; an empty heading
// gives "_". Ordinary labels keep their plain form ("Rule Name" gives "rule-name").
QString XMLElementName(const QString& heading);

class TXMLReportWriter : public TReportWriter {
public:
  explicit TXMLReportWriter(QIODevice& stream);
  ~TXMLReportWriter() override;

  using TReportWriter::AddValue;
  void NewGroup(const QString& id, const QString& caption) override;
  void EndGroup() override;
  void NewRow() override;
  void EndRow() override;
  void NewTotal() override;
  void EndTotal() override;
  void AddHeadings(const QStringList& headings) override;
  void AddValue(const QString& value) override;
  bool WriteHumanReadable() const override { return false; }
  void Finish() override;

private:
  std::unique_ptr<TXMLWriter> FXMLWriter;
  TReportState FState;  // its columns are the element names
};

}  // namespace GUI
