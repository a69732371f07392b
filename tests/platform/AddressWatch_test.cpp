#include "platform/AddressWatch.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/NetworkNamespace.h"
#include "support/TempDir.h"

using Platform::AddressWatch;
using Platform::IsAddressChange;

namespace {

// One netlink message header of the type, with payload bytes of zero behind it.
void AppendMessage(std::vector<uint8_t>& datagram, uint16_t type, size_t payload = 8) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload));
  header.nlmsg_type = type;
  const size_t at = datagram.size();
  datagram.resize(at + NLMSG_ALIGN(header.nlmsg_len));
  std::memcpy(datagram.data() + at, &header, sizeof header);
}

// Whether the watch's descriptor polls readable, waiting at most timeoutMs.
bool Readable(const AddressWatch& watch, int timeoutMs) {
  pollfd p{watch.Handle(), POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Long enough for a notification that is on its way never to be missed; a report that is due
// arrives as soon as the command that caused it has returned.
constexpr int SettleMs = 2000;

// Exits with 0 when making a watch without a descriptor to spare raises the system's error.
[[noreturn]] void CreateWithoutDescriptors() {
  // The undefined-behaviour sanitizer reads the process's memory map the first time it checks an
  // exception's type; it does so here, while descriptors are still free.
  try {
    throw std::system_error(EINVAL, std::generic_category(), "first");
  } catch (const std::system_error& e) {
    if (e.code().value() != EINVAL) std::_Exit(2);
  }
  rlimit few{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &few) != 0) std::_Exit(3);
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  try {
    AddressWatch watch;
  } catch (const std::system_error& e) {
    std::_Exit(e.code().value() == EMFILE ? 0 : 1);
  }
  std::_Exit(4);
}

}  // namespace

TEST(AddressWatch, TellsAddressChangesFromOtherMessages) {
  struct Case {
    const char* name;
    std::vector<uint16_t> types;  // message types in one datagram
    size_t trailing;              // bytes behind the last message, too few for a header
    bool change;
  } cases[] = {
      {"empty datagram", {}, 0, false},
      {"address added", {RTM_NEWADDR}, 0, true},
      {"address removed", {RTM_DELADDR}, 0, true},
      {"route and link messages", {RTM_NEWROUTE, RTM_NEWLINK, NLMSG_DONE}, 0, false},
      {"address change behind other messages", {NLMSG_NOOP, RTM_NEWROUTE, RTM_DELADDR}, 0, true},
      {"stray bytes behind a route message", {RTM_NEWROUTE}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> datagram;
    for (uint16_t type : c.types) AppendMessage(datagram, type);
    datagram.resize(datagram.size() + c.trailing);
    EXPECT_EQ(IsAddressChange(datagram.data(), datagram.size()), c.change);
  }
}

TEST(AddressWatch, MalformedDatagramCountsAsChange) {
  std::vector<uint8_t> datagram;
  AppendMessage(datagram, RTM_NEWROUTE);
  // A length that runs past the datagram, and one too short for its own header.
  for (uint32_t length : {static_cast<uint32_t>(datagram.size() + 4), 4u}) {
    SCOPED_TRACE(length);
    std::memcpy(datagram.data(), &length, sizeof length);
    EXPECT_TRUE(IsAddressChange(datagram.data(), datagram.size()));
  }
}

TEST(AddressWatch, CreationFailureRaises) {
  EXPECT_EXIT(CreateWithoutDescriptors(), testing::ExitedWithCode(0), "");
}

TEST(AddressWatch, OneReportPerWakeForAddressChanges) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const bool ran = TestSupport::InFreshNetworkNamespace("ip link set lo up", [] {
    AddressWatch watch;
    EXPECT_FALSE(Readable(watch, 0));
    EXPECT_FALSE(watch.TakeChanges());  // nothing waiting: returns at once

    // Routes and links are not addresses.
    ASSERT_TRUE(Shell("ip route add 198.51.100.0/24 dev lo && ip link set lo mtu 1400"));
    EXPECT_FALSE(watch.TakeChanges());

    struct Case {
      const char* name;
      const char* command;
    } cases[] = {
        {"IPv4 address added", "ip addr add 192.0.2.1/32 dev lo"},
        {"IPv6 address added", "ip -6 addr add 2001:db8::1/128 dev lo nodad"},
        {"IPv4 address removed", "ip addr del 192.0.2.1/32 dev lo"},
        {"several changes before the wake",
         "ip addr add 192.0.2.2/32 dev lo && ip addr add 192.0.2.3/32 dev lo && "
         "ip -6 addr del 2001:db8::1/128 dev lo"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(Shell(c.command));
      EXPECT_TRUE(Readable(watch, SettleMs));
      EXPECT_TRUE(watch.TakeChanges());
      EXPECT_FALSE(Readable(watch, 0));
      EXPECT_FALSE(watch.TakeChanges());
    }
  });
  if (!ran) GTEST_SKIP() << "no network namespace here";
}

TEST(AddressWatch, OverflowCountsAsOneChangeAndWatchGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // Far more notifications than the socket's buffer holds, all before the watcher wakes.
  TestSupport::TempDir dir("pw-addrwatch");
  const std::string batch = dir.Path() + "/add.batch";
  {
    std::ofstream out(batch);
    for (int i = 1; i <= 3000; ++i) out << "addr add 2001:db8::1:" << std::hex << i << "/128 dev lo nodad\n";
  }
  const std::string many = "ip -batch " + batch;
  const bool ran = TestSupport::InFreshNetworkNamespace("ip link set lo up", [&] {
    AddressWatch watch;
    ASSERT_TRUE(Shell(many));
    EXPECT_TRUE(Readable(watch, SettleMs));
    EXPECT_TRUE(watch.TakeChanges());
    EXPECT_FALSE(watch.TakeChanges());

    ASSERT_TRUE(Shell("ip addr add 192.0.2.9/32 dev lo"));
    EXPECT_TRUE(Readable(watch, SettleMs));
    EXPECT_TRUE(watch.TakeChanges());
  });
  if (!ran) GTEST_SKIP() << "no network namespace here";
}
