/*
 * Checks the XML layer that carries commands and data: the exact bytes the writers emit, the
 * values and error messages the readers give back, and the Base64 text form. Writers build a
 * document under a root element and fill the caller's string on Save; readers parse that string on
 * Load and then look elements up by name from a current node. The command variants add a command
 * and a status element to this envelope. A stack of saved nodes lets code step into an element and
 * return, and it must be empty again at the end. Many tests feed hand-written markup to the
 * reader, while others send a writer's output back through it.
 */
#include "common/Streaming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/ErrorOf.h"

using namespace Common;
using TestSupport::ErrorOf;

namespace {

// The body goes in unescaped, so callers can pass markup, CDATA or broken values. TXMLReader loads
// such a document as it is, but TCMDReader also needs a status element in the body.
std::string Doc(const std::string& body) { return "<?xml version=\"1.0\"?>\r\n<root>" + body + "</root>"; }

}  // namespace

// ---- envelope ----

TEST(Envelope, WritesPayloadThenCommandThenStatusWithTabsAndCRLF) {
  std::string stream;
  TCMDWriter w(stream);
  w.WriteCardinal("id", 7);
  w.EnterElement("item");
  w.WriteString("name", "a&b");
  w.WriteString("note", "");
  w.SetCommand(TXMLCommand::XmlEditRule);
  // The writer is still inside item at this point, yet command and status land directly under
  // root. A true status without a message still writes an empty message element.
  w.SetStatus(true);
  w.Save();
  EXPECT_EQ(stream,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<root>\r\n"
            "\t<id>7</id>\r\n"
            "\t<item>\r\n"
            "\t\t<name>a&amp;b</name>\r\n"
            "\t\t<note/>\r\n"
            "\t</item>\r\n"
            "\t<command>XmlEditRule</command>\r\n"
            "\t<status>\r\n"
            "\t\t<value>1</value>\r\n"
            "\t\t<message/>\r\n"
            "\t</status>\r\n"
            "</root>\r\n");
}

TEST(Envelope, EveryCommandTravelsByName) {
  // The loop ends at XmlLastCommand inclusive, so a command numbered after it would not be tested
  // until that constant moves.
  for (int i = 0; i <= static_cast<int>(XmlLastCommand); ++i) {
    const auto command = static_cast<TXMLCommand>(i);
    std::string stream;
    TCMDWriter w(stream);
    w.SetCommand(command);
    w.SetStatus(false);
    w.SetMessage("Object for this action was not found");
    w.Save();
    TCMDReader r(stream);
    r.Load();
    EXPECT_EQ(r.Command(), command) << XMLCommandName(command);
    EXPECT_FALSE(r.Status());
    EXPECT_EQ(r.Message(), "Object for this action was not found");
  }
  EXPECT_STREQ(XMLCommandName(TXMLCommand::XmlGetRules), "XmlGetRules");
  EXPECT_STREQ(XMLCommandName(XmlLastCommand), "XmlDelWebFile");
}

TEST(Envelope, ReadsPayloadFromRootAfterLoad) {
  // The payload comes after command and status here, the reverse of what the writer produces,
  // which shows that elements are found by name and not by position.
  std::string stream = Doc("<command>XmlDelRule</command><status><value>1</value><message/></status><id>12</id>");
  TCMDReader r(stream);
  r.Load();
  EXPECT_EQ(r.Command(), TXMLCommand::XmlDelRule);
  EXPECT_TRUE(r.Status());
  EXPECT_EQ(r.Message(), "");
  EXPECT_EQ(r.ReadCardinal("id"), 12u);
  // Load visits command and status, then must leave the reader at root with nothing pushed, or the
  // plain read of "id" above would look in the wrong place.
  EXPECT_EQ(r.StackDepth(), 0u);
}

TEST(Envelope, UnknownMissingOrMiscasedCommandReadsAsInvalid) {
  const std::vector<std::string> bodies = {
      "",                                            // no command element
      "<command>xmlgetrules</command>",              // other letter case
      "<command>XmlGetRulesX</command>",             // unknown
      "<command> XmlGetRules</command>",             // text is compared exactly
      "<command/>",                                  // empty
  };
  for (const std::string& body : bodies) {
    std::string stream = Doc(body + "<status><value>1</value><message>m</message></status>");
    TCMDReader r(stream);
    r.Load();
    // An unknown command is a value for the caller to handle, not a load error, so status and
    // message are still read.
    EXPECT_EQ(r.Command(), TXMLCommand::XmlInvalidCommand) << body;
    EXPECT_TRUE(r.Status());
    EXPECT_EQ(r.Message(), "m");
  }
}

TEST(Envelope, StatusRules) {
  {
    std::string stream = Doc("<command>XmlGetRules</command>");
    TCMDReader r(stream);
    // A missing status stops the load, unlike a missing command, which just reads as invalid.
    EXPECT_EQ(ErrorOf<EStreamError>([&] { r.Load(); }), "Node \"status\" is not found");
  }
  {
    // No value element: a failure, with the message as given.
    std::string stream = Doc("<command>XmlGetRules</command><status><message>Disk full</message></status>");
    TCMDReader r(stream);
    r.Load();
    EXPECT_FALSE(r.Status());
    EXPECT_EQ(r.Message(), "Disk full");
  }
}

TEST(Envelope, BadStreams) {
  struct Case {
    std::string stream;
    std::string message;
  };
  // A zero-length string has its own message, while one of blanks alone counts as a document
  // without a root. The root name is case-sensitive, so "Root" is refused.
  const std::vector<Case> cases = {
      {"", "XML stream is empty"},
      {"<?xml version=\"1.0\"?><reply><command>XmlGetRules</command></reply>", "Invalid root node"},
      {"<Root/>", "Invalid root node"},
      {"<?xml version=\"1.0\"?>", "Invalid root node"},
      {"\r\n  ", "Invalid root node"},
  };
  for (const Case& c : cases) {
    TCMDReader r(c.stream);
    EXPECT_EQ(ErrorOf<EStreamError>([&] { r.Load(); }), c.message) << c.stream;
    // The reader is left with an empty document and a fresh root.
    EXPECT_EQ(r.CurrentName(), "root");
    EXPECT_EQ(r.ChildCount(), 0);
  }
  for (const char* malformed : {"<root><a></root>", "<root", "not xml at all", "<root></root><", "<root a=1/>"}) {
    const std::string stream = malformed;
    TXMLReader r(stream);
    const std::string error = ErrorOf<EStreamError>([&] { r.Load(); });
    // The wording for malformed XML is left open; what matters is that an EStreamError with some
    // text comes out and the reader is still usable.
    EXPECT_NE(error, "(no error)") << malformed;
    EXPECT_NE(error, "") << malformed;
    EXPECT_EQ(r.CurrentName(), "root");
  }
}

TEST(Envelope, DeclarationAndByteOrderMarkAreOptional) {
  for (const std::string& stream :
       {std::string("<root><command>XmlGetLog</command><status/></root>"),
        std::string("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><root><command>XmlGetLog</command>"
                    "<status/></root>")}) {
    TCMDReader r(stream);
    r.Load();
    EXPECT_EQ(r.Command(), TXMLCommand::XmlGetLog);
  }
}

TEST(Envelope, WriterAndReaderCanBeReused) {
  std::string stream;
  TCMDWriter w(stream);
  w.WriteInteger("items", 1);
  w.SetCommand(TXMLCommand::XmlGetLog);
  w.Save();
  w.Reset();
  // Reset drops the first document, and the second Save replaces the string's content instead of
  // appending, as two root elements would not parse.
  w.WriteInteger("items", 2);
  w.SetCommand(TXMLCommand::XmlEraseLog);
  w.Save();
  TCMDReader r(stream);
  r.Load();
  EXPECT_EQ(r.Command(), TXMLCommand::XmlEraseLog);
  EXPECT_EQ(r.ReadInteger("items"), 2);
  // The three children are items, command and status; status is written although the test never
  // set it. Loading a second time must not add the same children again.
  EXPECT_EQ(r.ChildCount(), 3);
  r.Load();
  EXPECT_EQ(r.ChildCount(), 3);
}

// ---- typed values ----

namespace {

struct ReadCase {
  std::string text;
  std::function<void(TXMLReader&)> read;
  std::string message;  // "" when the read succeeds
};

}  // namespace

TEST(TypedReaders, ConversionErrorsCarryTheirExactMessages) {
  // Dates, booleans and floats report the text in double quotes as "ISO" values, while integers
  // use single quotes and a different sentence. An empty element is an error here, whereas a
  // missing one reads as zero. Limits are tested one step past the end: 2147483648 for a signed
  // 32-bit value and 18446744073709551616 for an unsigned 64-bit one.
  const std::vector<ReadCase> cases = {
      {"yes", [](TXMLReader& r) { r.ReadBoolean("v"); }, "\"yes\" is not a valid ISO boolean."},
      {"2", [](TXMLReader& r) { r.ReadBoolean("v"); }, "\"2\" is not a valid ISO boolean."},
      {"", [](TXMLReader& r) { r.ReadBoolean("v"); }, "\"\" is not a valid ISO boolean."},
      {"2024-3-01", [](TXMLReader& r) { r.ReadDate("v"); }, "\"2024-3-01\" is not a valid ISO date."},
      {"2024-02-30", [](TXMLReader& r) { r.ReadDate("v"); }, "\"2024-02-30\" is not a valid ISO date."},
      {"2024/03/01", [](TXMLReader& r) { r.ReadDate("v"); }, "\"2024/03/01\" is not a valid ISO date."},
      {"2024-03-01T13:05", [](TXMLReader& r) { r.ReadDate("v"); }, "\"2024-03-01T13:05\" is not a valid ISO date."},
      {"2024-03-01 13:05:09", [](TXMLReader& r) { r.ReadDateTime("v"); },
       "\"2024-03-01 13:05:09\" is not a valid ISO datetime."},
      {"2024-03-01T25:00:00", [](TXMLReader& r) { r.ReadDateTime("v"); },
       "\"2024-03-01T25:00:00\" is not a valid ISO datetime."},
      {"2024-03-01T13:05:09Z", [](TXMLReader& r) { r.ReadDateTime("v"); },
       "\"2024-03-01T13:05:09Z\" is not a valid ISO datetime."},
      {"1,5", [](TXMLReader& r) { r.ReadFloat("v"); }, "\"1,5\" is not a valid ISO float."},
      {"1e", [](TXMLReader& r) { r.ReadFloat("v"); }, "\"1e\" is not a valid ISO float."},
      {" 1", [](TXMLReader& r) { r.ReadFloat("v"); }, "\" 1\" is not a valid ISO float."},
      {"1e999", [](TXMLReader& r) { r.ReadFloat("v"); }, "\"1e999\" is not a valid ISO float."},
      {"abc", [](TXMLReader& r) { r.ReadInteger("v"); }, "'abc' is not a valid integer value"},
      {"2147483648", [](TXMLReader& r) { r.ReadInteger("v"); }, "'2147483648' is not a valid integer value"},
      {"", [](TXMLReader& r) { r.ReadInteger("v"); }, "'' is not a valid integer value"},
      {"1.0", [](TXMLReader& r) { r.ReadInt64("v"); }, "'1.0' is not a valid integer value"},
      {"x1", [](TXMLReader& r) { r.ReadCardinal("v"); }, "'x1' is not a valid integer value"},
      {"-1", [](TXMLReader& r) { r.ReadUInt64("v"); }, "'-1' is not a valid integer value"},
      {"18446744073709551616", [](TXMLReader& r) { r.ReadUInt64("v"); },
       "'18446744073709551616' is not a valid integer value"},
  };
  for (const ReadCase& c : cases) {
    // The lambdas in the table read an element called "v", so the text has to be wrapped in that
    // name.
    const std::string stream = Doc("<v>" + c.text + "</v>");
    TXMLReader r(stream);
    r.Load();
    EXPECT_EQ(ErrorOf<General::EConvertError>([&] { c.read(r); }), c.message) << c.text;
  }
}

TEST(TypedReaders, AcceptedForms) {
  const std::string stream = Doc(
      "<t1>TRUE</t1><t2>False</t2><t3>1</t3><t4>0</t4>"
      "<d1>2024-03-01</d1><d2>20240301</d2>"
      "<dt1>2024-03-01T13:05:09</dt1><dt2>2024-03-01T13:05:09.250</dt2><dt3>2024-03-01</dt3>"
      "<f1>0.25</f1><f2>1E-5</f2><f3>-12</f3><f4>+3.5e2</f4><f5>.5</f5>"
      "<c1>4294967296</c1><c2>-1</c2><c3>4294967295</c3>"
      "<i1>-2147483648</i1><u1>18446744073709551615</u1><l1>-9223372036854775808</l1>");
  TXMLReader r(stream);
  r.Load();
  EXPECT_TRUE(r.ReadBoolean("t1"));
  EXPECT_FALSE(r.ReadBoolean("t2"));
  EXPECT_TRUE(r.ReadBoolean("t3"));
  EXPECT_FALSE(r.ReadBoolean("t4"));
  const TDate day = General::EncodeDate(2024, 3, 1);
  EXPECT_EQ(r.ReadDate("d1"), day);
  EXPECT_EQ(r.ReadDate("d2"), day);
  // 13:05:09 is 47109 / 86400 of a day and has no exact binary form, hence the tolerant
  // comparison. Plain dates are whole numbers and compare exactly.
  EXPECT_DOUBLE_EQ(r.ReadDateTime("dt1"), General::EncodeDateTime(2024, 3, 1, 13, 5, 9));
  EXPECT_DOUBLE_EQ(r.ReadDateTime("dt2"), General::EncodeDateTime(2024, 3, 1, 13, 5, 9, 250));
  EXPECT_EQ(r.ReadDateTime("dt3"), day);
  EXPECT_EQ(r.ReadFloat("f1"), 0.25);
  EXPECT_EQ(r.ReadFloat("f2"), 1e-5);
  EXPECT_EQ(r.ReadFloat("f3"), -12);
  EXPECT_EQ(r.ReadFloat("f4"), 350);
  EXPECT_EQ(r.ReadFloat("f5"), 0.5);
  EXPECT_EQ(r.ReadCardinal("c1"), 0u);  // the low 32 bits
  // ReadCardinal wraps rather than refuses: -1 becomes 4294967295, while ReadUInt64 rejects the
  // same text.
  EXPECT_EQ(r.ReadCardinal("c2"), 4294967295u);
  EXPECT_EQ(r.ReadCardinal("c3"), 4294967295u);
  EXPECT_EQ(r.ReadInteger("i1"), INT32_MIN);
  EXPECT_EQ(r.ReadUInt64("u1"), UINT64_MAX);
  EXPECT_EQ(r.ReadInt64("l1"), INT64_MIN);
}

TEST(TypedReaders, MissingElementsGiveZeroValues) {
  const std::string stream = Doc("<other>5</other>");
  TXMLReader r(stream);
  r.Load();
  // A missing element is not an error for the typed reads, so a caller cannot tell it from a
  // stored zero, false or empty text.
  EXPECT_FALSE(r.ReadBoolean("v"));
  EXPECT_EQ(r.ReadDate("v"), 0);
  EXPECT_EQ(r.ReadDateTime("v"), 0);
  EXPECT_EQ(r.ReadFloat("v"), 0);
  EXPECT_EQ(r.ReadInteger("v"), 0);
  EXPECT_EQ(r.ReadInt64("v"), 0);
  EXPECT_EQ(r.ReadCardinal("v"), 0u);
  EXPECT_EQ(r.ReadUInt64("v"), 0u);
  EXPECT_EQ(r.ReadString("v"), "");
}

TEST(TypedWriters, ValueForms) {
  std::string stream;
  TXMLWriter w(stream);
  // A monthly validity day of 15 is the day count 15.
  w.WriteDateTime("dt", 15);
  // The 700 milliseconds are cut, not rounded up to second 10. The reader accepts fractions, but
  // the writer does not produce them.
  w.WriteDateTime("dt2", General::EncodeDateTime(2024, 3, 1, 13, 5, 9, 700));
  // The time is dropped as well: 23:59 stays on 1 March instead of rounding to the next day.
  w.WriteDate("d", General::EncodeDateTime(2024, 3, 1, 23, 59, 0));
  w.WriteBoolean("b", true);
  w.WriteInteger("i", -5);
  w.WriteCardinal("c", 4294967295u);
  w.WriteUInt64("u", UINT64_MAX);
  w.WriteInt64("l", INT64_MIN);
  w.Save();
  for (const char* expected :
       {"<dt>1900-01-14T00:00:00</dt>", "<dt2>2024-03-01T13:05:09</dt2>", "<d>2024-03-01</d>", "<b>1</b>", "<i>-5</i>",
        "<c>4294967295</c>", "<u>18446744073709551615</u>", "<l>-9223372036854775808</l>"})
    EXPECT_NE(stream.find(expected), std::string::npos) << expected;
}

TEST(TypedWriters, FloatsUseFifteenDigitsAndAPoint) {
  // Plain notation covers 0.0001 up to 1e14 in these rows; 1e-5 and 1e15 switch to an exponent,
  // without a plus sign or padding zeros. Negative zero loses its sign. The largest double needs
  // 17 digits, because at fifteen it would round up to 1.79769313486232E308, which is beyond the
  // range of a double.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.25, "0.25"},
      {0, "0"},
      {-0.0, "0"},
      {-2.5, "-2.5"},
      {100, "100"},
      {1.0 / 3, "0.333333333333333"},
      {0.0001, "0.0001"},
      {1e-5, "1E-5"},
      {1.5e-300, "1.5E-300"},
      {1e14, "100000000000000"},
      {1e15, "1E15"},
      {123456789012345678.0, "1.23456789012346E17"},
      {4.9406564584124654e-324, "4.94065645841247E-324"},
      {-1.7976931348623157e308, "-1.7976931348623157E308"},  // fifteen digits would not read back
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(FloatToXML(value), text);
    // The guarantee is about the text, not the number: 0.333333333333333 reads back as a slightly
    // different double than 1.0 / 3, but prints the same again.
    EXPECT_EQ(FloatToXML(XMLToFloat(text)), text);  // the text form reads back to itself
  }
  EXPECT_EQ(FloatToXML(1.0 / 0.0), "INF");
  // Infinity is written in capitals but read in either letter case.
  EXPECT_EQ(XMLToFloat("-inf"), -1.0 / 0.0);
}

TEST(TypedWriters, DatesOutsideTheCalendarAreRefused) {
  std::string stream;
  TXMLWriter w(stream);
  EXPECT_THROW(w.WriteDateTime("d", 1e300), General::EConvertError);
  // NaN compares false with both ends of a range, so a check written as "below the minimum or
  // above the maximum" would let it through.
  EXPECT_THROW(w.WriteDate("d", std::nan("")), General::EConvertError);
  // The first and last days of the supported calendar are themselves valid, and the year is padded
  // to four digits.
  EXPECT_EQ(DateTimeToXML(General::EncodeDate(1, 1, 1)), "0001-01-01T00:00:00");
  EXPECT_EQ(DateToXML(General::EncodeDate(9999, 12, 31)), "9999-12-31");
}

TEST(TypedReaders, DateTimeBeforeTheEpochKeepsItsTimeOfDay) {
  // Dates before 30 December 1899 are negative numbers, where cutting toward zero picks the wrong
  // day or time. Reading and writing must therefore split the value into day and time in the same
  // way.
  const TDateTime t = XMLToDateTime("1899-12-29T06:00:00");
  EXPECT_EQ(DateTimeToXML(t), "1899-12-29T06:00:00");
}

// ---- text ----

TEST(Text, RoundTripsExactly) {
  // XML parsers turn a raw CR LF or lone CR into LF, so carriage returns survive only if the
  // writer escapes them. Text made of blanks must not be mistaken for indentation, and "]]>" may
  // not stand unescaped in text.
  const std::vector<std::string> texts = {
      "   ", "\t", "a\r\nb", "\r", "line\n", " lead and trail ", "<tag> & \"q\" 'a' ]]>", "caf\xC3\xA9 \xF0\x9F\x98\x80",
  };
  std::string stream;
  TXMLWriter w(stream);
  // Each text gets its own element name because a lookup by name returns the first match.
  for (size_t i = 0; i < texts.size(); ++i) w.WriteString("t" + std::to_string(i), texts[i]);
  w.Save();
  TXMLReader r(stream);
  r.Load();
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(r.ReadString("t" + std::to_string(i)), texts[i]) << i;
}

TEST(Text, WhatXMLCannotCarryIsReplacedWhenWritten) {
  const std::string repl = "\xEF\xBF\xBD";
  // The length 9 is given explicitly, since a plain literal would end at the NUL. A sequence cut
  // short gives one replacement, but overlong and surrogate forms give one for each byte: two for
  // C0 AF and three for ED A0 80. EF BF BF is well-formed yet not allowed in XML, so it is
  // replaced once as a whole. The last row holds permitted characters and passes unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("host\0name", 9), "host" + repl + "name"},
      {"bell\x07", "bell" + repl},
      {"esc\x1B[0m", "esc" + repl + "[0m"},
      {"\x0B\x0C", repl + repl},
      {"lone \xFF byte", "lone " + repl + " byte"},
      {"cut \xE2\x82", "cut " + repl},          // truncated sequence
      {"over \xC0\xAF", "over " + repl + repl},  // overlong form
      {"sur \xED\xA0\x80", "sur " + repl + repl + repl},
      {"nonchar \xEF\xBF\xBF", "nonchar " + repl},
      {"ok \t\r\n \xC2\x85 \xF4\x8F\xBF\xBD", "ok \t\r\n \xC2\x85 \xF4\x8F\xBF\xBD"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(XMLSafeText(input), expected);
    std::string stream;
    TCMDWriter w(stream);
    w.WriteString("name", input);
    // The same input goes through both a payload string and the status message, so neither path
    // can skip the replacement.
    w.SetMessage(input);
    w.Save();
    TCMDReader r(stream);
    r.Load();
    EXPECT_EQ(r.ReadString("name"), expected);
    EXPECT_EQ(r.Message(), expected);
  }
}

TEST(Text, ReadStringJoinsAllTextOfTheElement) {
  const std::string stream = Doc("<v>a<![CDATA[<b>]]>c<x>d</x></v><w></w>");
  TXMLReader r(stream);
  r.Load();
  // Plain text, the CDATA section and the text of the nested x are joined in document order: "a",
  // "<b>", "c", "d".
  EXPECT_EQ(r.ReadString("v"), "a<b>cd");
  EXPECT_EQ(r.ReadString("w"), "");
}

// ---- navigation ----

TEST(Navigation, ChildrenAreElementsOnly) {
  const std::string stream = Doc("\r\n\t<a/>\r\n\ttext<b>1</b>\r\n\t<a>2</a>\r\n");
  TXMLReader r(stream);
  r.Load();
  // The blanks and the loose "text" between the tags are not counted, so indexes 0, 1 and 2 are a,
  // b and the second a.
  EXPECT_EQ(r.ChildCount(), 3);
  // EnterElement moves without remembering where it came from; PushNode saves the place that
  // PopNode returns to.
  r.PushNode();
  r.EnterElement(2);
  EXPECT_EQ(r.CurrentName(), "a");
  r.PopNode();
  // Index 3 is one past the last child. A failed EnterElement leaves the current node alone, which
  // is why the later call for "a" still starts from root.
  EXPECT_EQ(ErrorOf<EStreamError>([&] { r.EnterElement(3); }), "Node \"3\" is not found");
  EXPECT_EQ(ErrorOf<EStreamError>([&] { r.EnterElement(-1); }), "Node \"-1\" is not found");
  EXPECT_EQ(ErrorOf<EStreamError>([&] { r.EnterElement("c"); }), "Node \"c\" is not found");
  r.EnterElement("a");  // the first of that name
  EXPECT_EQ(r.ChildCount(), 0);
  r.SelectRoot();
  std::vector<std::string> names;
  // The callback runs with the reader standing on the child, and the position is back at root
  // afterwards.
  r.ForEachChild([&] { names.push_back(r.CurrentName()); });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(r.CurrentName(), "root");
}

TEST(Navigation, GuardsKeepTheStackBalancedWhenAReadFails) {
  const std::string stream = Doc("<a><b>x</b></a>");
  TXMLReader r(stream);
  r.Load();
  // ReadInteger throws on "x" while the reader is inside a. Unwinding destroys the guard, which
  // restores the saved node, so the depth is 0 again without a catch block in the caller.
  EXPECT_THROW(
      {
        TNodeGuard guard(r);
        r.EnterElement("a");
        r.ReadInteger("b");
      },
      General::EConvertError);
  EXPECT_EQ(r.StackDepth(), 0u);
  EXPECT_EQ(r.CurrentName(), "root");
  // ForEachChild gives the same protection when its callback throws.
  EXPECT_THROW(r.ForEachChild([&] { r.EnterElement("missing"); }), EStreamError);
  EXPECT_EQ(r.StackDepth(), 0u);
  EXPECT_EQ(r.CurrentName(), "root");
}

TEST(NavigationDeathTest, AnUnbalancedStackIsAProgrammingError) {
  std::string stream;
  // The writer goes out of scope with one node still pushed, and a debug build must abort with
  // "unbalanced" in its output. With NDEBUG set, the macro just runs the block and expects no
  // death.
  EXPECT_DEBUG_DEATH(
      {
        TXMLWriter w(stream);
        w.PushNode();
      },
      "unbalanced");
}

// ---- Base64 ----

TEST(Base64, LinesOf76CharactersSeparatedByCRLF) {
  std::vector<uint8_t> data(120);
  // i * 7 passes 255 from i = 37 on, and the cast keeps the low byte, giving varied data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const std::string text = EncodeBase64(data.data(), data.size());
  // 120 bytes make 160 characters, split into lines of 76, 76 and 8. The two line breaks add 4 and
  // sit at 76 and at 78 + 76 = 154.
  EXPECT_EQ(text.size(), 160u + 4u);
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  EXPECT_EQ(text.substr(154, 2), "\r\n");
  EXPECT_EQ(DecodeBase64(text), data);
  EXPECT_EQ(EncodeBase64(std::string_view("")), "");
  // 57 bytes fill one line exactly, so a break goes between lines and not after the last. The
  // temporary string outlives the call because it lasts until the end of the full expression.
  EXPECT_EQ(EncodeBase64(std::string_view(std::string(57, 'x'))).find('\r'), std::string::npos);  // exactly 76
  EXPECT_EQ(EncodeBase64(std::string_view("f")), "Zg==");
  EXPECT_EQ(EncodeBase64(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(EncodeBase64(std::string_view("foo")), "Zm9v");
}

TEST(Base64, DecodingRejectsWhatIsNotBase64) {
  // Line breaks inside the text are skipped, so the encoder's own output decodes.
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYg=="), (std::vector<uint8_t>{'f', 'o', 'o', 'b'}));
  EXPECT_EQ(DecodeBase64("Zm8"), (std::vector<uint8_t>{'f', 'o'}));  // padding may be left out
  // Leaving out padding is fine, but a single leftover character, as in "Z" or "Zm9vY", carries 6
  // bits and cannot make a byte. Padding may not come first, be followed by data or be longer than
  // its group needs.
  for (const char* bad : {"Zm9v!", "Z", "Zg=a", "Zg===", "=Zg", "Zm9vY"})
    EXPECT_EQ(ErrorOf<General::EConvertError>([&] { DecodeBase64(bad); }), "Invalid Base64 text") << bad;
}
