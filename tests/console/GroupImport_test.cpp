// Reading group entries from a text file: what each line becomes, which lines are skipped, and
// the CIDR blocks turned into ranges.

#include "console/GroupImport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Common::TRuleAddrType;

TEST(GroupImport, EachLineBecomesItsEntry) {
  struct Case {
    const char* Line;
    TRuleAddrType Type;
    const char* Text;  // the entry's display text
  };
  const Case cases[] = {
      {"192.168.0.1", TRuleAddrType::atSingleIPv4, "192.168.0.1"},
      {"10.0.0.0/8", TRuleAddrType::atRangeIPv4, "10.0.0.0 - 10.255.255.255"},
      {"10.1.2.3/8", TRuleAddrType::atRangeIPv4, "10.0.0.0 - 10.255.255.255"},
      {"10.1.2.3/0", TRuleAddrType::atRangeIPv4, "0.0.0.0 - 255.255.255.255"},
      {"192.168.1.77/32", TRuleAddrType::atRangeIPv4, "192.168.1.77 - 192.168.1.77"},
      {"192.168.1.77 / 25", TRuleAddrType::atRangeIPv4, "192.168.1.0 - 192.168.1.127"},
      {"10.0.0.1 - 10.0.0.9", TRuleAddrType::atRangeIPv4, "10.0.0.1 - 10.0.0.9"},
      {"fe80::1-fe80::9", TRuleAddrType::atRangeIPv6, "fe80::1 - fe80::9"},
      {"00-11-22-33-44-55", TRuleAddrType::atSingleHW, "00:11:22:33:44:55"},
      {"001122AABBCC", TRuleAddrType::atSingleHW, "00:11:22:AA:BB:CC"},
      // Twelve hex digits once the colons are gone, yet an IPv6 address.
      {"aaaa:bbbb::cccc", TRuleAddrType::atSingleIPv6, "aaaa:bbbb::cccc"},
      {"fe80::/10", TRuleAddrType::atRangeIPv6, "fe80:: - febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::1/64", TRuleAddrType::atRangeIPv6, "2001:db8:: - 2001:db8::ffff:ffff:ffff:ffff"},
      {"2001:db8::1/128", TRuleAddrType::atRangeIPv6, "2001:db8::1 - 2001:db8::1"},
      {"print-server", TRuleAddrType::atDomainName, "print-server"},
      {"mail.example.org", TRuleAddrType::atDomainName, "mail.example.org"},
  };
  for (const Case& c : cases) {
    auto entry = GUI::ParseGroupImportLine(c.Line);
    // A null result stops the test here, because the two checks after it dereference the entry.
    ASSERT_NE(entry, nullptr) << c.Line;
    EXPECT_EQ(entry->AddrType(), c.Type) << c.Line;
    EXPECT_EQ(entry->ToString(), c.Text) << c.Line;
  }
}

TEST(GroupImport, UnreadableLinesAreSkipped) {
  // Prefix lengths must be whole numbers within the address family: 33 is beyond the 32 bits of
  // IPv4, 129 beyond the 128 of IPv6. The two ends of a range must belong to the same family.
  for (const char* line : {"garbage!", "10.0.0.0/33", "10.0.0.0/x", "10.0.0.0/-1", "fe80::/129", "10.0.0.0/",
                           "10.0.0.1 - fe80::1", "bad_name/8"})
    EXPECT_EQ(GUI::ParseGroupImportLine(line), nullptr) << line;
}

TEST(GroupImport, AFileCountsItsSkippedLinesButNotItsBlankOnes) {
  // Nine lines: two are blank (one empty, one of three spaces), six give entries and "garbage!" is
  // the one skipped. The first line ends in CR LF, and the CR must not reach the entry's text.
  const auto result = GUI::ParseGroupImportText(
      "192.168.0.1\r\n10.0.0.0/8\n\n   \n10.0.0.1 - 10.0.0.9\n00-11-22-33-44-55\nfe80::/10\nprint-server\ngarbage!");
  ASSERT_EQ(result.Entries.size(), 6u);
  EXPECT_EQ(result.Skipped, 1);
  EXPECT_EQ(result.Entries[0]->ToString(), "192.168.0.1");
  EXPECT_EQ(result.Entries[5]->ToString(), "print-server");
}

}  // namespace
