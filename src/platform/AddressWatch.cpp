#include "platform/AddressWatch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace Platform {

namespace {

// Large enough for any datagram of the address groups; a longer one is cut and still counts.
constexpr size_t BufferSize = 16384;

[[noreturn]] void RaiseSystemError(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

AddressWatch::AddressWatch() : FBuffer(new uint8_t[BufferSize]) {
  FSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (FSocket < 0) RaiseSystemError(errno, "address watch socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(FSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int error = errno;
    close(FSocket);
    RaiseSystemError(error, "address watch bind");
  }
}

AddressWatch::~AddressWatch() { close(FSocket); }

bool AddressWatch::TakeChanges() {
  bool changed = false;
  for (;;) {
    sockaddr_nl sender{};
    socklen_t senderLen = sizeof sender;
    const ssize_t n = recvfrom(FSocket, FBuffer.get(), BufferSize, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender),
                               &senderLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
      // The socket's buffer overflowed and the kernel dropped notifications; the socket goes on.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      RaiseSystemError(errno, "address watch read");
    }
    // Only the kernel speaks for the address groups; anything else is not ours to believe.
    if (sender.nl_pid != 0) continue;
    const size_t length = static_cast<size_t>(n);
    if (length > BufferSize || IsAddressChange(FBuffer.get(), length)) changed = true;
  }
}

bool IsAddressChange(const void* data, size_t length) {
  // Headers are copied out rather than cast in place: the bytes need not be aligned.
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t offset = 0;
  while (length - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, bytes + offset, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) return true;
    if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) return true;
    offset += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), length - offset);
  }
  // Bytes left over that cannot hold a header mean the datagram is not what it should be.
  return offset != length;
}

}  // namespace Platform
