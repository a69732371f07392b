#pragma once
// The re-entrant lock that the engine's shared lists and the settings carry, and the scope guards
// that every holder of such a lock goes through.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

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

// Holds the lock of a lockable container shared for a scope: several threads that only read the
// container (and what they change besides has locks of its own) hold it at once.
template <class L>
class TSharedLockGuard {
public:
  explicit TSharedLockGuard(L& list) : FList(list) { FList.LockShared(); }
  ~TSharedLockGuard() { FList.UnlockShared(); }
  TSharedLockGuard(const TSharedLockGuard&) = delete;
  TSharedLockGuard& operator=(const TSharedLockGuard&) = delete;

private:
  L& FList;
};

// The re-entrant lock of the lockable containers, with the count of Lock calls not yet matched.
// It may also be held shared (LockShared) by threads that only read: the holder of the exclusive
// lock may take it shared as well (the call only counts), but a shared holder must neither take
// it shared again nor exclusively.
class TLockable {
public:
  TLockable() = default;
  TLockable(const TLockable&) = delete;
  TLockable& operator=(const TLockable&) = delete;

  void Lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (FOwner.load(std::memory_order_relaxed) != self) {
      FMutex.lock();
      FOwner.store(self, std::memory_order_relaxed);
    }
    // Only the holder writes the depth, so a plain load and store do; atomic because checks of
    // other threads (tests that no lock is left held) read it.
    FLockDepth.store(FLockDepth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void Unlock() {
    const int32_t depth = FLockDepth.load(std::memory_order_relaxed) - 1;
    FLockDepth.store(depth, std::memory_order_relaxed);
    if (depth == 0) {
      FOwner.store(std::thread::id(), std::memory_order_relaxed);
      FMutex.unlock();
    }
  }
  void LockShared() {
    // Only this thread can have made itself the owner, so the relaxed load sees it if it did.
    if (FOwner.load(std::memory_order_relaxed) == std::this_thread::get_id())
      Lock();
    else
      FMutex.lock_shared();
  }
  void UnlockShared() {
    if (FOwner.load(std::memory_order_relaxed) == std::this_thread::get_id())
      Unlock();
    else
      FMutex.unlock_shared();
  }
  // Exact only to the thread that holds the lock; another thread sees some recent value.
  int32_t LockDepth() const { return FLockDepth.load(std::memory_order_relaxed); }

private:
  std::atomic<int32_t> FLockDepth{0};
  std::atomic<std::thread::id> FOwner{};
  std::shared_mutex FMutex;
};

}  // namespace Core
