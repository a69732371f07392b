#pragma once
// A rule's streams: one counted party of a rule each (the rule's traffic with one tracked IP or MAC
// address, or all of it for a rule without tracking). A stream carries lifetime byte counters, the
// bytes not yet written to the database, per-second rate samples for the live views, a per-minute
// ring for minute quotas, its connection table and the shaping state the token buckets work on.
//
// Everything here runs under the rule-list lock; counting and sampling are plain additions so that
// the packet threads can do them for every frame.
//
// Work is proportional to the streams that carry traffic, not to all of them. The token timer only
// advances each rule's tick: a stream's buckets, tick time and samples are brought up to date from
// the ticks it missed when it is next touched (a frame, the dequeue pass, a command, any read of
// that state), with the very results the per-tick refill gave (a roll replayed later dates
// LastActive by the day its tick fell on). A rule lists the streams that need a visit (those the
// next usage flush must see, those with queued frames), so the flush and the dequeue pass walk
// only those. Each stream derives its rate in force and caps once, when the rate changes (its rate
// profile).

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Remoting.h"
#include "common/Rule.h"
#include "engine/ConnTrack.h"
#include "engine/Frame.h"
#include "general/IPUtil.h"
#include "platform/PacketDriver.h"

namespace Core {

class TCoreRuleItem;
class TPacketThreadContext;
class TStateBudget;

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
  // Count rolls in a row with no byte counted in between: after the first, each adds a zero sample,
  // so only as many as there are samples are done one by one.
  void Roll(uint64_t count);
  // Bytes were counted since the last roll, and that roll was not the first sight of traffic.
  bool ActiveSinceLastRoll() const { return FLastRollTotal != 0 && FLastRollTotal != FRunningTotal; }

  // Bytes were counted since the last roll.
  bool CountedSinceLastRoll() const { return FRunningTotal != FLastRollTotal; }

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
  // The rule the frame matched, by ID: a move or a delete may give its list index to another rule
  // before the frame is released.
  uint32_t RuleID;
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

class TCoreRuleStreamItem;

// The rate a stream is shaped at and what follows from it, derived when the rate changes instead of
// through the owning rule for every frame (Shaping.cpp builds it).
struct TCoreRateProfile {
  // Rates of the receive, send and combined buckets in bytes per second.
  int32_t In = 0;
  int32_t Out = 0;
  int32_t Both = 0;
  // Tokens at which the bucket a direction spends from counts as full (INT32_MAX: never).
  int32_t RecvFull = INT32_MAX;
  int32_t SendFull = INT32_MAX;
  // In is positive: neither unlimited, blocked nor suspended. Only then do buckets fill or drain.
  bool Limited = false;
  // Both directions spend from the combined bucket.
  bool Combined = false;
  // The rule's streams keep minute rings (a quota rule).
  bool Quota = false;
};

// The streams of one rule that need one kind of visit, each listed once. A stream remembers its
// place in every set, so it is listed, checked and taken out in constant time, also when it is
// freed.
class TCoreStreamSet {
public:
  enum TKind : uint8_t { skFlush, skQueued, KindCount };
  struct TEntry {
    TCoreRuleStreamItem* Stream;
  };

  explicit TCoreStreamSet(TKind kind) : FKind(kind) {}
  TCoreStreamSet(const TCoreStreamSet&) = delete;
  TCoreStreamSet& operator=(const TCoreStreamSet&) = delete;

  size_t Size() const { return FEntries.size(); }
  TEntry& operator[](size_t i) { return FEntries[i]; }
  inline bool Contains(const TCoreRuleStreamItem& stream) const;
  // Lists the stream (no change when it is listed); false only when there was no memory for it.
  // Never allocates while the set has the room Reserve made.
  inline bool Insert(TCoreRuleStreamItem& stream) noexcept;
  // The stream leaves the set (nothing when it is not listed); the last entry takes its place.
  inline void Erase(TCoreRuleStreamItem& stream) noexcept;
  // Room for Count entries, growing by doubling.
  void Reserve(size_t count) {
    if (FEntries.capacity() < count) FEntries.reserve(std::max(count, FEntries.capacity() * 2));
  }
  // Puts the entries in the order of their streams' keys, the order of the rule's stream list, so
  // a walk of the set visits its streams as a walk of the whole list would. Nothing to do while
  // the set has not changed since it was last put in order. Never raises: without memory for the
  // keys the entries are sorted by looking each key up again.
  void SortByKey() noexcept;

private:
  TKind FKind;
  bool FSorted = true;
  std::vector<TEntry> FEntries;
  std::vector<std::pair<uint32_t, TCoreRuleStreamItem*>> FSortScratch;
};

// What a rule keeps for the lazy state of its streams: its clocks, the numbers its streams catch up
// from, and the sets of streams that need a visit. Held by the rule, pointed to by its streams.
struct TCoreStreamClock {
  // Token-timer periods run for the rule, and the length of each (the same for every period since
  // the streams were last all brought up to date; 0 before the first).
  uint64_t Tick = 0;
  int32_t Millis = 0;
  // The first tick of each day the clock ran on, oldest first (the latest DayHistory days).
  struct TDayStart {
    uint64_t Tick;
    General::TDate Day;
  };
  static constexpr size_t DayHistory = 400;
  std::vector<TDayStart> Days;
  // The day tick Tick fell on: of the latest day started at or before it (today without a
  // history; the oldest day kept for a tick before it).
  General::TDate DayOfTick(uint64_t tick) const;
  // Usage flushes whose minute differed from the minute of the flush before (a quota stream's ring
  // steps once at each), and the minute of the latest flush (-1 before the first).
  uint64_t RingSteps = 0;
  int32_t FlushMinute = -1;
  // Dequeue passes begun, and the budget each stream starts a pass with.
  uint32_t Pass = 0;
  int32_t PassBudget = 0;
  // Streams the next usage flush visits: those that counted bytes, have no stored row yet, or
  // whose minute ring does not stand at the latest flush.
  TCoreStreamSet Flushing{TCoreStreamSet::skFlush};
  // Streams that may hold queued frames.
  TCoreStreamSet Queued{TCoreStreamSet::skQueued};
  // Set when a stream could not be listed for the flush (no memory): the next flush visits every
  // stream of the rule.
  bool FlushAll = false;
  // The budget the rule's streams and their connections are counted in; nullptr while the rule is
  // in no engine's list.
  TStateBudget* Budget = nullptr;
};

class TCoreRuleStreamItem : public Common::TCommonRuleStreamItem {
public:
  static constexpr int32_t RingSize = 60;
  using TMinuteRing = std::array<int64_t, RingSize>;

  TCoreRuleStreamItem();
  explicit TCoreRuleStreamItem(const General::TIPAddr& addr);
  explicit TCoreRuleStreamItem(const General::THWAddr& addr);

  // The key of a rule's shared stream (address 0.0.0.0), computed once.
  static uint32_t SharedStreamKey();

  ~TCoreRuleStreamItem() override;
  TCoreRuleStreamItem(const TCoreRuleStreamItem&) = delete;
  TCoreRuleStreamItem& operator=(const TCoreRuleStreamItem&) = delete;

  TCoreRuleItem* Owner() const { return FOwner; }

  // ---- the stream's row ----

  // The stream has no stored row yet: the next usage flush stores it (or finds the row stored for
  // the same rule, kind and address) and gives it that row's ID. A stream without an ID has none.
  bool NeedsRow() const { return FRowPending || ID() == 0; }
  // A new stream takes the ID its row is to be stored under (from the engine's counter), before
  // SetOwner; the packet path never waits for the database.
  void AwaitRow(uint32_t id) {
    SetID(id);
    FRowPending = true;
  }
  // The flush stored the row, under the ID given or under the ID of the row that was there.
  void RowStored(uint32_t id) {
    SetID(id);
    FRowPending = false;
  }

  // Takes the rule as owner and its rate as the stream's own; the stream starts at the rule's tick
  // and is listed for the next usage flush. Raises std::bad_alloc when the rule's sets cannot grow.
  void SetOwner(TCoreRuleItem* rule);

  // The published properties; the stream is brought up to date first, and its rate profile is
  // derived again after (reading may have set its rate).
  void Describe(Common::TPropertyVisitor& v) override;

  // ---- lazy state ----

  // Brings buckets, tick time and samples up to date with the ticks the rule's clock ran since the
  // stream was last brought up to date, as the refill of every one of those ticks would have.
  void BringUpToDate() {
    if (FClock != nullptr && FLastTick != FClock->Tick) ReplayMissedTicks();
  }
  // Steps the minute ring by the flushes it missed, as the flushes would have.
  void BringRingUpToDate() {
    if (FClock != nullptr && FRingSteps != FClock->RingSteps) ReplayMissedFlushes();
  }
  // The rate in force changed (the rule's rate, rate type or Combined flag, or the stream's own
  // rate): the ticks before run at the old rate, the profile is derived anew for the ticks after.
  void RateChanged();
  const TCoreRateProfile& RateProfile() const { return FProfile; }

  // ---- counting ----

  // N bytes of a received or sent frame (its real length).
  void CountRecv(uint32_t n) {
    Touch();
    FRecvBytes += n;
    FPendingRecv += n;
    static_cast<TCoreRealTimeSamples&>(*FRecvSamples).Count(n);
  }
  void CountSend(uint32_t n) {
    Touch();
    FSendBytes += n;
    FPendingSend += n;
    static_cast<TCoreRealTimeSamples&>(*FSendSamples).Count(n);
  }
  // The per-second step of the token refill: LastActive becomes today when either direction carried
  // bytes in two consecutive seconds, then both sample sets roll.
  void RollSamples();

  // Bytes counted since the last flush.
  int64_t PendingRecv() const { return FPendingRecv; }
  int64_t PendingSend() const { return FPendingSend; }
  // The minute-ring step (streams of quota rules only) at the current minute, then both pending
  // counters are cleared.
  void ResetPending();
  // The same at the minute of the flush that runs it; the ring then stands at the rule's latest
  // flush.
  void ResetPendingAtFlush(int32_t minute);
  // The ring stands at the flush that has just stepped it, the rule's Steps-th ring step.
  void StandAtFlush(uint64_t Steps) { FRingSteps = Steps; }
  // ResetPending, then the counters, samples and SinceDate start afresh.
  void Reset() override;

  // Bytes per flushed minute, newest first; slot 0 belongs to RingMinute.
  int32_t RingMinute() {
    BringRingUpToDate();
    return FRingMinute;
  }
  const TMinuteRing& RecvRing() {
    BringRingUpToDate();
    return FRings != nullptr ? FRings->Recv : EmptyRing();
  }
  const TMinuteRing& SendRing() {
    BringRingUpToDate();
    return FRings != nullptr ? FRings->Send : EmptyRing();
  }

  TCoreRealTimeSamples& CoreRecvSamples() {
    BringUpToDate();
    return static_cast<TCoreRealTimeSamples&>(*FRecvSamples);
  }
  TCoreRealTimeSamples& CoreSendSamples() {
    BringUpToDate();
    return static_cast<TCoreRealTimeSamples&>(*FSendSamples);
  }

  TCoreRuleConnTrackCache& ConnTrack() { return FConnTrack; }

  // ---- host names ----

  // Stores the name and the timer tick of this lookup (now).
  void SetHostName(const std::string& name, uint32_t now);
  // Whether the resolver should look the address up (again): never for a MAC stream or the shared
  // stream; otherwise when it never was, or a day has passed since a lookup that found a name, or
  // an hour since one that found none.
  bool NeedsHostNameLookup(uint32_t now) const;
  uint32_t LastNameLookup() const { return FLastNameLookup; }

  // ---- shaping state (the token buckets fill and drain these under the rule-list lock) ----
  // Every accessor brings the stream up to date first.

  int32_t& RecvBucket() {
    BringUpToDate();
    return FRecvBucket;
  }
  int32_t& SendBucket() {
    BringUpToDate();
    return FSendBucket;
  }
  int32_t& CombinedBucket() {
    BringUpToDate();
    return FCombinedBucket;
  }
  int32_t& SendPassBudget() {
    BeginPass();
    return FSendPassBudget;
  }
  int32_t& RecvPassBudget() {
    BeginPass();
    return FRecvPassBudget;
  }
  // Milliseconds of timer periods since the last per-second roll.
  int32_t TickTime() {
    BringUpToDate();
    return FTickTime;
  }
  // Timer tick at which the wide throttle last triggered; 0 = never.
  uint32_t& ThrottleStart() { return FThrottleStart; }
  // The queues as they are. Frames the dequeue pass is to find are queued by QueueRecvFrame and
  // QueueSendFrame, which list the stream for it.
  TCoreRuleQueue& RecvQueue() { return FRecvQueue; }
  TCoreRuleQueue& SendQueue() { return FSendQueue; }

  // ---- token buckets and spending (Shaping.cpp; the caller holds the rule-list lock) ----

  // The rate the stream is shaped at: its own (set by the quota step) for a quota rule, the rule's
  // otherwise. The profile holds what the buckets need of it.
  const Common::TRuleRateValue& RateInForce() const;
  // One period of the token timer for this stream alone, on top of the rule's clock: the buckets
  // gain the period's share of the rate in force (an unlimited, blocked or suspended rate leaves
  // them alone), and the samples roll once a second. The refill as the timer once ran it for every
  // stream; the catch-up from missed ticks gives what a run of these gives.
  void RefillTokens(int32_t Millis);
  // Adds the current period's tokens of Rate to Bucket, up to the rate's cap.
  void AddTokens(int32_t& Bucket, int32_t Rate, int32_t Millis);
  // The tokens received or sent frames spend: the combined bucket when the rule is Combined.
  bool SpendsCombined() const { return FProfile.Combined; }
  int32_t GetRecvTokens() {
    BringUpToDate();
    return FProfile.Combined ? FCombinedBucket : FRecvBucket;
  }
  int32_t GetSendTokens() {
    BringUpToDate();
    return FProfile.Combined ? FCombinedBucket : FSendBucket;
  }
  // Whether a frame of effective Size bytes at Ratio may pass on the direction's tokens now: the
  // tokens cover it, or the bucket is full (a frame dearer than the bucket can ever hold then
  // passes and leaves the bucket in debt). It then costs TokenCost(Size, Ratio).
  bool HasRecvTokensFor(int32_t Size, double Ratio);
  bool HasSendTokensFor(int32_t Size, double Ratio);
  // Spend N tokens when the rate in force is positive, nothing otherwise; the bucket may go into
  // debt.
  void ConsumeRecvTokens(int32_t N);
  void ConsumeSendTokens(int32_t N);
  // Any of the rule's time, size or connection penalties is enabled.
  bool HasPenalties() const;
  // Counts FrameSize on the frame's connection (starting its entry when there is none) and sets
  // Ratio to the connection's penalty ratio; Now is the engine timer's tick.
  void GetPenaltyRatio(uint32_t FrameSize, const TParsedFrame& Frame, uint32_t Now, double& Ratio) noexcept;
  // The rule has a wide throttle (its category mask is not 0).
  bool HasWideThrottle() const;
  // A frame of one of the throttle's categories (re)starts the throttle; while it runs, Ratio is
  // limited to the throttle's reduction (a bonus is kept).
  void ApplyWideThrottle(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                         const Platform::INTERMEDIATE_BUFFER& Buffer, double& Ratio);
  // Bytes the dequeue thread may still release in its current pass (the rule's PreparePass gives
  // every stream a new budget).
  int32_t GetRecvPassBudget() const { return InPass() ? FRecvPassBudget : FClock->PassBudget; }
  int32_t GetSendPassBudget() const { return InPass() ? FSendPassBudget : FClock->PassBudget; }
  void SpendRecvPassBudget(int32_t N);
  void SpendSendPassBudget(int32_t N);
  // Queues the frame as QueueFrame does and lists the stream for the dequeue pass; false when the
  // frame is to be dropped.
  bool QueueRecvFrame(const TCoreRuleQueueItem& Item, int32_t MaxQueueSize);
  bool QueueSendFrame(const TCoreRuleQueueItem& Item, int32_t MaxQueueSize);

protected:
  friend class TCoreStreamSet;

  // A frame or a count reached the stream: it is brought up to date and, for its bytes, listed for
  // the next flush.
  void Touch() {
    FRecent = true;
    BringUpToDate();
    if (FClock != nullptr && FSlots[TCoreStreamSet::skFlush] < 0) ListCounted();
  }
  void ListCounted() noexcept;
  void ReplayMissedTicks();
  void ReplayMissedFlushes();
  void DeriveProfile();
  bool InPass() const { return FClock == nullptr || FPass == FClock->Pass; }
  void BeginPass() {
    if (InPass()) return;
    FPass = FClock->Pass;
    FRecvPassBudget = FClock->PassBudget;
    FSendPassBudget = FClock->PassBudget;
  }
  // Leaves every set of the owner's.
  void Unlist() noexcept;

  TCoreRuleItem* FOwner = nullptr;
  // The owner's clock and sets; nullptr without an owner.
  TCoreStreamClock* FClock = nullptr;
  TCoreRateProfile FProfile;
  // Place in each of the owner's sets; -1 when not listed.
  std::array<int32_t, TCoreStreamSet::KindCount> FSlots{-1, -1};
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
  // The clock's tick, ring step count and pass the stream stands at.
  uint64_t FLastTick = 0;
  uint64_t FRingSteps = 0;
  uint32_t FPass = 0;
  // Counting.
  int32_t FRingMinute = 0;
  int64_t FPendingRecv = 0;
  int64_t FPendingSend = 0;
  // Made when the first bytes step into a ring (only a quota rule's streams step theirs): most
  // streams never hold one, and a new sender's stream is the smaller and the quicker to make.
  struct TMinuteRings {
    TMinuteRing Recv{};
    TMinuteRing Send{};
  };
  std::unique_ptr<TMinuteRings> FRings;
  static const TMinuteRing& EmptyRing();
  TCoreRuleConnTrackCache FConnTrack;
  uint32_t FLastNameLookup = 0;
  // The ID is the one the row is to be stored under.
  bool FRowPending = false;
  // Counted on since the search for a stream to give way last passed it.
  bool FRecent = false;

  friend class TCoreRuleStreamList;
};

bool TCoreStreamSet::Contains(const TCoreRuleStreamItem& stream) const { return stream.FSlots[FKind] >= 0; }

bool TCoreStreamSet::Insert(TCoreRuleStreamItem& stream) noexcept {
  int32_t& slot = stream.FSlots[FKind];
  if (slot >= 0) return true;
  try {
    FEntries.push_back({&stream});
  } catch (...) {
    return false;
  }
  slot = static_cast<int32_t>(FEntries.size() - 1);
  FSorted = FEntries.size() == 1;
  return true;
}

void TCoreStreamSet::Erase(TCoreRuleStreamItem& stream) noexcept {
  int32_t& slot = stream.FSlots[FKind];
  if (slot < 0) return;
  const size_t i = static_cast<size_t>(slot);
  if (i + 1 != FEntries.size()) {
    FEntries[i] = FEntries.back();
    FEntries[i].Stream->FSlots[FKind] = static_cast<int32_t>(i);
    FSorted = false;
  }
  FEntries.pop_back();
  slot = -1;
}

// A rule's streams keyed by the hash of their address; owned by the rule, which it names as the
// owner of every stream it creates from XML.
//
// Every frame asks for its stream, and every frame of a new sender adds one, so both are done in a
// hash table of the keys: a lookup is a probe or two, and an insertion moves no other stream (a
// table that must grow moves only its slots, once for every doubling). The keys are hashes
// already, spread over their range, but they are mixed once more so that neighbouring keys do not
// crowd into one run of slots. Walks by index (ValueAt, KeyAt) see the streams in ascending key
// order, as the console, the flush and the dequeue pass expect: that order is drawn up from the
// table when it is first asked for after a change, not kept up on the packet path.
class TCoreRuleStreamList : public Common::IXMLSaveLoad {
public:
  explicit TCoreRuleStreamList(TCoreRuleItem* owner) : FOwner(owner) {}
  ~TCoreRuleStreamList();
  TCoreRuleStreamList(const TCoreRuleStreamList&) = delete;
  TCoreRuleStreamList& operator=(const TCoreRuleStreamList&) = delete;

  TCoreRuleItem* Owner() const { return FOwner; }
  // A new empty stream for LoadFromXML, owned by the list's owner.
  std::unique_ptr<TCoreRuleStreamItem> CreateItem();

  int32_t Count() const { return static_cast<int32_t>(FCount); }

  // The stream under key, or nullptr; the lookup of every frame's stream.
  TCoreRuleStreamItem* Find(uint32_t key) const noexcept {
    if (FCount == 0) return nullptr;
    for (size_t slot = Home(key);; slot = (slot + 1) & FMask) {
      const TSlot& s = FSlots[slot];
      if (s.Stream == nullptr) return nullptr;
      if (s.Key == key) return s.Stream;
    }
  }
  TCoreRuleStreamItem* GetItem(uint32_t key) const noexcept { return Find(key); }
  bool ContainsKey(uint32_t key) const noexcept { return Find(key) != nullptr; }

  // The index-th stream and its key in ascending key order; EArgumentOutOfRange outside 0..Count-1.
  TCoreRuleStreamItem* ValueAt(int32_t index) const { return OrderAt(index).Stream; }
  uint32_t KeyAt(int32_t index) const { return OrderAt(index).Key; }

  // Takes the stream over under key. On a duplicate key EListError is raised, nothing changes and
  // the caller keeps the stream; std::bad_alloc when the table cannot grow, likewise.
  void Add(uint32_t key, std::unique_ptr<TCoreRuleStreamItem>&& stream);
  // Takes the key's stream out without freeing it; nullptr when there is none. It stays its
  // owner's (listed in the owner's sets) until SetOwner gives it another, so it is freed or moved
  // before its owner.
  std::unique_ptr<TCoreRuleStreamItem> Extract(uint32_t key) noexcept;
  // Frees the key's stream, when there is one.
  void Remove(uint32_t key) noexcept { Extract(key).reset(); }
  // Frees the index-th stream of the key order.
  void RemoveAt(int32_t index) { Remove(KeyAt(index)); }
  // Frees every stream; the table keeps its slots.
  void Clear() noexcept;

  // The budget the streams (and their connections) are counted in from now on, those there
  // already included; nullptr: none. The owner's clock names it for the streams to come.
  void SetBudget(TStateBudget* Budget) noexcept;

  // A stream that may give way to a new sender's, and its key; nullptr when none may. The search
  // goes round the table from where it last stopped and passes over the shared stream, streams
  // with queued frames, and, when Rowless, streams that would leave a usage row to keep (bytes
  // not flushed yet, or no stored row). A stream counted on since the search last passed it is
  // spared this time round, so the one taken has been idle for a whole round at least.
  TCoreRuleStreamItem* PickIdle(bool Rowless, uint32_t& Key) noexcept;

  void SaveToXML(Common::TXMLWriter& writer, const std::string& name) override;
  // Replaces the content with one new stream per child element of `name`, each under its hash. A
  // stream that fails to load (or whose hash is taken) is freed and the failure passes on.
  void LoadFromXML(Common::TXMLReader& reader, const std::string& name) override;

private:
  struct TSlot {
    uint32_t Key = 0;
    TCoreRuleStreamItem* Stream = nullptr;  // nullptr: the slot is free
  };
  struct TOrderEntry {
    uint32_t Key;
    TCoreRuleStreamItem* Stream;
  };

  size_t Home(uint32_t key) const noexcept { return static_cast<size_t>((key * 0x9E3779B1u) >> FShift); }
  // The slots doubled (or the first ones made); raises std::bad_alloc and leaves the table as it
  // was when there is no memory.
  void Grow();
  const TOrderEntry& OrderAt(int32_t index) const;

  TCoreRuleItem* FOwner;
  std::unique_ptr<TSlot[]> FSlots;
  size_t FMask = 0;
  // 32 less the bits of the slot count (at least 8 slots, so never 32).
  uint32_t FShift = 31;
  size_t FCount = 0;
  // Where PickIdle goes on.
  size_t FHand = 0;
  TStateBudget* FBudget = nullptr;
  // The streams in key order, drawn up again when asked for after a change.
  mutable std::vector<TOrderEntry> FOrder;
  mutable bool FOrderStale = false;
};

// Bytes counted on a stream and not yet written to HOUR_USAGE, as the usage flush carries them from
// the streams (under the rule-list lock) to the database (outside it). A stream that has no row yet
// is named by its rule, kind and address so that the flush can store it first.
struct TCoreUsageRow {
  uint32_t RuleID = 0;
  // The row the bytes are written to; for a new stream its ID once the flush has stored it (0: the
  // row could not be stored, its rule is gone).
  uint32_t StreamID = 0;
  int64_t Recv = 0;
  int64_t Send = 0;
  // The stream had no row when its bytes were taken (a row without bytes still is to be stored);
  // the fields below name it, and ProvisionalID is the ID it holds and its row is stored under
  // unless a row for the same rule, kind and address is there already.
  bool NewStream = false;
  uint32_t ProvisionalID = 0;
  uint32_t Key = 0;
  Common::TCommonRuleStreamAddrType AddrType = Common::TCommonRuleStreamAddrType::atIPAddr;
  std::string AddrValue;
};
using TCoreUsageRows = std::vector<TCoreUsageRow>;

}  // namespace Core
