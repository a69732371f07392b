#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Lock.h"
#include "core/Settings.h"
#include "engine/Classify.h"
#include "engine/Adapters.h"
#include "engine/Dequeue.h"
#include "engine/PacketThread.h"
#include "engine/Rules.h"
#include "engine/Shaping.h"
#include "platform/MemoryDriver.h"
#include "support/CoreLog.h"
#include "support/EditCommand.h"
#include "support/Eventually.h"
#include "support/FrameBuilder.h"
#include "support/HostNameMessages.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TRuleDirection;
using Platform::TDelivery;
using TestSupport::Bytes;
using TestSupport::FrameBuilder;
using TestSupport::Mac;

namespace {

constexpr Mac MacA{0x02, 0, 0, 0, 0, 0x01};  // FrameBuilder's default destination
constexpr Mac MacB{0x02, 0, 0, 0, 0, 0xB0};
constexpr Mac Peer{0x02, 0, 0, 0, 0, 0x02};  // FrameBuilder's default source
constexpr Mac Broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Mac Multicast{0x33, 0x33, 0, 0, 0, 0x01};  // IPv6 all-nodes
constexpr uint32_t WaitMs = 5000;

Platform::TMemoryAdapter MemoryAdapter(const std::string& name, const Mac& mac) {
  Platform::TMemoryAdapter adapter;
  adapter.Name = name;
  std::copy(mac.begin(), mac.end(), adapter.MAC);
  return adapter;
}

// A received TCP frame of the given length from 10.0.0.2 to 10.0.0.1.
Bytes Frame(size_t length, Mac dst = MacA, uint16_t srcPort = 40000) {
  return FrameBuilder().Macs(dst, Peer).IPv4("10.0.0.2", "10.0.0.1").Tcp(srcPort, 80).PayloadSize(length - 54).Build();
}

// A frame the test's rules never match (they take received frames only), sent by this machine: once
// it left the adapter, the packet thread has classified every frame injected before it.
Bytes Sentinel() { return FrameBuilder().Macs(Peer, MacA).IPv4("10.0.0.1", "10.0.0.2").Udp(5000, 5001).Build(); }

void SetRate(TCoreRuleItem& rule, int32_t in, int32_t out) {
  rule.RateValue().SetIn(in);
  rule.RateValue().SetOut(out);
}

void SetDstPort(TCoreRuleItem& rule, const std::string& ports) {
  rule.DstPort().SetPortType(Common::TRulePortType::ptSpecific);
  rule.DstPort().SetAsString(ports);
}

// The engine, the in-memory driver with adapter A (and B when asked), the senders and packet threads.
class PacketPathTest : public ::testing::Test {
public:
  PacketPathTest() {
    EXPECT_TRUE(Driver.OpenFilterDriver());
    A.Name = "eth-a";
    A.Handle = Driver.AddAdapter(MemoryAdapter(A.Name, MacA));
    A.ID = 11;
    std::copy(MacA.begin(), MacA.end(), A.MAC.Bytes);
    B.Name = "eth-b";
    B.Handle = Driver.AddAdapter(MemoryAdapter(B.Name, MacB));
    B.ID = 22;
    std::copy(MacB.begin(), MacB.end(), B.MAC.Bytes);
  }
  ~PacketPathTest() override { Threads.clear(); }

  TCoreRuleItem& AddRule(const std::function<void(TCoreRuleItem&)>& setup) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName("R" + std::to_string(Engine->Rules().Count()));
    rule->SetEnabled(true);
    rule->SetDirection(TRuleDirection::rdIn);
    if (setup) setup(*rule);
    return *Engine->Rules().AddObject(std::move(rule));
  }
  TCoreThread& Start(const TPacketAdapter& adapter) {
    TPacketThreadOptions options;
    options.Sleep = [this](uint32_t) { ++Sleeps; };
    // Every read of a few frames sends them from the thread itself, however many came just before.
    options.AtOnceWindow = std::chrono::microseconds(0);
    Threads.push_back(std::make_unique<TCoreThread>(*Engine, Driver, Routes, adapter, options));
    return *Threads.back();
  }
  // Starts the thread and waits until its adapter is in tunnel mode, so injected frames reach it.
  TCoreThread& Run(const TPacketAdapter& adapter) {
    TCoreThread& thread = Start(adapter);
    for (int i = 0; i < 5000 && Driver.AdapterMode(adapter.Handle) != Platform::AdapterModeTunnel; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Driver.AdapterMode(adapter.Handle), Platform::AdapterModeTunnel);
    return thread;
  }
  // Makes the frame's stream, so that token periods from now on fill its buckets.
  void MakeStream(const Bytes& frame) {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    Platform::INTERMEDIATE_BUFFER buffer = TestSupport::ToBuffer(frame);
    TParsedFrame parsed;
    ParseFrame(parsed, buffer);
    TCoreRuleStreamItem* stream = nullptr;
    Engine->Rules().FindRule(Engine.Thread(), parsed, buffer, stream);
  }
  // Token periods of 10 ms, as the token timer runs them.
  void Refill(int periods) {
    for (int i = 0; i < periods; ++i) Engine->Rules().RefillTokens(10);
  }
  // Injects the sentinel and waits until it is out: every frame before it has been classified.
  void Settle(const TPacketAdapter& adapter) {
    const Bytes s = Sentinel();
    ASSERT_TRUE(Driver.InjectSent(adapter.Handle, s.data(), s.size()));
    ASSERT_TRUE(Driver.WaitDelivered(adapter.Handle, TDelivery::ToAdapter, 1, WaitMs));
    auto out = Driver.TakeDelivered(adapter.Handle, TDelivery::ToAdapter);
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back().Bytes, s);
  }
  std::vector<Platform::TDeliveredFrame> Delivered(const TPacketAdapter& adapter, TDelivery where, size_t count) {
    if (count > 0) {
      EXPECT_TRUE(Driver.WaitDelivered(adapter.Handle, where, count, WaitMs));
    }
    return Driver.TakeDelivered(adapter.Handle, where);
  }
  // The stream counters of the first rule's shared stream.
  int64_t CountedRecv() {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    if (Engine->Rules().Count() == 0) return 0;
    TCoreRuleStreamList& streams = Engine->Rules().Items(0)->Streams();
    return streams.Count() == 0 ? 0 : streams.ValueAt(0)->RecvBytes();
  }

  // Replaces the bridges by pairs of adapter IDs; every packet thread is told.
  void SetBridges(const std::vector<std::pair<uint32_t, uint32_t>>& bridges) {
    Engine->Bridges().DeleteAll();
    for (const auto& [a, b] : bridges) {
      auto bridge = std::make_unique<TCoreBridgeItem>();
      bridge->SetName("B" + std::to_string(a));
      bridge->SetSrcAdapterID(a);
      bridge->SetDstAdapterID(b);
      Engine->Bridges().AddObject(std::move(bridge));
    }
  }

  TestSupport::ExitRecorder Exits;
  Platform::MemoryDriver Driver;  // outlives the engine's senders
  TestSupport::TestEngine Engine{"pw-packetpath", {.Driver = &Driver}};
  TEnginePacketRoutes Routes{*Engine};
  TReleasedFrames Released;
  TPacketAdapter A, B;
  int Sleeps = 0;
  std::vector<std::unique_ptr<TCoreThread>> Threads;
};

}  // namespace

// ---- the fate of every kind of frame, end to end through a packet thread ----

TEST(PacketPathFates, EveryFrameMeetsItsFateAndIsCountedAsSuch) {
  struct Case {
    const char* name;
    // Sets the rule up (nullptr: no rule at all) and the settings.
    std::function<void(TCoreRuleItem&, TCoreSettings&)> setup;
    int periods;                  // token periods of 10 ms before the frames
    std::vector<Bytes> frames;    // received on adapter A
    std::vector<std::pair<TFrameFate, uint64_t>> fates;
    size_t toStack;               // frames passed up the stack
    int64_t counted;              // bytes counted on the stream
  };
  const Bytes ack60 = FrameBuilder().Macs(MacA, Peer).IPv4("10.0.0.2", "10.0.0.1").Tcp(40000, 80, 0x10).Trailer(6).Build();
  const auto limited = [](int32_t rate) {
    return [rate](TCoreRuleItem& r, TCoreSettings&) { SetRate(r, rate, rate); };
  };
  const std::vector<Case> cases = {
      {"no rule", nullptr, 0, {Frame(1000)}, {{TFrameFate::ffNoRule, 1}}, 1, 0},
      {"blocked", limited(-1), 100, {Frame(1000)}, {{TFrameFate::ffBlocked, 1}}, 0, 0},
      {"unlimited", limited(0), 0, {Frame(1000), Frame(1500)}, {{TFrameFate::ffPassed, 2}}, 2, 2500},
      {"limited with tokens", limited(100000), 100, {Frame(1000)}, {{TFrameFate::ffTokens, 1}}, 1, 1000},
      {"limited without tokens", limited(100000), 0, {Frame(1000)}, {{TFrameFate::ffQueued, 1}}, 0, 0},
      {"small ACK, DontQueueACK on",
       [](TCoreRuleItem& r, TCoreSettings& s) {
         SetRate(r, 100000, 100000);
         s.SetDontQueueACK(true);
       },
       0, {ack60}, {{TFrameFate::ffPassed, 1}}, 1, 60},
      {"small ACK, DontQueueACK off", limited(100000), 0, {ack60}, {{TFrameFate::ffQueued, 1}}, 0, 0},
      // 163 tokens: a 64-byte frame passes on them, but not once the flood padding makes it 164.
      {"flood penalty off", limited(16300), 1, {Frame(64)}, {{TFrameFate::ffTokens, 1}}, 1, 64},
      {"flood padding",
       [](TCoreRuleItem& r, TCoreSettings& s) {
         SetRate(r, 16300, 16300);
         r.SetFloodPenalty(true);
         s.SetFloodPadding(100);
         s.SetFloodThreshold(200);
       },
       1, {Frame(64)}, {{TFrameFate::ffQueued, 1}}, 0, 0},
      {"connection penalty halves the tokens' worth",
       [](TCoreRuleItem& r, TCoreSettings&) {
         SetRate(r, 150000, 150000);
         Common::TRulePenalty conn;
         conn.SetEnabled(true);
         conn.SetThreshold(0);
         conn.SetReduction(50);
         r.SetConnPenalty(conn);
       },
       1, {Frame(1000)}, {{TFrameFate::ffQueued, 1}}, 0, 0},
      {"penalty to nothing",
       [](TCoreRuleItem& r, TCoreSettings&) {
         SetRate(r, 100000, 100000);
         Common::TRulePenalty conn;
         conn.SetEnabled(true);
         conn.SetThreshold(0);
         conn.SetReduction(0);
         r.SetConnPenalty(conn);
       },
       100, {Frame(1000)}, {{TFrameFate::ffZeroRatio, 1}}, 0, 0},
      {"queue full",
       [](TCoreRuleItem& r, TCoreSettings& s) {
         SetRate(r, 100000, 100000);
         s.SetMaxQueueSize(0);
       },
       0, {Frame(1000), Frame(1000), Frame(1000)}, {{TFrameFate::ffQueued, 1}, {TFrameFate::ffQueueFull, 2}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fixture : PacketPathTest {
      void TestBody() override {}
    } f;
    f.Engine->Settings().SetDontQueueACK(false);
    if (c.setup) {
      f.AddRule([&](TCoreRuleItem& r) { c.setup(r, f.Engine->Settings()); });
      f.MakeStream(c.frames[0]);
    }
    f.Refill(c.periods);
    TCoreThread& thread = f.Run(f.A);
    for (const Bytes& frame : c.frames) ASSERT_TRUE(f.Driver.InjectReceived(f.A.Handle, frame.data(), frame.size()));
    f.Settle(f.A);
    const TFrameFates& fates = thread.Context().Fates();
    uint64_t expectedTotal = 1;  // the sentinel, which no rule takes
    for (const auto& [fate, count] : c.fates) {
      EXPECT_EQ(fates.Of(fate), count + (fate == TFrameFate::ffNoRule ? 1 : 0)) << static_cast<int>(fate);
      expectedTotal += count;
    }
    uint64_t total = 0;
    for (uint64_t n : fates.Counts) total += n;
    EXPECT_EQ(total, expectedTotal);
    EXPECT_EQ(f.Delivered(f.A, TDelivery::ToStack, c.toStack).size(), c.toStack);
    EXPECT_EQ(f.CountedRecv(), c.counted);
  }
}

// ---- the command server's own connections ----

TEST_F(PacketPathTest, OnlyThisMachinesCommandServerPassesABlockedRule) {
  Engine->SetCommandPort(8701);
  {
    TLockGuard<TCoreLocalAddrList> guard(Engine->LocalAddrs());
    Engine->LocalAddrs().push_back(General::TIPAddr::Create("10.0.0.1"));
  }
  AddRule([](TCoreRuleItem& r) {
    r.SetDirection(TRuleDirection::rdAny);
    SetRate(r, -1, -1);
  });
  struct Case {
    const char* name;
    Bytes frame;
    bool received;
    bool passes;
  };
  const auto tcp = [](const char* src, const char* dst, uint16_t sport, uint16_t dport) {
    return FrameBuilder().IPv4(src, dst).Tcp(sport, dport).Build();
  };
  const Case cases[] = {
      {"to our server", tcp("10.0.0.2", "10.0.0.1", 50000, 8701), true, true},
      {"from our server", tcp("10.0.0.1", "10.0.0.2", 8701, 50000), false, true},
      {"to another host's port 8701", tcp("10.0.0.2", "10.0.0.99", 50000, 8701), true, false},
      {"from another host's port 8701", tcp("10.0.0.99", "10.0.0.2", 8701, 50000), false, false},
      {"a remote port 8701 answering us", tcp("10.0.0.2", "10.0.0.1", 8701, 50000), true, false},
      {"we connect to a remote port 8701", tcp("10.0.0.1", "10.0.0.2", 50000, 8701), false, false},
      {"UDP to our address", FrameBuilder().IPv4("10.0.0.2", "10.0.0.1").Udp(50000, 8701).Build(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TParsedFrame frame;
    ParseFrame(frame, TestSupport::ToBuffer(c.frame, c.received ? Platform::DirectionReceived : Platform::DirectionSent));
    EXPECT_EQ(IsCommandPortFrame(*Engine, frame), c.passes);
    Platform::INTERMEDIATE_BUFFER buffer =
        TestSupport::ToBuffer(c.frame, c.received ? Platform::DirectionReceived : Platform::DirectionSent);
    TFrameOrigin origin;
    origin.AdapterHandle = A.Handle;
    origin.AdapterID = A.ID;
    EXPECT_EQ(ClassifyFrame(Engine.Thread(), Routes, origin, buffer),
              c.passes ? TFrameFate::ffPassed : TFrameFate::ffBlocked);
  }
  Engine->SetCommandPort(0);
  TParsedFrame frame;
  ParseFrame(frame, TestSupport::ToBuffer(cases[0].frame));
  EXPECT_FALSE(IsCommandPortFrame(*Engine, frame)) << "no command server, no exemption";
}

// ---- host names ----

// Names learnt from the traffic reach the rules that name domains, directly or through a group, and
// the answers the match cache gave before a name was learnt are not used again.
TEST(PacketPathHostNames, ADomainNameBlocksTheServersThatAnswersAndGreetingsName) {
  const auto groupXML = [](uint32_t id) {
    return "<id>" + std::to_string(id) + "</id><name>org</name><cleanup>0</cleanup><items><item><inverted>0" +
           "</inverted><addrtype>" + std::to_string(int(Common::TRuleAddrType::atDomainName)) +
           "</addrtype><asstring>example.org</asstring><comment></comment></item></items>";
  };
  for (const bool viaGroup : {false, true}) {
    SCOPED_TRACE(viaGroup ? "a group's domain-name entry" : "a rule's domain name");
    struct Fixture : PacketPathTest {
      void TestBody() override {}
    } f;
    uint32_t groupID = 0;
    if (viaGroup) {
      auto group = std::make_unique<TCoreGroupItem>();
      group->SetName("org");
      groupID = f.Engine->Groups().AddObject(std::move(group))->ID();
      TestSupport::EditByCommand(f.Engine->Groups(), "XmlEditGroup", groupXML(groupID));
    }
    // 0: blocks what comes from example.org and below; 1-5: pass every frame, so that the match
    // cache is in use.
    f.AddRule([&](TCoreRuleItem& r) {
      r.SrcAddr().SetAddrType(viaGroup ? Common::TRuleAddrType::atGroup : Common::TRuleAddrType::atDomainName);
      r.SrcAddr().SetAsString(viaGroup ? std::to_string(groupID) : "example.org");
      SetRate(r, -1, -1);
    });
    for (int i = 0; i < 5; ++i) f.AddRule([](TCoreRuleItem& r) { SetRate(r, 0, 0); });
    ASSERT_EQ(f.Engine->Rules().HasDomainNameRules(), !viaGroup);
    TCoreThread& thread = f.Run(f.A);

    const auto from = [](const char* server) {
      return FrameBuilder().Macs(MacA, Peer).IPv4(server, "10.0.0.1").Tcp(443, 40000).PayloadSize(100).Build();
    };
    const Bytes answer = FrameBuilder()
                             .Macs(MacA, Peer)
                             .IPv4("10.0.0.53", "10.0.0.1")
                             .Udp(53, 40001)
                             .Payload(TestSupport::DnsMessage()
                                          .Compress()
                                          .Question("www.example.org")
                                          .CNAME("www.example.org", "edge.cdn.example.net")
                                          .A("edge.cdn.example.net", "198.51.100.7")
                                          .A("other.example.net", "198.51.100.8")
                                          .Build())
                             .Build();
    const Bytes hello =
        FrameBuilder()
            .Macs(Peer, MacA)
            .IPv4("10.0.0.1", "198.51.100.9")
            .Tcp(40002, 443)
            .Payload(TestSupport::TlsClientHello({TestSupport::ServerNameExtension("api.example.org")}, 300))
            .Build();
    const auto received = [&](const Bytes& frame) {
      ASSERT_TRUE(f.Driver.InjectReceived(f.A.Handle, frame.data(), frame.size()));
    };

    // Before any name is known every server passes, and the answers are cached.
    received(from("198.51.100.7"));
    received(from("198.51.100.9"));
    f.Settle(f.A);
    EXPECT_EQ(f.Delivered(f.A, TDelivery::ToStack, 2).size(), 2u);
    // The client looks www.example.org up and greets api.example.org.
    received(answer);
    ASSERT_TRUE(f.Driver.InjectSent(f.A.Handle, hello.data(), hello.size()));
    // Out before the sentinel can be: the adapter then holds nothing but the sentinel.
    EXPECT_EQ(f.Delivered(f.A, TDelivery::ToAdapter, 1).size(), 1u);
    f.Settle(f.A);
    EXPECT_EQ(f.Delivered(f.A, TDelivery::ToStack, 1).size(), 1u);
    EXPECT_EQ(f.Engine->HostNames().NameOf(General::TIPAddr::Create("198.51.100.7")), "www.example.org");
    // Now both named servers are blocked; the one named elsewhere passes.
    received(from("198.51.100.7"));
    received(from("198.51.100.9"));
    received(from("198.51.100.8"));
    f.Settle(f.A);
    const auto passed = f.Delivered(f.A, TDelivery::ToStack, 1);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].Bytes, from("198.51.100.8"));
    EXPECT_EQ(thread.Context().Fates().Of(TFrameFate::ffBlocked), 2u);
  }
}

// ---- release by the dequeue thread ----

TEST_F(PacketPathTest, QueuedFramesAreReleasedInOrderAsTokensArrive) {
  AddRule([](TCoreRuleItem& r) { SetRate(r, 100000, 100000); });  // 1000 bytes per period
  Run(A);
  std::vector<Bytes> frames;
  for (int i = 0; i < 5; ++i) {
    frames.push_back(Frame(1000, MacA, static_cast<uint16_t>(40000 + i)));
    ASSERT_TRUE(Driver.InjectReceived(A.Handle, frames.back().data(), frames.back().size()));
  }
  Settle(A);
  EXPECT_EQ(Threads[0]->Context().Fates().Of(TFrameFate::ffQueued), 5u);
  EXPECT_TRUE(Driver.TakeDelivered(A.Handle, TDelivery::ToStack).empty());

  // Run by hand: nothing released without tokens; each period's tokens release one frame.
  TPacketThreadContext context(*Engine);
  EXPECT_EQ(DrainQueues(context, Routes, 0, Released), 0u);
  std::vector<Bytes> released;
  for (int period = 0; period < 5; ++period) {
    Refill(1);  // tokens for one frame
    EXPECT_EQ(DrainQueues(context, Routes, period, Released), 1000u) << period;
    for (auto& f : Delivered(A, TDelivery::ToStack, 1)) released.push_back(f.Bytes);
  }
  EXPECT_EQ(released, frames);
  EXPECT_EQ(context.Fates().Of(TFrameFate::ffReleased), 5u);
  EXPECT_EQ(CountedRecv(), 5000);
}

TEST_F(PacketPathTest, TheDequeueThreadReleasesOnTheTokenTimersEvent) {
  AddRule([](TCoreRuleItem& r) { SetRate(r, 100000, 100000); });
  Run(A);
  for (int i = 0; i < 3; ++i) {
    const Bytes f = Frame(1000);
    ASSERT_TRUE(Driver.InjectReceived(A.Handle, f.data(), f.size()));
  }
  Settle(A);
  TDequeueThread dequeue(*Engine, Routes);
  Refill(10);  // sets NewTokensAdded
  EXPECT_EQ(Delivered(A, TDelivery::ToStack, 3).size(), 3u);
}

TEST_F(PacketPathTest, EachStreamReleasesOnePassBudgetPerPassAndDirection) {
  // Five 1000-byte frames each way and tokens for all of them: one frame per direction per pass
  // (a second would exceed the pass budget), all five in five passes of one run.
  AddRule([](TCoreRuleItem& r) {
    r.SetDirection(TRuleDirection::rdAny);
    SetRate(r, 1000000, 1000000);
  });
  Run(A);  // A's senders
  TPacketThreadContext context(*Engine);
  MakeStream(Frame(1000));
  Refill(1);  // 10000 tokens each way
  {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    TCoreRuleItem& rule = *Engine->Rules().Items(0);
    TCoreRuleStreamItem* stream = nullptr;
    const Bytes frame = Frame(1000);
    Platform::INTERMEDIATE_BUFFER buffer = TestSupport::ToBuffer(frame);
    TParsedFrame parsed;
    ParseFrame(parsed, buffer);
    ASSERT_EQ(Engine->Rules().FindRule(context, parsed, buffer, stream), 0);
    TCoreRuleQueueItem item{};
    item.Buffer = buffer;
    item.AdapterHandle = A.Handle;
    item.AdapterID = A.ID;
    item.RuleID = rule.ID();
    item.Ratio = 1.0;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream->QueueRecvFrame(item, 100));
    item.Buffer.Direction = Platform::DirectionSent;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream->QueueSendFrame(item, 100));
    // By hand, one pass: one frame each way.
    uint64_t sent = 0;
    rule.PreparePass(DequeuePassBudget);
    DrainQueue(context, Routes, rule, *stream, true, sent, Released);
    DrainQueue(context, Routes, rule, *stream, false, sent, Released);
    EXPECT_EQ(Released.size(), 2u);
    EXPECT_EQ(sent, 2000u);
    EXPECT_EQ(stream->RecvQueue().Count(), 4);
    EXPECT_EQ(stream->SendQueue().Count(), 4);
  }
  EXPECT_EQ(DrainQueues(context, Routes, 1, Released), 8000u);
  EXPECT_EQ(Delivered(A, TDelivery::ToStack, 5).size(), 5u);
  EXPECT_EQ(Delivered(A, TDelivery::ToAdapter, 5).size(), 5u);
}

TEST_F(PacketPathTest, ReleasedFramesKeepTheirRuleAndABlockedRateReleasesNothing) {
  // Two limited rules; frames queue on the second. The first is then deleted, so the second moves to
  // index 0; a frame carrying an index would now name another place. Then the second is blocked:
  // leftover tokens must not let its frames out.
  AddRule([](TCoreRuleItem& r) {
    SetRate(r, 100000, 100000);
    SetDstPort(r, "81");
  });
  TCoreRuleItem& second = AddRule([](TCoreRuleItem& r) { SetRate(r, 100000, 100000); });
  const uint32_t secondID = second.ID();
  Run(A);
  for (int i = 0; i < 4; ++i) {
    const Bytes f = Frame(1000);
    ASSERT_TRUE(Driver.InjectReceived(A.Handle, f.data(), f.size()));
  }
  Settle(A);
  {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    TCoreRuleQueue& queue = Engine->Rules().Items(1)->Streams().ValueAt(0)->RecvQueue();
    ASSERT_EQ(queue.Count(), 4);
    EXPECT_EQ(queue.Front().RuleID, secondID);
  }
  Engine->Rules().DeleteObject(Engine->Rules().Items(0)->ID());
  TPacketThreadContext context(*Engine);
  Refill(1);
  EXPECT_EQ(DrainQueues(context, Routes, 0, Released), 1000u);
  EXPECT_EQ(Delivered(A, TDelivery::ToStack, 1).size(), 1u);

  Refill(100);  // tokens for every frame left
  {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    TCoreRuleItem& rule = *Engine->Rules().Items(0);
    SetRate(rule, -1, -1);
    rule.RateChanged();
  }
  EXPECT_EQ(DrainQueues(context, Routes, 1, Released), 0u);
  EXPECT_EQ(context.Fates().Of(TFrameFate::ffDiscarded), 3u);
  EXPECT_TRUE(Driver.TakeDelivered(A.Handle, TDelivery::ToStack).empty());
}

// ---- bridges ----

TEST_F(PacketPathTest, BridgesCarryFramesAcrossAndGroupFramesToBothSides) {
  SetBridges({{A.ID, B.ID}});
  Run(A);
  Run(B);
  struct Case {
    const char* name;
    Mac dst;
    bool toStack;
    bool toPartner;
  };
  const Case cases[] = {
      {"to the adapter itself", MacA, true, false},
      {"to another host", Peer, false, true},
      {"broadcast", Broadcast, true, true},
      {"IPv6 multicast", Multicast, true, true},
      {"IPv4 multicast", {0x01, 0x00, 0x5E, 0, 0, 0xFB}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes f = Frame(200, c.dst);
    ASSERT_TRUE(Driver.InjectReceived(A.Handle, f.data(), f.size()));
    Settle(A);
    const auto up = Delivered(A, TDelivery::ToStack, c.toStack ? 1 : 0);
    ASSERT_EQ(up.size(), c.toStack ? 1u : 0u);
    if (c.toStack) {
      EXPECT_EQ(up[0].Bytes, f);
    }
    const auto across = Delivered(B, TDelivery::ToAdapter, c.toPartner ? 1 : 0);
    ASSERT_EQ(across.size(), c.toPartner ? 1u : 0u);
    if (c.toPartner) {
      EXPECT_EQ(across[0].Bytes, f);
      EXPECT_EQ(across[0].Direction, Platform::DirectionSent);
      EXPECT_NE(across[0].NdisFlags & Platform::NdisFlagReinjected, 0u);
    }
    EXPECT_TRUE(Driver.TakeDelivered(B.Handle, TDelivery::ToStack).empty());
  }
}

TEST_F(PacketPathTest, FramesCrossingABridgeAreClassifiedOnThePartnerAsSent) {
  // A rule for frames sent on B blocks them: a frame bridged from A is dropped there.
  AddRule([&](TCoreRuleItem& r) {
    r.SetDirection(TRuleDirection::rdOut);
    SetRate(r, -1, -1);
    SetDstPort(r, "80");
  });
  SetBridges({{A.ID, B.ID}});
  Run(A);
  Run(B);
  const Bytes f = Frame(200, Peer);
  ASSERT_TRUE(Driver.InjectReceived(A.Handle, f.data(), f.size()));
  Settle(A);
  EXPECT_EQ(Threads[0]->Context().Fates().Of(TFrameFate::ffBlocked), 1u) << "classified again, on A's thread";
  EXPECT_TRUE(Driver.TakeDelivered(B.Handle, TDelivery::ToAdapter).empty());
}

TEST_F(PacketPathTest, AFrameForAPartnerWithoutAPacketThreadIsDropped) {
  SetBridges({{A.ID, B.ID}});
  Run(A);  // B has no packet thread
  const Bytes f = Frame(200, Peer);
  ASSERT_TRUE(Driver.InjectReceived(A.Handle, f.data(), f.size()));
  Settle(A);
  EXPECT_TRUE(Driver.TakeDelivered(A.Handle, TDelivery::ToStack).empty());
  EXPECT_TRUE(Driver.TakeDelivered(B.Handle, TDelivery::ToAdapter).empty());
  EXPECT_TRUE(Driver.TakeDelivered(B.Handle, TDelivery::ToStack).empty());
}

TEST_F(PacketPathTest, ABridgeSwitchesPromiscuousModeOnAndOff) {
  Run(A);
  EXPECT_EQ(Driver.HwPacketFilter(A.Handle), 0x0Bu);
  EXPECT_EQ(Threads[0]->SavedHwFilter(), 0x0Bu);
  SetBridges({{A.ID, B.ID}});
  Settle(A);
  EXPECT_EQ(Driver.HwPacketFilter(A.Handle), Platform::HwFilterPromiscuous);
  SetBridges({});
  Settle(A);
  EXPECT_EQ(Driver.HwPacketFilter(A.Handle), 0x0Bu);
  SetBridges({{A.ID, B.ID}});
  Settle(A);
  Threads.clear();
  EXPECT_EQ(Driver.HwPacketFilter(A.Handle), 0x0Bu) << "the saved filter is put back when the thread goes";
  const auto log = Engine.StoredLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "eth-a has been bridged (promiscuous mode on)"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "eth-a has been unbridged (promiscuous mode off)"), 1);
}

TEST_F(PacketPathTest, PromiscuousModeFailuresAreReported) {
  Platform::TMemoryAdapter refusing = MemoryAdapter("eth-c", {0x02, 0, 0, 0, 0, 0xC0});
  refusing.AllowPromiscuous = false;
  TPacketAdapter C{"eth-c", Driver.AddAdapter(refusing), 33, {}};
  SetBridges({{A.ID, C.ID}});
  Driver.SetFailing(Platform::TDriverCall::SetHwPacketFilter, true);
  Run(A);
  Settle(A);
  Driver.SetFailing(Platform::TDriverCall::SetHwPacketFilter, false);
  Run(C);
  Settle(C);
  const auto log = Engine.StoredLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "eth-a cannot be bridged"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Promiscuous mode was not set. Check if the adapter in eth-c is configured to allow it."),
            log.end());
}

// ---- adapter-list changes and start-up ----

TEST_F(PacketPathTest, ThreadsTornDownAndBuiltForANewAdapterListWork) {
  Run(A);
  Run(B);
  ASSERT_EQ(Driver.AdapterMode(A.Handle), Platform::AdapterModeTunnel);
  Engine->SetAdapterChanging(true);
  Driver.RemoveAdapter(B.Handle);
  Threads.clear();
  EXPECT_EQ(Engine->ThreadInfo().Count(), 0);
  EXPECT_EQ(Driver.AdapterMode(A.Handle), Platform::AdapterModeNormal);
  EXPECT_FALSE(Driver.HasPacketEvent(A.Handle));
  TPacketAdapter C{"eth-c", Driver.AddAdapter(MemoryAdapter("eth-c", {0x02, 0, 0, 0, 0, 0xC0})), 33, {}};
  Run(A);
  Run(C);
  Engine->SetAdapterChanging(false);
  for (const TPacketAdapter* adapter : {&A, &C}) {
    const Bytes f = Frame(300);
    ASSERT_TRUE(Driver.InjectReceived(adapter->Handle, f.data(), f.size()));
    EXPECT_EQ(Delivered(*adapter, TDelivery::ToStack, 1).size(), 1u) << adapter->Name;
  }
  const auto log = Engine.StoredLog();
  for (const std::string& text : log) EXPECT_EQ(text.find("Error"), std::string::npos) << text;
}

TEST_F(PacketPathTest, StartUpFailuresAreCritical) {
  struct Case {
    Platform::TDriverCall call;
    const char* message;
  };
  const Case cases[] = {
      {Platform::TDriverCall::SetPacketEvent, "EHardException Error assigning event object"},
      {Platform::TDriverCall::SetAdapterMode, "EHardException Error while setting up filtering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Driver.SetFailing(c.call, true);
    TCoreThread& thread = Start(A);
    thread.WaitFor();
    Driver.SetFailing(c.call, false);
    const auto log = Engine.StoredLog();
    EXPECT_NE(std::find(log.begin(), log.end(), c.message), log.end());
    EXPECT_EQ(Driver.AdapterMode(A.Handle), Platform::AdapterModeNormal);
    EXPECT_FALSE(Driver.HasPacketEvent(A.Handle));
    Threads.clear();
  }
  EXPECT_FALSE(Exits.Codes.empty()) << "a critical event ends the engine";
}

// A rebuild scans the adapter list and then starts a thread per adapter; one that goes in between
// ends its thread quietly (its removal rebuilds the threads again), and the engine runs on.
TEST_F(PacketPathTest, AnAdapterGoneBeforeItsThreadStartsIsNoFailure) {
  const TPacketAdapter gone{"eth-gone", Driver.AddAdapter(MemoryAdapter("eth-gone", {0x02, 0, 0, 0, 0, 0xD0})), 44, {}};
  Driver.RemoveAdapter(gone.Handle);
  Start(gone).WaitFor();
  EXPECT_TRUE(Exits.Codes.empty());
  EXPECT_TRUE(Engine.StoredLog().empty());
}

TEST_F(PacketPathTest, AnUnreadableHardwareFilterIsRetriedTenTimes) {
  Driver.SetFailing(Platform::TDriverCall::GetHwPacketFilter, true);
  Run(A);
  EXPECT_EQ(Sleeps, 10);
  EXPECT_EQ(Threads[0]->SavedHwFilter(), 0u);
  Driver.SetFailing(Platform::TDriverCall::GetHwPacketFilter, false);
  const auto log = Engine.StoredLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Error getting current hardware filter"), 10);
}

TEST(DequeueOrder, QueuedStreamsAreVisitedInStreamListOrderWhateverTheQueueingOrder) {
  // The walk of only the queued streams must give the walk of all of them: the stream list's order
  // (by key), not the order in which streams happened to queue their first frame.
  TCoreRuleItem rule;
  std::vector<TCoreRuleStreamItem*> streams;
  for (uint32_t i = 1; i <= 40; ++i) {
    auto stream = std::make_unique<TCoreRuleStreamItem>(General::TIPAddr::Create("10.0.0." + std::to_string(i)));
    stream->SetOwner(&rule);
    streams.push_back(stream.get());
    rule.Streams().Add(stream->GetHash(), std::move(stream));
  }
  TCoreRuleQueueItem frame{};
  for (size_t i = 0; i < streams.size(); i += 3) ASSERT_TRUE(streams[i]->QueueSendFrame(frame, 10));
  for (size_t i = 1; i < streams.size(); i += 3) ASSERT_TRUE(streams[i]->QueueRecvFrame(frame, 10));
  streams[0]->SendQueue().Pop();  // leaves the set on the next walk, taking another's place
  std::vector<TCoreRuleStreamItem*> full;
  for (int32_t i = 0; i < rule.Streams().Count(); ++i) {
    TCoreRuleStreamItem* s = rule.Streams().ValueAt(i);
    if (!s->RecvQueue().Empty() || !s->SendQueue().Empty()) full.push_back(s);
  }
  for (int walk = 0; walk < 2; ++walk) {
    std::vector<TCoreRuleStreamItem*> visited;
    rule.VisitQueuedStreams([&](TCoreRuleStreamItem& s) { visited.push_back(&s); });
    EXPECT_EQ(visited, full) << walk;
  }
}

TEST(FrameFailures, AreCountedAlwaysAndLoggedOncePerKind) {
  TestSupport::TestEngine engine{"pw-frame-failures"};
  TPacketThreadContext& thread = engine.Thread();
  const auto fail = [&](auto exception) {
    try {
      throw exception;
    } catch (...) {
      ReportFrameFailure(thread);
    }
  };
  for (int i = 0; i < 3; ++i) fail(std::runtime_error("bad frame"));
  fail(std::logic_error("worse frame"));
  for (int i = 0; i < 2; ++i) fail(std::bad_alloc());
  EXPECT_EQ(thread.Counters().Failed, 4u);
  EXPECT_EQ(thread.Counters().NoMemory, 2u);
  const auto log = engine.StoredLog();
  const auto mentions = [&](const std::string& text) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(mentions("bad frame"), 1);
  EXPECT_EQ(mentions("worse frame"), 1);
  EXPECT_EQ(mentions("out of memory"), 1);
}

// ---- the packet thread's own waits and sends ----

namespace {

// A frame numbered by its source port: received (to this machine) or sent (by it), no rule takes it.
Bytes Numbered(uint16_t number, bool received) {
  return received ? Frame(60, MacA, number)
                  : FrameBuilder().Macs(Peer, MacA).IPv4("10.0.0.1", "10.0.0.2").Udp(number, 5001).Build();
}

uint16_t NumberOf(const Platform::TDeliveredFrame& frame) {
  return static_cast<uint16_t>(frame.Bytes[34] << 8 | frame.Bytes[35]);
}

}  // namespace

TEST_F(PacketPathTest, FramesLeaveInTheOrderTheyCameWhetherTheirQueueWasIdleOrBusy) {
  // Frames the thread sends itself (its queue idle) and frames the sender threads take (read in a
  // batch too large to send itself, or held up behind a frame in the driver) come out of each way
  // in the order they were injected.
  Run(A);
  std::vector<uint16_t> expected[2];  // by TDelivery: to the adapter, to the stack
  uint16_t next = 1000;
  const auto inject = [&](size_t count) {
    for (size_t i = 0; i < count; ++i, ++next) {
      const bool received = next % 3 != 0;
      const Bytes f = Numbered(next, received);
      ASSERT_TRUE(received ? Driver.InjectReceived(A.Handle, f.data(), f.size())
                           : Driver.InjectSent(A.Handle, f.data(), f.size()));
      expected[received ? 1 : 0].push_back(next);
    }
  };
  // One frame held in the driver by the thread itself; a burst waits for it, then is read in
  // batches; then single frames with the queues idle again, between further bursts.
  Driver.HoldSends(true);
  inject(1);
  ASSERT_TRUE(Driver.WaitSendsHeld(1, WaitMs));
  inject(700);
  Driver.HoldSends(false);
  for (int round = 0; round < 20; ++round) {
    inject(1);
    ASSERT_TRUE(Driver.WaitDelivered(A.Handle, TDelivery::ToStack, expected[1].size(), WaitMs));
    inject(round % 4 == 0 ? 300 : round % 4);
  }
  for (TDelivery where : {TDelivery::ToAdapter, TDelivery::ToStack}) {
    const bool received = where == TDelivery::ToStack;
    const auto frames = Delivered(A, where, expected[received].size());
    std::vector<uint16_t> numbers;
    for (const auto& f : frames) numbers.push_back(NumberOf(f));
    EXPECT_EQ(numbers, expected[received]) << (received ? "to the stack" : "to the adapter");
  }
}

TEST_F(PacketPathTest, TheThreadWaitsOnTheDriversOwnWaitWhereOfferedAndOnThePacketEventOtherwise) {
  // While a wait of its own is open the driver does not signal the packet event, so frames that
  // reach the stack prove the thread polls what it was given.
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "own wait" : "packet event");
    Driver.OfferPacketWaits(offered);
    Run(A);
    // The thread opens its wait once tunnel mode holds the adapter's frames back, a moment after.
    const size_t waits = offered ? 1u : 0u;
    EXPECT_TRUE(TestSupport::Eventually([&] { return Driver.OpenWaits(A.Handle) == waits; }));
    for (uint16_t n = 1; n <= 3; ++n) {
      const Bytes f = Numbered(n, true);
      ASSERT_TRUE(Driver.InjectReceived(A.Handle, f.data(), f.size()));
      const auto frames = Delivered(A, TDelivery::ToStack, 1);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(NumberOf(frames[0]), n);
    }
    Threads.clear();
    EXPECT_EQ(Driver.OpenWaits(A.Handle), 0u);
    EXPECT_EQ(Driver.AdapterMode(A.Handle), Platform::AdapterModeNormal);
  }
}
