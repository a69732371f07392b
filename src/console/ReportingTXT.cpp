#include "console/ReportingTXT.h"

#include <algorithm>

namespace GUI {

namespace {

// A cell or caption on one line: a line break or other control inside it would break the table.
QString OneLine(const QString& text) {
  QString line = text;
  for (QChar& c : line) {
    const char16_t u = c.unicode();
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029) c = QLatin1Char(' ');
  }
  return line;
}

QStringList OneLine(const QStringList& texts) {
  QStringList lines;
  lines.reserve(texts.size());
  for (const QString& text : texts) lines << OneLine(text);
  return lines;
}

}  // namespace

TTextReportWriter::TTextReportWriter(QIODevice& stream)
    : FTextWriter(std::make_unique<TBOMStreamWriter>(stream, QStringConverter::Utf8)) {}

TTextReportWriter::~TTextReportWriter() {
  try {
    Finish();
  } catch (...) {
    // A destructor cannot report it; Finish does.
  }
}

void TTextReportWriter::NewGroup(const QString&, const QString& caption) {
  const bool nested = FState.Depth() > 0;
  FState.OpenGroup();
  // The signature counts as content, so even an empty caption has its line.
  if (nested)
    FLines.emplace_back(std::in_place_type<TCaption>, OneLine(caption));
  else if (FTextWriter->HoldsBytes() || !caption.isEmpty())
    FTextWriter->WriteLine(OneLine(caption));
}

void TTextReportWriter::EndGroup() {
  const TReportState::TGroup group = FState.CloseGroup();
  if (FState.Depth() == 0) {
    WriteTable();
    FHeadings.clear();
  } else if (group.OwnColumns) {
    WriteTable();
    // The enclosing table's headings come again only when rows of it follow.
    FHeadings = OneLine(FState.Columns());
    FHeadingsWritten = true;
  }
}

void TTextReportWriter::NewRow() {
  FState.OpenRow(false);
  FLines.emplace_back(std::in_place_type<TCells>);
}

void TTextReportWriter::EndRow() { FState.CloseRow(false); }

void TTextReportWriter::NewTotal() {
  FState.OpenRow(true);
  FLines.emplace_back(std::in_place_type<TCells>);
}

void TTextReportWriter::EndTotal() { FState.CloseRow(true); }

void TTextReportWriter::AddHeadings(const QStringList& headings) {
  FState.SetColumns(headings);
  // The enclosing table's rows so far keep its own headings.
  if (!FLines.empty()) WriteTable();
  FHeadings = OneLine(headings);
  FHeadingsWritten = false;
}

void TTextReportWriter::AddValue(const QString& value) {
  FState.NextCell();
  std::get<TCells>(FLines.back()) << OneLine(value);
}

void TTextReportWriter::WriteTable() {
  if (FLines.empty() && (FHeadings.isEmpty() || FHeadingsWritten)) return;
  std::vector<qsizetype> widths(FHeadings.size(), 0);
  for (qsizetype c = 0; c < FHeadings.size(); ++c) widths[c] = FHeadings[c].size();
  for (const auto& line : FLines)
    if (const TCells* cells = std::get_if<TCells>(&line))
      for (qsizetype c = 0; c < cells->size() && c < qsizetype(widths.size()); ++c)
        widths[c] = std::max(widths[c], (*cells)[c].size());

  // A row with fewer cells than columns is padded with empty ones, so later columns stay in place.
  const auto writeCells = [&](const QStringList& cells) {
    QString text;
    for (size_t c = 0; c < widths.size(); ++c) {
      const QString cell = qsizetype(c) < cells.size() ? cells[c] : QString();
      text += cell.rightJustified(widths[c] + (c > 0 ? 1 : 0), QLatin1Char(' '));
    }
    FTextWriter->WriteLine(text);
  };

  if (!FHeadings.isEmpty()) {
    writeCells(FHeadings);
    QString rule;
    for (size_t c = 0; c < widths.size(); ++c) {
      if (c > 0) rule += QLatin1Char(' ');
      rule += QString(widths[c], QLatin1Char('='));
    }
    FTextWriter->WriteLine(rule);
    FHeadingsWritten = true;
  }
  for (const auto& line : FLines) {
    if (const TCaption* caption = std::get_if<TCaption>(&line))
      FTextWriter->WriteLine(*caption);
    else
      writeCells(std::get<TCells>(line));
  }
  FLines.clear();
}

void TTextReportWriter::Finish() {
  if (FState.Close()) WriteTable();
}

}  // namespace GUI
