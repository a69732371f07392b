// The rule usage window's logic: the streams kept by ID across refreshes (and a selection with
// them), a day's stream rows and the day sums they make, their order, the chart's series, the
// timer's refresh and its failure, the reset choice, boost totals of active boosts only, the
// rights of limited logins and the export; against a real engine whose streams, usage rows and
// boosts are seeded in its database.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QBuffer>
#include <QItemSelectionModel>
#include <QSignalSpy>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/Quota.h"
#include "common/Rule.h"
#include "console/Ctrl.h"
#include "console/ReportTable.h"
#include "console/ReportingCSV.h"
#include "console/RuleTreeModel.h"
#include "console/RuleUsage.h"
#include "general/IPUtil.h"
#include "general/SysUtils.h"
#include "support/EngineProcess.h"
#include "support/Eventually.h"
#include "support/RecordingSink.h"
#include "support/WrittenBehind.h"

namespace {

using Common::TXMLCommand;
using GUI::TCtrl;
using GUI::TGUIRuleStreamItem;
using GUI::TGUIRuleStreamList;
using GUI::TRuleUsage;
using GUI::TUsageDaysModel;
using GUI::TUsageStreamsModel;

// The ID is set explicitly because the models match, select and break ties by it. The byte counts
// default to zero for tests that need only an ID and an address.
std::unique_ptr<TGUIRuleStreamItem> Stream(uint32_t id, const char* addr, uint64_t recv = 0, uint64_t send = 0) {
  auto stream = std::make_unique<TGUIRuleStreamItem>(General::TIPAddr::Create(addr));
  stream->SetID(id);
  stream->SetRecvBytes(recv);
  stream->SetSendBytes(send);
  return stream;
}

// Builds one stream's usage on one day, the kind of row a day is opened with. Its stream ID need
// not belong to a known stream, and several tests rely on that.
std::unique_ptr<GUI::TGUIUsageUngroupedItem> DayRow(uint32_t stream, General::TDate day, uint64_t recv, uint64_t send) {
  auto row = std::make_unique<GUI::TGUIUsageUngroupedItem>();
  row->SetStreamID(stream);
  row->SetDay(day);
  row->SetRecvBytes(recv);
  row->SetSendBytes(send);
  return row;
}

// Adds a day as the engine lists it, with sums already made. The list takes ownership of the row.
void AddDay(GUI::TGUIUsageGroupedList& days, General::TDate day, uint64_t recv, uint64_t send) {
  auto row = std::make_unique<GUI::TGUIUsageGroupedItem>();
  row->SetDay(day);
  row->SetRecvBytes(recv);
  row->SetSendBytes(send);
  days.Add(std::move(row));
}

// Reads the raw count through UsageValueRole instead of the display text, so the expectations do
// not depend on how volumes are formatted.
uint64_t Bytes(const QModelIndex& index) { return index.data(GUI::UsageValueRole).toULongLong(); }

// ---- streams ----

TEST(UsageStreams, RefreshKeepsRowsAndSelectionByStreamIDAndSignalsOnlyChangedCells) {
  TCtrl ctrl;
  TUsageStreamsModel model(ctrl);
  // The tester follows the model's signals and aborts the test if row counts, parents or insert
  // and remove notices contradict each other, so each Update is checked beyond the expectations
  // below.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  GUI::TUsageStreamsSortProxy proxy;
  proxy.setSourceModel(&model);
  // Sorted by received bytes the first load shows 12 (300), 13 (200), 11 (100), which differs from
  // the order of insertion.
  proxy.sort(TUsageStreamsModel::colRecv, Qt::DescendingOrder);
  // The selection sits on the proxy, as it would in a view. It survives a refresh only if rows are
  // inserted, removed and changed one by one, since a model reset clears it.
  QItemSelectionModel selection(&proxy);

  TGUIRuleStreamList first;
  first.Add(Stream(11, "10.0.0.11", 100));
  first.Add(Stream(12, "10.0.0.12", 300));
  first.Add(Stream(13, "10.0.0.13", 200));
  model.Update(first);
  ASSERT_EQ(proxy.rowCount(), 3);
  EXPECT_EQ(proxy.index(0, 0).data(GUI::UsageStreamIDRole).toUInt(), 12u);
  selection.select(proxy.index(2, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);  // 11

  // The spies are made after the first Update, so they count only the signals of the second.
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  // 13 is gone, 14 is new, 11 now has the most bytes and 12 is unchanged.
  TGUIRuleStreamList second;
  // The second list has its streams in another order, so matching old and new rows by position
  // instead of by ID would fail here.
  second.Add(Stream(14, "10.0.0.14", 50));
  second.Add(Stream(12, "10.0.0.12", 300));
  second.Add(Stream(11, "10.0.0.11", 900));
  model.Update(second);
  EXPECT_EQ(resets.count(), 0);
  // Only stream 11's received bytes differ (100 to 900). Stream 12 is equal and must stay silent,
  // while 13 and 14 are a removal and an insertion, not changed data.
  ASSERT_EQ(changes.count(), 1);
  // The first two signal arguments are the top left and bottom right of the changed range. Both
  // must name the received column, so the range is a single cell.
  EXPECT_EQ(changes[0][0].toModelIndex().row(), model.RowOf(11));
  EXPECT_EQ(changes[0][0].toModelIndex().column(), TUsageStreamsModel::colRecv);
  EXPECT_EQ(changes[0][1].toModelIndex().column(), TUsageStreamsModel::colRecv);
  // RowOf answers -1 for an ID the model does not hold.
  EXPECT_EQ(model.RowOf(13), -1);
  ASSERT_EQ(proxy.rowCount(), 3);
  EXPECT_EQ(proxy.index(0, 0).data(GUI::UsageStreamIDRole).toUInt(), 11u);
  // Stream 11 was selected at proxy row 2 and has moved to row 0. The selection must have moved
  // with it and must not have picked up the stream now at the old position.
  const QModelIndexList selected = selection.selectedRows();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected[0].data(GUI::UsageStreamIDRole).toUInt(), 11u);
}

TEST(UsageStreams, EqualValuesSortByStreamIDAndAddressesByTheirOrder) {
  TCtrl ctrl;
  TUsageStreamsModel model(ctrl);
  GUI::TUsageStreamsSortProxy proxy;
  proxy.setSourceModel(&model);
  TGUIRuleStreamList streams;
  // All three have 5 bytes received, so only the tie-break can order them. They are added as 30,
  // 10, 20 so that the order of insertion cannot pass for the order of IDs.
  streams.Add(Stream(30, "10.0.0.9", 5));
  streams.Add(Stream(10, "10.0.0.10", 5));
  streams.Add(Stream(20, "10.0.0.2", 5));
  model.Update(streams);
  // Reads the stream IDs from top to bottom as the proxy shows them at the time of the call.
  auto ids = [&] {
    std::vector<uint32_t> order;
    for (int row = 0; row < proxy.rowCount(); ++row)
      order.push_back(proxy.index(row, 0).data(GUI::UsageStreamIDRole).toUInt());
    return order;
  };
  proxy.sort(TUsageStreamsModel::colRecv, Qt::AscendingOrder);
  EXPECT_EQ(ids(), (std::vector<uint32_t>{10, 20, 30}));
  // By address as numbers, not as text ("10.0.0.10" after "10.0.0.9").
  proxy.sort(TUsageStreamsModel::colStream, Qt::AscendingOrder);
  // The numeric order is .2, .9, .10, which is IDs 20, 30, 10. Comparing as text would give 10,
  // 20, 30, the same as sorting by ID, so this expectation tells the address order from both.
  EXPECT_EQ(ids(), (std::vector<uint32_t>{20, 30, 10}));
}

// ---- days ----

TEST(UsageDays, AnOpenedDaySumsItsStreamRowsAndLeavesOutRowsOfAnotherDay) {
  TCtrl ctrl;
  TGUIRuleStreamList streams;
  streams.Add(Stream(1, "10.0.0.1"));
  // The stream list supplies the addresses shown for a day's rows. Stream 1 is in it and stream 2
  // is not, which is why the second child row below reads "---".
  TUsageDaysModel model(ctrl, streams);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.SetTracking(true);
  const General::TDate day = 46000;
  GUI::TGUIUsageGroupedList days;
  AddDay(days, day, 999, 999);  // the engine's sum, before the day is opened
  model.Load(days);

  GUI::TGUIUsageUngroupedList rows;
  rows.Add(DayRow(1, day, 100, 10));
  rows.Add(DayRow(2, day, 50, 5));  // a stream reset since: no longer among the streams
  // This row belongs to the next day. If it were counted, the day would show 7150 bytes received
  // instead of 150.
  rows.Add(DayRow(1, day + 1, 7000, 7000));
  // LoadDay returns how many rows it left out because their day did not match: one here, none in
  // the second call below.
  EXPECT_EQ(model.LoadDay(0, rows), 1);
  const QModelIndex dayRow = model.index(0, 0);
  ASSERT_EQ(model.rowCount(dayRow), 2);
  // The sums now come from the child rows and replace the 999 loaded before: 100 + 50 received, 10
  // + 5 sent, 165 in total. The row of the unknown stream counts too.
  EXPECT_EQ(Bytes(model.index(0, TUsageDaysModel::colRecv)), 150u);
  EXPECT_EQ(Bytes(model.index(0, TUsageDaysModel::colSend)), 15u);
  EXPECT_EQ(Bytes(model.index(0, TUsageDaysModel::colTotal)), 165u);
  EXPECT_EQ(model.index(0, TUsageDaysModel::colDate, dayRow).data().toString(), QStringLiteral("10.0.0.1"));
  EXPECT_EQ(model.index(1, TUsageDaysModel::colDate, dayRow).data().toString(), QStringLiteral("---"));
  EXPECT_EQ(Bytes(model.index(1, TUsageDaysModel::colTotal, dayRow)), 55u);

  // Opened again (a refresh of the day), its rows are replaced, not added to.
  GUI::TGUIUsageUngroupedList again;
  again.Add(DayRow(1, day, 1, 2));
  EXPECT_EQ(model.LoadDay(0, again), 0);
  EXPECT_EQ(model.rowCount(dayRow), 1);
  EXPECT_EQ(Bytes(model.index(0, TUsageDaysModel::colTotal)), 3u);
}

TEST(UsageDays, ADayOpensWhenExpandedOnlyForATrackingRuleAndAFailureKeepsItClosed) {
  TCtrl ctrl;
  TGUIRuleStreamList streams;
  TUsageDaysModel model(ctrl, streams);
  int loads = 0;
  bool fail = true;
  // The loader is called when a day is expanded. It captures the counter and the failure switch by
  // reference, so the test can change the outcome between two calls.
  model.SetDayLoader([&](General::TDate day, GUI::TGUIUsageUngroupedList& rows) {
    ++loads;
    if (fail) throw Common::ESoftException("Object for this action was not found");
    rows.Add(DayRow(1, day, 1, 1));
  });
  GUI::TGUIUsageGroupedList days;
  AddDay(days, 46000, 1, 1);
  model.Load(days);
  const QModelIndex dayRow = model.index(0, 0);
  // Tracking has not been turned on yet. The day must then report no children and nothing to
  // fetch, so a view offers nothing to expand.
  EXPECT_FALSE(model.hasChildren(dayRow));
  EXPECT_FALSE(model.canFetchMore(dayRow));

  model.SetTracking(true);
  EXPECT_TRUE(model.hasChildren(dayRow));
  ASSERT_TRUE(model.canFetchMore(dayRow));
  TestSupport::RecordingSink sink;
  // The loader's exception must not leave fetchMore, which a view calls on its own. It ends as one
  // error message in the sink.
  model.fetchMore(dayRow);
  EXPECT_EQ(loads, 1);
  ASSERT_EQ(sink.Messages.size(), 1u);
  EXPECT_EQ(sink.Messages[0].Kind, GUI::TMessageKind::mkError);
  // A failed day stays fetchable, so expanding it again tries again.
  EXPECT_TRUE(model.canFetchMore(dayRow));

  fail = false;
  model.fetchMore(dayRow);
  EXPECT_EQ(model.rowCount(dayRow), 1);
  EXPECT_FALSE(model.canFetchMore(dayRow));
  // The day is loaded now, so this call must not reach the loader. The two loads counted are the
  // failure and the one success.
  model.fetchMore(dayRow);
  EXPECT_EQ(loads, 2);
}

TEST(UsageDays, DaysSortByDateAndAStreamNoLongerKnownSortsFirst) {
  TCtrl ctrl;
  TGUIRuleStreamList streams;
  streams.Add(Stream(1, "10.0.0.20"));
  streams.Add(Stream(2, "10.0.0.3"));
  TUsageDaysModel model(ctrl, streams);
  model.SetTracking(true);
  GUI::TGUIUsageGroupedList days;
  // The days are added out of order (46001, 46003, 46002), so the sorted result cannot come from
  // the order of loading.
  AddDay(days, 46001, 1, 1);
  AddDay(days, 46003, 1, 1);
  AddDay(days, 46002, 1, 1);
  model.Load(days);
  GUI::TUsageDaysSortProxy proxy;
  proxy.setSourceModel(&model);
  proxy.sort(TUsageDaysModel::colDate, Qt::DescendingOrder);
  // Day takes a row of the source model, so the proxy's row has to be mapped back first.
  EXPECT_EQ(model.Day(proxy.mapToSource(proxy.index(0, 0)).row()), 46003);
  EXPECT_EQ(model.Day(proxy.mapToSource(proxy.index(2, 0)).row()), 46001);

  // Ascending order puts day 46001, source row 0, at the top of the proxy, and it also sets the
  // order of the child rows checked below.
  proxy.sort(TUsageDaysModel::colDate, Qt::AscendingOrder);
  GUI::TGUIUsageUngroupedList rows;
  rows.Add(DayRow(1, 46001, 1, 1));
  // Stream 9 is not in the stream list, so its row has no address. It must sort before the known
  // ones, and .3 before .20, which as text would be the other way round.
  rows.Add(DayRow(9, 46001, 1, 1));
  rows.Add(DayRow(2, 46001, 1, 1));
  model.LoadDay(0, rows);
  const QModelIndex dayRow = proxy.index(0, 0);
  ASSERT_EQ(proxy.rowCount(dayRow), 3);
  EXPECT_EQ(proxy.index(0, 0, dayRow).data().toString(), QStringLiteral("---"));
  EXPECT_EQ(proxy.index(1, 0, dayRow).data().toString(), QStringLiteral("10.0.0.3"));
  EXPECT_EQ(proxy.index(2, 0, dayRow).data().toString(), QStringLiteral("10.0.0.20"));
}

// ---- chart and timer ----

TEST(UsageChart, TheStreamSeriesShowOnlyForOneSelectedStreamOfSeveral) {
  TGUIRuleStreamList two;
  two.Add(Stream(1, "10.0.0.1"));
  two.Add(Stream(2, "10.0.0.2"));
  // Both streams get a value at the same sample position, so the rule's series can be told from a
  // single stream's: the sum must be 40 + 2 = 42.
  two[0]->RecvSamples().Samples()[29] = 40;
  two[1]->RecvSamples().Samples()[29] = 2;
  two[1]->SendSamples().Samples()[0] = 7;
  TGUIRuleStreamList one;
  one.Add(Stream(1, "10.0.0.1"));
  // One selected stream of two is the only case shown. Two selected, none selected and an ID that
  // is not in the list give no stream series, and neither does a rule's sole stream, whose series
  // would just repeat the rule's.
  struct Case {
    const TGUIRuleStreamList* Streams;
    std::vector<uint32_t> Selected;
    bool Shown;
  } cases[] = {
      {&two, {2}, true}, {&two, {1, 2}, false}, {&two, {}, false}, {&one, {1}, false}, {&two, {99}, false},
  };
  for (const Case& c : cases) {
    const GUI::TUsageChart chart = GUI::UsageChart(*c.Streams, c.Selected);
    EXPECT_EQ(chart.ShowStream, c.Shown) << c.Selected.size();
  }
  const GUI::TUsageChart chart = GUI::UsageChart(two, {2});
  EXPECT_EQ(chart.RuleRecv[29], 42u);
  EXPECT_EQ(chart.StreamRecv[29], 2u);
  EXPECT_EQ(chart.StreamSend[0], 7u);
}

TEST(RefreshTicker, EveryNthTickWhileTheStreamsShowNeverWhenOffOrStopped) {
  GUI::TRefreshTicker ticker;
  std::vector<int> due;
  // With an interval of 5, twelve ticks are due at 5 and 10. The counter starts again after each
  // due tick.
  for (int tick = 1; tick <= 12; ++tick)
    if (ticker.Tick(5, true)) due.push_back(tick);
  EXPECT_EQ(due, (std::vector<int>{5, 10}));
  // An interval of 0 turns the refresh off, however many ticks pass.
  GUI::TRefreshTicker off;
  for (int tick = 1; tick <= 120; ++tick) EXPECT_FALSE(off.Tick(0, true));
  GUI::TRefreshTicker hidden;
  for (int tick = 1; tick <= 20; ++tick) EXPECT_FALSE(hidden.Tick(5, false));
  GUI::TRefreshTicker stopped;
  stopped.Stop();
  // With an interval of 1 each tick would be due, so a false answer can only come from Stop. After
  // Resume the very next tick is due again.
  for (int tick = 1; tick <= 20; ++tick) EXPECT_FALSE(stopped.Tick(1, true));
  stopped.Resume();
  EXPECT_TRUE(stopped.Tick(1, true));
}

// ---- against an engine ----

std::string DayText(General::TDate day) {
  // Writes a day as year-month-day with leading zeros, the text form put into the DAY column by
  // the seed below.
  int year = 0, month = 0, dayOfMonth = 0;
  General::DecodeDate(day, year, month, dayOfMonth);
  return General::Format("%04d-%02d-%02d", year, month, dayOfMonth);
}

constexpr const char* FullPassword = "ganz";
constexpr const char* LimitedPassword = "halb";

// A tracking rule with three streams and two days of usage, a fixed-rate rule, and a rule on a
// daily quota with one boost of yesterday; all seeded in the engine's database.
class RuleUsageEngine : public ::testing::Test {
protected:
  // The order matters: the quota has to exist before its ID can be read, and that ID is needed for
  // the quota rule. The rules in turn must be fetched back for their IDs before the seed can refer
  // to them.
  RuleUsageEngine() {
    Engine.SetPasswords(FullPassword, LimitedPassword, 0);
    GUI::TGUIQuotaItem quota;
    quota.SetName("daily");
    quota.Threshold().SetIn(100);
    quota.Threshold().SetOut(100);
    quota.SetPeriod(Common::TQuotaPeriod::qpPerDay);
    Engine.AddItem(TXMLCommand::XmlAddQuota, quota);
    Ctrl = Connected(FullPassword);
    Ctrl->FetchQuotas();
    const uint32_t quotaID = Ctrl->Quotas()[0]->ID();
    AddRule("tracked", Common::TRuleTracking::rtSrcIPAddr, Common::TRuleRateType::rtValue, 0);
    AddRule("fixed", Common::TRuleTracking::rtNone, Common::TRuleRateType::rtValue, 0);
    AddRule("quota", Common::TRuleTracking::rtSrcIPAddr, Common::TRuleRateType::rtQuota, quotaID);
    Ctrl->FetchAll();
    for (const auto& rule : Ctrl->Rules()) IDs[rule->Name()] = rule->ID();
    // Today is read once and used both for the seeded days and for what the tests expect.
    Today = General::Today();

    const std::string tracked = std::to_string(IDs["tracked"]);
    const std::string quotaRule = std::to_string(IDs["quota"]);
    // Stream IDs are fixed so tests can name them. Yesterday the tracked rule has 101 with
    // 1000/100 and 102 with 2000/200, so 3000/300. Today it has 101 with 5/6 and 103 with 7/8, so
    // 12/14. The boost is dated one day back, outside the current period of a daily quota.
    const std::string sql =
        "BEGIN; INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (101, " + tracked +
        ", 0, '10.0.0.1'), (102, " + tracked + ", 0, '10.0.0.2'), (103, " + tracked + ", 0, '10.0.0.3'), (201, " +
        quotaRule +
        ", 0, '10.0.0.9'); "
        "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES "
        "(101, '" +
        DayText(Today - 1) + "', 1000, 100), (102, '" + DayText(Today - 1) + "', 2000, 200), (101, '" + DayText(Today) +
        "', 5, 6), (103, '" + DayText(Today) + "', 7, 8), (201, '" + DayText(Today) +
        "', 3000000, 0); "
        "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE, COMMENT) VALUES (" +
        quotaRule + ", " + std::to_string(quotaID) +
        ", 500, 500, datetime('now', 'localtime', '-1 day'), 'yesterday'); COMMIT";
    // The condition asks the engine, not the database, whether the three streams are there. EXPECT
    // is used because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(TestSupport::WriteBehind(Engine, sql, "UPDATE STREAM SET ADDR_VALUE = ADDR_VALUE",
                                         [&] { return StreamCount(IDs["tracked"]) == 3; }));
  }

  // Each login gets a client of its own, already filled by FetchAll, so a limited session can
  // exist beside the full one.
  std::unique_ptr<TCtrl> Connected(const char* password) {
    auto ctrl = std::make_unique<TCtrl>();
    ctrl->Client().SetHost(Engine.Host());
    ctrl->Client().SetPassword(password);
    ctrl->FetchAll();
    return ctrl;
  }

  // The rule goes to the engine without passing through Ctrl, which learns of it only at its next
  // fetch. Rules without a quota pass 0 as quota ID.
  void AddRule(const std::string& name, Common::TRuleTracking tracking, Common::TRuleRateType type, uint32_t quota) {
    GUI::TGUIRuleItem rule;
    rule.SetName(name);
    rule.SetTracking(tracking);
    rule.SetRateType(type);
    rule.SetQuotaID(quota);
    Engine.AddItem(TXMLCommand::XmlAddRule, rule);
  }

  // Uses a fresh TRuleUsage for each call, so the count comes from the engine and not from what
  // the object under test still shows.
  int StreamCount(uint32_t rule) {
    TRuleUsage usage(*Ctrl, rule);
    usage.LoadStreams();
    return usage.Streams().Count();
  }

  // Members are destroyed in reverse order, so the client goes before the engine it is connected
  // to. Keep Engine declared first.
  TestSupport::EngineProcess Engine;
  std::unique_ptr<TCtrl> Ctrl;
  // Rule IDs by name. The tests read it with operator[], which yields 0 for a misspelled name
  // instead of failing.
  std::map<std::string, uint32_t> IDs;
  General::TDate Today = 0;
};

TEST_F(RuleUsageEngine, DaysOpenIntoStreamRowsThatAddUpToTheDay) {
  TRuleUsage usage(*Ctrl, IDs["tracked"]);
  EXPECT_EQ(usage.Caption(), QStringLiteral("Rule Usage for tracked"));
  EXPECT_TRUE(usage.Tracking());
  usage.LoadStreams();
  usage.LoadUsage();
  TUsageDaysModel& days = usage.DaysModel();
  ASSERT_EQ(days.DayCount(), 2);
  // The order of the days in the model is not assumed, so today's row is looked up first.
  const int today = days.Day(0) == Today ? 0 : 1;
  EXPECT_EQ(days.Day(today), Today);
  const QModelIndex dayRow = days.index(today, 0);
  EXPECT_EQ(Bytes(days.index(today, TUsageDaysModel::colTotal)), 26u);
  ASSERT_TRUE(days.canFetchMore(dayRow));
  TestSupport::RecordingSink sink;
  days.fetchMore(dayRow);
  // fetchMore reports a failure as a message and does not throw, so an empty sink is the proof
  // that the load worked.
  EXPECT_TRUE(sink.Messages.empty());
  ASSERT_EQ(days.rowCount(dayRow), 2);
  uint64_t sum = 0;
  // A set, because the order of the child rows is not part of this test. Stream 102 has usage only
  // yesterday and must be absent.
  std::set<QString> names;
  for (int row = 0; row < 2; ++row) {
    sum += Bytes(days.index(row, TUsageDaysModel::colTotal, dayRow));
    names.insert(days.index(row, TUsageDaysModel::colDate, dayRow).data().toString());
  }
  EXPECT_EQ(sum, 26u);
  EXPECT_EQ(names, (std::set<QString>{QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.3")}));

  // A rule without tracking: day rows without children.
  TRuleUsage fixed(*Ctrl, IDs["fixed"]);
  fixed.LoadUsage();
  EXPECT_FALSE(fixed.Tracking());
  EXPECT_EQ(fixed.DaysModel().DayCount(), 0);
}

TEST_F(RuleUsageEngine, UsageTreeExportsThroughTheReportWriters) {
  TRuleUsage usage(*Ctrl, IDs["tracked"]);
  usage.LoadStreams();
  usage.LoadUsage();
  TUsageDaysModel& days = usage.DaysModel();
  const int today = days.Day(0) == Today ? 0 : 1;
  // Only today is opened. Yesterday stays closed, so the export has one day of each kind.
  days.fetchMore(days.index(today, 0));
  QByteArray bytes;
  {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    GUI::TCSVOptions options;
    options.Delimiter = QLatin1Char(',');
    GUI::TCSVReportWriter writer(buffer, options);
    // The predicate tells the writer which rows to open. It answers true for today's row only.
    GUI::TModelReportTable table(days, GUI::UsageValueRole,
                                 [&](const QModelIndex& index) { return index.row() == today; });
    GUI::WriteReport(table, writer, usage.Caption(), GUI::TReportValues::rvRaw);
    writer.Finish();
  }
  const QString text = QString::fromUtf8(bytes);
  EXPECT_TRUE(text.contains(QStringLiteral("\"Date\",\"Received\",\"Sent\",\"Total\"\r\n"))) << text.toStdString();
  // Raw values: byte counts as plain integers, dates as they show; the opened day's streams
  // beneath it, the closed day's not.
  EXPECT_TRUE(text.contains(QStringLiteral("3000,300,3300"))) << text.toStdString();
  // The day's sum line (5 + 7, 6 + 8, 26) is followed by a line with the day alone as a heading,
  // then by its streams.
  EXPECT_TRUE(text.contains(QStringLiteral("Today,12,14,26\r\nToday\r\n10.0.0.1,5,6,11\r\n10.0.0.3,7,8,15\r\n")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("10.0.0.3,7,8,15"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("10.0.0.2"))) << text.toStdString();
}

TEST_F(RuleUsageEngine, ResettingAllStreamsIsOneRuleResetAndSomeIsOneResetEach) {
  TestSupport::RecordingSink sink;
  TRuleUsage usage(*Ctrl, IDs["tracked"]);
  usage.LoadStreams();
  ASSERT_EQ(usage.StreamsModel().Count(), 3);

  // With the question declined, ResetStreams returns false and the engine still has all three
  // streams.
  sink.ConfirmAnswer = false;
  EXPECT_FALSE(usage.ResetStreams({101, 102}));
  ASSERT_EQ(sink.Messages.size(), 1u);
  EXPECT_EQ(sink.Messages[0].Text, "Reset usage data for 2 streams?");
  EXPECT_EQ(StreamCount(IDs["tracked"]), 3);

  sink.ConfirmAnswer = true;
  EXPECT_TRUE(usage.ResetStreams({101, 102}));
  EXPECT_NE(Ctrl->Client().RequestText().find("XmlResetStream"), std::string::npos);
  // The test does not load the streams again here: a successful reset refreshes the model itself.
  ASSERT_EQ(usage.StreamsModel().Count(), 1);
  EXPECT_EQ(usage.StreamsModel().Stream(0).ID(), 103u);
  EXPECT_EQ(StreamCount(IDs["tracked"]), 1);

  // Stream 103 is the only one left, so this single ID now means all streams and the reset is sent
  // as one for the whole rule.
  EXPECT_TRUE(usage.ResetStreams({103}));
  EXPECT_NE(Ctrl->Client().RequestText().find("XmlResetRule"), std::string::npos);
  EXPECT_EQ(usage.StreamsModel().Count(), 0);
  EXPECT_EQ(StreamCount(IDs["tracked"]), 0);
}

TEST_F(RuleUsageEngine, BoostTotalCountsActiveBoostsOnly) {
  TestSupport::RecordingSink sink;
  TRuleUsage usage(*Ctrl, IDs["quota"]);
  EXPECT_EQ(usage.QuotaID(), Ctrl->Quotas()[0]->ID());
  EXPECT_TRUE(usage.CanAddBoost());
  Common::TVolumeThreshold amount(20, 30);
  // AddBoost also refreshes the boost list, which then holds the new boost and the one of
  // yesterday.
  usage.AddBoost(amount, "today");
  ASSERT_EQ(usage.BoostsModel().Count(), 2);
  // Counting yesterday's 500 as well would give 520 here.
  EXPECT_EQ(usage.BoostTotal().In(), 20);
  EXPECT_EQ(usage.BoostTotal().Out(), 30);
  // The boost of yesterday's period is listed, faint.
  int faint = 0;
  for (int row = 0; row < 2; ++row) {
    const bool active = usage.BoostsModel().Boost(row).Active();
    // An inactive boost is the one that carries a foreground colour of its own. An active one
    // returns no value, which leaves the view's default colour.
    EXPECT_EQ(usage.BoostsModel().index(row, 0).data(Qt::ForegroundRole).isValid(), !active);
    faint += active ? 0 : 1;
  }
  EXPECT_EQ(faint, 1);
  usage.LoadQuota();
  // The quota's text carries a " +" part while a boost is active. After the deletion below it must
  // equal the plain quota text again.
  EXPECT_NE(usage.QuotaTypeText().find(" +"), std::string::npos) << usage.QuotaTypeText();
  EXPECT_NE(usage.QuotaExpiresText(), "---");
  ASSERT_EQ(usage.QuotaModel().Count(), 1);
  EXPECT_EQ(usage.QuotaModel().index(0, 0).data().toString(), QStringLiteral("---"));  // streams not loaded
  const QVariant gauge =
      usage.QuotaModel().index(0, GUI::TUsageQuotaModel::colUsed).data(GUI::TRuleTreeModel::GaugeRole);
  ASSERT_TRUE(gauge.canConvert<GUI::TGaugeValue>());
  EXPECT_EQ(gauge.value<GUI::TGaugeValue>().Max, 100u);

  // Deleting asks with the amount, then the engine's list is shown again.
  const int today = usage.BoostsModel().Boost(0).Active() ? 0 : 1;
  EXPECT_TRUE(usage.DeleteBoost(today));
  EXPECT_EQ(sink.Messages.back().Text,
            "OK to delete '" + Ctrl->Settings().FormatThreshold(Common::TVolumeThreshold(20, 30)) + "'?");
  // Yesterday's boost is still listed, but it is inactive, so the total is zero although the list
  // is not empty.
  ASSERT_EQ(usage.BoostsModel().Count(), 1);
  EXPECT_TRUE(usage.BoostTotal().IsZero());
  EXPECT_EQ(usage.QuotaTypeText(), Ctrl->Quotas()[0]->ToString());
}

TEST_F(RuleUsageEngine, AFixedRateRuleHasNoQuotaToShowOrBoost) {
  TRuleUsage usage(*Ctrl, IDs["fixed"]);
  // 0 stands for no quota. Loading the quota and the boosts must then work without throwing and
  // leave the placeholder texts and an empty list.
  EXPECT_EQ(usage.QuotaID(), 0u);
  usage.LoadQuota();
  usage.LoadBoosts();
  EXPECT_EQ(usage.QuotaTypeText(), "---");
  EXPECT_EQ(usage.QuotaExpiresText(), "---");
  EXPECT_FALSE(usage.CanAddBoost());
  EXPECT_EQ(usage.BoostsModel().Count(), 0);
}

TEST_F(RuleUsageEngine, LimitedLoginsSeeOnlyWhatTheirRightsAllowAndTheEngineRefusesTheRest) {
  auto limited = Connected(LimitedPassword);
  TRuleUsage usage(*limited, IDs["quota"]);
  EXPECT_FALSE(usage.ResetVisible());
  EXPECT_FALSE(usage.CanReset(1));
  EXPECT_FALSE(usage.CanAddBoost());
  EXPECT_FALSE(usage.CanDeleteBoost(true));
  // Viewing the streams needs none of the rights checked above.
  usage.LoadStreams();
  ASSERT_EQ(usage.StreamsModel().Count(), 1);
  TestSupport::RecordingSink sink;
  // A try block is used instead of EXPECT_THROW because the text of the refusal is checked too.
  try {
    usage.ResetStreams({201});
    ADD_FAILURE() << "a limited login reset a rule";
  } catch (const Common::ESoftException& e) {
    EXPECT_STREQ(e.what(), "Forbidden command in limited session");
  }
  EXPECT_EQ(usage.StreamsModel().Count(), 1);

  Engine.ChangeSettings([](Common::TCommonSettings& settings) {
    settings.SetLimitedEnabledSet(Common::LimitedEnabledBit(Common::TLimitedEnabled::leQuotaBoost) |
                                  Common::LimitedEnabledBit(Common::TLimitedEnabled::leRuleReset));
  });
  // The rights are read from the client's fetched settings, so the change shows only after this
  // call. The same TRuleUsage then answers differently without being rebuilt.
  limited->FetchSettings();
  EXPECT_TRUE(usage.ResetVisible());
  EXPECT_TRUE(usage.CanAddBoost());
  usage.AddBoost(Common::TVolumeThreshold(1, 1), "limited");
  // The total is 1, not 501: yesterday's boost stays out of it for a limited login as well.
  EXPECT_EQ(usage.BoostTotal().In(), 1);
}

TEST_F(RuleUsageEngine, AFailedTimerRefreshStopsItWithOneMessageUntilRefresh) {
  TestSupport::RecordingSink sink;
  TRuleUsage usage(*Ctrl, IDs["tracked"]);
  // An interval of 1 makes the first tick due, and that tick loads the streams with no LoadStreams
  // before it.
  EXPECT_TRUE(usage.TimerTick(1, true));
  EXPECT_EQ(usage.StreamsModel().Count(), 3);
  // The rule is deleted behind the client's back, so the next refresh asks for a rule the engine
  // no longer has.
  Engine.Command(TXMLCommand::XmlDelRule,
                 [&](Common::TCMDWriter& writer) { writer.WriteCardinal("id", IDs["tracked"]); });

  // The first of these ticks fails and stops the timer. The other four must stay quiet, or the
  // user would get a message at each tick.
  for (int tick = 0; tick < 5; ++tick) EXPECT_FALSE(usage.TimerTick(1, true));
  ASSERT_EQ(sink.Messages.size(), 1u);
  EXPECT_EQ(sink.Messages[0].Kind, GUI::TMessageKind::mkError);
  EXPECT_NE(sink.Messages[0].Text.find("Refresh"), std::string::npos);
  EXPECT_TRUE(usage.AutoRefreshStopped());
  // What was shown stays shown.
  EXPECT_EQ(usage.StreamsModel().Count(), 3);

  // Refresh that fails again says so itself and leaves the timer stopped.
  EXPECT_THROW(usage.RefreshStreams(), Common::ESoftException);
  EXPECT_TRUE(usage.AutoRefreshStopped());
  EXPECT_FALSE(usage.TimerTick(1, true));
  // RefreshStreams reports by throwing to its caller, so the sink still holds just the timer's one
  // message.
  EXPECT_EQ(sink.Messages.size(), 1u);

  // A refresh that works starts the timer again.
  TRuleUsage other(*Ctrl, IDs["quota"]);
  // This object has a ticker of its own and a rule that still exists, so the stop above does not
  // touch it.
  EXPECT_TRUE(other.TimerTick(1, true));
  EXPECT_FALSE(other.AutoRefreshStopped());
}

}  // namespace
