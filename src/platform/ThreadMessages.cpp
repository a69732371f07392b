#include "platform/ThreadMessages.h"

#include <utility>

namespace Platform {

// The event changes only under the lock, together with the queue, so it is signalled exactly
// while the queue holds something: a taker never clears the signal of a message it did not take.

void ThreadMessageQueue::Post(uint32_t message, uint64_t wParam, int64_t lParam) {
  std::lock_guard<std::mutex> guard(FLock);
  FWaiting.push_back(ThreadMessage{message, wParam, lParam});
  if (FWaiting.size() == 1) FSignal.Set();
}

void ThreadMessageQueue::TakeAll(std::vector<ThreadMessage>& messages) {
  messages.clear();
  std::lock_guard<std::mutex> guard(FLock);
  // Swapping hands the caller's storage back to the queue, so a thread that takes messages in a
  // loop stops allocating once both vectors have grown.
  std::swap(messages, FWaiting);
  FSignal.Reset();
}

bool ThreadMessageQueue::Empty() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FWaiting.empty();
}

}  // namespace Platform
