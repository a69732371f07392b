#pragma once
// Comma-separated values: the headings line, then one line per row. The encoding and the delimiter
// are settings of the caller; the console leaves both at their defaults (the system's encoding
// without a signature, the user's list separator).

#include <QChar>
#include <QLocale>
#include <QStringConverter>

#include <memory>

#include "console/Reporting.h"

namespace GUI {

enum class TCSVEncoding {
  ceANSI,     // the system's encoding (UTF-8 on Linux), no signature
  ceUTF8,     // with its signature
  ceUTF16LE,  // with its signature
};

struct TCSVOptions {
  TCSVEncoding Encoding = TCSVEncoding::ceANSI;
  // None: the list separator of Locale.
  QChar Delimiter;
  QLocale Locale;
};

// The list separator of a locale: a semicolon where the decimal separator is a comma, so that
// numbers with a decimal comma stay one field; a comma elsewhere.
QChar ListSeparator(const QLocale& locale);

class TCSVReportWriter : public TReportWriter {
public:
  // Raises EReportError for a delimiter that would make the file unreadable (a double quote, CR or
  // LF).
  explicit TCSVReportWriter(QIODevice& stream, const TCSVOptions& options = {});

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

  // A value as one field: in double quotes, with its double quotes doubled, when it holds a blank,
  // a double quote, the delimiter, CR or LF; otherwise as it is.
  static QString Field(const QString& value, QChar delimiter);

private:
  QChar FDelimiter;
  std::unique_ptr<TBOMStreamWriter> FTextWriter;
  TReportState FState;
};

}  // namespace GUI
