// The rule commands of the main window against a real engine on loopback: where a new rule lands,
// what an edit sends and keeps, paste and copy through a clipboard of the test's own, and what a
// refused command or Cancel leaves in the cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Rule.h"
#include "common/Streaming.h"
#include "console/ActionState.h"
#include "console/Ctrl.h"
#include "console/RuleColumns.h"
#include "console/RuleCommands.h"
#include "console/RuleTreeModel.h"
#include "platform/Paths.h"
#include "support/EngineProcess.h"
#include "support/Eventually.h"
#include "support/RawDB.h"
#include "support/RecordingSink.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"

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
      SentBeforeReload = Ctrl.Client().RequestText();
      Ctrl.FetchRules();
    };
    Commands.ReadClipboard = [this](std::string& text) {
      text = Clipboard;
      return !Clipboard.empty();
    };
    Commands.WriteClipboard = [this](const std::string& text) { Clipboard = text; };
    Commands.Confirm = [this](const std::string& question) {
      Questions.push_back(question);
      return Answer;
    };
    Commands.Changed = [this] { ++Changes; };
  }
  TCtrl Ctrl;
  TRuleCommands Commands{Ctrl};
  std::function<void(TGUIRuleItem&)> Edit;
  bool Cancel = false;
  int EditorRuns = 0;
  int Reloads = 0;
  std::string Clipboard;
  std::vector<std::string> Questions;
  bool Answer = true;
  int Changes = 0;
  // The last command sent before the latest reload.
  std::string SentBeforeReload;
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
      {"acEditRule", false, true, false, true},         {"acCopyRule", true, false, false, true},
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

// ---- commands over several rules, streams, cells, find, backup and restore ----

// What a second console would see: the engine's rule names in its order.
std::vector<std::string> EngineNames(const EngineProcess& engine, const std::string& password = "") {
  TCtrl other;
  other.Client().SetHost(engine.Host());
  other.Client().SetPassword(password);
  other.FetchRules();
  return Names(other);
}

// Streams as the engine counts them: rows of its database (which a reset deletes) and, since an
// engine without adapters reports none, the same streams in the console's cache as a fetch would
// bring them after traffic.
void SeedStreams(EngineProcess& engine, TCtrl& ctrl, const std::vector<std::pair<uint32_t, uint32_t>>& streams) {
  TestSupport::RawDB raw((std::filesystem::path(engine.DataDir()) / Platform::DatabaseName).string());
  std::string values;
  for (const auto& [streamID, ruleID] : streams) {
    const std::string address = "192.0.2." + std::to_string(streamID);
    values += (values.empty() ? "(" : ", (") + std::to_string(streamID) + ", " + std::to_string(ruleID) + ", 0, '" +
              address + "')";
    auto stream = std::make_unique<GUI::TGUIRuleStreamItem>(General::TIPAddr::Create(address));
    stream->SetID(streamID);
    ctrl.Rules().GetByID(ruleID)->Streams().Add(std::move(stream));
  }
  raw.Exec("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES " + values);
}

// The stream IDs of the engine's database, in ID order.
std::vector<std::string> StoredStreams(EngineProcess& engine) {
  TestSupport::RawDB raw((std::filesystem::path(engine.DataDir()) / Platform::DatabaseName).string());
  return raw.Query("SELECT ID FROM STREAM ORDER BY ID");
}

std::vector<uint32_t> StreamIDs(const TGUIRuleItem& rule) {
  std::vector<uint32_t> ids;
  for (const auto& stream : rule.Streams()) ids.push_back(stream->ID());
  return ids;
}

void SeedTrackingRule(EngineProcess& engine, const std::string& name) {
  TGUIRuleItem rule;
  rule.SetName(name);
  rule.SetTracking(Common::TRuleTracking::rtSrcIPAddr);
  engine.AddItem(TXMLCommand::XmlAddRule, rule);
}

TEST(RuleCommands, RemoveAsksWithTheCountAndAllSelectedIsRemoveAll) {
  EngineProcess engine;
  for (const char* name : {"one", "two", "three"}) SeedRule(engine, name);
  Session s(engine);

  // Cancel sends nothing.
  s.Answer = false;
  EXPECT_FALSE(s.Commands.RemoveRules({IDOf(s.Ctrl, "two")}));
  EXPECT_EQ(EngineNames(engine), (std::vector<std::string>{"one", "two", "three"}));
  s.Answer = true;
  ASSERT_TRUE(s.Commands.RemoveRules({IDOf(s.Ctrl, "one"), IDOf(s.Ctrl, "three")}));
  EXPECT_EQ(s.Questions.back(), "OK to delete 2 rules?");
  // The cache drops them without a reload, and the engine agrees.
  EXPECT_EQ(Names(s.Ctrl), (std::vector<std::string>{"two"}));
  EXPECT_EQ(s.Reloads, 0);
  EXPECT_EQ(s.Changes, 1);
  EXPECT_EQ(EngineNames(engine), (std::vector<std::string>{"two"}));

  // The only rule selected is still counted, not "all".
  s.Answer = false;
  s.Commands.RemoveRules({IDOf(s.Ctrl, "two")});
  EXPECT_EQ(s.Questions.back(), "OK to delete 1 rule?");

  // Every rule of several selected: the stronger question and one command.
  s.Answer = true;
  SeedRule(engine, "four");
  s.Ctrl.FetchRules();
  ASSERT_TRUE(s.Commands.RemoveRules({IDOf(s.Ctrl, "two"), IDOf(s.Ctrl, "four")}));
  EXPECT_EQ(s.Questions.back(), "Do you REALLY want to REMOVE all the rules?");
  EXPECT_NE(s.SentBeforeReload.find("XmlDelAllRules"), std::string::npos);
  EXPECT_TRUE(Names(s.Ctrl).empty());
  EXPECT_TRUE(EngineNames(engine).empty());
}

TEST(RuleCommands, ResetDropsTheStreamsOfTheRulesOrStreamsChosen) {
  EngineProcess engine;
  SeedTrackingRule(engine, "a");
  SeedTrackingRule(engine, "b");
  Session s(engine);
  const uint32_t a = IDOf(s.Ctrl, "a");
  const uint32_t b = IDOf(s.Ctrl, "b");
  SeedStreams(engine, s.Ctrl, {{11, a}, {12, a}, {21, b}, {22, b}});

  // One stream: gone from the cache at once (no reload) and from the engine.
  ASSERT_TRUE(s.Commands.ResetStreams({12}));
  EXPECT_EQ(s.Questions.back(), "Reset usage data for 1 stream?");
  EXPECT_EQ(StreamIDs(*s.Ctrl.Rules().GetByID(a)), (std::vector<uint32_t>{11}));
  EXPECT_EQ(s.Reloads, 0);
  EXPECT_EQ(s.Changes, 1);
  EXPECT_EQ(StoredStreams(engine), (std::vector<std::string>{"11", "21", "22"}));

  // Cancel keeps everything.
  s.Answer = false;
  EXPECT_FALSE(s.Commands.ResetStreams({11, 21}));
  EXPECT_EQ(s.Questions.back(), "Reset usage data for 2 streams?");
  EXPECT_FALSE(s.Commands.ResetRules({a, b}));
  EXPECT_EQ(s.Questions.back(), "Do you REALLY want to RESET all the rules?");
  EXPECT_EQ(StoredStreams(engine), (std::vector<std::string>{"11", "21", "22"}));

  // One rule: its streams go, the other rule's stay.
  s.Answer = true;
  ASSERT_TRUE(s.Commands.ResetRules({b}));
  EXPECT_EQ(s.Questions.back(), "OK to reset 1 rule?");
  EXPECT_EQ(s.Reloads, 1);
  EXPECT_EQ(StoredStreams(engine), (std::vector<std::string>{"11"}));

  // Every rule: one command for all.
  ASSERT_TRUE(s.Commands.ResetRules({a, b}));
  EXPECT_EQ(s.Questions.back(), "Do you REALLY want to RESET all the rules?");
  EXPECT_NE(s.SentBeforeReload.find("<id>0</id>"), std::string::npos) << s.SentBeforeReload;
  EXPECT_TRUE(StoredStreams(engine).empty());
}

TEST(RuleCommands, EnableTogglesToTheOppositeOfTheFirstAndTheCacheFollowsTheEngine) {
  EngineProcess engine;
  for (const char* name : {"on1", "off", "on2"}) SeedRule(engine, name);
  {
    TCtrl seed;
    seed.Client().SetHost(engine.Host());
    seed.FetchRules();
    auto copy = TRuleCommands::CopyOf(*seed.Rules().GetByID(IDOf(seed, "off")));
    copy->SetEnabled(false);
    seed.Execute(TXMLCommand::XmlEditRule, {{"item", copy.get()}});
  }
  Session s(engine);
  const auto enabled = [&](TCtrl& ctrl, const std::string& name) {
    return ctrl.Rules().GetByID(IDOf(ctrl, name))->Enabled();
  };

  // A mix, the first on: every one goes off; no reload, the cache says so once the engine took it.
  s.Commands.ToggleEnabled({IDOf(s.Ctrl, "on1"), IDOf(s.Ctrl, "off")});
  EXPECT_FALSE(enabled(s.Ctrl, "on1"));
  EXPECT_FALSE(enabled(s.Ctrl, "off"));
  EXPECT_EQ(s.Reloads, 0);
  TCtrl other;
  other.Client().SetHost(engine.Host());
  other.FetchRules();
  EXPECT_FALSE(enabled(other, "on1"));
  EXPECT_FALSE(enabled(other, "off"));
  EXPECT_TRUE(enabled(other, "on2"));

  // All of several rules: one command for all.
  s.Commands.ToggleEnabled({IDOf(s.Ctrl, "on1"), IDOf(s.Ctrl, "off"), IDOf(s.Ctrl, "on2")});
  EXPECT_NE(s.SentBeforeReload.find("XmlEnableDisableRules"), std::string::npos);
  for (const char* name : {"on1", "off", "on2"}) EXPECT_TRUE(enabled(s.Ctrl, name)) << name;
}

TEST(RuleCommands, ARefusedToggleLeavesTheCachedState) {
  EngineProcess engine;
  SeedRule(engine, "rule");
  engine.SetPasswords("full", "limited", Common::LimitedEnabledBit(TLimitedEnabled::leRuleAdd));
  Session s(engine, "limited");
  EXPECT_THROW(s.Commands.ToggleEnabled({IDOf(s.Ctrl, "rule")}), Common::ESoftException);
  EXPECT_TRUE(s.Ctrl.Rules().GetByID(IDOf(s.Ctrl, "rule"))->Enabled());
}

TEST(RuleCommands, EditingThreeRulesAppliesOnlyWhatChangedAndKeepsTheirDifferences) {
  EngineProcess engine;
  const char* names[] = {"r1", "r2", "r3"};
  for (int i = 0; i < 3; ++i) {
    TGUIRuleItem rule;
    rule.SetName(names[i]);
    rule.RateValue().SetIn(1000 * (i + 1));
    rule.RateValue().SetOut(1000 * (i + 1));
    rule.SetUserEmail(std::string(names[i]) + "@example.org");
    rule.SetTracking(i == 1 ? Common::TRuleTracking::rtDstIPAddr : Common::TRuleTracking::rtNone);
    engine.AddItem(TXMLCommand::XmlAddRule, rule);
  }
  Session s(engine);
  const std::vector<uint32_t> ids = {IDOf(s.Ctrl, "r1"), IDOf(s.Ctrl, "r2"), IDOf(s.Ctrl, "r3")};
  s.Edit = [&](TGUIRuleItem& rule) {
    EXPECT_EQ(rule.Name(), "r1");
    // The editor has a copy: the cache holds the engine's state meanwhile.
    EXPECT_NE(&rule, s.Ctrl.Rules().GetByID(ids[0]));
    rule.RateValue().SetIn(64000);
    rule.RateValue().SetOut(32000);
  };
  ASSERT_TRUE(s.Commands.EditRules(ids));
  EXPECT_EQ(s.Reloads, 1);
  TCtrl other;
  other.Client().SetHost(engine.Host());
  other.FetchRules();
  for (int i = 0; i < 3; ++i) {
    const TGUIRuleItem* rule = other.Rules().GetByID(ids[static_cast<size_t>(i)]);
    EXPECT_EQ(rule->Name(), names[i]);
    EXPECT_EQ(rule->RateValue().In(), 64000) << names[i];
    EXPECT_EQ(rule->RateValue().Out(), 32000) << names[i];
    EXPECT_EQ(rule->UserEmail(), std::string(names[i]) + "@example.org");
    EXPECT_EQ(rule->Tracking(), i == 1 ? Common::TRuleTracking::rtDstIPAddr : Common::TRuleTracking::rtNone);
  }

  // Cancel sends nothing.
  s.Cancel = true;
  EXPECT_FALSE(s.Commands.EditRules(ids));
  EXPECT_EQ(s.Reloads, 1);
}

TEST(RuleCommands, AFailureAmidSeveralRulesKeepsWhatWasSentAndShowsIt) {
  EngineProcess engine;
  for (const char* name : {"r1", "r2", "r3"}) SeedRule(engine, name);
  Session s(engine);
  const std::vector<uint32_t> ids = {IDOf(s.Ctrl, "r1"), IDOf(s.Ctrl, "r2"), IDOf(s.Ctrl, "r3")};
  // Another console removes the second rule meanwhile.
  engine.Command(TXMLCommand::XmlDelRule, [&](Common::TCMDWriter& writer) { writer.WriteCardinal("id", ids[1]); });
  s.Edit = [](TGUIRuleItem& rule) { rule.RateValue().SetIn(7000); };
  EXPECT_THROW(s.Commands.EditRules(ids), Common::ESoftException);
  // The first rule was changed, the third never reached; the reload shows the engine's list.
  EXPECT_EQ(s.Reloads, 1);
  EXPECT_EQ(Names(s.Ctrl), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(s.Ctrl.Rules().GetByID(ids[0])->RateValue().In(), 7000);
  EXPECT_EQ(s.Ctrl.Rules().GetByID(ids[2])->RateValue().In(), 1000);

  // The same for removing: the first is gone, the failure is reported, the cache shows it.
  s.Ctrl.FetchRules();
  SeedRule(engine, "r4");
  s.Ctrl.FetchRules();
  engine.Command(TXMLCommand::XmlDelRule, [&](Common::TCMDWriter& writer) { writer.WriteCardinal("id", ids[2]); });
  EXPECT_THROW(s.Commands.RemoveRules({ids[0], ids[2]}), Common::ESoftException);
  EXPECT_EQ(s.Changes, 1);
  EXPECT_EQ(EngineNames(engine), (std::vector<std::string>{"r4"}));
  EXPECT_EQ(Names(s.Ctrl), (std::vector<std::string>{"r3", "r4"})) << "the cache drops what the engine removed";
}

TEST(RuleCommands, MoveSwapsWithTheNeighbourAndStopsAtTheEnds) {
  EngineProcess engine;
  for (const char* name : {"one", "two", "three"}) SeedRule(engine, name);
  Session s(engine);
  s.Commands.MoveRule(IDOf(s.Ctrl, "two"), -1);
  EXPECT_EQ(Names(s.Ctrl), (std::vector<std::string>{"two", "one", "three"}));
  s.Commands.MoveRule(IDOf(s.Ctrl, "two"), 1);
  s.Commands.MoveRule(IDOf(s.Ctrl, "two"), 1);
  EXPECT_EQ(Names(s.Ctrl), (std::vector<std::string>{"one", "three", "two"}));
  const int reloads = s.Reloads;
  s.Commands.MoveRule(IDOf(s.Ctrl, "two"), 1);
  s.Commands.MoveRule(IDOf(s.Ctrl, "one"), -1);
  EXPECT_EQ(s.Reloads, reloads) << "nothing to move at the ends";
  EXPECT_EQ(EngineNames(engine), (std::vector<std::string>{"one", "three", "two"}));
}

TEST(RuleCommands, CellValuesAndFindWalkTheRowsShown) {
  EngineProcess engine;
  SeedTrackingRule(engine, "Web");
  SeedRule(engine, "Mail");
  SeedTrackingRule(engine, "Backup web");
  Session s(engine);
  SeedStreams(engine, s.Ctrl, {{31, IDOf(s.Ctrl, "Web")}, {32, IDOf(s.Ctrl, "Web")}});
  GUI::TRuleTreeModel model(s.Ctrl);
  model.Refresh();

  // One line per selected row in the order given, nothing trailing.
  const QModelIndexList rules = {model.index(0, 0), model.index(2, 0)};
  EXPECT_EQ(GUI::CellValuesText(model, rules, GUI::rcRuleName), "Web\nBackup web");
  const QModelIndex web = model.index(0, 0);
  const QModelIndexList streams = {model.index(0, 0, web), model.index(1, 0, web)};
  EXPECT_EQ(GUI::CellValuesText(model, streams, GUI::rcSource), "192.0.2.31\n192.0.2.32");
  // The offered columns: no throughput for rules, the address and counter columns for streams.
  EXPECT_EQ(std::count(GUI::CopyableRuleColumns().begin(), GUI::CopyableRuleColumns().end(), GUI::rcThroughput), 0);
  EXPECT_EQ(GUI::CopyableRuleColumns().size(), 16u);
  EXPECT_EQ(GUI::CopyableStreamColumns().size(), 7u);

  // Find: case-insensitive, from where the last match left off, streams included; at the end the
  // user is told and the next search starts at the top.
  TestSupport::RecordingSink sink;
  GUI::TRuleFinder finder;
  const std::vector<int> columns = {GUI::rcRuleName, GUI::rcSource};
  EXPECT_EQ(finder.FindNext(model, columns, "WEB"), model.index(0, 0));
  // The streams under the rule read "Web: 1" and "Web: 2".
  EXPECT_EQ(finder.FindNext(model, columns, "WEB"), model.index(0, 0, web));
  EXPECT_EQ(finder.FindNext(model, columns, "WEB"), model.index(1, 0, web));
  EXPECT_EQ(finder.FindNext(model, columns, "WEB"), model.index(2, 0));
  EXPECT_FALSE(finder.FindNext(model, columns, "WEB").isValid());
  ASSERT_EQ(sink.Messages.size(), 1u);
  EXPECT_EQ(sink.Messages[0].Text, "Text 'WEB' is not found.");
  EXPECT_EQ(finder.FindNext(model, columns, "web"), model.index(0, 0));
  // Where the last match left off is where the next search begins, whatever the text.
  EXPECT_EQ(finder.FindNext(model, columns, "backup"), model.index(2, 0));
  finder.Reset();
  EXPECT_EQ(finder.FindNext(model, columns, "192.0.2.32"), model.index(1, 0, web));
  // A column not searched does not match.
  finder.Reset();
  EXPECT_FALSE(finder.FindNext(model, {GUI::rcRuleName}, "192.0.2").isValid());
}

// The backup file, its mode and its content.
struct FileState {
  explicit FileState(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Content = text.str();
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) Mode = st.st_mode & 0777;
  }
  std::string Content;
  unsigned Mode = 0;
};

size_t FilesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(RuleCommands, ExportAndImportRoundTripWithTheRestoredPassword) {
  EngineProcess engine;
  for (const char* name : {"keep1", "keep2"}) SeedRule(engine, name);
  engine.SetPasswords("old", "", 0);
  TestSupport::TempDir dir("pw-export");
  const std::string file = dir / "rules.db";
  std::ofstream(file) << "the user's previous file";
  ::chmod(file.c_str(), 0644);

  Session s(engine, "old");
  std::vector<std::string> waits;
  struct TRecorder : GUI::TWaitNotice {
    std::vector<std::string>& Texts;
    explicit TRecorder(std::vector<std::string>& texts) : Texts(texts) {}
    void SetText(const std::string& text) override { Texts.push_back(text); }
  };
  s.Commands.Wait = [&] { return std::unique_ptr<GUI::TWaitNotice>(std::make_unique<TRecorder>(waits)); };
  bool cancel = false;
  s.Commands.ChooseFile = [&](bool, std::string& name) {
    name = file;
    return !cancel;
  };
  ASSERT_TRUE(s.Commands.ExportRules());
  const FileState exported(file);
  EXPECT_EQ(exported.Content.rfind("SQLite format 3", 0), 0u);
  EXPECT_EQ(exported.Mode, 0600u) << "the backup holds every password";
  EXPECT_EQ(FilesIn(dir.Path()), 1u);
  EXPECT_EQ(waits, (std::vector<std::string>{"Receiving data...", "Decoding data...", "Uncompressing data..."}));

  // The engine moves on: other rules and another password.
  s.Answer = true;
  s.Commands.RemoveAll();
  SeedRule(engine, "later");
  engine.SetPasswords("new", "", 0);
  s.Ctrl.Client().SetPassword("new");
  s.Ctrl.FetchRules();

  // Cancel in the question sends nothing.
  s.Answer = false;
  EXPECT_FALSE(s.Commands.ImportRules());
  EXPECT_EQ(EngineNames(engine, "new"), (std::vector<std::string>{"later"}));

  std::string saved = "unchanged";
  s.Commands.PasswordChanged = [&](const std::string& password) { saved = password; };
  int restored = 0;
  s.Commands.Restored = [&] { ++restored; };
  s.Answer = true;
  s.Questions.clear();
  ASSERT_TRUE(s.Commands.ImportRules());
  EXPECT_EQ(s.Questions, (std::vector<std::string>{"This will OVERWRITE any existing settings, rules, quotas and "
                                                   "usage records. Do you want to continue?"}));
  // The client and the saved password follow the restored database; the commands go on working.
  EXPECT_EQ(s.Ctrl.Client().Password(), "old");
  EXPECT_EQ(saved, "old");
  EXPECT_EQ(restored, 1);
  s.Ctrl.FetchRules();
  EXPECT_EQ(Names(s.Ctrl), (std::vector<std::string>{"keep1", "keep2"}));

  // Also over an empty rule list the user is asked first.
  s.Answer = true;
  s.Commands.RemoveAll();
  s.Ctrl.FetchRules();
  ASSERT_EQ(s.Ctrl.Rules().Count(), 0);
  s.Questions.clear();
  s.Answer = false;
  EXPECT_FALSE(s.Commands.ImportRules());
  EXPECT_EQ(s.Questions.size(), 1u);
  EXPECT_TRUE(EngineNames(engine, "old").empty());

  // Cancel in the file prompt: nothing asked, nothing sent.
  cancel = true;
  s.Questions.clear();
  EXPECT_FALSE(s.Commands.ImportRules());
  EXPECT_FALSE(s.Commands.ExportRules());
  EXPECT_TRUE(s.Questions.empty());
}

TEST(RuleCommands, ARefusedExportLeavesThePreviousFileAsItWas) {
  EngineProcess engine;
  SeedRule(engine, "rule");
  engine.SetPasswords("full", "limited", Common::LimitedEnabledBit(TLimitedEnabled::leRuleAdd));
  TestSupport::TempDir dir("pw-export");
  const std::string file = dir / "rules.db";
  std::ofstream(file) << "the user's previous file";
  ::chmod(file.c_str(), 0640);

  Session s(engine, "limited");
  s.Commands.ChooseFile = [&](bool, std::string& name) {
    name = file;
    return true;
  };
  try {
    s.Commands.ExportRules();
    ADD_FAILURE() << "a limited login exported";
  } catch (const Common::ESoftException& e) {
    EXPECT_STREQ(e.what(), "Forbidden command in limited session");
  }
  const FileState after(file);
  EXPECT_EQ(after.Content, "the user's previous file");
  EXPECT_EQ(after.Mode, 0640u);
  EXPECT_EQ(FilesIn(dir.Path()), 1u) << "no half-written file left beside it";
}

// A reply that breaks off inside the compressed data: some of it was unpacked before the break.
TEST(RuleCommands, ABackupBrokenMidwayLeavesThePreviousFileAsItWas) {
  std::string database(1 << 20, '\0');
  for (size_t i = 0; i < database.size(); ++i) database[i] = static_cast<char>((i * 2654435761u) >> 13);
  const Common::TBytes packed =
      Common::GZipCompressStream(std::span(reinterpret_cast<const uint8_t*>(database.data()), database.size()));
  const std::string broken = Common::EncodeBase64(packed.data(), packed.size() / 2);
  TestSupport::ScriptedHttpServer server({[&](TestSupport::ScriptedConnection& c) {
    auto request = c.ReadRequest();
    c.Reply(200, TestSupport::ReplyDocument(request->Command(), true, "",
                                            [&](Common::TCMDWriter& w) { w.WriteString("item", broken); }));
  }});
  TestSupport::TempDir dir("pw-export");
  const std::string file = dir / "rules.db";
  std::ofstream(file) << "the user's previous file";
  TCtrl ctrl;
  ctrl.Client().SetHost(server.Host());
  TRuleCommands commands(ctrl);
  commands.ChooseFile = [&](bool, std::string& name) {
    name = file;
    return true;
  };
  EXPECT_ANY_THROW(commands.ExportRules());
  EXPECT_EQ(FileState(file).Content, "the user's previous file");
  EXPECT_EQ(FilesIn(dir.Path()), 1u) << "no half-written file left beside it";
}

TEST(RuleCommands, AnExportThatCannotBeWrittenLeavesNothingBehind) {
  EngineProcess engine;
  SeedRule(engine, "rule");
  TestSupport::TempDir dir("pw-export");
  Session s(engine);
  s.Commands.ChooseFile = [&](bool, std::string& name) {
    name = dir / "missing-folder/rules.db";
    return true;
  };
  EXPECT_THROW(s.Commands.ExportRules(), Common::ESoftException);
  EXPECT_EQ(FilesIn(dir.Path()), 0u);
}

TEST(RuleCommands, ARestoreWithoutAPasswordWarnsARemoteConsoleOnly) {
  EngineProcess engine;
  SeedRule(engine, "rule");
  TestSupport::TempDir dir("pw-export");
  const std::string file = dir / "open.db";
  Session s(engine);
  s.Commands.ChooseFile = [&](bool, std::string& name) {
    name = file;
    return true;
  };
  ASSERT_TRUE(s.Commands.ExportRules());
  TestSupport::RecordingSink sink;
  for (const bool local : {true, false}) {
    sink.Messages.clear();
    s.Commands.ConsoleIsLocal = [local] { return local; };
    ASSERT_TRUE(s.Commands.ImportRules());
    EXPECT_EQ(s.Ctrl.Client().Password(), "");
    if (local) {
      EXPECT_TRUE(sink.Messages.empty());
    } else {
      ASSERT_EQ(sink.Messages.size(), 1u);
      EXPECT_EQ(sink.Messages[0].Kind, GUI::TMessageKind::mkWarning);
      EXPECT_NE(sink.Messages[0].Text.find("accepts logins only from its own machine"), std::string::npos);
    }
  }
}

}  // namespace
