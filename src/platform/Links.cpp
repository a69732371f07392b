/*
 * Asks the kernel over a netlink route socket for a dump of the links and turns the answer into
 * records. ReadLinks sends one request, then feeds each datagram received to ParseLinkMessages,
 * which appends to the same list until the end marker sets done.
 */
#include "platform/Links.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Platform {

// Links is appended to and done is only ever set, so the caller must initialise both.
bool ParseLinkMessages(const void* data, size_t length, std::vector<LinkRecord>& links, bool& done) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t offset = 0;
  // Offset never exceeds length, thanks to the clamp at the loop's end, so this subtraction cannot
  // wrap.
  while (length - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    // Copied out because the buffer may not be aligned for the struct.
    std::memcpy(&header, bytes + offset, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) return false;
    const size_t next = offset + NLMSG_ALIGN(header.nlmsg_len);
    if (header.nlmsg_type == NLMSG_DONE) {
      done = true;
      return true;
    }
    if (header.nlmsg_type == NLMSG_ERROR) return false;
    if (header.nlmsg_type == RTM_NEWLINK) {
      if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
      ifinfomsg info;
      std::memcpy(&info, bytes + offset + NLMSG_HDRLEN, sizeof info);
      LinkRecord link;
      link.Index = info.ifi_index;
      link.Flags = info.ifi_flags;
      const size_t end = offset + header.nlmsg_len;
      size_t at = offset + NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifinfomsg)));
      while (at + sizeof(rtattr) <= end) {
        rtattr attr;
        std::memcpy(&attr, bytes + at, sizeof attr);
        // A malformed attribute ends only this link's attributes; the link is kept with what was
        // read so far.
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > end - at) break;
        const auto* payload = reinterpret_cast<const char*>(bytes + at + RTA_LENGTH(0));
        const size_t size = attr.rta_len - RTA_LENGTH(0);
        switch (attr.rta_type) {
          case IFLA_IFNAME:
            // strnlen stops at the terminating zero, or at the payload's end when there is none.
            link.Name.assign(payload, strnlen(payload, size));
            break;
          case IFLA_IFALIAS:
            link.Alias.assign(payload, strnlen(payload, size));
            break;
          case IFLA_ADDRESS:
            // An address of another length is skipped, which leaves MACLen at 0.
            if (size == sizeof link.MAC) {
              std::memcpy(link.MAC, payload, size);
              link.MACLen = static_cast<uint8_t>(size);
            }
            break;
          case IFLA_MTU:
            if (size >= sizeof(uint32_t)) std::memcpy(&link.MTU, payload, sizeof(uint32_t));
            break;
          default:
            break;
        }
        // Attributes start on 4-byte bounds: "eth0" with its zero has rta_len 4 + 5 = 9 and
        // advances by 12.
        at += RTA_ALIGN(attr.rta_len);
      }
      links.push_back(std::move(link));
    }
    // Aligning a length close to 2^32 can wrap to 0, which would read the same message forever.
    if (next <= offset) return false;
    offset = std::min(next, length);
  }
  // Leftover bytes too few for a header make the datagram malformed.
  return offset == length;
}

bool ReadLinks(std::vector<LinkRecord>& links) {
  links.clear();
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  // A kernel that never answers must not hang the caller.
  timeval timeout{2, 0};
  // The limit applies to each recv, not to the whole dump.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr Header;
    ifinfomsg Info;
  } request{};
  request.Header.nlmsg_len = sizeof request;
  request.Header.nlmsg_type = RTM_GETLINK;
  request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.Header.nlmsg_seq = 1;
  request.Info.ifi_family = AF_UNSPEC;
  bool ok = send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
  bool done = false;
  std::vector<char> buffer(64 * 1024);
  while (ok && !done) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    // A time-out, an error or an empty read ends the loop as a failure.
    ok = got > 0 && ParseLinkMessages(buffer.data(), static_cast<size_t>(got), links, done);
  }
  close(fd);
  // A dump cut short is dropped whole, so callers never see a partial list.
  if (!ok) links.clear();
  return ok;
}

}  // namespace Platform
