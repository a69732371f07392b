// The shared helpers of the windows: tree selection tests, drop-downs with grey entries and the
// empty-list notice, the numeric-mode question, and the floating windows' single instance.

#include "gui/UIHelpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QStandardItemModel>
#include <QTimer>

#include "console/Validator.h"
#include "gui/BaseFloating.h"
#include "gui/Error.h"

namespace {

// ---- trees ----

class TreeSelection : public ::testing::Test {
protected:
  // Two roots, "Web" and "Mail", with two children each. The equal numbers matter: two selected
  // children of one root give the same count and the same row numbers as two selected roots.
  TreeSelection() {
    for (const char* name : {"Web", "Mail"}) {
      auto* rule = new QStandardItem(name);
      rule->appendRow(new QStandardItem("10.0.0.1"));
      rule->appendRow(new QStandardItem("10.0.0.2"));
      Model.appendRow(rule);
    }
    Tree.setModel(&Model);
    Tree.setSelectionMode(QAbstractItemView::ExtendedSelection);
  }
  // Adds to what is already selected instead of replacing it, so a test builds up its selection
  // call by call and starts afresh with clearSelection().
  void Select(const QModelIndex& index) { Tree.selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows); }

  QStandardItemModel Model;
  QTreeView Tree;
};

TEST_F(TreeSelection, AllRootsSelectedMeansEveryRootAndNothingElse) {
  EXPECT_TRUE(GUI::HasSeveralRoots(Tree));
  EXPECT_FALSE(GUI::AllRootsSelected(Tree));
  Select(Model.index(0, 0));
  EXPECT_FALSE(GUI::AllRootsSelected(Tree));
  Select(Model.index(1, 0));
  EXPECT_TRUE(GUI::AllRootsSelected(Tree));
  // As many streams as there are rules are not the rules.
  Tree.clearSelection();
  // Both rows lie under "Mail": rows 0 and 1 again, but with a valid parent. A check that only
  // counted rows, or compared row numbers without looking at the parent, would take them for the
  // two roots.
  Select(Model.index(0, 0, Model.index(1, 0)));
  Select(Model.index(1, 0, Model.index(1, 0)));
  EXPECT_FALSE(GUI::AllRootsSelected(Tree));
  Model.removeRow(1);
  EXPECT_FALSE(GUI::HasSeveralRoots(Tree));
}

// ---- drop-downs ----

TEST(GreyComboBox, GreyEntriesAreDrawnGreyYetCanBeChosen) {
  GUI::TGreyComboBox combo;
  combo.addItems({"Any", "IPv4 TCP", "ARP"});
  combo.SetItemGrey(0, true);
  combo.SetItemGrey(2, true);
  const QPalette& palette = combo.palette();
  // Both colours are read from a named palette group, so the expected values do not depend on
  // whether the combo is enabled at the moment.
  const QColor grey = palette.color(QPalette::Disabled, QPalette::Text);
  const QColor text = palette.color(QPalette::Active, QPalette::Text);
  ASSERT_NE(grey, text) << "the style must tell the two apart for this test";
  EXPECT_EQ(GUI::ComboItemTextColour(combo, 0, false), grey);
  EXPECT_EQ(GUI::ComboItemTextColour(combo, 1, false), text);
  // Selection wins over grey: entry 0 is marked grey, yet highlighted it takes the highlight's
  // text colour.
  EXPECT_EQ(GUI::ComboItemTextColour(combo, 0, true), palette.color(QPalette::Active, QPalette::HighlightedText));
  combo.setCurrentIndex(2);
  EXPECT_EQ(combo.currentIndex(), 2);
  EXPECT_TRUE(combo.IsItemGrey(2));
  combo.setEnabled(false);
  // Entry 1 was never marked grey; it turns grey because the whole box is disabled.
  EXPECT_EQ(GUI::ComboItemTextColour(combo, 1, false), grey);
  // Painting the closed box and the list runs through the same colours without a fault.
  combo.setEnabled(true);
  combo.resize(160, 24);
  EXPECT_FALSE(combo.grab().isNull());
}

TEST(EmptyCombo, ShowsTheNoticeAndCountsAsNoChoice) {
  QComboBox combo;
  GUI::ShowEmptyComboText(combo, "Quotas");
  EXPECT_FALSE(combo.isEnabled());
  // The notice is only text, not an entry: the index stays -1 while currentText() returns it, so
  // RequireValue has to throw even though the box shows something.
  EXPECT_EQ(combo.currentIndex(), -1);
  EXPECT_EQ(combo.currentText(), "No quotas are defined. See Tools - Quotas.");
  EXPECT_THROW(GUI::RequireValue(&combo, "Quota"), GUI::EValueNeeded);

  QComboBox filled;
  filled.addItem("Daily 1 GB");
  GUI::ShowEmptyComboText(filled, "Quotas");
  EXPECT_TRUE(filled.isEnabled());
  EXPECT_EQ(filled.currentText(), "Daily 1 GB");
}

// ---- exports ----

TEST(NumericMode, TheAnswerIsTakenOnlyAfterOk) {
  struct Case {
    bool ChooseRaw;
    bool Ok;
    bool Result;
    bool Raw;
  };
  for (const Case& c : {Case{true, true, true, true}, Case{false, true, true, false}, Case{false, false, false, true}}) {
    // Queued before the question is asked, because AskNumericMode does not return until the dialog
    // is closed; the timer fires within the dialog's own event loop. The case is captured by
    // value.
    QTimer::singleShot(0, [c] {
      auto* dialog = dynamic_cast<GUI::TfmNumericMode*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->windowTitle(), "Output");
      EXPECT_TRUE(dialog->rbRawValues->isChecked()) << "raw values come first";
      (c.ChooseRaw ? dialog->rbRawValues : dialog->rbAsDisplayed)->setChecked(true);
      if (c.Ok)
        dialog->accept();
      else
        dialog->reject();
    });
    // Starts as true so that the cases differ: choosing "as displayed" with OK turns it to false,
    // while the same choice followed by a rejection must leave it true.
    bool raw = true;
    EXPECT_EQ(GUI::AskNumericMode(nullptr, raw), c.Result);
    EXPECT_EQ(raw, c.Raw);
  }
}

// ---- floating windows ----

class TfmReport : public GUI::TfmBaseFloating {};
class TfmWiderReport : public TfmReport {};
class TfmMonitor : public GUI::TfmBaseFloating {};

TEST(FloatingWindow, OneInstancePerClassUntilItIsClosed) {
  TfmReport* first = GUI::TfmBaseFloating::ShowFloating<TfmReport>();
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(GUI::TfmBaseFloating::ShowFloating<TfmReport>(), first);
  TfmMonitor* monitor = GUI::TfmBaseFloating::ShowFloating<TfmMonitor>();
  // The two classes are siblings, so their pointers can only be compared through a common base.
  EXPECT_NE(static_cast<QWidget*>(monitor), static_cast<QWidget*>(first));

  QPointer<TfmReport> closed(first);
  first->close();
  // A closed window is deleted through a deferred event, and no event loop runs here to deliver
  // it; without this call the pointer would still be set on the next line.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(closed.isNull()) << "closing frees it";
  // Only visibility is checked, not that the pointer differs from the first: the allocator may
  // hand out the same address again.
  TfmReport* second = GUI::TfmBaseFloating::ShowFloating<TfmReport>();
  EXPECT_TRUE(second->isVisible());

  // A window of a derived class counts as one of its base.
  second->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The earlier report has been freed by now, so this is the only window ShowFloating can find for
  // TfmReport.
  auto* wider = new TfmWiderReport;
  wider->show();
  EXPECT_EQ(GUI::TfmBaseFloating::ShowFloating<TfmReport>(), wider);
  wider->close();
  monitor->close();
  // Frees the closed windows here, so that none of them outlives this test.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
