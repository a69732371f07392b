/*
 * Pins the protocol category tables: the categories' order and mask bits, the names a mask expands
 * to, the categories of a protocol and the protocol names. The expected values are literals, so a
 * change to the tables has to be repeated here.
 */
#include "common/DPIGroups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Common;

TEST(DPIGroups, DisplayOrderAndMasks) {
  const std::vector<std::string> order = {
      "P2P",    "VoIP",           "IM",   "Web",           "Streaming",      "Gaming",
      "Tunnel", "Remote Control", "Mail", "File transfer", "Net Management", "Database"};
  // Display order is not bit order: Mail has bit 8 but comes ninth, after Remote Control with
  // 1024.
  const std::vector<uint32_t> masks = {1, 2, 4, 16, 32, 64, 256, 1024, 8, 128, 512, 2048};
  // Fatal on mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(DPIGroupList().size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(DPIGroupList()[i].name, order[i]);
    EXPECT_EQ(DPIGroupList()[i].mask, masks[i]) << order[i];
  }
  EXPECT_EQ(DPIGroupNames(0xFFFFFFFF), order);
}

TEST(DPIGroups, MaskNames) {
  struct Case {
    uint32_t mask;
    std::vector<std::string> names;
  } cases[] = {
      {0, {}},
      {4097, {"P2P"}},  // bit 4096 belongs to no category
      {8 | 16, {"Web", "Mail"}},
      {2048 | 1, {"P2P", "Database"}},
      {0xFFFFF000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DPIGroupNames(c.mask), c.names) << c.mask;
}

TEST(DPIGroups, ProtocolMembership) {
  struct Case {
    uint32_t protocol;
    uint32_t mask;
  } cases[] = {
      {68, 4 | 16}, {70, 4 | 16}, {125, 2 | 16}, {144, 2 | 16}, {121, 16 | 128},  // two categories each
      {37, 1},      {7, 0},       {0, 0},        {188, 0},      {167, 2048},
      {237, 512},   {241, 16},    {242, 0},      {255, 0},      {1000, 0},
  };
  // 1000 lies past the last named protocol, 242, and must give mask 0.
  for (const auto& c : cases) EXPECT_EQ(DPIProtocolMask(c.protocol), c.mask) << c.protocol;

  size_t members = 0;
  for (const TDPIGroup& g : DPIGroupList()) {
    members += g.protocols.count();
    // Every member is a protocol with a real name.
    for (uint32_t p = 0; p < g.protocols.size(); ++p)
      if (g.protocols.test(p)) {
        EXPECT_LT(p, DPIProtocolNameCount) << g.name;
        // A prefix test, so it rejects both "Free" and numbered fillers such as "Free-49".
        EXPECT_NE(DPIProtocolName(p).rfind("Free", 0), 0u) << g.name << " " << p;
      }
  }
  // The sum is 164 memberships, not distinct protocols: one in two categories, such as 121, counts
  // twice.
  EXPECT_EQ(members, 12u + 13 + 13 + 7 + 20 + 21 + 15 + 11 + 10 + 30 + 7 + 5);
}

TEST(DPIGroups, ProtocolNames) {
  struct Case {
    uint32_t protocol;
    const char* name;
  } cases[] = {
      {0, "Unknown"},
      {1, "FTP-Control"},
      {7, "HTTP"},
      {45, "Free"},
      {49, "Free-49"},
      {91, "SSL"},
      {92, "SSH"},
      {124, "YouTube"},
      {188, "QUIC"},
      {200, "Sina(Weibo)"},
      {212, "Microsoft"},
      {241, "GoogleDocs"},
      {242, "WhatsAppFiles"},
      {243, ""},
      {247, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DPIProtocolName(c.protocol), c.name) << c.protocol;
  // Ids 0 to 242 have entries, which is why 243 gives an empty name above.
  EXPECT_EQ(DPIProtocolNames.size(), 243u);
}
