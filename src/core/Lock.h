#pragma once
// The re-entrant lock that the engine's shared lists and the settings carry, and the scope guard
// that every holder of such a lock goes through.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Core {

// Holds the lock of anything with Lock and Unlock (a lockable container, the settings) for a scope.
template <class L>
class TLockGuard {
public:
  explicit TLockGuard(L& list) : FList(list) { FList.Lock(); }
  ~TLockGuard() { FList.Unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

private:
  L& FList;
};

// The re-entrant lock of the lockable containers, with the count of Lock calls not yet matched.
class TLockable {
public:
  TLockable() = default;
  TLockable(const TLockable&) = delete;
  TLockable& operator=(const TLockable&) = delete;

  void Lock() {
    FCriticalSection.lock();
    // Only the holder writes the depth, so a plain load and store do; atomic because checks of
    // other threads (tests that no lock is left held) read it.
    FLockDepth.store(FLockDepth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void Unlock() {
    FLockDepth.store(FLockDepth.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    FCriticalSection.unlock();
  }
  // Exact only to the thread that holds the lock; another thread sees some recent value.
  int32_t LockDepth() const { return FLockDepth.load(std::memory_order_relaxed); }

private:
  std::atomic<int32_t> FLockDepth{0};
  std::recursive_mutex FCriticalSection;
};

}  // namespace Core
