#include "engine/ConnTrack.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/Timer.h"
#include "support/FrameBuilder.h"
#include "support/SteppedTimer.h"

using namespace Core;
using TestSupport::Bytes;
using TestSupport::FrameBuilder;

namespace {

TParsedFrame Parse(const Bytes& frame) {
  Platform::INTERMEDIATE_BUFFER buffer = TestSupport::ToBuffer(frame);
  TParsedFrame parsed;
  ParseFrame(parsed, buffer);
  return parsed;
}

// The address as the frame holds it: network-order bytes read as a native word.
uint32_t Word(const std::string& v4) {
  uint32_t w;
  inet_pton(AF_INET, v4.c_str(), &w);
  return w;
}

}  // namespace

TEST(ConnectionKey, SumsAddressWordsAndPorts) {
  EXPECT_EQ(ConnectionKey(Parse(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(40000, 80).Build())),
            Word("10.0.0.1") + Word("10.0.0.2") + 40000u + 80u);
  // Wraps rather than saturates.
  EXPECT_EQ(ConnectionKey(Parse(FrameBuilder().IPv4("255.255.255.255", "0.0.0.2").Udp(65535, 65535).Build())),
            0xFFFFFFFFu + Word("0.0.0.2") + 65535u + 65535u);

  // IPv6: the four words of each address; here only the last word of each is not zero.
  const uint32_t one = Word("0.0.0.1"), two = Word("0.0.0.2");
  EXPECT_EQ(ConnectionKey(Parse(FrameBuilder().IPv6("::1", "::2").Udp(5353, 53).Build())), one + two + 5353u + 53u);
  const uint32_t top = Word("32.1.13.184");  // 2001:db8::
  EXPECT_EQ(ConnectionKey(Parse(FrameBuilder().IPv6("2001:db8::1", "2001:db8::").Tcp(1, 2).Build())),
            top + one + top + 3u);

  // Families that differ contribute no address part.
  TParsedFrame mixed{};
  mixed.SrcAddr = General::TIPAddr::Create("10.0.0.1");
  mixed.DstAddr = General::TIPAddr::Create("2001:db8::1");
  mixed.SrcPort = 1000;
  mixed.DstPort = 2000;
  EXPECT_EQ(ConnectionKey(mixed), 3000u);
}

TEST(ConnectionKey, BothDirectionsGiveTheSameKey) {
  struct Case {
    const char* name;
    Bytes forward, backward;
  } cases[] = {
      {"IPv4 TCP", FrameBuilder().IPv4("192.0.2.10", "198.51.100.7").Tcp(51000, 443).Build(),
       FrameBuilder().IPv4("198.51.100.7", "192.0.2.10").Tcp(443, 51000, 0x12).PayloadSize(30).Build()},
      {"IPv6 UDP", FrameBuilder().IPv6("2001:db8::10", "2001:db8:1::7").Udp(5000, 53).Build(),
       FrameBuilder().IPv6("2001:db8:1::7", "2001:db8::10").Udp(53, 5000).PayloadSize(80).Build()},
      {"tagged", FrameBuilder().Vlan(7).IPv4("10.0.0.1", "10.0.0.2").Udp(1, 2).Build(),
       FrameBuilder().IPv4("10.0.0.2", "10.0.0.1").Udp(2, 1).Build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TParsedFrame forward = Parse(c.forward), backward = Parse(c.backward);
    ASSERT_TRUE(forward.Flags & PF_TRANSPORT);
    EXPECT_EQ(ConnectionKey(forward), ConnectionKey(backward));
  }
  // Another connection of the same hosts is another key.
  EXPECT_NE(ConnectionKey(Parse(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(1000, 80).Build())),
            ConnectionKey(Parse(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(1001, 80).Build())));
}

namespace {

// The engine timer stepped by hand: entry ages count its ticks.
class ConnTrackTest : public testing::Test {
protected:
  TCoreRuleConnTrackItem* Entry(uint32_t key) {
    TLockGuard<TCoreRuleConnTrackCache> guard(FCache);
    return FCache.GetItem(key);
  }

  TestSupport::SteppedTimer Timer;
  TCoreRuleConnTrackCache FCache;
};

}  // namespace

TEST_F(ConnTrackTest, BothDirectionsTouchOneEntry) {
  const TParsedFrame out = Parse(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(40000, 80).Build());
  const TParsedFrame in = Parse(FrameBuilder().IPv4("10.0.0.2", "10.0.0.1").Tcp(80, 40000).Build());
  Timer.StepTo(3);
  FCache.Track(ConnectionKey(out), 60);
  Timer.StepTo(5);
  FCache.Track(ConnectionKey(in), 1514);

  EXPECT_EQ(FCache.Count(), 1);
  TCoreRuleConnTrackItem* entry = Entry(ConnectionKey(out));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Bytes(), 1574u);
  EXPECT_EQ(entry->LastUseTick(), 5u);
  EXPECT_EQ(entry->GetAge(), 2u);  // the connection's duration
}

TEST_F(ConnTrackTest, IdleConnectionIsPurgedAndStartsAgainFromZero) {
  Timer.StepTo(10);
  FCache.Track(1, 500);
  FCache.Track(2, 70);
  Timer.StepTo(12);
  FCache.Track(2, 30);  // keeps connection 2 alive two seconds longer

  Timer.StepTo(14);  // idle 4 and 2 seconds
  FCache.Purge();
  EXPECT_EQ(FCache.Count(), 2);

  Timer.StepTo(15);  // connection 1 idle for exactly its time-out
  FCache.Purge();
  EXPECT_EQ(FCache.Count(), 1);
  EXPECT_EQ(Entry(1), nullptr);
  ASSERT_NE(Entry(2), nullptr);
  EXPECT_EQ(Entry(2)->Bytes(), 100u);

  Timer.StepTo(40);  // traffic resumes long after: a new connection as far as the count goes
  FCache.Track(1, 40);
  EXPECT_EQ(Entry(1)->Bytes(), 40u);
  EXPECT_EQ(Entry(1)->GetAge(), 0u);
  EXPECT_EQ(Entry(1)->CreationTick(), 40u);

  // Connection 2 was not purged in between, so it is still counted at tick 40; the next purge
  // takes it and keeps the fresh one.
  FCache.Purge();
  EXPECT_EQ(FCache.Count(), 1);
  EXPECT_NE(Entry(1), nullptr);
}

TEST_F(ConnTrackTest, TrafficWithoutGapsKeepsTheEntry) {
  Timer.StepTo(1);
  for (uint32_t tick = 1; tick <= 20; ++tick) {
    Timer.StepTo(tick);
    FCache.Track(7, 100);
    FCache.Purge();
  }
  ASSERT_EQ(FCache.Count(), 1);
  EXPECT_EQ(Entry(7)->Bytes(), 2000u);
  EXPECT_EQ(Entry(7)->GetAge(), 19u);
}
