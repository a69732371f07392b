#pragma once
// The adapter watcher: a thread that waits for changes of the packet driver's adapter set and of this
// machine's IPv4 and IPv6 addresses, and calls the engine's controller back for each. It is made
// disabled, so that changes during start-up are not acted upon, and enabled once start-up is
// complete; while disabled a change is taken and forgotten, and the watch stays ready for the next.
// The controller frees it before the packet threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/Thread.h"
#include "platform/AddressWatch.h"
#include "platform/Event.h"
#include "platform/PacketDriver.h"

namespace Core {

class TCoreWatch final : public TWaitableThread {
public:
  // Runs on the watcher's thread, which it may keep as long as it needs (a rebuild of the packet
  // threads); it must not free the watcher. An exception it raises ends the watcher, logged as
  // critical.
  using TNotify = std::function<void(TCoreWatch& sender)>;

  struct TCallbacks {
    TNotify OnAdapterListChange;
    TNotify OnAddressChange;
  };

  // Assigns the adapter-change event to the driver, opens the address watch, and starts the thread
  // once both stand. Raises ESoftException "Error assigning adapter change event" when the driver
  // refuses the event, and "A WSAIoctl() call failed" when the address watch cannot be made; the
  // driver has no event of the watcher's then. The driver outlives the watcher.
  TCoreWatch(Platform::PacketDriver& driver, TCallbacks callbacks, TCoreLogger* logger = nullptr);
  // Shutdown, when it has not run (or failed): a failure to take the event back from the driver is
  // logged, not raised.
  ~TCoreWatch() override;

  // Stops the thread and takes the adapter-change event back from the driver. Raises ESoftException
  // "Error unassigning adapter change event" when the driver refuses; calling it again (or freeing
  // the watcher) tries once more.
  void Shutdown();

  bool Enabled() const;
  void SetEnabled(bool value);

  // The wakes the thread has handled so far, reported or not: a change has been dealt with once the
  // count has passed the value it had before the change.
  uint64_t Wakes() const { return FWakes.load(); }

protected:
  void Execute() override;

private:
  // Whether the address watch had news; its failure raises "A WSAIoctl() call failed".
  bool TakeAddressChanges();
  void Notify(const TNotify& callback);

  Platform::PacketDriver& FDriver;
  Platform::Event FAdapterChangeEvent{false, false};
  const TCallbacks FCallbacks;
  mutable std::mutex FLock;
  bool FEnabled = false;  // under FLock
  std::unique_ptr<Platform::AddressWatch> FAddressWatch;
  bool FEventAssigned = false;  // the driver holds FAdapterChangeEvent; on the owner's thread only
  std::atomic<uint64_t> FWakes{0};
};

}  // namespace Core
