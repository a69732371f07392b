#include "platform/Links.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace Platform {

bool ParseLinkMessages(const void* data, size_t length, std::vector<LinkRecord>& links, bool& done) {
  auto* nh = static_cast<const nlmsghdr*>(data);
  int left = static_cast<int>(length);
  for (; NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
    if (nh->nlmsg_type == NLMSG_DONE) {
      done = true;
      return true;
    }
    if (nh->nlmsg_type == NLMSG_ERROR) return false;
    if (nh->nlmsg_type != RTM_NEWLINK) continue;
    if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
    auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
    LinkRecord link;
    link.Index = info->ifi_index;
    link.Flags = info->ifi_flags;
    int attrLeft = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (auto* attr = IFLA_RTA(info); RTA_OK(attr, attrLeft); attr = RTA_NEXT(attr, attrLeft)) {
      const auto* payload = static_cast<const char*>(RTA_DATA(attr));
      const size_t size = RTA_PAYLOAD(attr);
      switch (attr->rta_type) {
        case IFLA_IFNAME:
          link.Name.assign(payload, strnlen(payload, size));
          break;
        case IFLA_IFALIAS:
          link.Alias.assign(payload, strnlen(payload, size));
          break;
        case IFLA_ADDRESS:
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
    }
    links.push_back(std::move(link));
  }
  return left == 0;
}

bool ReadLinks(std::vector<LinkRecord>& links) {
  links.clear();
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  // A kernel that never answers must not hang the caller.
  timeval timeout{2, 0};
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
    ok = got > 0 && ParseLinkMessages(buffer.data(), static_cast<size_t>(got), links, done);
  }
  close(fd);
  if (!ok) links.clear();
  return ok;
}

}  // namespace Platform
