#pragma once
// The dequeue thread: frames the classifier queued for want of tokens wait in their stream's
// receive or send queue; every time the token timer has added tokens, one release run sends those
// for which tokens now suffice. A run holds the rule-list lock while it takes frames out of the
// queues (the frames are forwarded after it lets the lock go, in the order released) and repeats
// passes over the rules in list order and their queued streams in stream-list order until
// a pass releases nothing. In each pass a stream releases at most one pass budget per direction, so
// one busy stream cannot starve the others, and the direction that goes first alternates between
// runs.
//
// Only streams that hold queued frames are visited: with many idle streams a run costs what the
// queued ones need, and gives what a walk of every stream would.

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/Thread.h"
#include "engine/Classify.h"
#include "engine/ThreadContext.h"

namespace Core {

class TEngineContext;
class TCoreRuleItem;
class TCoreRuleStreamItem;

// Frames a release run took out of their queues, in the order it released them, each with the
// values the classifier stored with it; the run forwards them once it has let the rule-list lock go.
// Reused from run to run, so a run allocates nothing once it has reached its working size.
using TReleasedFrames = std::vector<TCoreRuleQueueItem>;

// Releases what the stream's queue of one direction may release in the current pass: frames in
// order while the stream has tokens for the next one (always, when its rate in force is unlimited)
// and the frame fits the direction's pass budget; each is counted, its tokens and budget spent and
// the frame appended to Released (forwarded at once, under the lock, when Released cannot grow).
// Frames of a stream whose rate in force became blocked after they were queued are discarded, not
// released. Adds the bytes released to SentBytes. The caller holds the rule-list lock.
void DrainQueue(TPacketThreadContext& Thread, TPacketRoutes& Routes, TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream,
                bool Received, uint64_t& SentBytes, TReleasedFrames& Released);

// Forwards the released frames in order, with the values stored with each, and empties the list.
// The caller does not hold the rule-list lock.
void ForwardReleased(TPacketThreadContext& Thread, TPacketRoutes& Routes, TReleasedFrames& Released);

// One release run over every rule under the rule-list lock, then the forwarding of what it
// released, after the lock is let go: the lock is held for the walk alone, not for the senders.
// RunCounter's lowest bit chooses the direction that goes first (odd: received frames). Returns the
// bytes released.
uint64_t DrainQueues(TPacketThreadContext& Thread, TPacketRoutes& Routes, uint32_t RunCounter, TReleasedFrames& Released);

class TDequeueThread final : public TWaitableThread {
public:
  // The thread runs once construction is complete; the engine and the routes outlive it.
  TDequeueThread(TEngineContext& Engine, TPacketRoutes& Routes);
  ~TDequeueThread() override;

  // Release runs done so far.
  uint32_t Runs() const { return FRuns.load(std::memory_order_relaxed); }

protected:
  // Waits for the token timer's event or the stop event; a run for each signal of the first.
  void Execute() override;

private:
  TEngineContext& FEngine;
  TPacketRoutes& FRoutes;
  // Frames released here and re-injected across a bridge are classified on this thread.
  TPacketThreadContext FThread;
  TReleasedFrames FReleased;
  std::atomic<uint32_t> FRuns{0};
};

}  // namespace Core
