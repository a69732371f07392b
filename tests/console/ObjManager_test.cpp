// The managers' model against a real engine on loopback: rows and columns, the header's sort
// cycle, add, edit and remove with their refetches, the questions before a remove, and the
// clipboard form between managers. The editor is a function here, as the dialogs hand it in.

#include "console/ObjManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/Mapping.h"
#include "common/Quota.h"
#include "common/Rule.h"
#include "common/Schedule.h"
#include "console/Types.h"
#include "support/EngineProcess.h"
#include "support/RecordingSink.h"

namespace {

using Common::TManagedItem;
using Common::TXMLCommand;
using TestSupport::EngineProcess;

class Managers : public ::testing::Test {
protected:
  Managers() {
    FCtrl.Client().SetHost(FEngine.Host());
    FCtrl.OnRefresh = [this] {
      ++Refreshes;
      FCtrl.FetchRules();
    };
  }

  void AddMapping(const std::string& name, uint16_t port) {
    GUI::TGUIMappingItem mapping;
    mapping.SetName(name);
    mapping.SetMappingType(Common::TMappingType::mtLocalPort);
    mapping.SetLocalPort(port);
    FEngine.AddItem(TXMLCommand::XmlAddMapping, mapping);
  }

  void AddQuota(const std::string& name) {
    GUI::TGUIQuotaItem quota;
    quota.SetName(name);
    quota.Threshold().SetAsString("100");
    quota.InitialRate().SetAsString("1000");
    quota.ReducedRate().SetAsString("Blocked");
    quota.SetHours(1);
    quota.SetMinutes(5);
    quota.SetWeekBeginsOn(1);
    quota.SetMonthBeginsOn(1);
    FEngine.AddItem(TXMLCommand::XmlAddQuota, quota);
  }

  void AddRuleWithQuota(const std::string& name, uint32_t quotaID) {
    GUI::TGUIRuleItem rule;
    rule.SetName(name);
    rule.SetRateType(Common::TRuleRateType::rtQuota);
    rule.SetQuotaID(quotaID);
    FEngine.AddItem(TXMLCommand::XmlAddRule, rule);
  }

  static QStringList Names(const GUI::TObjManagerModel& model) {
    QStringList names;
    for (int i = 0; i < model.Count(); ++i) names << model.RowTexts(i)[0];
    return names;
  }

  EngineProcess FEngine;
  TestSupport::RecordingSink Sink;
  GUI::TCtrl FCtrl;
  int Refreshes = 0;
};

TEST_F(Managers, RowsShowTheKindsColumns) {
  AddMapping("Proxy", 3128);
  auto model = GUI::NewMappingsManagerModel(FCtrl);
  model->Refresh();
  ASSERT_EQ(model->Count(), 1);
  EXPECT_EQ(model->RowTexts(0), (QStringList{"Proxy", "Map to local port 3128"}));
  EXPECT_EQ(model->columnCount(), 2);
  EXPECT_EQ(model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Action");
  EXPECT_EQ(model->Caption(), "Mapping Manager");
  // The manager's rows are copies: the controller's cache was fetched, and is not what the rows are.
  ASSERT_EQ(FCtrl.Mappings().Count(), 1);
  EXPECT_NE(static_cast<const TManagedItem*>(FCtrl.Mappings()[0]), &model->Item(0));
}

TEST_F(Managers, HeaderClicksCycleAscendingDescendingAndCompareTextNotNumbers) {
  AddMapping("b", 80);
  AddMapping("a", 9);
  AddMapping("c", 10);
  auto model = GUI::NewMappingsManagerModel(FCtrl);
  model->Refresh();
  struct Step {
    int Column;
    int Tag;
    QStringList Order;
  };
  // Ports compare as text: "Map to local port 10" < "...80" < "...9".
  const Step steps[] = {{0, 1, {"a", "b", "c"}},  {0, -1, {"c", "b", "a"}}, {0, 1, {"a", "b", "c"}},
                        {1, 2, {"c", "b", "a"}},  {1, -2, {"a", "b", "c"}}, {0, 1, {"a", "b", "c"}}};
  for (const Step& step : steps) {
    model->ClickColumn(step.Column);
    EXPECT_EQ(model->SortTag(), step.Tag);
    EXPECT_EQ(Names(*model), step.Order) << "after a click on column " << step.Column;
  }
  // A refresh shows the engine's order again and keeps the cycle's place.
  model->Refresh();
  EXPECT_EQ(Names(*model), (QStringList{"b", "a", "c"}));
  model->ClickColumn(0);
  EXPECT_EQ(model->SortTag(), -1);
}

TEST_F(Managers, AddEditAndCancelLeaveTheListAsTheEngineHasIt) {
  auto model = GUI::NewMappingsManagerModel(FCtrl);
  model->Refresh();
  // A new mapping starts with the web-page scheme filled in.
  std::string seenURL;
  EXPECT_TRUE(model->AddItem([&](TManagedItem& item) {
    auto& mapping = dynamic_cast<Common::TCommonMappingItem&>(item);
    seenURL = mapping.GetRedirectURL();
    EXPECT_EQ(item.ID(), 0u);
    mapping.SetName("Web");
    mapping.SetLocalPort(8080);
    return true;
  }));
  EXPECT_EQ(seenURL, "http://");
  ASSERT_EQ(model->Count(), 1);
  EXPECT_TRUE(model->Changed());

  // Cancel: the editor changed its copy, the row and the engine keep the old values.
  EXPECT_FALSE(model->EditItem(0, [](TManagedItem& item) {
    item.SetName("Changed");
    return false;
  }));
  EXPECT_EQ(model->RowTexts(0)[0], "Web");

  EXPECT_TRUE(model->EditItem(0, [](TManagedItem& item) {
    item.SetName("Portal");
    return true;
  }));
  FCtrl.FetchMappings();
  ASSERT_EQ(FCtrl.Mappings().Count(), 1);
  EXPECT_EQ(FCtrl.Mappings()[0]->Name(), "Portal");
  EXPECT_EQ(model->RowTexts(0), (QStringList{"Portal", "Map to local port 8080"}));
}

TEST_F(Managers, RefusedEditKeepsTheRowUnchanged) {
  AddQuota("Daily");
  auto model = GUI::NewQuotasManagerModel(FCtrl);
  model->Refresh();
  ASSERT_EQ(model->Count(), 1);
  // A threshold of 0 is one the engine refuses.
  EXPECT_ANY_THROW(model->EditItem(0, [](TManagedItem& item) {
    item.SetName("Broken");
    dynamic_cast<Common::TCommonQuotaItem&>(item).Threshold().SetIn(0);
    return true;
  }));
  EXPECT_EQ(model->RowTexts(0)[0], "Daily");
}

TEST_F(Managers, RemoveAsksAgainForRulesAndTheRulesShowTheChange) {
  AddQuota("Monthly");
  FCtrl.FetchQuotas();
  const uint32_t id = FCtrl.Quotas()[0]->ID();
  AddRuleWithQuota("One", id);
  AddRuleWithQuota("Two", id);
  AddRuleWithQuota("Three", id);
  FCtrl.FetchRules();
  auto model = GUI::NewQuotasManagerModel(FCtrl);
  model->Refresh();

  // No to the second question: nothing is sent, nothing refreshed.
  int asked = 0;
  struct Answering : TestSupport::RecordingSink {
    int* Count;
    bool Show(GUI::TMessageKind kind, const std::string& title, const std::string& text) override {
      RecordingSink::Show(kind, title, text);
      return ++*Count == 1;
    }
  } answering;
  answering.Count = &asked;
  EXPECT_FALSE(model->RemoveItem(0));
  ASSERT_EQ(answering.Messages.size(), 2u);
  EXPECT_EQ(answering.Messages[0].Text, "OK to delete 'Monthly'?");
  EXPECT_EQ(answering.Messages[1].Text,
            "Found 3 rules associated with 'Monthly'. If you continue, these rules will be affected.");
  EXPECT_EQ(model->Count(), 1);
  EXPECT_EQ(Refreshes, 0);
}

TEST_F(Managers, RemoveOfAUsedObjectRefreshesTheRules) {
  AddQuota("Monthly");
  FCtrl.FetchQuotas();
  AddRuleWithQuota("Only", FCtrl.Quotas()[0]->ID());
  FCtrl.FetchRules();
  auto model = GUI::NewQuotasManagerModel(FCtrl);
  model->Refresh();
  EXPECT_TRUE(model->RemoveItem(0));
  ASSERT_EQ(Sink.Messages.size(), 2u);
  EXPECT_EQ(Sink.Messages[1].Text, "Found 1 rule associated with 'Monthly'. If you continue, these rules will be affected.");
  EXPECT_EQ(model->Count(), 0);
  // The main window's refresh ran and the rule no longer names the quota.
  EXPECT_EQ(Refreshes, 1);
  ASSERT_EQ(FCtrl.Rules().Count(), 1);
  EXPECT_NE(FCtrl.Rules()[0]->RateType(), Common::TRuleRateType::rtQuota);
}

TEST_F(Managers, AnUnusedObjectGetsOneQuestion) {
  AddMapping("Proxy", 3128);
  auto model = GUI::NewMappingsManagerModel(FCtrl);
  model->Refresh();
  Sink.ConfirmAnswer = false;
  EXPECT_FALSE(model->RemoveItem(0));
  EXPECT_EQ(model->Count(), 1);
  Sink.ConfirmAnswer = true;
  EXPECT_TRUE(model->RemoveItem(0));
  EXPECT_EQ(Sink.Messages.size(), 2u);  // one question each time
  EXPECT_EQ(model->Count(), 0);
  EXPECT_EQ(Refreshes, 0);
}

TEST_F(Managers, CopyPastesBetweenKindsWithScalarProperties) {
  GUI::TGUIScheduleItem schedule;
  schedule.SetName("Nights");
  schedule.SetHourActive(1, 2, true);
  FEngine.AddItem(TXMLCommand::XmlAddSchedule, schedule);
  auto schedules = GUI::NewSchedulesManagerModel(FCtrl);
  schedules->Refresh();
  const std::string copy = schedules->CopyText(0);
  // Our own copy must paste: no declaration before the document element.
  EXPECT_TRUE(GUI::CanPasteText(copy)) << copy;

  auto mappings = GUI::NewMappingsManagerModel(FCtrl);
  mappings->Refresh();
  std::string seen;
  EXPECT_TRUE(mappings->AddItem(
      [&](TManagedItem& item) {
        seen = item.Name();
        EXPECT_EQ(item.ID(), 0u);
        return true;
      },
      &copy));
  EXPECT_EQ(seen, "Copy of Nights");
  EXPECT_EQ(Names(*mappings), QStringList{"Copy of Nights"});

  // A group has a nested list a quota lacks... and a quota a nested rate a group lacks: refused
  // before the editor opens.
  GUI::TGUIGroupItem group;
  group.SetName("Staff");
  const std::string groupCopy = GUI::CopyToClipboardText(group);
  auto quotas = GUI::NewQuotasManagerModel(FCtrl);
  bool opened = false;
  EXPECT_ANY_THROW(quotas->AddItem(
      [&](TManagedItem&) {
        opened = true;
        return true;
      },
      &groupCopy));
  EXPECT_FALSE(opened);
}

}  // namespace
