#pragma once
// JSON (UTF-8, no signature): {"tables": [...]} with an object per group holding its "id",
// "caption", "records" (an object per row, a group started inside it as a further object) and
// "summary" (the total row). Cells are members keyed by their column's heading.

#include <memory>
#include <vector>

#include "console/Reporting.h"

namespace GUI {

// Objects and arrays written element by element, indented by one blank per open container; a
// comma and a line break go before every element after a container's first. Misuse raises
// EReportError and writes nothing.
class TJsonWriter : public TStreamWriter {
public:
  explicit TJsonWriter(QIODevice& stream);

  // The key is written inside an object only (an empty one as ""): elements of an array and the
  // document's one top-level element have none, and a key given there raises.
  void OpenObject(const QString& key = {});
  // Raises "Arrays can only contain objects" inside an array.
  void OpenArray(const QString& key = {});
  // A member of the open object. A whole decimal number that fits a signed or else an unsigned
  // 64-bit integer is written as a number in its canonical form ("007" gives 7, "-0" gives 0);
  // anything else as a string.
  void WriteValue(const QString& key, const QString& value);
  void CloseCurrent();
  // Closes every open container, innermost first.
  void CloseAll();
  int Depth() const { return static_cast<int>(FStack.size()); }

  // The text as a JSON string: quote and backslash escaped, controls as \b, \f, \n, \r, \t or \u00XX,
  // other characters as they are (the file is UTF-8); a lone surrogate, which UTF-8 cannot carry,
  // becomes U+FFFD.
  static QString Quoted(const QString& text);

private:
  enum class TContainerType { ctObject, ctArray };
  struct TContainer {
    bool FirstElement = true;
    TContainerType ContainerType = TContainerType::ctObject;
  };

  // Checks the key against where the element goes, then writes the separator, the indentation and
  // the key.
  void BeginElement(const QString& key);
  QString Indent() const { return QString(Depth(), QLatin1Char(' ')); }

  std::vector<TContainer> FStack;
  bool FDocumentWritten = false;
};

// A heading as the key of its cells: lower-cased, blanks as "-" ("Rule Name" gives "rule-name").
QString JSONKey(const QString& heading);
// The keys of a table's headings. Headings are the user's to edit, and two that give the same key
// would make a reader keep one cell of the two: a repeated key gets "-2", "-3", ... (the first
// free).
QStringList JSONKeys(const QStringList& headings);

class TJSONReportWriter : public TReportWriter {
public:
  explicit TJSONReportWriter(QIODevice& stream);
  ~TJSONReportWriter() override;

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
  // Ends the file with the outer object's closing brace and no line break.
  void Finish() override;

private:
  std::unique_ptr<TJsonWriter> FJSONWriter;
  TReportState FState;  // its columns are the keys
};

}  // namespace GUI
