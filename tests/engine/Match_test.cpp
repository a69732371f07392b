#include "engine/Match.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/DPIGroups.h"
#include "engine/AddrMatch.h"
#include "core/DB.h"
#include "engine/DPI.h"
#include "engine/Frame.h"
#include "engine/Groups.h"
#include "engine/Rules.h"
#include "core/Timer.h"
#include "support/FrameBuilder.h"
#include "support/NoMemory.h"
#include "support/EditCommand.h"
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
using TestSupport::DnsQuery;
using TestSupport::FrameBuilder;

namespace {

// ---- frames ----

const TestSupport::Mac ClientMAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
const TestSupport::Mac ServerMAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};

// A parsed frame with its buffer, as the packet threads hand them to the search.
struct TOffered {
  explicit TOffered(const Bytes& frame, uint32_t direction = Platform::DirectionReceived, uint32_t adapter = 1)
      : Buffer(TestSupport::ToBuffer(frame, direction)) {
    ParseFrame(Frame, Buffer);
    Frame.AdapterID = adapter;
  }
  // Inspection's verdict, given to the frame as if inspection had been asked about it already.
  TOffered& Verdict(uint8_t protocol, bool final) {
    Frame.DPIProtocol = protocol;
    Frame.DPIState = static_cast<uint8_t>(TDPIEngine::DPIStateKnown | (final ? TDPIEngine::DPIStateFinal : 0));
    return *this;
  }
  TParsedFrame Frame{};
  Platform::INTERMEDIATE_BUFFER Buffer;
};

// Client 10.0.0.1:40000 to server 198.51.100.7:80, DSCP 46, TTL 64; and the answer.
FrameBuilder ClientToServer() {
  FrameBuilder b;
  b.Macs(ServerMAC, ClientMAC).IPv4("10.0.0.1", "198.51.100.7").TrafficClass(0xB8).Ttl(64).Tcp(40000, 80);
  return b;
}
FrameBuilder ServerToClient() {
  FrameBuilder b;
  b.Macs(ClientMAC, ServerMAC).IPv4("198.51.100.7", "10.0.0.1").TrafficClass(0xB8).Ttl(64).Tcp(80, 40000);
  return b;
}
Bytes NonIP(uint16_t etherType) {
  return FrameBuilder().Macs(ServerMAC, ClientMAC).EtherType(etherType).PayloadSize(28).Build();
}

// A payload no protocol claims; n makes each one different.
Bytes Opaque(int n) { return TestSupport::Opaque(n, 120, TestSupport::OpaqueTag::AtStart); }
FrameBuilder Udp(uint16_t sport, uint16_t dport) {
  FrameBuilder b;
  b.IPv4("10.0.0.1", "10.0.0.53").Udp(sport, dport);
  return b;
}

constexpr uint8_t DNSProtocol = 5;  // in "Net Management"

// ---- rules ----

void SetAddr(TRuleAddr& addr, TRuleAddrType type, const std::string& text, bool inverted = false) {
  addr.SetAddrType(type);
  addr.SetAsString(text);
  addr.SetInverted(inverted);
}
void SetPort(TRulePort& port, const std::string& text, bool inverted = false) {
  port.SetPortType(text.empty() ? TRulePortType::ptAny : TRulePortType::ptSpecific);
  port.SetAsString(text);
  port.SetInverted(inverted);
}

using TRuleSetup = std::function<void(TCoreRuleItem&)>;

// A rule no frame of these tests meets.
void NeverMatches(TCoreRuleItem& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atSingleIPv4, "192.0.2.99"); }

// The learnt names the tests install: 198.51.100.7 is www.example.org.
TLearntNameMatch FakeNames(const TIPAddr& addr, const Common::TDomainName& domain) {
  if (addr != TIPAddr::Create("198.51.100.7")) return TLearntNameMatch::nmNoName;
  Common::TDomainName name;
  name.SetAsString("www.example.org");
  return name.IsSubdomainOf(domain) ? TLearntNameMatch::nmAtOrBelow : TLearntNameMatch::nmElsewhere;
}

// A rule list over a fresh database, a timer stepped by hand, one local address (10.0.0.1), the
// learnt names above and an address group 7 holding 198.51.100.0/24.
class MatchTest : public testing::Test {
protected:
  void SetUp() override {
    {
      General::TSQLiteDBLock lock(Engine->DB());
      Engine->DB().ExecSQL(
          "INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
          "THRESHOLD_IN, THRESHOLD_OUT, PERIOD, COUNT_METHOD) VALUES (3, 'q', 1, 1, 1, 1, 1, 1, 0, 0)");
    }
    Engine->Quotas().Reload();
    {
      TLockGuard<TCoreLocalAddrList> guard(Engine->LocalAddrs());
      Engine->LocalAddrs().assign({TIPAddr::Create("10.0.0.1")});
    }
    Engine->Matcher().SetLearntNameLookup(&FakeNames);
    TDPIEngine::TProtocolSet all;
    all.set();
    Engine->DPI()->SetEnabledProtocols(all);
    Engine->Matcher().ForgetGroupFaultReports();
    AddGroup(7, "198.51.100.0,198.51.100.255");
    List.Reload();
  }
  void TearDown() override {
    EXPECT_EQ(List.LockDepth(), 0);
    EXPECT_EQ(List.MatchCache().LockDepth(), 0);
    List.Clear();
    Engine->Groups().Clear();
    Engine->Matcher().SetLearntNameLookup(nullptr);
    {
      TLockGuard<TCoreLocalAddrList> guard(Engine->LocalAddrs());
      Engine->LocalAddrs().clear();
    }
  }

  void AddGroup(uint32_t id, const std::string& range) {
    auto group = std::make_unique<TCoreGroupItem>();
    group->SetID(id);
    group->SetName("G" + std::to_string(id));
    auto entry = std::make_unique<TGroupAddrItem>();
    entry->SetAddrType(TRuleAddrType::atRangeIPv4);
    entry->SetAsString(range);
    group->Items().Add(std::move(entry));
    TLockGuard<TCoreGroupList> guard(Engine->Groups());
    Engine->Groups().Add(std::move(group));
  }

  // Appends an enabled rule for received frames, changed by setup.
  TCoreRuleItem& AddRule(const TRuleSetup& setup = nullptr) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName("R" + std::to_string(List.Count()));
    rule->SetEnabled(true);
    rule->SetDirection(TRuleDirection::rdIn);
    if (setup) setup(*rule);
    return *List.AddObject(std::move(rule));
  }
  // count rules of which only the last one matches every frame.
  void AddRulesMatchingLast(int count) {
    for (int i = 0; i + 1 < count; ++i) AddRule(NeverMatches);
    AddRule();
  }

  // FindRule as the packet threads call it; Found is the stream it gave.
  int32_t Find(const TOffered& offered) {
    TLockGuard<TCoreRuleList> guard(List);
    Found = nullptr;
    return List.FindRule(Engine.Thread(), offered.Frame, offered.Buffer, Found);
  }
  int32_t Find(const Bytes& frame, uint32_t direction = Platform::DirectionReceived) {
    return Find(TOffered(frame, direction));
  }
  int32_t CacheCount() {
    TLockGuard<TCoreRuleCache> guard(List.MatchCache());
    return List.MatchCache().Count();
  }
  void Step(uint32_t seconds) { Timer.Step(seconds); }

  TestSupport::TestEngine Engine{"pw-match", {.Inspection = true}};
  TestSupport::SteppedTimer& Timer = Engine.Timer();
  TCoreRuleList& List = Engine->Rules();
  TCoreRuleStreamItem* Found = nullptr;
};

}  // namespace

// ---- the conditions of one rule ----

TEST_F(MatchTest, EachConditionOfARule) {
  using A = TRuleAddrType;
  const Bytes forward = ClientToServer().Build();
  const Bytes back = ServerToClient().Build();
  const Bytes v6 = FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").TrafficClass(0x28).Ttl(7).Udp(5000, 53).Build();
  const Bytes arp = NonIP(0x0806);
  struct TCase {
    const char* what;
    TRuleSetup rule;
    Bytes frame;
    bool matches;
    uint32_t direction = Platform::DirectionReceived;
  };
  const TCase cases[] = {
      {"a rule without conditions", nullptr, forward, true},
      {"a disabled rule", [](TCoreRuleItem& r) { r.SetEnabled(false); }, forward, false},
      {"a suspended rule", [](TCoreRuleItem& r) { r.RateValue().SetAsString("Suspended"); }, forward, false},
      {"a blocked rule still matches", [](TCoreRuleItem& r) { r.RateValue().SetAsString("Blocked"); }, forward, true},
      // adapter and direction
      {"the frame's adapter", [](TCoreRuleItem& r) { r.SetAdapterID(1); }, forward, true},
      {"another adapter", [](TCoreRuleItem& r) { r.SetAdapterID(2); }, forward, false},
      {"incoming rule, sent frame", nullptr, forward, false, Platform::DirectionSent},
      {"outgoing rule, sent frame", [](TCoreRuleItem& r) { r.SetDirection(TRuleDirection::rdOut); }, forward, true,
       Platform::DirectionSent},
      {"outgoing rule, received frame", [](TCoreRuleItem& r) { r.SetDirection(TRuleDirection::rdOut); }, forward,
       false},
      // protocols
      {"IPv4 TCP", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv4TCP); }, forward, true},
      {"IPv4 UDP against TCP", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv4UDP); }, forward, false},
      {"IPv4 TCP or UDP", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv4TCPUDP); }, forward, true},
      {"IPv6 TCP against IPv4 TCP", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv6TCP); }, forward,
       false},
      {"IPv6 UDP", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv6UDP); }, v6, true},
      {"any IPv6", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv6Based); }, v6, true},
      {"IPv4 ICMP", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv4ICMP); },
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Protocol(1).PayloadSize(8).Build(), true},
      {"IPv6 ICMP", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv6ICMP); },
       FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").Protocol(58).PayloadSize(8).Build(), true},
      {"IPv4 ICMP against ICMPv6", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv4ICMP); },
       FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").Protocol(58).PayloadSize(8).Build(), false},
      {"IPv4 GRE", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv4GRE); },
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Protocol(47).PayloadSize(8).Build(), true},
      {"IPv6 AH", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv6AHESP); },
       FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").Protocol(51).PayloadSize(8).Build(), true},
      {"ARP", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpARP); }, arp, true},
      {"ARP against IPv4", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpARP); }, forward, false},
      {"PPPoE session", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpPPPPoE); }, NonIP(0x8864), true},
      {"PPPoE discovery", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpPPPPoE); }, NonIP(0x8863), true},
      {"IPv4 against ARP", [](TCoreRuleItem& r) { r.SetProtocol(TRuleProtocol::rpIPv4Based); }, arp, false},
      // address kinds, on the source
      {"single IPv4", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atSingleIPv4, "10.0.0.1"); }, forward, true},
      {"another IPv4", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atSingleIPv4, "10.0.0.2"); }, forward, false},
      {"another IPv4, inverted", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atSingleIPv4, "10.0.0.2", true); },
       forward, true},
      {"single IPv6", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atSingleIPv6, "2001:db8::1"); }, v6, true},
      {"range, first address", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atRangeIPv4, "10.0.0.1,10.0.0.9"); },
       forward, true},
      {"range, last address", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atRangeIPv4, "9.0.0.0,10.0.0.1"); },
       forward, true},
      {"range below", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atRangeIPv4, "10.0.0.2,10.0.0.9"); }, forward,
       false},
      {"IPv6 range", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atRangeIPv6, "2001:db8::,2001:db8::ff"); }, v6,
       true},
      {"IPv4 range against IPv6", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atRangeIPv4, "0.0.0.0,255.255.255.255"); },
       v6, false},
      {"MAC", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atSingleHW, "02000000000A"); }, forward, true},
      {"the other end's MAC", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atSingleHW, "02000000000B"); }, forward,
       false},
      {"local host", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atLocalHost, ""); }, forward, true},
      {"local host as destination", [](TCoreRuleItem& r) { SetAddr(r.DstAddr(), A::atLocalHost, ""); }, forward,
       false},
      {"local host inverted", [](TCoreRuleItem& r) { SetAddr(r.DstAddr(), A::atLocalHost, "", true); }, forward, true},
      {"group", [](TCoreRuleItem& r) { SetAddr(r.DstAddr(), A::atGroup, "7"); }, forward, true},
      {"group inverted", [](TCoreRuleItem& r) { SetAddr(r.DstAddr(), A::atGroup, "7", true); }, forward, false},
      {"learnt name", [](TCoreRuleItem& r) { SetAddr(r.DstAddr(), A::atDomainName, "example.org"); }, forward, true},
      {"other name", [](TCoreRuleItem& r) { SetAddr(r.DstAddr(), A::atDomainName, "example.net"); }, forward, false},
      {"no name learnt", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atDomainName, "example.org"); }, forward,
       false},
      {"no name learnt, inverted",
       [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atDomainName, "example.org", true); }, forward, true},
      {"any address inverted", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atAny, "", true); }, forward, true},
      // ports
      {"ports", [](TCoreRuleItem& r) { SetPort(r.SrcPort(), "39000-41000"), SetPort(r.DstPort(), "80,443"); },
       forward, true},
      {"another destination port", [](TCoreRuleItem& r) { SetPort(r.DstPort(), "443"); }, forward, false},
      {"another port, inverted", [](TCoreRuleItem& r) { SetPort(r.DstPort(), "443", true); }, forward, true},
      {"any port inverted", [](TCoreRuleItem& r) { SetPort(r.DstPort(), "", true); }, forward, true},
      // both directions: a rule for the client's side takes the answer the other way round
      {"both directions, answer", [](TCoreRuleItem& r) {
         r.SetDirection(TRuleDirection::rdAny);
         SetAddr(r.SrcAddr(), A::atSingleIPv4, "10.0.0.1");
         SetPort(r.SrcPort(), "40000");
         SetPort(r.DstPort(), "80");
       }, back, true},
      {"incoming only, answer", [](TCoreRuleItem& r) {
         SetAddr(r.SrcAddr(), A::atSingleIPv4, "10.0.0.1");
         SetPort(r.SrcPort(), "40000");
       }, back, false},
      {"both directions, addresses turned but not the ports", [](TCoreRuleItem& r) {
         r.SetDirection(TRuleDirection::rdAny);
         SetAddr(r.SrcAddr(), A::atSingleIPv4, "10.0.0.1");
         SetPort(r.SrcPort(), "80");
       }, back, false},
      {"both directions, MAC turned", [](TCoreRuleItem& r) {
         r.SetDirection(TRuleDirection::rdAny);
         SetAddr(r.DstAddr(), A::atSingleHW, "02000000000A");
       }, forward, true},
      // MAC condition
      {"MAC condition, source", [](TCoreRuleItem& r) {
         r.HWAddrMatch().SetKind(Common::TRuleHWAddrMatchKind::mkEnabled);
         r.HWAddrMatch().SetValue(THWAddr::Create("02000000000A"));
       }, forward, true},
      {"MAC condition, destination", [](TCoreRuleItem& r) {
         r.HWAddrMatch().SetKind(Common::TRuleHWAddrMatchKind::mkEnabled);
         r.HWAddrMatch().SetValue(THWAddr::Create("02000000000B"));
       }, forward, true},
      {"MAC condition, neither", [](TCoreRuleItem& r) {
         r.HWAddrMatch().SetKind(Common::TRuleHWAddrMatchKind::mkEnabled);
         r.HWAddrMatch().SetValue(THWAddr::Create("02000000000C"));
       }, forward, false},
      // IP header
      {"DSCP", [](TCoreRuleItem& r) { r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkDiffServ), r.IPHeadMatch().SetValue(46); },
       forward, true},
      {"DSCP of IPv6", [](TCoreRuleItem& r) { r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkDiffServ), r.IPHeadMatch().SetValue(10); },
       v6, true},
      {"the whole traffic class is no DSCP", [](TCoreRuleItem& r) { r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkDiffServ), r.IPHeadMatch().SetValue(0xB8); },
       forward, false},
      {"TTL", [](TCoreRuleItem& r) { r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkHopLimit), r.IPHeadMatch().SetValue(64); },
       forward, true},
      {"hop limit", [](TCoreRuleItem& r) { r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkHopLimit), r.IPHeadMatch().SetValue(64); },
       v6, false},
      {"IP protocol", [](TCoreRuleItem& r) { r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkProtocol), r.IPHeadMatch().SetValue(6); },
       forward, true},
      // frames without an IP header pass the address and port conditions, not the IP-header ones
      {"ARP, addresses and ports", [](TCoreRuleItem& r) {
         SetAddr(r.SrcAddr(), A::atSingleIPv4, "192.0.2.1");
         SetAddr(r.DstAddr(), A::atSingleIPv6, "2001:db8::2");
         SetPort(r.DstPort(), "80");
       }, arp, true},
      {"PPPoE, addresses", [](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), A::atGroup, "7"); }, NonIP(0x8864), true},
      {"ARP, IP-header condition", [](TCoreRuleItem& r) { r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkProtocol), r.IPHeadMatch().SetValue(0); },
       arp, false},
      {"ARP, inspection mask", [](TCoreRuleItem& r) { r.SetDPIMask(0xFFF); }, arp, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    List.DeleteAll();
    AddRule(c.rule);
    EXPECT_EQ(Find(c.frame, c.direction), c.matches ? 0 : -1);
    EXPECT_EQ(Found != nullptr, c.matches);
  }
}

TEST_F(MatchTest, InspectionCategories) {
  const uint32_t net = CategoryMask("Net Management");
  AddRule([&](TCoreRuleItem& r) { r.SetDPIMask(CategoryMask("P2P")); });
  AddRule([&](TCoreRuleItem& r) { r.SetDPIMask(net); });
  AddRule();
  // A real query, inspected on its way through the rules.
  EXPECT_EQ(Find(Udp(41000, 53).Payload(DnsQuery("example.org")).Build()), 1);
  // A frame without ports is never inspected, so it is in no category.
  EXPECT_EQ(Find(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Protocol(1).PayloadSize(64).Build()), 2);
  // The verdict the frame carries is the one that counts.
  EXPECT_EQ(Find(TOffered(Udp(41001, 9).Payload(Opaque(1)).Build()).Verdict(DNSProtocol, true)), 1);
  EXPECT_EQ(Find(TOffered(Udp(41002, 53).Payload(DnsQuery("example.org")).Build()).Verdict(0, true)), 2);
}

TEST_F(MatchTest, EveryRuleReusesTheFramesInspectionVerdict) {
  // Three rules ask about each frame; were each frame given to the library three times, the flow
  // would be given up on after four frames instead of eleven.
  for (const char* category : {"P2P", "Streaming", "VoIP"})
    AddRule([&](TCoreRuleItem& r) { r.SetDPIMask(CategoryMask(category)); });
  AddRule();
  for (int n = 0; n < 10; ++n) {
    TOffered offered(Udp(50200, 50201).Payload(Opaque(n)).Build());
    EXPECT_EQ(Find(offered), 3);
    EXPECT_EQ(offered.Frame.DPIState, TDPIEngine::DPIStateKnown) << n;
  }
  TOffered last(Udp(50200, 50201).Payload(Opaque(10)).Build());
  EXPECT_EQ(Find(last), 3);
  EXPECT_EQ(last.Frame.DPIState, TDPIEngine::DPIStateKnown | TDPIEngine::DPIStateFinal);
}

TEST_F(MatchTest, FirstMatchWins) {
  TCoreRuleItem& first = AddRule([](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atSingleIPv4, "10.0.0.1"); });
  AddRule();
  AddRule();
  const Bytes frame = ClientToServer().Build();
  EXPECT_EQ(Find(frame), 0);
  first.SetEnabled(false);
  EXPECT_EQ(Find(frame), 1);
}

TEST_F(MatchTest, TheStreamFollowsTheRulesTracking) {
  AddRule([](TCoreRuleItem& r) { r.SetTracking(Common::TRuleTracking::rtSrcIPAddr); });
  ASSERT_EQ(Find(ClientToServer().Build()), 0);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->AddrData(), "10.0.0.1");
  TCoreRuleStreamItem* client = Found;
  // A sent frame's far end is its destination.
  List[0]->SetDirection(TRuleDirection::rdAny);
  ASSERT_EQ(Find(ServerToClient().Build(), Platform::DirectionSent), 0);
  EXPECT_EQ(Found, client);
  EXPECT_EQ(List[0]->Streams().Count(), 1);
}

TEST_F(MatchTest, ASuspendedStreamRateMovesTheFrameOnButKeepsTheStream) {
  AddRule([](TCoreRuleItem& r) {
    r.SetRateType(Common::TRuleRateType::rtQuota);
    r.SetQuotaID(3);
    r.SetTracking(Common::TRuleTracking::rtSrcIPAddr);
  });
  for (int i = 0; i < 5; ++i) AddRule();  // six rules: the cache is in use
  const Bytes frame = ClientToServer().Build();
  const Bytes other = ClientToServer().IPv4("10.0.0.2", "198.51.100.7").Build();

  // The quota step suspends the stream of 10.0.0.1 only.
  ASSERT_EQ(Find(frame), 0);
  TCoreRuleStreamItem* stream = Found;
  stream->RateValue().SetAsString("Suspended");
  List.MatchCache().RulesSwitched();
  EXPECT_EQ(Find(frame), 1);
  EXPECT_EQ(Find(other), 0);
  EXPECT_EQ(List[0]->Streams().Count(), 2);
}

TEST_F(MatchTest, ARuleNamingAMissingGroupMatchesNothing) {
  AddGroup(9, "10.0.0.0,10.0.0.255");
  AddRule([](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atGroup, "9"); });
  AddRule([](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atGroup, "9", true); });
  AddRule();
  const Bytes frame = ClientToServer().Build();
  EXPECT_EQ(Find(frame), 0);
  {
    TLockGuard<TCoreGroupList> guard(Engine->Groups());
    Engine->Groups().Delete(Engine->Groups().IndexOfID(9));
  }
  EXPECT_EQ(Find(frame), 2);
  EXPECT_EQ(Find(ServerToClient().Build()), 2);
}

// ---- memory ----

// A packet thread never sees an exception from matching: a frame that needs memory the machine does
// not have matches nothing and is counted, and frames after it are matched as ever.
TEST_F(MatchTest, AFrameWhoseMatchingRunsOutOfMemoryIsCountedAndMatchesNothing) {
  if (!TestSupport::AllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  AddRulesMatchingLast(8);  // the cache is in use
  const Bytes frame = ClientToServer().Build();
  const TFrameCounters& counters = Engine.Thread().Counters();
  {
    TestSupport::TNoMemory none;  // nor for the rule's first stream
    EXPECT_EQ(Find(frame), -1);
  }
  EXPECT_EQ(Found, nullptr);
  EXPECT_EQ(counters.NoMemory, 1u);

  EXPECT_EQ(Find(frame), 7);
  ASSERT_NE(Found, nullptr);
  TCoreRuleStreamItem* const stream = Found;
  // A frame of a known stream needs none, nor does a new answer: the emptied cache keeps its room.
  List.ClearMatchCache();
  {
    TestSupport::TNoMemory none;
    EXPECT_EQ(Find(frame), 7);
  }
  EXPECT_EQ(Found, stream);
  EXPECT_EQ(CacheCount(), 1);
  EXPECT_EQ(counters.NoMemory, 1u);
  EXPECT_EQ(counters.Failed, 0u);
}

// ---- the match cache ----

TEST_F(MatchTest, TheCacheIsUsedFromSixRulesOn) {
  // The first rule takes only frames with TTL 32, a field the cache's key leaves out: a cached
  // answer shows in that the rule is passed over for such a frame.
  const auto ttl32 = [](TCoreRuleItem& r) {
    r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkHopLimit);
    r.IPHeadMatch().SetValue(32);
  };
  const Bytes ttl64 = ClientToServer().Build();
  const Bytes ttl32Frame = ClientToServer().Ttl(32).Build();
  for (int count : {2, 5, 6, 20}) {
    SCOPED_TRACE(count);
    List.DeleteAll();
    AddRule(ttl32);
    AddRulesMatchingLast(count - 1);
    EXPECT_EQ(Find(ttl64), count - 1);
    EXPECT_EQ(CacheCount(), count > 5 ? 1 : 0);
    EXPECT_EQ(Find(ttl32Frame), count > 5 ? count - 1 : 0);
  }
  // Every change of the list empties it.
  EXPECT_EQ(CacheCount(), 1);
  AddRule();
  EXPECT_EQ(CacheCount(), 0);
}

// A flow no rule takes is remembered as such, and the answer lasts exactly as long as one naming a
// rule: until the list or a rule's switch changes, and only for frames inspection decided alike.
TEST_F(MatchTest, NoRuleIsAnAnswerTheCacheKeepsLikeAnyOther) {
  // As in TheCacheIsUsedFromSixRulesOn, a TTL 32 frame shows whether its answer came from the cache.
  const auto ttl32 = [](TCoreRuleItem& r) {
    r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkHopLimit);
    r.IPHeadMatch().SetValue(32);
  };
  AddRule(ttl32);
  for (int i = 0; i < 5; ++i) AddRule(NeverMatches);
  const Bytes ttl64 = ClientToServer().Build();
  const Bytes ttl32Frame = ClientToServer().Ttl(32).Build();
  EXPECT_EQ(Find(ttl64), -1);
  EXPECT_EQ(CacheCount(), 1);
  EXPECT_EQ(Find(ttl32Frame), -1);
  List.MatchCache().RulesSwitched();
  EXPECT_EQ(Find(ttl32Frame), 0);

  // A rule that joins the list takes the flow at once.
  EXPECT_EQ(Find(ttl64), -1);
  EXPECT_EQ(Find(ttl64), -1);
  AddRule();
  EXPECT_EQ(Find(ttl64), 6);

  // Inspection: no answer while the flow is undecided, and one drawn from a decided flow only for
  // frames decided alike.
  List.DeleteAll();
  AddRule([](TCoreRuleItem& r) { r.SetDPIMask(CategoryMask("Net Management")); });
  for (int i = 0; i < 5; ++i) AddRule(NeverMatches);
  const Bytes udp = Udp(43000, 43001).Payload(Opaque(1)).Build();
  EXPECT_EQ(Find(TOffered(udp).Verdict(0, false)), -1);
  EXPECT_EQ(CacheCount(), 0);
  EXPECT_EQ(Find(TOffered(udp).Verdict(0, true)), -1);
  EXPECT_EQ(CacheCount(), 1);
  EXPECT_EQ(Find(TOffered(udp).Verdict(DNSProtocol, true)), 0);
}

// A live flow keeps asking the cache for its rule: whatever changes what an address test says about
// it must reach its next frame, not only the flows that begin afterwards.
TEST_F(MatchTest, AGroupEditOrALearntNameReachesTheNextFrameOfALiveFlow) {
  // A stored group as an edit command carries it, holding one single IPv4 address.
  const auto groupXML = [](uint32_t id, const std::string& addr) {
    return "<id>" + std::to_string(id) + "</id><name>clients</name><cleanup>0</cleanup><items><item><inverted>0" +
           "</inverted><addrtype>" + std::to_string(int(TRuleAddrType::atSingleIPv4)) + "</addrtype><asstring>" +
           addr + "</asstring><comment></comment></item></items>";
  };
  auto group = std::make_unique<TCoreGroupItem>();
  group->SetName("clients");
  const uint32_t groupID = Engine->Groups().AddObject(std::move(group))->ID();
  TestSupport::EditByCommand(Engine->Groups(), "XmlEditGroup", groupXML(groupID, "192.0.2.1"));
  bool learnt = false;
  Engine->Matcher().SetLearntNameLookup([&](const TIPAddr& addr, const Common::TDomainName&) {
    return learnt && addr == TIPAddr::Create("198.51.100.7") ? TLearntNameMatch::nmAtOrBelow
                                                              : TLearntNameMatch::nmNoName;
  });

  // 0: from the group; 1: to example.net by its learnt name; 2-6: every frame. The cache is in use.
  AddRule([&](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atGroup, std::to_string(groupID)); });
  AddRule([](TCoreRuleItem& r) { SetAddr(r.DstAddr(), TRuleAddrType::atDomainName, "example.net"); });
  AddRulesMatchingLast(5);
  const Bytes frame = ClientToServer().Build();
  ASSERT_EQ(Find(frame), 6);
  ASSERT_EQ(Find(frame), 6);
  ASSERT_EQ(CacheCount(), 1);

  // The client joins the group.
  TestSupport::EditByCommand(Engine->Groups(), "XmlEditGroup", groupXML(groupID, "10.0.0.1"));
  EXPECT_EQ(Find(frame), 0);
  // And leaves it again; then the server's name is learnt.
  TestSupport::EditByCommand(Engine->Groups(), "XmlEditGroup", groupXML(groupID, "192.0.2.1"));
  EXPECT_EQ(Find(frame), 6);
  learnt = true;
  Engine->AddressVerdictsChanged();  // what the host-name unit does when it learns a name
  EXPECT_EQ(Find(frame), 1);
}

TEST_F(MatchTest, AMovedRuleSendsTheSearchThroughTheList) {
  // 0: TTL 32 only; 1-3: never; 4 and 5: every frame.
  AddRule([](TCoreRuleItem& r) {
    r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkHopLimit);
    r.IPHeadMatch().SetValue(32);
  });
  for (int i = 0; i < 3; ++i) AddRule(NeverMatches);
  const uint32_t first = AddRule().ID();
  const uint32_t second = AddRule().ID();
  const Bytes frame = ClientToServer().Build();
  ASSERT_EQ(Find(frame), 4);
  // The last rule that never matches goes to the end: the first catch-all is now at 3, and at the
  // cached index 4 is the second one, which matches too but is not the first.
  List.MoveRule(List[3]->ID(), second);
  ASSERT_EQ(List[3]->ID(), first);
  ASSERT_EQ(List[4]->ID(), second);
  EXPECT_EQ(CacheCount(), 1);
  EXPECT_EQ(Find(frame), 3);
  // And the answer now stored is the new one: still the cache's, as a TTL 32 frame shows.
  EXPECT_EQ(Find(ClientToServer().Ttl(32).Build()), 3);
}

TEST_F(MatchTest, FramesWhoseKeysCollideDoNotShareAnAnswer) {
  AddRule([](TCoreRuleItem& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atSingleIPv4, "10.0.0.2"); });
  AddRulesMatchingLast(5);
  const Bytes frame = ClientToServer().Build();
  TOffered offered(frame);
  ASSERT_EQ(Find(offered), 5);
  // A frame of another sender planted under the first frame's key, as a hash collision would.
  TOffered other(ClientToServer().IPv4("10.0.0.2", "198.51.100.7").Build());
  {
    TLockGuard<TCoreRuleCache> guard(List.MatchCache());
    const TFrameKey fields = TFrameKey::Of(offered.Frame);
    ASSERT_NE(List.MatchCache().Find(fields, TCoreRuleCache::Key(fields)), nullptr);
    ASSERT_TRUE(List.MatchCache().Remove(fields));
    TCoreRuleCacheItem* planted = List.MatchCache().Store(fields, TCoreRuleCache::Key(TFrameKey::Of(other.Frame)));
    ASSERT_NE(planted, nullptr);
    planted->RuleIndex = 5;
    planted->RuleID = List[5]->ID();
    planted->Generation = List.MatchCache().Generation();
  }
  EXPECT_EQ(Find(other), 0);
}

TEST_F(MatchTest, EntriesIdleForThirtySecondsArePurged) {
  AddRulesMatchingLast(6);
  const Bytes frame = ClientToServer().Build();
  Find(frame);
  Step(20);
  Find(frame);  // a hit: the entry's idle time starts again
  Step(29);
  List.PurgeMatchCache();
  EXPECT_EQ(CacheCount(), 1);
  Step(1);
  List.PurgeMatchCache();
  EXPECT_EQ(CacheCount(), 0);
  EXPECT_EQ(Find(frame), 5);
}

TEST_F(MatchTest, ASwitchedRuleIsNotPassedOverByEarlierAnswers) {
  // The schedule refresh and the validity check switch rules on and off; the quota step moves
  // stream rates into and out of suspension. Each tells the cache.
  struct TCase {
    const char* what;
    std::function<void(TCoreRuleItem&)> off;
    std::function<void(TCoreRuleItem&)> on;
  };
  const TCase cases[] = {
      {"enabled", [](TCoreRuleItem& r) { r.SetEnabled(false); }, [](TCoreRuleItem& r) { r.SetEnabled(true); }},
      {"rule rate", [](TCoreRuleItem& r) { r.RateValue().SetAsString("Suspended"); },
       [](TCoreRuleItem& r) { r.RateValue().SetAsString("1000"); }},
      {"stream rate",
       [](TCoreRuleItem& r) {
         r.SetRateType(Common::TRuleRateType::rtQuota);
         r.SetQuotaID(3);
       },
       [](TCoreRuleItem& r) {
         for (int32_t i = 0; i < r.Streams().Count(); ++i) r.Streams().ValueAt(i)->RateValue().SetAsString("1000");
       }},
  };
  const Bytes frame = ClientToServer().Build();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    List.DeleteAll();
    AddRule(c.off);
    AddRulesMatchingLast(5);
    // The quota step suspends the stream the first frame created.
    if (List[0]->RateType() == Common::TRuleRateType::rtQuota) {
      ASSERT_EQ(Find(frame), 0);
      Found->RateValue().SetAsString("Suspended");
      List.MatchCache().RulesSwitched();
    }
    ASSERT_EQ(Find(frame), 5);
    c.on(*List[0]);
    EXPECT_EQ(Find(frame), 5);  // the switch not told: the answer stands
    List.MatchCache().RulesSwitched();
    EXPECT_EQ(Find(frame), 0);
  }
}

TEST_F(MatchTest, UndecidedInspectionIsNeitherCachedNorTrusted) {
  AddRule([](TCoreRuleItem& r) { r.SetDPIMask(CategoryMask("Net Management")); });
  AddRulesMatchingLast(5);
  const Bytes frame = Udp(43000, 43001).Payload(Opaque(1)).Build();

  EXPECT_EQ(Find(TOffered(frame).Verdict(0, false)), 5);
  EXPECT_EQ(CacheCount(), 0);
  EXPECT_EQ(Find(TOffered(frame).Verdict(0, true)), 5);
  EXPECT_EQ(CacheCount(), 1);
  // A decided flow's frames differ too: one too short to inspect has no protocol, the next has one.
  EXPECT_EQ(Find(TOffered(frame).Verdict(DNSProtocol, true)), 0);
  EXPECT_EQ(Find(TOffered(frame).Verdict(0, true)), 5);
  // A flow that starts over (purged while idle) is undecided again.
  EXPECT_EQ(Find(TOffered(frame).Verdict(DNSProtocol, false)), 0);
  EXPECT_EQ(Find(TOffered(frame).Verdict(0, false)), 5);

  // Switching the category's protocols off changes what an answer drawn from them is worth.
  TDPIEngine::TProtocolSet enabled = Engine->DPI()->EnabledProtocols();
  ASSERT_EQ(Find(TOffered(frame).Verdict(DNSProtocol, true)), 0);
  TDPIEngine::TProtocolSet without = enabled;
  without.reset(DNSProtocol);
  Engine->DPI()->SetEnabledProtocols(without);
  EXPECT_EQ(Find(TOffered(frame).Verdict(DNSProtocol, true)), 5);
  Engine->DPI()->SetEnabledProtocols(enabled);
  EXPECT_EQ(Find(TOffered(frame).Verdict(DNSProtocol, true)), 0);
}

TEST_F(MatchTest, RealFlowsAreCachedOnceInspectionHasDecided) {
  AddRule([](TCoreRuleItem& r) { r.SetDPIMask(CategoryMask("Net Management")); });
  AddRulesMatchingLast(5);
  FrameBuilder flow = Udp(50100, 50101);
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(Find(flow.Payload(Opaque(n)).Build()), 5);
    EXPECT_EQ(CacheCount(), 0) << n;
  }
  EXPECT_EQ(Find(flow.Payload(Opaque(10)).Build()), 5);  // given up: decided on no protocol
  EXPECT_EQ(CacheCount(), 1);
  // A rule that matches by itself is cached on the first frame.
  List.DeleteAll();
  AddRule([](TCoreRuleItem& r) { r.SetDPIMask(CategoryMask("Net Management")); });
  AddRulesMatchingLast(5);
  EXPECT_EQ(Find(Udp(44002, 53).Payload(DnsQuery("example.org")).Build()), 0);
  EXPECT_EQ(CacheCount(), 1);
}

TEST_F(MatchTest, ManyAnswersStayFoundWhileOthersArePurged) {
  // As in TheCacheIsUsedFromSixRulesOn, a TTL 32 frame shows whether its answer came from the cache.
  AddRule([](TCoreRuleItem& r) {
    r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkHopLimit);
    r.IPHeadMatch().SetValue(32);
  });
  AddRulesMatchingLast(5);
  const auto frame = [](int sender, uint8_t ttl) {
    const std::string addr = "10.1." + std::to_string(sender / 250) + "." + std::to_string(sender % 250 + 1);
    return ClientToServer().IPv4(addr, "198.51.100.7").Ttl(ttl).Build();
  };
  constexpr int Senders = 600;
  for (int s = 0; s < Senders; s += 2) ASSERT_EQ(Find(frame(s, 64)), 5);
  Step(20);
  for (int s = 1; s < Senders; s += 2) ASSERT_EQ(Find(frame(s, 64)), 5);
  Step(10);
  List.PurgeMatchCache();  // the even senders' answers are 30 s old
  ASSERT_EQ(CacheCount(), Senders / 2);
  for (int s = 0; s < Senders; ++s) EXPECT_EQ(Find(frame(s, 32)), s % 2 == 1 ? 5 : 0) << s;
}
