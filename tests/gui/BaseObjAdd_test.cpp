// The object editor base run through Invoke as the console runs it: modal, driven from inside its
// own event loop the way a user would press its buttons.

#include "gui/BaseObjAdd.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <functional>
#include <stdexcept>

#include "common/Group.h"
#include "support/RecordingSink.h"

namespace {

using Common::TCommonGroupItem;

// Drives a modal editor from inside its own event loop and checks what comes back in the item.
// WhenOpen has to be called before Invoke, because Invoke returns only once the dialog has closed;
// the queued step then types, accepts or rejects. The fixture's sink collects the messages raised
// meanwhile, and Alive counts dialogs so that a test can tell that Invoke destroyed its own.
class TfmTestAdd : public GUI::TfmBaseObjAdd {
public:
  explicit TfmTestAdd(QWidget* parent) : TfmBaseObjAdd(QStringLiteral("Group"), parent) { ++Alive; }
  ~TfmTestAdd() override { --Alive; }
  static inline int Alive = 0;
};

// Runs the step inside the open dialog once Invoke has shown it.
void WhenOpen(const std::function<void(TfmTestAdd&)>& step) {
  // The timer can fire only when an event loop runs, which is the one inside Invoke. The step is
  // captured by copy, since the function object passed in is gone by then.
  QTimer::singleShot(0, [step] {
    auto* dialog = dynamic_cast<TfmTestAdd*>(QApplication::activeModalWidget());
    // A failed ASSERT returns from this lambda alone, before the null pointer would be used.
    ASSERT_NE(dialog, nullptr);
    // Focus checks in the steps need an active window; hasFocus is false without one.
    QApplication::setActiveWindow(dialog);
    step(*dialog);
    // Whatever the step left open ends here, so a failed step never leaves the test waiting.
    if (dialog->isVisible()) dialog->reject();
  });
}

class ObjectEditor : public ::testing::Test {
protected:
  ObjectEditor() {
    Item.SetID(42);
    Item.SetName("Office");
  }
  TestSupport::RecordingSink Sink;
  TCommonGroupItem Item;
};

TEST_F(ObjectEditor, CaptionAndLabelNameTheKind) {
  TfmTestAdd dialog(nullptr);
  EXPECT_EQ(dialog.windowTitle(), "Add/Edit Group");
  EXPECT_EQ(dialog.leObjectName->Caption(), "Group Name");
  EXPECT_EQ(dialog.pcDefault->tabText(0), "General");
  EXPECT_FALSE(dialog.imIcon->pixmap().isNull());
}

TEST_F(ObjectEditor, OkWritesTheNameBackAndKeepsTheID) {
  WhenOpen([](TfmTestAdd& dialog) {
    EXPECT_EQ(dialog.leObjectName->text(), "Office");
    dialog.leObjectName->setText("Head office");
    dialog.accept();
  });
  EXPECT_TRUE(GUI::TfmBaseObjAdd::Invoke<TfmTestAdd>(Item));
  // The name is compared after Invoke has returned and the dialog is gone, so it must have been
  // copied into the item.
  EXPECT_EQ(Item.Name(), "Head office");
  EXPECT_EQ(Item.ID(), 42u);
  EXPECT_EQ(TfmTestAdd::Alive, 0);
}

TEST_F(ObjectEditor, TheItemIsUntouchedWhileTheDialogIsOpenAndAfterCancel) {
  WhenOpen([this](TfmTestAdd& dialog) {
    dialog.leObjectName->setText("Renamed");
    EXPECT_EQ(Item.Name(), "Office") << "the editor works on its own values";
    dialog.reject();
  });
  EXPECT_FALSE(GUI::TfmBaseObjAdd::Invoke<TfmTestAdd>(Item));
  EXPECT_EQ(Item.Name(), "Office");
  EXPECT_EQ(Item.ID(), 42u);
  EXPECT_EQ(TfmTestAdd::Alive, 0);
}

TEST_F(ObjectEditor, OkWithoutANameAsksForItAndStaysOpen) {
  TCommonGroupItem fresh;  // a new object: ID 0, no name
  WhenOpen([this](TfmTestAdd& dialog) {
    EXPECT_EQ(dialog.focusWidget(), dialog.leObjectName->Edit()) << "an unnamed object opens in its name";
    dialog.leObjectName->setText("   ");
    dialog.accept();
    EXPECT_TRUE(dialog.isVisible());
    // A failure here ends the step only; WhenOpen then rejects the dialog and Invoke returns
    // false.
    ASSERT_EQ(Sink.Messages.size(), 1u);
    EXPECT_EQ(Sink.Messages[0].Kind, GUI::TMessageKind::mkError);
    EXPECT_EQ(Sink.Messages[0].Text, "Please specify Group Name as it is required.");
    EXPECT_TRUE(dialog.leObjectName->Edit()->hasFocus());
    dialog.leObjectName->setText("Guests");
    dialog.accept();
  });
  EXPECT_TRUE(GUI::TfmBaseObjAdd::Invoke<TfmTestAdd>(fresh));
  EXPECT_EQ(fresh.Name(), "Guests");
  EXPECT_EQ(fresh.ID(), 0u) << "a new object stays new";
}

TEST_F(ObjectEditor, InitRunsBeforeTheItemIsRead) {
  bool ran = false;
  WhenOpen([](TfmTestAdd& dialog) { dialog.reject(); });
  GUI::TfmBaseObjAdd::Invoke<TfmTestAdd>(Item, [&](TfmTestAdd& dialog) {
    // Without this flag a callback that was not called would pass unnoticed, its expectation
    // skipped. The name is still empty here although Item holds "Office".
    ran = true;
    EXPECT_EQ(dialog.leObjectName->text(), "");
  });
  EXPECT_TRUE(ran);
}

TEST_F(ObjectEditor, AFailureInsideInvokeFreesTheDialogAndReachesTheCaller) {
  // No step is queued: the callback throws before the dialog needs anyone to close it.
  EXPECT_THROW(GUI::TfmBaseObjAdd::Invoke<TfmTestAdd>(
                   Item, [](TfmTestAdd&) { throw std::runtime_error("cannot prepare"); }),
               std::runtime_error);
  EXPECT_EQ(TfmTestAdd::Alive, 0);
  EXPECT_EQ(Item.Name(), "Office");
}

}  // namespace
