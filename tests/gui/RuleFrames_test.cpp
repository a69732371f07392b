// The rule frames as widgets: which control a failed check focuses (its tab shown first), that
// switching kinds keeps what was typed, and which controls are enabled when. What the checks
// decide is tested over the plain values in tests/console.

#include "gui/RuleFrames.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/DPIGroups.h"
#include "console/Ctrl.h"
#include "console/UIHelpers.h"
#include "support/RecordingSink.h"

namespace GUI {
namespace {

using P = Common::TRuleProtocol;

// A dialog whose second tab holds the frame while the first tab is shown: a check that fails
// must bring the frame's tab forward before it focuses the control.
class TwoTabs {
public:
  // The tab widget takes the frame as its child, so the dialog owns it; callers allocate the frame
  // with new and must neither delete it nor put it on the stack.
  explicit TwoTabs(QWidget* frame) {
    auto* layout = new QVBoxLayout(&Dialog);
    Tabs = new QTabWidget(&Dialog);
    layout->addWidget(Tabs);
    Other = new QLineEdit;
    Tabs->addTab(Other, QStringLiteral("First"));
    Tabs->addTab(frame, QStringLiteral("Second"));
    Dialog.show();
    // Focus is only reported in an active window, so without this step the hasFocus checks below
    // could fail even though the frame did its part.
    QApplication::setActiveWindow(&Dialog);
    Other->setFocus();
  }
  // Runs the check; the exception's kind and message, and whether the control then has the focus
  // on the frame's tab.
  template <class F>
  std::string Fails(F&& validate, QWidget* expected) {
    // Each run starts from the first tab with the focus outside the frame. Otherwise a tab or
    // focus left by an earlier failure would pass for the work of this one.
    Tabs->setCurrentIndex(0);
    Other->setFocus();
    std::string what;
    try {
      validate();
      // A check that throws nothing skips the tab and focus assertions. The caller notices because
      // this text equals none of the expected messages.
      return "accepted";
    } catch (const EValueNeeded& e) {
      // The prefix records which exception type was caught, so comparing one string checks both
      // the type and the wording: "needed" for a missing value, "refused" for a wrong one.
      what = std::string("needed: ") + e.what();
      EXPECT_EQ(e.Control(), expected) << what;
    } catch (const EInputError& e) {
      what = std::string("refused: ") + e.what();
      EXPECT_EQ(e.Control(), expected) << what;
    }
    // The index was set to 0 above and nothing in this method raises it, so 1 proves that the
    // failing check brought the tab forward.
    EXPECT_EQ(Tabs->currentIndex(), 1) << what;
    // A disabled control (a list with nothing to choose) cannot take the focus; its tab still shows.
    if (expected != nullptr && expected->isEnabled()) {
      // A composite control may pass the focus on to an inner editor, as an editable combo box
      // does with its line edit, so a focused descendant counts too.
      EXPECT_TRUE(expected->hasFocus() || expected->isAncestorOf(QApplication::focusWidget())) << what;
    }
    return what;
  }
  QDialog Dialog;
  QTabWidget* Tabs;
  QLineEdit* Other;
};

// The first octet goes into the lowest byte: 10, 0, 0, 1 becomes 0x0100000A. The parameters are
// unsigned 32-bit so that shifting the last octet by 24 cannot overflow a signed int.
void SetIPv4(TIPv4Edit* edit, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  edit->SetEditAddr(General::TIPAddr::Create(a | b << 8 | c << 16 | d << 24));
}

// ---- address frame ----

class AddrFrame : public ::testing::Test {
protected:
  // Members are built in declaration order, so Frame must stay declared before Host, which
  // receives the pointer. Host is destroyed first and takes the frame with it while Sink still
  // exists.
  AddrFrame() : Frame(new TfmTargetAddr), Host(Frame) {
    Frame->SetTitle(QStringLiteral("Source"));
    // The IDs differ from the list positions (Lab is row 1 but ID 9), so a mix-up of the two shows
    // in the tests below.
    Frame->SetGroups({{"Office", 3}, {"Lab", 9}});
  }
  TestSupport::RecordingSink Sink;
  TfmTargetAddr* Frame;
  TwoTabs Host;
};

// The cases run in order on one frame, and some rely on the protocol an earlier case set. Moving
// or removing a case can therefore change what a later one is checked against.
TEST_F(AddrFrame, FailedCheckFocusesTheControlAtFaultOnItsTab) {
  struct Case {
    const char* Name;
    std::function<void()> Setup;
    // A function rather than a pointer, because the value controls exist only while their kind is
    // shown. The control can be looked up only after Setup has chosen the kind.
    std::function<QWidget*()> Control;
    std::string Expected;
  };
  const auto kind = [this] { return static_cast<QWidget*>(Frame->cmbTargetType); };
  const std::vector<Case> cases{
      {"IPv4 under IPv6 TCP",
       [this] {
         Frame->SetProtocol(P::rpIPv6TCP);
         Frame->SetKindIndex(int(TAddrKind::akIPv4));
         // The address itself is valid, which leaves the clash with the IPv6 protocol as the only
         // reason to refuse. The blame then falls on the kind list, not on the address edit.
         SetIPv4(Frame->edIPv4, 10, 0, 0, 1);
       },
       kind,
       "refused: For an IPv4 address an IPv4 protocol must be used. Choose another address type or change the "
       "protocol"},
      {"IPv4 empty",
       [this] {
         Frame->SetProtocol(P::rpIPv4TCP);
         Frame->SetKindIndex(int(TAddrKind::akIPv4));
         // The case before typed an address into this field and typed values are kept, so it has
         // to be emptied explicitly.
         Frame->edIPv4->Clear();
       },
       [this] { return static_cast<QWidget*>(Frame->edIPv4); }, "needed: IPv4 address"},
      {"IPv4 range with equal ends",
       [this] {
         // The start must be strictly below the end, so a range of a single address is refused,
         // and the start is the control at fault.
         Frame->SetProtocol(P::rpIPv4Based);
         Frame->SetKindIndex(int(TAddrKind::akIPv4Range));
         SetIPv4(Frame->edIPv4From, 10, 0, 0, 1);
         SetIPv4(Frame->edIPv4To, 10, 0, 0, 1);
       },
       [this] { return static_cast<QWidget*>(Frame->edIPv4From); }, "refused: From must be less than to"},
      {"IPv4 range without its end",
       [this] {
         Frame->SetKindIndex(int(TAddrKind::akIPv4Range));
         SetIPv4(Frame->edIPv4From, 10, 0, 0, 1);
         // The end still holds the address from the previous case. With the start filled in, the
         // check has to get past it and report the end.
         Frame->edIPv4To->Clear();
       },
       [this] { return static_cast<QWidget*>(Frame->edIPv4To); }, "needed: IPv4 to address"},
      {"IPv6 range with a bad end",
       [this] {
         Frame->SetProtocol(P::rpIPv6Based);
         Frame->SetKindIndex(int(TAddrKind::akIPv6Range));
         Frame->edIPv6From->setText("fe80::1");
         // Nine groups, one more than an IPv6 address can have. The start is valid, so the message
         // and the focus must point at the end.
         Frame->edIPv6To->setText("1:2:3:4:5:6:7:8:9");
       },
       [this] { return static_cast<QWidget*>(Frame->edIPv6To); }, "refused: Incorrect IPv6 to address"},
      {"MAC address incomplete",
       [this] {
         Frame->SetKindIndex(int(TAddrKind::akHW));
         // Three of the six bytes. The focus is expected on the inner line edit, not on the widget
         // that combines it with the lookup button.
         Frame->edHWAddr->Edit()->setText("00:11:22");
       },
       [this] { return static_cast<QWidget*>(Frame->edHWAddr->Edit()); }, "refused: Incorrect MAC address"},
      {"group not chosen",
       [this] {
         Frame->SetKindIndex(int(TAddrKind::akGroup));
         // Index -1 means nothing is chosen although the list has two groups. That is reported as
         // a missing value, not a wrong one.
         Frame->cmbGroup->setCurrentIndex(-1);
       },
       [this] { return static_cast<QWidget*>(Frame->cmbGroup); }, "needed: Group Name"},
      {"domain empty",
       [this] {
         Frame->SetKindIndex(int(TAddrKind::akDomainName));
         Frame->edDomain->clear();
       },
       [this] { return static_cast<QWidget*>(Frame->edDomain); }, "needed: Domain name"},
      {"domain under ARP: the domain edit",
       [this] {
         // The domain is well formed and only the protocol clashes. Unlike the IPv4 case at the
         // top, the focus goes to the value edit and not to the kind list.
         Frame->SetProtocol(P::rpARP);
         Frame->SetKindIndex(int(TAddrKind::akDomainName));
         Frame->edDomain->setText("example.org");
       },
       [this] { return static_cast<QWidget*>(Frame->edDomain); },
       "refused: For a domain name an IPv4 or IPv6 protocol must be used. Choose another address type or change "
       "the protocol"},
  };
  for (const Case& c : cases) {
    c.Setup();
    // The control is evaluated as an argument, after Setup and before Validate runs, so the
    // pointer belongs to the kind that is now shown.
    EXPECT_EQ(Host.Fails([this] { Frame->Validate(); }, c.Control()), c.Expected) << c.Name;
  }
}

TEST_F(AddrFrame, SwitchingKindsBringsBackWhatWasTyped) {
  Frame->SetProtocol(P::rpIPv4Based);
  Frame->SetKindIndex(int(TAddrKind::akIPv4));
  SetIPv4(Frame->edIPv4, 192, 168, 1, 20);
  // The user picks another kind in the list, then comes back.
  Frame->cmbTargetType->setCurrentIndex(int(TAddrKind::akGroup));
  // The edit's pointer is null while another kind is shown. Code that holds such a pointer across
  // a change of kind must read it again from the frame.
  EXPECT_EQ(Frame->edIPv4, nullptr);
  ASSERT_NE(Frame->cmbGroup, nullptr);
  Frame->cmbGroup->setCurrentIndex(1);
  Frame->cmbTargetType->setCurrentIndex(int(TAddrKind::akIPv4));
  ASSERT_NE(Frame->edIPv4, nullptr);
  EXPECT_EQ(Frame->Values().Value, "192.168.1.20");

  // Kept apart per kind and label: the range's "From" is not the single address's "Value".
  Frame->cmbTargetType->setCurrentIndex(int(TAddrKind::akIPv4Range));
  EXPECT_TRUE(Frame->edIPv4From->IsEmpty());
  SetIPv4(Frame->edIPv4To, 10, 0, 0, 9);
  Frame->cmbTargetType->setCurrentIndex(int(TAddrKind::akGroup));
  // Row 1, chosen before two changes of kind, is chosen again when the list returns, and it reads
  // back as the ID 9, not as the row.
  EXPECT_EQ(Frame->Values().GroupID, 9u);
  Frame->cmbTargetType->setCurrentIndex(int(TAddrKind::akIPv4Range));
  EXPECT_EQ(Frame->Values().To, "10.0.0.9");
}

TEST_F(AddrFrame, LoadSaveAndTheInvertedCaption) {
  Common::TRuleAddr addr;
  addr.SetAddrType(Common::TRuleAddrType::atGroup);
  // For a group the address string is the group's ID in decimal, so "9" has to come up as "Lab" in
  // the list.
  addr.SetAsString("9");
  addr.SetInverted(true);
  Frame->LoadFrom(addr);
  EXPECT_EQ(Frame->KindIndex(), int(TAddrKind::akGroup));
  EXPECT_EQ(Frame->cmbGroup->currentText(), "Lab");
  EXPECT_TRUE(Frame->cbInvert->isChecked());
  EXPECT_TRUE(Frame->cbInvert->isEnabled());
  EXPECT_EQ(Frame->gbTarget->title(), "Source NOT");

  // The caption follows the box at once, without a new load: " NOT" is appended to the title while
  // it is checked and goes when it is cleared.
  Frame->cbInvert->setChecked(false);
  EXPECT_EQ(Frame->gbTarget->title(), "Source");

  // "Any" cannot be inverted: the box is disabled and a checked box is not saved.
  Frame->cbInvert->setChecked(true);
  Frame->cmbTargetType->setCurrentIndex(int(TAddrKind::akAny));
  EXPECT_FALSE(Frame->cbInvert->isEnabled());
  // The record still holds the inverted group it was loaded with, so a save that left the type or
  // the flag unwritten would show up here.
  Frame->SaveTo(addr);
  EXPECT_EQ(addr.AddrType(), Common::TRuleAddrType::atAny);
  EXPECT_FALSE(addr.Inverted());
}

TEST_F(AddrFrame, KindsNotFittingTheProtocolAreGreyButSelectable) {
  Frame->SetProtocol(P::rpIPv6UDP);
  EXPECT_FALSE(Frame->cmbTargetType->IsItemGrey(int(TAddrKind::akAny)));
  EXPECT_TRUE(Frame->cmbTargetType->IsItemGrey(int(TAddrKind::akIPv4)));
  EXPECT_FALSE(Frame->cmbTargetType->IsItemGrey(int(TAddrKind::akIPv6)));
  // The protocol is still IPv6 UDP. This switch lifts the restriction, so the IPv4 kind loses its
  // grey without a change of protocol.
  Frame->SetAnyProtocol(true);
  EXPECT_FALSE(Frame->cmbTargetType->IsItemGrey(int(TAddrKind::akIPv4)));
  Frame->cmbTargetType->setCurrentIndex(int(TAddrKind::akIPv4));
  EXPECT_NE(Frame->edIPv4, nullptr);
}

TEST_F(AddrFrame, NoGroupsShowsTheNoticeInADisabledList) {
  Frame->SetGroups({});
  Frame->SetProtocol(P::rpIPv4Based);
  Frame->SetKindIndex(int(TAddrKind::akGroup));
  EXPECT_FALSE(Frame->cmbGroup->isEnabled());
  // The notice is the list's current text, but it is not a choice. Validate must still report the
  // group as missing, as the next check shows.
  EXPECT_EQ(Frame->cmbGroup->currentText(), QString::fromStdString(EmptyComboText("Groups")));
  EXPECT_EQ(Host.Fails([this] { Frame->Validate(); }, Frame->cmbGroup), "needed: Group Name");
}

TEST_F(AddrFrame, MacEditShowsValidityAndUpperCaseAsTyped) {
  Frame->SetKindIndex(int(TAddrKind::akHW));
  TCheckedEdit* edit = Frame->edHWAddr->Edit();
  edit->setFocus();
  // Typed key by key, because the upper-casing and the validity mark have to work while the
  // address is still incomplete: eight characters are three of its six bytes.
  QTest::keyClicks(edit, "00:1a:2b");
  EXPECT_EQ(edit->text(), "00:1A:2B");
  EXPECT_FALSE(edit->IsValid());
  // The background is remembered while the text is invalid and compared once the text is complete,
  // so the test depends on no particular colour.
  const QColor tinted = edit->palette().color(QPalette::Base);
  QTest::keyClicks(edit, ":3c:4d:5e");
  EXPECT_TRUE(edit->IsValid());
  EXPECT_NE(edit->palette().color(QPalette::Base), tinted);
  // Six bytes of two digits and five separators: 6 * 2 + 5 = 17.
  EXPECT_EQ(edit->maxLength(), 17);
}

// ---- MAC address lookup ----

TEST_F(AddrFrame, LookupWithoutNeighbourTellsTheUserAndKeepsTheEdit) {
  Frame->SetKindIndex(int(TAddrKind::akHW));
  std::vector<std::string> asked;
  // Stands in for the editor's own handler. Each click on the button passes in the line edit to
  // fill, and both clicks below run this same lambda.
  Frame->SetOnHWLookup([&](QLineEdit* target) {
    // The editor's lookup dialog would ask for the address; here the answers come from the table.
    ApplyHWLookup(*target,
                  [&](const std::string& address) {
                    asked.push_back(address);
                    return address == "10.0.0.7" ? std::string("001A2B3C4D5E") : std::string("000000000000");
                  },
                  asked.empty() ? "10.0.0.5" : "10.0.0.7");
  });
  QLineEdit* edit = Frame->edHWAddr->Edit();
  edit->setText("AA:BB:CC:DD:EE:FF");

  Frame->edHWAddr->Button()->click();
  // A reply of twelve zeros counts as no neighbour: the old text stays, and one information
  // message names the address that was asked for.
  EXPECT_EQ(edit->text(), "AA:BB:CC:DD:EE:FF");
  ASSERT_EQ(Sink.Messages.size(), 1u);
  EXPECT_EQ(Sink.Messages[0].Kind, TMessageKind::mkInfo);
  EXPECT_NE(Sink.Messages[0].Text.find("10.0.0.5"), std::string::npos) << Sink.Messages[0].Text;

  Frame->edHWAddr->Button()->click();
  // The twelve bare digits are written with a colon after each pair. The message count below stays
  // at one because a successful lookup says nothing.
  EXPECT_EQ(edit->text(), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(Sink.Messages.size(), 1u);
  EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.5", "10.0.0.7"}));
}

TEST(HWLookup, AFailingLookupLeavesTheEditAlone) {
  TestSupport::RecordingSink sink;
  QLineEdit edit;
  edit.setText("AA:BB:CC:DD:EE:FF");
  // The exception passes through to the caller. The edit still has its old text and no message was
  // shown, so telling the user is left to whoever catches it.
  EXPECT_THROW(ApplyHWLookup(edit, [](const std::string&) -> std::string { throw EInputError("lost"); }, "10.0.0.1"),
               EInputError);
  EXPECT_EQ(edit.text(), "AA:BB:CC:DD:EE:FF");
  EXPECT_TRUE(sink.Messages.empty());
}

// ---- port frame ----

TEST(PortFrame, FocusEnabledStateAndBlanks) {
  TestSupport::RecordingSink sink;
  auto* frame = new TfmTargetPort;
  TwoTabs host(frame);
  // A new frame stands on "Any", where there is nothing to invert and no port edit exists.
  EXPECT_FALSE(frame->cbInvert->isEnabled());
  EXPECT_EQ(frame->edPorts, nullptr);

  frame->SetProtocol(P::rpIPv4ICMP);
  EXPECT_TRUE(frame->cmbTargetType->IsItemGrey(1));
  // Grey is a hint, not a lock: the item can be chosen under ICMP and its edit appears. It is
  // Validate that refuses the combination.
  frame->cmbTargetType->setCurrentIndex(1);
  EXPECT_TRUE(frame->cbInvert->isEnabled());
  ASSERT_NE(frame->edPorts, nullptr);
  frame->edPorts->setText("80");
  EXPECT_EQ(host.Fails([frame] { frame->Validate(); }, frame->cmbTargetType),
            "refused: For a specific port(s) TCP or UDP must be used");

  frame->SetProtocol(P::rpIPv6TCP);
  // The protocol now fits, so the empty edit is the first thing left to complain about and the
  // focus moves there from the kind list.
  frame->edPorts->clear();
  EXPECT_EQ(host.Fails([frame] { frame->Validate(); }, frame->edPorts), "needed: at least one port");
  frame->edPorts->setText("90-80");
  // The reversed range already marks the edit invalid as text is entered; Validate then gives the
  // reason in words.
  EXPECT_FALSE(frame->edPorts->IsValid());
  EXPECT_EQ(host.Fails([frame] { frame->Validate(); }, frame->edPorts),
            "refused: in ranges from must be less than to");

  // Three forms of the same ports: typed "443 , 80", stored "80,443" sorted and without blanks,
  // and shown after loading as "80, 443".
  frame->edPorts->setText("443 , 80");
  EXPECT_TRUE(frame->edPorts->IsValid());
  EXPECT_NO_THROW(frame->Validate());
  Common::TRulePort port;
  frame->SaveTo(port);
  EXPECT_EQ(port.AsString(), "80,443");
  // Loading goes into a second frame so that the first keeps its text as typed for the check at
  // the end.
  auto* again = new TfmTargetPort;
  TwoTabs other(again);
  again->LoadFrom(port);
  EXPECT_EQ(again->edPorts->text(), "80, 443");

  // Back to "Any" and to "Specific": the typed text returns.
  frame->cmbTargetType->setCurrentIndex(0);
  frame->cmbTargetType->setCurrentIndex(1);
  EXPECT_EQ(frame->edPorts->text(), "443 , 80");
}

// ---- protocol ----

TEST(ProtocolFrame, ChangesAreSignalledAndIPOnlyGreysTheOthers) {
  TfmProtocol frame;
  QSignalSpy changed(&frame, &TfmProtocol::ProtocolChanged);
  frame.SetProtocol(P::rpIPv6TCP);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(frame.cmbProtocol->currentText(), "IPv6 TCP");
  EXPECT_TRUE(frame.IsIPv6());
  EXPECT_FALSE(frame.IsIPv4());
  frame.SetProtocol(P::rpIPv6TCP);  // assigned again: still signalled
  EXPECT_EQ(changed.count(), 2);
  // The list's rows are numbered like the protocol enumeration, so the enumerator can be used
  // directly as the index here and in the grey checks below.
  frame.cmbProtocol->setCurrentIndex(int(P::rpARP));  // as the user picks
  EXPECT_EQ(changed.count(), 3);
  EXPECT_FALSE(frame.IsIPBased());
  frame.SetIPOnly(true);
  EXPECT_TRUE(frame.cmbProtocol->IsItemGrey(int(P::rpAny)));
  EXPECT_TRUE(frame.cmbProtocol->IsItemGrey(int(P::rpARP)));
  EXPECT_FALSE(frame.cmbProtocol->IsItemGrey(int(P::rpIPv4GRE)));
}

// ---- rate frame ----

class RateFrame : public ::testing::Test {
protected:
  // The initial rate is a string, either a word such as "Unlimited" or a number in bytes per
  // second. The quota is handed over to the controller, so the local pointer is empty afterwards.
  void AddQuota(uint32_t id, const char* name, const char* initial) {
    auto quota = std::make_unique<TGUIQuotaItem>();
    quota->SetID(id);
    quota->SetName(name);
    quota->InitialRate().SetAsString(initial);
    Ctrl.Quotas().Add(std::move(quota));
  }
  TestSupport::RecordingSink Sink;
  // The frames are built on this controller by reference, so it must outlive them; as a fixture
  // member it does, since each frame is local to a test.
  TCtrl Ctrl;
};

TEST_F(RateFrame, QuotaOnlyWithQuotas) {
  TfmRate without(Ctrl);
  EXPECT_FALSE(without.rbQuota->isEnabled());
  AddQuota(4, "Monthly", "Unlimited");
  // A second frame is built once the quota exists. The test does not expect the frame that is
  // already open to pick it up.
  TfmRate with(Ctrl);
  EXPECT_TRUE(with.rbQuota->isEnabled());
}

TEST_F(RateFrame, MinimumRateFocusesTheListAndUnitsKeepTheirChoice) {
  AddQuota(4, "Monthly", "Unlimited");
  AddQuota(5, "Capped", "5000");
  auto* frame = new TfmRate(Ctrl);
  TwoTabs host(frame);
  EXPECT_TRUE(frame->rbBytes->isChecked());
  EXPECT_TRUE(frame->cmbRate->isEditable());
  EXPECT_EQ(frame->cmbRate->itemText(0), "Unlimited");
  EXPECT_EQ(frame->cmbRate->itemText(1), "Blocked");

  // One below the limit. The message gives the limit in both units, 300 * 8 = 2400, because the
  // user may be working in either.
  frame->cmbRate->setEditText("299");
  EXPECT_EQ(host.Fails([frame] { frame->Validate(); }, frame->cmbRate),
            "refused: Minimum rate limit is 300 bytes/s (2400 bits/s)");
  frame->cmbRate->setEditText("300");
  EXPECT_NO_THROW(frame->Validate());
  EXPECT_TRUE(frame->IsNumeric());

  frame->rbBits->click();
  // Changing the unit does not convert the number. The 300 now means bits, so the test enters 2400
  // to get back to the limit.
  EXPECT_EQ(frame->cmbRate->currentText(), "300");
  frame->cmbRate->setEditText("2400");
  Common::TCommonRuleItem rule;
  EXPECT_NO_THROW(frame->Validate());
  frame->SaveTo(rule);
  // Rules hold bytes per second whatever unit is shown: 2400 / 8 = 300.
  EXPECT_EQ(rule.RateValue().GetAsString(), "300");

  frame->rbQuota->click();
  EXPECT_FALSE(frame->cmbRate->isEditable());
  // Under quotas the same list offers names instead of free text and starts without a choice, so
  // the typed rate cannot be taken for a quota.
  EXPECT_EQ(frame->cmbRate->currentIndex(), -1);
  EXPECT_EQ(host.Fails([frame] { frame->Validate(); }, frame->cmbRate), "needed: Quota Name");
  frame->cmbRate->setCurrentIndex(0);
  EXPECT_NO_THROW(frame->Validate());
  EXPECT_FALSE(frame->IsNumeric());  // "Monthly" starts unlimited

  // Back to bits: the typed text returns, and the quota chosen returns after it.
  frame->rbBits->click();
  EXPECT_EQ(frame->cmbRate->currentText(), "2400");
  frame->rbQuota->click();
  EXPECT_EQ(frame->cmbRate->currentText(), "Monthly");
}

TEST_F(RateFrame, LoadedInTheUnitTheSettingsShow) {
  Ctrl.Settings().SetRateDisplay(Common::TRateDisplay::rdBitsPerSec);
  TfmRate frame(Ctrl);
  Common::TCommonRuleItem rule;
  // Both halves of the pair are converted for display, 1000 * 8 = 8000 and 500 * 8 = 4000, while
  // the rule keeps bytes.
  rule.RateValue().SetAsString("1000:500");
  rule.SetCombined(true);
  frame.LoadFrom(rule);
  EXPECT_TRUE(frame.rbBits->isChecked());
  EXPECT_EQ(frame.cmbRate->currentText(), "8000:4000");
  EXPECT_TRUE(frame.cbCombined->isChecked());
  frame.cmbRate->setEditText("Unlimited");
  frame.Validate();
  EXPECT_FALSE(frame.IsNumeric());
}

// ---- interface frame ----

TEST(InterfaceFrame, AnUnlistedAdapterIsKept) {
  TCtrl ctrl;
  auto adapter = std::make_unique<TGUIAdapterItem>();
  adapter->SetID(3);
  adapter->SetName("eth0");
  ctrl.Adapters().Add(std::move(adapter));
  TfmInterface frame(ctrl);
  frame.SetAllowAll(true);
  frame.SetAdapterID(3);
  EXPECT_EQ(frame.cmbInterface->currentText(), "eth0");
  EXPECT_EQ(frame.cmbInterface->itemText(0), "All interfaces");
  EXPECT_EQ(frame.AdapterID(), 3u);
  frame.SetAdapterID(0);
  EXPECT_EQ(frame.cmbInterface->currentIndex(), 0);
  EXPECT_EQ(frame.AdapterID(), 0u);
  // The list has no row to select, yet the frame still answers with the ID it was given. Saving a
  // rule therefore does not move it to another interface.
  frame.SetAdapterID(17);  // gone from the engine's list
  EXPECT_EQ(frame.cmbInterface->currentIndex(), -1);
  EXPECT_EQ(frame.AdapterID(), 17u);
}

// ---- penalties ----

TEST(PenaltyFrame, EnabledStatesAndTheReductionLabel) {
  TfmPenalty frame;
  frame.Setup({"time", "Minutes", 1, 1440, 1});
  EXPECT_EQ(frame.cbEnabled->text(), "Enable time penalty");
  EXPECT_EQ(frame.lbThreshold->text(), "Minutes");
  // The scale runs past 100 because one field serves both directions: 150 is labelled as a boost
  // and 80 as a throttle.
  EXPECT_EQ(frame.udReduction->maximum(), 200);

  Common::TRulePenalty penalty;
  // A disabled penalty still loads its numbers. They are greyed out, and the 30 is there again
  // when the box is ticked and the penalty saved.
  penalty.SetEnabled(false);
  penalty.SetThreshold(30);
  penalty.SetReduction(150);
  frame.LoadFrom(penalty);
  EXPECT_EQ(frame.lbReduction->text(), "Boost to, %");
  EXPECT_FALSE(frame.udThreshold->isEnabled());
  EXPECT_FALSE(frame.udReduction->isEnabled());
  frame.cbEnabled->click();
  EXPECT_TRUE(frame.udThreshold->isEnabled());
  EXPECT_TRUE(frame.udReduction->isEnabled());
  EXPECT_TRUE(frame.IsEnabled());
  frame.udReduction->setValue(80);
  EXPECT_EQ(frame.lbReduction->text(), "Throttle to, %");

  Common::TRulePenalty saved;
  frame.SaveTo(saved);
  EXPECT_TRUE(saved.Enabled());
  EXPECT_EQ(saved.Threshold(), 30u);
  EXPECT_EQ(saved.Reduction(), 80u);
}

TEST(ThrottleFrame, CategoriesLoadAndSaveByMask) {
  TfmThrottle frame;
  EXPECT_FALSE(frame.IsEnabled());
  const auto& groups = Common::DPIGroupList();
  Common::TWideThrottle throttle;
  // Row i of the list stands for entry i of the group table. Rows 0 and 5 are loaded, 0 is cleared
  // and 11 ticked, so the saved mask must hold 5 and 11.
  throttle.SetDPIMask(groups[0].mask | groups[5].mask);
  throttle.SetReduction(120);
  throttle.SetDuration(60);
  frame.LoadFrom(throttle);
  ASSERT_EQ(frame.clbPenalties->count(), Common::DPIGroupCount);
  EXPECT_EQ(frame.clbPenalties->item(5)->text().toStdString(), groups[5].name);
  EXPECT_EQ(frame.lbReduce->text(), "Boost everything to (% of rate limit)");
  EXPECT_TRUE(frame.IsEnabled());

  frame.clbPenalties->item(0)->setCheckState(Qt::Unchecked);
  frame.clbPenalties->item(11)->setCheckState(Qt::Checked);
  frame.udReduce->setValue(50);
  Common::TWideThrottle saved;
  frame.SaveTo(saved);
  EXPECT_EQ(saved.DPIMask(), groups[5].mask | groups[11].mask);
  EXPECT_EQ(saved.Reduction(), 50u);
  EXPECT_EQ(saved.Duration(), 60u);
  EXPECT_EQ(frame.lbReduce->text(), "Throttle everything to (% of rate limit)");
}

// ---- reference frame ----

TEST(ManagedObjectFrame, EmptyListNoticeAndTheCheckedBox) {
  TestSupport::RecordingSink sink;
  auto* frame = new TfmManagedObject;
  TwoTabs host(frame);
  frame->Setup(QStringLiteral("Schedule"), QStringLiteral("Enable/disable rule per the following schedule"), {});
  EXPECT_FALSE(frame->cmbManagedObject->isEnabled());
  EXPECT_EQ(frame->cmbManagedObject->currentText(), QString::fromStdString(EmptyComboText("Schedules")));
  // With the box clear no object is needed, so the empty list is no obstacle. Ticking the box
  // makes the same empty list a missing value.
  EXPECT_NO_THROW(frame->Validate());
  frame->SetChecked(true);
  EXPECT_EQ(host.Fails([frame] { frame->Validate(); }, frame->cmbManagedObject), "needed: Schedule");
}

TEST(ManagedObjectFrame, MoreButtonFollowsTheBox) {
  TfmManagedObject frame;
  frame.Setup(QStringLiteral("Mapping"), QStringLiteral("Process through the following mapping"),
              {{"Web", 2}, {"Mail", 5}});
  // The frame itself is never shown here, so isVisible would be false for the button in any case;
  // isHidden tells whether the button was hidden explicitly.
  EXPECT_TRUE(frame.btnMore->isHidden());
  int clicks = 0;
  frame.SetMoreButton(QStringLiteral("Ports"), [&] { ++clicks; });
  EXPECT_FALSE(frame.btnMore->isHidden());
  EXPECT_FALSE(frame.btnMore->isEnabled());
  QSignalSpy changed(&frame, &TfmManagedObject::CheckChanged);
  frame.cbEnableManagedObject->click();
  EXPECT_TRUE(frame.btnMore->isEnabled());
  EXPECT_EQ(changed.count(), 1);
  frame.SetChecked(true);  // written again: signalled again
  EXPECT_EQ(changed.count(), 2);
  frame.btnMore->click();
  EXPECT_EQ(clicks, 1);
  frame.SetChecked(false);
  EXPECT_FALSE(frame.btnMore->isEnabled());

  frame.SetObjectID(5);
  EXPECT_EQ(frame.cmbManagedObject->currentText(), "Mail");
  EXPECT_EQ(frame.ObjectID(), 5u);
  // An unknown ID is not kept and reads back as 0, unlike in the interface frame, which holds on
  // to an adapter it cannot list.
  frame.SetObjectID(99);
  EXPECT_EQ(frame.ObjectID(), 0u);
}

// ---- radio groups ----

TEST(RadioGroup, ColumnsAndNoChoice) {
  TRadioGroup group(QStringLiteral("Direction"), {"Both", "Incoming", "Outgoing"}, 3);
  EXPECT_EQ(group.ItemIndex(), -1);
  QSignalSpy changed(&group, &TRadioGroup::ItemIndexChanged);
  group.Button(2)->click();
  EXPECT_EQ(group.ItemIndex(), 2);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toInt(), 2);
  // An index of -1 clears the choice again, which a user cannot do by clicking in an exclusive
  // group.
  group.SetItemIndex(-1);
  EXPECT_EQ(group.ItemIndex(), -1);
  // All three in one row.
  group.show();
  // Positions are compared only after show, when the layout has placed the buttons.
  EXPECT_EQ(group.Button(0)->y(), group.Button(2)->y());
  EXPECT_LT(group.Button(0)->x(), group.Button(1)->x());
}

}  // namespace
}  // namespace GUI
