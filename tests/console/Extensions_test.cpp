/*
 * Checks the console's helper functions: reading and ordering addresses, setting rule addresses,
 * converting rates between bytes and bits, copying edited fields between records, and formatting
 * values for display. Most of the larger tests run a table of cases through the same expectations
 * and stream the input, so that a failure names its row. Outputs often start from a marker value
 * such as 1 or 77, which tells a value that was written from one that was left alone. The tests
 * share no state and can run in any order.
 */
#include "console/Extensions.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Types.h"
#include "console/Types.h"
#include "console/Validator.h"
#include "support/ErrorOf.h"

namespace GUI {
namespace {

using Common::TRuleAddrType;
using Common::TRuleRateValue;
using General::TIPAddr;
using TestSupport::ErrorOf;

// ---- addresses ----

TEST(IPv4Text, WholeDecimalAddressesOnly) {
  struct Case {
    const char* Text;
    bool Valid;
    const char* Address;  // as written back, when valid
  };
  // With fewer than four parts the last one fills the remaining bytes: 10.1 is 10 * 2^24 + 1, the
  // same address as 167772161. Blanks around the text are dropped, but anything after the address
  // refuses it. The all-zero and all-ones addresses are refused although they are well formed, and
  // 4294967296 is 2^32, one more than 32 bits hold.
  for (const Case& c : std::vector<Case>{
           {"192.168.1.10", true, "192.168.1.10"},
           {"10.1", true, "10.0.0.1"},  // the classic short form
           {"10.1.2", true, "10.1.0.2"},
           {"167772161", true, "10.0.0.1"},
           {"0.1.2.3", true, "0.1.2.3"},
           {" 10.0.0.1\t", true, "10.0.0.1"},
           {"0.0.0.0", false, ""},
           {"0", false, ""},
           {"255.255.255.255", false, ""},
           {"1.2.3.4 junk", false, ""},
           {"1.2.3.4junk", false, ""},
           {"1.2.3.4 5", false, ""},
           {"010.1.1.1", false, ""},  // octal to the classic reader: 8.1.1.1
           {"10.01.1.1", false, ""},
           {"0x0a.1.1.1", false, ""},
           {"1.2.3.256", false, ""},
           {"1.2.3.4.5", false, ""},
           {"1..2.3", false, ""},
           {"1.2.3.4.", false, ""},
           {".1.2.3", false, ""},
           {"-1.2.3.4", false, ""},
           {"4294967296", false, ""},
           {"99999999999999999999", false, ""},
           {"", false, ""},
           {"   ", false, ""},
       }) {
    // Starts at 1 so that the zero expected for refused text proves that the function cleared the
    // output itself.
    uint32_t address = 1;
    EXPECT_EQ(TryStrToIPv4(c.Text, address), c.Valid) << '"' << c.Text << '"';
    // The yes-or-no check has to agree with the parse on each row, or a text could be accepted in
    // one place and refused in another.
    EXPECT_EQ(IsIPv4Text(c.Text), c.Valid) << '"' << c.Text << '"';
    if (c.Valid)
      EXPECT_EQ(General::IPv4ToStr(address), c.Address) << c.Text;
    else
      EXPECT_EQ(address, 0u) << c.Text;
  }
}

TEST(IPv6Text, WholeAddressesOnly) {
  struct Case {
    const char* Text;
    bool Valid;
  };
  for (const Case& c : std::vector<Case>{{"::1", true},
                                         {"2001:db8::10", true},
                                         {" fe80::1 ", true},
                                         {"1::2 3", false},  // the reader would take the blank for a colon
                                         {"1::2\t3", false},
                                         {"10.0.0.1", false},
                                         {"", false}})
    EXPECT_EQ(IsIPv6Text(c.Text), c.Valid) << '"' << c.Text << '"';
  // Six groups are needed, with dashes accepted as separators; five are refused.
  EXPECT_TRUE(IsHWAddrText("00-11-22-AA-BB-CC"));
  EXPECT_FALSE(IsHWAddrText("00-11-22-AA-BB"));
}

TEST(AddressOrder, IPv4BeforeIPv6ThenNumerically) {
  const TIPAddr a2 = TIPAddr::Create("10.0.0.2");
  const TIPAddr a10 = TIPAddr::Create("10.0.0.10");
  const TIPAddr high4 = TIPAddr::Create("200.0.0.1");
  const TIPAddr one6 = TIPAddr::Create("::1");
  const TIPAddr two6 = TIPAddr::Create("::2");
  const TIPAddr big6 = TIPAddr::Create("ff00::");
  EXPECT_EQ(IPAddrCompare(a2, a10), -1);
  EXPECT_EQ(IPAddrCompare(a10, a2), 1);
  EXPECT_EQ(IPAddrCompare(a10, TIPAddr::Create("10.0.0.10")), 0);
  EXPECT_EQ(IPAddrCompare(high4, one6), -1);
  EXPECT_EQ(IPAddrCompare(one6, high4), 1);
  EXPECT_EQ(IPAddrCompare(one6, two6), -1);
  // The top bit of ff00:: is set, so a signed comparison of the high part would wrongly place it
  // below ::2.
  EXPECT_EQ(IPAddrCompare(big6, two6), 1);
  EXPECT_TRUE(IPAddrLessThan(high4, one6));
  EXPECT_FALSE(IPAddrGreaterThan(high4, one6));
  EXPECT_TRUE(IPAddrGreaterThan(one6, high4));

  // The two differ only in their last two bytes, 00:FF against 01:00, or 255 against 256.
  // Comparing from the wrong end would turn the order round.
  const General::THWAddr m1 = General::StrToHWAddr("00:00:00:00:00:FF");
  const General::THWAddr m2 = General::StrToHWAddr("00:00:00:00:01:00");
  EXPECT_EQ(HWAddrCompare(m1, m2), -1);
  EXPECT_EQ(HWAddrCompare(m2, m1), 1);
  EXPECT_EQ(HWAddrCompare(m1, m1), 0);
}

TEST(In6Helpers, APrefixGivesItsFirstAndLastAddress) {
  // 2001:db8::/32 in host order: mask the low 96 bits away, then set them.
  const General::TIn6_addr addr = General::ByteSwap128(General::StrToIPv6("2001:db8:1:2::5"));
  // The swap brings the mask into the same host order as the address. Both operands need it, since
  // the less-than and greater-than helpers compare the halves as numbers.
  const General::TIn6_addr mask = General::ByteSwap128(General::StrToIPv6("ffff:ffff::"));
  const General::TIn6_addr first = In6BitwiseAnd(addr, mask);
  // Inverting the mask leaves the low 96 bits set, and joining them to the first address gives the
  // last one of the prefix.
  const General::TIn6_addr last = In6BitwiseOr(first, In6LogicalNot(mask));
  // Swapped back before printing, because the text conversion takes the order that StrToIPv6
  // delivers.
  EXPECT_EQ(General::IPv6ToStr(General::ByteSwap128(first)), "2001:db8::");
  EXPECT_EQ(General::IPv6ToStr(General::ByteSwap128(last)), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_TRUE(In6LessThan(first, addr));
  EXPECT_TRUE(In6GreaterThan(last, addr));
  // Both comparisons are strict, so an address is neither above nor below itself.
  EXPECT_FALSE(In6GreaterThan(addr, addr));
  EXPECT_FALSE(In6LessThan(addr, addr));
  // The high half decides before the low one.
  General::TIn6_addr lowOnly{};
  // Half 0 is the low one and half 1 the high one. This value is 2^64 - 1 and the other 2^64, so
  // comparing the low halves first would give the wrong answer.
  lowOnly.SetHalf(0, ~uint64_t{0});
  General::TIn6_addr highOne{};
  highOne.SetHalf(1, 1);
  EXPECT_TRUE(In6LessThan(lowOnly, highOne));
}

// ---- rule records ----

TEST(RuleAddrSetters, SetTheValueOfTheirOwnTypeOnly) {
  Common::TRuleAddr addr;
  // The type has to be set before the value, as the setters check their argument against it and
  // throw when the two do not fit.
  addr.SetAddrType(TRuleAddrType::atSingleIPv4);
  SetIPAddr(addr, TIPAddr::Create("10.0.0.7"));
  EXPECT_EQ(addr.ToString(), "10.0.0.7");
  EXPECT_THROW(SetIPAddr(addr, TIPAddr::Create("::7")), std::invalid_argument);
  EXPECT_THROW(SetGroupID(addr, 3), std::invalid_argument);
  // The two refused calls left the earlier address in place, so a setter checks before it writes.
  EXPECT_EQ(addr.ToString(), "10.0.0.7");

  addr.SetAddrType(TRuleAddrType::atRangeIPv6);
  SetRangeStart(addr, TIPAddr::Create("2001:db8::1"));
  SetRangeEnd(addr, TIPAddr::Create("2001:db8::ff"));
  EXPECT_EQ(addr.ToString(), "2001:db8::1 - 2001:db8::ff");
  // Moving the start keeps the end that was set before, so the two ends of a range can be edited
  // separately.
  SetRangeStart(addr, TIPAddr::Create("2001:db8::10"));
  EXPECT_EQ(addr.ToString(), "2001:db8::10 - 2001:db8::ff");
  EXPECT_THROW(SetRangeEnd(addr, TIPAddr::Create("10.0.0.1")), std::invalid_argument);

  addr.SetAddrType(TRuleAddrType::atGroup);
  SetGroupID(addr, 42);
  EXPECT_EQ(addr.GetGroupID(), 42u);

  addr.SetAddrType(TRuleAddrType::atSingleHW);
  SetHWAddr(addr, General::StrToHWAddr("00:11:22:AA:BB:CC"));
  EXPECT_EQ(addr.ToString(), "00:11:22:AA:BB:CC");
}

TEST(ProtocolTests, FamiliesAndPorts) {
  using P = Common::TRuleProtocol;
  struct Case {
    P Protocol;
    bool V4, V6, IP, Ports;
  };
  // The IP column is true exactly where V4 or V6 is. Any, PPPoE and ARP belong to neither family,
  // and only the TCP and UDP rows have ports; AH/ESP, GRE, ICMP and the family-wide entries do
  // not.
  for (const Case& c : std::vector<Case>{{P::rpAny, false, false, false, false},
                                         {P::rpIPv4Based, true, false, true, false},
                                         {P::rpIPv4TCP, true, false, true, true},
                                         {P::rpIPv4TCPUDP, true, false, true, true},
                                         {P::rpIPv4AHESP, true, false, true, false},
                                         {P::rpIPv4GRE, true, false, true, false},
                                         {P::rpIPv6Based, false, true, true, false},
                                         {P::rpIPv6UDP, false, true, true, true},
                                         {P::rpIPv6ICMP, false, true, true, false},
                                         {P::rpIPv6GRE, false, true, true, false},
                                         {P::rpPPPPoE, false, false, false, false},
                                         {P::rpARP, false, false, false, false}}) {
    // The number names the failing row in the output.
    const int n = static_cast<int>(c.Protocol);
    EXPECT_EQ(IsIPv4Protocol(c.Protocol), c.V4) << n;
    EXPECT_EQ(IsIPv6Protocol(c.Protocol), c.V6) << n;
    EXPECT_EQ(IsIPProtocol(c.Protocol), c.IP) << n;
    EXPECT_EQ(HasPorts(c.Protocol), c.Ports) << n;
  }
}

TEST(ThrottleCategory, SharedBit) {
  Common::TWideThrottle throttle;
  throttle.SetDPIMask(0b1010);
  // One common bit is enough: 1010 and 0010 share the second bit, while 1010 and 0101 share none.
  EXPECT_TRUE(HasCategory(throttle, 0b0010));
  EXPECT_FALSE(HasCategory(throttle, 0b0101));
}

// ---- rates in bits ----

struct Rate : TRuleRateValue {
  // Lets a table row or an expectation build a rate with both directions in one expression. The
  // values are in bytes, while the texts below give bits.
  Rate(int32_t in, int32_t out) {
    SetIn(in);
    SetOut(out);
  }
};

TEST(BitRates, Shown) {
  // Equal directions are shown as one number, different ones as in:out, each eight times the
  // stored value.
  EXPECT_EQ(GetAsBitsString(Rate(1000, 1000)), "8000");
  EXPECT_EQ(GetAsBitsString(Rate(1000, 500)), "8000:4000");
  // The product 2400000000 is above INT32_MAX, so the multiplication has to be done in 64 bits;
  // the next line takes it to the largest rate, 2147483647 * 8 = 17179869176.
  EXPECT_EQ(GetAsBitsString(Rate(300000000, 300000000)), "2400000000");
  EXPECT_EQ(GetAsBitsString(Rate(INT32_MAX, 1)), "17179869176:8");
  EXPECT_EQ(GetAsBitsString(Rate(TRuleRateValue::Blocked, TRuleRateValue::Blocked)), "Blocked");
  EXPECT_EQ(GetAsBitsString(Rate(TRuleRateValue::Unlimited, TRuleRateValue::Unlimited)), "Unlimited");
  EXPECT_EQ(GetAsBitsString(Rate(TRuleRateValue::Suspended, TRuleRateValue::Suspended)), "Suspended");
  EXPECT_TRUE(HasValue(Rate(1, 1)));
  // Zero and the negative values stand for states rather than amounts, so they do not count as a
  // value.
  EXPECT_FALSE(HasValue(Rate(0, 0)));
  EXPECT_FALSE(HasValue(Rate(-1, -1)));
  EXPECT_FALSE(HasValue(Rate(-2, -2)));
}

TEST(BitRates, Read) {
  struct Case {
    const char* Text;
    int32_t In, Out;
  };
  // A single number sets both directions. Division by eight drops the remainder: 15 gives 1, and
  // 17179869183 gives 2147483647, the largest rate that fits. Words are matched without regard to
  // case.
  for (const Case& c : std::vector<Case>{{"8000:4000", 1000, 500},
                                         {"8000", 1000, 1000},
                                         {"8", 1, 1},
                                         {"15", 1, 1},
                                         {"2400000000", 300000000, 300000000},
                                         {"17179869183", INT32_MAX, INT32_MAX},
                                         {"blocked", TRuleRateValue::Blocked, TRuleRateValue::Blocked},
                                         {"Unlimited", 0, 0},
                                         {"Suspended", TRuleRateValue::Suspended, TRuleRateValue::Suspended}}) {
    Rate rate(77, 77);
    // An empty result means success; otherwise the returned text is the reason.
    EXPECT_EQ(ParseBitsString(c.Text, rate), "") << c.Text;
    EXPECT_EQ(rate.In(), c.In) << c.Text;
    EXPECT_EQ(rate.Out(), c.Out) << c.Text;
  }
  // What the console shows for a rate reads back as that rate.
  const Rate shown(300000000, 300000000);
  TRuleRateValue back;
  SetAsBitsString(back, GetAsBitsString(shown));
  EXPECT_TRUE(back == shown);
}

TEST(BitRates, RefusedWithTheReasonAndTheRateKept) {
  struct Case {
    const char* Text;
    const char* Reason;
  };
  // The lower limit is one whole byte, so 4 is refused as too small, while 0 and negatives get a
  // message of their own. 17179869184 / 8 is 2^31, one past the largest rate, and a number too
  // long even for 64 bits gets the same message instead of wrapping. Each side of the colon must
  // hold a number, so an empty side is refused too.
  for (const Case& c : std::vector<Case>{
           {"4", "Bit rate must be at least 8 bit/s"},
           {"8000:7", "Bit rate must be at least 8 bit/s"},
           {"7:8000", "Bit rate must be at least 8 bit/s"},
           {"17179869184", "Bit rate must be at most 17179869183 bit/s"},
           {"99999999999999999999999", "Bit rate must be at most 17179869183 bit/s"},
           {"0", "Value(s) must be greater than zero"},
           {"-8000", "Value(s) must be greater than zero"},
           {"fast", "'fast' is not a valid integer value"},
           {"8000:", "'' is not a valid integer value"},
           {"", "'' is not a valid integer value"},
           {"8 000", "'8 000' is not a valid integer value"},
       }) {
    // The directions differ so that a half-finished write shows: for 8000:7 the first part is
    // valid, yet In must stay 77.
    Rate rate(77, 66);
    EXPECT_EQ(ParseBitsString(c.Text, rate), c.Reason) << c.Text;
    EXPECT_EQ(rate.In(), 77) << c.Text;
    EXPECT_EQ(rate.Out(), 66) << c.Text;
    // The throwing form carries the same reason that ParseBitsString returns, and it also leaves
    // the rate as it was.
    EXPECT_EQ(ErrorOf<EInputError>([&] { SetAsBitsString(rate, c.Text); }), c.Reason) << c.Text;
    EXPECT_EQ(rate.In(), 77) << c.Text;
  }
}

// ---- records ----

TEST(DiffUpdate, OnlyTheEditedValuesReachTheTarget) {
  TGUIRuleItem original;
  original.SetName("First");
  original.RateValue().SetAsString("1000");
  original.SetDirection(Common::TRuleDirection::rdIn);
  TGUIRuleItem edited;
  // Starting from a copy makes the rate the only difference between the two records.
  edited.Assign(original);
  edited.RateValue().SetAsString("2000");

  TGUIRuleItem target;
  target.SetName("Second");
  target.RateValue().SetAsString("500");
  target.SetDirection(Common::TRuleDirection::rdOut);
  target.SetUserEmail("keep@example.com");

  // Fields are compared between original and edited, never against the target. The name Second
  // survives although it differs from First, because the name was not edited.
  DiffUpdate(original, edited, target);
  EXPECT_EQ(target.RateValue().GetAsString(), "2000");
  EXPECT_EQ(target.Name(), "Second");
  EXPECT_EQ(target.Direction(), Common::TRuleDirection::rdOut);
  EXPECT_EQ(target.UserEmail(), "keep@example.com");
}

TEST(DiffUpdate, AnEditedPortListReplacesTheTargetsPorts) {
  TGUIRuleItem original;
  original.DstPort().SetPortType(Common::TRulePortType::ptSpecific);
  original.DstPort().SetAsString("80");
  TGUIRuleItem edited;
  edited.Assign(original);
  edited.DstPort().SetPortType(Common::TRulePortType::ptSpecific);
  edited.DstPort().SetAsString("443");

  TGUIRuleItem target;
  target.DstPort().SetPortType(Common::TRulePortType::ptSpecific);
  target.DstPort().SetAsString("22");
  target.SrcPort().SetPortType(Common::TRulePortType::ptSpecific);
  target.SrcPort().SetAsString("1000-1002");

  DiffUpdate(original, edited, target);
  // The list is replaced, not merged: 443 alone, without the target's 22. The source ports agree
  // in original and edited, so the target keeps its own.
  EXPECT_EQ(target.DstPort().AsString(), "443");
  EXPECT_EQ(target.SrcPort().AsString(), "1000-1002");
}

TEST(DiffUpdate, FloatsWithinTheirToleranceAreUnchanged) {
  TGUIRuleItem original;
  original.SetValidityDate(45000.5);
  TGUIRuleItem edited;
  edited.Assign(original);
  // A billionth of a day is under a tenth of a millisecond, yet it gives a different double. An
  // exact comparison would take it for an edit and overwrite the target's 100.
  edited.SetValidityDate(45000.5 + 1e-9);
  TGUIRuleItem target;
  target.SetValidityDate(100);
  DiffUpdate(original, edited, target);
  EXPECT_EQ(target.ValidityDate(), 100);
  edited.SetValidityDate(45001.5);
  DiffUpdate(original, edited, target);
  EXPECT_EQ(target.ValidityDate(), 45001.5);
}

TEST(DiffUpdate, TheReferenceItselfAndOtherKindsAreLeftAlone) {
  TGUIRuleItem original;
  TGUIRuleItem edited;
  edited.SetName("Edited");
  // Here the edited record is also the target, and its edit must survive the call.
  DiffUpdate(original, edited, edited);
  EXPECT_EQ(edited.Name(), "Edited");

  TGUIQuotaItem quota;
  quota.SetName("Quota");
  // The records must be of the same kind. A mismatch throws whether the odd one is the target or
  // the edited record, and the quota's name stays as it was.
  EXPECT_EQ(ErrorOf<General::EConvertError>([&] { DiffUpdate(original, edited, quota); }), "Invalid class typecast");
  EXPECT_EQ(quota.Name(), "Quota");
  EXPECT_EQ(ErrorOf<General::EConvertError>([&] { DiffUpdate(original, quota, edited); }), "Invalid class typecast");
}

// ---- formatting and helpers ----

TEST(FormatDaysAgo, CountsWholeDaysEitherWay) {
  const General::TDate today = General::EncodeDate(2024, 3, 10);
  struct Case {
    General::TDate Date;
    const char* Text;
  };
  // Only whole dates count, on both sides. With now at 0.4 of the day, today - 5 + 0.5 lies 4.9
  // days back and still reads 5 days ago. Later dates use the same wording by distance, but
  // tomorrow reads 1 day ago, not Yesterday. A zero date gives no text.
  for (const Case& c : std::vector<Case>{{0, ""},
                                         {today, "Today"},
                                         {today + 0.75, "Today"},
                                         {today - 1, "Yesterday"},
                                         {today - 2, "2 days ago"},
                                         {today - 5 + 0.5, "5 days ago"},
                                         {today + 1, "1 day ago"},
                                         {today + 3, "3 days ago"}})
    EXPECT_EQ(FormatDaysAgo(c.Date, today + 0.4), c.Text) << c.Date;
}

TEST(FormatRateValue, BytesOrBitsAsTheSettingsSay) {
  TGUISettings settings;
  settings.SetRateFormat(Common::TValueFormat::vfAuto);
  const std::string bytes = FormatRateValue(settings, 1000);
  // The expected text is built with the settings' own formatter, so the test fixes the choice of
  // unit and suffix, not the number format.
  EXPECT_EQ(bytes, settings.FormatBytes(1000, Common::TValueFormat::vfAuto) + "/s");
  settings.SetRateDisplay(Common::TRateDisplay::rdBitsPerSec);
  EXPECT_EQ(FormatRateValue(settings, 1000), settings.FormatBits(8000, Common::TValueFormat::vfAuto) + "/s");
  // Eight times the largest 32-bit rate does not wrap.
  EXPECT_EQ(FormatRateValue(settings, 0x1'0000'0000ull),
            settings.FormatBits(0x8'0000'0000ull, Common::TValueFormat::vfAuto) + "/s");
  // Simple data drops the /s suffix but keeps the conversion to bits.
  settings.SetSimpleData(true);
  EXPECT_EQ(FormatRateValue(settings, 1000), settings.FormatBits(8000, Common::TValueFormat::vfAuto));
  // The configured size format is set to something else to show that FormatSizeAuto passes vfAuto
  // regardless.
  settings.SetSizeFormat(Common::TValueFormat::vfMega);
  EXPECT_EQ(FormatSizeAuto(settings, 5000), settings.FormatBytes(5000, Common::TValueFormat::vfAuto));
}

TEST(Helpers, ArrayMaxRemoveBlanksAndBoostKeys) {
  EXPECT_EQ(ArrayMax(std::vector<uint64_t>{}), 0u);
  // UINT64_MAX in the middle would lose to 7 if the values were compared as signed.
  EXPECT_EQ(ArrayMax(std::vector<uint64_t>{3, UINT64_MAX, 7}), UINT64_MAX);
  EXPECT_EQ(RemoveBlanks(" 21, 80 ,\t8000 - 8080 "), "21,80,8000-8080");
  // The key packs two numbers, 3 in the high 32 bits and 12 in the low ones. The text puts the low
  // half first, hence 12,3.
  const Common::TQuotaBoostKey key = (uint64_t{3} << 32) + 12;
  EXPECT_EQ(QuotaBoostKeyToStr(key), "12,3");
  EXPECT_EQ(Common::StrToQuotaBoostKey(QuotaBoostKeyToStr(key)), key);
  // A full low half must not spill into the high one.
  EXPECT_EQ(QuotaBoostKeyToStr(Common::MakeQuotaBoostKey(UINT32_MAX, 0)), "4294967295,0");
}

TEST(LiveSamples, SummedSampleBySample) {
  TGUILiveUsageList list;
  EXPECT_EQ(SumRecvSamples(list), TSampleSums{});
  for (int64_t base : {1, 100}) {
    auto item = std::make_unique<TGUILiveUsageItem>();
    for (int i = 0; i < Common::TCommonRealTimeSamples::SampleCount; ++i) {
      // Received samples grow with their index and sent ones stay constant, so a mix-up of
      // positions or of the two directions changes the sums.
      item->RecvSamples().Samples()[size_t(i)] = base * i;
      item->SendSamples().Samples()[size_t(i)] = base;
    }
    list.Add(std::move(item));
  }
  const TSampleSums recv = SumRecvSamples(list);
  const TSampleSums send = SumSendSamples(list);
  EXPECT_EQ(recv[0], 0u);
  // Sample 29 is 1 * 29 from the first item plus 100 * 29 from the second, 2929 in all. Each sent
  // sample is 1 + 100.
  EXPECT_EQ(recv[29], 29u * 101u);
  EXPECT_EQ(send[5], 101u);
}

}  // namespace
}  // namespace GUI
