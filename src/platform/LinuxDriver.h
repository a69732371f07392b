#pragma once
// The packet driver on real Linux interfaces. Its adapters are the attached interfaces (see
// Attachment.h): frames received from the wire are read from a packet socket's TPACKET_V2 ring on
// the wire interface, frames this machine sends are read from the interface's TAP. Sending to the
// adapter writes to the wire (sendmmsg, with the engine's socket mark); sending to the stack
// writes to the TAP. In normal mode the driver's own thread forwards between the two, so traffic
// keeps flowing while the engine rebuilds a packet thread; with the process gone nothing passes.
// In tunnel mode the packet event is signalled when frames arrive and again after a read that found
// none waiting: a reader reads until ReadPackets says false, as the packet threads do. A reader that
// opened its own wait (OpenPacketWait) polls the ring and the TAP itself instead, and the driver's
// thread stays out of the way. Frames the local-network filter passes are passed on by those reads
// and never handed to the engine.

#include "platform/PacketDriver.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Platform {

// Frames the driver could not carry, per adapter; each count is visible, never a silent loss.
struct TLinuxDriverCounters {
  uint64_t Oversized = 0;     // longer than MaxFrameSize (also after putting a VLAN tag back)
  uint64_t SendDropped = 0;   // a send found the socket or TAP full (EAGAIN, ENOBUFS) or failed
  uint64_t LanPassed = 0;     // passed by the local-network filter without the engine
  uint64_t Forwarded = 0;     // passed by the driver itself in normal mode
};

class LinuxDriver final : public PacketDriver {
public:
  LinuxDriver();
  ~LinuxDriver() override;

  bool OpenFilterDriver() override;
  bool IsDriverLoaded() const override;
  void CloseFilterDriver() override;
  bool GetTcpipBoundAdaptersInfo(std::vector<TAdapterInfo>& adapters) override;
  bool IsNdiswan(const std::string& adapterName) override;
  bool SetAdapterListChangeEvent(Event* event) override;
  bool SetAdapterMode(TAdapterHandle adapter, uint32_t flags) override;
  bool SetPacketEvent(TAdapterHandle adapter, Event* event) override;
  bool ReadPackets(TMultiPacketRequest& request) override;
  std::unique_ptr<TPacketWait> OpenPacketWait(TAdapterHandle adapter) override;
  bool FlushAdapterPacketQueue(TAdapterHandle adapter) override;
  bool GetHwPacketFilter(TAdapterHandle adapter, uint32_t& filter) override;
  bool SetHwPacketFilter(TAdapterHandle adapter, uint32_t filter) override;
  bool SendPacketsToMstcp(const TMultiPacketRequest& request) override;
  bool SendPacketsToAdapter(const TMultiPacketRequest& request) override;
  bool SetPacketFilterTable(const TStaticFilterTable& table) override;
  bool ResetPacketFilterTable() override;

  bool GetCounters(TAdapterHandle adapter, TLinuxDriverCounters& counters) const;
  // Why the last OpenFilterDriver failed, for the log.
  std::string LastError() const;

  struct TAdapter;

private:
  struct TSnapshot;
  class TOwnWait;
  void Loop();
  // A reader's own wait ended: the driver's thread watches the adapter's sides again.
  void EndOwnWait(TAdapter& adapter);
  void Refresh();
  void Arm(TAdapter& adapter, int side);
  void Forward(TAdapter& adapter, int side);
  std::shared_ptr<TAdapter> Get(TAdapterHandle handle) const;

  mutable std::mutex FLock;
  bool FOpen = false;
  std::string FError;
  int FEpoll = -1;
  int FNetlink = -1;
  int FWake = -1;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  TAdapterHandle FNextHandle = 1;
  std::map<std::string, TAdapterHandle> FHandles;             // stable per wire name
  std::map<TAdapterHandle, std::shared_ptr<TAdapter>> FAdapters;  // the live ones
  Event* FListEvent = nullptr;
  std::shared_ptr<const TStaticFilterTable> FFilter;
};

}  // namespace Platform
