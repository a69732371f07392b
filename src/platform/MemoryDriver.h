#pragma once
// A packet driver held entirely in memory, for tests. The test plays the wire and this machine's
// network stack: it declares adapters, injects frames as received from the wire or as sent by the
// stack, and reads back what the engine sent out of each adapter or up the stack. An adapter in
// tunnel mode holds injected frames back for the engine and signals its packet event (or, while a
// reader's own wait is open, keeps that wait's descriptor readable as long as frames wait); in normal
// mode (or when the local-network filter lets a frame pass) an injected frame goes straight on
// to the other side, as it would through a driver that does not filter.

#include "platform/PacketDriver.h"

#include <bitset>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// An adapter as a test declares it.
struct TMemoryAdapter {
  std::string Name;
  std::string FriendlyName;
  uint8_t MAC[6] = {};
  uint16_t MTU = 1500;
  uint32_t Medium = 0;
  bool DialUp = false;
  // False for an adapter whose hardware is set up to refuse promiscuous mode: setting the
  // hardware filter succeeds but the promiscuous bit does not stick.
  bool AllowPromiscuous = true;
  uint32_t HwFilter = 0x0B;  // directed, multicast and broadcast frames
};

// Where a frame leaves the driver.
enum class TDelivery { ToAdapter, ToStack };

// A frame that left the driver, by a send call of the engine or passed by the driver itself.
struct TDeliveredFrame {
  uint32_t Direction;
  uint32_t NdisFlags;
  std::vector<uint8_t> Bytes;
  bool PassedBy;  // the driver passed it without the engine (normal mode or local-network filter)
};

// Driver calls a test can make fail.
enum class TDriverCall : uint8_t {
  GetTcpipBoundAdaptersInfo,
  SetAdapterListChangeEvent,
  SetAdapterMode,
  SetPacketEvent,
  ReadPackets,
  FlushAdapterPacketQueue,
  GetHwPacketFilter,
  SetHwPacketFilter,
  SendPacketsToMstcp,
  SendPacketsToAdapter,
  SetPacketFilterTable,
  ResetPacketFilterTable,
  Count
};

class MemoryDriver final : public PacketDriver {
public:
  // A driver that is not loaded refuses to open.
  explicit MemoryDriver(bool loaded = true);
  ~MemoryDriver() override;

  bool OpenFilterDriver() override;
  bool IsDriverLoaded() const override;
  void CloseFilterDriver() override;
  bool GetTcpipBoundAdaptersInfo(std::vector<TAdapterInfo>& adapters) override;
  bool IsNdiswan(const std::string& adapterName) override;
  bool SetAdapterListChangeEvent(Event* event) override;
  bool SetAdapterMode(TAdapterHandle adapter, uint32_t flags) override;
  bool SetPacketEvent(TAdapterHandle adapter, Event* event) override;
  bool ReadPackets(TMultiPacketRequest& request) override;
  // nullptr while waits are not offered (see OfferPacketWaits).
  std::unique_ptr<TPacketWait> OpenPacketWait(TAdapterHandle adapter) override;
  bool FlushAdapterPacketQueue(TAdapterHandle adapter) override;
  bool GetHwPacketFilter(TAdapterHandle adapter, uint32_t& filter) override;
  bool SetHwPacketFilter(TAdapterHandle adapter, uint32_t filter) override;
  bool SendPacketsToMstcp(const TMultiPacketRequest& request) override;
  bool SendPacketsToAdapter(const TMultiPacketRequest& request) override;
  bool SetPacketFilterTable(const TStaticFilterTable& table) override;
  bool ResetPacketFilterTable() override;

  // --- the test's side ---

  // Adds an adapter and signals the adapter-list change event. Returns its handle, or 0 when an
  // adapter of that name is already there.
  TAdapterHandle AddAdapter(const TMemoryAdapter& adapter);
  // Takes the adapter away (its waiting frames are lost) and signals the adapter-list change
  // event. What it delivered stays readable; every driver call for it fails from now on.
  bool RemoveAdapter(TAdapterHandle adapter);

  // A frame arriving from the wire, or handed down by this machine's stack. False for an unknown
  // or removed adapter and for frames longer than MaxFrameSize.
  bool InjectReceived(TAdapterHandle adapter, const uint8_t* data, size_t length, uint32_t ndisFlags = 0);
  bool InjectSent(TAdapterHandle adapter, const uint8_t* data, size_t length, uint32_t ndisFlags = 0);

  // The frames delivered so far out of the adapter or up the stack, oldest first; taking them
  // empties the record.
  std::vector<TDeliveredFrame> TakeDelivered(TAdapterHandle adapter, TDelivery where);
  // Waits until at least count frames not yet taken were delivered; false on time-out.
  bool WaitDelivered(TAdapterHandle adapter, TDelivery where, size_t count, uint32_t timeoutMs);
  // The number of frames each engine send call carried, oldest call first (all calls so far).
  std::vector<uint32_t> SendBatches(TAdapterHandle adapter, TDelivery where) const;

  // Frames of the adapter waiting for the engine to read them.
  size_t WaitingCount(TAdapterHandle adapter) const;
  uint32_t AdapterMode(TAdapterHandle adapter) const;
  bool HasPacketEvent(TAdapterHandle adapter) const;
  uint32_t HwPacketFilter(TAdapterHandle adapter) const;
  bool HasAdapterListChangeEvent() const;
  bool IsOpen() const;
  // The local-network filter in force, if any.
  std::optional<TStaticFilterTable> PacketFilterTable() const;

  // Whether OpenPacketWait gives readers a wait of their own (the default, as the Linux driver does)
  // or none, so that they wait on the packet event.
  void OfferPacketWaits(bool offer);
  // Readers' own waits open on the adapter.
  size_t OpenWaits(TAdapterHandle adapter) const;

  // While failing, the call does nothing and returns false.
  void SetFailing(TDriverCall call, bool failing);

  // While held, every send call of the engine waits inside the driver with its batch in hand until
  // the hold is lifted, as a slow wire would keep it; the test sets up what happens meanwhile.
  void HoldSends(bool hold);
  // Waits until at least count send calls are waiting in a hold; false on time-out.
  bool WaitSendsHeld(size_t count, uint32_t timeoutMs);

private:
  struct TWaitingFrame {
    uint32_t Direction;
    uint32_t NdisFlags;
    std::vector<uint8_t> Bytes;
  };
  class TOwnWait;
  struct TAdapterState {
    TMemoryAdapter Info;
    bool Removed = false;
    uint32_t Mode = AdapterModeNormal;
    Event* PacketEvent = nullptr;
    // Signalled exactly while frames wait, for the readers' own waits, which share it.
    std::shared_ptr<Event> WaitSignal;
    size_t OwnWaits = 0;
    std::deque<TWaitingFrame> Waiting;
    std::vector<TDeliveredFrame> Delivered[2];
    std::vector<uint32_t> Batches[2];
  };

  bool Inject(TAdapterHandle adapter, uint32_t direction, const uint8_t* data, size_t length, uint32_t ndisFlags);
  bool Send(const TMultiPacketRequest& request, TDelivery where, TDriverCall call);
  // The adapter when it exists and is not removed; the caller holds FLock.
  TAdapterState* Live(TAdapterHandle adapter);
  const TAdapterState* Find(TAdapterHandle adapter) const;
  // Whether a driver call may go ahead: open and not made to fail. The caller holds FLock.
  bool CallAllowed(TDriverCall call) const;
  bool LanFilterPasses(const uint8_t* data, size_t length) const;
  // Empties the adapter's waiting frames; the caller holds FLock.
  static void ClearWaiting(TAdapterState& state);
  void SignalAdapterListChange();

  mutable std::mutex FLock;
  std::condition_variable FDelivered;
  const bool FLoaded;
  bool FOpen = false;
  TAdapterHandle FNextHandle = 1;
  std::map<TAdapterHandle, TAdapterState> FAdapters;  // handles grow, so this is the order of adding
  Event* FAdapterListChangeEvent = nullptr;
  std::optional<TStaticFilterTable> FFilterTable;
  std::bitset<static_cast<size_t>(TDriverCall::Count)> FFailing;
  bool FOfferWaits = true;
  bool FSendsHeld = false;
  size_t FHeldSends = 0;  // send calls waiting in the hold
  std::condition_variable FHoldChanged;
};

}  // namespace Platform
