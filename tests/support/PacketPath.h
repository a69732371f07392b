#pragma once
// The packet path as tests drive it: the in-memory driver with adapters of the test's own, the
// engine's real frame senders over it, and bridges the test sets, behind the routes the packet
// threads and the dequeue thread use.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/Classify.h"
#include "engine/Sender.h"
#include "platform/MemoryDriver.h"

namespace TestSupport {

class TestRoutes final : public Core::TPacketRoutes {
public:
  explicit TestRoutes(Platform::PacketDriver& driver) : Sender(driver) {}

  bool Send(Platform::TAdapterHandle handle, const Platform::INTERMEDIATE_BUFFER& buffer) override {
    return Sender.Send(handle, buffer);
  }
  bool FindBridgePartner(uint32_t adapterID, uint32_t& partnerID) override {
    std::lock_guard<std::mutex> guard(FLock);
    for (const auto& [a, b] : FBridges) {
      if (a == adapterID || b == adapterID) {
        partnerID = a == adapterID ? b : a;
        return true;
      }
    }
    return false;
  }
  bool AdapterHandle(uint32_t adapterID, Platform::TAdapterHandle& handle) override {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FThreads.find(adapterID);
    if (it == FThreads.end()) return false;
    handle = it->second.first;
    return true;
  }
  void RegisterAdapterThread(const Core::TPacketAdapter& adapter, Platform::ThreadMessageQueue& messages) override {
    std::lock_guard<std::mutex> guard(FLock);
    FThreads[adapter.ID] = {adapter.Handle, &messages};
    Sender.AddAdapter(adapter.Handle);
  }
  void UnregisterAdapterThread(const Core::TPacketAdapter& adapter) override {
    std::lock_guard<std::mutex> guard(FLock);
    FThreads.erase(adapter.ID);
    Sender.RemoveAdapter(adapter.Handle);
  }

  // Replaces the bridges (pairs of adapter IDs) and tells every packet thread, as a change of the
  // bridge list does.
  void SetBridges(std::vector<std::pair<uint32_t, uint32_t>> bridges) {
    std::lock_guard<std::mutex> guard(FLock);
    FBridges = std::move(bridges);
    for (auto& [id, thread] : FThreads) thread.second->Post(Core::BridgeStateMessage);
  }
  size_t Threads() {
    std::lock_guard<std::mutex> guard(FLock);
    return FThreads.size();
  }

  Core::TCoreFrameSender Sender;

private:
  std::mutex FLock;
  std::vector<std::pair<uint32_t, uint32_t>> FBridges;
  std::map<uint32_t, std::pair<Platform::TAdapterHandle, Platform::ThreadMessageQueue*>> FThreads;
};

}  // namespace TestSupport
