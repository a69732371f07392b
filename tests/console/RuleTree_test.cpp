/*
 * Covers the rule tree from the bottom up: cell texts, icons, colours and comparators as free
 * functions, then the arithmetic of a drop, the model, the sort proxy, and last a running engine.
 * The model tests change the rules cached in a TCtrl, mostly pass them through Refetch so that
 * every object is replaced, call Refresh, and look at the rows and at the signals sent. Rows are
 * known by rule and stream ID, which is what lets indexes, selection and sorting outlive the
 * objects. The fixtures build on each other: controller, then model, then proxy, each using the
 * one before. QAbstractItemModelTester runs in fatal mode, so an inconsistent signal ends the test
 * program.
 */
#include "console/RuleTreeModel.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QPersistentModelIndex>
#include <QColor>
#include <QPalette>
#include <QSignalSpy>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/Streaming.h"
#include "console/Ctrl.h"
#include "console/RuleColumns.h"
#include "console/TreeData.h"
#include "general/SysUtils.h"
#include "support/EngineProcess.h"

namespace GUI {
namespace {

using Common::TRuleAddrType;
using Common::TRuleDirection;
using Common::TRulePortType;
using Common::TRuleRateType;
using Common::TRuleTracking;
using General::TIPAddr;

// The rule is owned by the caller and belongs to no list yet. Without a tracking argument it
// tracks nothing, and its streams then get no rows in the tree.
std::unique_ptr<TGUIRuleItem> NewRule(uint32_t id, const std::string& name,
                                      TRuleTracking tracking = TRuleTracking::rtNone) {
  auto rule = std::make_unique<TGUIRuleItem>();
  rule->SetID(id);
  rule->SetName(name);
  rule->SetTracking(tracking);
  return rule;
}

// Takes IPv4 and IPv6 texts. The reference is taken before the move and stays good, since moving a
// unique_ptr hands over the object without relocating it. It ends with the stream, at a deletion
// or a Refetch.
TGUIRuleStreamItem& AddIPStream(TGUIRuleItem& rule, uint32_t id, const char* addr) {
  auto stream = std::make_unique<TGUIRuleStreamItem>(TIPAddr::Create(addr));
  stream->SetID(id);
  TGUIRuleStreamItem& added = *stream;
  rule.Streams().Add(std::move(stream));
  return added;
}

// Differs from AddIPStream in the constructor used, which is what makes it a MAC stream; the
// comparators and cell texts treat the two differently.
TGUIRuleStreamItem& AddMACStream(TGUIRuleItem& rule, uint32_t id, const char* mac) {
  auto stream = std::make_unique<TGUIRuleStreamItem>(General::StrToHWAddr(mac));
  stream->SetID(id);
  TGUIRuleStreamItem& added = *stream;
  rule.Streams().Add(std::move(stream));
  return added;
}

// The shared stream the engine counts a rule without tracking in.
TGUIRuleStreamItem& AddSharedStream(TGUIRuleItem& rule, uint32_t id) { return AddIPStream(rule, id, "0.0.0.0"); }

void SetSingle(Common::TRuleAddr& addr, const char* text) {
  addr.SetAddrType(TRuleAddrType::atSingleIPv4);
  addr.SetAsString(text);
}

void SetPorts(Common::TRulePort& port, const char* text) {
  port.SetPortType(TRulePortType::ptSpecific);
  port.SetAsString(text);
}

// Replaces the cached rules with new objects of the same content, as a fetch does: nothing of
// the objects the model saw before survives.
void Refetch(TCtrl& ctrl) {
  // References to rules or streams obtained before this call must not be used after it; tests
  // fetch them again by ID.
  std::string text;
  {
    // The writer lives in a block of its own, so it has saved and is gone before the reader opens
    // the text.
    Common::TXMLWriter writer(text);
    ctrl.Rules().SaveToXML(writer, "items");
    writer.Save();
  }
  Common::TXMLReader reader(text);
  reader.Load();
  ctrl.Rules().LoadFromXML(reader, "items");
  ctrl.Rules().SortStreams();
}

// The controller's caches filled as after a connection: a quota, notifications, an adapter and a
// group whose commented entries hold some stream addresses.
class RuleTreeData : public ::testing::Test {
protected:
  // The tables below rely on these IDs: quota 5, notifications 7 and 8, adapter 3 and group 9.
  // They also rely on quota 6, notification 99 and adapter 4 not being there, for the cases where
  // an object is gone.
  RuleTreeData() {
    auto quota = std::make_unique<TGUIQuotaItem>();
    quota->SetID(5);
    quota->SetName("Monthly");
    FCtrl.Quotas().Add(std::move(quota));
    for (auto [id, type] : {std::pair{7u, Common::TNotificationType::ntRateChanged},
                            std::pair{8u, Common::TNotificationType::ntQuotaExceeded}}) {
      auto notification = std::make_unique<TGUINotificationItem>();
      notification->SetID(id);
      // The name is never expected in a cell: the user info column shows the notification's type.
      notification->SetName("n" + std::to_string(id));
      notification->SetNotificationType(type);
      FCtrl.Notifications().Add(std::move(notification));
    }
    auto adapter = std::make_unique<TGUIAdapterItem>();
    adapter->SetID(3);
    adapter->SetName("eth1");
    FCtrl.Adapters().Add(std::move(adapter));
    auto group = std::make_unique<TGUIGroupItem>();
    group->SetID(9);
    group->SetName("Servers");
    // Captures the group by reference, so it can be called just until the group is moved into the
    // controller below.
    auto entry = [&group](const char* addr, const char* comment, bool inverted) {
      auto item = std::make_unique<Common::TGroupAddrItem>();
      SetSingle(*item, addr);
      item->SetComment(comment);
      item->SetInverted(inverted);
      group->Items().Add(std::move(item));
    };
    entry("192.168.1.5", "Alice's laptop", false);
    entry("203.0.113.7", "CDN", false);
    // Same address as the entry above but inverted, so it does not cover that address. Its comment
    // must stay out of the destination text, which is expected to end in "[CDN]".
    entry("203.0.113.7", "not this one", true);
    FCtrl.Groups().Add(std::move(group));
  }

  // Lives in the base fixture, so it is built before a derived fixture's model and destroyed after
  // it.
  TCtrl FCtrl;
};

// ---- cell texts ----

struct TRuleCase {
  const char* What;
  std::function<void(TGUIRuleItem&)> Setup;
  int Column;
  std::string Text;
};

// Every row starts from a new rule named "Web" with ID 1, which Setup alters, so rows do not
// influence each other. GetRuleCellText gets the controller as well, because names of quotas,
// adapters and groups are not held in the rule.
TEST_F(RuleTreeData, RuleCellTexts) {
  const General::TDate today = General::Today();
  const TRuleCase cases[] = {
      {"name", [](TGUIRuleItem&) {}, rcRuleName, "Web"},
      {"direction", [](TGUIRuleItem& r) { r.SetDirection(TRuleDirection::rdIn); }, rcDirection, "In"},
      {"fixed rate", [](TGUIRuleItem& r) {
         // 2048 in both directions prints as the one figure "2 kB/s"; unequal rates print as a
         // pair, as the shared stream's rate does further down.
         r.RateValue().SetIn(2048);
         r.RateValue().SetOut(2048);
       },
       rcRateLimit, "2 kB/s"},
      {"blocked", [](TGUIRuleItem& r) { r.RateValue().SetIn(-1); r.RateValue().SetOut(-1); }, rcRateLimit, "Blocked"},
      {"quota rule tracking addresses: the quota's name",
       [](TGUIRuleItem& r) {
         // Each tracked stream has a rate of its own, so the rule shows just the quota's name and
         // the 1024 set on the stream stays out of the text.
         r.SetRateType(TRuleRateType::rtQuota);
         r.SetQuotaID(5);
         r.SetTracking(TRuleTracking::rtSrcIPAddr);
         AddIPStream(r, 1, "10.0.0.1").RateValue().SetIn(1024);
       },
       rcRateLimit, "Monthly"},
      {"quota rule tracking nothing: the shared stream's rate now",
       [](TGUIRuleItem& r) {
         // Without tracking there is one shared stream, so its rate can stand for the rule: 1024
         // in gives "1 kB" and 512 out gives "512 bytes".
         r.SetRateType(TRuleRateType::rtQuota);
         r.SetQuotaID(5);
         auto& shared = AddSharedStream(r, 1);
         shared.RateValue().SetIn(1024);
         shared.RateValue().SetOut(512);
       },
       rcRateLimit, "Monthly: 1 kB : 512 bytes/s now"},
      {"quota that is gone",
       [](TGUIRuleItem& r) {
         r.SetRateType(TRuleRateType::rtQuota);
         r.SetQuotaID(6);
       },
       rcRateLimit, "Object for this action was not found"},
      {"protocol", [](TGUIRuleItem& r) { r.SetProtocol(Common::TRuleProtocol::rpIPv4TCP); }, rcProtocol, "IPv4 TCP"},
      {"any source", [](TGUIRuleItem&) {}, rcSource, "Any"},
      {"source with ports",
       [](TGUIRuleItem& r) {
         // The ports are stored without blanks and shown with one after each comma.
         SetSingle(r.SrcAddr(), "10.0.0.1");
         SetPorts(r.SrcPort(), "80,443,8000-8080");
       },
       rcSource, "10.0.0.1 : 80, 443, 8000-8080"},
      {"inverted destination range with inverted ports",
       [](TGUIRuleItem& r) {
         // Address and ports are inverted separately, so "Not" can appear twice. The stored comma
         // of the range is shown as a dash.
         r.DstAddr().SetAddrType(TRuleAddrType::atRangeIPv4);
         r.DstAddr().SetAsString("10.0.0.1,10.0.0.9");
         r.DstAddr().SetInverted(true);
         SetPorts(r.DstPort(), "25");
         r.DstPort().SetInverted(true);
       },
       rcDestination, "Not 10.0.0.1 - 10.0.0.9 : Not 25"},
      {"group destination",
       [](TGUIRuleItem& r) {
         r.DstAddr().SetAddrType(TRuleAddrType::atGroup);
         SetGroupID(r.DstAddr(), 9);
       },
       rcDestination, "Servers"},
      {"all interfaces", [](TGUIRuleItem&) {}, rcInterface, "All interfaces"},
      {"an interface", [](TGUIRuleItem& r) { r.SetAdapterID(3); }, rcInterface, "eth1"},
      {"an interface that is gone", [](TGUIRuleItem& r) { r.SetAdapterID(4); }, rcInterface, "Not available"},
      {"received sums the streams",
       [](TGUIRuleItem& r) {
         // 1024 + 512 = 1536 bytes, and 1536 / 1024 = 1.50 kB.
         r.SetTracking(TRuleTracking::rtSrcIPAddr);
         AddIPStream(r, 1, "10.0.0.1").SetRecvBytes(1024);
         AddIPStream(r, 2, "10.0.0.2").SetRecvBytes(512);
       },
       rcReceived, "1.50 kB"},
      {"total of both directions",
       [](TGUIRuleItem& r) {
         // The total adds the directions: 1024 received and 1024 sent make 2048 bytes, shown as "2
         // kB".
         AddSharedStream(r, 1).SetRecvBytes(1024);
         r.Streams()[0]->SetSendBytes(1024);
       },
       rcTotal, "2 kB"},
      {"no streams: zero", [](TGUIRuleItem& r) { r.SetTracking(TRuleTracking::rtDstIPAddr); }, rcSent, "0 bytes"},
      {"throughput has no text", [](TGUIRuleItem& r) { AddSharedStream(r, 1).RecvSamples().Samples()[29] = 5; },
       rcThroughput, ""},
      {"no quota", [](TGUIRuleItem&) {}, rcQuotaUsage, "---"},
      {"quota: a gauge, no text", [](TGUIRuleItem& r) { r.SetRateType(TRuleRateType::rtQuota); }, rcQuotaUsage, ""},
      {"extra conditions",
       [](TGUIRuleItem& r) {
         r.HWAddrMatch().SetKind(Common::TRuleHWAddrMatchKind::mkEnabled);
         r.HWAddrMatch().SetValue(General::StrToHWAddr("00:11:22:AA:BB:CC"));
         r.IPHeadMatch().SetKind(Common::TRuleIPHeadMatchKind::mkDiffServ);
         r.IPHeadMatch().SetValue(46);
       },
       rcExtraConditions, "MAC = 001122AABBCC, ToS/DSCP = 46"},
      {"one extra condition",
       [](TGUIRuleItem& r) {
         r.IPHeadMatch().SetKind(Common::TRuleIPHeadMatchKind::mkHopLimit);
         r.IPHeadMatch().SetValue(64);
       },
       rcExtraConditions, "TTL/HopLimit = 64"},
      {"inspection in the categories' order", [](TGUIRuleItem& r) { r.SetDPIMask(8 | 16 | 1); }, rcDPIMatching,
       "P2P, Web, Mail"},
      {"no inspection", [](TGUIRuleItem&) {}, rcDPIMatching, ""},
      {"penalties",
       [](TGUIRuleItem& r) {
         // The parts come in a fixed order of time, size, connections, throttle, each with its own
         // unit. The mask 1 | 32 names two categories, joined by a slash.
         r.TimePenalty().SetEnabled(true);
         r.TimePenalty().SetReduction(50);
         r.TimePenalty().SetThreshold(60);
         r.SizePenalty().SetEnabled(true);
         r.SizePenalty().SetReduction(25);
         r.SizePenalty().SetThreshold(10);
         r.ConnPenalty().SetEnabled(true);
         r.ConnPenalty().SetReduction(10);
         r.ConnPenalty().SetThreshold(100);
         r.WideThrottle().SetDPIMask(1 | 32);
         r.WideThrottle().SetReduction(20);
         r.WideThrottle().SetDuration(30);
       },
       rcPenalties, "50% for 60 secs, 25% for 10 MB, 10% for 100 connections, P2P/Streaming throttle to 20% for 30s"},
      {"penalties that are off",
       [](TGUIRuleItem& r) {
         // The time penalty has figures but is not enabled, and the throttle has a reduction but
         // no category. Neither may leave a trace in the text, not even a comma.
         r.TimePenalty().SetReduction(50);
         r.TimePenalty().SetThreshold(60);
         r.ConnPenalty().SetEnabled(true);
         r.ConnPenalty().SetReduction(10);
         r.ConnPenalty().SetThreshold(100);
         r.WideThrottle().SetReduction(20);
       },
       rcPenalties, "10% for 100 connections"},
      {"last active: the latest stream",
       [today](TGUIRuleItem& r) {
         // The rule shows the latest of its streams: of 3 days ago and 1 day ago the second wins.
         r.SetTracking(TRuleTracking::rtSrcIPAddr);
         AddIPStream(r, 1, "10.0.0.1").SetLastActive(today - 3);
         AddIPStream(r, 2, "10.0.0.2").SetLastActive(today - 1);
       },
       rcLastActive, "Yesterday"},
      {"last active: the shared stream",
       [today](TGUIRuleItem& r) { AddSharedStream(r, 1).SetLastActive(today - 5); }, rcLastActive, "5 days ago"},
      {"never active", [](TGUIRuleItem& r) { r.SetTracking(TRuleTracking::rtSrcIPAddr); }, rcLastActive, ""},
      {"user info",
       [](TGUIRuleItem& r) {
         // The text holds the types in the order added, then a colon and the mail addresses, whose
         // stored comma gains a blank.
         r.Notifications().Add(7);
         r.Notifications().Add(8);
         r.SetUserEmail("a@example.org,b@example.org");
       },
       rcUserInfo, "Rate changed, Quota exceeded: a@example.org, b@example.org"},
      {"user info without mail",
       [](TGUIRuleItem& r) {
         r.Notifications().Add(8);
         r.Notifications().Add(99);  // gone: left out
       },
       rcUserInfo, "Quota exceeded"},
      {"user info mail only", [](TGUIRuleItem& r) { r.SetUserEmail("a@example.org"); }, rcUserInfo, "a@example.org"},
      {"no column", [](TGUIRuleItem&) {}, rcColumnCount, ""},
  };
  for (const TRuleCase& c : cases) {
    SCOPED_TRACE(c.What);
    // In the cached list, which tells a rule's addresses the names of groups.
    FCtrl.Rules().Clear();
    FCtrl.Rules().Add(NewRule(1, "Web"));
    // Read back from the list because NewRule's pointer was moved into it.
    TGUIRuleItem& rule = *FCtrl.Rules()[0];
    c.Setup(rule);
    EXPECT_EQ(GetRuleCellText(FCtrl, rule, c.Column), c.Text);
  }
}

// One row of the stream table: Setup prepares the rule and returns the stream whose cell is read.
struct TStreamCase {
  const char* What;
  // The lambdas spell out their reference return type. Left to deduction they would return a copy
  // instead of the stream inside the rule.
  std::function<TGUIRuleStreamItem&(TGUIRuleItem&)> Setup;
  int Column;
  std::string Text;
};

// A stream row has its own text on the tracked side of the rule, for counters, for last activity
// and, under a quota rule, for the rate. The other side repeats the rule's text, and columns that
// belong to the rule alone stay empty.
TEST_F(RuleTreeData, StreamCellTexts) {
  const TStreamCase cases[] = {
      {"name and place", [](TGUIRuleItem& r) -> TGUIRuleStreamItem& { return AddIPStream(r, 1, "10.0.0.1"); },
       rcRuleName, "Web: 2"},
      {"tracked source with ports and the entries' comments",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         // The bracketed part is the comment of the group entry that holds this address. It is
         // found in the controller's groups, though the rule itself uses no group.
         r.SetTracking(TRuleTracking::rtSrcIPAddr);
         SetPorts(r.SrcPort(), "80,443");
         return AddIPStream(r, 1, "192.168.1.5");
       },
       rcSource, "192.168.1.5 : 80, 443 [Alice's laptop]"},
      {"tracked source: no host name on that side",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         // A host name is shown on the destination side, so a stream tracked by source leaves it
         // out even when it has one.
         r.SetTracking(TRuleTracking::rtSrcIPAddr);
         auto& s = AddIPStream(r, 1, "10.0.0.1");
         s.SetHostName("pc.example.org");
         return s;
       },
       rcSource, "10.0.0.1"},
      {"tracked destination: ports, host name, then comments",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         // Fixes the order of the parts: address, ports, host name, comment.
         r.SetTracking(TRuleTracking::rtDstIPAddr);
         SetPorts(r.DstPort(), "443");
         auto& s = AddIPStream(r, 1, "203.0.113.7");
         s.SetHostName("cdn.example.org");
         return s;
       },
       rcDestination, "203.0.113.7 : 443 [cdn.example.org] [CDN]"},
      {"tracked destination alone",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         r.SetTracking(TRuleTracking::rtDstIPAddr);
         return AddIPStream(r, 1, "198.51.100.1");
       },
       rcDestination, "198.51.100.1"},
      {"MAC stream",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         // A MAC cell is twelve upper-case digits without separators, whatever the input looked
         // like.
         r.SetTracking(TRuleTracking::rtSrcHWAddr);
         return AddMACStream(r, 1, "00:11:22:aa:bb:cc");
       },
       rcSource, "001122AABBCC"},
      {"the side not tracked shows the rule's",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         r.SetTracking(TRuleTracking::rtDstIPAddr);
         SetSingle(r.SrcAddr(), "10.0.0.1");
         SetPorts(r.SrcPort(), "22");
         return AddIPStream(r, 1, "203.0.113.7");
       },
       rcSource, "10.0.0.1 : 22"},
      {"the shared stream shows the rule's",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         r.SetTracking(TRuleTracking::rtSrcIPAddr);
         return AddSharedStream(r, 1);
       },
       rcSource, "Any"},
      {"rate of a quota rule's stream",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         // With rtQuota a stream's rate is its own and is shown; the next row sets the same rate
         // without rtQuota and gets an empty cell.
         r.SetRateType(TRuleRateType::rtQuota);
         auto& s = AddIPStream(r, 1, "10.0.0.1");
         s.RateValue().SetIn(4096);
         s.RateValue().SetOut(4096);
         return s;
       },
       rcRateLimit, "4 kB/s"},
      {"no rate for other rules' streams",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         auto& s = AddIPStream(r, 1, "10.0.0.1");
         s.RateValue().SetIn(4096);
         return s;
       },
       rcRateLimit, ""},
      {"received",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         auto& s = AddIPStream(r, 1, "10.0.0.1");
         s.SetRecvBytes(3 * 1024 * 1024);
         return s;
       },
       rcReceived, "3 MB"},
      {"last active",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         auto& s = AddIPStream(r, 1, "10.0.0.1");
         s.SetLastActive(General::Today());
         return s;
       },
       rcLastActive, "Today"},
      {"the rule's own columns are empty",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         r.SetDirection(TRuleDirection::rdIn);
         return AddIPStream(r, 1, "10.0.0.1");
       },
       rcDirection, ""},
      {"penalties empty",
       [](TGUIRuleItem& r) -> TGUIRuleStreamItem& {
         r.ConnPenalty().SetEnabled(true);
         return AddIPStream(r, 1, "10.0.0.1");
       },
       rcPenalties, ""},
  };
  for (const TStreamCase& c : cases) {
    SCOPED_TRACE(c.What);
    // The rule stays outside the controller's list here and is owned by this loop pass, so the
    // stream reference is good until the pass ends.
    auto rule = NewRule(1, "Web");
    const TGUIRuleStreamItem& stream = c.Setup(*rule);
    // The place is handed in as 2, not worked out from the rule's single stream; that is where
    // "Web: 2" comes from.
    EXPECT_EQ(GetStreamCellText(FCtrl, *rule, stream, 2, c.Column), c.Text);
  }
}

// The directions give 0 to 2 and a disabled rule adds 3, so a list of icons needs six in this
// order.
TEST(RuleTreeLook, IconsByDirectionAndState) {
  const struct {
    TRuleDirection Direction;
    int Enabled;
    int Disabled;
  } cases[] = {{TRuleDirection::rdIn, 0, 3}, {TRuleDirection::rdOut, 1, 4}, {TRuleDirection::rdAny, 2, 5}};
  for (const auto& c : cases) {
    TGUIRuleItem rule;
    rule.SetDirection(c.Direction);
    EXPECT_EQ(RuleIconIndex(rule), c.Enabled);
    rule.SetEnabled(false);
    EXPECT_EQ(RuleIconIndex(rule), c.Disabled);
  }
}

// An enabled rule for both directions gets no colour, which leaves the choice to the view.
TEST(RuleTreeLook, TextColourOfARulesRows) {
  TGUISettings settings;
  settings.OneWayColor = 0x000000FF;
  settings.InactiveColor = 0x00FF0000;
  TGUIRuleItem rule;
  EXPECT_EQ(RuleTextColor(settings, rule), std::nullopt);
  rule.SetDirection(TRuleDirection::rdOut);
  EXPECT_EQ(RuleTextColor(settings, rule), 0x000000FFu);
  rule.SetEnabled(false);  // disabled wins over one way
  EXPECT_EQ(RuleTextColor(settings, rule), 0x00FF0000u);
}

// The shared stream of a rule without tracking counts too, although the tree gives it no row. One
// is singular, while zero takes the plural.
TEST(RuleTreeCounts, RulesAndEveryStream) {
  TGUIRuleList rules;
  EXPECT_EQ(RuleCountsText(rules), "0 rules 0 streams");
  auto untracked = NewRule(1, "a");
  AddSharedStream(*untracked, 1);
  rules.Add(std::move(untracked));
  EXPECT_EQ(RuleCountsText(rules), "1 rule 1 stream");
  auto tracking = NewRule(2, "b", TRuleTracking::rtSrcIPAddr);
  AddIPStream(*tracking, 2, "10.0.0.1");
  AddIPStream(*tracking, 3, "10.0.0.2");
  rules.Add(std::move(tracking));
  EXPECT_EQ(RuleCountsText(rules), "2 rules 3 streams");
}

// ---- comparators ----

TEST_F(RuleTreeData, RulesCompareByNumbersAndCaseInsensitiveTexts) {
  auto small = NewRule(1, "beta");
  AddSharedStream(*small, 1).SetRecvBytes(900);
  auto large = NewRule(2, "Alpha");
  AddSharedStream(*large, 2).SetRecvBytes(2048);  // "2 kB" sorts before "900 B" as text
  EXPECT_EQ(CompareRules(FCtrl, *small, *large, rcReceived), -1);
  EXPECT_EQ(CompareRules(FCtrl, *large, *small, rcTotal), 1);
  EXPECT_EQ(CompareRules(FCtrl, *large, *small, rcRuleName), -1);
  auto upper = NewRule(3, "BETA");
  // Names that differ just in case are equal, which leaves their order to the caller.
  EXPECT_EQ(CompareRules(FCtrl, *small, *upper, rcRuleName), 0);

  // Above 2^63 bytes the sums still compare as unsigned numbers.
  small->Streams()[0]->SetSendBytes(uint64_t{1} << 63);
  // Read as a signed number 2^63 would be negative and sort below the other rule's 0.
  EXPECT_EQ(CompareRules(FCtrl, *small, *large, rcSent), 1);

  // A rule compares by the average of its streams: 80 for the one with a single stream against (0
  // + 100) / 2 = 50 for the other.
  small->Streams()[0]->SetQuotaUsage(80);
  AddSharedStream(*large, 3).SetQuotaUsage(100);  // (0 + 100) / 2
  EXPECT_EQ(CompareRules(FCtrl, *small, *large, rcQuotaUsage), 1);
  // A sample in any slot counts, here the first one, so the rule without samples sorts lower.
  large->Streams()[0]->SendSamples().Samples()[0] = 1;
  EXPECT_EQ(CompareRules(FCtrl, *small, *large, rcThroughput), -1);
}

TEST_F(RuleTreeData, StreamsCompareMACsBeforeIPAddressesOnTheTrackedSide) {
  // Each call passes a stream together with its place in the rule. The MAC has nearly the highest
  // value possible and still comes before IP addresses, so the kind decides first.
  auto rule = NewRule(1, "r", TRuleTracking::rtSrcHWAddr);
  auto& mac = AddMACStream(*rule, 1, "ff:ff:ff:ff:ff:ff");
  auto& ipv4 = AddIPStream(*rule, 2, "10.0.0.2");
  auto& ipv4Low = AddIPStream(*rule, 3, "9.0.0.1");
  auto& ipv6 = AddIPStream(*rule, 4, "::1");
  EXPECT_EQ(CompareStreams(FCtrl, *rule, mac, 0, ipv4, 1, rcSource), -1);
  // The arguments are swapped and the sign must turn with them, as a sort depends on it.
  EXPECT_EQ(CompareStreams(FCtrl, *rule, ipv4, 1, mac, 0, rcSource), 1);
  // Numerically, not by text ("10..." < "9..." as text).
  EXPECT_EQ(CompareStreams(FCtrl, *rule, ipv4Low, 2, ipv4, 1, rcSource), -1);
  // IPv4 comes before IPv6 although ::1 is a tiny number.
  EXPECT_EQ(CompareStreams(FCtrl, *rule, ipv4, 1, ipv6, 3, rcSource), -1);
  // The side not tracked compares its text: the rule's, the same for all.
  EXPECT_EQ(CompareStreams(FCtrl, *rule, mac, 0, ipv4, 1, rcDestination), 0);

  ipv4.SetRecvBytes(100);
  // As texts "100 bytes" and a kB figure would say little; the raw counters 100 and 99999 decide.
  ipv4Low.SetRecvBytes(99999);
  EXPECT_EQ(CompareStreams(FCtrl, *rule, ipv4, 1, ipv4Low, 2, rcReceived), -1);
  ipv4.SetQuotaUsage(150);
  EXPECT_EQ(CompareStreams(FCtrl, *rule, ipv4, 1, ipv4Low, 2, rcQuotaUsage), 1);
}

// ---- drop position to move ----

TEST(RuleDrop, MovesTheRuleWhereItWasDropped) {
  using P = TDropPosition;
  // The ID order before the drop; the last two figures of an expected move are the dragged rule's
  // places in this list before and after it.
  const std::vector<uint32_t> order = {10, 20, 30, 40, 50};
  const struct {
    uint32_t Dragged;
    uint32_t Target;
    P Position;
    // Empty when the drop would change nothing or when an ID is not in the order. Take 10 dropped
    // above 40: the result is 20, 30, 10, 40, 50, so 10 must end where 30 stood, and the move
    // names 30 as its target rather than 40.
    std::optional<TRuleMove> Move;
  } cases[] = {
      // Dragged down: above the target is before it, on it after it, below it after it.
      {10, 40, P::dpAbove, TRuleMove{10, 30, 0, 2}},
      {10, 40, P::dpOn, TRuleMove{10, 40, 0, 3}},
      {10, 40, P::dpBelow, TRuleMove{10, 40, 0, 3}},
      {10, 50, P::dpBelow, TRuleMove{10, 50, 0, 4}},
      // Dragged up: above it before it, on it before it, below it after it.
      {50, 20, P::dpAbove, TRuleMove{50, 20, 4, 1}},
      {50, 20, P::dpOn, TRuleMove{50, 20, 4, 1}},
      {50, 20, P::dpBelow, TRuleMove{50, 30, 4, 2}},
      {50, 10, P::dpAbove, TRuleMove{50, 10, 4, 0}},
      // Where it already is: nothing.
      {20, 30, P::dpAbove, std::nullopt},
      {30, 20, P::dpBelow, std::nullopt},
      {30, 30, P::dpOn, std::nullopt},
      {30, 30, P::dpAbove, std::nullopt},
      // Unknown IDs: nothing.
      {60, 30, P::dpOn, std::nullopt},
      {30, 60, P::dpOn, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Dragged << " onto " << c.Target << " at " << static_cast<int>(c.Position));
    EXPECT_EQ(RuleDropMove(order, c.Dragged, c.Target, c.Position), c.Move);
  }
}

// What the engine does with the move: the rule takes the place of the target rule.
TEST(RuleDrop, TheEngineOrderIsTheDroppedOrder) {
  // Runs all pairs and positions, 5 x 5 x 3 = 75 drops, through a small copy of the engine's rule.
  const std::vector<uint32_t> order = {10, 20, 30, 40, 50};
  for (uint32_t dragged : order)
    for (uint32_t target : order)
      for (auto position : {TDropPosition::dpAbove, TDropPosition::dpOn, TDropPosition::dpBelow}) {
        const auto move = RuleDropMove(order, dragged, target, position);
        // No move means the order is already right or the rule was dropped on itself, so there is
        // nothing to replay.
        if (!move) continue;
        std::vector<uint32_t> engine = order;
        // Both places are taken before the erase, and the insert uses the old place of the target.
        // For 10 to 30: from 0, to 2; the erase leaves 20, 30, 40, 50 and the insert at 2 gives
        // 20, 30, 10, 40, 50. So a rule moved down lands after its target and a rule moved up
        // lands before it.
        const auto from = std::find(engine.begin(), engine.end(), move->SourceID) - engine.begin();
        const auto to = std::find(engine.begin(), engine.end(), move->TargetID) - engine.begin();
        engine.erase(engine.begin() + from);
        engine.insert(engine.begin() + to, move->SourceID);
        // The rule is next to the target on the side it was dropped.
        const auto at = std::find(engine.begin(), engine.end(), dragged) - engine.begin();
        const auto beside = std::find(engine.begin(), engine.end(), target) - engine.begin();
        // On the target itself the direction decides: dragged up it goes before, dragged down
        // after. Comparing IDs tells the direction just because this order ascends.
        const bool before = position == TDropPosition::dpAbove ||
                            (position == TDropPosition::dpOn && dragged > target);  // IDs ascend in order
        EXPECT_EQ(at, before ? beside - 1 : beside + 1) << dragged << " onto " << target;
        // The place promised by the move must be the one the replay arrives at.
        EXPECT_EQ(at, move->To);
      }
}

// ---- the model ----

class RuleTreeModelTest : public RuleTreeData {
protected:
  // The tester is attached while the model is still empty, so the first Refresh is checked as
  // well. FModel takes FCtrl and FTester takes FModel, so the members must keep their order.
  RuleTreeModelTest()
      : FModel(FCtrl), FTester(&FModel, QAbstractItemModelTester::FailureReportingMode::Fatal) {
    // Three rules: one tracking source addresses with three streams, one tracking nothing, one
    // quota rule tracking destinations with two streams.
    auto web = NewRule(11, "Web", TRuleTracking::rtSrcIPAddr);
    AddIPStream(*web, 101, "10.0.0.1").SetRecvBytes(1000);
    AddIPStream(*web, 102, "10.0.0.2").SetRecvBytes(2000);
    AddIPStream(*web, 103, "10.0.0.3").SetRecvBytes(3000);
    Rules().Add(std::move(web));
    auto mail = NewRule(12, "Mail");
    // Held by the rule but without a row, as this rule tracks nothing.
    AddSharedStream(*mail, 201).SetRecvBytes(10);
    Rules().Add(std::move(mail));
    auto quota = NewRule(13, "Quota", TRuleTracking::rtDstIPAddr);
    quota->SetRateType(TRuleRateType::rtQuota);
    quota->SetQuotaID(5);
    // Usages of 40 and 150 average to 95, the figure the gauge tests expect for the rule.
    AddIPStream(*quota, 301, "203.0.113.1").SetQuotaUsage(40);
    AddIPStream(*quota, 302, "203.0.113.2").SetQuotaUsage(150);
    Rules().Add(std::move(quota));
    // Changes in the lists do not create rows by themselves; they appear with this call.
    FModel.Refresh();
  }

  TGUIRuleList& Rules() { return FCtrl.Rules(); }
  // Good until the next Refetch, which is why tests call it again afterwards instead of keeping
  // the reference.
  TGUIRuleItem& RuleByID(uint32_t id) { return *Rules().GetByID(id); }
  std::string Text(const QModelIndex& index) { return index.data().toString().toStdString(); }
  QModelIndex Rule(uint32_t id, int column = 0) { return FModel.RuleIndex(id, column); }
  QModelIndex Stream(uint32_t id, int column = 0) { return FModel.StreamIndex(id, column); }

  // Reads the children through column 0, because a rule's cells in other columns report no rows.
  std::vector<uint32_t> StreamIDs(uint32_t ruleID) {
    std::vector<uint32_t> ids;
    const QModelIndex parent = Rule(ruleID);
    for (int i = 0; i < FModel.rowCount(parent); ++i) ids.push_back(FModel.StreamID(FModel.index(i, 0, parent)));
    return ids;
  }

  TRuleTreeModel FModel;
  QAbstractItemModelTester FTester;
};

// Every signal a refresh may send, recorded.
struct TModelSignals {
  // Recording starts here, so the object is created after the setup whose signals should not
  // count.
  explicit TModelSignals(QAbstractItemModel& model)
      : DataChanged(&model, &QAbstractItemModel::dataChanged),
        Reset(&model, &QAbstractItemModel::modelReset),
        Layout(&model, &QAbstractItemModel::layoutChanged),
        Inserted(&model, &QAbstractItemModel::rowsInserted),
        Removed(&model, &QAbstractItemModel::rowsRemoved),
        Moved(&model, &QAbstractItemModel::rowsMoved) {}

  // The changed cells as "rule:column" or "rule/stream:column", one entry per signal's range.
  std::vector<std::string> Cells(const TRuleTreeModel& model) const {
    // The cells are named by what the model holds when this is called, not when the signal came.
    // If rows change places after a signal, its cells are named after the rows that now stand
    // there.
    std::vector<std::string> cells;
    for (const QList<QVariant>& args : DataChanged) {
      const auto from = args[0].value<QModelIndex>();
      const auto to = args[1].value<QModelIndex>();
      for (int row = from.row(); row <= to.row(); ++row)
        for (int column = from.column(); column <= to.column(); ++column) {
          const QModelIndex index = model.index(row, column, from.parent());
          std::string name = model.IsStream(index) ? std::to_string(model.RuleID(index)) + "/" +
                                                         std::to_string(model.StreamID(index))
                                                   : std::to_string(model.RuleID(index));
          cells.push_back(name + ":" + std::to_string(column));
        }
    }
    return cells;
  }
  // A reset or a layout change would bring the right rows too, but a reset costs a view its
  // selection and expansion, so both are ruled out with the rest.
  bool NoStructureChange() const {
    return Reset.isEmpty() && Layout.isEmpty() && Inserted.isEmpty() && Removed.isEmpty() && Moved.isEmpty();
  }

  // The initialiser list above follows this order, which is the order in which the spies are
  // built.
  QSignalSpy DataChanged, Reset, Layout, Inserted, Removed, Moved;
};

TEST_F(RuleTreeModelTest, RowsAreTheRulesAndTheStreamsOfTrackingRules) {
  ASSERT_EQ(FModel.rowCount(), 3);
  EXPECT_EQ(FModel.columnCount(), rcColumnCount);
  EXPECT_EQ(FModel.RuleOrder(), (std::vector<uint32_t>{11, 12, 13}));
  EXPECT_EQ(StreamIDs(11), (std::vector<uint32_t>{101, 102, 103}));
  // A rule tracking nothing shows no streams though it holds one.
  EXPECT_FALSE(FModel.hasChildren(Rule(12)));
  EXPECT_EQ(FModel.rowCount(Rule(12)), 0);
  EXPECT_EQ(FModel.rowCount(Rule(11, rcSource)), 0);

  EXPECT_EQ(Text(Rule(11)), "Web");
  // Places count from zero, so the second stream is "Web: 1".
  EXPECT_EQ(Text(Stream(102)), "Web: 1");
  EXPECT_EQ(Text(Stream(102, rcSource)), "10.0.0.2");
  // 1000 + 2000 + 3000 = 6000 bytes, and 6000 / 1024 = 5.86 kB.
  EXPECT_EQ(Text(Rule(11, rcReceived)), "5.86 kB");
  EXPECT_EQ(Text(Rule(12, rcQuotaUsage)), "---");
  EXPECT_EQ(FModel.headerData(rcRuleName, Qt::Horizontal).toString(), "Rule Name");

  // IDs on every row; a stream row names its rule.
  EXPECT_EQ(Rule(12).data(TRuleTreeModel::RuleIDRole).toUInt(), 12u);
  // An invalid value under StreamIDRole tells a rule row from a stream row.
  EXPECT_FALSE(Rule(12).data(TRuleTreeModel::StreamIDRole).isValid());
  EXPECT_EQ(Stream(302).data(TRuleTreeModel::RuleIDRole).toUInt(), 13u);
  EXPECT_EQ(Stream(302).data(TRuleTreeModel::StreamIDRole).toUInt(), 302u);
  EXPECT_EQ(FModel.Stream(Stream(302))->ID(), 302u);
  EXPECT_EQ(FModel.Rule(Stream(302))->ID(), 13u);
}

TEST_F(RuleTreeModelTest, RawValuesBehindTheTexts) {
  const QVariant received = Rule(11, rcReceived).data(TRuleTreeModel::RawValueRole);
  // The type matters as well as the figure: unsigned 64 bits keep a large counter whole.
  EXPECT_EQ(received.typeId(), QMetaType::ULongLong);
  EXPECT_EQ(received.toULongLong(), 6000u);
  EXPECT_EQ(Stream(103, rcTotal).data(TRuleTreeModel::RawValueRole).toULongLong(), 3000u);
  EXPECT_EQ(Rule(11, rcRuleName).data(TRuleTreeModel::RawValueRole).toString(), "Web");

  // No Refresh follows: the roles read the cached objects at the moment they are asked.
  RuleByID(11).Streams()[0]->RecvSamples().Samples()[29] = 7;
  RuleByID(11).Streams()[2]->RecvSamples().Samples()[29] = 5;
  RuleByID(11).Streams()[2]->SendSamples().Samples()[0] = 3;
  const auto rule = Rule(11, rcThroughput).data(TRuleTreeModel::RawValueRole).value<TThroughputSamples>();
  // Samples are added slot by slot: 7 and 5 in slot 29 make 12.
  EXPECT_EQ(rule.Recv[29], 12u);
  EXPECT_EQ(rule.Send[0], 3u);
  const auto stream = Stream(103, rcThroughput).data(TRuleTreeModel::RawValueRole).value<TThroughputSamples>();
  EXPECT_EQ(stream.Recv[29], 5u);

  // Gauges only where the rule is a quota rule: the average for the rule, the usage for a stream.
  EXPECT_FALSE(Rule(11, rcQuotaUsage).data(TRuleTreeModel::GaugeRole).isValid());
  EXPECT_EQ(Rule(11, rcQuotaUsage).data(TRuleTreeModel::RawValueRole).toString(), "---");
  EXPECT_EQ(Rule(13, rcQuotaUsage).data(TRuleTreeModel::GaugeRole).value<TGaugeValue>().Value, 95u);
  EXPECT_EQ(Rule(13, rcQuotaUsage).data(TRuleTreeModel::RawValueRole).toULongLong(), 95u);
  const auto gauge = Stream(302, rcQuotaUsage).data(TRuleTreeModel::GaugeRole).value<TGaugeValue>();
  EXPECT_EQ(gauge.Value, 150u);
  // The maximum stays at 100 although the usage is 150, so the value is handed on uncapped and may
  // exceed the maximum.
  EXPECT_EQ(gauge.Max, 100u);
}

TEST_F(RuleTreeModelTest, IconsAndColours) {
  FCtrl.Settings().OneWayColor = 0x000000FF;
  FCtrl.Settings().InactiveColor = 0xFF000011;  // grey text of the desktop
  RuleByID(12).SetDirection(TRuleDirection::rdIn);
  RuleByID(13).SetEnabled(false);
  // Both directions and enabled gives 2, incoming 0, and both directions but disabled 2 + 3 = 5.
  EXPECT_EQ(Rule(11).data(TRuleTreeModel::IconIndexRole).toInt(), 2);
  EXPECT_EQ(Rule(12).data(TRuleTreeModel::IconIndexRole).toInt(), 0);
  EXPECT_EQ(Rule(13).data(TRuleTreeModel::IconIndexRole).toInt(), 5);
  // Icons belong to the first column of rule rows, so streams and other columns answer with an
  // invalid value.
  EXPECT_FALSE(Stream(301).data(TRuleTreeModel::IconIndexRole).isValid());
  EXPECT_FALSE(Rule(13, rcSource).data(TRuleTreeModel::IconIndexRole).isValid());
  EXPECT_FALSE(Rule(12).data(Qt::DecorationRole).isValid());

  EXPECT_FALSE(Rule(11).data(Qt::ForegroundRole).isValid());
  // The lowest byte of a settings colour is red: 0x000000FF becomes QColor(255, 0, 0).
  EXPECT_EQ(Rule(12, rcSent).data(Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));
  // Taken from the current palette and not written as a figure, since the grey depends on the
  // desktop.
  const QColor grey = QPalette().color(QPalette::Disabled, QPalette::Text);
  EXPECT_EQ(Rule(13).data(Qt::ForegroundRole).value<QColor>(), grey);
  // The rule's streams take its colour.
  EXPECT_EQ(Stream(302, rcReceived).data(Qt::ForegroundRole).value<QColor>(), grey);

  // Null icons: pictures need an application; the model hands on whatever it was given.
  const QList<QIcon> icons(6);
  QSignalSpy changed(&FModel, &QAbstractItemModel::dataChanged);
  FModel.SetIcons(icons);
  // New icons are announced in a single signal.
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(Rule(13).data(Qt::DecorationRole).typeId(), QMetaType::QIcon);
  EXPECT_FALSE(Stream(301).data(Qt::DecorationRole).isValid());
}

// Refetch replaces every object with an equal one, so silence here proves that the model compares
// contents and not pointers.
TEST_F(RuleTreeModelTest, ARefreshWithoutChangesSendsNothing) {
  TModelSignals spy(FModel);
  Refetch(FCtrl);
  FModel.Refresh();
  EXPECT_TRUE(spy.NoStructureChange());
  EXPECT_TRUE(spy.DataChanged.isEmpty());
}

TEST_F(RuleTreeModelTest, OneCounterChangesItsCellsAndTheRulesSumsOnly) {
  TModelSignals spy(FModel);
  // The counter is set on the old object; Refetch then carries it over into the new one.
  RuleByID(11).Streams().GetByID(102)->SetSendBytes(77);
  Refetch(FCtrl);
  FModel.Refresh();
  EXPECT_TRUE(spy.NoStructureChange());
  // One signal per row: sent and total are neighbours.
  EXPECT_EQ(spy.DataChanged.count(), 2);
  // Columns 8 and 9 are sent and total. The stream's cells come first and the sums of its rule
  // after them.
  EXPECT_EQ(spy.Cells(FModel), (std::vector<std::string>{"11/102:8", "11/102:9", "11:8", "11:9"}));
  EXPECT_EQ(Text(Stream(102, rcSent)), "77 bytes");
}

// The rows share one model and build on each other: a row may count on the values an earlier one
// set, so they cannot be reordered freely.
TEST_F(RuleTreeModelTest, ChangedCellsByWhatChanged) {
  const General::TDate today = General::Today();
  const struct {
    const char* What;
    std::function<void(TGUIRuleList&)> Change;
    // Columns are written as plain numbers, so a column inserted in the middle shifts the ones
    // after it in this table.
    std::vector<std::string> Cells;
  } cases[] = {
      {"received of a stream", [](TGUIRuleList& r) { r.GetByID(11)->Streams()[0]->SetRecvBytes(5); },
       {"11/101:7", "11/101:9", "11:7", "11:9"}},
      {"a sample", [](TGUIRuleList& r) { r.GetByID(11)->Streams()[2]->SendSamples().Samples()[3] = 9; },
       {"11/103:10", "11:10"}},
      {"quota usage", [](TGUIRuleList& r) { r.GetByID(13)->Streams()[1]->SetQuotaUsage(160); },
       {"13/302:11", "13:11"}},
      {"quota usage that leaves the average", [](TGUIRuleList& r) {
         // The row above left the other stream at 160. The average was (40 + 160) / 2 = 100 and is
         // now 201 / 2 = 100 with the remainder dropped, so the rule's cell does not change.
         r.GetByID(13)->Streams()[0]->SetQuotaUsage(41);  // (41 + 160) / 2 is still 100
       },
       {"13/301:11"}},
      {"a shared stream's bytes: the rule only", [](TGUIRuleList& r) { r.GetByID(12)->Streams()[0]->SetRecvBytes(11); },
       {"12:7", "12:9"}},
      {"host name", [](TGUIRuleList& r) { r.GetByID(13)->Streams()[0]->SetHostName("a.example.org"); },
       {"13/301:5"}},
      {"last active", [today](TGUIRuleList& r) { r.GetByID(11)->Streams()[1]->SetLastActive(today); },
       {"11/102:15", "11:15"}},
      {"a stream's rate",
       [](TGUIRuleList& r) {
         // Only the stream's cell changes: the rule tracks addresses, so its own rate cell shows
         // the quota's name.
         r.GetByID(13)->Streams()[1]->RateValue().SetIn(100);
         r.GetByID(13)->Streams()[1]->RateValue().SetOut(100);
       },
       {"13/302:2"}},
      {"the rule's name: its streams' names too", [](TGUIRuleList& r) { r.GetByID(13)->SetName("Q"); },
       {"13/301:0", "13/302:0", "13:0"}},
      {"the rule's protocol", [](TGUIRuleList& r) { r.GetByID(12)->SetProtocol(Common::TRuleProtocol::rpARP); },
       {"12:3"}},
      {"the rule's destination port: the streams' tracked side too",
       [](TGUIRuleList& r) { SetPorts(r.GetByID(13)->DstPort(), "80"); }, {"13/301:5", "13/302:5", "13:5"}},
      {"penalties", [](TGUIRuleList& r) { r.GetByID(11)->ConnPenalty().SetEnabled(true); }, {"11:14"}},
      {"user info", [](TGUIRuleList& r) { r.GetByID(11)->Notifications().Add(7); }, {"11:16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // A new recorder for each row, so that it holds the signals of this refresh alone.
    TModelSignals spy(FModel);
    c.Change(Rules());
    Refetch(FCtrl);
    FModel.Refresh();
    EXPECT_TRUE(spy.NoStructureChange());
    EXPECT_EQ(spy.Cells(FModel), c.Cells);
  }
}

TEST_F(RuleTreeModelTest, DisablingARuleRepaintsItsRowsWhole) {
  TModelSignals spy(FModel);
  RuleByID(13).SetEnabled(false);
  Refetch(FCtrl);
  FModel.Refresh();
  EXPECT_TRUE(spy.NoStructureChange());
  // Its icon and the colour of every cell of its rows and its streams' rows.
  EXPECT_EQ(spy.Cells(FModel).size(), 3u * rcColumnCount);
  // One signal for the rule's row and one for the range of its two stream rows. A range cannot
  // span two parents, so fewer is not possible.
  EXPECT_EQ(spy.DataChanged.count(), 2);
}

TEST_F(RuleTreeModelTest, RowsComeGoAndMoveByID) {
  // Persistent indexes are what a view holds on to. They follow their row just when the model
  // reports moves and removals properly.
  QPersistentModelIndex quota(Rule(13, rcSent));
  QPersistentModelIndex quotaStream(Stream(302, rcTotal));
  QPersistentModelIndex web(Rule(11));
  TModelSignals spy(FModel);

  // 12 goes, 13 moves to the front, 14 comes at the end.
  Rules().Delete(Rules().IndexOfID(12));
  // With 12 deleted the list is 11, 13; this makes it 13, 11, before 14 is added behind.
  Rules().Move(Rules().IndexOfID(13), 0);
  auto added = NewRule(14, "New", TRuleTracking::rtSrcIPAddr);
  AddIPStream(*added, 401, "10.1.0.1");
  Rules().Add(std::move(added));
  Refetch(FCtrl);
  FModel.Refresh();

  EXPECT_TRUE(spy.Reset.isEmpty());
  EXPECT_TRUE(spy.Layout.isEmpty());
  EXPECT_EQ(spy.Removed.count(), 1);
  EXPECT_EQ(spy.Moved.count(), 1);
  EXPECT_EQ(spy.Inserted.count(), 1);
  // No cell of the surviving rows changed its text, and a rule's cells do not show its place, so a
  // move repaints nothing.
  EXPECT_TRUE(spy.DataChanged.isEmpty());
  EXPECT_EQ(FModel.RuleOrder(), (std::vector<uint32_t>{13, 11, 14}));
  EXPECT_EQ(StreamIDs(14), (std::vector<uint32_t>{401}));
  ASSERT_TRUE(quota.isValid());
  EXPECT_EQ(quota.row(), 0);
  EXPECT_EQ(quota.column(), rcSent);
  EXPECT_EQ(FModel.RuleID(quota), 13u);
  ASSERT_TRUE(quotaStream.isValid());
  // The stream itself was not moved; it is carried along with its rule, now at row 0.
  EXPECT_EQ(quotaStream.parent().row(), 0);
  EXPECT_EQ(FModel.StreamID(quotaStream), 302u);
  EXPECT_EQ(web.row(), 1);
  EXPECT_EQ(Text(Rule(14)), "New");
}

TEST_F(RuleTreeModelTest, ARuleMovedFarIsOneMove) {
  // Makes thirteen rules in all, enough for a long move to differ from a chain of short ones.
  for (uint32_t id = 20; id < 30; ++id) Rules().Add(NewRule(id, "r" + std::to_string(id)));
  FModel.Refresh();
  TModelSignals spy(FModel);
  // Moving the first rule to the end shifts the other twelve up by one. The model must see the one
  // rule that moved and not report twelve moves.
  Rules().Move(0, Rules().Count() - 1);
  FModel.Refresh();
  EXPECT_EQ(spy.Moved.count(), 1);
  EXPECT_TRUE(spy.Inserted.isEmpty());
  EXPECT_TRUE(spy.Removed.isEmpty());
  std::vector<uint32_t> expected;
  for (const auto& rule : Rules()) expected.push_back(rule->ID());
  EXPECT_EQ(FModel.RuleOrder(), expected);
  EXPECT_EQ(expected.back(), 11u);

  // Shuffled: any order comes out right.
  std::vector<int32_t> order = {5, 0, 12, 3, 7, 1, 9, 11, 2, 8, 6, 10, 4};
  std::vector<std::unique_ptr<TGUIRuleItem>> held;
  while (Rules().Count() > 0) held.push_back(Rules().ExtractAt(0));
  for (int32_t i : order) Rules().Add(std::move(held[static_cast<size_t>(i)]));
  FModel.Refresh();
  expected.clear();
  for (const auto& rule : Rules()) expected.push_back(rule->ID());
  EXPECT_EQ(FModel.RuleOrder(), expected);
}

// Rules and streams come, go and move at random; after each refresh the rows are the lists, and
// the tester (fatal) has checked every signal on the way.
TEST_F(RuleTreeModelTest, AnyChangesEndInTheListsOrder) {
  // A fixed seed gives the same changes on every run, so a failure in round n can be repeated.
  std::mt19937 random(26);
  // The argument must be above zero, as it is the divisor; callers test the count first or pass
  // the count plus one.
  auto below = [&random](int32_t n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
  uint32_t nextRule = 100;
  uint32_t nextStream = 1000;
  auto addStream = [&](TGUIRuleItem& rule) {
    const std::string address = "10." + std::to_string(below(4)) + "." + std::to_string(below(250)) + ".1";
    // Twelve streams are the limit, which keeps the rules small over 200 rounds. The ID moves on
    // even when nothing is added.
    if (!rule.Streams().IDIndex().ContainsKey(nextStream) && rule.Streams().Count() < 12)
      AddIPStream(rule, nextStream, address.c_str()).SetRecvBytes(nextStream);
    ++nextStream;
  };
  for (int round = 0; round < 200; ++round) {
    // The list object stays the same through Refetch, while the rules in it are replaced. This
    // reference may be kept for the round, one to a rule may not.
    TGUIRuleList& rules = Rules();
    for (int changes = below(4) + 1; changes > 0; --changes) {
      switch (below(6)) {
        case 0:
          if (rules.Count() > 0) rules.Delete(below(rules.Count()));
          break;
        case 1: {
          auto rule = NewRule(nextRule, "r" + std::to_string(nextRule),
                              below(3) == 0 ? TRuleTracking::rtNone : TRuleTracking::rtSrcIPAddr);
          ++nextRule;
          for (int n = below(5); n > 0; --n) addStream(*rule);
          // Count() + 1 makes the place behind the last rule possible too, and allows an insert
          // into an empty list.
          rules.Insert(below(rules.Count() + 1), std::move(rule));
          break;
        }
        case 2:
          if (rules.Count() > 1) rules.Move(below(rules.Count()), below(rules.Count()));
          break;
        case 3:
          if (rules.Count() > 0) {
            TGUIRuleItem& rule = *rules[below(rules.Count())];
            if (rule.Streams().Count() > 0 && below(2) == 0)
              rule.Streams().Delete(below(rule.Streams().Count()));
            else
              addStream(rule);
          }
          break;
        case 4:
          if (rules.Count() > 0) {
            TGUIRuleItem& rule = *rules[below(rules.Count())];
            // Switching the tracking makes all stream rows of a rule come or go in one refresh,
            // although its streams stay in the list.
            rule.SetTracking(ShowsStreams(rule) ? TRuleTracking::rtNone : TRuleTracking::rtDstIPAddr);
          }
          break;
        // Takes the last of the six draws: raises the sent bytes of about a third of the streams,
        // so data changes mix with row changes.
        default:
          for (const auto& rule : rules)
            for (const auto& stream : rule->Streams())
              if (below(3) == 0) stream->SetSendBytes(stream->SendBytes() + 1);
      }
    }
    Refetch(FCtrl);
    FModel.Refresh();

    std::vector<uint32_t> order;
    for (const auto& rule : rules) order.push_back(rule->ID());
    // ASSERT, because later rounds build on this state and would just repeat the error.
    ASSERT_EQ(FModel.RuleOrder(), order) << "round " << round;
    for (const auto& rule : rules) {
      std::vector<uint32_t> streams;
      if (ShowsStreams(*rule))
        for (const auto& stream : rule->Streams()) streams.push_back(stream->ID());
      ASSERT_EQ(StreamIDs(rule->ID()), streams) << "round " << round;
      const QModelIndex parent = Rule(rule->ID());
      for (int i = 0; i < FModel.rowCount(parent); ++i) {
        // The name contains the place, so rows that moved must have been renumbered, and the raw
        // sent bytes show that each row reads its own stream.
        ASSERT_EQ(Text(FModel.index(i, rcRuleName, parent)), rule->Name() + ": " + std::to_string(i));
        ASSERT_EQ(FModel.index(i, rcSent, parent).data(TRuleTreeModel::RawValueRole).toULongLong(),
                  rule->Streams()[i]->SendBytes());
      }
    }
  }
}

TEST_F(RuleTreeModelTest, StreamsComeAndGoUnderTheirRule) {
  QPersistentModelIndex last(Stream(103));
  TModelSignals spy(FModel);
  TGUIRuleItem& web = RuleByID(11);
  web.Streams().Delete(web.Streams().IndexOfID(102));
  // Appended to the list, but Refetch sorts by address, so it turns into row 0.
  AddIPStream(web, 104, "10.0.0.0");  // sorts first
  Refetch(FCtrl);
  FModel.Refresh();
  EXPECT_EQ(StreamIDs(11), (std::vector<uint32_t>{104, 101, 103}));
  EXPECT_EQ(spy.Removed.count(), 1);
  EXPECT_EQ(spy.Inserted.count(), 1);
  ASSERT_TRUE(last.isValid());
  EXPECT_EQ(last.row(), 2);
  EXPECT_EQ(Text(last), "Web: 2");
  // The names that tell a place changed with it; the new stream's received bytes are the rule's.
  const auto cells = spy.Cells(FModel);
  // Stream 101 went from place 0 to 1 and must be repainted. Stream 103 lost one row before it and
  // gained another, so it stays at 2, and the new row 104 needs no change signal.
  EXPECT_NE(std::find(cells.begin(), cells.end(), "11/101:0"), cells.end());
  EXPECT_EQ(std::find(cells.begin(), cells.end(), "11/104:0"), cells.end());
  // The rule's sum fell from 6000 to 4000: 102 took its 2000 bytes along and 104 brings none.
  EXPECT_NE(std::find(cells.begin(), cells.end(), "11:7"), cells.end());

  // Tracking off: the streams leave the tree, the rule stays.
  spy.Removed.clear();
  RuleByID(11).SetTracking(TRuleTracking::rtNone);
  Refetch(FCtrl);
  FModel.Refresh();
  // All three stream rows go in one removal, which makes their persistent indexes invalid.
  EXPECT_EQ(spy.Removed.count(), 1);
  EXPECT_FALSE(last.isValid());
  EXPECT_EQ(FModel.rowCount(Rule(11)), 0);
}

TEST_F(RuleTreeModelTest, SelectionAndExpansionSurviveARefresh) {
  // A view keeps both as persistent indexes: selection in its selection model, expansion as a
  // set of persistent indexes of the expanded rows.
  QItemSelectionModel selection(&FModel);
  // Streams 101 and 103 are chosen because 102 between them is deleted below, so the selected rows
  // close up.
  selection.select(Stream(101), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  selection.select(Stream(103), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  selection.setCurrentIndex(Stream(103), QItemSelectionModel::NoUpdate);
  QPersistentModelIndex expanded(Rule(13));

  Rules().Insert(0, NewRule(10, "First"));
  RuleByID(11).Streams()[0]->SetRecvBytes(123456);
  RuleByID(11).Streams().Delete(1);
  Refetch(FCtrl);
  FModel.Refresh();

  std::vector<uint32_t> selected;
  for (const QModelIndex& index : selection.selectedRows()) selected.push_back(FModel.StreamID(index));
  // The order of selectedRows is not promised, so the IDs are sorted before comparing.
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(selected, (std::vector<uint32_t>{101, 103}));
  EXPECT_EQ(FModel.StreamID(selection.currentIndex()), 103u);
  ASSERT_TRUE(expanded.isValid());
  EXPECT_EQ(FModel.RuleID(expanded), 13u);
  // The rule inserted in front pushes 13 from row 2 to row 3.
  EXPECT_EQ(expanded.row(), 3);
}

TEST_F(RuleTreeModelTest, AFailedFetchEmptiesTheTree) {
  QPersistentModelIndex stream(Stream(301));
  Rules().Clear();
  // Until the refresh, rows whose rule is gone read as nothing.
  EXPECT_FALSE(stream.data().isValid());
  // The model keeps IDs and looks the objects up, so a row whose rule is gone gives a null pointer
  // and not one to a deleted object.
  EXPECT_EQ(FModel.Rule(stream), nullptr);
  FModel.Refresh();
  EXPECT_EQ(FModel.rowCount(), 0);
  EXPECT_FALSE(stream.isValid());
}

TEST_F(RuleTreeModelTest, BeforeTheRefreshRowsFindTheirObjectsByID) {
  // A fetch that reordered the rules; the view paints before the refresh.
  Rules().Move(0, 2);
  // The list now starts with 12, but row 0 still belongs to ID 11, and both the rule and its
  // stream read correctly until Refresh moves the row.
  EXPECT_EQ(Text(FModel.index(0, 0)), "Web");
  EXPECT_EQ(Text(FModel.index(1, 0, FModel.index(0, 0))), "Web: 1");
}

TEST_F(RuleTreeModelTest, NewSettingsRepaintEveryCell) {
  TModelSignals spy(FModel);
  // The counters stay as they are and just their texts change, which a refresh comparing data has
  // no reason to report; TextsChanged announces it instead.
  FCtrl.Settings().SetSizeFormat(Common::TValueFormat::vfKilo);
  FModel.TextsChanged();
  EXPECT_TRUE(spy.NoStructureChange());
  // Three rules and the five streams of two of them, in three signals.
  EXPECT_EQ(spy.Cells(FModel).size(), 8u * rcColumnCount);
  // One range covers the rule rows, and each of the two rules with stream rows needs a range of
  // its own.
  EXPECT_EQ(spy.DataChanged.count(), 3);
}

TEST_F(RuleTreeModelTest, HeadersTakeTheEnginesLabels) {
  QSignalSpy changed(&FModel, &QAbstractItemModel::headerDataChanged);
  EXPECT_TRUE(FModel.setHeaderData(rcReceived, Qt::Horizontal, QStringLiteral("Downloaded")));
  EXPECT_EQ(FModel.headerData(rcReceived, Qt::Horizontal).toString(), "Downloaded");
  EXPECT_EQ(changed.count(), 1);
  // rcColumnCount is one past the last column and must be refused.
  EXPECT_FALSE(FModel.setHeaderData(rcColumnCount, Qt::Horizontal, QStringLiteral("x")));
}

TEST_F(RuleTreeModelTest, OneRuleIsDraggedByItsID) {
  // Two cells of one row still mean one rule. The caller owns the returned data, hence the
  // unique_ptr.
  std::unique_ptr<QMimeData> data(FModel.mimeData({Rule(12), Rule(12, rcSent)}));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(TRuleTreeModel::DraggedRuleID(data.get()), 12u);
  // Row and column of -1 with a valid parent is Qt's way of saying that the drop is on the item
  // itself.
  EXPECT_TRUE(FModel.canDropMimeData(data.get(), Qt::MoveAction, -1, -1, Rule(11)));
  EXPECT_FALSE(FModel.canDropMimeData(data.get(), Qt::MoveAction, -1, -1, Stream(101)));
  // Several rules or a stream give no data at all, so no drag can start from them.
  EXPECT_EQ(FModel.mimeData({Rule(12), Rule(11)}), nullptr);
  EXPECT_EQ(FModel.mimeData({Stream(101)}), nullptr);
  EXPECT_FALSE(FModel.flags(Stream(101)).testFlag(Qt::ItemIsDragEnabled));
  EXPECT_TRUE(FModel.flags(Rule(11)).testFlag(Qt::ItemIsDragEnabled));
  // The drop itself is the window's: a move command and a refresh.
  EXPECT_FALSE(FModel.dropMimeData(data.get(), Qt::MoveAction, -1, -1, Rule(11)));
  EXPECT_EQ(FModel.RuleOrder(), (std::vector<uint32_t>{11, 12, 13}));
}

// ---- the sort proxy ----

class RuleTreeSortTest : public RuleTreeModelTest {
protected:
  // The proxy's tester is attached before the source is set, so it also watches the rows arrive.
  // FProxy must be declared before its tester.
  RuleTreeSortTest() : FProxyTester(&FProxy, QAbstractItemModelTester::FailureReportingMode::Fatal) {
    FProxy.setSourceModel(&FModel);
  }

  // Reads the rows in the proxy's order. RuleID takes indexes of the source model, so each one is
  // mapped back first.
  std::vector<uint32_t> RuleRows() {
    std::vector<uint32_t> ids;
    for (int i = 0; i < FProxy.rowCount(); ++i) ids.push_back(FModel.RuleID(FProxy.mapToSource(FProxy.index(i, 0))));
    return ids;
  }
  // The parent goes the other way, from the model into the proxy, because rowCount and index are
  // asked of the proxy.
  std::vector<uint32_t> StreamRows(uint32_t ruleID) {
    std::vector<uint32_t> ids;
    const QModelIndex parent = FProxy.mapFromSource(Rule(ruleID));
    for (int i = 0; i < FProxy.rowCount(parent); ++i)
      ids.push_back(FModel.StreamID(FProxy.mapToSource(FProxy.index(i, 0, parent))));
    return ids;
  }

  TRuleTreeSortProxy FProxy;
  QAbstractItemModelTester FProxyTester;
};

TEST_F(RuleTreeSortTest, ByBytesAsNumbersAndByNamesIgnoringCase) {
  // "9.77 kB" before "900 bytes" as text.
  RuleByID(12).Streams()[0]->SetRecvBytes(900);
  // 10000 / 1024 = 9.77 kB. The received bytes are now 900 for rule 12, 6000 for 11 and 10000 for
  // 13.
  RuleByID(13).Streams()[0]->SetRecvBytes(10000);
  RuleByID(11).SetName("beta");
  RuleByID(12).SetName("Alpha");
  RuleByID(13).SetName("GAMMA");
  FModel.Refresh();
  FProxy.sort(rcReceived, Qt::AscendingOrder);
  EXPECT_EQ(RuleRows(), (std::vector<uint32_t>{12, 11, 13}));
  FProxy.sort(rcReceived, Qt::DescendingOrder);
  EXPECT_EQ(RuleRows(), (std::vector<uint32_t>{13, 11, 12}));
  FProxy.sort(rcRuleName, Qt::AscendingOrder);
  // Alpha, beta, GAMMA. With case respected, capitals would come first and GAMMA would stand
  // before beta.
  EXPECT_EQ(RuleRows(), (std::vector<uint32_t>{12, 11, 13}));
  // Unsorted again: the engine's order.
  FProxy.sort(-1);
  EXPECT_EQ(RuleRows(), (std::vector<uint32_t>{11, 12, 13}));
}

TEST_F(RuleTreeSortTest, StreamsByAddressMACsFirst) {
  TGUIRuleItem& web = RuleByID(11);
  web.SetTracking(TRuleTracking::rtSrcHWAddr);
  // Added behind the IP streams and not sorted by a Refetch, so the order expected below is the
  // proxy's work.
  AddMACStream(web, 105, "ff:ff:ff:ff:ff:fe");
  AddIPStream(web, 106, "9.0.0.1");
  FModel.Refresh();
  FProxy.sort(rcSource, Qt::AscendingOrder);
  EXPECT_EQ(StreamRows(11), (std::vector<uint32_t>{105, 106, 101, 102, 103}));
}

TEST_F(RuleTreeSortTest, EqualRowsKeepTheirOrderByIDAcrossRefreshes) {
  // Every stream of the rule at 0 bytes sent: equal, so ordered by ID, whatever the order of the
  // fetch (by address) is.
  TGUIRuleItem& web = RuleByID(11);
  web.Streams().Clear();
  // IDs and addresses run in different orders, 109, 107, 105, 104 by address, so a sort by address
  // and one by ID cannot be mistaken for each other.
  AddIPStream(web, 109, "10.0.1.1");
  AddIPStream(web, 104, "10.0.1.4");
  AddIPStream(web, 107, "10.0.1.2");
  AddIPStream(web, 105, "10.0.1.3");
  FModel.Refresh();
  FProxy.sort(rcSent, Qt::AscendingOrder);
  EXPECT_EQ(StreamRows(11), (std::vector<uint32_t>{104, 105, 107, 109}));
  QItemSelectionModel selection(&FProxy);
  // Selected through the proxy, as a view would do it; the index belongs to the proxy and not to
  // the model.
  const QModelIndex chosen = FProxy.mapFromSource(Stream(107));
  selection.select(chosen, QItemSelectionModel::Select | QItemSelectionModel::Rows);

  // Other counters change; the sent bytes stay equal: nothing moves.
  for (const auto& stream : RuleByID(11).Streams()) stream->SetRecvBytes(stream->ID() * 3);
  Refetch(FCtrl);
  FModel.Refresh();
  EXPECT_EQ(StreamRows(11), (std::vector<uint32_t>{104, 105, 107, 109}));

  // The sorted column changes: the row moves, the selection goes with it.
  RuleByID(11).Streams().GetByID(107)->SetSendBytes(1);
  Refetch(FCtrl);
  FModel.Refresh();
  // 107 now has 1 byte sent and goes behind the three that still have 0, which keep their order by
  // ID.
  EXPECT_EQ(StreamRows(11), (std::vector<uint32_t>{104, 105, 109, 107}));
  ASSERT_EQ(selection.selectedRows().size(), 1);
  EXPECT_EQ(FModel.StreamID(FProxy.mapToSource(selection.selectedRows()[0])), 107u);
}

// ---- against the engine ----

// Drops become moves in the engine, and the tree follows the engine's order after a fetch with
// row moves only.
TEST(RuleTreeWithEngine, DroppedRulesMoveInTheEngineAndInTheTree) {
  // Declared first and so destroyed last, after the controller that talks to it.
  TestSupport::EngineProcess engine;
  for (const char* name : {"A", "B", "C", "D"}) {
    TGUIRuleItem rule;
    rule.SetName(name);
    engine.AddItem(Common::TXMLCommand::XmlAddRule, rule);
  }
  TCtrl ctrl;
  // The controller must know the host before the first fetch.
  ctrl.Client().SetHost(engine.Host());
  ctrl.Client().SetPassword("");
  ctrl.FetchRules();
  TRuleTreeModel model(ctrl);
  // Attached after one fetch but before the first Refresh, so it sees every row arrive.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.Refresh();
  // Joins the rule names from top to bottom, which makes an order a short string such as "ABCD".
  auto names = [&model] {
    std::string text;
    for (int i = 0; i < model.rowCount(); ++i) text += model.index(i, 0).data().toString().toStdString();
    return text;
  };
  // The engine hands out the IDs, so rules are found by name. An unknown name gives 0.
  auto id = [&ctrl](const char* name) {
    for (const auto& rule : ctrl.Rules())
      if (rule->Name() == name) return rule->ID();
    return 0u;
  };
  ASSERT_EQ(names(), "ABCD");
  QPersistentModelIndex a(model.RuleIndex(id("A"), rcRuleName));

  // The drops build on each other, each starting from the order the one before it left: ABCD,
  // BACD, DBAC, BACD, BCAD.
  const struct {
    const char* Dragged;
    const char* Target;
    TDropPosition Position;
    const char* Order;
  } drops[] = {
      {"A", "C", TDropPosition::dpAbove, "BACD"},  // down, above: before it
      {"D", "B", TDropPosition::dpOn, "DBAC"},     // up, on: before it
      {"D", "C", TDropPosition::dpBelow, "BACD"},  // down, below: after it
      {"C", "B", TDropPosition::dpBelow, "BCAD"},  // up, below: after it
  };
  for (const auto& drop : drops) {
    SCOPED_TRACE(std::string(drop.Dragged) + " onto " + drop.Target);
    // The target of the move need not be the rule dropped on. Dropping A above C in ABCD names B,
    // since A is to take B's place.
    const auto move = RuleDropMove(model.RuleOrder(), id(drop.Dragged), id(drop.Target), drop.Position);
    // Each drop in the table changes the order, so an empty answer is an error, and move is
    // dereferenced right after.
    ASSERT_TRUE(move);
    ctrl.Execute(Common::TXMLCommand::XmlMoveRule, {{"sid", move->SourceID}, {"tid", move->TargetID}});
    // Created after the last refresh, so it records the signals of this drop alone.
    TModelSignals spy(model);
    // The fetch brings the engine's new order into the cache; the tree follows with the Refresh
    // after it.
    ctrl.FetchRules();
    model.Refresh();
    EXPECT_EQ(names(), drop.Order);
    EXPECT_EQ(spy.Moved.count(), 1);
    EXPECT_TRUE(spy.Reset.isEmpty());
    EXPECT_TRUE(spy.Inserted.isEmpty());
    EXPECT_TRUE(spy.Removed.isEmpty());
    ASSERT_TRUE(a.isValid());
    // The index made before the first drop still names A after every move, which is what keeps a
    // view's selection on the rule.
    EXPECT_EQ(model.RuleID(a), id("A"));
  }
}

}  // namespace
}  // namespace GUI
