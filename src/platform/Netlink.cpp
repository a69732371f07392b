/*
 * Looks up one address in the kernel's neighbour table by asking for a dump of the address family
 * and searching the answer. LookupNeighbour sends the request over a netlink socket and passes
 * each datagram from the kernel to NeighbourSearch::Feed, until that reports the end or a failure.
 * Feed walks the messages and their attributes, and Consider keeps the best match so far. The
 * sequence number ties the two together: Feed skips messages that don't carry the number put in
 * the request.
 */
#include "platform/Netlink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Platform {

namespace {

// Zero marks a family that can't be looked up; callers test for it before they touch the address
// bytes.
size_t AddressLength(int family) {
  switch (family) {
    case AF_INET:
      return 4;
    case AF_INET6:
      return 16;
    default:
      return 0;
  }
}

NeighbourState StateFromBits(uint16_t bits) {
  // An entry carries one state bit; the order only matters if the kernel ever sets several.
  if (bits & NUD_PERMANENT) return NeighbourState::Permanent;
  if (bits & NUD_NOARP) return NeighbourState::NoARP;
  if (bits & NUD_REACHABLE) return NeighbourState::Reachable;
  if (bits & NUD_STALE) return NeighbourState::Stale;
  if (bits & NUD_DELAY) return NeighbourState::Delay;
  if (bits & NUD_PROBE) return NeighbourState::Probe;
  if (bits & NUD_FAILED) return NeighbourState::Failed;
  if (bits & NUD_INCOMPLETE) return NeighbourState::Incomplete;
  return NeighbourState::None;
}

// Orders states by how far the link address can be relied on. None ranks above Incomplete and
// Failed, where resolution is unfinished or has failed.
int Rank(NeighbourState state) {
  switch (state) {
    case NeighbourState::Permanent:
    case NeighbourState::NoARP:
    case NeighbourState::Reachable:
      return 3;
    case NeighbourState::Stale:
    case NeighbourState::Delay:
    case NeighbourState::Probe:
      return 2;
    case NeighbourState::None:
      return 1;
    case NeighbourState::Incomplete:
    case NeighbourState::Failed:
      return 0;
  }
  return 0;
}

// Closes the descriptor on every way out.
class Socket {
public:
  explicit Socket(int fd) : FFd(fd) {}
  ~Socket() {
    if (FFd >= 0) close(FFd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Fd() const { return FFd; }

private:
  int FFd;
};

}  // namespace

// With an unsupported family the length is 0, so address is not read and Feed matches nothing.
NeighbourSearch::NeighbourSearch(int family, const uint8_t* address, uint32_t sequence)
    : FFamily(family), FAddress{}, FAddressLen(AddressLength(family)), FSequence(sequence) {
  if (FAddressLen) std::memcpy(FAddress, address, FAddressLen);
}

void NeighbourSearch::Consider(const NeighbourEntry& candidate) {
  // The comparison is strict, so among equals the first entry stays: Stale (2) gives way to
  // Reachable (3), but a later Permanent (3) doesn't replace that.
  if (!FFound || Rank(candidate.State) > Rank(FEntry.State)) {
    FEntry = candidate;
    FFound = true;
  }
}

NeighbourSearch::Progress NeighbourSearch::Feed(const void* data, size_t length) {
  // Headers are copied out rather than cast in place: the bytes need not be aligned.
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t offset = 0;
  while (length - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, bytes + offset, sizeof(header));
    // A length below the header size would stall or misdirect the walk, and one beyond the
    // remaining bytes would read past the datagram.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) return Progress::Failed;
    const uint8_t* payload = bytes + offset + NLMSG_HDRLEN;
    const size_t payloadLen = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
    // The last message may come without its padding, so the step is capped at the bytes left;
    // otherwise length - offset would wrap around.
    offset += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), length - offset);
    if (header.nlmsg_seq != FSequence) continue;

    if (header.nlmsg_type == NLMSG_DONE) return Progress::Done;
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr err;
      if (payloadLen < sizeof(err)) return Progress::Failed;
      std::memcpy(&err, payload, sizeof(err));
      if (err.error != 0) return Progress::Failed;
      continue;  // an acknowledgement
    }
    if (header.nlmsg_type != RTM_NEWNEIGH) continue;

    ndmsg ndm;
    if (payloadLen < sizeof(ndm)) return Progress::Failed;
    std::memcpy(&ndm, payload, sizeof(ndm));
    if (ndm.ndm_family != FFamily || FAddressLen == 0) continue;

    NeighbourEntry candidate{};
    candidate.State = StateFromBits(ndm.ndm_state);
    candidate.IfIndex = ndm.ndm_ifindex;
    // Attributes may come in any order, so the whole entry is gathered before it is judged.
    bool sameAddress = false;
    size_t at = NLMSG_ALIGN(sizeof(ndm));
    while (at + sizeof(rtattr) <= payloadLen) {
      rtattr attr;
      std::memcpy(&attr, payload + at, sizeof(attr));
      // A bad attribute length ends this entry's walk but not the dump; what was gathered before
      // it still counts.
      if (attr.rta_len < sizeof(rtattr) || attr.rta_len > payloadLen - at) break;
      const uint8_t* value = payload + at + RTA_LENGTH(0);
      const size_t valueLen = attr.rta_len - RTA_LENGTH(0);
      if (attr.rta_type == NDA_DST) {
        sameAddress = valueLen == FAddressLen && std::memcmp(value, FAddress, FAddressLen) == 0;
      } else if (attr.rta_type == NDA_LLADDR) {
        // Longer link addresses are cut to fit: 20 bytes become the first 6, with LinkAddrLen 6.
        candidate.LinkAddrLen = static_cast<uint8_t>(std::min<size_t>(valueLen, sizeof(candidate.LinkAddr)));
        std::memcpy(candidate.LinkAddr, value, candidate.LinkAddrLen);
      }
      // Attributes start on 4-byte boundaries: a 6-byte link address has rta_len 10, so the next
      // one is 12 bytes on.
      at += RTA_ALIGN(attr.rta_len);
    }
    if (sameAddress) Consider(candidate);
  }
  return Progress::More;
}

bool LookupNeighbour(int family, const uint8_t* address, NeighbourEntry& entry) {
  entry = NeighbourEntry{};
  if (AddressLength(family) == 0 || address == nullptr) return false;

  Socket sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.Fd() < 0) return false;
  // A dump always ends, but a lookup must never hang its caller if the kernel stays silent.
  timeval timeout{2, 0};
  setsockopt(sock.Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  const uint32_t sequence = 1;
  struct {
    nlmsghdr header;
    ndmsg ndm;
  } request{};
  // 16 header bytes plus 12 of ndmsg make 28, which is also the number of bytes sent.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.ndm.ndm_family = static_cast<uint8_t>(family);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock.Fd(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof(kernel)) < 0)
    return false;

  NeighbourSearch search(family, address, sequence);
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t received = recvmsg(sock.Fd(), &msg, 0);
    if (received < 0 && errno == EINTR) continue;
    // A receive time-out lands here too. A truncated datagram has lost messages, so the lookup
    // fails rather than choose from part of the table.
    if (received <= 0 || (msg.msg_flags & MSG_TRUNC)) return false;
    if (from.nl_pid != 0) continue;  // only the kernel answers a dump
    const auto progress = search.Feed(buffer.data(), static_cast<size_t>(received));
    if (progress == NeighbourSearch::Progress::Failed) return false;
    if (progress == NeighbourSearch::Progress::Done) break;
  }
  if (!search.Found()) return false;
  // Copied out only after the end marker, so a dump that breaks off leaves the caller's entry
  // zeroed even if a match was already found.
  entry = search.Entry();
  return true;
}

}  // namespace Platform
