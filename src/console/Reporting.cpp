/*
 * Encodes text onto a device the caller owns and checks the order in which a report is fed. Text
 * goes from Write through the surrogate repair and the encoder to WriteBytes, which also takes the
 * signature, so a failed write raises in one place. The tag writer builds lines on top of this and
 * keeps a stack of open tags. TReportState writes nothing; a step of it that raises leaves the
 * state as it was.
 */
#include "console/Reporting.h"

namespace GUI {

TStreamWriter::TStreamWriter(QIODevice& stream, QStringConverter::Encoding encoding)
    // Stateless: a lone surrogate at the end of one text must not join the start of the next.
    : FStream(stream), FEncoder(encoding, QStringConverter::Flag::Stateless) {
  // The position decides, not the size: a file opened at its end for appending counts as holding
  // bytes. A sequential device, such as a pipe, counts as empty.
  FHeldBytes = !stream.isSequential() && stream.pos() > 0;
}

namespace {

// The text with every lone surrogate as U+FFFD: the UTF-8 encoder replaces them itself, but the
// UTF-16 one would copy them into the file, which no reader then decodes.
QString WithoutLoneSurrogates(const QString& text) {
  QString out = text;
  // One unit replaces one unit, so the length stays fixed. In D83D DE00 0041 D83D the pair is
  // stepped over whole, the letter stays, and the last unit, having no partner, becomes FFFD.
  for (qsizetype i = 0; i < out.size(); ++i) {
    if (out[i].isHighSurrogate() && i + 1 < out.size() && out[i + 1].isLowSurrogate())
      ++i;
    else if (out[i].isSurrogate())
      out[i] = QChar(QChar::ReplacementCharacter);
  }
  return out;
}

}  // namespace

void TStreamWriter::Write(const QString& text) {
  if (text.isEmpty()) return;
  WriteBytes(FEncoder.encode(WithoutLoneSurrogates(text)));
}

void TStreamWriter::WriteLine(const QString& text) {
  Write(text);
  WriteLine();
}

void TStreamWriter::WriteBytes(const QByteArray& bytes) {
  if (bytes.isEmpty()) return;
  // An error gives -1 and a short write a smaller count; both differ from the size and raise.
  if (FStream.write(bytes) != bytes.size())
    throw EReportError("Cannot write the report: " + FStream.errorString().toStdString());
  FWritten = true;
}

QByteArray Preamble(QStringConverter::Encoding encoding) {
  switch (encoding) {
    case QStringConverter::Utf8:
      return QByteArray("\xEF\xBB\xBF", 3);
    case QStringConverter::Utf16LE:
      return QByteArray("\xFF\xFE", 2);
    case QStringConverter::Utf16BE:
      return QByteArray("\xFE\xFF", 2);
    case QStringConverter::Utf16:
      // Without a stated byte order the encoder uses the machine's own, so the signature has to
      // follow it.
      return QSysInfo::ByteOrder == QSysInfo::LittleEndian ? Preamble(QStringConverter::Utf16LE)
                                                           : Preamble(QStringConverter::Utf16BE);
    case QStringConverter::Utf32LE:
      // The explicit length keeps the zero bytes, at which a scan for the literal's end would
      // stop.
      return QByteArray("\xFF\xFE\x00\x00", 4);
    case QStringConverter::Utf32BE:
      return QByteArray("\x00\x00\xFE\xFF", 4);
    case QStringConverter::Utf32:
      return QSysInfo::ByteOrder == QSysInfo::LittleEndian ? Preamble(QStringConverter::Utf32LE)
                                                           : Preamble(QStringConverter::Utf32BE);
    case QStringConverter::Latin1:
    case QStringConverter::System:
      return {};
  }
  return {};
}

TBOMStreamWriter::TBOMStreamWriter(QIODevice& stream, QStringConverter::Encoding encoding)
    : TStreamWriter(stream, encoding) {
  if (!stream.isSequential() && stream.pos() == 0) WriteBytes(Preamble(encoding));
}

// --- Tagged text -------------------------------------------------------------------------------

namespace {

// Characters a document may hold (XML 1.0's Char production), surrogates judged in pairs by the
// caller. HTML forbids the same controls.
bool IsDocumentChar(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

// Reads text and appends to out, so the ampersand of an inserted entity is not escaped again: a&b
// grows from 3 units to 7. Callers pass raw text, as text escaped beforehand would be escaped
// twice.
QString TTagStreamWriter::Escape(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // Both halves are copied together, because the default branch judges a single unit and would
    // turn each half into U+FFFD.
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      out += c;
      out += text[++i];
      continue;
    }
    switch (c.unicode()) {
      case '"':
        out += QLatin1String("&quot;");
        break;
      case '&':
        out += QLatin1String("&amp;");
        break;
      case '\'':
        out += QLatin1String("&apos;");
        break;
      case '<':
        out += QLatin1String("&lt;");
        break;
      case '>':
        out += QLatin1String("&gt;");
        break;
      default:
        out += IsDocumentChar(c.unicode()) ? c : QChar(QChar::ReplacementCharacter);
    }
  }
  return out;
}

QString TTagStreamWriter::Attribute(const QString& name, const QString& value) {
  return name + QLatin1String("=\"") + Escape(value) + QLatin1Char('"');
}

QString TTagStreamWriter::StartTag(const QString& tag, const QString& attributes) const {
  QString line = Indent() + QLatin1Char('<') + tag;
  if (!attributes.isEmpty()) line += QLatin1Char(' ') + attributes;
  return line + QLatin1Char('>');
}

void TTagStreamWriter::OpenTag(const QString& tag, const QString& attributes) {
  // The line is built before the push, so the tag is indented by its parents alone. With two tags
  // open it gets two blanks, and CloseTag, which pops first, gives the closing line the same two.
  WriteLine(StartTag(tag, attributes));
  FTags.push_back(tag);
}

void TTagStreamWriter::AddClosedTag(const QString& tag, const QString& attributes) {
  WriteLine(StartTag(tag, attributes));
}

void TTagStreamWriter::AddText(const QString& tag, const QString& text, const QString& attributes) {
  WriteLine(StartTag(tag, attributes) + Escape(text) + QLatin1String("</") + tag + QLatin1Char('>'));
}

void TTagStreamWriter::CloseTag() {
  if (FTags.empty()) throw EReportError("No open tag to close");
  // Copied, since popping destroys the string back() refers to. The pop precedes the write, so the
  // stack shrinks even when the device fails.
  const QString tag = FTags.back();
  FTags.pop_back();
  WriteLine(Indent() + QLatin1String("</") + tag + QLatin1Char('>'));
}

void TTagStreamWriter::CloseAll() {
  while (!FTags.empty()) CloseTag();
}

// --- Feeding order -----------------------------------------------------------------------------

void TReportState::OpenGroup() {
  CheckOpen();
  if (FRowOpen) throw EReportError("A group starts between rows, not inside one");
  if (!FGroups.empty() && FGroups.back().TotalWritten)
    throw EReportError("Nothing but the end of the group follows its total row");
  TGroup group;
  // A copy, so headings the inner group sets later leave the outer group's columns alone.
  if (!FGroups.empty()) group.Columns = FGroups.back().Columns;
  FGroups.push_back(std::move(group));
}

TReportState::TGroup TReportState::CloseGroup() {
  CheckOpen();
  if (FGroups.empty()) throw EReportError("No open group to end");
  if (FRowOpen) throw EReportError("A row of the group is still open");
  TGroup group = std::move(FGroups.back());
  FGroups.pop_back();
  return group;
}

void TReportState::SetColumns(const QStringList& columns) {
  CheckOpen();
  if (FGroups.empty()) throw EReportError("Headings belong to a group");
  if (FRowOpen) throw EReportError("Headings come before the rows");
  FGroups.back().Columns = columns;
  FGroups.back().OwnColumns = true;
}

void TReportState::OpenRow(bool total) {
  CheckOpen();
  if (FGroups.empty()) throw EReportError("A row belongs to a group");
  if (FRowOpen) throw EReportError("The previous row is still open");
  if (FGroups.back().TotalWritten)
    throw EReportError("Nothing but the end of the group follows its total row");
  FRowOpen = true;
  FRowIsTotal = total;
  FCells = 0;
  // Set on opening, not on closing, so it already holds when the total row ends and bars further
  // rows and inner groups.
  if (total) FGroups.back().TotalWritten = true;
}

void TReportState::CloseRow(bool total) {
  CheckOpen();
  if (!FRowOpen || FRowIsTotal != total)
    throw EReportError(total ? "No open total row to end" : "No open row to end");
  FRowOpen = false;
}

int TReportState::NextCell() {
  CheckOpen();
  if (!FRowOpen) throw EReportError("A value belongs to a row");
  // With 3 columns the calls return 0, 1 and 2, and the fourth raises. A group with no headings,
  // own or inherited, has 0 columns, so its first value raises.
  if (FCells >= Columns().size())
    throw EReportError(General::Format("A row holds more values than the %d columns of its table",
                                       static_cast<int>(Columns().size())));
  return FCells++;
}

// Rows and groups still open do not prevent closing. The result lets a writer complete its file
// once, however often it is finished.
bool TReportState::Close() {
  if (FClosed) return false;
  FClosed = true;
  return true;
}

void TReportState::CheckOpen() const {
  if (FClosed) throw EReportError("The report is finished");
}

// The reference may point into the group stack, so opening or closing a group can invalidate it.
// The static list gives the empty case an object that outlives the call.
const QStringList& TReportState::Columns() const {
  static const QStringList none;
  return FGroups.empty() ? none : FGroups.back().Columns;
}

}  // namespace GUI
