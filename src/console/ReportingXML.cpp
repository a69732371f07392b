#include "console/ReportingXML.h"

namespace GUI {

TXMLWriter::TXMLWriter(QIODevice& stream) : TTagStreamWriter(stream, QStringConverter::Utf8) {
  WriteLine(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  OpenTag(QStringLiteral("root"));
}

namespace {

// The characters a name may start with or hold under the fifth edition of XML 1.0, without the
// colon. Readers that still follow the older edition take fewer characters beyond ASCII (its letter
// tables), so beyond ASCII only letters (digits and marks after the start) of the basic plane are
// kept: every reader takes those.
bool InFifthEditionStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD);
}

bool InFifthEditionName(char32_t c) {
  return InFifthEditionStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool IsNameStartChar(QChar c) {
  if (c.unicode() < 0x80) return InFifthEditionStart(c.unicode());
  return InFifthEditionStart(c.unicode()) && c.isLetter();
}

bool IsNameChar(QChar c) {
  if (c.unicode() < 0x80) return InFifthEditionName(c.unicode());
  return InFifthEditionName(c.unicode()) && (c.isLetterOrNumber() || c.isMark());
}

}  // namespace

QString XMLElementName(const QString& heading) {
  QString plain = heading.toLower();
  plain.replace(QLatin1Char(' '), QLatin1Char('-'));
  QString name;
  name.reserve(plain.size() + 1);
  // A surrogate is no character of the basic plane, so each half of a pair becomes "_".
  for (QChar c : plain) {
    if (!IsNameChar(c)) {
      name += QLatin1Char('_');
    } else {
      if (name.isEmpty() && !IsNameStartChar(c)) name += QLatin1Char('_');
      name += c;
    }
  }
  return name.isEmpty() ? QStringLiteral("_") : name;
}

TXMLReportWriter::TXMLReportWriter(QIODevice& stream) : FXMLWriter(std::make_unique<TXMLWriter>(stream)) {}

TXMLReportWriter::~TXMLReportWriter() {
  try {
    Finish();
  } catch (...) {
    // A destructor cannot report it; Finish does.
  }
}

void TXMLReportWriter::NewGroup(const QString& id, const QString& caption) {
  FState.OpenGroup();
  FXMLWriter->OpenTag(QStringLiteral("table"),
                      id.isEmpty() ? QString() : TTagStreamWriter::Attribute(QStringLiteral("id"), id));
  if (!caption.isEmpty()) FXMLWriter->AddText(QStringLiteral("caption"), caption);
  FXMLWriter->OpenTag(QStringLiteral("records"));
}

void TXMLReportWriter::EndGroup() {
  const TReportState::TGroup group = FState.CloseGroup();
  if (!group.TotalWritten) FXMLWriter->CloseTag();  // records
  FXMLWriter->CloseTag();                           // table
}

void TXMLReportWriter::NewRow() {
  FState.OpenRow(false);
  FXMLWriter->OpenTag(QStringLiteral("record"));
}

void TXMLReportWriter::EndRow() {
  FState.CloseRow(false);
  FXMLWriter->CloseTag();
}

void TXMLReportWriter::NewTotal() {
  FState.OpenRow(true);
  FXMLWriter->CloseTag();  // records
  FXMLWriter->OpenTag(QStringLiteral("summary"));
}

void TXMLReportWriter::EndTotal() {
  FState.CloseRow(true);
  FXMLWriter->CloseTag();
}

void TXMLReportWriter::AddHeadings(const QStringList& headings) {
  QStringList names;
  names.reserve(headings.size());
  for (const QString& heading : headings) names << XMLElementName(heading);
  FState.SetColumns(names);
}

void TXMLReportWriter::AddValue(const QString& value) {
  const int column = FState.NextCell();
  FXMLWriter->AddText(FState.Columns()[column], value);
}

void TXMLReportWriter::Finish() {
  if (FState.Close()) FXMLWriter->CloseAll();
}

}  // namespace GUI
