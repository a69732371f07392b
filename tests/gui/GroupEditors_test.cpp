// The group manager and the group editor against a real engine: entries added, edited and removed
// through the entry editor on the address frame, Cancel sending nothing, and a group that would
// contain itself refused with its path.

#include "gui/GroupEditors.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <fstream>
#include <functional>
#include <string>

#include "console/Extensions.h"
#include "gui/ObjManager.h"
#include "support/EngineProcess.h"
#include "support/RecordingSink.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"

namespace {

using Common::TRuleAddrType;
using Common::TXMLCommand;

// Queues a step for a modal dialog that has not opened yet, so it must be called before the
// blocking call that opens the dialog. The zero timer can fire only once an event loop runs, and
// the first to run is the dialog's own. If the active modal widget is not a D, the cast gives null
// and the test fails without running the step.
template <class D>
void WhenOpen(const std::function<void(D&)>& step) {
  // The step is captured by value because WhenOpen has returned long before the timer fires.
  QTimer::singleShot(0, [step] {
    auto* dialog = dynamic_cast<D*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    step(*dialog);
    // A step that neither accepts nor rejects, or that leaves early through a failed ASSERT, would
    // keep the dialog's loop running and hang the test. A failed ASSERT returns from the step
    // alone, so this line is still reached.
    if (dialog->isVisible()) dialog->reject();
  });
}

// The entry editor, filled with an address and a comment, then OK.
void AnswerEntry(const GUI::TAddrValues& values, const char* comment) {
  // The lambda copies the values but only the pointer to the comment, so the comment must live
  // until the entry editor opens. String literals do.
  WhenOpen<GUI::TfmGroupsAddEntry>([values, comment](GUI::TfmGroupsAddEntry& entry) {
    EXPECT_EQ(entry.windowTitle(), "Add/Edit Group Item");
    entry.fmTargetAddr->SetValues(values);
    entry.edComment->setText(QString::fromLatin1(comment));
    entry.accept();
  });
}

GUI::TAddrValues IPv4(const char* address) {
  GUI::TAddrValues values;
  values.Kind = GUI::TAddrKind::akIPv4;
  values.Value = address;
  return values;
}

// googletest builds a new fixture for each test, so every test starts its own engine and sees no
// groups from another.
class GroupDialogs : public ::testing::Test {
protected:
  // The client must know the engine's address before the first fetch.
  GroupDialogs() { FCtrl.Client().SetHost(FEngine.Host()); }

  // Stores a group naming the given groups and returns its ID.
  uint32_t AddGroup(const std::string& name, const std::vector<uint32_t>& members = {}) {
    GUI::TGUIGroupItem group;
    group.SetName(name);
    for (uint32_t id : members) {
      auto entry = std::make_unique<Common::TGroupAddrItem>();
      entry->SetAddrType(TRuleAddrType::atGroup);
      // An entry names a group by ID, not by name, so the named group must already be stored and
      // have its ID.
      GUI::SetGroupID(*entry, id);
      group.Items().Add(std::move(entry));
    }
    FEngine.AddItem(TXMLCommand::XmlAddGroup, group);
    FCtrl.FetchGroups();
    // The ID is read from the fetched list, not from the local group, which was only the template
    // for the command. This relies on a newly added group being last in the list.
    return FCtrl.Groups()[FCtrl.Groups().Count() - 1]->ID();
  }

  // Members are destroyed in reverse order, so the engine declared first outlives the controller
  // that talks to it.
  TestSupport::EngineProcess FEngine;
  // Messages and questions land here instead of on the screen, which is why no test has to answer
  // a message box.
  TestSupport::RecordingSink FSink;
  GUI::TCtrl FCtrl;
};

// Three entries go in, the middle one is edited and the outer two are removed, so exactly the
// edited entry must reach the engine.
TEST_F(GroupDialogs, NewGroupWithEntriesIsStoredAndListed) {
  auto manager = GUI::NewGroupsManager(FCtrl);
  manager->show();
  EXPECT_EQ(manager->windowTitle(), "Group Manager");
  // Nothing in this step runs until RunNew below opens the editor. The entry editor's own steps
  // are queued from inside it, one level deeper.
  WhenOpen<GUI::TfmGroupsAdd>([](GUI::TfmGroupsAdd& editor) {
    EXPECT_EQ(editor.windowTitle(), "Add/Edit Group");
    EXPECT_TRUE(editor.acAdd->isEnabled());
    EXPECT_FALSE(editor.acEdit->isEnabled());
    EXPECT_FALSE(editor.acRemove->isEnabled());
    editor.leObjectName->setText(QStringLiteral("Staff"));
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      // One answer is queued before each RunAdd, since RunAdd returns only when the entry editor
      // has closed.
      AnswerEntry(IPv4(address), "desk");
      editor.RunAdd();
    }
    ASSERT_EQ(editor.lvGroupItems->topLevelItemCount(), 3);
    EXPECT_EQ(editor.lvGroupItems->topLevelItem(0)->text(0), "10.0.0.1");
    EXPECT_EQ(editor.lvGroupItems->topLevelItem(0)->text(1), "desk");

    // Edit the second; Cancel in the entry editor leaves it as it was.
    editor.SelectRows({1});
    EXPECT_TRUE(editor.acEdit->isEnabled());
    AnswerEntry(IPv4("10.0.0.20"), "printer");
    editor.RunEdit();
    // Finding "printer" here shows that the first edit reached the entry. The text is changed
    // before rejecting, so a Cancel that wrote back would show up in the row checks below.
    WhenOpen<GUI::TfmGroupsAddEntry>([](GUI::TfmGroupsAddEntry& entry) {
      EXPECT_EQ(entry.edComment->text(), "printer");
      entry.edComment->setText(QStringLiteral("changed"));
      entry.reject();
    });
    editor.RunEdit();
    EXPECT_EQ(editor.lvGroupItems->topLevelItem(1)->text(0), "10.0.0.20");
    EXPECT_EQ(editor.lvGroupItems->topLevelItem(1)->text(1), "printer");

    // Two selected: one question with the count, Edit off.
    editor.SelectRows({0, 2});
    EXPECT_FALSE(editor.acEdit->isEnabled());
    EXPECT_TRUE(editor.acRemove->isEnabled());
    editor.RunRemove();
    editor.cbCleanupEnabled->setChecked(true);
    editor.accept();
  });
  manager->RunNew(false);
  // A single message for two removed rows means they were asked about together, and that storing
  // the group raised no error.
  ASSERT_EQ(FSink.Messages.size(), 1u);
  EXPECT_EQ(FSink.Messages[0].Text, "OK to delete 2 items?");

  ASSERT_EQ(manager->Model().Count(), 1);
  EXPECT_EQ(manager->Model().RowTexts(0), (QStringList{"Staff", "1 IPv4 address"}));
  // Fetching again makes the checks below read what the engine stored, not what the manager holds.
  FCtrl.FetchGroups();
  ASSERT_EQ(FCtrl.Groups().Count(), 1);
  const auto& group = *FCtrl.Groups()[0];
  EXPECT_TRUE(group.Cleanup());
  ASSERT_EQ(group.Items().Count(), 1);
  EXPECT_EQ(group.Items()[0]->ToString(), "10.0.0.20");
  EXPECT_EQ(group.Items()[0]->Comment(), "printer");
}

// Lab already contains Staff, so adding Lab to Staff closes the circle.
TEST_F(GroupDialogs, ALoopIsRefusedWithItsPathAndCancelSendsNothing) {
  const uint32_t staff = AddGroup("Staff");
  const uint32_t lab = AddGroup("Lab", {staff});
  auto manager = GUI::NewGroupsManager(FCtrl);
  manager->show();
  ASSERT_EQ(manager->Model().Count(), 2);
  // The entry naming a group shows the group's name.
  EXPECT_EQ(manager->Model().RowTexts(1), (QStringList{"Lab", "1 group"}));

  manager->SelectRow(0);
  WhenOpen<GUI::TfmGroupsAdd>([&](GUI::TfmGroupsAdd& editor) {
    GUI::TAddrValues values;
    // For a group address the GroupID carries the value, and Value stays unset.
    values.Kind = GUI::TAddrKind::akGroup;
    values.GroupID = lab;
    AnswerEntry(values, "");
    // The looping entry is taken into the list without complaint. The loop is looked for only when
    // the whole group is accepted.
    editor.RunAdd();
    ASSERT_EQ(editor.lvGroupItems->topLevelItemCount(), 1);
    EXPECT_EQ(editor.lvGroupItems->topLevelItem(0)->text(0), "Lab");
    editor.accept();
    EXPECT_TRUE(editor.isVisible()) << "a loop keeps the editor open";
    ASSERT_EQ(FSink.Messages.size(), 1u);
    // The path begins and ends with the edited group: Staff would hold Lab, which holds Staff.
    EXPECT_EQ(FSink.Messages[0].Text, "Incorrect input: Group is looped: Staff > Lab > Staff.");
    // The refused accept left the dialog open, so it has to be closed here for RunEdit to return.
    editor.reject();
  });
  manager->RunEdit();
  FCtrl.FetchGroups();
  EXPECT_EQ(FCtrl.Groups().GetByID(staff)->Items().Count(), 0) << "Cancel sends nothing";
  EXPECT_EQ(manager->Model().RowTexts(0), (QStringList{"Staff", "Empty"}));
}

TEST_F(GroupDialogs, RemovingAGroupClearsTheRulesThatNamedIt) {
  const uint32_t staff = AddGroup("Staff");
  GUI::TGUIRuleItem rule;
  rule.SetName("Office");
  rule.SrcAddr().SetAddrType(TRuleAddrType::atGroup);
  GUI::SetGroupID(rule.SrcAddr(), staff);
  // The rule goes straight to the engine, so the controller learns of it only through the fetch
  // that follows.
  FEngine.AddItem(TXMLCommand::XmlAddRule, rule);
  FCtrl.FetchRules();
  bool refreshed = false;
  FCtrl.OnRefresh = [&] { refreshed = true; };
  auto manager = GUI::NewGroupsManager(FCtrl);
  manager->show();
  manager->SelectRow(0);
  manager->RunRemove();
  // Two messages are expected, and the warning about the rule is the second. The count in it comes
  // from the one rule whose source address names Staff.
  ASSERT_EQ(FSink.Messages.size(), 2u);
  EXPECT_EQ(FSink.Messages[1].Text,
            "Found 1 rule associated with 'Staff'. If you continue, these rules will be affected.");
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(manager->Model().Count(), 0);
}

// The source holds four addresses, of which the second and fourth move. The test follows them into
// the target group and then tries the same from a group without a stored counterpart.
TEST_F(GroupDialogs, MoveStoresBothGroupsAndRefusesAnUnsavedSource) {
  GUI::TGUIGroupItem source;
  source.SetName("Source");
  for (const char* text : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    auto entry = std::make_unique<Common::TGroupAddrItem>();
    entry->SetAddrType(TRuleAddrType::atSingleIPv4);
    entry->SetAsString(text);
    source.Items().Add(std::move(entry));
  }
  FEngine.AddItem(TXMLCommand::XmlAddGroup, source);
  // AddGroup also fetches, which brings in Source as well. Only after this call can Source's ID be
  // read from position 0 of the list.
  const uint32_t target = AddGroup("Target");
  const uint32_t sourceID = FCtrl.Groups()[0]->ID();

  GUI::TfmGroupsAdd editor;
  editor.SetCtrl(FCtrl);
  editor.LoadFromItem(*FCtrl.Groups()[0]);
  editor.SelectRows({1, 3});
  EXPECT_TRUE(editor.acMove->isEnabled());
  WhenOpen<GUI::TfmGroupsMove>([](GUI::TfmGroupsMove& move) {
    EXPECT_EQ(move.lbInfo->text(), "Move 2 items to this group:");
    ASSERT_EQ(move.cmbTarget->count(), 1) << "the edited group is no target";
    EXPECT_EQ(move.cmbTarget->currentText(), "Target");
    move.accept();
  });
  editor.RunMove();
  EXPECT_TRUE(FSink.Messages.empty());
  ASSERT_EQ(editor.Entries().Count(), 2);
  EXPECT_EQ(editor.Entries()[1]->ToString(), "10.0.0.3");
  // The editor was never accepted, so two entries in each fetched group show that the move itself
  // stored both.
  FCtrl.FetchGroups();
  ASSERT_EQ(FCtrl.Groups().GetByID(sourceID)->Items().Count(), 2);
  const auto& moved = FCtrl.Groups().GetByID(target)->Items();
  ASSERT_EQ(moved.Count(), 2);
  // The moved entries arrive in reverse row order: row 3 first, then row 1.
  EXPECT_EQ(moved[0]->ToString(), "10.0.0.4");
  EXPECT_EQ(moved[1]->ToString(), "10.0.0.2");

  // A group not stored yet moves nothing, and its entries stay.
  GUI::TGUIGroupItem fresh;
  // One entry is needed so that there is a row to select and the refusal is not merely for want of
  // a selection.
  fresh.Items().Add(std::make_unique<Common::TGroupAddrItem>());
  GUI::TfmGroupsAdd newEditor;
  newEditor.SetCtrl(FCtrl);
  newEditor.LoadFromItem(fresh);
  newEditor.SelectRows({0});
  // No answer is queued for a target dialog, so the refusal has to come before one opens. A modal
  // dialog here would wait forever.
  newEditor.RunMove();
  ASSERT_EQ(FSink.Messages.size(), 1u);
  EXPECT_EQ(FSink.Messages[0].Kind, GUI::TMessageKind::mkError);
  EXPECT_EQ(newEditor.Entries().Count(), 1);
}

TEST_F(GroupDialogs, HeaderClicksTurnTheOrderFirstDescending) {
  GUI::TGUIGroupItem group;
  // The entries start out of order in both columns, so every sort below has to move something.
  for (auto [text, comment] : {std::pair{"10.0.0.2", "b"}, std::pair{"10.0.0.1", "C"}, std::pair{"10.0.0.3", "a"}}) {
    auto entry = std::make_unique<Common::TGroupAddrItem>();
    entry->SetAddrType(TRuleAddrType::atSingleIPv4);
    entry->SetAsString(text);
    entry->SetComment(comment);
    group.Items().Add(std::move(entry));
  }
  GUI::TfmGroupsAdd editor;
  // Sorting and saving work on the loaded entries alone, so the editor gets no controller here.
  editor.LoadFromItem(group);
  auto column = [&](int c) {
    QStringList texts;
    for (int i = 0; i < editor.lvGroupItems->topLevelItemCount(); ++i) texts << editor.lvGroupItems->topLevelItem(i)->text(c);
    return texts;
  };
  // The direction is shared by both columns and turns with each click: descending by address,
  // ascending by comment, then descending by comment.
  editor.SortByColumn(0);
  EXPECT_EQ(column(0), (QStringList{"10.0.0.3", "10.0.0.2", "10.0.0.1"}));
  editor.SortByColumn(1);
  // The order ignores case. By character code "C" would come before "a".
  EXPECT_EQ(column(1), (QStringList{"a", "b", "C"})) << "the second click ascends, whichever column";
  editor.SortByColumn(1);
  EXPECT_EQ(column(1), (QStringList{"C", "b", "a"}));
  editor.SaveToItem(group);
  EXPECT_EQ(group.Items()[0]->Comment(), "C") << "OK sends the entries in the order shown";
}

TEST_F(GroupDialogs, ImportAppendsTheFilesEntriesAndWarnsOfSkippedLines) {
  TestSupport::TempDir dir{"pw-gui-group-import"};
  const std::string path = dir / "hosts.txt";
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before the import reads it. Of its five lines three are addresses, one is blank and one
  // is garbage.
  std::ofstream(path) << "192.168.0.1\n10.0.0.0/8\n\ngarbage!\naaaa:bbbb::cccc\n";
  GUI::TGUIGroupItem group;
  group.SetName("Imported");
  GUI::TfmGroupsAdd editor;
  editor.SetCtrl(FCtrl);
  editor.LoadFromItem(group);
  WhenOpen<GUI::TfmGroupsAddImport>([&](GUI::TfmGroupsAddImport& import) {
    EXPECT_EQ(import.windowTitle(), "Import Group Items");
    import.AskFileName = [&](QWidget*) { return QString::fromStdString(path); };
    import.btnBrowse->click();
    EXPECT_EQ(import.beFileName->text().toStdString(), path);
    ASSERT_EQ(import.lbPreview->count(), 3);
    EXPECT_EQ(import.lbPreview->item(1)->text(), "10.0.0.0 - 10.255.255.255");
    EXPECT_EQ(import.lbPreview->item(2)->text(), "aaaa:bbbb::cccc");
    import.accept();
  });
  editor.RunImport();
  ASSERT_EQ(FSink.Messages.size(), 1u);
  EXPECT_EQ(FSink.Messages[0].Kind, GUI::TMessageKind::mkWarning);
  // Only "garbage!" counts as skipped. The blank line is passed over without being counted.
  EXPECT_EQ(FSink.Messages[0].Text, "1 lines were skipped.");
  ASSERT_EQ(editor.Entries().Count(), 3);
  EXPECT_EQ(editor.Entries()[2]->AddrType(), TRuleAddrType::atSingleIPv6);
  // The editor works on its own entries, and SaveToItem below is what copies them into the group.
  EXPECT_TRUE(group.Items().Count() == 0) << "the group changes only on OK";
  editor.SaveToItem(group);
  EXPECT_EQ(group.Items().Count(), 3);
}

TEST_F(GroupDialogs, ACountryTableIsDownloadedAndOneCountryImported) {
  // Each row holds the first and last address of a range and ends with the country's code and
  // name. Japan has two rows with Singapore between them, so the import has to gather ranges that
  // are not adjacent.
  const std::string csv =
      "\"2001:200::\",\"2001:200:ffff:ffff:ffff:ffff:ffff:ffff\",\"a\",\"b\",\"JP\",\"Japan\"\n"
      "\"2001:208::\",\"2001:208:ffff:ffff:ffff:ffff:ffff:ffff\",\"a\",\"b\",\"SG\",\"Singapore\"\n"
      "\"2001:218::\",\"2001:218:ffff:ffff:ffff:ffff:ffff:ffff\",\"a\",\"b\",\"JP\",\"Japan\"\n";
  const Common::TBytes packed =
      Common::GZipCompressStream(std::span(reinterpret_cast<const uint8_t*>(csv.data()), csv.size()));
  // The handler refers to the packed bytes, which are declared before the server and so outlive
  // it. Just one reply is scripted, and the first download uses it.
  TestSupport::ScriptedHttpServer server({[&](TestSupport::ScriptedConnection& c) {
    c.ReadRequest();
    c.Reply(200, std::string(packed.begin(), packed.end()), {}, false);
  }});
  GUI::TfmGroupsAddImport import;
  import.DownloadHost = QString::fromStdString(server.Host());
  import.SetSource(1);
  EXPECT_FALSE(import.cmbCountry->isEnabled());
  import.btnDownload->click();
  // The results are checked right after the click, so the click must not return before the
  // download has ended.
  EXPECT_TRUE(FSink.Messages.empty());
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Target, "/download/geoip/database/GeoIPv6.csv.gz");
  EXPECT_EQ(import.pbDownload->value(), 100);
  ASSERT_EQ(import.cmbCountry->count(), 2);
  EXPECT_TRUE(import.cmbCountry->isEnabled());
  // The first country is chosen without any action by the user, and the preview already shows its
  // ranges.
  EXPECT_EQ(import.cmbCountry->currentText(), "Japan");
  ASSERT_EQ(import.lbPreview->count(), 2);
  // The second Japanese range is the third row of the table, so Singapore's row was left out.
  EXPECT_EQ(import.lbPreview->item(1)->text(), "2001:218:: - 2001:218:ffff:ffff:ffff:ffff:ffff:ffff");
  import.cmbCountry->setCurrentIndex(1);
  EXPECT_EQ(import.lbPreview->count(), 1);
  EXPECT_EQ(import.SelectedEntries().size(), 1u);

  // Another source starts over; a failed download is shown and leaves the list empty.
  import.SetSource(0);
  // Entries of the former source must not stay selectable, or they could be imported under the new
  // one.
  EXPECT_EQ(import.cmbCountry->count(), 0);
  EXPECT_TRUE(import.SelectedEntries().empty());
  import.btnDownload->click();
  ASSERT_EQ(FSink.Messages.size(), 1u);
  EXPECT_EQ(FSink.Messages[0].Kind, GUI::TMessageKind::mkError);
  // The button comes back after a failure so that the download can be tried again, while the
  // country list stays off because it has nothing to offer.
  EXPECT_TRUE(import.btnDownload->isEnabled());
  EXPECT_FALSE(import.cmbCountry->isEnabled());
}

}  // namespace
