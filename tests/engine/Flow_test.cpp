/*
 * Checks two ways of telling which connection a frame belongs to. Each test builds raw frames,
 * parses them into records and hands these to ConnectionKey, a 32-bit sum, or to FlowOf, a
 * comparable value with both ends and the protocol. The sum is equal for both directions but can
 * collide; flows must keep colliding connections apart, and they join the two directions only in
 * the ffEitherWay form.
 */
#include "engine/Flow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "support/FrameBuilder.h"
#include "support/ParsedFrame.h"

using namespace Core;
using TestSupport::Bytes;
using TestSupport::FrameBuilder;
using TestSupport::Parsed;

namespace {

// The address as the frame holds it: network-order bytes read as a native word.
uint32_t Word(const std::string& v4) {
  uint32_t w;
  inet_pton(AF_INET, v4.c_str(), &w);
  return w;
}

}  // namespace

TEST(ConnectionKey, SumsAddressWordsAndPorts) {
  EXPECT_EQ(ConnectionKey(Parsed(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(40000, 80).Build())),
            Word("10.0.0.1") + Word("10.0.0.2") + 40000u + 80u);
  // Wraps rather than saturates.
  EXPECT_EQ(ConnectionKey(Parsed(FrameBuilder().IPv4("255.255.255.255", "0.0.0.2").Udp(65535, 65535).Build())),
            0xFFFFFFFFu + Word("0.0.0.2") + 65535u + 65535u);

  // IPv6: the four words of each address; here only the last word of each is not zero.
  const uint32_t one = Word("0.0.0.1"), two = Word("0.0.0.2");
  EXPECT_EQ(ConnectionKey(Parsed(FrameBuilder().IPv6("::1", "::2").Udp(5353, 53).Build())), one + two + 5353u + 53u);
  const uint32_t top = Word("32.1.13.184");  // 2001:db8::
  // The source adds its first and its last word, the destination only its first: top + one + top,
  // then the ports 1 + 2 = 3.
  EXPECT_EQ(ConnectionKey(Parsed(FrameBuilder().IPv6("2001:db8::1", "2001:db8::").Tcp(1, 2).Build())),
            top + one + top + 3u);

  // Families that differ contribute no address part.
  TParsedFrame mixed{};
  // A frame has a single IP version, so this record is filled by hand.
  mixed.SrcAddr = General::TIPAddr::Create("10.0.0.1");
  mixed.DstAddr = General::TIPAddr::Create("2001:db8::1");
  mixed.SrcPort = 1000;
  mixed.DstPort = 2000;
  EXPECT_EQ(ConnectionKey(mixed), 3000u);
}

// Addition is commutative, so swapping source and destination cannot change the key. The tagged
// case has VLAN 7 on one side only: the tag must stay out of the sum.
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
    const TParsedFrame forward = Parsed(c.forward), backward = Parsed(c.backward);
    // If both parses stopped before the ports, the keys could still agree, and the comparison
    // below would say nothing about ports.
    ASSERT_TRUE(forward.Flags & PF_TRANSPORT);
    EXPECT_EQ(ConnectionKey(forward), ConnectionKey(backward));
  }
  // Another connection of the same hosts is another key.
  EXPECT_NE(ConnectionKey(Parsed(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(1000, 80).Build())),
            ConnectionKey(Parsed(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(1001, 80).Build())));
}

// With one host at both ends the addresses are equal, so only the ports 53 and 5353 can put the
// ends in a fixed order for ffEitherWay.
TEST(FlowOf, BothDirectionsAreOneFlowOnlyWhenAsked) {
  struct TCase {
    const char* name;
    Bytes forward, backward;
  } cases[] = {
      {"IPv4 TCP", FrameBuilder().IPv4("192.0.2.10", "198.51.100.7").Tcp(51000, 443).Build(),
       FrameBuilder().IPv4("198.51.100.7", "192.0.2.10").Tcp(443, 51000, 0x12).Build()},
      {"IPv6 UDP", FrameBuilder().IPv6("2001:db8::10", "2001:db8:1::7").Udp(5000, 53).Build(),
       FrameBuilder().IPv6("2001:db8:1::7", "2001:db8::10").Udp(53, 5000).Build()},
      {"one host, two ports", FrameBuilder().IPv4("10.0.0.1", "10.0.0.1").Udp(53, 5353).Build(),
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.1").Udp(5353, 53).Build()},
      {"tagged one way", FrameBuilder().Vlan(7).IPv4("10.0.0.1", "10.0.0.2").Udp(1, 2).Build(),
       FrameBuilder().IPv4("10.0.0.2", "10.0.0.1").Udp(2, 1).Build()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TParsedFrame forward = Parsed(c.forward), backward = Parsed(c.backward);
    EXPECT_EQ(FlowOf(forward, TFlowForm::ffEitherWay), FlowOf(backward, TFlowForm::ffEitherWay));
    EXPECT_FALSE(FlowOf(forward, TFlowForm::ffDirected) == FlowOf(backward, TFlowForm::ffDirected));
    // Directed, the source comes first as the frame has it.
    const TFlowKey directed = FlowOf(forward, TFlowForm::ffDirected);
    EXPECT_TRUE(General::TIPAddr::Equal(directed.AddrA, forward.SrcAddr));
    EXPECT_TRUE(General::TIPAddr::Equal(directed.AddrB, forward.DstAddr));
    EXPECT_EQ(directed.PortA, forward.SrcPort);
    EXPECT_EQ(directed.PortB, forward.DstPort);
    EXPECT_EQ(directed.Protocol, forward.Protocol);
  }
}

// The sums agree by construction: in the last address byte 1 + 4 = 2 + 3, for the ports 1000 +
// 2000 = 1500 + 1500, and 2001:db8::1 and 2001:db8:0:1:: hold the same words in another order. In
// the first pair port 1000 moves to the other host, so ffEitherWay must keep each port with its
// address when it orders the ends.
TEST(FlowOf, ConnectionsWithCollidingKeysAreDifferentFlows) {
  // Pairs of frames whose connection keys are equal; as flows they differ in either form.
  struct TCase {
    const char* name;
    Bytes first, second;
  } cases[] = {
      {"addresses swapped, ports kept", FrameBuilder().IPv4("10.0.0.1", "10.0.0.4").Tcp(1000, 2000).Build(),
       FrameBuilder().IPv4("10.0.0.4", "10.0.0.1").Tcp(1000, 2000).Build()},
      {"other addresses, same sum", FrameBuilder().IPv4("10.0.0.1", "10.0.0.4").Tcp(1000, 2000).Build(),
       FrameBuilder().IPv4("10.0.0.2", "10.0.0.3").Tcp(1000, 2000).Build()},
      {"ports moved", FrameBuilder().IPv4("10.0.0.1", "10.0.0.4").Tcp(1000, 2000).Build(),
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.4").Tcp(1500, 1500).Build()},
      {"TCP and UDP", FrameBuilder().IPv4("10.0.0.1", "10.0.0.4").Tcp(1000, 2000).Build(),
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.4").Udp(1000, 2000).Build()},
      {"IPv6 address words swapped", FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").Tcp(443, 50000).Build(),
       FrameBuilder().IPv6("2001:db8:0:1::", "2001:db8::2").Tcp(443, 50000).Build()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TParsedFrame first = Parsed(c.first), second = Parsed(c.second);
    // The pair must really collide, or the check of the flows would prove nothing about
    // collisions.
    ASSERT_EQ(ConnectionKey(first), ConnectionKey(second));
    for (TFlowForm form : {TFlowForm::ffDirected, TFlowForm::ffEitherWay})
      EXPECT_FALSE(FlowOf(first, form) == FlowOf(second, form));
  }
}
