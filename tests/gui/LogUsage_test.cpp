// The event log window and the rule usage window against a real engine: the options the main
// window keeps, Clear for a limited login, Save through the file seam, the streams' selection
// across the timer's refreshes with the chart following it, the reset and boost actions by the
// login's rights, and the timer's refresh stopping after a failure.

#include "gui/LogView.h"
#include "gui/RuleUsage.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "common/Rule.h"
#include "gui/Chart.h"
#include "support/EngineProcess.h"
#include "support/RecordingSink.h"
#include "support/WrittenBehind.h"

namespace {

using Common::TLimitedEnabled;
using Common::TXMLCommand;

constexpr const char* FullPassword = "alles";
constexpr const char* LimitedPassword = "wenig";

// Every test starts with its own engine that holds one tracked rule with three streams, and with a
// controller logged in with full rights.
class LogUsageWindows : public ::testing::Test {
protected:
  LogUsageWindows() {
    // The limited login gets one right, viewing the event log. The tests below depend on it
    // lacking the rights to clear the log and to reset streams.
    Engine.SetPasswords(FullPassword, LimitedPassword, Common::LimitedEnabledBit(TLimitedEnabled::leViewEventLog));
    GUI::TGUIRuleItem rule;
    rule.SetName("tracked");
    rule.SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    Engine.AddItem(TXMLCommand::XmlAddRule, rule);
    // The rule is added before this login, so the FetchAll inside Connected already brings it, and
    // the engine's ID for it can be read below.
    Ctrl = Connected(FullPassword);
    RuleID = Ctrl->Rules()[0]->ID();
    const std::string id = std::to_string(RuleID);
    // The streams are written into the database directly instead of coming from traffic. EXPECT is
    // used because googletest's ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(TestSupport::WriteBehind(Engine,
                                         "INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (101, " + id +
                                             ", 0, '10.0.0.1'), (102, " + id + ", 0, '10.0.0.2'), (103, " + id +
                                             ", 0, '10.0.0.3')",
                                         "UPDATE STREAM SET ADDR_VALUE = ADDR_VALUE", [&] {
                                           // A new usage object is built for each check, so the
                                           // count comes from a fresh load and not from an earlier
                                           // one.
                                           GUI::TRuleUsage usage(*Ctrl, RuleID);
                                           usage.LoadStreams();
                                           return usage.Streams().Count() == 3;
                                         }));
  }

  // Each login gets a controller of its own, so a full and a limited one can be used side by side.
  // Host and password must be set before FetchAll, which already talks to the engine.
  std::unique_ptr<GUI::TCtrl> Connected(const char* password) {
    auto ctrl = std::make_unique<GUI::TCtrl>();
    ctrl->Client().SetHost(Engine.Host());
    ctrl->Client().SetPassword(password);
    ctrl->FetchAll();
    return ctrl;
  }

  // Declared first, the engine is destroyed last, after the controller that is connected to it.
  TestSupport::EngineProcess Engine;
  TestSupport::RecordingSink Sink;
  std::unique_ptr<GUI::TCtrl> Ctrl;
  uint32_t RuleID = 0;
};

TEST_F(LogUsageWindows, LogViewKeepsItsOptionsSavesWhatItShowsAndLimitedLoginsCannotClear) {
  // Both options start as true and are passed by reference, so the one changed in the window must
  // come back as false and the other must stay.
  bool oldestFirst = true;
  bool errorsOnly = true;
  // The step is queued first, because ShowLogView returns only after the window has closed.
  QTimer::singleShot(0, [] {
    auto* view = dynamic_cast<GUI::TfmLogView*>(QApplication::activeModalWidget());
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->GetOldestFirst());
    EXPECT_TRUE(view->GetShowErrorsOnly());
    EXPECT_TRUE(view->btnClear->isEnabled());
    // Changing an option fetches again at once.
    view->acShowAll->trigger();
    EXPECT_NE(view->Model().rowCount(), 0);
    // One information entry is enough to prove that the errors-only filter is off, so the window
    // closes at the first one found.
    for (int row = 0; row < view->Model().Count(); ++row)
      if (view->Model().Entry(row).Severity() == Common::TLogItemSeverity::isInfo) return view->reject();
    ADD_FAILURE() << "no information entry after All Events";
    view->reject();
  });
  GUI::ShowLogView(*Ctrl, oldestFirst, errorsOnly, nullptr);
  EXPECT_TRUE(oldestFirst);
  EXPECT_FALSE(errorsOnly);

  // This view is never shown. Its events are loaded by hand and its actions triggered directly.
  GUI::TfmLogView view(*Ctrl);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("events.txt"));
  // The callback takes the place of the file dialog, which would otherwise wait for a user.
  view.AskFileName = [&] { return path; };
  view.LoadEvents();
  view.acSave->trigger();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The file must match the model's text byte for byte, so what is saved is what the view holds.
  EXPECT_EQ(file.readAll(), view.Model().FileText());
  view.AskFileName = [] { return QString(); };  // Cancel writes nothing
  view.acSave->trigger();
  EXPECT_TRUE(Sink.Messages.empty());

  // The same window under the limited login has events to show, but its Clear button is off.
  auto limited = Connected(LimitedPassword);
  GUI::TfmLogView limitedView(*limited);
  limitedView.LoadEvents();
  EXPECT_FALSE(limitedView.btnClear->isEnabled());
  EXPECT_GT(limitedView.Model().Count(), 0);
}

TEST_F(LogUsageWindows, TheStreamSelectionSurvivesTheTimersRefreshesAndTheChartFollowsIt) {
  GUI::TfmRuleUsage window(*Ctrl, RuleID);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Rule Usage for tracked"));
  window.show();
  ASSERT_EQ(window.stGeneral->model()->rowCount(), 3);
  // With the full login the reset action is visible from the start, but it stays off until a
  // stream is selected.
  EXPECT_TRUE(window.acResetStream->isVisible());
  EXPECT_FALSE(window.acResetStream->isEnabled());
  EXPECT_FALSE(window.acAddQuotaBoost->isEnabled());

  const QModelIndex second = window.stGeneral->model()->index(1, 0);
  window.stGeneral->selectionModel()->select(second, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // The selection is remembered by stream ID and not by row, because a refresh may build the rows
  // anew.
  const uint32_t selected = second.data(GUI::UsageStreamIDRole).toUInt();
  EXPECT_EQ(window.SelectedStreamIDs(), std::vector<uint32_t>{selected});
  EXPECT_TRUE(window.acResetStream->isEnabled());
  EXPECT_TRUE(window.ctThroughput->IsSeriesVisible(2));

  // With a refresh every 5 seconds the fifth tick loads the streams; the selection stays.
  window.SetRefreshFrequency(5);
  // This puts a known request last. As long as the client still shows XmlGetQuotas, the ticks have
  // sent nothing.
  Ctrl->FetchQuotas();
  // Four ticks are one short of the five set above, so no request may go out yet.
  for (int tick = 0; tick < 4; ++tick) window.TimerTick();
  EXPECT_NE(Ctrl->Client().RequestText().find("XmlGetQuotas"), std::string::npos);
  window.TimerTick();
  EXPECT_NE(Ctrl->Client().RequestText().find("XmlGetStreams"), std::string::npos);
  EXPECT_EQ(window.SelectedStreamIDs(), std::vector<uint32_t>{selected});
  EXPECT_TRUE(Sink.Messages.empty());

  // With one stream selected, series 2 was visible. With all three selected, series 2 and 3 are
  // both hidden.
  window.stGeneral->selectAll();
  EXPECT_FALSE(window.ctThroughput->IsSeriesVisible(2));
  EXPECT_FALSE(window.ctThroughput->IsSeriesVisible(3));

  // The rule goes: the next due tick says so once and the refresh stops until Refresh.
  Engine.Command(TXMLCommand::XmlDelRule, [&](Common::TCMDWriter& writer) { writer.WriteCardinal("id", RuleID); });
  // Twenty ticks would be four refreshes at one in five. A single message shows that the first
  // failure stopped the rest.
  for (int tick = 0; tick < 20; ++tick) window.TimerTick();
  ASSERT_EQ(Sink.Messages.size(), 1u);
  // The failed load leaves the last known streams in the list instead of emptying it.
  EXPECT_EQ(window.stGeneral->model()->rowCount(), 3);
  // Refresh by hand tries again at once and fails again, which gives the second message. The
  // failure also keeps the timer's refresh stopped, so the next twenty ticks add nothing.
  window.acRefreshStreams->trigger();
  EXPECT_EQ(Sink.Messages.size(), 2u);
  for (int tick = 0; tick < 20; ++tick) window.TimerTick();
  EXPECT_EQ(Sink.Messages.size(), 2u);
}

TEST_F(LogUsageWindows, ALimitedLoginWithoutTheResetRightHasNoResetAction) {
  auto limited = Connected(LimitedPassword);
  GUI::TfmRuleUsage window(*limited, RuleID);
  window.show();
  // Without the right the action is hidden and not merely off, and selecting every stream below
  // does not enable it.
  EXPECT_FALSE(window.acResetStream->isVisible());
  window.stGeneral->selectAll();
  EXPECT_FALSE(window.acResetStream->isEnabled());
  EXPECT_FALSE(window.acAddQuotaBoost->isEnabled());
  // The fixture's rule has no quota, so the quota tab shows dashes instead of values, and no error
  // is raised.
  window.pcUsage->setCurrentWidget(window.tsQuota);
  EXPECT_EQ(window.lbQuotaType->text(), QStringLiteral("---"));
  EXPECT_EQ(window.lbQuotaExpires->text(), QStringLiteral("---"));
  window.pcUsage->setCurrentWidget(window.tsUsage);
  EXPECT_TRUE(window.stUsage->rootIsDecorated());
  EXPECT_TRUE(Sink.Messages.empty());
}

TEST_F(LogUsageWindows, BoostsAreAddedAndDeletedFromTheirTabOnARuleWithAQuota) {
  GUI::TGUIQuotaItem quota;
  quota.SetName("daily");
  quota.Threshold().SetIn(100);
  quota.Threshold().SetOut(100);
  quota.SetPeriod(Common::TQuotaPeriod::qpPerDay);
  // The quota is stored and fetched before the rule is built, because the rule needs the ID the
  // engine gave it.
  Engine.AddItem(TXMLCommand::XmlAddQuota, quota);
  Ctrl->FetchQuotas();
  GUI::TGUIRuleItem rule;
  rule.SetName("on quota");
  rule.SetRateType(Common::TRuleRateType::rtQuota);
  rule.SetQuotaID(Ctrl->Quotas()[0]->ID());
  Engine.AddItem(TXMLCommand::XmlAddRule, rule);
  Ctrl->FetchRules();
  uint32_t id = 0;
  // The rule is looked up by name, since the fixture's own rule is in the same list.
  for (const auto& item : Ctrl->Rules())
    if (item->Name() == "on quota") id = item->ID();

  GUI::TfmRuleUsage window(*Ctrl, id);
  window.show();
  window.pcUsage->setCurrentWidget(window.tsQuotaBoost);
  // Adding needs only a rule with a quota, while deleting also needs a selected boost.
  EXPECT_TRUE(window.acAddQuotaBoost->isEnabled());
  EXPECT_FALSE(window.acDelQuotaBoost->isEnabled());
  // The callback stands in for the boost dialog: it fills in the amounts and the comment, and
  // returning true means OK.
  window.AskBoost = [](Common::TVolumeThreshold& amount, std::string& comment) {
    amount.SetIn(250);
    amount.SetOut(250);
    comment = "exam week";
    return true;
  };
  window.acAddQuotaBoost->trigger();
  ASSERT_EQ(window.lvQuotaBoost->model()->rowCount(), 1);
  EXPECT_EQ(window.lvQuotaBoost->model()->index(0, 2).data().toString(), QStringLiteral("exam week"));

  window.pcUsage->setCurrentWidget(window.tsQuota);
  // The " +" in the quota's text shows that the boost added on the other tab is counted in here.
  EXPECT_TRUE(window.lbQuotaType->text().contains(QStringLiteral(" +"))) << window.lbQuotaType->text().toStdString();

  window.pcUsage->setCurrentWidget(window.tsQuotaBoost);
  window.lvQuotaBoost->selectionModel()->select(window.lvQuotaBoost->model()->index(0, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  ASSERT_TRUE(window.acDelQuotaBoost->isEnabled());
  // Answering no must leave the boost in place. The question is still recorded, so it is one of
  // the two counted at the end.
  Sink.ConfirmAnswer = false;
  window.acDelQuotaBoost->trigger();
  EXPECT_EQ(window.lvQuotaBoost->model()->rowCount(), 1);
  Sink.ConfirmAnswer = true;
  window.acDelQuotaBoost->trigger();
  EXPECT_EQ(window.lvQuotaBoost->model()->rowCount(), 0);
  EXPECT_EQ(Sink.Messages.size(), 2u);  // the two questions, no error
}

}  // namespace
