/*
 * Checks the console's message boxes, its checks of typed text and the exceptions that report bad
 * input. No real box opens: a recording sink is installed through TDialogMessage::SetSink, notes
 * what it is asked to show and gives a preset answer or throws. The sink is shared static state,
 * so the fixture, and the one test that runs without a sink, put the previous one back. The
 * validator and exception tests need no sink and work on plain values.
 */
#include "console/Validator.h"

#include <gtest/gtest.h>

#include <QObject>

#include <stdexcept>
#include <string>
#include <vector>

namespace GUI {
namespace {

// Only the last character decides: after '.', '!' or '?' nothing is added. The dot inside "Rate
// 1.5" therefore does not count, and an empty text becomes a lone full stop.
TEST(DialogMessage, EndSentenceAddsAFullStopOnlyWhereASentenceIsOpen) {
  struct Case {
    const char* Text;
    const char* Shown;
  };
  for (const Case& c : std::vector<Case>{{"Rule saved", "Rule saved."},
                                         {"Delete it!", "Delete it!"},
                                         {"OK to delete 'Web'?", "OK to delete 'Web'?"},
                                         {"Done.", "Done."},
                                         {"Rate 1.5", "Rate 1.5."},
                                         {"", "."}})
    EXPECT_EQ(TDialogMessage::EndSentence(c.Text), c.Shown) << c.Text;
}

// Records what would have been shown and whether the box counted as open meanwhile.
class TRecordingSink : public IMessageSink {
public:
  struct TShown {
    TMessageKind Kind;
    std::string Title;
    std::string Text;
    bool WasShowing;
  };
  // What Show returns, which is the user's reply as far as Confirm is concerned.
  bool Answer = true;
  // When set, Show throws after it has recorded the box, which imitates a box that breaks while
  // open.
  bool Raise = false;
  std::vector<TShown> Shown;

  bool Show(TMessageKind kind, const std::string& title, const std::string& text) override {
    // IsShowing is asked here, during the call, because by the time a test looks at the record the
    // box is closed again.
    Shown.push_back({kind, title, text, TDialogMessage::IsShowing()});
    if (Raise) throw std::runtime_error("the box failed");
    return Answer;
  }
};

// Installs the recording sink for one test. TearDown must restore the old pointer, since Sink is a
// member and dies with the fixture while the static pointer lives on.
class DialogMessageSink : public ::testing::Test {
protected:
  void SetUp() override { FPrevious = TDialogMessage::SetSink(&Sink); }
  void TearDown() override { TDialogMessage::SetSink(FPrevious); }

  TRecordingSink Sink;

private:
  IMessageSink* FPrevious = nullptr;
};

TEST_F(DialogMessageSink, EveryBoxCarriesTheProductTitleAndAFinishedSentence) {
  TDialogMessage::Error("Login failed");
  TDialogMessage::Info("Backup written!");
  TDialogMessage::Warning("Bridge uses one adapter twice");
  TDialogMessage::ErrorFmt("Incorrect input: %s", "Not a valid e-mail: x");
  // Stops the test on a wrong count, as the lines below index the vector directly.
  ASSERT_EQ(Sink.Shown.size(), 4u);
  EXPECT_EQ(Sink.Shown[0].Kind, TMessageKind::mkError);
  EXPECT_EQ(Sink.Shown[0].Text, "Login failed.");
  EXPECT_EQ(Sink.Shown[1].Kind, TMessageKind::mkInfo);
  EXPECT_EQ(Sink.Shown[1].Text, "Backup written!");
  EXPECT_EQ(Sink.Shown[2].Kind, TMessageKind::mkWarning);
  // The full stop is added after formatting: the inserted text ends in "x", so the finished
  // sentence gets one.
  EXPECT_EQ(Sink.Shown[3].Text, "Incorrect input: Not a valid e-mail: x.");
  for (const auto& shown : Sink.Shown) {
    EXPECT_EQ(shown.Title, "Tervane Pacewell");
    EXPECT_TRUE(shown.WasShowing);
  }
  EXPECT_FALSE(TDialogMessage::IsShowing());
}

// The preset answer must come back unchanged from both the plain and the formatting variant. The
// question mark already ends the sentence, so the text stays as it was.
TEST_F(DialogMessageSink, ConfirmGivesTheAnswer) {
  Sink.Answer = true;
  EXPECT_TRUE(TDialogMessage::ConfirmFmt("OK to delete '%s'?", "Web"));
  Sink.Answer = false;
  EXPECT_FALSE(TDialogMessage::Confirm("OK to delete 'Web'?"));
  ASSERT_EQ(Sink.Shown.size(), 2u);
  EXPECT_EQ(Sink.Shown[0].Kind, TMessageKind::mkConfirm);
  EXPECT_EQ(Sink.Shown[0].Text, "OK to delete 'Web'?");
}

// The exception passes through to the caller, yet the open state has to be undone on the way out;
// otherwise IsShowing would stay true after a box that no longer exists.
TEST_F(DialogMessageSink, ABoxThatFailsLeavesNoBoxCountedOpen) {
  Sink.Raise = true;
  EXPECT_THROW(TDialogMessage::Error("x"), std::runtime_error);
  EXPECT_FALSE(TDialogMessage::IsShowing());
}

// Uses no fixture, so it removes and restores the sink itself. With nobody to answer, Confirm
// gives false, and an action that waits for consent is not carried out.
TEST(DialogMessage, WithoutASinkNothingIsShownAndNothingConfirmed) {
  IMessageSink* previous = TDialogMessage::SetSink(nullptr);
  EXPECT_FALSE(TDialogMessage::Confirm("Go on?"));
  TDialogMessage::Error("lost");
  EXPECT_FALSE(TDialogMessage::IsShowing());
  TDialogMessage::SetSink(previous);
}

// Letters, digits, hyphens and dots pass, but a hyphen may not stand at either end nor a dot at
// the end. A leading digit is allowed, which is why a dotted IPv4 address counts as a host name
// too. The accented letter is given as its two UTF-8 bytes and refused.
TEST(Validator, HostNames) {
  struct Case {
    const char* Text;
    bool Valid;
  };
  for (const Case& c : std::vector<Case>{{"mail.example.com", true},
                                         {"host-1", true},
                                         {"1host", true},
                                         {"a", true},
                                         {"10.0.0.1", true},
                                         {"-host", false},
                                         {"host-", false},
                                         {"host.", false},
                                         {"my_host", false},
                                         {"my host", false},
                                         {"h\xC3\xA9te", false},
                                         {"", false}})
    EXPECT_EQ(TValidator::IsHostName(c.Text), c.Valid) << c.Text;
}

// The test is for the presence of '@' and nothing more, so a lone "@" passes. Callers cannot take
// a true result as proof of a usable address.
TEST(Validator, EmailNeedsOnlyAnAtSign) {
  EXPECT_TRUE(TValidator::IsEmail("user@example.com"));
  EXPECT_TRUE(TValidator::IsEmail("@"));
  EXPECT_FALSE(TValidator::IsEmail("user.example.com"));
  EXPECT_FALSE(TValidator::IsEmail(""));
}

// The all-zero and all-ones addresses are well formed but refused, and so is a valid address
// followed by other text. The IPv6 check does not accept an IPv4 address.
TEST(Validator, IPv4AndIPv6) {
  EXPECT_TRUE(TValidator::IsIPv4("192.168.1.10"));
  EXPECT_FALSE(TValidator::IsIPv4("0.0.0.0"));
  EXPECT_FALSE(TValidator::IsIPv4("255.255.255.255"));
  EXPECT_FALSE(TValidator::IsIPv4("1.2.3.4 junk"));
  EXPECT_TRUE(TValidator::IsIPv6("fe80::1"));
  EXPECT_FALSE(TValidator::IsIPv6("10.0.0.1"));
}

// IsBlank takes the bytes and HasValue the QString, and the two must always be opposites here. The
// no-break space is two bytes in UTF-8, so it is recognised only if the text is decoded first. "0"
// is a value.
TEST(Validator, BlankTextIsNoValue) {
  struct Case {
    const char* Text;
    bool Blank;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {" ", true},
                                         {" \t\r\n ", true},
                                         {"\xC2\xA0", true},  // no-break space
                                         {"a", false},
                                         {"  Web servers ", false},
                                         {"0", false}}) {
    EXPECT_EQ(IsBlank(c.Text), c.Blank) << '"' << c.Text << '"';
    EXPECT_EQ(HasValue(QString::fromUtf8(c.Text)), !c.Blank) << '"' << c.Text << '"';
  }
}

TEST(InputErrors, CarryTheControlAtFaultAndAbortSilently) {
  QObject control;
  try {
    // Only the address of the control is carried along, so the control has to outlive the handling
    // of the exception.
    throw EValueNeeded("Name", &control);
  } catch (const EAbort& e) {
    EXPECT_STREQ(e.what(), "Name");
    // The handler caught the general EAbort; the cast finds out whether the exception also knows a
    // control to point at.
    const auto* check = dynamic_cast<const EInputCheck*>(&e);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->Control(), &control);
  }
  const EInputError error("Not a valid e-mail: x");
  // An input error made without a control reports null, so code that wants to focus the control
  // must test for it.
  EXPECT_EQ(error.Control(), nullptr);
  EXPECT_STREQ(error.ClassName(), "EInputError");
}

}  // namespace
}  // namespace GUI
