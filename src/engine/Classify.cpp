#include "engine/Classify.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "core/Lock.h"
#include "core/Thread.h"
#include "engine/Context.h"
#include "engine/Rules.h"
#include "engine/Shaping.h"

namespace Core {

using Platform::INTERMEDIATE_BUFFER;

namespace {

// Connections of a stream are tracked for the live-usage view while a console asked for it within
// this many seconds.
constexpr uint32_t LiveUsageWindow = 60;

bool IsLocalAddress(TEngineContext& Engine, const General::TIPAddr& Addr) {
  TCoreLocalAddrList& local = Engine.LocalAddrs();
  TLockGuard<TCoreLocalAddrList> guard(local);
  return std::find(local.begin(), local.end(), Addr) != local.end();
}

// Learns host names from the frame while some rule or group names a domain. Runs before the
// rule-list lock is taken; a name that changes may change earlier answers of the match cache.
// A name that finds no memory is not learnt; the frame goes on all the same.
void LearnHostNames(TEngineContext& Engine, const TParsedFrame& Frame, const INTERMEDIATE_BUFFER& Buffer) noexcept {
  if ((Frame.Flags & PF_TRANSPORT) == 0) return;
  if (!Engine.Rules().HasDomainNameRules() && !Engine.Groups().HasDomainNameEntries()) return;
  bool changed = false;
  try {
    changed = Engine.HostNames().LearnFromFrame(Frame, Buffer, Engine.Tick());
  } catch (...) {
    changed = true;  // some names may have been stored before the failure
  }
  if (changed) Engine.AddressVerdictsChanged();
}

// A reply this machine sends on a connection a mapping took over goes out from the address and port
// the client contacted; the rules then see it as the client will.
void ReverseMapping(TEngineContext& Engine, TParsedFrame& Frame, INTERMEDIATE_BUFFER& Buffer) {
  if (Buffer.Direction == Platform::DirectionSent) Engine.Mappings().ReverseSent(Frame, Buffer);
}

uint32_t FrameSize(const INTERMEDIATE_BUFFER& Buffer) {
  return std::min<uint32_t>(Buffer.Length, Platform::MaxFrameSize);
}

// The rule, the stream and the token or queue decision; the caller holds the rule-list lock, shared
// will do, and keeps frame locks (THeldFrameLock). Sets RuleID to the matched rule's ID.
TFrameFate Decide(TPacketThreadContext& Thread, const TFrameOrigin& Origin, const TParsedFrame& Frame,
                  const INTERMEDIATE_BUFFER& Buffer, uint32_t& RuleID) {
  TEngineContext& engine = Thread.Engine();
  TCoreRuleList& rules = engine.Rules();

  TCoreRuleStreamItem* stream = nullptr;
  const int32_t index = rules.FindRule(Thread, Frame, Buffer, stream);
  if (index < 0 || stream == nullptr) return TFrameFate::ffNoRule;
  TCoreRuleItem& rule = *rules.Items(index);
  RuleID = rule.ID();

  const Common::TRuleRateValue& rate = stream->RateInForce();
  const bool commandPort = IsCommandPortFrame(engine, Frame);
  if (rate.IsBlocked() && !commandPort) return TFrameFate::ffBlocked;
  // Other packet threads may count, shape or queue on the rule's streams at the same time.
  Thread.HoldFrameLock(rule);

  const uint32_t size = FrameSize(Buffer);
  const int32_t effective = EffectiveSize(engine, rule, size);
  const bool received = Buffer.Direction == Platform::DirectionReceived;
  const bool ports = (Frame.Flags & PF_TRANSPORT) != 0;
  const uint32_t now = engine.Tick();
  const bool penalties = stream->HasPenalties();

  if (ports && !penalties && now - engine.LastLiveUsageRequest() < LiveUsageWindow)
    stream->ConnTrack().Track(Frame, size, now);

  const TCoreSettings& settings = engine.Settings();
  if (rate.IsUnlimited() || commandPort || (settings.DontQueueACK() && IsSmallAck(size, Frame))) {
    if (received)
      stream->CountRecv(size);
    else
      stream->CountSend(size);
    return TFrameFate::ffPassed;
  }

  double ratio = 1.0;
  if (ports) {
    if (penalties) stream->GetPenaltyRatio(size, Frame, now, ratio);
    if (stream->HasWideThrottle()) stream->ApplyWideThrottle(Thread, Frame, Buffer, ratio);
    if (std::fabs(ratio) <= ZeroRatio) return TFrameFate::ffZeroRatio;
  }

  if (received && stream->RecvQueue().Empty() && stream->HasRecvTokensFor(effective, ratio)) {
    stream->CountRecv(size);
    stream->ConsumeRecvTokens(TokenCost(effective, ratio));
    return TFrameFate::ffTokens;
  }
  if (!received && stream->SendQueue().Empty() && stream->HasSendTokensFor(effective, ratio)) {
    stream->CountSend(size);
    stream->ConsumeSendTokens(TokenCost(effective, ratio));
    return TFrameFate::ffTokens;
  }

  TCoreRuleQueueItem item;
  item.Buffer = Buffer;
  item.AdapterHandle = Origin.AdapterHandle;
  item.Ratio = ratio;
  item.AdapterID = Origin.AdapterID;
  item.RuleID = RuleID;
  item.AdapterMAC = Origin.AdapterMAC;
  item.Reinjected = Origin.Reinjected;
  const int32_t maxQueueSize = settings.MaxQueueSize();
  const bool queued = received ? stream->QueueRecvFrame(item, maxQueueSize) : stream->QueueSendFrame(item, maxQueueSize);
  return queued ? TFrameFate::ffQueued : TFrameFate::ffQueueFull;
}

}  // namespace

bool IsCommandPortFrame(TEngineContext& Engine, const TParsedFrame& Frame) {
  const uint16_t port = Engine.CommandPort();
  if (port == 0 || (Frame.Flags & PF_TRANSPORT) == 0 || Frame.Protocol != ProtocolTCP) return false;
  if (Frame.Direction == Platform::DirectionReceived) return Frame.DstPort == port && IsLocalAddress(Engine, Frame.DstAddr);
  return Frame.SrcPort == port && IsLocalAddress(Engine, Frame.SrcAddr);
}

bool IsSmallAck(uint32_t Size, const TParsedFrame& Frame) {
  if ((Frame.Flags & PF_TRANSPORT) == 0 || Frame.Protocol != ProtocolTCP || (Frame.TCPFlags & TCPFlagACK) == 0)
    return false;
  if (Frame.EtherType == EtherTypeIPv4) return Size >= 54 && Size <= 74;
  if (Frame.EtherType == EtherTypeIPv6) return Size >= 74 && Size <= 94;
  return false;
}

int32_t EffectiveSize(const TEngineContext& Engine, const TCoreRuleItem& Rule, uint32_t Size) {
  const int32_t size = static_cast<int32_t>(std::min<uint32_t>(Size, Platform::MaxFrameSize));
  if (!Rule.FloodPenalty()) return size;
  const TCoreSettings& settings = Engine.Settings();
  const int32_t threshold = settings.FloodThreshold();
  const int32_t padding = settings.FloodPadding();
  constexpr int32_t whole = static_cast<int32_t>(Platform::MaxFrameSize);
  if (threshold < 1 || threshold > whole || padding < 1 || padding > whole || size > threshold) return size;
  return std::min(size + padding, whole);
}

TFrameFate ClassifyFrame(TPacketThreadContext& Thread, TPacketRoutes& Routes, const TFrameOrigin& Origin,
                         INTERMEDIATE_BUFFER& Buffer) noexcept {
  TFrameFate fate = TFrameFate::ffFailed;
  uint32_t ruleID = 0;
  try {
    TParsedFrame frame;
    Thread.Counters().Count(ParseFrame(frame, Buffer));
    LearnHostNames(Thread.Engine(), frame, Buffer);
    ReverseMapping(Thread.Engine(), frame, Buffer);
    frame.AdapterID = Origin.AdapterID;
    TSharedLockGuard<TCoreRuleList> guard(Thread.Engine().Rules());
    THeldFrameLock held(Thread);
    fate = Decide(Thread, Origin, frame, Buffer, ruleID);
  } catch (...) {
    ReportFrameFailure(Thread);
    fate = TFrameFate::ffFailed;
  }
  Thread.Fates().Count(fate);
  if (fate == TFrameFate::ffNoRule || fate == TFrameFate::ffPassed || fate == TFrameFate::ffTokens)
    ForwardFrame(Thread, Routes, Origin, ruleID, Buffer);
  return fate;
}

void ClassifyBatch(TPacketThreadContext& Thread, TPacketRoutes& Routes, const TFrameOrigin& Origin,
                   INTERMEDIATE_BUFFER* Buffers, uint32_t Count) noexcept {
  struct TDecision {
    TParsedFrame Frame;
    uint32_t RuleID;
    TFrameFate Fate;
  };
  std::array<TDecision, Platform::MaxPacketBatch> decisions;
  Count = std::min<uint32_t>(Count, Platform::MaxPacketBatch);
  for (uint32_t i = 0; i < Count; ++i) {
    TDecision& d = decisions[i];
    Thread.Counters().Count(ParseFrame(d.Frame, Buffers[i]));
    d.Frame.AdapterID = Origin.AdapterID;
    d.RuleID = 0;
    LearnHostNames(Thread.Engine(), d.Frame, Buffers[i]);
    try {
      ReverseMapping(Thread.Engine(), d.Frame, Buffers[i]);
    } catch (...) {
      ReportFrameFailure(Thread);
    }
  }
  {
    // Shared: the packet threads of other adapters decide at the same time.
    TCoreRuleList& rules = Thread.Engine().Rules();
    TSharedLockGuard<TCoreRuleList> guard(rules);
    THeldFrameLock held(Thread);
    for (uint32_t i = 0; i < Count; ++i) {
      TDecision& d = decisions[i];
      try {
        d.Fate = Decide(Thread, Origin, d.Frame, Buffers[i], d.RuleID);
      } catch (...) {
        ReportFrameFailure(Thread);
        d.Fate = TFrameFate::ffFailed;
      }
    }
  }
  struct TSends {
    explicit TSends(TPacketRoutes& routes) : Routes(routes) { Routes.BeginSends(); }
    ~TSends() { Routes.EndSends(); }
    TPacketRoutes& Routes;
  } sends(Routes);
  for (uint32_t i = 0; i < Count; ++i) {
    const TFrameFate fate = decisions[i].Fate;
    Thread.Fates().Count(fate);
    if (fate == TFrameFate::ffNoRule || fate == TFrameFate::ffPassed || fate == TFrameFate::ffTokens)
      ForwardFrame(Thread, Routes, Origin, decisions[i].RuleID, Buffers[i]);
  }
}

void ForwardFrame(TPacketThreadContext& Thread, TPacketRoutes& Routes, const TFrameOrigin& Origin, uint32_t RuleID,
                  INTERMEDIATE_BUFFER& Buffer) noexcept {
  try {
    if (!Origin.Reinjected) Thread.Engine().Mappings().MapReceived(Origin.AdapterMAC, RuleID, Buffer);
    uint32_t partner = 0;
    if (Origin.Reinjected || Buffer.Direction != Platform::DirectionReceived ||
        !Routes.FindBridgePartner(Origin.AdapterID, partner)) {
      Routes.Send(Origin.AdapterHandle, Buffer);
      return;
    }
    const uint8_t* destination = Buffer.Buffer;
    const bool whole = Buffer.Length >= sizeof(General::THWAddr);
    if (whole && std::memcmp(destination, Origin.AdapterMAC.Bytes, sizeof(Origin.AdapterMAC.Bytes)) == 0) {
      Routes.Send(Origin.AdapterHandle, Buffer);
      return;
    }
    // Broadcast and multicast (the group bit of the first byte) reach this machine as well as the
    // partner's side: IPv6 neighbour discovery, mDNS and the like need both.
    if (whole && (destination[0] & 1) != 0) Routes.Send(Origin.AdapterHandle, Buffer);
    Platform::TAdapterHandle partnerHandle = 0;
    if (!Routes.AdapterHandle(partner, partnerHandle)) return;
    Buffer.Direction = Platform::DirectionSent;
    Buffer.NdisFlags |= Platform::NdisFlagReinjected;
    TFrameOrigin across;
    across.AdapterHandle = partnerHandle;
    across.AdapterID = partner;
    across.Reinjected = true;
    ClassifyFrame(Thread, Routes, across, Buffer);
  } catch (...) {
    ReportFrameFailure(Thread);
  }
}

void ReportFrameFailure(TPacketThreadContext& Thread) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      ++Thread.Counters().NoMemory;
      if (Thread.FirstFailureOfKind("out of memory"))
        Thread.Engine().Log("A frame was dropped: out of memory while classifying it (further such frames are only counted)",
                            Common::TLogItemSeverity::isError);
    } catch (const std::exception& e) {
      ++Thread.Counters().Failed;
      const std::string kind = ExceptionClassName(e);
      if (Thread.FirstFailureOfKind(kind))
        Thread.Engine().Log("A frame was dropped: " + kind + " " + e.what() +
                                " while classifying it (further such failures are only counted)",
                            Common::TLogItemSeverity::isError);
    } catch (...) {
      ++Thread.Counters().Failed;
      if (Thread.FirstFailureOfKind("unknown"))
        Thread.Engine().Log("A frame was dropped: an unknown failure while classifying it (further such failures are only counted)",
                            Common::TLogItemSeverity::isError);
    }
  } catch (...) {
    // Logging itself failed (out of memory): the frame is counted, nothing more can be done.
  }
}

}  // namespace Core
