// Frames per second through FindRule (with GetStream) when every frame comes from a sender the rule
// has never seen, so that each one creates a stream, against frames from senders it knows. The rule
// list lives in the engine's database on disk: run with TMPDIR on a real disk (not tmpfs), as the
// data folder is made there. The frames go through the engine's own locking, as a packet thread
// takes it.
//
// BM_FlushNewStreams is the work the new streams leave for later: a usage flush that stores the
// rows of that many new streams, with their bytes (a flush has a fixed cost of its own: a
// transaction synced to disk and today's DAY_USAGE recomputed).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "common/Types.h"
#include "engine/Frame.h"
#include "engine/Rules.h"
#include "core/Timer.h"
#include "support/BenchParts.h"
#include "support/FrameBuilder.h"
#include "support/TestEngine.h"

namespace {

using namespace Core;

General::TIPAddr Sender(uint32_t i) { return TestSupport::SenderAddr(0x0A000000, i); }

// One stored rule that tracks its senders, and a frame the benchmarks give another sender.
struct TSetup {
  TSetup() {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName("senders");
    rule->SetEnabled(true);
    rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    Rule = List.AddObject(std::move(rule));
    Buffer = TestSupport::ToBuffer(TestSupport::FrameBuilder().IPv4("10.0.0.1", "198.51.100.7").Tcp(40000, 443).Build());
    ParseFrame(Frame, Buffer);
    Frame.AdapterID = 1;
  }
  ~TSetup() { List.Clear(); }

  // One frame of the sender through the rule list, as the packet thread handles it.
  bool Pass(uint32_t sender) {
    Frame.SrcAddr = Sender(sender);
    TLockGuard<TCoreRuleList> guard(List);
    TCoreRuleStreamItem* stream = nullptr;
    if (List.FindRule(Engine.Thread(), Frame, Buffer, stream) != 0 || stream == nullptr) return false;
    stream->CountRecv(Buffer.Length);
    return true;
  }

  TestSupport::TestEngine Engine{"pw-bench-newsender"};
  TCoreRuleList& List = Engine->Rules();
  TCoreRuleItem* Rule = nullptr;
  TParsedFrame Frame{};
  Platform::INTERMEDIATE_BUFFER Buffer;
};

// new 1: every frame from a sender never seen before; 0: from one of `streams` known senders in
// turn. The rule never holds more than `streams` streams: at that count the new senders' rule drops
// its streams (outside the timing; their rows, where the engine stores them later, are not
// stored, which BM_FlushNewStreams measures), so that both cases search lists of about the same
// size and the cost measured is the stream's creation on the packet path.
void BM_NewSender(benchmark::State& state) {
  TSetup setup;
  const bool fresh = state.range(0) != 0;
  const uint32_t Population = static_cast<uint32_t>(state.range(1));
  if (!fresh)
    for (uint32_t s = 0; s < Population; ++s) setup.Pass(s);
  uint32_t next = 0;
  bool right = true;
  for (auto _ : state) {
    right &= setup.Pass(fresh ? next : next % Population);
    if (++next % Population == 0 && fresh) {
      state.PauseTiming();
      {
        TLockGuard<TCoreRuleList> guard(setup.List);
        setup.Rule->Streams().Clear();
      }
      state.ResumeTiming();
    }
  }
  if (!right) state.SkipWithError("a frame found no rule or no stream");
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NewSender)->ArgsProduct({{0, 1}, {1000, 10000}})->ArgNames({"new", "streams"})->UseRealTime();

// The flush that follows Streams new senders: their rows and bytes in one transaction.
void BM_FlushNewStreams(benchmark::State& state) {
  TSetup setup;
  const uint32_t streams = static_cast<uint32_t>(state.range(0));
  uint32_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 0; i < streams; ++i) setup.Pass(next++);
    state.ResumeTiming();
    setup.List.FlushUsage();
  }
  state.counters["streams/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * streams), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlushNewStreams)->Arg(100)->Arg(1000)->ArgName("streams")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
