#pragma once
// The engine timer on a tick source the test steps by hand: one of its own, or the one an engine
// context built on the source. It starts having counted its first second, waiting for the next.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "core/Timer.h"

namespace TestSupport {

class SteppedTimer {
public:
  SteppedTimer() {
    auto source = std::make_unique<Core::TSteppedTickSource>();
    FTicks = source.get();
    FOwned = std::make_unique<Core::TCoreTimer>(std::move(source));
    FTimer = FOwned.get();
    FTicks->Step(0);
  }
  // The timer a context built on ticks.
  SteppedTimer(Core::TCoreTimer& timer, Core::TSteppedTickSource& ticks) : FTicks(&ticks), FTimer(&timer) {
    FTicks->Step(0);
  }
  ~SteppedTimer() = default;
  SteppedTimer(const SteppedTimer&) = delete;
  SteppedTimer& operator=(const SteppedTimer&) = delete;

  Core::TCoreTimer& Timer() { return *FTimer; }
  // The seconds counted.
  uint32_t Tick() const { return FTimer->Tick(); }

  // Lets seconds pass; returns once the timer has run their jobs.
  void Step(uint32_t seconds = 1) { FTicks->Step(seconds); }
  // Moves the timer on to the given tick.
  void StepTo(uint32_t tick) {
    ASSERT_GE(tick, Tick());
    FTicks->Step(tick - Tick());
    ASSERT_EQ(Tick(), tick);
  }

private:
  Core::TSteppedTickSource* FTicks = nullptr;
  std::unique_ptr<Core::TCoreTimer> FOwned;
  Core::TCoreTimer* FTimer = nullptr;
};

}  // namespace TestSupport
