/*
 * Exercises the conversion of IPv4, IPv6 and hardware addresses between text and bytes, their
 * comparison, and the Ethernet and socket structures built on them. Most tests walk a table of
 * cases and compare the result with bytes built by Groups and V4, which do not go through the
 * parsers under test. Output records are often filled with a junk pattern first, so a byte the
 * code fails to write shows up. The Machine tests at the end depend on the host's own addresses,
 * neighbour table and name lookup; the one that needs particular neighbour entries creates them in
 * a separate network namespace or is skipped.
 */
#include "general/IPUtil.h"

#include "general/SysUtils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace General;

namespace {

// Stores each group high byte first, as an address lies in memory, and leaves the groups not given
// at zero: {0xfe80} becomes fe 80 and fourteen zero bytes. At most eight groups fit.
TIn6_addr Groups(std::initializer_list<uint16_t> groups) {
  TIn6_addr a{};
  int i = 0;
  for (uint16_t g : groups) {
    a.Bytes[2 * i] = static_cast<uint8_t>(g >> 8);
    a.Bytes[2 * i + 1] = static_cast<uint8_t>(g);
    ++i;
  }
  return a;
}

// Copies the bytes in written order, so the number is in network order. On a little-endian machine
// V4(10, 0, 0, 1) reads as 0x0100000A.
uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, sizeof(v));
  return v;
}

// Compares the whole record, including the bytes that an IPv4 address leaves unused.
bool SameBytes(const TIPAddr& a, const TIPAddr& b) { return std::memcmp(&a, &b, sizeof(TIPAddr)) == 0; }

}  // namespace

TEST(IPAddr, TextAndValueOfOneAddressAreEqualByteForByte) {
  // Garbage in a reused record must not survive into the 20 hashed bytes.
  TIPAddr dirty;
  std::memset(static_cast<void*>(&dirty), 0xAB, sizeof(dirty));
  dirty = TIPAddr::Create("10.0.0.1");
  const TIPAddr fromValue = TIPAddr::Create(V4(10, 0, 0, 1));
  EXPECT_TRUE(TIPAddr::Equal(dirty, fromValue));
  EXPECT_TRUE(SameBytes(dirty, fromValue));
  EXPECT_EQ(dirty.Ver, TAddrType::atIPv4);

  const TIPAddr v6a = TIPAddr::Create("fe80::1");
  const TIPAddr v6b = TIPAddr::Create(Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(v6a, v6b);
  EXPECT_TRUE(SameBytes(v6a, v6b));

  TIPAddr cleared = v6a;
  cleared.Clear();
  EXPECT_TRUE(SameBytes(cleared, TIPAddr{}));
  // The record held an IPv6 address; clearing it also puts the family back to IPv4, the one a
  // default record has.
  EXPECT_EQ(cleared.Ver, TAddrType::atIPv4);
  EXPECT_TRUE(cleared.IsEmpty());
}

TEST(IPAddr, EqualityNeedsTheSameFamily) {
  // The typed zero selects the overload for an IPv4 number, and the TIn6_addr below the one for
  // IPv6. Both addresses are all zero, so only the family tells them apart.
  const TIPAddr v4zero = TIPAddr::Create(uint32_t{0});
  const TIPAddr v6zero = TIPAddr::Create(TIn6_addr{});
  EXPECT_FALSE(v4zero == v6zero);
  EXPECT_TRUE(v4zero.IsEmpty());
  EXPECT_TRUE(v6zero.IsEmpty());
  EXPECT_FALSE(TIPAddr::Create("::1").IsEmpty());

  TIPAddr odd = TIPAddr{};
  // Overwrites the first byte of the family with a value that stands for neither. Such a record is
  // not even equal to itself, and it prints as empty text.
  std::memset(static_cast<void*>(&odd.Ver), 7, 1);
  EXPECT_FALSE(TIPAddr::Equal(odd, odd));
  EXPECT_EQ(odd.ToString(), "");
}

TEST(IPAddr, CreateFromTextPicksTheFamilyOrRaises) {
  EXPECT_EQ(TIPAddr::Create("192.168.1.10").ToString(), "192.168.1.10");
  EXPECT_EQ(TIPAddr::Create("fe80::20c:29ff:fe12:3456").ToString(), "fe80::20c:29ff:fe12:3456");
  // Malformed text of a known family is no error.
  const TIPAddr badV4 = TIPAddr::Create("300.1.1.1");
  // The two families fail differently: bad IPv4 text becomes all ones, bad IPv6 text becomes all
  // zeros and so counts as empty.
  EXPECT_EQ(badV4.Ver, TAddrType::atIPv4);
  EXPECT_EQ(badV4.ToString(), "255.255.255.255");
  const TIPAddr badV6 = TIPAddr::Create("fe80::zz");
  EXPECT_EQ(badV6.Ver, TAddrType::atIPv6);
  EXPECT_TRUE(badV6.IsEmpty());

  // None of these holds a dot or a colon. "1234" is refused here although StrToIPv4 accepts a lone
  // number, as its own test shows.
  for (const char* text : {"localhost", "", "1234"}) {
    try {
      TIPAddr::Create(text);
      FAIL() << text;
    } catch (const EConvertError& e) {
      // The message is matched letter for letter and ends with the refused text in parentheses,
      // which is empty for the empty input.
      EXPECT_EQ(std::string(e.what()), std::string("Unrecoginised IP address format (") + text + ")");
    }
  }
}

TEST(IPAddr, InRangeComparesInHostOrderWithinOneFamily) {
  struct Case {
    const char *self, *low, *high;
    bool in;
  } cases[] = {
      {"10.0.0.255", "10.0.0.1", "10.0.1.0", true},  // wrong if compared in network order
      {"10.0.0.1", "10.0.0.1", "10.0.1.0", true},
      {"10.0.1.0", "10.0.0.1", "10.0.1.0", true},
      {"10.0.1.1", "10.0.0.1", "10.0.1.0", false},
      {"9.255.255.255", "10.0.0.0", "10.255.255.255", false},
      {"255.255.255.255", "0.0.0.0", "255.255.255.255", true},
      {"::1", "10.0.0.0", "10.255.255.255", false},
      {"10.0.0.1", "::", "ffff::", false},
      {"10.0.0.1", "10.0.0.0", "::ffff", false},
      {"fe80::1", "fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fec0::", "fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      // low halves differ only: the high half must decide first
      {"1::ff00", "1::1", "1::1:0", true},
      {"1:0:0:1::", "1::ffff:ffff:ffff:ffff", "1:0:0:1::", true},
      {"1:0:0:1::1", "1::ffff:ffff:ffff:ffff", "1:0:0:1::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TIPAddr::Create(c.self).InRange(TIPAddr::Create(c.low), TIPAddr::Create(c.high)), c.in)
        << c.self << " in " << c.low << ".." << c.high;
  }
}

TEST(ByteOrder, SwapsAndOrdersHostNumbers) {
  EXPECT_EQ(ByteSwap16(0x1234), 0x3412);
  EXPECT_EQ(ByteSwap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(ByteSwap64(0x0102030405060708ull), 0x0807060504030201ull);
  // ntohl swaps only on a little-endian machine, so this line presumes one; ByteSwap32 swaps
  // regardless, as the fixed numbers above show.
  EXPECT_EQ(ByteSwap32(V4(10, 0, 0, 1)), ntohl(V4(10, 0, 0, 1)));

  const TIn6_addr n = ByteSwap128(Groups({0x0102, 0x0304, 0x0506, 0x0708, 0x090a, 0x0b0c, 0x0d0e, 0x0f10}));
  // After the swap Half(1) holds the first eight bytes of the address as a number and Half(0) the
  // last eight, so Half(1) is the more significant one.
  EXPECT_EQ(n.Half(1), 0x0102030405060708ull);
  EXPECT_EQ(n.Half(0), 0x090a0b0c0d0e0f10ull);

  TIn6_addr small{}, big{};
  // As 128-bit numbers small is 2^64 - 1 and big is 2^64. A comparison that looked at the low
  // halves first would put them in the wrong order.
  small.SetHalf(0, ~0ull);  // low half at its maximum
  big.SetHalf(1, 1);
  EXPECT_TRUE(TIn6_addr::GreaterThanOrEqual(big, small));
  EXPECT_FALSE(TIn6_addr::GreaterThanOrEqual(small, big));
  EXPECT_TRUE(TIn6_addr::LessThanOrEqual(small, big));
  EXPECT_TRUE(TIn6_addr::LessThanOrEqual(small, small));
  EXPECT_TRUE(TIn6_addr::GreaterThanOrEqual(small, small));
  EXPECT_FALSE(TIn6_addr::Equal(small, big));
  EXPECT_TRUE(TIn6_addr::Equal(big, big));
}

// One to four parts are accepted, and the last one fills all the bytes left: in "10.1" the 1
// spreads over three bytes, and 167772161 is 10 * 2^24 + 1.
TEST(IPv4Text, ClassicParserRules) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"192.168.1.10", "192.168.1.10"},
      {"10.1", "10.0.0.1"},           // last part fills the remaining bytes
      {"10.1.2", "10.1.0.2"},
      {"167772161", "10.0.0.1"},      // one 32-bit number
      {"0x7f.1", "127.0.0.1"},        // hexadecimal
      {"010.0.0.1", "8.0.0.1"},       // octal
      {"300.1.1.1", "255.255.255.255"},
      {"1.2.3.4.5", "255.255.255.255"},
      {"1.2.3.a", "255.255.255.255"},
      {"08.1.1.1", "255.255.255.255"},  // 8 is no octal digit
      {"", "255.255.255.255"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPv4ToStr(StrToIPv4(c.text)), c.result) << c.text;
  // Text that holds a NUL is refused rather than read up to it.
  EXPECT_EQ(StrToIPv4(std::string_view("1.2.3.4\0" "9", 9)), 0xFFFFFFFFu);
}

TEST(IPv6Text, ParserRules) {
  struct Case {
    const char* text;
    bool ok;
    TIn6_addr addr;
  } cases[] = {
      {"::1", true, Groups({0, 0, 0, 0, 0, 0, 0, 1})},
      {"::", true, Groups({})},
      {"fe80::1", true, Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"1:2:3:4:5:6:7:8", true, Groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"FE80::ABcd", true, Groups({0xfe80, 0, 0, 0, 0, 0, 0, 0xabcd})},
      {"fe80:", true, Groups({0xfe80})},  // the default local-network ranges are written so
      {"1::", true, Groups({1})},
      {"1:2:3", true, Groups({1, 2, 3})},              // missing groups at the end are zero
      {"1::2::3", true, Groups({1, 0, 0, 0, 0, 0, 0, 3})},  // the groups between the gaps drop
      {"12345::1", true, Groups({0x2345, 0, 0, 0, 0, 0, 0, 1})},  // low 16 bits kept
      {"  1 : 2 ", true, Groups({1, 2})},              // blanks separate and are trimmed
      {"1 2", true, Groups({1, 2})},
      {"\"1\"::\"2\"", true, Groups({1, 0, 0, 0, 0, 0, 0, 2})},  // quoted items
      {"::2:3:4:5:6:7:8", true, Groups({0, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7::", true, Groups({1, 2, 3, 4, 5, 6, 7, 0})},
      {"", false, {}},
      {"   ", false, {}},
      {"1:2:3:4:5:6:7:8:9", false, {}},
      {"::2:3:4:5:6:7:8:9", false, {}},
      {"::ffff:1.2.3.4", false, {}},
      {"fe80::g", false, {}},
      {"-1::", false, {}},
      {"0x1::", false, {}},
      {"1:\"x\"", false, {}},
  };
  // Each text goes through both entry points. TryStrToIPv6 reports success separately; StrToIPv6
  // gives only the address, so with it a refused text looks the same as "::".
  for (const auto& c : cases) {
    TIn6_addr a;
    // The junk shows that a failed parse still clears the whole address and does not leave it as
    // it was.
    std::memset(&a, 0x5A, sizeof(a));
    EXPECT_EQ(TryStrToIPv6(c.text, a), c.ok) << c.text;
    EXPECT_TRUE(TIn6_addr::Equal(a, c.addr)) << c.text << " read as " << IPv6ToStr(a);
    EXPECT_TRUE(TIn6_addr::Equal(StrToIPv6(c.text), c.addr)) << c.text;
  }
  TIn6_addr a;
  // The literal is split because "\02" would be read as a single character. The five characters
  // are "::1", a NUL and "2".
  EXPECT_FALSE(TryStrToIPv6(std::string_view("::1\0" "2", 5), a));
}

// The longest run of zero groups becomes "::", the first one when two are equally long, and a
// single zero group is shortened too. In 1:0:0:2:0:0:0:3 the run of three beats the run of two,
// which gives "1:0:0:2::3". Groups are written in lower case without leading zeros.
TEST(IPv6Text, WriterCompressesTheLongestFirstZeroRun) {
  struct Case {
    TIn6_addr addr;
    const char* text;
  } cases[] = {
      {Groups({}), "::"},
      {Groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {Groups({1}), "1::"},
      {Groups({0xfe80, 0, 0, 0, 0x20c, 0x29ff, 0xfe12, 0x3456}), "fe80::20c:29ff:fe12:3456"},
      {Groups({1, 0, 2, 3, 4, 5, 6, 7}), "1::2:3:4:5:6:7"},
      {Groups({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
      {Groups({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
      {Groups({1, 2, 3, 4, 5, 6, 7, 8}), "1:2:3:4:5:6:7:8"},
      {Groups({0, 2, 3, 4, 5, 6, 7, 8}), "::2:3:4:5:6:7:8"},
      {Groups({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7::"},
      {Groups({0xABCD, 0x0F00}), "abcd:f00::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPv6ToStr(c.addr), c.text);
    // Every written form reads back as the same address.
    TIn6_addr back;
    ASSERT_TRUE(TryStrToIPv6(c.text, back)) << c.text;
    EXPECT_TRUE(TIn6_addr::Equal(back, c.addr)) << c.text;
  }
}

TEST(IPv6Text, EveryZeroPatternRoundTrips) {
  // All 256 patterns of zero and non-zero groups cover every run position and length.
  for (int mask = 0; mask < 256; ++mask) {
    TIn6_addr a{};
    for (int g = 0; g < 8; ++g) {
      // Bit g of the mask makes group g non-zero, with the value g + 1, so a group read back into
      // the wrong place is noticed. Mask 0x81 sets the first and last groups to 1 and 8, written
      // "1::8".
      if (mask & (1 << g)) a.Bytes[2 * g + 1] = static_cast<uint8_t>(g + 1);
    }
    const std::string text = IPv6ToStr(a);
    TIn6_addr back;
    ASSERT_TRUE(TryStrToIPv6(text, back)) << text;
    EXPECT_TRUE(TIn6_addr::Equal(back, a)) << text;
  }
}

// Dashes and colons may stand anywhere, and what is left must be exactly twelve hexadecimal
// digits: "0-0-1122aab:bcc" reads as 001122aabbcc. Dots and blanks are refused.
TEST(HWAddrText, ParseAndWrite) {
  const THWAddr expected{{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}};
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"00-11-22-aa-bb-cc", true}, {"00:11:22:AA:BB:CC", true}, {"001122aabbcc", true},
      {"0-0-1122aab:bcc", true},   {"00:11:22:aa:bb", false},   {"0011.22aa.bbcc", false},
      {"00:11:22:aa:bb:cc:dd", false}, {"00 11 22 aa bb cc", false}, {"", false},
      {"00:11:22:aa:bb:cg", false},
  };
  for (const auto& c : cases) {
    THWAddr mac;
    std::memset(&mac, 0x5A, sizeof(mac));
    EXPECT_EQ(TryStrToHWAddr(c.text, mac), c.ok) << c.text;
    // A refused text must zero all six bytes over the junk. StrToHWAddr and Create report no
    // failure, so the zero address is the only sign they give.
    EXPECT_EQ(mac, c.ok ? expected : THWAddr{}) << c.text;
    EXPECT_EQ(StrToHWAddr(c.text), mac) << c.text;
    EXPECT_EQ(THWAddr::Create(c.text), mac) << c.text;
  }

  EXPECT_EQ(HWAddrToStr(expected, '-'), "00-11-22-AA-BB-CC");
  EXPECT_EQ(HWAddrToStr(expected, ':'), "00:11:22:AA:BB:CC");
  // With a dot the digits are written without any separator, which is also the form ToString gives
  // and Create reads back.
  EXPECT_EQ(HWAddrToStr(expected, '.'), "001122AABBCC");
  EXPECT_EQ(expected.ToString(), "001122AABBCC");
  EXPECT_EQ(THWAddr::Create(expected.ToString()), expected);
}

// The six bytes fill the low 48 bits, first byte on top, so numbers sort as the addresses do byte
// by byte. Raising the first byte from 1 to 2 is enough to make other the greater.
TEST(HWAddr, NumberHasTheFirstByteMostSignificant) {
  const THWAddr mac{{0x01, 0x02, 0x03, 0x04, 0x05, 0xFE}};
  EXPECT_EQ(mac.ToUInt64(), 0x0102030405FEull);
  EXPECT_EQ(THWAddr{}.ToUInt64(), 0u);
  EXPECT_EQ(mac[5], 0xFE);
  THWAddr other = mac;
  other[0] = 0x02;
  EXPECT_FALSE(THWAddr::Equal(mac, other));
  EXPECT_GT(other.ToUInt64(), mac.ToUInt64());
}

TEST(EtherHeader, VLANTag) {
  struct Case {
    uint8_t type0, type1, tag0, tag1;
    bool vlan;
    uint16_t id;
  } cases[] = {
      {0x81, 0x00, 0x20, 0x64, true, 100},   // priority bits above the ID are dropped
      {0x81, 0x00, 0xFF, 0xFF, true, 0x0FFF},
      {0x08, 0x00, 0x45, 0x00, false, 0},
      {0x00, 0x81, 0x00, 0x01, false, 0},    // byte order matters
      {0x88, 0xA8, 0x00, 0x01, false, 0},    // a service tag is not 802.1Q
  };
  for (const auto& c : cases) {
    uint8_t frame[17] = {};  // odd size and offset: the header must not need alignment
    // The header starts at frame + 1. Its bytes 12 and 13 hold the type, 14 and 15 the tag, high
    // byte first; the ID is the tag's low 12 bits, so 0x2064 gives 0x064, which is 100.
    frame[1 + 12] = c.type0;
    frame[1 + 13] = c.type1;
    frame[1 + 14] = c.tag0;
    frame[1 + 15] = c.tag1;
    const auto* header = reinterpret_cast<const TEtherHeader*>(frame + 1);
    EXPECT_EQ(header->IsVLAN(), c.vlan);
    // The ID is read only from a tagged frame; in the other rows the id column is a filler.
    if (c.vlan) {
      EXPECT_EQ(header->GetVLANID(), c.id);
    }
  }
}

TEST(SockInfo, LayoutPerFamily) {
  const TSockInfo v4(TIPAddr::Create("10.0.0.1"), 8701);
  // Checked with ASSERT, so that the copy below runs only when the socket address has the full
  // size of a sockaddr_in.
  ASSERT_EQ(v4.SockSize(), 16u);
  sockaddr_in sin;
  std::memcpy(&sin, v4.SockAddr(), sizeof(sin));
  EXPECT_EQ(sin.sin_family, AF_INET);
  // The port is given in host order and stored in network order, hence the ntohs.
  EXPECT_EQ(ntohs(sin.sin_port), 8701);
  EXPECT_EQ(sin.sin_addr.s_addr, V4(10, 0, 0, 1));

  const TSockInfo v6(TIPAddr::Create("fe80::1"), 80);
  ASSERT_EQ(v6.SockSize(), 28u);
  sockaddr_in6 sin6;
  std::memcpy(&sin6, v6.SockAddr(), sizeof(sin6));
  EXPECT_EQ(sin6.sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(sin6.sin6_port), 80);
  EXPECT_EQ(std::memcmp(&sin6.sin6_addr, Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}).Bytes, 16), 0);
  EXPECT_EQ(sin6.sin6_flowinfo, 0u);
  // No interface is chosen, even for this link-local address, so the scope stays 0.
  EXPECT_EQ(sin6.sin6_scope_id, 0u);
}

TEST(Machine, LocalAddressesFollowTheWantedFamilies) {
  TIPAddrList list;
  list.push_back(TIPAddr::Create("192.0.2.99"));  // stale content goes
  // GetLocal replaces what the list held, so the address put in above must not survive.
  list.GetLocal(true, true);
  ASSERT_FALSE(list.empty());
  EXPECT_NE(std::find(list.begin(), list.end(), TIPAddr::Create("127.0.0.1")), list.end());
  // IPv4 addresses come first.
  const auto firstV6 = std::find_if(list.begin(), list.end(), [](const TIPAddr& a) { return a.Ver == TAddrType::atIPv6; });
  // If all entries from the first IPv6 one on are IPv6, no IPv4 address follows it. Without IPv6
  // the range is empty and the check holds as well.
  EXPECT_TRUE(std::all_of(firstV6, list.end(), [](const TIPAddr& a) { return a.Ver == TAddrType::atIPv6; }));
  // A machine may run without IPv6, so ::1 is not demanded; the IPv6-only query below just has to
  // agree with this one.
  const bool hasLoopback6 = std::find(list.begin(), list.end(), TIPAddr::Create("::1")) != list.end();

  TIPAddrList v4only;
  v4only.GetLocal(true, false);
  EXPECT_TRUE(std::all_of(v4only.begin(), v4only.end(), [](const TIPAddr& a) { return a.Ver == TAddrType::atIPv4; }));
  // Each single-family query must return as many addresses as that family has in the combined
  // list, which presumes that the machine's addresses do not change during the test.
  EXPECT_EQ(static_cast<size_t>(firstV6 - list.begin()), v4only.size());

  TIPAddrList v6only;
  v6only.GetLocal(false, true);
  EXPECT_EQ(v6only.size(), static_cast<size_t>(list.end() - firstV6));
  EXPECT_EQ(std::find(v6only.begin(), v6only.end(), TIPAddr::Create("::1")) != v6only.end(), hasLoopback6);

  TIPAddrList none;
  none.push_back(TIPAddr::Create("::1"));
  none.GetLocal(false, false);
  EXPECT_TRUE(none.empty());
}

TEST(Machine, NeighbourWithoutEntryGivesFalseAndZeroMAC) {
  // Both addresses come from ranges reserved for documentation, so no real neighbour should answer
  // to them.
  for (const char* text : {"198.51.100.77", "2001:db8::77"}) {
    THWAddr mac;
    std::memset(&mac, 0x5A, sizeof(mac));
    EXPECT_FALSE(TIPAddr::Create(text).ResolveHWAddr(mac)) << text;
    EXPECT_EQ(mac, THWAddr{}) << text;
  }
}

// The neighbour states each family accepts, tried on a real table in a namespace of its own.
TEST(Machine, ResolveHWAddrAcceptsOnlyUsableStates) {
  bool ran = false;
  // unshare moves only the calling thread to a new network namespace. A thread of its own keeps
  // the rest of the test program on the host's network, and the namespace goes once nothing uses
  // it any more.
  std::thread worker([&] {
    // Creating a namespace takes privileges the test may not have. Returning here leaves ran
    // false, and the test is then skipped instead of failing.
    if (unshare(CLONE_NEWNET) != 0) return;
    // The shell inherits this thread's namespace, so the device and entries are made there. The
    // commands are chained with &&, so a single failure makes the whole setup count as failed.
    const char* setup =
        "(ip link add v0 type veth peer name v1 && ip link set v0 up && "
        "ip neigh add 10.9.8.1 lladdr 00:11:22:33:44:01 dev v0 nud permanent && "
        "ip neigh add 10.9.8.2 lladdr 00:11:22:33:44:02 dev v0 nud reachable && "
        "ip neigh add 10.9.8.3 lladdr 00:11:22:33:44:03 dev v0 nud stale && "
        "ip neigh add 10.9.8.4 lladdr 00:11:22:33:44:04 dev v0 nud noarp && "
        "ip neigh add 10.9.8.5 dev v0 nud failed && "
        "ip -6 neigh add fd00::1 lladdr 00:11:22:33:44:11 dev v0 nud permanent && "
        "ip -6 neigh add fd00::2 lladdr 00:11:22:33:44:12 dev v0 nud stale && "
        "ip -6 neigh add fd00::3 lladdr 00:11:22:33:44:13 dev v0 nud delay && "
        "ip -6 neigh add fd00::4 dev v0 nud failed) >/dev/null 2>&1";
    if (std::system(setup) != 0) return;
    ran = true;
    struct Case {
      const char* addr;
      const char* mac;  // nullptr: not resolved
    } cases[] = {
        {"10.9.8.1", "001122334401"}, {"10.9.8.2", "001122334402"}, {"10.9.8.3", nullptr},
        {"10.9.8.4", "001122334404"}, {"10.9.8.5", nullptr},        {"10.9.8.6", nullptr},
        {"fd00::1", "001122334411"},  {"fd00::2", "001122334412"},  {"fd00::3", "001122334413"},
        {"fd00::4", nullptr},         {"fd00::5", nullptr},
    };
    for (const auto& c : cases) {
      THWAddr mac;
      std::memset(&mac, 0x5A, sizeof(mac));
      EXPECT_EQ(TIPAddr::Create(c.addr).ResolveHWAddr(mac), c.mac != nullptr) << c.addr;
      EXPECT_EQ(mac.ToString(), c.mac ? c.mac : "000000000000") << c.addr;
    }
  });
  // The join must come before ran is read, as the worker writes it.
  worker.join();
  if (!ran) GTEST_SKIP() << "no network namespace with veth devices here";
}

TEST(Machine, NamesAndReverseLookup) {
  const std::string name = GetLocalComputerName();
  EXPECT_FALSE(name.empty());
  // Either answer is fine, since it depends on the machine; two calls just have to agree.
  EXPECT_EQ(IsGetNameInfoUsable(), IsGetNameInfoUsable());

  std::string host = "stale";
  EXPECT_TRUE(TIPAddr::Create("127.0.0.1").LookupHostName(host));
  // The name differs from machine to machine, so it is only required not to be empty.
  EXPECT_FALSE(host.empty());

  TIPAddr odd = TIPAddr{};
  // With an unknown family the lookup fails, and it must also clear the name that the lookup
  // before it left in host.
  std::memset(static_cast<void*>(&odd.Ver), 9, 1);
  EXPECT_FALSE(odd.LookupHostName(host));
  EXPECT_EQ(host, "");
}
