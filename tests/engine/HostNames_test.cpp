/*
 * Checks how host names are learnt for IP addresses from three sources: DNS answers, the server
 * name in a TLS ClientHello, and reverse look-ups. Messages are built as raw bytes, some then
 * damaged at a chosen offset, and fed to a TCoreDNSCache, whose NameOf, Match and Count show what
 * it kept. The cache tests pass the tick in as an argument, so lifetimes of hours or years need no
 * waiting. The resolver tests step the engine's timer instead and read the names back from the
 * streams of rules. Frames reach the two parsers through LearnFromFrame, which picks by protocol
 * and port.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <utility>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/Lock.h"
#include "engine/DNSMessage.h"
#include "engine/HostNames.h"
#include "engine/Rules.h"
#include "support/FrameBuilder.h"
#include "support/HostNameMessages.h"
#include "support/TestEngine.h"

using namespace Core;
using General::TIPAddr;
using TestSupport::Bytes;
using TestSupport::DnsMessage;
using TestSupport::PutBE16;
using TestSupport::ServerNameExtension;
using TestSupport::TlsClientHello;
using TestSupport::TlsExtension;

namespace {

using Names = std::map<std::string, std::string>;  // address text -> name learnt

// What the cache knows of the addresses.
Names Known(const TCoreDNSCache& cache, const std::vector<std::string>& addrs) {
  Names known;
  for (const std::string& a : addrs) {
    const std::string name = cache.NameOf(TIPAddr::Create(a));
    // An address without a name is left out rather than stored as an empty string, so comparing
    // the result with the expected map also proves that no other listed address was named.
    if (!name.empty()) known[a] = name;
  }
  return known;
}

// The addresses whose names the DNS cases compare. A new case that uses another address must add
// it here, or a name learnt for it goes unnoticed.
const std::vector<std::string> Addrs{"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"};

// Takes the message by value, as WithField and Patched do, so one well-formed message can serve
// several damaged cases without being changed.
Bytes Cut(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

// The 16-bit field at Offset set to Value.
Bytes WithField(Bytes b, size_t offset, uint16_t value) {
  // Writes two bytes, high byte first, so offset + 1 must still lie inside the message.
  PutBE16(&b[offset], value);
  return b;
}

// An answer naming 192.0.2.1 "a.example", then a second A record (192.0.2.2) whose name is made
// from the offset it starts at: a way to write pointers that lead into loops or forwards.
Bytes WithSecondName(const std::function<Bytes(uint16_t)>& name) {
  // The header takes 12 bytes and this record 11 + 10 + 4, so the second name starts at offset 37.
  // The label "example" of the first name starts at offset 14, which is where the case with a
  // pointer back to an earlier name points.
  Bytes m = DnsMessage().A("a.example", "192.0.2.1").Build();
  // Low byte of the 16-bit answer count at offset 6. Without it the appended record would not be
  // counted as an answer.
  m[7] = 2;  // answer count
  Bytes second = name(static_cast<uint16_t>(m.size()));
  // What follows the name: type 1 (A), class 1, a TTL of 256 seconds, 4 bytes of data and the
  // address 192.0.2.2. A name that ends the walk keeps this address from being learnt.
  second.insert(second.end(), {0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 192, 0, 2, 2});
  TestSupport::Append(m, second);
  return m;
}

Bytes Patched(Bytes b, size_t offset, uint8_t value) {
  b[offset] = value;
  return b;
}

// A DNS compression pointer: the two top bits set, then a 14-bit offset. Offset 37 gives C0 25.
// The target must not exceed 0x3FFF, or it spills into the marker bits.
Bytes Pointer(uint16_t to) { return {static_cast<uint8_t>(0xC0 | to >> 8), static_cast<uint8_t>(to)}; }

}  // namespace

// ---- DNS answers ----

TEST(HostNamesDNS, AnswersNameTheirAddressesAsTheClientAskedForThem) {
  const Bytes chain = DnsMessage()
                          .Question("www.example.com")
                          .CNAME("www.example.com", "edge.cdn.example.net")
                          .CNAME("edge.cdn.example.net", "e1.cdn.example.net")
                          .A("e1.cdn.example.net", "192.0.2.1")
                          .Build();
  // 66 bytes: a 12-byte header and two records of 27 bytes. Cutting 1 byte takes the end of the
  // second address; cutting 12 leaves the second record its name and only 2 of the 10 fixed bytes
  // after it.
  const Bytes twoAs =
      DnsMessage().A("one.example", "192.0.2.1").A("two.example", "192.0.2.2").Build();
  struct Case {
    const char* name;
    Bytes message;
    Names expected;
  };
  // Order matters to the alias cases: an alias helps only the addresses read after it. Flags
  // 0x8183 mark a response with error code 3, 0x0100 lacks the response bit, and 0x9180 is a
  // response with opcode 2. In the header, offset 4 holds the question count and offset 6 the
  // answer count. Damage in a later record must not undo the names of earlier ones, while
  // questions that cannot be skipped leave no place to start reading records.
  const Case cases[] = {
      {"an alias before the address names it by the alias",
       DnsMessage().Question("a.example").CNAME("a.example", "b.example").A("b.example", "192.0.2.1").Build(),
       {{"192.0.2.1", "a.example"}}},
      {"the address before the alias names it by its own name",
       DnsMessage().A("b.example", "192.0.2.1").CNAME("a.example", "b.example").Build(),
       {{"192.0.2.1", "b.example"}}},
      {"a chain of aliases leads back to the name asked for", chain, {{"192.0.2.1", "www.example.com"}}},
      {"compressed names read as written out",
       DnsMessage()
           .Compress()
           .Question("www.example.com")
           .CNAME("www.example.com", "cdn.example.com")
           .A("cdn.example.com", "192.0.2.1")
           .A("www.example.com", "192.0.2.2")
           .Build(),
       {{"192.0.2.1", "www.example.com"}, {"192.0.2.2", "www.example.com"}}},
      {"letter case is dropped", DnsMessage().A("WWW.Example.COM", "192.0.2.1").Build(),
       {{"192.0.2.1", "www.example.com"}}},
      {"IPv6 addresses", DnsMessage().AAAA("v6.example", "2001:db8::1").Build(), {{"2001:db8::1", "v6.example"}}},
      {"authority and additional records count too",
       DnsMessage()
           .In(DnsMessage::Authority)
           .Record("example", 2, 300, {3, 'n', 's', '1', 0})
           .In(DnsMessage::Additional)
           .A("ns1.example", "192.0.2.3")
           .Build(),
       {{"192.0.2.3", "ns1.example"}}},
      {"other record types are passed over",
       DnsMessage().Record("x.example", 16, 300, {3, 'a', 'b', 'c'}).A("y.example", "192.0.2.2").Build(),
       {{"192.0.2.2", "y.example"}}},
      {"an A record of 5 bytes is passed over, the next one read",
       DnsMessage().Record("bad.example", 1, 300, {192, 0, 2, 1, 9}).A("good.example", "192.0.2.2").Build(),
       {{"192.0.2.2", "good.example"}}},
      {"an error answer names nothing",
       DnsMessage().Flags(0x8183).A("gone.example", "192.0.2.1").Build(), {}},
      {"a query names nothing", DnsMessage().Flags(0x0100).A("q.example", "192.0.2.1").Build(), {}},
      {"another opcode names nothing", DnsMessage().Flags(0x9180).A("n.example", "192.0.2.1").Build(), {}},
      {"a 12-byte message names nothing", Cut(twoAs, 12), {}},
      {"a record cut short ends the walk after the records before it", Cut(twoAs, twoAs.size() - 1),
       {{"192.0.2.1", "one.example"}}},
      {"a record header cut short", Cut(twoAs, twoAs.size() - 12), {{"192.0.2.1", "one.example"}}},
      {"counts beyond the records present", WithField(twoAs, 6, 9),
       {{"192.0.2.1", "one.example"}, {"192.0.2.2", "two.example"}}},
      {"questions that do not fit name nothing",
       WithField(DnsMessage().Question("q.example").A("q.example", "192.0.2.1").Build(), 4, 0xFFFF), {}},
      {"a pointer back to an earlier name", WithSecondName([](uint16_t) { return Bytes{1, 'b', 0xC0, 14}; }),
       {{"192.0.2.1", "a.example"}, {"192.0.2.2", "b.example"}}},
      {"a pointer to itself ends the walk", WithSecondName([](uint16_t at) { return Pointer(at); }),
       {{"192.0.2.1", "a.example"}}},
      {"a pointer round a loop ends the walk",
       WithSecondName([](uint16_t at) { return Bytes{1, 'b', Pointer(at)[0], Pointer(at)[1]}; }),
       {{"192.0.2.1", "a.example"}}},
      {"a pointer forwards ends the walk", WithSecondName([](uint16_t at) { return Pointer(at + 2); }),
       {{"192.0.2.1", "a.example"}}},
      {"a pointer past the message ends the walk", WithSecondName([](uint16_t) { return Pointer(0x3FFF); }),
       {{"192.0.2.1", "a.example"}}},
      {"a label past the message ends the walk", WithSecondName([](uint16_t) { return Bytes{60, 'x'}; }),
       {{"192.0.2.1", "a.example"}}},
      {"a reserved label kind ends the walk", WithSecondName([](uint16_t) { return Bytes{0x41, 'x', 0}; }),
       {{"192.0.2.1", "a.example"}}},
      {"a name over 255 bytes ends the walk", WithSecondName([](uint16_t) {
         Bytes name;
         // Five labels of 60 bytes are each within the 63 a label may have, but together they take
         // 5 x 61 + 1 = 306 bytes. Four would take 245 and still fit, so it is the total length
         // that ends the walk.
         for (int i = 0; i < 5; ++i) {
           name.push_back(60);
           name.insert(name.end(), 60, 'x');
         }
         name.push_back(0);
         return name;
       }),
       {{"192.0.2.1", "a.example"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, because aliases and names kept from one message would change what
    // the next one yields.
    TCoreDNSCache cache;
    const bool changed = cache.ParseDNS(c.message.data(), c.message.size(), 100);
    EXPECT_EQ(Known(cache, Addrs), c.expected);
    // The return value must agree with the contents: true exactly when the message taught the
    // empty cache a name, even if the walk ended early on a bad record.
    EXPECT_EQ(changed, !c.expected.empty());
  }
}

// The walk itself: only kept types come out, with their TTLs and the data they carry.
TEST(HostNamesDNS, TheReaderGivesKeptRecordsWithTheirTTLAndData) {
  // The type 16 record stands between the two kept ones, so the second Next has to step over it by
  // its data length. The compressed names also have to be followed without losing the place of the
  // next record.
  const Bytes m = DnsMessage()
                      .Compress()
                      .Question("x.example")
                      .DNAME("x.example", "y.example", 7)
                      .Record("x.example", 16, 1, {1, 'z'})
                      .AAAA("x.example", "2001:db8::5", 0xFFFFFFFF)
                      .Build();
  TDNSReader reader;
  ASSERT_TRUE(reader.Open(m.data(), m.size()));
  // One record is reused for both calls, so each Next has to set the fields that belong to the
  // type it returns.
  TDNSRecord r;
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r.Type, DNSTypeDNAME);
  EXPECT_EQ(r.TTL, 7u);
  EXPECT_EQ(r.Name, "x.example");
  EXPECT_EQ(r.Target, "y.example");
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r.Type, DNSTypeAAAA);
  // The largest TTL comes out unchanged: the reader neither caps it nor treats it as negative.
  EXPECT_EQ(r.TTL, 0xFFFFFFFFu);
  EXPECT_EQ(Bytes(r.Address, r.Address + 16), TestSupport::AddressBytes("2001:db8::5"));
  EXPECT_FALSE(reader.Next(r));
  EXPECT_FALSE(reader.Next(r)) << "the end stays the end";
}

// ---- TLS ClientHellos ----

TEST(HostNamesTLS, AGreetingInOneSegmentNamesTheServer) {
  // Layout of the extension: type at offset 0, length at 2, list length at 4, name type at 6, name
  // length at 7, and the name itself from 9. The damaged copies below rely on these offsets.
  const Bytes sni = ServerNameExtension("www.example.org");
  const Bytes other = TlsExtension(0x002B, {2, 3, 4});
  // A server-name extension whose name is of another type, or of a length that does not fit it.
  Bytes otherType = sni;
  // Type 0 is a host name; with 1 here the entry must be ignored although its bytes still read
  // like one.
  otherType[6] = 1;
  // A list of 3 bytes holding one entry: type 0 and a length of 0. It is well formed but gives
  // nothing to store.
  Bytes emptyName = TlsExtension(0, {0, 3, 0, 0, 0});
  Bytes longName = sni;
  PutBE16(&longName[7], static_cast<uint16_t>(sni.size() - 9 + 1));
  // An extension claiming more bytes than the block holds, then a good server name.
  Bytes overrun = TlsExtension(0x0010, {1, 2, 3});
  // Three bytes of data are present but 400 are claimed, more than a payload of 300 bytes can
  // hold. The good server name after it must then stay unread.
  PutBE16(&overrun[2], 400);
  const Bytes hello300 = TlsClientHello({sni}, 300);
  struct Case {
    const char* name;
    Bytes payload;
    std::string expected;  // empty: nothing learnt
  };
  // Payloads of 128 to 512 bytes are read, with 127 and 513 just outside. In hello300 the record
  // type is at offset 0, the major version at 1, the record length at 3, the handshake type at 5
  // and the session ID length at 43. A 32-byte session ID follows, which puts the cipher suite
  // length at 43 + 1 + 32 = 76. Each byte outside ASCII becomes one question mark, so the two
  // bytes of the accented letter give two.
  const Case cases[] = {
      {"300 bytes", hello300, "www.example.org"},
      {"128 bytes", TlsClientHello({sni}, 128), "www.example.org"},
      {"512 bytes", TlsClientHello({sni}, 512), "www.example.org"},
      {"100 bytes", TlsClientHello({sni}, 100, 0, 2), ""},
      {"127 bytes", TlsClientHello({sni}, 127), ""},
      {"513 bytes", TlsClientHello({sni}, 513), ""},
      {"600 bytes", TlsClientHello({sni}, 600), ""},
      {"after other extensions", TlsClientHello({other, sni, other}, 300), "www.example.org"},
      {"the last server name wins", TlsClientHello({ServerNameExtension("a.example"), sni}, 300), "www.example.org"},
      {"letter case and a trailing dot dropped", TlsClientHello({ServerNameExtension("WWW.Example.ORG.")}, 300),
       "www.example.org"},
      {"bytes outside ASCII", TlsClientHello({ServerNameExtension("caf\xC3\xA9.example")}, 300), "caf??.example"},
      {"no server name", TlsClientHello({other}, 300), ""},
      {"a name of another type", TlsClientHello({otherType}, 300), ""},
      {"an empty name", TlsClientHello({emptyName}, 300), ""},
      {"a name longer than its extension", TlsClientHello({longName}, 300), ""},
      {"an extension past the block ends the walk", TlsClientHello({overrun, sni}, 300), ""},
      {"a record length past the segment", WithField(hello300, 3, 400), ""},
      {"a record length short of the extensions", WithField(hello300, 3, 200), ""},
      {"not a handshake record", Patched(hello300, 0, 23), ""},
      {"SSL 2", Patched(hello300, 1, 2), ""},
      {"not a ClientHello", Patched(hello300, 5, 2), ""},
      {"a session ID past the record", Patched(hello300, 43, 255), ""},
      {"cipher suites past the record", WithField(hello300, 76, 0xFFFF), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TIPAddr server = TIPAddr::Create("198.51.100.7");
    TParsedFrame frame{};
    // A client sends its greeting to the server, so the name belongs to the frame's destination.
    // The parser is called directly here, with no ports set, since choosing by port is
    // LearnFromFrame's part.
    frame.DstAddr = server;
    TCoreDNSCache cache;
    EXPECT_EQ(cache.ParseClientHello(frame, c.payload.data(), c.payload.size(), 10), !c.expected.empty());
    EXPECT_EQ(cache.NameOf(server), c.expected);
  }
}

// ---- the cache ----

TEST(HostNamesCache, NamesLastTwiceTheirTTLAfterTheirLastUseWithoutWrapping) {
  struct Case {
    const char* name;
    uint32_t ttl;
    uint32_t keptAt;  // seconds after the answer: still there
    uint32_t goneAt;  // and gone (0: never within a 32-bit tick's range)
  };
  // With a TTL of 30 the name lives 60 seconds: a purge at 59 keeps it and one at 60 removes it.
  // With 0x80000000 the lifetime is 2^32 seconds, one more than the largest difference between two
  // 32-bit ticks, so it must never be seen as over.
  const Case cases[] = {
      {"a minute", 30, 59, 60},
      {"none", 0, 0, 1},
      {"2 x TTL is 2^32, which 32 bits would make 0", 0x80000000u, 0xFFFFFFFFu, 0},
      {"the largest TTL", 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCoreDNSCache cache;
    const Bytes m = DnsMessage().A("t.example", "192.0.2.1", c.ttl).Build();
    // 256 seconds before the tick wraps. Adding 0xFFFFFFFF gives 0xFFFFFEFF, a tick lower than the
    // start, so the age comes out right only as an unsigned 32-bit difference, not by comparing
    // the two ticks.
    const uint32_t start = 0xFFFFFF00u;  // the tick wraps in between
    cache.ParseDNS(m.data(), m.size(), start);
    if (c.keptAt != 0) {
      // The earlier purge has to come first, as a purge deletes what has expired and the later
      // check could not tell when it went.
      cache.Purge(start + c.keptAt);
      EXPECT_EQ(cache.Count(), 1u);
    }
    if (c.goneAt != 0) {
      cache.Purge(start + c.goneAt);
      EXPECT_EQ(cache.Count(), 0u);
    }
  }
}

TEST(HostNamesCache, AMatchKeepsANameAliveAndANameFromTLSLastsTwoHours) {
  TCoreDNSCache cache;
  const TIPAddr server = TIPAddr::Create("198.51.100.7");
  TParsedFrame frame{};
  frame.DstAddr = server;
  const Bytes hello = TlsClientHello({ServerNameExtension("mail.example.org")}, 300);
  ASSERT_TRUE(cache.ParseClientHello(frame, hello.data(), hello.size(), 1000));
  const Common::TDomainName org("example.org"), net("example.net");
  // This match comes 7000 seconds after the greeting, within the 7200 a name from TLS lasts, and
  // restarts that time at tick 8000. Without it the name would be gone at 8200, long before the
  // purges below.
  EXPECT_EQ(cache.Match(server, org, 1000 + 7000), TLearntNameMatch::nmAtOrBelow);
  // The server has a name, mail.example.org, but outside example.net. That is a different answer
  // from nmNoName, which means that nothing is known about the address.
  EXPECT_EQ(cache.Match(server, net, 1000 + 7000), TLearntNameMatch::nmElsewhere);
  EXPECT_EQ(cache.Match(TIPAddr::Create("198.51.100.8"), org, 8000), TLearntNameMatch::nmNoName);
  EXPECT_EQ(cache.Match(TIPAddr{}, org, 8000), TLearntNameMatch::nmNoName) << "an address of no family";
  cache.Purge(8000 + 7199);
  EXPECT_EQ(cache.Count(), 1u);
  // Exactly two hours after the last use the name goes: the limit itself counts as expired, as it
  // does for names from DNS.
  cache.Purge(8000 + 7200);
  EXPECT_EQ(cache.Count(), 0u);
}

TEST(HostNamesCache, OnlyANewOrChangedNameCounts) {
  // The engine drops its match answers whenever a name counts, so answers that repeat what is
  // known must not: a busy resolver repeats them all the time.
  TCoreDNSCache cache;
  const Bytes first = DnsMessage().A("a.example", "192.0.2.1").Build();
  const Bytes other = DnsMessage().A("b.example", "192.0.2.1").Build();
  EXPECT_TRUE(cache.ParseDNS(first.data(), first.size(), 1));
  EXPECT_FALSE(cache.ParseDNS(first.data(), first.size(), 2));
  // The address is known but under another name, so this counts as a change and the newer name
  // replaces the older.
  EXPECT_TRUE(cache.ParseDNS(other.data(), other.size(), 3));
  EXPECT_EQ(cache.NameOf(TIPAddr::Create("192.0.2.1")), "b.example");
}

TEST(HostNamesCache, TheAliasTableKeepsTheNewestAliases) {
  const auto alias = [](TCoreDNSCache& cache, const std::string& name, const std::string& target) {
    const Bytes m = DnsMessage().CNAME(name, target).Build();
    // Every alias is parsed at tick 1, so which one is newest can only come from the order in
    // which they arrive, not from their times.
    cache.ParseDNS(m.data(), m.size(), 1);
  };
  // Room for three aliases, each found by its target. After a, b and c the order of age is t1, t2,
  // t3; naming t1 again makes it t2, t3, t1; adding t4 then pushes out t2.
  TCoreDNSCache small(3);
  alias(small, "a.example", "t1.example");
  alias(small, "b.example", "t2.example");
  alias(small, "c.example", "t3.example");
  alias(small, "a2.example", "t1.example");  // named again: now the newest
  alias(small, "d.example", "t4.example");   // t2 goes
  EXPECT_EQ(small.AliasCount(), 3u);
  // The later name for t1 replaced the earlier one, so a target has one entry however often it is
  // named, and the count stays at 3.
  EXPECT_EQ(small.ResolveAlias("t1.example"), "a2.example");
  // A target without an alias resolves to itself, which is also how a removed entry shows.
  EXPECT_EQ(small.ResolveAlias("t2.example"), "t2.example");
  EXPECT_EQ(small.ResolveAlias("t3.example"), "c.example");
  EXPECT_EQ(small.ResolveAlias("t4.example"), "d.example");

  // Aliases that name each other never loop.
  alias(small, "x.example", "y.example");
  // From x the table leads to y and from y back to x, so a look-up that followed entries until
  // none was found would not return. The expected answer is the name it began with.
  alias(small, "y.example", "x.example");
  EXPECT_EQ(small.ResolveAlias("x.example"), "x.example");

  TCoreDNSCache cache;
  // The loop runs one past the limit, so the table overflows by exactly one: t0 is pushed out and
  // t1 is the oldest left.
  for (size_t i = 0; i <= MaxAliases; ++i) alias(cache, "n" + std::to_string(i), "t" + std::to_string(i));
  EXPECT_EQ(cache.AliasCount(), MaxAliases);
  EXPECT_EQ(cache.ResolveAlias("t0"), "t0") << "the oldest went";
  EXPECT_EQ(cache.ResolveAlias("t1"), "n1");
}

TEST(HostNamesCache, FramesAreReadByTheirPorts) {
  const Bytes answer = DnsMessage().A("d.example", "192.0.2.1").Build();
  const Bytes hello = TlsClientHello({ServerNameExtension("t.example")}, 300);
  using TestSupport::FrameBuilder;
  struct Case {
    const char* name;
    Bytes frame;
    std::string dnsName;  // what 192.0.2.1 is called afterwards
    std::string tlsName;  // what 198.51.100.7 is called afterwards
  };
  // DNS is read from UDP with port 53 at either end, TLS only from TCP going to port 443. A frame
  // coming from port 443 has the client as its destination, so a name read there would land on the
  // wrong address. A fragment after the first has no UDP header of its own, so what stands in the
  // place of its ports must not be trusted.
  const Case cases[] = {
      {"UDP from port 53", FrameBuilder().IPv4("10.0.0.53", "10.0.0.1").Udp(53, 40000).Payload(answer).Build(),
       "d.example", ""},
      {"UDP to port 53", FrameBuilder().IPv4("10.0.0.1", "10.0.0.53").Udp(40000, 53).Payload(answer).Build(),
       "d.example", ""},
      {"TCP from port 53", FrameBuilder().IPv4("10.0.0.53", "10.0.0.1").Tcp(53, 40000).Payload(answer).Build(), "",
       ""},
      {"UDP on other ports", FrameBuilder().IPv4("10.0.0.53", "10.0.0.1").Udp(5353, 40000).Payload(answer).Build(),
       "", ""},
      {"TCP to port 443", FrameBuilder().IPv4("10.0.0.1", "198.51.100.7").Tcp(40000, 443).Payload(hello).Build(),
       "", "t.example"},
      {"TCP from port 443", FrameBuilder().IPv4("198.51.100.7", "10.0.0.1").Tcp(443, 40000).Payload(hello).Build(),
       "", ""},
      {"UDP to port 443", FrameBuilder().IPv4("10.0.0.1", "198.51.100.7").Udp(40000, 443).Payload(hello).Build(), "",
       ""},
      {"an IPv4 fragment after the first",
       FrameBuilder().IPv4("10.0.0.53", "10.0.0.1").Fragment(8, false).Udp(53, 40000).Payload(answer).Build(), "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Platform::INTERMEDIATE_BUFFER buffer = TestSupport::ToBuffer(c.frame);
    TParsedFrame frame;
    // Fills in the addresses, protocol and ports that LearnFromFrame decides by, so it has to run
    // first.
    ParseFrame(frame, buffer);
    TCoreDNSCache cache;
    EXPECT_EQ(cache.LearnFromFrame(frame, buffer, 1), !c.dnsName.empty() || !c.tlsName.empty());
    // Both addresses are checked for every frame, so a payload given to the wrong parser or a name
    // stored under the wrong address would show.
    EXPECT_EQ(cache.NameOf(TIPAddr::Create("192.0.2.1")), c.dnsName);
    EXPECT_EQ(cache.NameOf(TIPAddr::Create("198.51.100.7")), c.tlsName);
  }
}

// ---- reverse resolution ----

namespace {

class ResolverTest : public ::testing::Test {
public:
  ResolverTest() { Engine.Timer().Step(1); }

  // A rule tracking as asked, with the streams the received frames (source, destination) make: a
  // stream's address is the far end, the source of a received frame, whichever end is tracked.
  TCoreRuleItem& AddRule(Common::TRuleTracking tracking, const std::vector<std::pair<std::string, std::string>>& frames) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName("R" + std::to_string(Engine->Rules().Count()));
    rule->SetEnabled(true);
    rule->SetTracking(tracking);
    TCoreRuleItem& added = *Engine->Rules().AddObject(std::move(rule));
    // Taken only after the rule has been added and then held while frames are matched, since
    // matching creates streams in the list's rules.
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    for (const auto& [src, dst] : frames) {
      const Bytes bytes = TestSupport::FrameBuilder().IPv4(src, dst).Udp(1000, 2000).Build();
      const Platform::INTERMEDIATE_BUFFER buffer = TestSupport::ToBuffer(bytes);
      TParsedFrame frame;
      ParseFrame(frame, buffer);
      TCoreRuleStreamItem* stream = nullptr;
      // The match is what creates or finds the stream; the frame's ports are fixed and play no
      // part in which stream it gets.
      EXPECT_TRUE(added.MatchFrame(Engine.Thread(), frame, buffer, stream));
    }
    return added;
  }
  // The host names of the rule's IP-address streams, by address.
  Names HostNames(TCoreRuleItem& rule) {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    Names names;
    for (int32_t i = 0; i < rule.Streams().Count(); ++i) {
      const TCoreRuleStreamItem& s = *rule.Streams().ValueAt(i);
      // Streams kept by hardware address are skipped, so such a rule gives an empty map. An IP
      // stream still without a name appears with an empty string, which lets a test tell "not
      // named" from "no such stream".
      if (s.AddrType() == Common::TCommonRuleStreamAddrType::atIPAddr) names[s.IPAddr().ToString()] = s.HostName();
    }
    return names;
  }
  size_t Sweep(bool goOn = true) {
    return TCoreHostNameResolver::UpdateNames(
        *Engine,
        [this](const TIPAddr& a) {
          // Noted before the answer is known, so failed look-ups are recorded too. The list grows
          // from sweep to sweep until a test clears it.
          Looked.push_back(a.ToString());
          const auto it = Dns.find(a.ToString());
          return it == Dns.end() ? std::string() : it->second;
        },
        [goOn] { return goOn; });
  }

  TestSupport::TestEngine Engine{"pw-resolver"};
  Names Dns{{"192.0.2.1", "one.example"}, {"192.0.2.2", "two.example"}};
  std::vector<std::string> Looked;
};

}  // namespace

TEST_F(ResolverTest, StreamsOfAddressTrackingRulesGetNamesAndAreRetriedLater) {
  TCoreRuleItem& src = AddRule(Common::TRuleTracking::rtSrcIPAddr, {{"192.0.2.1", "10.0.0.1"}, {"192.0.2.9", "10.0.0.1"}});
  TCoreRuleItem& dst = AddRule(Common::TRuleTracking::rtDstIPAddr, {{"192.0.2.2", "10.0.0.1"}, {"192.0.2.1", "10.0.0.1"}});
  TCoreRuleItem& mac = AddRule(Common::TRuleTracking::rtSrcHWAddr, {{"192.0.2.2", "10.0.0.1"}});
  AddRule(Common::TRuleTracking::rtNone, {{"192.0.2.2", "10.0.0.1"}});

  // A stopped sweep must not mark the addresses as tried: the next one runs at the same tick and
  // still looks all of them up.
  EXPECT_EQ(Sweep(false), 0u) << "a stop before the first look-up ends the sweep";
  EXPECT_EQ(HostNames(src), (Names{{"192.0.2.1", ""}, {"192.0.2.9", ""}}));

  Sweep();
  EXPECT_EQ(HostNames(src), (Names{{"192.0.2.1", "one.example"}, {"192.0.2.9", ""}}));
  EXPECT_EQ(HostNames(dst), (Names{{"192.0.2.1", "one.example"}, {"192.0.2.2", "two.example"}}));
  EXPECT_EQ(HostNames(mac), Names{});
  // Sorted because the order in which a sweep visits the addresses is not part of what is tested.
  std::sort(Looked.begin(), Looked.end());
  EXPECT_EQ(Looked, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.9"}))
      << "each address once, whatever number of streams has it";

  // Nothing is due again within the hour.
  Looked.clear();
  // 3600 seconds after the sweep nothing is due; the one second added below makes it 3601, so the
  // wait has to be exceeded and not just reached.
  Engine.Timer().Step(3600);
  EXPECT_EQ(Sweep(), 0u);
  // Past the hour the address without a name is tried again; the named ones wait a day.
  Engine.Timer().Step(1);
  // The name appears only now, so finding it on the stream proves that the failed address was
  // really asked again.
  Dns["192.0.2.9"] = "nine.example";
  Sweep();
  EXPECT_EQ(Looked, (std::vector<std::string>{"192.0.2.9"}));
  EXPECT_EQ(HostNames(src), (Names{{"192.0.2.1", "one.example"}, {"192.0.2.9", "nine.example"}}));
}

TEST_F(ResolverTest, TheThreadLooksUpOffThePacketPathAndStops) {
  AddRule(Common::TRuleTracking::rtSrcIPAddr, {{"192.0.2.1", "10.0.0.1"}});
  // The promise and the flag are declared outside the block that holds the resolver, because its
  // thread uses them by reference until the resolver is destroyed.
  std::promise<std::thread::id> looked;
  std::atomic<bool> once{false};
  TResolverOptions options;
  options.SweepIntervalMs = 1;
  options.LookupPauseMs = 0;
  options.Lookup = [&](const TIPAddr&) {
    // A promise can be set only once and throws the second time. The look-up may run again before
    // the resolver stops, so only the first call reports its thread.
    if (!once.exchange(true)) looked.set_value(std::this_thread::get_id());
    return std::string("one.example");
  };
  {
    TCoreHostNameResolver resolver(*Engine, options);
    auto done = looked.get_future();
    // The time limit turns a thread that never looks anything up into a failed test instead of one
    // that hangs.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(done.get(), std::this_thread::get_id());
  }  // stops here
  EXPECT_EQ(ReverseLookup(TIPAddr{}), "") << "an address of no family has no name";
}
