// The batch rule wizard as widgets, offscreen: a walk through every page to the rules it would
// create, the checks that keep a page (with their messages), the options the protocol leaves,
// going back and changing, the end button's confirmation, the mapping's ports, and Apply against a
// real engine, refused and then resumed.

#include "gui/BatchWizard.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Rule.h"
#include "common/Streaming.h"
#include "console/Ctrl.h"
#include "gui/RuleAdd.h"
#include "support/EngineProcess.h"
#include "support/RecordingSink.h"

namespace {

using Common::TRuleProtocol;
using GUI::TfmBatchWizard;
using W = GUI::TfmBatchWizard;

// Walks the wizard through its pages by setting widgets and pressing Next, then compares the
// messages, previews and rules that result. Open gives a test its own wizard over the fixture's
// Ctrl, ToAddresses and ToEnd carry it over the pages a test is not about, and Row reads back one
// line of the final preview. Problems and questions end up in the fixture's sink, whose
// ConfirmAnswer replies to the questions. The last tests press Apply against an engine process and
// fetch the rules again to see what it stored.
void SetIPv4(GUI::TIPv4Edit& edit, const char* text) {
  edit.SetEditAddr(General::TIPAddr::Create(std::string_view(text)));
}

class BatchWizard : public ::testing::Test {
protected:
  // IDs 8 and 9 are the ones the tests later pass to SetObjectID, so the objects must exist before
  // a wizard is opened.
  BatchWizard() {
    auto schedule = std::make_unique<GUI::TGUIScheduleItem>();
    schedule->SetID(8);
    schedule->SetName("Nights");
    Ctrl.Schedules().Add(std::move(schedule));
    auto mapping = std::make_unique<GUI::TGUIMappingItem>();
    mapping->SetID(9);
    mapping->SetName("Proxy");
    Ctrl.Mappings().Add(std::move(mapping));
  }

  // The caller owns the wizard, which works on the fixture's Ctrl and so has to be gone before the
  // fixture is. It is shown and made active because the tests check visibility and focus.
  std::unique_ptr<TfmBatchWizard> Open() {
    auto wizard = std::make_unique<TfmBatchWizard>(Ctrl);
    wizard->show();
    QApplication::setActiveWindow(wizard.get());
    return wizard;
  }

  // Fills the first page and steps to the third (IPv4 based, all interfaces).
  static void ToAddresses(TfmBatchWizard& w, const char* name = "PC") {
    w.edBaseRuleName->setText(name);
    // 10000 bytes is well above the least rate of 300 bytes/s, and the preview shows it as 10000 /
    // 1024 = 9.77 kB/s.
    w.fmRate->SetValues({false, GUI::TRateUnit::ruBytes, "10000", 0});
    // Each Next runs the checks of the page it leaves; the name and rate set above are what let
    // the first page go.
    w.dwMain->Next();
    w.dwMain->Next();
  }

  // From the third page with a range to the last page.
  static void ToEnd(TfmBatchWizard& w) {
    // A refused page leaves the index as it was, and the loop returns then instead of spinning
    // forever. Reaching the last page is therefore not guaranteed, and the caller has to check for
    // it.
    while (w.dwMain->PageIndex() < W::pgFinalPreview) {
      const int before = w.dwMain->PageIndex();
      w.dwMain->Next();
      if (w.dwMain->PageIndex() == before) return;
    }
  }

  // The columns are name, direction, rate, protocol, source, destination and interface. The row
  // must exist, since topLevelItem gives null for an index outside the list.
  static std::vector<std::string> Row(TfmBatchWizard& w, int index) {
    std::vector<std::string> texts;
    const QTreeWidgetItem* row = w.lvPreview->topLevelItem(index);
    for (int column = 0; column < 7; ++column) texts.push_back(row->text(column).toStdString());
    return texts;
  }

  TestSupport::RecordingSink Sink;
  GUI::TCtrl Ctrl;
};

TEST_F(BatchWizard, EveryPageToTheRulesOfARange) {
  auto w = Open();
  EXPECT_EQ(w->windowTitle(), "Batch Rule Creator: step 1 of 7");
  EXPECT_EQ(w->dwMain->PageName(), "BASE_INFO");
  EXPECT_EQ(w->rgDirection->ItemIndex(), 0);
  EXPECT_EQ(w->fmProtocol->Protocol(), TRuleProtocol::rpIPv4Based);
  EXPECT_EQ(w->fmInterface->cmbInterface->currentText(), "All interfaces");
  EXPECT_TRUE(w->dwMain->HelpButton->isHidden());

  // Item 2 is the outgoing direction: it comes back as "Out" in the preview and as rdOut in the
  // rules.
  w->rgDirection->SetItemIndex(2);
  ToAddresses(*w);
  EXPECT_EQ(w->dwMain->PageName(), "SUBST_SELECT");
  // The first option the protocol allows is chosen: the range, its edits shown.
  EXPECT_EQ(w->rgSubstType->ItemIndex(), 0);
  EXPECT_EQ(w->gbSubstValue->title(), "IPv4 address range");
  EXPECT_FALSE(w->pnRange->isHidden());
  EXPECT_TRUE(w->mmSubstValue->isHidden());
  // Both ends belong to the range, so .1 to .2 makes two rules.
  SetIPv4(*w->edRangeFrom, "192.168.1.1");
  SetIPv4(*w->edRangeTo, "192.168.1.2");
  w->dwMain->Next();
  EXPECT_EQ(w->dwMain->PageName(), "SUBST_PREVIEW");
  EXPECT_EQ(w->lbSubstPreviewCount->text(), "2 rules will be created with the following source address and port");
  EXPECT_EQ(w->gbSubstAddress->title(), "Source address");
  ASSERT_EQ(w->lbSubstAddress->count(), 2);
  EXPECT_EQ(w->lbSubstAddress->item(1)->text(), "192.168.1.2");
  EXPECT_TRUE(w->lbSubstDropped->isHidden());

  w->dwMain->Next();
  // The range took the source side, so the page for the other side asks for the destination.
  EXPECT_EQ(w->fmBaseAddr->Title(), "Destination address");
  EXPECT_EQ(w->fmBasePort->Title(), "Destination port");
  GUI::TAddrValues server;
  server.Kind = GUI::TAddrKind::akIPv4;
  server.Value = "192.0.2.10";
  w->fmBaseAddr->SetValues(server);
  w->dwMain->Next();
  EXPECT_EQ(w->dwMain->PageName(), "EXTRA_PARAMS");
  w->fmSchedule->SetChecked(true);
  w->fmSchedule->SetObjectID(8);
  w->dwMain->Next();
  // The streamed text is evaluated only when the check fails, that is when a first message exists;
  // with an empty list the index is not touched.
  EXPECT_TRUE(Sink.Messages.empty()) << Sink.Messages[0].Text;
  EXPECT_EQ(w->windowTitle(), "Batch Rule Creator: step 7 of 7");
  EXPECT_EQ(w->dwMain->EndButton->text(), "&Finish");
  EXPECT_FALSE(w->dwMain->NextButton->isEnabled());

  ASSERT_EQ(w->lvPreview->topLevelItemCount(), 2);
  EXPECT_EQ(Row(*w, 0), (std::vector<std::string>{"PC 1", "Out", "9.77 kB/s", "IPv4 based", "192.168.1.1",
                                                  "192.0.2.10", "All interfaces"}));
  EXPECT_EQ(Row(*w, 1)[0], "PC 2");
  ASSERT_EQ(w->Rules().size(), 2u);
  // The second rule is examined because the extra parameters have to reach the later rules too,
  // not just the first.
  EXPECT_TRUE(w->Rules()[1]->Scheduled());
  EXPECT_EQ(w->Rules()[1]->ScheduleID(), 8u);
  EXPECT_EQ(w->Rules()[1]->Direction(), Common::TRuleDirection::rdOut);

  // Back to the start, a new name, forward again: every row follows.
  while (w->dwMain->PageIndex() > 0) w->dwMain->Back();
  w->edBaseRuleName->setText("Desk");
  w->dwMain->Next();
  w->dwMain->Next();
  // The pages after the first are not filled in again: the range, server and schedule entered
  // before are kept, and only the names are built anew.
  ToEnd(*w);
  ASSERT_EQ(w->dwMain->PageIndex(), W::pgFinalPreview);
  EXPECT_EQ(Row(*w, 0)[0], "Desk 1");
  EXPECT_EQ(Row(*w, 1)[0], "Desk 2");
}

TEST_F(BatchWizard, ChecksKeepThePage) {
  struct Case {
    const char* Name;
    std::function<void(TfmBatchWizard&)> Setup;  // ends with the step checked
    int Page;                                    // where the wizard stays
    // Left empty where the wording is not compared; the case still has to give exactly one error.
    std::string Message;
    // Null where the focus is not checked.
    std::function<QWidget*(TfmBatchWizard&)> Control;
  };
  // The option and text are captured by value because the returned function runs after this call
  // has ended.
  const auto list = [](int option, const std::string& text) {
    return [option, text](TfmBatchWizard& w) {
      ToAddresses(w);
      w.rgSubstType->SetItemIndex(option);
      w.mmSubstValue->setPlainText(QString::fromStdString(text));
      w.dwMain->Next();
    };
  };
  const auto range = [](const char* from, const char* to) {
    return [from, to](TfmBatchWizard& w) {
      ToAddresses(w);
      SetIPv4(*w.edRangeFrom, from);
      SetIPv4(*w.edRangeTo, to);
      w.dwMain->Next();
    };
  };
  std::string macs;
  // Both last groups stay at two digits: 10 + i / 100 runs from 10 to 20 and 10 + i % 90 from 10
  // to 99. Addresses repeat, for example i = 0 and i = 90 both end in 10:10, but repeated lines
  // count as rules of their own, so the list is still one over the limit of 1024.
  for (int i = 0; i < 1025; ++i) macs += "00:11:22:33:" + std::to_string(10 + i / 100) + ":" + std::to_string(10 + i % 90) + "\n";
  const std::vector<Case> cases{
      {"no base name", [](TfmBatchWizard& w) { w.dwMain->Next(); }, W::pgBaseInfo,
       "Please specify Base Rule Name as it is required.", [](TfmBatchWizard& w) -> QWidget* { return w.edBaseRuleName; }},
      {"a rate below the least",
       [](TfmBatchWizard& w) {
         w.edBaseRuleName->setText("PC");
         // The name is already set, so the rate of 100 bytes is the one thing left to refuse.
         w.fmRate->SetValues({false, GUI::TRateUnit::ruBytes, "100", 0});
         w.dwMain->Next();
       },
       W::pgBaseInfo, "Incorrect input: Minimum rate limit is 300 bytes/s (2400 bits/s).",
       [](TfmBatchWizard& w) -> QWidget* { return w.fmRate->cmbRate; }},
      {"ARP",
       [](TfmBatchWizard& w) {
         w.edBaseRuleName->setText("PC");
         w.dwMain->Next();
         w.fmProtocol->SetProtocol(TRuleProtocol::rpARP);
         w.dwMain->Next();
       },
       W::pgProtoIface, "Incorrect input: For batch rules creation an IPv4 or IPv6 protocol must be chosen.",
       [](TfmBatchWizard& w) -> QWidget* { return w.fmProtocol->cmbProtocol; }},
      {"a range of one address", range("192.168.1.1", "192.168.1.1"), W::pgSubstSelect,
       "Incorrect input: From IP address must be less than to.",
       [](TfmBatchWizard& w) -> QWidget* { return w.edRangeFrom; }},
      {"a range of 1025 addresses", range("10.0.0.0", "10.0.4.0"), W::pgSubstSelect,
       "Incorrect input: Too many rules to be created (maximum 1024).",
       [](TfmBatchWizard& w) -> QWidget* { return w.edRangeTo; }},
      {"a range without its end",
       [](TfmBatchWizard& w) {
         ToAddresses(w);
         // Only the start is filled in; the check has to name the empty end and put the focus
         // there.
         SetIPv4(*w.edRangeFrom, "10.0.0.1");
         w.dwMain->Next();
       },
       W::pgSubstSelect, "Please specify IP address range to as it is required.",
       [](TfmBatchWizard& w) -> QWidget* { return w.edRangeTo; }},
      {"an empty list", list(1, " \n"), W::pgSubstSelect, "Please specify List of MAC addresses as it is required.",
       [](TfmBatchWizard& w) -> QWidget* { return w.mmSubstValue; }},
      {"a list of 1025 addresses", list(1, macs), W::pgSubstSelect,
       "Incorrect input: Too many rules to be created (maximum 1024).",
       [](TfmBatchWizard& w) -> QWidget* { return w.mmSubstValue; }},
      {"an option the new protocol does not allow",
       [](TfmBatchWizard& w) {
         ToAddresses(w);
         // Option 2, the list of IPv4 addresses, is allowed while the protocol is IPv4 based. The
         // protocol is changed only after the choice was made.
         w.rgSubstType->SetItemIndex(2);
         w.mmSubstValue->setPlainText("10.0.0.1");
         w.dwMain->Back();
         w.fmProtocol->SetProtocol(TRuleProtocol::rpIPv6TCP);
         // This step leaves the protocol page and succeeds; the refusal comes from the Next
         // further down, on the address page.
         w.dwMain->Next();
         // The choice stays, disabled now.
         EXPECT_EQ(w.rgSubstType->ItemIndex(), 2);
         EXPECT_FALSE(w.rgSubstType->Button(2)->isEnabled());
         w.dwMain->Next();
       },
       W::pgSubstSelect, "Incorrect input: Inactive option chosen.", nullptr},
      {"a port without a number",
       [](TfmBatchWizard& w) {
         ToAddresses(w);
         w.fmProtocol->SetProtocol(TRuleProtocol::rpIPv4TCP);
         SetIPv4(*w.edRangeFrom, "10.0.0.1");
         SetIPv4(*w.edRangeTo, "10.0.0.4");
         w.dwMain->Next();
         // The two sides of the port are independent of the address range, so a valid range gets
         // the wizard to this page and the word "http" keeps it there.
         w.fmSubstPort->SetValues({GUI::TPortKind::pkSpecific, false, "http"});
         w.dwMain->Next();
       },
       W::pgSubstPreview, "", [](TfmBatchWizard& w) -> QWidget* { return w.fmSubstPort->edPorts; }},
      {"the other side's address of the wrong family",
       [](TfmBatchWizard& w) {
         ToAddresses(w);
         w.rgSubstType->SetItemIndex(1);
         // A MAC address fits either IP family, so the first side passes; the conflict arises only
         // when the other side gets an IPv6 address under an IPv4 based protocol.
         w.mmSubstValue->setPlainText("00:11:22:33:44:55");
         w.dwMain->Next();
         w.dwMain->Next();
         GUI::TAddrValues v6;
         v6.Kind = GUI::TAddrKind::akIPv6;
         v6.Value = "2001:db8::1";
         w.fmBaseAddr->SetValues(v6);
         w.dwMain->Next();
       },
       W::pgBaseSelect,
       "Incorrect input: For an IPv6 address an IPv6 protocol must be used. Choose another address type or change the "
       "protocol.",
       nullptr},
      {"a mapping box without a mapping",
       [](TfmBatchWizard& w) {
         ToAddresses(w);
         SetIPv4(*w.edRangeFrom, "10.0.0.1");
         SetIPv4(*w.edRangeTo, "10.0.0.2");
         // Three steps lead past the range, its preview and the other side's page, the last two
         // with their defaults, which pass the checks.
         w.dwMain->Next();
         w.dwMain->Next();
         w.dwMain->Next();
         // The box is ticked but no mapping is picked, which is different from leaving the box
         // off.
         w.fmMapping->SetChecked(true);
         w.dwMain->Next();
       },
       W::pgExtraParams, "Please specify Mapping as it is required.",
       [](TfmBatchWizard& w) -> QWidget* { return w.fmMapping->cmbManagedObject; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The sink is shared by all cases while each has a new wizard; without clearing, the count
    // below would include earlier messages.
    Sink.Messages.clear();
    auto w = Open();
    c.Setup(*w);
    EXPECT_EQ(w->dwMain->PageIndex(), c.Page);
    // Exactly one message also means that the steps before the refused one passed silently. The
    // ASSERT protects the indexing that follows.
    ASSERT_EQ(Sink.Messages.size(), 1u);
    if (!c.Message.empty()) {
      EXPECT_EQ(Sink.Messages[0].Text, c.Message);
    }
    EXPECT_EQ(Sink.Messages[0].Kind, GUI::TMessageKind::mkError);
    if (c.Control) {
      QWidget* control = c.Control(*w);
      // Some controls are composites whose inner edit takes the focus, so a focused descendant
      // counts as well.
      EXPECT_TRUE(control->hasFocus() || control->isAncestorOf(QApplication::focusWidget()));
    }
  }
}

TEST_F(BatchWizard, OptionsOfTheProtocolAndListsInCanonicalForm) {
  auto w = Open();
  w->edBaseRuleName->setText("Phone");
  w->dwMain->Next();
  w->fmProtocol->SetProtocol(TRuleProtocol::rpIPv6TCP);
  w->dwMain->Next();
  std::vector<bool> enabled;
  // IPv6 TCP rules out options 0 and 2, the IPv4 ones, and leaves 1 and 3.
  for (int i = 0; i < 4; ++i) enabled.push_back(w->rgSubstType->Button(i)->isEnabled());
  EXPECT_EQ(enabled, (std::vector<bool>{false, true, false, true}));
  // On the first visit the wizard moves to the first allowed option. That differs from a choice
  // already made, which stays selected even when a new protocol disables it.
  EXPECT_EQ(w->rgSubstType->ItemIndex(), 1);
  EXPECT_EQ(w->gbSubstValue->title(), "List of MAC addresses");
  EXPECT_FALSE(w->mmSubstValue->isHidden());
  EXPECT_TRUE(w->pnRange->isHidden());

  // One MAC twice in two spellings, a line of words between: two rules for one address.
  w->mmSubstValue->setPlainText("00-11-22-aa-bb-cc\nthe printer upstairs\n00:11:22:AA:BB:CC");
  // Item 1 puts the list on the destination side, so the titles of the two sides swap compared
  // with the range test.
  w->rgSubstSide->SetItemIndex(1);
  w->dwMain->Next();
  EXPECT_EQ(w->lbSubstPreviewCount->text(),
            "2 rules will be created with the following destination address and port");
  EXPECT_EQ(w->lbSubstDropped->text(), "1 line holds no MAC address and is left out");
  EXPECT_FALSE(w->lbSubstDropped->isHidden());
  EXPECT_EQ(w->lbSubstAddress->item(0)->text(), "00:11:22:AA:BB:CC");
  // The list is kept as bare upper-case hex digits, while the preview shows the same address with
  // colons. The repeated address is not merged: three lines less one without an address leave two
  // entries.
  EXPECT_EQ(w->Addresses(), (std::vector<std::string>{"001122AABBCC", "001122AABBCC"}));
  EXPECT_EQ(w->fmSubstPort->Title(), "Destination port");
  EXPECT_EQ(w->fmBaseAddr->Title(), "Source address");
  // The source side is left at its default, which the preview shows as "Any" in column 4.
  ToEnd(*w);
  ASSERT_EQ(w->lvPreview->topLevelItemCount(), 2);
  EXPECT_EQ(Row(*w, 1)[4], "Any");
  EXPECT_EQ(Row(*w, 1)[5], "00:11:22:AA:BB:CC");
  EXPECT_EQ(Row(*w, 1)[3], "IPv6 TCP");
}

TEST_F(BatchWizard, EndClosesAtOnceBeforeTheLastPageAndAsksOnIt) {
  {
    auto w = Open();
    w->edBaseRuleName->setText("PC");
    w->dwMain->Next();
    // No rules have been previewed yet, so there is nothing to warn about: the wizard closes
    // without a question.
    w->dwMain->EndButton->click();
    EXPECT_EQ(w->result(), QDialog::Rejected);
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(Sink.Messages.empty());
  }
  auto w = Open();
  ToAddresses(*w);
  SetIPv4(*w->edRangeFrom, "10.0.0.1");
  SetIPv4(*w->edRangeTo, "10.0.0.3");
  ToEnd(*w);
  ASSERT_EQ(w->dwMain->PageIndex(), W::pgFinalPreview);
  // This is the reply the sink gives to a question; false keeps the wizard open.
  Sink.ConfirmAnswer = false;
  w->dwMain->EndButton->click();
  ASSERT_EQ(Sink.Messages.size(), 1u);
  EXPECT_EQ(Sink.Messages[0].Kind, GUI::TMessageKind::mkConfirm);
  EXPECT_EQ(Sink.Messages[0].Text, "No rules will be created. Are you sure you want to close this wizard?");
  EXPECT_TRUE(w->isVisible());
  // Escape asks the same.
  w->reject();
  EXPECT_EQ(Sink.Messages.size(), 2u);
  EXPECT_TRUE(w->isVisible());
  Sink.ConfirmAnswer = true;
  w->dwMain->EndButton->click();
  EXPECT_FALSE(w->isVisible());
  // Confirming the end is still a rejection, as no rule was sent.
  EXPECT_EQ(w->result(), QDialog::Rejected);
  EXPECT_FALSE(w->RulesAdded());
}

TEST_F(BatchWizard, TheMappingsPortsGoIntoEveryRule) {
  auto w = Open();
  // The hook takes the place of running the ports dialog, which would otherwise wait for a user.
  // It fills in the dialog and returns true, which stands for OK.
  w->ExecDialog = [](QDialog& dialog) {
    // Casting to a reference throws if some other dialog is opened, so the test fails instead of
    // going on with a null pointer.
    auto& ports = dynamic_cast<GUI::TfmRuleMappingPorts&>(dialog);
    ports.fmTargetPort->SetValues({GUI::TPortKind::pkSpecific, false, "8080, 8443"});
    return true;
  };
  ToAddresses(*w);
  SetIPv4(*w->edRangeFrom, "10.0.0.1");
  SetIPv4(*w->edRangeTo, "10.0.0.2");
  w->dwMain->Next();
  w->dwMain->Next();
  w->dwMain->Next();
  w->fmMapping->SetChecked(true);
  w->fmMapping->SetObjectID(9);
  w->fmMapping->btnMore->click();
  // The ports are stored in the working rule as soon as the dialog is accepted, in normal form
  // without the space. The Next below copies them into the rules.
  EXPECT_EQ(w->WorkingRule().MappingPort().AsString(), "8080,8443");
  w->dwMain->Next();
  ASSERT_EQ(w->Rules().size(), 2u);
  for (const auto& rule : w->Rules()) {
    EXPECT_TRUE(rule->Mapped());
    EXPECT_EQ(rule->MappingID(), 9u);
    EXPECT_EQ(rule->MappingPort().AsString(), "8080,8443");
  }
}

TEST_F(BatchWizard, ApplyRefusedStaysAndTheNextApplyCreatesTheRules) {
  TestSupport::EngineProcess engine;
  // The set of rights is 0, so the limited password logs in but may not add rules.
  engine.SetPasswords("full", "limited", 0);
  Ctrl.Client().SetHost(engine.Host());
  Ctrl.Client().SetPassword("limited");
  Ctrl.FetchAll();
  auto w = Open();
  ToAddresses(*w);
  SetIPv4(*w->edRangeFrom, "10.0.0.1");
  SetIPv4(*w->edRangeTo, "10.0.0.3");
  ToEnd(*w);
  ASSERT_EQ(w->dwMain->PageIndex(), W::pgFinalPreview);

  // The limited login may not add rules: the engine's message, the wizard stays.
  w->btnApply->click();
  ASSERT_EQ(Sink.Messages.size(), 1u);
  EXPECT_EQ(Sink.Messages[0].Kind, GUI::TMessageKind::mkError);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->dwMain->PageIndex(), W::pgFinalPreview);
  EXPECT_FALSE(w->RulesAdded());

  // The password stays the same and only the right is added, so the same wizard and client can try
  // again without a new login.
  engine.SetPasswords("full", "limited", Common::LimitedEnabledBit(Common::TLimitedEnabled::leRuleAdd));
  w->btnApply->click();
  // Still the one message from the refused attempt: the second Apply raised none.
  EXPECT_EQ(Sink.Messages.size(), 1u);
  EXPECT_EQ(w->result(), QDialog::Accepted);
  EXPECT_TRUE(w->RulesAdded());
  // Reading the rules back checks what the engine holds rather than the wizard's own copies.
  Ctrl.FetchRules();
  ASSERT_EQ(Ctrl.Rules().Count(), 3);
  EXPECT_EQ(Ctrl.Rules()[2]->Name(), "PC 3");
  EXPECT_EQ(Ctrl.Rules()[2]->SrcAddr().AsString(), "10.0.0.3");
}

TEST_F(BatchWizard, ARefusalHalfwayShowsWhatWasCreatedAndApplyGoesOnFromThere) {
  TestSupport::EngineProcess engine;
  // Only the right changes with each call, not the passwords, so the client stays logged in while
  // its permission comes and goes.
  const auto grant = [&](bool add) {
    engine.SetPasswords("full", "limited",
                        add ? Common::LimitedEnabledBit(Common::TLimitedEnabled::leRuleAdd) : Common::TLimitedEnabledSet{0});
  };
  grant(true);
  Ctrl.Client().SetHost(engine.Host());
  Ctrl.Client().SetPassword("limited");
  Ctrl.FetchAll();
  auto w = Open();
  ToAddresses(*w);
  SetIPv4(*w->edRangeFrom, "10.0.0.1");
  SetIPv4(*w->edRangeTo, "10.0.0.3");
  ToEnd(*w);
  ASSERT_EQ(w->dwMain->PageIndex(), W::pgFinalPreview);
  EXPECT_TRUE(w->lbApplied->isHidden());

  // The right to add rules goes away before the third rule is posted.
  int posts = 0;
  // The hook is set after FetchAll, so it counts only the requests of Apply. Calls 1 and 2 let
  // their rules through; call 3 withdraws the right before its request goes out, and the engine
  // refuses PC 3.
  Ctrl.Client().OnBusy = [&](bool busy) {
    if (busy && ++posts == 3) grant(false);
  };
  w->btnApply->click();
  // The hook refers to locals of this test, while Ctrl belongs to the fixture and outlives them.
  Ctrl.Client().OnBusy = nullptr;
  ASSERT_EQ(Sink.Messages.size(), 1u);
  EXPECT_EQ(Sink.Messages[0].Kind, GUI::TMessageKind::mkError);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->RulesSent(), 2);
  // True although Apply failed: the engine already has two rules, and the caller has to know that
  // its list is out of date.
  EXPECT_TRUE(w->RulesAdded());
  EXPECT_FALSE(w->lbApplied->isHidden());
  EXPECT_EQ(w->lbApplied->text(), "2 of 3 rules were created (shown grey). Apply creates the remaining 1.");

  // Finish says what stays undone; Cancel keeps the wizard.
  Sink.ConfirmAnswer = false;
  w->dwMain->EndButton->click();
  ASSERT_EQ(Sink.Messages.size(), 2u);
  EXPECT_EQ(Sink.Messages[1].Text,
            "2 of 3 rules were created; the other 1 will not be. Are you sure you want to close this wizard?");
  EXPECT_TRUE(w->isVisible());

  // Back and forth without a change: still only the rest to send.
  w->dwMain->Back();
  w->dwMain->Next();
  // Returning to the preview with nothing changed must not reset the count, or the next Apply
  // would send PC 1 and PC 2 again.
  EXPECT_EQ(w->RulesSent(), 2);

  grant(true);
  w->btnApply->click();
  EXPECT_EQ(Sink.Messages.size(), 2u);
  EXPECT_EQ(w->result(), QDialog::Accepted);
  Ctrl.FetchRules();
  std::vector<std::string> names;
  for (const auto& rule : Ctrl.Rules()) names.push_back(rule->Name());
  // Each name appears once, which shows that the second Apply started at the third rule.
  EXPECT_EQ(names, (std::vector<std::string>{"PC 1", "PC 2", "PC 3"}));
}

TEST_F(BatchWizard, AListOfNoAddressesAppliesNothingAndCloses) {
  auto w = Open();
  ToAddresses(*w);
  // Option 2 expects IPv4 addresses, and neither line holds one. The list is not empty, though, so
  // the page is not refused as it is for blank text; both lines are merely left out.
  w->rgSubstType->SetItemIndex(2);
  w->mmSubstValue->setPlainText("printer\nscanner");
  w->dwMain->Next();
  EXPECT_EQ(w->lbSubstPreviewCount->text(), "0 rules will be created with the following source address and port");
  EXPECT_EQ(w->lbSubstDropped->text(), "2 lines hold no IPv4 address and are left out");
  ToEnd(*w);
  ASSERT_EQ(w->dwMain->PageIndex(), W::pgFinalPreview);
  EXPECT_EQ(w->lvPreview->topLevelItemCount(), 0);
  // No engine here: nothing is sent.
  w->btnApply->click();
  EXPECT_TRUE(Sink.Messages.empty());
  // With no rules to send, Apply counts as done and accepts the dialog, while RulesAdded stays
  // false because nothing was created.
  EXPECT_EQ(w->result(), QDialog::Accepted);
  EXPECT_FALSE(w->RulesAdded());
}

}  // namespace
