// Shaping accuracy: full-size TCP frames offered 25 % above a stream's rate for 10 s of simulated
// time, passed at once when tokens allow (as the packet threads do), queued up to the queue limit
// otherwise, and released after every 10 ms token refill in passes of one pass budget (as the
// dequeue thread does). The counters give the passed rate against the configured one; the goal is
// to stay within 1 %.
//
// Also the cost of one token-timer period over many streams, which runs 100 times a second, and
// how long one tick of the rule list's token timer holds the rule-list lock when 1 % of 100,000
// streams carry traffic between two ticks (the goal: under 0.5 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Rules.h"
#include "core/Settings.h"
#include "support/TestEngine.h"
#include "engine/Shaping.h"
#include "support/FrameBuilder.h"

namespace {

using namespace Core;

constexpr int32_t Period = 10;       // ms
constexpr int32_t SimSeconds = 10;
constexpr int32_t FrameSize = 1514;  // a full-size TCP segment with its Ethernet header
constexpr double Overload = 1.25;

class TShapingSimulation {
public:
  explicit TShapingSimulation(int32_t rate) : FRate(rate) {
    FRule.RateValue().SetIn(rate);
    FRule.RateValue().SetOut(rate);
    auto stream = std::make_unique<TCoreRuleStreamItem>(General::TIPAddr{});
    stream->SetOwner(&FRule);
    FStream = stream.get();
    FRule.Streams().Add(TCoreRuleStreamItem::SharedStreamKey(), std::move(stream));
    FFrame.Buffer = TestSupport::ToBuffer(
        TestSupport::FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(40000, 80).PayloadSize(1460).Build());
    FFrame.Ratio = 1.0;
  }

  // Offers frames for SimSeconds; the bytes that passed.
  int64_t Run() {
    int64_t passed = 0;
    double credit = 0;  // bytes offered but not yet made into a frame
    const double offeredPerPeriod = FRate * Overload * Period / 1000.0;
    for (int32_t t = 0; t < SimSeconds * 1000 / Period; ++t) {
      credit += offeredPerPeriod;
      while (credit >= FrameSize) {
        credit -= FrameSize;
        passed += Offer();
      }
      FRule.RefillTokens(Period);
      passed += Drain();
    }
    return passed;
  }

  int64_t Dropped() const { return FDropped; }

private:
  // The setting as a new engine has it.
  const int32_t FMaxQueueSize = Core::TCoreSettings().MaxQueueSize();
  // The packet thread's decision for a received frame.
  int64_t Offer() {
    TCoreRuleStreamItem& s = *FStream;
    if (s.RecvQueue().Empty() && s.HasRecvTokensFor(FrameSize, FFrame.Ratio)) {
      s.CountRecv(FrameSize);
      s.ConsumeRecvTokens(TokenCost(FrameSize, FFrame.Ratio));
      return FrameSize;
    }
    if (!QueueFrame(s.RecvQueue(), FFrame, FMaxQueueSize)) ++FDropped;
    return 0;
  }

  // One run of the dequeue thread: passes until a pass releases nothing.
  int64_t Drain() {
    TCoreRuleStreamItem& s = *FStream;
    int64_t total = 0;
    for (;;) {
      int64_t sent = 0;
      FRule.PreparePass(DequeuePassBudget);
      while (!s.RecvQueue().Empty()) {
        const TCoreRuleQueueItem& item = s.RecvQueue().Front();
        const int32_t size = static_cast<int32_t>(item.Buffer.Length);
        const int32_t cost = TokenCost(size, item.Ratio);
        if (!s.HasRecvTokensFor(size, item.Ratio) || size > s.GetRecvPassBudget()) break;
        s.RecvQueue().Pop();
        s.CountRecv(static_cast<uint32_t>(size));
        s.ConsumeRecvTokens(cost);
        s.SpendRecvPassBudget(cost);
        sent += size;
      }
      if (sent == 0) break;
      total += sent;
    }
    return total;
  }

  int32_t FRate;
  TCoreRuleItem FRule;
  TCoreRuleStreamItem* FStream = nullptr;
  TCoreRuleQueueItem FFrame{};
  int64_t FDropped = 0;
};

void BM_ShapingAccuracy(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0) * 125000);  // Mbit/s in bytes per second
  int64_t passed = 0, dropped = 0;
  for (auto _ : state) {
    TShapingSimulation sim(rate);
    passed = sim.Run();
    dropped = sim.Dropped();
    benchmark::DoNotOptimize(passed);
  }
  const double passedRate = static_cast<double>(passed) / SimSeconds;
  state.counters["configured_Bps"] = rate;
  state.counters["passed_Bps"] = passedRate;
  state.counters["error_pct"] = (passedRate - rate) * 100.0 / rate;
  state.counters["dropped_frames"] = static_cast<double>(dropped);
}
BENCHMARK(BM_ShapingAccuracy)->ArgName("Mbit")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// One token-timer period over a rule with many streams.
void BM_RefillPeriod(benchmark::State& state) {
  TCoreRuleItem rule;
  rule.RateValue().SetIn(125000);
  rule.RateValue().SetOut(125000);
  rule.SetCombined(true);
  const int32_t streams = static_cast<int32_t>(state.range(0));
  for (int32_t i = 0; i < streams; ++i) {
    General::TIPAddr addr{};
    addr.Ver = General::TAddrType::atIPv4;
    addr.V4Addr = static_cast<uint32_t>(i + 1);
    auto stream = std::make_unique<TCoreRuleStreamItem>(addr);
    stream->SetOwner(&rule);
    const uint32_t key = stream->GetHash();
    rule.Streams().Add(key, std::move(stream));
  }
  for (auto _ : state) {
    rule.RefillTokens(Period);
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_stream"] = benchmark::Counter(static_cast<double>(state.iterations()) * streams,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RefillPeriod)->Arg(100)->Arg(10000);

// The rule list's token-timer tick (RefillTokens, which holds the rule-list lock) over 100 tracking
// rules with streams/100 streams each. Between two ticks every 100th stream takes a full-size frame
// the way a packet thread does; that work is not timed, the tick is.
void BM_TokenTimerTick(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int32_t Rules = 100;
  constexpr int32_t ActiveEvery = 100;
  const int32_t perRule = static_cast<int32_t>(state.range(0)) / Rules;
  TestSupport::TestEngine engine{"pw-bench-shaping", {.Logger = false, .Timer = false}};
  TCoreRuleList list(*engine);
  std::vector<TCoreRuleStreamItem*> active;
  uint32_t address = 1;
  for (int32_t r = 0; r < Rules; ++r) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetID(static_cast<uint32_t>(r + 1));
    rule->RateValue().SetIn(125000);
    rule->RateValue().SetOut(125000);
    for (int32_t i = 0; i < perRule; ++i, ++address) {
      General::TIPAddr addr{};
      addr.Ver = General::TAddrType::atIPv4;
      addr.V4Addr = address;
      auto stream = std::make_unique<TCoreRuleStreamItem>(addr);
      stream->SetOwner(rule.get());
      if (address % ActiveEvery == 0) active.push_back(stream.get());
      const uint32_t key = stream->GetHash();
      rule->Streams().Add(key, std::move(stream));
    }
    list.Add(std::move(rule));
  }
  double heldMax = 0;
  int64_t passed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      TLockGuard<TCoreRuleList> guard(list);
      for (TCoreRuleStreamItem* s : active)
        if (s->HasRecvTokensFor(FrameSize, 1.0)) {
          s->CountRecv(FrameSize);
          s->ConsumeRecvTokens(FrameSize);
          ++passed;
        }
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    list.RefillTokens(Period);
    heldMax = std::max(heldMax, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  benchmark::DoNotOptimize(passed);
  state.counters["streams"] = static_cast<double>(state.range(0));
  state.counters["active"] = static_cast<double>(active.size());
  state.counters["tick_max_ms"] = heldMax;
}
BENCHMARK(BM_TokenTimerTick)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
