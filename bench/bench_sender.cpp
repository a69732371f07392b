// Frame sender throughput: one to four producer threads (packet threads and the dequeue thread)
// hand frames to the frame sender, whose sender threads pass them to the in-memory driver in
// batches. One iteration offers the same number of frames in all, shared among the producers, and
// ends when the driver has every one; a producer that finds its queue full tries again, so every
// frame is delivered and the rate is frames delivered per second of wall time.
//
// OneAdapter: every producer sends to one adapter, alternating received and sent frames, so both
// sender threads of the pair work and all producers meet at the same two queues. AdapterEach: each
// producer has an adapter of its own; they meet only at the sender map's lock.
// Arguments: producers, frame length.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/Sender.h"
#include "platform/MemoryDriver.h"

namespace {

using namespace Core;
using Platform::INTERMEDIATE_BUFFER;
using Platform::TAdapterHandle;
using Platform::TDelivery;

constexpr uint32_t FramesPerIteration = 40000;

class TSenderBench {
public:
  TSenderBench(int adapters) {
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
    for (size_t a = 0; a < FAdapters.size(); ++a) {
      const uint32_t toStack = adapterEach ? perProducer : (perProducer + 1) / 2 * producers;
      const uint32_t toAdapter = adapterEach ? 0 : perProducer / 2 * producers;
      FDriver.WaitDelivered(FAdapters[a], TDelivery::ToStack, toStack, Platform::Event::Infinite);
      FDriver.WaitDelivered(FAdapters[a], TDelivery::ToAdapter, toAdapter, Platform::Event::Infinite);
    }
  }

  // Lets go of what the driver recorded, so that memory stays flat over the run.
  void Forget() {
    for (TAdapterHandle a : FAdapters) {
      FDriver.TakeDelivered(a, TDelivery::ToStack);
      FDriver.TakeDelivered(a, TDelivery::ToAdapter);
    }
  }

  uint32_t Delivered(int producers) const { return FramesPerIteration / producers * producers; }

private:
  Platform::MemoryDriver FDriver;  // outlives the sender
  TCoreFrameSender FSender{FDriver};
  std::vector<TAdapterHandle> FAdapters;
};

void Throughput(benchmark::State& state, bool adapterEach) {
  const int producers = static_cast<int>(state.range(0));
  const auto length = static_cast<uint32_t>(state.range(1));
  TSenderBench bench(adapterEach ? producers : 1);
  int64_t frames = 0;
  for (auto _ : state) {
    bench.Run(producers, length, adapterEach);
    frames += bench.Delivered(producers);
    state.PauseTiming();
    bench.Forget();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * length);
}

void BM_SenderOneAdapter(benchmark::State& state) { Throughput(state, false); }
void BM_SenderAdapterEach(benchmark::State& state) { Throughput(state, true); }

void Args(benchmark::internal::Benchmark* b) {
  for (int64_t length : {64, 1514}) {
    for (int64_t producers = 1; producers <= 4; ++producers) b->Args({producers, length});
  }
  b->ArgNames({"producers", "length"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_SenderOneAdapter)->Apply(Args);
BENCHMARK(BM_SenderAdapterEach)->Apply(Args);

BENCHMARK_MAIN();
