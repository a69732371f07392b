#pragma once
// The frame senders: a frame that the classifier or the dequeue thread lets pass is copied into a
// ring queue of its adapter and direction, and that queue's own sender thread passes it on in
// driver calls of up to MaxPacketBatch frames. Each adapter has two: one passes received frames up
// this machine's stack, one sends every other frame out of the adapter. Producers that queue never
// wait for the driver, and nothing is allocated per frame: the rings are allocated whole when the
// adapter's pair is made.
//
// A packet thread may instead hand a frame to the driver itself when the ring is idle (nothing
// queued, nothing in the driver): the frame then leaves without waiting for the sender thread to
// wake. Only one thread has frames of a ring in the driver at a time, so a frame never overtakes
// one queued before it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <cstddef>

#include "core/FastMap.h"
#include "core/Thread.h"
#include "general/IPUtil.h"
#include "platform/Event.h"
#include "platform/PacketDriver.h"

namespace Core {

// Frames one sender queue holds; further frames are dropped until the thread has sent some.
constexpr uint32_t SenderQueueCapacity = 10000;

class TCoreFrameSenderThread final : public TWaitableThread {
public:
  // A ring of whole driver packet buffers. Push and Pop copy the header and the frame's bytes in
  // use; neither checks the count, their callers do.
  class TBufferQueue {
  public:
    // Holds capacity frames waiting, plus up to lendable frames on loan (see Lend).
    explicit TBufferQueue(uint32_t capacity, uint32_t lendable = 0);
    TBufferQueue(const TBufferQueue&) = delete;
    TBufferQueue& operator=(const TBufferQueue&) = delete;

    uint32_t Capacity() const { return FCapacity; }
    // Frames waiting, not counting those on loan.
    uint32_t Count() const { return FCount - FLent; }
    void Push(const Platform::INTERMEDIATE_BUFFER& frame);
    void Pop(Platform::INTERMEDIATE_BUFFER& frame);
    // Lends the oldest frames, up to max (at most the lendable count of the constructor), to a
    // reader that uses them in place, without the lock: their records stay the reader's (Push never
    // writes them) until Release gives them back as taken. Sets records[0 .. n - 1] and returns n.
    // One loan at a time.
    uint32_t Lend(Platform::INTERMEDIATE_BUFFER** records, uint32_t max);
    void Release();
    // Forgets every frame held, except those lent out, which Release takes as it would have.
    void Clear();

  private:
    std::unique_ptr<Platform::INTERMEDIATE_BUFFER[]> FStorage;
    uint32_t FCapacity;
    uint32_t FLendable;
    uint32_t FRecords;   // capacity and lendable: the ring's size
    uint32_t FHead = 0;  // the next record to take
    uint32_t FTail = 0;  // the next free record
    uint32_t FCount = 0;  // records in use, those on loan included
    uint32_t FLent = 0;   // records from FHead on that a reader holds
  };

  // The ring with what its sender needs to hand frames to the driver: a send request whose slots
  // the sender points at the ring's oldest records, and the lock that producers and the sender
  // share. The sender holds the lock only to borrow and give back records, never while the frames'
  // bytes are read, so producers are not held up while a batch goes to the driver.
  class TSenderQueue : public TBufferQueue {
  public:
    explicit TSenderQueue(Platform::TAdapterHandle adapter);

    std::mutex Lock;
    Platform::TMultiPacketRequest Request;
    uint32_t Dropped = 0;  // frames refused because the ring was full; under Lock
    // A thread has frames of this ring in the driver: the sender thread a lent batch, or a producer
    // a frame it sends itself. Others queue behind them. Under Lock.
    bool Sending = false;
    // Set by the first frame offered since the sender last woke, which signals the data event;
    // later frames find the sender's wake already due and spare the system call. Under Lock.
    bool WakePending = false;
  };

  // The thread runs once construction is complete.
  TCoreFrameSenderThread(Platform::PacketDriver& driver, Platform::TAdapterHandle handle, bool toStack);
  // Stops the thread; frames still queued are discarded unsent.
  ~TCoreFrameSenderThread() override;

  // Copies the frame into the queue when it has room (false: dropped) and, either way, makes sure
  // the data event is signalled.
  bool Enqueue(const Platform::INTERMEDIATE_BUFFER& buffer);
  // As Enqueue, but leaves the signal to the caller: wake tells that it must call Wake, soon (until
  // then a further frame offered by anyone counts on that wake).
  bool Enqueue(const Platform::INTERMEDIATE_BUFFER& buffer, bool& wake);
  void Wake() { FDataEvent.Set(); }
  // Hands the frame to the driver from the calling thread when the queue is idle (nothing queued and
  // no frame of it in the driver) and returns true; otherwise queues it as Enqueue does. Frames
  // queued meanwhile by others are left to this queue's thread, woken once the frame is sent.
  bool SendOrEnqueue(const Platform::INTERMEDIATE_BUFFER& buffer);
  // As SendOrEnqueue, leaving the signal to the caller as Enqueue(buffer, wake) does.
  bool SendOrEnqueue(const Platform::INTERMEDIATE_BUFFER& buffer, bool& wake);
  // Sends what the queue holds, unless another thread has a frame of it in the driver (that one
  // wakes this queue's thread when it is done).
  void Flush();

  bool ToStack() const { return FToStack; }
  Platform::TAdapterHandle Handle() const { return FHandle; }
  // Signalled from the first frame offered after the sender woke until it wakes again; polling
  // its Handle() tells without taking the signal.
  const Platform::Event& DataEvent() const { return FDataEvent; }
  // Frames waiting in the queue, and frames dropped because it was full.
  uint32_t Queued();
  uint32_t Dropped();

protected:
  void Execute() override;
  // A stop request discards the queue at once, so a thread busy in the driver sends nothing more.
  void TerminatedSet() override;

private:
  // Queues the frame (false: the queue is full and it is dropped); wake tells whether the data event
  // must be signalled for it. The caller holds FQueue.Lock.
  bool EnqueueLocked(const Platform::INTERMEDIATE_BUFFER& buffer, bool& wake);

  Platform::PacketDriver& FDriver;
  Platform::Event FDataEvent{false, false};
  const bool FToStack;
  const Platform::TAdapterHandle FHandle;
  TSenderQueue FQueue;
  // The request of a frame sent by its producer; used only by the thread that set FQueue.Sending.
  Platform::TMultiPacketRequest FDirect{};
};

// Hands the queue's frames to the driver, up the stack or out of the adapter, in calls of up to
// MaxPacketBatch frames, until the queue is empty or another thread has a frame of it in the driver.
// The driver is called without the queue's lock; its result is ignored. Returns the frames handed
// over.
size_t SendBatch(Platform::PacketDriver& driver, TCoreFrameSenderThread::TSenderQueue& queue, bool toStack);

// The two sender threads of one adapter. The to-stack thread is made first and freed first.
class TCoreFrameSenderThreadPair {
public:
  TCoreFrameSenderThreadPair(Platform::PacketDriver& driver, Platform::TAdapterHandle handle);
  ~TCoreFrameSenderThreadPair();
  TCoreFrameSenderThreadPair(const TCoreFrameSenderThreadPair&) = delete;
  TCoreFrameSenderThreadPair& operator=(const TCoreFrameSenderThreadPair&) = delete;

  TCoreFrameSenderThread& ToStack() { return *FToStack; }
  TCoreFrameSenderThread& ToAdapter() { return *FToAdapter; }

private:
  std::unique_ptr<TCoreFrameSenderThread> FToStack;
  std::unique_ptr<TCoreFrameSenderThread> FToAdapter;
};

class TCoreBridgeList;

// A readers-writer lock for a structure read on every frame and changed rarely. A shared hold is
// counted on a slot of the calling thread's own (threads are spread over the slots, each on a cache
// line of its own), so readers on different cores write no line they share, as they would with
// std::shared_mutex's single count. A writer raises a flag and waits until every slot is empty;
// readers that find the flag raised step back and wait for the writer. Not re-entrant.
class TReaderSlotsLock {
public:
  TReaderSlotsLock() = default;
  TReaderSlotsLock(const TReaderSlotsLock&) = delete;
  TReaderSlotsLock& operator=(const TReaderSlotsLock&) = delete;

  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

private:
  static constexpr size_t Slots = 64;
  struct alignas(64) TSlot {
    std::atomic<uint32_t> Readers{0};
  };
  static size_t SlotOfThisThread();

  TSlot FSlots[Slots];
  alignas(64) std::atomic<bool> FWriting{false};
  std::mutex FWriter;
};

// The sender pairs by adapter handle. Frames are offered under a shared hold of the map, so the
// producers of different adapters never wait for each other nor share a written cache line;
// adding and removing a pair hold it alone. Lock order: the sender's re-entrant lock (held by callers that add or remove a pair as part
// of a larger step), the map, a queue's lock. The sender threads take only their queue's lock, so a
// pair can be freed (its threads joined) while the caller holds the sender's lock.
class TCoreFrameSender : public TLockable {
public:
  // A sender that finds bridge partners in the list, which outlives the sender.
  TCoreFrameSender(Platform::PacketDriver& driver, TCoreBridgeList& bridges);
  // A sender without bridges: it finds no partner.
  explicit TCoreFrameSender(Platform::PacketDriver& driver);
  ~TCoreFrameSender();
  TCoreFrameSender(const TCoreFrameSender&) = delete;
  TCoreFrameSender& operator=(const TCoreFrameSender&) = delete;

  // Makes and adds the pair of the handle; a handle already there raises EListError. Takes the
  // sender's lock (the caller may hold it already).
  void AddAdapter(Platform::TAdapterHandle handle);
  // Takes the pair of the handle away and frees it: its threads stop and frames still queued are
  // discarded. Takes the sender's lock (the caller may hold it already).
  void RemoveAdapter(Platform::TAdapterHandle handle);

  // Queues the frame for its adapter: received frames go up the stack, every other frame out of the
  // adapter. False when it was dropped (no pair for the handle, or the queue was full).
  bool Send(Platform::TAdapterHandle handle, const Platform::INTERMEDIATE_BUFFER& buffer);
  // As Send, but a frame whose queue is idle is handed to the driver from the calling thread at once
  // (see TCoreFrameSenderThread::SendOrEnqueue).
  bool SendAtOnce(Platform::TAdapterHandle handle, const Platform::INTERMEDIATE_BUFFER& buffer);

  // Between BeginSends and EndSends (nested calls count), frames this thread queues wake their
  // sender threads once, at EndSends, not on the first frame of every run the sender thread finds:
  // a packet thread brackets the frames of one batch, so a sender thread takes the whole batch in
  // one wake instead of contending for its queue frame by frame. Up to a few queues are remembered;
  // the frames of further queues, and of another sender than the outermost BeginSends named, wake
  // theirs at once.
  void BeginSends();
  void EndSends();

  // The partner of the adapter in the first bridge, in list order, that names it on either side;
  // false when no bridge names it. Answers as of the bridge list's last complete change, without its
  // lock while the list is small and still.
  bool FindBridgePartner(uint32_t AdapterID, uint32_t& PartnerID);
  // The pair of the handle, nullptr when there is none; it stays valid until it is removed.
  TCoreFrameSenderThreadPair* Pair(Platform::TAdapterHandle handle) const;
  int32_t Count() const;
  // Frames offered for an adapter that has no pair.
  uint64_t DroppedUnknown() const { return FDroppedUnknown.load(std::memory_order_relaxed); }

private:
  Platform::PacketDriver& FDriver;
  TCoreBridgeList* const FBridges = nullptr;
  mutable TReaderSlotsLock FPairsLock;
  TFastObjectDictionary<uint64_t, TCoreFrameSenderThreadPair> FPairs;
  // The queue of the frame's adapter and direction, nullptr (counted) when the adapter has no pair.
  // The caller holds FPairsLock shared.
  TCoreFrameSenderThread* QueueFor(Platform::TAdapterHandle handle, const Platform::INTERMEDIATE_BUFFER& buffer);
  // Signals the queue's data event now, or at EndSends while this thread is between BeginSends and
  // EndSends. The caller holds FPairsLock shared.
  void WakeOrDefer(TCoreFrameSenderThread& queue);
  std::atomic<uint64_t> FDroppedUnknown{0};
};

}  // namespace Core
