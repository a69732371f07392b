/*
 * Turns report events into one JSON document through two layers. TJsonWriter keeps a stack of open
 * containers and derives commas, indentation and the permitted kind of element from it.
 * TJSONReportWriter maps groups, rows, totals and cells onto objects and arrays, passing an event
 * to FState before anything is written for it. The column keys are held in FState too, so headings
 * have to be set before the cells that use them. Finish closes what is still open, and the
 * destructor calls it as well.
 */
#include "console/ReportingJSON.h"

#include <string>

namespace GUI {

TJsonWriter::TJsonWriter(QIODevice& stream) : TStreamWriter(stream, QStringConverter::Utf8) {}

QString TJsonWriter::Quoted(const QString& text) {
  static const char hex[] = "0123456789abcdef";
  QString out;
  out.reserve(text.size() + 2);
  out += QLatin1Char('"');
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // A complete pair is copied as two units and the index moves past the second, so only an
    // unpaired half gets as far as the replacement in the default branch.
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      out += c;
      out += text[++i];
      continue;
    }
    switch (c.unicode()) {
      case '"':
        out += QLatin1String("\\\"");
        break;
      case '\\':
        out += QLatin1String("\\\\");
        break;
      case '\b':
        out += QLatin1String("\\b");
        break;
      case '\f':
        out += QLatin1String("\\f");
        break;
      case '\n':
        out += QLatin1String("\\n");
        break;
      case '\r':
        out += QLatin1String("\\r");
        break;
      case '\t':
        out += QLatin1String("\\t");
        break;
      default:
        if (c.unicode() < 0x20) {
          out += QLatin1String("\\u00");
          out += QLatin1Char(hex[c.unicode() >> 4]);
          out += QLatin1Char(hex[c.unicode() & 0xF]);
        } else if (c.isSurrogate()) {
          out += QChar(QChar::ReplacementCharacter);
        } else {
          out += c;
        }
    }
  }
  out += QLatin1Char('"');
  return out;
}

void TJsonWriter::BeginElement(const QString& key) {
  if (FStack.empty()) {
    // The flag stays set once the outermost container has closed, so a second top-level element
    // raises instead of following the first.
    if (FDocumentWritten) throw EReportError("A JSON document holds one top-level element");
    if (!key.isEmpty()) throw EReportError("Only the members of an object have keys");
    return;
  }
  TContainer& container = FStack.back();
  const bool inObject = container.ContainerType == TContainerType::ctObject;
  if (!inObject && !key.isEmpty()) throw EReportError("Only the members of an object have keys");
  // The comma goes before an element because nothing tells here whether another one will follow;
  // the last element thus has no trailing comma.
  if (!container.FirstElement) Write(QStringLiteral(",\r\n"));
  container.FirstElement = false;
  Write(Indent());
  if (inObject) Write(Quoted(key) + QLatin1String(": "));
}

void TJsonWriter::OpenObject(const QString& key) {
  // Must run before the push: the key, comma and indentation belong to the enclosing container,
  // not to the new one.
  BeginElement(key);
  WriteLine(QStringLiteral("{"));
  FStack.push_back({true, TContainerType::ctObject});
}

void TJsonWriter::OpenArray(const QString& key) {
  // Tested ahead of BeginElement, which would already have written a comma and indentation by the
  // time of the raise.
  if (!FStack.empty() && FStack.back().ContainerType == TContainerType::ctArray)
    throw EReportError("Arrays can only contain objects");
  BeginElement(key);
  WriteLine(QStringLiteral("["));
  FStack.push_back({true, TContainerType::ctArray});
}

void TJsonWriter::WriteValue(const QString& key, const QString& value) {
  if (FStack.empty()) throw EReportError("No open container to write a value.");
  if (FStack.back().ContainerType == TContainerType::ctArray)
    throw EReportError("Values can only be written within an object.");
  BeginElement(key);
  const std::string utf8 = value.toStdString();
  int64_t signedValue;
  uint64_t unsignedValue;
  // The signed attempt comes first and covers negatives. 9223372036854775808, one above the signed
  // maximum, goes through the unsigned branch, and 18446744073709551616 fits neither and is
  // quoted.
  if (General::TryStrToInt64(utf8, signedValue))
    Write(QString::number(signedValue));
  else if (General::TryStrToUInt64(utf8, unsignedValue))
    Write(QString::number(unsignedValue));
  else
    Write(Quoted(value));
}

void TJsonWriter::CloseCurrent() {
  if (FStack.empty()) throw EReportError("No open array or object to close");
  const TContainerType type = FStack.back().ContainerType;
  // Popped before Indent is called, so the bracket lines up with the line that opened the
  // container: "tables" is written at depth 1, and so is its closing bracket.
  FStack.pop_back();
  // Elements do not end their own line, so the last one's is ended here.
  WriteLine();
  Write(Indent() + (type == TContainerType::ctObject ? QLatin1Char('}') : QLatin1Char(']')));
  if (FStack.empty()) FDocumentWritten = true;
}

void TJsonWriter::CloseAll() {
  while (!FStack.empty()) CloseCurrent();
}

QString JSONKey(const QString& heading) {
  QString key = heading.toLower();
  key.replace(QLatin1Char(' '), QLatin1Char('-'));
  return key;
}

QStringList JSONKeys(const QStringList& headings) {
  QStringList keys;
  keys.reserve(headings.size());
  for (const QString& heading : headings) {
    // The suffix is added to the plain key, and the result depends on order: "Total", "Total",
    // "Total 2" give "total", "total-2", "total-2-2".
    const QString plain = JSONKey(heading);
    QString key = plain;
    for (int n = 2; keys.contains(key); ++n)
      key = plain + QLatin1Char('-') + QString::number(n);
    keys << key;
  }
  return keys;
}

// Both containers opened here stay open until Finish; groups become elements of the array.
TJSONReportWriter::TJSONReportWriter(QIODevice& stream) : FJSONWriter(std::make_unique<TJsonWriter>(stream)) {
  FJSONWriter->OpenObject();
  FJSONWriter->OpenArray(QStringLiteral("tables"));
}

TJSONReportWriter::~TJSONReportWriter() {
  try {
    Finish();
  } catch (...) {
    // A destructor cannot report it; Finish does.
  }
}

void TJSONReportWriter::NewGroup(const QString& id, const QString& caption) {
  FState.OpenGroup();
  FJSONWriter->OpenObject();
  if (!id.isEmpty()) FJSONWriter->WriteValue(QStringLiteral("id"), id);
  if (!caption.isEmpty()) FJSONWriter->WriteValue(QStringLiteral("caption"), caption);
  // Left open so that rows and nested groups can follow as its elements; NewTotal or else EndGroup
  // closes it.
  FJSONWriter->OpenArray(QStringLiteral("records"));
}

void TJSONReportWriter::EndGroup() {
  const TReportState::TGroup group = FState.CloseGroup();
  if (!group.TotalWritten) FJSONWriter->CloseCurrent();  // records
  FJSONWriter->CloseCurrent();                           // the group's object
}

void TJSONReportWriter::NewRow() {
  FState.OpenRow(false);
  FJSONWriter->OpenObject();
}

void TJSONReportWriter::EndRow() {
  FState.CloseRow(false);
  FJSONWriter->CloseCurrent();
}

void TJSONReportWriter::NewTotal() {
  FState.OpenRow(true);
  // The summary is a member of the group's object, so the array has to end first. EndGroup then
  // sees TotalWritten and closes one container fewer.
  FJSONWriter->CloseCurrent();  // records
  FJSONWriter->OpenObject(QStringLiteral("summary"));
}

void TJSONReportWriter::EndTotal() {
  FState.CloseRow(true);
  FJSONWriter->CloseCurrent();
}

void TJSONReportWriter::AddHeadings(const QStringList& headings) {
  FState.SetColumns(JSONKeys(headings));
}

void TJSONReportWriter::AddValue(const QString& value) {
  const int column = FState.NextCell();
  FJSONWriter->WriteValue(FState.Columns()[column], value);
}

void TJSONReportWriter::Finish() {
  // CloseAll also ends groups and rows left open, and does nothing on an empty stack, so the
  // destructor's call after an explicit Finish adds no brackets.
  if (FState.Close()) FJSONWriter->CloseAll();
}

}  // namespace GUI
