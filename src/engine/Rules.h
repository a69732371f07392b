#pragma once
// The engine's one ordered list of shaping rules, mirrored in the table RULE. Its order is the
// matching order. Besides the rows it keeps the rules' notification links, their streams with the
// lifetime totals from the usage tables, the rule match cache, and the event the token timer sets
// after every refill; it moves rules, switches all of them on or off and tells the inspection
// engine which traffic categories the rules need.
//
// The usage flush takes the counted bytes out of the streams under the rule-list lock and writes
// them to the database only after releasing it, so the packet threads never wait for a disk sync.
// Bytes of streams that leave memory before a flush (a rule removed or reloaded, streams reloaded)
// are kept aside and written by the next flush.
//
// The streams are the engine's own: a rule's XML form carries them in replies, but the rule a
// command adds or edits takes none from its document (a console's copy is stale the moment it is
// fetched, and a rule copied and pasted carries another rule's).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/Rule.h"
#include "engine/Frame.h"
#include "engine/Match.h"
#include "engine/RuleIndex.h"
#include "engine/Streams.h"
#include "core/Types.h"
#include "platform/Event.h"
#include "platform/HighPerfTimer.h"

namespace Core {

class TCoreRuleList;
class TEngineContext;
class TPacketThreadContext;

class TCoreRuleItem : public Common::TCommonRuleItem {
public:
  TCoreRuleItem();

  // The common properties, then Streams (left out while LoadSettingsFromXML reads).
  void Describe(Common::TPropertyVisitor& v) override;

  // Loads the common properties from the reader's current element and leaves the streams as they
  // are: whatever the element holds as <streams>, if anything, is passed over.
  void LoadSettingsFromXML(Common::TXMLReader& reader);

  TCoreRuleStreamList& Streams() { return FStreams; }
  const TCoreRuleStreamList& Streams() const { return FStreams; }

  // The frame's stream, found or created by the rule's tracking; the caller holds the rule-list
  // lock. A new stream takes its ID from the counter of the thread's engine's rule list and runs no
  // SQL: its row is stored by the next usage flush. Never raises; nullptr only when memory for a new
  // stream ran out.
  TCoreRuleStreamItem* GetStream(TPacketThreadContext& Thread, const TParsedFrame& Frame);

  // SrcAddr or DstAddr is a domain name.
  bool HasDomainNameAddr() const;

  // Whether the frame meets every condition of the rule; Stream is then the frame's stream of the
  // rule (found or created by GetStream), and is left alone otherwise. A frame the rule would take
  // but for want of memory for its stream does not match, and is counted in the thread's
  // Counters().NoMemory. Raises nothing on bad input; std::bad_alloc only when an address group's
  // index must be built and cannot be (FindRule counts that).
  bool MatchFrame(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                  const Platform::INTERMEDIATE_BUFFER& Buffer, TCoreRuleStreamItem*& Stream);

  // Token buckets (Shaping.cpp; the caller holds the rule-list lock).
  //
  // One timer period: the rule's clock advances by one tick of Millis on the day Today (noted, so a
  // roll replayed later dates LastActive by its own day); the streams catch up when next touched.
  // A period of another length first brings every stream up to date. Without Today, today.
  void RefillTokens(int32_t Millis);
  void RefillTokens(int32_t Millis, General::TDate Today);
  // The start of a dequeue pass: every stream has Budget bytes per direction for it (each takes the
  // budget when it is next touched).
  void PreparePass(int32_t Budget);
  // The rule's rate, rate type or Combined flag changed: every stream's ticks so far run at the old
  // rate, the new one applies from the next tick.
  void RateChanged();
  // Calls Visit(stream) for every stream that holds queued frames (those queued through
  // QueueRecvFrame or QueueSendFrame), in the order of the stream list: the order, and so the
  // results, of a walk of every stream, since a stream without queued frames releases nothing.
  // Streams whose queues are empty leave the set first. A stream listed while the walk runs (a
  // frame re-injected across a bridge queued on it) is visited by the next walk.
  template <class F>
  void VisitQueuedStreams(F&& Visit) {
    TCoreStreamSet& queued = FClock.Queued;
    for (size_t i = queued.Size(); i-- > 0;) {
      TCoreRuleStreamItem* stream = queued[i].Stream;
      if (stream->RecvQueue().Empty() && stream->SendQueue().Empty()) queued.Erase(*stream);
    }
    queued.SortByKey();
    const size_t count = queued.Size();
    for (size_t i = 0; i < count && i < queued.Size(); ++i) Visit(*queued[i].Stream);
  }

  // The clock and sets the rule's streams keep their lazy state by.
  TCoreStreamClock& StreamClock() { return FClock; }

  // Packet threads hold the rule-list lock shared, several at once: while one of them finds or
  // makes a stream of the rule, or counts, shapes or queues a frame on one, it holds this as well
  // (through its context's THeldFrameLock while it classifies, so that consecutive frames of one
  // rule take it once). Whoever holds the list lock exclusively needs it not.
  std::mutex& FrameLock() { return FFrameLock; }

private:
  std::mutex FFrameLock;
  // Before the streams: freeing a stream takes it out of the clock's sets.
  TCoreStreamClock FClock;
  TCoreRuleStreamList FStreams;
  // Set while LoadSettingsFromXML reads.
  bool FSettingsOnly = false;
};

// ---- references to other lists ----

// The lists a rule may name besides address groups. The engine context holds an existence check
// for each (TEngineContext::SetRuleReferenceCheck).
enum class TRuleReferenceKind : uint8_t { rkQuota, rkSchedule, rkNotification };
// Whether an object with the ID exists. Called under the rule-list lock (and no other), so it may
// take its own list's lock.
using TRuleReferenceCheck = std::function<bool(uint32_t id)>;

// ---- the list ----

class TCoreRuleList : public TCoreManagedObjectList<TCoreRuleItem> {
public:
  // The rows live in the engine's database; the groups, the reference checks and the event log are
  // the engine's. The engine outlives the list.
  explicit TCoreRuleList(TEngineContext& Engine);
  ~TCoreRuleList() override;

  TEngineContext& Engine() const { return FEngine; }

  // Raises ESoftException naming the first address group, quota, schedule or notification the rule
  // names that does not exist. Command handlers call it before adding or editing a rule; the list
  // runs it again when a rule is added or edited and stores nothing when it raises.
  void CheckReferences(const Common::TCommonRuleItem& rule) const;

  // A command's rule is read without its streams (LoadSettingsFromXML): a new rule starts with
  // none, an edited one keeps its own with their counters.
  void LoadFromCommand(TCoreRuleItem& item, Common::TXMLReader& reader) override;

  std::string GetOrderBy() const override { return "POS"; }
  std::string GetTableName() const override { return "RULE"; }

  // Some rule's source or destination is a domain name: the packet threads then learn host names
  // from DNS answers and TLS server names. Read without the lock.
  bool HasDomainNameRules() const { return FHasDomainNameRules.load(std::memory_order_relaxed); }

  // The index of the first rule, in list order, that the frame matches, and in Stream that rule's
  // stream for the frame; -1 when none does (Stream is then left alone). The caller holds the lock,
  // shared will do, for as long as it uses both (and the rule's FrameLock to use the stream when
  // shared). Never raises: a search that runs out of memory, or fails in any other way, gives -1
  // and is counted in the thread's Counters() (NoMemory, Failed).
  int32_t FindRule(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                   const Platform::INTERMEDIATE_BUFFER& Buffer, TCoreRuleStreamItem*& Stream) noexcept;

  // How a search that the match cache cannot answer finds the first matching rule: through the
  // rule index, or rule by rule in list order. Both give the same rule, stream and inspection
  // questions; the scan stays for comparison.
  enum class TRuleSearch : uint8_t { rsIndex, rsScan };
  // The first rule, in list order, that the frame matches, as FindRule finds it when the cache has
  // no answer, and leaves the cache alone; -1 when none does. The caller holds the lock. Raises
  // what the rules' conditions raise.
  int32_t MatchUncached(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                        const Platform::INTERMEDIATE_BUFFER& Buffer, TCoreRuleStreamItem*& Stream,
                        TRuleSearch How = TRuleSearch::rsIndex);
  // The index as the next search uses it (rebuilt first when the list changed); the caller holds
  // the lock. Not built when it found no memory: the search then scans.
  const TCoreRuleIndex& RuleIndex();

  // Set after every token tick; the dequeue thread waits for it.
  Platform::Event& NewTokensAdded() { return FNewTokensAdded; }
  // Starts the token timer (OnTokenTimer every period) unless it runs already; the engine does so
  // right after creating the list, before any frame is read. Not started by the constructor, so
  // that a list made for a test or a tool is refilled only by hand (RefillTokens). Raises
  // std::system_error when the timer cannot start.
  void StartTokenTimer();
  // The token timer's tick: RefillTokens by the timer's period. A failure is logged.
  void OnTokenTimer(Platform::THighPerfTimer& Timer);
  // One period of Millis for every rule under the lock (each rule's clock advances; streams catch
  // up when touched), then sets NewTokensAdded. Holds the lock for a time that grows with the
  // rules, not with their streams.
  void RefillTokens(int32_t Millis);
  // nullptr until StartTokenTimer.
  Platform::THighPerfTimer* TokenTimer() const { return FTokenTimer.get(); }
  TCoreRuleCache& MatchCache() { return FMatchCache; }

  // The rule SourceID takes the place of the rule TargetID, the rules between shift by one, and
  // every rule's POS is rewritten to its index in one transaction (memory keeps the new order when
  // that fails). An ID no rule has raises "Object for this action was not found" before anything
  // moves.
  void MoveRuleNoLock(uint32_t SourceID, uint32_t TargetID);
  void MoveRule(uint32_t SourceID, uint32_t TargetID);

  // Enables or disables every rule and writes all rows in one update.
  void SetAllEnabled(bool Value);

  // The categories the enabled rules match or throttle on; the caller holds the lock.
  uint32_t GetDPIMask() const;

  // Adds the stored notification links to the rules' Notifications; the caller holds the lock. A
  // link of a missing rule raises "Object for this action was not found" and ends the load, except
  // while LoadStopped: a rule may then be one the load did not get to, and its links are left out
  // (logged once).
  void LoadNotificationLinks();
  // Replaces the stored links of the rules by their current Notifications. Runs inside the insert's
  // or update's transaction.
  void SaveNotificationLinks(const TItemArray& Rules);
  void UpdateDomainNameFlag();

  // Empties the match cache under its lock.
  void ClearMatchCache();
  // Timer job: drops match-cache entries left unused for their time-out.
  void PurgeMatchCache();
  // Timer job: drops, under the rule-list lock, every stream's connections idle for their time-out.
  void PurgeConnTrack();

  // ---- quotas and schedules (Quotas.cpp, Schedules.cpp) ----

  // The quota step of every rule in list order, judging every period by one reading of the local
  // time (Now when given). Each stream of a quota rule gets the rate its period usage calls for;
  // with Announce a change is logged and the rule's templates are mailed (once the locks are
  // released). Takes the settings, rule-list, quota and boost locks, in that order.
  void ApplyQuotas(bool Announce);
  void ApplyQuotas(bool Announce, General::TDateTime Now);
  // Timer job: ApplyQuotas(true); a failure is logged, never ends the engine.
  void OnQuotaTimer();
  // Sets every scheduled rule's Enabled from its validity and its schedule at the local time (Now
  // when given); in memory only. Takes the rule-list lock, then the schedules'.
  void ApplySchedules();
  void ApplySchedules(General::TDateTime Now);
  // Timer job: ApplySchedules; a failure is logged, never ends the engine.
  void ApplySchedulesJob();
  // A step found the rule naming an object that does not exist (a row written by hand or by an
  // older version): logged once per rule and object until the rules are loaded again.
  void ReportMissingReference(const Common::TCommonRuleItem& Rule, TRuleReferenceKind Kind, uint32_t ID);

  // ---- streams and usage ----

  // Replaces every rule's streams by the rows of STREAM; the caller holds the lock. Bytes the old
  // streams counted since the last flush, and the rows of those not stored yet, are kept for the
  // next one. The stream ID counter goes on above the highest stored ID, the rows left out included.
  // A row whose rule is missing raises "Object for this action was not found" and ends the load,
  // except while LoadStopped: the rule may then be one the load did not get to, and its streams
  // are left out (logged once). A row that cannot be read or that repeats a stream is logged and
  // skipped.
  void LoadStreams();
  // Sets every stream's lifetime totals, SinceDate and LastActive from DAY_USAGE, plus the bytes
  // it has counted that are not stored yet; a stream without usage rows keeps its values. The
  // caller holds the lock.
  void LoadStreamTotals();
  // Database maintenance: flushes, then reloads the streams and their totals. Takes the lock.
  void ReloadStreams();

  // The usage flush: the bytes every stream counted since the last flush go to HOUR_USAGE for the
  // current hour, and today's DAY_USAGE rows are recomputed, all in one transaction; every stream
  // steps its minute ring (a stream without bytes when it is next read, by the flushes it missed).
  // The rows of new streams are stored first, in the same transaction; a stream whose rule, kind
  // and address had a row already takes that row's ID, and its bytes go there. FlushUsage holds the
  // rule-list lock only while it takes the bytes out of the streams; FlushUsageNoLock is for a
  // caller that already holds it (and so keeps it through the write). A database error raises
  // after the transaction was rolled back; the bytes it carried stay kept for the next flush.
  void FlushUsage();
  void FlushUsageNoLock();
  // The flush as a timer job: a failure is logged and its bytes wait for the next run, instead of
  // ending the engine.
  void FlushUsageJob();

  // The two halves of the flush. TakeUsageNoLock (caller holds the lock) takes the counted bytes
  // out of the streams that counted any (or have no row yet), steps their minute rings, and adds
  // the bytes kept from earlier; WriteUsage
  // writes what it took and gives stored IDs to new streams (briefly taking the lock for that).
  TCoreUsageRows TakeUsageNoLock();
  void WriteUsage(TCoreUsageRows& Rows);

  // Bytes kept for the next flush.
  size_t KeptUsageCount();
  // How often FlushUsage gave the allocator's free memory back to the system: once after each
  // flush that wrote the usage of streams that had given way.
  uint32_t MemoryTrims() const { return FTrims.load(std::memory_order_relaxed); }

  // The budget's streams are all taken: an idle stream of the rule, or else of another tracking
  // rule, gives way (TCoreRuleStreamList::PickIdle), its usage kept for the next flush first. False
  // when none may. The caller holds the lock (shared will do) and Rule's frame lock.
  bool MakeRoomForStream(TCoreRuleItem& Rule) noexcept;

  // The ID a new stream is stored under: the next of the engine's own counter, which stands above
  // every ID stored when the streams were last loaded and every ID it gave since, so the packet
  // path numbers a stream without asking the database. IDs are never given twice in one run, also
  // when maintenance deletes the rows of the highest ones. Takes no lock.
  uint32_t TakeStreamID() { return FNextStreamID.fetch_add(1, std::memory_order_relaxed); }
  // The counter goes on from Next at least.
  void RaiseStreamIDs(uint32_t Next);

protected:
  // The columns of RULE after NAME; POS is the rule's place in the list.
  void DescribeColumns(TColumns<TCoreRuleItem>& columns) override;
  // Refuses a new or edited rule that names a missing group, quota, schedule or notification.
  void CheckItem(const TCoreRuleItem& item, bool isNew) override;
  void ItemChanged(TCoreRuleItem* item, TItemChangeKind kind) override;
  void AfterInsert(const TItemArray& items) override;
  void AfterUpdate(const TItemArray& items) override;
  void AfterLoad() override;
  void Changed() override;

private:
  // Rows of other tables left out because they belong to rules a stopped load did not get to.
  struct TRowsLeftOut {
    std::set<uint32_t> RuleIDs;
    size_t Streams = 0;
    size_t Links = 0;
  };
  void LoadStreams(TRowsLeftOut& LeftOut);
  void LoadNotificationLinks(TRowsLeftOut& LeftOut);
  // One warning for all the rows one load left out; nothing when it left out none.
  void ReportRowsLeftOut(const TRowsLeftOut& LeftOut);

  // FindRule's search, which raises what the rules' conditions raise.
  int32_t SearchRules(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                      const Platform::INTERMEDIATE_BUFFER& Buffer, TCoreRuleStreamItem*& Stream);
  // MatchUncached, and in Inspected whether inspection had been asked about the frame before the
  // rule found (or, when none was, before the search ended).
  int32_t FirstMatch(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                     const Platform::INTERMEDIATE_BUFFER& Buffer, TCoreRuleStreamItem*& Stream, TRuleSearch How,
                     bool& Inspected);
  // A quota rule that joined the list (added or loaded) runs at its quota's initial rate, as the
  // quota step keeps it, so that the streams it makes before the next step start at that rate
  // rather than at whatever rate the rule carried; its row keeps the rate it was given. Called by
  // Changed for the rules joined since. Takes the quota list's lock (after the rule list's).
  void TakeQuotaRate(TCoreRuleItem& rule);
  // Takes the rule's pending bytes out of its streams and keeps them for the next flush.
  void KeepPendingNoLock(TCoreRuleItem& rule);
  // The flush's part of one rule: its streams' rings and rows at the flush's minute.
  void TakeRuleUsageNoLock(TCoreRuleItem& rule, int32_t minute, TCoreUsageRows& rows);
  void KeepRows(TCoreUsageRows&& rows);
  // The usage row of a stream that counted or has no row yet; a stream without an ID takes one.
  TCoreUsageRow RowOf(const TCoreRuleItem& rule, TCoreRuleStreamItem& stream);
  // Victim, a stream of Owner (whose frame lock the caller holds), goes, its usage kept first.
  bool GiveWay(TCoreRuleItem& Owner, TCoreRuleStreamItem& Victim, uint32_t Key) noexcept;
  // Stores the rows of the new streams among Rows, each under its provisional ID, or under the ID
  // of the row already stored for its rule, kind and address, or under a new ID when another row
  // took the provisional one, and sets StreamID to that ID (0 when its rule has no row). Caller
  // holds the database lock, inside the flush's transaction.
  void StoreStreamRows(TCoreUsageRows& Rows);
  // The stored usage of a stream row: its lifetime bytes and first and last days.
  struct TStoredTotal {
    int64_t Recv = 0;
    int64_t Send = 0;
    General::TDate Since = 0;
    General::TDate LastActive = 0;
  };
  using TStoredTotals = std::unordered_map<uint32_t, TStoredTotal>;
  // Gives the streams whose rows WriteUsage stored the IDs of those rows, and the totals stored
  // under an earlier stream's row to those that took one.
  void AssignStreamIDs(const TCoreUsageRows& rows, const TStoredTotals& totals);

  TEngineContext& FEngine;
  TCoreRuleCache FMatchCache;
  // Rebuilt by the first search after any change of the list. Set stale under the list lock held
  // exclusively; rebuilt under FIndexLock by a search, which may hold the list lock shared.
  TCoreRuleIndex FIndex;
  std::atomic<bool> FIndexStale{true};
  std::mutex FIndexLock;
  Platform::Event FNewTokensAdded{false, false};
  std::atomic<bool> FHasDomainNameRules{false};
  // Bytes taken out of streams and not written yet; guarded by FKeptLock, which is taken after
  // every other lock.
  std::mutex FKeptLock;
  TCoreUsageRows FKept;
  // The usage taken by the last flush held rows of streams that gave way: FlushUsage gives the
  // allocator's free memory back once it is written.
  std::atomic<bool> FTrimAfterFlush{false};
  std::atomic<uint32_t> FTrims{0};
  std::atomic<uint32_t> FNextStreamID{1};
  // Guards the two below: packet threads holding the list shared make room one at a time.
  std::mutex FEvictionLock;
  // The rule MakeRoomForStream last looked at beyond the one it made room for.
  int32_t FEvictionCursor = 0;
  // MakeRoomForStream found no stream to give way since the last flush took the usage.
  bool FNoRoomUntilFlush = false;
  // Rules added or loaded since the last Changed.
  std::vector<TCoreRuleItem*> FJoined;
  // The missing references reported since the last load: (rule, kind, ID).
  std::mutex FReportedLock;
  std::set<std::tuple<uint32_t, TRuleReferenceKind, uint32_t>> FReported;
  // Last, so it is freed first: no tick runs once the event, the other fields and the rules go.
  std::unique_ptr<Platform::THighPerfTimer> FTokenTimer;
};

}  // namespace Core
