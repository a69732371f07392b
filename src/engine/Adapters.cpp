#include "engine/Adapters.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/Types.h"

namespace Core {

// ---- TCoreAdapterList ----

void TCoreAdapterList::DescribeColumns(TColumns<TCoreAdapterItem>& columns) {
  columns.Text("NAME", &TCoreAdapterItem::InternalName, &TCoreAdapterItem::SetInternalName);
  columns.Text("DESC", &TCoreAdapterItem::Name, &TCoreAdapterItem::SetName);
}

void TCoreAdapterList::Refresh() {
  this->Clear();
  std::vector<Platform::TAdapterInfo> adapters;
  if (!FDriver.GetTcpipBoundAdaptersInfo(adapters)) throw Common::EHardException("Error enumerating adapters");

  for (const Platform::TAdapterInfo& adapter : adapters) {
    if (FDriver.IsNdiswan(adapter.Name)) continue;
    auto item = std::make_unique<TCoreAdapterItem>();
    // The driver's names end at their first zero and fit its buffer, terminating zero included.
    std::string name = adapter.Name.substr(0, std::min(std::strlen(adapter.Name.c_str()), Platform::AdapterNameSize - 1));
    item->SetID(Common::HashBytes(name.data(), name.size()));
    // Two names of one hash cannot both be told apart by ID: the first keeps it, as its row does.
    if (FindAdapter(item->ID()) != nullptr) continue;
    item->SetHandle(adapter.Handle);
    General::THWAddr mac;
    std::memcpy(mac.Bytes, adapter.MAC, sizeof mac.Bytes);
    item->SetHWAddr(mac);
    item->SetMedium(adapter.Medium);
    item->SetMTU(adapter.MTU);
    item->SetInternalName(name);
    item->SetName(adapter.FriendlyName);
    this->Add(std::move(item));
  }

  if (!adapters.empty()) WriteRows();
}

void TCoreAdapterList::WriteRows() {
  // Both columns are texts the table refuses as NULL, which is how the engine's connection binds an
  // empty text: an adapter without a friendly name still gets its row, with an empty DESC. A second
  // row of one ID is skipped (two names of one hash).
  const std::vector<std::string> names = Columns().Names();
  std::string sql = "INSERT OR IGNORE INTO " + GetTableName() + " (ID";
  for (const std::string& name : names) sql += ", " + name;
  sql += ") VALUES (:ID";
  for (const std::string& name : names) sql += ", COALESCE(:" + name + ", '')";
  sql += ")";

  TCoreDB& db = Database();
  General::TSQLiteDBLock dbLock(db);
  db.BeginTrans();
  try {
    db.ExecSQL("DELETE FROM " + GetTableName());
    Detail::RunStatement(db, sql, [&] {
      for (const auto& item : *this) {
        Columns().Bind(db, *item);
        db.SetParamByNameAsInt64("ID", item->ID());
        db.Exec();
      }
    });
    db.CommitTrans();
  } catch (...) {
    Detail::RollbackQuietly(db);
    throw;
  }
}

TCoreAdapterItem* TCoreAdapterList::FindAdapter(uint32_t id) const {
  for (const auto& item : *this)
    if (item->ID() == id) return item.get();
  return nullptr;
}

// ---- TCoreBridgeList ----

void TCoreBridgeList::DescribeColumns(TColumns<TCoreBridgeItem>& columns) {
  TCoreManagedObjectList::DescribeColumns(columns);
  columns.Integer("SRC_ADAPTER_ID", &TCoreBridgeItem::SrcAdapterID, &TCoreBridgeItem::SetSrcAdapterID);
  columns.Integer("DST_ADAPTER_ID", &TCoreBridgeItem::DstAdapterID, &TCoreBridgeItem::SetDstAdapterID);
}

void TCoreBridgeList::CheckItem(const TCoreBridgeItem& item, bool isNew) {
  (void)isNew;
  if (item.SrcAdapterID() == item.DstAdapterID())
    Common::RaiseSoftErrorFmt("Bridge \"%s\" joins adapter %u to itself: a bridge needs two different adapters",
                              item.Name().c_str(), item.SrcAdapterID());
}

void TCoreBridgeList::ItemChanged(TCoreBridgeItem* item, TItemChangeKind kind) {
  TCoreManagedObjectList::ItemChanged(item, kind);
  // A packet thread that gets the message must find the list as the whole change leaves it: an
  // edited item takes its new values only at the end, and a load adds its bridges one by one. So
  // until Changed, the look-ups ask the list, whose lock the change holds. A move is complete when
  // it is announced and is never followed by Changed. A change that fails leaves the table
  // withdrawn: the answers stay right, and the next change publishes it again.
  if (kind == TItemChangeKind::ckMoved)
    FPartners.Publish(*this);
  else
    FPartners.Withdraw();
  FThreads.Broadcast(BridgesChangedMessage);
}

void TCoreBridgeList::Changed() {
  TCoreManagedObjectList::Changed();
  FPartners.Publish(*this);
}

bool TCoreBridgeList::FindPartner(uint32_t adapterID, uint32_t& partnerID) {
  switch (FPartners.Find(adapterID, partnerID)) {
    case TCoreBridgePartners::TAnswer::aFound:
      return true;
    case TCoreBridgePartners::TAnswer::aNone:
      return false;
    case TCoreBridgePartners::TAnswer::aAskTheList:
      break;
  }
  TLockGuard<TCoreBridgeList> guard(*this);
  return FindPartnerNoLock(adapterID, partnerID);
}

// ---- TCoreBridgePartners ----

// A sequence lock: the writer makes the sequence odd, rewrites the table and makes it even again; a
// reader that saw the same even sequence before and after its reads read one whole table.

void TCoreBridgePartners::Publish(const Common::TManagedList<TCoreBridgeItem>& bridges) {
  const uint32_t sequence = FSequence.load(std::memory_order_relaxed);
  FSequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const uint32_t count = static_cast<uint32_t>(bridges.Count());
  FCount.store(count, std::memory_order_relaxed);
  if (count <= Capacity)
    for (uint32_t i = 0; i < count; ++i) {
      const TCoreBridgeItem& bridge = *bridges[static_cast<int32_t>(i)];
      FPairs[i].store(uint64_t{bridge.SrcAdapterID()} << 32 | bridge.DstAdapterID(), std::memory_order_relaxed);
    }
  FSequence.store(sequence + 2, std::memory_order_release);
}

void TCoreBridgePartners::Withdraw() {
  const uint32_t sequence = FSequence.load(std::memory_order_relaxed);
  FSequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  FCount.store(Capacity + 1, std::memory_order_relaxed);
  FSequence.store(sequence + 2, std::memory_order_release);
}

TCoreBridgePartners::TAnswer TCoreBridgePartners::Find(uint32_t adapterID, uint32_t& partnerID) const {
  const uint32_t before = FSequence.load(std::memory_order_acquire);
  if ((before & 1) != 0) return TAnswer::aAskTheList;
  const uint32_t count = FCount.load(std::memory_order_relaxed);
  if (count > Capacity) return TAnswer::aAskTheList;
  TAnswer answer = TAnswer::aNone;
  uint32_t partner = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t pair = FPairs[i].load(std::memory_order_relaxed);
    const uint32_t src = static_cast<uint32_t>(pair >> 32);
    const uint32_t dst = static_cast<uint32_t>(pair);
    if (src == adapterID || dst == adapterID) {
      partner = src == adapterID ? dst : src;
      answer = TAnswer::aFound;
      break;
    }
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  if (FSequence.load(std::memory_order_relaxed) != before) return TAnswer::aAskTheList;
  if (answer == TAnswer::aFound) partnerID = partner;
  return answer;
}

bool TCoreBridgeList::FindPartnerNoLock(uint32_t adapterID, uint32_t& partnerID) const {
  for (const auto& bridge : *this) {
    if (bridge->SrcAdapterID() == adapterID) {
      partnerID = bridge->DstAdapterID();
      return true;
    }
    if (bridge->DstAdapterID() == adapterID) {
      partnerID = bridge->SrcAdapterID();
      return true;
    }
  }
  return false;
}

// ---- TCoreThreadInfoList ----

void TCoreThreadInfoList::Register(uint32_t adapterID, const std::string& name, Platform::TAdapterHandle handle,
                                   Platform::ThreadMessageQueue& queue) {
  auto item = std::make_unique<TCoreThreadInfoItem>();
  item->Name = name;
  item->Handle = handle;
  item->Queue = &queue;
  TLockGuard<TCoreThreadInfoList> guard(*this);
  SetItem(adapterID, std::move(item));
}

void TCoreThreadInfoList::Unregister(uint32_t adapterID) {
  TLockGuard<TCoreThreadInfoList> guard(*this);
  Remove(adapterID);
}

Platform::TAdapterHandle TCoreThreadInfoList::HandleOf(uint32_t adapterID) {
  TLockGuard<TCoreThreadInfoList> guard(*this);
  const TCoreThreadInfoItem* item = GetItem(adapterID);
  return item != nullptr ? item->Handle : 0;
}

void TCoreThreadInfoList::Broadcast(uint32_t message) {
  TLockGuard<TCoreThreadInfoList> guard(*this);
  for (int32_t i = 0; i < Count(); ++i) ValueAt(i)->Queue->Post(message, 0, 0);
}

}  // namespace Core
