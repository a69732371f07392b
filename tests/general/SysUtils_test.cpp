/*
 * Checks the conversion, date, clock and text-splitting helpers by comparing them with fixed
 * values, mostly at the edges of their ranges. Dates are doubles that count days, with the time of
 * day as the fraction, and the clock test relies on the same scale. The tests share no state; the
 * one that replaces the clock does so only inside a block.
 */
#include "general/SysUtils.h"
#include "support/FixedClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace General;

TEST(SysUtils, IntegerConversions) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {{"0", true, 0},           {"-2147483648", true, INT32_MIN}, {"2147483647", true, INT32_MAX},
               {"2147483648", false, 0}, {"+7", true, 7},                  {" 7", false, 0},
               {"7 ", false, 0},         {"", false, 0},                   {"-", false, 0},
               {"0x10", false, 0}};
  for (const auto& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    // The output is compared only on success, so nothing is promised about it after a failed
    // conversion.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  try {
    StrToInt("abc");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
  // The largest 64-bit value, 2^64 - 1; one more must raise instead of wrapping to 0.
  EXPECT_EQ(StrToUInt64("18446744073709551615"), UINT64_MAX);
  EXPECT_THROW(StrToUInt64("18446744073709551616"), EConvertError);
  EXPECT_THROW(StrToUInt64("-1"), EConvertError);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
}

TEST(SysUtils, DatesCountDaysFrom18991230) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1900, 1, 14), 15.0);  // a day-of-month value of 15 stored as a date
  EXPECT_EQ(EncodeDate(2024, 3, 1), 45352.0);
  int y, m, d, h, mi, s, ms;
  // A fraction of a day rarely has an exact binary form, so decoding has to round to the nearest
  // millisecond; plain truncation could lose one.
  DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 59, 999), y, m, d, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{y, m, d, h, mi, s, ms}), (std::vector<int>{2024, 2, 29, 23, 59, 59, 999}));
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 3, 1)), 6);     // Friday, Sunday = 1
  EXPECT_EQ(DayOfTheWeek(EncodeDate(2024, 3, 3)), 7);  // Sunday, Monday = 1
  // 2100 divides by 100 but not by 400, so it is no leap year, while 2000 is.
  EXPECT_EQ(DaysInAMonth(2100, 2), 28);
  EXPECT_EQ(DaysInAMonth(2000, 2), 29);
  TDateTime r;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, r));
  // 1700000000 seconds are no whole number of days, so the way back must round to the second.
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(1700000000)), 1700000000);
}

TEST(SysUtils, ClockCanBeReplaced) {
  {
    TestSupport::FixedClock fixed(45352.5);
    EXPECT_EQ(Now(), 45352.5);
    // Today drops the fraction: 45352.5 is noon, 45352.0 the midnight before it.
    EXPECT_EQ(Today(), 45352.0);
  }
  // The fixed clock ended with the block, so this reads the real time again, which lies after 1
  // March 2024.
  EXPECT_GT(Now(), 45352.0);
}

TEST(SysUtils, DelimitedTextSplitsLikeAStringList) {
  struct TCase {
    std::string Text;
    std::vector<std::string> Items;
  };
  const TCase cases[] = {
      {"", {}},
      {"  ", {}},
      {"a,b", {"a", "b"}},
      {" a , b ", {"a", "b"}},
      {"a b", {"a", "b"}},  // a blank separates like the delimiter
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},  // a trailing delimiter adds an empty item
      {"a, ", {"a"}},     // but not when blanks follow it
      {"\"x, y\",z", {"x, y", "z"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"open", {"open"}},  // an unterminated quote runs to the end
      {"\"q\"rest", {"q", "rest"}},
      {std::string("a\0b", 3), {"a", "b"}},  // control bytes count as blanks
  };
  for (const auto& c : cases) {
    std::vector<std::string> items;
    EXPECT_TRUE(SplitDelimitedText(c.Text, ',', items)) << c.Text;
    EXPECT_EQ(items, c.Items) << c.Text;
  }
  std::vector<std::string> items;
  // Going over the limit of 3 is reported by the result, yet the fourth item is still in the list,
  // so callers must check the return value and not rely on the size.
  EXPECT_FALSE(SplitDelimitedText("1:2:3:4", ':', items, 3));
  EXPECT_EQ(items, (std::vector<std::string>{"1", "2", "3", "4"}));
}
