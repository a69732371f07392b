/*
 * Tests the report writers by feeding small reports through them into an in-memory device and
 * comparing the bytes they leave. A feed is a function that drives a writer through its calls:
 * open a group, give headings, then rows of values, an optional total, and the end of the group.
 * The Written helpers create a writer, run a feed and destroy the writer before reading the
 * buffer, since output may be completed as late as destruction. Expected files are built with
 * Lines, and TFixtureTable supplies a tree for the route through WriteReport. Later tests cover
 * misuse, failing devices, and the quoting, naming and escaping rules of single formats, parsing
 * XML and JSON back to confirm that a reader accepts them.
 */
#include "console/Reporting.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "console/ReportTable.h"
#include "console/ReportingCSV.h"
#include "console/ReportingHTML.h"
#include "console/ReportingJSON.h"
#include "console/ReportingTXT.h"
#include "console/ReportingXML.h"
#include "support/ErrorOf.h"

namespace GUI {
namespace {

using TestSupport::ErrorOf;

// The lines joined by CR LF, each ended by one unless the last is left open.
QByteArray Lines(std::initializer_list<const char*> lines, bool lastEnded = true) {
  QByteArray out;
  // An empty string in the list gives a blank line: {"a", ""} becomes "a", CR LF, CR LF. A bare LF
  // inside a string is left as it is, so a test can tell a line break in a value from the end of
  // an output line.
  for (const char* line : lines) out += QByteArray(line) + "\r\n";
  // Drops just the final CR LF, two bytes. The JSON expectations need this because that format
  // ends at its closing brace with no line end after it.
  if (!lastEnded) out.chop(2);
  return out;
}

// The three bytes of the UTF-8 byte order mark. Expectations put it in front of the result of
// Lines, because it shares the first line with the caption instead of having a line of its own.
const QByteArray UTF8Signature("\xEF\xBB\xBF");

using TFeed = std::function<void(TReportWriter&)>;
using TWriterFactory = std::function<std::unique_ptr<TReportWriter>(QIODevice&)>;

// The five formats as the export creates them; CSV with a comma, whatever this machine's locale.
struct TFormat {
  // Serves both as the key for Format() and as the label in failure messages. Tests also compare
  // it to pick out a format that behaves differently, so renaming an entry here changes which
  // branch those tests take.
  const char* Name;
  // The writer gets the device by reference, so the caller has to keep the device alive and open
  // until the writer is gone.
  TWriterFactory Create;
};

const std::vector<TFormat>& Formats() {
  // Built on the first call and shared by the tests afterwards, which is why callers may keep
  // references to its entries. A format added here joins each loop over Formats(), but the
  // byte-for-byte tests name their formats and need a case of their own.
  static const std::vector<TFormat> formats = {
      {"HTML", [](QIODevice& d) { return std::make_unique<THTMLReportWriter>(d, QStringLiteral("Pacewell")); }},
      {"CSV",
       [](QIODevice& d) { return std::make_unique<TCSVReportWriter>(d, TCSVOptions{{}, QLatin1Char(','), {}}); }},
      {"TXT", [](QIODevice& d) { return std::make_unique<TTextReportWriter>(d); }},
      {"XML", [](QIODevice& d) { return std::make_unique<TXMLReportWriter>(d); }},
      {"JSON", [](QIODevice& d) { return std::make_unique<TJSONReportWriter>(d); }},
  };
  return formats;
}

const TFormat& Format(const char* name) {
  // The comparison goes through std::string so that the characters are compared; two const char*
  // operands would compare addresses.
  for (const TFormat& format : Formats())
    if (std::string(format.Name) == name) return format;
  // A misspelled format name ends the test with an exception instead of quietly testing nothing.
  throw std::invalid_argument(name);
}

// The file a writer leaves once fed and freed (freeing completes it).
QByteArray Written(const TWriterFactory& create, const TFeed& feed) {
  QBuffer buffer;
  // The device has to be open before the writer is created, because a writer may already write in
  // its constructor.
  buffer.open(QIODevice::WriteOnly);
  {
    // The inner scope fixes the order: the writer is destroyed while the buffer still exists, and
    // the buffer is read only after that. Reading it inside the scope would miss whatever the
    // destructor adds, such as the closing tags of HTML and XML.
    std::unique_ptr<TReportWriter> writer = create(buffer);
    feed(*writer);
  }
  return buffer.data();
}

// Looks up a format by name and hands its factory to the overload above. Tests that need special
// options, such as another CSV encoding or an HTML title, pass their own factory to that overload
// instead.
QByteArray Written(const char* format, const TFeed& feed) { return Written(Format(format).Create, feed); }

// A small tree as a rule usage window shows it: the first rule expanded, the second collapsed
// (its stream is not exported). "User Info" is a column the view hides by default; the export
// includes it all the same.
class TFixtureTable : public TReportTable {
public:
  // One node of the tree, owning its children by value. Texts holds what a cell shows and Values
  // the raw value behind it, both indexed by column. Texts needs an entry for each heading because
  // Text() indexes it directly, whereas Values may be shorter.
  struct TRow {
    QStringList Texts;
    QVariantList Values;
    bool Expanded = false;
    std::vector<TRow> Children;
  };

  QStringList Headings{QStringLiteral("Rule Name"), QStringLiteral("Received"), QStringLiteral("User Info")};
  std::vector<TRow> Rows{
      {{"Web,Mail", "1000", "a&b <c>"},
       {{}, qint64(1000), {}},
       true,
       {{{"10.0.0.1", "600", "it's"}, {{}, qint64(600), {}}, false, {}},
        {{"10.0.0.2", "400", "say \"hi\""}, {{}, qint64(400), {}}, false, {}}}},
      {{"Files", "007", "line\nbreak"}, {{}, qint64(7), {}}, false, {{{"10.0.0.3", "1", ""}, {}, false, {}}}},
      {{"DNS", "2 kB", ""}, {{}, qint64(2048), {}}, false, {}},
  };

  int ColumnCount() const override { return static_cast<int>(Headings.size()); }
  QString Heading(int column) const override { return Headings[column]; }
  // An empty path asks for the number of top-level rows, any other path for the number of children
  // of that row. Children are counted even when the row is collapsed; ChildrenShown is what tells
  // the export to leave them out.
  int RowCount(const TRowPath& parent) const override { return static_cast<int>(ChildrenOf(parent).size()); }
  bool ChildrenShown(const TRowPath& row) const override { return At(row).Expanded; }
  QString Text(const TRowPath& row, int column) const override { return At(row).Texts[column]; }
  QVariant Value(const TRowPath& row, int column) const override { return At(row).Values.value(column); }

private:
  const std::vector<TRow>& ChildrenOf(const TRowPath& path) const {
    // The empty path stands for the invisible root and has to be handled here, since At() needs at
    // least one index to have a row to return.
    return path.empty() ? Rows : At(path).Children;
  }
  // Finds a row by walking down one level per index. The path must not be empty and its indexes
  // must be in range, as neither is checked.
  const TRow& At(const TRowPath& path) const {
    const std::vector<TRow>* rows = &Rows;
    const TRow* row = nullptr;
    for (int index : path) {
      // Each step picks a row at the current level and then makes its children the next level. For
      // the path {0, 1} the first step reaches "Web,Mail" and the second its second child,
      // 10.0.0.2. Pointers are used so that nothing in the tree is copied and the returned
      // reference stays valid as long as the table does.
      row = &(*rows)[index];
      rows = &row->Children;
    }
    return *row;
  }
};

// Makes a feed that exports the fixture through WriteReport, so group, heading and row calls come
// from the export and not from the test. With the default rvDisplayed the shown texts are
// exported: the last row yields "2 kB" and not its raw value 2048.
TFeed Fixture(TReportValues values = TReportValues::rvDisplayed) {
  return [values](TReportWriter& writer) {
    // The temporary table lives until the end of this full expression, which covers the whole
    // WriteReport call. The caption carries markup characters and quotes so that each format has
    // to escape it in its own way.
    WriteReport(TFixtureTable(), writer, QStringLiteral("Usage <\"A&B\">"), values);
  };
}

// Several output lines in one string. The inner line ends are spelled out as CR LF, while the last
// one is left off because Lines appends it.
const char* const Style =
    "  <style>th { background-color: gold; }\r\ntd { background-color: lightyellow; padding: 10px; }\r\n"
    ".sum {font-weight: bold; }\r\ntable { border-spacing: 2px; }</style>";

// Compares whole files, so indentation, line ends and escaping are all pinned down. The nested
// group comes from the expanded first row: its caption repeats the text of that row's first cell,
// and it has no headings of its own, so it keeps the columns of the outer table.
TEST(ReportWriters, WriteTheTreeByteForByteWithNestedGroupsAndEscapes) {
  struct Case {
    const char* Format;
    QByteArray Expected;
  };
  // The same cell shows how formats differ. "007" stays as it is in HTML, CSV, TXT and XML but
  // becomes the number 7 in JSON. The line break is kept in HTML and XML, kept inside quotes in
  // CSV, turned into a space in TXT and written as \n in JSON. In TXT the third column is 10 wide
  // because of "line break", although its heading has 9 characters.
  const std::vector<Case> cases = {
      {"HTML", Lines({"<!DOCTYPE html>",
                      "<html>",
                      " <head>",
                      "  <meta charset=\"UTF-8\">",
                      "  <title>Pacewell</title>",
                      Style,
                      " </head>",
                      " <body>",
                      "  <table id=\"parent\">",
                      "   <caption>Usage &lt;&quot;A&amp;B&quot;&gt;</caption>",
                      "   <tr>",
                      "    <th>Rule Name</th>",
                      "    <th>Received</th>",
                      "    <th>User Info</th>",
                      "   </tr>",
                      "   <tr>",
                      "    <td>Web,Mail</td>",
                      "    <td>1000</td>",
                      "    <td>a&amp;b &lt;c&gt;</td>",
                      "   </tr>",
                      "   <tr>",
                      "    <td colspan=\"3\">",
                      "     <table id=\"child\">",
                      "      <caption>Web,Mail</caption>",
                      "      <tr>",
                      "       <td>10.0.0.1</td>",
                      "       <td>600</td>",
                      "       <td>it&apos;s</td>",
                      "      </tr>",
                      "      <tr>",
                      "       <td>10.0.0.2</td>",
                      "       <td>400</td>",
                      "       <td>say &quot;hi&quot;</td>",
                      "      </tr>",
                      "     </table>",
                      "    </td>",
                      "   </tr>",
                      "   <tr>",
                      "    <td>Files</td>",
                      "    <td>007</td>",
                      "    <td>line\nbreak</td>",
                      "   </tr>",
                      "   <tr>",
                      "    <td>DNS</td>",
                      "    <td>2 kB</td>",
                      "    <td></td>",
                      "   </tr>",
                      "  </table>",
                      " </body>",
                      "</html>"})},
      {"CSV", Lines({"\"Usage <\"\"A&B\"\">\"",
                     "\"Rule Name\",\"Received\",\"User Info\"",
                     "\"Web,Mail\",1000,\"a&b <c>\"",
                     "\"Web,Mail\"",
                     "10.0.0.1,600,it's",
                     "10.0.0.2,400,\"say \"\"hi\"\"\"",
                     "",
                     "Files,007,\"line\nbreak\"",
                     "DNS,\"2 kB\",",
                     ""})},
      {"TXT", UTF8Signature + Lines({"Usage <\"A&B\">",
                                     "Rule Name Received  User Info",
                                     "========= ======== ==========",
                                     " Web,Mail     1000    a&b <c>",
                                     "Web,Mail",
                                     " 10.0.0.1      600       it's",
                                     " 10.0.0.2      400   say \"hi\"",
                                     "    Files      007 line break",
                                     "      DNS     2 kB           "})},
      {"XML", Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                     "<root>",
                     " <table id=\"parent\">",
                     "  <caption>Usage &lt;&quot;A&amp;B&quot;&gt;</caption>",
                     "  <records>",
                     "   <record>",
                     "    <rule-name>Web,Mail</rule-name>",
                     "    <received>1000</received>",
                     "    <user-info>a&amp;b &lt;c&gt;</user-info>",
                     "   </record>",
                     "   <table id=\"child\">",
                     "    <caption>Web,Mail</caption>",
                     "    <records>",
                     "     <record>",
                     "      <rule-name>10.0.0.1</rule-name>",
                     "      <received>600</received>",
                     "      <user-info>it&apos;s</user-info>",
                     "     </record>",
                     "     <record>",
                     "      <rule-name>10.0.0.2</rule-name>",
                     "      <received>400</received>",
                     "      <user-info>say &quot;hi&quot;</user-info>",
                     "     </record>",
                     "    </records>",
                     "   </table>",
                     "   <record>",
                     "    <rule-name>Files</rule-name>",
                     "    <received>007</received>",
                     "    <user-info>line\nbreak</user-info>",
                     "   </record>",
                     "   <record>",
                     "    <rule-name>DNS</rule-name>",
                     "    <received>2 kB</received>",
                     "    <user-info></user-info>",
                     "   </record>",
                     "  </records>",
                     " </table>",
                     "</root>"})},
      {"JSON", Lines({"{",
                      " \"tables\": [",
                      "  {",
                      "   \"id\": \"parent\",",
                      "   \"caption\": \"Usage <\\\"A&B\\\">\",",
                      "   \"records\": [",
                      "    {",
                      "     \"rule-name\": \"Web,Mail\",",
                      "     \"received\": 1000,",
                      "     \"user-info\": \"a&b <c>\"",
                      "    },",
                      "    {",
                      "     \"id\": \"child\",",
                      "     \"caption\": \"Web,Mail\",",
                      "     \"records\": [",
                      "      {",
                      "       \"rule-name\": \"10.0.0.1\",",
                      "       \"received\": 600,",
                      "       \"user-info\": \"it's\"",
                      "      },",
                      "      {",
                      "       \"rule-name\": \"10.0.0.2\",",
                      "       \"received\": 400,",
                      "       \"user-info\": \"say \\\"hi\\\"\"",
                      "      }",
                      "     ]",
                      "    },",
                      "    {",
                      "     \"rule-name\": \"Files\",",
                      "     \"received\": 7,",
                      "     \"user-info\": \"line\\nbreak\"",
                      "    },",
                      "    {",
                      "     \"rule-name\": \"DNS\",",
                      "     \"received\": \"2 kB\",",
                      "     \"user-info\": \"\"",
                      "    }",
                      "   ]",
                      "  }",
                      " ]",
                      "}"},
                     false)},
  };
  // The format name is streamed into the message because the loop runs one assertion for the five
  // formats, and the bytes alone would not say quickly which one failed.
  for (const Case& c : cases) EXPECT_EQ(Written(c.Format, Fixture()), c.Expected) << c.Format;
}

// Drives the writers directly, since the fixture has no total. The total is kept apart from the
// records: HTML marks its row with a class, while XML and JSON put it in a summary after the
// records have been closed. CSV and TXT write it like an ordinary row. An empty id or caption must
// leave no attribute, element or member behind.
TEST(ReportWriters, WriteATotalRowAndOmitAnEmptyIdAndCaption) {
  const TFeed feed = [](TReportWriter& w) {
    w.NewGroup({}, {});
    w.AddHeadings({"Name", "Bytes"});
    w.NewRow();
    w.AddValue("Web");
    // The integer overload must give plain digits, with no thousands separator, so that the value
    // appears as 1000 in each format and as an unquoted number in JSON.
    w.AddValue(int64_t{1000});
    w.EndRow();
    w.NewTotal();
    w.AddValue("Total");
    w.AddValue(int64_t{1000});
    w.EndTotal();
    w.EndGroup();
  };
  struct Case {
    const char* Format;
    QByteArray Expected;
  };
  const std::vector<Case> cases = {
      {"HTML", Lines({"<!DOCTYPE html>", "<html>", " <head>", "  <meta charset=\"UTF-8\">",
                      "  <title>Pacewell</title>", Style, " </head>", " <body>", "  <table>", "   <tr>",
                      "    <th>Name</th>", "    <th>Bytes</th>", "   </tr>", "   <tr>", "    <td>Web</td>",
                      "    <td>1000</td>", "   </tr>", "   <tr class=\"sum\">", "    <td>Total</td>",
                      "    <td>1000</td>", "   </tr>", "  </table>", " </body>", "</html>"})},
      // With an empty first caption the file starts with the headings.
      {"CSV", Lines({"\"Name\",\"Bytes\"", "Web,1000", "Total,1000", ""})},
      // The signature counts as content: the empty caption has its line.
      {"TXT", UTF8Signature + Lines({"", " Name Bytes", "===== =====", "  Web  1000", "Total  1000"})},
      {"XML", Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<root>", " <table>", "  <records>",
                     "   <record>", "    <name>Web</name>", "    <bytes>1000</bytes>", "   </record>",
                     "  </records>", "  <summary>", "   <name>Total</name>", "   <bytes>1000</bytes>",
                     "  </summary>", " </table>", "</root>"})},
      {"JSON", Lines({"{", " \"tables\": [", "  {", "   \"records\": [", "    {", "     \"name\": \"Web\",",
                      "     \"bytes\": 1000", "    }", "   ],", "   \"summary\": {", "    \"name\": \"Total\",",
                      "    \"bytes\": 1000", "   }", "  }", " ]", "}"},
                     false)},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.Format, feed), c.Expected) << c.Format;
}

// Checks two independent properties per format. A signature in front of CSV is a matter of its
// encoding option, and the entry in Formats() leaves that at its default, which writes none.
TEST(ReportWriters, OnlyTheTextFormatStartsWithASignatureAndOnlyHTMLAndTextAreForPeople) {
  for (const TFormat& format : Formats()) {
    const QByteArray file = Written(format.Create, Fixture());
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // The writer made here is a temporary that is destroyed at the end of this statement. It gets
    // a buffer of its own so that what it writes cannot mix with the file examined above.
    const bool forPeople = format.Create(buffer)->WriteHumanReadable();
    const bool text = std::string(format.Name) == "TXT";
    EXPECT_EQ(file.startsWith(UTF8Signature), text) << format.Name;
    EXPECT_EQ(forPeople, text || std::string(format.Name) == "HTML") << format.Name;
  }
}

// A nested group with a total row, followed by further rows of the outer group and by a second
// table: each group closes its own records, whatever the other one did, so the second table is not
// nested in the first.
TEST(ReportWriters, NestedGroupsWithTotalsStayWellFormed) {
  const TFeed feed = [](TReportWriter& w) {
    w.NewGroup("outer", "Outer");
    w.AddHeadings({"Name"});
    w.NewRow();
    w.AddValue("a");
    w.EndRow();
    // The inner group gives no headings and so takes over "Name" from the outer one. Its total
    // must close the inner records only: row "c" follows and still belongs to the outer records.
    w.NewGroup("inner", "Inner");
    w.NewRow();
    w.AddValue("b");
    w.EndRow();
    w.NewTotal();
    w.AddValue("inner total");
    w.EndTotal();
    w.EndGroup();
    w.NewRow();
    w.AddValue("c");
    w.EndRow();
    w.EndGroup();
    w.NewGroup("second", {});
    w.AddHeadings({"Name"});
    w.NewRow();
    w.AddValue("d");
    w.EndRow();
    w.EndGroup();
  };

  // The stream reader is used to record where each name element sits, as a path of open elements.
  // Comparing paths shows the nesting itself, which a mere check for well-formed XML would not: a
  // second table placed inside the first would also parse.
  QXmlStreamReader xml(Written("XML", feed));
  QStringList path;
  QStringList names;
  while (!xml.atEnd()) {
    if (xml.readNext() == QXmlStreamReader::StartElement) {
      path << xml.name().toString();
      // The path is joined before the text is read. Reading the text moves the reader on to the
      // matching end tag, which the check below then sees in the same pass of the loop.
      if (xml.name() == QLatin1String("name")) names << path.join('/') + '=' + xml.readElementText();
    }
    // Tests the current token and not the result of readNext, because readElementText may have
    // moved the reader since. Without this the path would keep each "name" and grow with every
    // row, for example root/table/records/record/name/record.
    if (xml.tokenType() == QXmlStreamReader::EndElement) path.removeLast();
  }
  ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_EQ(names, QStringList({"root/table/records/record/name=a",
                                "root/table/records/table/records/record/name=b",
                                "root/table/records/table/summary/name=inner total",
                                "root/table/records/record/name=c",
                                "root/table/records/record/name=d"}));

  QJsonParseError error;
  const QJsonDocument json = QJsonDocument::fromJson(Written("JSON", feed), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  // Indexing a missing key or position in Qt's JSON types gives an undefined value, and toString
  // then gives an empty string. A wrong structure therefore shows up as a failed comparison below
  // and not as a crash.
  ASSERT_EQ(json["tables"].toArray().size(), 2);
  EXPECT_EQ(json["tables"][1]["records"][0]["name"].toString(), "d");
  const QJsonArray records = json["tables"][0]["records"].toArray();
  // Three entries: row "a", the inner group as an object among the records, and row "c". The inner
  // group keeps its place between the rows, so readers of this format must expect both kinds of
  // object in one array.
  ASSERT_EQ(records.size(), 3);
  EXPECT_EQ(records[0]["name"].toString(), "a");
  EXPECT_EQ(records[1]["records"][0]["name"].toString(), "b");
  EXPECT_EQ(records[1]["summary"]["name"].toString(), "inner total");
  EXPECT_EQ(records[2]["name"].toString(), "c");

  // The inner table sits in a cell of the outer one; a table right inside a table would be moved
  // out of it by a browser.
  EXPECT_TRUE(Written("HTML", feed).contains(Lines({"   <tr>", "    <td colspan=\"1\">",
                                                    "     <table id=\"inner\">"})));
}

// An id goes into an attribute, where a raw double quote would end the value early. The bytes are
// checked first, then the XML is parsed to confirm that a reader gets the original id back.
TEST(ReportWriters, AGroupIdIsEscapedInItsAttribute) {
  const TFeed feed = [](TReportWriter& w) {
    w.NewGroup("a\"b&<c>", {});
    w.EndGroup();
  };
  EXPECT_TRUE(Written("HTML", feed).contains("<table id=\"a&quot;b&amp;&lt;c&gt;\">"));
  const QByteArray xml = Written("XML", feed);
  EXPECT_TRUE(xml.contains("<table id=\"a&quot;b&amp;&lt;c&gt;\">"));
  QXmlStreamReader reader(xml);
  while (!reader.atEnd())
    if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("table")) {
      EXPECT_EQ(reader.attributes().value("id"), QLatin1String("a\"b&<c>"));
    }
  EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
}

TEST(ReportWriters, TheDocumentTitleIsEscaped) {
  // The feed does nothing, so the title has to come from the document frame alone, which is
  // written even when the report holds no group.
  const QByteArray html = Written([](QIODevice& d) { return std::make_unique<THTMLReportWriter>(d, "R&D <\"Q\">"); },
                                  [](TReportWriter&) {});
  EXPECT_TRUE(html.contains(Lines({"  <title>R&amp;D &lt;&quot;Q&quot;&gt;</title>"})));
}

// Runs each wrong sequence of calls against each format and expects the same message everywhere,
// so callers can rely on one set of rules whatever format the user picked.
TEST(ReportWriters, MisuseRaisesInEveryFormat) {
  struct Case {
    const char* Misuse;
    TFeed Feed;
    const char* Error;
  };
  // Brings a writer to the state most cases start from: an open group with two columns and no row
  // yet. The cases capture it by reference, which works because they are run inside this function.
  const auto table = [](TReportWriter& w) {
    w.NewGroup({}, {});
    w.AddHeadings({"A", "B"});
  };
  const std::vector<Case> cases = {
      {"more values than columns",
       [&](TReportWriter& w) {
         table(w);
         w.NewRow();
         w.AddValue("1");
         w.AddValue("2");
         w.AddValue("3");
       },
       "A row holds more values than the 2 columns of its table"},
      {"a value outside a row",
       [&](TReportWriter& w) {
         table(w);
         w.AddValue("1");
       },
       "A value belongs to a row"},
      {"a row after the total",
       [&](TReportWriter& w) {
         table(w);
         w.NewTotal();
         w.EndTotal();
         w.NewRow();
       },
       "Nothing but the end of the group follows its total row"},
      {"a group inside a row",
       [&](TReportWriter& w) {
         table(w);
         w.NewRow();
         w.NewGroup({}, {});
       },
       "A group starts between rows, not inside one"},
      {"an end without a group", [](TReportWriter& w) { w.EndGroup(); }, "No open group to end"},
      {"a total ended as a row",
       [&](TReportWriter& w) {
         table(w);
         w.NewTotal();
         w.EndRow();
       },
       "No open row to end"},
      {"feeding after Finish",
       [&](TReportWriter& w) {
         w.Finish();
         table(w);
       },
       "The report is finished"},
  };
  for (const TFormat& format : Formats())
    for (const Case& c : cases) {
      // A fresh buffer and writer for each pair, since a misused writer is left in the middle of a
      // report. The buffer is declared first so that it outlives the writer, whose destructor runs
      // with groups or rows possibly still open.
      QBuffer buffer;
      buffer.open(QIODevice::WriteOnly);
      std::unique_ptr<TReportWriter> writer = format.Create(buffer);
      EXPECT_EQ(ErrorOf<EReportError>([&] { c.Feed(*writer); }), c.Error) << format.Name << ": " << c.Misuse;
    }
}

// Takes a number of bytes, then fails every write.
class TFullDevice : public QIODevice {
public:
  // Opens itself, so a test can hand it to a writer straight after construction. The room is
  // counted in bytes.
  explicit TFullDevice(qint64 room) : FRoom(room) { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }

protected:
  // QIODevice requires this override. The device is opened for writing only, so it reports that
  // there is nothing to read.
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char*, qint64 size) override {
    // A write that does not fit is refused whole and leaves the room as it was; there are no
    // partial writes. With room for 10 bytes, a write of 8 leaves 2, a following write of 3 fails,
    // and one of 2 would still fit. The error string set here is what the expected messages end
    // with.
    if (size > FRoom) {
      setErrorString(QStringLiteral("No space left on device"));
      return -1;
    }
    FRoom -= size;
    return size;
  }

private:
  qint64 FRoom;
};

// Covers a device that is full from the start and one that fills up just before the end. The feed
// leaves its group open on purpose, so that completing the report still has something to write.
TEST(ReportWriters, WriteErrorsReachTheCallerAndTheDestructorStaysQuiet) {
  const TFeed unfinished = [](TReportWriter& w) {
    w.NewGroup({}, "Caption");
    w.AddHeadings({"A"});
  };
  for (const TFormat& format : Formats()) {
    // Nothing fits: the first write raises, on creation or while feeding.
    {
      TFullDevice full(0);
      // Declared outside the lambda because formats fail at different points. If creation raises,
      // the pointer stays null; if feeding raises, the writer survives the lambda and is destroyed
      // at the end of this block, while the device still exists.
      std::unique_ptr<TReportWriter> writer;
      EXPECT_EQ(ErrorOf<EReportError>([&] {
                  writer = format.Create(full);
                  unfinished(*writer);
                }),
                "Cannot write the report: No space left on device")
          << format.Name;
    }
    // Room for everything but what completes the file: Finish raises, the destructor then does
    // not (it would end the program).
    QBuffer measure;
    measure.open(QIODevice::WriteOnly);
    // A trial run finds the room needed: the size of the buffer after the same feed, read while
    // the probe is alive and unfinished. Freeing the probe first would count the completing bytes
    // too, and Finish would then succeed.
    std::unique_ptr<TReportWriter> probe = format.Create(measure);
    unfinished(*probe);
    TFullDevice full(measure.size());
    std::unique_ptr<TReportWriter> writer = format.Create(full);
    unfinished(*writer);
    const bool completes = std::string(format.Name) != "CSV";  // a CSV line is complete once written
    // For CSV nothing is left to write, so Finish must succeed even on the full device; "(no
    // error)" is what ErrorOf gives when nothing was thrown.
    EXPECT_EQ(ErrorOf<EReportError>([&] { writer->Finish(); }),
              completes ? "Cannot write the report: No space left on device" : "(no error)")
        << format.Name;
    // Destroys the writer explicitly after Finish has failed, so that this step happens inside the
    // loop for each format, while the full device is still there.
    writer.reset();
  }
}

// --- CSV -----------------------------------------------------------------------------------------

TEST(CSVReport, AValueIsQuotedWhereItWouldSplitAField) {
  struct Case {
    const char* Value;
    char Delimiter;
    const char* Field;
  };
  // "1,5" appears with both delimiters to show that the rule depends on the one in use: quoted
  // with a comma, bare with a semicolon.
  for (const Case& c : std::vector<Case>{
           {"plain", ',', "plain"},
           {"a&b", ',', "a&b"},
           {"", ',', ""},
           {"two words", ',', "\"two words\""},
           {"say \"hi\"", ',', "\"say \"\"hi\"\"\""},
           {"\"", ',', "\"\"\"\""},
           {"1,5", ',', "\"1,5\""},
           {"1,5", ';', "1,5"},
           {"a;b", ';', "\"a;b\""},
           {"a\tb", '\t', "\"a\tb\""},
           {"line\nbreak", ',', "\"line\nbreak\""},
           {"cr\r", ',', "\"cr\r\""},
       })
    EXPECT_EQ(TCSVReportWriter::Field(QString::fromUtf8(c.Value), QLatin1Char(c.Delimiter)),
              QString::fromUtf8(c.Field))
        << c.Value;
}

// A null delimiter in the options means that the locale decides, and a set one wins over it. The
// values hold both a comma and a semicolon, so each row shows by its quotes which character was
// taken: US English quotes "1,5", German quotes "2;5", and with a tab neither needs quotes.
// Headings are quoted in each case.
TEST(CSVReport, TheDelimiterIsTheOptionsOrTheLocalesListSeparator) {
  struct Case {
    QLocale Locale;
    QChar Delimiter;
    QByteArray Expected;
  };
  const TFeed feed = [](TReportWriter& w) {
    w.NewGroup({}, "a,b;c");
    w.AddHeadings({"X", "Y"});
    w.NewRow();
    w.AddValue("1,5");
    w.AddValue("2;5");
    w.EndRow();
    w.EndGroup();
  };
  for (const Case& c : std::vector<Case>{
           {QLocale(QLocale::English, QLocale::UnitedStates), {}, Lines({"\"a,b;c\"", "\"X\",\"Y\"", "\"1,5\",2;5", ""})},
           {QLocale(QLocale::German, QLocale::Germany), {}, Lines({"\"a,b;c\"", "\"X\";\"Y\"", "1,5;\"2;5\"", ""})},
           {QLocale(QLocale::German, QLocale::Germany), QLatin1Char('\t'), Lines({"a,b;c", "\"X\"\t\"Y\"", "1,5\t2;5", ""})},
       }) {
    const QByteArray file = Written(
        [&](QIODevice& d) {
          // The locale is passed in the options and not taken from the machine, so the result is
          // the same wherever the test runs.
          return std::make_unique<TCSVReportWriter>(d, TCSVOptions{TCSVEncoding::ceANSI, c.Delimiter, c.Locale});
        },
        feed);
    EXPECT_EQ(file, c.Expected) << c.Locale.name().toStdString();
  }
}

// These characters already have a meaning in CSV, so a field could no longer be told from its
// neighbours. The constructor refuses them.
TEST(CSVReport, ADelimiterThatWouldBreakFieldsIsRefused) {
  for (char delimiter : {'"', '\r', '\n'}) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    EXPECT_EQ(ErrorOf<EReportError>(
                  [&] { TCSVReportWriter(buffer, TCSVOptions{TCSVEncoding::ceANSI, QLatin1Char(delimiter), {}}); }),
              "A double quote or a line break cannot separate values")
        << int(delimiter);
    // The refusal comes before anything is written, so a bad option does not leave a started file
    // behind.
    EXPECT_TRUE(buffer.data().isEmpty());
  }
}

TEST(CSVReport, EncodingsAndTheirSignatures) {
  struct Case {
    TCSVEncoding Encoding;
    QByteArray Expected;
  };
  // Unicode signatures count as content, so the empty caption has its line. A lone surrogate
  // (half a character) becomes U+FFFD in every encoding.
  const TFeed feed = [](TReportWriter& w) {
    w.NewGroup({}, {});
    // 0xD800 is the first half of a surrogate pair with no second half, which has no valid
    // encoding by itself.
    w.AddHeadings({"Größe" + QString(QChar(0xD800))});
    w.EndGroup();
  };
  // The literals are split before the letter e because a hex escape takes in as many hex digits as
  // follow, and e is one. The UTF-16 text needs its length of 30 spelled out, since it holds zero
  // bytes and would otherwise end at the first of them. The ceANSI case expects the letters as
  // UTF-8 bytes, but without a signature.
  for (const Case& c : std::vector<Case>{
           {TCSVEncoding::ceANSI, QByteArray("\"Gr\xC3\xB6\xC3\x9F" "e\xEF\xBF\xBD\"\r\n\r\n")},
           {TCSVEncoding::ceUTF8, UTF8Signature + QByteArray("\r\n\"Gr\xC3\xB6\xC3\x9F" "e\xEF\xBF\xBD\"\r\n\r\n")},
           {TCSVEncoding::ceUTF16LE,
            QByteArray("\xFF\xFE\r\0\n\0\"\0G\0r\0\xF6\0\xDF\0e\0\xFD\xFF\"\0\r\0\n\0\r\0\n\0", 30)},
       }) {
    const QByteArray file = Written(
        [&](QIODevice& d) {
          return std::make_unique<TCSVReportWriter>(d, TCSVOptions{c.Encoding, QLatin1Char(','), {}});
        },
        feed);
    // Compared as hex so that a failure shows the bytes, including zero bytes and signatures that
    // would not be readable in a message.
    EXPECT_EQ(file.toHex(' '), c.Expected.toHex(' ')) << int(c.Encoding);
  }
}

// --- Plain text ----------------------------------------------------------------------------------

TEST(TextReport, ColumnsAreRightAlignedUnderAnUnderline) {
  const TFeed feed = [](TReportWriter& w) {
    w.NewGroup({}, {});
    w.AddHeadings({"Name", "Rate"});
    w.NewRow();
    w.AddValue("Web");
    w.AddValue(int64_t{1000});
    w.EndRow();
    w.EndGroup();
  };
  EXPECT_EQ(Written("TXT", feed), UTF8Signature + Lines({"", "Name Rate", "==== ====", " Web 1000"}));
}

// A nested group with headings of its own interrupts the outer table. When outer rows follow, the
// outer headings are written again and the widths are worked out afresh for that block: "Note" is
// 4 wide above the nested table and 10 below it, because of "two  lines". Under "Empty" no rows
// follow the nested group, so its headings are not repeated.
TEST(TextReport, NestedGroupsShortRowsAndLineBreaksKeepTheColumns) {
  const TFeed feed = [](TReportWriter& w) {
    w.NewGroup({}, "Usage");
    w.AddHeadings({"Name", "Bytes", "Note"});
    w.NewRow();
    w.AddValue("Web");
    // The row is padded to the full width: 4 for the name, 5 and 4 for the missing cells, and a
    // space before each, 15 characters in total.
    w.EndRow();  // a short row: the cells it lacks are blank
    w.NewGroup({}, "Streams");
    w.AddHeadings({"Address", "In"});  // a nested table of its own
    w.NewRow();
    w.AddValue("10.0.0.1");
    w.AddValue("5");
    w.EndRow();
    w.EndGroup();
    w.NewRow();
    w.AddValue("Mail");
    w.AddValue("12345");
    // CR and LF each become a space, which is why the expected text has two spaces and the cell
    // counts as 10 characters wide.
    w.AddValue("two\r\nlines");
    w.EndRow();
    w.EndGroup();
    w.NewGroup({}, "Empty");
    w.AddHeadings({"Name"});
    w.NewGroup({}, "Inner");
    w.AddHeadings({"Other"});
    w.EndGroup();
    w.EndGroup();
  };
  EXPECT_EQ(Written("TXT", feed), UTF8Signature + Lines({"Usage",
                                                         "Name Bytes Note",
                                                         "==== ===== ====",
                                                         " Web           ",
                                                         "Streams",
                                                         " Address In",
                                                         "======== ==",
                                                         "10.0.0.1  5",
                                                         "Name Bytes       Note",
                                                         "==== ===== ==========",
                                                         "Mail 12345 two  lines",
                                                         "Empty",
                                                         "Name",
                                                         "====",
                                                         "Inner",
                                                         "Other",
                                                         "====="}));
}

// --- XML -----------------------------------------------------------------------------------------

TEST(XMLReport, ElementNamesFromHeadingsAreValidNames) {
  struct Case {
    QString Heading;
    QString Name;
  };
  // The colon is replaced although XML allows it in names, because a reader that handles
  // namespaces would take "a" in "a:b" for an undeclared prefix. A character outside the basic
  // plane is two QChars, so it yields two underscores.
  for (const Case& c : std::vector<Case>{
           {"Rule Name", "rule-name"},
           {"DPI Matching", "dpi-matching"},
           {"Received", "received"},
           {"Größe Übrig", "größe-übrig"},
           {"x.y_z-1", "x.y_z-1"},
           {"", "_"},
           {"1st", "_1st"},
           {"-dash", "_-dash"},
           {".dot", "_.dot"},
           {"Quota Usage (%)", "quota-usage-___"},
           {"a:b", "a_b"},
           {"a/b&c<d>", "a_b_c_d_"},
           {"tab\there", "tab_here"},
           {"\"quoted\"", "_quoted_"},
           {QString(QChar(0xD800)) + "x", "_x"},
           {"Имя Правила", "имя-правила"},
           {"規則名", "規則名"},
           {"Rate\u2009(µs)", "rate___s_"},  // a thin space, and the micro sign is no letter of a name
           {QString::fromUtf8("x\xF0\x9F\x98\x80"), "x__"},  // a pair's halves
       }) {
    EXPECT_EQ(XMLElementName(c.Heading), c.Name) << c.Heading.toStdString();
    // The name is also used in a real document, so the list above cannot agree with the function
    // and still be rejected by a parser.
    const QByteArray xml = Written("XML", [&](TReportWriter& w) {
      w.NewGroup({}, {});
      w.AddHeadings({c.Heading});
      w.NewRow();
      w.AddValue("v");
      w.EndRow();
      w.EndGroup();
    });
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) reader.readNext();
    EXPECT_FALSE(reader.hasError()) << c.Heading.toStdString() << ": " << reader.errorString().toStdString();
  }
}

// --- Tagged text ---------------------------------------------------------------------------------

TEST(TagStreamWriter, EscapesMarkupAndCharactersADocumentCannotHold) {
  const QString replacement = QString(QChar(QChar::ReplacementCharacter));
  struct Case {
    QString Text;
    QString Escaped;
  };
  // The zero character is appended as a QChar because a string literal converted to QString would
  // end at it. In the surrogate case the halves stand in the wrong order with a letter between, so
  // neither has a partner.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"a&b", "a&amp;b"},
           {"<tag attr='v'>\"q\"", "&lt;tag attr=&apos;v&apos;&gt;&quot;q&quot;"},
           {"&amp;", "&amp;amp;"},
           {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
           {QString("nul") + QChar(0) + "bell\a", "nul" + replacement + "bell" + replacement},
           {QString(QChar(0xFFFE)) + QChar(0xFFFF), replacement + replacement},
           {QString(QChar(0xDC00)) + "x" + QChar(0xD800), replacement + "x" + replacement},
           {QString::fromUtf8("é€\xF0\x9F\x98\x80"), QString::fromUtf8("é€\xF0\x9F\x98\x80")},
       }) {
    EXPECT_EQ(TTagStreamWriter::Escape(c.Text), c.Escaped) << c.Text.toStdString();
    const QByteArray xml = Written("XML", [&](TReportWriter& w) {
      // The same text is used as id, caption and cell, which puts it both in an attribute and in
      // element content before the parser sees it.
      w.NewGroup(c.Text, c.Text);
      w.AddHeadings({"v"});
      w.NewRow();
      w.AddValue(c.Text);
      w.EndRow();
      w.EndGroup();
    });
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) reader.readNext();
    EXPECT_FALSE(reader.hasError()) << c.Text.toStdString() << ": " << reader.errorString().toStdString();
  }
}

// --- JSON ----------------------------------------------------------------------------------------

// One member written with the JSON writer; the document as text.
QByteArray OneMember(const QString& value) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  TJsonWriter writer(buffer);
  writer.OpenObject();
  writer.WriteValue("k", value);
  // Closes the object before the buffer is read; the text would otherwise lack its final brace.
  writer.CloseAll();
  return buffer.data();
}

// A text is written as a number when it is a whole decimal number between -9223372036854775808 and
// 18446744073709551615, the joint range of signed and unsigned 64-bit integers. It is then
// normalised, since JSON allows neither a plus sign nor leading zeros: "+5" gives 5 and "007"
// gives 7. One step beyond either bound, or with a space, fraction or exponent, it stays a string,
// so no digit is lost.
TEST(JsonWriter, ValuesAreCanonicalNumbersOrExactlyEscapedStrings) {
  struct Case {
    QString Value;
    QByteArray Written;
  };
  for (const Case& c : std::vector<Case>{
           {"1000", "1000"},
           {"007", "7"},
           {"0", "0"},
           {"-0", "0"},
           {"+5", "5"},
           {"-12", "-12"},
           {"9223372036854775807", "9223372036854775807"},
           {"-9223372036854775808", "-9223372036854775808"},
           {"18446744073709551615", "18446744073709551615"},
           {"18446744073709551616", "\"18446744073709551616\""},
           {"-9223372036854775809", "\"-9223372036854775809\""},
           {"1.5", "\"1.5\""},
           {"1e3", "\"1e3\""},
           {"-", "\"-\""},
           {"", "\"\""},
           {" 12", "\" 12\""},
           {"12 ", "\"12 \""},
           {"0x1F", "\"0x1F\""},
           {QString::fromUtf8("\xD9\xA1"), "\"\xD9\xA1\""},  // an Arabic-Indic one is no decimal digit here
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
           {"/", "\"/\""},
           {"tab\tlf\ncr\rbs\bff\f", "\"tab\\tlf\\ncr\\rbs\\bff\\f\""},
           {QString("nul") + QChar(0) + QChar(0x1F) + QChar(0x7F), QByteArray("\"nul\\u0000\\u001f\x7F\"")},
           {QString::fromUtf8("é€\xF0\x9F\x98\x80"), "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
           {QString(QChar(0xD800)) + "x", "\"\xEF\xBF\xBDx\""},
       }) {
    const QByteArray document = OneMember(c.Value);
    EXPECT_EQ(document, "{\r\n \"k\": " + c.Written + "\r\n}") << c.Value.toStdString();
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << c.Value.toStdString() << ": "
                                                     << error.errorString().toStdString();
    // Only strings are compared with their source, because numbers may have been normalised. The
    // size is tested first, as an empty string has no first character to look at. A value starting
    // with a lone surrogate is left out because that half comes back as U+FFFD.
    if (parsed["k"].isString() && c.Value.size() > 0 && !c.Value[0].isSurrogate()) {
      EXPECT_EQ(parsed["k"].toString(), c.Value);
    }
  }
}

// Each case has a legal part that brings the writer to a certain state and one wrong call. The
// message tells which rule was broken, and the output must be the same before and after the call,
// so a caught error leaves no half-written member.
TEST(JsonWriter, MisuseRaisesAndWritesNothing) {
  struct Case {
    const char* Misuse;
    std::function<void(TJsonWriter&)> Steps;
    std::function<void(TJsonWriter&)> Wrong;
    const char* Error;
  };
  const std::vector<Case> cases = {
      {"a value with nothing open", [](TJsonWriter&) {}, [](TJsonWriter& w) { w.WriteValue("k", "v"); },
       "No open container to write a value."},
      {"a value in an array", [](TJsonWriter& w) { w.OpenArray(); }, [](TJsonWriter& w) { w.WriteValue("k", "v"); },
       "Values can only be written within an object."},
      {"an array in an array", [](TJsonWriter& w) { w.OpenArray(); }, [](TJsonWriter& w) { w.OpenArray(); },
       "Arrays can only contain objects"},
      {"a close with nothing open", [](TJsonWriter&) {}, [](TJsonWriter& w) { w.CloseCurrent(); },
       "No open array or object to close"},
      {"a key in an array", [](TJsonWriter& w) { w.OpenArray(); }, [](TJsonWriter& w) { w.OpenObject("k"); },
       "Only the members of an object have keys"},
      {"a key at the top", [](TJsonWriter&) {}, [](TJsonWriter& w) { w.OpenObject("k"); },
       "Only the members of an object have keys"},
      {"a second document",
       [](TJsonWriter& w) {
         w.OpenObject();
         w.CloseCurrent();
       },
       [](TJsonWriter& w) { w.OpenArray(); }, "A JSON document holds one top-level element"},
  };
  for (const Case& c : cases) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    TJsonWriter writer(buffer);
    c.Steps(writer);
    // Taken after the legal steps and kept as a value of its own, so later writes to the buffer
    // cannot change it.
    const QByteArray before = buffer.data();
    EXPECT_EQ(ErrorOf<EReportError>([&] { c.Wrong(writer); }), c.Error) << c.Misuse;
    EXPECT_EQ(buffer.data(), before) << c.Misuse;
  }
}

// Headings that give the same key get a number from 2 upwards, and a numbered key may itself
// collide. For "A b", "a-b", "a-b-2" the first takes a-b, the second becomes a-b-2, and the third,
// finding that taken, becomes a-b-2-2. An empty heading keeps an empty key.
TEST(JSONReport, HeadingsGiveDistinctKeys) {
  struct Case {
    QStringList Headings;
    QStringList Keys;
  };
  for (const Case& c : std::vector<Case>{
           {{"Rule Name", "Received", "DPI Matching"}, {"rule-name", "received", "dpi-matching"}},
           {{"Sent", "Sent", "sent"}, {"sent", "sent-2", "sent-3"}},
           {{"A b", "a-b", "a-b-2", ""}, {"a-b", "a-b-2", "a-b-2-2", ""}},
       }) {
    EXPECT_EQ(JSONKeys(c.Headings), c.Keys) << c.Headings.join('|').toStdString();
    const QByteArray file = Written("JSON", [&](TReportWriter& w) {
      w.NewGroup({}, {});
      w.AddHeadings(c.Headings);
      w.NewRow();
      for (int i = 0; i < c.Headings.size(); ++i) w.AddValue(QString::number(i));
      w.EndRow();
      w.EndGroup();
    });
    // Every cell survives a reader.
    const QJsonObject record = QJsonDocument::fromJson(file)["tables"][0]["records"][0].toObject();
    // An object read back holds one entry per distinct key, so two columns sharing a key would
    // make it smaller than the list of headings.
    EXPECT_EQ(record.size(), c.Headings.size()) << file.toStdString();
  }
}

// At the top level a missing key simply means the document's root, but inside an object each
// member needs one. The second OpenObject and the WriteValue therefore write "" as the key instead
// of leaving it out, which would give invalid JSON.
TEST(JsonWriter, AnEmptyKeyInsideAnObjectIsStillAKey) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  {
    TJsonWriter writer(buffer);
    writer.OpenObject();
    writer.OpenObject();
    writer.WriteValue({}, "v");
    writer.CloseAll();
  }
  EXPECT_EQ(buffer.data(), Lines({"{", " \"\": {", "  \"\": \"v\"", " }", "}"}, false));
}

}  // namespace
}  // namespace GUI
