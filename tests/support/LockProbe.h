#pragma once
// A thread that takes the rule-list lock the way a packet thread does, every 20 microseconds, and
// keeps the longest it had to wait: what the packet threads feel of a job that holds the lock.

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/Rules.h"

namespace TestSupport {

inline double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class TLockProbe {
public:
  // Returns once the probe runs.
  explicit TLockProbe(Core::TCoreRuleList& list) : FList(list), FThread([this] { Run(); }) {
    while (!FRunning) std::this_thread::yield();
  }
  ~TLockProbe() { Stop(); }
  // Stops the probe first, so that a wait that ended with the job is counted.
  double MaxWaitMs() {
    Stop();
    return Millis(FMaxWait.load());
  }

private:
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  void Run() {
    while (!FStop) {
      const auto start = std::chrono::steady_clock::now();
      FList.Lock();
      const auto waited = std::chrono::steady_clock::now() - start;
      FList.Unlock();
      if (waited > FMaxWait.load()) FMaxWait = waited;
      FRunning = true;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  Core::TCoreRuleList& FList;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FRunning{false};
  std::atomic<std::chrono::steady_clock::duration> FMaxWait{std::chrono::steady_clock::duration::zero()};
  std::thread FThread;
};

}  // namespace TestSupport
