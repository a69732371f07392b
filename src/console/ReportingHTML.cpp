/*
 * Writes a report as one HTML document, a table per group. Constructing the writer puts out the
 * head and leaves html and body on the tag stack; feeding then pushes and pops table, row and cell
 * tags above them. FState checks each step before a tag is touched, which keeps the two stacks in
 * line, since CloseTag closes whatever is innermost. Finishing closes all that is left.
 */
#include "console/ReportingHTML.h"

#include <algorithm>

namespace GUI {

THTMLWriter::THTMLWriter(QIODevice& stream, const QString& title)
    : TTagStreamWriter(stream, QStringConverter::Utf8) {
  WriteLine(QStringLiteral("<!DOCTYPE html>"));
  OpenTag(QStringLiteral("html"));
  OpenTag(QStringLiteral("head"));
  AddClosedTag(QStringLiteral("meta"), QStringLiteral("charset=\"UTF-8\""));
  AddText(QStringLiteral("title"), title);
  // AddText escapes the style sheet as well. These rules hold none of the five markup characters
  // and pass unchanged, but a selector with > would not, as browsers do not decode entities inside
  // style.
  AddText(QStringLiteral("style"), QStringLiteral("th { background-color: gold; }\r\n"
                                                  "td { background-color: lightyellow; padding: 10px; }\r\n"
                                                  ".sum {font-weight: bold; }\r\n"
                                                  "table { border-spacing: 2px; }"));
  CloseTag();
  OpenTag(QStringLiteral("body"));
}

THTMLReportWriter::THTMLReportWriter(QIODevice& stream, const QString& title)
    : FHTMLWriter(std::make_unique<THTMLWriter>(stream, title)) {}

THTMLReportWriter::~THTMLReportWriter() {
  // An exception leaving a destructor would end the program. After an earlier Finish, even one
  // that raised, this call writes nothing. The device has to outlive the writer, because closing
  // tags may be written here.
  try {
    Finish();
  } catch (...) {
    // A destructor cannot report it; Finish does.
  }
}

void THTMLReportWriter::NewGroup(const QString& id, const QString& caption) {
  // Depth and columns are read before OpenGroup, while they still describe the enclosing group.
  // Under 4 headings the cell spans 4; without headings the count is 0 and is raised to 1.
  const bool nested = FState.Depth() > 0;
  const int span = std::max<int>(1, static_cast<int>(FState.Columns().size()));
  FState.OpenGroup();
  if (nested) {
    FHTMLWriter->OpenTag(QStringLiteral("tr"));
    FHTMLWriter->OpenTag(QStringLiteral("td"), TTagStreamWriter::Attribute(QStringLiteral("colspan"),
                                                                           QString::number(span)));
  }
  FHTMLWriter->OpenTag(QStringLiteral("table"),
                       id.isEmpty() ? QString() : TTagStreamWriter::Attribute(QStringLiteral("id"), id));
  if (!caption.isEmpty()) FHTMLWriter->AddText(QStringLiteral("caption"), caption);
}

void THTMLReportWriter::EndGroup() {
  FState.CloseGroup();
  FHTMLWriter->CloseTag();  // table
  // The group is already off the stack, so a depth above 0 means it was opened inside another and
  // has its cell and row to close.
  if (FState.Depth() > 0) {
    FHTMLWriter->CloseTag();  // td
    FHTMLWriter->CloseTag();  // tr
  }
}

void THTMLReportWriter::NewRow() {
  FState.OpenRow(false);
  FHTMLWriter->OpenTag(QStringLiteral("tr"));
}

void THTMLReportWriter::EndRow() {
  FState.CloseRow(false);
  FHTMLWriter->CloseTag();
}

void THTMLReportWriter::NewTotal() {
  FState.OpenRow(true);
  FHTMLWriter->OpenTag(QStringLiteral("tr"), QStringLiteral("class=\"sum\""));
}

void THTMLReportWriter::EndTotal() {
  FState.CloseRow(true);
  FHTMLWriter->CloseTag();
}

void THTMLReportWriter::AddHeadings(const QStringList& headings) {
  // The heading row is not a row to FState; its tag is opened and closed within this call.
  FState.SetColumns(headings);
  FHTMLWriter->OpenTag(QStringLiteral("tr"));
  for (const QString& heading : headings) FHTMLWriter->AddText(QStringLiteral("th"), heading);
  FHTMLWriter->CloseTag();
}

void THTMLReportWriter::AddValue(const QString& value) {
  // The index is not needed here; the call counts the cell and raises when the row is full.
  FState.NextCell();
  FHTMLWriter->AddText(QStringLiteral("td"), value);
}

void THTMLReportWriter::Finish() {
  if (FState.Close()) FHTMLWriter->CloseAll();
}

}  // namespace GUI
