// The memory budget of the engine's state under a flood of new source addresses, through a whole
// engine on the in-memory driver: the streams stay within the budget, no counted byte is lost, the
// log says it once, and an address whose stream gave way gets its bytes back when it returns.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Types.h"
#include "engine/Rules.h"
#include "engine/StateBudget.h"
#include "platform/ConfigFile.h"
#include "platform/MemoryDriver.h"
#include "platform/Paths.h"
#include "service/CoreMain.h"
#include "support/CoreLog.h"
#include "support/Eventually.h"
#include "support/FrameBuilder.h"
#include "support/RawDB.h"
#include "support/TempDataDir.h"

namespace {

using Core::TStateBudget;
using Platform::MemoryDriver;
using TestSupport::Eventually;
using TestSupport::RawDB;
using TestSupport::Rows;

TEST(StateBudgetConfig, TheKeyInMiBWithTheDefaultForWhatIsMissingOrWrong) {
  constexpr uint64_t Default = uint64_t{TStateBudget::DefaultMiB} << 20;
  const std::vector<std::string> invalid{"Memory budget value is invalid"};
  struct TCase {
    std::string text;
    uint64_t bytes;
    std::vector<std::string> problems;
  } cases[] = {
      {"", Default, {}},
      {"[Parameters]\nStateBudgetMiB=16\n", 16ull << 20, {}},
      {"[parameters]\nstatebudgetmib=4\n", 4ull << 20, {}},
      {"[Parameters]\nStateBudgetMiB=3\n", Default, invalid},
      {"[Parameters]\nStateBudgetMiB=lots\n", Default, invalid},
      {"[Parameters]\nStateBudgetMiB=\n", Default, invalid},
      {"[Other]\nStateBudgetMiB=8\n", Default, {}},
  };
  for (const TCase& c : cases) {
    Platform::ConfigFile config;
    config.Parse(c.text);
    const Core::TStateBudgetConfig read = Core::ReadStateBudgetConfig(config);
    EXPECT_EQ(read.Bytes, c.bytes) << c.text;
    EXPECT_EQ(read.Problems, c.problems) << c.text;
  }
}

// The shares hold the budget: every part's entries at their limit take no more than the whole.
TEST(StateBudget, ThePartsAtTheirLimitsFitTheBudget) {
  for (uint64_t mib : {uint64_t{TStateBudget::MinMiB}, uint64_t{TStateBudget::DefaultMiB}, uint64_t{1024}}) {
    const TStateBudget budget(mib << 20);
    uint64_t bytes = 0;
    for (size_t part = 0; part < TStateBudget::PartCount; ++part) {
      const auto p = static_cast<TStateBudget::TPart>(part);
      EXPECT_GT(budget.Limit(p), 0u) << mib << " MiB, part " << part;
      bytes += uint64_t{budget.Limit(p)} * TStateBudget::EntryBytes()[part];
    }
    EXPECT_LE(bytes, mib << 20) << mib << " MiB";
  }
  const TStateBudget none;
  EXPECT_FALSE(none.Full(TStateBudget::bpStreams));
}

TEST(StateBudget, TakeStopsAtTheLimitAndSaysSoOnce) {
  TStateBudget budget(uint64_t{TStateBudget::MinMiB} << 20);
  std::vector<std::string> lines;
  budget.SetLog([&](const std::string& text) { lines.push_back(text); });
  const uint32_t limit = budget.Limit(TStateBudget::bpConnections);
  for (uint32_t i = 0; i < limit; ++i) ASSERT_TRUE(budget.Take(TStateBudget::bpConnections));
  EXPECT_FALSE(budget.Take(TStateBudget::bpConnections));
  EXPECT_FALSE(budget.Take(TStateBudget::bpConnections));
  EXPECT_EQ(budget.Count(TStateBudget::bpConnections), limit);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("memory budget (4 MiB) is reached"), std::string::npos) << lines[0];
  budget.Release(TStateBudget::bpConnections, 1);
  EXPECT_TRUE(budget.Take(TStateBudget::bpConnections));
  EXPECT_EQ(lines.size(), 1u);
}

Platform::TMemoryAdapter Adapter() {
  Platform::TMemoryAdapter adapter;
  adapter.Name = adapter.FriendlyName = "eth-flood";
  adapter.MAC[0] = 0x02;
  adapter.MAC[5] = 1;
  return adapter;
}

std::string Source(uint32_t i) {
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:%x::%x", i >> 16, i & 0xFFFF);
  return text;
}

class StateBudgetFlood : public testing::Test {
protected:
  StateBudgetFlood() : Data("pw-flood", false) {}

  void SetUp() override {
    Handle = Driver.AddAdapter(Adapter());
    Core::TCoreMainOptions options;
    options.Driver = &Driver;
    options.TickSource = std::make_unique<Core::TSteppedTickSource>();
    options.Inspection = false;
    options.ThreadOptions.Sleep = [](uint32_t) {};
    options.StateBudget.Bytes = uint64_t{TStateBudget::MinMiB} << 20;
    Main = std::make_unique<Core::TCoreMain>(std::move(options));
    auto rule = std::make_unique<Core::TCoreRuleItem>();
    rule->SetName("senders");
    rule->SetEnabled(true);
    rule->SetDirection(Common::TRuleDirection::rdAny);
    rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    Narrow(*rule);
    Rule = Rules().AddObject(std::move(rule));
    ASSERT_TRUE(Eventually([&] { return Driver.AdapterMode(Handle) == Platform::AdapterModeTunnel; }));
  }
  void TearDown() override { Main.reset(); }
  // What a fixture adds to the first rule's conditions.
  virtual void Narrow(Core::TCoreRuleItem&) {}

  Core::TCoreRuleList& Rules() { return Main->Engine()->Rules(); }
  TStateBudget& Budget() { return Main->Engine()->StateBudget(); }

  // One frame from each source, all passed before it returns.
  void Send(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
      const auto frame = Frame(i);
      ASSERT_TRUE(Driver.InjectReceived(Handle, frame.data(), frame.size()));
    }
    ASSERT_TRUE(Driver.WaitDelivered(Handle, Platform::TDelivery::ToStack, count, 60000));
    Driver.TakeDelivered(Handle, Platform::TDelivery::ToStack);
  }
  static TestSupport::Bytes Frame(uint32_t i) {
    return TestSupport::FrameBuilder().IPv6(Source(i), "2001:db8:ffff::1").Udp(5000, 53).PayloadSize(100).Build();
  }
  static uint64_t FrameBytes() { return Frame(0).size(); }

  // The source as its stream's row names it.
  static std::string AddrText(uint32_t i) {
    return Core::TCoreRuleStreamItem(General::TIPAddr::Create(Source(i))).AddrData();
  }
  // The stream of the source in memory, or nullptr.
  Core::TCoreRuleStreamItem* StreamOf(uint32_t i) {
    const Core::TCoreRuleStreamItem probe(General::TIPAddr::Create(Source(i)));
    return Rule->Streams().Find(probe.GetHash());
  }

  TestSupport::TempDataDir Data;
  MemoryDriver Driver;
  Platform::TAdapterHandle Handle{};
  std::unique_ptr<Core::TCoreMain> Main;
  Core::TCoreRuleItem* Rule = nullptr;
};

TEST_F(StateBudgetFlood, StaysWithinTheBudgetLosesNoByteAndGivesAReturningAddressItsBytesBack) {
  const uint32_t limit = Budget().Limit(TStateBudget::bpStreams);
  // Enough senders that streams give way with their rows kept, and then, the kept rows full, go
  // to the shared stream.
  const uint32_t flood = limit + Budget().Limit(TStateBudget::bpKeptRows) + 1000;
  Send(0, flood);
  {
    Core::TLockGuard<Core::TCoreRuleList> guard(Rules());
    EXPECT_LE(static_cast<uint32_t>(Rule->Streams().Count()), limit + 1);  // the shared stream beyond
    EXPECT_LE(Budget().Count(TStateBudget::bpStreams), limit + 1);
    EXPECT_NE(Rule->Streams().Find(Core::TCoreRuleStreamItem::SharedStreamKey()), nullptr);
  }
  Rules().FlushUsage();

  RawDB db(Platform::DatabaseFileName());
  const std::string ruleID = std::to_string(Rule->ID());
  const Rows total = db.Query("SELECT SUM(H.RECV_BYTES) FROM HOUR_USAGE H JOIN STREAM S ON S.ID = H.STREAM_ID "
                              "WHERE S.RULE_ID = " + ruleID);
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0], std::to_string(FrameBytes() * flood));

  std::vector<std::string> said;
  for (const std::string& text : TestSupport::CoreLog::StoredTextsOf(*Main->Engine()->Logger()))
    if (text.find("memory budget") != std::string::npos) said.push_back(text);
  // Once for each part that filled (the shared streams track the flood's connections too).
  const auto once = [&](const std::string& what) {
    return std::count_if(said.begin(), said.end(),
                         [&](const std::string& text) { return text.find(what) != std::string::npos; });
  };
  EXPECT_EQ(once("take the places of idle streams"), 1) << testing::PrintToString(said);
  EXPECT_EQ(once("shared streams"), 1) << testing::PrintToString(said);
  EXPECT_EQ(std::set<std::string>(said.begin(), said.end()).size(), said.size()) << testing::PrintToString(said);

  // A sender whose stream gave way, and whose row the flush stored, comes back.
  const Rows storedRows = db.Query("SELECT ADDR_VALUE FROM STREAM WHERE RULE_ID = " + ruleID);
  const std::set<std::string> storedAddrs(storedRows.begin(), storedRows.end());
  uint32_t returning = flood;
  {
    Core::TLockGuard<Core::TCoreRuleList> guard(Rules());
    for (uint32_t i = 0; i < flood && returning == flood; ++i)
      if (StreamOf(i) == nullptr && storedAddrs.count(AddrText(i)) != 0) returning = i;
  }
  ASSERT_LT(returning, flood);
  const Rows stored = db.Query("SELECT ID FROM STREAM WHERE RULE_ID = " + ruleID + " AND ADDR_VALUE = '" +
                               AddrText(returning) + "'");
  ASSERT_EQ(stored.size(), 1u);
  Send(returning, 1);
  Rules().FlushUsage();
  Core::TLockGuard<Core::TCoreRuleList> guard(Rules());
  const Core::TCoreRuleStreamItem* back = StreamOf(returning);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::to_string(back->ID()), stored[0]);
  EXPECT_EQ(back->RecvBytes(), 2 * FrameBytes());
}

// The blocks of streams that gave way are the allocator's free memory after a flood: the flush that
// wrote their usage gives it back, and a flush after which nothing went does not trim again.
TEST_F(StateBudgetFlood, AFlushAfterStreamsGaveWayGivesTheFreeMemoryBackOnce) {
  Send(0, 10);
  Rules().FlushUsage();
  EXPECT_EQ(Rules().MemoryTrims(), 0u);  // nothing went

  Send(10, Budget().Limit(TStateBudget::bpStreams) + 10);
  ASSERT_GT(Rules().KeptUsageCount(), 0u);
  Rules().FlushUsage();
  EXPECT_EQ(Rules().MemoryTrims(), 1u);
  EXPECT_EQ(Rules().KeptUsageCount(), 0u);
  Rules().FlushUsage();
  EXPECT_EQ(Rules().MemoryTrims(), 1u);
}

// Two adapters' packet threads making room at once: the second rule's new senders take the places of
// the first rule's idle streams while the first rule's own thread goes on adding to them.
class StateBudgetTwoFloods : public StateBudgetFlood {
protected:
  void SetUp() override {
    StateBudgetFlood::SetUp();
    Platform::TMemoryAdapter second = Adapter();
    second.Name = second.FriendlyName = "eth-flood-2";
    second.MAC[5] = 2;
    Second = Driver.AddAdapter(second);
    ASSERT_TRUE(Eventually([&] { return Driver.AdapterMode(Second) == Platform::AdapterModeTunnel; }));
    auto other = std::make_unique<Core::TCoreRuleItem>();
    other->SetName("others");
    other->SetEnabled(true);
    other->SetDirection(Common::TRuleDirection::rdAny);
    other->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    Other = Rules().AddObject(std::move(other));
  }

  // The first rule takes port 53 only; the second the rest.
  void Narrow(Core::TCoreRuleItem& rule) override {
    rule.SetProtocol(Common::TRuleProtocol::rpIPv6UDP);
    rule.DstPort().SetPortType(Common::TRulePortType::ptSpecific);
    rule.DstPort().SetAsString("53");
  }

  void Flood(Platform::TAdapterHandle handle, uint32_t first, uint32_t count, uint16_t port) {
    for (uint32_t i = first; i < first + count; ++i) {
      const auto frame =
          TestSupport::FrameBuilder().IPv6(Source(i), "2001:db8:ffff::1").Udp(5000, port).PayloadSize(100).Build();
      if (!Driver.InjectReceived(handle, frame.data(), frame.size())) ADD_FAILURE() << "inject " << i;
    }
  }

  uint64_t StoredBytes(const Core::TCoreRuleItem& rule) {
    RawDB db(Platform::DatabaseFileName());
    const Rows total = db.Query("SELECT COALESCE(SUM(H.RECV_BYTES), 0) FROM HOUR_USAGE H JOIN STREAM S ON "
                                "S.ID = H.STREAM_ID WHERE S.RULE_ID = " + std::to_string(rule.ID()));
    return total.size() == 1 ? std::stoull(total[0]) : 0;
  }

  Platform::TAdapterHandle Second{};
  Core::TCoreRuleItem* Other = nullptr;
};

TEST_F(StateBudgetTwoFloods, ThreadsMakingRoomAtOnceLoseNoByteAndStayWithinTheBudget) {
  const uint32_t limit = Budget().Limit(TStateBudget::bpStreams);
  // The first rule fills the budget alone; then both flood at once, the second rule's senders
  // finding only the first rule's streams idle.
  Send(0, limit);
  const uint32_t more = limit / 2;
  std::thread first([&] { Flood(Handle, limit, more, 53); });
  std::thread second([&] { Flood(Second, 1u << 20, more, 54); });
  first.join();
  second.join();
  ASSERT_TRUE(Driver.WaitDelivered(Handle, Platform::TDelivery::ToStack, more, 60000));
  ASSERT_TRUE(Driver.WaitDelivered(Second, Platform::TDelivery::ToStack, more, 60000));
  {
    Core::TLockGuard<Core::TCoreRuleList> guard(Rules());
    EXPECT_LE(Budget().Count(TStateBudget::bpStreams), limit + 2);  // a shared stream each beyond
  }
  Rules().FlushUsage();
  const uint64_t frame = Frame(0).size();
  EXPECT_EQ(StoredBytes(*Rule), frame * (limit + more));
  EXPECT_EQ(StoredBytes(*Other), frame * more);
}

}  // namespace
