// The wizard's button bar offscreen: which buttons a page allows, the end button's caption on the
// last page, the order of the events of a step, a handler that moves or stops a step, and a bar
// whose pages went away.

#include "gui/StepWizard.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QStackedWidget>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using GUI::TStepWizard;

std::unique_ptr<QStackedWidget> Pages(int count) {
  auto pages = std::make_unique<QStackedWidget>();
  for (int i = 0; i < count; ++i) {
    auto* page = new QLabel(QString::number(i));
    page->setObjectName(QStringLiteral("PAGE_%1").arg(i));
    pages->addWidget(page);
  }
  return pages;
}

struct State {
  bool Back, Next, End;
  std::string EndText;
  bool Ready;
  std::string Page;
  bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& os, const State& s) {
  return os << "back " << s.Back << " next " << s.Next << " end " << s.End << " '" << s.EndText << "' ready "
            << s.Ready << " page " << s.Page;
}

State Of(const TStepWizard& w) {
  return {w.BackButton->isEnabled(), w.NextButton->isEnabled(), w.EndButton->isEnabled(),
          w.EndButton->text().toStdString(), w.Ready(), w.PageName().toStdString()};
}

TEST(StepWizard, ButtonsFollowThePage) {
  TStepWizard bar;
  EXPECT_EQ(bar.BackButton->text(), "< &Back");
  EXPECT_EQ(bar.NextButton->text(), "&Next >");
  EXPECT_EQ(bar.HelpButton->text(), "&Help");
  // No pages: nothing to step through, the end button finishes.
  EXPECT_EQ(Of(bar), (State{false, false, true, "&Finish", false, ""}));

  auto one = Pages(1);
  bar.SetNoteBook(one.get());
  EXPECT_EQ(Of(bar), (State{false, false, true, "&Finish", true, "PAGE_0"}));

  auto three = Pages(3);
  three->setCurrentIndex(2);
  bar.SetNoteBook(three.get());
  EXPECT_EQ(three->currentIndex(), 0);
  EXPECT_EQ(Of(bar), (State{false, true, true, "&Cancel", false, "PAGE_0"}));
  bar.Next();
  EXPECT_EQ(Of(bar), (State{true, true, true, "&Cancel", false, "PAGE_1"}));
  bar.Next();
  EXPECT_EQ(Of(bar), (State{true, false, true, "&Finish", true, "PAGE_2"}));
  // Beyond the last and before the first there is nothing.
  bar.Next();
  EXPECT_EQ(three->currentIndex(), 2);
  bar.Back();
  bar.Back();
  bar.Back();
  EXPECT_EQ(Of(bar), (State{false, true, true, "&Cancel", false, "PAGE_0"}));

  bar.SetAbortCaption("Stop");
  EXPECT_EQ(bar.EndButton->text(), "Stop");
  bar.SetEnableHelp(false);
  EXPECT_TRUE(bar.HelpButton->isHidden());

  // The pages going away leave the bar without them.
  three.reset();
  EXPECT_EQ(bar.NoteBook(), nullptr);
  EXPECT_EQ(Of(bar), (State{false, false, true, "&Finish", false, ""}));
  bar.Next();  // nothing to step
}

TEST(StepWizard, TheHandlerMovesOrStopsAStep) {
  TStepWizard bar;
  auto pages = Pages(4);
  std::vector<std::string> events;
  bar.OnPageChanging = [&](bool back, int& index) {
    events.push_back(std::string(back ? "changing back to " : "changing to ") + std::to_string(index));
    if (index == 3 && !back) throw std::runtime_error("refused");
    if (index == 1 && !back) index = 2;  // skip a page
  };
  bar.OnNextClick = [&] { events.push_back("next"); };
  bar.OnBackClick = [&] { events.push_back("back"); };
  bar.OnPageChange = [&] { events.push_back("page " + bar.PageName().toStdString()); };
  int ends = 0;
  bar.OnEndClick = [&] { ++ends; };
  bar.SetNoteBook(pages.get());

  bar.Next();
  EXPECT_EQ(pages->currentIndex(), 2);
  // A failure stops the step before anything changes.
  EXPECT_THROW(bar.Next(), std::runtime_error);
  EXPECT_EQ(pages->currentIndex(), 2);
  EXPECT_EQ(bar.PageName(), "PAGE_2");
  bar.Back();
  EXPECT_EQ(events, (std::vector<std::string>{"changing to 1", "next", "page PAGE_2", "changing to 3",
                                              "changing back to 1", "back", "page PAGE_1"}));
  bar.EndButton->click();
  EXPECT_EQ(ends, 1);
}

}  // namespace
