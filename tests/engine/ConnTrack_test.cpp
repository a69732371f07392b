#include "engine/ConnTrack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Timer.h"
#include "support/FrameBuilder.h"
#include "support/ParsedFrame.h"
#include "support/SteppedTimer.h"

using namespace Core;
using TestSupport::Bytes;
using TestSupport::FrameBuilder;
using TestSupport::Parsed;

namespace {

// One direction of a connection, written as the frame carries it.
struct Flow {
  bool v6;
  const char* src;
  const char* dst;
  uint8_t protocol;
  uint16_t srcPort, dstPort;

  TParsedFrame Frame(bool reversed = false) const {
    FrameBuilder b;
    const char* from = reversed ? dst : src;
    const char* to = reversed ? src : dst;
    if (v6)
      b.IPv6(from, to);
    else
      b.IPv4(from, to);
    const uint16_t fromPort = reversed ? dstPort : srcPort, toPort = reversed ? srcPort : dstPort;
    if (protocol == ProtocolTCP)
      b.Tcp(fromPort, toPort);
    else
      b.Udp(fromPort, toPort);
    return Parsed(b.Build());
  }
};

constexpr uint8_t TCP = ProtocolTCP, UDP = ProtocolUDP;

// The engine timer stepped by hand: entry ages count its ticks.
class ConnTrackTest : public testing::Test {
protected:
  TCoreRuleConnTrackItem* Entry(const TParsedFrame& frame) {
    TLockGuard<TCoreRuleConnTrackCache> guard(FCache);
    return FCache.Find(frame);
  }

  // The engine timer's seconds, which connection ages count.
  uint32_t Now() const { return Timer.Tick(); }

  TestSupport::SteppedTimer Timer;
  TCoreRuleConnTrackCache FCache;
};

}  // namespace

TEST_F(ConnTrackTest, BothDirectionsTouchOneEntry) {
  const struct Case {
    const char* name;
    TParsedFrame out, in;
  } cases[] = {
      {"IPv4 TCP", Flow{false, "10.0.0.1", "10.0.0.2", TCP, 40000, 80}.Frame(),
       Flow{false, "10.0.0.1", "10.0.0.2", TCP, 40000, 80}.Frame(true)},
      {"IPv6 UDP", Flow{true, "2001:db8::10", "2001:db8:1::7", UDP, 5000, 53}.Frame(),
       Flow{true, "2001:db8::10", "2001:db8:1::7", UDP, 5000, 53}.Frame(true)},
      {"one host, two ports", Flow{false, "10.0.0.1", "10.0.0.1", UDP, 53, 5353}.Frame(),
       Flow{false, "10.0.0.1", "10.0.0.1", UDP, 53, 5353}.Frame(true)},
      {"tagged one way", Parsed(FrameBuilder().Vlan(7).IPv4("10.0.0.1", "10.0.0.2").Udp(1, 2).Build()),
       Parsed(FrameBuilder().IPv4("10.0.0.2", "10.0.0.1").Udp(2, 1).Build())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCoreRuleConnTrackCache cache;
    Timer.StepTo(Now() + 3);
    const uint32_t start = Now();
    cache.Track(c.out, 60, Now());
    Timer.StepTo(start + 2);
    cache.Track(c.in, 1514, Now());

    EXPECT_EQ(cache.Count(), 1);
    TLockGuard<TCoreRuleConnTrackCache> guard(cache);
    TCoreRuleConnTrackItem* entry = cache.Find(c.in);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry, cache.Find(c.out));
    EXPECT_EQ(entry->Bytes(), 1574u);
    EXPECT_EQ(entry->LastUseTick(), start + 2);
    EXPECT_EQ(entry->GetAge(Now()), 2u);  // the connection's duration
  }
}

TEST_F(ConnTrackTest, ConnectionsWithCollidingKeysKeepTheirOwnEntries) {
  // Each pair: two connections whose address words and ports add up to the same key.
  const struct Case {
    const char* name;
    Flow first, second;
  } cases[] = {
      {"addresses swapped, ports kept", {false, "10.0.0.1", "10.0.0.4", TCP, 1000, 2000},
       {false, "10.0.0.4", "10.0.0.1", TCP, 1000, 2000}},
      {"other addresses, same sum", {false, "10.0.0.1", "10.0.0.4", TCP, 1000, 2000},
       {false, "10.0.0.2", "10.0.0.3", TCP, 1000, 2000}},
      {"ports moved", {false, "10.0.0.1", "10.0.0.4", TCP, 1000, 2000},
       {false, "10.0.0.1", "10.0.0.4", TCP, 1500, 1500}},
      {"ports swapped between the hosts", {false, "10.0.0.1", "10.0.0.4", UDP, 1000, 2000},
       {false, "10.0.0.1", "10.0.0.4", UDP, 2000, 1000}},
      {"TCP and UDP", {false, "10.0.0.1", "10.0.0.4", TCP, 1000, 2000},
       {false, "10.0.0.1", "10.0.0.4", UDP, 1000, 2000}},
      {"IPv6 address words swapped", {true, "2001:db8::1", "2001:db8::2", TCP, 443, 50000},
       {true, "2001:db8:0:1::", "2001:db8::2", TCP, 443, 50000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ConnectionKey(c.first.Frame()), ConnectionKey(c.second.Frame()));
    TCoreRuleConnTrackCache cache;
    const uint32_t start = Now() + 10;
    Timer.StepTo(start);
    cache.Track(c.first.Frame(), 100, Now());
    Timer.StepTo(start + 2);
    cache.Track(c.second.Frame(true), 7, Now());
    Timer.StepTo(start + 3);
    cache.Track(c.first.Frame(true), 1, Now());
    cache.Track(c.second.Frame(), 1, Now());

    EXPECT_EQ(cache.Count(), 2) << "two connections";
    TLockGuard<TCoreRuleConnTrackCache> guard(cache);
    const TCoreRuleConnTrackItem* first = cache.Find(c.first.Frame());
    const TCoreRuleConnTrackItem* second = cache.Find(c.second.Frame());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->Bytes(), 101u);
    EXPECT_EQ(first->GetAge(Now()), 3u);
    EXPECT_EQ(second->Bytes(), 8u);
    EXPECT_EQ(second->GetAge(Now()), 1u);
  }
}

TEST_F(ConnTrackTest, ManyCollidingConnectionsBesideNeighbouringKeys) {
  // 40 connections on one key (client port up, server port down by as much) and, between the same
  // hosts, 40 whose keys follow it one by one (client ports in a row to one server port), as a
  // client opening many connections gives them.
  const Flow base{false, "192.0.2.1", "198.51.100.9", TCP, 40000, 443};
  std::vector<Flow> flows;
  for (uint16_t i = 0; i < 40; ++i) {
    flows.push_back({false, base.src, base.dst, TCP, static_cast<uint16_t>(40000 + i), static_cast<uint16_t>(443 - i)});
    flows.push_back({false, base.src, base.dst, TCP, static_cast<uint16_t>(40001 + i), 443});
  }
  Timer.StepTo(10);
  for (size_t i = 0; i < flows.size(); ++i) FCache.Track(flows[i].Frame(i % 2 == 1), i + 1, Now());
  for (size_t i = 0; i < flows.size(); ++i) FCache.Track(flows[i].Frame(i % 2 == 0), 1000, Now());

  EXPECT_EQ(FCache.Count(), 80);
  for (size_t i = 0; i < flows.size(); ++i) {
    SCOPED_TRACE(i);
    const TCoreRuleConnTrackItem* entry = Entry(flows[i].Frame());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Bytes(), i + 1001);
  }
}

TEST_F(ConnTrackTest, PurgeLeavesNoConnectionBehindAGap) {
  // Four connections on one key: the first two fall idle, the last two keep going.
  std::vector<Flow> flows;
  for (uint16_t i = 0; i < 4; ++i)
    flows.push_back({false, "10.0.0.1", "10.0.0.2", UDP, static_cast<uint16_t>(5000 + i), static_cast<uint16_t>(6000 - i)});
  Timer.StepTo(10);
  for (const Flow& f : flows) FCache.Track(f.Frame(), 10, Now());
  Timer.StepTo(14);
  FCache.Track(flows[2].Frame(), 10, Now());
  FCache.Track(flows[3].Frame(true), 10, Now());

  Timer.StepTo(15);
  FCache.Purge(Now());
  ASSERT_EQ(FCache.Count(), 2);
  EXPECT_EQ(Entry(flows[0].Frame()), nullptr);
  EXPECT_EQ(Entry(flows[1].Frame()), nullptr);

  // The places of the purged two are empty now; the last connection is still found beyond them.
  FCache.Track(flows[3].Frame(), 10, Now());
  EXPECT_EQ(FCache.Count(), 2);
  EXPECT_EQ(Entry(flows[3].Frame())->Bytes(), 30u);
  EXPECT_EQ(Entry(flows[3].Frame())->GetAge(Now()), 5u);

  // The first one comes back as a new connection, from zero.
  FCache.Track(flows[0].Frame(true), 40, Now());
  EXPECT_EQ(FCache.Count(), 3);
  EXPECT_EQ(Entry(flows[0].Frame())->Bytes(), 40u);
  EXPECT_EQ(Entry(flows[0].Frame())->GetAge(Now()), 0u);

  Timer.StepTo(30);
  FCache.Purge(Now());
  EXPECT_EQ(FCache.Count(), 0);
  FCache.Track(flows[3].Frame(), 5, Now());
  EXPECT_EQ(Entry(flows[3].Frame())->Bytes(), 5u);
}

TEST_F(ConnTrackTest, IdleConnectionIsPurgedAndStartsAgainFromZero) {
  const TParsedFrame one = Flow{false, "10.0.0.1", "10.0.0.2", TCP, 40001, 80}.Frame();
  const TParsedFrame two = Flow{false, "10.0.0.1", "10.0.0.2", TCP, 40002, 80}.Frame();
  Timer.StepTo(10);
  FCache.Track(one, 500, Now());
  FCache.Track(two, 70, Now());
  Timer.StepTo(12);
  FCache.Track(two, 30, Now());  // keeps connection 2 alive two seconds longer

  Timer.StepTo(14);  // idle 4 and 2 seconds
  FCache.Purge(Now());
  EXPECT_EQ(FCache.Count(), 2);

  Timer.StepTo(15);  // connection 1 idle for exactly its time-out
  FCache.Purge(Now());
  EXPECT_EQ(FCache.Count(), 1);
  EXPECT_EQ(Entry(one), nullptr);
  ASSERT_NE(Entry(two), nullptr);
  EXPECT_EQ(Entry(two)->Bytes(), 100u);

  Timer.StepTo(40);  // traffic resumes long after: a new connection as far as the count goes
  FCache.Track(one, 40, Now());
  EXPECT_EQ(Entry(one)->Bytes(), 40u);
  EXPECT_EQ(Entry(one)->GetAge(Now()), 0u);
  EXPECT_EQ(Entry(one)->CreationTick(), 40u);

  // Connection 2 was not purged in between, so it is still counted at tick 40; the next purge
  // takes it and keeps the fresh one.
  FCache.Purge(Now());
  EXPECT_EQ(FCache.Count(), 1);
  EXPECT_NE(Entry(one), nullptr);
}

TEST_F(ConnTrackTest, TrafficWithoutGapsKeepsTheEntry) {
  const TParsedFrame frame = Flow{false, "10.0.0.1", "10.0.0.2", UDP, 7, 7}.Frame();
  Timer.StepTo(1);
  for (uint32_t tick = 1; tick <= 20; ++tick) {
    Timer.StepTo(tick);
    FCache.Track(frame, 100, Now());
    FCache.Purge(Now());
  }
  ASSERT_EQ(FCache.Count(), 1);
  EXPECT_EQ(Entry(frame)->Bytes(), 2000u);
  EXPECT_EQ(Entry(frame)->GetAge(Now()), 19u);
}

// The connections of all streams share the budget's: a stream's new connection finds it taken
// until a purge or a freed stream gives its entries back; a known connection is counted all the
// same.
TEST(ConnTrackBudget, NewConnectionsWaitForRoomInTheBudget) {
  TStateBudget budget(uint64_t{TStateBudget::MinMiB} << 20);
  const uint32_t limit = budget.Limit(TStateBudget::bpConnections);
  budget.Add(TStateBudget::bpConnections, limit - 1);  // the other streams' connections
  auto other = std::make_unique<TCoreRuleConnTrackCache>();
  other->SetBudget(&budget);
  TCoreRuleConnTrackCache cache;
  cache.SetBudget(&budget);
  const TParsedFrame first = Flow{false, "10.0.0.1", "10.0.0.2", UDP, 1, 7}.Frame();
  const TParsedFrame second = Flow{false, "10.0.0.1", "10.0.0.2", UDP, 2, 7}.Frame();
  ASSERT_NE(cache.Track(first, 10, 1), nullptr);
  EXPECT_EQ(cache.Track(second, 10, 1), nullptr);
  EXPECT_EQ(cache.FullCount(), 1u);
  EXPECT_NE(cache.Track(first, 10, 2), nullptr);
  EXPECT_EQ(budget.Count(TStateBudget::bpConnections), limit);

  cache.Purge(10);  // the first connection is over
  EXPECT_EQ(budget.Count(TStateBudget::bpConnections), limit - 1);
  ASSERT_NE(cache.Track(second, 10, 10), nullptr);
  ASSERT_EQ(other->Track(first, 10, 10), nullptr);
  cache.SetBudget(nullptr);  // its entry leaves the budget with it
  ASSERT_NE(other->Track(first, 10, 10), nullptr);
  other.reset();  // and so do a freed cache's
  EXPECT_EQ(budget.Count(TStateBudget::bpConnections), limit - 1);
}
