#include "engine/Mappings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Types.h"
#include "core/Lock.h"
#include "engine/Adapters.h"
#include "engine/Classify.h"
#include "engine/Dequeue.h"
#include "engine/PacketThread.h"
#include "engine/Rules.h"
#include "engine/Shaping.h"
#include "platform/MemoryDriver.h"
#include "support/EditCommand.h"
#include "support/FrameBuilder.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TMappingType;
using Common::TRuleDirection;
using Platform::TDelivery;
using TestSupport::Bytes;
using TestSupport::FrameBuilder;
using TestSupport::Mac;

namespace {

// ---- a redirector that only records what the list asked of it ----

class FakeRedirectors;

class FakeRedirector final : public TMappingRedirector {
public:
  FakeRedirector(FakeRedirectors& owner, std::function<std::string()> url, uint16_t port);
  ~FakeRedirector() override;
  uint16_t Port() const override { return FPort; }
  std::string URL() const { return FURL(); }

private:
  FakeRedirectors& FOwner;
  std::function<std::string()> FURL;
  uint16_t FPort;
};

// Hands out redirectors on ports 9001, 9002, ... and knows which are running. Outlives the engine.
class FakeRedirectors {
public:
  TMappingRedirectorFactory Factory() {
    return [this](std::function<std::string()> url) -> std::unique_ptr<TMappingRedirector> {
      if (Failing) throw std::runtime_error("address already in use");
      return std::make_unique<FakeRedirector>(*this, std::move(url), ++FLastPort);
    };
  }
  // The running redirector on the port, or nullptr.
  const FakeRedirector* OnPort(uint16_t port) const {
    const auto it = std::find_if(Running.begin(), Running.end(), [&](const FakeRedirector* r) { return r->Port() == port; });
    return it == Running.end() ? nullptr : *it;
  }

  bool Failing = false;
  std::vector<FakeRedirector*> Running;

private:
  uint16_t FLastPort = 9000;
};

FakeRedirector::FakeRedirector(FakeRedirectors& owner, std::function<std::string()> url, uint16_t port)
    : FOwner(owner), FURL(std::move(url)), FPort(port) {
  FOwner.Running.push_back(this);
}

FakeRedirector::~FakeRedirector() { std::erase(FOwner.Running, this); }

TCoreMappingItem& AddMapping(TEngineContext& engine, const std::string& name, TMappingType type, uint16_t localPort,
                             const std::string& url = "") {
  auto mapping = std::make_unique<TCoreMappingItem>();
  mapping->SetName(name);
  mapping->SetMappingType(type);
  mapping->SetLocalPort(localPort);
  mapping->SetRedirectURL(url);
  return *engine.Mappings().AddObject(std::move(mapping));
}

uint16_t RedirectPortOf(TEngineContext& engine, uint32_t id) {
  TLockGuard<TCoreMappingList> guard(engine.Mappings());
  const TCoreMappingItem* item = engine.Mappings().Find(id);
  return item == nullptr ? 0 : item->RedirectPort();
}

}  // namespace

// ---- the list and its table ----

// The client connections the mappings redirected hold the budget's share: one more is left to its
// destination (its replies could not be given their source back), the log says so once, and a
// known connection is redirected all the same.
TEST(MappingBudget, AConnectionBeyondTheBudgetIsLeftToItsDestination) {
  TestSupport::TestEngine engine{"pw-mapbudget", {.StateBudget = uint64_t{TStateBudget::MinMiB} << 20}};
  const uint32_t mappingID = AddMapping(*engine, "web", TMappingType::mtLocalPort, 8080).ID();
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->SetName("mapped");
  rule->SetEnabled(true);
  rule->SetMapped(true);
  rule->SetMappingID(mappingID);
  const uint32_t ruleID = engine->Rules().AddObject(std::move(rule))->ID();
  const uint32_t limit = engine->StateBudget().Limit(TStateBudget::bpMappedConnections);
  ASSERT_LT(limit, 60000u);
  // Whether the client port's connection was redirected.
  const auto mapped = [&](uint32_t client) {
    const Bytes frame =
        FrameBuilder().IPv4("192.0.2.10", "198.51.100.7").Tcp(static_cast<uint16_t>(1024 + client), 80).Build();
    Platform::INTERMEDIATE_BUFFER buffer = TestSupport::ToBuffer(frame);
    engine->Mappings().MapReceived(General::THWAddr{}, ruleID, buffer);
    return Bytes(buffer.Buffer, buffer.Buffer + buffer.Length) != frame;
  };
  for (uint32_t client = 0; client < limit; ++client) ASSERT_TRUE(mapped(client)) << client;
  EXPECT_FALSE(mapped(limit));
  EXPECT_FALSE(mapped(limit + 1));
  EXPECT_TRUE(mapped(0));
  {
    TLockGuard<TCoreMappingCache> guard(engine->Mappings().Cache());
    EXPECT_EQ(static_cast<uint32_t>(engine->Mappings().Cache().Count()), limit);
  }
  const std::vector<std::string> log = engine.StoredLog();
  const auto said = [](const std::string& text) {
    return text.find("mappings are not redirected") != std::string::npos;
  };
  EXPECT_EQ(std::count_if(log.begin(), log.end(), said), 1);
}

TEST(MappingList, StoresItsRowsAndLoadsThemBack) {
  TestSupport::TestEngine engine{"pw-mappings"};
  const uint32_t local = AddMapping(*engine, "ssh", TMappingType::mtLocalPort, 2222).ID();
  const uint32_t redirect = AddMapping(*engine, "portal", TMappingType::mtRedirectURL, 0, "http://portal/").ID();
  TestSupport::EditByCommand(engine->Mappings(), "XmlEditMapping",
                             "<id>" + std::to_string(redirect) +
                                 "</id><name>portal</name><mappingtype>1</mappingtype><localport>0</localport>"
                                 "<redirecturl>http://portal/blocked?a=1&amp;b=2</redirecturl>");
  {
    TestSupport::RawDB raw(engine.Data().DatabaseFileName());
    EXPECT_EQ(raw.Query("SELECT ID, NAME, MAPPING_TYPE, LOCAL_PORT, REDIRECT_URL FROM MAPPING ORDER BY ID"),
              (TestSupport::Rows{std::to_string(local) + "|ssh|0|2222|~",
                                 std::to_string(redirect) + "|portal|1|0|http://portal/blocked?a=1&b=2"}));
  }
  engine.Rebuild();
  TCoreMappingList& list = engine->Mappings();
  TLockGuard<TCoreMappingList> guard(list);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_TRUE(list.HasMappings());
  const TCoreMappingItem* ssh = list.Find(local);
  const TCoreMappingItem* portal = list.Find(redirect);
  ASSERT_TRUE(ssh != nullptr && portal != nullptr);
  EXPECT_EQ(ssh->Name(), "ssh");
  EXPECT_EQ(ssh->MappingType(), TMappingType::mtLocalPort);
  EXPECT_EQ(ssh->LocalPort(), 2222);
  EXPECT_EQ(portal->MappingType(), TMappingType::mtRedirectURL);
  EXPECT_EQ(portal->GetRedirectURL(), "http://portal/blocked?a=1&b=2");
  EXPECT_EQ(ssh->RedirectPort(), 0) << "no factory, no redirector";
  EXPECT_EQ(list.Find(redirect + 100), nullptr);
}

// The engine starts with the rows it can read when a later row cannot be (the load stops there):
// the mappings read act on frames all the same.
TEST(MappingList, MappingsReadBeforeAnUnreadableRowAct) {
  TestSupport::TestEngine engine{"pw-mappings"};
  ASSERT_FALSE(engine->Mappings().HasMappings());
  {
    TestSupport::RawDB raw(engine.Data().DatabaseFileName());
    raw.Exec("INSERT INTO MAPPING (ID, NAME, MAPPING_TYPE, LOCAL_PORT) VALUES (1, 'ssh', 0, 2222);"
             "INSERT INTO MAPPING (ID, NAME, MAPPING_TYPE, LOCAL_PORT) VALUES (2, 'future', 9, 0)");
  }
  EXPECT_ANY_THROW(engine->Mappings().Reload());
  {
    TLockGuard<TCoreMappingList> guard(engine->Mappings());
    ASSERT_EQ(engine->Mappings().Count(), 1);
  }
  EXPECT_TRUE(engine->Mappings().HasMappings());
  engine->Mappings().DeleteObject(1);
  EXPECT_FALSE(engine->Mappings().HasMappings());
}

TEST(MappingList, EveryItemHasARedirectorWhileTheListHasAFactory) {
  FakeRedirectors redirectors;  // outlives the engine and its items
  TestSupport::TestEngine engine{"pw-mappings"};
  TCoreMappingList& list = engine->Mappings();
  const uint32_t first = AddMapping(*engine, "before", TMappingType::mtLocalPort, 2222).ID();
  EXPECT_TRUE(redirectors.Running.empty());

  // Set later: the item there gets one; so does every item added after, whatever its type.
  list.SetRedirectorFactory(redirectors.Factory());
  ASSERT_EQ(redirectors.Running.size(), 1u);
  EXPECT_EQ(RedirectPortOf(*engine, first), redirectors.Running[0]->Port());
  const uint32_t second = AddMapping(*engine, "portal", TMappingType::mtRedirectURL, 0, "http://a/").ID();
  ASSERT_EQ(redirectors.Running.size(), 2u);
  const uint16_t port = RedirectPortOf(*engine, second);
  const FakeRedirector* redirector = redirectors.OnPort(port);
  ASSERT_NE(redirector, nullptr);
  EXPECT_EQ(redirector->URL(), "http://a/");

  // An edit keeps the redirector, which answers with the new URL.
  TestSupport::EditByCommand(list, "XmlEditMapping",
                             "<id>" + std::to_string(second) +
                                 "</id><name>portal</name><mappingtype>1</mappingtype><localport>0</localport>"
                                 "<redirecturl>http://b/</redirecturl>");
  EXPECT_EQ(redirectors.OnPort(port), redirector);
  EXPECT_EQ(redirectors.Running.size(), 2u) << "the edit's stand-in starts none";
  EXPECT_EQ(redirector->URL(), "http://b/");

  // A delete frees the item's redirector only.
  list.DeleteObject(second);
  EXPECT_EQ(redirectors.OnPort(port), nullptr);
  EXPECT_EQ(redirectors.Running.size(), 1u);

  // A factory that cannot start one: the item stands without (port 0) and the failure is logged.
  redirectors.Failing = true;
  const TCoreMappingItem& failed = AddMapping(*engine, "unlucky", TMappingType::mtRedirectURL, 0, "http://c/");
  EXPECT_EQ(RedirectPortOf(*engine, failed.ID()), 0);
  EXPECT_EQ(list.Count(), 2);
  const auto log = engine.StoredLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "The redirector of mapping \"unlucky\" cannot start: address already in use"),
            log.end());
  redirectors.Failing = false;

  // An empty factory stops them all; a factory set again starts one for every item.
  list.SetRedirectorFactory(nullptr);
  EXPECT_TRUE(redirectors.Running.empty());
  EXPECT_EQ(RedirectPortOf(*engine, first), 0);
  AddMapping(*engine, "without", TMappingType::mtLocalPort, 2223);
  EXPECT_TRUE(redirectors.Running.empty());
  list.SetRedirectorFactory(redirectors.Factory());
  EXPECT_EQ(redirectors.Running.size(), 3u);
  EXPECT_NE(RedirectPortOf(*engine, failed.ID()), 0) << "a later factory gives the failed item its redirector";

  // A reload frees the items and makes new ones, each with a redirector of its own.
  list.Reload();
  EXPECT_EQ(redirectors.Running.size(), 3u);
  const auto ports = [&] {
    std::vector<uint16_t> p;
    for (const FakeRedirector* r : redirectors.Running) p.push_back(r->Port());
    std::sort(p.begin(), p.end());
    return p;
  }();
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());

  // The engine's end stops them.
  engine.Rebuild();
  EXPECT_TRUE(redirectors.Running.empty());
}

TEST(MappingClientKey, HashesTheAddressAndPortAsAZeroFilledBlock) {
  const General::TIPAddr v4 = General::TIPAddr::Create("192.168.1.10");
  const General::TIPAddr v6 = General::TIPAddr::Create("fd00::10");
  // The block as the key is specified: the 20 bytes of the address, then the port, then zeros.
  uint8_t block[24] = {};
  std::memcpy(block, &v4, sizeof v4);
  const uint16_t port = 40000;
  std::memcpy(block + 20, &port, sizeof port);
  EXPECT_EQ(MappingClientKey(v4, 40000), Common::HashBytes(block, sizeof block));

  EXPECT_EQ(MappingClientKey(General::TIPAddr::Create("192.168.1.10"), 40000), MappingClientKey(v4, 40000));
  const uint32_t keys[] = {MappingClientKey(v4, 40000), MappingClientKey(v4, 40001), MappingClientKey(v6, 40000),
                           MappingClientKey(General::TIPAddr::Create("192.168.1.11"), 40000)};
  for (size_t i = 0; i < std::size(keys); ++i)
    for (size_t j = i + 1; j < std::size(keys); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
}

// ---- frames through the packet path ----

namespace {

constexpr Mac GatewayMAC{0x02, 0, 0, 0, 0, 0x01};  // adapter A, this machine
constexpr Mac ClientMAC{0x02, 0, 0, 0, 0, 0x0A};
// The frames a client sends are addressed to the router beyond this machine when it sits in the
// wire: the mapping must address them to this machine.
constexpr Mac RouterMAC{0x02, 0, 0, 0, 0, 0xEE};
constexpr uint32_t WaitMs = 5000;
constexpr uint16_t LocalPort = 8080;

struct Family {
  const char* name;
  std::string client, server, local;
};
const Family V4{"IPv4", "192.168.1.10", "203.0.113.5", "192.168.1.1"};
const Family V6{"IPv6", "fd00::10", "2001:db8::5", "fd00::1"};

// One TCP segment (with the flags given) or UDP datagram (flags 0) carrying payload bytes.
Bytes Segment(uint8_t tcpFlags, Mac dst, Mac src, const std::string& from, uint16_t fromPort, const std::string& to,
              uint16_t toPort, size_t payload = 20) {
  FrameBuilder b;
  b.Macs(dst, src);
  if (from.find(':') != std::string::npos)
    b.IPv6(from, to);
  else
    b.IPv4(from, to);
  if (tcpFlags != 0)
    b.Tcp(fromPort, toPort, tcpFlags);
  else
    b.Udp(fromPort, toPort);
  return b.PayloadSize(payload).Build();
}
constexpr uint8_t SYN = 0x02, SYNACK = 0x12, UDP = 0;

Platform::LocalAddress LocalAddress(const std::string& text) {
  Platform::LocalAddress a{};
  a.Family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  EXPECT_EQ(inet_pton(a.Family, text.c_str(), a.Addr), 1) << text;
  return a;
}

// The engine with the in-memory driver's adapter A and its packet thread, this machine's addresses
// on A in the MAC map, and a first rule that counts the frames this machine sends from port 80: a
// reply counted there was matched as the client sees it.
class MappingPathTest : public ::testing::Test {
public:
  MappingPathTest() {
    EXPECT_TRUE(Driver.OpenFilterDriver());
    Platform::TMemoryAdapter adapter;
    adapter.Name = "eth-a";
    std::copy(GatewayMAC.begin(), GatewayMAC.end(), adapter.MAC);
    A.Name = adapter.Name;
    A.Handle = Driver.AddAdapter(adapter);
    A.ID = 11;
    std::copy(GatewayMAC.begin(), GatewayMAC.end(), A.MAC.Bytes);
    SetLocalAddresses({V4.local, V6.local});
    ReplyRuleID = AddRule([](TCoreRuleItem& r) {
                    r.SetDirection(TRuleDirection::rdOut);
                    r.SrcPort().SetPortType(Common::TRulePortType::ptSpecific);
                    r.SrcPort().SetAsString("80");
                  }).ID();
  }
  ~MappingPathTest() override { Threads.clear(); }

  void SetLocalAddresses(const std::vector<std::string>& addresses) {
    Platform::InterfaceInfo info{};
    std::strncpy(info.Name, "eth-a", sizeof(info.Name) - 1);
    std::copy(GatewayMAC.begin(), GatewayMAC.end(), info.HWAddr);
    info.HWAddrLen = 6;
    for (const std::string& a : addresses) info.Addresses.push_back(LocalAddress(a));
    Engine->HWMap().SetSource([info](std::vector<Platform::InterfaceInfo>& list) {
      list = {info};
      return true;
    });
    Engine->HWMap().Refresh();
  }

  TCoreRuleItem& AddRule(const std::function<void(TCoreRuleItem&)>& setup) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName("R" + std::to_string(Engine->Rules().Count()));
    rule->SetEnabled(true);
    rule->SetDirection(TRuleDirection::rdIn);
    if (setup) setup(*rule);
    return *Engine->Rules().AddObject(std::move(rule));
  }
  // A rule for the received frames that maps them with the mapping, on the MappingPort list given
  // ("" for any port).
  TCoreRuleItem& AddMappedRule(uint32_t mappingID, const std::string& ports = "", bool inverted = false) {
    return AddRule([&](TCoreRuleItem& r) {
      r.SetMapped(true);
      r.SetMappingID(mappingID);
      if (!ports.empty()) {
        r.MappingPort().SetPortType(Common::TRulePortType::ptSpecific);
        r.MappingPort().SetAsString(ports);
        r.MappingPort().SetInverted(inverted);
      }
    });
  }

  // Starts the adapter's packet thread (A's by default) and waits until it reads frames.
  void Run(const TPacketAdapter* adapter = nullptr) {
    if (adapter == nullptr) adapter = &A;
    TPacketThreadOptions options;
    options.Sleep = [](uint32_t) {};
    Threads.push_back(std::make_unique<TCoreThread>(*Engine, Driver, Routes, *adapter, options));
    for (int i = 0; i < 5000 && Driver.AdapterMode(adapter->Handle) != Platform::AdapterModeTunnel; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Driver.AdapterMode(adapter->Handle), Platform::AdapterModeTunnel);
  }

  // The frame as it went up this machine's stack after the packet thread read it from the wire.
  Bytes Receive(const Bytes& frame) {
    EXPECT_TRUE(Driver.InjectReceived(A.Handle, frame.data(), frame.size()));
    return TakeOne(TDelivery::ToStack);
  }
  // The frame as it went out to the wire after this machine sent it.
  Bytes Send(const Bytes& frame) {
    EXPECT_TRUE(Driver.InjectSent(A.Handle, frame.data(), frame.size()));
    return TakeOne(TDelivery::ToAdapter);
  }
  Bytes TakeOne(TDelivery where) {
    EXPECT_TRUE(Driver.WaitDelivered(A.Handle, where, 1, WaitMs));
    auto out = Driver.TakeDelivered(A.Handle, where);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Bytes{} : out[0].Bytes;
  }
  // Injects frames received by A and waits until the packet thread has classified them all.
  void ReceiveQueued(const std::vector<Bytes>& frames) {
    for (const Bytes& f : frames) ASSERT_TRUE(Driver.InjectReceived(A.Handle, f.data(), f.size()));
    const Bytes sentinel = Segment(UDP, ClientMAC, GatewayMAC, V4.local, 5000, V4.client, 5001);
    EXPECT_EQ(Send(sentinel), sentinel);
  }

  uint64_t RepliesCounted() {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    TCoreRuleStreamList& streams = Engine->Rules().GetByID(ReplyRuleID)->Streams();
    return streams.Count() == 0 ? 0 : streams.ValueAt(0)->SendBytes();
  }
  int32_t CachedClients() {
    TLockGuard<TCoreMappingCache> guard(Engine->Mappings().Cache());
    return Engine->Mappings().Cache().Count();
  }

  FakeRedirectors Redirectors;  // outlive the engine's items
  Platform::MemoryDriver Driver;  // outlives the engine's senders
  TestSupport::TestEngine Engine{"pw-mappath", {.Driver = &Driver}};
  TEnginePacketRoutes Routes{*Engine};
  TPacketAdapter A;
  uint32_t ReplyRuleID = 0;
  std::vector<std::unique_ptr<TCoreThread>> Threads;
};

struct MappingPathFixture : MappingPathTest {
  void TestBody() override {}
};

}  // namespace

// A client's connection to an outside server under a mapped rule reaches the local port at this
// machine's address on the adapter, and the replies leave as if the server sent them: every
// rewritten frame is compared with one built from scratch, checksums included.
TEST_F(MappingPathTest, ALocalPortMappingTakesTheConnectionAndRepliesComeFromTheServer) {
  AddMappedRule(AddMapping(*Engine, "web", TMappingType::mtLocalPort, LocalPort).ID(), "80");
  Run();
  uint16_t clientPort = 40000;
  uint64_t counted = 0;
  for (const Family& f : {V4, V6}) {
    for (const uint8_t flags : {SYN, UDP}) {
      SCOPED_TRACE(std::string(f.name) + (flags == UDP ? " UDP" : " TCP"));
      ++clientPort;
      const Bytes in = Receive(Segment(flags, RouterMAC, ClientMAC, f.client, clientPort, f.server, 80));
      EXPECT_EQ(in, Segment(flags, GatewayMAC, ClientMAC, f.client, clientPort, f.local, LocalPort));
      EXPECT_TRUE(TestSupport::TransportChecksumValid(in));
      if (f.name == V4.name) {
        EXPECT_TRUE(TestSupport::IPv4HeaderChecksumValid(in));
      }

      const uint8_t replyFlags = flags == UDP ? UDP : SYNACK;
      const Bytes reply = Segment(replyFlags, ClientMAC, GatewayMAC, f.local, LocalPort, f.client, clientPort);
      const Bytes expected = Segment(replyFlags, ClientMAC, GatewayMAC, f.server, 80, f.client, clientPort);
      EXPECT_EQ(Send(reply), expected);
      counted += reply.size();
      EXPECT_EQ(RepliesCounted(), counted) << "the rules see the reply as rewritten";

      // A frame classified on its own (as one coming across a bridge is) is rewritten the same way.
      Platform::INTERMEDIATE_BUFFER buffer = TestSupport::ToBuffer(reply, Platform::DirectionSent);
      TFrameOrigin origin;
      origin.AdapterHandle = A.Handle;
      origin.AdapterID = A.ID;
      origin.AdapterMAC = A.MAC;
      EXPECT_EQ(ClassifyFrame(Engine.Thread(), Routes, origin, buffer), TFrameFate::ffPassed);
      EXPECT_EQ(TakeOne(TDelivery::ToAdapter), expected);
      counted += reply.size();
    }
  }
  EXPECT_EQ(CachedClients(), 4);
}

// In the wire, the client's frames are addressed to the router beyond this machine and would cross
// the bridge: a mapped one is addressed to this machine and goes up its stack instead.
TEST_F(MappingPathTest, OnABridgedAdapterAMappedFrameGoesUpTheStackNotAcross) {
  Platform::TMemoryAdapter wan;
  wan.Name = "eth-b";
  const Mac wanMAC{0x02, 0, 0, 0, 0, 0xB0};
  std::copy(wanMAC.begin(), wanMAC.end(), wan.MAC);
  TPacketAdapter B{"eth-b", Driver.AddAdapter(wan), 22, {}};
  std::copy(wanMAC.begin(), wanMAC.end(), B.MAC.Bytes);
  auto bridge = std::make_unique<TCoreBridgeItem>();
  bridge->SetName("wire");
  bridge->SetSrcAdapterID(A.ID);
  bridge->SetDstAdapterID(B.ID);
  Engine->Bridges().AddObject(std::move(bridge));
  AddMappedRule(AddMapping(*Engine, "web", TMappingType::mtLocalPort, LocalPort).ID(), "80");
  Run(&A);
  Run(&B);

  EXPECT_EQ(Receive(Segment(SYN, RouterMAC, ClientMAC, V4.client, 40000, V4.server, 80)),
            Segment(SYN, GatewayMAC, ClientMAC, V4.client, 40000, V4.local, LocalPort));
  const Bytes other = Segment(SYN, RouterMAC, ClientMAC, V4.client, 40000, V4.server, 443);
  ASSERT_TRUE(Driver.InjectReceived(A.Handle, other.data(), other.size()));
  ASSERT_TRUE(Driver.WaitDelivered(B.Handle, TDelivery::ToAdapter, 1, WaitMs));
  const auto across = Driver.TakeDelivered(B.Handle, TDelivery::ToAdapter);
  ASSERT_EQ(across.size(), 1u);
  EXPECT_EQ(across[0].Bytes, other) << "a port the rule does not map crosses as it came";
  EXPECT_TRUE(Driver.TakeDelivered(A.Handle, TDelivery::ToStack).empty());
}

TEST_F(MappingPathTest, WithoutAnAddressOfTheFamilyTheFrameGoesToTheAllZeroAddressWithValidChecksums) {
  SetLocalAddresses({V4.local});
  AddMappedRule(AddMapping(*Engine, "web", TMappingType::mtLocalPort, LocalPort).ID());
  Run();
  for (const uint8_t flags : {SYN, UDP}) {
    SCOPED_TRACE(flags == UDP ? "UDP" : "TCP");
    const Bytes in = Receive(Segment(flags, RouterMAC, ClientMAC, V6.client, 40000, V6.server, 80));
    EXPECT_EQ(in, Segment(flags, GatewayMAC, ClientMAC, V6.client, 40000, "::", LocalPort));
  }
}

TEST_F(MappingPathTest, ARedirectMappingSendsTheConnectionToItsRedirector) {
  Engine->Mappings().SetRedirectorFactory(Redirectors.Factory());
  const TCoreMappingItem& portal = AddMapping(*Engine, "portal", TMappingType::mtRedirectURL, 0, "http://portal/");
  const uint16_t port = RedirectPortOf(*Engine, portal.ID());
  ASSERT_NE(Redirectors.OnPort(port), nullptr);
  AddMappedRule(portal.ID(), "80");
  Run();
  EXPECT_EQ(Receive(Segment(SYN, RouterMAC, ClientMAC, V4.client, 40000, V4.server, 80)),
            Segment(SYN, GatewayMAC, ClientMAC, V4.client, 40000, V4.local, port));
  EXPECT_EQ(Send(Segment(SYNACK, ClientMAC, GatewayMAC, V4.local, port, V4.client, 40000)),
            Segment(SYNACK, ClientMAC, GatewayMAC, V4.server, 80, V4.client, 40000));
}

TEST(MappingPath, FramesOutsideAMappingPassByteForByte) {
  struct Case {
    const char* name;
    // Makes the mapped rule (and its mapping) in the fixture.
    std::function<void(MappingPathTest&)> setup;
    Bytes frame;
    bool mapped;
  };
  const auto localPort = [](const std::string& ports, bool inverted) {
    return [=](MappingPathTest& t) {
      t.AddMappedRule(AddMapping(*t.Engine, "web", TMappingType::mtLocalPort, LocalPort).ID(), ports, inverted);
    };
  };
  const auto to = [](uint16_t port) { return Segment(SYN, RouterMAC, ClientMAC, V4.client, 40000, V4.server, port); };
  const Bytes icmp = FrameBuilder().Macs(RouterMAC, ClientMAC).IPv4(V4.client, V4.server).Protocol(1).PayloadSize(40).Build();
  const Case cases[] = {
      {"port in the MappingPort list", localPort("80,8000-8010", false), to(8005), true},
      {"port not in the MappingPort list", localPort("80,8000-8010", false), to(443), false},
      {"port in an inverted list", localPort("80", true), to(80), false},
      {"port not in an inverted list", localPort("80", true), to(443), true},
      {"no ports (ICMP) under a mapped rule for any port", localPort("", false), icmp, false},
      {"a rule that is not mapped",
       [](MappingPathTest& t) {
         AddMapping(*t.Engine, "web", TMappingType::mtLocalPort, LocalPort);
         t.AddRule(nullptr);
       },
       to(80), false},
      {"a mapping that no longer exists",
       [](MappingPathTest& t) {
         TCoreRuleItem& rule = t.AddMappedRule(AddMapping(*t.Engine, "web", TMappingType::mtLocalPort, LocalPort).ID());
         AddMapping(*t.Engine, "other", TMappingType::mtLocalPort, 22);  // the list is not empty
         TLockGuard<TCoreRuleList> guard(t.Engine->Rules());
         rule.SetMappingID(rule.MappingID() + 100);
       },
       to(80), false},
      {"a redirect mapping whose redirector does not run",
       [](MappingPathTest& t) {
         t.AddMappedRule(AddMapping(*t.Engine, "portal", TMappingType::mtRedirectURL, 0, "http://portal/").ID());
       },
       to(80), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MappingPathFixture f;
    c.setup(f);
    f.Run();
    const Bytes in = f.Receive(c.frame);
    if (c.mapped) {
      ASSERT_GE(in.size(), 38u);
      EXPECT_EQ(TestSupport::GetBE16(&in[36]), LocalPort);
    } else {
      EXPECT_EQ(in, c.frame);
    }
    EXPECT_EQ(f.CachedClients(), c.mapped ? 1 : 0);
  }
}

// The client's entry lives while the client sends; 30 seconds after its last frame the replies go out
// as they are, whether or not the purge has taken the entry yet.
TEST_F(MappingPathTest, RepliesAfterTheClientsEntryExpiredAreNotRewritten) {
  AddMappedRule(AddMapping(*Engine, "web", TMappingType::mtLocalPort, LocalPort).ID());
  Run();
  const Bytes request = Segment(SYN, RouterMAC, ClientMAC, V4.client, 40000, V4.server, 80);
  const Bytes reply = Segment(SYNACK, ClientMAC, GatewayMAC, V4.local, LocalPort, V4.client, 40000);
  const Bytes rewritten = Segment(SYNACK, ClientMAC, GatewayMAC, V4.server, 80, V4.client, 40000);

  Receive(request);
  Engine.Timer().Step(20);
  Receive(request);  // touches the entry
  Engine.Timer().Step(29);
  EXPECT_EQ(Send(reply), rewritten) << "49 s after the first frame, 29 s after the last";
  Engine.Timer().Step(1);
  EXPECT_EQ(Send(reply), reply) << "30 s after the last frame, before the purge";
  Engine->Mappings().Cache().Purge(Engine->Tick());
  EXPECT_EQ(CachedClients(), 0);
  EXPECT_EQ(Send(reply), reply) << "after the purge";

  Receive(request);
  EXPECT_EQ(Send(reply), rewritten) << "the client's next frame makes a new entry";
}

TEST_F(MappingPathTest, ClientsBehindOneAddressAreIndependent) {
  AddMappedRule(AddMapping(*Engine, "web", TMappingType::mtLocalPort, LocalPort).ID());
  Run();
  const std::string otherServer = "198.51.100.7";
  Receive(Segment(SYN, RouterMAC, ClientMAC, V4.client, 40000, V4.server, 80));
  Receive(Segment(SYN, RouterMAC, ClientMAC, V4.client, 40001, otherServer, 443));
  EXPECT_EQ(Send(Segment(SYNACK, ClientMAC, GatewayMAC, V4.local, LocalPort, V4.client, 40001)),
            Segment(SYNACK, ClientMAC, GatewayMAC, otherServer, 443, V4.client, 40001));
  EXPECT_EQ(Send(Segment(SYNACK, ClientMAC, GatewayMAC, V4.local, LocalPort, V4.client, 40000)),
            Segment(SYNACK, ClientMAC, GatewayMAC, V4.server, 80, V4.client, 40000));
  const Bytes unknown = Segment(SYNACK, ClientMAC, GatewayMAC, V4.local, LocalPort, V4.client, 40002);
  EXPECT_EQ(Send(unknown), unknown) << "a port of the same client that no mapping saw";
  const Bytes otherHost = Segment(SYNACK, ClientMAC, GatewayMAC, V4.local, LocalPort, "192.168.1.11", 40000);
  EXPECT_EQ(Send(otherHost), otherHost) << "the same port of another client";
}

// A client's UDP socket that asked a mapped server may talk to other servers from the same port:
// only what comes from the port the connection was handed to is the mapped server's answer.
TEST_F(MappingPathTest, OnlyTheLocalServicesRepliesAreRewritten) {
  AddMappedRule(AddMapping(*Engine, "dns", TMappingType::mtLocalPort, 5353).ID(), "53");
  Run();
  Receive(Segment(UDP, RouterMAC, ClientMAC, V4.client, 40000, V4.server, 53));
  EXPECT_EQ(Send(Segment(UDP, ClientMAC, GatewayMAC, V4.local, 5353, V4.client, 40000)),
            Segment(UDP, ClientMAC, GatewayMAC, V4.server, 53, V4.client, 40000));
  const Bytes routed = Segment(UDP, ClientMAC, GatewayMAC, "198.51.100.7", 3478, V4.client, 40000);
  EXPECT_EQ(Send(routed), routed) << "another server's answer to the same client port";
}

// Frames queued by a shaped mapped rule are mapped when the dequeue path releases them, by the rule
// they were queued under wherever it stands in the list by then; once it is gone they pass as they are.
TEST_F(MappingPathTest, QueuedFramesAreMappedByTheirRuleWhenReleased) {
  TCoreRuleItem& mapped = AddMappedRule(AddMapping(*Engine, "web", TMappingType::mtLocalPort, LocalPort).ID());
  const uint32_t mappedID = mapped.ID();
  {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    mapped.RateValue().SetIn(100000);  // 1000 bytes per token period
    mapped.RateValue().SetOut(100000);
    mapped.RateChanged();
  }
  Run();
  const auto request = [](uint16_t clientPort) {
    return Segment(SYN, RouterMAC, ClientMAC, V4.client, clientPort, V4.server, 80, 1000 - 54);
  };
  ReceiveQueued({request(41000)});
  EXPECT_EQ(Threads[0]->Context().Fates().Of(TFrameFate::ffQueued), 1u);

  // A rule put in front: the mapped rule's index is now another rule's.
  const uint32_t frontID = AddRule([](TCoreRuleItem& r) {
                             r.DstPort().SetPortType(Common::TRulePortType::ptSpecific);
                             r.DstPort().SetAsString("443");
                           }).ID();
  Engine->Rules().MoveRule(frontID, Engine->Rules().Items(0)->ID());
  ASSERT_EQ(Engine->Rules().IndexOfID(mappedID), 2);
  TPacketThreadContext dequeue(*Engine);
  TReleasedFrames released;
  Engine->Rules().RefillTokens(10);
  EXPECT_EQ(DrainQueues(dequeue, Routes, 0, released), 1000u);
  EXPECT_EQ(TakeOne(TDelivery::ToStack), Segment(SYN, GatewayMAC, ClientMAC, V4.client, 41000, V4.local, LocalPort, 1000 - 54));

  // Released under the rule, forwarded after it was deleted.
  ReceiveQueued({request(41001)});
  Engine->Rules().RefillTokens(10);
  {
    TLockGuard<TCoreRuleList> guard(Engine->Rules());
    TCoreRuleItem& rule = *Engine->Rules().GetByID(mappedID);
    rule.PreparePass(DequeuePassBudget);
    uint64_t sent = 0;
    DrainQueue(dequeue, Routes, rule, *rule.Streams().ValueAt(0), true, sent, released);
    ASSERT_EQ(released.size(), 1u);
  }
  Engine->Rules().DeleteObject(mappedID);
  ForwardReleased(dequeue, Routes, released);
  EXPECT_EQ(TakeOne(TDelivery::ToStack), request(41001));
}

// A first fragment holds only the start of its datagram, so its checksum cannot be computed from the
// frame: after the rewrite it must still be the checksum of the whole datagram as it now reads.
TEST_F(MappingPathTest, AFirstFragmentKeepsAChecksumRightForTheWholeDatagram) {
  AddMappedRule(AddMapping(*Engine, "dns", TMappingType::mtLocalPort, 5353).ID(), "53");
  Run();
  const Bytes whole = Segment(UDP, RouterMAC, ClientMAC, V4.client, 40000, V4.server, 53, 300);
  constexpr size_t net = 14, header = 20, part = 96;  // the fragment carries 96 of the datagram's 308 bytes
  Bytes fragment(whole.begin(), whole.begin() + net + header + part);
  TestSupport::PutBE16(&fragment[net + 2], header + part);
  fragment[net + 6] |= 0x20;  // more fragments
  TestSupport::PutBE16(&fragment[net + 10], 0);
  TestSupport::PutBE16(&fragment[net + 10], TestSupport::ReferenceChecksum(&fragment[net], header));

  const Bytes in = Receive(fragment);
  ASSERT_EQ(in.size(), fragment.size());
  EXPECT_TRUE(TestSupport::IPv4HeaderChecksumValid(in));
  EXPECT_EQ(TestSupport::GetBE16(&in[net + header + 2]), 5353);
  EXPECT_EQ(Bytes(&in[net + 16], &in[net + 20]), TestSupport::AddressBytes(V4.local));
  // The rewritten start joined to the untouched rest gives a datagram whose checksum verifies.
  Bytes datagram(in.begin() + net + header, in.end());
  datagram.insert(datagram.end(), whole.begin() + net + header + part, whole.end());
  ASSERT_EQ(datagram.size(), TestSupport::GetBE16(&datagram[4]));
  const uint64_t pseudo = TestSupport::ReferencePseudoSum(TestSupport::AddressBytes(V4.client),
                                                          TestSupport::AddressBytes(V4.local),
                                                          static_cast<uint32_t>(datagram.size()), 17);
  EXPECT_EQ(TestSupport::ReferenceFold(TestSupport::ReferenceSum(datagram.data(), datagram.size(), pseudo)), 0xFFFF);
}
