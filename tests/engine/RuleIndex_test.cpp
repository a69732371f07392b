/*
 * Checks that searching the rules by index, and through the match cache, gives the same rule and
 * stream as scanning the list. The first test fills the list with random rules, draws frames from
 * the same small pools and compares the searches for each frame. It repeats this with the same
 * frames after rules are added, moved, edited, switched and deleted, and after the list is built
 * anew. The second test puts one hand-made rule at a time behind six that match nothing and
 * expects a fixed answer. Both use a fixture that holds the engine, the random generator, and the
 * group, local address and learnt name that rules can refer to.
 */
#include "engine/RuleIndex.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/Timer.h"
#include "engine/AddrMatch.h"
#include "engine/DPI.h"
#include "engine/Frame.h"
#include "engine/Groups.h"
#include "engine/Rules.h"
#include "support/FrameBuilder.h"
#include "support/Payloads.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TGroupAddrItem;
using Common::TRuleAddr;
using Common::TRuleAddrType;
using Common::TRuleDirection;
using Common::TRuleIPHeadMatchKind;
using Common::TRulePort;
using Common::TRulePortType;
using Common::TRuleProtocol;
using TestSupport::Bytes;
using TestSupport::CategoryMask;
using TestSupport::FrameBuilder;
using TRuleSearch = TCoreRuleList::TRuleSearch;

namespace {

constexpr uint8_t DNSProtocol = 5;  // in "Net Management"

// The pools rules and frames draw from, small enough that rules match often.
const char* const V4[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.9", "10.0.0.200", "198.51.100.7",
                          "198.51.100.8", "192.0.2.1", "192.0.2.254", "0.0.0.0", "255.255.255.255"};
const char* const V6[] = {"2001:db8::1", "2001:db8::2", "2001:db8::ff", "2001:db8:1::1", "::", "fe80::1",
                          "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
const char* const V4Ranges[] = {"10.0.0.1,10.0.0.9",  "10.0.0.0,10.0.0.255", "10.0.0.3,10.0.0.3",
                                "198.51.100.0,198.51.100.7", "0.0.0.0,255.255.255.255", "10.0.0.9,10.0.0.200",
                                "192.0.2.254,255.255.255.255"};
const char* const V6Ranges[] = {"2001:db8::,2001:db8::ff", "2001:db8::2,2001:db8:1::1", "::,::",
                                "fe80::,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
// The same three addresses appear as bytes in RandomFrame. Change both together, or rules that
// name a MAC stop meeting frames that carry it.
const char* const Macs[] = {"02000000000A", "02000000000B", "02000000000C"};
// Chosen around the edges of the texts below: 1000 is the last port of "0-1000" and the first of
// "1000-1001", 1001 is just past the former, and 0 is the one port that "1-65535" leaves out.
const uint16_t Ports[] = {53, 80, 443, 1000, 1001, 40000, 40001, 65535, 0};
const char* const PortTexts[] = {"53", "80", "443", "80,443", "1000-1001", "40000-40001", "0-1000", "65535", "1-65535"};
const char* const Domains[] = {"example.org", "example.net"};

TLearntNameMatch FakeNames(const TIPAddr& addr, const Common::TDomainName& domain) {
  if (addr != TIPAddr::Create("198.51.100.7")) return TLearntNameMatch::nmNoName;
  Common::TDomainName name;
  name.SetAsString("www.example.org");
  return name.IsSubdomainOf(domain) ? TLearntNameMatch::nmAtOrBelow : TLearntNameMatch::nmElsewhere;
}

// A frame as the packet thread hands it to the search, and a fresh copy of its parsed record for
// every search (the record keeps inspection's verdict once asked).
struct TOffered {
  Platform::INTERMEDIATE_BUFFER Buffer;
  TParsedFrame Parsed{};
  TParsedFrame Fresh() const { return Parsed; }
};

// Both tests draw from the one generator and name rules from the one counter, so adding or
// removing a draw changes every rule and frame that comes after it.
class RuleIndexTest : public testing::Test {
protected:
  void SetUp() override {
    {
      TLockGuard<TCoreLocalAddrList> guard(Engine->LocalAddrs());
      Engine->LocalAddrs().assign({TIPAddr::Create("10.0.0.1")});
    }
    Engine->Matcher().SetLearntNameLookup(&FakeNames);
    TDPIEngine::TProtocolSet all;
    all.set();
    Engine->DPI()->SetEnabledProtocols(all);
    auto group = std::make_unique<TCoreGroupItem>();
    group->SetID(7);
    group->SetName("G7");
    auto entry = std::make_unique<TGroupAddrItem>();
    entry->SetAddrType(TRuleAddrType::atRangeIPv4);
    entry->SetAsString("198.51.100.0,198.51.100.255");
    group->Items().Add(std::move(entry));
    TLockGuard<TCoreGroupList> guard(Engine->Groups());
    Engine->Groups().Add(std::move(group));
  }
  void TearDown() override {
    // The rules go before the groups, since some of them name group 7.
    List.Clear();
    Engine->Groups().Clear();
    Engine->Matcher().SetLearntNameLookup(nullptr);
    TLockGuard<TCoreLocalAddrList> guard(Engine->LocalAddrs());
    Engine->LocalAddrs().clear();
  }

  template <class T, size_t N>
  const T& Pick(const T (&pool)[N]) {
    // The distribution includes both its bounds, hence N - 1 for the last element. N comes from
    // the array type, so a pool can grow without a change here.
    return pool[std::uniform_int_distribution<size_t>(0, N - 1)(Random)];
  }
  // Draws 0 to 99, so Chance(8) is true for 0 to 7, Chance(0) never and Chance(100) always.
  bool Chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(Random) < percent; }

  void RandomAddr(TRuleAddr& addr) {
    // Twenty equal shares set the mix: 6 single IPv4, 2 single IPv6, 3 IPv4 ranges, 1 each for
    // IPv6 range, MAC, local host, group and domain, and the 4 left over (16 to 19) for any
    // address.
    const int kind = std::uniform_int_distribution<int>(0, 19)(Random);
    switch (kind) {
      case 0: case 1: case 2: case 3: case 4: case 5:
        addr.SetAddrType(TRuleAddrType::atSingleIPv4), addr.SetAsString(Pick(V4));
        break;
      case 6: case 7:
        addr.SetAddrType(TRuleAddrType::atSingleIPv6), addr.SetAsString(Pick(V6));
        break;
      case 8: case 9: case 10:
        addr.SetAddrType(TRuleAddrType::atRangeIPv4), addr.SetAsString(Pick(V4Ranges));
        break;
      case 11:
        addr.SetAddrType(TRuleAddrType::atRangeIPv6), addr.SetAsString(Pick(V6Ranges));
        break;
      case 12:
        addr.SetAddrType(TRuleAddrType::atSingleHW), addr.SetAsString(Pick(Macs));
        break;
      case 13:
        addr.SetAddrType(TRuleAddrType::atLocalHost);
        break;
      case 14:
        addr.SetAddrType(TRuleAddrType::atGroup), addr.SetAsString("7");
        break;
      case 15:
        addr.SetAddrType(TRuleAddrType::atDomainName), addr.SetAsString(Pick(Domains));
        break;
      default:
        addr.SetAddrType(TRuleAddrType::atAny);
        break;
    }
    // Set on every call, not only when true, because the edit phase calls this on rules already in
    // the list and an old inversion must not linger.
    addr.SetInverted(Chance(8));
  }
  void RandomPort(TRulePort& port) {
    if (Chance(60)) {
      port.SetPortType(TRulePortType::ptAny);
    } else {
      port.SetPortType(TRulePortType::ptSpecific);
      port.SetAsString(Pick(PortTexts));
    }
    port.SetInverted(Chance(8));
  }
  // A rule of any kind; most name an address or a port, as a table of many rules does.
  std::unique_ptr<TCoreRuleItem> RandomRule() {
    auto r = std::make_unique<TCoreRuleItem>();
    r->SetName("R" + std::to_string(++Named));
    r->SetEnabled(Chance(92));
    r->SetDirection(static_cast<TRuleDirection>(std::uniform_int_distribution<int>(0, 2)(Random)));
    // Frames come from adapter 1 or 2, so a rule that names one of them meets about half of the
    // frames.
    r->SetAdapterID(Chance(80) ? 0 : std::uniform_int_distribution<uint32_t>(1, 2)(Random));
    r->SetProtocol(Chance(50) ? TRuleProtocol::rpAny
                              : static_cast<TRuleProtocol>(std::uniform_int_distribution<int>(0, 16)(Random)));
    RandomAddr(r->SrcAddr());
    RandomAddr(r->DstAddr());
    RandomPort(r->SrcPort());
    RandomPort(r->DstPort());
    // Both addresses come out as "any" in about 4% of rules (0.2 x 0.2). Nine in ten of those get
    // a single source instead, which leaves about 6 in 1500. With many more, a few rules could
    // take most frames and the rest of the list would hardly be tried. The inversion drawn earlier
    // stays.
    if (r->SrcAddr().AddrType() == TRuleAddrType::atAny && r->DstAddr().AddrType() == TRuleAddrType::atAny &&
        Chance(90)) {
      // Few rules take every sender.
      r->SrcAddr().SetAddrType(TRuleAddrType::atSingleIPv4);
      r->SrcAddr().SetAsString(Pick(V4));
    }
    // The two values are ones that frames carry: 64 is the TTL of frames with an even source port,
    // and 6 is the upper six bits of traffic class 0x18 (0x18 >> 2).
    if (Chance(5)) {
      r->IPHeadMatch().SetKind(static_cast<TRuleIPHeadMatchKind>(std::uniform_int_distribution<int>(1, 3)(Random)));
      r->IPHeadMatch().SetValue(Chance(50) ? 64 : 6);
    }
    if (Chance(4)) {
      r->HWAddrMatch().SetKind(Common::TRuleHWAddrMatchKind::mkEnabled);
      r->HWAddrMatch().SetValue(General::THWAddr::Create(Pick(Macs)));
    }
    if (Chance(5)) r->SetDPIMask(CategoryMask("Net Management"));
    if (Chance(3)) r->RateValue().SetAsString("Suspended");
    if (Chance(10)) r->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    return r;
  }

  TOffered RandomFrame() {
    FrameBuilder b;
    const TestSupport::Mac macs[] = {{0x02, 0, 0, 0, 0, 0x0A}, {0x02, 0, 0, 0, 0, 0x0B}, {0x02, 0, 0, 0, 0, 0x0C}};
    b.Macs(Pick(macs), Pick(macs));
    // One frame in ten is not IP (ARP or PPPoE), two are IPv6 (UDP or ICMPv6) and seven are IPv4:
    // three TCP, three UDP and one with no usable ports. A non-IP frame ignores the addresses and
    // ports drawn below.
    const int kind = std::uniform_int_distribution<int>(0, 9)(Random);
    // Some senders no rule names.
    const std::string v4 = Chance(25) ? "203.0.113." + std::to_string(Chance(50) ? 1 : 2) : Pick(V4);
    // No IPv6 pool entry or range holds this sender: 2001:db8:ff::1 lies above 2001:db8:1::1,
    // where the middle range ends. The IPv4 strangers above are still inside the range that covers
    // all addresses.
    const std::string v6 = Chance(25) ? "2001:db8:ff::1" : Pick(V6);
    const uint16_t sport = Pick(Ports), dport = Pick(Ports);
    // The fields the match cache's key leaves out follow from the key, as they do within a flow.
    const uint8_t ttl = sport % 2 == 0 ? 64 : 32;
    if (kind == 0) {
      b.EtherType(Chance(50) ? 0x0806 : 0x8864).PayloadSize(28);
    } else if (kind <= 2) {
      b.IPv6(v6, Pick(V6)).Ttl(ttl).TrafficClass(dport % 2 == 0 ? 0x18 : 0);
      if (kind == 1) b.Udp(sport, dport); else b.Protocol(58).PayloadSize(8);
    } else {
      b.IPv4(v4, Pick(V4)).Ttl(ttl).TrafficClass(dport % 2 == 0 ? 0x18 : 0);
      if (kind <= 5) b.Tcp(sport, dport);
      else if (kind <= 8) b.Udp(sport, dport);
      else b.Protocol(Chance(50) ? 1 : 6).PayloadSize(8);  // ICMP, or TCP too short for ports
    }
    TOffered o;
    o.Buffer = TestSupport::ToBuffer(b.Build(), Chance(50) ? Platform::DirectionReceived : Platform::DirectionSent);
    // Parsing comes first, as the adapter and the verdict are written into the record it fills,
    // and the key below is taken from that record.
    ParseFrame(o.Parsed, o.Buffer);
    o.Parsed.AdapterID = Chance(50) ? 1 : 2;
    // Inspection's verdict is given, as the flow's own would be: the same for every frame of the key.
    // Some flows are still undecided.
    const uint32_t key = TCoreRuleCache::Key(TFrameKey::Of(o.Parsed));
    // The key's remainder by 3 picks the verdict. Key 7 leaves 1: DNS, final. Key 8 leaves 2:
    // protocol 0, final. Key 9 leaves 0: protocol 0 and known but not final, the undecided flow.
    o.Parsed.DPIProtocol = key % 3 == 1 ? DNSProtocol : 0;
    o.Parsed.DPIState = static_cast<uint8_t>(TDPIEngine::DPIStateKnown | (key % 3 != 0 ? TDPIEngine::DPIStateFinal : 0));
    return o;
  }

  // Every frame finds by the index the rule and stream the scan finds, and the cached search finds
  // it too (twice: the second from the cache, also when the answer is "no rule").
  // Every frame finds by the index the rule and stream the scan finds, and the cached search finds
  // it too (twice: the second from the cache, also when the answer is "no rule"). Gives the number
  // of frames no rule takes.
  int ExpectAgreement(const std::vector<TOffered>& frames, const char* phase) {
    SCOPED_TRACE(phase);
    // Held over the whole loop, so the answers compared for a frame come from one state of the
    // list.
    TLockGuard<TCoreRuleList> guard(List);
    int differing = 0, missed = 0;
    std::set<int32_t> found;
    for (size_t f = 0; f < frames.size(); ++f) {
      const TOffered& o = frames[f];
      TCoreRuleStreamItem* byScan = nullptr;
      TCoreRuleStreamItem* byIndex = nullptr;
      TParsedFrame frame = o.Fresh();
      const int32_t scan = List.MatchUncached(Engine.Thread(), frame, o.Buffer, byScan, TRuleSearch::rsScan);
      frame = o.Fresh();
      const int32_t index = List.MatchUncached(Engine.Thread(), frame, o.Buffer, byIndex, TRuleSearch::rsIndex);
      for (int n = 0; n < 2; ++n) {
        TCoreRuleStreamItem* cached = nullptr;
        frame = o.Fresh();
        const int32_t answer = List.FindRule(Engine.Thread(), frame, o.Buffer, cached);
        // The streams are compared only when a rule was found; with a negative answer the pointer
        // carries no meaning here.
        if (answer != scan || (answer >= 0 && cached != byScan)) {
          // Only the first five differences of a phase are printed, but all are counted. One frame
          // can add up to three: two from the cached searches and one from the index.
          if (++differing <= 5) ADD_FAILURE() << "frame " << f << ": cached search " << answer << ", scan " << scan;
        }
      }
      if (index != scan || (scan >= 0 && byIndex != byScan)) {
        if (++differing <= 5) ADD_FAILURE() << "frame " << f << ": index " << index << ", scan " << scan;
      }
      // "No rule" goes in too, as one entry. The check below asks for more than 50 different
      // answers, or more than a quarter of the rules when the list is shorter than 200: 1530 rules
      // give min(50, 382) = 50, so 51 are enough.
      found.insert(scan);
      missed += scan < 0;
    }
    EXPECT_EQ(differing, 0);
    // Frames find rules all over the list, not only the first few.
    EXPECT_GT(found.size(), std::min<size_t>(50, static_cast<size_t>(List.Count()) / 4));
    return missed;
  }

  TestSupport::TestEngine Engine{"pw-ruleindex", {.Inspection = true}};
  // Bound to the engine's own list, so Engine must be declared before it.
  TCoreRuleList& List = Engine->Rules();
  // The fixed seed makes a failing frame number come up again on the next run. GoogleTest builds a
  // new fixture for each test, so each starts from this seed.
  std::mt19937 Random{20261218};
  int Named = 0;
};

}  // namespace

TEST_F(RuleIndexTest, TheIndexFindsTheScansRuleAlsoAfterEveryKindOfEdit) {
  constexpr int Rules = 1500;
  constexpr int Frames = 3000;
  for (int i = 0; i < Rules; ++i) List.AddObject(RandomRule());
  ASSERT_EQ(List.Count(), Rules);
  std::vector<TOffered> frames;
  // Drawn once and used in every phase. An answer or a filing left over from before an edit then
  // shows up as a difference from the scan.
  for (int i = 0; i < Frames; ++i) frames.push_back(RandomFrame());
  {
    // Every way of filing a rule is in use.
    TLockGuard<TCoreRuleList> guard(List);
    const TCoreRuleIndex::TCounts counts = List.RuleIndex().Counts();
    EXPECT_GT(counts.Exact, 0u);
    EXPECT_GT(counts.Range, 0u);
    EXPECT_GT(counts.Port, 0u);
    EXPECT_GT(counts.Others, 0u);
  }
  ExpectAgreement(frames, "as loaded");

  // Rules that match a lot join at the front, in the middle and at the end.
  for (int i = 0; i < 30; ++i) {
    auto rule = RandomRule();
    // Undoes the single source RandomRule may have put in, so that these rules reach many frames.
    rule->SrcAddr().SetAddrType(TRuleAddrType::atAny);
    rule->SetEnabled(true);
    rule->RateValue().SetAsString("1000");
    const uint32_t id = List.AddObject(std::move(rule))->ID();
    // The count includes the rule just added, so the target can be that rule itself.
    const int32_t to = std::uniform_int_distribution<int32_t>(0, List.Count() - 1)(Random);
    List.MoveRule(id, List[to]->ID());
  }
  ExpectAgreement(frames, "added");

  for (int i = 0; i < 60; ++i) {
    const int32_t from = std::uniform_int_distribution<int32_t>(0, List.Count() - 1)(Random);
    const int32_t to = std::uniform_int_distribution<int32_t>(0, List.Count() - 1)(Random);
    List.MoveRule(List[from]->ID(), List[to]->ID());
  }
  ExpectAgreement(frames, "moved");

  {
    // Edited in place and written, as switching all rules does.
    TLockGuard<TCoreRuleList> guard(List);
    TCoreRuleList::TItemArray edited;
    // Draws can repeat: 200 out of 1530 rules give about 13 repeated pairs, so UpdateRows may be
    // handed the same rule twice. The pointers stay good because no rule is added or deleted in
    // this block.
    for (int i = 0; i < 200; ++i) {
      TCoreRuleItem& rule = *List[std::uniform_int_distribution<int32_t>(0, List.Count() - 1)(Random)];
      RandomAddr(rule.SrcAddr());
      RandomAddr(rule.DstAddr());
      RandomPort(rule.DstPort());
      rule.SetProtocol(Chance(50) ? TRuleProtocol::rpAny : TRuleProtocol::rpIPv4TCPUDP);
      rule.SetDirection(static_cast<TRuleDirection>(std::uniform_int_distribution<int>(0, 2)(Random)));
      edited.push_back(&rule);
    }
    // One call for the whole batch, after the last setter and before the next comparison.
    List.UpdateRows(edited);
  }
  ExpectAgreement(frames, "edited");

  {
    // Switched off and on in memory, as the schedules do, telling the cache.
    TLockGuard<TCoreRuleList> guard(List);
    // Flips about 306 of the 1530 rules, in both directions, since some were off from the start.
    // Unlike the edit above, no UpdateRows follows.
    for (int i = 0; i < List.Count(); ++i)
      if (Chance(20)) List[i]->SetEnabled(!List[i]->Enabled());
    List.MatchCache().RulesSwitched();
  }
  ExpectAgreement(frames, "switched");

  // The position is drawn anew each time because the list shrinks with every deletion, from 1530
  // rules to 1130.
  for (int i = 0; i < 400; ++i)
    List.DeleteObject(List[std::uniform_int_distribution<int32_t>(0, List.Count() - 1)(Random)]->ID());
  ExpectAgreement(frames, "deleted");

  // Down to a list the cache does not stand in front of, and back.
  List.DeleteAll();
  // Stops at exactly RuleThreshold rules; the 100 added afterwards take the list past that edge.
  for (int i = 0; i < TCoreRuleCache::RuleThreshold; ++i) List.AddObject(RandomRule());
  ExpectAgreement(frames, "few");
  // Frames / 10 is 300, so at least 301 of the 3000 frames must go without a rule in the
  // comparison below.
  for (int i = 0; i < 100; ++i) List.AddObject(RandomRule());
  // Where many frames find no rule, the cache holds that answer too.
  EXPECT_GT(ExpectAgreement(frames, "grown again"), Frames / 10);
}

// The cases the random table meets only by luck.
TEST_F(RuleIndexTest, EdgesOfFiling) {
  // Runs the setup before the rule is added, so it enters the list with its final fields, and
  // returns the ID needed to delete it again.
  const auto rule = [&](const std::function<void(TCoreRuleItem&)>& setup) {
    auto r = std::make_unique<TCoreRuleItem>();
    r->SetName("R" + std::to_string(++Named));
    r->SetEnabled(true);
    setup(*r);
    return List.AddObject(std::move(r))->ID();
  };
  // Needs both conditions. The source turns away the TCP frames below, none of which comes from
  // 192.0.2.99. The protocol turns away the ARP and ICMP frames, which matters because a frame
  // without addresses passes an address condition.
  const auto never = [](TCoreRuleItem& r) {
    r.SetProtocol(TRuleProtocol::rpIPv4TCP);
    r.SrcAddr().SetAddrType(TRuleAddrType::atSingleIPv4);
    r.SrcAddr().SetAsString("192.0.2.99");
  };
  // These take positions 0 to 5, so the rule under test lands at 6, the answer expected below.
  // Change the two together.
  for (int i = 0; i < 6; ++i) rule(never);
  struct TCase {
    const char* what;
    std::function<void(TCoreRuleItem&)> rule;
    Bytes frame;
    bool matches;
  };
  const TCase cases[] = {
      {"both directions, filed by its source, taken back", [](TCoreRuleItem& r) {
         r.SetDirection(TRuleDirection::rdAny);
         r.SrcAddr().SetAddrType(TRuleAddrType::atSingleIPv4), r.SrcAddr().SetAsString("10.0.0.1");
       }, FrameBuilder().IPv4("198.51.100.7", "10.0.0.1").Tcp(80, 40000).Build(), true},
      {"both directions, filed by its source port, taken back", [](TCoreRuleItem& r) {
         r.SetDirection(TRuleDirection::rdAny);
         r.SrcPort().SetPortType(TRulePortType::ptSpecific), r.SrcPort().SetAsString("40000");
       }, FrameBuilder().IPv4("198.51.100.7", "10.0.0.1").Tcp(80, 40000).Build(), true},
      {"filed by ports, frame without ports", [](TCoreRuleItem& r) {
         // ICMP has no ports, and the rule is still expected to match: a port condition does not
         // turn away a frame without ports. Looking only under the frame's ports would miss it.
         r.DstPort().SetPortType(TRulePortType::ptSpecific), r.DstPort().SetAsString("80");
       }, FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Protocol(1).PayloadSize(8).Build(), true},
      {"filed by address, frame without addresses", [](TCoreRuleItem& r) {
         r.SrcAddr().SetAddrType(TRuleAddrType::atSingleIPv4), r.SrcAddr().SetAsString("10.0.0.1");
       }, FrameBuilder().EtherType(0x0806).PayloadSize(28).Build(), true},
      {"range up to the last address", [](TCoreRuleItem& r) {
         r.DstAddr().SetAddrType(TRuleAddrType::atRangeIPv4), r.DstAddr().SetAsString("10.0.0.2,255.255.255.255");
       }, FrameBuilder().IPv4("10.0.0.1", "255.255.255.255").Udp(1, 2).Build(), true},
      {"IPv6 range up to the last address", [](TCoreRuleItem& r) {
         // The frame's destination has the same upper 64 bits as the first address, so only the
         // lower half shows that it lies inside the range.
         r.DstAddr().SetAddrType(TRuleAddrType::atRangeIPv6);
         r.DstAddr().SetAsString("2001:db8::1,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
       }, FrameBuilder().IPv6("::1", "2001:db8:0:0:1::").Udp(1, 2).Build(), true},
      {"IPv6 range, just below", [](TCoreRuleItem& r) {
         // The range starts at lower bits 0x10000 and the frame has 0xffff, one below.
         r.DstAddr().SetAddrType(TRuleAddrType::atRangeIPv6);
         r.DstAddr().SetAsString("2001:db8::1:0,2001:db8::2:0");
       }, FrameBuilder().IPv6("::1", "2001:db8::ffff").Udp(1, 2).Build(), false},
      {"reversed range", [](TCoreRuleItem& r) {
         r.DstAddr().SetAddrType(TRuleAddrType::atRangeIPv4), r.DstAddr().SetAsString("10.0.0.9,10.0.0.1");
       }, FrameBuilder().IPv4("10.0.0.1", "10.0.0.5").Udp(1, 2).Build(), false},
      {"inverted single address", [](TCoreRuleItem& r) {
         r.SrcAddr().SetAddrType(TRuleAddrType::atSingleIPv4), r.SrcAddr().SetAsString("10.0.0.9");
         r.SrcAddr().SetInverted(true);
       }, FrameBuilder().IPv4("10.0.0.1", "10.0.0.5").Udp(1, 2).Build(), true},
      {"IPv4 address against an IPv6 frame", [](TCoreRuleItem& r) {
         // Both addresses are all zero bits, so the family has to be part of the comparison.
         r.SrcAddr().SetAddrType(TRuleAddrType::atSingleIPv4), r.SrcAddr().SetAsString("0.0.0.0");
       }, FrameBuilder().IPv6("::", "::1").Udp(1, 2).Build(), false},
      {"port 0", [](TCoreRuleItem& r) {
         // Port 0 is a real value here and must not be taken for "no port".
         r.SrcPort().SetPortType(TRulePortType::ptSpecific), r.SrcPort().SetAsString("0");
       }, FrameBuilder().IPv4("10.0.0.1", "10.0.0.5").Udp(0, 2).Build(), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t id = rule(c.rule);
    TOffered o;
    o.Buffer = TestSupport::ToBuffer(c.frame);
    ParseFrame(o.Parsed, o.Buffer);
    o.Parsed.AdapterID = 1;
    TLockGuard<TCoreRuleList> guard(List);
    TCoreRuleStreamItem* stream = nullptr;
    TParsedFrame frame = o.Fresh();
    // The answer is written down rather than taken from the scan, so a mistake that both searches
    // share would show here.
    EXPECT_EQ(List.MatchUncached(Engine.Thread(), frame, o.Buffer, stream, TRuleSearch::rsScan), c.matches ? 6 : -1);
    frame = o.Fresh();
    EXPECT_EQ(List.MatchUncached(Engine.Thread(), frame, o.Buffer, stream, TRuleSearch::rsIndex), c.matches ? 6 : -1);
    // Frees position 6 for the next case. The checks above are EXPECT, not ASSERT, so a failure
    // still gets here.
    List.DeleteObject(id);
  }
}
