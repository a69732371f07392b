#pragma once
// The packet thread of one adapter: it puts the adapter into tunnel mode, so the driver holds every
// frame back for the engine, reads the frames in batches of up to MaxPacketBatch into buffers of its
// own and classifies each (ClassifyFrame). It also switches the adapter into promiscuous mode while
// the adapter is one side of a bridge, and back when it no longer is.
//
// The thread waits in one poll for its packet event, its stop event and its message queue; the
// queue exists from construction on, so a change of the bridges posted before the thread runs is
// not lost.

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
};

// The packet path's routes through the engine's own parts: the frame senders, the bridge list and
// the packet threads' list. The engine must have a packet driver.
class TEnginePacketRoutes final : public TPacketRoutes {
public:
  explicit TEnginePacketRoutes(TEngineContext& Engine) : FEngine(Engine) {}
  bool Send(Platform::TAdapterHandle Handle, const Platform::INTERMEDIATE_BUFFER& Buffer) override;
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
  // A warning about taking the thread down, unless the adapter list is being rebuilt (the adapter
  // may be gone).
  void CleanupWarning(const std::string& Text);
  // Whether the driver no longer lists this thread's adapter.
  bool AdapterGone();
  void Log(const std::string& Text, Common::TLogItemSeverity Severity);

  TEngineContext& FEngine;
  Platform::PacketDriver& FDriver;
  TPacketRoutes& FRoutes;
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
};

}  // namespace Core
