/*
 * Pins the exact text TCommonSettings produces for sizes, rates, thresholds and dates, together
 * with the parsing of the DPI list, the mail server name and the IP filter ranges. The formatting
 * tests share a fixture that first sets the display preferences and a fixed date, because the
 * settings object picks up both without being handed them. The larger tests walk a table of inputs
 * and expected strings, setting the mode on one object before each call. The parsing tests need no
 * fixture and also check what an object still holds after it has refused an input.
 */
#include "common/Settings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/Rule.h"
#include "common/Types.h"
#include "support/FixedClock.h"

namespace {

using namespace Common;
using General::EncodeDateTime;
using General::TDateTime;

// Fixed display preferences, so the outputs do not depend on the machine's locale.
class SettingsTest : public testing::Test {
protected:
  // The date pattern puts the day before the month, so 5 March 2024 prints as 05/03/2024. The
  // expected strings in the date tests rely on that order.
  void SetUp() override {
    TFormatSettings format;
    format.DecimalSeparator = '.';
    format.ShortDateFormat = "%d/%m/%Y";
    format.ShortTimeFormat = "%H:%M";
    SetFormatSettings(format);
  }
  // SetFormatSettings changes state that outlives the fixture, so the user's own preferences go
  // back after each test, even one with a failed assertion. Otherwise later tests in the same
  // process would inherit the separator chosen here.
  void TearDown() override { SetFormatSettings(UserFormatSettings()); }

  // Day names are counted from this moment, so moving it breaks the Today, Yesterday and Tomorrow
  // rows.
  TestSupport::FixedClock FClock{EncodeDateTime(2024, 3, 5, 14, 5, 0)};
  // GoogleTest builds a new fixture object for each test, so a mode set in one test does not reach
  // the next. Within a test it stays set from one row to the next.
  TCommonSettings FSettings;
};

struct TScaledCase {
  uint64_t Count;
  TValueFormat Format;
  const char* Expected;
};

TEST_F(SettingsTest, FormatBytes) {
  // Automatic units change at powers of 1000 but divide by powers of 1024: 999 stays in bytes,
  // while 1000 becomes 1000 / 1024 = 0.98 kB. Whole results carry no decimals. Others get two
  // below 10, one below 100 and none above, so 10752 / 1024 gives 10.5 kB and 999999 / 1024 =
  // 976.56 gives 977 kB. A fixed unit is kept even when the result rounds to 0.00.
  const TScaledCase cases[] = {
      {0, TValueFormat::vfAuto, "0 bytes"},
      {1, TValueFormat::vfAuto, "1 byte"},
      {999, TValueFormat::vfAuto, "999 bytes"},
      {1000, TValueFormat::vfAuto, "0.98 kB"},
      {1536, TValueFormat::vfAuto, "1.50 kB"},
      {2048, TValueFormat::vfAuto, "2 kB"},
      {10240, TValueFormat::vfAuto, "10 kB"},
      {10752, TValueFormat::vfAuto, "10.5 kB"},
      {102400, TValueFormat::vfAuto, "100 kB"},
      {999999, TValueFormat::vfAuto, "977 kB"},
      {1000000, TValueFormat::vfAuto, "0.95 MB"},
      {123456789, TValueFormat::vfAuto, "118 MB"},
      {1073741824, TValueFormat::vfAuto, "1 GB"},
      {999999999999ull, TValueFormat::vfAuto, "931 GB"},
      {1000000000000ull, TValueFormat::vfAuto, "0.91 TB"},
      {1099511627776ull, TValueFormat::vfAuto, "1 TB"},
      {UINT64_MAX, TValueFormat::vfAuto, "16777216 TB"},
      {0, TValueFormat::vfMega, "0 MB"},
      {1, TValueFormat::vfKilo, "0.00 kB"},
      {512, TValueFormat::vfKilo, "0.50 kB"},
      {5000000, TValueFormat::vfKilo, "4883 kB"},
      {1073741824, TValueFormat::vfMega, "1024 MB"},
      {1610612736, TValueFormat::vfGiga, "1.50 GB"},
      {1099511627776ull * 3 / 2, TValueFormat::vfTera, "1.50 TB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FSettings.FormatBytes(c.Count, c.Format), c.Expected) << c.Count << " " << static_cast<int>(c.Format);
}

TEST_F(SettingsTest, FormatBits) {
  // Bits divide by 1000, not 1024, so 1500000 is 1.50 Mb and 1000 is exactly 1 kb. In a fixed
  // unit, 2500 bits are 0.0025 Mb and print as 0.00 Mb.
  const TScaledCase cases[] = {
      {1, TValueFormat::vfAuto, "1 bit"},
      {500, TValueFormat::vfAuto, "500 bits"},
      {1000, TValueFormat::vfAuto, "1 kb"},
      {8000, TValueFormat::vfAuto, "8 kb"},
      {1500000, TValueFormat::vfAuto, "1.50 Mb"},
      {55500000, TValueFormat::vfAuto, "55.5 Mb"},
      {2500000000ull, TValueFormat::vfAuto, "2.50 Gb"},
      {3000000000000ull, TValueFormat::vfAuto, "3 Tb"},
      {2500, TValueFormat::vfMega, "0.00 Mb"},
      {1500000, TValueFormat::vfKilo, "1500 kb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FSettings.FormatBits(c.Count, c.Format), c.Expected) << c.Count << " " << static_cast<int>(c.Format);
}

TEST_F(SettingsTest, SimpleDataShowsPlainNumbers) {
  FSettings.SetSimpleData(true);
  EXPECT_EQ(FSettings.FormatSize(1536), "1536");
  // Simple mode wins over the requested unit: vfMega is ignored and the raw count is printed.
  EXPECT_EQ(FSettings.FormatBits(1500000, TValueFormat::vfMega), "1500000");
  // Thresholds are held in units of 1048576 bytes, so 1 and 2 come out as 1048576 and 2097152.
  EXPECT_EQ(FSettings.FormatThreshold(TVolumeThreshold(1, 2)), "1048576 : 2097152");
}

TEST_F(SettingsTest, DecimalSeparatorFollowsTheUserPreference) {
  TFormatSettings format = GetFormatSettings();
  // Changing the preference after FSettings was built still takes effect, so the separator has to
  // be looked up at formatting time.
  format.DecimalSeparator = ',';
  SetFormatSettings(format);
  EXPECT_EQ(FSettings.FormatBytes(1536, TValueFormat::vfAuto), "1,50 kB");
  EXPECT_EQ(FSettings.FormatBits(55500000, TValueFormat::vfAuto), "55,5 Mb");
  EXPECT_EQ(FSettings.FormatBytes(2048, TValueFormat::vfAuto), "2 kB");
}

TEST_F(SettingsTest, FormatSizeUsesSizeFormat) {
  FSettings.SetSizeFormat(TValueFormat::vfMega);
  EXPECT_EQ(FSettings.FormatSize(1572864), "1.50 MB");
  // Two equal sides collapse into one value; differing sides are joined with " : ".
  EXPECT_EQ(FSettings.FormatThreshold(TVolumeThreshold(100, 100)), "100 MB");
  EXPECT_EQ(FSettings.FormatThreshold(TVolumeThreshold(100, 50)), "100 MB : 50 MB");
  // 4096 MiB does not overflow 32 bits on the way to bytes.
  FSettings.SetSizeFormat(TValueFormat::vfAuto);
  // 4096 * 1048576 is 4294967296, which would wrap to 0 in 32 bits.
  EXPECT_EQ(FSettings.FormatThreshold(TVolumeThreshold(4096, 4096)), "4 GB");
}

TEST_F(SettingsTest, FormatRate) {
  struct TCase {
    int32_t In, Out;
    TRateDisplay Display;
    TValueFormat Format;
    bool Simple;
    const char* Expected;
  };
  const auto bits = TRateDisplay::rdBitsPerSec;
  const auto bytes = TRateDisplay::rdBytesPerSec;
  // Rates are held in bytes, so the bit display multiplies by 8: 1000 gives 8 kb/s. The product
  // needs more than 32 bits, as 300000000 * 8 is 2400000000. Equal directions print once, and the
  // "/s" follows the second value alone. The values 0, -1 and -2 are markers rather than speeds,
  // and they keep their words in simple mode too.
  const TCase cases[] = {
      {1000, 1000, bits, TValueFormat::vfAuto, false, "8 kb/s"},
      {300000000, 300000000, bits, TValueFormat::vfAuto, false, "2.40 Gb/s"},
      {1000, 500, bits, TValueFormat::vfAuto, false, "8 kb : 4 kb/s"},
      {1536, 1536, bytes, TValueFormat::vfAuto, false, "1.50 kB/s"},
      {100, 2048, bytes, TValueFormat::vfAuto, false, "100 bytes : 2 kB/s"},
      {1536, 1536, bytes, TValueFormat::vfAuto, true, "1536"},
      {1000, 500, bits, TValueFormat::vfAuto, true, "8000 : 4000"},
      {2000000000, 2000000000, bits, TValueFormat::vfGiga, false, "16 Gb/s"},
      {0, 0, bits, TValueFormat::vfAuto, false, "Unlimited"},
      {0, 0, bits, TValueFormat::vfAuto, true, "Unlimited"},
      {-1, -1, bytes, TValueFormat::vfAuto, false, "Blocked"},
      {-1, 200, bytes, TValueFormat::vfAuto, false, "Blocked"},
      {-2, -2, bytes, TValueFormat::vfKilo, true, "Suspended"},
  };
  for (const auto& c : cases) {
    TRuleRateValue rate;
    rate.SetIn(c.In);
    rate.SetOut(c.Out);
    // The modes persist on FSettings, so each row sets all three; a row left in simple mode would
    // otherwise change the ones after it.
    FSettings.SetRateDisplay(c.Display);
    FSettings.SetRateFormat(c.Format);
    FSettings.SetSimpleData(c.Simple);
    EXPECT_EQ(FSettings.FormatRate(rate), c.Expected) << c.In << ":" << c.Out;
  }
}

TEST_F(SettingsTest, FormatDateTimeNamesDaysNearToday) {
  struct TCase {
    TDateTime Value;
    bool Simple;
    const char* Expected;
  };
  // Days are compared by calendar date, not by elapsed hours: 23:59 on 4 March is about 14 hours
  // before the fixed clock, yet reads Yesterday. Two days away the plain date returns. Zero means
  // no date, and simple mode drops the day names but not "None".
  const TCase cases[] = {
      {0, false, "None"},
      {0, true, "None"},
      {EncodeDateTime(2024, 3, 5, 9, 7, 30), false, "Today 09:07"},
      {EncodeDateTime(2024, 3, 4, 23, 59, 0), false, "Yesterday 23:59"},
      {EncodeDateTime(2024, 3, 6, 0, 0, 0), false, "Tomorrow 00:00"},
      {EncodeDateTime(2024, 3, 7, 12, 0, 0), false, "07/03/2024 12:00"},
      {EncodeDateTime(2024, 3, 5, 9, 7, 30), true, "05/03/2024 09:07"},
  };
  for (const auto& c : cases) {
    FSettings.SetSimpleData(c.Simple);
    EXPECT_EQ(FSettings.FormatDateTime(c.Value), c.Expected);
  }
}

TEST_F(SettingsTest, FormatDateNamesDaysNearToday) {
  struct TCase {
    TDateTime Value;
    bool Simple;
    const char* Expected;
  };
  const TCase cases[] = {
      {0, false, "None"},
      {General::EncodeDate(2024, 3, 5), false, "Today"},
      {General::EncodeDate(2024, 3, 4), false, "Yesterday"},
      {General::EncodeDate(2024, 3, 6), false, "Tomorrow"},
      {General::EncodeDate(2024, 2, 29), false, "29/02/2024"},
      {General::EncodeDate(2024, 3, 5), true, "05/03/2024"},
  };
  for (const auto& c : cases) {
    FSettings.SetSimpleData(c.Simple);
    EXPECT_EQ(FSettings.FormatDate(c.Value), c.Expected);
  }
}

TEST(Settings, DPIOffStringIsSortedUniqueAndBounded) {
  TCommonSettings settings;
  EXPECT_EQ(settings.GetDPIOffString(), "");
  // Items are sorted, the second 7 is dropped and 300 is left out silently for being out of range.
  settings.SetDPIOffString("35,7,300,7");
  EXPECT_EQ(settings.GetDPIOffString(), "7,35");
  // The accepted range is 0 to 247 with both ends included. Each call replaces the list, so 7 and
  // 35 are gone.
  settings.SetDPIOffString("0,247,248,-1");
  EXPECT_EQ(settings.GetDPIOffString(), "0,247");
  settings.SetDPIOffString("");
  EXPECT_EQ(settings.GetDPIOffString(), "");
  // A bad item fails and keeps what came before it.
  EXPECT_THROW(settings.SetDPIOffString("5,x,9"), General::EConvertError);
  EXPECT_EQ(settings.GetDPIOffString(), "5");
}

TEST(EmailSettings, ServerHostAndPort) {
  struct TCase {
    const char* ServName;
    const char* Host;
    uint16_t Port;
  };
  // Without a port the answer is 25, even for an empty name. A single colon splits host from port,
  // but several colons without brackets mean an IPv6 address, so the 25 at the end of 2001:db8::25
  // belongs to the host. Outer spaces are trimmed.
  const TCase cases[] = {
      {"mailhost", "mailhost", 25},
      {"mailhost:587", "mailhost", 587},
      {"", "", 25},
      {"mailhost:65535", "mailhost", 65535},
      // An IPv6 address: all host without brackets, a port only after them; the brackets are no
      // part of the host a resolver is given.
      {"2001:db8::25", "2001:db8::25", 25},
      {"::1", "::1", 25},
      {"[2001:db8::25]:587", "2001:db8::25", 587},
      {"[2001:db8::25]", "2001:db8::25", 25},
      {"[192.0.2.25]:2525", "192.0.2.25", 2525},
      {" [::1]:587 ", "::1", 587},
  };
  TEmailSettings email;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ServName);
    email.SetServName(c.ServName);
    EXPECT_EQ(email.GetServerHost(), c.Host);
    EXPECT_EQ(email.GetServerPort(), c.Port);
  }
  // A port that does not fit is refused rather than cut to another port, and so are brackets left
  // open or followed by anything but a port.
  for (const char* bad : {"mailhost:smtp", "mailhost:65537", "mailhost:-1", "mailhost:", "[2001:db8::25]:",
                          "[2001:db8::25]:smtp", "[2001:db8::25", "[2001:db8::25]587", "[::1]x:25"}) {
    // Storing a bad name must not throw, since this call stands outside the assertion; the error
    // comes when the port is asked for. Cut to 16 bits, 65537 would have become port 1.
    email.SetServName(bad);
    EXPECT_THROW(email.GetServerPort(), General::EConvertError) << bad;
  }
}

TEST(FilterItem, TextForm) {
  struct TCase {
    const char* Text;
    const char* Expected;
  };
  const TCase cases[] = {
      {"192.168.0.0-192.168.255.255", "192.168.0.0-192.168.255.255"},
      {"  10.0.0.0 - 10.255.255.255 ", "10.0.0.0-10.255.255.255"},
      {"fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  TFilterItem item;
  for (const auto& c : cases) {
    item.SetAsString(c.Text);
    EXPECT_EQ(item.GetAsString(), c.Expected);
  }
  // A single address is not taken as a range of one; both ends must be given.
  EXPECT_THROW(item.SetAsString("10.0.0.1"), General::EConvertError);
  EXPECT_THROW(item.SetAsString("a-b"), General::EConvertError);
  // The item still holds the last row of the table, so text that fails to parse must not overwrite
  // either end of the range.
  EXPECT_EQ(item.GetAsString(), "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

TEST(FilterList, AddUniqueSkipsExactDuplicates) {
  TFilterList list;
  list.AddUnique("10.0.0.0-10.255.255.255");
  list.AddUnique("192.168.0.0-192.168.255.255");
  list.AddUnique("10.0.0.0-10.255.255.255");
  // ASSERT stops the test here if the count is wrong, before list[1] could index past the end.
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[1]->GetAsString(), "192.168.0.0-192.168.255.255");
  EXPECT_THROW(list.AddUnique("nonsense"), General::EConvertError);
  // The text is parsed before the list grows, so a refused item leaves no empty entry behind.
  EXPECT_EQ(list.Count(), 2);
}

}  // namespace
