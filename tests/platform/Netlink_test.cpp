/*
 * Checks neighbour lookup over netlink at two levels. The search that parses a neighbour-table
 * dump is fed datagrams built in memory, which allows wrong sequences, errors and cut messages
 * that a kernel would hardly produce on demand. The lookup built for real use is then run against
 * the kernel, partly inside a fresh network namespace with known entries. In both, an address may
 * have several entries and the one in the best state must be chosen.
 */
#include "platform/Netlink.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/NetworkNamespace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Platform;

namespace {

// Builds the datagrams a neighbour-table dump answers with.
class DumpBuilder {
public:
  // The sequence number ties answers to a request; a search must be created with the same number
  // to accept them.
  explicit DumpBuilder(uint32_t sequence) : FSequence(sequence) {}

  // Adds one table entry: the ndmsg header, then the address and, unless lladdr is empty, the link
  // address as attributes. A sequence of 0 stands for the builder's own; another value makes the
  // message look like the answer to a different request.
  DumpBuilder& Neighbour(int family, const std::vector<uint8_t>& dst, uint16_t state,
                         const std::vector<uint8_t>& lladdr, int ifindex = 2, uint32_t sequence = 0) {
    std::vector<uint8_t> payload(NLMSG_ALIGN(sizeof(ndmsg)));
    ndmsg ndm{};
    ndm.ndm_family = static_cast<uint8_t>(family);
    ndm.ndm_state = state;
    ndm.ndm_ifindex = ifindex;
    std::memcpy(payload.data(), &ndm, sizeof(ndm));
    Attribute(payload, NDA_DST, dst);
    if (!lladdr.empty()) Attribute(payload, NDA_LLADDR, lladdr);
    return Message(RTM_NEWNEIGH, payload, sequence ? sequence : FSequence);
  }
  // Ends the dump. Without it a search has to expect further datagrams.
  DumpBuilder& Done() { return Message(NLMSG_DONE, std::vector<uint8_t>(4), FSequence); }
  // The code is a negative errno value, as the kernel reports failures.
  DumpBuilder& Error(int code) {
    nlmsgerr err{};
    err.error = code;
    std::vector<uint8_t> payload(sizeof(err));
    std::memcpy(payload.data(), &err, sizeof(err));
    return Message(NLMSG_ERROR, payload, FSequence);
  }
  const std::vector<uint8_t>& Bytes() const { return FBytes; }

private:
  // Appends one attribute. Its length field leaves out the padding, while the space taken is
  // rounded up to 4 bytes: a 6-byte link address gives a length of 10 but takes 12.
  static void Attribute(std::vector<uint8_t>& payload, uint16_t type, const std::vector<uint8_t>& value) {
    rtattr attr{};
    attr.rta_type = type;
    attr.rta_len = static_cast<uint16_t>(RTA_LENGTH(value.size()));
    // The old size is kept as an offset, not a pointer, because resize may move the data. The
    // bytes it adds are zero, which also clears the padding.
    const size_t at = payload.size();
    payload.resize(at + RTA_ALIGN(attr.rta_len));
    std::memcpy(payload.data() + at, &attr, sizeof(attr));
    std::memcpy(payload.data() + at + RTA_LENGTH(0), value.data(), value.size());
  }
  // Appends a message to the same datagram, so chained calls build one buffer with several
  // messages, each starting on an aligned offset. An entry with kTarget and kMac has a payload of
  // 12 + 8 + 12 bytes and a total length of 48.
  DumpBuilder& Message(uint16_t type, const std::vector<uint8_t>& payload, uint32_t sequence) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload.size()));
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_MULTI;
    header.nlmsg_seq = sequence;
    const size_t at = FBytes.size();
    FBytes.resize(at + NLMSG_ALIGN(header.nlmsg_len));
    std::memcpy(FBytes.data() + at, &header, sizeof(header));
    std::memcpy(FBytes.data() + at + NLMSG_HDRLEN, payload.data(), payload.size());
    return *this;
  }

  uint32_t FSequence;
  std::vector<uint8_t> FBytes;
};

const std::vector<uint8_t> kTarget = {10, 0, 0, 7};
const std::vector<uint8_t> kMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// The length is compared first, so a shorter stored address can't match on its leading bytes.
bool MacIs(const NeighbourEntry& e, const std::vector<uint8_t>& mac) {
  return e.LinkAddrLen == mac.size() && std::equal(mac.begin(), mac.end(), e.LinkAddr);
}

}  // namespace

TEST(NeighbourSearch, ChoosesTheBestEntryForTheAddress) {
  // All dumps use sequence 5, as does the search. State and ifindex matter just where found is
  // true.
  struct Case {
    const char* name;
    DumpBuilder dump;
    bool found;
    NeighbourState state;
    int ifindex;
  };
  std::vector<Case> cases;
  // The better entry comes second, so taking the first match would fail here.
  cases.push_back({"stale then permanent", DumpBuilder(5)
                                               .Neighbour(AF_INET, kTarget, NUD_STALE, {1, 1, 1, 1, 1, 1}, 2)
                                               .Neighbour(AF_INET, kTarget, NUD_PERMANENT, kMac, 3)
                                               .Done(),
                   true, NeighbourState::Permanent, 3});
  // Reachable and no-ARP rank the same, and a later entry must be strictly better to replace an
  // earlier one.
  cases.push_back({"first of equal states", DumpBuilder(5)
                                                .Neighbour(AF_INET, kTarget, NUD_REACHABLE, kMac, 4)
                                                .Neighbour(AF_INET, kTarget, NUD_NOARP, {1, 1, 1, 1, 1, 1}, 5)
                                                .Done(),
                   true, NeighbourState::Reachable, 4});
  cases.push_back({"failed entry still reported", DumpBuilder(5)
                                                      .Neighbour(AF_INET, kTarget, NUD_FAILED, {}, 2)
                                                      .Done(),
                   true, NeighbourState::Failed, 2});
  // Each entry differs from the request in one respect: address, address length, family, or
  // sequence 99 instead of 5. All are permanent, so accepting any of them would show.
  cases.push_back({"other address, family or request ignored",
                   DumpBuilder(5)
                       .Neighbour(AF_INET, {10, 0, 0, 8}, NUD_PERMANENT, kMac)
                       .Neighbour(AF_INET, {10, 0, 0}, NUD_PERMANENT, kMac)
                       .Neighbour(AF_INET6, std::vector<uint8_t>(16, 10), NUD_PERMANENT, kMac)
                       .Neighbour(AF_INET, kTarget, NUD_PERMANENT, kMac, 2, 99)
                       .Done(),
                   false, NeighbourState::None, 0});
  for (auto& c : cases) {
    NeighbourSearch search(AF_INET, kTarget.data(), 5);
    // Done means the dump ended, not that an entry was found; Found tells that.
    EXPECT_EQ(search.Feed(c.dump.Bytes().data(), c.dump.Bytes().size()), NeighbourSearch::Progress::Done) << c.name;
    ASSERT_EQ(search.Found(), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(search.Entry().State, c.state) << c.name;
    EXPECT_EQ(search.Entry().IfIndex, c.ifindex) << c.name;
  }
}

// A 10-byte link address must not overrun the 6 bytes kept, and the reported length becomes 6. An
// entry without a link address still counts as found, with length 0.
TEST(NeighbourSearch, LinkAddressesAreCutToSixBytes) {
  const std::vector<uint8_t> longAddr = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const auto dump = DumpBuilder(1).Neighbour(AF_INET, kTarget, NUD_REACHABLE, longAddr).Done();
  NeighbourSearch search(AF_INET, kTarget.data(), 1);
  search.Feed(dump.Bytes().data(), dump.Bytes().size());
  ASSERT_TRUE(search.Found());
  EXPECT_TRUE(MacIs(search.Entry(), {1, 2, 3, 4, 5, 6}));

  const auto none = DumpBuilder(1).Neighbour(AF_INET, kTarget, NUD_INCOMPLETE, {}).Done();
  NeighbourSearch without(AF_INET, kTarget.data(), 1);
  without.Feed(none.Bytes().data(), none.Bytes().size());
  ASSERT_TRUE(without.Found());
  EXPECT_EQ(without.Entry().LinkAddrLen, 0);
}

TEST(NeighbourSearch, DumpSpreadOverDatagramsAndBadAnswers) {
  // There is no end message in this datagram, so Feed answers More. The search keeps the stale
  // entry until the permanent one from the second datagram replaces it.
  const auto first = DumpBuilder(3).Neighbour(AF_INET, kTarget, NUD_STALE, kMac);
  const auto second = DumpBuilder(3).Neighbour(AF_INET, kTarget, NUD_PERMANENT, kMac, 9).Done();
  NeighbourSearch search(AF_INET, kTarget.data(), 3);
  EXPECT_EQ(search.Feed(first.Bytes().data(), first.Bytes().size()), NeighbourSearch::Progress::More);
  EXPECT_EQ(search.Feed(second.Bytes().data(), second.Bytes().size()), NeighbourSearch::Progress::Done);
  EXPECT_EQ(search.Entry().IfIndex, 9);

  const auto error = DumpBuilder(3).Error(-EINVAL);
  NeighbourSearch failed(AF_INET, kTarget.data(), 3);
  EXPECT_EQ(failed.Feed(error.Bytes().data(), error.Bytes().size()), NeighbourSearch::Progress::Failed);

  // A message claiming more bytes than the datagram holds is refused, not read past.
  auto truncated = DumpBuilder(3).Neighbour(AF_INET, kTarget, NUD_PERMANENT, kMac).Bytes();
  // Cuts the message from 48 to 40 bytes while its header still claims 48.
  truncated.resize(truncated.size() - 8);
  NeighbourSearch cut(AF_INET, kTarget.data(), 3);
  EXPECT_EQ(cut.Feed(truncated.data(), truncated.size()), NeighbourSearch::Progress::Failed);
  EXPECT_FALSE(cut.Found());
}

TEST(Neighbour, AddressWithoutEntryIsNotFound) {
  for (int family : {AF_INET, AF_INET6}) {
    uint8_t addr[16];
    ASSERT_EQ(inet_pton(family, family == AF_INET ? "198.51.100.77" : "2001:db8::77", addr), 1);
    NeighbourEntry entry;
    // Filled with a non-zero pattern, so the zeros checked below must have been written by the
    // failed lookup.
    std::memset(&entry, 0x5A, sizeof(entry));
    EXPECT_FALSE(LookupNeighbour(family, addr, entry));
    EXPECT_EQ(entry.LinkAddrLen, 0);
    EXPECT_TRUE(std::all_of(entry.LinkAddr, entry.LinkAddr + 6, [](uint8_t b) { return b == 0; }));
  }
  NeighbourEntry entry;
  // A family other than IPv4 and IPv6 is refused.
  EXPECT_FALSE(LookupNeighbour(AF_UNIX, kTarget.data(), entry));
}

TEST(Neighbour, ReadsTheKernelTable) {
  // The same IPv4 address is entered on both ends of a veth pair, stale on v0 and permanent on v1,
  // so the link address ending in 66 shows that the lookup chose by state across devices.
  const bool ran = TestSupport::InFreshNetworkNamespace(
      "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
      "ip neigh add 10.9.8.7 lladdr 00:11:22:33:44:55 dev v0 nud stale && "
      "ip neigh add 10.9.8.7 lladdr 00:11:22:33:44:66 dev v1 nud permanent && "
      "ip -6 neigh add fd00::7 lladdr 00:11:22:33:44:77 dev v0 nud stale",
      [] {
        uint8_t v4[4], v6[16];
        inet_pton(AF_INET, "10.9.8.7", v4);
        inet_pton(AF_INET6, "fd00::7", v6);
        NeighbourEntry entry;
        // ASSERT_TRUE returns from this lambda, not from the test around it.
        ASSERT_TRUE(LookupNeighbour(AF_INET, v4, entry));
        EXPECT_EQ(entry.State, NeighbourState::Permanent);
        EXPECT_TRUE(MacIs(entry, {0x00, 0x11, 0x22, 0x33, 0x44, 0x66}));
        ASSERT_TRUE(LookupNeighbour(AF_INET6, v6, entry));
        EXPECT_EQ(entry.State, NeighbourState::Stale);
        EXPECT_TRUE(MacIs(entry, {0x00, 0x11, 0x22, 0x33, 0x44, 0x77}));
        inet_pton(AF_INET, "10.9.8.8", v4);
        EXPECT_FALSE(LookupNeighbour(AF_INET, v4, entry));
      });
  // Creating a namespace or veth devices needs rights and kernel support that some machines lack,
  // so the test is skipped there instead of failing.
  if (!ran) GTEST_SKIP() << "no network namespace with veth devices here";
}
