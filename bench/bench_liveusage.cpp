// A console's live-usage request over 100,000 streams (100 rules of 1,000 streams), with every
// stream active and with 1 % of them active, asking for the 20 busiest: how long the rule-list lock
// is held (what the packet threads wait for), and the whole handler beside it (the reply document
// written and saved).
//
// BM_LiveUsageLockHeld is the engine's reading (averages of every stream, then only the kept rows'
// samples copied, picked in linear time); BM_LiveUsageLockHeldCopyAll copies every active stream's
// row with its samples under the lock and leaves the choice for after it, for comparison.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/Streaming.h"
#include "core/DB.h"
#include "engine/Rules.h"
#include "service/StateCommands.h"
#include "support/TestEngine.h"

namespace {

using namespace Core;

constexpr int RuleCount = 100;
constexpr int StreamsPerRule = 1000;
constexpr int32_t Wanted = 20;

// A database with RuleCount tracking rules of StreamsPerRule stored streams each, loaded into the
// engine's list; every Every-th stream has 30 seconds of traffic in its samples.
class TLiveSetup {
public:
  explicit TLiveSetup(int32_t Every) {
    TCoreRuleList& list = Rules();
    for (int i = 0; i < RuleCount; ++i) {
      auto rule = std::make_unique<TCoreRuleItem>();
      rule->SetName("Rule " + std::to_string(i));
      rule->SetEnabled(true);
      rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
      list.AddObject(std::move(rule));
    }
    {
      General::TSQLiteDBLock lock(FEngine->DB());
      FEngine->DB().ExecSQL("WITH RECURSIVE N(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM N WHERE I < " +
                            std::to_string(RuleCount * StreamsPerRule - 1) +
                            ") INSERT INTO STREAM (RULE_ID, ADDR_TYPE, ADDR_VALUE) SELECT (SELECT MIN(ID) FROM RULE) + "
                            "I / " + std::to_string(StreamsPerRule) +
                            ", 0, '10.' || (I >> 16) || '.' || ((I >> 8) & 255) || '.' || (I & 255) FROM N");
    }
    list.Reload();
    TLockGuard<TCoreRuleList> guard(list);
    int64_t n = 0;
    for (const auto& rule : list) {
      TCoreRuleStreamList& streams = rule->Streams();
      for (int32_t i = 0; i < streams.Count(); ++i, ++n) {
        if (n % Every != 0) continue;
        TCoreRuleStreamItem* stream = streams.ValueAt(i);
        stream->CoreRecvSamples().Samples().fill(1000 + n % 977);
        stream->CoreSendSamples().Samples().fill(n % 101);
      }
      Streams += streams.Count();
    }
  }

  TEngineContext& Engine() { return *FEngine; }
  TCoreRuleList& Rules() { return FEngine->Rules(); }
  int64_t Streams = 0;

private:
  TestSupport::TestEngine FEngine{"pw-bench-live", {.Timer = false}};
};

// Every active stream's row copied under the lock; the choice of the busiest made after it.
TLiveUsage TakeEveryRow(TEngineContext& Engine) {
  TLiveUsage usage;
  TLockGuard<TCoreRuleList> guard(Engine.Rules());
  for (const auto& rule : Engine.Rules()) {
    TCoreRuleStreamList& streams = rule->Streams();
    for (int32_t i = 0; i < streams.Count(); ++i) {
      TCoreRuleStreamItem& stream = *streams.ValueAt(i);
      const int64_t r = stream.CoreRecvSamples().GetAverage();
      const int64_t s = stream.CoreSendSamples().GetAverage();
      if (r == 0 && s == 0) continue;
      usage.TotalRecv += r;
      usage.TotalSend += s;
      TLiveUsage::TRow row;
      row.ID = stream.ID();
      {
        TLockGuard<TCoreRuleConnTrackCache> connections(stream.ConnTrack());
        row.ConnCount = static_cast<uint32_t>(stream.ConnTrack().Count());
      }
      row.Rate = r + s;
      row.Recv = stream.CoreRecvSamples().Samples();
      row.Send = stream.CoreSendSamples().Samples();
      usage.Rows.push_back(row);
    }
  }
  return usage;
}

void Report(benchmark::State& state, TLiveSetup& setup, size_t rows) {
  state.counters["streams"] = static_cast<double>(setup.Streams);
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_LiveUsageLockHeld(benchmark::State& state) {
  TLiveSetup setup(static_cast<int32_t>(state.range(0)));
  size_t rows = 0;
  for (auto _ : state) {
    TLiveUsage usage = TakeLiveUsage(setup.Engine(), Wanted);
    rows = usage.Rows.size();
    benchmark::DoNotOptimize(usage);
  }
  Report(state, setup, rows);
}
BENCHMARK(BM_LiveUsageLockHeld)->ArgName("every")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_LiveUsageLockHeldCopyAll(benchmark::State& state) {
  TLiveSetup setup(static_cast<int32_t>(state.range(0)));
  size_t rows = 0;
  for (auto _ : state) {
    TLiveUsage usage = TakeEveryRow(setup.Engine());
    rows = usage.Rows.size();
    benchmark::DoNotOptimize(usage);
  }
  Report(state, setup, rows);
}
BENCHMARK(BM_LiveUsageLockHeldCopyAll)->ArgName("every")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_LiveUsageHandler(benchmark::State& state) {
  TLiveSetup setup(static_cast<int32_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string reply;
    Common::TCMDWriter writer(reply);
    TLiveUsage usage = TakeLiveUsage(setup.Engine(), Wanted);
    WriteLiveUsage(usage, writer);
    writer.Save();
    bytes = reply.size();
  }
  Report(state, setup, Wanted);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveUsageHandler)->ArgName("every")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
