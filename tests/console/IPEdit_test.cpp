// What the address edits take: whole dotted addresses pasted into the IPv4 edit, the text of an
// octet field, and the characters and pastes of the IPv6 edit.

#include "console/IPEdit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace GUI {
namespace {

TEST(DottedQuad, FourDecimalOctetsOnly) {
  struct Case {
    const char* Text;
    // No value means the text is refused as a whole.
    std::optional<TOctets> Octets;
  };
  // Blanks around the address are dropped, but one inside it refuses the text. An octet has at
  // most three digits, so 0255 fails although its value would fit, and 010 is ten, not octal
  // eight. Short forms such as 10.1, which some system parsers accept, are refused as well.
  for (const Case& c : std::vector<Case>{
           {"192.168.1.20", TOctets{192, 168, 1, 20}},
           {"  10.0.0.7\t", TOctets{10, 0, 0, 7}},
           {"0.0.0.0", TOctets{0, 0, 0, 0}},
           {"255.255.255.255", TOctets{255, 255, 255, 255}},
           {"010.001.002.003", TOctets{10, 1, 2, 3}},  // the fields read decimal
           {"1.2.3.256", std::nullopt},
           {"1.2.3.0255", std::nullopt},
           {"1.2.3", std::nullopt},
           {"10.1", std::nullopt},
           {"1.2.3.4.5", std::nullopt},
           {"1..3.4", std::nullopt},
           {"1.2.3.4.", std::nullopt},
           {"1.2.3.4 5", std::nullopt},
           {"1.2.3.x", std::nullopt},
           {"-1.2.3.4", std::nullopt},
           {"", std::nullopt},
           {"2001:db8::1", std::nullopt},
       }) {
    EXPECT_EQ(ParseDottedQuad(c.Text), c.Octets) << '"' << c.Text << '"';
  }
}

TEST(OctetField, DigitsUpTo255) {
  struct Case {
    const char* Typed;
    // The text the field ends up with, or no value when the typed text is not taken. Empty is
    // taken, so a field can be cleared.
    std::optional<std::string> Held;
  };
  // Three digits above the range are pulled down, 256 and 999 both to 255, while a fourth digit is
  // refused instead of clamped. Leading zeros stay as typed.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"7", "7"},
           {"255", "255"},
           {"256", "255"},
           {"999", "255"},
           {"007", "007"},
           {"1234", std::nullopt},
           {"1a", std::nullopt},
           {"-1", std::nullopt},
           {" 1", std::nullopt},
       }) {
    EXPECT_EQ(OctetFieldText(c.Typed), c.Held) << '"' << c.Typed << '"';
  }
}

TEST(IPv6Edit, TakesHexDigitsAndColons) {
  for (char32_t c : std::u32string(U"0123456789abcdefABCDEF:")) EXPECT_TRUE(IsIPv6EditChar(c)) << static_cast<int>(c);
  // The dot is refused, so a dotted IPv4 tail cannot be typed. The last two characters are a
  // letter and a full-width zero from outside ASCII, which a locale-aware or Unicode digit test
  // might let through.
  for (char32_t c : std::u32string(U"gG .-/xz\u00e4\uff10")) EXPECT_FALSE(IsIPv6EditChar(c)) << static_cast<int>(c);
}

TEST(IPv6Edit, APasteIsAWholeAddressOrNothing) {
  struct Case {
    const char* Pasted;
    std::optional<std::string> Taken;
  };
  // A taken paste is trimmed and put in lower case but otherwise keeps its spelling: the full form
  // of 8 groups of 4 digits and 7 colons, 39 characters, is not shortened.
  for (const Case& c : std::vector<Case>{
           {"2001:db8::7", "2001:db8::7"},
           {"  2001:DB8::7 \n", "2001:db8::7"},
           {"::", "::"},
           {"0000:0000:0000:0000:0000:0000:0000:0001", "0000:0000:0000:0000:0000:0000:0000:0001"},
           // Longer than the edit holds: the canonical form instead.
           {"0000000000000000000000000000000000000001::2", "1::2"},
           {"2001:db8::7 8", std::nullopt},
           {"1:2:3:4:5:6:7:8:9", std::nullopt},
           {"192.0.2.1", std::nullopt},
           {"not an address", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(IPv6PasteText(c.Pasted), c.Taken) << '"' << c.Pasted << '"';
  }
}

}  // namespace
}  // namespace GUI
