// Every shared record travels through the command envelope and comes back with the same
// published values; copies take values and nested records but leave lists alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Adapter.h"
#include "common/Group.h"
#include "common/Mapping.h"
#include "common/Notification.h"
#include "common/Quota.h"
#include "common/Schedule.h"
#include "common/Settings.h"
#include "common/Streaming.h"
#include "common/Usage.h"
#include "common/WebFile.h"

namespace {

using namespace Common;
using General::EncodeDate;
using General::EncodeDateTime;

// Flattens a record's published properties into "path=value" lines, recursing into nested
// records; a list shows as the document it writes of itself.
class TDumpVisitor : public TPropertyVisitor {
public:
  // Lines stand in the order Describe() visits the properties, so comparing two dumps checks order
  // as well as names and values.
  std::vector<std::string> Lines;

  void Boolean(const char* name, const TAccessor<bool>& a) override { Add(name, a.Get() ? "true" : "false"); }
  void Cardinal(const char* name, const TAccessor<uint32_t>& a) override { Add(name, std::to_string(a.Get())); }
  void Ordinal(const char* name, const TAccessor<int32_t>& a) override { Add(name, std::to_string(a.Get())); }
  void DateTime(const char* name, const TAccessor<TDateTime>& a) override { Add(name, DateTimeText(a.Get())); }
  void Date(const char* name, const TAccessor<TDate>& a) override { Add(name, DateTimeText(a.Get())); }
  // Seventeen significant digits tell any two different doubles apart, so a value that loses its
  // last bit on the way shows up as a difference.
  void Float(const char* name, const TAccessor<double>& a) override { Add(name, General::Format("%.17g", a.Get())); }
  void Text(const char* name, const TAccessor<std::string>& a) override { Add(name, a.Get()); }
  void UInt64(const char* name, const TAccessor<uint64_t>& a) override { Add(name, std::to_string(a.Get())); }
  void Int64(const char* name, const TAccessor<int64_t>& a) override { Add(name, std::to_string(a.Get())); }
  void Bytes(const char* name, const TAccessor<TBytes>& a) override {
    std::string hex;
    for (uint8_t b : a.Get()) hex += General::Format("%02x", b);
    Add(name, hex);
  }
  // The bar after each line keeps empty lines visible: "a", "", "b" becomes "a||b|", and a list
  // holding one empty line differs from an empty list.
  void Strings(const char* name, TStringList& list) override {
    std::string text;
    for (const auto& line : list) text += line + "|";
    Add(name, text);
  }
  // The list writes itself into a stream of its own under its lower-case name, and that text is
  // taken only after Save(). Two lists therefore match when their documents match, entry order
  // included.
  void List(const char* name, IXMLSaveLoad& list) override {
    std::string stream;
    TXMLWriter writer(stream);
    list.SaveToXML(writer, General::LowerCase(name));
    writer.Save();
    Add(name, stream);
  }
  // Extends the prefix while the nested record describes itself, so property P of record R is
  // listed as "R.P". Restoring the saved prefix keeps later siblings out of that path.
  void Record(const char* name, TRemotable& record) override {
    std::string outer = FPrefix;
    FPrefix += std::string(name) + ".";
    record.Describe(*this);
    FPrefix = outer;
  }

private:
  // To the millisecond: the stored forms do not promise the last bit of the double.
  static std::string DateTimeText(TDateTime value) {
    int y, mo, d, h, mi, s, ms;
    General::DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    return General::Format("%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
  }
  void Add(const char* name, const std::string& value) { Lines.push_back(FPrefix + name + "=" + value); }
  std::string FPrefix;
};

// Takes a non-const record because Describe() hands out accessors that can also write; the visitor
// calls only their Get().
std::vector<std::string> Dump(TRemotable& record) {
  TDumpVisitor v;
  record.Describe(v);
  return v.Lines;
}

// A reply document carrying the record as its "item" payload.
std::string WriteItem(TRemotable& record) {
  // The record goes inside "item"; SelectRoot() then leaves the payload before the command and
  // status are set. The text is complete only after Save(). Which command is used does not matter
  // here, since ReadItem() looks at the payload alone.
  std::string stream;
  TCMDWriter writer(stream);
  writer.EnterElement("item");
  record.SaveToXML(writer);
  writer.SelectRoot();
  writer.SetCommand(TXMLCommand::XmlGetRules);
  writer.SetStatus(true);
  writer.Save();
  return stream;
}

// Conversion errors from LoadFromXML() pass through to the caller, so a test can wrap the whole
// call in EXPECT_THROW.
void ReadItem(const std::string& stream, TRemotable& record) {
  TCMDReader reader(stream);
  reader.Load();
  reader.EnterElement("item");
  record.LoadFromXML(reader);
  reader.SelectRoot();
}

// Writes source, reads it into target (a fresh object), and compares both ways.
void ExpectRoundTrip(TRemotable& source, TRemotable& target) {
  // The dumps compare property values, and writing the target again compares the exact text. A
  // property still at its default would match even if it were never read, so the source needs
  // values that differ from those of a new object.
  std::string stream = WriteItem(source);
  ReadItem(stream, target);
  EXPECT_EQ(Dump(target), Dump(source));
  EXPECT_EQ(WriteItem(target), stream);
}

// Names of the child elements of the element at path (each step the first child of that name).
std::vector<std::string> ChildNames(const std::string& stream, const std::vector<std::string>& path) {
  // Enters each step of the path in turn, then collects the names at that level in document order,
  // repeated names included.
  TXMLReader reader(stream);
  reader.Load();
  for (const auto& step : path) reader.EnterElement(step);
  std::vector<std::string> names;
  reader.ForEachChild([&] { names.push_back(reader.CurrentName()); });
  reader.SelectRoot();
  return names;
}

// Changes the first occurrence. Text that is not found is reported as a failure, since the caller
// would otherwise test an unchanged document. EXPECT_NE does not stop the function, so the second
// check keeps replace() from being called with npos.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Provides the settings the quota class asks for. The unnamed namespace keeps it apart from the
// class of the same name in tests/common/Quota_test.cpp.
class TTestQuota : public TCommonQuotaItem {
public:
  TCommonSettings Settings;
  const TCommonSettings& GetSettings() const override { return Settings; }
};

// ---- groups ----

void AddEntry(TGroupAddrList& list, TRuleAddrType type, const std::string& text, const std::string& comment,
              bool inverted = false) {
  // The entry is filled in completely before the list takes ownership of it.
  auto entry = std::make_unique<TGroupAddrItem>();
  entry->SetInverted(inverted);
  entry->SetAddrType(type);
  entry->SetAsString(text);
  entry->SetComment(comment);
  list.Add(std::move(entry));
}

// Positions matter to the tests: entry 1 is the inverted range with the comment "desks", and entry
// 2 is the reference to group 12. A new entry belongs at the end, and the expected count of 4 has
// to change with it.
void FillGroup(TCommonGroupItem& group) {
  group.SetID(7);
  group.SetName("Office");
  group.SetCleanup(true);
  AddEntry(group.Items(), TRuleAddrType::atSingleIPv4, "10.0.0.1", "printer");
  AddEntry(group.Items(), TRuleAddrType::atRangeIPv4, "10.0.1.1,10.0.1.99", "desks", true);
  AddEntry(group.Items(), TRuleAddrType::atGroup, "12", "");
  AddEntry(group.Items(), TRuleAddrType::atSingleHW, "001122AABBCC", "laptop");
}

TEST(GroupRecord, RoundTripAndDocumentShape) {
  TCommonGroupItem group, copy;
  FillGroup(group);
  ExpectRoundTrip(group, copy);
  // Stops the test on a wrong count, because the next lines index into the list.
  ASSERT_EQ(copy.Items().Count(), 4);
  EXPECT_EQ(copy.Items()[1]->Comment(), "desks");
  EXPECT_TRUE(copy.Items()[1]->Inverted());

  std::string stream = WriteItem(group);
  EXPECT_EQ(ChildNames(stream, {"item"}), (std::vector<std::string>{"id", "name", "cleanup", "items"}));
  EXPECT_EQ(ChildNames(stream, {"item", "items"}), (std::vector<std::string>(4, "item")));
  // Looks into the first entry alone, as each path step enters the first child of that name.
  EXPECT_EQ(ChildNames(stream, {"item", "items", "item"}),
            (std::vector<std::string>{"inverted", "addrtype", "asstring", "comment"}));
}

TEST(GroupRecord, AssignCopiesValuesButKeepsEntries) {
  TCommonGroupItem source, dest;
  FillGroup(source);
  // The destination has one entry of its own. After Assign() it must still be the only one: the
  // source's four entries neither replace it nor join it.
  AddEntry(dest.Items(), TRuleAddrType::atSingleIPv4, "192.168.1.1", "mine");
  dest.Assign(source);
  EXPECT_EQ(dest.ID(), 7u);
  EXPECT_EQ(dest.Name(), "Office");
  EXPECT_TRUE(dest.Cleanup());
  ASSERT_EQ(dest.Items().Count(), 1);
  EXPECT_EQ(dest.Items()[0]->Comment(), "mine");
}

TEST(GroupRecord, IndexOfGroupFindsReferencesOnly) {
  TCommonGroupItem group;
  FillGroup(group);
  AddEntry(group.Items(), TRuleAddrType::atGroup, "3", "");
  // The result is a position in the list, not an ID. Group 12 sits at position 2 and the appended
  // group 3 at position 4; 7 is the group's own ID, which no entry refers to, so the answer is -1.
  EXPECT_EQ(group.Items().IndexOfGroup(12), 2);
  EXPECT_EQ(group.Items().IndexOfGroup(3), 4);
  EXPECT_EQ(group.Items().IndexOfGroup(7), -1);
  // An address entry whose text happens to be a group ID is no reference.
  AddEntry(group.Items(), TRuleAddrType::atDomainName, "99", "");
  EXPECT_EQ(group.Items().IndexOfGroup(99), -1);
}

// ---- schedules ----

TEST(ScheduleRecord, DayTexts) {
  TCommonScheduleItem schedule;
  // A new schedule has every hour of all seven days switched off.
  for (int day = 1; day <= 7; ++day) EXPECT_EQ(schedule.GetDay(day), std::string(24, '0'));

  struct TCase {
    const char* Text;
    const char* Expected;
  };
  // In these texts a character other than '0' switches its hour on, so "x" and letters read back
  // as "1".
  const TCase cases[] = {
      {"111111111111111111111111", "111111111111111111111111"},
      {"x00000000000000000000000", "100000000000000000000000"},
      {"000000001111111111000000", "000000001111111111000000"},
      {"0a0b0c0d0e0f0g0h0i0j0k0l", "010101010101010101010101"},
  };
  for (const auto& c : cases) {
    schedule.SetDay(2, c.Text);
    EXPECT_EQ(schedule.GetDay(2), c.Expected) << c.Text;
  }
  // Character n of the text is hour n. Eight zeros cover hours 0 to 7 and ten ones cover 8 to 17,
  // so hours 7 and 18 are the nearest inactive ones.
  schedule.SetDay(1, "000000001111111111000000");
  EXPECT_FALSE(schedule.IsHourActive(1, 7));
  EXPECT_TRUE(schedule.IsHourActive(1, 8));
  EXPECT_TRUE(schedule.IsHourActive(1, 17));
  EXPECT_FALSE(schedule.IsHourActive(1, 18));
}

TEST(ScheduleRecord, DayTextOfWrongLengthIsRejected) {
  TCommonScheduleItem schedule;
  // A valid day is stored first, so the loop can show that a refused text leaves the old hours
  // untouched.
  schedule.SetDay(3, "000000001111111111000000");
  for (const std::string& text :
       std::vector<std::string>{"", "0", std::string(23, '1'), std::string(25, '1'), std::string(1000, '1')}) {
    EXPECT_THROW(schedule.SetDay(3, text), General::EConvertError) << text.size();
    EXPECT_EQ(schedule.GetDay(3), "000000001111111111000000");
  }
  // Days run from 1 to 7. A day outside that range raises a different exception from a text of the
  // wrong length, even when the text itself is valid.
  EXPECT_THROW(schedule.GetDay(0), General::EArgumentOutOfRange);
  EXPECT_THROW(schedule.SetDay(8, std::string(24, '1')), General::EArgumentOutOfRange);
}

TEST(ScheduleRecord, RoundTrip) {
  TCommonScheduleItem schedule, copy;
  schedule.SetID(3);
  schedule.SetName("Work hours");
  schedule.SetActive(true);
  for (int day = 1; day <= 5; ++day) schedule.SetDay(day, "000000001111111111000000");
  // Replaces the Monday hours set by the loop. Day 1 is then found as "mon" in the document, which
  // ties day numbers to element names.
  schedule.SetDay(1, std::string(24, '1'));
  ExpectRoundTrip(schedule, copy);
  std::string stream = WriteItem(schedule);
  EXPECT_EQ(ChildNames(stream, {"item"}),
            (std::vector<std::string>{"id", "name", "active", "mon", "tue", "wed", "thu", "fri", "sat", "sun"}));
  EXPECT_NE(stream.find("<mon>111111111111111111111111</mon>"), std::string::npos);

  TCommonScheduleItem bad;
  // Sunday was never set, so its 24 zeros are there to be replaced. The length rule must hold
  // while loading too, not just in a direct SetDay() call.
  EXPECT_THROW(ReadItem(Replace(stream, "<sun>000000000000000000000000</sun>", "<sun>0101</sun>"), bad),
               General::EConvertError);
}

// ---- adapters and bridges ----

TEST(AdapterRecord, HardwareAddressText) {
  struct TCase {
    const char* Text;
    const char* Expected;
  };
  // Colons, dashes and plain digits are accepted in either case and read back as twelve upper-case
  // digits. Text that is not a full address gives all zeros, not an exception.
  const TCase cases[] = {
      {"00:11:22:aa:bb:cc", "001122AABBCC"},
      {"00-11-22-AA-BB-CC", "001122AABBCC"},
      {"001122aabbcc", "001122AABBCC"},
      {"00:11:22:aa:bb", "000000000000"},
      {"nonsense", "000000000000"},
      {"", "000000000000"},
  };
  // One adapter serves all cases, so a malformed text must wipe the address set by the case before
  // it.
  TCommonAdapterItem adapter;
  for (const auto& c : cases) {
    adapter.SetHWString(c.Text);
    EXPECT_EQ(adapter.HWString(), c.Expected) << c.Text;
  }
}

TEST(AdapterRecord, RoundTrip) {
  TCommonAdapterItem adapter, copy;
  // This ID, the medium and the handle lie above the largest signed value of their width, and the
  // MTU is the largest unsigned 16-bit number.
  adapter.SetID(0xDEADBEEF);
  adapter.SetName("eth0");
  adapter.SetMTU(65535);
  adapter.SetMedium(4000000000u);
  adapter.SetHandle(UINT64_MAX - 5);
  adapter.SetHWString("00:11:22:aa:bb:cc");
  ExpectRoundTrip(adapter, copy);
  EXPECT_EQ(copy.HWAddr(), adapter.HWAddr());
  EXPECT_EQ(copy.MTU(), 65535);
  EXPECT_EQ(ChildNames(WriteItem(adapter), {"item"}),
            (std::vector<std::string>{"id", "name", "mtu", "medium", "handle", "hwstring"}));

  TCommonBridgeItem bridge, bridgeCopy;
  bridge.SetID(2);
  bridge.SetName("lan-wan");
  // The top bit is set here as well, so an adapter ID above the signed 32-bit range must survive
  // the trip.
  bridge.SetSrcAdapterID(0x80000001u);
  bridge.SetDstAdapterID(17);
  ExpectRoundTrip(bridge, bridgeCopy);
  EXPECT_EQ(bridgeCopy.SrcAdapterID(), 0x80000001u);
}

// ---- mappings and notifications ----

TEST(MappingRecord, RoundTripAndEnumerationBounds) {
  TCommonMappingItem mapping, copy;
  mapping.SetID(4);
  mapping.SetName("captive");
  mapping.SetMappingType(TMappingType::mtRedirectURL);
  mapping.SetLocalPort(8080);
  // The ampersand and angle brackets are markup in XML, so they must be escaped on writing and
  // restored on reading.
  mapping.SetRedirectURL("http://portal.example/?a=1&b=<2>");
  ExpectRoundTrip(mapping, copy);
  EXPECT_EQ(copy.MappingType(), TMappingType::mtRedirectURL);

  std::string stream = WriteItem(mapping);
  // The stored value 1 is the highest one accepted: 2 already fails, as do a negative number and
  // 255.
  for (const char* bad : {"2", "-1", "255"}) {
    TCommonMappingItem target;
    EXPECT_THROW(ReadItem(Replace(stream, "<mappingtype>1</mappingtype>",
                                  std::string("<mappingtype>") + bad + "</mappingtype>"),
                          target),
                 General::EConvertError)
        << bad;
  }
}

TEST(NotificationRecord, RoundTripAndEnumerationBounds) {
  TCommonNotificationItem item, copy;
  item.SetID(9);
  item.SetName("over quota");
  item.SetNotificationType(TNotificationType::ntBoostAdded);
  item.SetSubject("Quota");
  // XML readers turn a literal CR LF pair into a single LF, so getting both characters back shows
  // that the carriage return survives the document.
  item.SetBodyText("Line 1\r\nLine 2 {RULE_NAME}");
  ExpectRoundTrip(item, copy);
  EXPECT_EQ(copy.BodyText(), "Line 1\r\nLine 2 {RULE_NAME}");

  TCommonNotificationItem target;
  // The item's type is stored as 3, the last valid value, so 4 is the nearest one to be refused.
  EXPECT_THROW(ReadItem(Replace(WriteItem(item), "<notificationtype>3<", "<notificationtype>4<"), target),
               General::EConvertError);
}

// ---- usage rows and web files ----

TEST(UsageRecords, ElementOrderAndRoundTrip) {
  TCommonUsageUngroupedItem row, rowCopy;
  row.SetRecvBytes(UINT64_MAX);
  row.SetSendBytes(12345);
  row.SetStreamID(77);
  row.SetDay(EncodeDate(2024, 2, 29));
  ExpectRoundTrip(row, rowCopy);
  // The order of elements is part of the check: the byte counts shared with the grouped row come
  // first, then the stream and the day.
  EXPECT_EQ(ChildNames(WriteItem(row), {"item"}),
            (std::vector<std::string>{"recvbytes", "sendbytes", "streamid", "day"}));
  // A date property is written without a time part.
  EXPECT_NE(WriteItem(row).find("<day>2024-02-29</day>"), std::string::npos);

  TCommonUsageGroupedItem day, dayCopy;
  day.SetRecvBytes(1);
  day.SetSendBytes(2);
  day.SetDay(EncodeDate(2023, 12, 31));
  ExpectRoundTrip(day, dayCopy);
  EXPECT_EQ(ChildNames(WriteItem(day), {"item"}), (std::vector<std::string>{"recvbytes", "sendbytes", "day"}));
  EXPECT_EQ(day.GetTotalBytes(), 3u);
}

TEST(WebFileRecord, BytesRoundTrip) {
  TCommonWebFileItem empty, emptyCopy;
  empty.SetName("logo.png");
  std::string stream = WriteItem(empty);
  EXPECT_EQ(ChildNames(stream, {"item"}), (std::vector<std::string>{"id", "name", "bytes"}));
  // The target already holds three bytes, so an empty element must clear them; leaving the field
  // alone would not be enough.
  emptyCopy.SetBytes({1, 2, 3});
  ReadItem(stream, emptyCopy);
  EXPECT_TRUE(emptyCopy.Bytes().empty());

  TCommonWebFileItem file, copy;
  file.SetID(1);
  file.SetName("style.css");
  TBytes bytes(300);
  // The cast keeps the low eight bits, so i = 37 gives 259 - 256 = 3. Because 7 is odd, the first
  // 256 entries take every byte value once.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  file.SetBytes(bytes);
  ExpectRoundTrip(file, copy);
  EXPECT_EQ(copy.Bytes(), bytes);
}

// ---- quotas and boosts ----

void FillQuota(TCommonQuotaItem& quota) {
  // Rates and thresholds take their text as "in:out", and "Blocked" reads back as -1. The period
  // is written as 5 and the count method as 1; the rejection test searches the document for
  // exactly these numbers, so a change here must be made there too.
  quota.SetID(5);
  quota.SetName("Daily 1 GB");
  quota.InitialRate().SetAsString("1000:500");
  quota.ReducedRate().SetAsString("Blocked");
  quota.SetSmoothDrop(true);
  quota.Threshold().SetAsString("1024:512");
  quota.SetPeriod(TQuotaPeriod::qpPerMin);
  quota.SetHours(6);
  quota.SetMinutes(15);
  quota.SetWeekBeginsOn(3);
  quota.SetMonthBeginsOn(31);
  quota.SetCountMethod(TQuotaCountMethod::qcSum);
}

TEST(QuotaRecord, RoundTripAndAssign) {
  TTestQuota quota, copy, assigned;
  FillQuota(quota);
  ExpectRoundTrip(quota, copy);
  EXPECT_EQ(copy.ReducedRate().In(), -1);
  EXPECT_EQ(copy.Threshold().Out(), 512);
  EXPECT_EQ(ChildNames(WriteItem(quota), {"item"}),
            (std::vector<std::string>{"id", "name", "initialrate", "reducedrate", "smoothdrop", "threshold", "period",
                                      "hours", "minutes", "weekbeginson", "monthbeginson", "countmethod"}));

  assigned.Assign(quota);
  // Nested rates and the threshold are copied along with the plain values, so the full dumps must
  // agree.
  EXPECT_EQ(Dump(assigned), Dump(quota));
}

TEST(QuotaRecord, PeriodOutsideItsTypeIsRejected) {
  TTestQuota quota;
  FillQuota(quota);
  std::string stream = WriteItem(quota);
  // The stored 5 is the highest valid period, so 6 is the first to fail; the count method already
  // ends at 1.
  for (const char* bad : {"6", "-1", "100"}) {
    TTestQuota target;
    EXPECT_THROW(ReadItem(Replace(stream, "<period>5</period>", std::string("<period>") + bad + "</period>"), target),
                 General::EConvertError)
        << bad;
  }
  TTestQuota target;
  EXPECT_THROW(ReadItem(Replace(stream, "<countmethod>1<", "<countmethod>2<"), target), General::EConvertError);
}

TEST(QuotaRecords, BoostAndStreamUsageRoundTrip) {
  TQuotaBoostItem boost, boostCopy;
  boost.SetEffective(EncodeDateTime(2024, 3, 5, 13, 5, 9));
  boost.Threshold().SetAsString("100:50");
  boost.SetComment("exam week");
  boost.SetActive(true);
  ExpectRoundTrip(boost, boostCopy);
  EXPECT_NE(WriteItem(boost).find("<effective>2024-03-05T13:05:09</effective>"), std::string::npos);

  TCommonQuotaStreamUsageItem usage, usageCopy;
  usage.SetID(11);
  // Needs more than 32 bits, so a sum or a conversion cut to 32 bits would lose it completely.
  usage.SetRecvBytes(1ull << 40);
  usage.SetSendBytes(3);
  usage.SetUsedValue(0.25);
  usage.RateValue().SetAsString("Suspended");
  ExpectRoundTrip(usage, usageCopy);
  // 0.25 has an exact binary form, so a plain comparison is enough.
  EXPECT_EQ(usageCopy.UsedValue(), 0.25);
  EXPECT_EQ(usage.GetTotalBytes(), (1ull << 40) + 3);
}

TEST(QuotaRecords, BoostListRoundTrip) {
  TQuotaBoostList list, copy;
  for (int i = 1; i <= 3; ++i) {
    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->Threshold().SetIn(i * 10);
    boost->Threshold().SetOut(i);
    boost->SetComment("boost " + std::to_string(i));
    list.Add(std::move(boost));
  }
  std::string stream;
  {
    // The inner block ends the writer's life before a reader opens the same stream.
    TXMLWriter writer(stream);
    list.SaveToXML(writer, "items");
    writer.Save();
  }
  TXMLReader reader(stream);
  reader.Load();
  copy.LoadFromXML(reader, "items");
  ASSERT_EQ(copy.Count(), 3);
  // Items are compared pairwise by dump, since the copy holds objects of its own; the count was
  // checked first, so the indexes are valid.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Dump(*copy[i]), Dump(*list[i]));
}

// ---- settings ----

void FillSettings(TCommonSettings& settings) {
  // Sets values that can be told apart from those of a new object. The document tests search for
  // the numbers these settings produce, such as 6 for the record keeping and 4 for the size
  // format, so both sides must change together.
  settings.SetWeekBeginsOn(7);
  settings.SetMonthBeginsOn(31);
  settings.SetRateDisplay(TRateDisplay::rdBitsPerSec);
  settings.SetRateFormat(TValueFormat::vfMega);
  settings.SetSizeFormat(TValueFormat::vfTera);
  settings.SetSimpleData(true);
  settings.SetFilterUsed(true);
  settings.FilterList().AddUnique("10.0.0.0-10.255.255.255");
  settings.FilterList().AddUnique("fe80::-febf::ffff");
  settings.SetUserPassword("secret & <more>");
  // A negative size checks that this property is written and read as a signed number.
  settings.SetMaxQueueSize(-5);
  settings.SetDontQueueACK(true);
  settings.SetFloodThreshold(100);
  settings.SetFloodPadding(64);
  settings.SetDPIOffString("7,35,247");
  settings.SetEnableWebInfo(true);
  settings.SetWebInfoPortNo(65535);
  settings.WebPageHeader() = {"<html>", "", "  <body>"};
  settings.WebPageFooter() = {"</body></html>"};
  settings.WebPageUsage() = {"{{#rule}}", "{{name}}", "{{/rule}}"};
  settings.SetDBKeepRecords(TDBKeepRecords::krOneDay);
  settings.Email().SetEnabled(true);
  // Server and port share one text; GetServerPort() takes 587 from the part after the colon.
  settings.Email().SetServName("mail.example:587");
  settings.Email().SetFromAddr("shaper@example.org");
  settings.Email().SetFromName("Shaper");
  settings.Email().SetAuthType(TEmailSettings::TAuthType::atSASL);
  settings.Email().SetAuthUser("user");
  settings.Email().SetAuthPass("pass");
  settings.Email().SetConnType(TEmailSettings::TConnType::ctStartTLS);
  settings.SetRecvLabel("Download");
  settings.SetSendLabel("Upload");
  settings.SetLimitedPassword("limited");
  // Each member of the set occupies one bit. These two give 4096 + 1 = 4097, the number the
  // document test looks for.
  settings.SetLimitedEnabledSet(LimitedEnabledBit(TLimitedEnabled::leRuleAdd) |
                                LimitedEnabledBit(TLimitedEnabled::leViewEventLog));
  settings.SetRunTimeDBPath("/var/lib/db");
  settings.SetRunTimeDBSize(1ull << 33);
  settings.SetVersionString("1.2.3 build 4");
}

TEST(SettingsRecord, RoundTrip) {
  TCommonSettings settings, copy;
  FillSettings(settings);
  ExpectRoundTrip(settings, copy);
  EXPECT_EQ(copy.FilterList().Count(), 2);
  EXPECT_EQ(copy.WebPageHeader(), settings.WebPageHeader());
  EXPECT_EQ(copy.GetDPIOffString(), "7,35,247");
  EXPECT_EQ(copy.Email().GetServerPort(), 587);

  std::string stream = WriteItem(settings);
  EXPECT_NE(stream.find("<limitedenabledset>4097</limitedenabledset>"), std::string::npos);
  // Entries are named after their list without its last letter: "filterlist" holds "filterlis"
  // just as "items" holds "item". Two filters give two such elements.
  EXPECT_EQ(ChildNames(stream, {"item", "filterlist"}), (std::vector<std::string>(2, "filterlis")));
  // Fixes the complete element order, so a property that is added, renamed or moved in the
  // settings must be changed here as well.
  EXPECT_EQ(ChildNames(stream, {"item"}),
            (std::vector<std::string>{"weekbeginson", "monthbeginson", "ratedisplay", "rateformat", "sizeformat",
                                      "simpledata", "filterused", "filterlist", "userpassword", "maxqueuesize",
                                      "dontqueueack", "floodthreshold", "floodpadding", "dpioffstring",
                                      "enablewebinfo", "webinfoportno", "webpageheader", "webpagefooter",
                                      "webpageusage", "dbkeeprecords", "email", "recvlabel", "sendlabel",
                                      "limitedpassword", "limitedenabledset", "runtimedbpath", "runtimedbsize",
                                      "versionstring"}));
}

TEST(SettingsRecord, AssignKeepsListsAndStringLists) {
  TCommonSettings source, dest;
  FillSettings(source);
  // The destination gets its own filter and footer, which must still be there after Assign(). The
  // nested email record, by contrast, takes the source's values.
  dest.FilterList().AddUnique("192.168.0.0-192.168.255.255");
  dest.WebPageFooter() = {"mine"};
  dest.Assign(source);
  EXPECT_EQ(dest.Email().ServName(), "mail.example:587");
  EXPECT_EQ(dest.Email().AuthType(), TEmailSettings::TAuthType::atSASL);
  EXPECT_EQ(dest.GetDPIOffString(), "7,35,247");
  EXPECT_EQ(dest.MaxQueueSize(), -5);
  EXPECT_EQ(dest.GetVersionString(), "1.2.3 build 4");
  ASSERT_EQ(dest.FilterList().Count(), 1);
  EXPECT_EQ(dest.FilterList()[0]->GetAsString(), "192.168.0.0-192.168.255.255");
  EXPECT_EQ(dest.WebPageFooter(), (TStringList{"mine"}));
  // The source has header lines, but string lists are not copied, so the destination's header
  // stays empty.
  EXPECT_TRUE(dest.WebPageHeader().empty());
}

TEST(SettingsRecord, EnumerationsOutsideTheirTypeAreRejected) {
  TCommonSettings settings;
  FillSettings(settings);
  std::string stream = WriteItem(settings);
  // Each pair starts from a value stored by FillSettings() and moves it just outside the valid
  // range. The closing "<" makes the search match the whole number, so 1 cannot match the start of
  // 10.
  const std::pair<const char*, const char*> cases[] = {
      {"<dbkeeprecords>6<", "<dbkeeprecords>7<"},
      {"<ratedisplay>1<", "<ratedisplay>2<"},
      {"<sizeformat>4<", "<sizeformat>5<"},
      {"<authtype>2<", "<authtype>3<"},
      {"<conntype>1<", "<conntype>-1<"},
  };
  for (const auto& [from, to] : cases) {
    TCommonSettings target;
    EXPECT_THROW(ReadItem(Replace(stream, from, to), target), General::EConvertError) << to;
  }
}

}  // namespace
