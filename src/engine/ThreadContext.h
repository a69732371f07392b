#pragma once
// What one packet thread owns besides the engine's shared parts: the inspection library's detection
// module (scratch state for one packet at a time) and, as the packet path grows, the thread's own
// counters and scratch space. Matching and inspection are handed the context of the thread they run
// on and reach the engine's shared parts through it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "engine/DPI.h"
#include "engine/Match.h"

namespace Core {

class TCoreRuleItem;
class TEngineContext;

// What became of a frame the classifier or the dequeue thread handled.
enum class TFrameFate : uint8_t {
  ffNoRule,     // no rule matched: passed, not counted
  ffBlocked,    // the rule's rate in force is blocked: dropped, not counted
  ffPassed,     // counted and passed without shaping (unlimited, command server, small ACK)
  ffTokens,     // counted and passed on the stream's tokens
  ffQueued,     // queued until the stream has tokens
  ffQueueFull,  // dropped: the stream's queue was full (or could not grow)
  ffZeroRatio,  // dropped: penalties or the wide throttle left it no share of the rate
  ffFailed,     // dropped: classifying it failed (counted in Counters().Failed or NoMemory as well)
  ffReleased,   // released from a queue by the dequeue thread, counted and passed
  ffDiscarded,  // taken out of a queue unsent: its rule's rate became blocked after it was queued
};
constexpr size_t FrameFateCount = static_cast<size_t>(TFrameFate::ffDiscarded) + 1;

// Frames by fate; written only by the thread that owns them, like TFrameCounters.
struct TFrameFates {
  std::array<uint64_t, FrameFateCount> Counts{};
  void Count(TFrameFate Fate) noexcept { ++Counts[static_cast<size_t>(Fate)]; }
  uint64_t Of(TFrameFate Fate) const noexcept { return Counts[static_cast<size_t>(Fate)]; }
};

class TPacketThreadContext {
public:
  // Takes a detection module of its own when the engine inspects; raises Common::EHardException
  // when the library cannot make one. The engine outlives the context.
  explicit TPacketThreadContext(TEngineContext& Engine);
  ~TPacketThreadContext();
  TPacketThreadContext(const TPacketThreadContext&) = delete;
  TPacketThreadContext& operator=(const TPacketThreadContext&) = delete;

  TEngineContext& Engine() const { return FEngine; }
  // nullptr when the engine has no inspection (and only then).
  TDPIThreadModule* DPIModule() const { return FDPIModule.get(); }

  // The thread's tallies: what the parser made of its frames, and the frames matching could not
  // finish. Written only by this thread; whoever logs them takes a copy the thread hands over.
  TFrameCounters& Counters() { return FCounters; }
  const TFrameCounters& Counters() const { return FCounters; }
  TFrameFates& Fates() { return FFates; }
  const TFrameFates& Fates() const { return FFates; }

  // The thread's copies of the rule search's answers.
  TThreadRuleCache& RuleAnswers() { return FRuleAnswers; }

  // While the thread classifies (THeldFrameLock), it keeps the frame lock of the last rule it
  // needed until it needs another rule's or the classifying ends: the frames of a batch mostly go
  // to one rule. It never holds two, so threads cannot wait for each other round a circle.
  bool KeepsFrameLocks() const { return FKeepFrameLocks; }
  // Holds Rule's frame lock, letting go of the one held before (keeping mode only).
  void HoldFrameLock(TCoreRuleItem& Rule);
  void ReleaseFrameLock() noexcept;

  // True the first time a failure of the kind is reported on this thread: a kind is logged once,
  // then only counted, so a stream of bad frames cannot flood the event log.
  bool FirstFailureOfKind(const std::string& Kind) { return FLoggedFailures.insert(Kind).second; }

private:
  TEngineContext& FEngine;
  std::unique_ptr<TDPIThreadModule> FDPIModule;
  TFrameCounters FCounters;
  TFrameFates FFates;
  std::set<std::string> FLoggedFailures;
  TThreadRuleCache FRuleAnswers;
  bool FKeepFrameLocks = false;
  TCoreRuleItem* FHeldRule = nullptr;
  friend class THeldFrameLock;
};

// Keeping mode for a scope in which the thread classifies under the rule-list lock held shared;
// ends before that lock is let go.
class THeldFrameLock {
public:
  explicit THeldFrameLock(TPacketThreadContext& Thread) : FThread(Thread), FWas(Thread.FKeepFrameLocks) {
    Thread.FKeepFrameLocks = true;
  }
  ~THeldFrameLock() {
    if (FWas) return;
    FThread.ReleaseFrameLock();
    FThread.FKeepFrameLocks = false;
  }
  THeldFrameLock(const THeldFrameLock&) = delete;
  THeldFrameLock& operator=(const THeldFrameLock&) = delete;

private:
  TPacketThreadContext& FThread;
  const bool FWas;
};

}  // namespace Core
