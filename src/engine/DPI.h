#pragma once
// Deep packet inspection: the inspection library looks at the first data frames of every TCP or
// UDP flow until it names the application protocol, the answer is kept per flow, and a frame is
// tested against the traffic categories a rule or a wide throttle asks for.
//
// The library's detection module is scratch state for one packet at a time, so every thread that
// inspects has a module of its own in its packet-thread context (made by the engine when the
// context is built and freed with it); all modules are set up alike, so any of them may carry on
// with a flow another one began.
// The flow table is shared: its lock is held only to find or create a flow, and each flow has a lock
// of its own for the library's work on it, so threads inspecting different flows do not wait for
// each other.

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/FlowTable.h"
#include "core/Lock.h"
#include "engine/Flow.h"
#include "engine/Frame.h"
#include "general/IPUtil.h"
#include "platform/PacketDriver.h"

struct ndpi_detection_module_struct;

namespace Core {

class TCoreTimer;

// The library's detection module of one packet thread, made by TDPIEngine::CreateThreadModule.
class TDPIThreadModule {
public:
  ~TDPIThreadModule();
  TDPIThreadModule(const TDPIThreadModule&) = delete;
  TDPIThreadModule& operator=(const TDPIThreadModule&) = delete;

private:
  friend class TDPIEngine;
  explicit TDPIThreadModule(ndpi_detection_module_struct* module) : FModule(module) {}

  ndpi_detection_module_struct* FModule;
};

// The library's work on one flow. Shared between the flow's table entry and the threads that are
// inspecting a frame of it, so the purge may drop the flow while a thread is still at work.
class TDPIInspection;

// One inspected flow (both directions of a connection) in the inspection engine's flow table.
struct TDPIFlow {
  TFlowUse Use;
  // The answer, copied here once the inspection has finished, so that later frames need nothing else.
  bool Finished = false;
  uint8_t AppProtocol = 0;
  std::shared_ptr<TDPIInspection> Inspection;
};

class TDPIEngine {
public:
  // Data frames of a flow the library sees before it is asked for its best answer.
  static constexpr uint64_t MaxInspectedFrames = 10;
  // Seconds a flow may stay without frames before the purge frees it.
  static constexpr uint32_t FlowTimeOut = 60;
  // Flows held at most. The first frames of a new flow beyond them go uninspected (counted in
  // FullCount) until the purge makes room.
  static constexpr uint32_t DefaultMaxFlows = 1u << 17;
  // Flows the table has room for from the start: the one engine of the process allocates them once
  // rather than moving its flows as a busy link fills the table.
  static constexpr uint32_t InitialFlows = 1u << 14;

  // Bit n = this system's inspection protocol number n.
  using TProtocolSet = std::bitset<256>;

  // What inspection knows of a frame's flow.
  struct TDPIVerdict {
    uint8_t AppProtocol = 0;  // this system's protocol number; 0 = not known (yet)
    // False while a later frame of the same connection may still get another answer: the flow's
    // inspection has not finished, or not begun. True for frames without ports (never inspected)
    // and for flows the library has identified or given up on. A frame too short to inspect gets
    // AppProtocol 0 even in a decided flow; Final then tells whether the flow is decided.
    bool Final = true;
  };

  // Starts the library and builds the translation of its protocols; raises Common::EHardException
  // when the library cannot start. Flow ages count the seconds of Clock (the engine's timer, which
  // outlives the engine); without one the tick stays 0.
  explicit TDPIEngine(const TCoreTimer* Clock = nullptr, uint32_t MaxFlows = DefaultMaxFlows);
  ~TDPIEngine();
  TDPIEngine(const TDPIEngine&) = delete;
  TDPIEngine& operator=(const TDPIEngine&) = delete;

  // TParsedFrame::DPIState bits.
  static constexpr uint8_t DPIStateKnown = 1;  // DPIProtocol and DPIStateFinal hold the frame's verdict
  static constexpr uint8_t DPIStateFinal = 2;

  // The application protocol of the frame's flow, inspecting the frame when the flow is still
  // undecided. Frame is ParseFrame's record of Buffer. Frames without ports, and frames whose
  // payload is too short to be worth inspecting (at most 14 bytes, or 18 on a tagged frame; the
  // whole of a connection's handshake), give 0 and are not given to the library. The verdict is
  // kept in the frame's record, and every later question about the same record gets it without
  // asking the library again; a frame parsed anew (a retransmission, say) is a frame of its own.
  // Never raises on bad input. The library works with Module, the calling thread's own
  // (TPacketThreadContext::DPIModule).
  TDPIVerdict Inspect(TDPIThreadModule& Module, const TParsedFrame& Frame,
                      const Platform::INTERMEDIATE_BUFFER& Buffer) noexcept;
  uint8_t Classify(TDPIThreadModule& Module, const TParsedFrame& Frame,
                   const Platform::INTERMEDIATE_BUFFER& Buffer) noexcept {
    return Inspect(Module, Frame, Buffer).AppProtocol;
  }

  // Whether the frame's protocol is in one of the categories of GroupMask (the DPIMask bits) and
  // is enabled. Final, when given, receives the verdict's Final.
  bool Match(TDPIThreadModule& Module, const TParsedFrame& Frame, const Platform::INTERMEDIATE_BUFFER& Buffer,
             uint32_t GroupMask, bool* Final = nullptr) noexcept;
  // The same test for a protocol number already known.
  bool MatchProtocol(uint8_t AppProtocol, uint32_t GroupMask) const noexcept;

  // The hook the settings call (TCoreSettings.UpdateDPIProtocols) with the protocols to detect: the
  // inspected categories' protocols less those switched off. Every protocol is enabled until the
  // first call. May be called from any thread while frames are being matched.
  void SetEnabledProtocols(const TProtocolSet& Protocols);
  TProtocolSet EnabledProtocols() const;
  // Counts the changes of the enabled protocols, so that whoever keeps an answer drawn from Match
  // can tell it from a stale one. Read it before asking Match: a change that races with the
  // question then shows as a newer count.
  uint32_t EnabledGeneration() const { return FEnabledGeneration.load(std::memory_order_acquire); }

  // A detection module for one packet thread, set up like every other; raises
  // Common::EHardException when the library cannot make one. The first one asked for is the module
  // the engine was started with (starting a module is costly).
  std::unique_ptr<TDPIThreadModule> CreateThreadModule();

  // The timer job: frees the flows that saw no frame for FlowTimeOut seconds of the engine timer.
  void Purge();
  // Bytes one flow takes while it is inspected: its slot (with the free ones the table keeps), its
  // inspection and the library's state.
  static size_t FlowBytes();

  // Flows held, counted under the table's lock.
  int32_t FlowCount();
  // Called (from a packet thread) whenever a new flow finds the table full; set before any frame.
  void SetOnFull(std::function<void()> OnFull) { FOnFull = std::move(OnFull); }

  // New flows that found the table full, or no memory for their inspection.
  uint64_t FullCount() const { return FFlows.FullCount() + FNoMemory.load(std::memory_order_relaxed); }

  // This system's protocol number of the library's protocol ID; 0 for one the category tables do
  // not know.
  uint8_t TranslateProtocol(uint32_t LibraryID) const noexcept {
    return LibraryID < FTranslation.size() ? FTranslation[LibraryID] : 0;
  }
  // This system's number of a flow the library names by a pair (TLS.TikTok): the application's,
  // or, when the tables do not know the application, the master protocol's (SSL). The tables were
  // drawn up when the library named such a flow by its master protocol alone.
  uint8_t TranslateProtocols(uint32_t MasterID, uint32_t AppID) const noexcept {
    const uint8_t app = TranslateProtocol(AppID);
    return app != 0 ? app : TranslateProtocol(MasterID);
  }

private:
  // Inspect without the frame's kept verdict.
  TDPIVerdict InspectFrame(TDPIThreadModule& Module, const TParsedFrame& Frame,
                           const Platform::INTERMEDIATE_BUFFER& Buffer) noexcept;
  // The frame's flow, found or created, and touched; nullptr when there is no room for a new one.
  // Under the table's lock.
  TDPIFlow* FindFlow(const TParsedFrame& Frame) noexcept;
  // Gives the frame to the library unless the flow is decided; takes the inspection's lock.
  void InspectFlow(TDPIThreadModule& Module, TDPIInspection& Inspection, const uint8_t* IPPacket,
                   uint16_t IPLength) noexcept;
  // Whether the flow's answer is final, copied into the flow once it is; under the table's lock.
  static bool RefreshAnswer(TDPIFlow& Flow) noexcept;
  uint64_t ElapsedMs() const;
  bool IsEnabled(uint8_t Protocol) const {
    return (FEnabled[Protocol >> 6].load(std::memory_order_relaxed) >> (Protocol & 63) & 1) != 0;
  }

  uint32_t Tick() const;

  const TCoreTimer* const FClock;
  std::chrono::steady_clock::time_point FStarted;  // the library's clock counts from here
  // Held only to find or create a flow: the library's work on a flow takes the flow's own lock.
  TLockable FFlowLock;
  TFlowTable<TFlowKey, TDPIFlow> FFlows;
  std::atomic<uint64_t> FNoMemory{0};
  std::function<void()> FOnFull;
  std::array<std::atomic<uint64_t>, 4> FEnabled;
  std::array<uint32_t, 256> FCategories{};  // the category bits of each protocol number
  std::atomic<uint32_t> FEnabledGeneration{0};
  // Index: the library's protocol ID; value: our protocol number.
  std::vector<uint8_t> FTranslation;
  // The module the translation was built with, until a thread takes it.
  std::mutex FSpareLock;
  std::unique_ptr<TDPIThreadModule> FSpareModule;
};

}  // namespace Core
