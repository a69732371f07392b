#pragma once
// The fate of every frame the packet threads read: ClassifyFrame parses it, finds its rule and
// stream, and drops it, passes it at once, passes it on its stream's tokens or queues it for the
// dequeue thread; ForwardFrame carries a frame that passes across a bridge or hands it to the
// senders. The dequeue thread forwards the frames it releases the same way.
//
// Nothing a frame carries stops the engine: a failure while one frame is classified is counted in
// the thread's context, logged once per kind, and only that frame is dropped.

#include <cstdint>
#include <string>

#include "engine/Frame.h"
#include "engine/Streams.h"
#include "engine/ThreadContext.h"
#include "platform/PacketDriver.h"
#include "platform/ThreadMessages.h"

namespace Core {

class TEngineContext;
class TCoreRuleItem;

// Where a frame comes from, as the classifier and a queued frame keep it.
struct TFrameOrigin {
  Platform::TAdapterHandle AdapterHandle = 0;
  uint32_t AdapterID = 0;
  // The adapter's own MAC; all zero for a re-injected frame.
  General::THWAddr AdapterMAC{};
  // The frame came across a bridge from the partner adapter and is now sent out of this one.
  bool Reinjected = false;
};

// An adapter as its packet thread serves it.
struct TPacketAdapter {
  std::string Name;
  Platform::TAdapterHandle Handle = 0;
  uint32_t ID = 0;
  General::THWAddr MAC{};
};

// What the packet path needs of the adapters, the bridges and the senders. The engine's adapter
// and bridge lists provide it; tests put adapters and bridges of their own behind it.
class TPacketRoutes {
public:
  virtual ~TPacketRoutes() = default;
  // Queues the frame for its adapter: received frames go up this machine's stack, every other frame
  // out of the adapter. False when it was dropped.
  virtual bool Send(Platform::TAdapterHandle Handle, const Platform::INTERMEDIATE_BUFFER& Buffer) = 0;
  // As Send, for a packet thread: where the frame's way out is idle, the frame may be handed to the
  // driver from the calling thread at once, never ahead of a frame queued before it.
  virtual bool SendAtOnce(Platform::TAdapterHandle Handle, const Platform::INTERMEDIATE_BUFFER& Buffer) {
    return Send(Handle, Buffer);
  }
  // Bracket the sends of one batch: the senders may wake their threads once for the batch, at
  // EndSends, rather than frame by frame. Every BeginSends is followed by an EndSends.
  virtual void BeginSends() {}
  virtual void EndSends() {}
  // The adapter ID on the other side of a bridge that names AdapterID; false when none does.
  virtual bool FindBridgePartner(uint32_t AdapterID, uint32_t& PartnerID) = 0;
  // The driver handle of the adapter whose packet thread runs under the ID; false when no thread
  // serves it (a frame for it is then dropped).
  virtual bool AdapterHandle(uint32_t AdapterID, Platform::TAdapterHandle& Handle) = 0;
  // A packet thread starts serving the adapter: frames for it may be sent from now on, and a change
  // of the bridges is posted to Messages (BridgesChangedMessage). An entry for the same adapter ID is
  // replaced. Raises when the adapter's senders cannot be made.
  virtual void RegisterAdapterThread(const TPacketAdapter& Adapter, Platform::ThreadMessageQueue& Messages) = 0;
  // The adapter's thread is gone: its entry and its senders go too (frames still queued for them
  // are discarded).
  virtual void UnregisterAdapterThread(const TPacketAdapter& Adapter) = 0;
};


// A TCP frame of this machine's own command server: received on the command port at one of this
// machine's addresses, or sent from the command port at one of them. Such frames pass blocked rules
// and shaping so the console can always reach the engine; a frame that merely uses the port number
// on some other host's connection does not. False while there is no command port.
bool IsCommandPortFrame(TEngineContext& Engine, const TParsedFrame& Frame);

// An IPv4 TCP frame of 54 to 74 bytes, or an IPv6 one of 74 to 94 bytes, with ACK set: passed at once
// when the settings' DontQueueACK is on, since holding acknowledgements back slows the other
// direction down.
bool IsSmallAck(uint32_t Size, const TParsedFrame& Frame);

// The bytes a frame of Size costs in tokens under the rule: padded by the settings' FloodPadding (up
// to a whole frame) when the rule has a flood penalty and the frame is no larger than FloodThreshold,
// so floods of small frames cost as much as they burden the line. Both settings must lie in 1..1514.
int32_t EffectiveSize(const TEngineContext& Engine, const TCoreRuleItem& Rule, uint32_t Size);

// Classifies the frame in Buffer and carries its fate out, forwarding it when it passes. The caller
// does not hold the rule-list lock or holds it exclusively (the dequeue thread re-injecting a
// frame); it is taken shared. Never raises. Counts the fate in Thread.Fates().
TFrameFate ClassifyFrame(TPacketThreadContext& Thread, TPacketRoutes& Routes, const TFrameOrigin& Origin,
                         Platform::INTERMEDIATE_BUFFER& Buffer) noexcept;

// Classifies a batch of frames of one adapter as the packet thread reads them, with the fates and
// the forwarding ClassifyFrame gives each, in order: all of them are parsed first, their rules,
// streams and token or queue decisions made under one shared hold of the rule-list lock, and the
// frames that pass forwarded after it is let go. The packet threads of several adapters hold it
// at once; each rule's FrameLock keeps them apart only on the streams of one rule, taken once for
// a run of frames of that rule.
// Count is at most Platform::MaxPacketBatch. Never raises.
void ClassifyBatch(TPacketThreadContext& Thread, TPacketRoutes& Routes, const TFrameOrigin& Origin,
                   Platform::INTERMEDIATE_BUFFER* Buffers, uint32_t Count) noexcept;

// Sends a frame that passed (or was released) on: a re-injected frame straight to its adapter's
// senders; a received frame on a bridged adapter up the stack when it is addressed to the adapter,
// to the partner (classified there as a frame sent on it) when it is addressed elsewhere, and to both
// when it is a group-address frame (broadcast, multicast, IPv6 neighbour discovery); every other
// frame to its adapter's senders. RuleID is the rule the frame matched (0: none). May change the
// buffer's direction and flags. Never raises.
void ForwardFrame(TPacketThreadContext& Thread, TPacketRoutes& Routes, const TFrameOrigin& Origin, uint32_t RuleID,
                  Platform::INTERMEDIATE_BUFFER& Buffer) noexcept;

// Counts a failure while classifying or forwarding a frame in the thread's counters and logs it the
// first time its kind (the exception's class) comes up on the thread. Call from a catch block.
void ReportFrameFailure(TPacketThreadContext& Thread) noexcept;

}  // namespace Core
