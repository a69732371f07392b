#pragma once
// What one packet thread owns besides the engine's shared parts: the inspection library's detection
// module (scratch state for one packet at a time) and, as the packet path grows, the thread's own
// counters and scratch space. Matching and inspection are handed the context of the thread they run
// on and reach the engine's shared parts through it.

#include <memory>

#include "engine/DPI.h"

namespace Core {

class TEngineContext;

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

private:
  TEngineContext& FEngine;
  std::unique_ptr<TDPIThreadModule> FDPIModule;
  TFrameCounters FCounters;
};

}  // namespace Core
