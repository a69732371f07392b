// The usage reports over a running engine: rows of DAY_USAGE written behind the engine's back, and
// bytes the engine counted but has not flushed yet.
#include "service/UsageReports.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Rule.h"
#include "common/Streaming.h"
#include "core/Lock.h"
#include "engine/Rules.h"
#include "engine/ThreadContext.h"
#include "service/StateCommands.h"
#include "support/FrameBuilder.h"
#include "support/RawDB.h"
#include "support/RunningEngine.h"

namespace {

using Common::TXMLCommand;
using Core::TCoreUsageSelection;

// A report row as text: [stream|]day|received|sent.
template <class TList>
std::vector<std::string> Texts(const TList& list) {
  std::vector<std::string> rows;
  for (const auto& item : list) {
    std::string row;
    // Rows of the ungrouped list derive from TCommonStreamUsageBytes and get the stream ID in
    // front. The test is made at compile time, so this branch is dropped for a row type without
    // that base, which then need not have StreamID().
    if constexpr (std::is_base_of_v<Common::TCommonStreamUsageBytes, std::decay_t<decltype(*item)>>)
      row = std::to_string(item->StreamID()) + "|";
    rows.push_back(row + Common::DateToXML(item->Day()) + "|" + std::to_string(item->RecvBytes()) + "|" +
                   std::to_string(item->SendBytes()));
  }
  return rows;
}

class UsageReportsTest : public testing::Test {
protected:
  void SetUp() override {
    Engine.Add(Core::AddStateCommands);
    for (const char* name : {"a", "b"}) {
      auto rule = std::make_unique<Core::TCoreRuleItem>();
      rule->SetName(name);
      rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
      // Rules[0] is the ID of rule a and Rules[1] that of rule b; the tests refer to the rules by
      // these positions.
      Rules.push_back(Engine->Rules().AddObject(std::move(rule))->ID());
    }
    // Streams 11 and 12 of rule a, 21 of rule b; rows written out of order, sums beyond 32 bits.
    TestSupport::RawDB raw(Engine.Data().DatabaseFileName());
    // The stream IDs are fixed by hand because the DAY_USAGE rows below and the expected texts
    // name them.
    raw.Exec("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (11, " + std::to_string(Rules[0]) +
             ", 0, '10.0.0.11'), (12, " + std::to_string(Rules[0]) + ", 0, '10.0.0.12'), (21, " +
             std::to_string(Rules[1]) + ", 0, '10.0.0.21')");
    // Each 3000000000 still fits an unsigned 32-bit number (at most 4294967295), but two of them
    // do not. Grouped over all rules, 1 March gives 3000000000 + 3000000000 + 1 = 6000000001
    // received and 1 + 2 + 1 = 4 sent.
    raw.Exec(
        "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES "
        "(21, '2024-03-02', 7, 8), (12, '2024-03-01', 3000000000, 1), (11, '2024-03-02', 5, 6), "
        "(11, '2024-03-01', 3000000000, 2), (21, '2024-03-01', 1, 1)");
  }

  // Runs one report straight on the engine, without a command. A rule or stream of 0 leaves that
  // filter open, and the day counts only with useDay; it is a day of March 2024, the month of all
  // stored rows.
  template <class TList>
  std::vector<std::string> Query(uint32_t rule, uint32_t stream, bool useDay, int day) {
    TList list;
    TCoreUsageSelection selection;
    selection.RuleID = rule;
    selection.StreamID = stream;
    selection.UseDay = useDay;
    if (useDay) selection.Day = General::EncodeDate(2024, 3, day);
    list.Query(Engine.Engine(), selection);
    return Texts(list);
  }

  TestSupport::RunningEngine Engine{"pw-usage"};
  std::vector<uint32_t> Rules;
};

TEST_F(UsageReportsTest, ReportsSelectByRuleStreamAndDayInDayOrder) {
  struct Case {
    const char* Name;
    int Rule;  // index into Rules, -1 for every rule
    uint32_t Stream;
    int Day;  // 0: every day
    std::vector<std::string> Grouped, Ungrouped;
  };
  // Grouped rows add up the streams of a day; ungrouped rows keep them apart, by day first and
  // then by stream ID. The INSERT names stream 21 first, so a report in storage order would fail
  // here.
  const Case cases[] = {
      {"every rule, every day", -1, 0, 0,
       {"2024-03-01|6000000001|4", "2024-03-02|12|14"},
       {"11|2024-03-01|3000000000|2", "12|2024-03-01|3000000000|1", "21|2024-03-01|1|1", "11|2024-03-02|5|6",
        "21|2024-03-02|7|8"}},
      {"one rule, every day", 0, 0, 0,
       {"2024-03-01|6000000000|3", "2024-03-02|5|6"},
       {"11|2024-03-01|3000000000|2", "12|2024-03-01|3000000000|1", "11|2024-03-02|5|6"}},
      {"one rule, one day", 1, 0, 2, {"2024-03-02|7|8"}, {"21|2024-03-02|7|8"}},
      {"every rule, one day", -1, 0, 1, {"2024-03-01|6000000001|4"},
       {"11|2024-03-01|3000000000|2", "12|2024-03-01|3000000000|1", "21|2024-03-01|1|1"}},
      {"a day without traffic", 0, 0, 9, {}, {}},
      {"a rule without streams", 2, 0, 0, {}, {}},
      {"one stream of its rule", 0, 11, 0, {"2024-03-01|3000000000|2", "2024-03-02|5|6"},
       {"11|2024-03-01|3000000000|2", "11|2024-03-02|5|6"}},
      {"a stream of another rule", 1, 11, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Index 2 becomes 4242, an ID meant to match no rule, and a negative index becomes 0, which
    // selects every rule.
    const uint32_t rule = c.Rule < 0 ? 0 : c.Rule < 2 ? Rules[size_t(c.Rule)] : 4242;
    // Day 0 turns the day filter off, so it never reaches EncodeDate as a day number.
    EXPECT_EQ(Query<Core::TCoreUsageGroupedList>(rule, c.Stream, c.Day != 0, c.Day), c.Grouped);
    EXPECT_EQ(Query<Core::TCoreUsageUngroupedList>(rule, c.Stream, c.Day != 0, c.Day), c.Ungrouped);
  }
}

// Today's row holds what the engine counted a moment ago, without waiting for the flush job; a
// stream whose rule is deleted takes its usage out of every report.
TEST_F(UsageReportsTest, TodayIncludesBytesJustCountedAndDeletedRulesLeaveNoRows) {
  Core::TPacketThreadContext thread(Engine.Engine());
  TestSupport::FrameBuilder builder;
  builder.Macs({2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 0xA}).IPv4("192.168.1.10", "203.0.113.5").Tcp(40000, 443);
  Core::TParsedFrame frame{};
  Core::ParseFrame(frame, TestSupport::ToBuffer(builder.Build(), Platform::DirectionReceived));
  {
    // The rule list stays locked while the stream is looked up and counted on. The block ends
    // before the command runs, so the guard is released by then.
    Core::TLockGuard<Core::TCoreRuleList> guard(Engine->Rules());
    Core::TCoreRuleStreamItem* stream = Engine->Rules().GetByID(Rules[1])->GetStream(thread, frame);
    // These counts are never flushed by the test. The rows from SetUp belong to March 2024, so a
    // report for today shows exactly 1500 and 40 only if it adds the counters in memory.
    stream->CountRecv(1500);
    stream->CountSend(40);
  }
  const General::TDate today = General::DateOf(General::Now());
  // The same selection as in Query, but sent as a command: "limit" switches the day filter on and
  // "day" carries the date.
  auto reply = Engine.Run(TXMLCommand::XmlGetUsageGrouped, [&](Common::TCMDWriter& w) {
    w.WriteCardinal("id", Rules[1]);
    w.WriteBoolean("limit", true);
    w.WriteDate("day", today);
  });
  // The rows are read from the reply only if the command succeeded; otherwise its message is
  // printed and the test stops here.
  ASSERT_TRUE(reply.Status) << reply.Message;
  Core::TCoreUsageGroupedList list;
  list.LoadFromXML(reply.Reader(), "items");
  EXPECT_EQ(Texts(list), std::vector<std::string>{Common::DateToXML(today) + "|1500|40"});

  // Streams 11 and 12 go with rule a. Of the three rows that 1 March had, only the one of stream
  // 21 is left.
  Engine->Rules().DeleteObject(Rules[0]);
  EXPECT_EQ(Query<Core::TCoreUsageUngroupedList>(0, 0, true, 1), std::vector<std::string>{"21|2024-03-01|1|1"});
}

}  // namespace
