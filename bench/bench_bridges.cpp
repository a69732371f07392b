// The bridge look-ups of the frame path: every received frame asks the frame sender for its
// adapter's bridge partner (under the bridge list's lock), and a frame that crosses a bridge is
// handed to the partner's classification after a look-up in the packet threads' list. Run by one to
// four threads at once, as one to four packet threads do, each asking for an adapter of its own.
// Arguments: bridges in the list (the asked-for adapters are the destinations of the last ones, so
// every bridge is walked).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/Context.h"
#include "platform/MemoryDriver.h"
#include "support/TestEngine.h"

namespace {

using namespace Core;

struct Setup {
  Platform::MemoryDriver Driver;
  std::unique_ptr<TestSupport::TestEngine> Engine;
  Platform::ThreadMessageQueue Queues[4];
  int Bridges = -1;

  void Prepare(int bridges) {
    if (bridges == Bridges) return;
    Engine.reset();
    Engine = std::make_unique<TestSupport::TestEngine>("pw-bench-bridges", TestSupport::TestEngineParts{.Driver = &Driver});
    for (int i = 0; i < bridges; ++i) {
      auto bridge = std::make_unique<TCoreBridgeItem>();
      bridge->SetName("b");
      bridge->SetSrcAdapterID(1000 + static_cast<uint32_t>(i));
      bridge->SetDstAdapterID(static_cast<uint32_t>(bridges - i));  // adapters 1..4 at the end of the list
      (*Engine)->Bridges().AddObject(std::move(bridge));
    }
    for (uint32_t t = 0; t < 4; ++t) (*Engine)->ThreadInfo().Register(t + 1, "a", t + 1, Queues[t]);
    Bridges = bridges;
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}
std::mutex SetupLock;

void BM_FindBridgePartner(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> guard(SetupLock);
    Shared().Prepare(static_cast<int>(state.range(0)));
  }
  TCoreFrameSender* sender = nullptr;
  for (auto _ : state) {
    if (sender == nullptr) sender = &(*Shared().Engine)->Sender();
    uint32_t partner = 0;
    benchmark::DoNotOptimize(sender->FindBridgePartner(static_cast<uint32_t>(state.thread_index()) + 1, partner));
    benchmark::DoNotOptimize(partner);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindBridgePartner)->Arg(0)->Arg(2)->Arg(16)->ThreadRange(1, 4)->UseRealTime();

// The partner's handle, as a frame crossing a bridge looks it up under the threads' list lock.
void BM_PartnerHandle(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> guard(SetupLock);
    Shared().Prepare(2);
  }
  TCoreThreadInfoList* threads = nullptr;
  for (auto _ : state) {
    if (threads == nullptr) threads = &(*Shared().Engine)->ThreadInfo();
    benchmark::DoNotOptimize(threads->HandleOf(static_cast<uint32_t>(state.thread_index()) + 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PartnerHandle)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
