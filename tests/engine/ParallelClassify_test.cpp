// Packet threads of several adapters decide at the same time while the rules are edited.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Lock.h"
#include "engine/Classify.h"
#include "engine/Rules.h"
#include "support/FrameBuilder.h"
#include "support/TestEngine.h"

using namespace Core;
using Platform::INTERMEDIATE_BUFFER;
using TestSupport::FrameBuilder;

namespace {

// Frames that pass are only counted.
class TCountingRoutes final : public TPacketRoutes {
public:
  // The four packet threads call this on one shared object, so the counter has to be atomic.
  // Relaxed order is enough because the total is read after the threads are joined, and the join
  // makes their additions visible.
  bool Send(Platform::TAdapterHandle, const INTERMEDIATE_BUFFER&) override {
    Sent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool FindBridgePartner(uint32_t, uint32_t&) override { return false; }
  bool AdapterHandle(uint32_t, Platform::TAdapterHandle&) override { return false; }
  void RegisterAdapterThread(const TPacketAdapter&, Platform::ThreadMessageQueue&) override {}
  void UnregisterAdapterThread(const TPacketAdapter&) override {}
  std::atomic<uint64_t> Sent{0};
};

// Each thread classifies 300 batches of 16 frames: 4,800 frames per adapter, 19,200 together.
constexpr int Adapters = 4;
constexpr int Batches = 300;
// The length of a whole frame: 14 bytes of Ethernet header, 20 of IPv4, 8 of UDP and 58 of
// payload. The byte sums at the end count all of it, not the payload alone.
constexpr uint32_t Size = 100;

std::unique_ptr<TCoreRuleItem> Rule(const std::string& name) {
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->SetName(name);
  rule->SetEnabled(true);
  return rule;
}

// A rule for frames from 192.0.2.99, which no frame here comes from.
std::unique_ptr<TCoreRuleItem> Idle(int n) {
  auto rule = Rule("idle" + std::to_string(n));
  rule->SrcAddr().SetAddrType(Common::TRuleAddrType::atSingleIPv4);
  rule->SrcAddr().SetAsString("192.0.2.99");
  return rule;
}

}  // namespace

TEST(ParallelClassify, AdaptersDecideAtOnceAndCountEveryFrameWhileRulesChange) {
  TestSupport::TestEngine engine{"pw-parallel"};
  TCoreRuleList& rules = engine->Rules();
  engine->Settings().SetDontQueueACK(false);
  for (int i = 0; i < 20; ++i) rules.AddObject(Idle(i));
  // Every adapter's frames go to a rule of its own, unlimited, tracking senders; adapter 4 shares
  // the rule and the senders of adapter 3, so two threads count on the same streams.
  std::vector<uint32_t> ruleIDs;
  for (int a = 1; a <= 3; ++a) {
    auto rule = Rule("adapter" + std::to_string(a));
    // The third rule gets no adapter ID, so it takes the frames of adapters 3 and 4 alike.
    if (a < 3) rule->SetAdapterID(static_cast<uint32_t>(a));
    rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    ruleIDs.push_back(rules.AddObject(std::move(rule))->ID());
  }

  TCountingRoutes routes;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<TPacketThreadContext>> contexts;
  // One context per thread, made before the first thread starts, so the vector does not grow while
  // threads index it.
  for (int a = 1; a <= Adapters; ++a) contexts.push_back(std::make_unique<TPacketThreadContext>(engine.Engine()));
  for (int a = 1; a <= Adapters; ++a) {
    // The adapter number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and has to outlive the joins below.
    threads.emplace_back([&, a] {
      TFrameOrigin origin;
      origin.AdapterHandle = static_cast<Platform::TAdapterHandle>(a);
      origin.AdapterID = static_cast<uint32_t>(a);
      std::vector<INTERMEDIATE_BUFFER> batch(16);
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < Batches; ++n) {
        for (size_t i = 0; i < batch.size(); ++i) {
          // A few senders per adapter, each its own flow now and then.
          const std::string src = "10.0." + std::to_string(a == 4 ? 3 : a) + "." + std::to_string(i % 4 + 1);
          // Four senders and seven source ports make 28 flows per adapter. Adapter 4 writes
          // 10.0.3.x as well, so it repeats the flows of adapter 3.
          batch[i] = TestSupport::ToBuffer(FrameBuilder()
                                               .IPv4(src, "198.51.100.7")
                                               .Udp(static_cast<uint16_t>(1000 + n % 7), 53)
                                               .PayloadSize(Size - 42)
                                               .Build());
        }
        ClassifyBatch(*contexts[a - 1], routes, origin, batch.data(), static_cast<uint32_t>(batch.size()));
      }
    });
  }
  go = true;
  // Meanwhile rules that no frame meets come, move, switch and go.
  for (int n = 0; n < 40; ++n) {
    const uint32_t id = rules.AddObject(Idle(100 + n))->ID();
    // The first two places hold idle rules throughout, so neither this move nor the switch below
    // can change a frame's fate.
    rules.MoveRule(id, rules[0]->ID());
    {
      // The switch and the notice to the match cache share one lock, so a thread holding that lock
      // cannot find the one without the other.
      TLockGuard<TCoreRuleList> guard(rules);
      rules[1]->SetEnabled(!rules[1]->Enabled());
      rules.MatchCache().RulesSwitched();
    }
    // Odd rounds delete their rule and even rounds keep it, so the list grows from 23 to 43 rules.
    if (n % 2 == 1) rules.DeleteObject(id);
  }
  for (std::thread& t : threads) t.join();

  const uint64_t perAdapter = uint64_t{Batches} * 16;
  EXPECT_EQ(routes.Sent.load(), perAdapter * Adapters);
  for (const auto& context : contexts) EXPECT_EQ(context->Fates().Of(TFrameFate::ffPassed), perAdapter);
  // Not a byte lost to threads counting on one stream at once.
  TLockGuard<TCoreRuleList> guard(rules);
  // In bytes: 480,000 for each of the first two rules and 960,000 for the shared one, in the order
  // of ruleIDs.
  const uint64_t expected[] = {perAdapter * Size, perAdapter * Size, 2 * perAdapter * Size};
  for (size_t r = 0; r < ruleIDs.size(); ++r) {
    const TCoreRuleItem* rule = rules.IDIndex().GetItem(ruleIDs[r]);
    ASSERT_NE(rule, nullptr);
    int64_t bytes = 0;
    for (int32_t s = 0; s < rule->Streams().Count(); ++s) bytes += rule->Streams().ValueAt(s)->PendingRecv();
    EXPECT_EQ(static_cast<uint64_t>(bytes), expected[r]) << rule->Name();
  }
}

TEST(ParallelClassify, AnEditTakesEffectForTheNextFrame) {
  TestSupport::TestEngine engine{"pw-parallel-edit"};
  TCoreRuleList& rules = engine->Rules();
  for (int i = 0; i < 10; ++i) rules.AddObject(Idle(i));
  rules.AddObject(Rule("all"));
  TCountingRoutes routes;
  TFrameOrigin origin;
  origin.AdapterHandle = 1;
  origin.AdapterID = 1;
  INTERMEDIATE_BUFFER buffer = TestSupport::ToBuffer(FrameBuilder().IPv4("10.0.0.2", "198.51.100.7").Udp(1000, 53).Build());
  const auto fate = [&] {
    // Each call classifies a fresh copy, so whatever happens to one frame cannot influence the
    // next.
    INTERMEDIATE_BUFFER copy = buffer;
    return ClassifyFrame(engine.Thread(), routes, origin, copy);
  };
  EXPECT_EQ(fate(), TFrameFate::ffPassed);
  EXPECT_EQ(fate(), TFrameFate::ffPassed);  // now from the cache
  auto block = Rule("block");
  block->RateValue().SetAsString("Blocked");
  const uint32_t id = rules.AddObject(std::move(block))->ID();
  // The new rule has to stand ahead of "all", which would otherwise take the frame first.
  rules.MoveRule(id, rules[0]->ID());
  EXPECT_EQ(fate(), TFrameFate::ffBlocked);
  rules.DeleteObject(id);
  EXPECT_EQ(fate(), TFrameFate::ffPassed);
}
