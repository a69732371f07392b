#pragma once
// How many holds of a re-entrant lock (a list's, the settings', the database's) the calling thread
// has left behind. Read under the lock itself: a running engine's own threads (the token refill,
// the log writer) take these locks for moments, and a bare read of the count from the test could
// see one of their holds. A hold another thread never lets go of makes this wait, which the test's
// time-out reports.

#include <cstdint>

namespace TestSupport {

template <class L>
int32_t HoldsLeft(L& lockable) {
  lockable.Lock();
  int32_t count = 0;
  if constexpr (requires { lockable.LockDepth(); })
    count = lockable.LockDepth();
  else
    count = lockable.LockCount();
  lockable.Unlock();
  return count - 1;
}

}  // namespace TestSupport
