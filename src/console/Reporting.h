#pragma once
// Report writers turn a table (groups of rows under column headings, optionally with one total row)
// into a file: HTML, CSV, plain text, XML or JSON. A caller creates one writer on an open device,
// feeds it through TReportWriter and finishes it; the writers know nothing of rules or usage, the
// caller supplies every text.
//
// A table is fed as: NewGroup, AddHeadings, rows (NewRow, one AddValue per column, EndRow),
// optionally one total row (NewTotal, values, EndTotal), EndGroup. A group may start inside another
// one between rows; without headings of its own it takes those of the group around it. Feeding
// out of that order raises EReportError before anything of the wrong call is written.
//
// This unit holds the abstract writer and the text writers beneath the formats: lines end in CR LF
// everywhere, the encoding is chosen by the writer that creates them.

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringConverter>
#include <QStringList>

#include <cstdint>
#include <vector>

#include "general/SysUtils.h"

namespace GUI {

// A writer fed out of order, or misuse of a text writer.
PW_DECLARE_EXCEPTION(EReportError, General::Exception);

class TReportWriter {
public:
  virtual ~TReportWriter() = default;

  // Starts a table; id names it, caption titles it; either may be empty.
  virtual void NewGroup(const QString& id, const QString& caption) = 0;
  virtual void EndGroup() = 0;
  virtual void NewRow() = 0;
  virtual void EndRow() = 0;
  // The group's total row; nothing but EndGroup follows it in the group.
  virtual void NewTotal() = 0;
  virtual void EndTotal() = 0;
  virtual void AddHeadings(const QStringList& headings) = 0;
  // The next cell of the open row; a row may hold fewer cells than there are headings, never more.
  virtual void AddValue(const QString& value) = 0;
  void AddValue(int64_t value) { AddValue(QString::number(value)); }
  // Whether the format is meant for people (HTML and plain text) rather than programs.
  virtual bool WriteHumanReadable() const = 0;

  // Writes what completes the file (closing tags and brackets, a buffered table) and raises on a
  // write error. The destructor finishes an unfinished writer too, but cannot report an error, so
  // a caller that wants to know calls Finish first. Nothing may be fed after it.
  virtual void Finish() = 0;
};

// Writes text to a device it does not own, in one encoding; raises EReportError with the device's
// error when the device takes fewer bytes than given.
class TStreamWriter {
public:
  TStreamWriter(QIODevice& stream, QStringConverter::Encoding encoding);
  virtual ~TStreamWriter() = default;
  TStreamWriter(const TStreamWriter&) = delete;
  TStreamWriter& operator=(const TStreamWriter&) = delete;

  // The text's bytes in the encoding; nothing for an empty text.
  void Write(const QString& text);
  void WriteLine() { Write(QStringLiteral("\r\n")); }
  void WriteLine(const QString& text);
  // Whether the device held bytes before this writer, or anything has been written since.
  bool HoldsBytes() const { return FHeldBytes || FWritten; }

protected:
  void WriteBytes(const QByteArray& bytes);

private:
  QIODevice& FStream;
  QStringEncoder FEncoder;
  bool FHeldBytes = false;
  bool FWritten = false;
};

// The encoding's signature (byte order mark) as written at the start of a file; empty for the
// single-byte and system encodings.
QByteArray Preamble(QStringConverter::Encoding encoding);

// A stream writer that starts an empty device with the encoding's signature.
class TBOMStreamWriter : public TStreamWriter {
public:
  TBOMStreamWriter(QIODevice& stream, QStringConverter::Encoding encoding);
};

// Tagged text (HTML, XML), one element per line, each line indented by one blank per open tag.
// Texts are escaped; attribute texts are written as given, so a caller builds them with Attribute.
class TTagStreamWriter : public TStreamWriter {
public:
  using TStreamWriter::TStreamWriter;

  void OpenTag(const QString& tag, const QString& attributes = {});
  // An element without content, written without a closing slash (as HTML's void elements are).
  void AddClosedTag(const QString& tag, const QString& attributes = {});
  // A whole element on one line: opening tag, the escaped text, closing tag.
  void AddText(const QString& tag, const QString& text, const QString& attributes = {});
  void CloseTag();
  // Closes every open tag, innermost first.
  void CloseAll();
  int Depth() const { return static_cast<int>(FTags.size()); }

  // The text with the five markup characters as entities. A character that neither XML 1.0 nor
  // HTML lets a document hold (controls other than tab, LF and CR; lone surrogates; U+FFFE, U+FFFF)
  // becomes U+FFFD, since no reference could stand for it.
  static QString Escape(const QString& text);
  // name="value" with the value escaped as text.
  static QString Attribute(const QString& name, const QString& value);

private:
  QString Indent() const { return QString(Depth(), QLatin1Char(' ')); }
  QString StartTag(const QString& tag, const QString& attributes) const;

  std::vector<QString> FTags;
};

// The state of a report being fed, shared by the writers: the open groups, each with its columns
// (inherited from the group around it until it sets its own), whether its total row was written,
// and the open row with the number of cells it holds. Every step checks the order and raises
// EReportError on misuse, before the writer writes anything for it.
class TReportState {
public:
  struct TGroup {
    QStringList Columns;      // as the writer keeps them: headings, element names or keys
    bool OwnColumns = false;  // set by AddHeadings of this group, not inherited
    bool TotalWritten = false;
  };

  void OpenGroup();
  TGroup CloseGroup();
  void SetColumns(const QStringList& columns);
  void OpenRow(bool total);
  void CloseRow(bool total);
  // The column index of the next cell of the open row; raises when the row is full.
  int NextCell();
  // After it every step raises. False when it was closed already.
  bool Close();

  int Depth() const { return static_cast<int>(FGroups.size()); }
  bool RowOpen() const { return FRowOpen; }
  // The innermost group's columns; none outside every group.
  const QStringList& Columns() const;

private:
  std::vector<TGroup> FGroups;
  bool FRowOpen = false;
  bool FRowIsTotal = false;
  int FCells = 0;
  bool FClosed = false;

  void CheckOpen() const;
};

}  // namespace GUI
