#include "engine/Sender.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "common/Types.h"
#include "engine/Adapters.h"
#include "general/SysUtils.h"

namespace Core {

using Platform::INTERMEDIATE_BUFFER;

namespace {

// Copies the header and the bytes in use; a length past the buffer is cut to the buffer.
void CopyFrame(INTERMEDIATE_BUFFER& to, const INTERMEDIATE_BUFFER& from) {
  const uint32_t length = std::min<uint32_t>(from.Length, Platform::MaxFrameSize);
  to.Direction = from.Direction;
  to.Length = length;
  to.NdisFlags = from.NdisFlags;
  std::memcpy(to.Buffer, from.Buffer, length);
}

}  // namespace

// --- TBufferQueue ---

TCoreFrameSenderThread::TBufferQueue::TBufferQueue(uint32_t capacity, uint32_t lendable)
    : FStorage(new INTERMEDIATE_BUFFER[capacity + lendable]),
      FCapacity(capacity),
      FLendable(lendable),
      FRecords(capacity + lendable) {}

void TCoreFrameSenderThread::TBufferQueue::Push(const INTERMEDIATE_BUFFER& frame) {
  CopyFrame(FStorage[FTail], frame);
  FTail = FTail + 1 == FRecords ? 0 : FTail + 1;
  ++FCount;
}

void TCoreFrameSenderThread::TBufferQueue::Pop(INTERMEDIATE_BUFFER& frame) {
  CopyFrame(frame, FStorage[FHead]);
  FHead = FHead + 1 == FRecords ? 0 : FHead + 1;
  --FCount;
}

uint32_t TCoreFrameSenderThread::TBufferQueue::Lend(INTERMEDIATE_BUFFER** records, uint32_t max) {
  const uint32_t n = std::min({FCount, max, FLendable});
  for (uint32_t i = 0, at = FHead; i < n; ++i, at = at + 1 == FRecords ? 0 : at + 1) records[i] = &FStorage[at];
  FLent = n;
  return n;
}

void TCoreFrameSenderThread::TBufferQueue::Release() {
  FHead = (FHead + FLent) % FRecords;
  FCount -= FLent;
  FLent = 0;
}

void TCoreFrameSenderThread::TBufferQueue::Clear() {
  // Records on loan stay where they are, so the reader neither sees them overwritten nor gives back
  // what is not there.
  FCount = FLent;
  FTail = (FHead + FLent) % FRecords;
}

// --- TSenderQueue ---

TCoreFrameSenderThread::TSenderQueue::TSenderQueue(Platform::TAdapterHandle adapter)
    : TBufferQueue(SenderQueueCapacity, Platform::MaxPacketBatch), Request{} {
  Request.Adapter = adapter;
}

// --- TCoreFrameSenderThread ---

TCoreFrameSenderThread::TCoreFrameSenderThread(Platform::PacketDriver& driver, Platform::TAdapterHandle handle,
                                               bool toStack)
    : FDriver(driver), FToStack(toStack), FHandle(handle), FQueue(handle) {
  Start();
}

TCoreFrameSenderThread::~TCoreFrameSenderThread() { Stop(); }

bool TCoreFrameSenderThread::Enqueue(const INTERMEDIATE_BUFFER& buffer) {
  bool wake;
  const bool queued = Enqueue(buffer, wake);
  // A wake already due covers this frame too: the sender clears the mark under the queue's lock
  // before it empties the queue, so a frame that found the mark set is pushed before that emptying
  // starts or while it runs, and is taken by it.
  if (wake) FDataEvent.Set();
  return queued;
}

bool TCoreFrameSenderThread::Enqueue(const INTERMEDIATE_BUFFER& buffer, bool& wake) {
  std::lock_guard<std::mutex> guard(FQueue.Lock);
  return EnqueueLocked(buffer, wake);
}

bool TCoreFrameSenderThread::EnqueueLocked(const INTERMEDIATE_BUFFER& buffer, bool& wake) {
  const bool queued = FQueue.Count() < FQueue.Capacity();
  if (queued) {
    FQueue.Push(buffer);
  } else {
    ++FQueue.Dropped;
  }
  wake = !FQueue.WakePending;
  FQueue.WakePending = true;
  return queued;
}

bool TCoreFrameSenderThread::SendOrEnqueue(const INTERMEDIATE_BUFFER& buffer) {
  bool wake;
  const bool taken = SendOrEnqueue(buffer, wake);
  if (wake) FDataEvent.Set();
  return taken;
}

bool TCoreFrameSenderThread::SendOrEnqueue(const INTERMEDIATE_BUFFER& buffer, bool& wake) {
  wake = false;
  {
    std::lock_guard<std::mutex> guard(FQueue.Lock);
    if (FQueue.Sending || FQueue.Count() != 0) return EnqueueLocked(buffer, wake);
    FQueue.Sending = true;
  }
  // The driver reads the frame and never writes it.
  FDirect.Adapter = FHandle;
  FDirect.Buffers[0] = const_cast<INTERMEDIATE_BUFFER*>(&buffer);
  FDirect.PacketCount = 1;
  FDirect.SuccessCount = 0;
  if (FToStack) {
    FDriver.SendPacketsToMstcp(FDirect);
  } else {
    FDriver.SendPacketsToAdapter(FDirect);
  }
  {
    std::lock_guard<std::mutex> guard(FQueue.Lock);
    FQueue.Sending = false;
    // Frames queued behind this one found the queue busy; a wake they already caused may have found
    // it busy too, so the thread is woken again for them unless a wake is still due.
    if (FQueue.Count() != 0 && !FQueue.WakePending) wake = FQueue.WakePending = true;
  }
  return true;
}

void TCoreFrameSenderThread::Flush() { SendBatch(FDriver, FQueue, FToStack); }

uint32_t TCoreFrameSenderThread::Queued() {
  std::lock_guard<std::mutex> guard(FQueue.Lock);
  return FQueue.Count();
}

uint32_t TCoreFrameSenderThread::Dropped() {
  std::lock_guard<std::mutex> guard(FQueue.Lock);
  return FQueue.Dropped;
}

void TCoreFrameSenderThread::Execute() {
  while (!Terminated()) {
    // The stop event comes first: with both signalled, a stopping sender leaves at once.
    const int which = WaitForObjects({&StopEvent(), &FDataEvent}, Platform::Event::Infinite);
    if (which == 0) return;
    if (which != 1) {
      throw Common::EHardException(
          General::Format("Error while waiting for object (%x)", static_cast<unsigned>(which)));
    }
    {
      std::lock_guard<std::mutex> guard(FQueue.Lock);
      FQueue.WakePending = false;
    }
    Flush();
  }
}

void TCoreFrameSenderThread::TerminatedSet() {
  {
    std::lock_guard<std::mutex> guard(FQueue.Lock);
    FQueue.Clear();
  }
  TWaitableThread::TerminatedSet();
}

size_t SendBatch(Platform::PacketDriver& driver, TCoreFrameSenderThread::TSenderQueue& queue, bool toStack) {
  size_t sent = 0;
  for (;;) {
    uint32_t n;
    {
      std::lock_guard<std::mutex> guard(queue.Lock);
      if (queue.Sending) return sent;
      n = queue.Lend(queue.Request.Buffers, Platform::MaxPacketBatch);
      if (n == 0) return sent;
      queue.Sending = true;
    }
    queue.Request.PacketCount = n;
    queue.Request.SuccessCount = 0;
    if (toStack) {
      driver.SendPacketsToMstcp(queue.Request);
    } else {
      driver.SendPacketsToAdapter(queue.Request);
    }
    {
      std::lock_guard<std::mutex> guard(queue.Lock);
      queue.Release();
      queue.Sending = false;
    }
    sent += n;
  }
}

// --- TReaderSlotsLock ---

size_t TReaderSlotsLock::SlotOfThisThread() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % Slots;
  return slot;
}

void TReaderSlotsLock::lock_shared() {
  std::atomic<uint32_t>& readers = FSlots[SlotOfThisThread()].Readers;
  for (;;) {
    // Counted before the flag is read, and the writer raises the flag before it reads the counts
    // (both sequentially consistent): either this reader sees the flag or the writer sees the count.
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!FWriting.load(std::memory_order_seq_cst)) return;
    readers.fetch_sub(1, std::memory_order_release);
    std::lock_guard<std::mutex> waitForWriter(FWriter);
  }
}

void TReaderSlotsLock::unlock_shared() {
  FSlots[SlotOfThisThread()].Readers.fetch_sub(1, std::memory_order_release);
}

void TReaderSlotsLock::lock() {
  FWriter.lock();
  FWriting.store(true, std::memory_order_seq_cst);
  for (TSlot& slot : FSlots) {
    while (slot.Readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
}

void TReaderSlotsLock::unlock() {
  FWriting.store(false, std::memory_order_release);
  FWriter.unlock();
}

// --- TCoreFrameSenderThreadPair ---

TCoreFrameSenderThreadPair::TCoreFrameSenderThreadPair(Platform::PacketDriver& driver,
                                                       Platform::TAdapterHandle handle)
    : FToStack(std::make_unique<TCoreFrameSenderThread>(driver, handle, true)),
      FToAdapter(std::make_unique<TCoreFrameSenderThread>(driver, handle, false)) {}

TCoreFrameSenderThreadPair::~TCoreFrameSenderThreadPair() {
  FToStack.reset();
  FToAdapter.reset();
}

// --- TCoreFrameSender ---

TCoreFrameSender::TCoreFrameSender(Platform::PacketDriver& driver, TCoreBridgeList& bridges)
    : FDriver(driver), FBridges(&bridges) {}

TCoreFrameSender::TCoreFrameSender(Platform::PacketDriver& driver) : FDriver(driver) {}

TCoreFrameSender::~TCoreFrameSender() {
  std::unique_lock<TReaderSlotsLock> pairs(FPairsLock);
  FPairs.Clear();
}

void TCoreFrameSender::AddAdapter(Platform::TAdapterHandle handle) {
  TLockGuard<TCoreFrameSender> guard(*this);
  // Made before the map is held, so producers go on while the rings are allocated; on a duplicate
  // it is freed after the map is let go.
  auto pair = std::make_unique<TCoreFrameSenderThreadPair>(FDriver, handle);
  std::unique_lock<TReaderSlotsLock> pairs(FPairsLock);
  FPairs.Add(handle, std::move(pair));
}

void TCoreFrameSender::RemoveAdapter(Platform::TAdapterHandle handle) {
  TLockGuard<TCoreFrameSender> guard(*this);
  std::unique_ptr<TCoreFrameSenderThreadPair> pair;
  {
    std::unique_lock<TReaderSlotsLock> pairs(FPairsLock);
    pair = FPairs.Extract(handle);
  }
  // The pair goes here, after the map is let go: joining its threads does not hold up producers.
}

TCoreFrameSenderThread* TCoreFrameSender::QueueFor(Platform::TAdapterHandle handle, const INTERMEDIATE_BUFFER& buffer) {
  TCoreFrameSenderThreadPair* pair = FPairs.GetItem(handle);
  if (pair == nullptr) {
    FDroppedUnknown.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return buffer.Direction == Platform::DirectionReceived ? &pair->ToStack() : &pair->ToAdapter();
}

namespace {

// The queues whose wake this thread owes until its outermost EndSends: a queue is named by its
// adapter and direction rather than held by address, so one removed meanwhile is simply not found
// again (its frames went with it).
struct TDeferredWakes {
  static constexpr uint32_t Capacity = 8;
  struct TOwed {
    Platform::TAdapterHandle Handle;
    bool ToStack;
  };
  const TCoreFrameSender* Owner = nullptr;  // the sender of the outermost BeginSends
  uint32_t Depth = 0;
  uint32_t Count = 0;
  TOwed Owed[Capacity];
};

thread_local TDeferredWakes DeferredWakes;

}  // namespace

void TCoreFrameSender::WakeOrDefer(TCoreFrameSenderThread& queue) {
  TDeferredWakes& deferred = DeferredWakes;
  if (deferred.Owner != this || deferred.Count == TDeferredWakes::Capacity) {
    queue.Wake();
    return;
  }
  deferred.Owed[deferred.Count++] = {queue.Handle(), queue.ToStack()};
}

void TCoreFrameSender::BeginSends() {
  TDeferredWakes& deferred = DeferredWakes;
  if (deferred.Depth++ == 0) deferred.Owner = this;
}

void TCoreFrameSender::EndSends() {
  TDeferredWakes& deferred = DeferredWakes;
  if (deferred.Depth == 0 || --deferred.Depth != 0) return;
  const bool owner = deferred.Owner == this;
  deferred.Owner = nullptr;
  if (!owner || deferred.Count == 0) return;
  std::shared_lock<TReaderSlotsLock> pairs(FPairsLock);
  for (uint32_t i = 0; i < deferred.Count; ++i) {
    const TDeferredWakes::TOwed& owed = deferred.Owed[i];
    if (TCoreFrameSenderThreadPair* pair = FPairs.GetItem(owed.Handle))
      (owed.ToStack ? pair->ToStack() : pair->ToAdapter()).Wake();
  }
  deferred.Count = 0;
}

bool TCoreFrameSender::Send(Platform::TAdapterHandle handle, const INTERMEDIATE_BUFFER& buffer) {
  std::shared_lock<TReaderSlotsLock> pairs(FPairsLock);
  TCoreFrameSenderThread* queue = QueueFor(handle, buffer);
  if (queue == nullptr) return false;
  bool wake;
  const bool queued = queue->Enqueue(buffer, wake);
  if (wake) WakeOrDefer(*queue);
  return queued;
}

bool TCoreFrameSender::SendAtOnce(Platform::TAdapterHandle handle, const INTERMEDIATE_BUFFER& buffer) {
  // The map stays held while the frame is in the driver, so its pair cannot go meanwhile.
  std::shared_lock<TReaderSlotsLock> pairs(FPairsLock);
  TCoreFrameSenderThread* queue = QueueFor(handle, buffer);
  if (queue == nullptr) return false;
  bool wake;
  const bool taken = queue->SendOrEnqueue(buffer, wake);
  if (wake) WakeOrDefer(*queue);
  return taken;
}

bool TCoreFrameSender::FindBridgePartner(uint32_t AdapterID, uint32_t& PartnerID) {
  return FBridges != nullptr && FBridges->FindPartner(AdapterID, PartnerID);
}

TCoreFrameSenderThreadPair* TCoreFrameSender::Pair(Platform::TAdapterHandle handle) const {
  std::shared_lock<TReaderSlotsLock> pairs(FPairsLock);
  return FPairs.GetItem(handle);
}

int32_t TCoreFrameSender::Count() const {
  std::shared_lock<TReaderSlotsLock> pairs(FPairsLock);
  return FPairs.Count();
}

}  // namespace Core
