// Membership of an address group as large as an imported country table: the indexed verdict (with
// and without the per-second cache in front of it), the index search alone at several sizes, and
// for comparison the plain test of every entry in turn.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/AddrMatch.h"
#include "engine/Groups.h"
#include "support/TestEngine.h"

using namespace Core;
using General::ByteSwap32;

namespace {

constexpr int kProbes = 1024;

// A country table: disjoint IPv4 ranges of 64 to 4096 addresses with gaps between them, the probes
// that fall inside some range and those that fall into gaps.
// The address tests of an engine without a timer (its tick stays 0, as in one second of a live one).
TCoreAddrMatcher& Matcher() {
  static TestSupport::TestEngine engine{"pw-bench-groups", {.Logger = false, .Settings = false, .Timer = false}};
  return engine->Matcher();
}

struct TTable {
  std::unique_ptr<TCoreGroupItem> Group = std::make_unique<TCoreGroupItem>();
  std::vector<TIPAddr> Hits;
  std::vector<TIPAddr> Misses;
};

TTable MakeTable(int ranges) {
  TTable table;
  std::mt19937 rng(7);
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  uint32_t next = 0x01000000;  // 1.0.0.0
  for (int i = 0; i < ranges; ++i) {
    const uint32_t lo = next + 1 + rng() % 4096;  // at least one address of gap before each range
    const uint32_t hi = lo + 63 + rng() % 4033;
    spans.emplace_back(lo, hi);
    next = hi;
  }
  for (const auto& [lo, hi] : spans) {
    auto entry = std::make_unique<Common::TGroupAddrItem>();
    entry->SetAddrType(Common::TRuleAddrType::atRangeIPv4);
    entry->SetAsString(General::IPv4ToStr(ByteSwap32(lo)) + "," + General::IPv4ToStr(ByteSwap32(hi)));
    table.Group->Items().Add(std::move(entry));
  }
  table.Group->EntriesChanged();
  for (int i = 0; i < kProbes; ++i) {
    const auto& [lo, hi] = spans[rng() % spans.size()];
    table.Hits.push_back(TIPAddr::Create(ByteSwap32(lo + rng() % (hi - lo + 1))));
    table.Misses.push_back(TIPAddr::Create(ByteSwap32(lo - 1)));  // the gap just before a range
  }
  return table;
}

TTable& Table(int ranges) {
  static std::vector<std::pair<int, std::unique_ptr<TTable>>> tables;
  for (auto& [n, t] : tables)
    if (n == ranges) return *t;
  tables.emplace_back(ranges, std::make_unique<TTable>(MakeTable(ranges)));
  return *tables.back().second;
}

const std::vector<TIPAddr>& Probes(TTable& table, int64_t hit) { return hit != 0 ? table.Hits : table.Misses; }

const THWAddr kMAC{};

// The index search alone; range(0) ranges, range(1) 1 for hits and 0 for misses.
void BM_IndexFind(benchmark::State& state) {
  TTable& table = Table(static_cast<int>(state.range(0)));
  const std::vector<TIPAddr>& probes = Probes(table, state.range(1));
  const TCoreAddrIndex& index = table.Group->AddrIndex();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.Find(probes[i], kMAC));
    i = (i + 1) % probes.size();
  }
}
BENCHMARK(BM_IndexFind)->ArgsProduct({{1000, 10000, 100000}, {1, 0}});

// The verdict as the matcher asks for it, in the steady state of one second: every endpoint was
// seen before, so the cache answers.
void BM_GroupContainsCached(benchmark::State& state) {
  TTable& table = Table(100000);
  const std::vector<TIPAddr>& probes = Probes(table, state.range(0));
  table.Group->ClearMatchCache();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Matcher().GroupContains(*table.Group, probes[i], kMAC));
    i = (i + 1) % probes.size();
  }
}
BENCHMARK(BM_GroupContainsCached)->Arg(1)->Arg(0);

// The verdict for endpoints not seen in this second: the cache misses, the index decides and the
// verdict is stored. The cache is emptied after each round of probes, as a new second would.
void BM_GroupContainsFresh(benchmark::State& state) {
  TTable& table = Table(100000);
  const std::vector<TIPAddr>& probes = Probes(table, state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Matcher().GroupContains(*table.Group, probes[i], kMAC));
    if (++i == probes.size()) {
      i = 0;
      table.Group->ClearMatchCache();
    }
  }
}
BENCHMARK(BM_GroupContainsFresh)->Arg(1)->Arg(0);

// For comparison: every entry tested in turn until one holds.
void BM_PlainScan(benchmark::State& state) {
  TTable& table = Table(100000);
  const std::vector<TIPAddr>& probes = Probes(table, state.range(0));
  const Common::TGroupAddrList& entries = table.Group->Items();
  size_t i = 0;
  for (auto _ : state) {
    const TIPAddr& addr = probes[i];
    benchmark::DoNotOptimize(
        std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return Matcher().TestAddr(*entry, addr, kMAC); }));
    i = (i + 1) % probes.size();
  }
}
BENCHMARK(BM_PlainScan)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Building the index of a 100,000-range group, as a load or an edit does.
void BM_BuildIndex(benchmark::State& state) {
  TTable& table = Table(100000);
  for (auto _ : state) table.Group->EntriesChanged();
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
