#pragma once
// A periodic timer with a millisecond period, run on a thread of its own that sleeps until
// absolute deadlines of the monotonic clock, so a late wake-up never pushes the following ticks
// back and the ticks keep their average rate. Used where something must happen every few
// milliseconds at a steady pace (the token refill).
//
// Once the destructor has returned, the callback does not run any more and is not running: the
// owner may free what the callback touches right after freeing the timer.

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace Platform {

class THighPerfTimer {
public:
  using TOnTimer = std::function<void(THighPerfTimer& Timer)>;

  // Periods shorter than this are raised to it: finer ticks only cost wake-ups.
  static constexpr uint32_t MinPeriod = 10;
  // A tick that falls further behind than this many periods (the machine was suspended, the
  // callback blocked) gives up the ticks it missed instead of firing them back to back.
  static constexpr uint32_t MaxLagPeriods = 10;

  // Starts ticking at once: OnTimer runs every Period milliseconds on the timer's thread, first
  // one period after construction. Raises std::system_error when the clock cannot be read or the
  // thread cannot start.
  explicit THighPerfTimer(TOnTimer OnTimer, uint32_t PeriodMs = MinPeriod);
  // Stops the ticks and waits for a callback that is running to return. May be called from the
  // callback itself: the timer then stops without waiting for it.
  ~THighPerfTimer();
  THighPerfTimer(const THighPerfTimer&) = delete;
  THighPerfTimer& operator=(const THighPerfTimer&) = delete;

  // Milliseconds between two ticks; never below MinPeriod.
  uint32_t Period() const { return FPeriod; }

private:
  struct TState;
  static void Run(const std::shared_ptr<TState>& State, THighPerfTimer* Timer);

  uint32_t FPeriod;
  // Shared with the thread, which may outlive the timer when the timer is freed by its own
  // callback.
  std::shared_ptr<TState> FState;
  std::thread FThread;
};

}  // namespace Platform
