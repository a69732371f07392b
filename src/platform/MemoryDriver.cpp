/*
 * Plays a packet driver entirely in memory: frames are put in with the Inject calls, and what the
 * driver passes on is collected with TakeDelivered. The adapter's mode bit for the frame's
 * direction and the static filter decide whether an injected frame waits for ReadPackets or goes
 * straight to the Delivered list of its destination; the two Send calls append to the same lists.
 * Adapters can be added at any time, but driver calls such as SetAdapterMode succeed only after
 * OpenFilterDriver. FLock guards the shared state, and the small private helpers expect their
 * caller to hold it.
 */
#include "platform/MemoryDriver.h"

#include "platform/Event.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Platform {

namespace {

// Delivered and Batches are both indexed through this, so the two arrays agree on which
// destination has which slot.
size_t Slot(TDelivery where) { return where == TDelivery::ToAdapter ? 0 : 1; }

}  // namespace

MemoryDriver::MemoryDriver(bool loaded) : FLoaded(loaded) {}

MemoryDriver::~MemoryDriver() = default;

bool MemoryDriver::OpenFilterDriver() {
  std::lock_guard<std::mutex> guard(FLock);
  // Assigned from FLoaded, so a driver built with loaded false stays closed and reports the
  // failure, while opening an open one again changes nothing.
  FOpen = FLoaded;
  return FOpen;
}

bool MemoryDriver::IsDriverLoaded() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FLoaded && FOpen;
}

void MemoryDriver::CloseFilterDriver() {
  std::lock_guard<std::mutex> guard(FLock);
  FOpen = false;
  // Event pointers are dropped here and below, so a later AddAdapter or Inject cannot signal an
  // event its owner gave up after closing.
  FAdapterListChangeEvent = nullptr;
  FFilterTable.reset();
  // The adapters, their handles, delivered frames and batch records outlive the close; only the
  // mode, the packet event and the held frames are undone.
  for (auto& [handle, state] : FAdapters) {
    state.Mode = AdapterModeNormal;
    state.PacketEvent = nullptr;
    ClearWaiting(state);
  }
}

// The caller holds FLock. Queue and signal change together: a signal left set over an empty queue
// would keep waking a polling reader for nothing.
void MemoryDriver::ClearWaiting(TAdapterState& state) {
  state.Waiting.clear();
  if (state.WaitSignal) state.WaitSignal->Reset();
}

// The caller holds FLock. SetFailing can refuse one kind of call while the driver is open; callers
// test this before they touch an adapter, so a refused call leaves its state as it was.
bool MemoryDriver::CallAllowed(TDriverCall call) const { return FOpen && !FFailing[static_cast<size_t>(call)]; }

// Treats a removed adapter like an unknown handle. The pointer is to be used only while FLock
// stays held.
MemoryDriver::TAdapterState* MemoryDriver::Live(TAdapterHandle adapter) {
  auto it = FAdapters.find(adapter);
  return it == FAdapters.end() || it->second.Removed ? nullptr : &it->second;
}

// Unlike Live, this also finds removed adapters, so their delivered frames and counts can still be
// looked at.
const MemoryDriver::TAdapterState* MemoryDriver::Find(TAdapterHandle adapter) const {
  auto it = FAdapters.find(adapter);
  return it == FAdapters.end() ? nullptr : &it->second;
}

bool MemoryDriver::GetTcpipBoundAdaptersInfo(std::vector<TAdapterInfo>& adapters) {
  std::lock_guard<std::mutex> guard(FLock);
  if (!CallAllowed(TDriverCall::GetTcpipBoundAdaptersInfo)) {
    return false;
  }
  // Cleared only after the check, so a refused call leaves the caller's list untouched.
  adapters.clear();
  for (const auto& [handle, state] : FAdapters) {
    if (state.Removed) {
      continue;
    }
    TAdapterInfo info{state.Info.Name, state.Info.FriendlyName, handle, state.Info.Medium, {}, state.Info.MTU};
    std::memcpy(info.MAC, state.Info.MAC, sizeof info.MAC);
    adapters.push_back(std::move(info));
  }
  return true;
}

bool MemoryDriver::IsNdiswan(const std::string& adapterName) {
  std::lock_guard<std::mutex> guard(FLock);
  for (const auto& [handle, state] : FAdapters) {
    if (!state.Removed && state.Info.Name == adapterName) {
      return state.Info.DialUp;
    }
  }
  return false;
}

bool MemoryDriver::SetAdapterListChangeEvent(Event* event) {
  std::lock_guard<std::mutex> guard(FLock);
  if (!CallAllowed(TDriverCall::SetAdapterListChangeEvent)) {
    return false;
  }
  FAdapterListChangeEvent = event;
  return true;
}

bool MemoryDriver::SetAdapterMode(TAdapterHandle adapter, uint32_t flags) {
  std::lock_guard<std::mutex> guard(FLock);
  TAdapterState* state = Live(adapter);
  if (!CallAllowed(TDriverCall::SetAdapterMode) || state == nullptr) {
    return false;
  }
  // Frames already held back stay until they are read or flushed.
  state->Mode = flags;
  return true;
}

bool MemoryDriver::SetPacketEvent(TAdapterHandle adapter, Event* event) {
  std::lock_guard<std::mutex> guard(FLock);
  TAdapterState* state = Live(adapter);
  if (!CallAllowed(TDriverCall::SetPacketEvent) || state == nullptr) {
    return false;
  }
  state->PacketEvent = event;
  // Frames held back before the event was assigned must not wait for the next frame to be seen.
  if (event != nullptr && !state->Waiting.empty()) {
    event->Set();
  }
  return true;
}

bool MemoryDriver::ReadPackets(TMultiPacketRequest& request) {
  std::lock_guard<std::mutex> guard(FLock);
  // Set before the checks, so a refused read also reports zero frames.
  request.SuccessCount = 0;
  TAdapterState* state = Live(request.Adapter);
  if (!CallAllowed(TDriverCall::ReadPackets) || state == nullptr) {
    return false;
  }
  const size_t wanted = std::min<size_t>(request.PacketCount, MaxPacketBatch);
  uint32_t n = 0;
  // A null buffer ends the read, whereas Send skips one: with three frames waiting and buffers A,
  // null, C, one frame is read and two stay queued.
  while (n < wanted && !state->Waiting.empty() && request.Buffers[n] != nullptr) {
    TWaitingFrame& frame = state->Waiting.front();
    INTERMEDIATE_BUFFER& buffer = *request.Buffers[n];
    buffer.Direction = frame.Direction;
    buffer.NdisFlags = frame.NdisFlags;
    buffer.Length = static_cast<uint32_t>(frame.Bytes.size());
    // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
    // Inject refuses frames above MaxFrameSize, so the size needs no limit here.
    if (!frame.Bytes.empty()) {
      std::memcpy(buffer.Buffer, frame.Bytes.data(), frame.Bytes.size());
    }
    state->Waiting.pop_front();
    ++n;
  }
  // After a partial read the signal stays set, so a polling reader wakes again for the rest.
  // PacketEvent is not set again for leftovers; a reader relying on it has to read until this
  // returns false.
  if (state->Waiting.empty() && state->WaitSignal) state->WaitSignal->Reset();
  request.SuccessCount = n;
  return n > 0;
}

class MemoryDriver::TOwnWait final : public TPacketWait {
public:
  TOwnWait(MemoryDriver& driver, TAdapterHandle adapter, std::shared_ptr<Event> signal)
      : FDriver(driver), FAdapter(adapter), FSignal(std::move(signal)), FHandle(FSignal->Handle()) {}
  // Takes FLock, so a wait must not be destroyed by a thread holding it, and the driver must
  // outlive the wait. The adapter is looked up again by handle because it may have been removed
  // meanwhile.
  ~TOwnWait() override {
    std::lock_guard<std::mutex> guard(FDriver.FLock);
    auto it = FDriver.FAdapters.find(FAdapter);
    if (it == FDriver.FAdapters.end()) return;
    TAdapterState& state = it->second;
    // Frames that came while only this wait watched must not wait for the next one to be seen.
    if (--state.OwnWaits == 0 && !state.Waiting.empty() && state.PacketEvent != nullptr) state.PacketEvent->Set();
  }
  std::span<const int> Handles() const override { return {&FHandle, 1}; }

private:
  MemoryDriver& FDriver;
  const TAdapterHandle FAdapter;
  std::shared_ptr<Event> FSignal;  // stays open while it is polled, even when the adapter goes
  // Must stay declared after FSignal: members are initialised in declaration order, and this one
  // is read from FSignal.
  const int FHandle;
};

std::unique_ptr<TPacketWait> MemoryDriver::OpenPacketWait(TAdapterHandle adapter) {
  std::lock_guard<std::mutex> guard(FLock);
  TAdapterState* state = Live(adapter);
  if (!FOpen || !FOfferWaits || state == nullptr) return nullptr;
  // Created once per adapter and then shared by its later waits; until then Inject has no signal
  // to set.
  if (!state->WaitSignal) state->WaitSignal = std::make_shared<Event>(true, false);
  // Covers frames queued before the signal existed, which would otherwise stay unseen until the
  // next one came.
  if (!state->Waiting.empty()) state->WaitSignal->Set();
  ++state->OwnWaits;
  return std::make_unique<TOwnWait>(*this, adapter, state->WaitSignal);
}

void MemoryDriver::OfferPacketWaits(bool offer) {
  std::lock_guard<std::mutex> guard(FLock);
  // Affects later OpenPacketWait calls only; waits already open go on working.
  FOfferWaits = offer;
}

size_t MemoryDriver::OpenWaits(TAdapterHandle adapter) const {
  std::lock_guard<std::mutex> guard(FLock);
  const TAdapterState* state = Find(adapter);
  return state == nullptr ? 0 : state->OwnWaits;
}

bool MemoryDriver::FlushAdapterPacketQueue(TAdapterHandle adapter) {
  std::lock_guard<std::mutex> guard(FLock);
  TAdapterState* state = Live(adapter);
  if (!CallAllowed(TDriverCall::FlushAdapterPacketQueue) || state == nullptr) {
    return false;
  }
  ClearWaiting(*state);
  return true;
}

bool MemoryDriver::GetHwPacketFilter(TAdapterHandle adapter, uint32_t& filter) {
  std::lock_guard<std::mutex> guard(FLock);
  TAdapterState* state = Live(adapter);
  if (!CallAllowed(TDriverCall::GetHwPacketFilter) || state == nullptr) {
    return false;
  }
  filter = state->Info.HwFilter;
  return true;
}

bool MemoryDriver::SetHwPacketFilter(TAdapterHandle adapter, uint32_t filter) {
  std::lock_guard<std::mutex> guard(FLock);
  TAdapterState* state = Live(adapter);
  if (!CallAllowed(TDriverCall::SetHwPacketFilter) || state == nullptr) {
    return false;
  }
  // Without AllowPromiscuous the promiscuous bit is dropped but the call still succeeds;
  // GetHwPacketFilter then shows what was really taken.
  state->Info.HwFilter = state->Info.AllowPromiscuous ? filter : filter & ~HwFilterPromiscuous;
  return true;
}

bool MemoryDriver::Send(const TMultiPacketRequest& request, TDelivery where, TDriverCall call) {
  std::unique_lock<std::mutex> guard(FLock);
  // The hold comes before the adapter lookup because waiting releases FLock: the adapter may be
  // removed or the driver closed meanwhile, and the checks below must see that.
  if (FSendsHeld) {
    ++FHeldSends;
    // Tells WaitSendsHeld that one more send is blocked. HoldSends uses the same condition
    // variable for the release, hence notify_all.
    FHoldChanged.notify_all();
    FHoldChanged.wait(guard, [this] { return !FSendsHeld; });
    --FHeldSends;
  }
  TAdapterState* state = Live(request.Adapter);
  if (!CallAllowed(call) || state == nullptr) {
    return false;
  }
  const size_t count = std::min<size_t>(request.PacketCount, MaxPacketBatch);
  auto& delivered = state->Delivered[Slot(where)];
  uint32_t sent = 0;
  for (size_t i = 0; i < count; ++i) {
    const INTERMEDIATE_BUFFER* buffer = request.Buffers[i];
    if (buffer == nullptr) {
      continue;
    }
    const size_t length = std::min<size_t>(buffer->Length, MaxFrameSize);
    std::vector<uint8_t> bytes(buffer->Buffer, buffer->Buffer + length);
    // The last field is false for frames sent through these calls and true for those Inject passed
    // on by itself.
    delivered.push_back(TDeliveredFrame{buffer->Direction, buffer->NdisFlags, std::move(bytes), false});
    ++sent;
  }
  // One entry per call, counting delivered frames: buffers A, null, C record a batch of 2. A call
  // with nothing but null buffers records none and still returns true.
  if (sent > 0) {
    state->Batches[Slot(where)].push_back(sent);
    FDelivered.notify_all();
  }
  return true;
}

bool MemoryDriver::SendPacketsToMstcp(const TMultiPacketRequest& request) {
  return Send(request, TDelivery::ToStack, TDriverCall::SendPacketsToMstcp);
}

bool MemoryDriver::SendPacketsToAdapter(const TMultiPacketRequest& request) {
  return Send(request, TDelivery::ToAdapter, TDriverCall::SendPacketsToAdapter);
}

bool MemoryDriver::SetPacketFilterTable(const TStaticFilterTable& table) {
  std::lock_guard<std::mutex> guard(FLock);
  if (!CallAllowed(TDriverCall::SetPacketFilterTable)) {
    return false;
  }
  FFilterTable = table;
  return true;
}

bool MemoryDriver::ResetPacketFilterTable() {
  std::lock_guard<std::mutex> guard(FLock);
  if (!CallAllowed(TDriverCall::ResetPacketFilterTable)) {
    return false;
  }
  FFilterTable.reset();
  return true;
}

void MemoryDriver::SignalAdapterListChange() {
  if (FAdapterListChangeEvent != nullptr) {
    FAdapterListChangeEvent->Set();
  }
}

TAdapterHandle MemoryDriver::AddAdapter(const TMemoryAdapter& adapter) {
  std::lock_guard<std::mutex> guard(FLock);
  // Only live adapters block a name, with 0 returned for a clash. A name whose adapter was removed
  // can be added again and gets a new handle, so the old handle stays dead.
  for (const auto& [handle, state] : FAdapters) {
    if (!state.Removed && state.Info.Name == adapter.Name) {
      return 0;
    }
  }
  const TAdapterHandle handle = FNextHandle++;
  FAdapters[handle].Info = adapter;
  SignalAdapterListChange();
  return handle;
}

bool MemoryDriver::RemoveAdapter(TAdapterHandle adapter) {
  std::lock_guard<std::mutex> guard(FLock);
  TAdapterState* state = Live(adapter);
  if (state == nullptr) {
    return false;
  }
  // The entry is marked, not erased: its delivered frames can still be taken, and a wait destroyed
  // later still finds its count.
  state->Removed = true;
  state->Mode = AdapterModeNormal;
  state->PacketEvent = nullptr;
  ClearWaiting(*state);
  SignalAdapterListChange();
  FDelivered.notify_all();
  return true;
}

bool MemoryDriver::LanFilterPasses(const uint8_t* data, size_t length) const {
  // With no table set nothing passes the filter, so every frame in a tunnelled direction is held
  // for the reader.
  return FFilterTable && StaticFilterPasses(*FFilterTable, data, length);
}

bool MemoryDriver::Inject(TAdapterHandle adapter, uint32_t direction, const uint8_t* data, size_t length,
                          uint32_t ndisFlags) {
  std::lock_guard<std::mutex> guard(FLock);
  TAdapterState* state = Live(adapter);
  // Too long a frame is refused here, while Send cuts it. Null data is accepted with length zero
  // and makes an empty frame.
  if (state == nullptr || length > MaxFrameSize || (data == nullptr && length > 0)) {
    return false;
  }
  const uint32_t tunnelBit = direction == DirectionSent ? AdapterModeTunnelSent : AdapterModeTunnelReceived;
  std::vector<uint8_t> bytes(data, data + length);
  // Each direction is judged alone: with only AdapterModeTunnelSent set, a sent frame waits for
  // ReadPackets while a received one goes straight to the stack's list.
  if ((state->Mode & tunnelBit) != 0 && !LanFilterPasses(data, length)) {
    state->Waiting.push_back(TWaitingFrame{direction, ndisFlags, std::move(bytes)});
    if (state->WaitSignal) state->WaitSignal->Set();
    // While a reader polls WaitSignal, the packet event stays quiet; the destructor of the last
    // wait sets it if frames are left.
    if (state->OwnWaits == 0 && state->PacketEvent != nullptr) state->PacketEvent->Set();
    return true;
  }
  const TDelivery where = direction == DirectionSent ? TDelivery::ToAdapter : TDelivery::ToStack;
  // Batches is left alone, so SendBatches tells of Send calls only.
  state->Delivered[Slot(where)].push_back(TDeliveredFrame{direction, ndisFlags, std::move(bytes), true});
  FDelivered.notify_all();
  return true;
}

bool MemoryDriver::InjectReceived(TAdapterHandle adapter, const uint8_t* data, size_t length, uint32_t ndisFlags) {
  return Inject(adapter, DirectionReceived, data, length, ndisFlags);
}

bool MemoryDriver::InjectSent(TAdapterHandle adapter, const uint8_t* data, size_t length, uint32_t ndisFlags) {
  return Inject(adapter, DirectionSent, data, length, ndisFlags);
}

std::vector<TDeliveredFrame> MemoryDriver::TakeDelivered(TAdapterHandle adapter, TDelivery where) {
  std::lock_guard<std::mutex> guard(FLock);
  auto it = FAdapters.find(adapter);
  if (it == FAdapters.end()) {
    return {};
  }
  std::vector<TDeliveredFrame> taken;
  // The swap empties the list, so WaitDelivered counts afresh: after three frames are taken, a
  // count of 2 needs two new ones.
  taken.swap(it->second.Delivered[Slot(where)]);
  return taken;
}

bool MemoryDriver::WaitDelivered(TAdapterHandle adapter, TDelivery where, size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(FLock);
  // Looks the adapter up at each wake-up, since FLock is released while waiting and the state may
  // have changed.
  auto enough = [&] {
    const TAdapterState* state = Find(adapter);
    return state != nullptr && state->Delivered[Slot(where)].size() >= count;
  };
  // Handled apart because wait_for would take the value as an ordinary, finite number of
  // milliseconds.
  if (timeoutMs == Event::Infinite) {
    FDelivered.wait(guard, enough);
    return true;
  }
  return FDelivered.wait_for(guard, std::chrono::milliseconds(timeoutMs), enough);
}

std::vector<uint32_t> MemoryDriver::SendBatches(TAdapterHandle adapter, TDelivery where) const {
  std::lock_guard<std::mutex> guard(FLock);
  const TAdapterState* state = Find(adapter);
  return state == nullptr ? std::vector<uint32_t>{} : state->Batches[Slot(where)];
}

size_t MemoryDriver::WaitingCount(TAdapterHandle adapter) const {
  std::lock_guard<std::mutex> guard(FLock);
  const TAdapterState* state = Find(adapter);
  return state == nullptr ? 0 : state->Waiting.size();
}

uint32_t MemoryDriver::AdapterMode(TAdapterHandle adapter) const {
  std::lock_guard<std::mutex> guard(FLock);
  const TAdapterState* state = Find(adapter);
  return state == nullptr ? AdapterModeNormal : state->Mode;
}

bool MemoryDriver::HasPacketEvent(TAdapterHandle adapter) const {
  std::lock_guard<std::mutex> guard(FLock);
  const TAdapterState* state = Find(adapter);
  return state != nullptr && state->PacketEvent != nullptr;
}

uint32_t MemoryDriver::HwPacketFilter(TAdapterHandle adapter) const {
  std::lock_guard<std::mutex> guard(FLock);
  const TAdapterState* state = Find(adapter);
  return state == nullptr ? 0 : state->Info.HwFilter;
}

bool MemoryDriver::HasAdapterListChangeEvent() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FAdapterListChangeEvent != nullptr;
}

bool MemoryDriver::IsOpen() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FOpen;
}

std::optional<TStaticFilterTable> MemoryDriver::PacketFilterTable() const {
  std::lock_guard<std::mutex> guard(FLock);
  // Returns a copy made under the lock, empty when no table is set.
  return FFilterTable;
}

void MemoryDriver::HoldSends(bool hold) {
  std::lock_guard<std::mutex> guard(FLock);
  FSendsHeld = hold;
  FHoldChanged.notify_all();
}

bool MemoryDriver::WaitSendsHeld(size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(FLock);
  // Counts the sends blocked at this moment, not those held in the past; false means the time ran
  // out first.
  return FHoldChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return FHeldSends >= count; });
}

void MemoryDriver::SetFailing(TDriverCall call, bool failing) {
  std::lock_guard<std::mutex> guard(FLock);
  // Stays in force until changed here; closing and reopening the driver does not clear it.
  FFailing[static_cast<size_t>(call)] = failing;
}

}  // namespace Platform
