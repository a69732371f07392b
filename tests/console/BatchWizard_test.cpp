// The batch rule wizard's logic: which address sources a protocol allows, the checks of the
// address page (ranges and lists, both capped), the address list and the rules built from the
// pages' values, and sending them to a real engine, including a failure halfway and the resume.
#include "console/BatchWizard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Rule.h"
#include "common/Streaming.h"
#include "console/Ctrl.h"
#include "support/EngineProcess.h"

namespace GUI {
namespace {

using Common::TLimitedEnabled;
using Common::TRuleAddrType;
using Common::TRuleProtocol;
using Common::TXMLCommand;
using P = TRuleProtocol;
using S = TSubstType;
using F = TBatchField;
using TestSupport::EngineProcess;

// Needed goes with a value left out or nothing chosen, and its message is the label of the missing
// field. Refused goes with a value that was given but can't be used, and its message is a whole
// sentence.
constexpr TCheckKind Needed = TCheckKind::ckValueNeeded;
constexpr TCheckKind Refused = TCheckKind::ckInputError;
const char* const TooMany = "Too many rules to be created (maximum 1024)";

// Puts kind, field number and message on one line, so that a failed comparison of two results
// prints something readable, such as "refused 3: Too many rules...", and not the raw optional.
std::string Describe(const TCheckResult& r) {
  // An empty optional is the good outcome: the checks return a failure or nothing. That is also
  // why EXPECT_FALSE on a check further down means the value was accepted.
  if (!r) return "accepted";
  return std::string(r->Kind == Needed ? "needed " : "refused ") + std::to_string(r->Field) + ": " + r->Message;
}

// Builds the expected failure for a field. The field enum is cast to int because TCheckFailure
// holds its field as a plain number.
TCheckResult Fails(F field, TCheckKind kind, const std::string& message) {
  return TCheckFailure{static_cast<int>(field), kind, message};
}

// n lines of distinct addresses of the kind.
std::string Lines(S type, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    char line[64];
    // The IPv4 form counts in steps of 250 and adds 1, so its last octet runs from 1 to 250 and
    // stays off 0 and 255. The IPv6 form starts at ::1 for the same index 0.
    if (type == S::stHWList)
      std::snprintf(line, sizeof(line), "00:11:22:33:%02X:%02X\n", i / 256, i % 256);
    else if (type == S::stIPv4List)
      std::snprintf(line, sizeof(line), "10.1.%d.%d\n", i / 250, i % 250 + 1);
    else
      std::snprintf(line, sizeof(line), "2001:db8::%x\n", i + 1);
    text += line;
  }
  return text;
}

TEST(BatchSource, OptionsFollowTheProtocol) {
  struct Case {
    TRuleProtocol Protocol;
    // Indexed by the numeric value of TSubstType, so the four flags must stand in the enum's
    // order. A new source type needs another flag in each row, or the loop below reads past the
    // vector's end.
    std::vector<bool> Available;  // range, MAC list, IPv4 list, IPv6 list
    S First;
  };
  const std::vector<Case> cases{
      {P::rpIPv4Based, {true, true, true, false}, S::stRange},
      {P::rpIPv4TCP, {true, true, true, false}, S::stRange},
      {P::rpIPv4GRE, {true, true, true, false}, S::stRange},
      {P::rpIPv6Based, {false, true, false, true}, S::stHWList},
      {P::rpIPv6TCP, {false, true, false, true}, S::stHWList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TGUIRuleItem::ProtocolText(c.Protocol));
    for (int i = 0; i < SubstTypeCount; ++i)
      EXPECT_EQ(IsSubstTypeAvailable(static_cast<S>(i), c.Protocol), c.Available[size_t(i)]) << i;
    // The first available source is the lowest enum value whose flag is set: range for the IPv4
    // protocols, and the MAC list for IPv6, where a range isn't offered.
    EXPECT_EQ(FirstAvailableSubstType(c.Protocol), c.First);
  }
  // stNone stands for no choice yet, so it has to be unavailable even under a protocol that offers
  // three sources.
  EXPECT_FALSE(IsSubstTypeAvailable(S::stNone, P::rpIPv4Based));

  // Only an IP protocol gets past the protocol page.
  for (TRuleProtocol protocol : {P::rpAny, P::rpPPPPoE, P::rpARP})
    EXPECT_EQ(CheckBatchProtocol(protocol),
              Fails(F::bfProtocol, Refused, "For batch rules creation an IPv4 or IPv6 protocol must be chosen"))
        << TGUIRuleItem::ProtocolText(protocol);
  for (TRuleProtocol protocol : {P::rpIPv4Based, P::rpIPv4ICMP, P::rpIPv6Based, P::rpIPv6TCPUDP})
    EXPECT_FALSE(CheckBatchProtocol(protocol)) << TGUIRuleItem::ProtocolText(protocol);

  // A name of blanks and tabs counts as missing, not as wrong, so the message is the field's
  // label.
  EXPECT_EQ(CheckBatchBaseName(" \t"), Fails(F::bfBaseName, Needed, "Base Rule Name"));
  EXPECT_FALSE(CheckBatchBaseName("Office"));
}

TEST(BatchSource, RangeAndListChecks) {
  struct Case {
    const char* Name;
    TSubstValues Values;
    TRuleProtocol Protocol;
    TCheckResult Expected;
  };
  // The members of TSubstValues are, in order, the type, the list text, and the from and to ends
  // of the range. A range leaves the list empty, and the list helper below leaves both ends empty.
  const auto range = [](const char* from, const char* to) { return TSubstValues{S::stRange, "", from, to}; };
  const auto list = [](S type, std::string text) { return TSubstValues{type, std::move(text), "", ""}; };
  const std::vector<Case> cases{
      {"two addresses", range("192.168.1.1", "192.168.1.2"), P::rpIPv4Based, std::nullopt},
      {"one address", range("192.168.1.1", "192.168.1.1"), P::rpIPv4Based,
       Fails(F::bfFrom, Refused, "From IP address must be less than to")},
      {"reversed", range("10.0.0.9", "10.0.0.1"), P::rpIPv4TCP,
       Fails(F::bfFrom, Refused, "From IP address must be less than to")},
      // Compared as numbers, not as text.
      {"across an octet", range("10.0.0.255", "10.0.1.0"), P::rpIPv4Based, std::nullopt},
      {"1024 addresses", range("10.0.0.0", "10.0.3.255"), P::rpIPv4Based, std::nullopt},
      {"1025 addresses", range("10.0.0.0", "10.0.4.0"), P::rpIPv4Based, Fails(F::bfTo, Refused, TooMany)},
      {"the whole space", range("0.0.0.1", "255.255.255.255"), P::rpIPv4Based, Fails(F::bfTo, Refused, TooMany)},
      {"no from", range("", "10.0.0.1"), P::rpIPv4Based, Fails(F::bfFrom, Needed, RangeFromLabel)},
      {"from of zeros", range("0.0.0.0", "10.0.0.1"), P::rpIPv4Based, Fails(F::bfFrom, Needed, RangeFromLabel)},
      {"no to", range("10.0.0.1", ""), P::rpIPv4Based, Fails(F::bfTo, Needed, RangeToLabel)},
      {"from no address", range("10.0.0.300", "10.0.0.1"), P::rpIPv4Based,
       Fails(F::bfFrom, Refused, "Incorrect IPv4 address")},
      {"range under IPv6", range("10.0.0.1", "10.0.0.2"), P::rpIPv6Based,
       Fails(F::bfType, Refused, "Inactive option chosen")},
      {"IPv6 list under IPv4", list(S::stIPv6List, "::1"), P::rpIPv4TCP,
       Fails(F::bfType, Refused, "Inactive option chosen")},
      {"nothing chosen", TSubstValues{}, P::rpIPv4Based, Fails(F::bfType, Needed, "Create rules based on")},
      {"empty MAC list", list(S::stHWList, ""), P::rpIPv6Based, Fails(F::bfList, Needed, "List of MAC addresses")},
      {"IPv4 list of blank lines", list(S::stIPv4List, "\n  \n\t\n"), P::rpIPv4Based,
       Fails(F::bfList, Needed, "List of IPv4 addresses")},
      // Lines that hold no address pass the check: the preview counts what is left.
      {"list of words", list(S::stIPv4List, "printer\nscanner"), P::rpIPv4Based, std::nullopt},
      {"1024 MACs", list(S::stHWList, Lines(S::stHWList, 1024)), P::rpIPv4Based, std::nullopt},
      {"1025 MACs", list(S::stHWList, Lines(S::stHWList, 1025)), P::rpIPv4Based, Fails(F::bfList, Refused, TooMany)},
      {"1025 IPv4 lines", list(S::stIPv4List, Lines(S::stIPv4List, 1025)), P::rpIPv4UDP,
       Fails(F::bfList, Refused, TooMany)},
      {"1025 IPv6 lines", list(S::stIPv6List, Lines(S::stIPv6List, 1025)), P::rpIPv6Based,
       Fails(F::bfList, Refused, TooMany)},
      // Addresses are counted, not lines: a line of words beside 1024 addresses is no rule.
      {"1024 MACs and a word", list(S::stHWList, Lines(S::stHWList, 1024) + "printer\n"), P::rpIPv4Based,
       std::nullopt},
      // Duplicates each make a rule, so they count.
      {"1025 times one MAC", list(S::stHWList, [] {
         std::string text;
         // The same spelling 1025 times: if the check removed duplicates before counting, this
         // would come down to one address and pass.
         for (int i = 0; i < 1025; ++i) text += "00-11-22-33-44-55\n";
         return text;
       }()),
       P::rpIPv4Based, Fails(F::bfList, Refused, TooMany)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both sides go through Describe, so kind, field and message are compared together and a
    // mismatch shows the two texts.
    EXPECT_EQ(Describe(CheckSubst(c.Values, c.Protocol)), Describe(c.Expected));
  }
}

TEST(BatchSource, AddressListsInCanonicalForm) {
  struct Case {
    const char* Name;
    TSubstValues Values;
    std::vector<std::string> Addresses;
    // Counts the lines that hold text but no usable address. Blank lines are skipped without being
    // counted, and a range has nothing to drop.
    int Dropped;
  };
  const auto list = [](S type, std::string text) { return TSubstValues{type, std::move(text), "", ""}; };
  const std::vector<Case> cases{
      {"range across octets",
       {S::stRange, "", "192.168.1.254", "192.168.2.1"},
       {"192.168.1.254", "192.168.1.255", "192.168.2.0", "192.168.2.1"},
       0},
      {"range to the broadcast address",
       {S::stRange, "", "255.255.255.254", "255.255.255.255"},
       {"255.255.255.254", "255.255.255.255"},
       0},
      // The same MAC twice, in two spellings, makes two rules; the words between are dropped.
      {"MACs",
       list(S::stHWList, "00-11-22-aa-bb-cc\nnot a mac at all\n00:11:22:AA:BB:CC\r\n\n  001122aabbcd  "),
       {"001122AABBCC", "001122AABBCC", "001122AABBCD"},
       1},
      {"MAC of ten digits and one with dots", list(S::stHWList, "00:11:22:aa:bb\n0011.22aa.bbcc"), {}, 2},
      {"IPv4",
       list(S::stIPv4List, " 10.0.0.7 \r\n0.0.0.0\n255.255.255.255\n010.0.0.1\n10.0.0.7\n10.0.0.256\n::1"),
       {"10.0.0.7", "10.0.0.7"},
       5},
      {"IPv6",
       list(S::stIPv6List, "FE80::0001\n2001:db8:0:0:0:0:0:1\n1:2:3:4:5:6:7:8\ncafe\n1:2:3\n::\nfe80::1 2\n10.0.0.1"),
       {"fe80::1", "2001:db8::1", "1:2:3:4:5:6:7:8"},
       5},
      {"nothing chosen", list(S::stNone, "10.0.0.1"), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TAddressList built = BuildAddressList(c.Values);
    EXPECT_EQ(built.Addresses, c.Addresses);
    EXPECT_EQ(built.Dropped, c.Dropped);
  }

  // The largest range the check lets through, built whole. First and last are looked at to show
  // that neither end is lost.
  const TAddressList full = BuildAddressList({S::stRange, "", "10.0.0.0", "10.0.3.255"});
  ASSERT_EQ(full.Addresses.size(), 1024u);
  EXPECT_EQ(full.Addresses.front(), "10.0.0.0");
  EXPECT_EQ(full.Addresses.back(), "10.0.3.255");

  // No dropped lines give an empty text, so there is no sentence about zero lines. One and several
  // differ in noun and verb: "line holds ... is" against "lines hold ... are".
  EXPECT_EQ(DroppedLinesText(0, S::stHWList), "");
  EXPECT_EQ(DroppedLinesText(1, S::stHWList), "1 line holds no MAC address and is left out");
  EXPECT_EQ(DroppedLinesText(3, S::stIPv6List), "3 lines hold no IPv6 address and are left out");
  // The argument of BatchSides tells whether the listed addresses are destinations: false names
  // the source side in the text, true the destination side. Other is the opposite side, the one
  // that takes the base address.
  EXPECT_EQ(PreviewCountText(12, BatchSides(false)), "12 rules will be created with the following source address and port");
  EXPECT_EQ(PreviewCountText(1, BatchSides(true)), "1 rule will be created with the following destination address and port");
  EXPECT_EQ(BatchSides(true).Other, "Source");
}

// The values of a run through the pages: 10000 bytes/s, IPv4 TCP on adapter 3, to port 80 of a
// server.
TBatchValues OfficeValues() {
  // The tests below change single members of this set. SubstPort goes with the listed addresses,
  // BaseAddr and BasePort with the opposite side.
  TBatchValues v;
  v.BaseName = "Office";
  v.Direction = Common::TRuleDirection::rdOut;
  // In order: the combined flag, the unit, the rate as typed, and the quota ID, which stays 0
  // while the rate is given as a value.
  v.Rate = {true, TRateUnit::ruBytes, "10000", 0};
  v.Protocol = P::rpIPv4TCP;
  v.AdapterID = 3;
  v.Type = S::stRange;
  v.SubstPort = {TPortKind::pkAny, false, ""};
  v.BaseAddr.Kind = TAddrKind::akIPv4;
  v.BaseAddr.Value = "192.0.2.10";
  // The second member becomes the port's inverted flag. The blank after the comma is there on
  // purpose: the built rule must read "80,443".
  v.BasePort = {TPortKind::pkSpecific, true, "80, 443"};
  return v;
}

TEST(BatchRules, OnePerAddressOnItsSide) {
  TGUIQuotaList quotas;
  auto quota = std::make_unique<TGUIQuotaItem>();
  quota->SetID(4);
  quota->SetName("Daily");
  // The quota's initial rate differs from the 10000 typed in OfficeValues, so the quota rule
  // further down shows by its 5000 that the rate came from here.
  quota->InitialRate().SetAsString("5000");
  quotas.Add(std::move(quota));

  // Sources from a range; the server and its ports on the destination side.
  TBatchValues v = OfficeValues();
  // The addresses are passed in as ready strings. The builder takes their kind from v.Type, not
  // from the text, so the two must agree.
  TBatchRules rules = BuildBatchRules(v, {"10.0.0.1", "10.0.0.2"}, quotas);
  ASSERT_EQ(rules.size(), 2u);
  for (size_t i = 0; i < rules.size(); ++i) {
    const TGUIRuleItem& r = *rules[i];
    SCOPED_TRACE(r.Name());
    // Names are the base name, a blank and a number that starts at 1, so index 0 becomes "Office
    // 1".
    EXPECT_EQ(r.Name(), "Office " + std::to_string(i + 1));
    EXPECT_EQ(r.ID(), 0u);
    EXPECT_TRUE(r.Enabled());
    EXPECT_EQ(r.Direction(), Common::TRuleDirection::rdOut);
    EXPECT_TRUE(r.Combined());
    EXPECT_EQ(r.RateType(), Common::TRuleRateType::rtValue);
    EXPECT_EQ(r.RateValue().GetAsString(), "10000");
    EXPECT_EQ(r.Protocol(), P::rpIPv4TCP);
    EXPECT_EQ(r.AdapterID(), 3u);
    EXPECT_EQ(r.SrcAddr().AddrType(), TRuleAddrType::atSingleIPv4);
    EXPECT_EQ(r.SrcAddr().AsString(), i == 0 ? "10.0.0.1" : "10.0.0.2");
    EXPECT_EQ(r.SrcPort().PortType(), Common::TRulePortType::ptAny);
    EXPECT_EQ(r.DstAddr().AsString(), "192.0.2.10");
    EXPECT_EQ(r.DstPort().AsString(), "80,443");
    EXPECT_TRUE(r.DstPort().Inverted());
    EXPECT_FALSE(r.Scheduled());
    EXPECT_FALSE(r.Mapped());
    // A new rule of the editor's: penalties prepared, none on.
    EXPECT_EQ(r.TimePenalty().Threshold(), 60u);
    EXPECT_FALSE(r.TimePenalty().Enabled());
  }

  // MACs as destinations with a port of theirs; a quota, a schedule and a mapping with its ports.
  v.Type = S::stHWList;
  // From here v keeps whatever isn't set again, such as the name and direction. This flag swaps
  // the sides: the listed addresses and SubstPort now land in the destination, the base address
  // and port in the source.
  v.AddressesAreDestination = true;
  v.Protocol = P::rpIPv6UDP;
  // With the quota unit the typed rate stays empty and the ID selects the quota. It must be in the
  // list passed to the builder, whose entry 4 supplies the rule's rate of 5000.
  v.Rate = {false, TRateUnit::ruQuota, "", 4};
  v.SubstPort = {TPortKind::pkSpecific, false, "53"};
  // A default address and port must come out as "any" on the source side, not as leftovers of the
  // server used above.
  v.BaseAddr = {};
  v.BasePort = {};
  v.Schedule = {true, 8};
  v.Mapping = {true, 9};
  v.MappingPort = {TPortKind::pkSpecific, false, "8080"};
  rules = BuildBatchRules(v, {"001122AABBCC"}, quotas);
  ASSERT_EQ(rules.size(), 1u);
  const TGUIRuleItem& r = *rules[0];
  EXPECT_EQ(r.Name(), "Office 1");
  EXPECT_EQ(r.RateType(), Common::TRuleRateType::rtQuota);
  EXPECT_EQ(r.QuotaID(), 4u);
  EXPECT_EQ(r.RateValue().GetAsString(), "5000");
  EXPECT_EQ(r.DstAddr().AddrType(), TRuleAddrType::atSingleHW);
  EXPECT_EQ(r.DstAddr().ToString(), "00:11:22:AA:BB:CC");
  EXPECT_EQ(r.DstPort().AsString(), "53");
  EXPECT_EQ(r.SrcAddr().AddrType(), TRuleAddrType::atAny);
  EXPECT_EQ(r.SrcPort().PortType(), Common::TRulePortType::ptAny);
  EXPECT_TRUE(r.Scheduled());
  EXPECT_EQ(r.ScheduleID(), 8u);
  EXPECT_TRUE(r.Mapped());
  EXPECT_EQ(r.MappingID(), 9u);
  EXPECT_EQ(r.MappingPort().AsString(), "8080");

  // An unchecked reference leaves its ID alone even when one is chosen.
  v.Schedule = {false, 8};
  // The type has to change together with the address text: under stHWList the IPv6 string below
  // would be taken for a MAC address.
  v.Type = S::stIPv6List;
  rules = BuildBatchRules(v, {"2001:db8::1"}, quotas);
  EXPECT_FALSE(rules[0]->Scheduled());
  EXPECT_EQ(rules[0]->ScheduleID(), 0u);
  EXPECT_EQ(rules[0]->DstAddr().AddrType(), TRuleAddrType::atSingleIPv6);
  EXPECT_EQ(rules[0]->DstAddr().AsString(), "2001:db8::1");

  EXPECT_TRUE(BuildBatchRules(v, {}, quotas).empty());
  // The index counts from 0 and the text from 1, so index 10 is shown as rule 11.
  EXPECT_EQ(ProgressText(10, 40), "Creating rule 11 of 40");
  // Progress is shown for the first rule of a run, whatever its index, and then at multiples of
  // ten. Index 7 shows here because a resumed run begins with it.
  for (auto [index, first, shown] : std::vector<std::tuple<int, bool, bool>>{
           {0, true, true}, {1, false, false}, {10, false, true}, {20, false, true}, {7, true, true}})
    EXPECT_EQ(ShowsProgressAt(index, first), shown) << index;
}

// ---- against an engine ----

std::vector<std::string> EngineRuleNames(TCtrl& ctrl) {
  // Fetches before reading, so the names come from the engine and not from an older cache of the
  // same controller. The list keeps the engine's order, which the tests compare.
  ctrl.FetchRules();
  std::vector<std::string> names;
  for (const auto& rule : ctrl.Rules()) names.push_back(rule->Name());
  return names;
}

// The count becomes the last octet of the range's end, so it must stay within 255. The quota list
// can be empty because OfficeValues gives its rate as a value.
TBatchRules RangeRules(const std::string& baseName, int count) {
  TBatchValues v = OfficeValues();
  v.BaseName = baseName;
  TGUIQuotaList quotas;
  return BuildBatchRules(v, BuildAddressList({S::stRange, "", "10.0.0.1", "10.0.0." + std::to_string(count)}).Addresses,
                         quotas);
}

TEST(BatchApply, SendsEveryRuleInOrderAfterTheEnginesOwn) {
  EngineProcess engine;
  TGUIRuleItem existing;
  existing.SetName("existing");
  engine.AddItem(TXMLCommand::XmlAddRule, existing);
  TCtrl ctrl;
  ctrl.Client().SetHost(engine.Host());
  ctrl.FetchAll();

  TBatchApply apply(ctrl);
  apply.SetRules(RangeRules("PC", 12));
  std::vector<int> shown;
  // The callback runs for each rule, and ShowsProgressAt thins the calls out. Of the indexes 0 to
  // 11 that leaves 0, as the first, and 10.
  apply.OnProgress = [&](int index, int, bool first) {
    if (ShowsProgressAt(index, first)) shown.push_back(index);
  };
  apply.Apply();
  EXPECT_TRUE(apply.Done());
  EXPECT_EQ(apply.Added(), 12);
  EXPECT_EQ(shown, (std::vector<int>{0, 10}));
  const std::vector<std::string> names = EngineRuleNames(ctrl);
  ASSERT_EQ(names.size(), 13u);
  EXPECT_EQ(names.front(), "existing");
  // Index 0 is the rule that was there before, so the batch's numbers and the list's indexes match
  // without an offset.
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(names[size_t(i)], "PC " + std::to_string(i));
  const TGUIRuleItem* last = ctrl.Rules()[ctrl.Rules().Count() - 1];
  EXPECT_EQ(last->SrcAddr().AsString(), "10.0.0.12");
  EXPECT_EQ(last->DstPort().AsString(), "80,443");

  // Everything sent: a second Apply sends nothing.
  apply.Apply();
  // 13 is still the one existing rule plus 12. A resend would have made it 25.
  EXPECT_EQ(EngineRuleNames(ctrl).size(), 13u);
}

TEST(BatchApply, AFailureHalfwayResumesWithTheRefusedRule) {
  EngineProcess engine;
  // Gives the limited login either the single right to add rules or none, so the engine can be
  // made to refuse in the middle of a batch without being stopped.
  const auto rights = [](bool add) {
    return add ? Common::LimitedEnabledBit(TLimitedEnabled::leRuleAdd) : Common::TLimitedEnabledSet{0};
  };
  engine.SetPasswords("full", "limited", rights(true));
  TCtrl ctrl;
  ctrl.Client().SetHost(engine.Host());
  ctrl.Client().SetPassword("limited");
  ctrl.FetchAll();

  TBatchApply apply(ctrl);
  apply.SetRules(RangeRules("PC", 5));
  std::vector<int> firsts;
  apply.OnProgress = [&](int index, int, bool first) {
    // Records where each run begins. The size also limits the withdrawal below to the first run:
    // on the resume index 2 comes first again, the size is then 2, and the right stays in place.
    if (first) firsts.push_back(index);
    // The right to add rules goes away before the third rule.
    if (index == 2 && firsts.size() == 1) engine.SetPasswords("full", "limited", rights(false));
  };
  EXPECT_ANY_THROW(apply.Apply());
  // Indexes 0 and 1 went through, and the third rule was announced to the callback but refused. It
  // isn't counted, so the next run starts with it.
  EXPECT_EQ(apply.Sent(), 2);
  EXPECT_FALSE(apply.Done());

  // A second controller with the full password reads the engine's list, so the check doesn't
  // depend on the limited session whose rights are being changed.
  TCtrl full;
  full.Client().SetHost(engine.Host());
  full.Client().SetPassword("full");
  EXPECT_EQ(EngineRuleNames(full), (std::vector<std::string>{"PC 1", "PC 2"}));

  // Going back and forth without a change keeps what was sent.
  apply.SetRules(RangeRules("PC", 5));
  // RangeRules built new objects, so SetRules must have compared the rules' contents to see that
  // the list is the same and keep the position.
  EXPECT_EQ(apply.Sent(), 2);

  engine.SetPasswords("full", "limited", rights(true));
  apply.Apply();
  EXPECT_TRUE(apply.Done());
  EXPECT_EQ(apply.Added(), 5);
  // One first call for each run: index 0 for the one that failed and index 2 for the resume.
  EXPECT_EQ(firsts, (std::vector<int>{0, 2}));
  EXPECT_EQ(EngineRuleNames(full), (std::vector<std::string>{"PC 1", "PC 2", "PC 3", "PC 4", "PC 5"}));

  // A changed list is new: all of it goes, beside what the earlier one added.
  apply.SetRules(RangeRules("Lab", 2));
  // The other base name is enough to make the list a different one, and the position goes back to
  // the start.
  EXPECT_EQ(apply.Sent(), 0);
  apply.Apply();
  // Added runs on over both lists, 5 + 2, while Sent belongs to the current list.
  EXPECT_EQ(apply.Added(), 7);
  EXPECT_EQ(EngineRuleNames(full).size(), 7u);
}

}  // namespace
}  // namespace GUI
