#pragma once
// The engine timer on a tick source the test steps by hand, installed as the core timer for its
// lifetime. It starts having counted its first second, waiting for the next.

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
    FTimer = std::make_unique<Core::TCoreTimer>(std::move(source));
    Core::SetCoreTimer(FTimer.get());
    FTicks->Step(0);
  }
  ~SteppedTimer() { Core::SetCoreTimer(nullptr); }
  SteppedTimer(const SteppedTimer&) = delete;
  SteppedTimer& operator=(const SteppedTimer&) = delete;

  Core::TCoreTimer& Timer() { return *FTimer; }

  // Lets seconds pass; returns once the timer has run their jobs.
  void Step(uint32_t seconds = 1) { FTicks->Step(seconds); }
  // Moves the timer on to the given tick.
  void StepTo(uint32_t tick) {
    ASSERT_GE(tick, Core::CurrentTick());
    FTicks->Step(tick - Core::CurrentTick());
    ASSERT_EQ(Core::CurrentTick(), tick);
  }

private:
  Core::TSteppedTickSource* FTicks = nullptr;
  std::unique_ptr<Core::TCoreTimer> FTimer;
};

}  // namespace TestSupport
