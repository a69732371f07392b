#include "platform/HighPerfTimer.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace Platform {

namespace {

constexpr int64_t NanosPerMilli = 1000000;
constexpr int64_t NanosPerSecond = 1000000000;

int64_t ToNanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * NanosPerSecond + t.tv_nsec; }

timespec FromNanos(int64_t n) {
  timespec t;
  t.tv_sec = static_cast<time_t>(n / NanosPerSecond);
  t.tv_nsec = static_cast<long>(n % NanosPerSecond);
  return t;
}

int64_t MonotonicNanos() {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
    throw std::system_error(errno, std::generic_category(), "clock_gettime(CLOCK_MONOTONIC)");
  return ToNanos(now);
}

// Sleeps until the absolute monotonic time; a signal only shortens one round of the sleep.
void SleepUntil(int64_t deadline) {
  const timespec t = FromNanos(deadline);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

}  // namespace

struct THighPerfTimer::TState {
  explicit TState(TOnTimer onTimer) : OnTimer(std::move(onTimer)) {}
  TOnTimer OnTimer;
  int64_t Start = 0;
  std::atomic<bool> Stop{false};
};

THighPerfTimer::THighPerfTimer(TOnTimer OnTimer, uint32_t PeriodMs)
    : FPeriod(std::max(PeriodMs, MinPeriod)), FState(std::make_shared<TState>(std::move(OnTimer))) {
  FState->Start = MonotonicNanos();
  // std::thread raises std::system_error itself when no thread can be had.
  FThread = std::thread(&THighPerfTimer::Run, FState, this);
}

THighPerfTimer::~THighPerfTimer() {
  FState->Stop.store(true, std::memory_order_release);
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    // Freed by its own callback: the thread sees the stop flag once the callback returns and
    // touches nothing but the shared state from then on.
    FThread.detach();
    return;
  }
  FThread.join();
}

void THighPerfTimer::Run(const std::shared_ptr<TState>& State, THighPerfTimer* Timer) {
  const int64_t period = static_cast<int64_t>(Timer->FPeriod) * NanosPerMilli;
  // The stop flag is looked at at least this often, so that freeing a timer with a long period
  // does not wait for the whole period.
  const int64_t slice = static_cast<int64_t>(MinPeriod) * NanosPerMilli;
  int64_t deadline = State->Start + period;
  // The monotonic clock does not fail once it has been read; should it, the ticks keep their pace blind.
  auto readClock = [&deadline] {
    timespec t;
    return clock_gettime(CLOCK_MONOTONIC, &t) == 0 ? ToNanos(t) : deadline;
  };
  for (;;) {
    int64_t now = readClock();
    while (now < deadline) {
      if (State->Stop.load(std::memory_order_acquire)) return;
      SleepUntil(std::min(deadline, now + slice));
      now = readClock();
    }
    if (State->Stop.load(std::memory_order_acquire)) return;
    try {
      State->OnTimer(*Timer);
    } catch (...) {
      // The owner reports its own failures; one failed tick must not end the ticking.
    }
    deadline += period;
    if (now - deadline > static_cast<int64_t>(MaxLagPeriods) * period) deadline = now + period;
  }
}

}  // namespace Platform
