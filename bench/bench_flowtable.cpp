// The flow table by itself, keyed by flows as connection tracking and inspection key it: a hit and
// a miss among 1,000 and 100,000 flows, a flow that comes and goes (insertion and removal at that
// load), and an insertion into a full table.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/FlowTable.h"
#include "engine/Flow.h"

namespace {

using namespace Core;

struct TValue {
  TFlowUse Use;
  uint64_t Bytes = 0;
};

using TTable = TFlowTable<TFlowKey, TValue>;

// Distinct client flows to a few servers, as a gateway sees them.
std::vector<TFlowKey> Flows(uint32_t Count, uint32_t Salt) {
  std::vector<TFlowKey> flows(Count);
  for (uint32_t i = 0; i < Count; ++i) {
    TParsedFrame frame{};
    frame.Flags = PF_IP | PF_TRANSPORT;
    frame.Protocol = ProtocolTCP;
    frame.SrcAddr.Ver = frame.DstAddr.Ver = General::TAddrType::atIPv4;
    frame.SrcAddr.V4Addr = General::ByteSwap32(0x0A000000 + Salt * 0x10000 + i / 50);
    frame.DstAddr.V4Addr = General::ByteSwap32(0xC6336400 + i % 7);
    frame.SrcPort = static_cast<uint16_t>(10000 + i % 50000);
    frame.DstPort = 443;
    flows[i] = FlowOf(frame, TFlowForm::ffEitherWay);
  }
  return flows;
}

void Fill(TTable& table, const std::vector<TFlowKey>& flows) {
  for (const TFlowKey& flow : flows) {
    bool created;
    table.Insert(flow, created);
  }
}

void BM_Find(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(1));
  const bool hit = state.range(0) != 0;
  TTable table(count);
  const std::vector<TFlowKey> present = Flows(count, 0);
  Fill(table, present);
  const std::vector<TFlowKey> asked = hit ? present : Flows(count, 1);
  uint32_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    found += table.Find(asked[i]) != nullptr;
    i = (i + 7919) % count;
  }
  if (found != (hit ? state.iterations() : 0)) state.SkipWithError("wrong answers");
}
BENCHMARK(BM_Find)->ArgsProduct({{1, 0}, {1000, 100000}})->ArgNames({"hit", "flows"});

void BM_InsertErase(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  TTable table(count);
  Fill(table, Flows(count - 1, 0));
  const std::vector<TFlowKey> coming = Flows(count, 1);
  uint32_t i = 0;
  for (auto _ : state) {
    bool created;
    benchmark::DoNotOptimize(table.Insert(coming[i], created));
    table.Erase(coming[i]);
    i = (i + 7919) % count;
  }
}
BENCHMARK(BM_InsertErase)->Arg(1000)->Arg(100000)->ArgName("flows");

void BM_InsertIntoFull(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  TTable table(count);
  Fill(table, Flows(count, 0));
  const std::vector<TFlowKey> coming = Flows(count, 1);
  uint32_t i = 0;
  for (auto _ : state) {
    bool created;
    benchmark::DoNotOptimize(table.Insert(coming[i], created));
    i = (i + 7919) % count;
  }
  if (table.FullCount() != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a full table took a flow");
}
BENCHMARK(BM_InsertIntoFull)->Arg(1000)->Arg(100000)->ArgName("flows");

}  // namespace

BENCHMARK_MAIN();
