#include "engine/Streams.h"

#include <algorithm>
#include <bit>
#include <malloc.h>
#include <new>
#include <unordered_map>
#include <utility>

#include "common/Types.h"
#include "core/DB.h"
#include "core/Logger.h"
#include "engine/Context.h"
#include "engine/Rules.h"
#include "engine/StateBudget.h"
#include "engine/ThreadContext.h"
#include "core/Timer.h"
#include "general/SysUtils.h"

namespace Core {

using Common::TCommonRuleStreamAddrType;

namespace {

void LogError(TEngineContext& engine, const std::string& text) { engine.Log(text, TLogItemSeverity::isError); }

// One day and one hour of timer ticks.
constexpr uint32_t NamedLookupInterval = 86400;
constexpr uint32_t UnnamedLookupInterval = 3600;

// The flush stores streams of rules that may have been deleted since their bytes were taken.
const char* const InsertStreamOfStoredRuleSQL =
    "INSERT OR IGNORE INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) "
    "SELECT :ID, :RULE_ID, :ADDR_TYPE, :ADDR_VALUE WHERE EXISTS (SELECT 1 FROM RULE WHERE ID = :RULE_ID)";
const char* const FindStreamSQL =
    "SELECT ID FROM STREAM WHERE RULE_ID = :RULE_ID AND ADDR_TYPE = :ADDR_TYPE AND ADDR_VALUE = :ADDR_VALUE";
const char* const StreamIDTakenSQL = "SELECT 1 FROM STREAM WHERE ID = :ID";
const char* const MaxStreamIDSQL = "SELECT MAX(ID) FROM STREAM";
// Bytes of a stream whose row is gone (its rule or the stream was deleted, or the database was
// replaced) belong to nothing stored and are dropped.
const char* const HourUsageSQL =
    "INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) "
    "SELECT :STREAM_ID, :DAY, :HOUR, :RECV_BYTES, :SEND_BYTES "
    "WHERE EXISTS (SELECT 1 FROM STREAM WHERE ID = :STREAM_ID AND RULE_ID = :RULE_ID) "
    "ON CONFLICT(STREAM_ID, DAY, HOUR) DO UPDATE SET RECV_BYTES = RECV_BYTES + excluded.RECV_BYTES, "
    "SEND_BYTES = SEND_BYTES + excluded.SEND_BYTES";
const char* const DayUsageSQL =
    "INSERT OR REPLACE INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) "
    "SELECT STREAM_ID, DAY, SUM(RECV_BYTES), SUM(SEND_BYTES) FROM HOUR_USAGE WHERE DAY = :DAY GROUP BY 1, 2";
const char* const StreamTotalsSQL =
    "SELECT SUM(RECV_BYTES) AS RECV_BYTES, SUM(SEND_BYTES) AS SEND_BYTES, MIN(DAY) AS DAY_SINCE, "
    "MAX(DAY) AS LAST_ACTIVE FROM DAY_USAGE WHERE STREAM_ID = :STREAM_ID";

// A stream's row in STREAM besides ID and RULE_ID (the rule it counts for): its address.
struct TStreamAddress {
  TCommonRuleStreamAddrType AddrType = TCommonRuleStreamAddrType::atIPAddr;
  std::string AddrValue;
};

const TColumns<TStreamAddress>& StreamColumns() {
  static const TColumns<TStreamAddress> columns = [] {
    using A = TStreamAddress;
    TColumns<A> c;
    c.Enum("ADDR_TYPE", &A::AddrType, [](A& a, TCommonRuleStreamAddrType v) { a.AddrType = v; });
    c.Text("ADDR_VALUE", &A::AddrValue, [](A& a, const std::string& v) { a.AddrValue = v; });
    return c;
  }();
  return columns;
}

// The highest ID in STREAM; 0 for an empty table. The caller holds the database lock.
uint32_t MaxStoredStreamID(TCoreDB& db) {
  int64_t id = 0;
  Detail::RunStatement(db, MaxStreamIDSQL, [&] {
    if (db.Next() && !db.FieldIsNull(0)) id = db.FieldAsInt64(0);
  });
  return static_cast<uint32_t>(id);
}

int32_t CurrentMinute() {
  int hour, min, sec, msec;
  General::DecodeTime(General::Now(), hour, min, sec, msec);
  return min;
}

}  // namespace

// ---- TCoreRealTimeSamples ----


void TCoreRealTimeSamples::Reset() {
  FRunningTotal = 0;
  FLastRollTotal = 0;
  FRollCount = 0;
  TCommonRealTimeSamples::Reset();
}

void TCoreRealTimeSamples::Roll() {
  if (FRollCount > 0) {
    std::move(FSamples.begin() + 1, FSamples.end(), FSamples.begin());
    FSamples.back() = FRunningTotal - FLastRollTotal;
  }
  FLastRollTotal = FRunningTotal;
  ++FRollCount;
}

void TCoreRealTimeSamples::Roll(uint64_t count) {
  // Beyond the first roll and one per sample, every sample is 0 already.
  const uint64_t oneByOne = std::min<uint64_t>(count, SampleCount + 1);
  for (uint64_t i = 0; i < oneByOne; ++i) Roll();
  // The count wraps as counting one by one would.
  FRollCount = static_cast<int32_t>(static_cast<uint32_t>(FRollCount) + static_cast<uint32_t>(count - oneByOne));
}

// ---- TCoreRuleStreamItem ----

TCoreRuleStreamItem::TCoreRuleStreamItem() : TCommonRuleStreamItem(&Common::NewSamples<TCoreRealTimeSamples>) {}

TCoreRuleStreamItem::TCoreRuleStreamItem(const General::TIPAddr& addr)
    : TCommonRuleStreamItem(addr, &Common::NewSamples<TCoreRealTimeSamples>) {}

TCoreRuleStreamItem::TCoreRuleStreamItem(const General::THWAddr& addr)
    : TCommonRuleStreamItem(addr, &Common::NewSamples<TCoreRealTimeSamples>) {}

const TCoreRuleStreamItem::TMinuteRing& TCoreRuleStreamItem::EmptyRing() {
  static const TMinuteRing empty{};
  return empty;
}

uint32_t TCoreRuleStreamItem::SharedStreamKey() {
  static const uint32_t key = [] {
    const General::TIPAddr none{};
    return Common::HashBytes(&none, sizeof(none));
  }();
  return key;
}

TCoreRuleStreamItem::~TCoreRuleStreamItem() { Unlist(); }

void TCoreRuleStreamItem::Unlist() noexcept {
  if (FClock == nullptr) return;
  FClock->Flushing.Erase(*this);
  FClock->Queued.Erase(*this);
}

void TCoreRuleStreamItem::SetOwner(TCoreRuleItem* rule) {
  if (rule != nullptr) {
    // Room in the new owner's sets for every stream it has and this one, so that listing a stream
    // for its frames never allocates.
    TCoreStreamClock& clock = rule->StreamClock();
    const size_t streams = static_cast<size_t>(rule->Streams().Count()) + 1;
    clock.Flushing.Reserve(std::max(streams, clock.Flushing.Size() + 1));
    clock.Queued.Reserve(std::max(streams, clock.Queued.Size() + 1));
  }
  // What the stream owes its old owner's clock is settled there.
  BringUpToDate();
  BringRingUpToDate();
  Unlist();
  FOwner = rule;
  FClock = rule != nullptr ? &rule->StreamClock() : nullptr;
  FConnTrack.SetBudget(rule != nullptr ? rule->StreamClock().Budget : nullptr);
  if (rule != nullptr) {
    // The two numbers by hand: the general property copy costs more than the rest of a new stream.
    FRateValue.SetIn(rule->RateValue().In());
    FRateValue.SetOut(rule->RateValue().Out());
  }
  DeriveProfile();
  if (FClock == nullptr) return;
  FLastTick = FClock->Tick;
  FRingSteps = FClock->RingSteps;
  FPass = FClock->Pass;
  // The next flush visits a stream that has no row yet or bytes to write, or whose ring holds
  // bytes and so must step from where it stands; an empty ring reads the same at any minute.
  const auto empty = [](const TMinuteRing& ring) {
    return std::all_of(ring.begin(), ring.end(), [](int64_t bytes) { return bytes == 0; });
  };
  if (NeedsRow() || FPendingRecv != 0 || FPendingSend != 0 ||
      (FRings != nullptr && (!empty(FRings->Recv) || !empty(FRings->Send))))
    FClock->Flushing.Insert(*this);
  if (!FRecvQueue.Empty() || !FSendQueue.Empty()) FClock->Queued.Insert(*this);
}

void TCoreRuleStreamItem::Describe(Common::TPropertyVisitor& v) {
  BringUpToDate();
  TCommonRuleStreamItem::Describe(v);
  DeriveProfile();
}

void TCoreRuleStreamItem::RollSamples() {
  TCoreRealTimeSamples& recv = static_cast<TCoreRealTimeSamples&>(*FRecvSamples);
  TCoreRealTimeSamples& send = static_cast<TCoreRealTimeSamples&>(*FSendSamples);
  if (recv.ActiveSinceLastRoll() || send.ActiveSinceLastRoll()) FLastActive = General::Today();
  recv.Roll();
  send.Roll();
}

namespace {

// One minute-ring step at the minute: the pending bytes join slot 0 within the same minute, or
// open a new slot (one slot whatever the number of minutes since the last step).
void StepRing(TCoreRuleStreamItem::TMinuteRing& ring, int64_t pending, bool sameMinute) {
  if (sameMinute) {
    ring[0] += pending;
    return;
  }
  std::move_backward(ring.begin(), ring.end() - 1, ring.end());
  ring[0] = pending;
}

}  // namespace

void TCoreRuleStreamItem::ReplayMissedFlushes() {
  // Each flush the stream missed found no bytes on it, and every one whose minute differed from the
  // flush before stepped the ring by an empty slot; the ring now stands at the latest flush.
  const uint64_t steps = FClock->RingSteps - FRingSteps;
  FRingSteps = FClock->RingSteps;
  if (!FProfile.Quota) return;
  const size_t shift = static_cast<size_t>(std::min<uint64_t>(steps, RingSize));
  if (FRings != nullptr)
    for (TMinuteRing* ring : {&FRings->Recv, &FRings->Send}) {
      std::move_backward(ring->begin(), ring->end() - shift, ring->end());
      std::fill(ring->begin(), ring->begin() + shift, 0);
    }
  FRingMinute = FClock->FlushMinute;
}

void TCoreRuleStreamItem::ResetPendingAtFlush(int32_t minute) {
  if (FProfile.Quota) {
    // Rings of nothing but zeros step to zeros: they are made for the first bytes. Without memory
    // for them the minute goes uncounted in the ring, and the flush and the stream carry on.
    if (FRings == nullptr && (FPendingRecv != 0 || FPendingSend != 0)) {
      try {
        FRings = std::make_unique<TMinuteRings>();
      } catch (const std::bad_alloc&) {
      }
    }
    if (FRings != nullptr) {
      StepRing(FRings->Recv, FPendingRecv, minute == FRingMinute);
      StepRing(FRings->Send, FPendingSend, minute == FRingMinute);
    }
    FRingMinute = minute;
  }
  FPendingRecv = 0;
  FPendingSend = 0;
}

void TCoreRuleStreamItem::ResetPending() {
  BringRingUpToDate();
  ResetPendingAtFlush(CurrentMinute());
  // The ring now stands at this minute, not at a flush's: the next flush steps it from here.
  if (FClock != nullptr && FProfile.Quota && !FClock->Flushing.Insert(*this)) FClock->FlushAll = true;
}

void TCoreRuleStreamItem::Reset() {
  // The periods before the reset roll the samples it clears.
  BringUpToDate();
  ResetPending();
  TCommonRuleStreamItem::Reset();
}

void TCoreRuleStreamItem::SetHostName(const std::string& name, uint32_t now) {
  FHostName = name;
  FLastNameLookup = now;
}

bool TCoreRuleStreamItem::NeedsHostNameLookup(uint32_t now) const {
  if (FAddrType != TCommonRuleStreamAddrType::atIPAddr || IsNullAddr()) return false;
  if (FLastNameLookup == 0) return true;
  const uint32_t elapsed = now - FLastNameLookup;
  return elapsed > (FHostName.empty() ? UnnamedLookupInterval : NamedLookupInterval);
}

// ---- TCoreRuleStreamList ----

TCoreRuleStreamList::~TCoreRuleStreamList() { Clear(); }

std::unique_ptr<TCoreRuleStreamItem> TCoreRuleStreamList::CreateItem() {
  auto stream = std::make_unique<TCoreRuleStreamItem>();
  stream->SetOwner(FOwner);
  return stream;
}

void TCoreRuleStreamList::Grow() {
  const size_t slots = FSlots == nullptr ? 8 : (FMask + 1) * 2;
  auto grown = std::make_unique<TSlot[]>(slots);
  std::unique_ptr<TSlot[]> old = std::move(FSlots);
  const size_t oldSlots = old != nullptr ? FMask + 1 : 0;
  FSlots = std::move(grown);
  FMask = slots - 1;
  FShift = 32 - static_cast<uint32_t>(std::countr_zero(slots));
  for (size_t i = 0; i < oldSlots; ++i) {
    if (old[i].Stream == nullptr) continue;
    size_t slot = Home(old[i].Key);
    while (FSlots[slot].Stream != nullptr) slot = (slot + 1) & FMask;
    FSlots[slot] = old[i];
  }
}

void TCoreRuleStreamList::Add(uint32_t key, std::unique_ptr<TCoreRuleStreamItem>&& stream) {
  if (Find(key) != nullptr) throw General::EListError("Duplicates not allowed");
  // At most three quarters of the slots in use.
  if (FSlots == nullptr || (FCount + 1) * 4 > (FMask + 1) * 3) Grow();
  size_t slot = Home(key);
  while (FSlots[slot].Stream != nullptr) slot = (slot + 1) & FMask;
  FSlots[slot] = {key, stream.release()};
  ++FCount;
  FOrderStale = true;
  if (FBudget != nullptr) FBudget->Add(TStateBudget::bpStreams, 1);
}

std::unique_ptr<TCoreRuleStreamItem> TCoreRuleStreamList::Extract(uint32_t key) noexcept {
  if (FCount == 0) return nullptr;
  size_t hole = Home(key);
  for (;; hole = (hole + 1) & FMask) {
    if (FSlots[hole].Stream == nullptr) return nullptr;
    if (FSlots[hole].Key == key) break;
  }
  std::unique_ptr<TCoreRuleStreamItem> result(FSlots[hole].Stream);
  // The entries after the hole move back along their probe chains, so no chain is cut.
  for (size_t next = (hole + 1) & FMask; FSlots[next].Stream != nullptr; next = (next + 1) & FMask) {
    const size_t home = Home(FSlots[next].Key);
    if (((next - home) & FMask) >= ((next - hole) & FMask)) {
      FSlots[hole] = FSlots[next];
      hole = next;
    }
  }
  FSlots[hole] = TSlot{};
  --FCount;
  FOrderStale = true;
  if (FBudget != nullptr) FBudget->Release(TStateBudget::bpStreams, 1);
  return result;
}

void TCoreRuleStreamList::Clear() noexcept {
  if (FSlots == nullptr) return;
  // Each slot is emptied before its stream is freed, so the table is whole whatever a destructor
  // looks at.
  for (size_t i = 0; i <= FMask; ++i) {
    TCoreRuleStreamItem* stream = FSlots[i].Stream;
    if (stream == nullptr) continue;
    FSlots[i] = TSlot{};
    --FCount;
    if (FBudget != nullptr) FBudget->Release(TStateBudget::bpStreams, 1);
    delete stream;
  }
  FOrder.clear();
  FOrderStale = false;
}

void TCoreRuleStreamList::SetBudget(TStateBudget* Budget) noexcept {
  if (FOwner != nullptr) FOwner->StreamClock().Budget = Budget;
  for (size_t i = 0; FSlots != nullptr && i <= FMask; ++i)
    if (FSlots[i].Stream != nullptr) FSlots[i].Stream->ConnTrack().SetBudget(Budget);
  if (Budget == FBudget) return;
  const uint32_t count = static_cast<uint32_t>(FCount);
  if (FBudget != nullptr) FBudget->Release(TStateBudget::bpStreams, count);
  FBudget = Budget;
  if (FBudget != nullptr) FBudget->Add(TStateBudget::bpStreams, count);
}

TCoreRuleStreamItem* TCoreRuleStreamList::PickIdle(bool Rowless, uint32_t& Key) noexcept {
  if (FCount == 0) return nullptr;
  // Twice round: the first may only clear the marks of streams counted on since.
  const size_t steps = 2 * (FMask + 1);
  for (size_t n = 0; n < steps; ++n) {
    FHand = (FHand + 1) & FMask;
    TCoreRuleStreamItem* stream = FSlots[FHand].Stream;
    if (stream == nullptr || stream->IsNullAddr()) continue;
    if (!stream->RecvQueue().Empty() || !stream->SendQueue().Empty()) continue;
    if (Rowless && (stream->NeedsRow() || stream->PendingRecv() != 0 || stream->PendingSend() != 0)) continue;
    if (stream->FRecent) {
      stream->FRecent = false;
      continue;
    }
    Key = FSlots[FHand].Key;
    return stream;
  }
  return nullptr;
}

const TCoreRuleStreamList::TOrderEntry& TCoreRuleStreamList::OrderAt(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= FCount) throw General::EArgumentOutOfRange("Argument out of range");
  if (FOrderStale) {
    FOrder.clear();
    FOrder.reserve(FCount);
    for (size_t i = 0; i <= FMask; ++i)
      if (FSlots[i].Stream != nullptr) FOrder.push_back({FSlots[i].Key, FSlots[i].Stream});
    std::sort(FOrder.begin(), FOrder.end(), [](const TOrderEntry& a, const TOrderEntry& b) { return a.Key < b.Key; });
    FOrderStale = false;
  }
  return FOrder[static_cast<size_t>(index)];
}

void TCoreRuleStreamList::SaveToXML(Common::TXMLWriter& writer, const std::string& name) {
  Common::Detail::SaveListXML(writer, name, Count(),
                              [this](int32_t i) -> Common::TRemotable& { return *ValueAt(i); });
}

void TCoreRuleStreamList::LoadFromXML(Common::TXMLReader& reader, const std::string& name) {
  Clear();
  Common::Detail::LoadListXML(reader, name, [this, &reader] {
    std::unique_ptr<TCoreRuleStreamItem> item = CreateItem();
    item->LoadFromXML(reader);
    const uint32_t key = item->GetHash();
    Add(key, std::move(item));
  });
}

// ---- TCoreRuleItem::GetStream ----

namespace {

// Adds a stream for a new address to the rule's list, numbered by the engine's counter; the next
// usage flush stores its row. Kept out of the lookup, which runs for every frame and should be left
// with nothing but the search.
template <class A>
[[gnu::noinline]] TCoreRuleStreamItem* CreateStream(TEngineContext& engine, TCoreRuleItem& rule, uint32_t key,
                                                    const A& addr) {
  try {
    auto created = std::make_unique<TCoreRuleStreamItem>(addr);
    created->AwaitRow(engine.Rules().TakeStreamID());
    created->SetOwner(&rule);
    TCoreRuleStreamItem* stream = created.get();
    rule.Streams().Add(key, std::move(created));
    return stream;
  } catch (const std::exception& e) {
    LogError(engine, e.what());
  } catch (...) {
    LogError(engine, "Unknown error while creating a stream");
  }
  return nullptr;
}

// A tracked address's new stream, within the budget: an idle stream gives way to it when the
// budget's streams are all taken, and when none may, the sender is counted on the rule's shared
// stream until one may.
template <class A>
TCoreRuleStreamItem* CreateTrackedStream(TEngineContext& engine, TCoreRuleItem& rule, uint32_t key, const A& addr) {
  if (engine.StateBudget().Full(TStateBudget::bpStreams) && !engine.Rules().MakeRoomForStream(rule)) {
    const uint32_t shared = TCoreRuleStreamItem::SharedStreamKey();
    if (TCoreRuleStreamItem* stream = rule.Streams().Find(shared)) return stream;
    return CreateStream(engine, rule, shared, General::TIPAddr{});
  }
  return CreateStream(engine, rule, key, addr);
}

}  // namespace

bool TCoreRuleList::MakeRoomForStream(TCoreRuleItem& Rule) noexcept {
  TStateBudget& budget = FEngine.StateBudget();
  budget.NoteReached(TStateBudget::bpStreams);
  // Packet threads of other adapters may be here at the same time (they hold the list shared): one
  // search at a time keeps the cursor and the no-room mark the list's.
  std::lock_guard<std::mutex> searching(FEvictionLock);
  // A search that found none is not repeated for every new sender: until a flush stores what the
  // streams counted, none gives way.
  if (FNoRoomUntilFlush) return false;
  // Once the rows kept for the next flush fill their share, only streams whose usage is all stored
  // may go.
  const bool rowless = KeptUsageCount() >= budget.Limit(TStateBudget::bpKeptRows);
  // The rule's own streams first (a flood comes through one rule or a few); the caller holds its
  // frame lock.
  uint32_t key = 0;
  if (TCoreRuleStreamItem* victim = Rule.Streams().PickIdle(rowless, key)) return GiveWay(Rule, *victim, key);
  // Then those of the other tracking rules, from where the last such search ended. Their streams
  // are their own frames' to use: a rule whose frame lock another thread holds is passed over this
  // time (waiting for it while holding our own could deadlock two threads making room at once).
  bool passedOver = false;
  for (int32_t n = 0, count = Count(); n < count; ++n) {
    FEvictionCursor = (FEvictionCursor + 1) % count;
    TCoreRuleItem* owner = Items(FEvictionCursor);
    if (owner == &Rule || owner->Tracking() == Common::TRuleTracking::rtNone) continue;
    std::unique_lock<std::mutex> held(owner->FrameLock(), std::try_to_lock);
    if (!held.owns_lock()) {
      passedOver = true;
      continue;
    }
    if (TCoreRuleStreamItem* victim = owner->Streams().PickIdle(rowless, key)) return GiveWay(*owner, *victim, key);
  }
  if (rowless) budget.NoteReached(TStateBudget::bpKeptRows);
  // A rule passed over may still have room: only a search that saw every rule settles it.
  if (!passedOver) FNoRoomUntilFlush = true;
  return false;
}

bool TCoreRuleList::GiveWay(TCoreRuleItem& Owner, TCoreRuleStreamItem& Victim, uint32_t Key) noexcept {
  // Its usage is kept for the next flush before it goes; without memory for that it stays.
  if (Victim.NeedsRow() || Victim.PendingRecv() != 0 || Victim.PendingSend() != 0) {
    try {
      TCoreUsageRows rows;
      rows.push_back(RowOf(Owner, Victim));
      KeepRows(std::move(rows));
    } catch (...) {
      return false;
    }
  }
  Owner.Streams().Remove(Key);
  return true;
}

TCoreRuleStreamItem* TCoreRuleItem::GetStream(TPacketThreadContext& Thread, const TParsedFrame& Frame) {
  using Common::TRuleTracking;
  if (FTracking == TRuleTracking::rtNone || (Frame.Flags & PF_IP) == 0) {
    const uint32_t key = TCoreRuleStreamItem::SharedStreamKey();
    if (TCoreRuleStreamItem* stream = FStreams.Find(key)) return stream;
    return CreateStream(Thread.Engine(), *this, key, General::TIPAddr{});
  }
  // The far end as seen from the adapter, whichever end the tracking names.
  const bool received = Frame.Direction == Platform::DirectionReceived;
  if (FTracking == TRuleTracking::rtSrcIPAddr || FTracking == TRuleTracking::rtDstIPAddr) {
    const General::TIPAddr& addr = received ? Frame.SrcAddr : Frame.DstAddr;
    const uint32_t key = Common::HashBytes(&addr, sizeof(addr));
    if (TCoreRuleStreamItem* stream = FStreams.Find(key)) return stream;
    return CreateTrackedStream(Thread.Engine(), *this, key, addr);
  }
  const General::THWAddr& mac = received ? Frame.SrcMAC : Frame.DstMAC;
  const uint32_t key = Common::HashBytes(&mac, sizeof(mac));
  if (TCoreRuleStreamItem* stream = FStreams.Find(key)) return stream;
  return CreateTrackedStream(Thread.Engine(), *this, key, mac);
}

// ---- loading ----

void TCoreRuleList::LoadStreams() {
  TRowsLeftOut leftOut;
  LoadStreams(leftOut);
  ReportRowsLeftOut(leftOut);
}

void TCoreRuleList::LoadStreams(TRowsLeftOut& LeftOut) {
  for (const auto& rule : *this) {
    KeepPendingNoLock(*rule);
    rule->Streams().Clear();
  }

  TCoreDB& db = Database();
  General::TSQLiteDBLock dbLock(db);
  // Rows that are skipped below keep their IDs all the same.
  RaiseStreamIDs(MaxStoredStreamID(db) + 1);
  // Beyond the budget the rows stay stored only: a stream comes back with its address, and takes its
  // row again at the next flush. The oldest rows are read first.
  const TStateBudget& budget = FEngine.StateBudget();
  size_t beyondBudget = 0;
  Detail::RunStatement(db, "SELECT * FROM STREAM ORDER BY ID", [&] {
    while (db.Next()) {
      const uint32_t ruleID = static_cast<uint32_t>(db.FieldByNameAsInt64("RULE_ID"));
      TCoreRuleItem* rule = RowOwner(ruleID);
      if (rule == nullptr) {
        LeftOut.RuleIDs.insert(ruleID);
        ++LeftOut.Streams;
        continue;
      }
      if (budget.Full(TStateBudget::bpStreams)) {
        ++beyondBudget;
        continue;
      }
      const uint32_t id = static_cast<uint32_t>(db.FieldByNameAsInt64("ID"));
      auto stream = std::make_unique<TCoreRuleStreamItem>();
      // Its row first: a stored stream without bytes waits for none of the flushes.
      stream->SetID(id);
      stream->SetOwner(rule);
      try {
        TStreamAddress address;
        StreamColumns().Read(db, address);
        stream->SetAddrType(address.AddrType);
        stream->SetAddrData(address.AddrValue);
        const uint32_t key = stream->GetHash();
        rule->Streams().Add(key, std::move(stream));
      } catch (const General::EConvertError& e) {
        LogError(FEngine, General::Format("Stream %u of rule %u skipped: %s", id, rule->ID(), e.what()));
      } catch (const General::EListError& e) {
        LogError(FEngine, General::Format("Stream %u of rule %u skipped: %s", id, rule->ID(), e.what()));
      }
    }
  });
  if (beyondBudget > 0)
    FEngine.Log(General::Format("The memory budget (%llu MiB) holds %u streams: %zu stored streams stay out of "
                                "memory until their addresses come back",
                                static_cast<unsigned long long>(budget.Bytes() >> 20),
                                budget.Limit(TStateBudget::bpStreams), beyondBudget),
                TLogItemSeverity::isWarning);
}

void TCoreRuleList::LoadStreamTotals() {
  // Bytes counted and kept for the next flush are part of a stream's total as much as its rows.
  std::unordered_map<uint32_t, std::pair<int64_t, int64_t>> kept;
  {
    std::lock_guard<std::mutex> guard(FKeptLock);
    // A new stream's provisional ID names no stored row yet.
    for (const TCoreUsageRow& row : FKept)
      if (!row.NewStream && row.StreamID != 0) {
        auto& bytes = kept[row.StreamID];
        bytes.first += row.Recv;
        bytes.second += row.Send;
      }
  }

  TCoreDB& db = Database();
  General::TSQLiteDBLock dbLock(db);
  Detail::RunStatement(db, StreamTotalsSQL, [&] {
    for (const auto& rule : *this) {
      TCoreRuleStreamList& streams = rule->Streams();
      for (int32_t i = 0; i < streams.Count(); ++i) {
        TCoreRuleStreamItem* stream = streams.ValueAt(i);
        if (stream->NeedsRow()) continue;
        std::pair<int64_t, int64_t> unstored{0, 0};
        if (auto it = kept.find(stream->ID()); it != kept.end()) unstored = it->second;
        db.SetParamByNameAsInt64("STREAM_ID", stream->ID());
        if (db.Next() && !db.FieldByNameIsNull("DAY_SINCE")) {
          stream->SetRecvBytes(
              static_cast<uint64_t>(db.FieldByNameAsInt64("RECV_BYTES") + unstored.first + stream->PendingRecv()));
          stream->SetSendBytes(
              static_cast<uint64_t>(db.FieldByNameAsInt64("SEND_BYTES") + unstored.second + stream->PendingSend()));
          stream->SetSinceDate(db.FieldByNameAsDate("DAY_SINCE"));
          stream->SetLastActive(db.FieldByNameAsDate("LAST_ACTIVE"));
        } else {
          stream->SetRecvBytes(stream->RecvBytes() + static_cast<uint64_t>(unstored.first));
          stream->SetSendBytes(stream->SendBytes() + static_cast<uint64_t>(unstored.second));
        }
        db.Reset();
      }
    }
  });
}

void TCoreRuleList::ReloadStreams() {
  FlushUsage();
  TLockGuard<TCoreRuleList> guard(*this);
  LoadStreams();
  LoadStreamTotals();
}

void TCoreRuleList::PurgeConnTrack() {
  const uint32_t now = FEngine.Tick();
  TLockGuard<TCoreRuleList> guard(*this);
  for (const auto& rule : *this) {
    TCoreRuleStreamList& streams = rule->Streams();
    for (int32_t i = 0; i < streams.Count(); ++i) streams.ValueAt(i)->ConnTrack().Purge(now);
  }
}

// ---- the usage flush ----

namespace {

// One row per stream: the bytes of a stream that failed several flushes in a row are added up,
// so what is kept never grows beyond the number of streams.
void MergeRows(TCoreUsageRows& rows) {
  std::unordered_map<uint64_t, size_t> stored, unstored;
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    TCoreUsageRow& row = rows[i];
    auto& index = row.NewStream ? unstored : stored;
    const uint64_t key = static_cast<uint64_t>(row.RuleID) << 32 | (row.NewStream ? row.Key : row.StreamID);
    auto [it, added] = index.try_emplace(key, kept);
    if (added) {
      if (kept != i) rows[kept] = std::move(row);
      ++kept;
    } else {
      rows[it->second].Recv += row.Recv;
      rows[it->second].Send += row.Send;
    }
  }
  rows.resize(kept);
}

}  // namespace

void TCoreRuleList::RaiseStreamIDs(uint32_t Next) {
  uint32_t current = FNextStreamID.load(std::memory_order_relaxed);
  while (current < Next && !FNextStreamID.compare_exchange_weak(current, Next, std::memory_order_relaxed)) {
  }
}

TCoreUsageRow TCoreRuleList::RowOf(const TCoreRuleItem& rule, TCoreRuleStreamItem& stream) {
  // A stream read from a rule element without an ID is numbered like a new one.
  if (stream.ID() == 0) stream.AwaitRow(TakeStreamID());
  TCoreUsageRow row;
  row.RuleID = rule.ID();
  row.StreamID = stream.ID();
  row.Recv = stream.PendingRecv();
  row.Send = stream.PendingSend();
  if (stream.NeedsRow()) {
    row.NewStream = true;
    row.ProvisionalID = stream.ID();
    row.Key = stream.GetHash();
    row.AddrType = stream.AddrType();
    row.AddrValue = stream.AddrData();
  }
  return row;
}

void TCoreRuleList::KeepPendingNoLock(TCoreRuleItem& rule) {
  TCoreRuleStreamList& streams = rule.Streams();
  TCoreStreamClock& clock = rule.StreamClock();
  TCoreUsageRows rows;
  // A new stream's row is kept even without bytes: the stream existed, and its row is stored.
  const auto keep = [&](TCoreRuleStreamItem& stream) {
    const bool counted = stream.PendingRecv() != 0 || stream.PendingSend() != 0;
    if (!counted && !stream.NeedsRow()) return;
    rows.push_back(RowOf(rule, stream));
    if (counted) stream.ResetPending();
  };
  // Only listed streams have counted since the last flush.
  if (clock.FlushAll) {
    for (int32_t i = 0; i < streams.Count(); ++i) keep(*streams.ValueAt(i));
  } else {
    for (size_t i = clock.Flushing.Size(); i-- > 0;) keep(*clock.Flushing[i].Stream);
  }
  KeepRows(std::move(rows));
}

void TCoreRuleList::KeepRows(TCoreUsageRows&& rows) {
  if (rows.empty()) return;
  std::lock_guard<std::mutex> guard(FKeptLock);
  if (FKept.empty()) {
    FKept = std::move(rows);
    return;
  }
  FKept.insert(FKept.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

size_t TCoreRuleList::KeptUsageCount() {
  std::lock_guard<std::mutex> guard(FKeptLock);
  return FKept.size();
}

TCoreUsageRows TCoreRuleList::TakeUsageNoLock() {
  TCoreUsageRows rows;
  {
    std::lock_guard<std::mutex> guard(FKeptLock);
    rows.swap(FKept);
  }
  // Streams gave way since the last flush: the allocator holds the blocks of those that went.
  if (!rows.empty()) FTrimAfterFlush.store(true, std::memory_order_relaxed);
  size_t streamCount = rows.size();
  for (const auto& rule : *this)
    streamCount += rule->StreamClock().FlushAll ? static_cast<size_t>(rule->Streams().Count())
                                                : rule->StreamClock().Flushing.Size();
  rows.reserve(streamCount);

  // The streams' usage is taken: they may give way again.
  FNoRoomUntilFlush = false;
  // One minute for the whole flush.
  const int32_t minute = CurrentMinute();
  for (const auto& rule : *this) TakeRuleUsageNoLock(*rule, minute, rows);
  return rows;
}

void TCoreRuleList::TakeRuleUsageNoLock(TCoreRuleItem& rule, int32_t minute, TCoreUsageRows& rows) {
  TCoreStreamClock& clock = rule.StreamClock();
  TCoreStreamSet& flushing = clock.Flushing;
  if (clock.FlushAll) {
    // A stream could not be listed: this flush visits them all.
    TCoreRuleStreamList& streams = rule.Streams();
    flushing.Reserve(static_cast<size_t>(streams.Count()));
    for (int32_t i = 0; i < streams.Count(); ++i) flushing.Insert(*streams.ValueAt(i));
    if (flushing.Size() == static_cast<size_t>(streams.Count())) clock.FlushAll = false;
  }
  // The ring steps this flush adds; the streams not listed take them when they are next read.
  const uint64_t steps = clock.RingSteps + (minute != clock.FlushMinute ? 1 : 0);
  // Backwards, so that a stream leaving the set takes the last place, its own.
  for (size_t i = flushing.Size(); i-- > 0;) {
    TCoreRuleStreamItem& stream = *flushing[i].Stream;
    // Its ring first catches up to the flush before (the clock still stands there).
    stream.BringRingUpToDate();
    // A stream without a row is taken even without bytes: its row goes with the others, and stays
    // kept for the next flush when this one fails.
    if (stream.PendingRecv() != 0 || stream.PendingSend() != 0 || stream.NeedsRow())
      rows.push_back(RowOf(rule, stream));
    stream.ResetPendingAtFlush(minute);
    stream.StandAtFlush(steps);
    flushing.Erase(stream);
  }
  clock.RingSteps = steps;
  clock.FlushMinute = minute;
}

void TCoreRuleList::WriteUsage(TCoreUsageRows& Rows) {
  TCoreDB& db = Database();
  const General::TDateTime now = General::Now();
  const General::TDate day = General::DateOf(now);
  int hour, min, sec, msec;
  General::DecodeTime(now, hour, min, sec, msec);

  bool storedStreams = false;
  {
    General::TSQLiteDBLock dbLock(db);
    db.BeginTrans();
    try {
      // The new streams' rows first, so that their bytes go to the rows they end up with.
      StoreStreamRows(Rows);
      for (const TCoreUsageRow& row : Rows) storedStreams = storedStreams || (row.NewStream && row.StreamID != 0);

      Detail::RunStatement(db, HourUsageSQL, [&] {
        db.SetParamByNameAsDate("DAY", day);
        db.SetParamByNameAsInt("HOUR", hour);
        for (const TCoreUsageRow& row : Rows) {
          if (row.StreamID == 0 || (row.Recv == 0 && row.Send == 0)) continue;
          db.SetParamByNameAsInt64("STREAM_ID", row.StreamID);
          db.SetParamByNameAsInt64("RULE_ID", row.RuleID);
          db.SetParamByNameAsInt64("RECV_BYTES", row.Recv);
          db.SetParamByNameAsInt64("SEND_BYTES", row.Send);
          db.Exec();
        }
      });
      Detail::RunStatement(db, DayUsageSQL, [&] {
        db.SetParamByNameAsDate("DAY", day);
        db.Exec();
      });
      db.CommitTrans();
    } catch (...) {
      Detail::RollbackQuietly(db);
      // Rows stored by the rolled-back transaction are gone again: the next flush stores them.
      TCoreUsageRows kept;
      for (TCoreUsageRow& row : Rows) {
        if (row.NewStream) row.StreamID = row.ProvisionalID;
        if (row.Recv != 0 || row.Send != 0 || row.NewStream) kept.push_back(std::move(row));
      }
      MergeRows(kept);
      KeepRows(std::move(kept));
      throw;
    }
  }
  if (!storedStreams) return;
  // A new stream that took the row of an earlier one (its address came back after its stream gave
  // way, or memory had dropped it) takes that row's usage into its totals.
  TStoredTotals totals;
  {
    General::TSQLiteDBLock dbLock(db);
    Detail::RunStatement(db, StreamTotalsSQL, [&] {
      for (const TCoreUsageRow& row : Rows) {
        if (!row.NewStream || row.StreamID == 0 || row.StreamID == row.ProvisionalID) continue;
        db.SetParamByNameAsInt64("STREAM_ID", row.StreamID);
        if (db.Next() && !db.FieldByNameIsNull("DAY_SINCE"))
          totals[row.StreamID] = {db.FieldByNameAsInt64("RECV_BYTES"), db.FieldByNameAsInt64("SEND_BYTES"),
                                  db.FieldByNameAsDate("DAY_SINCE"), db.FieldByNameAsDate("LAST_ACTIVE")};
        db.Reset();
      }
    });
  }
  AssignStreamIDs(Rows, totals);
}

void TCoreRuleList::StoreStreamRows(TCoreUsageRows& Rows) {
  TCoreDB& db = Database();
  const auto bindAddress = [&](const TCoreUsageRow& row) {
    db.SetParamByNameAsInt64("RULE_ID", row.RuleID);
    StreamColumns().Bind(db, TStreamAddress{row.AddrType, row.AddrValue});
  };
  const auto insert = [&](TCoreUsageRow& row, uint32_t id) {
    db.SetParamByNameAsInt64("ID", id);
    bindAddress(row);
    db.Exec();
    row.StreamID = db.RowsAffected() > 0 ? id : 0;
  };
  // Each statement prepared once for all the rows it serves.
  bool ignored = false;
  Detail::RunStatement(db, InsertStreamOfStoredRuleSQL, [&] {
    for (TCoreUsageRow& row : Rows)
      if (row.NewStream) {
        insert(row, row.ProvisionalID);
        ignored = ignored || row.StreamID == 0;
      }
  });
  if (!ignored) return;

  // The row was there already (a stream of the same address that memory had dropped, or an earlier
  // flush stored it): the stream takes its ID.
  bool unresolved = false;
  Detail::RunStatement(db, FindStreamSQL, [&] {
    for (TCoreUsageRow& row : Rows)
      if (row.NewStream && row.StreamID == 0) {
        bindAddress(row);
        if (db.Next()) row.StreamID = static_cast<uint32_t>(db.FieldAsInt64(0));
        db.Reset();
        unresolved = unresolved || row.StreamID == 0;
      }
  });
  if (!unresolved) return;

  // Either the rule has no row (the bytes belong to nothing stored), or another stream's row holds
  // the ID (the database was replaced since the stream was numbered): a new ID above every stored
  // one then.
  for (TCoreUsageRow& row : Rows) {
    if (!row.NewStream || row.StreamID != 0) continue;
    bool taken = false;
    Detail::RunStatement(db, StreamIDTakenSQL, [&] {
      db.SetParamByNameAsInt64("ID", row.ProvisionalID);
      taken = db.Next();
    });
    if (!taken) continue;
    RaiseStreamIDs(MaxStoredStreamID(db) + 1);
    const uint32_t id = TakeStreamID();
    Detail::RunStatement(db, InsertStreamOfStoredRuleSQL, [&] { insert(row, id); });
  }
}

void TCoreRuleList::AssignStreamIDs(const TCoreUsageRows& rows, const TStoredTotals& totals) {
  TLockGuard<TCoreRuleList> guard(*this);
  std::unordered_map<uint32_t, TCoreRuleItem*> rules;
  for (const auto& rule : *this) rules.emplace(rule->ID(), rule.get());
  for (const TCoreUsageRow& row : rows) {
    if (!row.NewStream || row.StreamID == 0) continue;
    const auto it = rules.find(row.RuleID);
    if (it == rules.end()) continue;
    // The very stream the row was taken from, if it is still there without its row.
    TCoreRuleStreamItem* stream = it->second->Streams().Find(row.Key);
    if (stream == nullptr || !stream->NeedsRow() || stream->ID() != row.ProvisionalID ||
        stream->AddrType() != row.AddrType || stream->AddrData() != row.AddrValue)
      continue;
    stream->RowStored(row.StreamID);
    // The stored usage holds what the stream counted until its bytes were taken; what it counted
    // since is pending.
    if (const auto total = totals.find(row.StreamID); total != totals.end()) {
      stream->SetRecvBytes(static_cast<uint64_t>(total->second.Recv + stream->PendingRecv()));
      stream->SetSendBytes(static_cast<uint64_t>(total->second.Send + stream->PendingSend()));
      stream->SetSinceDate(total->second.Since);
      stream->SetLastActive(std::max(stream->LastActive(), total->second.LastActive));
    }
  }
}

void TCoreRuleList::FlushUsage() {
  {
    TCoreUsageRows rows;
    {
      TLockGuard<TCoreRuleList> guard(*this);
      rows = TakeUsageNoLock();
    }
    WriteUsage(rows);
  }
  // Under a flood, streams, their connections and inspected flows come and go by the hundred
  // thousand, and the allocator keeps the blocks of those that went (a quarter of the budget and
  // more) as its own free memory. Given back once a flush wrote the usage of the streams that gave
  // way (and so without the rule list's lock, which the packet threads need), while none is held.
  if (FTrimAfterFlush.exchange(false, std::memory_order_relaxed)) {
    malloc_trim(0);
    FTrims.fetch_add(1, std::memory_order_relaxed);
  }
}

void TCoreRuleList::FlushUsageNoLock() {
  TCoreUsageRows rows = TakeUsageNoLock();
  WriteUsage(rows);
}

void TCoreRuleList::FlushUsageJob() {
  try {
    FlushUsage();
  } catch (const std::exception& e) {
    LogError(FEngine, General::Format("Usage flush failed, the bytes wait for the next one: %s", e.what()));
  }
}

}  // namespace Core

namespace Core {

void TCoreStreamSet::SortByKey() noexcept {
  if (FSorted) return;
  const auto renumber = [this] {
    for (size_t i = 0; i < FEntries.size(); ++i) FEntries[i].Stream->FSlots[FKind] = static_cast<int32_t>(i);
    FSorted = true;
  };
  try {
    FSortScratch.clear();
    FSortScratch.reserve(FEntries.size());
    for (const TEntry& entry : FEntries) FSortScratch.emplace_back(entry.Stream->GetHash(), entry.Stream);
  } catch (...) {
    std::sort(FEntries.begin(), FEntries.end(),
              [](const TEntry& a, const TEntry& b) { return a.Stream->GetHash() < b.Stream->GetHash(); });
    renumber();
    return;
  }
  std::sort(FSortScratch.begin(), FSortScratch.end());
  for (size_t i = 0; i < FEntries.size(); ++i) FEntries[i].Stream = FSortScratch[i].second;
  renumber();
}

}  // namespace Core
