// The cost of finding a frame's rule and stream: lists of 10, 100 and 1,000 rules of which only the
// last one takes the frames (so a search without the cache walks the whole list), 10,000 senders
// each with a stream of their own, with the match cache and without it; a flow's first frame
// through the rule index and rule by rule; frames no rule takes, cached and walked.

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

// The rules the frames pass by: all missed by the source range (with two ports), or a mix of a
// third each missed by a single source address, by a source range, and by a destination port.
enum TTable { tbRanges, tbMixed };

std::unique_ptr<TCoreRuleItem> Missed(int32_t i, TTable Table) {
  const uint32_t id = static_cast<uint32_t>(i + 1);
  if (Table == tbRanges || i % 3 == 0) return TestSupport::MissedBySource<TCoreRuleItem>(id, i);
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->SetID(id);
  rule->SetEnabled(true);
  rule->SetProtocol(Common::TRuleProtocol::rpIPv4TCP);
  if (i % 3 == 1) {
    rule->SrcAddr().SetAddrType(Common::TRuleAddrType::atSingleIPv4);
    rule->SrcAddr().SetAsString("172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  } else {
    rule->DstPort().SetPortType(Common::TRulePortType::ptSpecific);
    rule->DstPort().SetAsString(std::to_string(30000 + i));
  }
  return rule;
}

// The engine's rule list, filled in memory only (no rows), the senders' streams made in advance as a
// load would. Without LastTakes the last rule misses too.
struct TSetup {
  explicit TSetup(int32_t Rules, TTable Table = tbRanges, bool LastTakes = true) {
    for (int32_t i = 0; i < Rules; ++i) {
      std::unique_ptr<TCoreRuleItem> rule;
      if (i + 1 < Rules || !LastTakes) {
        rule = Missed(i, Table);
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

// A flow's first frame: the search the cache stands in front of, through the rule index and rule
// by rule in list order (the search as it was before the index), every frame another sender's.
void BM_FirstFrame(benchmark::State& state) {
  TSetup setup(static_cast<int32_t>(state.range(0)), static_cast<TTable>(state.range(2)));
  const auto how = state.range(1) != 0 ? TCoreRuleList::TRuleSearch::rsIndex : TCoreRuleList::TRuleSearch::rsScan;
  const int32_t last = setup.List.Count() - 1;
  TLockGuard<TCoreRuleList> guard(setup.List);
  TCoreRuleStreamItem* stream = nullptr;
  uint32_t i = 0;
  bool right = true;
  for (auto _ : state) {
    right &= setup.List.MatchUncached(setup.Engine.Thread(), setup.Frames[i], setup.Buffer, stream, how) == last;
    i = (i + 7919) % Senders;
  }
  if (!right) state.SkipWithError("a frame found the wrong rule");
}
BENCHMARK(BM_FirstFrame)->ArgsProduct({{10, 1000}, {1, 0}, {tbRanges, tbMixed}})->ArgNames({"rules", "index", "table"});

// Frames of flows no rule takes, a few flows in turn: the cache's "no rule" (cache 1) against the
// walk of every rule each such frame took before (cache 0).
void BM_Miss(benchmark::State& state) {
  TSetup setup(static_cast<int32_t>(state.range(0)), tbMixed, false);
  const bool cached = state.range(1) != 0;
  TLockGuard<TCoreRuleList> guard(setup.List);
  TCoreRuleStreamItem* stream = nullptr;
  const auto find = [&](const TParsedFrame& frame) {
    if (cached) return setup.List.FindRule(setup.Engine.Thread(), frame, setup.Buffer, stream);
    for (int32_t r = 0; r < setup.List.Count(); ++r)
      if (setup.List[r]->MatchFrame(setup.Engine.Thread(), frame, setup.Buffer, stream)) return r;
    return -1;
  };
  uint32_t i = 0;
  bool right = true;
  for (auto _ : state) {
    right &= find(setup.Frames[i]) == -1;
    i = (i + 1) % 16;
  }
  if (!right) state.SkipWithError("a frame found a rule");
}
BENCHMARK(BM_Miss)->ArgsProduct({{10, 1000}, {1, 0}})->ArgNames({"rules", "cache"});

BENCHMARK(BM_FindRule)->ArgsProduct({{10, 100, 1000}, {1, 0}, {1, 8}})->ArgNames({"rules", "cache", "burst"});

}  // namespace

BENCHMARK_MAIN();
