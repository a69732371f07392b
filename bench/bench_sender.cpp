// Frame sender throughput: one to four producer threads (packet threads and the dequeue thread)
// hand frames to the frame sender, whose sender threads pass them to the driver in batches. One
// iteration offers the same number of frames in all, shared among the producers, and ends when the
// driver has every one; a producer that finds its queue full offers the frame again, so every frame
// is delivered and the rate is frames delivered per second of wall time.
//
// OneAdapter: every producer sends to one adapter, alternating received and sent frames, so both
// sender threads of the pair work and all producers meet at the same two queues. AdapterEach: each
// producer has an adapter of its own; they meet only at the sender map's lock.
// Memory: through the in-memory driver, which copies every frame into a vector of its own under
// one lock for all adapters. Counting: through a driver that only counts, which leaves the
// sender's own cost. Arguments: producers, frame length.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/Sender.h"
#include "platform/MemoryDriver.h"
#include "support/BenchParts.h"

namespace {

using namespace Core;
using Platform::INTERMEDIATE_BUFFER;
using Platform::TAdapterHandle;
using Platform::TDelivery;

constexpr uint32_t FramesPerIteration = 40000;
constexpr int MaxAdapters = 4;

// A driver that takes frames and counts them, per adapter (handles 1 to MaxAdapters) and way.
class CountingDriver final : public TestSupport::NullDriver {
public:
  TAdapterHandle AddAdapter(const Platform::TMemoryAdapter&) { return ++FAdapters; }
  void WaitDelivered(TAdapterHandle adapter, TDelivery where, uint32_t count, uint32_t) {
    while (Counter(adapter, where).load(std::memory_order_acquire) < count) std::this_thread::yield();
  }
  void TakeDelivered(TAdapterHandle adapter, TDelivery where) { Counter(adapter, where).store(0); }

private:
  std::atomic<uint32_t>& Counter(TAdapterHandle adapter, TDelivery where) {
    return FCounts[adapter - 1][where == TDelivery::ToStack ? 0 : 1];
  }
  bool Take(const Platform::TMultiPacketRequest& r, TDelivery where) override {
    benchmark::DoNotOptimize(r.Buffers[r.PacketCount - 1]->Buffer[0]);
    Counter(r.Adapter, where).fetch_add(r.PacketCount, std::memory_order_release);
    return true;
  }

  TAdapterHandle FAdapters = 0;
  std::atomic<uint32_t> FCounts[MaxAdapters][2] = {};
};

template <class Driver>
class TSenderBench {
public:
  explicit TSenderBench(int adapters) {
    FDriver.OpenFilterDriver();
    for (int i = 0; i < adapters; ++i) {
      Platform::TMemoryAdapter adapter;
      adapter.Name = "eth" + std::to_string(i);
      FAdapters.push_back(FDriver.AddAdapter(adapter));
      FSender.AddAdapter(FAdapters.back());
    }
  }

  // Offers FramesPerIteration frames from the producers and waits until all were delivered.
  void Run(int producers, uint32_t length, bool adapterEach) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([=, this] {
        INTERMEDIATE_BUFFER frame;
        std::memset(&frame, 0x5A, sizeof frame);
        frame.Length = length;
        frame.NdisFlags = 0;
        const TAdapterHandle adapter = FAdapters[adapterEach ? p : 0];
        for (uint32_t i = 0; i < FramesPerIteration / producers; ++i) {
          frame.Direction = adapterEach || i % 2 == 0 ? Platform::DirectionReceived : Platform::DirectionSent;
          while (!FSender.Send(adapter, frame)) std::this_thread::yield();
        }
      });
    }
    for (auto& t : threads) t.join();
    const uint32_t perProducer = FramesPerIteration / producers;
    for (TAdapterHandle a : FAdapters) {
      const uint32_t toStack = adapterEach ? perProducer : (perProducer + 1) / 2 * producers;
      const uint32_t toAdapter = adapterEach ? 0 : perProducer / 2 * producers;
      FDriver.WaitDelivered(a, TDelivery::ToStack, toStack, Platform::Event::Infinite);
      FDriver.WaitDelivered(a, TDelivery::ToAdapter, toAdapter, Platform::Event::Infinite);
    }
  }

  // Lets go of what the driver recorded, so that memory stays flat over the run.
  void Forget() {
    for (TAdapterHandle a : FAdapters) {
      FDriver.TakeDelivered(a, TDelivery::ToStack);
      FDriver.TakeDelivered(a, TDelivery::ToAdapter);
    }
  }

private:
  Driver FDriver;  // outlives the sender
  TCoreFrameSender FSender{FDriver};
  std::vector<TAdapterHandle> FAdapters;
};

template <class Driver>
void Throughput(benchmark::State& state, bool adapterEach) {
  const int producers = static_cast<int>(state.range(0));
  const auto length = static_cast<uint32_t>(state.range(1));
  TSenderBench<Driver> bench(adapterEach ? producers : 1);
  int64_t frames = 0;
  for (auto _ : state) {
    bench.Run(producers, length, adapterEach);
    frames += FramesPerIteration / producers * producers;
    state.PauseTiming();
    bench.Forget();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * length);
}

void BM_SenderMemoryOneAdapter(benchmark::State& state) { Throughput<Platform::MemoryDriver>(state, false); }
void BM_SenderMemoryAdapterEach(benchmark::State& state) { Throughput<Platform::MemoryDriver>(state, true); }
void BM_SenderCountingOneAdapter(benchmark::State& state) { Throughput<CountingDriver>(state, false); }
void BM_SenderCountingAdapterEach(benchmark::State& state) { Throughput<CountingDriver>(state, true); }

void Args(benchmark::internal::Benchmark* b) {
  for (int64_t length : {64, 1514}) {
    for (int64_t producers = 1; producers <= MaxAdapters; ++producers) b->Args({producers, length});
  }
  b->ArgNames({"producers", "length"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_SenderMemoryOneAdapter)->Apply(Args);
BENCHMARK(BM_SenderMemoryAdapterEach)->Apply(Args);
BENCHMARK(BM_SenderCountingOneAdapter)->Apply(Args);
BENCHMARK(BM_SenderCountingAdapterEach)->Apply(Args);

BENCHMARK_MAIN();
