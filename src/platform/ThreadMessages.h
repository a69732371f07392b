#pragma once
// A worker thread's own message queue: any thread posts a message with two parameters, the owner
// takes every waiting message at once. The queue carries a manual-reset event that stays signalled
// while messages wait, so the owner waits for messages in the same poll as for its other events
// (Event::WaitAny, or poll on Handle()). The owner creates the queue in its constructor, before its
// thread runs, so that a message posted early waits for the thread instead of being lost.

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Event.h"

namespace Platform {

struct ThreadMessage {
  uint32_t Message;
  uint64_t WParam;
  int64_t LParam;
};

class ThreadMessageQueue {
public:
  // Raises std::system_error when the system has no event to give.
  ThreadMessageQueue() = default;
  ThreadMessageQueue(const ThreadMessageQueue&) = delete;
  ThreadMessageQueue& operator=(const ThreadMessageQueue&) = delete;

  // Adds a message behind those already waiting; callable from any thread.
  void Post(uint32_t message, uint64_t wParam = 0, int64_t lParam = 0);
  // Replaces the contents of messages with every waiting message, oldest first, and leaves the
  // queue empty and its event clear. Never blocks on the event.
  void TakeAll(std::vector<ThreadMessage>& messages);
  bool Empty() const;

  // Signalled exactly while messages wait. Wait on it (WaitAny never clears a manual-reset
  // event) but leave setting and clearing it to the queue.
  Event& Signal() { return FSignal; }
  // The event's descriptor, readable while messages wait.
  int Handle() const { return FSignal.Handle(); }

private:
  mutable std::mutex FLock;
  std::vector<ThreadMessage> FWaiting;
  Event FSignal{true, false};
};

}  // namespace Platform
