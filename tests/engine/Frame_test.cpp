/*
 * Tests the way of a packet from raw buffer to parsed record and back, and the checksums needed
 * for that. Frames are built byte by byte, copied into a packet buffer, read by ParseFrame,
 * changed in the record and written back by RebuildFrame; the result is compared with expected
 * bytes or with separate reference checksum code. Many cases are cut short, fragmented or carry
 * false lengths, because parser and rebuilder must stay inside the bytes present. RebuildFrame
 * works on the same buffer that ParseFrame filled the record from, so the two calls come in that
 * order.
 */
#include "engine/Frame.h"

#include "support/FrameBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The second test sits
// in an #if of its own because a preprocessor without __has_feature could not parse the call.
#define PW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PW_ASAN 1
#endif
#endif
#ifdef PW_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace Core;
using namespace TestSupport;
using Platform::INTERMEDIATE_BUFFER;

namespace {

General::TIPAddr Addr(const std::string& text) { return General::TIPAddr::Create(text); }

// Compares the whole structure, the address family and unused bytes included. An IPv4 address with
// leftovers behind its four bytes is therefore not the same, which a comparison by family would
// miss.
bool SameAddr(const General::TIPAddr& a, const General::TIPAddr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Drops the parse result, so it suits tests that look at the fields only. The buffer ends with the
// call and the record is returned by value.
TParsedFrame Parse(const Bytes& frame, uint32_t direction = Platform::DirectionReceived) {
  INTERMEDIATE_BUFFER b = ToBuffer(frame, direction);
  TParsedFrame f;
  ParseFrame(f, b);
  return f;
}

// Works on its own copy of the frame. A length above the frame's size would append zero bytes
// instead of cutting.
Bytes Truncated(Bytes frame, size_t length) {
  frame.resize(length);
  return frame;
}

// The first Keep bytes of a whole frame, as a frame holding part of its segment: a first IPv4
// fragment (more fragments flag set, the total length and header checksum of the part) or,
// without Fragment, a frame cut short whose IP header still speaks of the whole.
Bytes PartOf(const Bytes& whole, size_t keep, bool fragment) {
  Bytes part = Truncated(whole, keep);
  if (fragment) {
    // The IP header does not start at a fixed place: it is at 14 in a plain frame and at 18 in a
    // tagged one.
    const size_t net = TestSupport::NetworkOffset(part);
    // The top bits of byte 6 are the IPv4 flags, and 0x20 is "more fragments". The fragment offset
    // stays 0, which makes this the first fragment.
    part[net + 6] |= 0x20;
    // Total length counts from the IP header on: keeping 14 + 20 + 608 bytes of an untagged frame
    // gives 628.
    PutBE16(&part[net + 2], static_cast<uint16_t>(keep - net));
    // The header checksum is computed with its own field as zero, so the old value has to go
    // first.
    PutBE16(&part[net + 10], 0);
    // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5 * 4
    // = 20 bytes.
    PutBE16(&part[net + 10], ReferenceChecksum(&part[net], (part[net] & 0x0F) * 4u));
  }
  return part;
}

// A packet buffer on the heap whose bytes past the frame are unreadable under AddressSanitizer,
// so any read or write beyond the frame's length fails the test there. Elsewhere the tail holds
// a pattern that tests check is left alone.
class GuardedBuffer {
public:
  // The pattern is written before the tail is poisoned; the other way round, this memset would
  // itself be reported.
  explicit GuardedBuffer(const Bytes& frame) : FBuffer(std::make_unique<INTERMEDIATE_BUFFER>()) {
    *FBuffer = ToBuffer(frame);
    std::memset(FBuffer->Buffer + frame.size(), 0xEE, Platform::MaxFrameSize - frame.size());
#ifdef PW_ASAN
    ASAN_POISON_MEMORY_REGION(FBuffer->Buffer + frame.size(), Platform::MaxFrameSize - frame.size());
#endif
  }
  // The body runs before the members are destroyed, so the bytes are readable again by the time
  // FBuffer frees them.
  ~GuardedBuffer() {
#ifdef PW_ASAN
    ASAN_UNPOISON_MEMORY_REGION(FBuffer->Buffer, Platform::MaxFrameSize);
#endif
  }
  INTERMEDIATE_BUFFER& operator*() { return *FBuffer; }
  // Lifts the poison to be able to read the tail, so the guard is off from here on: call it after
  // the code under test. The scan starts at the buffer's Length, which must still be the frame's
  // size. Without AddressSanitizer this finds stray writes but not stray reads.
  bool TailUntouched() {
#ifdef PW_ASAN
    ASAN_UNPOISON_MEMORY_REGION(FBuffer->Buffer, Platform::MaxFrameSize);
#endif
    for (size_t i = FBuffer->Length; i < Platform::MaxFrameSize; ++i) {
      if (FBuffer->Buffer[i] != 0xEE) {
        return false;
      }
    }
    return true;
  }

private:
  // Sole ownership also makes the class impossible to copy, so a poisoned range has one object
  // that lifts the poison.
  std::unique_ptr<INTERMEDIATE_BUFFER> FBuffer;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(Frame, ParseCases) {
  const Bytes ipv4Tcp = FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(40000, 443, 0x18).PayloadSize(10).Build();
  const Bytes tcpLongOptions = FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(1, 2, 0x10, 40).Build();
  // The payload is a second tag's remainder, VLAN 7 and then EtherType 0x0800. As the parser stops
  // after one tag, the expected record has VLAN 5 and EtherType 0x8100.
  Bytes doubleTagged = FrameBuilder().Vlan(5).EtherType(0x8100).Payload({0x00, 0x07, 0x08, 0x00}).Build();

  struct Case {
    const char* name;
    Bytes frame;
    // 0 means that no IP header was read, 1 that the IP header was read but no ports, 3 that both
    // were. A bad header length still leaves 1, with the protocol known.
    uint8_t flags;
    // Written in host order for reading; the comparison below converts it with EtherTypeWire.
    uint16_t etherType;
    // The identifier without the priority bits: the tag 0x6064 gives 0x064 = 100.
    uint16_t vlan;
    uint8_t protocol;
    // The offset counts from the start of the frame, as link + IP + transport header, and is 0
    // when there is no transport header. With a bad TCP data offset the ports still count: an
    // offset past the frame puts the payload at the frame's end, one below 5 puts it after the
    // basic 20 bytes.
    uint16_t srcPort, dstPort, payloadOffset;
    TFrameResult result;
  } cases[] = {
      {"IPv4 TCP", ipv4Tcp, 3, 0x0800, 0, 6, 40000, 443, 14 + 20 + 20, TFrameResult::frOk},
      {"IPv4 and TCP options",
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").IPv4Options(8).Tcp(80, 1025, 0x10, 12).Build(),
       3, 0x0800, 0, 6, 80, 1025, 14 + 28 + 32, TFrameResult::frOk},
      {"VLAN 100 with priority bits, UDP",
       FrameBuilder().Vlan(0x6064).IPv4("10.0.0.1", "10.0.0.2").Udp(5353, 53).PayloadSize(5).Build(), 3, 0x0800, 100,
       17, 5353, 53, 18 + 20 + 8, TFrameResult::frOk},
      {"ARP", FrameBuilder().EtherType(0x0806).PayloadSize(28).Build(), 0, 0x0806, 0, 0, 0, 0, 0, TFrameResult::frOk},
      {"IPv6 UDP", FrameBuilder().IPv6("fe80::1", "ff02::fb").Udp(5353, 5353).PayloadSize(3).Build(), 3, 0x86DD, 0, 17,
       5353, 5353, 14 + 40 + 8, TFrameResult::frOk},
      {"IPv6 TCP", FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").Tcp(22, 50000).Build(), 3, 0x86DD, 0, 6, 22, 50000,
       14 + 40 + 20, TFrameResult::frOk},
      {"IPv6 hop-by-hop header", FrameBuilder().IPv6("fe80::1", "ff02::16").HopByHop().Udp(1, 2).Build(), 1, 0x86DD, 0,
       0, 0, 0, 0, TFrameResult::frIPv6Extension},
      {"IPv4 ICMP", FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Protocol(1).PayloadSize(8).Build(), 1, 0x0800, 0, 1, 0,
       0, 0, TFrameResult::frOk},
      {"cut inside the IPv4 header", Truncated(ipv4Tcp, 14 + 19), 0, 0x0800, 0, 0, 0, 0, 0,
       TFrameResult::frTruncatedIPv4},
      {"cut inside the TCP header", Truncated(ipv4Tcp, 14 + 20 + 19), 1, 0x0800, 0, 6, 0, 0, 0,
       TFrameResult::frTruncatedTransport},
      {"UDP header just present",
       Truncated(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Udp(7, 9).PayloadSize(4).Build(), 14 + 20 + 8), 3, 0x0800,
       0, 17, 7, 9, 14 + 20 + 8, TFrameResult::frOk},
      {"IPv6 cut inside its header",
       Truncated(FrameBuilder().IPv6("::1", "::2").Udp(7, 9).Build(), 14 + 39), 0, 0x86DD, 0, 0, 0, 0, 0,
       TFrameResult::frTruncatedIPv6},
      {"first fragment", FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Fragment(0, true).Udp(4000, 53).Build(), 3, 0x0800,
       0, 17, 4000, 53, 14 + 20 + 8, TFrameResult::frOk},
      {"later fragment has no ports",
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Fragment(185, false).Udp(4000, 53).Build(), 1, 0x0800, 0, 17, 0, 0,
       0, TFrameResult::frIPv4Fragment},
      {"later fragment, more to come",
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Fragment(1, true).Tcp(4000, 80).Build(), 1, 0x0800, 0, 6, 0, 0, 0,
       TFrameResult::frIPv4Fragment},
      {"header length below 20 bytes",
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(1, 2).ForceIhl(4).Build(), 1, 0x0800, 0, 6, 0, 0, 0,
       TFrameResult::frBadIPv4HeaderLength},
      {"header length past the frame",
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Udp(1, 2).ForceIhl(15).Build(), 1, 0x0800, 0, 17, 0, 0, 0,
       TFrameResult::frBadIPv4HeaderLength},
      {"TCP data offset past the frame", Truncated(tcpLongOptions, 14 + 20 + 24), 3, 0x0800, 0, 6, 1, 2, 14 + 20 + 24,
       TFrameResult::frBadTCPHeaderLength},
      {"TCP data offset below 5",
       [] {
         Bytes f = FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(1, 2).PayloadSize(4).Build();
         // The high four bits of this byte are the TCP data offset in words: 0x20 claims 2 * 4 = 8
         // bytes, less than the smallest header of 20.
         f[14 + 20 + 12] = 0x20;
         return f;
       }(),
       3, 0x0800, 0, 6, 1, 2, 14 + 20 + 20, TFrameResult::frBadTCPHeaderLength},
      {"only one tag is read", doubleTagged, 0, 0x8100, 5, 0, 0, 0, 0, TFrameResult::frOk},
      {"802.1ad tag is not read", FrameBuilder().EtherType(0x88A8).Payload({0, 5, 8, 0}).Build(), 0, 0x88A8, 0, 0, 0,
       0, 0, TFrameResult::frOk},
      {"cut inside the tag", Truncated(doubleTagged, 16), 0, 0x8100, 0, 0, 0, 0, 0, TFrameResult::frTruncatedVLAN},
      {"shorter than an Ethernet header", Truncated(ipv4Tcp, 13), 0, 0, 0, 0, 0, 0, 0,
       TFrameResult::frTruncatedEthernet},
      {"empty frame", Bytes{}, 0, 0, 0, 0, 0, 0, 0, TFrameResult::frTruncatedEthernet},
      {"IPv6 cut inside the UDP header",
       Truncated(FrameBuilder().IPv6("::1", "::2").Udp(7, 9).Build(), 14 + 40 + 7), 1, 0x86DD, 0, 17, 0, 0, 0,
       TFrameResult::frTruncatedTransport},
      {"IPv6 fragment header",
       FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").Protocol(44).PayloadSize(16).Build(), 1, 0x86DD, 0, 44, 0, 0,
       0, TFrameResult::frIPv6Extension},
      {"IPv6 ESP is a payload, not an extension",
       FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").Protocol(50).PayloadSize(16).Build(), 1, 0x86DD, 0, 50, 0, 0,
       0, TFrameResult::frOk},
      {"tagged, cut inside the IPv4 header",
       Truncated(FrameBuilder().Vlan(9).IPv4("10.0.0.1", "10.0.0.2").Udp(1, 2).Build(), 18 + 19), 0, 0x0800, 9, 0, 0,
       0, 0, TFrameResult::frTruncatedIPv4},
  };
  TFrameCounters counters;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    INTERMEDIATE_BUFFER b = ToBuffer(c.frame);
    TParsedFrame f;
    const TFrameResult result = ParseFrame(f, b);
    counters.Count(result);
    EXPECT_EQ(result, c.result) << FrameResultName(result);
    EXPECT_EQ(f.Flags, c.flags);
    EXPECT_EQ(f.EtherType, EtherTypeWire(c.etherType));
    EXPECT_EQ(f.VLAN, c.vlan);
    EXPECT_EQ(f.Protocol, c.protocol);
    EXPECT_EQ(f.SrcPort, c.srcPort);
    EXPECT_EQ(f.DstPort, c.dstPort);
    EXPECT_EQ(f.PayloadOffset, c.payloadOffset);
    // Holds for broken headers too, so code that takes the payload from this offset to the frame's
    // end never gets a negative length.
    EXPECT_LE(f.PayloadOffset, c.frame.size());
    EXPECT_EQ(f.AdapterID, 0u);
    EXPECT_EQ(f.Direction, Platform::DirectionReceived);
  }
  // Every case counted once, under its own result.
  EXPECT_EQ(counters.Frames(), std::size(cases));
  // The expected counts come from the table itself, so a new case needs no change here. Results
  // without a case are checked as well: frOversize must have stayed at 0.
  for (size_t r = 0; r < FrameResultCount; ++r) {
    const auto result = static_cast<TFrameResult>(r);
    EXPECT_EQ(counters.Of(result), std::count_if(std::begin(cases), std::end(cases),
                                                 [&](const Case& c) { return c.result == result; }))
        << FrameResultName(result);
  }
}

TEST(Frame, ParseIPv4Fields) {
  // Macs takes the destination first, in the order of the Ethernet header.
  Bytes frame = FrameBuilder()
                    .Macs({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB})
                    .IPv4("192.168.1.10", "8.8.4.4")
                    .TrafficClass(0xB8)
                    .Ttl(17)
                    .Tcp(51234, 80, 0x12)
                    .Build();
  // Uses the direction that is not Parse's default, which shows that the record takes it from the
  // buffer.
  TParsedFrame f = Parse(frame, Platform::DirectionSent);
  EXPECT_EQ(f.Direction, Platform::DirectionSent);
  EXPECT_EQ(0, std::memcmp(f.DstMAC.Bytes, "\x00\x11\x22\x33\x44\x55", 6));
  EXPECT_EQ(0, std::memcmp(f.SrcMAC.Bytes, "\x66\x77\x88\x99\xAA\xBB", 6));
  EXPECT_TRUE(SameAddr(f.SrcAddr, Addr("192.168.1.10")));
  EXPECT_TRUE(SameAddr(f.DstAddr, Addr("8.8.4.4")));
  EXPECT_EQ(f.TrafficClass, 0xB8);
  EXPECT_EQ(f.TTL, 17);
  EXPECT_EQ(f.TCPFlags, 0x12);
}

TEST(Frame, ParseIPv6Fields) {
  // In IPv6 the traffic class lies across two bytes: for 0xB9 the header starts with 0x6B and the
  // next byte has 9 in its high half. Different halves show that the parser joins them in the
  // right order.
  Bytes frame =
      FrameBuilder().IPv6("2001:db8::10", "2001:db8:ffff::1").TrafficClass(0xB9).Ttl(255).Tcp(443, 50000, 0x11).Build();
  TParsedFrame f = Parse(frame);
  EXPECT_TRUE(SameAddr(f.SrcAddr, Addr("2001:db8::10")));
  EXPECT_TRUE(SameAddr(f.DstAddr, Addr("2001:db8:ffff::1")));
  EXPECT_EQ(f.TrafficClass, 0xB9);
  EXPECT_EQ(f.TTL, 255);
  EXPECT_EQ(f.TCPFlags, 0x11);
}

// The rule match cache hashes the key block as bytes: whatever the record held before, the same
// frame must give the same key, zero wherever the frame set nothing.
TEST(Frame, KeyBlockIsZeroWhereNothingWasSet) {
  Bytes arp = FrameBuilder().EtherType(0x0806).PayloadSize(28).Build();
  INTERMEDIATE_BUFFER b = ToBuffer(arp);
  TParsedFrame dirty, clean;
  // Two records that start with opposite bytes can only end up equal if ParseFrame sets every
  // byte, padding included. Any byte it skips stays 0xFF in one and 0x00 in the other.
  std::memset(&dirty, 0xFF, sizeof dirty);
  std::memset(&clean, 0x00, sizeof clean);
  ParseFrame(dirty, b);
  ParseFrame(clean, b);
  EXPECT_EQ(0, std::memcmp(&dirty, &clean, sizeof dirty));
  const auto* key = reinterpret_cast<const uint8_t*>(&dirty);
  // An untagged ARP frame has no VLAN, IP address, protocol or port, so from VLAN to the end of
  // the key nothing may differ from zero.
  for (size_t i = offsetof(TParsedFrame, VLAN); i < ParsedFrameKeySize; ++i) {
    EXPECT_EQ(key[i], 0) << "key byte " << i;
  }

  // An IPv4 address leaves the rest of the 20-byte address zero.
  TParsedFrame v4;
  std::memset(&v4, 0xFF, sizeof v4);
  INTERMEDIATE_BUFFER b4 = ToBuffer(FrameBuilder().IPv4("1.2.3.4", "5.6.7.8").Udp(1, 2).Build());
  ParseFrame(v4, b4);
  // SameAddr looks at all bytes of the address, so 0xFF left behind the four used ones would fail
  // here.
  EXPECT_TRUE(SameAddr(v4.SrcAddr, Addr("1.2.3.4")));
  EXPECT_EQ(v4.KeyReserved, 0);
}

TEST(Frame, BufferLengthBeyondTheBufferIsClamped) {
  INTERMEDIATE_BUFFER b = ToBuffer(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Udp(1, 2).PayloadSize(1000).Build());
  // The frame really has 14 + 20 + 8 + 1000 = 1042 bytes; the length now claims far more than the
  // buffer can hold.
  b.Length = 0xFFFFFFFF;
  TParsedFrame f;
  // Oversize is reported, yet the headers are still read: the flags below show both the IP header
  // and the ports.
  EXPECT_EQ(ParseFrame(f, b), TFrameResult::frOversize);
  EXPECT_EQ(f.Flags, 3);
  RebuildFrame(b, f);  // the checksum may only run over the 1514 bytes the buffer has
  // The clamp is for internal use only; the buffer's own length field stays as it was found.
  EXPECT_EQ(b.Length, 0xFFFFFFFFu);
}

// The daemon logs the packet threads' counters added up: the sum keeps every result apart, and the
// text names what went wrong and nothing that did not.
TEST(Frame, CountersAddUpAcrossThreadsAndReadAsOneLine) {
  TFrameCounters first, second;
  for (int i = 0; i < 5; ++i) first.Count(TFrameResult::frOk);
  first.Count(TFrameResult::frTruncatedIPv4);
  second.Count(TFrameResult::frOk);
  second.Count(TFrameResult::frTruncatedIPv4);
  second.Count(TFrameResult::frBadTCPHeaderLength);
  // Running out of memory is counted apart from the parse results and does not add to Frames():
  // the total below is 6 + 3 = 9, not 11.
  second.NoMemory = 2;
  EXPECT_EQ(TFrameCounters{}.Text(), "0 frames");
  // Good frames appear only in the total; a result with a count of zero is left out of the text.
  EXPECT_EQ(first.Text(), "6 frames; truncated IPv4 header 1");

  TFrameCounters total;
  total += first;
  total += second;
  EXPECT_EQ(total.Frames(), 9u);
  EXPECT_EQ(total.Of(TFrameResult::frOk), 6u);
  EXPECT_EQ(total.Of(TFrameResult::frTruncatedIPv4), 2u);
  EXPECT_EQ(total.NoMemory, 2u);
  EXPECT_EQ(total.Text(), "9 frames; truncated IPv4 header 2; bad TCP header length 1; out of memory 2");
  EXPECT_EQ(first.Frames(), 6u);  // the addends stay as they were
  // Every result has a name of its own.
  std::set<std::string> names;
  for (size_t r = 0; r < FrameResultCount; ++r) names.insert(FrameResultName(static_cast<TFrameResult>(r)));
  EXPECT_EQ(names.size(), FrameResultCount);
}

// ---------------------------------------------------------------------------------------------
// Rebuilding

TEST(Frame, RebuildingAnUnchangedFrameChangesNoByte) {
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"IPv4 TCP with payload",
       FrameBuilder().IPv4("10.1.2.3", "172.16.0.9").Tcp(1234, 80, 0x18).PayloadSize(100).Build()},
      {"IPv4 UDP, odd payload", FrameBuilder().IPv4("10.1.2.3", "10.9.8.7").Udp(53, 33333).PayloadSize(37).Build()},
      {"IPv4 options", FrameBuilder().IPv4("10.1.2.3", "10.9.8.7").IPv4Options(12).Tcp(1, 2, 0x02, 8).Build()},
      {"VLAN TCP", FrameBuilder().Vlan(0x2064).IPv4("10.1.2.3", "10.9.8.7").Tcp(5, 6).PayloadSize(3).Build()},
      {"Ethernet padding", FrameBuilder().IPv4("10.1.2.3", "10.9.8.7").Tcp(5, 6, 0x10).Trailer(6).Build()},
      {"IPv6 TCP",
       FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").TrafficClass(0x2E).Tcp(5, 6).PayloadSize(9).Build()},
      {"IPv6 UDP", FrameBuilder().IPv6("fe80::1", "fe80::2").Udp(546, 547).PayloadSize(64).Build()},
      {"IPv6 hop-by-hop", FrameBuilder().IPv6("fe80::1", "ff02::16").HopByHop().Udp(1, 2).Build()},
      {"IPv4 ICMP", FrameBuilder().IPv4("10.1.2.3", "10.9.8.7").Protocol(1).PayloadSize(56).Build()},
      {"later fragment", FrameBuilder().IPv4("10.1.2.3", "10.9.8.7").Fragment(100, false).Udp(1, 2).Build()},
      {"ARP", FrameBuilder().EtherType(0x0806).PayloadSize(28).Build()},
      {"cut inside the TCP header",
       Truncated(FrameBuilder().IPv4("10.1.2.3", "10.9.8.7").Tcp(5, 6).Build(), 14 + 20 + 10)},
      // Their checksums cover bytes the frame does not hold.
      {"first fragment",
       PartOf(FrameBuilder().IPv4("10.1.2.3", "10.9.8.7").Udp(53, 4000).PayloadSize(1400).Build(), 14 + 20 + 608, true)},
      {"IPv6 TCP cut short",
       PartOf(FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").Tcp(5, 6).PayloadSize(900).Build(), 300, false)},
  };
  // The builder's checksums are correct, so recomputing them must give the same bytes. Where the
  // segment is incomplete, a full recomputation would give another value, and only an update by
  // the changed fields, here none, keeps the old one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedBuffer b(c.frame);
    TParsedFrame f;
    // The result is ignored on purpose: some of these frames are cut or have no ports, and
    // RebuildFrame must cope with such records too.
    ParseFrame(f, *b);
    RebuildFrame(*b, f);
    // Compares the whole frame, so the Ethernet padding has to survive and must not enter the
    // checksum either.
    EXPECT_EQ(FromBuffer(*b), c.frame);
    EXPECT_TRUE(b.TailUntouched());
  }
}

TEST(Frame, RebuildAfterChangingAddressAndPortGivesValidChecksums) {
  struct Case {
    const char* name;
    Bytes frame;
    // Of the same family as the frame's addresses, since it is written into the header that is
    // already there.
    const char* newDst;
    uint16_t newPort;
  } cases[] = {
      {"IPv4 UDP", FrameBuilder().IPv4("192.168.0.5", "192.168.0.1").Udp(40000, 53).PayloadSize(33).Build(),
       "203.0.113.77", 5353},
      {"IPv4 TCP with padding",
       FrameBuilder().IPv4("192.168.0.5", "192.168.0.1").Tcp(40000, 80, 0x18).PayloadSize(2).Trailer(4).Build(),
       "10.10.10.10", 8080},
      {"VLAN IPv4 TCP", FrameBuilder().Vlan(7).IPv4("192.168.0.5", "192.168.0.1").Tcp(1, 2).PayloadSize(11).Build(),
       "10.0.0.9", 65535},
      {"IPv6 UDP", FrameBuilder().IPv6("2001:db8::5", "2001:db8::1").Udp(40000, 53).PayloadSize(21).Build(),
       "2001:db8:1:2:3:4:5:6", 1},
      {"IPv6 TCP", FrameBuilder().IPv6("2001:db8::5", "2001:db8::1").Tcp(40000, 443).PayloadSize(100).Build(),
       "fd00::abcd", 8443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedBuffer b(c.frame);
    TParsedFrame f;
    ParseFrame(f, *b);
    f.DstAddr = Addr(c.newDst);
    f.DstPort = c.newPort;
    // TTL is covered by the IPv4 header checksum only, while the new address counts in both
    // checksums through the pseudo header.
    f.TTL = 3;
    RebuildFrame(*b, f);
    Bytes out = FromBuffer(*b);
    ASSERT_EQ(out.size(), c.frame.size());
    // IPv6 has no header checksum, so only the transport checksum can be tested there.
    if (f.DstAddr.Ver == General::TAddrType::atIPv4) {
      EXPECT_TRUE(IPv4HeaderChecksumValid(out));
    }
    EXPECT_TRUE(TransportChecksumValid(out));
    TParsedFrame again = Parse(out);
    EXPECT_TRUE(SameAddr(again.DstAddr, Addr(c.newDst)));
    EXPECT_EQ(again.DstPort, c.newPort);
    EXPECT_EQ(again.TTL, 3);
    // The fields the test did not touch must come back as they were.
    EXPECT_EQ(0, std::memcmp(&again.SrcAddr, &f.SrcAddr, sizeof f.SrcAddr));
    EXPECT_TRUE(b.TailUntouched());
  }
}

// A frame holding only part of its segment cannot give the segment's checksum: the one it carries
// is updated for the fields written, so the whole datagram verifies once the rest of it follows
// unchanged (later fragments, or the bytes the capture cut off).
TEST(Frame, RebuildOfPartOfASegmentUpdatesItsChecksum) {
  struct Case {
    const char* name;
    Bytes whole;
    // Counted from the start of the frame, headers included. The fragments keep 608, 504 and 400
    // bytes after the IP header, all multiples of 8, as the fragment offset of the next part
    // requires.
    size_t keep;
    bool fragment;
  } cases[] = {
      {"first IPv4 fragment of a UDP datagram",
       FrameBuilder().IPv4("192.168.0.5", "192.168.0.1").Udp(53, 40000).PayloadSize(1400).Build(), 14 + 20 + 608,
       true},
      {"first IPv4 fragment of a TCP segment",
       FrameBuilder().IPv4("192.168.0.5", "192.168.0.1").Tcp(443, 40000, 0x18).PayloadSize(1000).Build(),
       14 + 20 + 504, true},
      {"IPv4 TCP cut short", FrameBuilder().IPv4("192.168.0.5", "192.168.0.1").Tcp(80, 40000).PayloadSize(999).Build(),
       14 + 20 + 20 + 101, false},
      {"IPv4 UDP cut short, odd length",
       FrameBuilder().IPv4("192.168.0.5", "192.168.0.1").Udp(53, 40000).PayloadSize(777).Build(), 14 + 20 + 8 + 55,
       false},
      {"IPv6 UDP cut short",
       FrameBuilder().IPv6("2001:db8::5", "2001:db8::1").Udp(53, 40000).PayloadSize(1200).Build(), 14 + 40 + 8 + 64,
       false},
      {"tagged first fragment",
       FrameBuilder().Vlan(9).IPv4("192.168.0.5", "192.168.0.1").Udp(53, 40000).PayloadSize(1000).Build(),
       18 + 20 + 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The update starts from the checksum the frame carries, so that one has to be right for the
    // result to be right.
    ASSERT_TRUE(TransportChecksumValid(c.whole));
    const Bytes part = PartOf(c.whole, c.keep, c.fragment);
    GuardedBuffer b(part);
    TParsedFrame f;
    ParseFrame(f, *b);
    ASSERT_EQ(f.Flags, 3);
    const bool v6 = f.SrcAddr.Ver == General::TAddrType::atIPv6;
    // The address counts through the pseudo header, the ports and the TCP flags directly: each
    // change has to go into the carried checksum. UDP has no flags, so there the value must have
    // no effect.
    f.SrcAddr = Addr(v6 ? "2001:db8:ffff::80" : "203.0.113.80");
    f.SrcPort = 8080;
    f.DstPort = 40001;
    f.TCPFlags = 0x11;
    RebuildFrame(*b, f);
    EXPECT_TRUE(b.TailUntouched());
    Bytes rewritten = FromBuffer(*b);
    if (!v6) {
      // Has to be checked before the length and flags of the whole are copied back below, as that
      // makes the fragment's header checksum stale.
      EXPECT_TRUE(IPv4HeaderChecksumValid(rewritten));
    }
    // The rest of the datagram after the part, and the IP header's view of the whole again.
    Bytes reassembled = rewritten;
    reassembled.insert(reassembled.end(), c.whole.begin() + static_cast<ptrdiff_t>(c.keep), c.whole.end());
    const size_t net = TestSupport::NetworkOffset(reassembled);
    // For IPv4 these two bytes are the total length. For IPv6 they belong to the flow label, and
    // the payload length two bytes further on was not altered by PartOf.
    std::copy_n(c.whole.begin() + static_cast<ptrdiff_t>(net + 2), 2, reassembled.begin() + static_cast<ptrdiff_t>(net + 2));
    if (!v6) {
      // Takes the "more fragments" flag away again, so that the datagram reads as a whole one.
      std::copy_n(c.whole.begin() + static_cast<ptrdiff_t>(net + 6), 2, reassembled.begin() + static_cast<ptrdiff_t>(net + 6));
    }
    EXPECT_TRUE(TransportChecksumValid(reassembled));
    const TParsedFrame again = Parse(reassembled);
    EXPECT_EQ(again.SrcPort, 8080);
    EXPECT_EQ(again.DstPort, 40001);
  }

  // A UDP datagram sent without a checksum (0) stays without one.
  Bytes whole = FrameBuilder().IPv4("192.168.0.5", "192.168.0.1").Udp(53, 40000).PayloadSize(1000).Build();
  // In UDP over IPv4 a checksum field of 0 says that the sender computed none.
  PutBE16(&whole[14 + 20 + 6], 0);
  GuardedBuffer b(PartOf(whole, 14 + 20 + 400, true));
  TParsedFrame f;
  ParseFrame(f, *b);
  // Updating the field for the change from 40000 to 1 would turn the 0 into a checksum that
  // matches nothing, and the receiver would drop the datagram.
  f.DstPort = 1;
  RebuildFrame(*b, f);
  EXPECT_EQ(GetBE16(&FromBuffer(*b)[14 + 20 + 6]), 0);
}

TEST(Frame, RebuildWritesMacsDirectionAndKeepsTheTag) {
  // 0xA064 holds priority bits above the identifier 0x064 = 100, so a rebuild that wrote only the
  // identifier would show in the comparison of the tag bytes.
  Bytes frame = FrameBuilder().Vlan(0xA064).IPv4("10.0.0.1", "10.0.0.2").Udp(1, 2).Build();
  INTERMEDIATE_BUFFER b = ToBuffer(frame, Platform::DirectionReceived);
  TParsedFrame f;
  ParseFrame(f, b);
  ASSERT_EQ(f.VLAN, 100);
  f.VLAN = 200;  // not written back
  f.Direction = Platform::DirectionSent;
  std::memcpy(f.DstMAC.Bytes, "\xAA\xBB\xCC\xDD\xEE\xFF", 6);
  RebuildFrame(b, f);
  EXPECT_EQ(b.Direction, Platform::DirectionSent);
  EXPECT_EQ(b.NdisFlags, 0u);
  Bytes out = FromBuffer(b);
  EXPECT_EQ(0, std::memcmp(out.data(), "\xAA\xBB\xCC\xDD\xEE\xFF", 6));
  EXPECT_EQ(0, std::memcmp(out.data() + 12, frame.data() + 12, 6));  // tag and EtherType unchanged
  TParsedFrame again = Parse(out);
  EXPECT_EQ(again.VLAN, 100);
  EXPECT_TRUE(TransportChecksumValid(out));
}

TEST(Frame, UdpChecksumOfZeroIsSentAsFFFF) {
  // Pick the payload word that brings the whole sum to 0xFFFF, so the checksum computes to 0.
  FrameBuilder builder = FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Udp(1000, 2000).Payload({0, 0});
  Bytes probe = builder.Build();
  const size_t udp = 14 + 20;
  // With a zero payload word the checksum is the complement of the sum, and adding a number to its
  // complement gives 0xFFFF. If the sum were 0x1234, the word would be 0xEDCB, and 0x1234 + 0xEDCB
  // = 0xFFFF.
  const uint16_t word = GetBE16(&probe[udp + 6]);
  Bytes frame = builder.Payload({static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)}).Build();
  // Shows that the payload hits the special case: a computed 0 goes out as 0xFFFF, because 0 would
  // mean "no checksum".
  ASSERT_EQ(GetBE16(&frame[udp + 6]), 0xFFFF);

  INTERMEDIATE_BUFFER b = ToBuffer(frame);
  // The whole segment is present, so the checksum is computed afresh. An update of the spoiled
  // value would carry the error along.
  b.Buffer[udp + 6] = 0x12;  // whatever was there before is replaced
  TParsedFrame f;
  ParseFrame(f, b);
  RebuildFrame(b, f);
  EXPECT_EQ(GetBE16(&b.Buffer[udp + 6]), 0xFFFF);
  EXPECT_TRUE(TransportChecksumValid(FromBuffer(b)));
}

// Lengths inside the IP header are the sender's claim; the checksums cover only what is present.
TEST(Frame, RebuildClampsLengthsFromTheHeaderToTheFrame) {
  struct Case {
    const char* name;
    Bytes frame;
    size_t transport;     // offset of the TCP/UDP header, 0 when none is rebuilt
    size_t checksumAt;    // offset of the transport checksum
  } cases[] = {
      {"IPv4 total length past the frame",
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(1, 2).PayloadSize(26).ForceIpLength(0xFFFF).Build(), 34,
       34 + 16},
      {"IPv6 payload length past the frame",
       FrameBuilder().IPv6("2001:db8::1", "2001:db8::2").Udp(1, 2).PayloadSize(3).ForceIpLength(0xFFFF).Build(), 54,
       54 + 6},
      {"IPv4 total length shorter than the header",
       FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Udp(1, 2).PayloadSize(8).ForceIpLength(10).Build(), 34, 34 + 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedBuffer b(c.frame);
    TParsedFrame f;
    ParseFrame(f, *b);
    ASSERT_EQ(f.Flags, 3);
    f.SrcPort = 999;
    RebuildFrame(*b, f);
    EXPECT_TRUE(b.TailUntouched());
    Bytes out = FromBuffer(*b);
    EXPECT_EQ(GetBE16(&out[c.transport]), 999);
    // The checksum as computed over the bytes present (or none, for a length below the header).
    Bytes expected = out;
    // The copy already has the new source port; only the checksum field must be zero for the
    // reference sum.
    expected[c.checksumAt] = expected[c.checksumAt + 1] = 0;
    const bool v6 = f.SrcAddr.Ver == General::TAddrType::atIPv6;
    // The IPv6 payload length is at 14 + 4 = 18 and leaves out the IP header; the IPv4 total
    // length is at 14 + 2 = 16 and includes it.
    const size_t total = GetBE16(&out[v6 ? 18 : 16]);
    // A total length of 10 is below the 20-byte header, and subtracting would wrap to a huge size.
    // It counts as 0, which leaves only the pseudo header in the sum.
    const size_t declared = v6 ? total : (total > 20 ? total - 20 : 0);
    // In the first case 0xFFFF - 20 = 65515 is declared, but the frame has 80 - 34 = 46 bytes from
    // the TCP header on.
    const size_t length = std::min(declared, out.size() - c.transport);
    const uint64_t pseudo = ReferencePseudoSum(AddressBytes(v6 ? "2001:db8::1" : "10.0.0.1"),
                                               AddressBytes(v6 ? "2001:db8::2" : "10.0.0.2"),
                                               static_cast<uint32_t>(length), f.Protocol);
    uint16_t sum = ReferenceChecksum(&expected[c.transport], length, pseudo);
    if (f.Protocol == ProtocolUDP && sum == 0) {
      sum = 0xFFFF;
    }
    EXPECT_EQ(GetBE16(&out[c.checksumAt]), sum);
  }
}

TEST(Frame, RebuildOfAHeaderLongerThanTheFrameStaysInside) {
  // IHL 15 claims 60 bytes of header; the frame ends 30 bytes into it.
  Bytes frame = FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Protocol(1).PayloadSize(10).ForceIhl(15).Build();
  GuardedBuffer b(frame);
  TParsedFrame f;
  ParseFrame(f, *b);
  // Without a usable header length the place of the transport header is unknown, so only the IP
  // flag is set.
  ASSERT_EQ(f.Flags, 1);
  f.TTL = 1;
  RebuildFrame(*b, f);
  EXPECT_TRUE(b.TailUntouched());
  Bytes out = FromBuffer(*b);
  // A sum that includes its own checksum folds to 0xFFFF when the checksum is right. It runs over
  // the 30 bytes present, 20 of header and 10 of payload, not over the claimed 60.
  EXPECT_EQ(ReferenceFold(ReferenceSum(&out[14], 30)), 0xFFFF);
}

TEST(Frame, RebuildNeverWritesPortsIntoALaterFragment) {
  // The fragment offset counts units of 8 bytes, so this part starts 64 * 8 = 512 bytes into the
  // datagram, and what follows the IP header is data.
  Bytes frame = FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Fragment(64, false).Udp(1111, 2222).PayloadSize(20).Build();
  INTERMEDIATE_BUFFER b = ToBuffer(frame);
  TParsedFrame f;
  ParseFrame(f, b);
  ASSERT_EQ(f.Flags, PF_IP);
  // Even a record that claims ports (port mapping works on the record) leaves the payload alone.
  f.Flags |= PF_TRANSPORT;
  f.SrcPort = 1;
  f.DstPort = 2;
  RebuildFrame(b, f);
  // The flag in the record is not enough for a port write; the ports 1 and 2 must appear nowhere
  // in the frame.
  EXPECT_EQ(FromBuffer(b), frame);
}

// ---------------------------------------------------------------------------------------------
// Checksums

TEST(Frame, IPChecksumKnownValues) {
  // The RFC example by hand: the words add up to 0x2DDF0, folding gives 0xDDF0 + 2 = 0xDDF2, and
  // the complement is 0x220D. For two folds, 0x1FFFF becomes 0xFFFF + 1 = 0x10000, then 1, and the
  // complement is 0xFFFE.
  struct Case {
    const char* name;
    Bytes data;
    uint32_t initial;
    uint16_t expected;
  } cases[] = {
      {"RFC 1071 example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0, 0x220D},
      {"odd byte is a high byte", {0x01}, 0, 0xFEFF},
      {"three bytes", {0x12, 0x34, 0x56}, 0, static_cast<uint16_t>(~(0x1234 + 0x5600))},
      {"nothing", {}, 0, 0xFFFF},
      {"all ones", {0xFF, 0xFF}, 0, 0x0000},
      {"starting sum needs two folds", {}, 0x0001FFFF, 0xFFFE},
      {"starting sum with data", {0x00, 0x01}, 0xFFFF, 0xFFFE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the empty cases data() may be null, so a length of 0 must not lead to a read.
    EXPECT_EQ(IPChecksum(c.data.data(), c.data.size(), c.initial), c.expected);
  }
}

TEST(Frame, IPChecksumMatchesTheReferenceAtEveryLengthAndAlignment) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  Bytes data(200);
  for (auto& byte : data) {
    byte = static_cast<uint8_t>(random());
  }
  // The starting sums include values wider than 16 bits, whose carries have to be folded in and
  // not lost.
  const uint32_t initials[] = {0, 1, 0xFFFF, 0x12345, 0x7FFFFFFF};
  // Offsets 0 to 7 cover each position within an 8-byte word, which matters to code that reads
  // several bytes at a time.
  for (size_t offset = 0; offset < 8; ++offset) {
    // Lengths 0 to 16 are tried one by one; after that the step grows, 16, 18, 20 and so on, to
    // keep the number of runs small.
    for (size_t length = 0; length + offset <= data.size(); length += 1 + length / 16) {
      for (uint32_t initial : initials) {
        const uint8_t* p = data.data() + offset;
        ASSERT_EQ(IPChecksum(p, length, initial), ReferenceChecksum(p, length, initial))
            << "offset " << offset << " length " << length << " initial " << initial;
      }
    }
  }
}

TEST(Frame, PseudoHeaderSum) {
  // 0a00 + 0001 + c0a8 + 0102 + 0011 + 001c
  EXPECT_EQ(PseudoHeaderSum(Addr("10.0.0.1"), Addr("192.168.1.2"), 28, 17), 0xCBD8u);
  // IPv6 carries the length as 32 bits: the high word counts too.
  const uint32_t length = 70000;
  // Both sides are folded first, since two sums may split their carries differently and still mean
  // the same.
  EXPECT_EQ(ReferenceFold(PseudoHeaderSum(Addr("2001:db8::1"), Addr("fe80::aa:bb"), length, 6)),
            ReferenceFold(ReferencePseudoSum(AddressBytes("2001:db8::1"), AddressBytes("fe80::aa:bb"), length, 6)));
  // Addresses of different families have no common pseudo header; the sum is 0 whichever side is
  // IPv6.
  EXPECT_EQ(PseudoHeaderSum(Addr("10.0.0.1"), Addr("::1"), 28, 17), 0u);
  EXPECT_EQ(PseudoHeaderSum(Addr("::1"), Addr("10.0.0.1"), 28, 6), 0u);
}

TEST(Frame, TransportChecksumOfBuiltFrames) {
  struct Case {
    const char* name;
    Bytes frame;
    size_t transport, checksumAt;
    const char *src, *dst;
  } cases[] = {
      {"IPv4 TCP", FrameBuilder().IPv4("1.2.3.4", "5.6.7.8").Tcp(1, 2).PayloadSize(31).Build(), 34, 34 + 16, "1.2.3.4",
       "5.6.7.8"},
      {"IPv6 UDP", FrameBuilder().IPv6("::1", "::2").Udp(3, 4).PayloadSize(40).Build(), 54, 54 + 6, "::1", "::2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = c.frame;
    const uint16_t expected = GetBE16(&f[c.checksumAt]);
    // The frame carries its finished checksum; with the field left in, the function would sum that
    // too and give another value.
    f[c.checksumAt] = f[c.checksumAt + 1] = 0;
    // The checksum is 16 bytes into a TCP header and 6 into a UDP header, so the distance tells
    // the protocol.
    const uint8_t protocol = c.checksumAt - c.transport == 16 ? ProtocolTCP : ProtocolUDP;
    EXPECT_EQ(TransportChecksum(&f[c.transport], f.size() - c.transport, Addr(c.src), Addr(c.dst), protocol), expected);
  }
}
