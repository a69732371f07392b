// "Please wait": shown above the active window, blocking the others while the caller works on,
// deaf to the close commands, gone with its object.

#include "gui/WaitDialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QTest>

#include <optional>

namespace {

// allWidgets() lists hidden widgets too, so a count of 0 means the forms are destroyed, not merely
// out of sight.
int WaitForms() {
  int count = 0;
  for (QWidget* widget : QApplication::allWidgets())
    if (qobject_cast<GUI::TfmWaitForm*>(widget) != nullptr) ++count;
  return count;
}

TEST(WaitDialog, BlocksTheConsoleWhileTheCallerWorksAndGoesWithItsObject) {
  QMainWindow main;
  main.show();
  // The form takes the active window as its parent, so the main window must be active before the
  // wait object is made.
  QApplication::setActiveWindow(&main);
  {
    GUI::TWaitDialog wait;
    GUI::TfmWaitForm* form = wait.Form();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->parentWidget(), &main);
    EXPECT_EQ(form->windowTitle(), "Please wait");
    EXPECT_EQ(QApplication::activeModalWidget(), form) << "the other windows take no input";
    EXPECT_FALSE(form->imIcon->pixmap().isNull());

    wait.SetText("Saving rule 3 of 40...");
    EXPECT_EQ(form->InfoLabel->text(), "Saving rule 3 of 40...");

    // Neither the close button nor Escape ends it.
    EXPECT_FALSE(form->close());
    QTest::keyClick(form, Qt::Key_Escape);
    EXPECT_TRUE(form->isVisible());
  }
  // No events are processed between the end of the block and this check, so the form has to be
  // deleted at once, not through a deferred delete.
  EXPECT_EQ(WaitForms(), 0);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(WaitDialog, WithoutAVisibleWindowItStaysHiddenButTakesItsText) {
  QApplication::setActiveWindow(nullptr);
  GUI::TWaitDialog wait;
  EXPECT_FALSE(wait.Form()->isVisible());
  wait.SetText("Restoring the database...");
  EXPECT_EQ(wait.Form()->InfoLabel->text(), "Restoring the database...");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(WaitDialog, AnOwnerThatGoesFirstTakesTheFormAlong) {
  // Held in an optional so that it can be destroyed while the wait object, declared after it, is
  // still alive; plain locals would go in the opposite order.
  std::optional<QMainWindow> main(std::in_place);
  main->show();
  QApplication::setActiveWindow(&*main);
  GUI::TWaitDialog wait;
  // Qt deletes a widget's children with it, and the form is a child of this window.
  main.reset();
  EXPECT_EQ(wait.Form(), nullptr);
  // With the form gone, the text has nowhere to go and the call must simply return; the wait
  // object's destructor then runs without a form as well.
  wait.SetText("still safe");
}

}  // namespace
