#include "platform/LinuxDriver.h"

#include "platform/Attachment.h"
#include "platform/Event.h"
#include "platform/Links.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace Platform {

namespace {

constexpr int Wire = 0;  // the side frames received from the wire are read from
constexpr int Tap = 1;   // the side frames this machine sends are read from

// The ring: 64 blocks of 64 KiB holding 2 KiB frames (2,048 frames): a frame of MaxFrameSize with
// its ring header and a VLAN tag fits; longer ones are cut, and tp_len still tells their length.
constexpr unsigned RingBlockSize = 1u << 16;
constexpr unsigned RingBlocks = 64;
constexpr unsigned RingFrameSize = 2048;
constexpr unsigned RingFrames = RingBlockSize / RingFrameSize * RingBlocks;
constexpr size_t TapReadSize = 65536;
constexpr uint32_t DefaultHwFilter = 0x0B;  // directed, multicast and broadcast frames

uint64_t Key(TAdapterHandle handle, int side) { return handle << 1 | static_cast<uint64_t>(side); }

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t SumBytes(const uint8_t* data, size_t length, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
  return sum;
}

// Completes the TCP or UDP checksum of a frame whose checksum offload left it unfinished (the
// field then holds the pseudo-header sum only, so the whole segment is summed again).
void CompleteChecksum(uint8_t* frame, size_t length) {
  size_t net = 14;
  if (length < net) return;
  uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
  if ((type == 0x8100 || type == 0x88A8) && length >= 18) {
    type = static_cast<uint16_t>(frame[16] << 8 | frame[17]);
    net = 18;
  }
  uint8_t protocol;
  size_t transport;
  size_t segment;
  uint32_t sum = 0;
  if (type == 0x0800 && length >= net + 20) {
    const uint8_t* ip = frame + net;
    const size_t header = static_cast<size_t>(ip[0] & 0x0F) * 4;
    const size_t total = static_cast<size_t>(ip[2] << 8 | ip[3]);
    if (header < 20 || total < header || net + total > length) return;
    protocol = ip[9];
    transport = net + header;
    segment = total - header;
    sum = SumBytes(ip + 12, 8);
  } else if (type == 0x86DD && length >= net + 40) {
    const uint8_t* ip = frame + net;
    protocol = ip[6];
    transport = net + 40;
    segment = static_cast<size_t>(ip[4] << 8 | ip[5]);
    if (transport + segment > length) return;
    sum = SumBytes(ip + 8, 32);
  } else {
    return;
  }
  size_t field;
  if (protocol == 6 && segment >= 20) {
    field = transport + 16;
  } else if (protocol == 17 && segment >= 8) {
    field = transport + 6;
  } else {
    return;
  }
  frame[field] = 0;
  frame[field + 1] = 0;
  sum += protocol + static_cast<uint32_t>(segment);
  uint16_t result = static_cast<uint16_t>(~Fold(SumBytes(frame + transport, segment, sum)));
  if (protocol == 17 && result == 0) result = 0xFFFF;
  frame[field] = static_cast<uint8_t>(result >> 8);
  frame[field + 1] = static_cast<uint8_t>(result);
}

}  // namespace

// One attached interface: the wire's ring and send socket and the TAP, with what the engine set.
struct LinuxDriver::TAdapter {
  TAdapterHandle Handle = 0;
  std::string Name;
  std::string TapName;
  int WireIndex = 0;
  uint8_t MAC[6] = {};
  uint16_t MTU = 1500;
  int RingFd = -1;
  int SendFd = -1;
  int TapFd = -1;
  uint8_t* Ring = nullptr;
  size_t RingSize = 0;
  unsigned RingNext = 0;  // the next ring frame to look at; only the reader holding ReadLock moves it
  std::atomic<uint32_t> Mode{AdapterModeNormal};
  std::atomic<bool> Removed{false};
  std::atomic<int> OwnWaits{0};  // readers polling the ring and the TAP themselves (OpenPacketWait)
  std::mutex ReadLock;      // one reader of the ring and the TAP at a time
  std::mutex EventLock;     // guards PacketEvent and Pending
  Event* PacketEvent = nullptr;
  bool Pending = false;     // a side became readable for the engine and was not read dry since
  int NextSide = Wire;      // reads alternate fairly between the sides
  uint32_t HwFilter = DefaultHwFilter;
  std::vector<uint8_t> TapBuffer = std::vector<uint8_t>(TapReadSize);
  std::atomic<uint64_t> Oversized{0}, SendDropped{0}, LanPassed{0}, Forwarded{0};

  ~TAdapter() {
    if (Ring != nullptr) munmap(Ring, RingSize);
    for (int fd : {RingFd, SendFd, TapFd})
      if (fd >= 0) close(fd);
  }

  bool Tunnelled(int side) const {
    return (Mode.load() & (side == Wire ? AdapterModeTunnelReceived : AdapterModeTunnelSent)) != 0;
  }
  // Whether the driver's thread leaves the side to a reader's own wait.
  bool OwnWaited(int side) const { return Tunnelled(side) && OwnWaits.load() > 0; }

  // Opens the wire's ring and send socket and the TAP; false with errno set on failure.
  bool Open() {
    RingFd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (RingFd < 0) return false;
    int version = TPACKET_V2;
    if (setsockopt(RingFd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) return false;
    tpacket_req req{RingBlockSize, RingBlocks, RingFrameSize, RingFrames};
    if (setsockopt(RingFd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) return false;
    RingSize = static_cast<size_t>(RingBlockSize) * RingBlocks;
    void* ring = mmap(nullptr, RingSize, PROT_READ | PROT_WRITE, MAP_SHARED, RingFd, 0);
    if (ring == MAP_FAILED) return false;
    Ring = static_cast<uint8_t*>(ring);
    int one = 1;
    // Frames this machine sends are read from the TAP; the wire socket sees each frame once.
    if (setsockopt(RingFd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0) return false;
    sockaddr_ll bindTo{};
    bindTo.sll_family = AF_PACKET;
    bindTo.sll_protocol = htons(ETH_P_ALL);
    bindTo.sll_ifindex = WireIndex;
    if (bind(RingFd, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) != 0) return false;

    // Protocol 0: the send socket receives nothing.
    SendFd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (SendFd < 0) return false;
    const uint32_t mark = EngineSocketMark;
    if (setsockopt(SendFd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return false;
    int buffer = 4 << 20;
    setsockopt(SendFd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    bindTo.sll_protocol = 0;
    if (bind(SendFd, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) != 0) return false;

    TapFd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (TapFd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, TapName.c_str(), IFNAMSIZ - 1);
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    return ioctl(TapFd, TUNSETIFF, &request) == 0;
  }

  // Reads one frame of the side into buffer; false when the side has none. Frames the driver
  // cannot carry are counted and skipped.
  bool ReadOne(int side, INTERMEDIATE_BUFFER& buffer) {
    if (side == Tap) {
      for (;;) {
        const ssize_t got = read(TapFd, TapBuffer.data(), TapBuffer.size());
        if (got < 0) return false;  // EAGAIN; a TAP that went away shows as an adapter-list change
        if (static_cast<size_t>(got) > MaxFrameSize) {
          ++Oversized;
          continue;
        }
        buffer.Direction = DirectionSent;
        buffer.NdisFlags = 0;
        buffer.Length = static_cast<uint32_t>(got);
        std::memcpy(buffer.Buffer, TapBuffer.data(), static_cast<size_t>(got));
        return true;
      }
    }
    for (;;) {
      auto* header = reinterpret_cast<tpacket2_hdr*>(Ring + static_cast<size_t>(RingNext) * RingFrameSize);
      const uint32_t status = __atomic_load_n(&header->tp_status, __ATOMIC_ACQUIRE);
      if ((status & TP_STATUS_USER) == 0) return false;
      const uint8_t* data = reinterpret_cast<const uint8_t*>(header) + header->tp_mac;
      const size_t captured = header->tp_snaplen;
      const bool tagged = (status & TP_STATUS_VLAN_VALID) != 0;
      const size_t length = header->tp_len + (tagged ? 4 : 0);
      bool carried = false;
      if (length <= MaxFrameSize && captured == header->tp_len && captured >= 12) {
        if (tagged) {
          // The kernel took the tag into the ring's metadata; the frame goes on as it came.
          const uint16_t tpid = (status & TP_STATUS_VLAN_TPID_VALID) != 0 ? header->tp_vlan_tpid : 0x8100;
          std::memcpy(buffer.Buffer, data, 12);
          buffer.Buffer[12] = static_cast<uint8_t>(tpid >> 8);
          buffer.Buffer[13] = static_cast<uint8_t>(tpid);
          buffer.Buffer[14] = static_cast<uint8_t>(header->tp_vlan_tci >> 8);
          buffer.Buffer[15] = static_cast<uint8_t>(header->tp_vlan_tci);
          std::memcpy(buffer.Buffer + 16, data + 12, captured - 12);
        } else {
          std::memcpy(buffer.Buffer, data, captured);
        }
        buffer.Length = static_cast<uint32_t>(length);
        buffer.Direction = DirectionReceived;
        buffer.NdisFlags = 0;
        if ((status & TP_STATUS_CSUMNOTREADY) != 0) CompleteChecksum(buffer.Buffer, length);
        carried = true;
      } else {
        ++Oversized;
      }
      __atomic_store_n(&header->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
      RingNext = (RingNext + 1) % RingFrames;
      if (carried) return true;
    }
  }

  void SendToTap(INTERMEDIATE_BUFFER* const* buffers, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const INTERMEDIATE_BUFFER* b = buffers[i];
      if (b == nullptr) continue;
      const size_t length = std::min<size_t>(b->Length, MaxFrameSize);
      if (write(TapFd, b->Buffer, length) != static_cast<ssize_t>(length)) ++SendDropped;
    }
  }

  void SendToWire(INTERMEDIATE_BUFFER* const* buffers, size_t count) {
    mmsghdr messages[MaxPacketBatch];
    iovec parts[MaxPacketBatch];
    size_t n = 0;
    for (size_t i = 0; i < count && n < MaxPacketBatch; ++i) {
      INTERMEDIATE_BUFFER* b = buffers[i];
      if (b == nullptr) continue;
      parts[n] = iovec{b->Buffer, std::min<size_t>(b->Length, MaxFrameSize)};
      messages[n] = mmsghdr{};
      messages[n].msg_hdr.msg_iov = &parts[n];
      messages[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    // A full socket drops the frame it refused and counts it; a send never waits.
    size_t done = 0;
    while (done < n) {
      const int sent = sendmmsg(SendFd, messages + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
      if (sent <= 0) {
        ++SendDropped;
        ++done;
      } else {
        done += static_cast<size_t>(sent);
      }
    }
  }

  void Send(int towards, INTERMEDIATE_BUFFER* const* buffers, size_t count) {
    if (towards == Wire)
      SendToWire(buffers, count);
    else
      SendToTap(buffers, count);
  }
};

// What the adapter list is made of: a change of any of it is an adapter-list change (a change of
// the promiscuous flag is not, or bridges would loop rebuilding their threads).
struct LinuxDriver::TSnapshot {
  std::string Name;
  std::string TapName;
  int WireIndex;
  uint8_t MAC[6];
  uint32_t MTU;
};

LinuxDriver::LinuxDriver() = default;

LinuxDriver::~LinuxDriver() { CloseFilterDriver(); }

std::shared_ptr<LinuxDriver::TAdapter> LinuxDriver::Get(TAdapterHandle handle) const {
  std::lock_guard<std::mutex> guard(FLock);
  if (!FOpen) return nullptr;
  auto it = FAdapters.find(handle);
  return it == FAdapters.end() ? nullptr : it->second;
}

bool LinuxDriver::OpenFilterDriver() {
  std::unique_lock<std::mutex> guard(FLock);
  if (FOpen) return true;
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    FError = std::string("/dev/net/tun: ") + std::strerror(errno);
    return false;
  }
  const int probe = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    FError = std::string("packet socket: ") + std::strerror(errno);
    return false;
  }
  close(probe);
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FNetlink = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (FEpoll < 0 || FWake < 0 || FNetlink < 0 ||
      bind(FNetlink, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    FError = std::string("netlink: ") + std::strerror(errno);
    for (int* fd : {&FEpoll, &FWake, &FNetlink})
      if (*fd >= 0) close(*fd), *fd = -1;
    return false;
  }
  for (int fd : {FWake, FNetlink}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = fd == FWake ? 0 : 1;  // adapter keys start at handle 1 << 1 = 2
    epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev);
  }
  FOpen = true;
  FStop = false;
  // The attached interfaces are known when the open returns: an engine that lists its adapters at
  // once finds them, not an empty list that fills a moment later.
  guard.unlock();
  Refresh();
  guard.lock();
  FThread = std::thread([this] { Loop(); });
  return true;
}

bool LinuxDriver::IsDriverLoaded() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FOpen;
}

std::string LinuxDriver::LastError() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FError;
}

void LinuxDriver::CloseFilterDriver() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FOpen) return;
    FOpen = false;
  }
  FStop = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(FWake, &one, sizeof one);
  if (FThread.joinable()) FThread.join();
  std::lock_guard<std::mutex> guard(FLock);
  for (auto& [handle, adapter] : FAdapters) {
    adapter->Removed = true;
    std::lock_guard<std::mutex> events(adapter->EventLock);
    adapter->PacketEvent = nullptr;
  }
  FAdapters.clear();
  FListEvent = nullptr;
  FFilter.reset();
  for (int* fd : {&FEpoll, &FWake, &FNetlink})
    if (*fd >= 0) close(*fd), *fd = -1;
}

void LinuxDriver::Arm(TAdapter& adapter, int side) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = Key(adapter.Handle, side);
  // Re-arming looks at the descriptor's state at once, so a frame that came meanwhile is seen.
  epoll_ctl(FEpoll, EPOLL_CTL_MOD, side == Wire ? adapter.RingFd : adapter.TapFd, &ev);
}

void LinuxDriver::Refresh() {
  std::vector<LinkRecord> links;
  if (!ReadLinks(links)) return;
  std::vector<TSnapshot> wanted;
  for (const LinkRecord& tap : links) {
    TAttachState state;
    if (!TAttachState::FromAlias(tap.Alias, state)) continue;
    auto wire = std::find_if(links.begin(), links.end(), [&](const LinkRecord& l) { return l.Name == state.Wire; });
    // An interface that is down or gone is no adapter.
    if (wire == links.end() || (wire->Flags & IFF_UP) == 0 || (tap.Flags & IFF_UP) == 0) continue;
    TSnapshot snap{wire->Name, tap.Name, wire->Index, {}, wire->MTU};
    std::memcpy(snap.MAC, wire->MAC, sizeof snap.MAC);
    wanted.push_back(std::move(snap));
  }
  std::sort(wanted.begin(), wanted.end(), [](const TSnapshot& a, const TSnapshot& b) { return a.Name < b.Name; });

  std::lock_guard<std::mutex> guard(FLock);
  bool changed = false;
  std::map<TAdapterHandle, std::shared_ptr<TAdapter>> next;
  for (const TSnapshot& snap : wanted) {
    auto named = FHandles.find(snap.Name);
    const TAdapterHandle handle = named != FHandles.end() ? named->second : (FHandles[snap.Name] = FNextHandle++);
    auto it = FAdapters.find(handle);
    if (it != FAdapters.end() && it->second->WireIndex == snap.WireIndex && it->second->TapName == snap.TapName) {
      TAdapter& a = *it->second;
      if (std::memcmp(a.MAC, snap.MAC, sizeof a.MAC) != 0 || a.MTU != snap.MTU) {
        std::memcpy(a.MAC, snap.MAC, sizeof a.MAC);
        a.MTU = static_cast<uint16_t>(std::min<uint32_t>(snap.MTU, 0xFFFF));
        changed = true;
      }
      next[handle] = it->second;
      continue;
    }
    auto adapter = std::make_shared<TAdapter>();
    adapter->Handle = handle;
    adapter->Name = snap.Name;
    adapter->TapName = snap.TapName;
    adapter->WireIndex = snap.WireIndex;
    std::memcpy(adapter->MAC, snap.MAC, sizeof adapter->MAC);
    adapter->MTU = static_cast<uint16_t>(std::min<uint32_t>(snap.MTU, 0xFFFF));
    if (!adapter->Open()) continue;  // another process holds the TAP, or it went away meanwhile
    for (int side : {Wire, Tap}) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.u64 = Key(handle, side);
      epoll_ctl(FEpoll, EPOLL_CTL_ADD, side == Wire ? adapter->RingFd : adapter->TapFd, &ev);
    }
    next[handle] = std::move(adapter);
    changed = true;
  }
  for (auto& [handle, adapter] : FAdapters) {
    if (next.count(handle) != 0 && next[handle] == adapter) continue;
    changed = true;
    adapter->Removed = true;
    epoll_ctl(FEpoll, EPOLL_CTL_DEL, adapter->RingFd, nullptr);
    epoll_ctl(FEpoll, EPOLL_CTL_DEL, adapter->TapFd, nullptr);
  }
  FAdapters.swap(next);
  if (changed && FListEvent != nullptr) FListEvent->Set();
}

void LinuxDriver::Forward(TAdapter& adapter, int side) {
  // Normal mode: the driver carries the frames itself, in batches, until the side is dry.
  static thread_local std::vector<INTERMEDIATE_BUFFER> buffers(64);
  static thread_local std::vector<INTERMEDIATE_BUFFER*> pointers;
  if (pointers.empty())
    for (auto& b : buffers) pointers.push_back(&b);
  std::lock_guard<std::mutex> reading(adapter.ReadLock);
  for (;;) {
    size_t n = 0;
    while (n < buffers.size() && adapter.ReadOne(side, buffers[n])) ++n;
    if (n == 0) return;
    adapter.Forwarded += n;
    adapter.Send(side == Wire ? Tap : Wire, pointers.data(), n);
    if (n < buffers.size()) return;
  }
}

void LinuxDriver::Loop() {
  Refresh();
  epoll_event events[64];
  std::vector<char> buffer(16384);
  while (!FStop) {
    const int n = epoll_wait(FEpoll, events, 64, -1);
    if (n < 0 && errno != EINTR) return;
    bool refresh = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == 0) return;  // woken to stop
      if (key == 1) {
        while (recv(FNetlink, buffer.data(), buffer.size(), 0) > 0) {
        }
        refresh = true;  // ENOBUFS (a lost event) is a reason to look again as well
        continue;
      }
      const int side = static_cast<int>(key & 1);
      std::shared_ptr<TAdapter> adapter = Get(key >> 1);
      if (adapter == nullptr || adapter->Removed) continue;
      if (!adapter->Tunnelled(side)) {
        Forward(*adapter, side);
        Arm(*adapter, side);
        continue;
      }
      // A reader that waits on the side itself needs no word from here; the side stays unarmed until
      // that wait ends.
      if (adapter->OwnWaited(side)) continue;
      // Tunnel mode: the engine reads; the side stays quiet until a read finds both sides dry.
      std::lock_guard<std::mutex> lock(adapter->EventLock);
      adapter->Pending = true;
      if (adapter->PacketEvent != nullptr) adapter->PacketEvent->Set();
    }
    if (refresh) Refresh();
  }
}

bool LinuxDriver::GetTcpipBoundAdaptersInfo(std::vector<TAdapterInfo>& adapters) {
  std::lock_guard<std::mutex> guard(FLock);
  if (!FOpen) return false;
  adapters.clear();
  for (const auto& [handle, a] : FAdapters) {
    TAdapterInfo info{a->Name, a->Name, handle, 0, {}, a->MTU};
    std::memcpy(info.MAC, a->MAC, sizeof info.MAC);
    adapters.push_back(std::move(info));
  }
  return true;
}

bool LinuxDriver::IsNdiswan(const std::string&) { return false; }

bool LinuxDriver::SetAdapterListChangeEvent(Event* event) {
  std::lock_guard<std::mutex> guard(FLock);
  if (!FOpen) return false;
  FListEvent = event;
  return true;
}

bool LinuxDriver::SetAdapterMode(TAdapterHandle handle, uint32_t flags) {
  std::shared_ptr<TAdapter> adapter = Get(handle);
  if (adapter == nullptr || adapter->Removed) return false;
  adapter->Mode = flags & AdapterModeTunnel;
  // Whichever side now belongs to the driver's own thread is looked at again.
  std::lock_guard<std::mutex> guard(FLock);
  if (!FOpen || adapter->Removed) return false;
  for (int side : {Wire, Tap}) Arm(*adapter, side);
  return true;
}

bool LinuxDriver::SetPacketEvent(TAdapterHandle handle, Event* event) {
  std::shared_ptr<TAdapter> adapter = Get(handle);
  if (adapter == nullptr || adapter->Removed) return false;
  std::lock_guard<std::mutex> lock(adapter->EventLock);
  adapter->PacketEvent = event;
  // Frames that became readable before the event was there must not wait for the next one.
  if (event != nullptr && adapter->Pending) event->Set();
  return true;
}

bool LinuxDriver::ReadPackets(TMultiPacketRequest& request) {
  request.SuccessCount = 0;
  std::shared_ptr<TAdapter> adapter = Get(request.Adapter);
  if (adapter == nullptr || adapter->Removed) return false;
  std::shared_ptr<const TStaticFilterTable> filter;
  {
    std::lock_guard<std::mutex> guard(FLock);
    filter = FFilter;
  }
  const size_t wanted = std::min<size_t>(request.PacketCount, MaxPacketBatch);
  uint32_t n = 0;
  bool dry[2] = {!adapter->Tunnelled(Wire), !adapter->Tunnelled(Tap)};
  {
    std::lock_guard<std::mutex> reading(adapter->ReadLock);
    while (n < wanted && request.Buffers[n] != nullptr && !(dry[Wire] && dry[Tap])) {
      const int side = dry[adapter->NextSide] ? 1 - adapter->NextSide : adapter->NextSide;
      adapter->NextSide = 1 - side;
      INTERMEDIATE_BUFFER& buffer = *request.Buffers[n];
      if (!adapter->ReadOne(side, buffer)) {
        dry[side] = true;
        continue;
      }
      if (filter != nullptr && StaticFilterPasses(*filter, buffer.Buffer, buffer.Length)) {
        INTERMEDIATE_BUFFER* one = &buffer;
        adapter->Send(side == Wire ? Tap : Wire, &one, 1);
        ++adapter->LanPassed;
        continue;
      }
      ++n;
    }
  }
  request.SuccessCount = n;
  if (n < wanted && adapter->OwnWaits.load() == 0) {
    // Read dry: the driver's thread watches both sides again and signals the next frame.
    {
      std::lock_guard<std::mutex> lock(adapter->EventLock);
      adapter->Pending = false;
    }
    std::lock_guard<std::mutex> guard(FLock);
    if (FOpen && !adapter->Removed)
      for (int side : {Wire, Tap}) Arm(*adapter, side);
  }
  return n > 0;
}

class LinuxDriver::TOwnWait final : public TPacketWait {
public:
  TOwnWait(LinuxDriver& driver, std::shared_ptr<TAdapter> adapter)
      : FDriver(driver), FAdapter(std::move(adapter)), FHandles{FAdapter->RingFd, FAdapter->TapFd} {
    ++FAdapter->OwnWaits;
  }
  ~TOwnWait() override {
    --FAdapter->OwnWaits;
    FDriver.EndOwnWait(*FAdapter);
  }
  std::span<const int> Handles() const override { return FHandles; }

private:
  LinuxDriver& FDriver;
  std::shared_ptr<TAdapter> FAdapter;  // keeps the descriptors open while they are polled
  const int FHandles[2];
};

std::unique_ptr<TPacketWait> LinuxDriver::OpenPacketWait(TAdapterHandle handle) {
  std::shared_ptr<TAdapter> adapter = Get(handle);
  if (adapter == nullptr || adapter->Removed) return nullptr;
  return std::make_unique<TOwnWait>(*this, std::move(adapter));
}

void LinuxDriver::EndOwnWait(TAdapter& adapter) {
  // Whatever came while nobody watched for the driver's thread is seen at once by re-arming.
  std::lock_guard<std::mutex> guard(FLock);
  if (FOpen && !adapter.Removed)
    for (int side : {Wire, Tap}) Arm(adapter, side);
}

bool LinuxDriver::FlushAdapterPacketQueue(TAdapterHandle handle) {
  std::shared_ptr<TAdapter> adapter = Get(handle);
  if (adapter == nullptr || adapter->Removed) return false;
  INTERMEDIATE_BUFFER scratch;
  std::lock_guard<std::mutex> reading(adapter->ReadLock);
  for (int side : {Wire, Tap})
    if (adapter->Tunnelled(side))
      while (adapter->ReadOne(side, scratch)) {
      }
  return true;
}

bool LinuxDriver::GetHwPacketFilter(TAdapterHandle handle, uint32_t& filter) {
  std::shared_ptr<TAdapter> adapter = Get(handle);
  if (adapter == nullptr || adapter->Removed) return false;
  std::lock_guard<std::mutex> lock(adapter->EventLock);
  filter = adapter->HwFilter;
  return true;
}

bool LinuxDriver::SetHwPacketFilter(TAdapterHandle handle, uint32_t filter) {
  std::shared_ptr<TAdapter> adapter = Get(handle);
  if (adapter == nullptr || adapter->Removed) return false;
  std::lock_guard<std::mutex> lock(adapter->EventLock);
  const bool was = (adapter->HwFilter & HwFilterPromiscuous) != 0;
  const bool wanted = (filter & HwFilterPromiscuous) != 0;
  if (was != wanted) {
    // Membership of the wire socket: the interface leaves promiscuous mode by itself when the
    // socket closes, so a process that is gone leaves nothing behind.
    packet_mreq request{};
    request.mr_ifindex = adapter->WireIndex;
    request.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(adapter->RingFd, SOL_PACKET, wanted ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &request,
                   sizeof request) != 0)
      return false;
  }
  adapter->HwFilter = filter;
  return true;
}

bool LinuxDriver::SendPacketsToMstcp(const TMultiPacketRequest& request) {
  std::shared_ptr<TAdapter> adapter = Get(request.Adapter);
  if (adapter == nullptr || adapter->Removed) return false;
  adapter->SendToTap(request.Buffers, std::min<size_t>(request.PacketCount, MaxPacketBatch));
  return true;
}

bool LinuxDriver::SendPacketsToAdapter(const TMultiPacketRequest& request) {
  std::shared_ptr<TAdapter> adapter = Get(request.Adapter);
  if (adapter == nullptr || adapter->Removed) return false;
  adapter->SendToWire(request.Buffers, std::min<size_t>(request.PacketCount, MaxPacketBatch));
  return true;
}

bool LinuxDriver::SetPacketFilterTable(const TStaticFilterTable& table) {
  std::lock_guard<std::mutex> guard(FLock);
  if (!FOpen) return false;
  FFilter = std::make_shared<const TStaticFilterTable>(table);
  return true;
}

bool LinuxDriver::ResetPacketFilterTable() {
  std::lock_guard<std::mutex> guard(FLock);
  if (!FOpen) return false;
  FFilter.reset();
  return true;
}

bool LinuxDriver::GetCounters(TAdapterHandle handle, TLinuxDriverCounters& counters) const {
  std::shared_ptr<TAdapter> adapter = Get(handle);
  if (adapter == nullptr) return false;
  counters.Oversized = adapter->Oversized;
  counters.SendDropped = adapter->SendDropped;
  counters.LanPassed = adapter->LanPassed;
  counters.Forwarded = adapter->Forwarded;
  return true;
}

}  // namespace Platform
