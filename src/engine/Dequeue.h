#pragma once
// The dequeue thread: frames the classifier queued for want of tokens wait in their stream's
// receive or send queue; every time the token timer has added tokens, one release run sends those
// for which tokens now suffice. A run holds the rule-list lock throughout (forwarding included) and
// repeats passes over the rules in list order and their queued streams in stream-list order until
// a pass releases nothing. In each pass a stream releases at most one pass budget per direction, so
// one busy stream cannot starve the others, and the direction that goes first alternates between
// runs.
//
// Only streams that hold queued frames are visited: with many idle streams a run costs what the
// queued ones need, and gives what a walk of every stream would.

#include <atomic>
#include <cstdint>

#include "core/Thread.h"
#include "engine/Classify.h"
#include "engine/ThreadContext.h"

namespace Core {

class TEngineContext;
class TCoreRuleItem;
class TCoreRuleStreamItem;

// Releases what the stream's queue of one direction may release in the current pass: frames in
// order while the stream has tokens for the next one (always, when its rate in force is unlimited)
// and the frame fits the direction's pass budget; each is counted, its tokens and budget spent and
// the frame forwarded with the values stored with it. Frames of a stream whose rate in force became
// blocked after they were queued are discarded, not released. Adds the bytes released to SentBytes.
// The caller holds the rule-list lock.
void DrainQueue(TPacketThreadContext& Thread, TPacketRoutes& Routes, TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream,
                bool Received, uint64_t& SentBytes);

// One release run over every rule, taking the rule-list lock for its whole length. RunCounter's
// lowest bit chooses the direction that goes first (odd: received frames). Returns the bytes
// released.
uint64_t DrainQueues(TPacketThreadContext& Thread, TPacketRoutes& Routes, uint32_t RunCounter);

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
  std::atomic<uint32_t> FRuns{0};
};

}  // namespace Core
