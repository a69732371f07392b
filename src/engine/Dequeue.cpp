/*
 * Releases queued frames on a thread of its own, in two phases: taking them out under the
 * rule-list lock, then forwarding them without it. Each signal of the token event starts one run,
 * in which DrainQueues repeats passes over the rules and DrainQueue moves what each stream may
 * send into a shared list. ForwardReleased then sends that list in order and empties it for the
 * next run. The stop event ends the thread between runs.
 */
#include "engine/Dequeue.h"

#include <algorithm>

#include "common/Types.h"
#include "core/Lock.h"
#include "engine/Context.h"
#include "engine/Rules.h"
#include "engine/Shaping.h"
#include "general/SysUtils.h"

namespace Core {

namespace {

// Needs only the item: the rule is carried as an ID, so no reference to a rule or stream is held
// once the rule-list lock is gone.
void Forward(TPacketThreadContext& Thread, TPacketRoutes& Routes, TCoreRuleQueueItem& Item) {
  TFrameOrigin origin;
  origin.AdapterHandle = Item.AdapterHandle;
  origin.AdapterID = Item.AdapterID;
  origin.AdapterMAC = Item.AdapterMAC;
  origin.Reinjected = Item.Reinjected;
  ForwardFrame(Thread, Routes, origin, Item.RuleID, Item.Buffer);
}

}  // namespace

void DrainQueue(TPacketThreadContext& Thread, TPacketRoutes& Routes, TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream,
                bool Received, uint64_t& SentBytes, TReleasedFrames& Released) {
  TCoreRuleQueue& queue = Received ? Stream.RecvQueue() : Stream.SendQueue();
  if (queue.Empty()) return;
  const Common::TRuleRateValue& rate = Stream.RateInForce();
  if (rate.IsBlocked()) {
    // Leftover tokens must not let through what the rule now blocks.
    for (; !queue.Empty(); queue.Pop()) Thread.Fates().Count(TFrameFate::ffDiscarded);
    return;
  }
  const bool unlimited = rate.IsUnlimited();
  TEngineContext& engine = Thread.Engine();
  TCoreRuleQueueItem item;
  while (!queue.Empty()) {
    const TCoreRuleQueueItem& first = queue.Front();
    const uint32_t size = std::min<uint32_t>(first.Buffer.Length, Platform::MaxFrameSize);
    const int32_t effective = EffectiveSize(engine, Rule, size);
    const int32_t cost = TokenCost(effective, first.Ratio);
    if (!unlimited && !(Received ? Stream.HasRecvTokensFor(effective, first.Ratio)
                                 : Stream.HasSendTokensFor(effective, first.Ratio)))
      break;
    // Holds for unlimited streams too: one that reaches its budget stops here and goes on in the
    // next pass of the same run.
    if (effective > (Received ? Stream.GetRecvPassBudget() : Stream.GetSendPassBudget())) break;
    // Kept for forwarding after the run; without room for it, forwarded at once (a frame
    // re-injected across a bridge may then be queued on this very queue, which may grow, so it is
    // taken out first).
    bool kept = true;
    // A push_back that throws leaves the list as it was and the frame still at the front of the
    // queue, so it can be copied to item instead.
    try {
      Released.push_back(first);
    } catch (...) {
      kept = false;
      item = first;
    }
    // Ends the life of first, which refers into the queue; size and cost were worked out before
    // this for that reason.
    queue.Pop();
    if (Received) {
      Stream.CountRecv(size);
      Stream.ConsumeRecvTokens(cost);
      Stream.SpendRecvPassBudget(cost);
    } else {
      Stream.CountSend(size);
      Stream.ConsumeSendTokens(cost);
      Stream.SpendSendPassBudget(cost);
    }
    // Counts frame bytes, not token cost. DrainQueues takes a sum of 0 as the sign to stop, and
    // discarded frames add nothing to it.
    SentBytes += size;
    Thread.Fates().Count(TFrameFate::ffReleased);
    if (!kept) Forward(Thread, Routes, item);
  }
}

void ForwardReleased(TPacketThreadContext& Thread, TPacketRoutes& Routes, TReleasedFrames& Released) {
  for (TCoreRuleQueueItem& item : Released) Forward(Thread, Routes, item);
  Released.clear();
}

uint64_t DrainQueues(TPacketThreadContext& Thread, TPacketRoutes& Routes, uint32_t RunCounter, TReleasedFrames& Released) {
  TCoreRuleList& rules = Thread.Engine().Rules();
  const bool receivedFirst = (RunCounter & 1) != 0;
  uint64_t total = 0;
  {
    TLockGuard<TCoreRuleList> guard(rules);
    for (;;) {
      uint64_t sent = 0;
      for (int32_t i = 0; i < rules.Count(); ++i) {
        TCoreRuleItem& rule = *rules.Items(i);
        rule.PreparePass(DequeuePassBudget);
        rule.VisitQueuedStreams([&](TCoreRuleStreamItem& stream) {
          DrainQueue(Thread, Routes, rule, stream, receivedFirst, sent, Released);
          DrainQueue(Thread, Routes, rule, stream, !receivedFirst, sent, Released);
        });
      }
      total += sent;
      if (sent == 0) break;
    }
  }
  ForwardReleased(Thread, Routes, Released);
  return total;
}

TDequeueThread::TDequeueThread(TEngineContext& Engine, TPacketRoutes& Routes)
    : TWaitableThread(Engine.Logger()), FEngine(Engine), FRoutes(Routes), FThread(Engine) {
  Start();
}

// Stops the thread here, while FThread and FReleased, which Execute uses, still exist.
TDequeueThread::~TDequeueThread() { Stop(); }

void TDequeueThread::Execute() {
  Platform::Event& tokens = FEngine.Rules().NewTokensAdded();
  while (!Terminated()) {
    const int signalled = WaitForObjects({&tokens, &StopEvent()}, Platform::Event::Infinite);
    if (signalled == 0) {
      const uint32_t run = FRuns.load(std::memory_order_relaxed);
      DrainQueues(FThread, FRoutes, run, FReleased);
      // Stored after the forwarding, so the count covers finished runs only. Only this thread
      // writes it, so a plain load and store suffice. The first run gets 0 and starts with the
      // send queues, the second gets 1 and starts with the receive queues.
      FRuns.store(run + 1, std::memory_order_relaxed);
    } else if (signalled == 1) {
      return;
    } else {
      throw Common::EHardException(
          General::Format("Error while waiting for object (%x)", static_cast<unsigned>(signalled)));
    }
  }
}

}  // namespace Core
