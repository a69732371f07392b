/*
 * Compares the reported local addresses with what the kernel lets a socket bind to. The loopback
 * addresses are required just where binding to them works, so a machine without IPv6 still passes.
 * Every reported entry must also be IPv4 or IPv6.
 */
#include "platform/Interfaces.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace Platform;

TEST(LocalAddresses, IncludeTheLoopbackAddressesTheMachineHas) {
  std::vector<LocalAddress> addresses(1);
  ASSERT_TRUE(GetLocalAddresses(addresses));
  auto has = [&](int family, const char* text) {
    uint8_t addr[16] = {};
    inet_pton(family, text, addr);
    return std::any_of(addresses.begin(), addresses.end(), [&](const LocalAddress& a) {
      return a.Family == family && std::memcmp(a.Addr, addr, 16) == 0;
    });
  };
  // Binding succeeds exactly for the addresses this machine has, which makes it the yardstick.
  auto bindable = [](int family, const char* text) {
    const int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    // Zeroing also leaves the port at 0, so the kernel picks a free one and a port in use cannot
    // make the bind fail.
    sockaddr_storage ss{};
    socklen_t size;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      inet_pton(AF_INET, text, &sin->sin_addr);
      size = sizeof(*sin);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, text, &sin6->sin6_addr);
      size = sizeof(*sin6);
    }
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), size) == 0;
    close(fd);
    return ok;
  };
  if (bindable(AF_INET, "127.0.0.1")) {
    EXPECT_TRUE(has(AF_INET, "127.0.0.1"));
  }
  if (bindable(AF_INET6, "::1")) {
    EXPECT_TRUE(has(AF_INET6, "::1"));
  }
  for (const auto& a : addresses) {
    EXPECT_TRUE(a.Family == AF_INET || a.Family == AF_INET6);
    if (a.Family == AF_INET) {
      EXPECT_TRUE(std::all_of(a.Addr + 4, a.Addr + 16, [](uint8_t b) { return b == 0; }));
    }
  }
}
