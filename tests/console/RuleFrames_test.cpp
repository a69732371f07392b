/*
 * Exercises the checks and conversions that stand behind the rule frames as plain functions on
 * value structs. A check returns an optional failure made of a field number, a kind and a message,
 * and Describe flattens it so that one comparison covers all three. Save functions write typed
 * values into the rule's own records and Load functions read them back; the tests run them as
 * pairs to pin what is normalised on the way. Rate checks and saves also need the quota list,
 * where a quota rate is found by its ID. The last test talks to a running engine process through a
 * TCtrl whose host must be set first.
 */
#include "console/RuleFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/DPIGroups.h"
#include "common/Types.h"
#include "console/Ctrl.h"
#include "console/Types.h"
#include "console/Validator.h"
#include "support/EngineProcess.h"

namespace GUI {
namespace {

using Common::TRuleAddrType;
using Common::TRuleProtocol;
using P = TRuleProtocol;
using K = TAddrKind;
using F = TAddrField;

// Needed stands for an input that was left out, and its message names the thing to enter; Refused
// stands for an input that is wrong, and its message is a sentence to show. RaiseCheck turns the
// first into EValueNeeded and the second into EInputError.
constexpr TCheckKind Needed = TCheckKind::ckValueNeeded;
constexpr TCheckKind Refused = TCheckKind::ckInputError;

// Gives texts such as "needed 0: Quota Name", so a failed comparison shows kind, field and message
// at once. A kind other than Needed is printed as "refused", so a new kind would need its own word
// here to be told apart.
std::string Describe(const TCheckResult& r) {
  if (!r) return "accepted";
  return std::string(r->Kind == Needed ? "needed " : "refused ") + std::to_string(r->Field) + ": " + r->Message;
}

// ---- address condition ----

const char* const LocalHostProtocol =
    "For localhost an IPv4 or IPv6 protocol must be used. Choose another address type or change the protocol";
// The protocol texts are compared in full, so a change of wording in the checks has to be repeated
// here.
const char* const IPv4Protocol =
    "For an IPv4 address an IPv4 protocol must be used. Choose another address type or change the protocol";
const char* const IPv6Protocol =
    "For an IPv6 address an IPv6 protocol must be used. Choose another address type or change the protocol";
const char* const GroupProtocol =
    "For an address group an IPv4 or IPv6 protocol must be used. Choose another address type or change the "
    "protocol";
const char* const HWProtocol =
    "For a MAC address an IPv4 or IPv6 protocol must be used. Choose another address type or change the protocol";
// Expected on the domain edit (afDomain), while the other protocol texts are expected on the kind
// (afKind).
const char* const DomainProtocol =
    "For a domain name an IPv4 or IPv6 protocol must be used. Choose another address type or change the protocol";

// Rows that expect a protocol failure carry a valid value, and rows that expect a value failure
// use a fitting protocol or switch the protocol check off. A failure can therefore have one cause
// per row, and a new row should keep to that.
TEST(AddrFrameCheck, ProtocolThenValueOfTheChosenKind) {
  struct Case {
    const char* Name;
    TAddrValues Values;
    TRuleProtocol Protocol;
    bool AnyProtocol;
    TCheckResult Expected;
  };
  // The outer braces build the optional and the inner ones the failure inside it, in the order
  // field, kind, message. The field is cast because the failure stores it as a plain int.
  const auto needed = [](F field, const char* m) { return TCheckResult{{int(field), Needed, m}}; };
  const auto refused = [](F field, const char* m) { return TCheckResult{{int(field), Refused, m}}; };
  // Single addresses fill the value and leave both ends empty; ranges leave the value empty and
  // fill from and to. Group and domain have members of their own, which are set on the result
  // afterwards.
  const auto v = [](K kind, const char* value = "", const char* from = "", const char* to = "") {
    TAddrValues values;
    values.Kind = kind;
    values.Value = value;
    values.From = from;
    values.To = to;
    return values;
  };
  // GroupID keeps its default here, which the "group not chosen" row expects to count as no
  // choice.
  TAddrValues group = v(K::akGroup);
  TAddrValues groupChosen = group;
  groupChosen.GroupID = 4;
  TAddrValues domain = v(K::akDomainName);
  TAddrValues domainTyped = domain;
  domainTyped.Domain = "example.org";
  // Blanks alone must give the same "needed" answer as an empty domain, not a refusal.
  TAddrValues domainBlank = domain;
  domainBlank.Domain = "   ";

  const std::vector<Case> cases{
      {"any with ARP", v(K::akAny), P::rpARP, false, std::nullopt},
      {"local host with ARP", v(K::akLocalHost), P::rpARP, false, refused(F::afKind, LocalHostProtocol)},
      {"local host with any protocol", v(K::akLocalHost), P::rpAny, false, refused(F::afKind, LocalHostProtocol)},
      {"local host with IPv6", v(K::akLocalHost), P::rpIPv6TCP, false, std::nullopt},
      {"IPv4 with IPv6 TCP", v(K::akIPv4, "10.0.0.1"), P::rpIPv6TCP, false, refused(F::afKind, IPv4Protocol)},
      {"IPv4 with protocol Any", v(K::akIPv4, "10.0.0.1"), P::rpAny, false, refused(F::afKind, IPv4Protocol)},
      {"IPv4 range with PPPoE", v(K::akIPv4Range, "", "10.0.0.1", "10.0.0.9"), P::rpPPPPoE, false,
       refused(F::afKind, IPv4Protocol)},
      {"IPv6 with IPv4", v(K::akIPv6, "fe80::1"), P::rpIPv4Based, false, refused(F::afKind, IPv6Protocol)},
      {"IPv6 range with any", v(K::akIPv6Range, "", "::1", "::2"), P::rpAny, false,
       refused(F::afKind, IPv6Protocol)},
      {"group with ARP", groupChosen, P::rpARP, false, refused(F::afKind, GroupProtocol)},
      {"MAC with PPPoE", v(K::akHW, "00:11:22:33:44:55"), P::rpPPPPoE, false, refused(F::afKind, HWProtocol)},
      {"domain with ARP: the domain edit", domainTyped, P::rpARP, false, refused(F::afDomain, DomainProtocol)},
      // The group entry editor takes any kind whatever the protocol, and checks only the value.
      {"any protocol: IPv4 under ARP", v(K::akIPv4, "10.0.0.1"), P::rpARP, true, std::nullopt},
      {"any protocol: value still checked", v(K::akIPv4, ""), P::rpARP, true, needed(F::afValue, "IPv4 address")},

      {"IPv4 given", v(K::akIPv4, "192.168.1.10"), P::rpIPv4TCP, false, std::nullopt},
      {"IPv4 empty", v(K::akIPv4, ""), P::rpIPv4TCP, false, needed(F::afValue, "IPv4 address")},
      {"IPv4 0.0.0.0 counts as empty", v(K::akIPv4, "0.0.0.0"), P::rpIPv4TCP, false,
       needed(F::afValue, "IPv4 address")},
      {"IPv4 broadcast is an address", v(K::akIPv4, "255.255.255.255"), P::rpIPv4Based, false, std::nullopt},
      {"IPv4 garbage", v(K::akIPv4, "10.0.0.x"), P::rpIPv4Based, false, refused(F::afValue, "Incorrect IPv4 address")},

      {"IPv6 given", v(K::akIPv6, "2001:db8::1"), P::rpIPv6UDP, false, std::nullopt},
      {"IPv6 empty", v(K::akIPv6, ""), P::rpIPv6UDP, false, refused(F::afValue, "Incorrect IPv6 address")},
      {"IPv6 malformed", v(K::akIPv6, "1:2:3:4:5:6:7:8:9"), P::rpIPv6UDP, false,
       refused(F::afValue, "Incorrect IPv6 address")},

      {"IPv4 range", v(K::akIPv4Range, "", "10.0.0.1", "10.0.0.9"), P::rpIPv4Based, false, std::nullopt},
      {"IPv4 range without from", v(K::akIPv4Range, "", "", "10.0.0.9"), P::rpIPv4Based, false,
       needed(F::afFrom, "IPv4 from address")},
      {"IPv4 range without to", v(K::akIPv4Range, "", "10.0.0.1", "0.0.0.0"), P::rpIPv4Based, false,
       needed(F::afTo, "IPv4 to address")},
      {"IPv4 range equal ends", v(K::akIPv4Range, "", "10.0.0.1", "10.0.0.1"), P::rpIPv4Based, false,
       refused(F::afFrom, "From must be less than to")},
      {"IPv4 range reversed", v(K::akIPv4Range, "", "10.0.0.9", "10.0.0.1"), P::rpIPv4Based, false,
       refused(F::afFrom, "From must be less than to")},
      // Compared as unsigned numbers in host order: 128.0.0.0 lies above 127.255.255.255, and the
      // low byte is the least significant.
      {"IPv4 range across the sign bit", v(K::akIPv4Range, "", "127.255.255.255", "128.0.0.0"), P::rpIPv4Based,
       false, std::nullopt},
      {"IPv4 range by the first octet", v(K::akIPv4Range, "", "10.0.0.255", "11.0.0.1"), P::rpIPv4Based, false,
       std::nullopt},

      {"IPv6 range", v(K::akIPv6Range, "", "2001:db8::1", "2001:db8::ff"), P::rpIPv6Based, false, std::nullopt},
      {"IPv6 range bad from", v(K::akIPv6Range, "", "2001:db8::g", "2001:db8::ff"), P::rpIPv6Based, false,
       refused(F::afFrom, "Incorrect IPv6 from address")},
      {"IPv6 range bad to", v(K::akIPv6Range, "", "2001:db8::1", ""), P::rpIPv6Based, false,
       refused(F::afTo, "Incorrect IPv6 to address")},
      {"IPv6 range equal ends", v(K::akIPv6Range, "", "2001:db8::1", "2001:db8:0::1"), P::rpIPv6Based, false,
       refused(F::afFrom, "From must be less than to")},
      {"IPv6 range high half decides", v(K::akIPv6Range, "", "2001:db8::ffff", "2001:db9::1"), P::rpIPv6Based,
       false, std::nullopt},
      {"IPv6 range reversed by the high half", v(K::akIPv6Range, "", "2001:db9::1", "2001:db8::ffff"),
       P::rpIPv6Based, false, refused(F::afFrom, "From must be less than to")},

      {"MAC with colons", v(K::akHW, "00:1A:2B:3C:4D:5E"), P::rpIPv4Based, false, std::nullopt},
      {"MAC with dashes", v(K::akHW, "00-1A-2B-3C-4D-5E"), P::rpIPv6Based, false, std::nullopt},
      {"MAC too short", v(K::akHW, "00:1A:2B:3C:4D"), P::rpIPv4Based, false,
       refused(F::afValue, "Incorrect MAC address")},
      {"MAC empty", v(K::akHW, ""), P::rpIPv4Based, false, refused(F::afValue, "Incorrect MAC address")},

      {"group chosen", groupChosen, P::rpIPv4Based, false, std::nullopt},
      {"group not chosen", group, P::rpIPv4Based, false, needed(F::afGroup, "Group Name")},
      {"domain typed", domainTyped, P::rpIPv6TCP, false, std::nullopt},
      {"domain empty", domain, P::rpIPv4TCP, false, needed(F::afDomain, "Domain name")},
      {"domain blanks only", domainBlank, P::rpIPv4TCP, false, needed(F::afDomain, "Domain name")},
  };
  // The row's name is printed with a failure, and EXPECT lets the remaining rows run.
  for (const Case& c : cases)
    EXPECT_EQ(Describe(CheckAddr(c.Values, c.Protocol, c.AnyProtocol)), Describe(c.Expected)) << c.Name;
}

// Protocols that fix no IP version, here Any and ARP, leave just the first kind available. An IPv4
// protocol switches off entries 5 and 6 of the list, an IPv6 one entries 3 and 4, and the rest
// stay on.
TEST(AddrFrameCheck, KindsDrawnAvailableByProtocol) {
  struct Case {
    TRuleProtocol Protocol;
    std::vector<bool> Available;  // in list order
  };
  for (const Case& c : std::vector<Case>{
           {P::rpAny, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
           {P::rpARP, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
           {P::rpIPv4GRE, {1, 1, 1, 1, 1, 0, 0, 1, 1}},
           {P::rpIPv6Based, {1, 1, 1, 0, 0, 1, 1, 1, 1}},
       }) {
    // Each row must hold AddrKindCount flags, nine as written, because operator[] on a vector
    // checks no range. A new kind needs a new column in every row.
    for (int i = 0; i < AddrKindCount; ++i) {
      // The cast relies on a kind's numeric value being its place in the list, the same assumption
      // that indexes AddrKindTexts.
      EXPECT_EQ(IsAddrKindAvailable(static_cast<K>(i), c.Protocol, false), c.Available[size_t(i)])
          << AddrKindTexts()[size_t(i)] << " under protocol " << int(c.Protocol);
      // With the last argument true the protocol no longer matters, so even the rows full of zeros
      // must answer true here.
      EXPECT_TRUE(IsAddrKindAvailable(static_cast<K>(i), c.Protocol, true));
    }
  }
  EXPECT_EQ(AddrKindTexts().size(), size_t(AddrKindCount));
  // Two spot checks, one per direction of the mapping; SaveThenLoadEveryKind takes all nine kinds
  // there and back.
  EXPECT_EQ(AddrTypeOfKind(K::akHW), TRuleAddrType::atSingleHW);
  EXPECT_EQ(AddrKindOfType(TRuleAddrType::atRangeIPv6), K::akIPv6Range);
}

// Loaded differs from Typed where saving normalises. The IPv6 text 2001:DB8:0::1 comes back as
// 2001:db8::1, the MAC is stored as twelve digits and shown in upper case with colons, and the
// domain loses its outer blanks.
TEST(AddrFrameValues, SaveThenLoadEveryKind) {
  struct Case {
    TAddrValues Typed;
    TAddrValues Loaded;  // what the frame shows when the saved address is loaded again
    std::string Stored;  // AsString of the saved address
  };
  const auto v = [](K kind, bool inverted, std::string value, std::string from = {}, std::string to = {}) {
    TAddrValues values;
    values.Kind = kind;
    values.Inverted = inverted;
    values.Value = std::move(value);
    values.From = std::move(from);
    values.To = std::move(to);
    return values;
  };
  // An inverted group must come back unchanged: its ID is stored as the text "12" and the
  // inversion is kept beside it.
  TAddrValues group = v(K::akGroup, true, "");
  group.GroupID = 12;
  TAddrValues domain = v(K::akDomainName, false, "");
  domain.Domain = " mail.example.org ";
  TAddrValues domainLoaded = domain;
  domainLoaded.Domain = "mail.example.org";
  for (const Case& c : std::vector<Case>{
           {v(K::akAny, true, ""), v(K::akAny, false, ""), ""},  // "Any" is never inverted
           {v(K::akLocalHost, true, ""), v(K::akLocalHost, true, ""), ""},
           {v(K::akIPv4, false, "10.1.2.3"), v(K::akIPv4, false, "10.1.2.3"), "10.1.2.3"},
           {v(K::akIPv4Range, true, "", "10.0.0.1", "10.0.0.200"), v(K::akIPv4Range, true, "", "10.0.0.1", "10.0.0.200"),
            "10.0.0.1,10.0.0.200"},
           {v(K::akIPv6, false, "2001:DB8:0::1"), v(K::akIPv6, false, "2001:db8::1"), "2001:db8::1"},
           {v(K::akIPv6Range, false, "", "fe80::1", "fe80::9"), v(K::akIPv6Range, false, "", "fe80::1", "fe80::9"),
            "fe80::1,fe80::9"},
           {v(K::akHW, false, "00-1a-2b-3c-4d-5e"), v(K::akHW, false, "00:1A:2B:3C:4D:5E"), "001A2B3C4D5E"},
           {group, group, "12"},
           {domain, domainLoaded, "mail.example.org"},
       }) {
    // A new record for each row, because a save leaves the values of other kinds in place and a
    // shared record would carry them into the next row.
    Common::TRuleAddr addr;
    SaveAddr(c.Typed, addr);
    // Type and stored text are checked before loading, so an error in saving is not hidden by a
    // matching error in loading.
    EXPECT_EQ(addr.AddrType(), AddrTypeOfKind(c.Typed.Kind)) << AddrKindTexts()[size_t(c.Typed.Kind)];
    EXPECT_EQ(addr.AsString(), c.Stored) << AddrKindTexts()[size_t(c.Typed.Kind)];
    EXPECT_EQ(LoadAddr(addr), c.Loaded) << AddrKindTexts()[size_t(c.Typed.Kind)];
  }
}

TEST(AddrFrameValues, AnotherKindsValueSurvivesASave) {
  // Saving an IPv4 address over a group address keeps the group ID, as the record does for a type
  // change: switching back later finds the group again.
  Common::TRuleAddr addr;
  TAddrValues group;
  group.Kind = K::akGroup;
  group.GroupID = 7;
  // The first save puts the group ID into the record that the second save then turns into an IPv4
  // address.
  SaveAddr(group, addr);
  TAddrValues single;
  single.Kind = K::akIPv4;
  single.Value = "10.0.0.1";
  SaveAddr(single, addr);
  // AsString follows the current address type and gives the IPv4 text, so the group ID that was
  // kept has to be read through GetGroupID.
  EXPECT_EQ(addr.GetGroupID(), 7u);
  EXPECT_EQ(addr.AsString(), "10.0.0.1");
}

// ---- port condition ----

TEST(PortFrameCheck, ProtocolTextAndGrammar) {
  using PF = TPortField;
  // Inversion is not part of a row, since the loop below passes false for it throughout.
  struct Case {
    TPortKind Kind;
    const char* Text;
    TRuleProtocol Protocol;
    TCheckResult Expected;
  };
  const auto needed = [](PF f, const char* m) { return TCheckResult{{int(f), Needed, m}}; };
  const auto refused = [](PF f, const char* m) { return TCheckResult{{int(f), Refused, m}}; };
  // Expected for ICMP, for plain IPv4 and for protocol Any alike: a protocol that merely could
  // carry TCP or UDP is not enough for a port condition.
  const char* const NoPorts = "For a specific port(s) TCP or UDP must be used";
  // The limits of a port are 0 and 65535, both accepted, with 65536 the first value refused. A
  // text of blanks counts as nothing entered, and a range running backwards, 90-80, is refused on
  // the text.
  const std::vector<Case> cases{
      {TPortKind::pkAny, "", P::rpARP, std::nullopt},
      {TPortKind::pkAny, "garbage", P::rpIPv4ICMP, std::nullopt},  // "Any" keeps no text
      {TPortKind::pkSpecific, "80", P::rpIPv4ICMP, refused(PF::pfKind, NoPorts)},
      {TPortKind::pkSpecific, "80", P::rpIPv4Based, refused(PF::pfKind, NoPorts)},
      {TPortKind::pkSpecific, "80", P::rpAny, refused(PF::pfKind, NoPorts)},
      {TPortKind::pkSpecific, "", P::rpIPv4TCP, needed(PF::pfText, "at least one port")},
      {TPortKind::pkSpecific, "  ", P::rpIPv6UDP, needed(PF::pfText, "at least one port")},
      {TPortKind::pkSpecific, "21, 80, 8000-8080", P::rpIPv4TCPUDP, std::nullopt},
      {TPortKind::pkSpecific, "0,65535", P::rpIPv6TCPUDP, std::nullopt},
      {TPortKind::pkSpecific, "65536", P::rpIPv4UDP, refused(PF::pfText, "65536 is out of range")},
      {TPortKind::pkSpecific, "90-80", P::rpIPv6TCP, refused(PF::pfText, "in ranges from must be less than to")},
  };
  for (const Case& c : cases) {
    TPortValues values{c.Kind, false, c.Text};
    EXPECT_EQ(Describe(CheckPort(values, c.Protocol)), Describe(c.Expected)) << c.Text;
  }
  // A text that is no number at all is refused on the edit with the parser's own reason.
  const TCheckResult word = CheckPort({TPortKind::pkSpecific, false, "http"}, P::rpIPv4TCP);
  // ASSERT rather than EXPECT, because the lines after it dereference the optional.
  ASSERT_TRUE(word);
  EXPECT_EQ(word->Field, int(PF::pfText));
  EXPECT_EQ(word->Kind, Refused);
  // Just the typed word is looked for, which leaves the rest of the sentence to the parser.
  EXPECT_NE(word->Message.find("http"), std::string::npos) << word->Message;
}

// Saving also orders the entries: " 8080 - 8082 ,21,  80 " is stored as "21,80,8080-8082". The
// frame then shows the sorted list, not the text as it was typed.
TEST(PortFrameValues, StoredWithoutBlanksShownWithOne) {
  Common::TRulePort port;
  SavePort({TPortKind::pkSpecific, true, " 8080 - 8082 ,21,  80 "}, port);
  EXPECT_EQ(port.AsString(), "21,80,8080-8082");
  EXPECT_TRUE(port.Inverted());
  EXPECT_EQ(LoadPort(port), (TPortValues{TPortKind::pkSpecific, true, "21, 80, 8080-8082"}));

  // Saved over the same record, so this also proves that the earlier ports and the earlier
  // inversion are cleared. Both the text "21" and the inverted flag handed in with pkAny are
  // dropped.
  SavePort({TPortKind::pkAny, true, "21"}, port);
  EXPECT_EQ(port.PortType(), Common::TRulePortType::ptAny);
  EXPECT_EQ(port.AsString(), "");
  EXPECT_FALSE(port.Inverted());
  EXPECT_EQ(LoadPort(port), (TPortValues{TPortKind::pkAny, false, ""}));
}

// ---- protocol ----

TEST(ProtocolFrame, OneTextPerMemberAndTheIPOnlyGreyEntries) {
  // LastMember takes a value just to know the enum; members count from zero, hence the 1 added.
  // The test stops here on a mismatch because the lines below index the texts by enumerator.
  ASSERT_EQ(ProtocolTexts().size(), size_t(Common::LastMember(P{})) + 1);
  EXPECT_EQ(ProtocolTexts()[size_t(P::rpIPv6TCPUDP)], "IPv6 TCP/UDP");
  EXPECT_EQ(ProtocolTexts()[size_t(P::rpARP)], "ARP");
  // Collects over all protocols, so a new one that turns out grey shows up as an extra entry. The
  // expected names stand in enumerator order.
  std::vector<std::string> grey;
  for (size_t i = 0; i < ProtocolTexts().size(); ++i)
    if (IsProtocolGreyForIPOnly(static_cast<P>(i))) grey.push_back(ProtocolTexts()[i]);
  EXPECT_EQ(grey, (std::vector<std::string>{"Any", "PPPoE", "ARP"}));
}

// ---- rate limit ----

class RateFrame : public ::testing::Test {
protected:
  // One quota without a numeric rate and one with it, so that the checks can tell an accepted
  // quota that is numeric (6) from one that is not (5).
  void SetUp() override {
    AddQuota(5, "Daily", "Unlimited");
    AddQuota(6, "Capped", "4000:2000");
  }
  // The list takes ownership of the quota, so everything is set before the move. The rate text is
  // one figure, two figures joined by a colon, or a word such as "Unlimited".
  void AddQuota(uint32_t id, const char* name, const char* initial) {
    auto quota = std::make_unique<TGUIQuotaItem>();
    quota->SetID(id);
    quota->SetName(name);
    quota->InitialRate().SetAsString(initial);
    Quotas.Add(std::move(quota));
  }
  // Handed to both CheckRate and SaveRate. GoogleTest builds a new fixture for each test, so a
  // change in one does not reach the next.
  TGUIQuotaList Quotas;
};

// The minimum holds for each figure of a pair, whichever side it stands on. Bits are measured by
// what they come to in bytes: 2400 / 8 = 300 passes, while 2399 / 8 gives 299 with the remainder
// dropped and is refused. Below 8 bits nothing would be left, and that case has a message of its
// own.
TEST_F(RateFrame, BytesBitsAndQuotaChecks) {
  struct Case {
    TRateUnit Unit;
    const char* Text;
    uint32_t QuotaID;
    TCheckResult Expected;
    bool Numeric;  // when accepted
  };
  const char* const Minimum = "Minimum rate limit is 300 bytes/s (2400 bits/s)";
  const auto refused = [](const std::string& m) { return TCheckResult{{0, Refused, m}}; };
  // Quota ID 0 and an ID that the list does not hold give the same "needed" answer. "blocked" and
  // "Blocked" are both accepted, and the words, unlike figures, count as not numeric.
  const std::vector<Case> cases{
      {TRateUnit::ruBytes, "300", 0, std::nullopt, true},
      {TRateUnit::ruBytes, "299", 0, refused(Minimum), false},
      {TRateUnit::ruBytes, "5000:299", 0, refused(Minimum), false},
      {TRateUnit::ruBytes, "299:5000", 0, refused(Minimum), false},
      {TRateUnit::ruBytes, "Unlimited", 0, std::nullopt, false},
      {TRateUnit::ruBytes, "blocked", 0, std::nullopt, false},
      {TRateUnit::ruBytes, " 1000 ", 0, std::nullopt, true},
      {TRateUnit::ruBytes, "0", 0, refused("Value(s) must be greater than zero"), false},
      {TRateUnit::ruBytes, "-1", 0, refused("Value(s) must be greater than zero"), false},
      {TRateUnit::ruBytes, "fast", 0, refused("'fast' is not a valid integer value"), false},
      {TRateUnit::ruBits, "2400", 0, std::nullopt, true},
      {TRateUnit::ruBits, "2399", 0, refused(Minimum), false},
      {TRateUnit::ruBits, "8000:2400", 0, std::nullopt, true},
      {TRateUnit::ruBits, "Unlimited", 0, std::nullopt, false},
      {TRateUnit::ruBits, "Blocked", 0, std::nullopt, false},
      {TRateUnit::ruBits, "7", 0, refused("Bit rate must be at least 8 bit/s"), false},
      {TRateUnit::ruQuota, "", 6, std::nullopt, true},
      {TRateUnit::ruQuota, "", 5, std::nullopt, false},
      {TRateUnit::ruQuota, "", 0, TCheckResult{{0, Needed, "Quota Name"}}, false},
      {TRateUnit::ruQuota, "", 99, TCheckResult{{0, Needed, "Quota Name"}}, false},  // deleted meanwhile
  };
  for (const Case& c : cases) {
    TRateValues values;
    values.Unit = c.Unit;
    values.Text = c.Text;
    values.QuotaID = c.QuotaID;
    // Starts as the opposite of what is expected, so a CheckRate that accepts the input without
    // writing the flag fails the row.
    bool numeric = !c.Numeric;
    EXPECT_EQ(Describe(CheckRate(values, Quotas, &numeric)), Describe(c.Expected)) << c.Text << " " << c.QuotaID;
    // For refused input the flag has no promised value and is not looked at.
    if (!c.Expected) {
      EXPECT_EQ(numeric, c.Numeric) << c.Text << " " << c.QuotaID;
    }
  }
}

// One rule goes through every save in turn, so each save must overwrite what the one before it
// left. The figures in the rule are bytes whatever the unit typed; the unit comes back in when the
// rate is loaded for display.
TEST_F(RateFrame, SavedInBytesAndLoadedInTheSettingsUnit) {
  Common::TCommonRuleItem rule;
  TRateValues bits;
  bits.Unit = TRateUnit::ruBits;
  bits.Text = "2400";
  bits.Combined = true;
  bits.QuotaID = 6;  // left over from an earlier choice: not a quota rate
  SaveRate(bits, Quotas, rule);
  // 2400 bits / 8 = 300 bytes.
  EXPECT_EQ(rule.RateValue().GetAsString(), "300");
  EXPECT_EQ(rule.RateType(), Common::TRuleRateType::rtValue);
  EXPECT_EQ(rule.QuotaID(), 0u);
  EXPECT_TRUE(rule.Combined());

  // Bits are divided by 8 with the remainder dropped.
  bits.Text = "8007:4000";
  // 8007 / 8 = 1000 with 7 left over, and 4000 / 8 = 500. Loading multiplies by 8 again and shows
  // 8000:4000, so the 7 odd bits are gone for good.
  SaveRate(bits, Quotas, rule);
  EXPECT_EQ(rule.RateValue().GetAsString(), "1000:500");
  EXPECT_EQ(LoadRate(rule, Common::TRateDisplay::rdBitsPerSec).Text, "8000:4000");
  EXPECT_EQ(LoadRate(rule, Common::TRateDisplay::rdBitsPerSec).Unit, TRateUnit::ruBits);
  EXPECT_EQ(LoadRate(rule, Common::TRateDisplay::rdBytesPerSec).Text, "1000:500");
  EXPECT_EQ(LoadRate(rule, Common::TRateDisplay::rdBytesPerSec).Unit, TRateUnit::ruBytes);

  TRateValues quota;
  quota.Unit = TRateUnit::ruQuota;
  quota.QuotaID = 6;
  SaveRate(quota, Quotas, rule);
  EXPECT_EQ(rule.RateType(), Common::TRuleRateType::rtQuota);
  EXPECT_EQ(rule.QuotaID(), 6u);
  EXPECT_EQ(rule.RateValue().GetAsString(), "4000:2000");  // a copy of the quota's initial rate
  // The bits saved earlier had set the flag; these values leave it at its default, and the save
  // must write that too.
  EXPECT_FALSE(rule.Combined());
  // A quota rate stays a quota rate on loading, whichever display unit is asked for.
  const TRateValues loaded = LoadRate(rule, Common::TRateDisplay::rdBitsPerSec);
  EXPECT_EQ(loaded.Unit, TRateUnit::ruQuota);
  EXPECT_EQ(loaded.QuotaID, 6u);

  TRateValues bytes;
  bytes.Unit = TRateUnit::ruBytes;
  bytes.Text = "Blocked";
  SaveRate(bytes, Quotas, rule);
  // Blocked is a state and not a figure, so it reads the same when loaded in bits.
  EXPECT_TRUE(rule.RateValue().IsBlocked());
  EXPECT_EQ(LoadRate(rule, Common::TRateDisplay::rdBitsPerSec).Text, "Blocked");

  // The two words are put in front of the given list, which keeps its own order.
  EXPECT_EQ(RateChoices({"1000", "2000:500"}), (std::vector<std::string>{"Unlimited", "Blocked", "1000", "2000:500"}));
}

// ---- interface, penalties, throttle, references ----

TEST(InterfaceFrame, AllInterfacesFirstWhenAllowed) {
  // ID 0 stands for all interfaces. With that entry in front the adapters shift down by one, so ID
  // 8 is found at 2; without it ID 0 is in no entry and the answer is -1.
  const TItemNames adapters{{"eth0", 3}, {"wlan0", 8}};
  EXPECT_EQ(InterfaceEntries(adapters, true), (TItemNames{{"All interfaces", 0}, {"eth0", 3}, {"wlan0", 8}}));
  EXPECT_EQ(InterfaceEntries(adapters, false), adapters);
  EXPECT_EQ(IndexOfID(InterfaceEntries(adapters, true), 8), 2);
  EXPECT_EQ(IndexOfID(adapters, 0), -1);
}

// Exactly 100 still reads as a throttle; the throttle label shows 101 as the first value that
// boosts.
TEST(PenaltyFrames, LabelsFollowTheReduction) {
  EXPECT_EQ(PenaltyReductionLabel(80), "Throttle to, %");
  EXPECT_EQ(PenaltyReductionLabel(100), "Throttle to, %");
  EXPECT_EQ(PenaltyReductionLabel(150), "Boost to, %");
  EXPECT_EQ(ThrottleReduceLabel(100), "Throttle everything to (% of rate limit)");
  EXPECT_EQ(ThrottleReduceLabel(101), "Boost everything to (% of rate limit)");
  EXPECT_EQ(PenaltyCheckText("time"), "Enable time penalty");
}

TEST(PenaltyFrames, ThrottleCategoriesInListOrderCheckedByMask) {
  const auto& groups = Common::DPIGroupList();
  Common::TWideThrottle throttle;
  // Combines the masks of two categories that are not neighbours, so a mix-up of place and mask
  // would show. The list must hold at least twelve groups for index 11.
  throttle.SetDPIMask(groups[1].mask | groups[11].mask);
  const std::vector<TThrottleCategory> categories = ThrottleCategories(throttle);
  // The loop indexes both lists with one counter, so their lengths have to agree before it runs.
  ASSERT_EQ(categories.size(), size_t(Common::DPIGroupCount));
  for (size_t i = 0; i < categories.size(); ++i) {
    EXPECT_EQ(categories[i].Name, groups[i].name);
    EXPECT_EQ(categories[i].Mask, groups[i].mask);
    EXPECT_EQ(categories[i].Checked, i == 1 || i == 11) << i;
  }
}

// The first member tells whether the box is checked and the second holds the chosen ID, with 0 for
// none. The caption passed in becomes the message, and an unchecked box passes without a choice.
TEST(ReferenceFrame, CheckedBoxNeedsAChoice) {
  EXPECT_EQ(Describe(CheckReference({true, 0}, "Schedule")), Describe(TCheckResult{{0, Needed, "Schedule"}}));
  EXPECT_FALSE(CheckReference({true, 4}, "Schedule"));
  EXPECT_FALSE(CheckReference({false, 0}, "Mapping"));
}

// ---- failures as exceptions ----

TEST(CheckFailure, RaisedAsTheKindItNames) {
  // An empty result must throw nothing, so callers can pass a check's result straight on without
  // testing it.
  EXPECT_NO_THROW(RaiseCheck(std::nullopt, nullptr));
  try {
    RaiseCheck(TCheckFailure{0, Needed, "Group Name"}, nullptr);
    // Reached when nothing was thrown. An exception of another type passes the catch below and
    // fails the test as well.
    FAIL();
  } catch (const EValueNeeded& e) {
    EXPECT_STREQ(e.what(), "Group Name");
  }
  try {
    RaiseCheck(TCheckFailure{0, Refused, "Incorrect MAC address"}, nullptr);
    FAIL();
  } catch (const EInputError& e) {
    EXPECT_STREQ(e.what(), "Incorrect MAC address");
  }
}

// ---- MAC address lookup ----

TEST(HWLookupAnswer, NoNeighbourIsNoAddress) {
  // Twelve hex digits in either case come back in upper case with colons. Zeros, an empty text and
  // a text that is no MAC all end as no address, so a caller has one case to handle.
  EXPECT_EQ(HWLookupAnswerText("001A2B3C4D5E"), std::optional<std::string>("00:1A:2B:3C:4D:5E"));
  EXPECT_EQ(HWLookupAnswerText("001a2b3c4d5e"), std::optional<std::string>("00:1A:2B:3C:4D:5E"));
  EXPECT_EQ(HWLookupAnswerText("000000000000"), std::nullopt);
  EXPECT_EQ(HWLookupAnswerText(""), std::nullopt);
  EXPECT_EQ(HWLookupAnswerText("not a mac"), std::nullopt);
  // The wording is left open, but the address that was looked up must be in it.
  EXPECT_NE(HWLookupNotFoundText("10.0.0.5").find("10.0.0.5"), std::string::npos);
}

TEST(HWLookupAnswer, ThroughTheEngineNoNeighbourAndABadAddress) {
  // Declared before the controller, so it is destroyed after it and is still running while the
  // controller is in use.
  TestSupport::EngineProcess engine;
  TCtrl ctrl;
  ctrl.Client().SetHost(engine.Host());
  // Built from ctrl, which stays in scope for both calls below.
  const THWLookup lookup = ControllerHWLookup(ctrl);
  // A documentation address: no host answers for it, and the engine says so with zeros.
  const std::string answer = lookup("198.51.100.77");
  EXPECT_EQ(answer, "000000000000");
  EXPECT_EQ(HWLookupAnswerText(answer), std::nullopt);
  // A refusal of the engine reaches the caller, which shows it as an error.
  EXPECT_THROW(lookup("not-an-address"), Common::ESoftException);
}

}  // namespace
}  // namespace GUI
