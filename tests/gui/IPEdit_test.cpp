// The address edits offscreen, driven by key clicks to whichever field has the focus: typing,
// clamping, moving between fields, pasting, reading and writing addresses.

#include "gui/IPEdit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QMenu>
#include <QTest>

#include <memory>
#include <stdexcept>

#include "general/SysUtils.h"

namespace {

using General::TIPAddr;

// Key clicks go where the focus is, as a user's keys do.
void Type(const QString& text) {
  // The focus is looked up anew for each character, because a typed digit or dot can move it to
  // the next field.
  for (QChar c : text) QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
}
void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(QApplication::focusWidget(), key, modifiers);
}

// The edit sits between two plain line edits, which give Tab somewhere to come from and somewhere
// to go.
class IPv4Edit : public ::testing::Test {
protected:
  IPv4Edit() {
    auto* layout = new QHBoxLayout(&Host);
    Before = new QLineEdit(&Host);
    Edit = new GUI::TIPv4Edit(&Host);
    After = new QLineEdit(&Host);
    layout->addWidget(Before);
    layout->addWidget(Edit);
    layout->addWidget(After);
    Host.show();
    // Key clicks go to the focus widget, and the application has one only while a window is
    // active. The window is therefore shown and activated before the edit asks for focus.
    QApplication::setActiveWindow(&Host);
    Edit->setFocus();
  }

  QStringList Fields() const {
    return {Edit->FieldText(0), Edit->FieldText(1), Edit->FieldText(2), Edit->FieldText(3)};
  }
  // Gives the index of the field with the focus, or -1 when the focus is outside all four.
  int FocusedField() const {
    for (int i = 0; i < 4; ++i)
      if (Edit->Field(i)->hasFocus()) return i;
    return -1;
  }

  QWidget Host;
  // The host widget is the parent of all three edits and deletes them, so these pointers are never
  // deleted here.
  QLineEdit* Before;
  GUI::TIPv4Edit* Edit;
  QLineEdit* After;
};

TEST_F(IPv4Edit, TypingFillsTheFieldsAndMovesOnAfterThreeDigitsOrADot) {
  EXPECT_EQ(FocusedField(), 0);
  // The third digit of 192 moves on to field 1 and the third digit of 168 to field 2. No dot is
  // typed.
  Type("192168");
  EXPECT_EQ(Fields(), (QStringList{"192", "168", "", ""}));
  EXPECT_EQ(FocusedField(), 2);
  Type("1.");
  EXPECT_EQ(FocusedField(), 3);
  // Two digits do not fill a field, so the focus stays in the last one.
  Type("20");
  EXPECT_EQ(Fields(), (QStringList{"192", "168", "1", "20"}));
  EXPECT_EQ(Edit->EditAddr().ToString(), "192.168.1.20");
  EXPECT_TRUE(Edit->Focused());
}

TEST_F(IPv4Edit, ADotInAnEmptyFieldStaysAndOtherCharactersAreRefused) {
  // A dot moves on only from a field that has text. Otherwise a dot typed out of habit after a
  // third digit would skip a field.
  Type(".");
  EXPECT_EQ(FocusedField(), 0);
  // The blank at the end meets an empty field and is ignored just as the dot was.
  Type("a-/x ");
  EXPECT_EQ(Fields(), (QStringList{"", "", "", ""}));
  Type("10 0.0.1");  // a blank moves on like a dot
  EXPECT_EQ(Fields(), (QStringList{"10", "0", "0", "1"}));
}

TEST_F(IPv4Edit, AnOctetAbove255BecomesTheLargestOne) {
  // The check comes with the third digit: 300 is cut to 255 and the focus moves on at once.
  Type("300");
  EXPECT_EQ(Edit->FieldText(0), "255");
  EXPECT_EQ(FocusedField(), 1);
  // 26 is still allowed. The 7 makes it 267, which becomes 255.
  Type("26");
  Type("7");
  EXPECT_EQ(Edit->FieldText(1), "255");
  // The third 9 already moved to the last field, so the dot arrives in an empty field and does
  // nothing.
  Type("999.");
  EXPECT_EQ(Fields(), (QStringList{"255", "255", "255", ""}));
}

TEST_F(IPv4Edit, LeadingZerosAreDroppedOnceTheFieldIsLeft) {
  // The third digit leaves the field, and only then does 007 become 7.
  Type("007");
  EXPECT_EQ(FocusedField(), 1);
  EXPECT_EQ(Edit->FieldText(0), "7");
}

TEST_F(IPv4Edit, BackspaceAndArrowsCrossIntoTheNeighbouringField) {
  Type("10.2");
  ASSERT_EQ(FocusedField(), 1);
  // The first Backspace deletes the 2. The second finds the field empty and goes back to field 0,
  // behind its last digit.
  Press(Qt::Key_Backspace);
  EXPECT_EQ(Edit->FieldText(1), "");
  Press(Qt::Key_Backspace);
  EXPECT_EQ(FocusedField(), 0);
  EXPECT_EQ(Edit->FieldText(0), "10") << "crossing deletes nothing";
  EXPECT_EQ(Edit->Field(0)->cursorPosition(), 2);
  Press(Qt::Key_Right);
  EXPECT_EQ(FocusedField(), 1);
  Press(Qt::Key_Left);
  EXPECT_EQ(FocusedField(), 0);
  // Three presses are enough to pass both digits of 10 and to push once more against the left
  // edge.
  Press(Qt::Key_Left);
  Press(Qt::Key_Left);
  Press(Qt::Key_Left);
  EXPECT_EQ(FocusedField(), 0) << "nothing before the first field";
}

TEST_F(IPv4Edit, PastingAWholeAddressFillsEveryField) {
  Type("1.2.3");
  // The paste starts from a middle field to show that a whole address is spread from the first
  // field, not from the focused one.
  Edit->Field(2)->setFocus();
  // The blank and the line break around the address are dropped before it is read.
  QGuiApplication::clipboard()->setText(" 192.0.2.33\n");
  Press(Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(Fields(), (QStringList{"192", "0", "2", "33"}));
  EXPECT_EQ(FocusedField(), 3);

  for (const char* refused : {"no address", "1.2.3.256", "10.1", "1234", "-5"}) {
    SCOPED_TRACE(refused);
    QGuiApplication::clipboard()->setText(refused);
    Press(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Fields(), (QStringList{"192", "0", "2", "33"}));
  }
}

TEST_F(IPv4Edit, PastingDigitsGoesIntoTheFieldAsIfTyped) {
  QGuiApplication::clipboard()->setText("12");
  Press(Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(Edit->FieldText(0), "12");
  EXPECT_EQ(FocusedField(), 0);
  // The 9 goes in behind the 12 already there. That makes 129, a third digit, so the focus moves
  // on as it does with typing.
  QGuiApplication::clipboard()->setText("9");
  Press(Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(Edit->FieldText(0), "129");
  EXPECT_EQ(FocusedField(), 1);
  // Up to three digits follow the typing rules, including the limit, so 700 becomes 255.
  QGuiApplication::clipboard()->setText("700");
  Press(Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(Edit->FieldText(1), "255");
}

TEST_F(IPv4Edit, TabEntersAtTheFirstFieldAndLeavesFromAnyField) {
  Before->setFocus();
  Press(Qt::Key_Tab);
  EXPECT_EQ(FocusedField(), 0);
  EXPECT_TRUE(Edit->Focused());
  // From field 2 Tab must reach the next widget and not field 3, so the whole edit is a single tab
  // stop.
  Edit->Field(2)->setFocus();
  Press(Qt::Key_Tab);
  EXPECT_TRUE(After->hasFocus());
  EXPECT_FALSE(Edit->Focused());
  // Coming back from behind also enters at the first field, not at the last.
  Press(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(FocusedField(), 0);
}

TEST_F(IPv4Edit, CanFocusOnlyWhenShownAndEnabled) {
  EXPECT_TRUE(Edit->CanFocus());
  Edit->setEnabled(false);
  EXPECT_FALSE(Edit->CanFocus());
  Edit->setEnabled(true);
  Edit->hide();
  EXPECT_FALSE(Edit->CanFocus());
}

TEST_F(IPv4Edit, AddressesReadBackAsWritten) {
  for (const char* text : {"1.2.3.4", "10.0.0.0", "0.0.0.1", "192.168.255.7", "255.255.255.255"}) {
    const TIPAddr address = TIPAddr::Create(text);
    Edit->SetEditAddr(address);
    EXPECT_EQ(Edit->EditAddr(), address) << text;
    EXPECT_FALSE(Edit->IsEmpty()) << text;
  }
  // Four zeros and four blank fields both count as empty and both read as 0.0.0.0. Only the field
  // texts tell them apart.
  Edit->SetEditAddr(TIPAddr::Create("0.0.0.0"));
  EXPECT_EQ(Fields(), (QStringList{"0", "0", "0", "0"}));
  EXPECT_TRUE(Edit->IsEmpty());
  Edit->Clear();
  EXPECT_EQ(Fields(), (QStringList{"", "", "", ""}));
  EXPECT_TRUE(Edit->IsEmpty());
  EXPECT_EQ(Edit->EditAddr(), TIPAddr::Create("0.0.0.0"));
  // The second dot falls in the empty field 1 and is ignored. Field 3 is therefore focused by
  // hand, which leaves fields 1 and 2 blank.
  Type("10..");
  Edit->Field(3)->setFocus();
  Type("1");
  EXPECT_EQ(Edit->EditAddr().ToString(), "10.0.0.1") << "a blank field reads as 0";
  // An IPv6 address does not fit the four fields. It is refused before any field changes, as the
  // next check shows.
  EXPECT_THROW(Edit->SetEditAddr(TIPAddr::Create("2001:db8::1")), std::invalid_argument);
  EXPECT_EQ(Edit->EditAddr().ToString(), "10.0.0.1");
}

class IPv6Edit : public ::testing::Test {
protected:
  IPv6Edit() {
    Edit.show();
    // The edit is a window of its own here, so it is the edit itself that must be activated to
    // receive keys.
    QApplication::setActiveWindow(&Edit);
    Edit.setFocus();
  }
  GUI::TIPv6Edit Edit;
};

TEST_F(IPv6Edit, TypingTakesHexDigitsAndColonsInLowerCase) {
  // The G and the blank are dropped one by one and the rest is kept, so 2001:db8::1 remains.
  Type("2001:DB8::G 1");
  EXPECT_EQ(Edit.text(), "2001:db8::1");
  Edit.clear();
  // Eight groups of four digits and seven colons make 39 characters. The last group is typed with
  // five digits, and the fifth is not taken.
  Type("0000:0000:0000:0000:0000:0000:0000:00011");
  EXPECT_EQ(Edit.text(), "0000:0000:0000:0000:0000:0000:0000:0001") << "39 characters at most";
}

TEST_F(IPv6Edit, AValidPasteReplacesEverythingAndAnyOtherChangesNothing) {
  Type("1:2");
  QGuiApplication::clipboard()->setText("  2001:DB8::7 \n");
  Press(Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(Edit.text(), "2001:db8::7");
  // The text must be one IPv6 address and nothing more: a word, an address with something after
  // it, an IPv4 address and nine groups all leave the old text in place.
  for (const char* refused : {"junk", "2001:db8::7 8", "192.0.2.1", "1:2:3:4:5:6:7:8:9"}) {
    QGuiApplication::clipboard()->setText(refused);
    Press(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Edit.text(), "2001:db8::7") << refused;
  }
}

TEST_F(IPv6Edit, TheContextMenuPastesTheSameWay) {
  Type("ab");
  auto pasteFromMenu = [this] {
    // The caller owns the menu that is returned, so it is held in a unique_ptr and goes away after
    // each paste.
    std::unique_ptr<QMenu> menu(Edit.CreateContextMenu());
    // The action is found by its object name, so the test does not depend on the text shown in the
    // menu.
    QAction* paste = menu->findChild<QAction*>(QStringLiteral("edit-paste"));
    ASSERT_NE(paste, nullptr);
    ASSERT_TRUE(paste->isEnabled());
    paste->trigger();
  };
  QGuiApplication::clipboard()->setText(" fe80::1 ");
  pasteFromMenu();
  EXPECT_EQ(Edit.text(), "fe80::1");
  QGuiApplication::clipboard()->setText("fe80::1 and more");
  pasteFromMenu();
  EXPECT_EQ(Edit.text(), "fe80::1");
  // The clipboard is cleared before the menu is built, so the new menu's paste action starts out
  // disabled.
  QGuiApplication::clipboard()->clear();
  std::unique_ptr<QMenu> menu(Edit.CreateContextMenu());
  EXPECT_FALSE(menu->findChild<QAction*>(QStringLiteral("edit-paste"))->isEnabled()) << "nothing to paste";
}

TEST_F(IPv6Edit, ShowsWhetherTheTextIsAnAddressWhileTyping) {
  // The normal colour is read before anything is typed, as the measure for both checks below.
  const QColor usual = Edit.palette().color(QPalette::Base);
  // The shared address reader takes short forms ("2001:db8" is 2001:db8::); more than eight
  // groups it never takes.
  Type("1:2:3:4:5:6:7:8:9");
  EXPECT_FALSE(Edit.IsValid());
  EXPECT_NE(Edit.palette().color(QPalette::Base), usual);
  EXPECT_FALSE(Edit.toolTip().isEmpty());
  // Two presses remove the 9 and the colon before it, which leaves a valid address of eight
  // groups.
  Press(Qt::Key_Backspace);
  Press(Qt::Key_Backspace);
  EXPECT_EQ(Edit.text(), "1:2:3:4:5:6:7:8");
  EXPECT_TRUE(Edit.IsValid());
  EXPECT_EQ(Edit.palette().color(QPalette::Base), usual);
  EXPECT_TRUE(Edit.toolTip().isEmpty());
}

TEST_F(IPv6Edit, ReadsAndWritesAddresses) {
  struct Case {
    const char* Text;
    bool Empty;
  };
  // Both no text and the zero address in any spelling count as empty, while ::1 does not.
  for (const Case& c : {Case{"", true}, {"::", true}, {"0:0::0", true}, {"::1", false}, {"2001:db8::7", false}}) {
    Edit.setText(c.Text);
    EXPECT_EQ(Edit.IsEmpty(), c.Empty) << c.Text;
  }
  Edit.setText("2001:db8::7");
  EXPECT_EQ(Edit.EditAddr(), TIPAddr::Create("2001:db8::7"));
  // The first has nine groups. The second has all eight and a "::" besides, which leaves no group
  // for it to stand for.
  for (const char* bad : {"1:2:3:4:5:6:7:8:9", "::1:2:3:4:5:6:7:8"}) {
    Edit.setText(bad);
    EXPECT_THROW(Edit.IsEmpty(), General::EConvertError) << bad;
    EXPECT_THROW(Edit.EditAddr(), General::EConvertError) << bad;
  }
  Edit.clear();
  // IsEmpty accepts a blank edit but EditAddr does not. The IPv4 edit differs here and gives
  // 0.0.0.0.
  EXPECT_THROW(Edit.EditAddr(), General::EConvertError) << "no text is no address";
  // The address is shown in its short form: leading zeros go, letters become lower case and the
  // run of zero groups becomes "::".
  Edit.SetEditAddr(TIPAddr::Create("2001:0DB8:0:0:0:0:0:0007"));
  EXPECT_EQ(Edit.text(), "2001:db8::7");
  EXPECT_THROW(Edit.SetEditAddr(TIPAddr::Create("192.0.2.1")), std::invalid_argument);
  EXPECT_EQ(Edit.text(), "2001:db8::7");
}

}  // namespace
