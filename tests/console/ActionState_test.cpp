// Which main-window commands are offered and enabled: the update rules over connection, rule list,
// selection, clipboard and sorting, and what a limited login sees of them.
#include "console/ActionState.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace {

using Common::LimitedEnabledBit;
using Common::TLimitedEnabled;
using GUI::ActionState;
using GUI::TActionContext;

// A connected session with rules; the other fields keep their defaults, and the tests set what
// they vary.
TActionContext FullSession() {
  TActionContext c;
  c.Connected = true;
  c.HasRules = true;
  return c;
}

TEST(ActionState, EnablingFollowsTheListTheSelectionAndTheClipboard) {
  // Stands for three context flags of which at most one is set per case; None leaves all three
  // off.
  enum TSel { None, OneRule, Rules, Streams };
  struct Case {
    const char* Action;
    TSel Selection;
    bool HasRules;
    bool Enabled;
  };
  const Case cases[] = {
      // Needs a rule list with rules.
      {"acExportRules", None, true, true},
      {"acExportRules", None, false, false},
      {"acFind", None, false, false},
      {"acFindNext", None, true, true},
      {"acEnableAllRules", None, false, false},
      {"acDisableAllRules", None, true, true},
      {"acRemoveAllRules", None, true, true},
      {"acResetAllRules", None, false, false},
      {"acLiveUsageMonitor", None, false, false},
      {"acLiveUsageMonitor", None, true, true},
      // Needs a session only.
      {"acImportRules", None, false, true},
      {"acAddBatch", None, false, true},
      {"acSettings", None, false, true},
      {"acUsageReport", None, false, true},
      {"acLogView", None, false, true},
      // One rule.
      {"acRuleUsage", OneRule, true, true},
      {"acRuleUsage", Rules, true, false},
      {"acInsertRule", Rules, true, false},
      // One or more rules.
      {"acEditRule", Rules, true, true},
      {"acRemoveRule", Rules, true, true},
      {"acResetRule", OneRule, true, true},
      {"acRemoveRule", Streams, true, false},
      {"acEnableDisableRule", None, true, false},
      // Streams.
      {"acResetStream", Streams, true, true},
      {"acResetStream", OneRule, true, false},
  };
  for (const Case& k : cases) {
    TActionContext c = FullSession();
    c.HasRules = k.HasRules;
    c.SingleRuleSelected = k.Selection == OneRule;
    c.MultipleRulesSelected = k.Selection == Rules;
    c.StreamsSelected = k.Selection == Streams;
    EXPECT_EQ(ActionState(k.Action, c).Enabled, k.Enabled) << k.Action << " selection " << k.Selection;
    // With a full login a command that cannot run now is disabled, not hidden, so visibility holds
    // for the disabled cases as well.
    EXPECT_TRUE(ActionState(k.Action, c).Visible) << k.Action;
    // Without a session nothing that talks to the engine runs.
    c.Connected = false;
    // Losing the connection overrides the rest: acEditRule with rules selected goes from on to
    // off.
    EXPECT_FALSE(ActionState(k.Action, c).Enabled) << k.Action << " disconnected";
  }
  // What needs no engine stays on without one.
  for (const char* name : {"acConnect", "acExit", "acAbout", "acHelpTopics", "acWebSite", "acContact"})
    EXPECT_TRUE(ActionState(name, TActionContext{}).Enabled) << name;
}

TEST(ActionState, EnableDisableNamesWhatItWillDoAndLeavesScheduledRulesAlone) {
  TActionContext c = FullSession();
  c.MultipleRulesSelected = true;
  // Caption and hint name the opposite of the first selected rule's state, since that is what the
  // command will do. With several rules selected, the first one alone speaks for them.
  c.FirstSelectedEnabled = true;
  GUI::TActionState state = ActionState("acEnableDisableRule", c);
  EXPECT_TRUE(state.Enabled);
  EXPECT_EQ(state.Caption, "Disable Rule");
  EXPECT_EQ(state.Hint, "Disable rule");
  c.FirstSelectedEnabled = false;
  state = ActionState("acEnableDisableRule", c);
  EXPECT_EQ(state.Caption, "Enable Rule");
  EXPECT_EQ(state.Hint, "Enable rule");
  // The schedule decides whether a scheduled rule is on.
  c.FirstSelectedScheduled = true;
  // A schedule switches the command off but leaves it in view, even though the selection would
  // otherwise enable it.
  EXPECT_FALSE(ActionState("acEnableDisableRule", c).Enabled);
  EXPECT_TRUE(ActionState("acEnableDisableRule", c).Visible);
}

TEST(ActionState, MovingNeedsANeighbourAndTheEnginesOrder) {
  struct Case {
    // Up needs a rule before and Down a rule after, and both need exactly one selected rule and no
    // column sorting. In a sorted list the row above need not be the previous rule in the engine's
    // order, so a move could not be read off the screen.
    bool Previous, Next, Sorted, Single;
    bool Up, Down;
  };
  const Case cases[] = {
      {false, true, false, true, false, true},   // the first rule
      {true, false, false, true, true, false},   // the last rule
      {true, true, false, true, true, true},     // one in the middle
      {true, true, true, true, false, false},    // sorted by a column
      {true, true, false, false, false, false},  // several selected
  };
  for (const Case& k : cases) {
    TActionContext c = FullSession();
    c.HasPreviousRule = k.Previous;
    c.HasNextRule = k.Next;
    c.SortedByColumn = k.Sorted;
    c.SingleRuleSelected = k.Single;
    // The two selection flags are kept opposite, so the last case means several rules selected
    // rather than none.
    c.MultipleRulesSelected = !k.Single;
    EXPECT_EQ(ActionState("acMoveRuleUp", c).Enabled, k.Up) << k.Previous << k.Next << k.Sorted << k.Single;
    EXPECT_EQ(ActionState("acMoveRuleDown", c).Enabled, k.Down) << k.Previous << k.Next << k.Sorted << k.Single;
  }
}

// A limited login with only the add right and the event log: exactly these are offered, and a
// command it may not run is hidden and off, whatever else the window knows.
TEST(ActionState, ALimitedLoginSeesOnlyWhatItsRightsAllow) {
  TActionContext c = FullSession();
  c.LimitedAccess = true;
  c.LimitedRights = LimitedEnabledBit(TLimitedEnabled::leRuleAdd) | LimitedEnabledBit(TLimitedEnabled::leViewEventLog);
  // The window state is made favourable, with selection, clipboard and neighbours all present, so
  // a command that stays off does so because of the rights and not for want of something to act
  // on.
  c.SingleRuleSelected = true;
  c.StreamsSelected = true;
  c.CanPasteRule = true;
  c.HasPreviousRule = c.HasNextRule = true;
  // A command not listed here is expected to be hidden, so a new one that this login may use has
  // to be added. acEditRule is absent although a rule is selected, because the edit right is not
  // given.
  const std::set<std::string> offered = {
      "acConnect",    "acRefresh",         "acAutoRefreshOff",  "acAutoRefresh10Sec", "acAutoRefresh30Sec",
      "acAutoRefresh60Sec", "acAppendRule", "acInsertRule",     "acPasteAppendRule",  "acPasteInsertRule",
      "acAddBatch",   "acRuleUsage",       "acCopyRule",        "acFind",             "acFindNext",
      "acLogView",    "acExit"};
  for (const std::string& name : GUI::ActionNames()) {
    const GUI::TActionState state = ActionState(name, c);
    const bool expected = offered.count(name) != 0;
    EXPECT_EQ(state.Visible, expected) << name;
    EXPECT_EQ(state.Enabled, expected) << name;
  }
  // A full login sees every one of them.
  c.LimitedAccess = false;
  // LimitedRights still holds its two bits, but they no longer matter once LimitedAccess is off.
  for (const std::string& name : GUI::ActionNames()) EXPECT_TRUE(ActionState(name, c).Visible) << name;
}

TEST(ActionState, TheRightsOfALimitedLoginEachOpenTheirCommands) {
  struct Case {
    TLimitedEnabled Right;
    const char* Action;
  };
  const Case cases[] = {
      {TLimitedEnabled::leRuleEdit, "acEditRule"},          {TLimitedEnabled::leRuleEdit, "acEnableAllRules"},
      {TLimitedEnabled::leRuleRemove, "acRemoveRule"},      {TLimitedEnabled::leRuleRemove, "acRemoveAllRules"},
      {TLimitedEnabled::leRuleReset, "acResetStream"},      {TLimitedEnabled::leRuleReset, "acResetAllRules"},
      {TLimitedEnabled::leRuleMove, "acMoveRuleDown"},      {TLimitedEnabled::leViewReportGlobal, "acUsageReport"},
      {TLimitedEnabled::leViewReportLive, "acLiveUsageMonitor"},
  };
  for (const Case& k : cases) {
    TActionContext c = FullSession();
    c.LimitedAccess = true;
    // acMoveRuleDown needs the next rule and acResetStream the streams; they are set for all cases
    // so that the right alone decides.
    c.SingleRuleSelected = true;
    c.StreamsSelected = true;
    c.HasNextRule = true;
    // With no right given the command is hidden. Setting the single bit has to bring it back, and
    // nothing else changes in between.
    EXPECT_FALSE(ActionState(k.Action, c).Visible) << k.Action;
    c.LimitedRights = LimitedEnabledBit(k.Right);
    EXPECT_TRUE(ActionState(k.Action, c).Visible) << k.Action;
    EXPECT_TRUE(ActionState(k.Action, c).Enabled) << k.Action;
  }
}

TEST(ActionState, TheMakersAddressesAreOfferedOnlyWhenKnown) {
  // Starts from the default context, in which both addresses count as known. Each flag hides its
  // own command only: without a web site, acContact remains.
  TActionContext c;
  c.HasWebSite = false;
  EXPECT_FALSE(ActionState("acWebSite", c).Visible);
  EXPECT_FALSE(ActionState("acWebSite", c).Enabled);
  EXPECT_TRUE(ActionState("acContact", c).Visible);
  c.HasSupportAddress = false;
  EXPECT_FALSE(ActionState("acContact", c).Visible);
}

TEST(ActionState, AnActionWithoutARuleIsAProgrammingError) {
  // An unknown name throws instead of coming back as disabled, so a misspelt action shows up at
  // once.
  EXPECT_THROW(ActionState("acNoSuchThing", TActionContext{}), std::invalid_argument);
  // Adding or removing a command means changing this count.
  EXPECT_EQ(GUI::ActionNames().size(), 43u);
}

}  // namespace
