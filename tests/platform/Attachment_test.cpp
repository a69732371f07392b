#include "platform/Attachment.h"

#include <gtest/gtest.h>

using Platform::TAttachState;

TEST(Attachment, StateSurvivesTheTapsAlias) {
  TAttachState cases[] = {
      {"eth0", true, false, false, {}},
      {"lan-1.5", false, true, true, {"gro", "lro", "rxvlan"}},
  };
  for (const auto& state : cases) {
    SCOPED_TRACE(state.Wire);
    const std::string alias = state.ToAlias();
    EXPECT_LT(alias.size(), 256u);  // the kernel keeps aliases up to 255 bytes
    TAttachState back;
    ASSERT_TRUE(TAttachState::FromAlias(alias, back));
    EXPECT_EQ(back.Wire, state.Wire);
    EXPECT_EQ(back.Arp, state.Arp);
    EXPECT_EQ(back.IPv6Disabled, state.IPv6Disabled);
    EXPECT_EQ(back.AllMulticast, state.AllMulticast);
    EXPECT_EQ(back.OffloadsOn, state.OffloadsOn);
  }
}

TEST(Attachment, ForeignAliasesAreNotAttachments) {
  TAttachState state;
  for (const char* alias : {"", "uplink to the office", "pacewell:", "pacewell: ", "Pacewell:eth0",
                            "pacewell:an-interface-name-too-long"}) {
    SCOPED_TRACE(alias);
    EXPECT_FALSE(TAttachState::FromAlias(alias, state));
  }
}

TEST(Attachment, NamesFitTheKernelsLimits) {
  EXPECT_EQ(Platform::TapNameFor("eth0"), "pw-eth0");
  EXPECT_EQ(Platform::TapNameFor("enx0123456789ab").size(), 15u);  // IFNAMSIZ - 1
  // nft names take letters, digits and underscores only; interface names take more.
  EXPECT_EQ(Platform::NftTableFor("br-0.5"), "pacewell_62722d302e35");
  EXPECT_NE(Platform::NftTableFor("a-b"), Platform::NftTableFor("a_b"));
}
