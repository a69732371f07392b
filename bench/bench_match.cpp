// The cost of finding a frame's rule and stream: lists of 10, 100 and 1,000 rules of which only the
// last one takes the frames (so a search without the cache walks the whole list), 10,000 senders
// each with a stream of their own, with the match cache and without it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/Types.h"
#include "engine/Frame.h"
#include "engine/Rules.h"
#include "core/Timer.h"
#include "support/BenchParts.h"
#include "support/FrameBuilder.h"
#include "support/TestEngine.h"

namespace {

using namespace Core;

constexpr uint32_t Senders = 10000;

General::TIPAddr Sender(uint32_t i) { return TestSupport::SenderAddr(0x0A010000, i); }

// The engine's rule list, filled in memory only (no rows), the senders' streams made in advance as a
// load would.
struct TSetup {
  explicit TSetup(int32_t Rules) {
    for (int32_t i = 0; i < Rules; ++i) {
      std::unique_ptr<TCoreRuleItem> rule;
      if (i + 1 < Rules) {
        rule = TestSupport::MissedBySource<TCoreRuleItem>(static_cast<uint32_t>(i + 1), i);
      } else {
        rule = std::make_unique<TCoreRuleItem>();
        rule->SetID(static_cast<uint32_t>(i + 1));
        rule->SetEnabled(true);
        rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
        for (uint32_t s = 0; s < Senders; ++s) {
          const General::TIPAddr addr = Sender(s);
          auto stream = std::make_unique<TCoreRuleStreamItem>(addr);
          stream->SetOwner(rule.get());
          rule->Streams().Add(Common::HashBytes(&addr, sizeof(addr)), std::move(stream));
        }
      }
      List.Add(std::move(rule));
    }
    Frames.resize(Senders);
    for (uint32_t s = 0; s < Senders; ++s) {
      Buffer = TestSupport::ToBuffer(TestSupport::FrameBuilder()
                                         .IPv4(Sender(s).ToString(), "198.51.100.7")
                                         .Tcp(static_cast<uint16_t>(40000 + s % 20000), 443)
                                         .Build());
      ParseFrame(Frames[s], Buffer);
      Frames[s].AdapterID = 1;
    }
  }
  ~TSetup() { List.Clear(); }

  TestSupport::TestEngine Engine{"pw-bench-match"};
  TCoreRuleList& List = Engine->Rules();
  std::vector<TParsedFrame> Frames;
  // The frames differ only in what their records hold; matching reads the buffer only for inspection.
  Platform::INTERMEDIATE_BUFFER Buffer;
};

void BM_FindRule(benchmark::State& state) {
  TSetup setup(static_cast<int32_t>(state.range(0)));
  const bool cached = state.range(1) != 0;
  const int32_t last = setup.List.Count() - 1;
  TLockGuard<TCoreRuleList> guard(setup.List);
  TCoreRuleStreamItem* stream = nullptr;
  // Without the cache: the search it stands in front of, rule by rule.
  const auto find = [&](const TParsedFrame& frame) {
    if (cached) return setup.List.FindRule(setup.Engine.Thread(), frame, setup.Buffer, stream);
    for (int32_t i = 0; i <= last; ++i)
      if (setup.List[i]->MatchFrame(setup.Engine.Thread(), frame, setup.Buffer, stream)) return i;
    return -1;
  };
  for (const TParsedFrame& frame : setup.Frames) find(frame);  // every sender seen once

  // The senders take turns at random, each with a run of `burst` frames (1: every frame comes from
  // another sender than the one before, so every lookup starts cold in the processor's caches). The
  // frame's record is hot, as the parser leaves it.
  const uint32_t burst = static_cast<uint32_t>(state.range(2));
  TParsedFrame frame = setup.Frames[0];
  uint32_t i = 0, n = 0;
  bool right = true;
  for (auto _ : state) {
    frame.SrcAddr = Sender(i);
    frame.SrcPort = static_cast<uint16_t>(40000 + i % 20000);
    right &= find(frame) == last;
    if (++n % burst == 0) i = (i + 7919) % Senders;
  }
  if (!right) state.SkipWithError("a frame found the wrong rule");
  state.counters["streams"] = static_cast<double>(setup.List[last]->Streams().Count());
}
// For comparison: the part of every match that finds the frame's stream among the rule's 10,000.
void BM_StreamLookup(benchmark::State& state) {
  TSetup setup(1);
  TCoreRuleItem& rule = *setup.List[0];
  const uint32_t burst = static_cast<uint32_t>(state.range(0));
  TParsedFrame frame = setup.Frames[0];
  uint32_t i = 0, n = 0;
  bool right = true;
  for (auto _ : state) {
    frame.SrcAddr = Sender(i);
    right &= rule.GetStream(setup.Engine.Thread(), frame) != nullptr;
    if (++n % burst == 0) i = (i + 7919) % Senders;
  }
  if (!right || rule.Streams().Count() != static_cast<int32_t>(Senders)) state.SkipWithError("a stream was made anew");
}
BENCHMARK(BM_StreamLookup)->Arg(1)->Arg(8)->ArgName("burst");

BENCHMARK(BM_FindRule)->ArgsProduct({{10, 100, 1000}, {1, 0}, {1, 8}})->ArgNames({"rules", "cache", "burst"});

}  // namespace

BENCHMARK_MAIN();
