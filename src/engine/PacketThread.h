#pragma once
// The packet thread of one adapter: it puts the adapter into tunnel mode, so the driver holds every
// frame back for the engine, reads the frames in batches of up to MaxPacketBatch into buffers of its
// own and classifies each (ClassifyFrame). It also switches the adapter into promiscuous mode while
// the adapter is one side of a bridge, and back when it no longer is.
//
// The thread waits in one poll for its packet event, its stop event and its message queue, and for
// the driver's own descriptors of the adapter where the driver offers them (no driver thread then
// stands between a frame and the rules); the queue exists from construction on, so a change of the
// bridges posted before the thread runs is not lost. A frame it passes leaves from this thread at
// once where its sender queue is idle (SendAtOnce), and waits for the sender thread otherwise.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Log.h"
#include "core/Thread.h"
#include "engine/Classify.h"
#include "engine/ThreadContext.h"
#include "platform/Event.h"
#include "platform/PacketDriver.h"
#include "platform/ThreadMessages.h"

namespace Core {

class TEngineContext;

struct TPacketThreadOptions {
  // The pause between failed reads of the adapter's hardware filter (1000 ms); tests make it
  // instant. Empty: a real sleep.
  std::function<void(uint32_t Millis)> Sleep;
  // The frames of a read leave from the packet thread itself (where their sender queue is idle)
  // while the adapter is quiet: no more than AtOnceFrames read within the current AtOnceWindow, this
  // read's included. A lone frame, or a request and its answer, then waits for no other thread's
  // wake-up. Under steady traffic the sender threads send beside the packet thread, which would
  // otherwise do the stack's and the wire's work of every frame itself and carry less.
  std::chrono::microseconds AtOnceWindow{1000};
  uint32_t AtOnceFrames = 16;
};

// The packet path's routes through the engine's own parts: the frame senders, the bridge list and
// the packet threads' list. The engine must have a packet driver.
class TEnginePacketRoutes final : public TPacketRoutes {
public:
  explicit TEnginePacketRoutes(TEngineContext& Engine) : FEngine(Engine) {}
  bool Send(Platform::TAdapterHandle Handle, const Platform::INTERMEDIATE_BUFFER& Buffer) override;
  bool SendAtOnce(Platform::TAdapterHandle Handle, const Platform::INTERMEDIATE_BUFFER& Buffer) override;
  void BeginSends() override;
  void EndSends() override;
  bool FindBridgePartner(uint32_t AdapterID, uint32_t& PartnerID) override;
  bool AdapterHandle(uint32_t AdapterID, Platform::TAdapterHandle& Handle) override;
  void RegisterAdapterThread(const TPacketAdapter& Adapter, Platform::ThreadMessageQueue& Messages) override;
  void UnregisterAdapterThread(const TPacketAdapter& Adapter) override;

private:
  TEngineContext& FEngine;
};

class TCoreThread final : public TWaitableThread {
public:
  // Reads the adapter's hardware filter (up to ten tries, a second apart), registers the thread with
  // the routes and starts the thread. The engine, the driver and the routes outlive the thread.
  TCoreThread(TEngineContext& Engine, Platform::PacketDriver& Driver, TPacketRoutes& Routes,
              const TPacketAdapter& Adapter, TPacketThreadOptions Options = {});
  // Stops the thread (the adapter leaves tunnel mode), unregisters it and puts the saved hardware
  // filter back when the thread made the adapter promiscuous.
  ~TCoreThread() override;

  const TPacketAdapter& Adapter() const { return FAdapter; }
  // The thread's own queue: BridgesChangedMessage makes it look at the bridges again.
  Platform::ThreadMessageQueue& Messages() { return FMessages; }
  uint32_t SavedHwFilter() const { return FSavedHwFilter; }

  // The thread's frame tallies, for a reader once the thread has stopped.
  const TPacketThreadContext& Context() const { return FContext; }

protected:
  void Execute() override;

private:
  void ReadHwFilter();
  void RestoreHwFilter();
  void ApplyBridgeState();
  void ProcessThreadMessages();
  void ReadAdapterFrames();
  void Run();
  // Waits for frames (2), the stop event (1) or a message (0). Polls the driver's descriptors too
  // while Wait holds them, and lets them go once one reports an error.
  int WaitForWork(std::unique_ptr<Platform::TPacketWait>& Wait);
  // A warning about taking the thread down, unless the adapter list is being rebuilt (the adapter
  // may be gone).
  void CleanupWarning(const std::string& Text);
  // Whether the driver no longer lists this thread's adapter.
  bool AdapterGone();
  void Log(const std::string& Text, Common::TLogItemSeverity Severity);

  TEngineContext& FEngine;
  Platform::PacketDriver& FDriver;
  TPacketRoutes& FRoutes;
  // The routes as this thread's classifier uses them: Send goes as SendAtOnce while AtOnce is set
  // (for each read, see TPacketThreadOptions).
  class TAtOnceRoutes final : public TPacketRoutes {
  public:
    explicit TAtOnceRoutes(TPacketRoutes& Routes) : FRoutes(Routes) {}
    bool Send(Platform::TAdapterHandle Handle, const Platform::INTERMEDIATE_BUFFER& Buffer) override {
      return AtOnce ? FRoutes.SendAtOnce(Handle, Buffer) : FRoutes.Send(Handle, Buffer);
    }
    void BeginSends() override { FRoutes.BeginSends(); }
    void EndSends() override { FRoutes.EndSends(); }
    bool FindBridgePartner(uint32_t AdapterID, uint32_t& PartnerID) override {
      return FRoutes.FindBridgePartner(AdapterID, PartnerID);
    }
    bool AdapterHandle(uint32_t AdapterID, Platform::TAdapterHandle& Handle) override {
      return FRoutes.AdapterHandle(AdapterID, Handle);
    }
    void RegisterAdapterThread(const TPacketAdapter& Adapter, Platform::ThreadMessageQueue& Messages) override {
      FRoutes.RegisterAdapterThread(Adapter, Messages);
    }
    void UnregisterAdapterThread(const TPacketAdapter& Adapter) override { FRoutes.UnregisterAdapterThread(Adapter); }

    bool AtOnce = false;

  private:
    TPacketRoutes& FRoutes;
  };
  TAtOnceRoutes FAtOnce{FRoutes};
  TPacketThreadOptions FOptions;
  const TPacketAdapter FAdapter;
  TFrameOrigin FOrigin;
  TPacketThreadContext FContext;
  Platform::ThreadMessageQueue FMessages;
  std::vector<Platform::ThreadMessage> FTaken;
  std::unique_ptr<Platform::INTERMEDIATE_BUFFER[]> FBuffers;
  Platform::TMultiPacketRequest FRequest{};
  // nullptr when the system had no event to give: the thread then ends at its start.
  std::unique_ptr<Platform::Event> FPacketEvent;
  uint32_t FSavedHwFilter = 0;
  // Touched only by the thread itself, and by the destructor once it has stopped.
  bool FPromiscuous = false;
  bool FRegistered = false;
  // The current window of AtOnceWindow and the frames read within it.
  std::chrono::steady_clock::time_point FWindowStart{};
  uint32_t FWindowFrames = 0;
};

}  // namespace Core
