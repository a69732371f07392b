#pragma once
// A rule's streams: one counted party of a rule each (the rule's traffic with one tracked IP or MAC
// address, or all of it for a rule without tracking). A stream carries lifetime byte counters, the
// bytes not yet written to the database, per-second rate samples for the live views, a per-minute
// ring for minute quotas, its connection table and the shaping state the token buckets work on.
//
// Everything here runs under the rule-list lock; counting and sampling are plain additions so that
// the packet threads and the token timer can do them for every frame and every tick.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Remoting.h"
#include "common/Rule.h"
#include "engine/ConnTrack.h"
#include "engine/Frame.h"
#include "general/IPUtil.h"
#include "platform/PacketDriver.h"

namespace Core {

class TCoreRuleItem;

// The rate history of one direction of an engine stream. Besides the 30 samples it keeps the
// bytes counted since the last reset and the total at the last per-second roll, so that a roll
// turns the difference into the newest sample.
class TCoreRealTimeSamples : public Common::TCommonRealTimeSamples {
public:
  // The running fields first, then the samples.
  void Reset() override;

  void Count(int64_t bytes) { FRunningTotal += bytes; }
  // The per-second step: from the second roll on, the samples move one place towards the oldest
  // and the newest becomes the bytes counted since the roll before; the first roll after a reset
  // only takes the baseline.
  void Roll();
  // Bytes were counted since the last roll, and that roll was not the first sight of traffic.
  bool ActiveSinceLastRoll() const { return FLastRollTotal != 0 && FLastRollTotal != FRunningTotal; }

  int64_t RunningTotal() const { return FRunningTotal; }
  int64_t LastRollTotal() const { return FLastRollTotal; }
  int32_t RollCount() const { return FRollCount; }

private:
  int64_t FRunningTotal = 0;
  int64_t FLastRollTotal = 0;
  int32_t FRollCount = 0;
};

// One frame held back until its stream has tokens for it, copied by value into the queue.
struct TCoreRuleQueueItem {
  // First, so the frame goes back to the driver unchanged.
  Platform::INTERMEDIATE_BUFFER Buffer;
  Platform::TAdapterHandle AdapterHandle;
  double Ratio;
  uint32_t AdapterID;
  int32_t RuleIndex;
  // All zero for a re-injected frame.
  General::THWAddr AdapterMAC;
  bool Reinjected;
};

// A first-in first-out queue of records held by value in one ring buffer, which grows by doubling
// and never shrinks: once a queue has reached its working size, queueing allocates nothing.
template <class T>
class TCoreRecordQueue {
public:
  int32_t Count() const { return static_cast<int32_t>(FCount); }
  bool Empty() const { return FCount == 0; }

  void Push(const T& item) {
    if (FCount == FItems.size()) Grow();
    FItems[(FHead + FCount) % FItems.size()] = item;
    ++FCount;
  }
  // The oldest record; the queue must not be empty.
  T& Front() { return FItems[FHead]; }
  const T& Front() const { return FItems[FHead]; }
  // Drops the oldest record; nothing when the queue is empty.
  void Pop() {
    if (FCount == 0) return;
    FHead = (FHead + 1) % FItems.size();
    --FCount;
  }
  void Clear() {
    FHead = 0;
    FCount = 0;
  }

private:
  void Grow() {
    std::vector<T> grown(FItems.empty() ? 4 : FItems.size() * 2);
    for (size_t i = 0; i < FCount; ++i) grown[i] = FItems[(FHead + i) % FItems.size()];
    FItems.swap(grown);
    FHead = 0;
  }

  std::vector<T> FItems;
  size_t FHead = 0;
  size_t FCount = 0;
};

using TCoreRuleQueue = TCoreRecordQueue<TCoreRuleQueueItem>;

class TCoreRuleStreamItem : public Common::TCommonRuleStreamItem {
public:
  static constexpr int32_t RingSize = 60;
  using TMinuteRing = std::array<int64_t, RingSize>;

  TCoreRuleStreamItem();
  explicit TCoreRuleStreamItem(const General::TIPAddr& addr);
  explicit TCoreRuleStreamItem(const General::THWAddr& addr);

  // The key of a rule's shared stream (address 0.0.0.0), computed once.
  static uint32_t SharedStreamKey();

  TCoreRuleItem* Owner() const { return FOwner; }
  // Takes the rule as owner and its rate as the stream's own.
  void SetOwner(TCoreRuleItem* rule);

  // ---- counting ----

  // N bytes of a received or sent frame (its real length).
  void CountRecv(uint32_t n) {
    FRecvBytes += n;
    FPendingRecv += n;
    CoreRecvSamples().Count(n);
  }
  void CountSend(uint32_t n) {
    FSendBytes += n;
    FPendingSend += n;
    CoreSendSamples().Count(n);
  }
  // The per-second step of the token refill: LastActive becomes today when either direction carried
  // bytes in two consecutive seconds, then both sample sets roll.
  void RollSamples();

  // Bytes counted since the last flush.
  int64_t PendingRecv() const { return FPendingRecv; }
  int64_t PendingSend() const { return FPendingSend; }
  // The minute-ring step (streams of quota rules only), then both pending counters are cleared.
  void ResetPending();
  // ResetPending, then the counters, samples and SinceDate start afresh.
  void Reset() override;

  // Bytes per flushed minute, newest first; slot 0 belongs to RingMinute.
  int32_t RingMinute() const { return FRingMinute; }
  const TMinuteRing& RecvRing() const { return FRecvRing; }
  const TMinuteRing& SendRing() const { return FSendRing; }

  TCoreRealTimeSamples& CoreRecvSamples() { return static_cast<TCoreRealTimeSamples&>(*FRecvSamples); }
  TCoreRealTimeSamples& CoreSendSamples() { return static_cast<TCoreRealTimeSamples&>(*FSendSamples); }

  TCoreRuleConnTrackCache& ConnTrack() { return FConnTrack; }

  // ---- host names ----

  // Stores the name and the timer tick of this lookup.
  void SetHostName(const std::string& name);
  // Whether the resolver should look the address up (again): never for a MAC stream or the shared
  // stream; otherwise when it never was, or a day has passed since a lookup that found a name, or
  // an hour since one that found none.
  bool NeedsHostNameLookup() const;
  uint32_t LastNameLookup() const { return FLastNameLookup; }

  // ---- shaping state (the token buckets fill and drain these under the rule-list lock) ----

  int32_t& RecvBucket() { return FRecvBucket; }
  int32_t& SendBucket() { return FSendBucket; }
  int32_t& CombinedBucket() { return FCombinedBucket; }
  int32_t& SendPassBudget() { return FSendPassBudget; }
  int32_t& RecvPassBudget() { return FRecvPassBudget; }
  // Milliseconds of timer periods since the last per-second roll.
  int32_t& TickTime() { return FTickTime; }
  // Timer tick at which the wide throttle last triggered; 0 = never.
  uint32_t& ThrottleStart() { return FThrottleStart; }
  TCoreRuleQueue& RecvQueue() { return FRecvQueue; }
  TCoreRuleQueue& SendQueue() { return FSendQueue; }

  // ---- token buckets and spending (Shaping.cpp; the caller holds the rule-list lock) ----

  // The rate the stream is shaped at: its own (set by the quota step) for a quota rule, the rule's
  // otherwise.
  const Common::TRuleRateValue& RateInForce() const;
  // One period of the token timer: the buckets gain the period's share of the rate in force (an
  // unlimited, blocked or suspended rate leaves them alone), and the samples roll once a second.
  void RefillTokens(int32_t Millis);
  // Adds the current period's tokens of Rate to Bucket, up to the rate's cap.
  void AddTokens(int32_t& Bucket, int32_t Rate, int32_t Millis);
  // The tokens received or sent frames spend: the combined bucket when the rule is Combined.
  int32_t GetRecvTokens() const;
  int32_t GetSendTokens() const;
  // Whether a frame of effective Size bytes at Ratio may pass on the direction's tokens now: the
  // tokens cover it, or the bucket is full (a frame dearer than the bucket can ever hold then
  // passes and leaves the bucket in debt). It then costs TokenCost(Size, Ratio).
  bool HasRecvTokensFor(int32_t Size, double Ratio) const;
  bool HasSendTokensFor(int32_t Size, double Ratio) const;
  // Spend N tokens when the rate in force is positive, nothing otherwise; the bucket may go into
  // debt.
  void ConsumeRecvTokens(int32_t N);
  void ConsumeSendTokens(int32_t N);
  // Any of the rule's time, size or connection penalties is enabled.
  bool HasPenalties() const;
  // Counts FrameSize on the connection of ConnKey (starting its entry when there is none) and sets
  // Ratio to the connection's penalty ratio.
  void GetPenaltyRatio(uint32_t FrameSize, uint32_t ConnKey, double& Ratio);
  // The rule has a wide throttle (its category mask is not 0).
  bool HasWideThrottle() const;
  // A frame of one of the throttle's categories (re)starts the throttle; while it runs, Ratio is
  // limited to the throttle's reduction (a bonus is kept).
  void ApplyWideThrottle(const TParsedFrame& Frame, const Platform::INTERMEDIATE_BUFFER& Buffer, double& Ratio);
  // Bytes the dequeue thread may still release in its current pass.
  int32_t GetRecvPassBudget() const { return FRecvPassBudget; }
  int32_t GetSendPassBudget() const { return FSendPassBudget; }
  void SpendRecvPassBudget(int32_t N);
  void SpendSendPassBudget(int32_t N);

protected:
  TCoreRuleItem* FOwner = nullptr;
  // Shaping state.
  TCoreRuleQueue FRecvQueue;
  TCoreRuleQueue FSendQueue;
  int32_t FRecvBucket = 0;
  int32_t FSendBucket = 0;
  int32_t FCombinedBucket = 0;
  int32_t FSendPassBudget = 0;
  int32_t FRecvPassBudget = 0;
  int32_t FTickTime = 0;
  uint32_t FThrottleStart = 0;
  // Counting.
  int32_t FRingMinute = 0;
  int64_t FPendingRecv = 0;
  int64_t FPendingSend = 0;
  TMinuteRing FRecvRing{};
  TMinuteRing FSendRing{};
  TCoreRuleConnTrackCache FConnTrack;
  uint32_t FLastNameLookup = 0;
};

// A rule's streams keyed by the hash of their address; owned by the rule, which it names as the
// owner of every stream it creates from XML.
class TCoreRuleStreamList : public Common::TRemotableAssocList<TCoreRuleStreamItem> {
public:
  explicit TCoreRuleStreamList(TCoreRuleItem* owner) : FOwner(owner) {}

  TCoreRuleItem* Owner() const { return FOwner; }
  std::unique_ptr<TCoreRuleStreamItem> CreateItem() override;

private:
  TCoreRuleItem* FOwner;
};

// Bytes counted on a stream and not yet written to HOUR_USAGE, as the usage flush carries them from
// the streams (under the rule-list lock) to the database (outside it). A stream that has no row yet
// (its store failed) is named by its rule, kind and address so that the flush can store it first.
struct TCoreUsageRow {
  uint32_t RuleID = 0;
  uint32_t StreamID = 0;
  int64_t Recv = 0;
  int64_t Send = 0;
  // The stream had no row when its bytes were taken; the fields below name it.
  bool NewStream = false;
  uint32_t Key = 0;
  Common::TCommonRuleStreamAddrType AddrType = Common::TCommonRuleStreamAddrType::atIPAddr;
  std::string AddrValue;
};
using TCoreUsageRows = std::vector<TCoreUsageRow>;

}  // namespace Core
