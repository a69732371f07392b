#pragma once
// The packet-filter driver the engine reads frames from and re-injects them through. An adapter
// in tunnel mode holds back every frame it sees, in either direction, until the engine reads it
// and sends it on (to the wire or up this machine's stack) or drops it by doing nothing. The
// interface is what the engine needs from any such driver; MemoryDriver serves tests and the
// Linux driver serves real interfaces.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Platform {

class Event;

// The driver's name for one adapter; 0 is never a valid handle.
using TAdapterHandle = uint64_t;

// Longest frame a packet buffer holds: an Ethernet frame without its frame check sequence.
constexpr size_t MaxFrameSize = 1514;
// Most frames one read or send request carries.
constexpr size_t MaxPacketBatch = 256;
// Longest internal adapter name, terminating zero included.
constexpr size_t AdapterNameSize = 256;

// INTERMEDIATE_BUFFER Direction values.
constexpr uint32_t DirectionSent = 1;      // sent by this machine, on its way to the wire
constexpr uint32_t DirectionReceived = 2;  // received from the wire, on its way up the stack

// NDIS flag marking a frame the engine re-injected from the partner adapter of a bridge.
constexpr uint32_t NdisFlagReinjected = 0x80;

// Adapter mode flags: each bit holds back the frames of one direction for the engine.
constexpr uint32_t AdapterModeTunnelSent = 1;
constexpr uint32_t AdapterModeTunnelReceived = 2;
constexpr uint32_t AdapterModeTunnel = AdapterModeTunnelSent | AdapterModeTunnelReceived;
constexpr uint32_t AdapterModeNormal = 0;

// Hardware packet filter bit that makes the adapter take every frame on the wire.
constexpr uint32_t HwFilterPromiscuous = 0x20;

// One frame as the driver hands it over and takes it back.
struct INTERMEDIATE_BUFFER {
  uint32_t Direction;  // DirectionSent or DirectionReceived
  uint32_t Length;     // bytes of Buffer in use; never more than MaxFrameSize
  uint32_t NdisFlags;  // NdisFlagReinjected and the driver's own flags
  uint8_t Buffer[MaxFrameSize];
};

// A batch of frames for one adapter. ReadPackets fills up to PacketCount of the buffers and sets
// SuccessCount; the send calls take Buffers[0 .. PacketCount - 1].
struct TMultiPacketRequest {
  TAdapterHandle Adapter;
  uint32_t PacketCount;
  uint32_t SuccessCount;
  INTERMEDIATE_BUFFER* Buffers[MaxPacketBatch];
};

// One adapter the driver can filter.
struct TAdapterInfo {
  std::string Name;          // internal name: stable across restarts, at most AdapterNameSize - 1 bytes
  std::string FriendlyName;  // the name shown to people; empty when the driver has none
  TAdapterHandle Handle;
  uint32_t Medium;  // 0 = Ethernet (802.3)
  uint8_t MAC[6];   // current MAC address, first byte first
  uint16_t MTU;
};

// Address families of a static filter range.
enum class TFilterFamily : uint8_t { IPv4 = 1, IPv6 = 2 };

// An address range, first and last address included, in network byte order; IPv4 ranges use the
// first four bytes of each array and leave the rest zero.
struct TStaticFilterRange {
  TFilterFamily Family;
  uint8_t First[16];
  uint8_t Last[16];
};

// The local-network filter: a frame, in either direction, whose source and destination address
// both lie in one of the ranges is passed by the driver itself and never reaches the engine.
struct TStaticFilterTable {
  std::vector<TStaticFilterRange> Ranges;
};

// Whether the local-network filter passes the frame: an IPv4 or IPv6 frame (one VLAN tag allowed)
// whose source and destination both lie in one range of the table.
bool StaticFilterPasses(const TStaticFilterTable& table, const uint8_t* data, size_t length);

// A reader's own wait for the frames of one adapter in tunnel mode, in place of the packet event:
// descriptors it polls beside its other waits, so that no thread of the driver stands between a
// frame's arrival and its reader. Each polls readable while frames may wait on its side (and with an
// error once the adapter is gone); the reader then reads until ReadPackets says false. While the wait
// lives the driver neither watches the adapter's tunnelled sides itself nor signals the packet event
// for them. The descriptors stay open until the wait is freed, even when the adapter goes meanwhile.
// The driver outlives its waits.
class TPacketWait {
public:
  virtual ~TPacketWait();
  virtual std::span<const int> Handles() const = 0;
};

// Every operation may be called from several threads at once (packet threads, sender threads,
// the adapter watcher, the controller). Failures are reported by a false result, never raised.
// Events handed to the driver stay the caller's: once the call that replaces or removes an event
// returns, the driver no longer touches it.
class PacketDriver {
public:
  virtual ~PacketDriver();

  // Takes hold of the driver for this process; true when it is there and usable.
  virtual bool OpenFilterDriver() = 0;
  virtual bool IsDriverLoaded() const = 0;
  // Lets the driver go; every adapter returns to normal mode. Other calls fail until it is
  // opened again.
  virtual void CloseFilterDriver() = 0;

  // The adapters bound to the IP stack, in the driver's order (dial-up adapters included).
  virtual bool GetTcpipBoundAdaptersInfo(std::vector<TAdapterInfo>& adapters) = 0;
  // True for a dial-up (WAN) adapter, which the engine leaves alone.
  virtual bool IsNdiswan(const std::string& adapterName) = 0;
  // Signalled whenever the set of adapters changes; nullptr removes it.
  virtual bool SetAdapterListChangeEvent(Event* event) = 0;

  // AdapterModeTunnel or AdapterModeNormal (or a single tunnel bit).
  virtual bool SetAdapterMode(TAdapterHandle adapter, uint32_t flags) = 0;
  // Signalled whenever frames of the adapter are waiting to be read; nullptr removes it.
  virtual bool SetPacketEvent(TAdapterHandle adapter, Event* event) = 0;
  // Moves up to request.PacketCount (at most MaxPacketBatch) waiting frames of request.Adapter
  // into the request's buffers, oldest first; false when none was waiting.
  virtual bool ReadPackets(TMultiPacketRequest& request) = 0;
  // The reader's own wait for the adapter (see TPacketWait); nullptr when the driver offers none or
  // does not know the adapter: the packet event is then the way to wait.
  virtual std::unique_ptr<TPacketWait> OpenPacketWait(TAdapterHandle adapter);
  // Drops the frames of the adapter still waiting to be read.
  virtual bool FlushAdapterPacketQueue(TAdapterHandle adapter) = 0;

  virtual bool GetHwPacketFilter(TAdapterHandle adapter, uint32_t& filter) = 0;
  virtual bool SetHwPacketFilter(TAdapterHandle adapter, uint32_t filter) = 0;

  // Passes the request's frames up this machine's network stack.
  virtual bool SendPacketsToMstcp(const TMultiPacketRequest& request) = 0;
  // Sends the request's frames out of the adapter onto the wire.
  virtual bool SendPacketsToAdapter(const TMultiPacketRequest& request) = 0;

  // Replaces the local-network filter; ResetPacketFilterTable removes it.
  virtual bool SetPacketFilterTable(const TStaticFilterTable& table) = 0;
  virtual bool ResetPacketFilterTable() = 0;
};

}  // namespace Platform
