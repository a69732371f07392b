/*
 * Checks how the engine decides whether an endpoint, an IP address with a MAC, meets an address
 * condition, and whether a port meets a port condition. A condition goes to the matcher's
 * TestAddr; one that names a group leads on to the group's entries, which are searched through an
 * index and, in groups of more than five entries, through a cache of verdicts that lasts one
 * second. The index is held against a plain scan of the entries. The tests step the clock by hand
 * and supply the learnt names through a lookup function whose state sits in file-level variables,
 * so they decide both when a verdict ages and what a name says.
 */
#include "engine/AddrMatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/Types.h"
#include "core/DB.h"
#include "engine/Groups.h"
#include "core/Logger.h"
#include "core/Timer.h"
#include "support/CoreLog.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TDomainName;
using Common::TGroupAddrItem;
using Common::TRuleAddr;
using Common::TRuleAddrType;
using Common::TRulePort;
using Common::TRulePortType;

namespace {

TIPAddr IP(const std::string& text) { return TIPAddr::Create(text); }
THWAddr MAC(const std::string& text) { return THWAddr::Create(text); }
// For tests in which the MAC plays no part in the verdict.
const THWAddr NoMAC{};

// The text follows the type: one address, two addresses with a comma between them for a range, a
// decimal ID for a group, and nothing for "any" and the local host. The entry is returned as an
// owning pointer because a group's item list takes ownership.
std::unique_ptr<TGroupAddrItem> Entry(TRuleAddrType type, const std::string& text, bool inverted = false) {
  auto entry = std::make_unique<TGroupAddrItem>();
  entry->SetAddrType(type);
  entry->SetAsString(text);
  entry->SetInverted(inverted);
  return entry;
}

// The group need not exist yet, or at all; the tests of missing and circular groups depend on
// that.
std::unique_ptr<TGroupAddrItem> GroupRef(uint32_t id, bool inverted = false) {
  return Entry(TRuleAddrType::atGroup, std::to_string(id), inverted);
}

// The verdict entry by entry, without index or cache.
bool ScanContains(TCoreAddrMatcher& matcher, const TCoreGroupItem& group, const TIPAddr& addr, const THWAddr& mac) {
  // A group holds an endpoint as soon as one entry matches, and TestAddr has already applied that
  // entry's own inversion.
  return std::any_of(group.Items().begin(), group.Items().end(),
                     [&](const auto& entry) { return matcher.TestAddr(*entry, addr, mac); });
}

// ---- the learnt-name lookup the tests install ----

std::map<std::string, TLearntNameMatch> gNames;  // by address text
// Counts the calls, which tells a full test of a domain-name entry from a verdict taken out of the
// cache.
int gLookups = 0;
std::string gLastDomain;

// The answer depends on the address alone; the domain is just recorded, so that a test can check
// what the matcher passed. An address missing from the map has no learnt name, which is a
// different answer from a name that lies elsewhere.
TLearntNameMatch FakeLookup(const TIPAddr& addr, const TDomainName& domain) {
  ++gLookups;
  gLastDomain = domain.GetAsString();
  const auto it = gNames.find(addr.ToString());
  return it == gNames.end() ? TLearntNameMatch::nmNoName : it->second;
}

// The engine around the matcher: a database for the event log, a timer stepped by hand, the
// engine's group list (emptied) and the learnt names.
class AddrMatchTest : public testing::Test {
protected:
  void SetUp() override {
    Engine->Groups().Clear();
    // A group fault is reported once, so the tests that count events must start with no fault
    // remembered.
    Engine->Matcher().ForgetGroupFaultReports();
    // The map and the counter are file-level variables and outlive the fixture, unlike the engine.
    gNames.clear();
    gLookups = 0;
    Engine->Matcher().SetLearntNameLookup(&FakeLookup);
  }
  void TearDown() override {
    Engine->Matcher().SetLearntNameLookup(nullptr);
    Engine->Groups().Clear();
  }

  // A group in the engine's list, in memory only (so that broken structures can be built too).
  TCoreGroupItem& AddGroup(uint32_t id, std::vector<std::unique_ptr<TGroupAddrItem>> entries) {
    auto group = std::make_unique<TCoreGroupItem>();
    group->SetID(id);
    group->SetName("G" + std::to_string(id));
    for (auto& entry : entries) group->Items().Add(std::move(entry));
    // Taken before the move empties the owning pointer. The reference returned stays good as long
    // as the group is in the engine's list.
    TCoreGroupItem* added = group.get();
    Engine->Groups().Add(std::move(group));
    return *added;
  }
  // A braced list would have to copy the owning pointers, which cannot be copied, so the vector is
  // filled by a move.
  static std::vector<std::unique_ptr<TGroupAddrItem>> Entries(std::unique_ptr<TGroupAddrItem> a) {
    std::vector<std::unique_ptr<TGroupAddrItem>> v;
    v.push_back(std::move(a));
    return v;
  }
  // Six entries, so that the group's verdicts are cached; the domain name comes last.
  static std::vector<std::unique_ptr<TGroupAddrItem>> CachedGroupEntries() {
    std::vector<std::unique_ptr<TGroupAddrItem>> v;
    for (int i = 1; i <= 5; ++i) v.push_back(Entry(TRuleAddrType::atSingleIPv4, "192.0.2." + std::to_string(i)));
    v.push_back(Entry(TRuleAddrType::atDomainName, "example.org"));
    return v;
  }
  // Takes the way a rule takes: the condition names the group by ID, the matcher finds it in the
  // engine's list, and the condition's own inversion is applied on top of those inside the group.
  bool InGroup(uint32_t id, const TIPAddr& addr, const THWAddr& mac = NoMAC, bool inverted = false) {
    TRuleAddr cond;
    cond.SetAddrType(TRuleAddrType::atGroup);
    cond.SetAsString(std::to_string(id));
    cond.SetInverted(inverted);
    return Engine->Matcher().TestAddr(cond, addr, mac);
  }

  TestSupport::TestEngine Engine{"pw-addrmatch"};
  TestSupport::SteppedTimer& Timer = Engine.Timer();
};

}  // namespace

// ---- single conditions ----

struct TAddrCase {
  // The first three fields make the condition, the next two the endpoint it is tested against.
  TRuleAddrType Type;
  const char* Text;
  bool Inverted;
  const char* Addr;
  const char* Mac;
  bool Expected;
};

TEST(TestAddr, EachKindOfConditionAgainstOneEndpoint) {
  TestSupport::TestEngine Engine{"pw-addrmatch"};
  using enum TRuleAddrType;
  const TAddrCase cases[] = {
      {atAny, "", false, "10.0.0.1", "", true},
      {atAny, "", true, "10.0.0.1", "", true},  // an inverted "any" still matches
      {atSingleIPv4, "10.0.0.1", false, "10.0.0.1", "", true},
      {atSingleIPv4, "10.0.0.1", false, "10.0.0.2", "", false},
      {atSingleIPv4, "10.0.0.1", true, "10.0.0.2", "", true},
      {atSingleIPv4, "10.0.0.1", true, "10.0.0.1", "", false},
      {atSingleIPv4, "10.0.0.1", false, "::ffff:10.0.0.1", "", false},  // another family
      {atSingleIPv6, "2001:db8::1", false, "2001:db8::1", "", true},
      {atSingleIPv4, "2001:db8::1", false, "2001:db8::1", "", true},  // the family comes from the text
      {atRangeIPv4, "10.0.0.1,10.0.0.99", false, "10.0.0.1", "", true},
      {atRangeIPv4, "10.0.0.1,10.0.0.99", false, "10.0.0.99", "", true},
      {atRangeIPv4, "10.0.0.1,10.0.0.99", false, "10.0.0.100", "", false},
      {atRangeIPv4, "10.0.0.1,10.0.0.99", true, "10.0.0.100", "", true},
      {atRangeIPv4, "9.255.255.250,10.0.0.3", false, "10.0.0.0", "", true},  // ordered in host order
      {atRangeIPv4, "10.0.0.99,10.0.0.1", false, "10.0.0.50", "", false},   // reversed: empty
      {atRangeIPv6, "2001:db8::,2001:db8::ffff", false, "2001:db8::1:0", "", false},
      {atRangeIPv6, "2001:db8::,2001:db8::ffff", false, "2001:db8::ff", "", true},
      {atRangeIPv6, "10.0.0.1,2001:db8::1", false, "10.0.0.5", "", false},  // ends of two families
      {atRangeIPv6, "10.0.0.1,2001:db8::1", true, "10.0.0.5", "", true},
      {atSingleHW, "00:11:22:aa:bb:cc", false, "10.0.0.1", "001122AABBCC", true},
      {atSingleHW, "00:11:22:aa:bb:cc", false, "10.0.0.1", "001122AABBCD", false},
      {atSingleHW, "00:11:22:aa:bb:cc", true, "10.0.0.1", "001122AABBCD", true},
  };
  for (const TAddrCase& c : cases) {
    TRuleAddr cond;
    cond.SetAddrType(c.Type);
    cond.SetAsString(c.Text);
    cond.SetInverted(c.Inverted);
    EXPECT_EQ(Engine->Matcher().TestAddr(cond, IP(c.Addr), MAC(c.Mac)), c.Expected)
        << "type " << int(c.Type) << " '" << c.Text << "' inverted " << c.Inverted << " addr " << c.Addr;
  }
}

TEST(TestAddr, LocalHostIsAnyOfTheMachinesAddresses) {
  TestSupport::TestEngine Engine{"pw-addrmatch"};
  TCoreLocalAddrList& local = Engine->LocalAddrs();
  std::vector<TIPAddr> saved;
  {
    // The machine's own addresses are swapped for two known ones, one of each family. The block
    // ends the lock before the matcher is called.
    TLockGuard<TCoreLocalAddrList> guard(local);
    saved.assign(local.begin(), local.end());
    local.assign({IP("192.0.2.7"), IP("2001:db8::7")});
  }
  TRuleAddr cond;
  cond.SetAddrType(TRuleAddrType::atLocalHost);
  EXPECT_TRUE(Engine->Matcher().TestAddr(cond, IP("192.0.2.7"), NoMAC));
  EXPECT_TRUE(Engine->Matcher().TestAddr(cond, IP("2001:db8::7"), NoMAC));
  EXPECT_FALSE(Engine->Matcher().TestAddr(cond, IP("192.0.2.8"), NoMAC));
  cond.SetInverted(true);
  EXPECT_FALSE(Engine->Matcher().TestAddr(cond, IP("192.0.2.7"), NoMAC));
  EXPECT_TRUE(Engine->Matcher().TestAddr(cond, IP("192.0.2.8"), NoMAC));
  TLockGuard<TCoreLocalAddrList> guard(local);
  local.assign(saved.begin(), saved.end());
}

TEST(TestAddr, ADomainNameFollowsTheLearntNameAndStaysInvertedWithoutOne) {
  TestSupport::TestEngine Engine{"pw-addrmatch"};
  TRuleAddr cond;
  cond.SetAddrType(TRuleAddrType::atDomainName);
  cond.SetAsString("example.org");
  // Nothing installed yet: no address has a name.
  Engine->Matcher().SetLearntNameLookup(nullptr);
  // Without a lookup no address has a name, so the plain condition fails and the inverted one
  // holds.
  EXPECT_FALSE(Engine->Matcher().TestAddr(cond, IP("10.0.0.1"), NoMAC));
  cond.SetInverted(true);
  EXPECT_TRUE(Engine->Matcher().TestAddr(cond, IP("10.0.0.1"), NoMAC));

  Engine->Matcher().SetLearntNameLookup(&FakeLookup);
  gNames = {{"10.0.0.1", TLearntNameMatch::nmAtOrBelow}, {"10.0.0.2", TLearntNameMatch::nmElsewhere}};
  // A name elsewhere and no name at all give the same verdict: false for the plain condition, true
  // for the inverted one. A name at or below the domain gives the opposite of both.
  struct {
    const char* Addr;
    bool Inverted;
    bool Expected;
  } const cases[] = {
      {"10.0.0.1", false, true}, {"10.0.0.1", true, false}, {"10.0.0.2", false, false},
      {"10.0.0.2", true, true},  {"10.0.0.3", false, false}, {"10.0.0.3", true, true},
  };
  for (const auto& c : cases) {
    cond.SetInverted(c.Inverted);
    EXPECT_EQ(Engine->Matcher().TestAddr(cond, IP(c.Addr), NoMAC), c.Expected) << c.Addr << " inverted " << c.Inverted;
  }
  EXPECT_EQ(gLastDomain, "example.org");
  Engine->Matcher().SetLearntNameLookup(nullptr);
}

TEST(TestPort, AnyMatchesEverythingAndSpecificPortsAreLookedUp) {
  TRulePort any;
  // Inversion does not touch a condition that takes any port: it still matches instead of matching
  // nothing.
  any.SetInverted(true);
  EXPECT_TRUE(TestPort(any, 80));

  TRulePort specific;
  specific.SetPortType(TRulePortType::ptSpecific);
  // The list is out of order on purpose and mixes single ports with a range. Both ends of the
  // range belong to it: 1000 and 1002 match, 999 and 1003 do not.
  specific.SetAsString("443,80,1000-1002");
  for (uint16_t port : {80, 443, 1000, 1001, 1002}) EXPECT_TRUE(TestPort(specific, port)) << port;
  for (uint16_t port : {0, 79, 999, 1003, 65535}) EXPECT_FALSE(TestPort(specific, port)) << port;
  specific.SetInverted(true);
  EXPECT_FALSE(TestPort(specific, 1001));
  EXPECT_TRUE(TestPort(specific, 1003));
}

// ---- the index ----

TEST(SpanIndex, IntervalsInsideOthersAndEmptyOnesAreLeftOut) {
  TCoreSpanIndex<uint32_t> index;
  // Each triple is a start, an end and the number Find returns. [10,20] and [12,15] lie inside
  // [10,30], and [40,35] is reversed and so empty, which leaves numbers 2, 4 and 5. Once no
  // interval lies inside another, starts and ends rise together, so the last interval starting at
  // or below a value holds it if any does.
  index.Assign({{10, 20, 0}, {12, 15, 1}, {10, 30, 2}, {40, 35, 3}, {25, 50, 4}, {60, 60, 5}});
  EXPECT_EQ(index.Count(), 3u);  // [10,30], [25,50], [60,60]
  EXPECT_EQ(index.Find(9), -1);
  EXPECT_EQ(index.Find(10), 2);
  EXPECT_EQ(index.Find(14), 2);
  // 31 is just past the end of [10,30], but [25,50] overlaps it and takes over.
  EXPECT_EQ(index.Find(31), 4);
  EXPECT_EQ(index.Find(37), 4);  // the empty [40,35] holds nothing, [25,50] holds it
  EXPECT_EQ(index.Find(51), -1);
  EXPECT_EQ(index.Find(60), 5);
  EXPECT_EQ(index.Find(61), -1);
  // Assigning replaces the earlier intervals, so 10, found before, is now in none.
  index.Assign({});
  EXPECT_EQ(index.Find(10), -1);
}

// The index must give the same verdict as testing every entry, for any mix of entries: overlapping
// and reversed ranges, both families, MACs, inverted entries, ranges whose ends differ in family.
TEST(GroupIndex, TheVerdictEqualsTheEntryByEntryScan) {
  TestSupport::TestEngine Engine{"pw-addrmatch"};
  // The seed is fixed, so a failing mix comes back on the next run.
  std::mt19937 rng(20240301);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  // The pool is small, 3 times 256 addresses, so that ranges overlap and probes hit entries often.
  // The IPv6 and MAC pools are small as well.
  auto v4 = [&] { return "10.0." + std::to_string(pick(3)) + "." + std::to_string(pick(256)); };
  auto v6 = [&] { return "2001:db8::" + std::to_string(pick(3)) + ":" + std::to_string(pick(100)); };
  // The last part runs from 10 to 49, which keeps it at two digits.
  auto mac = [&] { return "00:00:00:00:0" + std::to_string(pick(2)) + ":" + std::to_string(10 + pick(40)); };

  // The sizes lie on both sides of the cache limit: 1 and 4 entries are tested without a cache, 6,
  // 40 and 400 with one.
  for (int size : {1, 4, 6, 40, 400}) {
    for (int round = 0; round < 5; ++round) {
      TCoreGroupItem group;
      for (int i = 0; i < size; ++i) {
        // About one entry in twenty. An inverted entry matches nearly every endpoint, so more of
        // them would hide mistakes in the others.
        const bool inverted = pick(20) == 0;
        switch (pick(7)) {
          case 0:
            group.Items().Add(Entry(TRuleAddrType::atSingleIPv4, v4(), inverted));
            break;
          case 1:
          case 2:
            // The two ends are drawn independently, so many ranges come out reversed and must hold
            // nothing.
            group.Items().Add(Entry(TRuleAddrType::atRangeIPv4, v4() + "," + v4(), inverted));
            break;
          case 3:
            group.Items().Add(Entry(TRuleAddrType::atSingleIPv6, v6(), inverted));
            break;
          case 4:
            group.Items().Add(Entry(TRuleAddrType::atRangeIPv6, v6() + "," + v6(), inverted));
            break;
          case 5:
            group.Items().Add(Entry(TRuleAddrType::atSingleHW, mac(), inverted));
            break;
          default:
            group.Items().Add(Entry(TRuleAddrType::atRangeIPv4, v4() + "," + v6(), inverted));
            break;
        }
      }
      // The entries went straight into the item list, so the group has to be told before its index
      // is used.
      group.EntriesChanged();
      std::vector<TIPAddr> probes;
      for (int i = 0; i < 300; ++i) probes.push_back(IP(pick(2) == 0 ? v4() : v6()));
      for (const auto& entry : group.Items()) {  // the ends of every range and their neighbours
        const TIPAddr lo = entry->GetRangeStart(), hi = entry->GetRangeEnd();
        for (const TIPAddr& end : {lo, hi}) {
          probes.push_back(end);
          if (end.Ver == General::TAddrType::atIPv4) {
            probes.push_back(TIPAddr::Create(General::ByteSwap32(General::ByteSwap32(end.V4Addr) + 1)));
            probes.push_back(TIPAddr::Create(General::ByteSwap32(General::ByteSwap32(end.V4Addr) - 1)));
          }
        }
      }
      for (const TIPAddr& addr : probes) {
        // Drawn once for each probe and given to both sides, since the MAC can decide the verdict
        // as well as the address.
        const THWAddr m = MAC(mac());
        ASSERT_EQ(Engine->Matcher().GroupContains(group, addr, m), ScanContains(Engine->Matcher(), group, addr, m))
            << "size " << size << " round " << round << " addr " << addr.ToString() << " mac " << m.ToString();
      }
    }
  }
}

TEST(GroupIndex, OnlyPlainAddressesRangesAndMACsAreIndexed) {
  TCoreGroupItem group;
  group.Items().Add(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.1"));
  group.Items().Add(Entry(TRuleAddrType::atRangeIPv6, "2001:db8::1,2001:db8::9"));
  group.Items().Add(Entry(TRuleAddrType::atSingleHW, "001122334455"));
  group.Items().Add(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.2", true));
  group.Items().Add(Entry(TRuleAddrType::atLocalHost, ""));
  group.Items().Add(Entry(TRuleAddrType::atDomainName, "example.org"));
  group.Items().Add(GroupRef(7));
  group.Items().Add(Entry(TRuleAddrType::atAny, ""));
  group.EntriesChanged();
  const TCoreAddrIndex& index = group.AddrIndex();
  EXPECT_EQ(index.IPv4Count(), 1u);
  EXPECT_EQ(index.IPv6Count(), 1u);
  EXPECT_EQ(index.MACCount(), 1u);
  // The numbers are positions in the group: the inverted address, the local host, the domain name,
  // the nested group and "any". No sorted look-up can settle these, so they are left to be tested
  // one at a time.
  EXPECT_EQ(index.Others(), (std::vector<int32_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(index.Find(IP("2001:db8::5"), NoMAC), 1);
  // The address is in none of the indexed entries, so the answer, entry 2, comes from the MAC.
  EXPECT_EQ(index.Find(IP("10.0.0.9"), MAC("001122334455")), 2);
}

// Entries changed behind the list's back with a different count: the test rebuilds the index.
TEST(GroupIndex, AnIndexThatNoLongerFitsTheEntriesIsRebuilt) {
  TestSupport::TestEngine Engine{"pw-addrmatch"};
  TCoreGroupItem group;
  group.Items().Add(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.1"));
  group.EntriesChanged();
  // EntriesChanged is left out here: the index still covers one entry while the group has two. A
  // replacement that keeps the count would not show this difference, so it needs the call.
  group.Items().Add(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.2"));
  EXPECT_TRUE(Engine->Matcher().GroupContains(group, IP("10.0.0.2"), NoMAC));
}

// ---- nested groups ----

TEST_F(AddrMatchTest, NestedGroupsAreFollowedWithTheirInversion) {
  AddGroup(2, Entries(Entry(TRuleAddrType::atRangeIPv4, "10.0.0.0,10.0.0.255")));
  std::vector<std::unique_ptr<TGroupAddrItem>> entries;
  // Group 1 holds an endpoint whose address is in group 2 or whose MAC is the one below; either is
  // enough.
  entries.push_back(GroupRef(2));
  entries.push_back(Entry(TRuleAddrType::atSingleHW, "00:11:22:33:44:55"));
  AddGroup(1, std::move(entries));
  AddGroup(3, Entries(GroupRef(2, true)));  // everything outside group 2

  EXPECT_TRUE(InGroup(1, IP("10.0.0.5")));
  EXPECT_FALSE(InGroup(1, IP("10.0.1.5")));
  EXPECT_TRUE(InGroup(1, IP("10.0.1.5"), MAC("001122334455")));
  // Here the condition is inverted, not an entry: the verdict on the whole group is turned round
  // after its entries were tested.
  EXPECT_FALSE(InGroup(1, IP("10.0.0.5"), NoMAC, true));
  EXPECT_TRUE(InGroup(1, IP("10.0.1.5"), NoMAC, true));
  EXPECT_FALSE(InGroup(3, IP("10.0.0.5")));
  EXPECT_TRUE(InGroup(3, IP("10.0.1.5")));
}

TEST_F(AddrMatchTest, AMissingGroupMatchesNothingAndIsReportedOnce) {
  std::vector<std::unique_ptr<TGroupAddrItem>> entries;
  entries.push_back(GroupRef(99));
  entries.push_back(GroupRef(98, true));
  entries.push_back(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.1"));
  AddGroup(1, std::move(entries));

  // The events are counted as a difference, so whatever the engine logged before does not matter.
  const int32_t before = Engine->Logger()->QueuedCount();
  EXPECT_FALSE(InGroup(1, IP("10.0.0.2")));  // the inverted reference does not turn into "all"
  EXPECT_TRUE(InGroup(1, IP("10.0.0.1")));   // the group's other entries still count
  EXPECT_FALSE(InGroup(99, IP("10.0.0.1")));
  // Inverting a condition on a missing group does not make it match: such a condition fails either
  // way.
  EXPECT_FALSE(InGroup(99, IP("10.0.0.1"), NoMAC, true));
  EXPECT_FALSE(InGroup(1, IP("10.0.0.2")));
  // 99 and 98 from group 1, and 99 from a rule: one event each.
  EXPECT_EQ(Engine->Logger()->QueuedCount() - before, 3);
}

TEST_F(AddrMatchTest, GroupsThatContainEachOtherEndTheTestAndAreReportedOnce) {
  std::vector<std::unique_ptr<TGroupAddrItem>> a;
  a.push_back(GroupRef(2));
  a.push_back(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.1"));
  AddGroup(1, std::move(a));
  AddGroup(2, Entries(GroupRef(1)));
  AddGroup(3, Entries(GroupRef(3)));

  const int32_t before = Engine->Logger()->QueuedCount();
  EXPECT_FALSE(InGroup(1, IP("10.0.0.2")));
  EXPECT_TRUE(InGroup(1, IP("10.0.0.1")));
  EXPECT_TRUE(InGroup(2, IP("10.0.0.1")));
  EXPECT_FALSE(InGroup(2, IP("10.0.0.2")));
  EXPECT_FALSE(InGroup(3, IP("10.0.0.1")));
  EXPECT_FALSE(InGroup(1, IP("10.0.0.2")));
  EXPECT_FALSE(InGroup(2, IP("10.0.0.2")));
  EXPECT_EQ(Engine->Logger()->QueuedCount() - before, 3);  // 2 back to 1, 1 back to 2, 3 back to itself
}

TEST_F(AddrMatchTest, NestingIsFollowedToTheDepthLimitAndNoFurther) {
  // Group n contains group n + 1; the last one holds the address.
  const uint32_t deepest = 1000;
  // Every group but the last holds nothing except the reference, so a match can come only from the
  // far end of the chain.
  for (uint32_t id = 1; id < deepest; ++id) AddGroup(id, Entries(GroupRef(id + 1)));
  AddGroup(deepest, Entries(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.1")));

  const TIPAddr addr = IP("10.0.0.1");
  EXPECT_FALSE(InGroup(1, addr));  // far too deep, and no stack overflow
  // A chain from group n to group 1000 has 1000 - n + 1 groups, so starting at 1000 -
  // MaxGroupDepth + 1 makes exactly MaxGroupDepth.
  EXPECT_TRUE(InGroup(deepest - MaxGroupDepth + 1, addr));  // a chain of exactly the limit
  EXPECT_FALSE(InGroup(deepest - MaxGroupDepth, addr));     // one more
  // A chain that is too deep counts as an ordinary "not contained", which the condition's
  // inversion turns into a match. A missing group differs: there the inverted condition fails as
  // well.
  EXPECT_TRUE(InGroup(deepest - MaxGroupDepth, addr, NoMAC, true));
}

// ---- the group cache ----

TEST_F(AddrMatchTest, OnlyGroupsOfMoreThanFiveEntriesCacheVerdicts) {
  std::vector<std::unique_ptr<TGroupAddrItem>> five;
  for (int i = 1; i <= 5; ++i) five.push_back(Entry(TRuleAddrType::atSingleIPv4, "192.0.2." + std::to_string(i)));
  TCoreGroupItem& small = AddGroup(1, std::move(five));
  TCoreGroupItem& large = AddGroup(2, CachedGroupEntries());
  // The groups are handed to the matcher directly, not through a condition, so the test holds the
  // lock of the list they belong to.
  TLockGuard<TCoreGroupList> guard(Engine->Groups());

  EXPECT_TRUE(Engine->Matcher().GroupContains(small, IP("192.0.2.1"), NoMAC));
  EXPECT_FALSE(Engine->Matcher().GroupContains(small, IP("192.0.2.9"), NoMAC));
  EXPECT_EQ(small.MatchCache().Count(), 0);
  EXPECT_TRUE(Engine->Matcher().GroupContains(large, IP("192.0.2.1"), NoMAC));
  EXPECT_FALSE(Engine->Matcher().GroupContains(large, IP("192.0.2.9"), NoMAC));
  // Both verdicts are kept, the one for the contained address and the one for the address outside.
  EXPECT_EQ(large.MatchCache().Count(), 2);
}

TEST_F(AddrMatchTest, AVerdictIsReusedWithinItsSecondOnly) {
  TCoreGroupItem& group = AddGroup(1, CachedGroupEntries());
  TLockGuard<TCoreGroupList> guard(Engine->Groups());
  const TIPAddr addr = IP("10.0.0.9");  // decided by the domain-name entry

  EXPECT_FALSE(Engine->Matcher().GroupContains(group, addr, NoMAC));
  // None of the five addresses matched, so the domain name was looked up once.
  EXPECT_EQ(gLookups, 1);
  gNames["10.0.0.9"] = TLearntNameMatch::nmAtOrBelow;
  EXPECT_FALSE(Engine->Matcher().GroupContains(group, addr, NoMAC));  // the same second: the cached "not contained"
  EXPECT_EQ(gLookups, 1);
  Timer.Step();
  EXPECT_TRUE(Engine->Matcher().GroupContains(group, addr, NoMAC));  // the next second: a full test
  EXPECT_EQ(gLookups, 2);
}

TEST_F(AddrMatchTest, ACachedEntryMustStillHold) {
  TCoreGroupItem& group = AddGroup(1, CachedGroupEntries());
  TLockGuard<TCoreGroupList> guard(Engine->Groups());
  const TIPAddr addr = IP("10.0.0.9");
  gNames["10.0.0.9"] = TLearntNameMatch::nmAtOrBelow;
  // A positive verdict is remembered together with the entry that matched.
  EXPECT_TRUE(Engine->Matcher().GroupContains(group, addr, NoMAC));
  // On reuse that entry is tested again, so an outdated "contained" ends at once. An outdated "not
  // contained" has no entry to test and can last until the second is over, as the test before this
  // one shows.
  gNames["10.0.0.9"] = TLearntNameMatch::nmElsewhere;
  EXPECT_FALSE(Engine->Matcher().GroupContains(group, addr, NoMAC));  // same second, but the remembered entry fails now
}

TEST_F(AddrMatchTest, AVerdictIsNeverTakenForAnotherEndpoint) {
  TCoreGroupItem& group = AddGroup(1, CachedGroupEntries());
  TLockGuard<TCoreGroupList> guard(Engine->Groups());
  const TIPAddr inside = IP("192.0.2.1");
  // Must be the key the matcher forms for this endpoint, the hash of the address XORed with the
  // hash of the MAC. If the two drifted apart, the planted verdict would sit under a key nobody
  // asks for and the test would pass without checking anything.
  const uint32_t key = Common::HashBytes(&inside, sizeof(inside)) ^ Common::HashBytes(&NoMAC, sizeof(NoMAC));
  {
    // What a colliding key of another endpoint would leave behind.
    TLockGuard<TCoreGroupItemCache> cacheGuard(group.MatchCache());
    // Stamped with the current tick, so the planted verdict is not passed over merely for its age.
    TCoreGroupItemCacheItem* planted = group.MatchCache().GetOrCreate(key, Engine->Tick());
    planted->Index = -1;
    planted->Addr = IP("192.0.2.200");
  }
  EXPECT_TRUE(Engine->Matcher().GroupContains(group, inside, NoMAC));
}

TEST_F(AddrMatchTest, ThePurgeDropsVerdictsUnusedForThirtySeconds) {
  TCoreGroupItem& group = AddGroup(1, CachedGroupEntries());
  {
    // Held for the direct call to the matcher and released before the purge.
    TLockGuard<TCoreGroupList> guard(Engine->Groups());
    Engine->Matcher().GroupContains(group, IP("192.0.2.1"), NoMAC);
  }
  // After 29 seconds without use the verdict must survive the purge; the single step further down
  // makes it 30, and then it must go.
  Timer.Step(29);
  Engine->Groups().PurgeMatchCaches(Engine->Tick());
  EXPECT_EQ(group.MatchCache().Count(), 1);
  Timer.Step();
  Engine->Groups().PurgeMatchCaches(Engine->Tick());
  EXPECT_EQ(group.MatchCache().Count(), 0);
}
