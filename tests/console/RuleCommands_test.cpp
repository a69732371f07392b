// The rule commands of the main window against a real engine on loopback: where a new rule lands,
// what an edit sends and keeps, paste and copy through a clipboard of the test's own, and what a
// refused command or Cancel leaves in the cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Rule.h"
#include "common/Streaming.h"
#include "console/ActionState.h"
#include "console/Ctrl.h"
#include "console/RuleCommands.h"
#include "support/EngineProcess.h"

namespace {

using Common::TLimitedEnabled;
using Common::TRuleValidityType;
using Common::TXMLCommand;
using GUI::TCtrl;
using GUI::TGUIRuleItem;
using GUI::TRuleCommands;
using TestSupport::EngineProcess;

void SeedRule(EngineProcess& engine, const std::string& name) {
  TGUIRuleItem rule;
  rule.SetName(name);
  rule.RateValue().SetIn(1000);
  rule.RateValue().SetOut(2000);
  engine.AddItem(TXMLCommand::XmlAddRule, rule);
}

std::vector<std::string> Names(TCtrl& ctrl) {
  std::vector<std::string> names;
  for (const auto& rule : ctrl.Rules()) names.push_back(rule->Name());
  return names;
}

uint32_t IDOf(TCtrl& ctrl, const std::string& name) {
  for (const auto& rule : ctrl.Rules())
    if (rule->Name() == name) return rule->ID();
  ADD_FAILURE() << "no rule " << name;
  return 0;
}

// A controller logged in to the engine, the commands over it with an editor that sets the name
// (or cancels for an empty one), a reload that fetches, and a clipboard of the test's own.
struct Session {
  explicit Session(const EngineProcess& engine, const std::string& password = "") {
    Ctrl.Client().SetHost(engine.Host());
    Ctrl.Client().SetPassword(password);
    Ctrl.FetchAll();
    Commands.Editor = [this](TGUIRuleItem& rule) {
      ++EditorRuns;
      if (Edit) Edit(rule);
      return !Cancel;
    };
    Commands.Reload = [this] {
      ++Reloads;
      Ctrl.FetchRules();
    };
    Commands.ReadClipboard = [this](std::string& text) {
      text = Clipboard;
      return !Clipboard.empty();
    };
    Commands.WriteClipboard = [this](const std::string& text) { Clipboard = text; };
  }
  TCtrl Ctrl;
  TRuleCommands Commands{Ctrl};
  std::function<void(TGUIRuleItem&)> Edit;
  bool Cancel = false;
  int EditorRuns = 0;
  int Reloads = 0;
  std::string Clipboard;
};

TEST(RuleCommands, NewRuleDefaultsAndWhereItLands) {
  EngineProcess engine;
  for (const char* name : {"one", "two", "three"}) SeedRule(engine, name);
  Session s(engine);

  // The editor sees the defaults of a new rule: every penalty prepared, none on.
  s.Edit = [](TGUIRuleItem& rule) {
    EXPECT_TRUE(rule.Enabled());
    EXPECT_EQ(rule.TimePenalty().Threshold(), 60u);
    EXPECT_EQ(rule.SizePenalty().Threshold(), 10u);
    EXPECT_EQ(rule.ConnPenalty().Threshold(), 100u);
    for (const auto* p : {&rule.TimePenalty(), &rule.SizePenalty(), &rule.ConnPenalty()}) {
      EXPECT_EQ(p->Reduction(), 50u);
      EXPECT_FALSE(p->Enabled());
    }
    EXPECT_EQ(rule.WideThrottle().Reduction(), 50u);
    EXPECT_EQ(rule.WideThrottle().Duration(), 60u);
    EXPECT_EQ(rule.WideThrottle().DPIMask(), 0u);
    rule.SetName("appended");
  };
  ASSERT_TRUE(s.Commands.NewRule(0));
  EXPECT_EQ(Names(s.Ctrl), (std::vector<std::string>{"one", "two", "three", "appended"}));
  // The stored rule kept the defaults the editor left.
  EXPECT_EQ(s.Ctrl.Rules().GetByID(IDOf(s.Ctrl, "appended"))->SizePenalty().Threshold(), 10u);

  s.Edit = [](TGUIRuleItem& rule) { rule.SetName("third"); };
  ASSERT_TRUE(s.Commands.NewRule(IDOf(s.Ctrl, "three")));
  EXPECT_EQ(Names(s.Ctrl), (std::vector<std::string>{"one", "two", "third", "three", "appended"}));
  EXPECT_EQ(s.Reloads, 2);

  // Cancel sends nothing and reloads nothing.
  s.Cancel = true;
  EXPECT_FALSE(s.Commands.NewRule(0));
  s.Ctrl.FetchRules();
  EXPECT_EQ(s.Ctrl.Rules().Count(), 5);
  EXPECT_EQ(s.Reloads, 2);
}

TEST(RuleCommands, EditSendsTheCopyAndTheCacheFollowsOnlyTheEngine) {
  EngineProcess engine;
  SeedRule(engine, "alpha");
  SeedRule(engine, "beta");
  Session s(engine);
  const uint32_t id = IDOf(s.Ctrl, "beta");
  TGUIRuleItem* cached = s.Ctrl.Rules().GetByID(id);

  // While the editor runs, the cached rule stays as it was.
  s.Edit = [&](TGUIRuleItem& rule) {
    EXPECT_NE(&rule, cached);
    EXPECT_EQ(rule.ID(), id);
    rule.SetName("beta 2");
    rule.RateValue().SetIn(4096);
    rule.SetUserEmail("ops@example.org");
    EXPECT_EQ(cached->Name(), "beta");
  };
  std::string sent;
  s.Commands.Reload = [&] {
    sent = s.Ctrl.Client().RequestText();
    s.Ctrl.FetchRules();
  };
  ASSERT_TRUE(s.Commands.EditRule(id));
  // What was sent is the edited copy under the rule's ID.
  EXPECT_NE(sent.find("<command>XmlEditRule</command>"), std::string::npos) << sent;
  EXPECT_NE(sent.find("<name>beta 2</name>"), std::string::npos) << sent;
  EXPECT_NE(sent.find("<id>" + std::to_string(id) + "</id>"), std::string::npos) << sent;
  TCtrl second;
  second.Client().SetHost(engine.Host());
  second.FetchRules();
  const TGUIRuleItem* stored = second.Rules().GetByID(id);
  EXPECT_EQ(stored->Name(), "beta 2");
  EXPECT_EQ(stored->RateValue().In(), 4096);
  EXPECT_EQ(stored->RateValue().Out(), 2000);
  EXPECT_EQ(stored->UserEmail(), "ops@example.org");
  EXPECT_EQ(s.Ctrl.Rules().GetByID(id)->Name(), "beta 2");
  EXPECT_EQ(Names(s.Ctrl), (std::vector<std::string>{"alpha", "beta 2"}));

  // Cancel: nothing changes anywhere, though the editor changed its copy.
  s.Cancel = true;
  s.Edit = [](TGUIRuleItem& rule) { rule.SetName("never"); };
  EXPECT_FALSE(s.Commands.EditRule(id));
  EXPECT_EQ(s.Ctrl.Rules().GetByID(id)->Name(), "beta 2");
}

TEST(RuleCommands, EditKeepsNotificationsAndAGoneRuleIsReported) {
  EngineProcess engine;
  SeedRule(engine, "alpha");
  GUI::TGUINotificationItem notification;
  notification.SetName("note");
  notification.SetSubject("Quota");
  notification.SetBodyText("Over");
  engine.AddItem(TXMLCommand::XmlAddNotification, notification);
  Session s(engine);
  const uint32_t id = IDOf(s.Ctrl, "alpha");
  const uint32_t noteID = s.Ctrl.Notifications().Items(0)->ID();
  s.Edit = [&](TGUIRuleItem& rule) {
    rule.Notifications().Clear();
    rule.Notifications().Add(noteID);
  };
  // A second edit that touches other fields must send the notification list on, not an empty one.
  ASSERT_TRUE(s.Commands.EditRule(id));
  ASSERT_EQ(s.Ctrl.Rules().GetByID(id)->Notifications().Count(), 1);
  s.Edit = [](TGUIRuleItem& rule) { EXPECT_EQ(rule.Notifications().Count(), 1); };
  ASSERT_TRUE(s.Commands.EditRule(id));
  EXPECT_EQ(s.Ctrl.Rules().GetByID(id)->Notifications().Count(), 1);

  EXPECT_THROW(s.Commands.EditRule(id + 100), Common::ESoftException);
}

TEST(RuleCommands, RefusedSaveChangesNothing) {
  EngineProcess engine;
  SeedRule(engine, "alpha");
  engine.SetPasswords("full", "limited", Common::LimitedEnabledBit(TLimitedEnabled::leRuleAdd));
  Session s(engine, "limited");
  ASSERT_TRUE(s.Ctrl.Settings().IsLimitedAccess());
  const uint32_t id = IDOf(s.Ctrl, "alpha");

  // A limited login without the edit right: the engine refuses, the cache still shows its rule.
  s.Edit = [](TGUIRuleItem& rule) { rule.SetName("changed"); };
  EXPECT_ANY_THROW(s.Commands.EditRule(id));
  EXPECT_EQ(s.Ctrl.Rules().GetByID(id)->Name(), "alpha");
  EXPECT_EQ(s.Reloads, 0);
  s.Ctrl.FetchRules();
  EXPECT_EQ(s.Ctrl.Rules().GetByID(id)->Name(), "alpha");

  // Adding is granted, also before a rule.
  s.Edit = [](TGUIRuleItem& rule) { rule.SetName("first"); };
  ASSERT_TRUE(s.Commands.NewRule(id));
  EXPECT_EQ(Names(s.Ctrl), (std::vector<std::string>{"first", "alpha"}));

  // A save of a rule someone else removed meanwhile is refused: still nothing changes here.
  Session full(engine, "full");
  const uint32_t first = IDOf(full.Ctrl, "first");
  full.Edit = [&](TGUIRuleItem&) {
    engine.Command(TXMLCommand::XmlDelRule, [&](Common::TCMDWriter& w) { w.WriteCardinal("id", first); });
  };
  EXPECT_ANY_THROW(full.Commands.EditRule(first));
  EXPECT_EQ(full.Ctrl.Rules().GetByID(first)->Name(), "first");
}

TEST(RuleCommands, CopyAndPaste) {
  EngineProcess engine;
  SeedRule(engine, "alpha");
  SeedRule(engine, "beta");
  Session s(engine);
  EXPECT_FALSE(s.Commands.CanPaste());
  EXPECT_THROW(s.Commands.PasteRule(0), Common::ESoftException);
  EXPECT_EQ(s.EditorRuns, 0);

  s.Commands.CopyRule(IDOf(s.Ctrl, "beta"));
  EXPECT_EQ(s.Clipboard.rfind("<root>", 0), 0u) << s.Clipboard;
  EXPECT_TRUE(s.Commands.CanPaste());

  // Paste: the editor gets the copy as a new rule; Paste Here puts it before the selected rule.
  s.Edit = [](TGUIRuleItem& rule) {
    EXPECT_EQ(rule.Name(), "Copy of beta");
    EXPECT_EQ(rule.RateValue().Out(), 2000);
  };
  ASSERT_TRUE(s.Commands.PasteRule(0));
  s.Edit = [](TGUIRuleItem& rule) { rule.SetName("pasted here"); };
  ASSERT_TRUE(s.Commands.PasteRule(IDOf(s.Ctrl, "alpha")));
  EXPECT_EQ(Names(s.Ctrl), (std::vector<std::string>{"pasted here", "alpha", "beta", "Copy of beta"}));
  EXPECT_EQ(s.Ctrl.Rules().GetByID(IDOf(s.Ctrl, "Copy of beta"))->RateValue().Out(), 2000);

  // A text that only looks like a document fails before the editor opens.
  s.Clipboard = "<root><Name>broken";
  const int runs = s.EditorRuns;
  EXPECT_THROW(s.Commands.PasteRule(0), Common::ESoftException);
  EXPECT_EQ(s.EditorRuns, runs);
}

// A monthly validity keeps its day of the month (1..31) as the date value itself: through the
// document form and through the engine's store.
TEST(RuleCommands, MonthlyValidityDayRoundTrips) {
  EngineProcess engine;
  Session s(engine);
  for (int day : {1, 2, 9, 10, 28, 29, 30, 31}) {
    TGUIRuleItem rule;
    rule.SetName("day " + std::to_string(day));
    rule.SetScheduled(true);
    rule.SetValidityType(TRuleValidityType::vtMonthly);
    rule.SetValidityDate(day);
    TGUIRuleItem read;
    GUI::PasteFromClipboardText(GUI::CopyToClipboardText(rule), read);
    EXPECT_EQ(read.ValidityType(), TRuleValidityType::vtMonthly);
    EXPECT_DOUBLE_EQ(read.ValidityDate(), day) << GUI::CopyToClipboardText(rule);

    s.Edit = [&](TGUIRuleItem& edited) {
      edited.SetName(rule.Name());
      edited.SetValidityType(TRuleValidityType::vtMonthly);
      edited.SetValidityDate(day);
    };
    ASSERT_TRUE(s.Commands.NewRule(0));
    const TGUIRuleItem* stored = s.Ctrl.Rules().GetByID(IDOf(s.Ctrl, rule.Name()));
    EXPECT_EQ(stored->ValidityType(), TRuleValidityType::vtMonthly);
    EXPECT_DOUBLE_EQ(stored->ValidityDate(), day);
  }
}

TEST(RuleCommands, ActionsFollowSelectionClipboardAndRights) {
  using GUI::ActionState;
  GUI::TActionContext c;
  c.Connected = true;
  struct Case {
    const char* Action;
    bool Single, Multiple, Paste, Enabled;
  };
  const Case cases[] = {
      {"acAppendRule", false, false, false, true},       {"acInsertRule", false, false, false, false},
      {"acInsertRule", true, false, false, true},        {"acPasteAppendRule", false, false, false, false},
      {"acPasteAppendRule", false, false, true, true},   {"acPasteInsertRule", false, false, true, false},
      {"acPasteInsertRule", true, false, true, true},    {"acEditRule", true, false, false, true},
      {"acEditRule", false, true, false, false},         {"acCopyRule", true, false, false, true},
      {"acCopyRule", false, true, false, false},
  };
  for (const Case& k : cases) {
    c.SingleRuleSelected = k.Single;
    c.MultipleRulesSelected = k.Multiple;
    c.CanPasteRule = k.Paste;
    EXPECT_EQ(ActionState(k.Action, c).Enabled, k.Enabled) << k.Action << " " << k.Single << k.Multiple << k.Paste;
    EXPECT_TRUE(ActionState(k.Action, c).Visible);
  }
  // A limited login with only the add right: adding and pasting stay, editing is hidden and off;
  // Copy needs no right.
  c = {};
  c.Connected = true;
  c.LimitedAccess = true;
  c.LimitedRights = Common::LimitedEnabledBit(TLimitedEnabled::leRuleAdd);
  c.SingleRuleSelected = true;
  c.CanPasteRule = true;
  for (const char* name : {"acAppendRule", "acInsertRule", "acPasteAppendRule", "acPasteInsertRule", "acCopyRule"})
    EXPECT_TRUE(ActionState(name, c).Visible && ActionState(name, c).Enabled) << name;
  EXPECT_FALSE(ActionState("acEditRule", c).Visible);
  EXPECT_FALSE(ActionState("acEditRule", c).Enabled);
  c.Connected = false;
  EXPECT_FALSE(ActionState("acAppendRule", c).Enabled);
}

// The managers: a full login sees them all; a limited one the quota manager only with its right.
TEST(RuleCommands, ManagersFollowTheLimitedLoginsRights) {
  using GUI::ActionState;
  struct Case {
    const char* Action;
    bool Limited;
    bool QuotaRight;
    bool Shown;
  };
  const Case cases[] = {
      {"acQuotas", false, false, true},     {"acQuotas", true, false, false},    {"acQuotas", true, true, true},
      {"acSchedules", false, false, true},  {"acSchedules", true, true, false},  {"acBridging", true, true, false},
      {"acMappings", true, true, false},    {"acNotifications", true, true, false}, {"acGroups", true, true, false},
  };
  for (const Case& k : cases) {
    GUI::TActionContext c;
    c.Connected = true;
    c.LimitedAccess = k.Limited;
    c.LimitedRights = k.QuotaRight ? Common::LimitedEnabledBit(TLimitedEnabled::leViewQuotaManager) : 0;
    EXPECT_EQ(ActionState(k.Action, c).Visible, k.Shown) << k.Action << " " << k.Limited << k.QuotaRight;
    EXPECT_EQ(ActionState(k.Action, c).Enabled, k.Shown) << k.Action << " " << k.Limited << k.QuotaRight;
    c.Connected = false;
    EXPECT_FALSE(ActionState(k.Action, c).Enabled);
  }
}

}  // namespace
