// A flood of spoofed IPv6 source addresses through a whole engine on the in-memory driver, with
// inspection on, a rule that inspects every flow and a rule that tracks its senders: the engine's resident size before and after,
// beside its memory budget (budget_mib 0: none, every part unbounded, as an engine without a budget
// grows). Each source sends one UDP frame to a name server; a usage flush runs after every quarter
// of the sources, as the flush job would on its own. bytes_per_stream is the growth of the
// resident size for every stream held at the end, from the run without a budget; rss_trimmed_mib
// the resident size once the allocator gave back the free memory it held (the engine does so itself
// after a flush that followed evictions: trims). heap_growth_mib is what the allocator's blocks in
// use grew by, estimated_mib what the budget's entry sizes make of the streams, connections and
// flows held, heap_free_mib the free memory the allocator holds, sqlite_mib SQLite's own blocks
// (its page cache among them). Run with TMPDIR on
// a real disk (the database is made there), one benchmark at a time (the resident size is the
// process's):
//
//   bench_flood --benchmark_filter='BM_Flood/budget_mib:64'
//   bench_flood --benchmark_filter='BM_Flood/budget_mib:0'

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "common/Types.h"
#include "engine/Rules.h"
#include "engine/StateBudget.h"
#include "platform/MemoryDriver.h"
#include "service/CoreMain.h"
#include "support/Eventually.h"
#include "support/FrameBuilder.h"
#include "support/Payloads.h"
#include "support/TempDataDir.h"

namespace {

// The process's resident size in MiB.
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_Flood(benchmark::State& state) {
  const uint64_t budgetMiB = static_cast<uint64_t>(state.range(0));
  const uint32_t sources = static_cast<uint32_t>(state.range(1));
  for (auto _ : state) {
    TestSupport::TempDataDir data("pw-bench-flood", false);
    Platform::MemoryDriver driver;
    Platform::TMemoryAdapter adapter;
    adapter.Name = adapter.FriendlyName = "eth-flood";
    adapter.MAC[0] = 0x02;
    const Platform::TAdapterHandle handle = driver.AddAdapter(adapter);
    Core::TCoreMainOptions options;
    options.Driver = &driver;
    options.TickSource = std::make_unique<Core::TSteppedTickSource>();
    options.Inspection = true;
    options.ThreadOptions.Sleep = [](uint32_t) {};
    options.StateBudget.Bytes = budgetMiB << 20;
    auto main = std::make_unique<Core::TCoreMain>(std::move(options));
    Core::TCoreRuleList& rules = main->Engine()->Rules();
    // Inspected first: every flow of the flood is looked at, and the rule lets them all pass on.
    auto inspected = std::make_unique<Core::TCoreRuleItem>();
    inspected->SetName("p2p");
    inspected->SetEnabled(true);
    inspected->SetDPIMask(TestSupport::CategoryMask("P2P"));
    rules.AddObject(std::move(inspected));
    auto rule = std::make_unique<Core::TCoreRuleItem>();
    rule->SetName("senders");
    rule->SetEnabled(true);
    rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    rules.AddObject(std::move(rule));
    if (!TestSupport::Eventually([&] { return driver.AdapterMode(handle) == Platform::AdapterModeTunnel; })) {
      state.SkipWithError("the adapter never went into tunnel mode");
      return;
    }

    TestSupport::Bytes frame =
        TestSupport::FrameBuilder().IPv6("2001:db8::1", "2001:db8:ffff::53").Udp(40000, 53).PayloadSize(60).Build();
    // The source address of the IPv6 header, behind the Ethernet header.
    constexpr size_t SourceAt = 14 + 8;
    const double before = ResidentMiB();
    const struct mallinfo2 heapBefore = mallinfo2();
    constexpr uint32_t Batch = 1000;
    for (uint32_t sent = 0; sent < sources;) {
      const uint32_t count = std::min(Batch, sources - sent);
      for (uint32_t i = 0; i < count; ++i, ++sent) {
        const uint32_t n = sent + 1;
        std::memcpy(frame.data() + SourceAt + 8, &n, sizeof n);
        driver.InjectReceived(handle, frame.data(), frame.size());
      }
      if (!driver.WaitDelivered(handle, Platform::TDelivery::ToStack, count, 60000)) {
        state.SkipWithError("the engine did not pass the frames");
        return;
      }
      driver.TakeDelivered(handle, Platform::TDelivery::ToStack);
      if (sent % (sources / 4) == 0) rules.FlushUsage();
    }
    const double after = ResidentMiB();
    // Where the growth went: the allocator's blocks in use and held free, SQLite's own (its page
    // cache among it), and what the budget counts for its parts.
    const struct mallinfo2 heap = mallinfo2();
    int32_t streams = 0;
    {
      Core::TLockGuard<Core::TCoreRuleList> guard(rules);
      streams = rules.Items(1)->Streams().Count();
    }
    const Core::TStateBudget& budget = main->Engine()->StateBudget();
    state.counters["budget_mib"] = static_cast<double>(budgetMiB);
    state.counters["rss_before_mib"] = before;
    state.counters["heap_growth_mib"] =
        (static_cast<double>(heap.uordblks + heap.hblkhd) - static_cast<double>(heapBefore.uordblks + heapBefore.hblkhd)) /
        1048576.0;
    state.counters["heap_free_mib"] = static_cast<double>(heap.fordblks) / 1048576.0;
    state.counters["sqlite_mib"] = static_cast<double>(sqlite3_memory_used()) / 1048576.0;
    state.counters["flow_entry_bytes"] = Core::TStateBudget::EntryBytes()[Core::TStateBudget::bpInspectedFlows];
    state.counters["connection_entry_bytes"] = Core::TStateBudget::EntryBytes()[Core::TStateBudget::bpConnections];
    state.counters["rss_after_mib"] = after;
    // What the allocator holds free besides: given back, the rest is what the engine holds.
    // What one trim costs the flush on a heap this size.
    const auto trimStart = std::chrono::steady_clock::now();
    malloc_trim(0);
    state.counters["trim_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - trimStart).count();
    state.counters["rss_trimmed_mib"] = ResidentMiB();
    state.counters["streams"] = streams;
    state.counters["trims"] = rules.MemoryTrims();
    state.counters["bytes_per_stream"] = (after - before) * 1048576.0 / std::max(streams, 1);
    state.counters["stream_entry_bytes"] = Core::TStateBudget::EntryBytes()[Core::TStateBudget::bpStreams];
    const int32_t flows = main->Engine()->DPI()->FlowCount();
    const uint32_t connections = budget.Count(Core::TStateBudget::bpConnections);
    state.counters["inspected_flows"] = static_cast<double>(flows);
    state.counters["connections"] = connections;
    // What the entry estimates make of what is held, beside heap_growth_mib.
    const auto& entry = Core::TStateBudget::EntryBytes();
    state.counters["estimated_mib"] =
        (static_cast<double>(streams) * entry[Core::TStateBudget::bpStreams] +
         static_cast<double>(connections) * entry[Core::TStateBudget::bpConnections] +
         static_cast<double>(flows) * entry[Core::TStateBudget::bpInspectedFlows]) /
        1048576.0;
    main.reset();
  }
}
BENCHMARK(BM_Flood)
    ->ArgsProduct({{0, 64}, {1000000}})
    ->ArgNames({"budget_mib", "sources"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
