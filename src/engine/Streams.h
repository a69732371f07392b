#pragma once
// A rule's streams: one counted party of a rule each (the rule's traffic with one tracked IP or MAC
// address, or all of it for a rule without tracking). A stream carries lifetime byte counters, the
// bytes not yet written to the database, per-second rate samples for the live views, a per-minute
// ring for minute quotas, its connection table and the shaping state the token buckets work on.
//
// Everything here runs under the rule-list lock; counting and sampling are plain additions so that
// the packet threads and the token timer can do them for every frame and every tick.

#include <algorithm>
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
  bool SpendsCombined() const;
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
  // Counts FrameSize on the frame's connection (starting its entry when there is none) and sets
  // Ratio to the connection's penalty ratio.
  void GetPenaltyRatio(uint32_t FrameSize, const TParsedFrame& Frame, double& Ratio);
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
  using Base = Common::TRemotableAssocList<TCoreRuleStreamItem>;

public:
  explicit TCoreRuleStreamList(TCoreRuleItem* owner) : FOwner(owner) {}

  TCoreRuleItem* Owner() const { return FOwner; }
  std::unique_ptr<TCoreRuleStreamItem> CreateItem() override;

  // The stream under key, or nullptr: what GetItem gives, for the lookup of every frame's stream.
  //
  // A tracking rule may have thousands of streams, and each frame of a busy gateway asks for another
  // one: a bisection of the keys would take a dozen dependent steps, the last ones through memory
  // the processor no longer has at hand. The keys are hashes, spread evenly over their range, so a
  // directory of where each run of keys with the same leading bits starts in the sorted array leads
  // to the key in one or two steps. The directory is rebuilt on the first lookup after a change; a
  // key it does not lead to is looked for by the bisection all the same, so a directory that missed
  // a change costs time, never a stream.
  TCoreRuleStreamItem* Find(uint32_t key) {
    if (FCount >= DirectoryThreshold && (!FDirectoryStale || RebuildDirectory())) {
      const uint32_t run = key >> FDirectoryShift;
      const int32_t first = FDirectory[run];
      // Bisected all the same, for keys that crowd into one run.
      if (int32_t n = std::min(FDirectory[run + 1], FCount) - first; n > 0) {
        const uint32_t* base = FKeys.data() + first;
        for (; n > 1; n -= n / 2) base = base[n / 2] <= key ? base + n / 2 : base;
        if (*base == key) return FValues[static_cast<size_t>(base - FKeys.data())];
      }
    }
    const int32_t i = IndexOf(key);
    if (i < 0) return nullptr;
    // The directory did not lead there, although it should have.
    FDirectoryStale = true;
    return FValues[i];
  }

  // Takes the key's stream out without freeing it, as the base does.
  std::unique_ptr<TCoreRuleStreamItem> Extract(uint32_t key) {
    FDirectoryStale = true;
    return Base::Extract(key);
  }

protected:
  void Notify(TCoreRuleStreamItem* const& value, General::TCollectionNotification action) override {
    FDirectoryStale = true;
    Base::Notify(value, action);
  }

private:
  // Below this many streams the bisection takes few enough steps.
  static constexpr int32_t DirectoryThreshold = 64;

  // About one key per run; false (the bisection serves alone) when there is no memory for it.
  bool RebuildDirectory() noexcept;

  TCoreRuleItem* FOwner;
  // FDirectory[b]: the index of the first key whose leading bits, the key shifted right by
  // FDirectoryShift, are b or more; one entry more than there are runs, holding the count.
  std::vector<int32_t> FDirectory;
  uint32_t FDirectoryShift = 32;
  bool FDirectoryStale = true;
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
