/*
 * Checks how adapter information becomes a map from a MAC and an address family to a local IP
 * address. Most cases feed the map hand-made adapters through its source callback, call Refresh
 * and then look addresses up under the map's lock. A second group builds a linked list like that
 * of getifaddrs, has CollectInterfaces turn it into adapters and passes those on to a map. The
 * final test reads the interfaces of the running system.
 */
#include "engine/HWMap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestEngine.h"

using namespace Core;
using General::TAddrType;
using General::THWAddr;
using General::TIPAddr;

namespace {

Platform::LocalAddress Local(const std::string& text) {
  Platform::LocalAddress local{};
  // IPv4 is tried first; inet_pton gives 0 for text such as "fe80::1", which then goes to the IPv6
  // branch. Text that is neither fails the test there, but the function still returns.
  if (inet_pton(AF_INET, text.c_str(), local.Addr) == 1) {
    local.Family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), local.Addr), 1) << text;
    local.Family = AF_INET6;
  }
  return local;
}

// An adapter with a link address of hwLen bytes taken from the MAC text (zero bytes beyond six).
Platform::InterfaceInfo Adapter(const std::string& name, const std::string& mac,
                                std::initializer_list<std::string> addresses, uint8_t hwLen = 6) {
  Platform::InterfaceInfo info{};
  // The struct starts out zeroed and one byte is held back, so even a name that is cut short stays
  // terminated.
  std::strncpy(info.Name, name.c_str(), sizeof(info.Name) - 1);
  const THWAddr bytes = General::StrToHWAddr(mac);
  std::memcpy(info.HWAddr, bytes.Bytes, 6);
  // The length is set apart from the bytes, so an adapter can have a non-zero address and still
  // report a length of 0 or 8.
  info.HWAddrLen = hwLen;
  for (const std::string& a : addresses) info.Addresses.push_back(Local(a));
  return info;
}

// Compares the whole objects, which is stricter than IsEmpty: a leftover byte in any field makes
// the result differ.
bool SameBytes(const TIPAddr& a, const TIPAddr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A map whose adapters are whatever the test puts into FAdapters; FReadable false makes reading fail.
class HWMapTest : public testing::Test {
protected:
  HWMapTest()
      : FMap([this](std::vector<Platform::InterfaceInfo>& adapters) {
          // Runs at each Refresh and reads the members as they are then, so a test can change them
          // in between. The list is filled even when false is returned, which lets a test see
          // whether the map ignores a partial result.
          adapters = FAdapters;
          return FReadable;
        }) {}

  TIPAddr Lookup(const std::string& mac, TAddrType family) {
    // Lookup needs the map locked by its caller. The address is returned by value, so it stays
    // usable after the guard is gone.
    TLockGuard<THWMap> guard(FMap);
    return FMap.Lookup(THWAddr::Create(mac), family);
  }
  std::string LookupText(const std::string& mac, TAddrType family) {
    const TIPAddr addr = Lookup(mac, family);
    return addr.IsEmpty() ? std::string() : addr.ToString();
  }

  // The source given to FMap reads these two members, so they are declared, and thus constructed,
  // before it.
  std::vector<Platform::InterfaceInfo> FAdapters;
  bool FReadable = true;
  THWMap FMap;
};

}  // namespace

TEST(HWMapKey, MacLowBytesFirstAndFamilyAbove) {
  const THWAddr mac = THWAddr::Create("01:02:03:04:05:06");
  // The first MAC byte, 01, lands in the lowest eight bits and the sixth, 06, in bits 40 to 47.
  // The family starts at bit 48: 0 for IPv4 and 1 for IPv6.
  EXPECT_EQ(THWMap::MakeKey(mac, TAddrType::atIPv4), 0x0000060504030201ull);
  EXPECT_EQ(THWMap::MakeKey(mac, TAddrType::atIPv6), 0x0001060504030201ull);
  // The top MAC byte must not spill into the family bits.
  EXPECT_EQ(THWMap::MakeKey(THWAddr::Create("00:00:00:00:00:FF"), TAddrType::atIPv4), 0x0000FF0000000000ull);
}

TEST_F(HWMapTest, FirstAddressOfEachFamilyPerAdapter) {
  FAdapters = {
      Adapter("eth0", "02:00:00:00:00:01", {"10.0.0.1", "fe80::1", "10.0.0.2", "2001:db8::1"}),
      Adapter("eth1", "02:00:00:00:00:02", {"2001:db8::2"}),
      Adapter("eth2", "02:00:00:00:00:03", {}),
  };
  FMap.Refresh();

  // eth0 gives one entry for each family and eth1 one for IPv6. eth2 has no address and gives
  // none, which makes 3.
  EXPECT_EQ(FMap.Count(), 3);
  EXPECT_EQ(LookupText("020000000001", TAddrType::atIPv4), "10.0.0.1");
  EXPECT_EQ(LookupText("020000000001", TAddrType::atIPv6), "fe80::1");
  EXPECT_EQ(LookupText("020000000002", TAddrType::atIPv6), "2001:db8::2");
  EXPECT_EQ(LookupText("020000000002", TAddrType::atIPv4), "");
  EXPECT_EQ(LookupText("020000000003", TAddrType::atIPv4), "");

  // The stored keys follow the documented layout.
  TLockGuard<THWMap> guard(FMap);
  // Slot 0 is eth0 with IPv4: 02 is its lowest byte and 01 its highest. Slot 2 is eth1 with IPv6,
  // so the family bit puts it behind both IPv4 and eth0's IPv6 key.
  EXPECT_EQ(FMap.KeyAt(0), 0x0000010000000002ull);
  EXPECT_EQ(FMap.KeyAt(2), 0x0001020000000002ull);
}

TEST_F(HWMapTest, UnknownMacGivesAllZeroAddress) {
  FAdapters = {Adapter("eth0", "02:00:00:00:00:01", {"10.0.0.1", "2001:db8::1"})};
  FMap.Refresh();
  for (TAddrType family : {TAddrType::atIPv4, TAddrType::atIPv6}) {
    EXPECT_TRUE(SameBytes(Lookup("02:00:00:00:00:99", family), TIPAddr{}));
  }
}

// The loopback link reports six zero bytes; re-injected frames carry an all-zero MAC, which must
// not find the loopback address.
TEST_F(HWMapTest, AdaptersWithoutUsableMacAreSkipped) {
  // Three reasons to skip: lo has six zero bytes, tun0 a length of 0 and ib0 a length of 8. The
  // last two carry non-zero bytes, so checking for zeros alone would let them in.
  FAdapters = {
      Adapter("lo", "00:00:00:00:00:00", {"127.0.0.1", "::1"}),
      Adapter("tun0", "02:00:00:00:00:07", {"10.8.0.1"}, 0),
      Adapter("ib0", "02:00:00:00:00:08", {"10.9.0.1"}, 8),
      Adapter("eth0", "02:00:00:00:00:01", {"10.0.0.1"}),
  };
  FMap.Refresh();
  EXPECT_EQ(FMap.Count(), 1);
  EXPECT_TRUE(SameBytes(Lookup("00:00:00:00:00:00", TAddrType::atIPv4), TIPAddr{}));
  EXPECT_TRUE(SameBytes(Lookup("02:00:00:00:00:07", TAddrType::atIPv4), TIPAddr{}));
  EXPECT_EQ(LookupText("020000000001", TAddrType::atIPv4), "10.0.0.1");
}

// A wire interface and the device that carries its addresses share one MAC.
TEST_F(HWMapTest, AdaptersSharingAMacGiveTheFirstAddressListed) {
  // eth0 has no address and so does not claim the MAC. tap0 supplies the IPv4 address, which tap1
  // cannot replace, but tap1 is the first with an IPv6 one.
  FAdapters = {
      Adapter("eth0", "02:00:00:00:00:01", {}),
      Adapter("tap0", "02:00:00:00:00:01", {"192.0.2.1"}),
      Adapter("tap1", "02:00:00:00:00:01", {"192.0.2.9", "2001:db8::9"}),
  };
  FMap.Refresh();
  EXPECT_EQ(LookupText("020000000001", TAddrType::atIPv4), "192.0.2.1");
  EXPECT_EQ(LookupText("020000000001", TAddrType::atIPv6), "2001:db8::9");
}

TEST_F(HWMapTest, RefreshForgetsOldAdaptersAndAFailedReadLeavesItEmpty) {
  FAdapters = {Adapter("eth0", "02:00:00:00:00:01", {"10.0.0.1"})};
  FMap.Refresh();
  ASSERT_EQ(FMap.Count(), 1);

  FAdapters = {Adapter("eth1", "02:00:00:00:00:02", {"10.0.0.2"})};
  FMap.Refresh();
  // Still one entry: the new adapter replaces the old one and is not added to it.
  EXPECT_EQ(FMap.Count(), 1);
  EXPECT_EQ(LookupText("020000000001", TAddrType::atIPv4), "");
  EXPECT_EQ(LookupText("020000000002", TAddrType::atIPv4), "10.0.0.2");

  FReadable = false;  // the source may have filled part of the list before failing
  FMap.Refresh();
  EXPECT_EQ(FMap.Count(), 0);

  // A source that throws counts as a failed read: Refresh keeps the exception to itself and the
  // map stays empty.
  FMap.SetSource([](std::vector<Platform::InterfaceInfo>&) -> bool { throw std::runtime_error("gone"); });
  FReadable = true;
  FMap.Refresh();
  EXPECT_EQ(FMap.Count(), 0);
}

namespace {

// A getifaddrs list built by hand; the nodes live as long as the object.
class FakeIfAddrs {
public:
  // Adds a link entry, whose sockaddr_ll carries the hardware address. An empty list gives a
  // length of 0, as for a tunnel; sll_addr has room for eight bytes.
  FakeIfAddrs& Link(const char* name, int index, std::initializer_list<uint8_t> hw) {
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = index;
    sll.sll_halen = static_cast<uint8_t>(hw.size());
    std::copy(hw.begin(), hw.end(), sll.sll_addr);
    sockaddr_storage& storage = FAddrs.emplace_back();
    std::memcpy(&storage, &sll, sizeof sll);
    return Append(name, &storage);
  }
  FakeIfAddrs& Address(const char* name, const std::string& text) {
    // The address is built in its own type and then copied into storage that is large enough for
    // both families.
    sockaddr_storage& storage = FAddrs.emplace_back();
    const Platform::LocalAddress local = Local(text);
    if (local.Family == AF_INET) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      std::memcpy(&sin.sin_addr, local.Addr, 4);
      std::memcpy(&storage, &sin, sizeof sin);
    } else {
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      std::memcpy(&sin6.sin6_addr, local.Addr, 16);
      std::memcpy(&storage, &sin6, sizeof sin6);
    }
    return Append(name, &storage);
  }
  FakeIfAddrs& NoAddress(const char* name) { return Append(name, nullptr); }
  // An empty list is a null pointer, as a list without nodes has no head.
  const ifaddrs* List() const { return FNodes.empty() ? nullptr : &FNodes.front(); }

private:
  FakeIfAddrs& Append(const char* name, sockaddr_storage* addr) {
    ifaddrs& node = FNodes.emplace_back();
    node = ifaddrs{};
    node.ifa_name = const_cast<char*>(name);
    node.ifa_addr = reinterpret_cast<sockaddr*>(addr);
    // Links the previous node to the new one. The first node has no predecessor, and the newest
    // keeps the null ifa_next that ends the list.
    if (FNodes.size() > 1) std::prev(FNodes.end(), 2)->ifa_next = &node;
    return *this;
  }

  // The nodes point at each other and at the addresses. A std::list never moves its elements as it
  // grows, whereas a growing vector would leave those pointers dangling.
  std::list<ifaddrs> FNodes;
  std::list<sockaddr_storage> FAddrs;
};

}  // namespace

TEST(Interfaces, CollectJoinsAddressesToTheirLinks) {
  FakeIfAddrs list;
  list.Link("lo", 1, {0, 0, 0, 0, 0, 0})
      .Link("eth0", 2, {0x02, 0, 0, 0, 0, 0x01})
      .Link("tun0", 3, {})
      .Address("lo", "127.0.0.1")
      .Address("eth0", "10.0.0.1")
      .Address("eth0:1", "10.0.0.5")  // an address label is not a link of its own
      .Address("gone0", "10.1.0.1")   // no such link any more
      .NoAddress("tun0")
      .Address("tun0", "10.8.0.1")
      .Address("eth0", "fe80::1");
  std::vector<Platform::InterfaceInfo> interfaces;
  Platform::CollectInterfaces(list.List(), interfaces);

  // The three links, in the order listed. Neither the label eth0:1 nor the vanished gone0 may add
  // an interface.
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_STREQ(interfaces[1].Name, "eth0");
  EXPECT_EQ(interfaces[1].IfIndex, 2);
  EXPECT_EQ(interfaces[1].HWAddrLen, 6);
  EXPECT_EQ(interfaces[1].HWAddr[5], 0x01);
  ASSERT_EQ(interfaces[1].Addresses.size(), 3u);
  EXPECT_EQ(interfaces[1].Addresses[1].Family, AF_INET);
  EXPECT_EQ(interfaces[1].Addresses[1].Addr[3], 5);
  EXPECT_EQ(interfaces[1].Addresses[2].Family, AF_INET6);
  EXPECT_EQ(interfaces[2].HWAddrLen, 0);
  // The entry without an address is passed over, so tun0 has just 10.8.0.1.
  EXPECT_EQ(interfaces[2].Addresses.size(), 1u);

  THWMap map([&](std::vector<Platform::InterfaceInfo>& adapters) {
    Platform::CollectInterfaces(list.List(), adapters);
    return true;
  });
  map.Refresh();
  TLockGuard<THWMap> guard(map);
  EXPECT_EQ(map.Count(), 2);  // eth0 only: loopback and the tunnel have no MAC
  EXPECT_EQ(map.Lookup(THWAddr::Create("020000000001"), TAddrType::atIPv4).ToString(), "10.0.0.1");
}

TEST(Interfaces, SystemLoopbackIsNotMapped) {
  std::vector<Platform::InterfaceInfo> interfaces;
  ASSERT_TRUE(Platform::GetInterfaces(interfaces));
  bool found = false;
  for (const Platform::InterfaceInfo& info : interfaces)
    for (const Platform::LocalAddress& a : info.Addresses)
      if (a.Family == AF_INET && a.Addr[0] == 127) found = true;
  // Without a loopback address to find, the lookup below would come back empty anyway and prove
  // nothing.
  if (!found) GTEST_SKIP() << "no IPv4 loopback address in this network namespace";

  TestSupport::TestEngine Engine{"pw-hwmap"};
  THWMap& map = Engine->HWMap();
  // Asking the engine twice must give the same map, or a refresh through one reference would not
  // show through another.
  EXPECT_EQ(&map, &Engine->HWMap());
  map.Refresh();
  TLockGuard<THWMap> guard(map);
  EXPECT_TRUE(SameBytes(map.Lookup(THWAddr{}, TAddrType::atIPv4), TIPAddr{}));
}
