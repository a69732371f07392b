#include "engine/DPI.h"

#include <gtest/gtest.h>
#include <ndpi/ndpi_protocol_ids.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/DPIGroups.h"
#include "engine/Frame.h"
#include "support/FrameBuilder.h"
#include "support/NoMemory.h"
#include "support/Payloads.h"
#include "support/SteppedTimer.h"

using namespace Core;
using TestSupport::Bytes;
using TestSupport::CategoryMask;
using TestSupport::ClientHello;
using TestSupport::DnsQuery;
using TestSupport::FrameBuilder;
using TestSupport::Opaque;

namespace {

// ---- payloads of real protocols ----

Bytes HttpGet(const std::string& host) {
  const std::string text = "GET /index.html HTTP/1.1\r\nHost: " + host +
                           "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n";
  return Bytes(text.begin(), text.end());
}

// A GTPv1 user-plane message (a G-PDU) carrying a small IPv4 packet of a mobile subscriber.
Bytes GtpUserPlane() {
  const Bytes inner =
      FrameBuilder().IPv4("100.64.0.7", "10.0.0.53").Udp(40000, 53).Payload(DnsQuery("example.org")).Build();
  Bytes message{0x30, 0xFF};  // version 1, GTP (not GTP'), no optional fields; G-PDU
  const size_t length = inner.size() - 14;
  message.push_back(static_cast<uint8_t>(length >> 8));
  message.push_back(static_cast<uint8_t>(length));
  message.insert(message.end(), {0x00, 0x00, 0x12, 0x34});  // tunnel endpoint
  message.insert(message.end(), inner.begin() + 14, inner.end());
  return message;
}

FrameBuilder Udp(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport) {
  FrameBuilder b;
  b.IPv4(src, dst).Udp(sport, dport);
  return b;
}

FrameBuilder Tcp(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport, uint8_t flags = 0x18) {
  FrameBuilder b;
  b.IPv4(src, dst).Tcp(sport, dport, flags);
  return b;
}

constexpr uint32_t AllCategories = 0xFFF;

// A parsed frame with its buffer, as the packet threads hand them over.
struct TOffered {
  explicit TOffered(const Bytes& frame) : Buffer(TestSupport::ToBuffer(frame)) { ParseFrame(Frame, Buffer); }
  TParsedFrame Frame{};
  Platform::INTERMEDIATE_BUFFER Buffer;
};

// Each test gets a fresh engine and an engine timer that moves only when stepped, so flow ages are
// under the test's control.
class DPIEngineTest : public testing::Test {
protected:
  void StepTo(uint32_t tick) { Timer.StepTo(tick); }

  TDPIEngine::TDPIVerdict Offer(const Bytes& frame) {
    TOffered offered(frame);
    return Engine->Inspect(*Module, offered.Frame, offered.Buffer);
  }
  bool Match(const Bytes& frame, uint32_t mask) {
    TOffered offered(frame);
    return Engine->Match(*Module, offered.Frame, offered.Buffer, mask);
  }
  // Offers distinct opaque frames of one flow until the engine gives up on it; how many it took.
  int OfferUntilFinal(FrameBuilder flow, int first = 0) {
    for (int n = first; n < first + 50; ++n)
      if (Offer(flow.Payload(Opaque(n)).Build()).Final) return n - first + 1;
    return -1;
  }

  // The timer first: the engine goes before it.
  TestSupport::SteppedTimer Timer;
  std::unique_ptr<TDPIEngine> Engine = std::make_unique<TDPIEngine>(&Timer.Timer());
  // The detection module of the one packet thread these tests play.
  std::unique_ptr<TDPIThreadModule> Module = Engine->CreateThreadModule();
};

}  // namespace

TEST_F(DPIEngineTest, RealProtocolsGetTheirNumberAndCategory) {
  struct TCase {
    const char* what;
    Bytes frame;
    const char* protocol;  // our display name
    const char* category;  // nullptr: in no category
  };
  const TCase cases[] = {
      {"TLS greeting naming a video site",
       Tcp("10.0.0.1", 40000, "142.250.1.1", 443).Payload(ClientHello("www.youtube.com")).Build(), "YouTube",
       "Streaming"},
      {"TLS greeting naming a plain site",
       Tcp("10.0.0.1", 40001, "93.184.216.34", 443).Payload(ClientHello("www.example.org")).Build(), "SSL", "Tunnel"},
      // The library names the application (TLS.TikTok); our tables do not know it, so the flow is
      // the SSL it travels in, with SSL's category.
      {"TLS greeting naming an application the tables lack",
       Tcp("10.0.0.1", 40004, "93.184.216.34", 443).Payload(ClientHello("www.tiktok.com")).Build(), "SSL", "Tunnel"},
      {"GTP user plane", Udp("10.20.0.1", 2152, "10.20.0.2", 2152).Payload(GtpUserPlane()).Build(), "GTP", nullptr},
      {"HTTP request to a social network",
       Tcp("10.0.0.1", 40002, "93.184.216.34", 80).Payload(HttpGet("www.facebook.com")).Build(), "Facebook", "Web"},
      {"HTTP request on an odd port",
       Tcp("10.0.0.1", 40003, "10.0.0.2", 8081).Payload(HttpGet("intranet.example.org")).Build(), "HTTP", nullptr},
      {"DNS query", Udp("10.0.0.1", 50000, "10.0.0.53", 53).Payload(DnsQuery("www.example.org")).Build(), "DNS",
       "Net Management"},
      {"DNS query over IPv6",
       FrameBuilder().IPv6("2001:db8::1", "2001:db8::53").Udp(50000, 53).Payload(DnsQuery("example.org")).Build(),
       "DNS", "Net Management"},
      {"DNS query in a VLAN",
       Udp("10.0.0.1", 50001, "10.0.0.53", 53).Vlan(100).Payload(DnsQuery("example.org")).Build(), "DNS",
       "Net Management"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TDPIEngine::TDPIVerdict verdict = Offer(c.frame);
    EXPECT_TRUE(verdict.Final);
    EXPECT_EQ(Common::DPIProtocolName(verdict.AppProtocol), c.protocol);
    const uint32_t category = c.category ? CategoryMask(c.category) : 0;
    EXPECT_EQ(Common::DPIProtocolMask(verdict.AppProtocol), category);
    EXPECT_EQ(Match(c.frame, category), category != 0);
    EXPECT_FALSE(Match(c.frame, AllCategories & ~category));
  }
}

TEST_F(DPIEngineTest, LibraryProtocolsTranslateByName) {
  struct TCase {
    uint32_t library;
    uint8_t ours;
  };
  const TCase cases[] = {
      {NDPI_PROTOCOL_DNS, 5},
      {NDPI_PROTOCOL_FTP_CONTROL, 1},  // "FTP_CONTROL" is our "FTP-Control"
      {NDPI_PROTOCOL_HTTP_CONNECT, 130},  // "HTTP_Connect" is our "HTTP Connect"
      {NDPI_PROTOCOL_TLS, 91},         // renamed from "SSL"
      {NDPI_PROTOCOL_PPSTREAM, 54},    // our table names it twice; the first counts
      {NDPI_PROTOCOL_TIKTOK, 0},       // unknown to our tables
      {NDPI_PROTOCOL_GTP, 152},
      {NDPI_PROTOCOL_GTP_U, 152},      // the library's three kinds of GTP are our one
      {NDPI_PROTOCOL_GTP_C, 152},
      {NDPI_PROTOCOL_GTP_PRIME, 152},
      {NDPI_PROTOCOL_UNKNOWN, 0},
      {60000, 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(Engine->TranslateProtocol(c.library), c.ours) << c.library;
  EXPECT_EQ(Common::DPIProtocolName(152), "GTP");
}

// A flow the library names by master and application protocol takes the application's number, or
// the master's when our tables do not know the application.
TEST_F(DPIEngineTest, ApplicationsTheTablesLackTakeTheirMasterProtocol) {
  struct TCase {
    const char* what;
    uint32_t master, app;
    uint8_t ours;
  };
  const uint8_t youTube = Engine->TranslateProtocol(NDPI_PROTOCOL_YOUTUBE);
  ASSERT_NE(youTube, 0);
  const TCase cases[] = {
      {"TLS.TikTok", NDPI_PROTOCOL_TLS, NDPI_PROTOCOL_TIKTOK, 91},
      {"TLS.YouTube", NDPI_PROTOCOL_TLS, NDPI_PROTOCOL_YOUTUBE, youTube},
      {"GTP.GTP_U", NDPI_PROTOCOL_GTP, NDPI_PROTOCOL_GTP_U, 152},
      {"DNS alone", NDPI_PROTOCOL_UNKNOWN, NDPI_PROTOCOL_DNS, 5},
      {"a master alone", NDPI_PROTOCOL_TLS, NDPI_PROTOCOL_UNKNOWN, 91},
      {"neither known", NDPI_PROTOCOL_UNKNOWN, NDPI_PROTOCOL_TIKTOK, 0},
      {"nothing", NDPI_PROTOCOL_UNKNOWN, NDPI_PROTOCOL_UNKNOWN, 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(Engine->TranslateProtocols(c.master, c.app), c.ours) << c.what;
}

TEST_F(DPIEngineTest, HandshakeIsNeverInspectedTheFirstDataSegmentIs) {
  const Bytes syn = Tcp("10.0.0.1", 40000, "10.0.0.2", 80, 0x02).Build();
  const Bytes synAck = Tcp("10.0.0.2", 80, "10.0.0.1", 40000, 0x12).Build();
  const Bytes ack = Tcp("10.0.0.1", 40000, "10.0.0.2", 80, 0x10).Build();
  for (const Bytes& frame : {syn, synAck, ack}) {
    const TDPIEngine::TDPIVerdict verdict = Offer(frame);
    EXPECT_EQ(verdict.AppProtocol, 0);
    EXPECT_FALSE(verdict.Final);  // the data that decides is still to come
  }
  EXPECT_EQ(Engine->FlowCount(), 0);

  EXPECT_EQ(Offer(Tcp("10.0.0.1", 40000, "10.0.0.2", 80).Payload(HttpGet("example.org")).Build()).AppProtocol, 7);
  EXPECT_EQ(Engine->FlowCount(), 1);
  // Later frames without payload still give 0, but their flow is decided.
  const TDPIEngine::TDPIVerdict later = Offer(ack);
  EXPECT_EQ(later.AppProtocol, 0);
  EXPECT_TRUE(later.Final);
}

TEST_F(DPIEngineTest, OnlyPayloadsLongerThanTheLinkHeaderAreInspected) {
  struct TCase {
    size_t payload;
    bool tagged;
    bool inspected;
  };
  const TCase cases[] = {{0, false, false}, {14, false, false}, {15, false, true},
                         {18, true, false}, {19, true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload << (c.tagged ? " tagged" : ""));
    TDPIEngine engine(&Timer.Timer());
    FrameBuilder b = Udp("10.0.0.1", 50000, "10.0.0.2", 50001).Payload(Opaque(1, c.payload));
    if (c.tagged) b.Vlan(7);
    TOffered offered(b.Build());
    engine.Inspect(*Module, offered.Frame, offered.Buffer);
    EXPECT_EQ(engine.FlowCount(), c.inspected ? 1 : 0);
  }
  // Frames without ports never are.
  TOffered icmp(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Protocol(1).Payload(Opaque(1)).Build());
  const TDPIEngine::TDPIVerdict verdict = Engine->Inspect(*Module, icmp.Frame, icmp.Buffer);
  EXPECT_EQ(verdict.AppProtocol, 0);
  EXPECT_TRUE(verdict.Final);
  EXPECT_EQ(Engine->FlowCount(), 0);
}

TEST_F(DPIEngineTest, GivesUpAfterTenInspectedFramesAndKeepsTheAnswer) {
  FrameBuilder flow = Udp("10.0.0.1", 50000, "10.0.0.2", 50001);
  EXPECT_EQ(OfferUntilFinal(flow), 11);  // ten inspected, the eleventh gets the give-up answer
  for (int n = 100; n < 103; ++n) {
    const TDPIEngine::TDPIVerdict after = Offer(flow.Payload(Opaque(n)).Build());
    EXPECT_TRUE(after.Final);
    EXPECT_EQ(after.AppProtocol, 0);
  }
  EXPECT_EQ(Engine->FlowCount(), 1);
}

TEST_F(DPIEngineTest, EachFrameIsInspectedOnceHoweverOftenItIsAsked) {
  // A frame is matched against every rule with a category, and throttled after: each asks again.
  FrameBuilder flow = Udp("10.0.0.1", 50000, "10.0.0.2", 50001);
  TOffered offered(flow.Payload(Opaque(1000)).Build());
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(Engine->Match(*Module, offered.Frame, offered.Buffer, AllCategories));
  // The same bytes arriving again at once (a retransmission) are a frame of their own.
  TOffered again(flow.Payload(Opaque(1000)).Build());
  EXPECT_FALSE(Engine->Inspect(*Module, again.Frame, again.Buffer).Final);
  EXPECT_EQ(OfferUntilFinal(flow), 9);  // two frames were inspected before
  // A frame keeps the verdict it got, though its flow has been decided since; parsed anew, it gets the flow's.
  EXPECT_FALSE(Engine->Inspect(*Module, offered.Frame, offered.Buffer).Final);
  ParseFrame(offered.Frame, offered.Buffer);
  EXPECT_TRUE(Engine->Inspect(*Module, offered.Frame, offered.Buffer).Final);
}

TEST_F(DPIEngineTest, ReversedDirectionSelectsTheSameFlow) {
  EXPECT_EQ(Offer(Udp("10.0.0.1", 50000, "10.0.0.53", 53).Payload(DnsQuery("example.org")).Build()).AppProtocol, 5);
  const TDPIEngine::TDPIVerdict reply = Offer(Udp("10.0.0.53", 53, "10.0.0.1", 50000).Payload(Opaque(1)).Build());
  EXPECT_EQ(reply.AppProtocol, 5);
  EXPECT_TRUE(reply.Final);

  // Frames of both directions count together towards the give-up.
  for (int n = 0; n < 10; ++n) {
    const Bytes frame = n % 2 ? Udp("10.0.0.2", 6000, "10.0.0.3", 7000).Payload(Opaque(n)).Build()
                              : Udp("10.0.0.3", 7000, "10.0.0.2", 6000).Payload(Opaque(n)).Build();
    EXPECT_FALSE(Offer(frame).Final) << n;
  }
  EXPECT_TRUE(Offer(Udp("10.0.0.2", 6000, "10.0.0.3", 7000).Payload(Opaque(10)).Build()).Final);
  EXPECT_EQ(Engine->FlowCount(), 2);
}

TEST_F(DPIEngineTest, FlowsWithCollidingKeysKeepSeparateState) {
  const Bytes dns = Udp("10.0.0.1", 1000, "10.0.0.53", 53).Payload(DnsQuery("example.org")).Build();
  struct TCase {
    const char* what;
    FrameBuilder other;
  };
  const TCase cases[] = {
      {"ports shifted between the ends", Udp("10.0.0.1", 1001, "10.0.0.53", 52)},
      {"addresses shifted between the ends", Udp("10.0.0.2", 1000, "10.0.0.52", 53)},
      {"the other transport protocol", Tcp("10.0.0.1", 1000, "10.0.0.53", 53)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TDPIEngine engine(&Timer.Timer());
    FrameBuilder other = c.other;
    TOffered first(dns), second(other.Payload(Opaque(0)).Build());
    ASSERT_EQ(ConnectionKey(first.Frame), ConnectionKey(second.Frame));

    EXPECT_EQ(engine.Classify(*Module, first.Frame, first.Buffer), 5);
    const TDPIEngine::TDPIVerdict verdict = engine.Inspect(*Module, second.Frame, second.Buffer);
    EXPECT_EQ(verdict.AppProtocol, 0);  // not the DNS flow's answer
    EXPECT_FALSE(verdict.Final);
    EXPECT_EQ(engine.FlowCount(), 2);
    for (int n = 1; n <= 10; ++n) {
      TOffered next(other.Payload(Opaque(n)).Build());
      engine.Inspect(*Module, next.Frame, next.Buffer);
    }
    TOffered later(other.Payload(Opaque(11)).Build());
    EXPECT_TRUE(engine.Inspect(*Module, later.Frame, later.Buffer).Final);  // given up, on its own count
    EXPECT_EQ(engine.Classify(*Module, first.Frame, first.Buffer), 5);
  }
}

TEST_F(DPIEngineTest, FlowsAreBoundedAndAFullTableIsCounted) {
  // Moving a port up at one end and down at the other keeps the connection key: each is a flow of its own.
  const auto colliding = [](uint16_t i) {
    return Udp("10.0.0.1", static_cast<uint16_t>(2000 + i), "10.0.0.2", static_cast<uint16_t>(3000 - i))
        .Payload(Opaque(i))
        .Build();
  };
  for (uint16_t i = 0; i < 12; ++i) Offer(colliding(i));
  EXPECT_EQ(Engine->FlowCount(), 12);
  EXPECT_EQ(Engine->FullCount(), 0u);

  // A table for four flows: the fifth goes uninspected and undecided, and is counted.
  TDPIEngine small(&Timer.Timer(), 4);
  for (uint16_t i = 0; i < 4; ++i) {
    TOffered offered(colliding(i));
    small.Inspect(*Module, offered.Frame, offered.Buffer);
  }
  TOffered fifth(Udp("10.0.0.1", 50000, "10.0.0.53", 53).Payload(DnsQuery("example.org")).Build());
  const TDPIEngine::TDPIVerdict verdict = small.Inspect(*Module, fifth.Frame, fifth.Buffer);
  EXPECT_EQ(verdict.AppProtocol, 0);
  EXPECT_FALSE(verdict.Final);
  EXPECT_EQ(small.FlowCount(), 4);
  EXPECT_EQ(small.FullCount(), 1u);
  // The flows it holds carry on.
  TOffered known(colliding(1));
  small.Inspect(*Module, known.Frame, known.Buffer);
  EXPECT_EQ(small.FullCount(), 1u);
}

TEST_F(DPIEngineTest, MatchTestsTheMaskAndTheEnabledProtocols) {
  const Bytes dns = Udp("10.0.0.1", 50000, "10.0.0.53", 53).Payload(DnsQuery("example.org")).Build();
  const uint32_t net = CategoryMask("Net Management");
  struct TCase {
    uint32_t mask;
    bool matches;
  };
  const TCase cases[] = {
      {net, true}, {net | CategoryMask("P2P"), true}, {AllCategories, true}, {0, false},
      {CategoryMask("P2P") | CategoryMask("Web"), false}, {4096, false},  // a bit no category has
  };
  for (const TCase& c : cases) EXPECT_EQ(Match(dns, c.mask), c.matches) << c.mask;

  TDPIEngine::TProtocolSet enabled;
  enabled.set();
  EXPECT_EQ(Engine->EnabledProtocols(), enabled);
  uint32_t generation = Engine->EnabledGeneration();
  Engine->SetEnabledProtocols(enabled);  // the same set again: nothing changes
  EXPECT_EQ(Engine->EnabledGeneration(), generation);
  enabled.reset(5);  // DNS switched off
  Engine->SetEnabledProtocols(enabled);
  EXPECT_EQ(Engine->EnabledProtocols(), enabled);
  EXPECT_NE(Engine->EnabledGeneration(), generation);
  EXPECT_FALSE(Match(dns, net));
  enabled.set(5);
  Engine->SetEnabledProtocols(enabled);
  EXPECT_TRUE(Match(dns, net));

  // An unclassified frame is in no category.
  TOffered opaque(Udp("10.0.0.1", 50000, "10.0.0.2", 50001).Payload(Opaque(1)).Build());
  bool final = true;
  EXPECT_FALSE(Engine->Match(*Module, opaque.Frame, opaque.Buffer, 0xFFFFFFFF, &final));
  EXPECT_FALSE(final);
}

TEST_F(DPIEngineTest, PurgeFreesFlowsIdleForSixtySeconds) {
  const Bytes first = Udp("10.0.0.1", 50000, "10.0.0.2", 50001).Payload(Opaque(1)).Build();
  Offer(first);
  StepTo(30);
  Offer(Udp("10.0.0.2", 50001, "10.0.0.1", 50000).Payload(Opaque(2)).Build());  // the other way: same flow
  Offer(Udp("10.0.0.1", 1, "10.0.0.2", 2).Payload(Opaque(3)).Build());
  StepTo(89);
  Engine->Purge();
  EXPECT_EQ(Engine->FlowCount(), 2);
  StepTo(90);
  Engine->Purge();
  EXPECT_EQ(Engine->FlowCount(), 0);

  // A flow given up on starts over once it has been purged.
  FrameBuilder flow = Udp("10.0.0.1", 50000, "10.0.0.2", 50001);
  EXPECT_EQ(OfferUntilFinal(flow), 11);
  StepTo(150);
  Engine->Purge();
  EXPECT_FALSE(Offer(flow.Payload(Opaque(500)).Build()).Final);
}

TEST_F(DPIEngineTest, AFlowIdleForItsTimeOutStartsOverBeforeAnyPurge) {
  StepTo(10);
  FrameBuilder flow = Udp("10.0.0.1", 50000, "10.0.0.2", 50001);
  EXPECT_EQ(OfferUntilFinal(flow), 11);
  StepTo(69);
  EXPECT_TRUE(Offer(flow.Payload(Opaque(100)).Build()).Final);
  StepTo(129);
  EXPECT_FALSE(Offer(flow.Payload(Opaque(101)).Build()).Final);  // a new inspection, not the old answer
  EXPECT_EQ(Engine->FlowCount(), 1);
}

TEST_F(DPIEngineTest, AnIdleFlowGoesEvenWhileACollidingFlowIsBusy) {
  StepTo(10);
  Offer(Udp("10.0.0.1", 1000, "10.0.0.2", 2000).Payload(Opaque(1)).Build());
  StepTo(60);
  const Bytes busy = Udp("10.0.0.1", 1001, "10.0.0.2", 1999).Payload(Opaque(2)).Build();
  Offer(busy);
  StepTo(69);
  Engine->Purge();
  EXPECT_EQ(Engine->FlowCount(), 2);
  StepTo(70);
  Engine->Purge();
  EXPECT_EQ(Engine->FlowCount(), 1);  // the idle one, though the busy one shares its connection key
  StepTo(75);
  Offer(Udp("10.0.0.1", 1001, "10.0.0.2", 1999).Payload(Opaque(3)).Build());
  EXPECT_EQ(Engine->FlowCount(), 1);
}

TEST_F(DPIEngineTest, MalformedFramesAreHandledWithoutHarm) {
  const Bytes tls = Tcp("10.0.0.1", 40000, "10.0.0.2", 443).Payload(ClientHello("www.example.org")).Build();
  // Every truncation of a frame, as parsed from the shortened buffer.
  for (size_t length = 0; length <= tls.size(); ++length) {
    TOffered cut(Bytes(tls.begin(), tls.begin() + static_cast<ptrdiff_t>(length)));
    Engine->Inspect(*Module, cut.Frame, cut.Buffer);
  }
  // Header fields that contradict the frame.
  Offer(Tcp("10.0.0.1", 40001, "10.0.0.2", 443).Payload(ClientHello("a.example")).ForceIpLength(1400).Build());
  Offer(Tcp("10.0.0.1", 40002, "10.0.0.2", 443).Payload(ClientHello("b.example")).ForceIpLength(10).Build());
  Offer(Udp("10.0.0.1", 40003, "10.0.0.2", 53).Payload(DnsQuery("c.example")).Fragment(0, true).Build());
  // A record that does not fit the buffer.
  TOffered stale(tls);
  stale.Buffer.Length = 10;
  EXPECT_EQ(Engine->Classify(*Module, stale.Frame, stale.Buffer), 0);
  stale.Buffer.Length = 100000;
  Engine->Inspect(*Module, stale.Frame, stale.Buffer);
  // Noise.
  std::mt19937 random(8);
  for (int i = 0; i < 300; ++i) {
    Bytes frame = Tcp("10.0.0.1", static_cast<uint16_t>(i), "10.0.0.2", 443).Payload(Opaque(i, 200)).Build();
    for (size_t at = 14; at < frame.size(); at += 1 + random() % 8) frame[at] = static_cast<uint8_t>(random());
    Offer(frame);
  }
  SUCCEED();
}

// A frame whose new flow finds no memory is not known and is counted; its flow is inspected from
// the next frame on.
TEST_F(DPIEngineTest, AFlowWithoutMemoryLeavesItsFrameUnknown) {
  if (!TestSupport::AllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Bytes dns = Udp("10.0.0.1", 50000, "10.0.0.53", 53).Payload(DnsQuery("www.example.org")).Build();
  TOffered first(dns), second(dns);
  TDPIEngine::TDPIVerdict verdict;
  {
    TestSupport::TNoMemory none;
    verdict = Engine->Inspect(*Module, first.Frame, first.Buffer);
  }
  EXPECT_EQ(verdict.AppProtocol, 0);
  EXPECT_FALSE(verdict.Final);
  EXPECT_EQ(Engine->FullCount(), 1u);
  EXPECT_EQ(Engine->FlowCount(), 0);
  EXPECT_EQ(Engine->Classify(*Module, second.Frame, second.Buffer), 5);
  EXPECT_EQ(Engine->FullCount(), 1u);
}

TEST_F(DPIEngineTest, ThreadsInspectSharedFlowsConcurrently) {
  constexpr int Flows = 40;
  std::vector<Bytes> frames;
  std::vector<uint8_t> expected;
  for (int i = 0; i < Flows; ++i) {
    const uint16_t port = static_cast<uint16_t>(30000 + i);
    if (i % 2) {
      frames.push_back(Udp("10.0.1.1", port, "10.0.0.53", 53).Payload(DnsQuery("example.org")).Build());
      expected.push_back(5);
    } else {
      frames.push_back(Tcp("10.0.1.1", port, "10.0.0.80", 80).Payload(HttpGet("www.facebook.com")).Build());
      expected.push_back(119);
    }
  }
  constexpr int Threads = 4;
  std::vector<std::vector<uint8_t>> seen(Threads, std::vector<uint8_t>(Flows));
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      // Each packet thread has its own detection module.
      const std::unique_ptr<TDPIThreadModule> module = Engine->CreateThreadModule();
      for (int k = 0; k < Flows; ++k) {
        const int i = (k + t * Flows / Threads) % Flows;  // each thread starts elsewhere
        TOffered offered(frames[static_cast<size_t>(i)]);
        seen[static_cast<size_t>(t)][static_cast<size_t>(i)] = Engine->Classify(*module, offered.Frame, offered.Buffer);
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < Threads; ++t) EXPECT_EQ(seen[static_cast<size_t>(t)], expected) << t;
  EXPECT_EQ(Engine->FlowCount(), Flows);
}
