// The rule editor as widgets, offscreen: a failed check names the fault and focuses the control on
// its tab, the enabled box follows the schedule box, the sub-dialogs work on the editor's copy and
// the item changes only on OK.

#include "gui/RuleAdd.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/DPIGroups.h"
#include "common/Rule.h"
#include "console/Ctrl.h"
#include "console/RuleCommands.h"
#include "support/RecordingSink.h"

namespace {

using Common::TRuleProtocol;
using Common::TRuleValidityType;
using GUI::TAddrKind;
using GUI::TfmRuleAdd;
using GUI::TGUIRuleItem;

// Needs no engine: the controller's notification and schedule lists are filled by hand, and the
// editor is loaded from Rule.
class RuleEditor : public ::testing::Test {
protected:
  // Notification 5 and schedule 8 are the entries that the tests refer to by ID. The numeric rate
  // matters as well: without one, the penalty check would refuse cases that are about something
  // else.
  RuleEditor() {
    auto note = std::make_unique<GUI::TGUINotificationItem>();
    note->SetID(5);
    note->SetName("Over quota");
    Ctrl.Notifications().Add(std::move(note));
    auto schedule = std::make_unique<GUI::TGUIScheduleItem>();
    schedule->SetID(8);
    schedule->SetName("Nights");
    Ctrl.Schedules().Add(std::move(schedule));
    Rule.SetID(12);
    Rule.SetName("Office");
    Rule.RateValue().SetIn(10000);
    Rule.RateValue().SetOut(20000);
    Rule.TimePenalty().SetThreshold(60);
    Rule.TimePenalty().SetReduction(50);
  }

  // Opens the editor loaded from Rule, with its sub-dialogs replaced by the SubDialog hook, since
  // a real modal dialog would block the test. The hook is looked up through the fixture at each
  // call, so a test can exchange it after the editor is open. With no hook set, a sub-dialog
  // counts as cancelled.
  std::unique_ptr<TfmRuleAdd> Open() {
    auto dialog = std::make_unique<TfmRuleAdd>(Ctrl);
    dialog->ExecDialog = [this](QDialog& sub) { return SubDialog ? SubDialog(sub) : false; };
    dialog->LoadFromItem(Rule);
    dialog->show();
    // Keyboard focus goes to a widget of the active window, so the focus checks need the editor to
    // be active.
    QApplication::setActiveWindow(dialog.get());
    return dialog;
  }

  TestSupport::RecordingSink Sink;
  GUI::TCtrl Ctrl;
  TGUIRuleItem Rule;
  // Stands in for the user in a sub-dialog: it fills in the controls and returns true for OK or
  // false for Cancel.
  std::function<bool(QDialog&)> SubDialog;
};

TEST_F(RuleEditor, AFailedCheckShowsItsTabAndFocusesTheControl) {
  // One row of the table: Setup brings the editor into a state, then OK is pressed. For a refused
  // input, Control and Tab say where the user must end up; accepted rows leave Control null and
  // Tab empty.
  struct Case {
    const char* Name;
    std::function<void(TfmRuleAdd&)> Setup;
    std::function<QWidget*(TfmRuleAdd&)> Control;
    const char* Tab;
    std::string Message;  // empty: accepted
  };
  // Ticks the one notification in the list, which makes the e-mail address a required field.
  const auto notify = [](TfmRuleAdd& d) { d.lvNotifications->topLevelItem(0)->setCheckState(0, Qt::Checked); };
  const std::vector<Case> cases{
      {"no name", [](TfmRuleAdd& d) { d.leObjectName->setText("  "); },
       [](TfmRuleAdd& d) -> QWidget* { return d.leObjectName->Edit(); }, "General",
       "Please specify Rule Name as it is required."},
      {"tracking without an IP protocol", [](TfmRuleAdd& d) { d.cmbTracking->setCurrentIndex(2); },
       [](TfmRuleAdd& d) -> QWidget* { return d.cmbTracking; }, "Advanced",
       "Incorrect input: For tracking an IPv4 or IPv6 protocol must be selected."},
      {"source tracking of a single address",
       [](TfmRuleAdd& d) {
         // An IP protocol is chosen first so that the earlier "protocol must be selected" check
         // passes and the address check is the one that fails.
         d.fmProtocol->SetProtocol(TRuleProtocol::rpIPv4Based);
         GUI::TAddrValues single;
         single.Kind = TAddrKind::akIPv4;
         single.Value = "10.0.0.1";
         d.fmSrcAddr->SetValues(single);
         d.cmbTracking->setCurrentIndex(1);
       },
       [](TfmRuleAdd& d) -> QWidget* { return d.cmbTracking; }, "Advanced",
       "Incorrect input: You must choose a non-static address for tracking, for example a range or group."},
      {"destination tracking of any destination",
       [](TfmRuleAdd& d) {
         d.fmProtocol->SetProtocol(TRuleProtocol::rpIPv4Based);
         GUI::TAddrValues single;
         single.Kind = TAddrKind::akIPv4;
         single.Value = "10.0.0.1";
         d.fmSrcAddr->SetValues(single);
         // The source is a single address as in the case before, but tracking is by destination,
         // and any destination is not a single address, so the input is accepted.
         d.cmbTracking->setCurrentIndex(2);
       },
       nullptr, "", ""},
      {"penalty without a numeric rate",
       [](TfmRuleAdd& d) {
         // "Unlimited" is a text and not a number, so the penalty switched on next has no rate to
         // reduce. The case after this one shows that the same rate is fine without a penalty.
         d.fmRate->SetValues({false, GUI::TRateUnit::ruBytes, "Unlimited", 0});
         d.fmSizePenalty->cbEnabled->setChecked(true);
       },
       [](TfmRuleAdd& d) -> QWidget* { return d.fmRate->cmbRate; }, "General",
       "Incorrect input: Penalties require a numeric rate limit to be used."},
      {"unlimited rate without penalties",
       [](TfmRuleAdd& d) { d.fmRate->SetValues({false, GUI::TRateUnit::ruBytes, "Unlimited", 0}); }, nullptr, "", ""},
      {"schedule box without a schedule", [](TfmRuleAdd& d) { d.fmSchedule->SetChecked(true); },
       [](TfmRuleAdd& d) -> QWidget* { return d.fmSchedule->cmbManagedObject; }, "Advanced",
       "Please specify Schedule as it is required."},
      {"notification without an address", notify,
       [](TfmRuleAdd& d) -> QWidget* { return d.leEmail->Edit(); }, "User Info",
       "Please specify User email (comma separated if more than one) as it is required."},
      {"an empty address between two commas",
       [&](TfmRuleAdd& d) {
         // Splitting at the commas leaves an empty part in the middle, so the message has nothing
         // between its colon and the full stop.
         notify(d);
         d.leEmail->setText("a@example.org,,b@example.org");
       },
       [](TfmRuleAdd& d) -> QWidget* { return d.leEmail->Edit(); }, "User Info",
       "Incorrect input: Not a valid e-mail: ."},
      {"two addresses", [&](TfmRuleAdd& d) {
         // The space after the comma is not part of the second address and must not make it
         // invalid.
         notify(d);
         d.leEmail->setText("a@example.org, b@example.org");
       },
       nullptr, "", ""},
      {"no notification, anything in the address", [](TfmRuleAdd& d) { d.leEmail->setText("nonsense"); }, nullptr,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The sink is shared by the whole loop, so the message of the previous case would spoil the
    // count.
    Sink.Messages.clear();
    // Each case gets a new editor loaded from the unchanged Rule, so no setting carries over from
    // one case to the next.
    auto dialog = Open();
    c.Setup(*dialog);
    // Another tab than the one at fault shows when OK is pressed.
    dialog->pcDefault->setCurrentIndex(std::string(c.Tab) == "General" ? dialog->pcDefault->count() - 1 : 0);
    dialog->accept();
    if (c.Message.empty()) {
      // The streamed part is evaluated only if the expectation fails, that is, when there is a
      // message, so Messages[0] isn't read from an empty list.
      EXPECT_TRUE(Sink.Messages.empty()) << Sink.Messages[0].Text;
      EXPECT_EQ(dialog->result(), QDialog::Accepted);
      // Has to skip the rest, as Control is null for the accepted cases.
      continue;
    }
    ASSERT_EQ(Sink.Messages.size(), 1u);
    EXPECT_EQ(Sink.Messages[0].Text, c.Message);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->pcDefault->tabText(dialog->pcDefault->currentIndex()), c.Tab);
    QWidget* control = c.Control(*dialog);
    // A disabled control can't take the focus; for such a one the message and the tab are all that
    // is checked.
    if (control->isEnabled()) {
      // The focus may sit on a child, such as the line edit inside an editable combo box.
      EXPECT_TRUE(control->hasFocus() || control->isAncestorOf(QApplication::focusWidget()));
    }
  }
}

TEST_F(RuleEditor, TheEnabledBoxFollowsTheScheduleBox) {
  auto dialog = Open();
  EXPECT_TRUE(dialog->cbEnabled->isEnabled());
  dialog->fmSchedule->SetChecked(true);
  EXPECT_FALSE(dialog->cbEnabled->isEnabled());
  dialog->fmSchedule->SetChecked(false);
  EXPECT_TRUE(dialog->cbEnabled->isEnabled());
  // The same rule has to hold when a scheduled rule is loaded, not just when the box is clicked.
  Rule.SetScheduled(true);
  Rule.SetScheduleID(8);
  EXPECT_FALSE(Open()->cbEnabled->isEnabled());
}

TEST_F(RuleEditor, SubDialogsEditTheCopyAndOnlyOkReachesTheRule) {
  // Cancel in the date binding leaves the copy as it was.
  SubDialog = [](QDialog& sub) {
    // The cast to a reference throws if the editor opens another kind of dialog, so a wrong dialog
    // can't go unnoticed.
    auto& validity = dynamic_cast<GUI::TfmRuleValidity&>(sub);
    validity.SetValidityType(TRuleValidityType::vtMonthly);
    validity.SetValidityDate(31);
    return false;
  };
  auto dialog = Open();
  dialog->RunValidity();
  // The hook had set a monthly date but returned false, so none of it may reach the working copy.
  EXPECT_EQ(dialog->WorkingRule().ValidityType(), TRuleValidityType::vtAlways);

  // OK there, then Cancel in the editor: the rule is untouched.
  SubDialog = [old = SubDialog](QDialog& sub) {
    old(sub);
    return true;
  };
  dialog->RunValidity();
  EXPECT_EQ(dialog->WorkingRule().ValidityType(), TRuleValidityType::vtMonthly);
  EXPECT_EQ(Rule.ValidityType(), TRuleValidityType::vtAlways);

  // OK in the editor: the day of the month arrives in the rule as it is.
  TGUIRuleItem saved;
  // Saves into a separate item, so Rule stays as it was and can still be compared with the result.
  dialog->SaveToItem(saved);
  EXPECT_EQ(saved.ValidityType(), TRuleValidityType::vtMonthly);
  // For a monthly rule the date field holds the day number itself, 31, and not a calendar date.
  EXPECT_DOUBLE_EQ(saved.ValidityDate(), 31);
  // Fields that no sub-dialog touched come through from the loaded rule.
  EXPECT_EQ(saved.ID(), 12u);
  EXPECT_EQ(saved.Name(), "Office");
  EXPECT_EQ(saved.RateValue().Out(), 20000);
  EXPECT_EQ(saved.TimePenalty().Threshold(), 60u);

  // The advanced settings: OK writes every value into the copy.
  SubDialog = [](QDialog& sub) {
    auto& advanced = dynamic_cast<GUI::TfmRuleAddAdvanced&>(sub);
    advanced.cbFloodPenalty->setChecked(true);
    advanced.cmbHWAddrMatch->setCurrentIndex(1);
    // Typed in lower case; the check below reads upper case because the text is formatted again
    // from the stored address.
    advanced.edHWAddrMatch->setText("00:1a:2b:3c:4d:5e");
    advanced.cmbIPHeadMatch->setCurrentIndex(2);
    advanced.udIPHeadMatch->setValue(64);
    advanced.clbDPI->item(0)->setCheckState(Qt::Checked);
    return true;
  };
  dialog->RunAdvanced();
  dialog->SaveToItem(saved);
  EXPECT_TRUE(saved.FloodPenalty());
  EXPECT_EQ(saved.HWAddrMatch().Kind(), Common::TRuleHWAddrMatchKind::mkEnabled);
  EXPECT_EQ(General::HWAddrToStr(saved.HWAddrMatch().Value(), ':'), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(saved.IPHeadMatch().Kind(), Common::TRuleIPHeadMatchKind::mkHopLimit);
  EXPECT_EQ(saved.IPHeadMatch().Value(), 64);
  // The ticked row 0 stands for the first entry of DPIGroupList(), so the mask has to equal that
  // entry's mask and nothing more.
  EXPECT_EQ(saved.DPIMask(), Common::DPIGroupList()[0].mask);
}

TEST_F(RuleEditor, SavedNotificationsAreTheCheckedRows) {
  Rule.Notifications().Add(5);
  Rule.SetUserEmail("ops@example.org");
  auto dialog = Open();
  ASSERT_EQ(dialog->lvNotifications->topLevelItemCount(), 1);
  EXPECT_EQ(dialog->lvNotifications->topLevelItem(0)->checkState(0), Qt::Checked);
  EXPECT_EQ(dialog->lvNotifications->topLevelItem(0)->text(0), "Over quota");
  TGUIRuleItem saved;
  dialog->SaveToItem(saved);
  ASSERT_EQ(saved.Notifications().Count(), 1);
  dialog->lvNotifications->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
  // The same item is saved into again while it still holds notification 5, so a count of 0 shows
  // that saving replaces the list and doesn't add to it.
  dialog->SaveToItem(saved);
  EXPECT_EQ(saved.Notifications().Count(), 0);
}

TEST(RuleValidity, DatesByType) {
  GUI::TfmRuleValidity dialog;
  EXPECT_EQ(dialog.ValidityType(), TRuleValidityType::vtAlways);
  EXPECT_EQ(dialog.ValidityDate(), 0);
  // Each kind of validity has its own page: 0 when there is no date, 1 for a date with a time, 2
  // for a day of the month.
  EXPECT_EQ(dialog.nbDateSelector->currentIndex(), 0);
  for (int day : {1, 9, 31}) {
    dialog.SetValidityType(TRuleValidityType::vtMonthly);
    dialog.SetValidityDate(day);
    EXPECT_EQ(dialog.nbDateSelector->currentIndex(), 2);
    // The list of days starts at index 0, so day 9 is entry 8 and day 31 is entry 30.
    EXPECT_EQ(dialog.cmbDayValue->currentIndex(), day - 1);
    EXPECT_DOUBLE_EQ(dialog.ValidityDate(), day);
  }
  // 2026-03-01 18:30:00.
  const double moment = 46082 + 18.5 / 24;
  dialog.SetValidityType(TRuleValidityType::vtBefore);
  dialog.SetValidityDate(moment);
  EXPECT_EQ(dialog.nbDateSelector->currentIndex(), 1);
  EXPECT_EQ(dialog.dtpValidityDate->date(), QDate(2026, 3, 1));
  EXPECT_EQ(dialog.dtpValidityTime->time(), QTime(18, 30));
  // The value is put together again from the separate date and time controls, so it is compared
  // with a tolerance; 1e-9 of a day is less than a tenth of a millisecond.
  EXPECT_NEAR(dialog.ValidityDate(), moment, 1e-9);
}

TEST(RuleAdvanced, MacMatchingNeedsAnAddressAndEnablesItsEdit) {
  TestSupport::RecordingSink sink;
  GUI::TfmRuleAddAdvanced dialog({});
  dialog.show();
  EXPECT_FALSE(dialog.edHWAddrMatch->isEnabled());
  EXPECT_FALSE(dialog.udIPHeadMatch->isEnabled());
  // Leaving the first entry of either box enables the edit that belongs to it.
  dialog.cmbHWAddrMatch->setCurrentIndex(1);
  dialog.cmbIPHeadMatch->setCurrentIndex(3);
  EXPECT_TRUE(dialog.edHWAddrMatch->isEnabled());
  EXPECT_TRUE(dialog.udIPHeadMatch->isEnabled());
  // Three of the six bytes of a MAC address, so accept() has to refuse it and keep the dialog
  // open.
  dialog.edHWAddrMatch->setText("00:1A:2B");
  dialog.accept();
  ASSERT_EQ(sink.Messages.size(), 1u);
  EXPECT_EQ(sink.Messages[0].Text, "Please specify a correct MAC address as it is required.");
  EXPECT_TRUE(dialog.isVisible());
}

TEST(HWLookupDialog, AnEmptyAddressIsRefusedAndNothingIsAsked) {
  TestSupport::RecordingSink sink;
  GUI::TfmHWLookup dialog;
  dialog.show();
  // The address field was left untouched, so the input check has to stop the lookup; the one
  // message is its refusal.
  dialog.accept();
  ASSERT_EQ(sink.Messages.size(), 1u);
  EXPECT_EQ(sink.Messages[0].Text, "Please specify a correct IPv4 address as it is required.");
  EXPECT_TRUE(dialog.isVisible());
}

}  // namespace

namespace {

TEST(RuleEditorNewRule, ShowsThePenaltyDefaultsAllOff) {
  GUI::TCtrl ctrl;
  // The defaults come from the console's rule commands, so this test ties the editor's display to
  // the values a new rule gets there.
  const auto rule = GUI::TRuleCommands::NewRuleDefaults(0);
  TfmRuleAdd dialog(ctrl);
  dialog.LoadFromItem(*rule);
  // The thresholds differ per penalty (60, 10 and 100), so frames that were mixed up would be
  // noticed; the reduction of 50 is common to the three.
  EXPECT_EQ(dialog.fmTimePenalty->udThreshold->value(), 60);
  EXPECT_EQ(dialog.fmSizePenalty->udThreshold->value(), 10);
  EXPECT_EQ(dialog.fmConnPenalty->udThreshold->value(), 100);
  for (GUI::TfmPenalty* frame : {dialog.fmTimePenalty, dialog.fmSizePenalty, dialog.fmConnPenalty}) {
    EXPECT_EQ(frame->udReduction->value(), 50);
    // The values are filled in although the penalty is off, so switching it on starts from usable
    // numbers.
    EXPECT_FALSE(frame->IsEnabled());
  }
  EXPECT_EQ(dialog.fmWideThrottle->udReduce->value(), 50);
  EXPECT_EQ(dialog.fmWideThrottle->udDuration->value(), 60);
  EXPECT_FALSE(dialog.fmWideThrottle->IsEnabled());
  EXPECT_TRUE(dialog.cbEnabled->isChecked());
}

}  // namespace
