// Exporting what a tree window shows: raw numbers or the texts as displayed, the expanded rows'
// children only, hidden columns too, and the settings' formatters back as they were afterwards.

#include <gtest/gtest.h>

#include <QFile>
#include <QTreeView>

#include <memory>

#include "console/Ctrl.h"
#include "console/RuleColumns.h"
#include "console/RuleTreeModel.h"
#include "gui/UIHelpers.h"
#include "support/TempDir.h"

namespace {

// Builds a tree of two rules with streams, writes it to a report file and searches the text that
// Written reads back. One rule is expanded and one column hidden, since the export depends on the
// state of the view as well as on the model. Writing raw values switches the shared settings to
// plain numbers for a while, so the tests also check that SimpleData is off again, after success
// and after failure.
class Export : public ::testing::Test {
protected:
  Export() : FModel(FCtrl) {
    AddRule(1, "Web", {{11, "10.0.0.1", 2048}, {12, "10.0.0.2", 3 * 1024 * 1024}});
    AddRule(2, "Mail", {{21, "10.0.0.9", 512}});
    // The model takes in the rules here, and expanding needs both the filled model and the view
    // attached to it.
    FModel.Refresh();
    FTree.setModel(&FModel);
    FTree.setColumnHidden(GUI::rcDirection, true);
    // The argument is the rule's ID, so this expands Web and leaves Mail collapsed.
    FTree.expand(FModel.RuleIndex(1));
  }

  struct TStream {
    uint32_t ID;
    const char* Address;
    uint64_t Recv;
  };
  void AddRule(uint32_t id, const char* name, std::initializer_list<TStream> streams) {
    auto rule = std::make_unique<GUI::TGUIRuleItem>();
    rule->SetID(id);
    rule->SetName(name);
    rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    for (const TStream& s : streams) {
      auto stream = std::make_unique<GUI::TGUIRuleStreamItem>(General::TIPAddr::Create(s.Address));
      stream->SetID(s.ID);
      stream->SetRecvBytes(s.Recv);
      rule->Streams().Add(std::move(stream));
    }
    // Ownership passes to the list, so the streams have to be added before this line.
    FCtrl.Rules().Add(std::move(rule));
  }

  QString Written(GUI::TReportFormat format, bool raw) {
    // The path is the same on each call, so a later report replaces the earlier one.
    const std::string path = FDir / "report";
    GUI::WriteReportFile(FTree, "Usage", FCtrl.Settings(), QString::fromStdString(path), format, raw,
                         GUI::TRuleTreeModel::RawValueRole);
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QString::fromUtf8(file.readAll());
  }

  // The order of the members matters: the model is built on FCtrl, and destruction in reverse
  // removes the view first, then the model, then the data.
  TestSupport::TempDir FDir{"pw-export"};
  GUI::TCtrl FCtrl;
  GUI::TRuleTreeModel FModel;
  QTreeView FTree;
};

TEST_F(Export, RawValuesArePlainNumbersAndDisplayedOnesKeepTheirUnits) {
  const QString raw = Written(GUI::TReportFormat::rfCSV, true);
  // Web's second stream received 3 * 1024 * 1024 = 3145728 bytes, which the displayed form writes
  // as 3.00 MB.
  EXPECT_TRUE(raw.contains(QStringLiteral("3145728"))) << raw.toStdString();
  EXPECT_FALSE(raw.contains(QStringLiteral("MB"))) << raw.toStdString();
  EXPECT_FALSE(FCtrl.Settings().SimpleData()) << "the formatters write units again afterwards";

  const QString shown = Written(GUI::TReportFormat::rfCSV, false);
  EXPECT_TRUE(shown.contains(QStringLiteral("3.00 MB"))) << shown.toStdString();
  EXPECT_FALSE(shown.contains(QStringLiteral("3145728")));
}

TEST_F(Export, OnlyExpandedRowsBringTheirChildrenAndHiddenColumnsComeToo) {
  const QString json = Written(GUI::TReportFormat::rfJSON, false);
  EXPECT_TRUE(json.contains(QStringLiteral("10.0.0.2"))) << "Web is expanded";
  EXPECT_FALSE(json.contains(QStringLiteral("10.0.0.9"))) << "Mail is not";
  EXPECT_TRUE(json.contains(QStringLiteral("Direction"), Qt::CaseInsensitive)) << "a hidden column is still exported: " << json.toStdString();
}

TEST_F(Export, AFileThatCannotBeWrittenRaisesAndLeavesTheFormattersAsTheyWere) {
  // The folder does not exist, so opening the file fails. Raw is true here because only that mode
  // changes the settings, which must be restored even when an exception leaves the function.
  EXPECT_THROW(GUI::WriteReportFile(FTree, "Usage", FCtrl.Settings(), QString::fromStdString(FDir / "no/such/folder/r"),
                                    GUI::TReportFormat::rfHTML, true, GUI::TRuleTreeModel::RawValueRole),
               std::exception);
  EXPECT_FALSE(FCtrl.Settings().SimpleData());
}

TEST(ReportFilter, EachFilterNamesItsFormat) {
  const QStringList filters = GUI::ReportFileFilter().split(QStringLiteral(";;"));
  ASSERT_EQ(filters.size(), 5);
  EXPECT_EQ(GUI::ReportFormatOfFilter(filters[1]), GUI::TReportFormat::rfCSV);
  EXPECT_EQ(GUI::ReportFormatOfFilter(filters[4]), GUI::TReportFormat::rfJSON);
  // Text that matches no filter falls back to HTML.
  EXPECT_EQ(GUI::ReportFormatOfFilter(QStringLiteral("anything")), GUI::TReportFormat::rfHTML);
}

}  // namespace
