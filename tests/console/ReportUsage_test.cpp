// The usage report's days, rules and streams as a real engine reports them from its stored usage,
// their export, the rights a limited login needs; the live monitor's rows, chart titles and kept
// selection from replies in the engine's form; and the automatic refresh that stops at a failure.
#include "console/ReportUsage.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QItemSelectionModel>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/Group.h"
#include "console/Ctrl.h"
#include "console/ReportTable.h"
#include "console/ReportingCSV.h"
#include "support/EngineProcess.h"
#include "support/RecordingSink.h"
#include "support/StoredUsage.h"

namespace {

using Common::TLimitedEnabled;
using Common::TXMLCommand;
using GUI::TCtrl;
using GUI::TLiveUsageModel;
using GUI::TUsageReportModel;
using TestSupport::EngineProcess;
using TestSupport::StoredUsage;

constexpr const char* FullPassword = "volle Rechte";
constexpr const char* LimitedPassword = "nur schauen";
// The tests take away one of these two rights and leave the other, so a refusal shows that each
// report depends on its own right.
const Common::TLimitedEnabledSet ReportRights = Common::LimitedEnabledBit(TLimitedEnabled::leViewReportGlobal) |
                                                Common::LimitedEnabledBit(TLimitedEnabled::leViewReportLive);

// Host and password have to be set before FetchAll, which talks to the engine. Each call gives a
// separate controller, so a full and a limited login can exist side by side.
std::unique_ptr<TCtrl> LoggedIn(const EngineProcess& engine, const std::string& password) {
  auto ctrl = std::make_unique<TCtrl>();
  ctrl->Client().SetHost(engine.Host());
  ctrl->Client().SetPassword(password);
  ctrl->FetchAll();
  return ctrl;
}

bool HoldsStream(TCtrl& ctrl, uint32_t streamID) {
  for (const auto& rule : ctrl.Rules())
    for (const auto& stream : rule->Streams())
      if (stream->ID() == streamID) return true;
  return false;
}

// Rules "Web" (tracking source addresses, two streams) and "Mail" (tracking nothing, one stream),
// with usage two days ago and yesterday, and a day row whose date no one can read.
class StoredReport : public ::testing::Test {
protected:
  // The order matters: the rules must exist in the engine before their IDs can be fetched, the
  // stored rows need those IDs, and the engine is restarted before the rules are fetched again
  // with the streams just written.
  void SetUp() override {
    Engine.SetPasswords(FullPassword, LimitedPassword, ReportRights);
    AddRule("Web", Common::TRuleTracking::rtSrcIPAddr);
    AddRule("Mail", Common::TRuleTracking::rtNone);
    Ctrl = LoggedIn(Engine, FullPassword);
    // The next lines index both rules, so a wrong count must end the setup here.
    ASSERT_EQ(Ctrl->Rules().Count(), 2);
    WebID = Ctrl->Rules()[0]->ID();
    MailID = Ctrl->Rules()[1]->ID();
    {
      // The inner block closes the access to the stored usage before the engine is started again.
      StoredUsage usage(Engine);
      usage.Stream(1001, WebID, "192.168.1.20");
      usage.Stream(1002, WebID, "192.168.1.3");
      usage.Stream(1003, MailID, "10.9.9.9");
      const std::string twoDaysAgo = StoredUsage::DaysAgo(2), yesterday = StoredUsage::DaysAgo(1);
      // Two rows for the same stream and day must be added up: 1000 + 2000 received, and with
      // Mail's 7 the day shows 3007; sent are 100 + 200 + 3 = 303.
      usage.Day(1001, twoDaysAgo, 1000, 100);
      usage.Day(1001, twoDaysAgo, 2000, 200);
      usage.Day(1003, twoDaysAgo, 7, 3);
      // Yesterday's rows give 40000 + 50000 + 600 = 90600 received and 4000 + 5000 + 60 = 9060
      // sent.
      usage.Day(1001, yesterday, 40000, 4000);
      usage.Day(1002, yesterday, 50000, 5000);
      usage.Day(1003, yesterday, 600, 60);
      usage.Day(1002, "not a day", 1, 1);
    }
    Engine.Restart();
    Ctrl->FetchRules();
    // The tests would otherwise fail later with misleading sums; the engine's own output is shown
    // with the failure.
    ASSERT_TRUE(HoldsStream(*Ctrl, 1001) && HoldsStream(*Ctrl, 1002) && HoldsStream(*Ctrl, 1003)) << Engine.Output();
  }

  // The rule is sent without an ID; the ID is read back later from the fetched list.
  void AddRule(const std::string& name, Common::TRuleTracking tracking) {
    GUI::TGUIRuleItem rule;
    rule.SetName(name);
    rule.SetTracking(tracking);
    Engine.AddItem(TXMLCommand::XmlAddRule, rule);
  }

  // The row texts of a parent in the proxy's order, each as "col0|col1|col2|col3".
  static std::vector<std::string> Rows(const QAbstractItemModel& model, const QModelIndex& parent,
                                       int role = Qt::DisplayRole) {
    // Only one level is listed; children need a call with their own parent. With the display role
    // the texts are those a user sees, with the value role the plain numbers and dates.
    std::vector<std::string> rows;
    for (int row = 0; row < model.rowCount(parent); ++row) {
      std::string text;
      for (int column = 0; column < model.columnCount(parent); ++column) {
        if (column > 0) text += "|";
        text += model.index(row, column, parent).data(role).toString().toStdString();
      }
      rows.push_back(text);
    }
    return rows;
  }

  // Members are destroyed in reverse order, so the controller goes before the engine it is
  // connected to.
  EngineProcess Engine;
  std::unique_ptr<TCtrl> Ctrl;
  uint32_t WebID = 0;
  uint32_t MailID = 0;
};

TEST_F(StoredReport, DaysNewestFirstWithRulesAndStreamsSummedWhenADayIsExpanded) {
  TUsageReportModel model(*Ctrl);
  GUI::TUsageReportSortProxy proxy;
  proxy.setSourceModel(&model);
  // The sort is chosen while the model is still empty, so the proxy has to put the days in order
  // as Refresh brings them.
  proxy.sort(TUsageReportModel::ucDate, Qt::DescendingOrder);
  model.Refresh();

  // The unreadable day is left out and counted, not shown as a day no expansion could fill.
  EXPECT_EQ(model.UnexpectedRows(), 1);
  const std::string yesterday = StoredUsage::DaysAgo(1), twoDaysAgo = StoredUsage::DaysAgo(2);
  EXPECT_EQ(Rows(proxy, {}, GUI::ReportValueRole),
            (std::vector<std::string>{yesterday + "|90600|9060|99660", twoDaysAgo + "|3007|303|3310"}));
  // The value role gives the date itself, the display role a word for it. The trailing bar makes
  // sure the cell holds nothing more.
  EXPECT_EQ(Rows(proxy, {})[0].substr(0, 10), "Yesterday|");

  // A day holds nothing until it is expanded; then its rules in their sums, by rule ID.
  const QModelIndex day = proxy.index(0, 0);
  // The day claims children while it has no rows, which lets a view offer the expansion that then
  // triggers the loading.
  EXPECT_TRUE(proxy.hasChildren(day));
  EXPECT_EQ(proxy.rowCount(day), 0);
  // LoadDay expects an index of the source model, so the proxy's index is mapped first.
  model.LoadDay(proxy.mapToSource(day));
  // Reversing the order moves yesterday to row 1, hence the fresh index below. The direction also
  // holds inside a day: ascending puts Mail before Web, while the export test, sorted descending,
  // has Web first.
  proxy.sort(TUsageReportModel::ucDate, Qt::AscendingOrder);
  const QModelIndex sortedDay = proxy.index(1, 0);
  EXPECT_EQ(Rows(proxy, sortedDay, GUI::ReportValueRole),
            (std::vector<std::string>{"Mail|600|60|660", "Web|90000|9000|99000"}));

  // Only the tracking rule opens into its streams, ordered by address.
  const QModelIndex mail = proxy.index(0, 0, sortedDay);
  const QModelIndex web = proxy.index(1, 0, sortedDay);
  // Mail does have a stream with usage, but its rule tracks nothing, so the row offers no
  // expansion.
  EXPECT_FALSE(proxy.hasChildren(mail));
  // The addresses are compared by number: .3 comes before .20, where a comparison of texts would
  // put .20 first.
  EXPECT_EQ(Rows(proxy, web, GUI::ReportValueRole),
            (std::vector<std::string>{"192.168.1.3|50000|5000|55000", "192.168.1.20|40000|4000|44000"}));
  // With the largest received volume first, yesterday is row 0 again, and inside it Web's 90000
  // stands before Mail's 600.
  proxy.sort(TUsageReportModel::ucRecv, Qt::DescendingOrder);
  EXPECT_EQ(proxy.index(0, 0, proxy.index(0, 0)).data().toString(), "Web");
}

TEST_F(StoredReport, ExportsThroughTheReportWriterWithRawValues) {
  TUsageReportModel model(*Ctrl);
  GUI::TUsageReportSortProxy proxy;
  proxy.setSourceModel(&model);
  proxy.sort(TUsageReportModel::ucDate, Qt::DescendingOrder);
  model.Refresh();
  // The day is loaded before the export, since until then it has no rows to write.
  model.LoadDay(proxy.mapToSource(proxy.index(0, 0)));

  // The index is taken after loading and compared by the predicate during the export; the proxy
  // must not be re-sorted in between, or it would no longer stand for this day.
  const QModelIndex expandedDay = proxy.index(0, 0);
  GUI::TModelReportTable table(proxy, GUI::ReportValueRole,
                               [&](const QModelIndex& index) { return index == expandedDay; });
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  GUI::TCSVReportWriter writer(buffer, GUI::TCSVOptions{GUI::TCSVEncoding::ceANSI, QLatin1Char(','), {}});
  GUI::WriteReport(table, writer, "Usage Report", GUI::TReportValues::rvRaw);
  writer.Finish();
  const QString yesterday = QString::fromStdString(StoredUsage::DaysAgo(1));
  const QString twoDaysAgo = QString::fromStdString(StoredUsage::DaysAgo(2));
  // The day's children go under its caption as shown; its cells carry the date itself.
  const QString expected = QStringLiteral(
                               "\"Usage Report\"\r\n"
                               "\"Date\",\"Received\",\"Sent\",\"Total\"\r\n"
                               "%1,90600,9060,99660\r\n"
                               "%3\r\n"
                               "Web,90000,9000,99000\r\n"
                               "Mail,600,60,660\r\n"
                               "\r\n"
                               "%2,3007,303,3310\r\n"
                               "\r\n")
                               .arg(yesterday, twoDaysAgo, expandedDay.data().toString());
  EXPECT_EQ(QString::fromUtf8(buffer.data()).toStdString(), expected.toStdString());
}

TEST_F(StoredReport, LimitedLoginNeedsTheRightAndAWithdrawnRightKeepsWhatWasShown) {
  // This is a second session beside the fixture's full one, and its right is withdrawn further
  // down while it stays logged in.
  auto limited = LoggedIn(Engine, LimitedPassword);
  TUsageReportModel model(*limited);
  model.Refresh();
  ASSERT_EQ(model.rowCount(), 2);

  // The passwords stay the same and the live right is kept, so nothing but the missing right can
  // explain the refusal.
  Engine.SetPasswords(FullPassword, LimitedPassword, Common::LimitedEnabledBit(TLimitedEnabled::leViewReportLive));
  try {
    model.Refresh();
    // Reached only if Refresh does not throw, which would otherwise pass unnoticed.
    ADD_FAILURE() << "a report of every rule was given without the right";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Forbidden command in limited session");
  }
  // A refused refresh must not empty the model: the two days loaded before are still there.
  EXPECT_EQ(model.rowCount(), 2);
  EXPECT_THROW(model.LoadDay(model.index(0, 0)), std::exception);
  // A failed load must not mark the day as loaded, or it would pass for a day without usage.
  EXPECT_FALSE(model.IsDayLoaded(model.index(0, 0)));
}

TEST_F(StoredReport, LiveMonitorNeedsItsRightAndStopsWithTheEnginesMessageWhenWithdrawn) {
  auto limited = LoggedIn(Engine, LimitedPassword);
  TLiveUsageModel model(*limited);
  int refreshes = 0;
  GUI::TAutoRefresh refresh([&] {
    // Counted before the call, so attempts that throw are included.
    ++refreshes;
    model.Refresh();
  });
  TestSupport::RecordingSink sink;
  // An engine without adapters counts no traffic: an empty list, but an answer.
  ASSERT_TRUE(refresh.RefreshNow());
  EXPECT_EQ(model.Count(), 0);
  // With a frequency of 1 each tick refreshes: one call by hand and one by tick make 2.
  refresh.SetFrequency(1);
  refresh.Tick();
  EXPECT_EQ(refreshes, 2);

  Engine.SetPasswords(FullPassword, LimitedPassword, Common::LimitedEnabledBit(TLimitedEnabled::leViewReportGlobal));
  // Only the first of the five ticks reaches the engine; its failure stops the rest, so the count
  // goes from 2 to 3 and a single message appears.
  for (int tick = 0; tick < 5; ++tick) refresh.Tick();
  EXPECT_EQ(refreshes, 3);
  EXPECT_TRUE(refresh.IsStopped());
  EXPECT_EQ(refresh.StopReason(), "Forbidden command in limited session");
  ASSERT_EQ(sink.Messages.size(), 1u);
  EXPECT_EQ(sink.Messages[0].Kind, GUI::TMessageKind::mkError);
  EXPECT_EQ(sink.Messages[0].Text, "Forbidden command in limited session.");

  // The user's Refresh tries again; with the right back the ticks go on.
  Engine.SetPasswords(FullPassword, LimitedPassword, ReportRights);
  // This call is the fourth and the tick after it the fifth. No further message is added on
  // success.
  EXPECT_TRUE(refresh.RefreshNow());
  EXPECT_FALSE(refresh.IsStopped());
  refresh.Tick();
  EXPECT_EQ(refreshes, 5);
  EXPECT_EQ(sink.Messages.size(), 1u);
}

// ---- a day's rows without an engine ----

std::unique_ptr<GUI::TGUIRuleItem> Rule(uint32_t id, const char* name,
                                        std::initializer_list<std::pair<uint32_t, const char*>> streams) {
  // The rule is built locally with the IDs given, as a fetched one would have them. It tracks
  // source addresses, which callers change if they need another kind.
  auto rule = std::make_unique<GUI::TGUIRuleItem>();
  rule->SetID(id);
  rule->SetName(name);
  rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
  for (const auto& [streamID, address] : streams) {
    auto stream = std::make_unique<GUI::TGUIRuleStreamItem>(General::TIPAddr::Create(address));
    stream->SetID(streamID);
    // The rule's list takes over the stream.
    rule->Streams().Add(std::move(stream));
  }
  return rule;
}

TEST(DayUsage, RowsOfUnknownStreamsAndOtherDaysAreLeftOut) {
  GUI::TGUIRuleList rules;
  rules.Add(Rule(7, "Web", {{71, "10.0.0.1"}, {72, "10.0.0.2"}}));
  rules.Add(Rule(3, "Mail", {{31, "10.0.0.3"}}));
  GUI::TGUIUsageUngroupedList rows;
  // A day is a plain number here, and any whole positive one will do.
  const General::TDate day = 46000;
  struct TRow {
    uint32_t Stream;
    General::TDate Day;
    uint64_t Recv;
  };
  // On the day asked for, streams 71 and 72 bring 10 + 20 to Web and 31 brings 5 to Mail. The
  // 1000, 400 and 800 are large enough to show in a sum if one of them slipped in.
  for (const TRow& r : {TRow{71, day, 10}, TRow{31, day, 5}, TRow{99, day, 1000},  // rule deleted since
                        TRow{72, day, 20}, TRow{72, 0, 400}, TRow{71, day + 1, 800}}) {
    auto item = std::make_unique<GUI::TGUIUsageUngroupedItem>();
    item->SetStreamID(r.Stream);
    item->SetDay(r.Day);
    item->SetRecvBytes(r.Recv);
    // The division is done per row in whole numbers: 10 and 20 give 1 and 2, so Web has sent 3.
    item->SetSendBytes(r.Recv / 10);
    rows.Add(std::move(item));
  }
  const GUI::TDayUsage usage = GUI::GroupDayUsage(rows, day, rules);
  // Three rows are left out but only two are counted as unexpected.
  EXPECT_EQ(usage.Unexpected, 2);
  ASSERT_EQ(usage.Rules.size(), 2u);
  // The result is ordered by rule ID, not by the list of rules or the rows, both of which begin
  // with Web.
  EXPECT_EQ(usage.Rules[0].RuleID, 3u);
  EXPECT_EQ(usage.Rules[0].RecvBytes, 5u);
  EXPECT_EQ(usage.Rules[1].RuleID, 7u);
  EXPECT_EQ(usage.Rules[1].RecvBytes, 30u);
  EXPECT_EQ(usage.Rules[1].SendBytes, 3u);
  ASSERT_EQ(usage.Rules[1].Rows.size(), 2u);
  EXPECT_EQ(usage.Rules[1].Rows[1].StreamID, 72u);

  // NaN is included because it compares false with everything, so a check written only as a
  // rejection of bad ranges would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A usage day must be a whole number above zero: 46000.5, 0 and -3 are refused.
  for (const auto& [value, expected] : std::vector<std::pair<General::TDate, bool>>{
           {0, false}, {-3, false}, {46000.5, false}, {nan, false}, {1, true}, {46000, true}})
    EXPECT_EQ(GUI::IsUsageDay(value), expected) << value;
}

// ---- the live monitor from replies in the engine's form ----

struct TLiveRow {
  uint32_t StreamID;
  uint32_t Connections;
  int64_t Recv;  // every sample
  int64_t Send;
};

// Builds the text of a successful reply with the same writer and list classes the program uses, so
// the model is fed through its normal reading path.
std::string LiveReply(const std::vector<TLiveRow>& rows, int64_t in, int64_t out) {
  std::string document;
  Common::TCMDWriter writer(document);
  writer.SetCommand(TXMLCommand::XmlGetRealTimeUsage);
  writer.SetStatus(true);
  GUI::TGUILiveUsageList list;
  for (const TLiveRow& row : rows) {
    auto item = std::make_unique<GUI::TGUILiveUsageItem>();
    item->SetID(row.StreamID);
    item->SetConnCount(row.Connections);
    // With all samples equal, the average and the peak are the given number itself, which keeps
    // the expected rates easy to work out.
    item->RecvSamples().Samples().fill(row.Recv);
    item->SendSamples().Samples().fill(row.Send);
    list.Add(std::move(item));
  }
  list.SaveToXML(writer, "items");
  writer.WriteInt64("in", in);
  writer.WriteInt64("out", out);
  // The writer returns to the root before saving, and the document is complete only after Save.
  writer.SelectRoot();
  writer.Save();
  return document;
}

class LiveRows : public ::testing::Test {
protected:
  LiveRows() : Model(Ctrl), Selection(&Model) {
    auto web = Rule(1, "Web", {{11, "10.0.0.1"}, {12, "10.0.0.2"}});
    // Only stream 11 gets a host name, so the rows show both forms of an address.
    web->Streams().GetByID(11)->SetHostName("pc1.lan");
    Ctrl.Rules().Add(std::move(web));
    auto mail = Rule(2, "Mail", {});
    // Replaces the tracking that Rule sets. The stream added next has no address and is shown as
    // "---".
    mail->SetTracking(Common::TRuleTracking::rtNone);
    auto shared = std::make_unique<GUI::TGUIRuleStreamItem>();
    shared->SetID(21);
    mail->Streams().Add(std::move(shared));
    Ctrl.Rules().Add(std::move(mail));
    Ctrl.Settings().SetRecvLabel("Received");
    Ctrl.Settings().SetSendLabel("Sent");
    auto group1 = std::make_unique<GUI::TGUIGroupItem>();
    group1->SetID(1);
    group1->SetName("Office");
    auto entry = std::make_unique<Common::TGroupAddrItem>();
    entry->SetAddrType(Common::TRuleAddrType::atRangeIPv4);
    // A range from an address to itself covers just that one, so the comment "Reception" goes with
    // stream 11 and not with stream 12.
    entry->SetAsString("10.0.0.1,10.0.0.1");
    entry->SetComment("Reception");
    group1->Items().Add(std::move(entry));
    Ctrl.Groups().Add(std::move(group1));
  }

  void Load(const std::vector<TLiveRow>& rows, int64_t in = 0, int64_t out = 0) {
    // The text is kept in a member, so it outlives the reader that works on it.
    Reply = LiveReply(rows, in, out);
    Common::TCMDReader reader(Reply);
    reader.Load();
    // The selection is passed along so that the model can restore it after replacing its rows.
    Model.Load(reader, &Selection);
  }

  std::vector<std::string> Texts() {
    std::vector<std::string> rows;
    for (int row = 0; row < Model.rowCount(); ++row) {
      std::string text;
      for (int column = 0; column < Model.columnCount(); ++column)
        text += (column > 0 ? "|" : "") + Model.index(row, column).data().toString().toStdString();
      rows.push_back(text);
    }
    return rows;
  }

  // The order of these members matters: the model is built on the controller and the selection on
  // the model, and they are destroyed the other way round.
  TCtrl Ctrl;
  TLiveUsageModel Model;
  QItemSelectionModel Selection;
  std::string Reply;
};

TEST_F(LiveRows, RowsInReplyOrderWithHostNamesCommentsAndAverageRates) {
  // Rates are divided by 1024: 2000 gives 1.95 kB/s and 1000 gives 0.98 kB/s, while 50 stays in
  // bytes. Stream 99 belongs to no rule, so its rule and address are both "---" but its row is
  // kept.
  Load({{12, 3, 2000, 100}, {11, 1, 1000, 0}, {21, 0, 50, 5}, {99, 2, 10, 10}}, 3060, 115);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Web|10.0.0.2|3|1.95 kB/s|100 bytes/s",
                                               "Web|10.0.0.1 [pc1.lan] [Reception]|1|0.98 kB/s|0 bytes/s",
                                               "Mail|---|0|50 bytes/s|5 bytes/s", "---|---|2|10 bytes/s|10 bytes/s"}));
  EXPECT_EQ(Model.index(0, TLiveUsageModel::lcRecv).data(GUI::ReportValueRole), QVariant::fromValue<quint64>(2000));
  // The chart lines name the rule and the address, not the host or the comments.
  std::vector<std::string> titles;
  for (int row = 0; row < Model.Count(); ++row) titles.push_back(Model.SeriesTitle(row).toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{"Web [10.0.0.2]", "Web [10.0.0.1]", "Mail", "---"}));
  // The peak is the largest single row at a sample, not the sum of them: 2000 and not 3060. Index
  // 29 below is the last of the thirty samples.
  EXPECT_EQ(Model.PeakRecv()[0], 2000u);
  EXPECT_EQ(Model.PeakSend()[29], 100u);
  // These are the "in" and "out" values of the reply: 3060 / 1024 gives 2.99 kB/s, and 115 stays
  // in bytes. The labels come from the settings.
  EXPECT_EQ(Model.TotalText().toStdString(), "Received: 2.99 kB/s\tSent: 115 bytes/s");
  EXPECT_EQ(GUI::LiveChartTitle("Received").toStdString(), "Received rate. Last 30 seconds.");
}

TEST_F(LiveRows, TheSelectedStreamStaysSelectedWhereverItsRowMoves) {
  Load({{12, 0, 2000, 0}, {11, 0, 1000, 0}, {21, 0, 50, 0}});
  // Row 1 is stream 11 at this point; the checks below follow that stream, not the row number.
  Selection.setCurrentIndex(Model.index(1, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

  Load({{11, 0, 9000, 0}, {21, 0, 50, 0}, {12, 0, 10, 0}});
  ASSERT_EQ(Selection.selectedRows().size(), 1);
  // Stream 11 now leads the reply, so both the selection and the current index must have moved
  // from row 1 to row 0.
  EXPECT_EQ(Selection.selectedRows()[0].row(), 0);
  EXPECT_EQ(Selection.currentIndex().row(), 0);

  // The stream went quiet: nothing is selected rather than whatever row took its place.
  Load({{21, 0, 50, 0}, {12, 0, 10, 0}});
  EXPECT_TRUE(Selection.selectedRows().isEmpty());

  // Without a selection none appears.
  Load({{11, 0, 9000, 0}});
  EXPECT_TRUE(Selection.selectedRows().isEmpty());
}

// ---- the automatic refresh ----

TEST(AutoRefresh, AFailureStopsTheTicksWithOneMessageUntilTheUsersRefresh) {
  TestSupport::RecordingSink sink;
  int calls = 0;
  bool failing = true;
  // The callback reads the flag by reference, so the test can let the same refresh fail first and
  // succeed later.
  GUI::TAutoRefresh refresh([&] {
    ++calls;
    if (failing) throw std::runtime_error("Connection refused");
  });
  int changes = 0;
  refresh.OnChanged = [&] { ++changes; };

  for (int tick = 0; tick < 3; ++tick) refresh.Tick();
  EXPECT_EQ(calls, 0) << "off: no automatic refresh";

  // A frequency of 2 refreshes on each second tick. The second tick fails, and the remaining eight
  // do nothing, which leaves one call.
  refresh.SetFrequency(2);
  for (int tick = 0; tick < 10; ++tick) refresh.Tick();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(refresh.IsStopped());
  EXPECT_EQ(refresh.StopReason(), "Connection refused");
  // The single change is the stop itself; setting the frequency reports none.
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(sink.Messages.size(), 1u);
  EXPECT_EQ(sink.Messages[0].Text, "Connection refused.");

  // A refresh by hand that fails again says so and stays stopped.
  EXPECT_FALSE(refresh.RefreshNow());
  EXPECT_TRUE(refresh.IsStopped());
  EXPECT_EQ(sink.Messages.size(), 2u);

  failing = false;
  // A success by hand clears the stop, and the frequency set earlier is still in force.
  EXPECT_TRUE(refresh.RefreshNow());
  EXPECT_FALSE(refresh.IsStopped());
  for (int tick = 0; tick < 4; ++tick) refresh.Tick();
  // Three calls so far, one by tick and two by hand; four more ticks at a frequency of 2 add two.
  EXPECT_EQ(calls, 3 + 2);
}

TEST(AutoRefresh, TicksWhileAFailuresMessageWaitsDoNothing) {
  // The message box runs an event loop of its own, in which the window's timer keeps ticking.
  struct TTickingSink : GUI::IMessageSink {
    // Set after construction, because the refresh object is created later than the sink.
    GUI::TAutoRefresh* Refresh = nullptr;
    int Shown = 0;
    bool Show(GUI::TMessageKind, const std::string&, const std::string&) override {
      ++Shown;
      // These ticks arrive inside the failing Tick call. The stop must already be in place before
      // the message is shown, or each of them would fail again and open another message.
      for (int tick = 0; tick < 5; ++tick) Refresh->Tick();
      return true;
    }
  } sink;
  // The earlier sink is kept and put back before this local one goes out of scope.
  GUI::IMessageSink* before = GUI::TDialogMessage::SetSink(&sink);
  int calls = 0;
  GUI::TAutoRefresh refresh([&] {
    ++calls;
    throw std::runtime_error("Read timed out");
  });
  sink.Refresh = &refresh;
  // At a frequency of 1 each nested tick would be due, so a single call proves that the stop held
  // them back.
  refresh.SetFrequency(1);
  refresh.Tick();
  GUI::TDialogMessage::SetSink(before);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sink.Shown, 1);
}

}  // namespace
