// The Linux packet driver on a veth pair and a TAP in a network namespace of the test's own. The
// veth's far end (p0) plays the wire; a packet socket on the TAP plays this machine's stack.
#include "platform/LinuxDriver.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "support/NetworkNamespace.h"

using namespace Platform;

namespace {

constexpr uint32_t SettleMs = 2000;
// An ethertype of its own keeps the test's frames apart from anything else on the links.
constexpr uint16_t TestType = 0x88B5;

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

const char* const LinkSetup =
    "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && "
    "ip link add w0 type veth peer name p0 && ip link set w0 up && ip link set p0 up && "
    "ip tuntap add dev pw-w0 mode tap && ip link set pw-w0 alias 'pacewell:w0 arp=1' && ip link set pw-w0 up";

// A packet socket on one interface that sends and receives the test's frames.
class Tap {
public:
  explicit Tap(const char* name) {
    FFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ALL);
    to.sll_ifindex = static_cast<int>(if_nametoindex(name));
    if (FFd >= 0 && bind(FFd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) FFd = -1;
  }
  ~Tap() {
    if (FFd >= 0) close(FFd);
  }
  bool Ok() const { return FFd >= 0; }
  bool Send(const std::vector<uint8_t>& frame) { return send(FFd, frame.data(), frame.size(), 0) == ssize_t(frame.size()); }
  // The next frame of the type that arrives (not one sent here), or none within SettleMs.
  std::optional<std::vector<uint8_t>> Receive(uint16_t type = TestType, int timeoutMs = SettleMs) {
    std::vector<uint8_t> buffer(65536);
    pollfd p{FFd, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) > 0) {
      sockaddr_ll from{};
      socklen_t size = sizeof from;
      const ssize_t got = recvfrom(FFd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got >= 14 && from.sll_pkttype != PACKET_OUTGOING && buffer[12] == type >> 8 && buffer[13] == (type & 0xFF))
        return std::vector<uint8_t>(buffer.begin(), buffer.begin() + got);
    }
    return std::nullopt;
  }

private:
  int FFd = -1;
};

std::vector<uint8_t> Frame(uint8_t marker, size_t length = 60) {
  std::vector<uint8_t> f(length, marker);
  const uint8_t header[14] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, TestType >> 8, TestType & 0xFF};
  std::memcpy(f.data(), header, sizeof header);
  return f;
}

// The adapter of w0, or 0.
TAdapterHandle Find(LinuxDriver& driver, TAdapterInfo* info = nullptr) {
  std::vector<TAdapterInfo> adapters;
  if (!driver.GetTcpipBoundAdaptersInfo(adapters)) return 0;
  for (const auto& a : adapters)
    if (a.Name == "w0") {
      if (info != nullptr) *info = a;
      return a.Handle;
    }
  return 0;
}

// Reads the adapter's frames until one of the test's type comes; the packet event wakes the wait.
std::optional<INTERMEDIATE_BUFFER> ReadTestFrame(LinuxDriver& driver, TAdapterHandle handle, Event& packets) {
  static INTERMEDIATE_BUFFER buffers[8];
  TMultiPacketRequest request{};
  request.Adapter = handle;
  for (size_t i = 0; i < 8; ++i) request.Buffers[i] = &buffers[i];
  for (int wakes = 0; wakes < 20; ++wakes) {
    request.PacketCount = 8;
    while (driver.ReadPackets(request))
      for (uint32_t i = 0; i < request.SuccessCount; ++i)
        if (buffers[i].Buffer[12] == TestType >> 8 || buffers[i].Buffer[12] == 0x81) return buffers[i];
    if (!packets.Wait(SettleMs)) break;
  }
  return std::nullopt;
}

}  // namespace

TEST(LinuxDriver, AdapterListFollowsAttachedInterfacesButNotPromiscuity) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const bool ran = TestSupport::InFreshNetworkNamespace(LinkSetup, [] {
    LinuxDriver driver;
    ASSERT_TRUE(driver.OpenFilterDriver()) << driver.LastError();
    TAdapterInfo info{};
    TAdapterHandle handle = 0;
    for (int i = 0; i < 100 && handle == 0; ++i, usleep(20000)) handle = Find(driver, &info);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(info.MTU, 1500);
    EXPECT_FALSE(driver.IsNdiswan("w0"));
    Event changed;
    ASSERT_TRUE(driver.SetAdapterListChangeEvent(&changed));

    // Promiscuous mode, by the driver or by hand, is no change of the list: bridges would loop.
    uint32_t filter = 0;
    ASSERT_TRUE(driver.GetHwPacketFilter(handle, filter));
    ASSERT_TRUE(driver.SetHwPacketFilter(handle, filter | HwFilterPromiscuous));
    ASSERT_TRUE(Shell("ip link set w0 promisc on"));
    EXPECT_FALSE(changed.Wait(500));
    ASSERT_TRUE(driver.GetHwPacketFilter(handle, filter));
    EXPECT_NE(filter & HwFilterPromiscuous, 0u);

    struct Case {
      const char* name;
      const char* command;
      bool listed;
    } cases[] = {
        {"MTU changed", "ip link set w0 mtu 1400", true},
        {"wire interface down", "ip link set w0 down", false},
        {"wire interface up again", "ip link set w0 up", true},
        {"TAP gone (detached)", "ip link del pw-w0", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(Shell(c.command));
      EXPECT_TRUE(changed.Wait(SettleMs));
      TAdapterInfo now{};
      // The handle stays the interface's while the driver is open.
      EXPECT_EQ(Find(driver, &now), c.listed ? handle : 0u);
      if (c.listed) {
        EXPECT_EQ(now.MTU, 1400);
      }
    }
    // Calls for an adapter that is gone fail, as for one that never was.
    for (TAdapterHandle gone : {handle, handle + 100}) {
      EXPECT_FALSE(driver.SetAdapterMode(gone, AdapterModeTunnel));
      EXPECT_FALSE(driver.FlushAdapterPacketQueue(gone));
    }
    driver.CloseFilterDriver();
    std::vector<TAdapterInfo> adapters;
    EXPECT_FALSE(driver.GetTcpipBoundAdaptersInfo(adapters));
    EXPECT_FALSE(driver.IsDriverLoaded());
  });
  if (!ran) GTEST_SKIP() << "no network namespace here";
}

TEST(LinuxDriver, FramesBetweenWireAndStack) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const bool ran = TestSupport::InFreshNetworkNamespace(LinkSetup, [] {
    LinuxDriver driver;
    ASSERT_TRUE(driver.OpenFilterDriver()) << driver.LastError();
    TAdapterHandle handle = 0;
    for (int i = 0; i < 100 && handle == 0; ++i, usleep(20000)) handle = Find(driver);
    ASSERT_NE(handle, 0u);
    Tap wire("p0"), stack("pw-w0");
    ASSERT_TRUE(wire.Ok() && stack.Ok());

    // Normal mode: the driver passes frames itself, both ways.
    ASSERT_TRUE(wire.Send(Frame(1)));
    auto up = stack.Receive();
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, Frame(1));
    ASSERT_TRUE(stack.Send(Frame(2)));
    auto down = wire.Receive();
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, Frame(2));

    // Tunnel mode: the engine reads each frame, with its direction, and sends it on.
    Event packets;
    ASSERT_TRUE(driver.SetPacketEvent(handle, &packets));
    ASSERT_TRUE(driver.SetAdapterMode(handle, AdapterModeTunnel));
    ASSERT_TRUE(wire.Send(Frame(3, 1514)));
    auto read = ReadTestFrame(driver, handle, packets);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Direction, DirectionReceived);
    EXPECT_EQ(std::vector<uint8_t>(read->Buffer, read->Buffer + read->Length), Frame(3, 1514));
    EXPECT_FALSE(stack.Receive());  // held back: nothing passes without the engine
    TMultiPacketRequest request{};
    request.Adapter = handle;
    request.PacketCount = 1;
    request.Buffers[0] = &*read;
    ASSERT_TRUE(driver.SendPacketsToMstcp(request));
    up = stack.Receive();
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, Frame(3, 1514));

    ASSERT_TRUE(stack.Send(Frame(4)));
    read = ReadTestFrame(driver, handle, packets);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Direction, DirectionSent);
    request.Buffers[0] = &*read;
    ASSERT_TRUE(driver.SendPacketsToAdapter(request));
    down = wire.Receive();
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, Frame(4));

    // A VLAN tag the kernel moved into the ring's metadata is put back where it was.
    std::vector<uint8_t> tagged = Frame(5);
    const uint8_t tag[4] = {0x81, 0x00, 0x20, 0x64};  // priority 1, VLAN 100
    tagged.insert(tagged.begin() + 12, tag, tag + 4);
    ASSERT_TRUE(wire.Send(tagged));
    read = ReadTestFrame(driver, handle, packets);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::vector<uint8_t>(read->Buffer, read->Buffer + read->Length), tagged);

    // Longer than a packet buffer holds: counted and dropped, from either side.
    ASSERT_TRUE(Shell("ip link set p0 mtu 4000 && ip link set w0 mtu 4000 && ip link set pw-w0 mtu 4000"));
    ASSERT_TRUE(wire.Send(Frame(6, 3000)));
    ASSERT_TRUE(stack.Send(Frame(7, 3000)));
    ASSERT_TRUE(wire.Send(Frame(8)));  // comes after them: when it is read, they were seen
    read = ReadTestFrame(driver, handle, packets);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Buffer[20], 8);
    TLinuxDriverCounters counters;
    ASSERT_TRUE(driver.GetCounters(handle, counters));
    EXPECT_GE(counters.Oversized, 1u);
    ASSERT_TRUE(stack.Send(Frame(9)));
    read = ReadTestFrame(driver, handle, packets);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Buffer[20], 9);
    ASSERT_TRUE(driver.GetCounters(handle, counters));
    EXPECT_EQ(counters.Oversized, 2u);

    // The local-network filter: a frame between two addresses of one range passes by the engine.
    TStaticFilterTable table;
    table.Ranges.push_back(TStaticFilterRange{TFilterFamily::IPv4, {192, 0, 2, 0}, {192, 0, 2, 255}});
    ASSERT_TRUE(driver.SetPacketFilterTable(table));
    std::vector<uint8_t> local = Frame(10, 60);
    const uint8_t ip[20] = {0x45, 0, 0, 46, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    local[12] = 0x08;
    local[13] = 0x00;
    std::memcpy(local.data() + 14, ip, sizeof ip);
    ASSERT_TRUE(wire.Send(local));
    // The engine's reads take it off the wire and pass it on; they get nothing themselves.
    up.reset();
    for (int reads = 0; reads < 20 && !up; ++reads) {
      request.PacketCount = 1;
      request.Buffers[0] = &*read;
      EXPECT_FALSE(driver.ReadPackets(request));
      up = stack.Receive(0x0800, 100);
    }
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, local);
    ASSERT_TRUE(driver.GetCounters(handle, counters));
    EXPECT_EQ(counters.LanPassed, 1u);
    ASSERT_TRUE(driver.ResetPacketFilterTable());

    // Nothing waiting: the read says so at once.
    request.PacketCount = 1;
    EXPECT_FALSE(driver.ReadPackets(request));
    EXPECT_EQ(request.SuccessCount, 0u);

    // A reader's own wait: the ring and the TAP poll readable while frames wait, and the driver's
    // thread leaves them to it (the packet event stays quiet).
    {
      std::unique_ptr<TPacketWait> wait = driver.OpenPacketWait(handle);
      ASSERT_NE(wait, nullptr);
      ASSERT_EQ(wait->Handles().size(), 2u);
      packets.Reset();
      const auto poll_handles = [&](int timeoutMs) {
        pollfd fds[2];
        for (size_t i = 0; i < 2; ++i) fds[i] = pollfd{wait->Handles()[i], POLLIN, 0};
        return poll(fds, 2, timeoutMs) > 0;
      };
      ASSERT_TRUE(wire.Send(Frame(11)));
      ASSERT_TRUE(stack.Send(Frame(12)));
      std::set<uint8_t> seen;
      for (int wakes = 0; wakes < 20 && seen.size() < 2 && poll_handles(SettleMs); ++wakes) {
        request.PacketCount = 8;
        INTERMEDIATE_BUFFER buffers[8];
        for (size_t i = 0; i < 8; ++i) request.Buffers[i] = &buffers[i];
        while (driver.ReadPackets(request))
          for (uint32_t i = 0; i < request.SuccessCount; ++i)
            if (buffers[i].Buffer[12] == TestType >> 8) seen.insert(buffers[i].Buffer[20]);
      }
      EXPECT_EQ(seen, (std::set<uint8_t>{11, 12}));
      EXPECT_FALSE(poll_handles(0)) << "read dry";
      EXPECT_FALSE(packets.Wait(0));
      request.Buffers[0] = &*read;
    }
    // With the wait gone, the packet event wakes the reader again.
    ASSERT_TRUE(wire.Send(Frame(13)));
    read = ReadTestFrame(driver, handle, packets);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Buffer[20], 13);
    EXPECT_TRUE(driver.SetAdapterMode(handle, AdapterModeNormal));
    EXPECT_TRUE(driver.SetPacketEvent(handle, nullptr));
  });
  if (!ran) GTEST_SKIP() << "no network namespace here";
}
