/*
 * Turns console items into XML text for the clipboard and reads such text back into another item,
 * first as plain strings and then through the system clipboard. SampleRule supplies a rule with
 * settings that must survive the trip and with an ID, a password and a stream that must not. A
 * paste gives an item with ID 0 and a name that begins with "Copy of", and unusable text ends in
 * an ESoftException whose message starts with a common prefix. CanPasteText looks at the beginning
 * of the text, so a yes doesn't promise that the paste will succeed. The system clipboard tests
 * depend on whether a Qt application exists in the process, and skip when the situation doesn't
 * suit them.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <memory>
#include <string>

#include "common/Streaming.h"
#include "console/Types.h"
#include "support/ErrorOf.h"

namespace GUI {
namespace {

using TestSupport::ErrorOf;

// The beginning shared by the paste errors below; what follows it is the particular reason.
const std::string Invalid = "The clipboard does not hold a valid object: ";

std::unique_ptr<TGUIRuleItem> SampleRule() {
  auto rule = std::make_unique<TGUIRuleItem>();
  rule->SetID(31);
  // The angle brackets and the ampersand have to be escaped in the XML and come back unchanged, or
  // the pasted name would differ.
  rule->SetName("Web <servers> & more");
  rule->SetDirection(Common::TRuleDirection::rdOut);
  rule->RateValue().SetAsString("1000:500");
  rule->SrcAddr().SetAddrType(Common::TRuleAddrType::atRangeIPv4);
  rule->SrcAddr().SetAsString("10.0.0.1,10.0.0.9");
  rule->DstPort().SetPortType(Common::TRulePortType::ptSpecific);
  rule->DstPort().SetAsString("80,443");
  rule->SetUserPassword("secret-of-the-user-page");
  rule->SetUserEmail("a@example.com");
  rule->Notifications().Add(4);
  auto stream = std::make_unique<TGUIRuleStreamItem>(General::TIPAddr::Create("10.0.0.5"));
  stream->SetID(77);
  rule->Streams().Add(std::move(stream));
  return rule;
}

TEST(ClipboardText, ARuleCopiedAndPastedIsANewRuleOfTheSameSettings) {
  const auto rule = SampleRule();
  const std::string text = CopyToClipboardText(*rule);
  EXPECT_TRUE(CanPasteText(text)) << text.substr(0, 40);
  EXPECT_EQ(text.find("secret-of-the-user-page"), std::string::npos);
  EXPECT_EQ(text.find("10.0.0.5"), std::string::npos);  // no streams
  // The copy keeps every line break and indentation level of the document.
  EXPECT_NE(text.find("\r\n\t<name>"), std::string::npos);

  TGUIRuleItem pasted;
  PasteFromClipboardText(text, pasted);
  // The ID 31 must not come along: a pasted rule has to count as a new one and not as the rule it
  // was copied from.
  EXPECT_EQ(pasted.ID(), 0u);
  EXPECT_EQ(pasted.Name(), "Copy of Web <servers> & more");
  EXPECT_EQ(pasted.Direction(), Common::TRuleDirection::rdOut);
  EXPECT_EQ(pasted.RateValue().GetAsString(), "1000:500");
  EXPECT_EQ(pasted.SrcAddr().ToString(), "10.0.0.1 - 10.0.0.9");
  EXPECT_EQ(pasted.DstPort().AsString(), "80,443");
  EXPECT_EQ(pasted.UserEmail(), "a@example.com");
  EXPECT_EQ(pasted.Notifications().GetAsString(), "4");
  EXPECT_EQ(pasted.UserPassword(), "");
  EXPECT_EQ(pasted.Streams().Count(), 0);
  // The rule copied is left as it was.
  EXPECT_EQ(rule->UserPassword(), "secret-of-the-user-page");
  // Copying has to leave password and streams out of the text without removing them from the rule
  // itself.
  EXPECT_EQ(rule->Streams().Count(), 1);
}

TEST(ClipboardText, StreamsInAPastedTextStayWithTheRuleTheyCameFrom) {
  const auto rule = SampleRule();
  std::string text;
  {
    // Writes the rule directly, without the copy function that leaves the streams out, so this
    // text does hold one and the paste has to drop it.
    Common::TXMLWriter writer(text);
    rule->SaveToXML(writer);
    writer.Save();
  }
  // Cuts off whatever the writer puts before the document element, so the text opens with <root>
  // as a copied one does.
  text = text.substr(text.find("<root>"));
  TGUIRuleItem pasted;
  PasteFromClipboardText(text, pasted);
  EXPECT_EQ(pasted.Streams().Count(), 0);
}

TEST(ClipboardText, ObjectsOfOneKindPasteAsAnotherWhenTheirPropertiesFit) {
  TGUIScheduleItem schedule;
  schedule.SetID(5);
  schedule.SetName("Nights");
  TGUIMappingItem mapping;
  // The paste doesn't compare kinds. It reads the properties it needs by name, and a mapping finds
  // enough of them in a schedule's text.
  PasteFromClipboardText(CopyToClipboardText(schedule), mapping);
  EXPECT_EQ(mapping.Name(), "Copy of Nights");
  EXPECT_EQ(mapping.ID(), 0u);

  // A quota needs its nested rate records, which a group has not.
  TGUIGroupItem group;
  group.SetName("Servers");
  TGUIQuotaItem quota;
  const std::string error = ErrorOf<Common::ESoftException>([&] { PasteFromClipboardText(CopyToClipboardText(group), quota); });
  EXPECT_EQ(error, Invalid + "Node \"initialrate\" is not found");
}

TEST(ClipboardText, EnumerationValuesOutsideTheirTypeAreRefused) {
  const auto rule = SampleRule();
  std::string text = CopyToClipboardText(*rule);
  const std::string direction = "<direction>2</direction>";
  // Without this check a changed spelling of the element would make find return npos, and the
  // replace below would throw instead of failing with a clear message.
  ASSERT_NE(text.find(direction), std::string::npos);
  text.replace(text.find(direction), direction.size(), "<direction>9</direction>");
  TGUIRuleItem pasted;
  EXPECT_EQ(ErrorOf<Common::ESoftException>([&] { PasteFromClipboardText(text, pasted); }),
            Invalid + "9 is not a valid value of Direction");

  TGUIMappingItem mapping;
  EXPECT_EQ(ErrorOf<Common::ESoftException>(
                [&] { PasteFromClipboardText("<root><name>x</name><mappingtype>-1</mappingtype></root>", mapping); }),
            Invalid + "-1 is not a valid value of MappingType");
}

TEST(ClipboardText, TextsThatAreNoCopyAreRefused) {
  struct Case {
    const char* Text;
    const char* Reason;
  };
  // The unclosed text is 20 characters long, so offset 19 is its last one. Declarations are
  // refused in lower case, after the root element and even inside CDATA, where XML would treat
  // them as plain characters.
  const Case cases[] = {
      {"<root><name>x</name>", "Invalid XML document: Start-end tags mismatch at offset 19"},
      {"<other><name>x</name></other>", "Invalid root node"},
      {"", "XML stream is empty"},
      {"<!DOCTYPE root [<!ENTITY e \"x\">]><root><name>&e;</name></root>",
       "document type declarations are not accepted"},
      {"<root><name>x</name></root><!doctype root>", "document type declarations are not accepted"},
      {"<root><name><![CDATA[<!ENTITY]]></name></root>", "document type declarations are not accepted"},
  };
  for (const Case& c : cases) {
    TGUIScheduleItem item;
    EXPECT_EQ(ErrorOf<Common::ESoftException>([&] { PasteFromClipboardText(c.Text, item); }), Invalid + c.Reason)
        << c.Text;
  }
}

TEST(ClipboardText, OnlyATextOpeningWithTheDocumentElementCanBePasted) {
  // The test is for exact opening characters: no leading blanks, no other case and no XML
  // declaration. An unclosed <root> passes, since the rest isn't looked at.
  EXPECT_TRUE(CanPasteText("<root><name>x</name></root>"));
  EXPECT_TRUE(CanPasteText("<root>"));
  EXPECT_FALSE(CanPasteText(" <root>"));
  EXPECT_FALSE(CanPasteText("\r\n<root>"));
  EXPECT_FALSE(CanPasteText("<Root>"));
  EXPECT_FALSE(CanPasteText("<?xml version=\"1.0\"?><root>"));
  EXPECT_FALSE(CanPasteText(""));
  EXPECT_TRUE(TGUIGroupList::CanPaste("<root>"));
}

// The system clipboard, through an offscreen application of this test's own.
TEST(SystemClipboard, CopyAndPasteThroughTheClipboard) {
  if (QCoreApplication::instance() && !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    GTEST_SKIP() << "another test made a core application, which has no clipboard";
  std::unique_ptr<QGuiApplication> own;
  // Qt allows one application object at a time, so a graphical one that exists already is used,
  // and the test's own goes away when the test ends.
  if (!QCoreApplication::instance()) {
    // The platform is chosen when the application is constructed, so the variable has to be set
    // before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt keeps a reference to argc and the pointer to argv for the application's whole life, hence
    // static storage.
    static int argc = 1;
    static char name[] = "pw_console_tests";
    static char* argv[] = {name, nullptr};
    own = std::make_unique<QGuiApplication>(argc, argv);
  }
  // Starts from an empty clipboard, so that nothing left there earlier can decide the checks
  // below.
  QGuiApplication::clipboard()->clear();
  EXPECT_FALSE(TGUIRuleList::CanPaste());
  EXPECT_EQ(ErrorOf<Common::ESoftException>([] {
              TGUIRuleItem item;
              PasteFromClipboard(item);
            }),
            Invalid + "it holds no text");

  QGuiApplication::clipboard()->setText(QStringLiteral("  <root>"));
  EXPECT_FALSE(TGUIRuleList::CanPaste());

  const auto rule = SampleRule();
  CopyToClipboard(*rule);
  EXPECT_TRUE(TGUIRuleList::CanPaste());
  TGUIRuleItem pasted;
  PasteFromClipboard(pasted);
  EXPECT_EQ(pasted.Name(), "Copy of Web <servers> & more");
  QGuiApplication::clipboard()->clear();
}

TEST(SystemClipboard, WithoutAnApplicationNothingCanBePasted) {
  if (QCoreApplication::instance()) GTEST_SKIP() << "an application exists";
  // Begins with some text to show that a failed read empties the string rather than leaving the
  // old value.
  std::string text = "left";
  EXPECT_FALSE(ReadClipboardText(text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(TGUIRuleList::CanPaste());
  WriteClipboardText("nowhere");
}

}  // namespace
}  // namespace GUI
