/*
 * Writes each table as lines of delimited fields, straight to the device as they are fed. Each
 * feeding call passes through FState first, so one made out of order raises before any of its text
 * goes out. With nothing buffered, finishing only bars further calls.
 */
#include "console/ReportingCSV.h"

namespace GUI {

namespace {

QStringConverter::Encoding ConverterEncoding(TCSVEncoding encoding) {
  switch (encoding) {
    case TCSVEncoding::ceUTF8:
      return QStringConverter::Utf8;
    case TCSVEncoding::ceUTF16LE:
      return QStringConverter::Utf16LE;
    case TCSVEncoding::ceANSI:
      break;
  }
  // The system encoding has an empty preamble, so this choice yields a file without a signature.
  return QStringConverter::System;
}

QString Quoted(const QString& text) {
  QString doubled = text;
  // The inner quotes are doubled before the outer ones are added, or those would be doubled too:
  // 5" disk becomes "5"" disk".
  doubled.replace(QLatin1Char('"'), QLatin1String("\"\""));
  return QLatin1Char('"') + doubled + QLatin1Char('"');
}

}  // namespace

QChar ListSeparator(const QLocale& locale) {
  return locale.decimalPoint() == QLatin1String(",") ? QLatin1Char(';') : QLatin1Char(',');
}

TCSVReportWriter::TCSVReportWriter(QIODevice& stream, const TCSVOptions& options)
    : FDelimiter(options.Delimiter.isNull() ? ListSeparator(options.Locale) : options.Delimiter) {
  // Tested on the resolved delimiter and before the text writer exists, so a refused one leaves no
  // signature on the device.
  if (FDelimiter == QLatin1Char('"') || FDelimiter == QLatin1Char('\r') || FDelimiter == QLatin1Char('\n'))
    throw EReportError("A double quote or a line break cannot separate values");
  FTextWriter = std::make_unique<TBOMStreamWriter>(stream, ConverterEncoding(options.Encoding));
}

// The first special character settles it. With a semicolon as delimiter 1,5 stays bare and a;b is
// quoted; an empty value stays empty, without quotes.
QString TCSVReportWriter::Field(const QString& value, QChar delimiter) {
  for (QChar c : value)
    if (c == QLatin1Char(' ') || c == QLatin1Char('"') || c == delimiter || c == QLatin1Char('\r') ||
        c == QLatin1Char('\n'))
      return Quoted(value);
  return value;
}

void TCSVReportWriter::NewGroup(const QString&, const QString& caption) {
  FState.OpenGroup();
  // A caption is one field of a line of its own, so it is quoted like a value.
  if (FTextWriter->HoldsBytes() || !caption.isEmpty()) FTextWriter->WriteLine(Field(caption, FDelimiter));
}

void TCSVReportWriter::EndGroup() {
  FState.CloseGroup();
  FTextWriter->WriteLine();
}

// Nothing is written yet: the line before has already been ended, and the first value starts the
// new one.
void TCSVReportWriter::NewRow() { FState.OpenRow(false); }

void TCSVReportWriter::EndRow() {
  FState.CloseRow(false);
  FTextWriter->WriteLine();
}

void TCSVReportWriter::NewTotal() { FState.OpenRow(true); }

void TCSVReportWriter::EndTotal() {
  FState.CloseRow(true);
  FTextWriter->WriteLine();
}

void TCSVReportWriter::AddHeadings(const QStringList& headings) {
  FState.SetColumns(headings);
  QString line;
  for (qsizetype i = 0; i < headings.size(); ++i) {
    if (i > 0) line += FDelimiter;
    line += Quoted(headings[i]);
  }
  FTextWriter->WriteLine(line);
}

void TCSVReportWriter::AddValue(const QString& value) {
  const int column = FState.NextCell();
  QString field = Field(value, FDelimiter);
  // The delimiter follows a field instead of preceding it: of 3 columns, 0 and 1 get one and 2
  // does not.
  if (column + 1 < FState.Columns().size()) field += FDelimiter;
  FTextWriter->Write(field);
}

// Every line is complete once written.
void TCSVReportWriter::Finish() { FState.Close(); }

}  // namespace GUI
