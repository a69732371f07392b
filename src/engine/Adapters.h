#pragma once
// The adapters the engine controls, the bridges between them and the packet thread serving each.
// The adapter list is built from the packet driver (dial-up adapters left alone) and mirrored into
// table ADAPTER; the bridges live in table BRIDGE; the thread-information list maps an adapter ID to
// its packet thread, so that a frame can be handed across a bridge and a bridge change announced to
// every packet thread.
//
// Lock order: bridge list, then thread-information list (a bridge change posts its message under
// both), then a thread's message queue; the database lock innermost. The adapter list's lock is
// taken alone, by whoever rebuilds the packet threads.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Adapter.h"
#include "core/FastMap.h"
#include "core/Types.h"
#include "platform/PacketDriver.h"
#include "platform/ThreadMessages.h"

namespace Core {

// The message every packet thread gets after any change of the bridge list: it answers by applying
// the bridge state to its adapter again, on its own thread.
constexpr uint32_t BridgesChangedMessage = 1025;

class TCoreAdapterItem : public Common::TCommonAdapterItem {
public:
  // The driver's name for the adapter, stable across restarts: the adapter's ID is its hash, so
  // rules and bridges that name the adapter by ID still find it after a restart.
  const std::string& InternalName() const { return FInternalName; }
  void SetInternalName(const std::string& value) { FInternalName = value; }

private:
  std::string FInternalName;
};

// The adapters bound to the IP stack, dial-up adapters excepted, in the driver's order. Never loaded
// from its table: Refresh rebuilds it from the driver and rewrites the table.
class TCoreAdapterList : public TCoreManagedObjectList<TCoreAdapterItem> {
public:
  // The driver and the database outlive the list.
  TCoreAdapterList(TCoreDB& db, Platform::PacketDriver& driver) : TCoreManagedObjectList(db), FDriver(driver) {}

  std::string GetTableName() const override { return "ADAPTER"; }

  // Rebuilds the list from the driver and, when the driver reported any adapter, replaces the
  // table's rows by the list's. When it reported none, the table keeps its rows (the console still
  // names the adapters that rules and bridges refer to). Raises EHardException "Error enumerating
  // adapters" when the driver cannot list its adapters; the list is empty then. The caller holds the
  // list's lock.
  void Refresh();

  // The adapter with the ID, or nullptr; never raises. The caller holds the lock.
  TCoreAdapterItem* FindAdapter(uint32_t id) const;

protected:
  // NAME is the internal driver name and DESC the friendly name.
  void DescribeColumns(TColumns<TCoreAdapterItem>& columns) override;

private:
  void WriteRows();

  Platform::PacketDriver& FDriver;
};

class TCoreBridgeItem : public Common::TCommonBridgeItem {};

class TCoreThreadInfoList;

// The adapter pairs of the bridges in list order, as every received frame asks for them: read
// without a lock, so that packet threads do not meet at the bridge list's lock for each frame (that
// costs several times the look-up once four threads ask at once). One writer at a time, the holder
// of the list's lock, withdraws the table when a change begins and publishes it again once the
// change is complete; a reader that finds it withdrawn, being rewritten, or holding fewer bridges
// than the list asks the list under its lock, and so waits for the change to end as it always did.
class TCoreBridgePartners {
public:
  static constexpr uint32_t Capacity = 64;

  // The outcome of a look-up without the lock.
  enum class TAnswer : uint8_t { aFound, aNone, aAskTheList };

  // The caller holds the list's lock.
  void Publish(const Common::TManagedList<TCoreBridgeItem>& bridges);
  void Withdraw();
  TAnswer Find(uint32_t adapterID, uint32_t& partnerID) const;

private:
  // Odd while a republication is under way.
  std::atomic<uint32_t> FSequence{0};
  // Pairs in use; above Capacity while withdrawn or when the list holds more bridges than the table.
  std::atomic<uint32_t> FCount{0};
  // Source adapter ID in the high half, destination in the low half.
  std::array<std::atomic<uint64_t>, Capacity> FPairs{};
};

// The configured bridges, in table order. Packet threads read it (which adapters are bridged, and
// to which partner) under its lock; command handlers change it.
class TCoreBridgeList : public TCoreManagedObjectList<TCoreBridgeItem> {
public:
  // The threads are told of every change. The database and the threads' list outlive the list.
  TCoreBridgeList(TCoreDB& db, TCoreThreadInfoList& threads) : TCoreManagedObjectList(db), FThreads(threads) {}

  std::string GetTableName() const override { return "BRIDGE"; }

  // The partner of the adapter in the first bridge, in list order, that names it on either side;
  // false when no bridge names it. The caller holds the lock.
  bool FindPartnerNoLock(uint32_t adapterID, uint32_t& partnerID) const;
  // The same answer, as of the last complete change, for a caller that does not hold the lock;
  // takes it only when the answer cannot be had without it.
  bool FindPartner(uint32_t adapterID, uint32_t& partnerID);
  const TCoreBridgePartners& Partners() const { return FPartners; }

protected:
  // SRC_ADAPTER_ID and DST_ADAPTER_ID after NAME.
  void DescribeColumns(TColumns<TCoreBridgeItem>& columns) override;
  // Refuses a new or edited bridge whose two sides are the same adapter: frames would be handed
  // back to the adapter they came from. Rows read from the table are taken as they are.
  void CheckItem(const TCoreBridgeItem& item, bool isNew) override;
  // Posts BridgesChangedMessage to every packet thread after any change; the threads apply it once
  // they get the bridge list's lock, which the change holds until it is complete (Changed), and the
  // partner table is withdrawn until then.
  void ItemChanged(TCoreBridgeItem* item, TItemChangeKind kind) override;
  void Changed() override;

private:
  TCoreThreadInfoList& FThreads;
  TCoreBridgePartners FPartners;
};

// The packet thread serving one adapter: the adapter's friendly name and handle, and the thread's
// message queue, which the thread owns and keeps until it has left the list.
struct TCoreThreadInfoItem {
  std::string Name;
  Platform::TAdapterHandle Handle = 0;
  Platform::ThreadMessageQueue* Queue = nullptr;
};

// The packet threads by adapter ID. Every operation takes the lock itself, and only for its look-up
// or change.
class TCoreThreadInfoList : public TLockableAssocObjectList<uint32_t, TCoreThreadInfoItem> {
public:
  // Enters the thread serving the adapter, replacing an entry the ID had. The queue must stay valid
  // until Unregister.
  void Register(uint32_t adapterID, const std::string& name, Platform::TAdapterHandle handle,
                Platform::ThreadMessageQueue& queue);
  // Removes the adapter's entry, if any; no message is posted to its queue afterwards.
  void Unregister(uint32_t adapterID);
  // The handle of the adapter's packet thread, 0 when it has none.
  Platform::TAdapterHandle HandleOf(uint32_t adapterID);
  // Posts the message, both parameters 0, to the thread of every entry; never waits for a thread.
  void Broadcast(uint32_t message);
};

}  // namespace Core
