/*
 * Checks the rule records, from the text forms of single values up to whole rules in XML. The
 * early tests put a text through a value's setter and compare what is stored with what is written
 * back. The later ones fill a rule with Fill, pass it through WriteEnvelope and ReadEnvelope, and
 * compare both sides with Dump, which walks the published properties. Tests that depend on today's
 * date run on RuleRecordTest, whose clock stands still. For addresses and ports the type has to be
 * set before the text, because the text is read by the type in force at that moment.
 */
#include "common/Rule.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/Streaming.h"
#include "support/ErrorOf.h"
#include "support/FixedClock.h"

namespace Common {
namespace {

using General::EConvertError;
using TestSupport::ErrorOf;
using General::TDateTime;

// ---- helpers ----

// Every published property, nested records flattened as "Outer.Inner", one per line: two records
// hold the same values exactly when their dumps are equal.
std::string Dump(const TRemotable& record, const std::string& prefix = "") {
  std::string out;
  for (const TPropertyValue& p : CollectProperties(record)) {
    const std::string name = prefix + p.Name;
    std::visit(
        [&](const auto& value) {
          using V = std::decay_t<decltype(value)>;
          // A nested record recurses with its own name as prefix, so its lines land where the
          // property stands and the order of the dump follows the order of description.
          if constexpr (std::is_same_v<V, TRemotable*>) {
            out += Dump(*value, name + ".");
          } else {
            out += name + "=";
            // Doubles get 17 significant digits, enough to tell two different values apart. A
            // value that fits none of the tested types prints as a fixed word, so equal dumps say
            // nothing about its contents.
            if constexpr (std::is_same_v<V, std::string>)
              out += value;
            else if constexpr (std::is_same_v<V, double>)
              out += General::Format("%.17g", value);
            else if constexpr (std::is_same_v<V, bool> || std::is_integral_v<V>)
              out += std::to_string(value);
            else
              out += "<object>";
            out += "\n";
          }
        },
        p.Value);
  }
  return out;
}

// Sends the record through the command envelope and reads it back into `loaded`.
std::string WriteEnvelope(TRemotable& record) {
  std::string stream;
  TCMDWriter writer(stream);
  writer.SetCommand(TXMLCommand::XmlGetRules);
  writer.SetStatus(true);
  {
    // The guard lives in its own block so that it is gone before Save runs; the element name has
    // to match the one ReadEnvelope enters.
    TNodeGuard guard(writer);
    writer.EnterElement("item");
    record.SaveToXML(writer);
  }
  writer.Save();
  return stream;
}

void ReadEnvelope(const std::string& stream, TRemotable& loaded) {
  TCMDReader reader(stream);
  // Load has to come first, since the guard and EnterElement work on the parsed nodes.
  reader.Load();
  TNodeGuard guard(reader);
  reader.EnterElement("item");
  loaded.LoadFromXML(reader);
}

// The text is complete before the target is touched, so the two records share nothing but that
// text.
void RoundTrip(TRemotable& record, TRemotable& loaded) { ReadEnvelope(WriteEnvelope(record), loaded); }

void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  // A failed ASSERT returns from this helper alone, not from the calling test, and leaves the text
  // unchanged. The macro also requires the function to return void.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// A rule with every property away from its default.
void Fill(TCommonRuleItem& r) {
  r.SetID(7);
  // Angle brackets and an ampersand make the name depend on XML escaping; the password below does
  // the same with quotes.
  r.SetName("Office <uplink> & co");
  r.SetEnabled(true);
  r.SetScheduled(true);
  r.SetMapped(true);
  r.SetDirection(TRuleDirection::rdOut);
  r.SetProtocol(TRuleProtocol::rpIPv6TCPUDP);
  r.SetRateType(TRuleRateType::rtQuota);
  r.SetCombined(true);
  // 4294967280 lies above the signed 32-bit maximum, so a signed conversion on the way would show
  // up as a negative number in the XML.
  r.SetAdapterID(0xFFFFFFF0u);
  r.SrcAddr().SetInverted(true);
  // The type goes first: with the default type the address text would be ignored and the range
  // lost.
  r.SrcAddr().SetAddrType(TRuleAddrType::atRangeIPv4);
  r.SrcAddr().SetAsString("10.0.0.1,10.0.0.99");
  r.DstAddr().SetAddrType(TRuleAddrType::atDomainName);
  r.DstAddr().SetAsString("www.example.com");
  r.SrcPort().SetInverted(true);
  // SetPortType empties the port list, so calling it after SetAsString would throw the ports away.
  r.SrcPort().SetPortType(TRulePortType::ptSpecific);
  r.SrcPort().SetAsString("21,80,8000-8080");
  r.DstPort().SetPortType(TRulePortType::ptSpecific);
  r.DstPort().SetAsString("443");
  r.SetQuotaID(3);
  r.SetScheduleID(4);
  r.SetMappingID(5);
  r.MappingPort().SetPortType(TRulePortType::ptSpecific);
  r.MappingPort().SetAsString("8080-8081");
  r.RateValue().SetAsString("1000:500");
  r.SetTracking(TRuleTracking::rtDstHWAddr);
  r.HWAddrMatch().SetKind(TRuleHWAddrMatchKind::mkEnabled);
  r.HWAddrMatch().SetValue(THWAddr::Create("00:11:22:aa:bb:cc"));
  r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkHopLimit);
  r.IPHeadMatch().SetValue(200);
  // The two bits add up to 33, the number WireForm looks for.
  r.SetDPIMask(1 | 32);
  r.TimePenalty().SetEnabled(true);
  r.TimePenalty().SetThreshold(60);
  r.TimePenalty().SetReduction(50);
  r.SizePenalty().SetThreshold(4000000000u);
  r.ConnPenalty().SetReduction(10);
  r.WideThrottle().SetDPIMask(16);
  r.WideThrottle().SetReduction(20);
  r.WideThrottle().SetDuration(30);
  r.SetFloodPenalty(true);
  r.SetUserPassword("p\"w<'>");
  r.SetUserEmail("a@b.c,d@e.f");
  r.Notifications().SetAsString("12,3,7");
  r.SetValidityType(TRuleValidityType::vtBefore);
  // A time other than midnight shows that the time of day travels too, not just the date.
  r.SetValidityDate(General::EncodeDateTime(2024, 3, 1, 13, 5, 9));
}

class RuleRecordTest : public ::testing::Test {
protected:
  // As a fixture member the clock is in place before the test body builds a record. The time is
  // 15:30 so that a default date equal to midnight proves the time of day was dropped.
  TestSupport::FixedClock FClock{General::EncodeDateTime(2024, 3, 1, 15, 30, 0)};
};

// ---- enumerations ----

template <class E>
void ExpectMembers(int count) {
  SCOPED_TRACE(count);
  // The two edges are enough for a gapless range: with a count of 3, ordinal 2 converts while 3
  // and -1 throw.
  EXPECT_EQ(static_cast<int>(EnumFromOrdinal<E>("COLUMN", count - 1)), count - 1);
  EXPECT_THROW(EnumFromOrdinal<E>("COLUMN", count), EConvertError);
  EXPECT_THROW(EnumFromOrdinal<E>("COLUMN", -1), EConvertError);
}

TEST(RuleEnums, CheckedConversionAcceptsExactlyTheMembers) {
  // The counts are written out by hand, so adding a member to one of these types means raising its
  // number here.
  ExpectMembers<TRuleDirection>(3);
  ExpectMembers<TRuleProtocol>(17);
  ExpectMembers<TRuleRateType>(2);
  ExpectMembers<TRuleTracking>(5);
  ExpectMembers<TRuleValidityType>(4);
  ExpectMembers<TRuleAddrType>(9);
  ExpectMembers<TRulePortType>(2);
  ExpectMembers<TRuleHWAddrMatchKind>(2);
  ExpectMembers<TRuleIPHeadMatchKind>(4);
  ExpectMembers<TCommonRuleStreamAddrType>(2);
}

TEST(RuleEnums, OutOfRangeErrorsNameTheValueAndColumn) {
  // The two large values have 32 low bits of zero. Cut down to 32 bits before the range check they
  // would become 0, a valid direction, so the check has to see the full 64-bit value.
  for (auto [ordinal, message] : std::vector<std::pair<int64_t, std::string>>{
           {3, "3 is not a valid value of DIRECTION"},
           {-7, "-7 is not a valid value of DIRECTION"},
           {int64_t{1} << 40, "1099511627776 is not a valid value of DIRECTION"},
           {int64_t{1} << 32, "4294967296 is not a valid value of DIRECTION"}}) {
    EXPECT_EQ(ErrorOf<EConvertError>([value = ordinal] { EnumFromOrdinal<TRuleDirection>("DIRECTION", value); }),
              message)
        << ordinal;
  }
}

TEST(RuleEnums, DirectionDisplayTexts) {
  EXPECT_EQ(RuleDirectionToString(TRuleDirection::rdAny), "Both");
  EXPECT_EQ(RuleDirectionToString(TRuleDirection::rdIn), "Incoming");
  EXPECT_EQ(RuleDirectionToString(TRuleDirection::rdOut), "Outgoing");
}

// ---- addresses ----

struct TAddrCase {
  TRuleAddrType type;
  bool inverted;
  std::string text;
  // The normalised text after parsing, which may differ from the input: "00-11-22-aa-bb-cc" comes
  // back as "001122AABBCC".
  std::string asString;
  // The form for people, with "Not " in front when inverted and " - " between the ends of a range.
  std::string display;
};

TEST(RuleAddr, TextAndDisplayForms) {
  using enum TRuleAddrType;
  const std::vector<TAddrCase> cases = {
      {atAny, false, "ignored", "", "Any"},
      {atAny, true, "", "", "Not Any"},
      {atLocalHost, false, "", "", "local host"},
      {atSingleIPv4, false, "192.168.1.10", "192.168.1.10", "192.168.1.10"},
      {atSingleIPv4, true, "192.168.1.10", "192.168.1.10", "Not 192.168.1.10"},
      {atSingleIPv4, false, "300.1.1.1", "255.255.255.255", "255.255.255.255"},
      // The family comes from the text, not from the type.
      {atSingleIPv4, false, "fe80::1", "fe80::1", "fe80::1"},
      {atSingleIPv6, false, "fe80:0:0:0:20c:29ff:fe12:3456", "fe80::20c:29ff:fe12:3456", "fe80::20c:29ff:fe12:3456"},
      {atRangeIPv4, false, "10.0.0.1,10.0.0.99", "10.0.0.1,10.0.0.99", "10.0.0.1 - 10.0.0.99"},
      {atRangeIPv4, false, " 10.0.0.1 , 10.0.0.99 ", "10.0.0.1,10.0.0.99", "10.0.0.1 - 10.0.0.99"},
      // Not exactly two items: both ends stay zero, no error.
      {atRangeIPv4, false, "10.0.0.1", "0.0.0.0,0.0.0.0", "0.0.0.0 - 0.0.0.0"},
      {atRangeIPv4, false, "10.0.0.1,10.0.0.2,10.0.0.3", "0.0.0.0,0.0.0.0", "0.0.0.0 - 0.0.0.0"},
      {atRangeIPv6, true, "2001:db8::1,2001:db8::ff", "2001:db8::1,2001:db8::ff", "Not 2001:db8::1 - 2001:db8::ff"},
      {atSingleHW, false, "00-11-22-aa-bb-cc", "001122AABBCC", "00:11:22:AA:BB:CC"},
      {atSingleHW, false, "not a mac", "000000000000", "00:00:00:00:00:00"},
      {atGroup, false, "42", "42", "Group"},
      {atGroup, false, "4294967295", "4294967295", "Group"},
      {atDomainName, false, "www.example.com", "www.example.com", "www.example.com"},
      {atDomainName, true, "example.com", "example.com", "Not example.com"},
  };
  for (const TAddrCase& c : cases) {
    SCOPED_TRACE(c.text);
    TRuleAddr addr;
    // Inversion shows up in ToString but not in AsString, so code that stores the text has to
    // store the flag separately.
    addr.SetInverted(c.inverted);
    addr.SetAddrType(c.type);
    addr.SetAsString(c.text);
    EXPECT_EQ(addr.AsString(), c.asString);
    EXPECT_EQ(addr.ToString(), c.display);
  }
}

TEST(RuleAddr, TypedReadsOfARange) {
  TRuleAddr addr;
  addr.SetAddrType(TRuleAddrType::atRangeIPv4);
  addr.SetAsString("10.0.0.1,10.0.0.99");
  // The typed getters return the parsed ends of the range, the part before the comma and the part
  // after it.
  EXPECT_EQ(addr.GetRangeStart(), TIPAddr::Create("10.0.0.1"));
  EXPECT_EQ(addr.GetRangeEnd(), TIPAddr::Create("10.0.0.99"));
}

TEST(RuleAddr, ParsingANewTextClearsTheOtherAddressesButKeepsGroupAndName) {
  TRuleAddr addr;
  addr.SetAddrType(TRuleAddrType::atGroup);
  addr.SetAsString("9");
  addr.SetAddrType(TRuleAddrType::atSingleHW);
  // This stores a hardware address that the IPv4 text below has to wipe, while group 9 from the
  // first step survives both later texts.
  addr.SetAsString("001122334455");
  addr.SetAddrType(TRuleAddrType::atSingleIPv4);
  addr.SetAsString("10.1.1.1");
  EXPECT_EQ(addr.GetHWAddr(), THWAddr{});
  EXPECT_EQ(addr.GetGroupID(), 9u);
}

TEST(RuleAddr, BadTexts) {
  struct TBad {
    TRuleAddrType type;
    std::string text;
    std::string message;
  };
  // Unlike hardware texts, bad IP and group texts throw. The messages are compared letter for
  // letter, so their spelling counts. A range reports the first end that fails, "a" out of "a,b".
  // Group numbers are unsigned 32-bit: 4294967295 passes in the test above, and 4294967296 is one
  // too many.
  for (const TBad& c : std::vector<TBad>{
           {TRuleAddrType::atSingleIPv4, "nonsense", "Unrecoginised IP address format (nonsense)"},
           {TRuleAddrType::atSingleIPv6, "", "Unrecoginised IP address format ()"},
           {TRuleAddrType::atRangeIPv4, "a,b", "Unrecoginised IP address format (a)"},
           {TRuleAddrType::atGroup, "abc", "'abc' is not a valid integer value"},
           {TRuleAddrType::atGroup, "-1", "'-1' is not a valid integer value"},
           {TRuleAddrType::atGroup, "4294967296", "'4294967296' is not a valid integer value"},
       }) {
    SCOPED_TRACE(c.text);
    TRuleAddr addr;
    addr.SetAddrType(c.type);
    EXPECT_EQ(ErrorOf<EConvertError>([&] { addr.SetAsString(c.text); }), c.message);
  }
}

TEST(RuleAddr, GroupDisplayUsesTheNameSource) {
  TRuleAddr addr;
  addr.SetAddrType(TRuleAddrType::atGroup);
  addr.SetAsString("5");
  addr.SetInverted(true);
  // The name source is attached after the text and still takes effect, because the name is looked
  // up by ID when ToString runs. The "Not " prefix is added around whatever it returns.
  addr.SetOnGroupName([](uint32_t id) { return id == 5 ? std::string("Servers") : std::string("?"); });
  EXPECT_EQ(addr.ToString(), "Not Servers");
}

// ---- ports ----

TEST(RulePort, TextAndDisplayForms) {
  struct TCase {
    std::string text;
    std::string asString;
    std::string display;
    // Number of distinct ports, not of items in the text.
    size_t count;
  };
  // Ports are stored one by one, and runs are rebuilt on writing, so the text is normalised: two
  // neighbours such as 80 and 81 already become "80-81", and "80-80" shrinks to "80". The counts
  // follow from the set: "21,80,8000-8080" gives 2 + 81 = 83, and "60-130,200,63-64" gives 71 + 1
  // = 72 because 63 and 64 are already in.
  for (const TCase& c : std::vector<TCase>{
           {"80, 81,82,443,1000-1002", "80-82,443,1000-1002", "80-82, 443, 1000-1002", 7},
           {"21,80,8000-8080", "21,80,8000-8080", "21, 80, 8000-8080", 83},
           {"443,80,443,81", "80-81,443", "80-81, 443", 3},
           {"80-80", "80", "80", 1},
           {"1000-1002,999,1003", "999-1003", "999-1003", 5},
           {"0", "0", "0", 1},
           {"65535,0", "0,65535", "0, 65535", 2},
           {"0-65535", "0-65535", "0-65535", 65536},
           {"10-20,15-30", "10-30", "10-30", 21},
           {"60-130,200,63-64", "60-130,200", "60-130, 200", 72},
           {"", "", "", 0},
       }) {
    SCOPED_TRACE(c.text);
    TRulePort port;
    port.SetPortType(TRulePortType::ptSpecific);
    port.SetAsString(c.text);
    EXPECT_EQ(port.AsString(), c.asString);
    EXPECT_EQ(port.ToString(), c.display);
    EXPECT_EQ(port.Ports().size(), c.count);
  }
}

TEST(RulePort, ListIsSortedAndDistinct) {
  TRulePort port;
  port.SetPortType(TRulePortType::ptSpecific);
  port.SetAsString("9,3-5,4,1");
  // The 4 occurs twice in the text, inside 3-5 and alone, yet is stored once.
  EXPECT_EQ(port.Ports(), (TRulePort::TPortList{1, 3, 4, 5, 9}));
}

TEST(RulePort, TextsAddToTheListUntilTheTypeIsSetAgain) {
  TRulePort port;
  port.SetPortType(TRulePortType::ptSpecific);
  port.SetAsString("80");
  // A second text merges into what is there: 80 plus 82 and 81 gives one run, "80-82".
  port.SetAsString("82,81");
  EXPECT_EQ(port.AsString(), "80-82");
  // Setting the type to the value it already has still empties the list. Loading into a used
  // record depends on this.
  port.SetPortType(TRulePortType::ptSpecific);
  EXPECT_EQ(port.AsString(), "");
}

TEST(RulePort, AnyIgnoresTheText) {
  TRulePort port;
  // A new port record has type Any, so this text is dropped without an error.
  port.SetAsString("80");
  EXPECT_TRUE(port.Ports().empty());
  EXPECT_EQ(port.AsString(), "");
  EXPECT_EQ(port.ToString(), "Any");
  port.SetInverted(true);
  EXPECT_EQ(port.ToString(), "Not Any");
  // The new type clears the ports but not the inversion set above, which is why the last display
  // reads "Not 22".
  port.SetPortType(TRulePortType::ptSpecific);
  port.SetAsString("22");
  EXPECT_EQ(port.ToString(), "Not 22");
}

TEST(RulePort, BadTextsKeepThePortsBeforeTheFailingItem) {
  struct TCase {
    std::string text;
    std::string message;
    bool soft;  // ESoftException, otherwise the integer conversion error
    // Text form of the ports left in the list after the exception.
    std::string kept;
  };
  // Items are handled from left to right, and a range is checked before its ports go in, so
  // "22,1-70000" keeps 22 and nothing from 1 on. A range splits at its first dash: "-5" has an
  // empty start and "1-2-3" an end of "2-3", both failing as integers. An empty item is an error,
  // though a wholly empty text is not. "99999999999" does not fit the integer type, so it fails in
  // the conversion instead of the range check.
  for (const TCase& c : std::vector<TCase>{
           {"65536", "65536 is out of range", true, ""},
           {"22,1-70000", "70000 is out of range", true, "22"},
           {"80,90-80", "in ranges from must be less than to", true, "80"},
           {"80,abc,81", "'abc' is not a valid integer value", false, "80"},
           {"-5", "'' is not a valid integer value", false, ""},
           {"1-2-3", "'2-3' is not a valid integer value", false, ""},
           {"80,,81", "'' is not a valid integer value", false, "80"},
           {"99999999999", "'99999999999' is not a valid integer value", false, ""},
       }) {
    SCOPED_TRACE(c.text);
    TRulePort port;
    port.SetPortType(TRulePortType::ptSpecific);
    // The exception class differs from row to row, so both are caught here and the flag tells
    // which one was due.
    try {
      port.SetAsString(c.text);
      ADD_FAILURE() << "no error";
    } catch (const ESoftException& e) {
      EXPECT_TRUE(c.soft);
      EXPECT_EQ(e.what(), c.message);
    } catch (const EConvertError& e) {
      EXPECT_FALSE(c.soft);
      EXPECT_EQ(e.what(), c.message);
    }
    // The record stays usable after a failure, but holds part of the text; a caller that wants all
    // or nothing has to clear it.
    EXPECT_EQ(port.AsString(), c.kept);
  }
}

// ---- rates ----

TEST(RuleRateValue, TextForms) {
  struct TCase {
    std::string text;
    int32_t in, out;
    std::string asString;
  };
  // The words are matched without regard to case and stand for 0, -1 and -2 in both directions. A
  // single number sets both directions, and an equal pair is written back as one number, so
  // "1000:1000" becomes "1000".
  for (const TCase& c : std::vector<TCase>{
           {"unlimited", 0, 0, "Unlimited"},
           {"Unlimited", 0, 0, "Unlimited"},
           {"BLOCKED", -1, -1, "Blocked"},
           {"suspended", -2, -2, "Suspended"},
           {"1000:500", 1000, 500, "1000:500"},
           {"1000:1000", 1000, 1000, "1000"},
           {"2048", 2048, 2048, "2048"},
       }) {
    SCOPED_TRACE(c.text);
    TRuleRateValue rate;
    rate.SetAsString(c.text);
    EXPECT_EQ(rate.In(), c.in);
    EXPECT_EQ(rate.Out(), c.out);
    EXPECT_EQ(rate.GetAsString(), c.asString);
  }
}

TEST(RuleRateValue, OnlyInDecidesTheSpecialValues) {
  struct TCase {
    int32_t in, out;
    std::string asString;
    bool unlimited, blocked, suspended;
  };
  // The pair 300 and -1 is not blocked although Out holds the blocked value, and it is written as
  // plain numbers. The other rows lose their Out value in the text.
  for (const TCase& c : std::vector<TCase>{
           {-1, 200, "Blocked", false, true, false},
           {0, 5, "Unlimited", true, false, false},
           {-2, 0, "Suspended", false, false, true},
           {300, -1, "300:-1", false, false, false},
       }) {
    TRuleRateValue rate;
    // The plain setters take zero and negative numbers that the text form refuses.
    rate.SetIn(c.in);
    rate.SetOut(c.out);
    EXPECT_EQ(rate.GetAsString(), c.asString);
    EXPECT_EQ(rate.IsUnlimited(), c.unlimited);
    EXPECT_EQ(rate.IsBlocked(), c.blocked);
    EXPECT_EQ(rate.IsSuspended(), c.suspended);
  }
}

TEST(RuleRateValue, BadTexts) {
  // Special values can be given as words but not as numbers: "-1" is refused although "Blocked"
  // stores just that. Each half of a pair is checked, so "1000:0" fails too.
  for (const char* text : {"0", "1000:0", "-5", "-1"}) {
    TRuleRateValue rate;
    EXPECT_EQ(ErrorOf<ESoftException>([&] { rate.SetAsString(text); }), "Value(s) must be greater than zero") << text;
  }
  TRuleRateValue rate;
  // A text that is neither a known word nor a number fails in the integer conversion, with another
  // exception class than a number out of range. Words must match in full, so a trailing "!" is
  // enough to fail.
  EXPECT_THROW(rate.SetAsString("fast"), EConvertError);
  EXPECT_THROW(rate.SetAsString("unlimited!"), EConvertError);
}

// ---- throttle and extra matches ----

TEST(WideThrottle, DisplayText) {
  struct TCase {
    uint32_t mask;
    std::string text;
  };
  // Bits without a category are left out of the text: 1 and 4096 together show just "P2P". The
  // mask 4095 sets the lowest twelve bits and yields the twelve names.
  for (const TCase& c : std::vector<TCase>{
           {0, ""},
           {1 | 32, "P2P/Streaming throttle to 20% for 30s"},
           {1 | 16, "P2P/Web throttle to 20% for 30s"},
           // Category list order, not bit order.
           {8 | 16, "Web/Mail throttle to 20% for 30s"},
           {1 | 4096, "P2P throttle to 20% for 30s"},
           {4095, "P2P/VoIP/IM/Web/Streaming/Gaming/Tunnel/Remote Control/Mail/File transfer/Net Management/Database "
                  "throttle to 20% for 30s"},
       }) {
    TWideThrottle throttle;
    throttle.SetDPIMask(c.mask);
    throttle.SetReduction(20);
    throttle.SetDuration(30);
    // There is no separate switch; a mask other than zero is what turns the throttle on, even if
    // its bits have no name.
    EXPECT_EQ(throttle.IsEnabled(), c.mask != 0);
    EXPECT_EQ(throttle.ToString(), c.text) << c.mask;
  }
}

TEST(RuleExtraMatch, DisplayTextsAndMatching) {
  TRuleHWAddrMatch mac;
  mac.SetValue(THWAddr::Create("00-11-22-aa-bb-cc"));
  // The value is set but the kind is still the default, so there is nothing to display.
  EXPECT_EQ(mac.ToString(), "");
  mac.SetKind(TRuleHWAddrMatchKind::mkEnabled);
  EXPECT_EQ(mac.ToString(), "MAC = 001122AABBCC");
  EXPECT_TRUE(mac.Matches(THWAddr::Create("001122AABBCC")));
  EXPECT_FALSE(mac.Matches(THWAddr::Create("001122AABBCD")));

  struct TCase {
    TRuleIPHeadMatchKind kind;
    std::string text;
  };
  for (const TCase& c : std::vector<TCase>{
           {TRuleIPHeadMatchKind::mkNoIPHead, ""},
           {TRuleIPHeadMatchKind::mkDiffServ, "ToS/DSCP = 255"},
           {TRuleIPHeadMatchKind::mkHopLimit, "TTL/HopLimit = 255"},
           {TRuleIPHeadMatchKind::mkProtocol, "Proto/NextHeader = 255"},
       }) {
    TRuleIPHeadMatch head;
    head.SetKind(c.kind);
    head.SetValue(255);
    EXPECT_EQ(head.ToString(), c.text);
    // Matches looks at the value alone: it is true for 255 even in the row without a match kind,
    // so the kind has to be tested by whoever calls it.
    EXPECT_TRUE(head.Matches(255));
    EXPECT_FALSE(head.Matches(6));
  }
}

// ---- samples ----

TEST(RealTimeSamples, TextForms) {
  struct TCase {
    std::string text;
    std::vector<int64_t> newest;  // the last samples, all earlier ones 0
    std::string asString;
  };
  std::string ones30, ones35;
  // One loop builds two pieces that join into "1,2,...,35". The second piece starts with a comma
  // because its first number is 31.
  for (int i = 1; i <= 35; ++i) (i <= 30 ? ones30 : ones35) += (i > 1 ? "," : "") + std::to_string(i);
  std::vector<int64_t> last30;
  // Of 35 values the first five fall out, leaving 6 to 35.
  for (int i = 6; i <= 35; ++i) last30.push_back(i);
  std::string last30Text;
  for (int i = 6; i <= 35; ++i) last30Text += (i > 6 ? "," : "") + std::to_string(i);
  // Leading zeros are not written, so "0,0,5" comes back as "5", while the zero inside "5,0,7"
  // stays. A history of zeros gives an empty text.
  for (const TCase& c : std::vector<TCase>{
           {"", {}, ""},
           {"5,0,7", {5, 0, 7}, "5,0,7"},
           {"0,0,5", {5}, "5"},
           {"0,0,0", {}, ""},
           {"-3,9223372036854775807", {-3, INT64_MAX}, "-3,9223372036854775807"},
           {" 1 , 2 ", {1, 2}, "1,2"},
           // More than the history holds: the newest 30 are kept.
           {ones30 + ones35, last30, last30Text},
       }) {
    SCOPED_TRACE(c.text);
    TCommonRealTimeSamples samples;
    samples.SetAsString(c.text);
    TCommonRealTimeSamples::TSamples expected{};
    // Texts fill the history from its end: for "5,0,7" the last three slots get the values and the
    // 27 before them stay zero.
    std::copy(c.newest.begin(), c.newest.end(), expected.end() - static_cast<ptrdiff_t>(c.newest.size()));
    EXPECT_EQ(samples.Samples(), expected);
    EXPECT_EQ(samples.AsString(), c.asString);
  }
}

TEST(RealTimeSamples, ZerosAfterTheFirstValueAreWritten) {
  TCommonRealTimeSamples samples;
  // Writing starts at the first value that is not zero, here index 2, and runs to the last slot.
  // Indexes 2 to 4 give "5,0,7", and 5 to 29 add 25 zeros.
  samples.Samples()[2] = 5;
  samples.Samples()[4] = 7;
  std::string expected = "5,0,7";
  for (int i = 0; i < 25; ++i) expected += ",0";
  EXPECT_EQ(samples.AsString(), expected);
}

TEST(RealTimeSamples, BadTextChangesNothing) {
  TCommonRealTimeSamples samples;
  samples.SetAsString("1,2,3");
  // The 4 is valid but must not be stored. Samples are replaced as a whole or not at all, unlike
  // port lists, which keep what came before the error.
  EXPECT_THROW(samples.SetAsString("4,x"), EConvertError);
  EXPECT_THROW(samples.SetAsString("4,,5"), EConvertError);
  EXPECT_EQ(samples.AsString(), "1,2,3");
}

TEST(RealTimeSamples, AverageAndReset) {
  TCommonRealTimeSamples samples;
  samples.SetAsString("30,30,29");
  // The sum is divided by the full length of the history, not by the three samples given, and the
  // fraction is cut off.
  EXPECT_EQ(samples.GetAverage(), 2);  // 89 / 30
  samples.Reset();
  EXPECT_EQ(samples.AsString(), "");
  EXPECT_EQ(samples.GetAverage(), 0);
}

// ---- streams ----

TEST_F(RuleRecordTest, StreamAddresses) {
  TCommonRuleStreamItem shared(TIPAddr::Create("0.0.0.0"));
  EXPECT_TRUE(shared.IsNullAddr());
  // The null address gets a placeholder for display, while AddrData keeps a text that can be
  // parsed again.
  EXPECT_EQ(shared.ToString(), "---");
  EXPECT_EQ(shared.AddrData(), "0.0.0.0");

  TCommonRuleStreamItem ip(TIPAddr::Create("2001:db8::5"));
  EXPECT_FALSE(ip.IsNullAddr());
  EXPECT_EQ(ip.ToString(), "2001:db8::5");
  const TIPAddr addr = TIPAddr::Create("2001:db8::5");
  // The hash covers the first 20 bytes of the address object as they lie in memory, and 6 bytes
  // for a hardware address, so changing the layout of those types changes the keys.
  EXPECT_EQ(ip.GetHash(), HashBytes(&addr, 20));

  TCommonRuleStreamItem mac(THWAddr{});
  EXPECT_FALSE(mac.IsNullAddr());  // only an IP stream can be the shared one
  EXPECT_EQ(mac.ToString(), "000000000000");
  // A text is read by the kind of address the stream already has, here hardware; a stream built
  // without an address reads it as IP, as shown below.
  mac.SetAddrData("00:11:22:aa:bb:cc");
  EXPECT_EQ(mac.AddrData(), "001122AABBCC");
  const THWAddr hw = THWAddr::Create("001122aabbcc");
  EXPECT_EQ(mac.GetHash(), HashBytes(&hw, 6));

  TCommonRuleStreamItem parsed;
  parsed.SetAddrData("10.0.0.1");
  EXPECT_EQ(parsed.IPAddr(), TIPAddr::Create("10.0.0.1"));
}

TEST_F(RuleRecordTest, StreamStartsTodayAndResetStartsAgain) {
  TCommonRuleStreamItem stream(TIPAddr::Create("10.0.0.1"));
  EXPECT_EQ(stream.SinceDate(), General::EncodeDate(2024, 3, 1));
  stream.SetRecvBytes(10);
  stream.SetSendBytes(5);
  EXPECT_EQ(stream.GetTotalBytes(), 15u);
  stream.RecvSamples().SetAsString("1,2");
  stream.SendSamples().SetAsString("3");
  // Moves the start date away from today, so the check after Reset cannot pass by leaving it
  // alone.
  stream.SetSinceDate(0);
  stream.RateValue().SetAsString("500");
  stream.Reset();
  EXPECT_EQ(stream.GetTotalBytes(), 0u);
  EXPECT_EQ(stream.RecvSamples().AsString(), "");
  EXPECT_EQ(stream.SendSamples().AsString(), "");
  EXPECT_EQ(stream.SinceDate(), General::EncodeDate(2024, 3, 1));
  // The rate is a setting, not a measurement, so Reset must leave it in place.
  EXPECT_EQ(stream.RateValue().GetAsString(), "500");
}

// A program's own sample class is what the stream creates.
class TTaggedSamples : public TCommonRealTimeSamples {};

TEST(RuleStream, SamplesOfTheGivenClass) {
  TCommonRuleStreamItem stream(&NewSamples<TTaggedSamples>);
  // The cast is done on the address so that a wrong class gives null and a failed check instead of
  // an exception.
  EXPECT_NE(dynamic_cast<TTaggedSamples*>(&stream.RecvSamples()), nullptr);
  EXPECT_NE(dynamic_cast<TTaggedSamples*>(&stream.SendSamples()), nullptr);
  TCommonLiveUsageItem usage(&NewSamples<TTaggedSamples>);
  EXPECT_NE(dynamic_cast<TTaggedSamples*>(&usage.RecvSamples()), nullptr);
}

// ---- the rule ----

TEST_F(RuleRecordTest, NewRuleDefaults) {
  TCommonRuleItem rule;
  EXPECT_EQ(rule.ValidityDate(), General::EncodeDate(2024, 3, 1));
  EXPECT_FALSE(rule.Enabled());
  EXPECT_EQ(rule.SrcAddr().ToString(), "Any");
  EXPECT_EQ(rule.DstPort().ToString(), "Any");
  EXPECT_EQ(rule.RateValue().GetAsString(), "Unlimited");
  EXPECT_EQ(rule.Notifications().Count(), 0);

  const std::string xml = WriteEnvelope(rule);
  // A date without a time is still written with midnight spelled out.
  EXPECT_NE(xml.find("<validitydate>2024-03-01T00:00:00</validitydate>"), std::string::npos) << xml;
}

TEST_F(RuleRecordTest, WireForm) {
  TCommonRuleItem rule;
  Fill(rule);
  const std::string xml = WriteEnvelope(rule);
  // Enumerations are written as ordinals and flags as 1. The longer pieces also pin line breaks,
  // tabs and the order of elements, with the address type ahead of its text, the same order the
  // setters need.
  for (const char* element :
       {"<direction>2</direction>", "<protocol>11</protocol>", "<adapterid>4294967280</adapterid>",
        "<srcaddr>\r\n\t\t\t<inverted>1</inverted>\r\n\t\t\t<addrtype>4</addrtype>\r\n"
        "\t\t\t<asstring>10.0.0.1,10.0.0.99</asstring>",
        "<asstring>21,80,8000-8080</asstring>", "<ratevalue>\r\n\t\t\t<asstring>1000:500</asstring>",
        "<value>001122AABBCC</value>", "<value>200</value>", "<dpimask>33</dpimask>",
        "<notifications>\r\n\t\t\t<asstring>12,3,7</asstring>", "<validitydate>2024-03-01T13:05:09</validitydate>"}) {
    EXPECT_NE(xml.find(element), std::string::npos) << element << "\n" << xml;
  }
}

TEST_F(RuleRecordTest, RuleRoundTripsThroughTheEnvelope) {
  TCommonRuleItem rule;
  Fill(rule);
  TCommonRuleItem loaded;
  RoundTrip(rule, loaded);
  EXPECT_EQ(Dump(loaded), Dump(rule));
  // The port list and the range end are also compared through their typed getters, which shows
  // that the loaded texts were parsed and not just carried along.
  EXPECT_EQ(loaded.SrcPort().Ports(), rule.SrcPort().Ports());
  EXPECT_EQ(loaded.SrcAddr().GetRangeEnd(), TIPAddr::Create("10.0.0.99"));
}

TEST_F(RuleRecordTest, EveryAddressTypeRoundTrips) {
  // There is one row for each of the nine types, with texts already in normalised form, because
  // AsString is compared with the input itself.
  const std::vector<std::pair<TRuleAddrType, std::string>> addresses = {
      {TRuleAddrType::atAny, ""},
      {TRuleAddrType::atLocalHost, ""},
      {TRuleAddrType::atSingleIPv4, "10.0.0.1"},
      {TRuleAddrType::atSingleIPv6, "fe80::1"},
      {TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.99"},
      {TRuleAddrType::atRangeIPv6, "::1,::ff"},
      {TRuleAddrType::atSingleHW, "001122AABBCC"},
      {TRuleAddrType::atGroup, "17"},
      {TRuleAddrType::atDomainName, "a.b.example"},
  };
  for (const auto& [type, text] : addresses) {
    SCOPED_TRACE(text);
    TCommonRuleItem rule;
    rule.DstAddr().SetAddrType(type);
    rule.DstAddr().SetAsString(text);
    // A fresh target for each row keeps an address from an earlier row from hiding a failed load.
    TCommonRuleItem loaded;
    RoundTrip(rule, loaded);
    EXPECT_EQ(loaded.DstAddr().AddrType(), type);
    EXPECT_EQ(loaded.DstAddr().AsString(), text);
  }
}

TEST_F(RuleRecordTest, LoadingReplacesThePortListsOfTheTarget) {
  TCommonRuleItem rule;
  Fill(rule);
  const std::string xml = WriteEnvelope(rule);
  TCommonRuleItem target;
  target.SrcPort().SetPortType(TRulePortType::ptSpecific);
  // The target already has the same port type and some ports. If loading merely added to them, the
  // result would start with "1-5".
  target.SrcPort().SetAsString("1-5");
  ReadEnvelope(xml, target);
  EXPECT_EQ(target.SrcPort().AsString(), "21,80,8000-8080");
}

TEST_F(RuleRecordTest, StreamAndLiveUsageRoundTrip) {
  TCommonRuleStreamItem stream(THWAddr::Create("00:11:22:aa:bb:cc"));
  stream.SetID(99);
  // The largest unsigned 64-bit number would come back changed if the counter passed through a
  // signed or floating type.
  stream.SetRecvBytes(UINT64_MAX);
  stream.SetSendBytes(12345678901234ull);
  stream.RateValue().SetAsString("Blocked");
  stream.SetSinceDate(General::EncodeDate(2023, 12, 31));
  stream.SetLastActive(General::EncodeDate(2024, 2, 29));
  stream.RecvSamples().SetAsString("1,0,-2");
  stream.SendSamples().SetAsString("7");
  stream.SetQuotaUsage(85);
  stream.SetHostName("host.example");
  TCommonRuleStreamItem loadedStream;
  RoundTrip(stream, loadedStream);
  EXPECT_EQ(Dump(loadedStream), Dump(stream));
  // The target starts without an address, and such a stream reads texts as IP. Equal hashes show
  // that it became a hardware stream with the same bytes.
  EXPECT_EQ(loadedStream.GetHash(), stream.GetHash());

  TCommonLiveUsageItem usage;
  usage.SetID(4);
  usage.SetConnCount(3);
  usage.RecvSamples().SetAsString("5,6");
  // The leading zero is dropped on writing, but texts fill the history from its end, so the 8
  // lands in the same slot again.
  usage.SendSamples().SetAsString("0,8");
  TCommonLiveUsageItem loadedUsage;
  RoundTrip(usage, loadedUsage);
  EXPECT_EQ(Dump(loadedUsage), Dump(usage));
}

TEST_F(RuleRecordTest, LiveUsageListRoundTrips) {
  TCommonLiveUsageList<TCommonLiveUsageItem> list;
  for (uint32_t id : {1u, 2u}) {
    auto item = std::make_unique<TCommonLiveUsageItem>();
    item->SetID(id);
    item->RecvSamples().SetAsString(std::to_string(id * 10));
    // The list takes ownership, so item is null from here on.
    list.Add(std::move(item));
  }
  std::string stream;
  {
    // A list is written under its own element name with the plain writer, without the command
    // envelope used for single records.
    TXMLWriter writer(stream);
    list.SaveToXML(writer, "items");
    writer.Save();
  }
  TCommonLiveUsageList<TCommonLiveUsageItem> loaded;
  TXMLReader reader(stream);
  reader.Load();
  loaded.LoadFromXML(reader, "items");
  // An assertion, because the next line reads index 1 and must not run on a shorter list.
  ASSERT_EQ(loaded.Count(), 2);
  EXPECT_EQ(Dump(*loaded[1]), Dump(*list[1]));
}

TEST_F(RuleRecordTest, EnumerationOutsideItsTypeIsAnError) {
  TCommonRuleItem rule;
  std::string xml = WriteEnvelope(rule);
  ReplaceOnce(xml, "<direction>0</direction>", "<direction>3</direction>");
  TCommonRuleItem loaded;
  // The message names the property as published, with a capital letter, not the lower-case
  // element.
  EXPECT_EQ(ErrorOf<EConvertError>([&] { ReadEnvelope(xml, loaded); }), "3 is not a valid value of Direction");

  // Starting again from clean text leaves a single bad value in each attempt. The reused target
  // may be half filled by the failed load, so its contents are not checked.
  xml = WriteEnvelope(rule);
  ReplaceOnce(xml, "<addrtype>0</addrtype>", "<addrtype>-1</addrtype>");
  EXPECT_THROW(ReadEnvelope(xml, loaded), EConvertError);
  xml = WriteEnvelope(rule);
  ReplaceOnce(xml, "<porttype>0</porttype>", "<porttype>2</porttype>");
  EXPECT_THROW(ReadEnvelope(xml, loaded), EConvertError);
}

TEST_F(RuleRecordTest, MissingNestedRecordIsAnError) {
  TCommonRuleItem rule;
  std::string xml = WriteEnvelope(rule);
  ReplaceOnce(xml, "<ratevalue>", "<ratevalux>");
  // Both tags are renamed to keep the XML well formed; the error then comes from the search for
  // the record and not from the parser.
  ReplaceOnce(xml, "</ratevalue>", "</ratevalux>");
  TCommonRuleItem loaded;
  EXPECT_EQ(ErrorOf<EStreamError>([&] { ReadEnvelope(xml, loaded); }), "Node \"ratevalue\" is not found");
}

TEST_F(RuleRecordTest, MissingScalarsReadAsZero) {
  TCommonRuleItem rule;
  Fill(rule);
  std::string xml = WriteEnvelope(rule);
  ReplaceOnce(xml, "<quotaid>3</quotaid>", "");
  // Fill turns on the time penalty as well, so this element may occur twice. The first match has
  // to be the rule's own flag for the check below to hold.
  ReplaceOnce(xml, "<enabled>1</enabled>", "");
  TCommonRuleItem loaded;
  ReadEnvelope(xml, loaded);
  EXPECT_EQ(loaded.QuotaID(), 0u);
  EXPECT_FALSE(loaded.Enabled());
  // A neighbour of the removed element still loads, so values are found by name and not by
  // position.
  EXPECT_EQ(loaded.ScheduleID(), 4u);
}

// ---- copies ----

TEST_F(RuleRecordTest, AssignCopiesValuesAndNestedRecords) {
  TCommonRuleItem rule;
  Fill(rule);
  TCommonRuleItem copy;
  copy.DstPort().SetPortType(TRulePortType::ptSpecific);
  copy.DstPort().SetAsString("1-1000");  // replaced, not merged
  copy.Assign(rule);
  EXPECT_EQ(Dump(copy), Dump(rule));
  EXPECT_EQ(copy.DstPort().AsString(), "443");
  EXPECT_EQ(copy.Notifications().GetAsString(), "12,3,7");
}

// The engine's rule carries its streams as a list property after the common ones.
class TRuleWithStreams : public TCommonRuleItem {
public:
  void Describe(TPropertyVisitor& v) override {
    // The inherited properties come first; without this call the rule would publish nothing but
    // its streams.
    TCommonRuleItem::Describe(v);
    v.Value("Streams", FStreams);
  }
  TRemotableAssocList<TCommonRuleStreamItem> FStreams;
};

void AddStream(TRuleWithStreams& rule, const char* addr) {
  auto stream = std::make_unique<TCommonRuleStreamItem>(TIPAddr::Create(addr));
  // The key is taken before the move, because the order in which arguments are evaluated is not
  // fixed and the pointer could already be empty.
  const uint32_t key = stream->GetHash();
  rule.FStreams.Add(key, std::move(stream));
}

TEST_F(RuleRecordTest, AssignLeavesListsAsTheyAre) {
  TRuleWithStreams source;
  Fill(source);
  AddStream(source, "10.0.0.1");
  TRuleWithStreams dest;
  AddStream(dest, "10.0.0.2");
  AddStream(dest, "10.0.0.3");
  dest.Assign(source);
  // Counts of 2 and 1 rule out both a replaced and a merged list, while the address checked below
  // shows that ordinary values did arrive.
  EXPECT_EQ(dest.FStreams.Count(), 2);
  EXPECT_EQ(source.FStreams.Count(), 1);
  EXPECT_EQ(dest.SrcAddr().AsString(), "10.0.0.1,10.0.0.99");

  // A common rule copies into the engine's one too.
  TCommonRuleItem common;
  Fill(common);
  common.SetName("plain");
  // The source has no Streams property at all; Assign copies what the two have in common and does
  // not fail on the rest.
  dest.Assign(common);
  EXPECT_EQ(dest.Name(), "plain");
  EXPECT_EQ(dest.FStreams.Count(), 2);

  // Streams travel with the rule in its XML form.
  TRuleWithStreams loaded;
  RoundTrip(source, loaded);
  // Stops the test before the next line reads a stream that is not there.
  ASSERT_EQ(loaded.FStreams.Count(), 1);
  EXPECT_EQ(loaded.FStreams.ValueAt(0)->AddrData(), "10.0.0.1");
}

}  // namespace
}  // namespace Common
