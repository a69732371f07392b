/*
 * Pins down how a quota item turns its start-day settings and the current time into month and week
 * periods, and how it words its threshold and its next reset. The fixture holds the clock and one
 * quota: a test sets the clock and the settings, then asks the quota for a period or a text and
 * compares it with a table of expected strings. Display formats are replaced before each test and
 * put back afterwards, because the reset texts depend on them. The last tests need no fixture and
 * cover boost keys and the sum of active boosts.
 */
#include "common/Quota.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Settings.h"
#include "support/FixedClock.h"

namespace {

using namespace Common;
using General::EncodeDate;
using General::EncodeDateTime;
using General::TDate;
using General::TDateTime;

// Supplies the settings a quota asks for through GetSettings(). Since Settings is public, a test
// can change a display preference and see the quota's texts follow.
class TTestQuota : public TCommonQuotaItem {
public:
  TCommonSettings Settings;
  const TCommonSettings& GetSettings() const override { return Settings; }
};

std::string DateText(TDate value) {
  int y, m, d;
  General::DecodeDate(value, y, m, d);
  return General::Format("%04d-%02d-%02d", y, m, d);
}

// Runs every test on a clock it controls and with fixed display preferences.
class QuotaTest : public testing::Test {
protected:
  // The date and time patterns fix texts such as "2024-03-10" and "Today 10:59" in ResetText,
  // whatever the machine's own preferences are.
  void SetUp() override {
    TFormatSettings format;
    format.ShortDateFormat = "%Y-%m-%d";
    format.ShortTimeFormat = "%H:%M";
    SetFormatSettings(format);
  }
  // Installs what UserFormatSettings() returns, not a copy saved by SetUp(), so a format set by
  // other code before the test is not restored.
  void TearDown() override { SetFormatSettings(UserFormatSettings()); }
  void SetNow(TDateTime value) { FClock.Value = value; }

  // Sets the start day and returns the period as "first..last", both days included. The quota
  // works from the current time, so SetNow() has to come first.
  std::string MonthPeriod(int beginsOn) {
    FQuota.SetMonthBeginsOn(static_cast<uint8_t>(beginsOn));
    TDate first, last;
    FQuota.GetMonthPeriod(first, last);
    return DateText(first) + ".." + DateText(last);
  }
  std::string WeekPeriod(int beginsOn) {
    FQuota.SetWeekBeginsOn(static_cast<uint8_t>(beginsOn));
    TDate first, last;
    FQuota.GetWeekPeriod(first, last);
    return DateText(first) + ".." + DateText(last);
  }

  // Declared before FQuota, so the clock exists before the quota is built and is destroyed after
  // it.
  TestSupport::FixedClock FClock{0};
  TTestQuota FQuota;
};

// BeginsOn is a day of the month for month periods and a weekday, 1 for Monday to 7 for Sunday,
// for week periods.
struct TPeriodCase {
  int BeginsOn;
  int Year, Month, Day;
  const char* Expected;
};

TEST_F(QuotaTest, MonthPeriod) {
  // With start day 15, 10 March comes before this month's start, so the period opened on 15
  // February and ends on 14 March; on 15 March the next one opens.
  const TPeriodCase cases[] = {
      {15, 2024, 3, 10, "2024-02-15..2024-03-14"},
      {15, 2024, 3, 15, "2024-03-15..2024-04-14"},
      {15, 2024, 1, 10, "2023-12-15..2024-01-14"},
      {1, 2024, 3, 10, "2024-03-01..2024-03-31"},
      {1, 2024, 2, 29, "2024-02-01..2024-02-29"},
      {1, 2023, 2, 28, "2023-02-01..2023-02-28"},
      {1, 2023, 12, 31, "2023-12-01..2023-12-31"},
      // A start day that some months lack: those months start on their last day.
      {31, 2023, 1, 31, "2023-01-31..2023-02-27"},
      {31, 2023, 2, 27, "2023-01-31..2023-02-27"},
      {31, 2023, 2, 28, "2023-02-28..2023-03-30"},
      {31, 2023, 3, 1, "2023-02-28..2023-03-30"},
      {31, 2023, 3, 31, "2023-03-31..2023-04-29"},
      {31, 2023, 4, 29, "2023-03-31..2023-04-29"},
      {31, 2023, 4, 30, "2023-04-30..2023-05-30"},
      {31, 2023, 12, 31, "2023-12-31..2024-01-30"},
      {31, 2024, 1, 15, "2023-12-31..2024-01-30"},
      {30, 2024, 2, 28, "2024-01-30..2024-02-28"},
      {30, 2024, 2, 29, "2024-02-29..2024-03-29"},
      {30, 2023, 2, 28, "2023-02-28..2023-03-29"},
      {29, 2024, 2, 28, "2024-01-29..2024-02-28"},
      {29, 2024, 2, 29, "2024-02-29..2024-03-28"},
      {29, 2023, 2, 28, "2023-02-28..2023-03-28"},
      {29, 2023, 3, 1, "2023-02-28..2023-03-28"},
      // Out of range start days count as the nearest valid one.
      {0, 2024, 3, 10, "2024-03-01..2024-03-31"},
      {40, 2023, 4, 30, "2023-04-30..2023-05-30"},
  };
  for (const auto& c : cases) {
    SetNow(EncodeDateTime(c.Year, c.Month, c.Day, 12, 0, 0));
    EXPECT_EQ(MonthPeriod(c.BeginsOn), c.Expected)
        << "MonthBeginsOn " << c.BeginsOn << " on " << DateText(EncodeDate(c.Year, c.Month, c.Day));
  }
}

// Over two years (one of them leap) and every start day, each day lies in its own period and the
// periods follow one another without gaps or overlaps.
TEST_F(QuotaTest, MonthPeriodsTileTheCalendar) {
  for (int beginsOn = 1; beginsOn <= 31; ++beginsOn) {
    FQuota.SetMonthBeginsOn(static_cast<uint8_t>(beginsOn));
    // Zero stands for "no day seen yet", so the first day of the range is not compared with a
    // predecessor.
    TDate prevFirst = 0, prevLast = 0;
    for (TDate day = EncodeDate(2023, 1, 1); day <= EncodeDate(2024, 12, 31); day += 1) {
      // Half a day added gives noon, since a date is a count of days and the fraction is the time.
      SetNow(day + 0.5);
      TDate first, last;
      FQuota.GetMonthPeriod(first, last);
      // ASSERT ends the test at the first mismatch; otherwise one mistake could be reported for
      // many of the 31 × 731 = 22,661 combinations.
      ASSERT_LE(first, day) << beginsOn << " " << DateText(day);
      ASSERT_GE(last, day) << beginsOn << " " << DateText(day);
      // The shortest period has 28 days, for example 31 January to 27 February 2023, and its last
      // day minus its first is 27.
      ASSERT_GE(last - first, 27) << beginsOn << " " << DateText(day);
      // Days inside one period share its first day. When that changes, the new period must begin
      // the day after the old one ended.
      if (prevLast != 0 && first != prevFirst) {
        ASSERT_EQ(first, prevLast + 1) << beginsOn << " " << DateText(day);
      }
      prevFirst = first;
      prevLast = last;
    }
  }
}

TEST_F(QuotaTest, WeekPeriod) {
  // 2024-03-04 is a Monday.
  const TPeriodCase cases[] = {
      {3, 2024, 3, 5, "2024-02-28..2024-03-05"},   // Tuesday: from last Wednesday
      {3, 2024, 3, 6, "2024-03-06..2024-03-12"},   // Wednesday: from today
      {1, 2024, 3, 4, "2024-03-04..2024-03-10"},
      {1, 2024, 3, 10, "2024-03-04..2024-03-10"},
      {7, 2024, 3, 9, "2024-03-03..2024-03-09"},   // Saturday, weeks from Sunday
      {7, 2024, 3, 10, "2024-03-10..2024-03-16"},
      {2, 2024, 1, 1, "2023-12-26..2024-01-01"},   // across the year
      {4, 2024, 2, 29, "2024-02-29..2024-03-06"},
  };
  for (const auto& c : cases) {
    SetNow(EncodeDateTime(c.Year, c.Month, c.Day, 8, 0, 0));
    EXPECT_EQ(WeekPeriod(c.BeginsOn), c.Expected)
        << "WeekBeginsOn " << c.BeginsOn << " on " << DateText(EncodeDate(c.Year, c.Month, c.Day));
  }
}

TEST_F(QuotaTest, WeekPeriodStartsOnItsDayAndHoldsToday) {
  for (int beginsOn = 1; beginsOn <= 7; ++beginsOn) {
    FQuota.SetWeekBeginsOn(static_cast<uint8_t>(beginsOn));
    for (TDate day = EncodeDate(2024, 2, 20); day < EncodeDate(2024, 3, 20); day += 1) {
      // Midnight exactly: the first instant of a day must already belong to that day's week.
      SetNow(day);
      TDate first, last;
      FQuota.GetWeekPeriod(first, last);
      EXPECT_EQ(General::DayOfTheWeek(first), beginsOn);
      EXPECT_EQ(last - first, 6);
      EXPECT_TRUE(first <= day && day <= last) << beginsOn << " " << DateText(day);
    }
  }
}

TEST_F(QuotaTest, ResetText) {
  struct TCase {
    TQuotaPeriod Period;
    TDateTime Now;
    const char* Expected;
  };
  FQuota.SetWeekBeginsOn(1);
  FQuota.SetMonthBeginsOn(1);
  FQuota.SetMinutes(5);
  // Counts are completed units. At 22:00 the day's last moment is just under two hours away, so
  // the text says "1 hour". The per-minute rows add the five minutes to the current time instead,
  // so 23:58 leads to 00:03 tomorrow.
  const TCase cases[] = {
      {TQuotaPeriod::qpPerHour, EncodeDateTime(2024, 3, 5, 10, 30, 20), "29 minutes \xE2\x80\x94 Today 10:59"},
      {TQuotaPeriod::qpPerHour, EncodeDateTime(2024, 3, 5, 23, 59, 10), "0 minutes \xE2\x80\x94 Today 23:59"},
      {TQuotaPeriod::qpPerDay, EncodeDateTime(2024, 3, 5, 10, 30, 20), "13 hours \xE2\x80\x94 Today 23:59"},
      {TQuotaPeriod::qpPerDay, EncodeDateTime(2024, 3, 5, 22, 0, 0), "1 hour \xE2\x80\x94 Today 23:59"},
      {TQuotaPeriod::qpPerWeek, EncodeDateTime(2024, 3, 5, 9, 0, 0), "5 days \xE2\x80\x94 2024-03-10"},
      {TQuotaPeriod::qpPerWeek, EncodeDateTime(2024, 3, 9, 9, 0, 0), "1 day \xE2\x80\x94 Tomorrow"},
      {TQuotaPeriod::qpPerWeek, EncodeDateTime(2024, 3, 10, 9, 0, 0), "0 days \xE2\x80\x94 Today"},
      {TQuotaPeriod::qpPerMonth, EncodeDateTime(2024, 2, 10, 9, 0, 0), "19 days \xE2\x80\x94 2024-02-29"},
      {TQuotaPeriod::qpIndefinite, EncodeDateTime(2024, 3, 5, 9, 0, 0), "Never"},
      {TQuotaPeriod::qpPerMin, EncodeDateTime(2024, 3, 5, 10, 30, 20), "5 minutes \xE2\x80\x94 Today 10:35"},
      {TQuotaPeriod::qpPerMin, EncodeDateTime(2024, 3, 5, 23, 58, 0), "5 minutes \xE2\x80\x94 Tomorrow 00:03"},
  };
  for (const auto& c : cases) {
    SetNow(c.Now);
    FQuota.SetPeriod(c.Period);
    EXPECT_EQ(FQuota.GetResetText(), c.Expected) << static_cast<int>(c.Period);
  }
}

TEST_F(QuotaTest, ToStringNamesThresholdAndPeriod) {
  struct TCase {
    int32_t In, Out;
    TQuotaPeriod Period;
    uint32_t Hours, Minutes;
    const char* Expected;
  };
  // Thresholds are in megabytes, so 1024 reads "1 GB". Equal in and out values collapse into one
  // figure, and a count of one takes the singular.
  const TCase cases[] = {
      {1024, 1024, TQuotaPeriod::qpPerHour, 1, 0, "1 GB per 1 hour"},
      {1024, 1024, TQuotaPeriod::qpPerHour, 6, 0, "1 GB per 6 hours"},
      {100, 100, TQuotaPeriod::qpPerDay, 0, 0, "100 MB per day"},
      {100, 50, TQuotaPeriod::qpPerWeek, 0, 0, "100 MB : 50 MB per week"},
      {2048, 2048, TQuotaPeriod::qpPerMonth, 0, 0, "2 GB per month"},
      {1, 1, TQuotaPeriod::qpIndefinite, 0, 0, "1 MB indefinitely"},
      {10, 10, TQuotaPeriod::qpPerMin, 0, 1, "10 MB per 1 minute"},
      {10, 10, TQuotaPeriod::qpPerMin, 0, 15, "10 MB per 15 minutes"},
  };
  for (const auto& c : cases) {
    FQuota.Threshold().SetIn(c.In);
    FQuota.Threshold().SetOut(c.Out);
    FQuota.SetPeriod(c.Period);
    FQuota.SetHours(c.Hours);
    FQuota.SetMinutes(c.Minutes);
    EXPECT_EQ(FQuota.ToString(), c.Expected);
  }
}

TEST_F(QuotaTest, ToStringWithBoostAddsNonZeroTotal) {
  FQuota.Threshold().SetIn(100);
  FQuota.Threshold().SetOut(100);
  FQuota.SetPeriod(TQuotaPeriod::qpPerDay);
  // A zero boost adds no suffix, yet a boost with one zero side shows both, as "+0 bytes : 20 MB".
  EXPECT_EQ(FQuota.ToStringWithBoost(TVolumeThreshold(0, 0)), "100 MB per day");
  EXPECT_EQ(FQuota.ToStringWithBoost(TVolumeThreshold(50, 50)), "100 MB per day +50 MB");
  EXPECT_EQ(FQuota.ToStringWithBoost(TVolumeThreshold(0, 20)), "100 MB per day +0 bytes : 20 MB");
  FQuota.Settings.SetSimpleData(true);
  // With simple data on, the text is a bare byte count: 100 × 1024 × 1024 = 104857600.
  EXPECT_EQ(FQuota.GetThresholdText(), "104857600");
}

TEST(QuotaBoostKey, TextForms) {
  struct TCase {
    const char* Text;
    uint64_t Key;
  };
  // The first number fills the low 32 bits and the second the high 32, so "12,3" gives
  // 12884901900. In "4294967296,1" the first item wraps to 0, and a third item is ignored.
  const TCase cases[] = {
      {"12,3", (uint64_t{3} << 32) + 12},
      {" 12 , 3 ", (uint64_t{3} << 32) + 12},
      {"0,0", 0},
      {"4294967295,4294967295", UINT64_MAX},
      {"4294967296,1", uint64_t{1} << 32},  // low 32 bits of each item
      {"12,3,99", (uint64_t{3} << 32) + 12},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToQuotaBoostKey(c.Text), c.Key) << c.Text;
  EXPECT_EQ(MakeQuotaBoostKey(12, 3), (uint64_t{3} << 32) + 12);
}

TEST(QuotaBoostKey, MalformedTextIsAConversionError) {
  for (const char* text : {"", "12", "12,", ",3", "x,3", "12,y", "-1,3", "12;3"})
    EXPECT_THROW(StrToQuotaBoostKey(text), General::EConvertError) << text;
}

TEST(QuotaBoostList, ActiveTotalCountsActiveBoostsOnly) {
  TQuotaBoostList list;
  auto add = [&list](int32_t in, int32_t out, bool active) {
    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->Threshold().SetIn(in);
    boost->Threshold().SetOut(out);
    boost->SetActive(active);
    list.Add(std::move(boost));
  };
  // Starts at 7 and 7 to show that GetActiveTotal() overwrites its argument; an empty list must
  // give zero, not the old contents.
  TVolumeThreshold total(7, 7);
  list.GetActiveTotal(total);
  EXPECT_TRUE(total.IsZero());

  add(100, 100, true);
  add(50, 20, false);
  list.GetActiveTotal(total);
  EXPECT_EQ(total.In(), 100);
  EXPECT_EQ(total.Out(), 100);

  add(5, 7, true);
  list.GetActiveTotal(total);
  EXPECT_EQ(total.In(), 105);
  EXPECT_EQ(total.Out(), 107);

  // 105 + INT32_MAX does not fit in 32 bits, so the in side stops at INT32_MAX while the out side
  // still adds up to 107 + 1 = 108.
  add(INT32_MAX, 1, true);
  list.GetActiveTotal(total);
  EXPECT_EQ(total.In(), INT32_MAX);
  EXPECT_EQ(total.Out(), 108);
}

}  // namespace
