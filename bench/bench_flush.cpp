// The usage flush of 100,000 (and of 1,000) streams that all carried traffic since the last flush, and of 100,000
// of which 1 % did: its whole time,
// and what the packet threads feel of it, which is how long the rule-list lock is held. A probe
// thread takes the lock the way a packet thread does, every 20 microseconds, and records the
// longest it had to wait while the flush ran.
//
// BM_FlushUsage is the flush as the engine runs it (bytes taken under the lock, written outside
// it); BM_FlushUsageUnderLock keeps the lock through the write, for comparison.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/DB.h"
#include "engine/Rules.h"
#include "support/LockProbe.h"
#include "support/TestEngine.h"

namespace {

using namespace Core;
using TestSupport::Millis;
using TestSupport::TLockProbe;
using Clock = std::chrono::steady_clock;

constexpr int RuleCount = 100;

// A database with RuleCount tracking rules of streamsPerRule stored streams each, loaded into a list.
class TFlushSetup {
public:
  explicit TFlushSetup(int streamsPerRule) {
    List = std::make_unique<TCoreRuleList>(*FEngine);
    List->Reload();
    for (int i = 0; i < RuleCount; ++i) {
      auto rule = std::make_unique<TCoreRuleItem>();
      rule->SetName("Rule " + std::to_string(i));
      rule->SetEnabled(true);
      rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
      List->AddObject(std::move(rule));
    }
    {
      General::TSQLiteDBLock lock(FEngine->DB());
      FEngine->DB().ExecSQL("WITH RECURSIVE N(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM N WHERE I < " +
                      std::to_string(RuleCount * streamsPerRule - 1) +
                      ") INSERT INTO STREAM (RULE_ID, ADDR_TYPE, ADDR_VALUE) SELECT (SELECT MIN(ID) FROM RULE) + I / " +
                      std::to_string(streamsPerRule) +
                      ", 0, '10.' || (I >> 16) || '.' || ((I >> 8) & 255) || '.' || (I & 255) FROM N");
    }
    List->Reload();
  }

  // Every stream (or every Every-th one) carries a few frames.
  void CountTraffic(int32_t Every = 1) {
    TLockGuard<TCoreRuleList> guard(*List);
    for (const auto& rule : *List) {
      TCoreRuleStreamList& streams = rule->Streams();
      for (int32_t i = 0; i < streams.Count(); i += Every) {
        TCoreRuleStreamItem* stream = streams.ValueAt(i);
        stream->CountRecv(1514);
        stream->CountSend(66);
      }
    }
  }

  int64_t StreamCount() {
    int64_t count = 0;
    for (const auto& rule : *List) count += rule->Streams().Count();
    return count;
  }

private:
  // Before the list, so that the engine and its database outlive it.
  TestSupport::TestEngine FEngine{"pw-bench-flush", {.Timer = false}};

public:
  std::unique_ptr<TCoreRuleList> List;
};

void RunFlush(benchmark::State& state, bool lockThroughWrite, int32_t activeEvery = 1) {
  const int64_t streams = state.range(0);
  TFlushSetup setup(static_cast<int>(streams / RuleCount));
  TCoreRuleList& list = *setup.List;
  if (setup.StreamCount() != streams) {
    state.SkipWithError("streams were not loaded");
    return;
  }
  double lockHeld = 0, lockHeldMax = 0, probeMax = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setup.CountTraffic(activeEvery);
    state.ResumeTiming();

    TLockProbe probe(list);
    const auto start = Clock::now();
    Clock::duration held;
    if (lockThroughWrite) {
      TLockGuard<TCoreRuleList> guard(list);
      list.FlushUsageNoLock();
      held = Clock::now() - start;
    } else {
      // FlushUsage, with the hold timed.
      TCoreUsageRows rows;
      {
        TLockGuard<TCoreRuleList> guard(list);
        rows = list.TakeUsageNoLock();
        held = Clock::now() - start;
      }
      list.WriteUsage(rows);
    }
    lockHeld += Millis(held);
    lockHeldMax = std::max(lockHeldMax, Millis(held));
    probeMax = std::max(probeMax, probe.MaxWaitMs());
  }
  state.counters["streams"] = static_cast<double>(setup.StreamCount());
  state.counters["lock_held_ms"] = benchmark::Counter(lockHeld, benchmark::Counter::kAvgIterations);
  state.counters["lock_held_max_ms"] = lockHeldMax;
  state.counters["probe_max_wait_ms"] = probeMax;
}

void BM_FlushUsage(benchmark::State& state) { RunFlush(state, false); }
BENCHMARK(BM_FlushUsage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FlushUsageUnderLock(benchmark::State& state) { RunFlush(state, true); }
BENCHMARK(BM_FlushUsageUnderLock)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 100,000 streams of which 1 % carried traffic since the last flush (the goal: the lock held under
// 5 ms).
void BM_FlushUsageOnePercentActive(benchmark::State& state) { RunFlush(state, false, 100); }
BENCHMARK(BM_FlushUsageOnePercentActive)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
