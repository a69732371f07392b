// The usage report and live monitor windows against a real engine: one window of each kind, the
// report newest day first with header clicks that sort, days read when expanded; the live charts
// with a line per row and the rest hidden; a failing automatic refresh that stops with a notice.
#include "gui/ReportUsage.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QTest>

#include <memory>
#include <string>

#include "common/Streaming.h"
#include "gui/UIHelpers.h"
#include "support/EngineProcess.h"
#include "support/RecordingSink.h"
#include "support/TempDir.h"
#include "support/StoredUsage.h"

namespace {

using Common::TXMLCommand;
using TestSupport::StoredUsage;

// Returns the first top-level window of the given type that isn't hidden, or null. Hidden ones are
// passed over because a closed window can still be in the list until its deferred deletion has
// run.
template <class Window>
Window* OpenWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = dynamic_cast<Window*>(widget); window != nullptr && !widget->isHidden()) return window;
  return nullptr;
}

class UsageWindows : public ::testing::Test {
protected:
  // The order matters: the rule has to be in the engine and the controller has to have the
  // password before FetchAll, since the tests take the rule's ID from Ctrl.Rules()[0].
  void SetUp() override {
    Engine.SetPasswords("full", "limited", 0);
    GUI::TGUIRuleItem rule;
    rule.SetName("Web");
    // Tracking by source address gives the rule one stream per address, which is what the report's
    // third level and the live rows show.
    rule.SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    Engine.AddItem(TXMLCommand::XmlAddRule, rule);
    Ctrl.Client().SetHost(Engine.Host());
    Ctrl.Client().SetPassword("full");
    Ctrl.FetchAll();
    ASSERT_EQ(Ctrl.Rules().Count(), 1);
  }

  // Windows opened through the Show functions are not owned by the test, and they use Ctrl, so
  // they have to be gone before the fixture's members are destroyed. Closing may only schedule the
  // deletion; as no event loop runs here, the deferred deletes are delivered by hand.
  void TearDown() override {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (dynamic_cast<GUI::TfmBaseFloating*>(widget) != nullptr) widget->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Stores usage for two streams on two days. Yesterday has 100 + 10 = 110 bytes from stream 501;
  // three days ago has 9000 + 900 = 9900 from 501 and 1000 + 100 = 1100 from 502, 11000 together.
  // The older day is the larger one, so sorting by date and sorting by size give different orders.
  void StoreTwoDays() {
    {
      // The inner block destroys the helper before the engine is restarted below.
      StoredUsage usage(Engine);
      usage.Stream(501, Ctrl.Rules()[0]->ID(), "192.168.7.1");
      usage.Stream(502, Ctrl.Rules()[0]->ID(), "192.168.7.2");
      usage.Day(501, StoredUsage::DaysAgo(1), 100, 10);
      usage.Day(501, StoredUsage::DaysAgo(3), 9000, 900);
      usage.Day(502, StoredUsage::DaysAgo(3), 1000, 100);
    }
    Engine.Restart();
    // The streams were added outside the controller, so the rules are fetched again to bring them
    // into its copy.
    Ctrl.FetchRules();
    ASSERT_EQ(Ctrl.Rules()[0]->Streams().Count(), 2);
  }

  TestSupport::EngineProcess Engine;
  GUI::TCtrl Ctrl;
  TestSupport::RecordingSink Sink;
  TestSupport::TempDir Dir{"pw-usage-windows"};
};

// Clicks the middle of a column's header section. The position is relative to the viewport, which
// is also the widget that receives the mouse events: a section at 100 that is 80 wide is clicked
// at x = 140.
void ClickHeader(QTreeView& tree, int column) {
  QHeaderView* header = tree.header();
  const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

TEST_F(UsageWindows, ReportOpensNewestFirstSortsByHeaderClicksAndReadsADayWhenExpanded) {
  StoreTwoDays();
  GUI::ShowUsageReport(Ctrl);
  auto* report = OpenWindow<GUI::TfmReportUsageGlobal>();
  ASSERT_NE(report, nullptr);
  GUI::ShowUsageReport(Ctrl);
  EXPECT_EQ(OpenWindow<GUI::TfmReportUsageGlobal>(), report) << "one report window at a time";
  // Waits until the window is on screen, so that the header has its final geometry before
  // ClickHeader computes positions from it.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(report));

  QTreeView& tree = *report->stUsage;
  // Reads the top row's date anew at each call. ReportValueRole gives the plain date, while the
  // display text may be a word such as "Yesterday".
  const auto firstDate = [&] { return tree.model()->index(0, 0).data(GUI::ReportValueRole).toString().toStdString(); };
  ASSERT_EQ(tree.model()->rowCount(), 2);
  EXPECT_EQ(firstDate(), StoredUsage::DaysAgo(1));
  EXPECT_EQ(tree.model()->index(0, 0).data().toString(), "Yesterday");
  EXPECT_TRUE(report->acSave->isEnabled());

  ClickHeader(tree, GUI::TUsageReportModel::ucDate);
  EXPECT_EQ(firstDate(), StoredUsage::DaysAgo(3)) << "oldest first after one click";
  ClickHeader(tree, GUI::TUsageReportModel::ucDate);
  EXPECT_EQ(firstDate(), StoredUsage::DaysAgo(1));
  // The older day has the larger numbers in both directions, so it comes first when sorted largest
  // first.
  ClickHeader(tree, GUI::TUsageReportModel::ucRecv);
  EXPECT_EQ(firstDate(), StoredUsage::DaysAgo(3)) << "another column sorts largest first";

  // After the last click row 0 is the day three days ago, the one with both streams.
  const QModelIndex day = tree.model()->index(0, 0);
  tree.expand(day);
  // The day's rows are read on expansion; both streams belong to the same rule, hence one row.
  ASSERT_EQ(tree.model()->rowCount(day), 1);
  const QModelIndex rule = tree.model()->index(0, 0, day);
  EXPECT_EQ(rule.data().toString(), "Web");
  EXPECT_EQ(tree.model()->index(0, GUI::TUsageReportModel::ucTotal, day).data(GUI::ReportValueRole).toULongLong(),
            11000u);
  tree.expand(rule);
  ASSERT_EQ(tree.model()->rowCount(rule), 2);
  EXPECT_EQ(tree.model()->index(0, 0, rule).data().toString(), "192.168.7.1") << "9900 bytes before 1100";
  EXPECT_TRUE(Sink.Messages.empty());
}

// Uses a second controller logged in with the limited password and switches its right to the
// global report on, off and on again while the report is open.
TEST_F(UsageWindows, AWithdrawnRightShowsTheEnginesMessageOnceAndKeepsWhatTheReportShowed) {
  StoreTwoDays();
  GUI::TCtrl limited;
  limited.Client().SetHost(Engine.Host());
  limited.Client().SetPassword("limited");
  // The right has to be granted before the fetch and before the report opens, or there would be no
  // rows to keep later.
  Engine.SetPasswords("full", "limited", Common::LimitedEnabledBit(Common::TLimitedEnabled::leViewReportGlobal));
  limited.FetchAll();
  GUI::ShowUsageReport(limited);
  auto* report = OpenWindow<GUI::TfmReportUsageGlobal>();
  ASSERT_NE(report, nullptr);
  QTreeView& tree = *report->stUsage;
  ASSERT_EQ(tree.model()->rowCount(), 2);

  // A mask of 0 takes the right away again while the window still shows its two days.
  Engine.SetPasswords("full", "limited", 0);
  const QModelIndex day = tree.model()->index(0, 0);
  tree.expand(day);
  ASSERT_EQ(Sink.Messages.size(), 1u);
  EXPECT_EQ(Sink.Messages[0].Text, "Forbidden command in limited session.");
  EXPECT_FALSE(tree.isExpanded(day)) << "the day folds again, to be asked for at the next expansion";
  // A refresh by hand is refused too and reports it a second time, but the rows already shown are
  // kept.
  report->acRefresh->trigger();
  EXPECT_EQ(Sink.Messages.size(), 2u);
  EXPECT_EQ(tree.model()->rowCount(), 2);

  Engine.SetPasswords("full", "limited", Common::LimitedEnabledBit(Common::TLimitedEnabled::leViewReportGlobal));
  // The same index is still usable because the refused refresh left the rows in place.
  tree.expand(day);
  EXPECT_TRUE(tree.isExpanded(day));
  EXPECT_EQ(tree.model()->rowCount(day), 1);
  // Still the two messages from before: the successful expansion adds none.
  EXPECT_EQ(Sink.Messages.size(), 2u);
  // The controller outlives its windows.
  report->close();
  // The limited controller is a local and is destroyed when this test returns, before TearDown
  // runs, so its window has to be deleted here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(UsageWindows, LiveChartsDrawALinePerRowTitledByRuleAndAddressHideTheRestAndTheListExports) {
  StoreTwoDays();
  GUI::ShowLiveUsageMonitor(Ctrl);
  auto* live = OpenWindow<GUI::TfmReportUsageRealTime>();
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->ctRateIn->TimeAxisTitle(), "Received rate. Last 30 seconds.");
  EXPECT_EQ(live->ctRateOut->TimeAxisTitle(), "Sent rate. Last 30 seconds.");
  EXPECT_EQ(live->lvInfo->model()->headerData(GUI::TLiveUsageModel::lcSend, Qt::Horizontal).toString(), "Sent");

  // The engine counts no traffic without adapters: a reply in its form stands in for one.
  std::string reply;
  {
    // The writer is confined to this block; the reader below starts from the finished text in
    // reply.
    Common::TCMDWriter writer(reply);
    writer.SetCommand(TXMLCommand::XmlGetRealTimeUsage);
    writer.SetStatus(true);
    GUI::TGUILiveUsageList list;
    for (uint32_t id : {502u, 501u}) {
      auto item = std::make_unique<GUI::TGUILiveUsageItem>();
      item->SetID(id);
      // Each stream's samples are filled with its own ID, so a rate of 502 or 501 in a chart or in
      // the file tells which stream it came from.
      item->RecvSamples().Samples().fill(id);
      item->SendSamples().Samples().fill(1);
      list.Add(std::move(item));
    }
    list.SaveToXML(writer, "items");
    // The totals match the rows: 502 + 501 = 1003 received and 1 + 1 = 2 sent.
    writer.WriteInt64("in", 1003);
    writer.WriteInt64("out", 2);
    writer.SelectRoot();
    writer.Save();
  }
  Common::TCMDReader reader(reply);
  reader.Load();
  // Loads the reply into the model directly, without a request to the engine; UpdateView then
  // brings the charts and the total line up to date.
  live->Model().Load(reader, live->lvInfo->selectionModel());
  live->UpdateView();

  for (GUI::TRateChart* chart : {live->ctRateIn, live->ctRateOut}) {
    ASSERT_EQ(chart->SeriesCount(), GUI::LiveUsageRows);
    EXPECT_EQ(chart->SeriesTitle(0), "Web [192.168.7.2]");
    EXPECT_EQ(chart->SeriesTitle(1), "Web [192.168.7.1]");
    // The charts have a fixed number of series, LiveUsageRows; with two rows loaded just series 0
    // and 1 may be visible.
    for (int i = 0; i < GUI::LiveUsageRows; ++i) EXPECT_EQ(chart->IsSeriesVisible(i), i < 2) << i;
  }
  EXPECT_EQ(live->ctRateIn->SeriesPoints(0).first().y(), 502);
  // The selected stream's lines stand out.
  live->lvInfo->setCurrentIndex(live->Model().index(1, 0));
  EXPECT_GT(live->ctRateOut->SeriesWidth(1), live->ctRateOut->SeriesWidth(0));
  // 1003 / 1024 = 0.979, shown as 0.98 kB/s; the 2 bytes sent stay below the step to kB.
  EXPECT_TRUE(live->pnTotal->text().startsWith("Received: 0.98 kB/s ")) << live->pnTotal->text().toStdString();
  EXPECT_TRUE(live->pnTotal->text().endsWith(" Sent: 2 bytes/s")) << live->pnTotal->text().toStdString();
  EXPECT_TRUE(live->acSave->isEnabled());

  // What the list shows goes to a file with the rates as numbers.
  const std::string path = Dir / "live.csv";
  // ReportValueRole makes the writer take the raw values, so the file holds 502 and not a text
  // with a unit.
  GUI::WriteReportFile(*live->lvInfo, live->windowTitle(), Ctrl.Settings(), QString::fromStdString(path),
                       GUI::TReportFormat::rfCSV, true, GUI::ReportValueRole);
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.contains("Web,192.168.7.2,0,502,1\r\nWeb,192.168.7.1,0,501,1\r\n")) << text.toStdString();
}

TEST_F(UsageWindows, AFailingAutomaticRefreshStopsWithOneMessageAndANoticeUntilRefreshWorks) {
  GUI::ShowLiveUsageMonitor(Ctrl);
  auto* live = OpenWindow<GUI::TfmReportUsageRealTime>();
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(Sink.Messages.empty());
  // Turns automatic refreshing on; the ticks below are then called by hand, so the test doesn't
  // wait for a timer.
  live->SetFrequency(1);

  // Kept so that the connection can be restored after the failure.
  const std::string host = Engine.Host();
  Ctrl.Client().SetHost("127.0.0.1:1");
  // Four ticks against a port where no engine answers must give one message in total, not one per
  // tick.
  for (int tick = 0; tick < 4; ++tick) live->AutoRefresh().Tick();
  EXPECT_EQ(Sink.Messages.size(), 1u);
  EXPECT_TRUE(live->AutoRefresh().IsStopped());
  EXPECT_FALSE(live->lbNotice->isHidden());
  EXPECT_TRUE(live->lbNotice->text().startsWith("Automatic refresh stopped: "));

  Ctrl.Client().SetHost(host);
  // One successful refresh by hand is enough to resume the automatic one and to hide the notice.
  live->acRefresh->trigger();
  EXPECT_FALSE(live->AutoRefresh().IsStopped());
  EXPECT_TRUE(live->lbNotice->isHidden());
  EXPECT_EQ(Sink.Messages.size(), 1u);
}

}  // namespace
